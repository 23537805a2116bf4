// The GLSL 4.50 vertex shader of one PICA vertex-program entry point: the
// decompiled program wrapped in the sixteen inputs, the fixed outputs the
// fragment shaders read, the uniform block and a main that maps the output
// registers through the packet's output map. Alongside: the CPU image of the
// uniform block, a state key, a fingerprint of the text and the record from
// which a previous-frame copy of the program can be built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/content_fingerprint.hpp"
#include "shader_pack_tool/pica_glsl/vertex_analysis.hpp"

namespace Ko2vrNativeGame {

// std140 image of the block "PicaVertexUniforms".
struct Ko2vrPicaVertexUniformState {
  std::uint32_t b = 0;
  std::int32_t flip_viewport = 0;
  std::array<std::uint8_t, 8> alignment{};
  std::array<std::array<std::uint32_t, 4>, 4> i{};
  std::array<std::array<float, 4>, 96> f{};
};
static_assert(sizeof(Ko2vrPicaVertexUniformState) == 1616);

inline constexpr std::uint64_t kPicaUnset = ~std::uint64_t{0};

struct Ko2vrPicaTemporalVertexProgram {
  Ko2vrPicaTemporalVertexProgram();

  std::uint32_t layout_version = 0;
  std::uint64_t text_length = 0;
  std::uint64_t declarations_end = kPicaUnset, globals_begin = kPicaUnset, globals_end = kPicaUnset,
                main_begin = kPicaUnset, main_end = kPicaUnset;
  std::uint32_t flags = 0;
  std::array<Ko2vrPicaTexcoordRecord, 3> texcoord{};
  Ko2vrPicaPositionRecord position{};
  Ko2vrPicaSkinningRecord skinning{};
  Ko2vrPicaNormalRecord normal{};
  std::uint32_t known_program = 0;
  std::string previous_globals;
  std::string previous_main;
  bool reads_c86_to_c89 = false;
  bool reads_c90_to_c92 = false;
  bool uses_mova = false;
  std::uint32_t reachable_instructions = 0;
  std::uint32_t entry_point = 0;
  std::shared_ptr<std::vector<std::uint32_t>> program_code;
  std::shared_ptr<std::vector<std::uint32_t>> operand_descriptors;
  std::array<std::uint16_t, 24> output_semantics{};  // register | component << 8, 0xFFFF unmapped
  std::uint64_t instance_id = 0;
};

struct Ko2vrPicaGeneratedVertexShader {
  Ko2vrPicaVertexUniformState uniforms;
  std::uint64_t state_key = 0;
  Ko2vrPicaContentFingerprint text_fingerprint;
  std::string glsl;
  std::shared_ptr<Ko2vrPicaTemporalVertexProgram> temporal;
};

// The title's known vertex program, by the fingerprints of its first 310
// words and 54 descriptors: title data, not shipped (both zero match nothing).
struct Ko2vrPicaKnownVertexProgram {
  Ko2vrPicaContentFingerprint program;
  Ko2vrPicaContentFingerprint descriptors;
};
inline constexpr Ko2vrPicaKnownVertexProgram kKnownVertexProgram{};

// Recognition code, byte 0 lowest: {4, 1, 20, 10} for the known program, else {255, 0, 255, 0}.
std::uint32_t RecognizeKo2vrPicaVertexProgram(const Ko2vrPicaDrawPacket& packet,
                                              const Ko2vrPicaDecodedDrawState& state,
                                              const Ko2vrPicaKnownVertexProgram& known = kKnownVertexProgram);

bool GenerateKo2vrPicaVertexShader(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& state,
                                   Ko2vrPicaGeneratedVertexShader& out, std::string* error,
                                   bool runtime_translation);
std::uint64_t ComputeKo2vrPicaVertexShaderStateKey(const Ko2vrPicaDrawPacket& packet);
void PopulateKo2vrPicaVertexUniformState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaVertexUniformState& out,
                                         int flip_viewport, std::uint32_t* page_mask, bool incremental);
Ko2vrPicaVertexUniformState BuildKo2vrPicaVertexUniformState(const Ko2vrPicaDrawPacket& packet);

std::string PicaInputRegisterName(std::uint32_t reg);
std::string PicaOutputRegisterName(std::uint32_t reg);
std::string VertexOutputSemanticExpression(const PicaSemanticMap& map, std::uint32_t semantic);
std::string RenameForPreviousFrame(std::string_view text);
bool Ko2vrPicaVertexHookLayoutValid(const Ko2vrPicaTemporalVertexProgram& record, std::string_view text);

}  // namespace Ko2vrNativeGame

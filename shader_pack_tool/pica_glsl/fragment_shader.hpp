// The GLSL 4.50 fragment shader of one PICA draw's fragment state: combiner
// stages, texture units, procedural texture, fragment lighting, alpha test,
// fog, depth and shadow rendering, written section by section in a fixed
// order with the text positions the runtime hooks into.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/content_fingerprint.hpp"
#include "shader_pack_tool/pica_glsl/fragment_modes.hpp"
#include "shader_pack_tool/pica_glsl/fragment_uniforms.hpp"

namespace Ko2vrNativeGame {

struct Ko2vrPicaGeneratedFragmentShader {
  std::string glsl;
  Ko2vrPicaFragmentUniformState uniform_state;  // runtime builds only
  std::uint64_t state_key = 0;
  Ko2vrPicaContentFingerprint text_fingerprint;
  std::uint32_t layout_version = 0;
  std::uint64_t text_length = 0;
  std::int64_t offset_main = -1;
  std::int64_t offset_main_body = -1;
  std::int64_t offset_extension_point = -1;
  std::int64_t offset_after_alpha_test = -1;
  std::int64_t offset_after_fog = -1;
  std::int64_t offset_after_output = -1;
  std::int64_t offset_after_tev = -1;
  std::uint32_t feature_flags = 0;
  std::uint8_t texture_mask = 0;
  std::array<std::uint8_t, 3> texture_coordinate{0xFF, 0xFF, 0xFF};
  std::array<std::uint8_t, 3> sampler_kind{};
  std::uint32_t aux_word_0 = 0, aux_word_1 = 0;
  std::uint8_t aux_byte = 0xFF;
  std::uint8_t depth_output = 0;
  std::uint16_t aux_half = 0;
};

bool GenerateKo2vrPicaFragmentShader(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded,
                                     Ko2vrPicaGeneratedFragmentShader& out, std::string* error,
                                     Ko2vrPicaShaderBuildPurpose purpose, Ko2vrPicaTevMode mode);

bool GenerateKo2vrPicaParametricBaseFragmentShader(bool lighting, bool shadow_texture,
                                                   Ko2vrPicaGeneratedFragmentShader& out, std::string* error,
                                                   bool procedural_texture, bool lighting_luts);

// The GLSL condition under which a fragment fails alpha-test function 0-7.
const char* AlphaTestDiscardCondition(std::uint32_t function);

namespace TevExpressions {
// KO2VR_SHADER_FAST starting with "1", read once per process.
bool FragmentFastMathConfigured();
bool FragmentFastMathEnabled();
}  // namespace TevExpressions

}  // namespace Ko2vrNativeGame

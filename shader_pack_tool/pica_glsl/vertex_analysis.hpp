// Where a PICA vertex program keeps the transforms a previous-frame copy must
// replay: the projection, view and model matrix runs with the normal matrix,
// bone-palette skinning, the normal's way into view space, and a texture
// coordinate transform chosen by uniforms. Each analysis matches fixed
// instruction shapes and reports nothing on any mismatch or ambiguity; the
// results never change the generated text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace Ko2vrNativeGame {

// The program words and operand descriptors of a draw's vertex shader.
struct PicaProgramView {
  const std::uint32_t* code;  // 4096 words
  std::uint32_t count;        // valid words
  const std::uint32_t* descriptors;
  std::uint32_t descriptor_count;
};

// Output semantic s (0-23) -> the output register and component that feed it.
struct PicaSemanticEntry {
  bool mapped = false;
  std::uint8_t reg = 0;
  std::uint8_t component = 0;
};
using PicaSemanticMap = std::array<PicaSemanticEntry, 24>;

using Ko2vrPicaTexcoordRecord = std::array<std::uint8_t, 29>;
using Ko2vrPicaPositionRecord = std::array<std::uint8_t, 9>;
using Ko2vrPicaSkinningRecord = std::array<std::uint8_t, 8>;
using Ko2vrPicaNormalRecord = std::array<std::uint8_t, 27>;

struct Ko2vrPicaPositionTransform {
  std::optional<Ko2vrPicaPositionRecord> position;
  std::optional<Ko2vrPicaSkinningRecord> skinning;
};

struct DecodedPicaInstruction {
  std::uint32_t opcode_class = 0;
  std::uint32_t word = 0;
  std::uint32_t descriptor = 0;
  std::uint32_t dest = 0;
  std::uint32_t src1 = 0;
  std::uint32_t src2 = 0;
  bool has_src2 = false;
  std::uint32_t address_index = 0;
  bool found = false;
};

struct PicaMatrixRun {
  std::uint32_t start = 0;
  std::uint32_t uniform = 0;  // first row, c index
  std::uint32_t address_index = 0;
  std::uint32_t dest = 0;    // raw register number
  std::uint32_t vector = 0;  // raw register number
  bool found = false;
};

inline constexpr std::uint32_t kPicaClassDp3 = 1, kPicaClassDp4 = 2;

DecodedPicaInstruction DecodePicaArithmeticInstruction(const PicaProgramView& p, std::uint32_t index);
PicaMatrixRun MatchPicaMatrixRun(const PicaProgramView& p, std::uint32_t start, std::uint32_t opcode_class,
                                 std::uint32_t rows);

std::optional<Ko2vrPicaTexcoordRecord> AnalyzeKo2vrPicaTexcoordTransform(const PicaProgramView& p,
                                                                         const PicaSemanticMap& semantics);
Ko2vrPicaPositionTransform AnalyzeKo2vrPicaPositionTransform(const PicaProgramView& p,
                                                             const PicaSemanticMap& semantics);
std::optional<Ko2vrPicaNormalRecord> AnalyzeKo2vrPicaNormalTransform(const PicaProgramView& p,
                                                                     const Ko2vrPicaPositionTransform& position);

bool PositionTransformRecordValid(const Ko2vrPicaPositionRecord& r);
bool SkinningRecordValid(const Ko2vrPicaSkinningRecord& r);
bool TexcoordRecordValid(const Ko2vrPicaTexcoordRecord& r);
bool NormalRecordValid(const Ko2vrPicaNormalRecord& r, bool with_skinning);

}  // namespace Ko2vrNativeGame

// TEV programs: the six PICA texture-combiner stages as four words each plus
// a control vector, laid out as the GLSL struct PicaTevProgram so that they
// upload unchanged. Decoded from registers with the supported-value checks,
// evaluated on the CPU, reduced to a texture mask, and evaluated on the GPU
// by two fixed GLSL texts for the parametric shaders.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "shader_pack_tool/pica/draw_state.hpp"

namespace Fast::Renderer3ds {

struct PicaTevProgram {
  std::array<std::array<std::uint32_t, 4>, 6> stages{};  // source, operand, combiner, scale words
  std::array<std::uint32_t, 4> control{};                // buffer-write bits, texture mask, stage count, 0
};
static_assert(sizeof(PicaTevProgram) == 28 * 4);

using PicaRgba = std::array<float, 4>;

struct PicaTevInputs {
  PicaRgba primary{}, primary_fragment{}, secondary_fragment{};
  std::array<PicaRgba, 4> textures{};  // units 0-2, then the procedural texture
  std::array<PicaRgba, 6> constants{};
  PicaRgba buffer_color{};
};
static_assert(sizeof(PicaTevInputs) == 14 * 16);

// Stage base registers: source word at +0, operand +1, combiner +2, scale +4.
inline constexpr std::uint32_t kPicaTevStageBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};

// Decode status: 0 decoded; 1 no registers; 2 a source in 7-12; 3 an
// unsupported colour modifier; 4 a colour operation above 9; 5 an
// unsupported alpha operation. A failed decode leaves an all-zero program.
std::uint8_t DecodePicaTevProgram(std::span<const unsigned int> registers, PicaTevProgram& program);
std::uint8_t DecodePicaTevProgram(PicaPagedRegisterView view, PicaTevProgram& program);

PicaRgba EvaluatePicaTevProgram(const PicaTevProgram& program, const PicaTevInputs& inputs);

// Texture units (bit 3: procedural texture) that reach the final colour
// through plain colour paths.
std::uint8_t PicaTevMaterialTextureMask(const PicaTevProgram& program);

std::string_view PicaTevProgramGlsl();
std::string_view PicaTevFragmentUniformGlsl();

}  // namespace Fast::Renderer3ds

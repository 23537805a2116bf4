// The CPU image the runtime uploads for a fragment shader: TEV constants,
// fog table, lighting colours and positions, shadow and depth parameters,
// the TEV and lighting programs and the procedural-texture tables. A state
// remembers what it was filled from (lighting revision, program key, fog
// block) so repopulating it for an unchanged draw skips the work.
#pragma once

#include <array>
#include <cstdint>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica_glsl/fragment_lighting.hpp"
#include "shader_pack_tool/pica_glsl/proctex.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace Ko2vrNativeGame {

using Ko2vrPicaFogTable = Ko2vrPicaZeroDefaultArray<std::array<float, 2>, 128>;

struct Ko2vrPicaFragmentUniformState {
  Ko2vrPicaFogTable fog_lut;           // {value, difference}; null means all zero
  std::uint64_t lighting_revision = 0;  // bits 0-62 revision, bit 63 canonical
  std::uint64_t program_key = 0;
  Ko2vrPicaProcTexUniformState proctex;
  std::array<std::array<float, 4>, 6> tev_constants{};
  std::array<float, 4> combiner_buffer_color{};
  std::uint32_t alpha_reference = 0;
  std::array<float, 4> fog_color{};
  std::array<float, 4> texture_lod_bias{};
  Ko2vrPicaFragmentLightingUniformState lighting;
  std::uint32_t shadow_texture_bias = 0;
  std::uint32_t shadow_orthographic = 0;
  float shadow_bias_constant = 0.0f;
  float shadow_bias_linear = 0.0f;
  Fast::Renderer3ds::PicaTevProgram tev_program;
  Fast::Renderer3ds::PicaLightingProgram lighting_program;
  std::array<std::uint32_t, 4> fragment_control{};
};

void PopulateKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaFragmentUniformState& out,
                                           const Fast::Renderer3ds::PicaTevProgram* tev_program,
                                           const Fast::Renderer3ds::PicaLightingProgram* lighting_program,
                                           std::uint64_t program_key);
void PopulateKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaFragmentUniformState& out);
Ko2vrPicaFragmentUniformState BuildKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& packet);

}  // namespace Ko2vrNativeGame

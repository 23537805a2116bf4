// The fragment-lighting registers (0x140-0x1D9 and the enable in 0x08F) in
// typed form, memoised per thread: unchanged registers give the same decoded
// state and the same process-wide revision, so downstream caches compare one
// number. Also the lookup-table register helpers, the std140 lighting
// program the shaders read, and the structural key of a configuration.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "shader_pack_tool/pica/draw_state.hpp"

namespace Fast::Ko2vr {

struct PicaLightRecord {
  std::array<float, 3> specular0{}, specular1{}, diffuse{}, ambient{};
  std::array<float, 3> position{};
  std::array<float, 3> spot_direction{};
  float attenuation_bias = 0.0f, attenuation_scale = 0.0f;
  bool directional = false, two_sided_diffuse = false, geometric_factor0 = false, geometric_factor1 = false;
  bool shadow_enabled = false, spot_enabled = false, distance_attenuation_enabled = false;
  bool operator==(const PicaLightRecord&) const = default;
};

struct PicaLightingTableInput {
  bool absolute = true;
  std::uint8_t selector = 0;
  float scale = 1.0f;
  bool operator==(const PicaLightingTableInput&) const = default;
};

struct PicaFragmentLightingState {
  bool enabled = false;
  std::uint8_t light_count = 0;
  std::array<std::uint8_t, 8> permutation{};
  std::array<PicaLightRecord, 8> lights{};
  std::array<float, 3> global_ambient{};
  std::array<PicaLightingTableInput, 7> table_inputs{};  // D0, D1, SP, FR, RB, RG, RR
  std::uint8_t configuration = 0;
  std::uint8_t fresnel_selector = 0;
  std::uint8_t bump_texture_unit = 0;
  std::uint8_t shadow_texture_unit = 0;
  std::uint8_t bump_mode = 0;
  bool clamp_highlights = false;
  bool bump_renormalise = true;
  bool shadow_enabled = false;
  bool shadow_primary = false, shadow_secondary = false, shadow_alpha = false, shadow_invert = false;
  std::uint32_t configuration_word0 = 0, configuration_word1 = 0;
  bool operator==(const PicaFragmentLightingState&) const = default;
};

// The returned state lives in the thread's cache until a later decode on
// that thread replaces its slot; callers copy what they keep.
const PicaFragmentLightingState& DecodePicaFragmentLighting(std::span<const std::uint32_t> registers);
const PicaFragmentLightingState& DecodePicaFragmentLighting(const Renderer3ds::PicaPagedRegisterView& view,
                                                            std::uint64_t& revision, bool* canonical);
const PicaFragmentLightingState& DecodePicaFragmentLighting(const Renderer3ds::PicaPagedRegisterView& view);
std::uint64_t LastDecodedPicaFragmentLightingDataRevision();

// Low 13 bits of register 0x1C5: entry index (bits 0-7) and table (bits 8-12).
std::uint32_t DecodePicaLightingLutWriteCursor(std::uint32_t value);
struct PicaLightingLutEntry {
  float value, difference;
};
PicaLightingLutEntry DecodePicaLightingLutEntry(std::uint32_t data);
bool IsPicaLightingLutTableValid(std::uint8_t table);
bool IsPicaLightingLutSamplerSupported(std::uint8_t configuration, std::uint8_t table);

std::uint64_t ComputePicaFragmentLightingStructuralKey(std::span<const std::uint32_t> registers);
std::uint64_t ComputePicaFragmentLightingStructuralKey(const Renderer3ds::PicaPagedRegisterView& view);

}  // namespace Fast::Ko2vr

namespace Fast::Renderer3ds {

// std140 image of "struct PicaLightingProgram { uvec4 control; uvec4 lights[8]; vec4 luts[7]; };".
struct PicaLightingProgram {
  std::array<std::uint32_t, 4> control{};
  std::array<std::array<std::uint32_t, 4>, 8> lights{};
  std::array<std::array<float, 4>, 7> luts{};
};
static_assert(sizeof(PicaLightingProgram) == 256);

}  // namespace Fast::Renderer3ds

namespace Ko2vrNativeGame {

void BuildPicaLightingProgram(const Fast::Ko2vr::PicaFragmentLightingState& state,
                              Fast::Renderer3ds::PicaLightingProgram& program);

}  // namespace Ko2vrNativeGame

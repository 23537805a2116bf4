// Fragment lighting of a draw: whether it is on and translatable, its
// structural layout and the fragment shader's state key, and the GLSL that
// computes the primary and secondary fragment colours, either specialised to
// the configuration or read from the uniform block at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/fragment_modes.hpp"
#include "shader_pack_tool/pica_glsl/lighting_registers.hpp"

namespace Ko2vrNativeGame {

// std140 image of the lighting members of the fragment uniform block.
struct Ko2vrPicaFragmentLightingUniformState {
  std::array<std::array<float, 4>, 8> lighting_specular0{}, lighting_specular1{}, lighting_diffuse{},
      lighting_ambient{}, lighting_position{}, lighting_spot_direction{}, lighting_attenuation{};
  std::array<float, 4> lighting_global_ambient{};
};
static_assert(sizeof(Ko2vrPicaFragmentLightingUniformState) == 912);

struct Ko2vrPicaFragmentLightingLayout {
  struct Lut {
    std::uint8_t selector = 0;
    float scale = 1.0f;
    std::uint8_t absolute = 1;
  };
  std::uint32_t version = 1;
  std::uint8_t light_count = 0;
  std::array<std::uint8_t, 8> permutation{};
  std::array<std::array<std::uint8_t, 7>, 8> light_flags{};
  std::array<Lut, 7> luts{};
  // configuration, Fresnel selector, bump unit, shadow unit, bump mode,
  // clamp highlights, bump renormalisation, shadow enable
  std::array<std::uint8_t, 8> configuration{0, 0, 0, 0, 0, 0, 1, 0};
  std::array<std::uint8_t, 4> shadow_flags{};  // primary, secondary, alpha, invert
};

bool Ko2vrPicaFragmentLightingEnabled(const Ko2vrPicaDrawPacket& packet);
bool PicaFragmentLightingStateUsesLuts(const Fast::Ko2vr::PicaFragmentLightingState& state);
bool Ko2vrPicaFragmentLightingUsesLuts(const Ko2vrPicaDrawPacket& packet);
bool Ko2vrPicaFragmentLightingConfigurationSupported(const Ko2vrPicaDrawPacket& packet, std::string* error,
                                                     Ko2vrPicaShaderBuildPurpose purpose);
std::uint64_t ComputeKo2vrPicaFragmentLightingStructuralKey(const Ko2vrPicaDrawPacket& packet);
Ko2vrPicaFragmentLightingLayout BuildKo2vrPicaFragmentLightingLayout(const Ko2vrPicaDrawPacket& packet);
void PopulateKo2vrPicaFragmentLightingUniformState(const Fast::Ko2vr::PicaFragmentLightingState& state,
                                                   Ko2vrPicaFragmentLightingUniformState& out);
Ko2vrPicaFragmentLightingUniformState BuildKo2vrPicaFragmentLightingUniformState(const Ko2vrPicaDrawPacket& packet);

bool Ko2vrPicaFragmentDepthIsRasterDepth(const Ko2vrPicaDecodedDrawState& decoded, Ko2vrPicaTevMode mode);
std::uint64_t ComputeKo2vrPicaFragmentShaderStateKey(const Ko2vrPicaDrawPacket& packet,
                                                     const Ko2vrPicaDecodedDrawState& decoded, Ko2vrPicaTevMode mode);

// functions go before main, body inside it; both empty with lighting off.
bool GenerateKo2vrPicaFragmentLightingSource(const Ko2vrPicaDrawPacket& packet, std::string_view bump_sample,
                                             std::string_view shadow_sample, std::string& functions,
                                             std::string& body, std::string* error,
                                             Ko2vrPicaShaderBuildPurpose purpose, bool parametric);

// Shortest round-trip text of a float, with ".0" when it has no point or exponent.
std::string FormatGlslFloatLiteral(float value);

}  // namespace Ko2vrNativeGame

// The PICA procedural texture (texture unit 3): its configuration registers,
// whether the combiner stages reference it, whether the generated GLSL can
// express it, and the specialised sampler with the configuration and all
// five lookup tables baked in as constants.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shader_pack_tool/pica/draw_packet.hpp"

namespace Ko2vrNativeGame {

struct Ko2vrPicaProcTexConfig {
  std::uint8_t enabled = 0, separate_alpha = 0, noise_enabled = 0, coordinate_source = 0;
  std::uint8_t u_clamp = 0, v_clamp = 0, color_combiner = 0, alpha_combiner = 0, u_shift = 0, v_shift = 0;
  std::uint8_t filter = 0, lod_min = 0, lod_max = 0, width = 0;
  std::uint8_t lut_offsets[4] = {};
  float bias = 0.0f;
  float noise_frequency_u = 0.0f, noise_frequency_v = 0.0f;
  float noise_amplitude_u = 0.0f, noise_amplitude_v = 0.0f;
  float noise_phase_u = 0.0f, noise_phase_v = 0.0f;
};

Ko2vrPicaProcTexConfig DecodeKo2vrPicaProcTexConfig(const Ko2vrPicaDrawPacket& packet);
bool Ko2vrPicaReferencesProceduralTexture(const Ko2vrPicaDrawPacket& packet);
bool Ko2vrPicaProceduralTextureConfigurationSupported(const Ko2vrPicaDrawPacket& packet);
// True with empty text when the procedural texture is disabled.
bool GenerateKo2vrPicaProceduralTextureSampler(const Ko2vrPicaDrawPacket& packet, std::string& out, std::string* error);

// CPU image of "struct PicaProcTexProgram { uvec4 registers[2]; uvec4 lut[224]; };":
// registers 0x080, 0x0A8-0x0AD and 0; the tables noise, RGB map, alpha map
// (128 words each), colour and colour difference (256 each).
struct Ko2vrPicaProcTexProgram {
  std::array<std::uint32_t, 8> registers{};
  std::array<std::uint32_t, 896> lut{};
};

using Ko2vrPicaProcTexTable = Ko2vrPicaZeroDefaultArray<std::array<unsigned int, 4>, 224>;

// The table block (null: no tables) and the same eight register words.
struct Ko2vrPicaProcTexUniformState {
  Ko2vrPicaProcTexTable table;
  std::array<std::uint32_t, 8> registers{};
};

Ko2vrPicaProcTexProgram BuildKo2vrPicaProcTexProgram(const Ko2vrPicaDrawPacket& packet);
// Consecutive draws on a thread with the same five tables share one block.
void PopulateKo2vrPicaProcTexUniformState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaProcTexUniformState& state);

// The evaluator that reads the configuration and tables from the uniform
// member proctex_program, with its pica_sample_proctex wrapper.
std::string_view Ko2vrPicaProcTexParametricEvaluatorGlsl();

// The literal format of floats baked into GLSL: %.9e, non-finite values as the largest float.
std::string FormatProcTexFloat(float value);

}  // namespace Ko2vrNativeGame

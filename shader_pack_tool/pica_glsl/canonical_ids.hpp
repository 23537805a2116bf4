// Stable 64-bit identities of a PICA draw's state: the vertex program, the
// fragment program, the raster state, the pipeline of the three, and a draw
// identity that adds the dynamic state and the whole register file; plus a
// summary of the fragment features a draw uses and which of them the
// generators cannot serve. Every id is an FNV-1a 64 over fixed fields and
// never 0, so 0 can mean "no id".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/fragment_lighting.hpp"

namespace Ko2vrNativeGame {

struct Ko2vrPicaCanonicalDrawIdentity {
  std::uint32_t version = 3;
  std::uint64_t vertex_program_id = 0;
  std::uint64_t fragment_program_id = 0;
  std::uint64_t raster_state_id = 0;
  std::uint64_t pipeline_id = 0;
  std::uint64_t draw_state_id = 0;
  std::uint64_t register_file_id = 0;
};

struct Ko2vrPicaFragmentFeatures {
  std::uint32_t modulate_chain_scales = 0;
  std::uint8_t modulate_chain_match = 0;
  std::uint8_t lighting_enabled = 0;
  std::uint8_t procedural_texture_enabled = 0;
  std::uint8_t procedural_texture_referenced = 0;
  std::uint8_t fog = 0;
  std::uint8_t fog_depth_flip = 0;
  std::uint8_t gas = 0;
  std::uint8_t fog_mode = 0;
  std::uint8_t texture0_type = 0;
  std::uint8_t enabled_texture_units = 0;
  std::uint8_t referenced_texture_units = 0;
  std::int32_t unsupported_flags = 0;
  Ko2vrPicaFragmentLightingLayout lighting_layout;
};

std::uint64_t HashKo2vrPicaCanonicalBytes(std::span<const std::uint8_t> bytes);
std::string FormatKo2vrPicaCanonicalId(std::uint64_t id);
std::uint64_t BuildKo2vrPicaCanonicalVertexProgramId(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded);
std::uint64_t BuildKo2vrPicaCanonicalFragmentProgramId(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded);
std::uint64_t BuildKo2vrPicaCanonicalRasterStateId(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded);
std::uint64_t BuildKo2vrPicaCanonicalPipelineId(std::uint64_t vertex_id, std::uint64_t fragment_id, std::uint64_t raster_id);
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& packet,
                                                                   const Ko2vrPicaDecodedDrawState& decoded);
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& packet,
                                                                   const Ko2vrPicaDecodedDrawState& decoded,
                                                                   std::uint64_t vertex_id);
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& packet,
                                                                   const Ko2vrPicaDecodedDrawState& decoded,
                                                                   std::uint64_t vertex_id, std::uint64_t fragment_id);
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& packet,
                                                                   const Ko2vrPicaDecodedDrawState& decoded,
                                                                   std::uint64_t vertex_id, std::uint64_t fragment_id,
                                                                   std::uint64_t raster_id, std::uint64_t pipeline_id);
void SetKo2vrPicaCanonicalStateIdsEnabled(bool enabled);
Ko2vrPicaFragmentFeatures AnalyzeKo2vrPicaFragmentFeatures(const Ko2vrPicaDrawPacket& packet,
                                                           const Ko2vrPicaDecodedDrawState& decoded);

}  // namespace Ko2vrNativeGame

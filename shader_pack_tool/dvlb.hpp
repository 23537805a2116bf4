// PICA200 shader containers (DVLB): one program blob (DVLP) and its entry
// points (DVLE). Every usable vertex entry point becomes a draw packet ready
// for the vertex generator, plus reduced-output variants that drop outputs
// carrying only the higher texture-coordinate sets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"

namespace Ko2vrNativeGame {

struct DvleEntryPacket {
  std::uint64_t dvlb_offset = 0;
  std::int32_t entry_index = 0;
  std::uint16_t main_offset = 0;
  std::uint16_t output_mask = 0;
  std::uint8_t reduced = 0;
  Ko2vrPicaDrawPacket packet;
  Ko2vrPicaDecodedDrawState decoded;
};

// Every container at any byte position (containers may overlap or nest).
std::vector<DvleEntryPacket> ParseDvlbShaderBinaries(const std::uint8_t* bytes, std::size_t size,
                                                     bool reduced_variants);

DvleEntryPacket BuildDvleDrawPacket(const Ko2vrPicaSharedShaderState& shader, std::uint64_t dvlb_offset,
                                    std::int32_t entry_index, std::uint16_t main_offset, std::uint16_t output_mask,
                                    const std::array<std::uint32_t, 16>& output_map, bool reduced);

}  // namespace Ko2vrNativeGame

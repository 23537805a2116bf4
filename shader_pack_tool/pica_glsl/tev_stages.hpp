// The combiner half of the fragment generator: each of the six TEV stages of
// a draw becomes GLSL expression text, and a backward liveness pass keeps
// only the stage halves, texture samples and buffer copies that something
// reads, so states that differ only in dead inputs give the same text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"

namespace Ko2vrNativeGame {

struct TevStagePlan {
  std::array<std::uint32_t, 3> color_source{}, alpha_source{};  // after the stage-0 alias
  std::array<std::uint32_t, 3> color_modifier{}, alpha_modifier{};
  std::uint32_t color_operation = 0, alpha_operation = 0;
  unsigned color_inputs = 0, alpha_inputs = 0;  // bit n: the operation reads input n
  unsigned color_scale = 1, alpha_scale = 1;
  bool write_buffer_color = false, write_buffer_alpha = false;
  bool color_pass_through = false, alpha_pass_through = false;
  bool color_live = false, alpha_live = false;
  bool copy_buffer_color = false, copy_buffer_alpha = false;
  bool write_next_color = false, write_next_alpha = false;
  std::string color_text, alpha_text;
};

struct TevTranslation {
  std::array<TevStagePlan, 6> stages;
  bool supported = true;
  // Liveness results (TEV mode 1 sets the first four and no samples).
  bool primary_color_needed = false;
  bool primary_alpha_rounding = false;
  bool initial_buffer_needed = false;
  bool lighting_read = false;
  std::array<bool, 3> texture_sample_needed{};
  bool proctex_sample_needed = false;
};

// Stage plans and, when specialised (TEV mode 0), the liveness pass.
TevTranslation TranslateTevStages(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded,
                                  bool specialised);

std::string TevTextureExpression(std::uint32_t unit, const Ko2vrPicaDecodedDrawState& decoded, bool& supported);

// The combiner section of main in TEV mode 0: sample declarations, then the
// lines of every live stage half with its buffer copies and writes.
std::string TevCombinerSection(const TevTranslation& t, const Ko2vrPicaDecodedDrawState& decoded);

// The message naming the first stage value that cannot be translated.
std::string DescribeUnsupportedTevStage(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded);

}  // namespace Ko2vrNativeGame

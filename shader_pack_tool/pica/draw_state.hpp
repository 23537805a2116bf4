// The PICA200 register file of a draw in validated, typed form: vertex
// loaders, texture units, framebuffer and output merger, rasterizer and
// vertex-shader input. Register files that no real draw can have are refused
// with one fixed message per kind of fault, before any field is written.
// Texture sizes (mip levels, bytes per level and chain) come from a decoded
// texture unit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "shader_pack_tool/pica/draw_packet.hpp"

namespace Fast::Renderer3ds {

// Non-owning view of a paged register file. Valid when both pointers are set.
struct PicaPagedRegisterView {
  const std::uint32_t* page_base = nullptr;
  const std::uint16_t* page_index = nullptr;  // 24 entries
  std::uint64_t page_identity_token = 0;      // the pooled block's, else 0

  bool valid() const { return page_base != nullptr && page_index != nullptr; }
  std::uint32_t Read(std::uint32_t r) const { return page_base[std::size_t{page_index[r >> 5]} * 32 + (r & 31)]; }

  static PicaPagedRegisterView Of(const Ko2vrNativeGame::Ko2vrPicaRegisterArray& registers);
  static PicaPagedRegisterView Of(const Ko2vrNativeGame::Ko2vrPicaDrawPacket& packet) {
    return Of(packet.registers);
  }
};

}  // namespace Fast::Renderer3ds

namespace Ko2vrNativeGame {

// Assigns the message when the pointer is set.
inline void SetOptionalError(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
}

// Register groups of a partial decode.
enum : std::uint8_t {
  kPicaGroupRasterizer = 0x01,
  kPicaGroupTextures = 0x02,
  kPicaGroupFramebuffer = 0x04,  // and output merger
  kPicaGroupAttributes = 0x08,   // attributes and loaders
  kPicaGroupIndexBuffer = 0x10,
  kPicaGroupPrimitive = 0x20,
  kPicaGroupShaderInput = 0x40,
  kPicaGroupAll = 0x7F,
};

struct Ko2vrPicaTextureState {
  bool enabled = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t address = 0;
  std::uint8_t format = 0;
  std::uint8_t type = 0;  // unit 0 only; type 2 has one level of 4 bytes per pixel
  std::uint8_t wrap_s = 0;
  std::uint8_t wrap_t = 0;
  std::uint8_t min_filter = 0;
  std::uint8_t mag_filter = 0;
  std::uint8_t mip_filter = 0;
  std::int16_t lod_bias = 0;
  std::uint8_t min_level = 0;
  std::uint8_t max_level = 0;
  std::uint32_t border_color = 0;
};

struct Ko2vrPicaVertexAttribute {
  std::uint8_t type = 0;
  std::uint8_t component_count = 1;
  bool fixed = true;
};

struct Ko2vrPicaVertexLoader {
  std::uint32_t offset = 0;
  std::uint32_t address = 0;
  std::uint8_t stride = 0;
  std::uint8_t component_count = 0;
  std::array<std::uint8_t, 12> components{};
};

struct Ko2vrPicaDecodedDrawState {
  std::uint32_t attribute_base = 0;
  std::uint8_t attribute_count = 0;
  std::array<Ko2vrPicaVertexAttribute, 16> attributes{};
  std::array<Ko2vrPicaVertexLoader, 12> loaders{};
  bool caller_flag = false;
  bool index_16bit = false;
  std::uint32_t index_address = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t vertex_offset = 0;
  std::array<Ko2vrPicaTextureState, 3> textures{};
  bool texture2_uses_coord1 = false;
  std::uint32_t color_buffer_address = 0;
  std::uint32_t depth_buffer_address = 0;
  std::uint16_t framebuffer_width = 0;
  std::uint16_t framebuffer_height = 0;
  std::uint8_t color_format = 0;
  std::uint8_t depth_format = 0;
  bool flipped = false;
  bool color_writes_enabled = false;
  bool depth_stencil_writes_enabled = false;
  float viewport_width = 0.0f;
  float viewport_height = 0.0f;
  float depth_scale = 0.0f;
  float depth_offset = 0.0f;
  std::int16_t viewport_x = 0;
  std::int16_t viewport_y = 0;
  bool depth_map_enabled = false;
  std::uint8_t reserved_byte = 0;
  std::uint32_t reserved_word = 0;
  std::uint8_t scissor_mode = 0;
  std::array<std::uint16_t, 4> scissor{};
  std::uint8_t cull_mode = 0;
  std::uint8_t fragment_mode = 0;
  std::uint8_t color_write_mask = 0;
  std::uint8_t logic_op = 3;
  bool depth_test_or_write = false;
  bool depth_write = false;
  std::uint8_t depth_func = 1;
  bool stencil_test = false;
  std::uint8_t stencil_func = 1;
  std::uint8_t stencil_ref = 0;
  std::uint8_t stencil_input_mask = 0;
  std::uint8_t stencil_write_mask = 0;
  std::uint8_t stencil_fail_op = 0;
  std::uint8_t depth_fail_op = 0;
  std::uint8_t depth_pass_op = 0;
  bool blending = false;
  std::uint8_t color_equation = 0;
  std::uint8_t alpha_equation = 0;
  std::uint8_t color_src_factor = 1;
  std::uint8_t color_dst_factor = 0;
  std::uint8_t alpha_src_factor = 1;
  std::uint8_t alpha_dst_factor = 0;
  std::array<float, 4> blend_color{};
  bool geometry_stage_in_use = false;
  std::uint16_t shader_entry_point = 0;
  std::uint8_t shader_input_count_minus1 = 0;
  std::array<std::uint8_t, 16> attribute_permutation{};
  std::uint16_t shader_output_mask = 0;
  std::uint8_t primitive_mode = 0;
  std::array<std::uint8_t, 49> reserved{};
};

// All groups. The view form refuses a view without page base or index.
bool DecodeKo2vrPicaDrawState(const std::array<std::uint32_t, 768>& registers, bool flag,
                              Ko2vrPicaDecodedDrawState& out, std::string* error);
bool DecodeKo2vrPicaDrawState(const Fast::Renderer3ds::PicaPagedRegisterView& view, bool flag,
                              Ko2vrPicaDecodedDrawState& out, std::string* error);
// With the packet's header decode_flag as the flag.
bool DecodeKo2vrPicaDrawState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaDecodedDrawState& out,
                              std::string* error);

// Only the groups in `mask`; other fields keep their values.
bool DecodeKo2vrPicaDrawStatePartial(const std::array<std::uint32_t, 768>& registers, bool flag,
                                     std::uint8_t mask, Ko2vrPicaDecodedDrawState& out, std::string* error);
bool DecodeKo2vrPicaDrawStatePartial(const Fast::Renderer3ds::PicaPagedRegisterView& view, bool flag,
                                     std::uint8_t mask, Ko2vrPicaDecodedDrawState& out, std::string* error);

// A PICA 24-bit float (sign 23, 7-bit exponent biased 63, 16-bit mantissa).
float PicaFloat24ToFloat(std::uint32_t value);

std::uint8_t Ko2vrPicaTextureMipLevelCount(const Ko2vrPicaTextureState& texture);
std::optional<std::uint64_t> Ko2vrPicaTextureMipLevelByteSize(const Ko2vrPicaTextureState& texture,
                                                              std::uint8_t level);
std::optional<std::uint64_t> Ko2vrPicaTextureMipChainByteSize(const Ko2vrPicaTextureState& texture);

}  // namespace Ko2vrNativeGame

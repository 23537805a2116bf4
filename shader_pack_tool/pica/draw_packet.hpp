// One draw's complete PICA200 state: the register file, the vertex shader
// (program, operand descriptors, uniforms) and the lookup tables. Packets are
// cheap to copy: every large member is shared and copied on first write. The
// members are declared so that the default destructor releases them in the
// order the runtime expects: spare, lighting tables, the procedural-texture
// tables from colour difference back to noise, fog, geometry state, then the
// vertex shader's float block, operand descriptors and program, the register
// block and last the host object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "shader_pack_tool/pica/paged_array.hpp"
#include "shader_pack_tool/pica/shared_array.hpp"

namespace Ko2vrNativeGame {

using Ko2vrPicaWordArray = Ko2vrPicaSharedArray<std::uint32_t, 4096>;

struct Ko2vrPicaSharedShaderState {
  Ko2vrPicaWordArray program;
  Ko2vrPicaWordArray operand_descriptors;
  Ko2vrPicaFloatUniformArray float_uniforms;
  std::array<std::array<std::uint8_t, 4>, 4> int_uniforms{};  // x, y, z, w
  std::array<bool, 16> bool_uniforms{};
  std::uint64_t program_size = 0;              // valid words, at most 4096
  std::uint64_t operand_descriptor_count = 0;  // at most 4096

  // Zeroed arrays, built once and kept until process exit.
  static const Ko2vrPicaSharedShaderState& DefaultValue();
};

// Per-draw scalars of the runtime; zero in this program, which gives only
// two of them a meaning: decode_flag is what the packet form of the
// draw-state decode passes on, and bit 0 of stage_flags says that a geometry
// stage without its own state uses the vertex shader's.
struct Ko2vrPicaDrawHeader {
  std::uint64_t word0 = 0;
  std::uint8_t byte0 = 0;
  std::uint8_t decode_flag = 0;
  std::uint8_t stage_flags = 0;
  std::uint16_t half0 = 0;
  std::array<std::uint8_t, 8> bytes0{};
  std::uint16_t half1 = 0;
  std::uint64_t word1 = 0;
  std::uint8_t byte1 = 0;
  std::array<std::uint8_t, 44> bytes1{};
};

// Runtime-side object the packet only carries; always null here.
struct Ko2vrPicaHostObject {
  std::array<std::shared_ptr<const void>, 4> refs;
};

// Fragment-lighting lookup tables, filled by the runtime. The fragment
// generator needs present and data; the canonical ids hash content_identity
// when has_content_identity is set.
struct Ko2vrPicaLightingTableState {
  bool present = false;
  const void* data = nullptr;
  bool has_content_identity = false;
  std::uint64_t content_identity = 0;
};

struct Ko2vrPicaGeometryShaderState {
  Ko2vrPicaWordArray program;
  Ko2vrPicaWordArray operand_descriptors;
  Ko2vrPicaFloatUniformArray float_uniforms;
};

struct Ko2vrPicaDrawPacket {
  Ko2vrPicaDrawHeader header;
  std::shared_ptr<const Ko2vrPicaHostObject> host_object;
  Ko2vrPicaRegisterArray registers;
  Ko2vrPicaSharedShaderState vertex_shader;
  std::shared_ptr<const Ko2vrPicaGeometryShaderState> geometry_shader;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 128> fog_table;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 128> proctex_noise;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 128> proctex_rgb_map;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 128> proctex_alpha_map;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 256> proctex_color;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 256> proctex_color_diff;
  std::shared_ptr<const Ko2vrPicaLightingTableState> lighting_tables;
  Ko2vrPicaZeroDefaultArray<std::uint32_t, 4096> spare;

  // Registers 0x000 to 0x2FF; a higher number is a broken caller.
  std::uint32_t Reg(std::uint32_t r) const { return registers.Get(r); }
  void SetReg(std::uint32_t r, std::uint32_t value) { registers.Set(r, value); }
};

}  // namespace Ko2vrNativeGame

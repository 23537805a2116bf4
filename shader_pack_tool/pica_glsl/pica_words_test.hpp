// Builders of PICA vertex-program words and descriptors for tests, and a
// program image with its descriptor table.
#pragma once

#include <array>
#include <cstdint>

#include "shader_pack_tool/pica_glsl/pica_opcodes.hpp"
#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"

namespace pica_words {

// Source registers: inputs v0-v15, temporaries r0-r15, float uniforms c0-c95.
constexpr std::uint32_t v(std::uint32_t n) { return n; }
constexpr std::uint32_t r(std::uint32_t n) { return 0x10 + n; }
constexpr std::uint32_t c(std::uint32_t n) { return 0x20 + n; }
// Destinations: outputs o0-o15, temporaries r0-r15.
constexpr std::uint32_t o(std::uint32_t n) { return n; }

// Normal layout: 7-bit first source, 5-bit second source.
constexpr std::uint32_t arith(std::uint32_t opcode, std::uint32_t dest, std::uint32_t src1, std::uint32_t src2 = 0,
                              std::uint32_t desc = 0, std::uint32_t address = 0) {
  return opcode << 26 | dest << 21 | address << 19 | src1 << 12 | src2 << 7 | desc;
}
// Inverted layout (dphi, sgei ...): 5-bit first source, 7-bit second source.
constexpr std::uint32_t arith_inv(std::uint32_t opcode, std::uint32_t dest, std::uint32_t src1, std::uint32_t src2,
                                  std::uint32_t desc = 0, std::uint32_t address = 0) {
  return opcode << 26 | dest << 21 | address << 19 | src1 << 14 | src2 << 7 | desc;
}
// mad: 7-bit second source (address register applies to it); madi: 7-bit third.
constexpr std::uint32_t mad(std::uint32_t dest, std::uint32_t src1, std::uint32_t src2, std::uint32_t src3,
                            std::uint32_t desc = 0, std::uint32_t address = 0) {
  return 0x7u << 29 | dest << 24 | address << 22 | src1 << 17 | src2 << 10 | src3 << 5 | desc;
}
constexpr std::uint32_t madi(std::uint32_t dest, std::uint32_t src1, std::uint32_t src2, std::uint32_t src3,
                             std::uint32_t desc = 0, std::uint32_t address = 0) {
  return 0x3u << 30 | dest << 24 | address << 22 | src1 << 17 | src2 << 12 | src3 << 5 | desc;
}
constexpr std::uint32_t flow(std::uint32_t opcode, std::uint32_t target = 0, std::uint32_t count = 0,
                             std::uint32_t extra = 0) {
  return opcode << 26 | extra | target << 10 | count;
}
// Condition of jmpc/callc/ifc: operation 0 any, 1 all, 2 x, 3 y, and the reference bits.
constexpr std::uint32_t cond(std::uint32_t operation, bool ref_x, bool ref_y) {
  return operation << 22 | std::uint32_t(ref_y) << 24 | std::uint32_t(ref_x) << 25;
}
constexpr std::uint32_t bool_uniform(std::uint32_t index) { return index << 22; }
constexpr std::uint32_t end() { return flow(pica_glsl::op::kEnd); }

// Descriptor: mask letters "xyzw" subset, and per source a swizzle and negation.
constexpr std::uint32_t swz(const char* s, unsigned k, bool negate = false) {
  std::uint32_t d = negate ? 1u << (pica_glsl::selector_base(k) - 1) : 0;
  for (unsigned comp = 0; comp < 4; ++comp) {
    const char ch = s[comp];
    const std::uint32_t sel = ch == 'x' ? 0 : ch == 'y' ? 1 : ch == 'z' ? 2 : 3;
    d |= sel << (pica_glsl::selector_base(k) + 2 * (3 - comp));
  }
  return d;
}
constexpr std::uint32_t mask(const char* letters) {
  std::uint32_t m = 0;
  for (const char* p = letters; *p; ++p) m |= 1u << (3 - (*p == 'x' ? 0 : *p == 'y' ? 1 : *p == 'z' ? 2 : 3));
  return m;
}
// Identity swizzles for all three sources, no negation, the given mask.
constexpr std::uint32_t identity(const char* mask_letters = "xyzw") {
  return mask(mask_letters) | swz("xyzw", 1) | swz("xyzw", 2) | swz("xyzw", 3);
}

struct Program {
  std::array<std::uint32_t, 4096> code{};
  std::array<std::uint32_t, 4096> desc{};
  std::uint32_t size = 0;
  Program& operator<<(std::uint32_t word) {
    code[size++] = word;
    return *this;
  }
};

}  // namespace pica_words

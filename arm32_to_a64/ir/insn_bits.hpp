// Field helpers shared by the instruction classifiers (register fields of the
// ARM encoding, register masks that never name r15).
#pragma once

#include <cstdint>

namespace arm32_to_a64::insn_bits {

constexpr std::uint32_t field(std::uint32_t w, unsigned lo, unsigned width = 4) {
  return (w >> lo) & ((1u << width) - 1);
}
constexpr std::uint32_t cond(std::uint32_t w) { return w >> 28; }
constexpr bool bit(std::uint32_t w, unsigned n) { return (w >> n) & 1; }
// One-bit mask of register number r, 0 for r15.
constexpr std::uint16_t reg_mask(std::uint32_t r) {
  return r >= 15 ? 0 : static_cast<std::uint16_t>(1u << r);
}
// reg() of the register field whose lowest bit is `lo`.
constexpr std::uint16_t r_at(std::uint32_t w, unsigned lo) { return reg_mask(field(w, lo)); }
constexpr std::uint16_t rn(std::uint32_t w) { return r_at(w, 16); }
constexpr std::uint16_t rd(std::uint32_t w) { return r_at(w, 12); }
constexpr std::uint16_t rs(std::uint32_t w) { return r_at(w, 8); }
constexpr std::uint16_t rm(std::uint32_t w) { return r_at(w, 0); }
// The pair of registers starting at r (r15 dropped).
constexpr std::uint16_t reg_pair(std::uint32_t r) { return reg_mask(r) | reg_mask(r + 1); }

// Data-processing opcode classes.
constexpr std::uint32_t dp_op(std::uint32_t w) { return field(w, 21); }
constexpr bool dp_is_test(std::uint32_t op) { return op >= 8 && op <= 11; }
constexpr bool dp_is_move(std::uint32_t op) { return op == 13 || op == 15; }
constexpr bool dp_is_logical(std::uint32_t op) {
  return op == 0 || op == 1 || op == 8 || op == 9 || op == 12 || op == 13 || op == 14 || op == 15;
}
// The rotated 8-bit immediate of a data-processing word.
constexpr std::uint32_t dp_imm(std::uint32_t w) {
  std::uint32_t v = w & 0xFF, r = field(w, 8) * 2;
  return r == 0 ? v : (v >> r) | (v << (32 - r));
}
constexpr int popcount16(std::uint32_t v) { return __builtin_popcount(v & 0xFFFF); }

}  // namespace arm32_to_a64::insn_bits

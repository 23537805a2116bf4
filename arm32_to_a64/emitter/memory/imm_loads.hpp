// Immediate-offset transfers as the base caches see them: loads (LDR, LDRB,
// LDRH, LDRSB, LDRSH) and stores (STR, STRB, STRH) with their access size,
// signedness and signed offset from the base, and the register pairs (LDRD,
// STRD).
#pragma once

#include <cstdint>
#include <optional>

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {

struct ImmLoad {
  std::uint32_t size;
  bool is_signed;
  std::int32_t offset;
};

inline std::optional<ImmLoad> imm_load(std::uint32_t w) {
  using insn_bits::bit;
  using insn_bits::field;
  const bool up = bit(w, 23);
  if ((w & 0x0E000000) == 0x04000000 && bit(w, 20)) {
    const auto imm = static_cast<std::int32_t>(field(w, 0, 12));
    return ImmLoad{bit(w, 22) ? 1u : 4u, false, up ? imm : -imm};
  }
  // The halfword and signed-byte forms with an immediate offset.
  if ((w & 0x0E500090) == 0x00500090 && field(w, 5, 2) != 0) {
    const auto imm = static_cast<std::int32_t>(field(w, 8) << 4 | field(w, 0));
    const std::uint32_t op = field(w, 5, 2);
    return ImmLoad{op == 2 ? 1u : 2u, op != 1, up ? imm : -imm};
  }
  return std::nullopt;
}

inline std::optional<ImmLoad> imm_store(std::uint32_t w) {
  using insn_bits::bit;
  using insn_bits::field;
  const bool up = bit(w, 23);
  if ((w & 0x0E000000) == 0x04000000 && !bit(w, 20)) {
    const auto imm = static_cast<std::int32_t>(field(w, 0, 12));
    return ImmLoad{bit(w, 22) ? 1u : 4u, false, up ? imm : -imm};
  }
  if ((w & 0x0E5000F0) == 0x004000B0) {
    const auto imm = static_cast<std::int32_t>(field(w, 8) << 4 | field(w, 0));
    return ImmLoad{2, false, up ? imm : -imm};
  }
  return std::nullopt;
}

// LDRD and STRD with an immediate offset: whether a load, and the offset.
struct ImmPair {
  bool load;
  std::int32_t offset;
};

inline std::optional<ImmPair> imm_pair(std::uint32_t w) {
  using insn_bits::bit;
  using insn_bits::field;
  const std::uint32_t low = w & 0x0E5000F0;
  if (low != 0x004000D0 && low != 0x004000F0) return std::nullopt;
  const auto imm = static_cast<std::int32_t>(field(w, 8) << 4 | field(w, 0));
  return ImmPair{low == 0x004000D0, bit(w, 23) ? imm : -imm};
}

}  // namespace arm32_to_a64::emitter

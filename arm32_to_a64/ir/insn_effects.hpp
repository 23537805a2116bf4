// What one ARM32 word does to the core registers and the NZCV flags. These
// are pure decision trees on the raw word (no decoder record), because every
// analysis and emitter asks them for every guest instruction.
// Flag sets are 4-bit masks N=1, Z=2, C=4, V=8; core sets never hold r15.
#pragma once

#include <cstdint>

namespace arm32_to_a64::liveness {

constexpr std::uint8_t kFlagN = 1, kFlagZ = 2, kFlagC = 4, kFlagV = 8, kFlagsAll = 15;
constexpr std::uint16_t kAllGprs = 0x7FFF;

struct InsnEffects {
  std::uint16_t gpr_read = 0;
  std::uint16_t gpr_write = 0;  // may be written
  std::uint8_t flags_read = 0;  // always includes the flags of the condition
  std::uint8_t flags_write = 0;  // may be written
  std::uint8_t aux = 0;          // always written when the word executes
  bool conditional = false;      // condition 0-13
  bool unknown = false;          // not classified: every field is conservative

  bool operator==(const InsnEffects&) const = default;
};

// Flags read by each condition code 0-15.
std::uint8_t cond_flags(std::uint32_t cond);

// CLREX, DSB, DMB, ISB, NOP (any condition), PLD/PLDW and PLI.
bool is_hint_or_barrier(std::uint32_t w);

InsnEffects instruction_effects_raw(std::uint32_t w);

// LDR pc, [sp], #imm with imm at least 4 (cond below 15): the one-register pop
// that the translation returns through. Discovery keeps its edge an indirect
// branch, since it cannot know what the slot holds; the analyses count that
// edge as a return exactly when this holds, as the emitter does.
constexpr bool is_pop_return(std::uint32_t w) {
  return (w >> 28) != 15 && (w & 0x0FFFF000) == 0x049DF000 && (w & 0xFFF) >= 4;
}

// Packed: bits 0-3 flags read, 4-7 always-written flags, 8 conditional,
// 9 irregular sp write, 10 lr written outside a call or a return-address reload.
std::uint32_t insn_read_write_mask(std::uint32_t w);
constexpr std::uint32_t kMaskConditional = 1u << 8, kMaskIrregularSp = 1u << 9,
                        kMaskLrWritten = 1u << 10;

// For a word that reads sp: true when it provably neither stores into the
// 4-byte slot [slot_offset, slot_offset + 4) nor computes an address inside it.
// Offsets are relative to sp at function entry; sp_offset is the current sp.
bool sp_slot_untouched(std::uint32_t w, std::int32_t sp_offset, std::int32_t slot_offset);

}  // namespace arm32_to_a64::liveness

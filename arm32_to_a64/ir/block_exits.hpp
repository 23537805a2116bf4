// Words and block ends after which the translated code still runs on what
// it left in host registers. A call, an SVC, a register branch or a write
// of the pc leaves through code that keeps nothing; so does a load or store
// multiple at a block's end (it may load the pc, and goes through the runtime).
#pragma once

#include <cstdint>

#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::ir {

inline bool keeps_host_state(std::uint32_t w) {
  const std::uint32_t c = insn_bits::cond(w);
  if (c != 0xF && (w & 0x0E000000) == 0x0A000000) return (w & 0x01000000) == 0;  // B, not BL
  if (c == 0xF || (w & 0x0F000000) == 0x0F000000) return false;  // unconditional space, SVC
  if (((w | 0x20) & 0x0FFFFFF0) == 0x012FFF30) return false;      // BX, BLX register
  if ((w & 0x0C100000) == 0x04100000 && insn_bits::field(w, 12) == 15 && (w & 0x02000010) != 0x02000010)
    return false;                                                  // load into the pc
  if ((w & 0x0E108000) == 0x08108000) return false;                // LDM with the pc
  if ((w & 0x0C000000) == 0 && insn_bits::field(w, 12) == 15) {
    // Only the compares name r15 as Rd without writing it.
    const bool compare = (w & 0x01900000) == 0x01100000 && !((w & 0x02000090) == 0x90);
    if (!compare) return false;
  }
  return true;
}

inline bool ends_in_call_or_transfer(std::uint32_t w) {
  if (insn_bits::cond(w) == 0xF) return (w & 0x0E000000) == 0x0A000000;  // BLX immediate
  return (w & 0x0F000000) == 0x0B000000 ||                                // BL
         (w & 0x0F000000) == 0x0F000000 ||                                // SVC
         (w & 0x0FFFFFF0) == 0x012FFF30 ||                                // BLX register
         (w & 0x0E000000) == 0x08000000;                                  // LDM, STM
}

inline bool leaves_plainly(const IrBlock& b) {
  if (b.insns.empty()) return false;
  const std::uint32_t w = b.insns.back().word;
  const bool branch = (w & 0x0F000000) == 0x0A000000 && insn_bits::cond(w) != 0xF;
  return branch || (b.edges.size() == 1 && b.edges[0].kind == EdgeKind::fallthrough && !ends_in_call_or_transfer(w));
}

}  // namespace arm32_to_a64::ir

// Block ends after which the next block runs on what this block left in
// host registers: a branch, or a plain fall-through. A call, an SVC or a
// load or store multiple at the end (which may load the pc, and goes
// through the runtime) hands on nothing.
#pragma once

#include <cstdint>

#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::ir {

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

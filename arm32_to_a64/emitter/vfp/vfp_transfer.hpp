// Inline VFP register transfers: VMOV between core, S and D registers, VMSR
// and VMRS of FPSCR. They move data only; at fast levels 1 and 2 VMSR also
// hands the guest's rounding and flush controls to the host FPCR and VMRS
// merges the host's cumulative exception flags into FPSCR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter::vfp {

// Emits the transfer, or returns false with nothing emitted for any other word.
bool emit_vfp_transfer(FnEmitter& e, std::uint32_t word, std::uint32_t pc);

// The whole VFP entry: transfers, then data processing; false = the word is
// the runtime's (the caller emits the VFP helper call and refreshes the cache).
bool emit_vfp(FnEmitter& e, std::uint32_t word, std::uint32_t pc);

// A run of coalescable AL VFP words from items[index] (before end) under one
// mode guard and one slow path; returns the words consumed, 0 when declined.
std::size_t try_emit_coalesced_vfp_run(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t index,
                                       std::size_t end, bool in_loop_block);

}  // namespace arm32_to_a64::emitter::vfp

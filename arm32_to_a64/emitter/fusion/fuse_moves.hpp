// Paired moves: two adjacent unconditional register moves whose destinations
// live in the guest register file as neighbours become one STP there; when
// both destinations are pinned and both sources neighbours in the file, one
// LDP reads both. The last fuser the walk offers a word to.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// MOV Rd, Rm and MOV Rd, #0 (AL, no S, no shift, no r15): the walk offers
// only these as the first word.
bool is_paired_move_shape(std::uint32_t word);

// Both moves emitted (true), or nothing (false).
bool try_emit_paired_movs(FnEmitter& e, const ir::IrInsn& first, const ir::IrInsn& second);

}  // namespace arm32_to_a64::emitter

// Software-pipelined guest copy loops (STMIA Rd!; SUBS/ADDS; LDMIA<c> Rs!;
// B<c> back): the bytes of one pass stay in q0 (and q1) and move with one
// post-incremented Q store and one Q load through host pointers that are
// resolved once per 4 KB page (page offsets in w17 and w16), one budget unit
// per pass. Page changes, pages without a direct host page (one pass through
// the stm and ldm stubs in guest order), the budget and faults are out of
// line. Every path that can leave the function holds the guest flags in x24
// first, recomputed from the counter where NZCV no longer has them, whatever
// the flag mode: no exit sees stale parked flags.
#pragma once

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// The whole block as the loop, when it has a plan, the fusers are on and the
// function leaves the loop's host registers to it; false, with nothing
// emitted, otherwise. The caller has emitted the block's entry (labels and
// budget test) and emits nothing of the block after a true.
bool try_emit_pipelined_copy_loop(FnEmitter& e, MemoryEmitter& m, const ir::IrBlock& block);

}  // namespace arm32_to_a64::emitter

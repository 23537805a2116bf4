// Eight-bytes-at-a-time fast path in front of a byte-scan loop block
// (LDRB R, [P], #1; CMP R, #0; BNE loop) or a two-string compare loop: the zero-byte test on 64-bit words,
// run only while every byte read lies in the stream page the function holds
// for the pointer and the block budget allows. It leaves the guest state as
// the byte loop would after the same iterations, so the block's normal
// translation (bound after it) or the exit block carries on seamlessly.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

// The scan form of a SwarReadLoop plan (kind 1). The stream slot's pointer
// register must be pinned; the block's flags must be dead on entry.
void emit_swar_scan_loop(FnEmitter& e, const SwarReadLoop& plan);

// The compare form (kind 0) of a loop LDRB R1, [P1], #1; LDRB R2, [P2], #1;
// CMP; BEQ t with t: CMP R, #0; BNE loop (or BEQ out). Both stream slots must
// hold the pointers, pinned; plan.next_block is t, exit1 the mismatch exit and
// exit2 t's zero exit. A budget unit per byte pair for each of loop and t
// that counts the budget.
void emit_swar_compare_loop(FnEmitter& e, const SwarReadLoop& plan);

// Either form, by the plan's kind.
void emit_swar_read_loop(FnEmitter& e, const SwarReadLoop& plan);

// The plan of the block the walk may put the fast path in front of: a
// branch-light block entered with the flags unparked, outside any
// conditional run, that counts the budget.
const SwarReadLoop* swar_read_loop_at(const FnEmitter& e, std::uint32_t block);

}  // namespace arm32_to_a64::emitter

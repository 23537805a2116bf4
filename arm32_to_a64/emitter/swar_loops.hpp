// Eight-bytes-at-a-time fast path in front of a byte-scan loop block
// (LDRB R, [P], #1; CMP R, #0; BNE loop): the zero-byte test on 64-bit words,
// run only while every byte read lies in the stream page the function holds
// for the pointer and the block budget allows. It leaves the guest state as
// the byte loop would after the same iterations, so the block's normal
// translation (bound after it) or the exit block carries on seamlessly.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/mod.hpp"

namespace arm32_to_a64::emitter {

// The scan form of a SwarReadLoop plan (kind 1). The stream slot's pointer
// register must be pinned; the block's flags must be dead on entry.
void emit_swar_scan_loop(FnEmitter& e, const SwarReadLoop& plan);

}  // namespace arm32_to_a64::emitter

// Load- and store-exclusive of words, halfwords and bytes, inline against the
// exclusive monitor the runtime keeps in the state block (x23): a load arms it
// with the address, the size and the memory's write stamp (write generation
// minus its bias); a store writes only while all three still hold, and leaves
// the monitor clear either way. Every guest write moves the generation, so a
// store to the location between the two makes the store-exclusive fail, as it
// does in the runtime. The doubleword forms stay with the runtime.
#pragma once

#include <cstdint>
#include <optional>

#include "arm32_to_a64/code/emit_sink.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"

namespace arm32_to_a64::emitter {

// LDREX, LDREXB, LDREXH, STREX, STREXB, STREXH (condition not 15): the access
// size in bytes; none for the doubleword forms and every other word.
std::optional<std::uint32_t> exclusive_access_size(std::uint32_t word);

// The unconditional body of one of those words at `pc`. A store needs the
// write path's registers: only for a function that writes guest memory.
void emit_exclusive_access(FnEmitter& e, MemoryEmitter& m, std::uint32_t word, std::uint32_t pc);

// CLREX: the monitor cleared (address, stamp, size byte and armed byte).
void emit_clear_exclusive(EmitSink s);

}  // namespace arm32_to_a64::emitter

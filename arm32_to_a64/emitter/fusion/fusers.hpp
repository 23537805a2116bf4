// The idiom fusers of the framed walk, offered each word that is not its
// block's terminator in a fixed order (push and pop pairs, copy runs, memory
// runs, paired moves); the first that accepts emits the whole idiom and the
// walk skips what it took.
#pragma once

#include <cstddef>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/translator_sink.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// Words consumed from insns[i] on, none at or past `end` but a returning POP
// that is the block's last word (0: declined, nothing emitted).
// Words a fuser moves behind its idiom go through `translate`.
std::size_t try_emit_fusers(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns, std::size_t i,
                            std::size_t end, const WordTranslator& translate);

}  // namespace arm32_to_a64::emitter

// Push and pop pairs: PUSH {core list} followed by VPUSH {S or D list} and
// up to two SUB SP, the prologue of a function that saves VFP registers (the
// data-processing words it may have between them move behind it), and up to
// two ADD SP, VPOP then POP (a POP with the pc as the block's return), each
// emitted as one translation of the whole frame, the VFP list then the core
// list in the widest moves the pins allow, one stack-pointer update (and for
// the push one stamp). The slow path runs the pair through the shard's block stubs; a VFP
// half its stub refuses goes to the runtime's VFP helper, which performs the
// VPUSH or VPOP itself, SP update included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/translator_sink.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// The S registers first .. first + count - 1 of a VPUSH or VPOP word.
struct VfpStackRange {
  std::uint32_t first = 0, count = 0;
  bool operator==(const VfpStackRange&) const = default;
};
// The range of a VPUSH (push) or VPOP word; none for another word, D16 and
// above, an empty or odd D list, or a range past S31.
std::optional<VfpStackRange> vfp_stack_range(std::uint32_t word, bool push);

// A window of four S registers first + i .. first + i + 3 (i = 0, 4, .. n - 4)
// with none pinned: the 16-byte moves are worth setting x10 up.
bool any_unpinned_s_quad(const planner::FunctionResourcePlan& plan, std::uint32_t first, std::uint32_t n);

// Neither memory, flags, SP nor PC: a data-processing word a fused PUSH
// (with its VPUSH and SUB SP) may go ahead of.
bool is_stack_neutral(std::uint32_t word);

// A PUSH at insns[i], its VPUSH past up to four stack-neutral words, and up
// to two SUB SP, SP, #imm each past up to three more (all below `end`),
// emitted as one; the words passed over follow through `translate`. Returns
// the words consumed, or 0 with nothing emitted.
std::size_t try_emit_coalesced_push_vpush(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                          std::size_t i, std::size_t end, const WordTranslator& translate);
// One or two ADD SP, SP, #imm (optional), a VPOP and a POP from insns[i] on,
// emitted as one: a POP below `end`, or one holding the pc that is the last
// word, whose return the pair then emits. Returns the words consumed, or 0
// with nothing emitted.
std::size_t try_emit_coalesced_vpop_pop(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                        std::size_t i, std::size_t end);

}  // namespace arm32_to_a64::emitter

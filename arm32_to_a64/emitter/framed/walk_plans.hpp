// Block-wide plans of the instruction walk that change how a block ends or
// where its words go: a flag setter whose only reader is the block's final
// BEQ/BNE becomes the plain operation and a CBZ/CBNZ on its result, a
// compare moves down to its first reader past words that clobber host NZCV,
// and a
// PUSH or POP next to the SUB SP or ADD SP that sizes the frame becomes one
// block transfer. Each plan is decided from the words and the flag liveness
// before the block emits anything, and declines unless every reader it
// removes is provably absent. The block order moves diamond arms out of the
// main path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_push_pop.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct ZeroTestBranch {
  std::size_t setter = 0;    // index of the flag setter, emitted without S
  std::uint8_t reg = 0;      // the guest register whose zero test replaces Z
  std::uint32_t target = 0;  // the branch target
  std::uint32_t fall = 0;    // the branch address + 4
  bool is_ne = false;        // BNE (else BEQ)
  bool operator==(const ZeroTestBranch&) const = default;
};

// A block ending in BEQ/BNE whose successors both ignore the flags, with a
// data-processing (or MULS/MLAS) setter before it that only unrelated words
// follow. Off with hooks, in mode 2 and without tracked lazy flags.
std::optional<ZeroTestBranch> plan_zero_test_branch(const FnEmitter& e, const ir::IrBlock& block, std::uint8_t mode);
// The block's end for a planned zero test: CBZ/CBNZ on the register, then the fall-through.
void emit_zero_test_branch(FnEmitter& e, const ZeroTestBranch& z, std::uint32_t branch_pc);

// A compare whose flags are first read some words later, over words that
// would force its flags out of host NZCV: emitted just before that reader.
struct SunkCompare {
  std::size_t start = 0, end = 0;  // the compare's index and its first reader's
  bool operator==(const SunkCompare&) const = default;
};
// Ascending, not overlapping; never a zero-test setter (skip).
std::vector<SunkCompare> plan_sunk_compares(const FnEmitter& e, const ir::IrBlock& block, std::uint8_t mode,
                                            std::optional<std::size_t> skip);

// The walk's cursor over the sunk compares of a block.
class CompareSinker {
 public:
  explicit CompareSinker(std::vector<SunkCompare> plan) : plan_(std::move(plan)) {}
  // At position i: emits the deferred compare when i is its reader; true when
  // i holds a compare to defer (the walk moves on without emitting it).
  bool step(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t i, const WordTranslator& translate);
  bool pending() const { return pending_.has_value(); }
  // No multi-word form may reach the reader of a deferred compare.
  std::size_t limit(std::size_t limit) const { return pending_ ? std::min(limit, pending_->end) : limit; }

 private:
  std::vector<SunkCompare> plan_;
  std::size_t next_ = 0;
  std::optional<SunkCompare> pending_;
};

// PUSH then (past up to four stack-neutral words) SUB SP, SP, #a, and maybe a
// second SUB SP: one store with the decrement folded in, then the words it
// moved over. Returns the instructions consumed (0: declined).
std::size_t try_emit_fused_prologue(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> items,
                                    std::size_t i, std::size_t limit, const WordTranslator& translate);
// ADD SP, SP, #a (twice at most) then POP: one load with the increment in
// front. A POP with the pc completes the block (consumed = the rest of it).
std::size_t try_emit_fused_epilogue(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> items,
                                    std::size_t i, std::size_t limit);

// The blocks in emission order, one per start: ascending, with the arms of
// signed-shift diamonds behind every other block so that the fused diamond
// falls into its join (the list's order with hooks on, in mode 2 or with the
// branch-light forms off).
std::vector<const ir::IrBlock*> block_emission_order(const FnEmitter& e, std::uint8_t mode);

// TST, TEQ, CMP or CMN (AL, not RRX) with no pc operand: the registers it reads.
std::optional<std::uint16_t> compare_sources(std::uint32_t word);
// No guest flag is live in front of the word (a TST or TEQ keeps C and V).
bool flags_dead_before(const FnEmitter& e, const ir::IrInsn& insn);

}  // namespace arm32_to_a64::emitter

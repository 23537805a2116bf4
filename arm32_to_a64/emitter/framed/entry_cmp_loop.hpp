// The byte-compare loop at a function's entry (the first iteration of a
// strcmp): both bases probed once and their bytes loaded straight from the
// pages, the zero test and a constant-return mismatch exit folded in, and
// the stream-read state of both slots left ready so that the byte-loop fast
// path after it needs no probe of its own. An unmapped page finishes the
// iteration through the helper reads out of line and carries on at the
// blocks' own labels.
#pragma once

#include <cstdint>
#include <optional>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/framed/branch_shapes.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"

namespace arm32_to_a64::emitter {

// The attempt's facts the compare-loop recogniser reads.
void add_compare_loop_facts(const FnEmitter& e, std::uint8_t mode, BranchShapeFacts& facts);

// The plan for block `b` when the walk emits it as the fused loop head.
std::optional<CompareLoopPlan> entry_compare_loop_at(const FnEmitter& e, const ir::IrBlock& b, std::uint8_t mode);

// The loop head and its zero-test block both count the budget: the head pays
// both units at once (SUBS W4, W4, #2; B.LO low), and the loop binds `low`
// out of line, where the units go back and the iteration runs on the slow
// path after a test of its own against `block_limit`.
struct FusedBudget {
  a64_elf::LabelId low, block_limit;
};
bool compare_loop_pays_by_two(const FnEmitter& e, const CompareLoopPlan& plan);
// SUBS W4, W4, #2; B.LO to a new label, which the result names.
FusedBudget emit_fused_budget_test(FnEmitter& e, a64_elf::LabelId block_limit);

// The whole block `b`; `translate` emits the exit's MOV.
void emit_byte_compare_loop(FnEmitter& e, MemoryEmitter& mem, const ir::IrBlock& b, const CompareLoopPlan& plan,
                            const WordTranslator& translate, const std::optional<FusedBudget>& fused = std::nullopt);

}  // namespace arm32_to_a64::emitter

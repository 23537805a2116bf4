// Which compares the fused-compare plan moves to the block end, on blocks
// assembled by llvm-mc that end in a conditional branch (or return) whose
// two successors return.
#include "arm32_to_a64/emitter/framed/fused_compare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/ir/insn_effects.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kEntry = 0x100000;
constexpr std::uint32_t kBne = 0x1A000000, kBeq = 0x0A000000, kBgt = 0xCA000000, kBxneLr = 0x112FFF1E;

// The lines, then `branch` (to a block 0x40 bytes on for a B<cond>).
ir::IrFunction function_of(const std::vector<std::string>& lines, std::uint32_t branch) {
  std::vector<std::uint32_t> words = arm_mc::assemble(lines);
  const std::uint32_t br = kEntry + 4 * static_cast<std::uint32_t>(words.size());
  const std::uint32_t fall = br + 4, target = fall + 0x40;
  const bool is_b = branch != kBxneLr;
  words.push_back(is_b ? branch | ((target - br - 8) >> 2) : branch);
  std::vector<ir::IrEdge> edges{{fall, br, false, ir::EdgeKind::fallthrough}};
  edges.push_back(is_b ? ir::IrEdge{target, br, true, ir::EdgeKind::branch}
                       : ir::IrEdge{std::nullopt, br, true, ir::EdgeKind::return_});
  ir::IrFunction f;
  f.entry = kEntry;
  f.symbol = "fn";
  f.blocks.push_back(emit_context::block_of(kEntry, words, edges));
  for (std::uint32_t s : {fall, target})
    f.blocks.push_back(emit_context::block_of(s, {0xE12FFF1E}, {{std::nullopt, s, false, ir::EdgeKind::return_}}));
  return f;
}

TEST(FusedCompare, PlanTakesCompareOnlyTheBranchReads) {
  struct Row {
    std::vector<std::string> lines;
    std::uint32_t branch;
    bool live_successors;  // the fall-through reads every flag
    int index;             // -1: no plan
  } rows[] = {
      {{"cmp r0, #0", "mov r1, r2"}, kBeq, false, 0},
      {{"add r3, r3, #1", "cmp r0, r1", "ldr r2, [r4]", "str r2, [r5]"}, kBgt, false, 1},
      {{"tst r0, #4", "mov r1, r2"}, kBne, false, 0},
      {{"cmn r0, #1", "mov r1, r2"}, kBxneLr, false, 0},
      // Live successors: only a word that clobbers host NZCV makes the move worth it.
      {{"cmp r0, #0", "ldr r1, [r2]"}, kBeq, true, 0},
      {{"cmp r0, #0", "mov r1, r2"}, kBeq, true, -1},
      // Right before the branch the walk's compare-and-branch serves.
      {{"mov r1, r2", "cmp r0, #0"}, kBeq, false, -1},
      // The inputs change, a word reads or writes flags, the compare is conditional or not a compare.
      {{"cmp r0, #0", "mov r0, r2"}, kBeq, false, -1},
      {{"cmp r0, r1", "ldr r1, [r2]"}, kBeq, false, -1},
      {{"cmp r0, #0", "adc r1, r1, #0"}, kBeq, false, -1},
      {{"cmp r0, #0", "adds r1, r1, #0"}, kBeq, false, -1},
      {{"cmp r0, #0", "movne r1, r2"}, kBeq, false, -1},
      {{"cmpne r0, #0", "mov r1, r2"}, kBeq, false, -1},
      {{"subs r0, r0, #1", "mov r1, r2"}, kBne, false, -1},
      {{"cmp r0, #0", "svc #0"}, kBeq, false, -1},
      {{"cmp pc, #0", "mov r1, r2"}, kBeq, false, -1},
  };
  for (const Row& row : rows) {
    std::string text;
    for (const auto& l : row.lines) text += l + "; ";
    const emit_context::Program program({function_of(row.lines, row.branch)}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_tracked = true;
    e.flags_dead_at_return = true;
    const auto& fn = program.functions[0];
    for (const auto& b : fn.blocks) e.block_flags_entry[b.start] = 0;
    if (row.live_successors) e.block_flags_entry[fn.blocks[1].start] = liveness::kFlagsAll;
    for (const auto& insn : fn.blocks[0].insns) e.insn_flags_after[insn.address] = 0;
    const auto plan = plan_fused_compare(e, fn.blocks[0], 0);
    if (row.index < 0) {
      EXPECT_FALSE(plan) << text;
      continue;
    }
    EXPECT_EQ(plan, std::optional<std::size_t>(row.index)) << text;
    EXPECT_FALSE(plan_fused_compare(e, fn.blocks[0], 2)) << text;
  }
}

TEST(FusedCompare, TestOverLiveFlagsNeedsAnNzBranchAndDeadSuccessors) {
  // The TST keeps V, which is live in front of it: fine for BNE, not for BGT.
  for (const std::uint32_t branch : {kBne, kBgt}) {
    const emit_context::Program program({function_of({"tst r0, #4", "ldr r1, [r2]"}, branch)}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_tracked = true;
    const auto& fn = program.functions[0];
    for (const auto& b : fn.blocks) e.block_flags_entry[b.start] = 0;
    for (const auto& insn : fn.blocks[0].insns) e.insn_flags_after[insn.address] = liveness::kFlagV;
    EXPECT_EQ(plan_fused_compare(e, fn.blocks[0], 0).has_value(), branch == kBne) << std::hex << branch;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

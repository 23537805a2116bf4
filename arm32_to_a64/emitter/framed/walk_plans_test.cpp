// Which blocks the walk plans take, on blocks assembled by llvm-mc: the zero
// test for each kind of setter and for everything that must keep the flags,
// and the stack-neutral class the frame fusions move over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/framed/walk_plans.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Checks which instruction blocks the planning functions take and which they decline. Rows of
// assembly text go through function_of, which builds a three-block function: the given words
// closed by a BEQ or BNE, then the fall-through block and the target block, each a bare return. A
// test wraps that function in a program, makes an emitter context and sets the flag-liveness
// entries by hand before it calls a planner. The planners read flags_tracked and those entries, so
// they have to be in place before the call. The stack-neutral test needs no context and judges
// single words.
constexpr std::uint32_t kEntry = 0x100000;

// The lines, then BEQ or BNE to a block further on; both successors return.
ir::IrFunction function_of(const std::vector<std::string>& lines, bool bne) {
  std::vector<std::uint32_t> words = arm_mc::assemble(lines);
  const std::uint32_t br = kEntry + 4 * static_cast<std::uint32_t>(words.size());
  // With two lines before it the branch sits at 0x100008, so fall is 0x10000C and target is
  // 0x10004C. The gap of 0x40 keeps the two one-word return blocks apart.
  const std::uint32_t fall = br + 4, target = fall + 0x40;
  // An ARM branch counts words from its own address + 8. The distance is 0x44, so the field is
  // (0x44 - 8) >> 2 = 0xF and a BNE becomes 0x1A00000F. The offset is positive, so it needs no
  // mask to 24 bits.
  words.push_back((bne ? 0x1A000000u : 0x0A000000u) | ((target - br - 8) >> 2));
  ir::IrFunction f;
  f.entry = kEntry;
  f.symbol = "fn";
  f.blocks.push_back(emit_context::block_of(
      kEntry, words, {{target, br, true, ir::EdgeKind::branch}, {fall, br, false, ir::EdgeKind::fallthrough}}));
  // The fall-through block is pushed before the target, which makes them blocks[1] and blocks[2].
  // The tests find the successors by these positions, so the order here must stay.
  for (std::uint32_t s : {fall, target})
    f.blocks.push_back(emit_context::block_of(s, {0xE12FFF1E}, {{std::nullopt, s, false, ir::EdgeKind::return_}}));
  return f;
}

// Builds the text printed when a row fails, so that the failing instruction sequence can be read
// from the test log.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "; ";
  return s;
}

// One input and its expected plan. The setter is an index into lines, and reg is compared only
// when a plan is expected, so its value in the -1 rows has no effect.
struct ZeroRow {
  std::vector<std::string> lines;
  bool bne;
  int setter;  // -1: no plan
  std::uint8_t reg;
};

TEST(WalkPlans, ZeroTestTakesSettersWhoseZOnlyTheBranchReads) {
  const ZeroRow rows[] = {
      {{"subs r0, r0, #1", "add r1, r1, #4"}, true, 0, 0},
      {{"ands r2, r3, #7", "mov r1, r0", "ldr r4, [r5]"}, false, 0, 2},
      {{"muls r3, r1, r2", "add r4, r4, #1"}, true, 0, 3},
      {{"mlas r3, r1, r2, r4", "str r5, [r6]"}, false, 0, 3},
      {{"add r1, r1, #1", "eors r0, r1, r2"}, false, 1, 0},
      {{"orrs r0, r1, r2"}, true, 0, 0},
      {{"mvns r5, r6"}, true, 0, 5},
      {{"movs r0, r1, lsl #2"}, false, 0, 0},
      {{"movs r0, #0"}, false, 0, 0},
      // Right before the branch the walk's own compare forms are cheaper.
      {{"subs r0, r0, #1"}, true, -1, 0},
      {{"ands r0, r0, #1"}, false, -1, 0},
      {{"movs r0, r1"}, false, -1, 0},
      // No register holds the result, or the flags are read, or the register changes.
      {{"cmp r0, #0", "mov r1, r2"}, false, -1, 0},
      {{"tst r0, #1", "mov r1, r2"}, false, -1, 0},
      {{"subs r0, r0, #1", "add r0, r0, #4"}, true, -1, 0},
      {{"subs r0, r0, #1", "ldr r0, [r1]"}, true, -1, 0},
      {{"subs r0, r0, #1", "adc r1, r1, #0"}, true, -1, 0},
      {{"subs r0, r0, #1", "addne r1, r1, #1"}, true, -1, 0},
      {{"adcs r0, r0, #1", "mov r1, r2"}, true, -1, 0},
      {{"movs r0, r1, rrx", "mov r1, r2"}, true, -1, 0},
      {{"subs r0, r0, #1", "svc #0"}, true, -1, 0},
      {{"subsne r0, r0, #1", "mov r1, r2"}, true, -1, 0},
      {{"umulls r0, r1, r2, r3", "mov r4, r5"}, true, -1, 0},
  };
  for (const ZeroRow& row : rows) {
    const emit_context::Program program({function_of(row.lines, row.bne)}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_tracked = true;
    const auto& fn = program.functions[0];
    // A zero entry says that the successor reads no flag. With that set for all three blocks, a
    // row is accepted or declined because of its words alone.
    for (const auto& b : fn.blocks) e.block_flags_entry[b.start] = 0;
    const auto z = plan_zero_test_branch(e, fn.blocks[0], 0);
    if (row.setter < 0) {
      EXPECT_FALSE(z) << joined(row.lines);
      continue;
    }
    ASSERT_TRUE(z) << joined(row.lines);
    EXPECT_EQ(z->setter, static_cast<std::size_t>(row.setter)) << joined(row.lines);
    EXPECT_EQ(z->reg, row.reg) << joined(row.lines);
    EXPECT_EQ(z->is_ne, row.bne) << joined(row.lines);
    // Ties the plan's addresses to the block list: the branch target is the third block and the
    // address after the branch is the second one.
    EXPECT_EQ(z->target, fn.blocks[2].start);
    EXPECT_EQ(z->fall, fn.blocks[1].start);
  }
}

// The function is the first accepted row of the test above, so a plan would exist if nothing else
// changed. Each of the five variants takes away a single condition, which shows that this
// condition alone is enough to decline.
TEST(WalkPlans, ZeroTestNeedsDeadSuccessorsAndATrackedMode) {
  const emit_context::Program program({function_of({"subs r0, r0, #1", "add r1, r1, #4"}, true)}, false);
  const auto& fn = program.functions[0];
  for (int variant = 0; variant < 5; ++variant) {
    emit_context::Emission em(program);
    auto e = em.context(fn);
    e.flags_tracked = true;
    for (const auto& b : fn.blocks) e.block_flags_entry[b.start] = 0;
    std::uint8_t mode = 0;
    switch (variant) {
      case 0: e.block_flags_entry[fn.blocks[1].start] = liveness::kFlagC; break;  // fall-through reads C
      case 1: e.block_flags_entry.erase(fn.blocks[2].start); break;              // target unknown
      case 2: mode = 2; break;
      case 3: e.flags_tracked = false; break;
      default: em.config.branch_light = false;
    }
    EXPECT_FALSE(plan_zero_test_branch(e, fn.blocks[0], mode)) << variant;
  }
}

// The expected pairs are indexes into the lines: {0, 3} means that the compare at 0 moves down to
// the word at 3. The closing BNE from function_of also reads Z, which is why a compare that no
// earlier word reads has its reader at the end of the block.
TEST(WalkPlans, CompareSinksToItsFirstReaderPastClobberingWords) {
  struct Row {
    std::vector<std::string> lines;
    std::vector<SunkCompare> want;
  } rows[] = {
      {{"cmp r1, r2", "ldr r3, [r4]", "str r3, [r5]", "addeq r0, r0, #1", "mov r6, r7"}, {{0, 3}}},
      {{"tst r1, #4", "ldr r3, [r4]", "adc r0, r0, #0", "mov r6, r7"}, {{0, 2}}},
      {{"cmp r1, r2", "ldr r1, [r4]", "addeq r0, r0, #1", "mov r6, r7"}, {}},      // a source changes
      {{"cmp r1, r2", "add r3, r3, #1", "addeq r0, r0, #1", "mov r6, r7"}, {}},    // nothing to save
      {{"cmp r1, r2", "addeq r0, r0, #1", "ldr r3, [r4]", "mov r6, r7"}, {}},      // read at once
      {{"cmp r1, r2", "ldr r3, [r4]", "adds r0, r0, #1", "addeq r0, r0, #1"}, {}},  // overwritten first
      {{"cmp r1, r2", "ldr r3, [r4]", "str r3, [r5]", "mov r6, r7"}, {}},          // read only at the end
      {{"cmp r1, r2", "ldr r3, [r4]", "movne r6, r7", "cmp r3, #0", "ldr r2, [r4]", "addeq r0, r0, #1",
        "mov r6, r7"},
       {{0, 2}, {3, 5}}},
  };
  for (const Row& row : rows) {
    const emit_context::Program program({function_of(row.lines, true)}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_tracked = true;
    const auto& block = program.functions[0].blocks[0];
    // Nothing is marked live after any word, so the flags in front of each compare count as dead.
    // The reader index a row expects therefore has to come from the words themselves, not from
    // this map.
    for (const auto& insn : block.insns) e.insn_flags_after[insn.address] = 0;
    EXPECT_EQ(plan_sunk_compares(e, block, 0, std::nullopt), row.want) << joined(row.lines);
    // The same rows in mode 2 must give no plan, even those that sink a compare in mode 0.
    EXPECT_TRUE(plan_sunk_compares(e, block, 2, std::nullopt).empty()) << joined(row.lines);
  }
  // A TST keeps C: with C live after it, the flags in front of it are not dead.
  const emit_context::Program program({function_of({"tst r1, #4", "ldr r3, [r4]", "adc r0, r0, #0", "mov r6, r7"}, true)},
                                      false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.flags_tracked = true;
  const auto& block = program.functions[0].blocks[0];
  for (const auto& insn : block.insns) e.insn_flags_after[insn.address] = 0;
  // The same words as the second row, which sinks {0, 2} when nothing is live. Marking C alone
  // after the TST is the one difference, and it must turn the plan off.
  e.insn_flags_after[block.insns[0].address] = liveness::kFlagC;
  EXPECT_TRUE(plan_sunk_compares(e, block, 0, std::nullopt).empty());
}

TEST(WalkPlans, StackNeutralWords) {
  struct Row {
    const char* text;
    bool neutral;
  } rows[] = {
      {"mov r4, r0", true},         {"add r1, r2, #8", true},     {"mvn r0, r1, lsl r2", true}, {"mov r7, sp", false},
      {"add r0, sp, #4", false},    {"sub sp, sp, #8", false},    {"adds r0, r0, #1", false},
      {"cmp r0, #1", false},        {"adc r0, r0, r1", false},    {"mov r0, r1, rrx", false},
      {"mov pc, r1", false},        {"ldr r0, [r1]", false},      {"mul r0, r1, r2", false},
      {"movne r0, r1", false},      {"add r0, r1, pc", false},    {"mov r0, r1, lsl sp", false},
      {"mrs r0, apsr", false},      {"clz r0, r1", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(is_stack_neutral(arm_mc::assemble({r.text}).at(0)), r.neutral) << r.text;
}

}  // namespace
}  // namespace arm32_to_a64::emitter

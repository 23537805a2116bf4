// Block ends and flag setters as llvm-mc reads the framed body back, with the
// branch-light forms on and off: a compare that waits for its branch becomes
// one CBZ, and a logical setter whose C and V nobody reads keeps the host
// test's flags without merging the old ones; a signed-shift diamond falling
// into a join that counts the budget pays the arm's and the join's unit at
// once. What the code computes is checked by the instruction corpus
// (tests/fixtures/corpus/flag_points.s, diamond_join_budget.s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;

constexpr std::uint32_t kBxLr = 0xE12FFF1E, kCmpR0R0 = 0xE1500000;

std::vector<std::string> body(const ir::IrFunction& f, bool branch_light) {
  return emit_context::framed_text(f, {.branch_light = branch_light});
}

std::size_t count_prefix(const std::vector<std::string>& text, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// 0x1000: the words, then `tail` (a B<cond> to 0x1800 when given); 0x1800 and
// the fall-through: CMP r0, r0 (no flag read past them); BX LR.
ir::IrFunction function_of(std::vector<std::uint32_t> words, std::optional<std::uint32_t> cond_branch) {
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = 0x1000;
  const std::uint32_t end = 0x1000 + 4 * static_cast<std::uint32_t>(words.size() + (cond_branch ? 1 : 0));
  std::vector<ir::IrEdge> edges{{end, end - 4, false, EdgeKind::fallthrough}};
  if (cond_branch) {
    words.push_back(*cond_branch | ((0x1800 - (end - 4) - 8) >> 2));
    edges.push_back({0x1800, end - 4, true, EdgeKind::branch});
  }
  f.blocks.push_back(emit_context::block_of(0x1000, words, edges));
  for (std::uint32_t s : {end, 0x1800u}) {  // ascending: the words stay below 0x1800
    f.blocks.push_back(emit_context::block_of(s, {kCmpR0R0, kBxLr}, {{std::nullopt, s + 4, false, EdgeKind::return_}}));
    f.block_starts.push_back(s);
  }
  return f;
}

TEST(BlockEnds, CompareWaitingForItsBranchBecomesOneCbz) {
  // cmp r0, #0; mov r1, r2; add r3, r3, #5; beq
  const auto f = function_of({0xE3500000, 0xE1A01002, 0xE2833005}, 0x0A000000);
  const auto on = body(f, true), off = body(f, false);
  // The entry dispatch has its own conditional branches.
  const auto eq_ne = [](const std::vector<std::string>& t) {
    return count_prefix(t, "b.eq") + count_prefix(t, "b.ne");
  };
  EXPECT_EQ(eq_ne(on) + 1, eq_ne(off));
  EXPECT_EQ(count_prefix(on, "cbz"), count_prefix(off, "cbz") + 1);
}

TEST(BlockEnds, SetterWithDeadCarryAndOverflowMergesNoOldFlags) {
  // cmp r0, r1; ands r2, r2, #3; moveq r3, #1; orrs r4, r1, r0, lsl #3; addmi r5, r5, #1; then the fall-through.
  const auto f = function_of({0xE1500001, 0xE2122003, 0x03A03001, 0xE1914180, 0x42855001}, std::nullopt);
  const auto on = body(f, true), off = body(f, false);
  // Without the block-end forms the setters merge no old flags either: their
  // C and V are dead, so the data-processing translator keeps the test's flags.
  EXPECT_EQ(count_prefix(off, "mrs x13, NZCV"), 0u);
  EXPECT_EQ(count_prefix(on, "mrs x13, NZCV"), 0u);
  EXPECT_LE(on.size(), off.size());
}

TEST(BlockEnds, SignedShiftDiamondBecomesCnegAroundTheShift) {
  // 0x1000: cmp r0, #0; bge 0x1018 / 0x1008: rsb r1, r0, #0; asr r1, #3; rsb r1, r1, #0; b 0x101C
  // 0x1018: mov r1, r0, asr #3 / 0x101C: cmp r0, r0; bx lr
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, {0xE3500000, 0xAA000003},
                                            {{0x1018, 0x1004, true, EdgeKind::branch},
                                             {0x1008, 0x1004, false, EdgeKind::fallthrough}}));
  f.blocks.push_back(emit_context::block_of(0x1008, {0xE2601000, 0xE1A011C1, 0xE2611000, 0xEA000000},
                                            {{0x101C, 0x1014, false, EdgeKind::branch}}));
  f.blocks.push_back(emit_context::block_of(0x1018, {0xE1A011C0}, {{0x101C, 0x1018, false, EdgeKind::fallthrough}}));
  f.blocks.push_back(emit_context::block_of(0x101C, {kCmpR0R0, kBxLr}, {{std::nullopt, 0x1020, false, EdgeKind::return_}}));
  f.block_starts = {0x1008, 0x1018, 0x101C};
  const auto on = body(f, true), off = body(f, false);
  EXPECT_EQ(count_prefix(on, "cneg"), 2u);
  EXPECT_EQ(count_prefix(off, "cneg"), 0u);
}

TEST(BlockEnds, DiamondFallingIntoACountedJoinPaysBothUnitsAtOnce) {
  // 0x1000: b 0x1010 / 0x1008: mov r1, r0, asr #3; b 0x1024 (before the compare: it counts)
  // 0x1010: cmp r0, #0; bge 0x1008 / 0x1018: rsb r1, r0, #0; asr r1, #3; rsb r1, r1, #0
  // 0x1024: blx r4 (an indirect call: it counts) / 0x1028: cmp r0, r0; bx lr
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, {0xEA000002}, {{0x1010, 0x1000, false, EdgeKind::branch}}));
  f.blocks.push_back(emit_context::block_of(0x1008, {0xE1A011C0, 0xEA000004},
                                            {{0x1024, 0x100C, false, EdgeKind::branch}}));
  f.blocks.push_back(emit_context::block_of(0x1010, {0xE3500000, 0xAAFFFFFB},
                                            {{0x1008, 0x1014, true, EdgeKind::branch},
                                             {0x1018, 0x1014, false, EdgeKind::fallthrough}}));
  f.blocks.push_back(emit_context::block_of(0x1018, {0xE2601000, 0xE1A011C1, 0xE2611000},
                                            {{0x1024, 0x1020, false, EdgeKind::fallthrough}}));
  f.blocks.push_back(emit_context::block_of(0x1024, {0xE12FFF34}, {{std::nullopt, 0x1024, false, EdgeKind::indirect_call},
                                                                   {0x1028, 0x1024, false, EdgeKind::resume}}));
  f.blocks.push_back(emit_context::block_of(0x1028, {kCmpR0R0, kBxLr}, {{std::nullopt, 0x102C, false, EdgeKind::return_}}));
  f.block_starts = {0x1008, 0x1010, 0x1018, 0x1024, 0x1028};
  f.resume_points = {0x1028};
  const auto on = body(f, true);
  EXPECT_EQ(emit_context::count_lines(on, "subs w4, w4, #2"), 1u);
  EXPECT_EQ(emit_context::count_lines(on, "add w4, w4, #2"), 1u);  // given back on the way to an arm
  // The fused form falls into the join's code, past the budget test its labels keep.
  const auto shift = std::find(on.begin(), on.end(), "cneg w26, w26, mi");
  ASSERT_NE(shift, on.end());
  ASSERT_NE(shift + 1, on.end());
  EXPECT_NE(shift[1].rfind("cbz w4", 0), 0u) << shift[1];
  EXPECT_EQ(count_prefix(on, "cbz w4"), 3u);  // the entry, the arm before the compare, the join's labels
}

}  // namespace
}  // namespace arm32_to_a64::emitter

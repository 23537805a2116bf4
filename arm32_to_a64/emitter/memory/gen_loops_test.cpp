// Store loops keeping the write generation in x3: which loop words the
// module vouches for, the check of what a member's code does to x3, and the
// loops' code as llvm-mc reads it back: the generation loaded once above the
// loop and stamped, not loaded, on every pass. What the loops compute is
// checked by the kept_generation corpus files.
#include "arm32_to_a64/emitter/memory/gen_loops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;
using emit_context::count_containing;
using emit_context::loop_span;

TEST(GenLoops, WordsTheLoopsMayHold) {
  const struct {
    std::string text;
    bool keeps;
  } cases[] = {
      {"str r1, [r0], #4", true},        {"strb r12, [r3, #1]!", true},   {"strne r4, [r0, #256]", true},
      {"add r3, r3, #16", true},         {"swp r5, r4, [r1]", true},      {"ldrex r6, [r1]", true},
      {"cmp r1, r2", true},              {"bl #64", false},               {"svc #0", false},
      {"bx lr", false},                  {"blx r3", false},               {"ldr pc, [r0]", false},
      {"pop {r4, pc}", false},           {"mov pc, lr", false},           {"vstr s0, [r0]", false},
      {"vadd.f32 s0, s1, s2", false},    {"mcr p15, #0, r0, c7, c10, #5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_write_generation(arm_mc::assemble1(c.text)), c.keeps) << c.text;
  EXPECT_TRUE(keeps_write_generation(0x1AFFFFF8));   // BNE back
  EXPECT_FALSE(keeps_write_generation(0xFA000000));  // BLX immediate
}

TEST(GenLoops, OnlyStampsLoadsAndOwnCallsMayTouchX3) {
  const auto word = [](std::uint32_t w) { return ColdOp{ColdKind::InsnWord, w}; };
  std::vector<ColdOp> ops = {
      word(0xF85E02C3),  // ldur x3, [x22, #-32]
      word(0x91001063),  // add x3, x3, #4
      word(0x91400463),  // add x3, x3, #1, lsl #12
      word(0xF8000263),  // stur x3, [x19]: reads x3
      word(0xF90008A3),  // str x3, [x5, #16]
      word(0xA9022AA9),  // stp x9, x10, [x21, #32]: guest registers to their slots
      word(0xB81FCC43),  // str w3, [x2, #-4]!
      {ColdKind::BindLabel, 7},
  };
  EXPECT_EQ(generation_clobber(ops, 0, {}), std::nullopt);
  ops.push_back(word(0xAA1403E3));  // mov x3, x20
  EXPECT_EQ(generation_clobber(ops, 0, {}), 8u);
  EXPECT_EQ(generation_clobber(ops, 0, {8}), std::nullopt);
  ops.push_back({ColdKind::BlSym, 1});
  EXPECT_EQ(generation_clobber(ops, 0, {8}), 9u);
  EXPECT_EQ(generation_clobber(ops, 0, {8, 9}), std::nullopt);
  for (std::uint32_t w : {0x52800043u, 0xF8404C69u, 0xA8C10FE2u}) {  // mov w3, #2; ldr x9, [x3, #4]!; ldp x2, x3, [sp], #16
    ops.back() = word(w);
    EXPECT_EQ(generation_clobber(ops, 0, {8}), 9u) << std::hex << w;
  }
}

// 0x1000 set-up, the loop at 0x1004 with `body` then SUBS/BNE, 0x1004 + 4n: BX LR.
ir::IrFunction loop_fn(const std::string& setup, std::vector<std::string> body) {
  body.push_back("subs r2, r2, #1");
  body.push_back("bne @0x1004");
  const std::uint32_t exit = 0x1004 + 4 * static_cast<std::uint32_t>(body.size());
  return function(0x1000, {{0x1000, {setup}, {fall(0x1004)}},
                           {0x1004, body, {br(0x1004, true), fall(exit)}},
                           {exit, {"bx lr"}, {ret()}}});
}

TEST(GenLoops, StoreLoopsLoadTheGenerationOnceAboveTheLoop) {
  const struct {
    const char* name;
    ir::IrFunction f;
    bool kept;
  } cases[] = {
      {"four stores behind a moving base",
       loop_fn("add r3, r0, #16", {"str r1, [r3, #-16]", "str r1, [r3, #-12]", "str r1, [r3, #-8]",
                                   "str r1, [r3, #-4]", "add r3, r3, #16"}),
       true},
      {"byte copy through a pre-indexed store",
       loop_fn("sub r3, r0, #1", {"ldrb r12, [r1], #1", "strb r12, [r3, #1]!"}), true},
      {"a conditional store beside", loop_fn("mov r4, #0", {"str r4, [r0, #4]!", "tst r2, #1", "strbne r2, [r1], #1"}),
       true},
      {"a VFP store, which may reach the runtime's helper",
       loop_fn("mov r4, #0", {"vstr s0, [r0]", "str r4, [r0, #4]!"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = emit_context::framed_text(c.f);
    const auto [budget, back] = loop_span(text);
    ASSERT_LT(back, text.size());
    EXPECT_GE(count_containing(text, budget, back, "stur x3, [x22, #-32]"), 1u);
    EXPECT_EQ(count_containing(text, budget, back, "ldur x3, [x22, #-32]"), c.kept ? 0u : 1u);
    EXPECT_EQ(count_containing(text, 0, budget, "ldur x3, [x22, #-32]"), c.kept ? 1u : 0u);
  }
}

// Forward joins keep x3: a diamond whose head stores, whose arms store or
// not, and whose join stores again loads the generation once, at the head;
// an arm that calls the runtime, or a join that a call returns to, loads it
// again behind the call.
TEST(GenLoops, ForwardJoinsTakeTheGenerationTheirPredecessorsLeft) {
  // 0x1000 head (a store, then a branch on r2), 0x100c the then-arm, 0x1014
  // the else-arm, 0x1018 the join with a store, 0x1020 BX LR.
  const auto diamond = [](const std::string& then_arm, const std::string& else_arm) {
    return function(0x1000, {{0x1000, {"str r1, [r0]", "cmp r2, #0", "beq @0x1014"}, {br(0x1014, true), fall(0x100c)}},
                             {0x100c, {then_arm, "b @0x1018"}, {br(0x1018)}},
                             {0x1014, {else_arm}, {fall(0x1018)}},
                             {0x1018, {"str r1, [r4]", "add r0, r0, #1"}, {fall(0x1020)}},
                             {0x1020, {"bx lr"}, {ret()}}});
  };
  const struct {
    const char* name;
    ir::IrFunction f;
    std::size_t loads;
  } cases[] = {
      {"both arms store", diamond("str r1, [r3, #4]", "strb r1, [r5]"), 1},
      {"no arm stores", diamond("add r1, r1, #1", "sub r1, r1, #1"), 1},
      {"an arm asks the runtime for a word", diamond("mrs r6, apsr", "strb r1, [r5]"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = emit_context::framed_text(c.f);
    // The body up to its return (the resume switch reloads x3 behind it).
    const std::size_t ret = emit_context::index_of(text, "mov x0, xzr");
    ASSERT_LT(ret, text.size());
    EXPECT_EQ(count_containing(text, 0, ret, "ldur x3, [x22, #-32]"), c.loads);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

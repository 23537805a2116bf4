// Host-register planner on small assembled functions: loops from back edges,
// the caller- and callee-saved pools, inline leaves, read-only stream bases,
// scratch registers, and S registers that double-precision forms reach.
#include "arm32_to_a64/emitter/context/planner.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/emitter/context/dump.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::planner {
namespace {

using namespace ir_builder;

// Keeps the inputs of the planner across calls, so one test can plan several functions against the
// same leaf table. Each call also adds the entry of its function to the compiled set, which
// therefore grows through the test.
struct Planned {
  program_info::AsmProgramInfo info;
  ir::AddressSet compiled;
  abi::ExternalAccessMap ext;
  FunctionResourcePlan plan(const ir::IrFunction& f, bool flags_tracked = false, bool hooks = false) {
    compiled.insert(f.entry);
    // Turning hooks on also turns off the argument passed as !hooks, so a hooks case differs from
    // the default in two inputs.
    return plan_function_resources_ex(f, flags_tracked, 2, &info, hooks, compiled, ext, !hooks, true);
  }
};

// Folds the pinned flag and the host number into one value, with -1 for a guest register that has
// no pin.
int pinned_host(const FunctionResourcePlan& p, int r) { return p.gpr_pins[r].pinned ? p.gpr_pins[r].host : -1; }

TEST(Planner, FunctionWithoutBlocksGetsAnEmptyPlan) {
  ir::IrFunction f;
  f.entry = 0x1000;
  Planned p;
  const auto plan = p.plan(f);
  for (const auto& pin : plan.gpr_pins) EXPECT_FALSE(pin.pinned);
  for (const auto& pin : plan.vfp_pins) EXPECT_FALSE(pin.pinned);
  EXPECT_TRUE(plan.loop_blocks.empty() && plan.inline_leaf_sites.empty());
  EXPECT_FALSE(plan.page_table_pinned || plan.has_guest_loads || plan.has_guest_stores || plan.needs_ext_state);
  EXPECT_FALSE(plan.scratch1.present || plan.scratch2.present);
}

// Both functions contain an edge to an address that is not ahead of its block. The branch from
// 0x1004 to itself makes a loop of that one block, while the recursive call back to 0x1000 must
// leave the loop set empty.
TEST(Planner, LoopsAreRangesFromBackEdgesButNotFromCalls) {
  Planned p;
  const auto self_loop = function(0x1000, {{0x1000, {"add r0, r0, #1"}, {fall(0x1004)}},
                                           {0x1004, {"cmp r0, #9", "bne @0x1004"}, {br(0x1004, true), fall(0x100c)}},
                                           {0x100c, {"bx lr"}, {ret()}}});
  const auto plan = p.plan(self_loop);
  EXPECT_EQ(plan.loop_blocks, (std::unordered_set<std::uint32_t>{0x1004}));
  const auto recursive = function(0x1000, {{0x1000, {"push {lr}"}, {fall(0x1004)}},
                                           {0x1004, {"bl @0x1000"}, {call(0x1000), fall(0x1008)}},
                                           {0x1008, {"pop {pc}"}, {ret()}}});
  EXPECT_TRUE(p.plan(recursive).loop_blocks.empty());
}

TEST(Planner, CallerSavedPinsInAFunctionWithoutCalls) {
  Planned p;
  // r0 used twice, r1 once: r0 takes x8, the first caller-saved host; r1 stays in memory.
  const auto f = function(0x1000, {{0x1000, {"add r0, r0, r1", "bx lr"}, {ret()}}});
  const auto plan = p.plan(f);
  EXPECT_EQ(pinned_host(plan, 0), 8);
  EXPECT_EQ(pinned_host(plan, 1), -1);
}

// The three adds give r4 six uses, and it has to survive the call, so its host comes from the
// callee-saved registers. With flags tracked x24 is not handed out and r4 moves on to x25.
TEST(Planner, CalleeSavedPoolDependsOnFlagTracking) {
  Planned p;
  const auto f = function(0x1000, {{0x1000, {"add r4, r4, #1", "add r4, r4, #1", "add r4, r4, #1", "bl @0x2000"},
                                    {call(0x2000), fall(0x1010)}},
                                   {0x1010, {"bx lr"}, {ret()}}});
  EXPECT_EQ(pinned_host(p.plan(f, false), 4), 24);
  EXPECT_EQ(pinned_host(p.plan(f, true), 4), 25);
}

// In the loop r1 is changed only by the load itself, while r0 and r2 are written but never serve
// as a stream base. That leaves r1 as the only candidate.
TEST(Planner, StreamBasesNeedAPinnedPostIncrementedLoadInALoopWithoutStores) {
  Planned p;
  auto loop = [](const char* body) {
    return function(0x1000, {{0x1000, {"mov r2, #0"}, {fall(0x1004)}},
                             {0x1004, {body, "add r2, r2, r0", "cmp r0, #0", "bne @0x1004"},
                              {br(0x1004, true), fall(0x1014)}},
                             {0x1014, {"bx lr"}, {ret()}}});
  };
  const auto plan = p.plan(loop("ldr r0, [r1], #4"));
  ASSERT_TRUE(plan.stream_base.present);
  EXPECT_EQ(plan.stream_base.reg, 1);
  EXPECT_TRUE(plan.gpr_pins[1].pinned);
  EXPECT_FALSE(plan.scratch1.present);
  // A zero offset leaves the base where it was; the matcher accepts 1 to 255 only, so this load is
  // no stream read.
  EXPECT_FALSE(p.plan(loop("ldr r0, [r1], #0")).stream_base.present);
  // The detector has no test for a plain STR, and r1 is still advanced only by its load. The plan
  // as a whole must nevertheless carry no stream base once the function stores, and it pins the
  // page table in x19 instead.
  const auto storing = function(0x1000, {{0x1000, {"ldr r0, [r1], #4", "str r0, [r3]", "cmp r0, #0", "bne @0x1000"},
                                          {br(0x1000, true), fall(0x1010)}},
                                         {0x1010, {"bx lr"}, {ret()}}});
  const auto sp = p.plan(storing);
  EXPECT_FALSE(sp.stream_base.present);
  EXPECT_TRUE(sp.has_guest_stores && sp.has_guest_loads);
  EXPECT_TRUE(sp.page_table_pinned);
  EXPECT_EQ(sp.page_table_reg, 19);
}

// Each guest register here has a single use, too few for a pin as the caller-saved test shows, so
// x5 and x7 remain free to serve as scratch registers.
TEST(Planner, ScratchRegistersForStores) {
  Planned p;
  const auto f = function(0x1000, {{0x1000, {"str r0, [r1]", "bx lr"}, {ret()}}});
  const auto plan = p.plan(f);
  ASSERT_TRUE(plan.scratch1.present && plan.scratch2.present);
  EXPECT_EQ(plan.scratch1.reg, 5);
  EXPECT_EQ(plan.scratch2.reg, 7);
  EXPECT_FALSE(p.plan(f, false, true).scratch1.present);  // not with block-entry hooks
}

// The register d0 overlays s0 and s1, and d1 overlays s2 and s3. Both groups of adds are alike, so
// in the mixed plan s2 acts as the control: it keeps its pin because only d0 is transferred.
TEST(Planner, SingleRegistersThatDoubleFormsReachAreNeverPinned) {
  Planned p;
  const std::vector<std::string> singles = {"vadd.f32 s0, s0, s1", "vadd.f32 s0, s0, s1", "vadd.f32 s0, s0, s1",
                                            "vadd.f32 s2, s2, s3", "vadd.f32 s2, s2, s3", "vadd.f32 s2, s2, s3"};
  auto body = singles;
  body.push_back("bx lr");
  const auto plain = p.plan(function(0x1000, {{0x1000, body, {ret()}}}));
  EXPECT_TRUE(plain.vfp_pins[0].pinned && plain.vfp_pins[2].pinned) << emitter::dump_plan(plain);
  body = singles;
  body.push_back("vldmia r4, {d0}");  // a double transfer of s0 and s1 through the state block
  body.push_back("bx lr");
  const auto mixed = p.plan(function(0x1000, {{0x1000, body, {ret()}}}));
  EXPECT_FALSE(mixed.vfp_pins[0].pinned || mixed.vfp_pins[1].pinned);
  EXPECT_TRUE(mixed.vfp_pins[2].pinned);
}

// The hand-built leaf stands for a two-instruction callee that uses and writes r0; gpr_written is
// a bit mask, so 1 means r0 alone.
TEST(Planner, InlineLeavesWithinTheBudget) {
  Planned p;
  program_info::InlineLeafInfo leaf;
  leaf.blocks.resize(1);
  leaf.insn_count = 2;
  leaf.mem_groups = 0;
  leaf.gpr_uses[0] = 2;
  leaf.gpr_written = 1;
  p.info.inline_leaves[0x2000] = leaf;
  p.compiled.insert(0x2000);
  const auto caller = function(0x1000, {{0x1000, {"mov r0, #1", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                                        {0x1008, {"bx lr"}, {ret()}}});
  const auto plan = p.plan(caller);
  // The key is the start of the calling block, not the address of the call: the bl sits at 0x1004,
  // after the mov, yet the site is recorded under 0x1000.
  EXPECT_EQ(plan.inline_leaf_sites, (std::unordered_map<std::uint32_t, std::uint32_t>{{0x1000, 0x2000}}));
  EXPECT_TRUE(p.plan(caller, false, true).inline_leaf_sites.empty());  // never with hooks
  // The leaf table has an entry for 0x2000, but a function must not be inlined into itself.
  const auto self = function(0x2000, {{0x2000, {"bl @0x2000"}, {call(0x2000), fall(0x2004)}},
                                      {0x2004, {"bx lr"}, {ret()}}});
  EXPECT_TRUE(p.plan(self).inline_leaf_sites.empty());
  // Differs from the accepted caller in its condition: a bleq may be skipped, and such a call is
  // left as a call.
  const auto conditional = function(0x1000, {{0x1000, {"bleq @0x2000"}, {call(0x2000), fall(0x1004)}},
                                             {0x1004, {"bx lr"}, {ret()}}});
  EXPECT_TRUE(p.plan(conditional).inline_leaf_sites.empty());
}

TEST(Planner, CallLocalTemporariesAndTheStoreScratchRegisters) {
  Planned p;
  // r0 is written before the call in its only block: a temporary, never pinned; r4 is read first.
  const auto f = function(0x1000, {{0x1000, {"mov r0, #1", "add r0, r0, #1", "add r0, r0, #1", "add r0, r0, #1",
                                             "add r4, r4, #1", "add r4, r4, #1", "add r4, r4, #1", "bl @0x2000"},
                                    {call(0x2000), fall(0x1020)}},
                                   {0x1020, {"bx lr"}, {ret()}}});
  // Use counts alone would favour r0, with seven uses against six for r4, so the missing pin shows
  // that the temporary rule overrides the count.
  const auto plan = p.plan(f);
  EXPECT_EQ(pinned_host(plan, 0), -1);
  EXPECT_NE(pinned_host(plan, 4), -1);
  // Five registers used twice fill x8, x6, x7, x5 and x17: with x17 taken no scratch register is left.
  const auto stores = function(0x1000, {{0x1000, {"add r0, r0, #1", "add r1, r1, #1", "add r2, r2, #1", "add r3, r3, #1",
                                                  "add r4, r4, #1", "str r0, [r1]", "bx lr"},
                                         {ret()}}});
  // The check that r4 landed in x17 proves the pool was used up; without it, absent scratch
  // registers could have another cause.
  const auto sp = p.plan(stores);
  EXPECT_EQ(pinned_host(sp, 4), 17);
  EXPECT_FALSE(sp.scratch1.present || sp.scratch2.present);
}

}  // namespace
}  // namespace arm32_to_a64::planner

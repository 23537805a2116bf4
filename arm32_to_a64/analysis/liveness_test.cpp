// Function liveness on hand-made IR (words from llvm-mc).
#include "arm32_to_a64/analysis/liveness.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::liveness {
namespace {

using namespace ir_builder;
constexpr std::uint8_t Z = kFlagZ, C = kFlagC;

TEST(FunctionLiveness, ReturnUsesExitFlags) {
  auto f = function(0x1000, {{0x1000, {"bx lr"}, {ret()}}});
  EXPECT_EQ(analyze_function_liveness(f, nullptr, true).block_flags_live_out.at(0x1000), 15);
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = Z;
  EXPECT_EQ(analyze_function_liveness(f, &ip, true).block_flags_live_out.at(0x1000), Z);
  EXPECT_EQ(analyze_function_liveness({}, &ip, true), FunctionLiveness{});
}

// Discovery leaves a one-register pop of pc an indirect branch; it is a return
// only in the form the translation returns through (offset at least 4).
TEST(FunctionLiveness, PopOfPcIsAReturnOnlyWhenItPopsTheSlot) {
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = Z;
  const std::pair<const char*, std::uint8_t> table[] = {
      {"ldr pc, [sp], #4", Z}, {"ldr pc, [sp], #8", Z}, {"ldrne pc, [sp], #4", Z},
      {"ldr pc, [sp], #0", 15}, {"ldr pc, [sp], #-4", 15}, {"ldr pc, [r1], #4", 15},
  };
  for (auto [pop, live] : table) {
    auto f = function(0x1000, {{0x1000, {pop}, {ind_branch()}}});
    EXPECT_EQ(analyze_function_liveness(f, &ip, false).block_flags_live_out.at(0x1000), live) << pop;
    EXPECT_EQ(is_pop_return(f.blocks[0].insns[0].word), live == Z) << pop;
  }
}

TEST(FunctionLiveness, CompareAndBranch) {
  auto f = function(0x1000, {{0x1000, {"cmp r0, #0", "beq @0x1010"}, {br(0x1010, true), fall(0x1008)}},
                             {0x1008, {"mov r0, #1", "bx lr"}, {ret()}},
                             {0x1010, {"mov r0, #2", "bx lr"}, {ret()}}});
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = 0;
  FunctionLiveness l = analyze_function_liveness(f, &ip, true);
  EXPECT_EQ(l.insn_flags_needed.at(0x1000), Z);
  EXPECT_EQ(l.insn_flags_live_after.at(0x1000), Z);
  EXPECT_EQ(l.block_flags_live_in.at(0x1000), 0);
  EXPECT_EQ(l.flags_touched, 15);
  EXPECT_EQ(l.gprs_touched, 0x4001);
  EXPECT_EQ(find_self_killing_flag_blocks(f, l), (std::unordered_set<std::uint32_t>{0x1000}));
  // Without a result, whatever the return leaves live is needed too.
  EXPECT_EQ(analyze_function_liveness(f, nullptr, true).insn_flags_needed.at(0x1000), 15);
}

TEST(FunctionLiveness, SelfKillingBlocks) {
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = 0;
  // A compare overwritten before any read needs nothing and kills nothing that matters.
  auto dead = function(0x1000, {{0x1000, {"cmp r0, #0", "adds r1, r1, #1", "bx lr"}, {ret()}}});
  FunctionLiveness l = analyze_function_liveness(dead, &ip, true);
  EXPECT_EQ(l.insn_flags_needed.at(0x1000), 0);
  EXPECT_TRUE(find_self_killing_flag_blocks(dead, l).empty());
  for (const char* first : {"addne r0, r0, #1", "msr APSR_nzcvq, r0"}) {
    auto f = function(0x1000, {{0x1000, {first, "cmp r0, #0", "beq @0x1010"}, {br(0x1010, true), fall(0x100C)}},
                               {0x100C, {"bx lr"}, {ret()}},
                               {0x1010, {"bx lr"}, {ret()}}});
    EXPECT_TRUE(find_self_killing_flag_blocks(f, analyze_function_liveness(f, &ip, true)).empty()) << first;
  }
  // An empty liveness counts every full flag writer as needed.
  EXPECT_EQ(find_self_killing_flag_blocks(dead, FunctionLiveness{}).size(), 1u);
}

TEST(FunctionLiveness, CalleeKillInPreciseMode) {
  auto f = function(0x1000, {{0x1000, {"bl @0x2000"}, {call(0x2000), resume(0x1004)}},
                             {0x1004, {"movcs r0, #1", "bx lr"}, {ret()}}});
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = 0;
  ip.clobbered_flags[0x2000] = 15;
  ip.reads_flags[0x2000] = 0;
  EXPECT_EQ(analyze_function_liveness(f, &ip, true).block_flags_live_in.at(0x1000), 0);
  // Imprecise: needs_flags decides, and an absent entry makes every flag live.
  EXPECT_EQ(analyze_function_liveness(f, &ip, false).block_flags_live_in.at(0x1000), 15);
  ip.needs_flags[0x2000] = 0;
  EXPECT_EQ(analyze_function_liveness(f, &ip, false).block_flags_live_in.at(0x1000), C);
}

TEST(FunctionLiveness, SupervisorCalls) {
  InterproceduralFlags ip;
  ip.exit_flags[0x1000] = 0;
  auto with_svc = [](const char* svc) {
    return function(0x1000, {{0x1000, {svc}, {E{EdgeKind::svc, {}}, resume(0x1004)}},
                             {0x1004, {"movcs r0, #1", "bx lr"}, {ret()}}});
  };
  EXPECT_EQ(analyze_function_liveness(with_svc("svc #3"), &ip, true).block_flags_live_in.at(0x1000), 0);
  EXPECT_EQ(analyze_function_liveness(with_svc("svc #4"), &ip, true).block_flags_live_in.at(0x1000), C);
  EXPECT_EQ(analyze_function_liveness(with_svc("svc #4"), &ip, false).block_flags_live_in.at(0x1000), 15);
  ip.conservative = true;
  EXPECT_EQ(analyze_function_liveness(with_svc("svc #3"), &ip, true).block_flags_live_in.at(0x1000), 15);
}

TEST(FunctionLiveness, InlineLeafLiveness) {
  auto f = function(0x1000, {{0x1000, {"cmp r0, #0", "bne @0x100C"}, {br(0x100C, true), fall(0x1008)}},
                             {0x1008, {"bx lr"}, {ret()}},
                             {0x100C, {"movs r0, #1", "bx lr"}, {ret()}}});
  FunctionLiveness l = compute_inline_leaf_liveness(f.blocks, 0);
  EXPECT_EQ(l.block_flags_live_in.at(0x1000), 0);
  EXPECT_EQ(l.insn_flags_needed.at(0x1000), Z);
  EXPECT_EQ(compute_inline_leaf_liveness(f.blocks, C).block_flags_live_in.at(0x1008), C);
}

TEST(DeadFpscrNzcv, VmrsSequences) {
  auto f = function(0x1000, {{0x1000,
                              {"vcmp.f32 s0, s1", "vmrs APSR_nzcv, fpscr", "vcmp.f32 s0, s2",
                               "vmrs APSR_nzcv, fpscr", "bx lr"},
                              {ret()}}});
  EXPECT_EQ(compute_dead_fpscr_nzcv_after_vmrs(f, false), (std::unordered_set<std::uint32_t>{0x1004, 0x100C}));
  EXPECT_EQ(compute_dead_fpscr_nzcv_after_vmrs(f, true), (std::unordered_set<std::uint32_t>{0x1004}));
  auto read = function(0x1000, {{0x1000,
                                 {"vcmp.f32 s0, s1", "vmrs APSR_nzcv, fpscr", "vmrs r0, fpscr",
                                  "vcmp.f32 s0, s2", "vmrs APSR_nzcv, fpscr", "bx lr"},
                                 {ret()}}});
  EXPECT_EQ(compute_dead_fpscr_nzcv_after_vmrs(read, false), (std::unordered_set<std::uint32_t>{0x1010}));
  auto none = function(0x1000, {{0x1000, {"vmrs r0, fpscr", "bx lr"}, {ret()}}});
  EXPECT_TRUE(compute_dead_fpscr_nzcv_after_vmrs(none, true).empty());
  // A later conditional transfer that a flag writer precedes keeps the first one.
  auto pending = function(0x1000, {{0x1000,
                                    {"vcmp.f32 s0, s1", "vmrs APSR_nzcv, fpscr", "cmp r0, #0",
                                     "vmrseq APSR_nzcv, fpscr", "bx lr"},
                                    {ret()}}});
  EXPECT_EQ(compute_dead_fpscr_nzcv_after_vmrs(pending, false), (std::unordered_set<std::uint32_t>{0x100C}));
}

}  // namespace
}  // namespace arm32_to_a64::liveness

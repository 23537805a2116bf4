// Per-function summaries and the interprocedural flags analysis on small
// hand-made programs (words from llvm-mc).
#include "arm32_to_a64/analysis/interprocedural_flags.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/analysis/ip_summary.hpp"
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::liveness {
namespace {

using namespace ir_builder;
using ir::IrFunction;

const abi::ExternalAccessMap kNoExt;

bool return_unsafe(const IrFunction& f) { return build_ip_program({f}, kNoExt, false).return_unsafe[0]; }

TEST(IpSummary, ReturnAddressCheck) {
  EXPECT_FALSE(return_unsafe(function(0x1000, {{0x1000, {"push {r4, lr}", "mov r4, r0", "pop {r4, pc}"},
                                                {ret()}}})));
  EXPECT_FALSE(return_unsafe(function(0x1000, {{0x1000, {"push {lr}", "mov lr, r0", "pop {lr}", "bx lr"},
                                                {ret()}}})));
  EXPECT_TRUE(return_unsafe(function(0x1000, {{0x1000, {"mov lr, r0", "bx lr"}, {ret()}}})));
  EXPECT_TRUE(return_unsafe(function(0x1000, {{0x1000, {"mov sp, r0", "bx lr"}, {ret()}}})));
  // A manual call (MOV lr, pc; BX r3 with a resume edge) does not count as writing lr.
  EXPECT_FALSE(return_unsafe(function(0x1000, {{0x1000, {"mov lr, pc", "bx r3"}, {ind_branch(), resume(0x1008)}},
                                                {0x1008, {"bx lr"}, {ret()}}})));
  // Loops and conditional control flow alone never make a function unsafe.
  EXPECT_FALSE(return_unsafe(function(0x1000, {{0x1000, {"subs r0, r0, #1", "bne @0x1000"},
                                                {br(0x1000, true), fall(0x1008)}},
                                               {0x1008, {"bx lr"}, {ret()}}})));
}

TEST(IpSummary, ExitClassification) {
  // ADD r1, lr, #0; LDMIA sp!, {r4-r6}; BX r1 returns through lr.
  auto lr_rel = function(0x1000, {{0x1000, {"add r1, lr, #0", "ldmia sp!, {r4, r5, r6}", "bx r1"}, {ind_branch()}}});
  IpProgram p = build_ip_program({lr_rel}, kNoExt, false);
  EXPECT_EQ(p.fns[0].flags_return_blocks, (std::vector<int>{0}));
  EXPECT_EQ(p.fns[0].regs_return_blocks, (std::vector<int>{0}));
  EXPECT_FALSE(p.escapes[0]);

  // A pop of pc returns only with an offset that covers the slot, as in the liveness.
  for (auto [pop, returns] : {std::pair{"ldr pc, [sp], #4", true}, std::pair{"ldr pc, [sp], #0", false}}) {
    IpProgram pp = build_ip_program({function(0x1000, {{0x1000, {pop}, {ind_branch()}}})}, kNoExt, false);
    EXPECT_EQ(pp.fns[0].flags_return_blocks.size(), returns ? 1u : 0u) << pop;
    EXPECT_EQ(pp.fns[0].block_flags_out[0], returns ? 0 : 15) << pop;
  }

  // SVC 0x03 ends its block: the resume edge after it is ignored.
  auto exit_svc = function(0x1000, {{0x1000, {"svc #3"}, {svc(), resume(0x1004)}}, {0x1004, {"bx lr"}, {ret()}}});
  IpProgram q = build_ip_program({exit_svc}, kNoExt, false);
  EXPECT_TRUE(q.fns[0].succs[0].empty());
  EXPECT_TRUE(q.fns[0].block_exit[0]);
  EXPECT_EQ(q.fns[0].block_regs_out[0], 0x7FFFu);
  EXPECT_EQ(build_ip_program({exit_svc}, kNoExt, true).fns[0].succs[0], (std::vector<int>{1}));

  // A call to an external routine with in_flags clear and touches_vfp set.
  abi::ExternalAccessMap ext{{0x9000, {0x000F, 0x0001, false, false, true}}};
  auto calls_ext = function(0x1000, {{0x1000, {"bl @0x9000"}, {call(0x9000), resume(0x1004)}},
                                     {0x1004, {"bx lr"}, {ret()}}});
  IpProgram r = build_ip_program({calls_ext}, ext, false);
  EXPECT_EQ(r.fns[0].block_flags_out[0], 0);
  EXPECT_EQ(r.fns[0].block_regs_out[0], 0xffffffff000full);

  // An exit to an unknown target: everything live, block_exit set.
  auto unknown = function(0x1000, {{0x1000, {"b @0x5000"}, {br(0x5000)}}});
  IpProgram u = build_ip_program({unknown}, kNoExt, false);
  EXPECT_EQ(u.fns[0].block_flags_out[0], 15);
  EXPECT_EQ(u.fns[0].block_regs_out[0], kAllRegs);
  EXPECT_TRUE(u.fns[0].block_exit[0]);
  EXPECT_TRUE(u.escapes[0]);
}

TEST(IpSummary, GroupsAndBlockCall) {
  // Two functions that share a block start, neither holding the other's entry.
  auto a = function(0x1000, {{0x1000, {"b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}});
  auto b = function(0x1020, {{0x1020, {"b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}});
  auto c = function(0x1030, {{0x1030, {"bl @0x1000"}, {call(0x1000), resume(0x1034)}},
                             {0x1034, {"bx lr"}, {ret()}}});
  IpProgram p = build_ip_program({a, b, c}, kNoExt, false);
  EXPECT_EQ(p.group_root[0], p.group_root[1]);
  EXPECT_NE(p.group_root[0], p.group_root[2]);
  EXPECT_EQ(p.fns[2].block_call[0], 0);
  EXPECT_EQ(p.callers[0], (std::vector<int>{2}));
  ASSERT_EQ(p.call_recs[2].size(), 1u);
  EXPECT_EQ(p.call_recs[2][0].continuation, 1);
}

TEST(IpSummary, GroupRootsFollowTheWalkOverFunctionsAndBlocks) {
  // f2 shares X (0x1104) with f0 and Y (0x1204) with f1; which root the
  // group gets depends on the order of f2's blocks, not on the addresses.
  // f3 repeats its own start, and f4 shares Z with f3.
  auto blk = [](std::uint32_t at) { return B{at, {"bx lr"}, {ret()}}; };
  auto f0 = function(0x1100, {blk(0x1100), blk(0x1104)});
  auto f1 = function(0x1200, {blk(0x1200), blk(0x1204)});
  auto f3 = function(0x1400, {blk(0x1400), blk(0x1404), blk(0x1400)});
  auto f4 = function(0x1500, {blk(0x1500), blk(0x1404)});
  struct Case {
    std::vector<std::uint32_t> f2_blocks;
    std::vector<int> roots;
  };
  const Case cases[] = {{{0x1300, 0x1204, 0x1104}, {0, 0, 0, 3, 3}}, {{0x1300, 0x1104, 0x1204}, {1, 1, 1, 3, 3}}};
  for (const auto& c : cases) {
    std::vector<B> blocks;
    for (std::uint32_t at : c.f2_blocks) blocks.push_back(blk(at));
    const IpProgram p = build_ip_program({f0, f1, function(0x1300, blocks), f3, f4}, kNoExt, false);
    EXPECT_EQ(p.group_root, c.roots) << std::hex << c.f2_blocks[1];
  }
}

TEST(InterproceduralFlags, KeptSummariesAreThoseOfTheAnswer) {
  auto a = function(0x1000, {{0x1000, {"b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}});
  auto b = function(0x1020, {{0x1020, {"b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}});
  auto c = function(0x1030, {{0x1030, {"bl @0x1000"}, {call(0x1000), resume(0x1034)}},
                             {0x1034, {"bx lr"}, {ret()}}});
  const std::vector<IrFunction> fns{a, b, c};
  IpProgram kept;
  EXPECT_EQ(compute_interprocedural_flags_with_ext(fns, {}, kNoExt, false, 2, &kept),
            compute_interprocedural_flags_with_ext(fns, {}, kNoExt, false));
  const IpProgram fresh = build_ip_program(fns, kNoExt, false);
  EXPECT_EQ(kept.group_root, fresh.group_root);
  EXPECT_EQ(kept.callers, fresh.callers);
  EXPECT_EQ(kept.fns.size(), 3u);
}

TEST(InterproceduralFlags, EmptyProgram) {
  abi::ExternalAccessMap ext{{0x9000, {0, 0, true, false, false}}, {0x9004, {}}};
  InterproceduralFlags r = compute_interprocedural_flags_with_ext({}, {}, ext, false);
  EXPECT_TRUE(r.needs_flags.empty() && r.exit_flags.empty() && r.clobbered_flags.empty());
  EXPECT_EQ(r.reads_flags, (std::unordered_map<std::uint32_t, std::uint8_t>{{0x9000, 15}, {0x9004, 0}}));
  EXPECT_EQ(r.ind_call_flags, 0);
  EXPECT_EQ(compute_interprocedural_flags_with_ext({}, {}, ext, true).ind_call_flags, 15);
}

// leaf: ADD r0, r0, r1; BX LR, called from main, which sets every flag after it.
std::vector<IrFunction> leaf_program() {
  return {function(0x1000, {{0x1000, {"add r0, r0, r1", "bx lr"}, {ret()}}}),
          function(0x2000, {{0x2000, {"push {r4, lr}", "bl @0x1000"}, {call(0x1000), resume(0x2008)}},
                            {0x2008, {"cmp r4, #0", "mov r0, #0", "pop {r4, pc}"}, {ret()}}},
                   true)};
}

TEST(InterproceduralFlags, FlagFreeLeaf) {
  auto fns = leaf_program();
  InterproceduralFlags r = compute_interprocedural_flags_with_ext(fns, {}, kNoExt, false);
  EXPECT_EQ(r.reads_flags.at(0x1000), 0);
  EXPECT_EQ(r.needs_flags.at(0x1000), 0);
  EXPECT_EQ(r.exit_flags.at(0x1000), 0);
  EXPECT_EQ(r.clobbered_flags.at(0x1000), 0);
  // After the leaf returns, main reads nothing but r0 is overwritten: only
  // sp (always) and what main's own return keeps live reach the leaf's exit.
  EXPECT_EQ(r.ret_gpr.at(0x1000) & 0x2000, 0x2000);
  EXPECT_EQ(r.ret_gpr.at(0x1000) & 1, 0);
  // main has no callers and no indirect call site: everything is live at its exit.
  EXPECT_EQ(r.ret_gpr.at(0x2000), 0x7FFF);
  EXPECT_EQ(r.ret_vfp.at(0x2000), 0xFFFFFFFFu);
}

TEST(InterproceduralFlags, Conservative) {
  auto fns = leaf_program();
  InterproceduralFlags r = compute_interprocedural_flags_with_ext(fns, {}, kNoExt, true);
  for (auto [entry, v] : r.exit_flags) EXPECT_EQ(v, 15) << entry;
  for (auto [entry, v] : r.ret_gpr) EXPECT_EQ(v, 0x7FFF) << entry;
  for (auto [entry, v] : r.ret_vfp) EXPECT_EQ(v, 0xFFFFFFFFu) << entry;
  EXPECT_TRUE(r.clobbered_flags.empty());
  EXPECT_EQ(r.ind_call_flags, 15);
  EXPECT_EQ(r.ind_tail_flags, 15);
  EXPECT_EQ(r.reads_flags.at(0x1000), 0);
  EXPECT_EQ(r.needs_flags.at(0x1000), 15);  // live after it in the conservative context
}

TEST(InterproceduralFlags, ReadsFlagsOfCaller) {
  // reader: MOVEQ r0, #1; BX LR reads Z set by its caller.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"moveq r0, #1", "bx lr"}, {ret()}}}),
      function(0x2000, {{0x2000, {"push {r4, lr}", "cmp r0, #0", "bl @0x1000"}, {call(0x1000), resume(0x200C)}},
                        {0x200C, {"cmp r4, #0", "pop {r4, pc}"}, {ret()}}},
               true)};
  InterproceduralFlags r = compute_interprocedural_flags_with_ext(fns, {}, kNoExt, false);
  EXPECT_EQ(r.reads_flags.at(0x1000), kFlagZ);
  EXPECT_EQ(r.needs_flags.at(0x1000) & kFlagZ, kFlagZ);
  EXPECT_EQ(r.clobbered_flags.at(0x1000), 0);
  FunctionLiveness l = analyze_function_liveness(fns[1], &r, true);
  EXPECT_EQ(l.insn_flags_needed.at(0x2004), kFlagZ);
}

TEST(InterproceduralFlags, ReturnUnsafeGroupAndExtraEntries) {
  // Two functions sharing a block; one of them overwrites lr before returning.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"mov lr, r0", "b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}}),
      function(0x1020, {{0x1020, {"b @0x1010"}, {br(0x1010)}}, {0x1010, {"bx lr"}, {ret()}}}),
      function(0x1030, {{0x1030, {"bx lr"}, {ret()}}}),
  };
  abi::ExternalAccessMap ext{{0x1030, {0, 0, true, false, false}}};
  InterproceduralFlags r = compute_interprocedural_flags_with_ext(fns, {0x1030}, ext, false);
  for (std::uint32_t e : {0x1000u, 0x1020u}) {
    EXPECT_EQ(r.exit_flags.at(e), 15) << e;
    EXPECT_EQ(r.ret_gpr.at(e), 0x7FFF) << e;
    EXPECT_EQ(r.ret_vfp.at(e), 0xFFFFFFFFu) << e;
  }
  EXPECT_EQ(r.exit_flags.at(0x1000), r.exit_flags.at(0x1020));
  EXPECT_FALSE(r.clobbered_flags.count(0x1000));
  EXPECT_TRUE(r.clobbered_flags.count(0x1020));
  // An extra entry's group exits with everything live; an ext routine that
  // is also a function keeps its computed reads.
  EXPECT_EQ(r.exit_flags.at(0x1030), 15);
  EXPECT_EQ(r.reads_flags.at(0x1030), 0);
}

TEST(InterproceduralFlags, NoCallersWithIndirectCallSite) {
  IrFunction caller = function(0x1000, {{0x1000, {"blx r3"}, {ind_call(), resume(0x1004)}},
                                        {0x1004, {"bx lr"}, {ret()}}},
                               true);
  IrFunction target = function(0x2000, {{0x2000, {"mov r0, #1", "bx lr"}, {ret()}}}, true);
  // Alone, a function without callers has every register live at its exit.
  InterproceduralFlags alone = compute_interprocedural_flags_with_ext({target}, {}, kNoExt, false);
  EXPECT_EQ(alone.ret_gpr.at(0x2000), 0x7FFF);
  EXPECT_EQ(alone.exit_flags.at(0x2000), 15);
  // With an indirect call site, it may be what that site calls: only what the
  // site's continuation reads (lr for its BX LR) and sp stay live.
  InterproceduralFlags r = compute_interprocedural_flags_with_ext({caller, target}, {}, kNoExt, false);
  EXPECT_EQ(r.ret_gpr.at(0x2000), 0x6000);
  EXPECT_EQ(r.ret_vfp.at(0x2000), 0u);
  EXPECT_EQ(r.ind_call_flags, 0);
}

TEST(InterproceduralFlags, FlagsStayLiveWhereUnseenCodeMayReturnTo) {
  // Code the analysis does not see may call a function and read the flags
  // after it returns: only a function reached solely from analysed call
  // sites, none of which reads the flags afterwards, returns them dead.
  // leaf: MOVS r0, r0; BX LR; caller: BL leaf; CMP; POP {pc}.
  auto leaf = [](bool indirect) {
    return function(0x1000, {{0x1000, {"movs r0, r0", "bx lr"}, {ret()}}}, indirect);
  };
  IrFunction caller = function(0x2000, {{0x2000, {"push {r4, lr}", "bl @0x1000"}, {call(0x1000), resume(0x2008)}},
                                        {0x2008, {"cmp r0, #0", "pop {r4, pc}"}, {ret()}}});
  IrFunction recursive = function(0x1000, {{0x1000, {"push {r4, lr}", "subs r0, r0, #1", "blne @0x1000"},
                                            {call(0x1000), resume(0x100C)}},
                                           {0x100C, {"pop {r4, pc}"}, {ret()}}});
  struct Case {
    const char* what;
    std::vector<IrFunction> fns;
    ir::AddressSet extra;
    std::uint8_t leaf_exit;
  };
  const Case cases[] = {
      {"only an analysed caller that overwrites the flags", {leaf(false), caller}, {}, 0},
      {"no analysed caller", {leaf(false)}, {}, 15},
      {"only a call to itself", {recursive}, {}, 15},
      {"indirectly enterable", {leaf(true), caller}, {}, 15},
      {"called from outside the analysed code", {leaf(false), caller}, {0x1000}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InterproceduralFlags r = compute_interprocedural_flags_with_ext(c.fns, c.extra, kNoExt, false);
    EXPECT_EQ(r.exit_flags.at(0x1000), c.leaf_exit);
    // The liveness the emitter reads: the leaf's written flags reach its return.
    FunctionLiveness l = analyze_function_liveness(c.fns[0], &r, true);
    EXPECT_EQ(l.block_flags_live_out.at(c.fns[0].blocks.back().start), c.leaf_exit);
  }
  // The caller has no analysed caller itself, so whatever passes through it
  // to its return stays live too.
  InterproceduralFlags r = compute_interprocedural_flags_with_ext({leaf(false), caller}, {}, kNoExt, false);
  EXPECT_EQ(r.exit_flags.at(0x2000), 15);
}

TEST(InterproceduralFlags, ClobberedThroughTailCall) {
  // f: CMP; B g (tail) and g: ADDS; BX LR — both write every flag on every path.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"cmp r0, #1", "b @0x1010"}, {br(0x1010)}}}),
      function(0x1010, {{0x1010, {"adds r0, r0, #1", "bx lr"}, {ret()}}}),
  };
  InterproceduralFlags r = compute_interprocedural_flags_with_ext(fns, {}, kNoExt, false);
  EXPECT_EQ(r.clobbered_flags.at(0x1000), 15);
  EXPECT_EQ(r.clobbered_flags.at(0x1010), 15);
  EXPECT_EQ(r.reads_flags.at(0x1000), 0);
}

}  // namespace
}  // namespace arm32_to_a64::liveness

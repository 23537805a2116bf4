// Whole-function cache plans on assembled functions: seeds across forward
// edges and joins, loops that keep the entry's cache or choose their own,
// nested loops, copy loops, calls and the access windows.
#include "arm32_to_a64/emitter/context/cache_plans.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/emitter/context/plan_fixtures_test.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

// Both plans of one function. They are built as a pair because the read plan takes the pcs used by
// the write plan as an input.
struct Plans {
  BlockCachePlan write, read;
};

// Runs the block planner directly on the assembled function, without build_memory_plans, so the
// cases below see its result before any gating by stream slots or switches. The default level 2 is
// one at which VFP arithmetic leaves a loop base alive.
Plans plans(const ir::IrFunction& f, std::uint8_t vfp_fast_level = 2) {
  emit_context::Program p({f});
  emit_context::Emission em(p);
  const FnEmitter e = em.context(p.functions[0]);
  Plans out;
  out.write = plan_block_caches(f.blocks, e.forward_join_preds, e.loop_carry_headers, true, vfp_fast_level, nullptr);
  // The write plan has to be finished first: its use_pcs go in as the last argument here, while
  // the write pass gets null in that place.
  out.read =
      plan_block_caches(f.blocks, e.forward_join_preds, e.loop_carry_headers, false, vfp_fast_level, &out.write.use_pcs);
  return out;
}

TEST(CachePlans, AFunctionWithoutBlocksHasEmptyPlans) {
  ir::IrFunction f;
  f.entry = 0x1000;
  const AddrMap<std::vector<std::uint32_t>> fwd;
  const AddrMap<LoopCarryHeader> loops;
  for (bool write : {true, false}) {
    const auto p = plan_block_caches(f.blocks, fwd, loops, write, 2, nullptr);
    EXPECT_TRUE(p.seed_pcs.empty() && p.loop_bases.empty() && p.use_pcs.empty());
  }
}

// The loop header sits at 0x1008. In the second row the entry's anchor 0 would reach offset 4, yet
// the loop takes {r0, 4} for itself and the entry seed at 0x1000 disappears, because the loop was
// its only possible user. In the row on uses, r5 wins with two stores against one for r4, and its
// anchor is 8, the offset of its first store.
TEST(CachePlans, LoopsKeepTheEntryCacheOrChooseTheirOwn) {
  struct Row {
    const char* what;
    std::vector<std::string> entry, body;
    bool write;
    // Keyed by loop header: base register, anchor offset, and a flag that is false where the
    // entry's cache is carried in and true where the loop sets up its own.
    AddrMap<LoopCacheBase> bases;
    AddressSet32 seeds;
  } rows[] = {
      {"entry cache used at its anchor stays unseeded", {"ldr r1, [r0]"}, {"ldr r2, [r0]", "add r3, r3, r2"}, false,
       {{0x1008, {0, 0, false}}}, {0x1000}},
      {"entry cache off its anchor gives way to the loop's own", {"ldr r1, [r0]"}, {"ldr r2, [r0, #4]", "add r3, r3, r2"},
       false, {{0x1008, {0, 4, true}}}, {}},
      {"a store loop seeds its own base", {}, {"ldr r2, [r0, #4]", "add r2, r2, #1", "str r2, [r4, #4]"}, true,
       {{0x1008, {4, 4, true}}}, {}},
      {"load then store copies get no base", {"ldr r1, [r0]"}, {"ldr r2, [r0, #4]", "str r2, [r4, #4]"}, false, {}, {}},
      {"VFP copies get no base", {}, {"vldr s0, [r0, #8]", "vstr s0, [r4, #8]"}, true, {}, {}},
      {"VFP double copies get no base", {}, {"vldr d0, [r0, #8]", "vstr d0, [r4, #8]"}, false, {}, {}},
      {"the same loads without the copy take a base", {}, {"vldr d0, [r0, #8]", "vadd.f64 d1, d1, d0"}, false,
       {{0x1008, {0, 8, true}}}, {}},
      {"a base the loop moves is refused", {}, {"str r2, [r4, #4]", "add r4, r4, #8"}, true, {}, {}},
      {"a call kills the loop's base", {}, {"str r2, [r4, #4]", "svc #0"}, true, {}, {}},
      {"the lowest register of equal candidates wins", {}, {"str r2, [r5]", "str r2, [r4]"}, true,
       {{0x1008, {4, 0, true}}}, {}},
      {"more uses beat a nearer anchor", {}, {"str r2, [r4]", "str r2, [r5, #8]", "str r3, [r5, #12]"}, true,
       {{0x1008, {5, 8, true}}}, {}},
  };
  for (const auto& r : rows) {
    const auto p = plans(loop_fn(r.entry, r.body));
    const BlockCachePlan& got = r.write ? p.write : p.read;
    EXPECT_EQ(got.loop_bases, r.bases) << r.what;
    EXPECT_EQ(got.seed_pcs, r.seeds) << r.what;
  }
}

// The same loop is planned at two levels. The arithmetic between the two loads is what decides: at
// level 0 it costs the loop its base, at level 2 the base r0 at offset 0 stays.
TEST(CachePlans, VfpArithmeticKeepsALoopBaseOnlyInTheFastModes) {
  const auto f = loop_fn({}, {"vldr s0, [r0]", "vadd.f32 s1, s1, s0", "vldr s2, [r0, #4]"});
  EXPECT_EQ(plans(f, 2).read.loop_bases, (AddrMap<LoopCacheBase>{{0x1008, {0, 0, true}}}));
  EXPECT_TRUE(plans(f, 0).read.loop_bases.empty());
}

// The inner load at r0+4 is within reach of the outer anchor 0, so the header 0x100c gets no entry
// of its own and only 0x1004 appears in the map.
TEST(CachePlans, AnInnerLoopInheritsTheOuterLoopsBase) {
  const auto f = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                   {0x1004, {"ldr r2, [r0]", "mov r4, #4"}, {fall(0x100c)}},
                                   {0x100c, {"ldr r5, [r0, #4]", "subs r4, r4, #1", "bne @0x100c"},
                                    {br(0x100c, true), fall(0x1018)}},
                                   {0x1018, {"subs r1, r1, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x1020)}},
                                   {0x1020, {"bx lr"}, {ret()}}});
  EXPECT_EQ(plans(f).read.loop_bases, (AddrMap<LoopCacheBase>{{0x1004, {0, 0, true}}}));
}

TEST(CachePlans, JoinsKeepACacheOnlyWhenEveryForwardPredecessorAgrees) {
  // The arm is one instruction, so the join stays at 0x1014 for both variants. With the mov, the
  // join's loads at 0 and 4 lie at distances -4 and 0 from anchor 4, and both hit. With the add,
  // one path arrives with anchor 4 - 8 = -4 and the other with 4.
  auto diamond = [](const char* arm) {
    return function(0x1000, {{0x1000, {"ldr r1, [r0, #4]", "cmp r1, #0", "beq @0x1014"}, {br(0x1014, true), fall(0x100c)}},
                             {0x100c, {arm, "b @0x1014"}, {br(0x1014)}},
                             {0x1014, {"ldr r3, [r0]", "ldr r4, [r0, #4]", "bx lr"}, {ret()}}});
  };
  // Both arms end with r0 anchored at 4: the join reads through the entry's cache.
  EXPECT_EQ(plans(diamond("mov r2, #1")).read.seed_pcs, (AddressSet32{0x1000}));
  // One arm moves r0, so the anchors differ and the join seeds its own.
  EXPECT_EQ(plans(diamond("add r0, r0, #8")).read.seed_pcs, (AddressSet32{0x1014}));
}

TEST(CachePlans, ACallEndsTheFlowOfACache) {
  // Only the terminator and its edge change; both variants continue at 0x1008 with the same
  // stores.
  auto fn = [](const char* end, E edge) {
    return function(0x1000, {{0x1000, {"str r1, [r0]", end}, {edge}},
                             {0x1008, {"str r2, [r0, #4]", "str r3, [r0, #8]", "bx lr"}, {ret()}}});
  };
  const auto branch = plans(fn("b @0x1008", br(0x1008))).write;
  EXPECT_EQ(branch.seed_pcs, (AddressSet32{0x1000}));
  // use_pcs holds the seeding access as well as the ones that hit, so 0x1000 is listed next to its
  // two users.
  EXPECT_EQ(branch.use_pcs, (AddressSet32{0x1000, 0x1008, 0x100c}));
  const auto call = plans(fn("bl @0x2000", fall(0x1008))).write;
  // After the call the first store of the second block becomes the seed. The store at 0x1000 has
  // no later user it can reach, so it is in neither set.
  EXPECT_EQ(call.seed_pcs, (AddressSet32{0x1008}));
  EXPECT_EQ(call.use_pcs, (AddressSet32{0x1008, 0x100c}));
}

// A word at 508 ends exactly at the limit of 512, and one at 600 is past it. The add moves the
// anchor to -500 or -600, so the stm is tested at distance 500 or 600 against its own limit of
// 512.
TEST(CachePlans, SingleAndMultipleTransfersHaveTheirOwnWindows) {
  struct Row {
    std::vector<std::string> text;
    bool seeded;
  } rows[] = {
      {{"str r1, [r0]", "str r2, [r0, #508]"}, true},
      {{"str r1, [r0]", "str r2, [r0, #600]"}, false},
      {{"str r1, [r0]", "add r0, r0, #500", "stm r0, {r1-r4}"}, true},
      {{"str r1, [r0]", "add r0, r0, #600", "stm r0, {r1-r4}"}, false},
      {{"str r1, [r0]", "add r0, r0, #600", "str r2, [r0]"}, false},
  };
  for (const auto& r : rows) {
    auto text = r.text;
    text.push_back("bx lr");
    const auto p = plans(function(0x1000, {{0x1000, text, {ret()}}})).write;
    // Only the first store is checked: it counts as a seed when the last transfer hits the cache
    // it set up.
    EXPECT_EQ(p.seed_pcs.count(0x1000), r.seeded ? 1u : 0u) << r.text[1] << " ; " << r.text.back();
  }
}

// The body changes r2 between its load and its store, so it isn't a plain copy and both modes can
// find a loop base. Every difference below then comes from the switch being flipped.
TEST(MemoryPlans, StreamSlotsWriteCacheAndPcLoadDispatchGateThePlans) {
  const auto f = loop_fn({"ldr r1, [r0]"}, {"ldr r2, [r0]", "add r2, r2, #1", "str r2, [r4, #4]"});
  emit_context::Program p({f});
  emit_context::Emission em(p);
  FnEmitter e = em.context(p.functions[0]);
  // Replans on the same emitter and returns whether a loop base exists, write plan first, read
  // plan second. Results of an earlier call must not survive, as the second expectation shows.
  auto planned = [&](bool pc_load_dispatch) {
    e.build_memory_plans(pc_load_dispatch);
    return std::pair(!e.write_plan.loop_bases.empty(), !e.read_plan.loop_bases.empty());
  };
  e.wcache_on = true;
  EXPECT_EQ(planned(false), std::pair(true, true));
  EXPECT_EQ(planned(true), std::pair(false, false));
  e.plan.stream_base = {true, 0};
  // An occupied stream slot, the first or the second, drops the read plan and leaves the write
  // plan.
  EXPECT_EQ(planned(false), std::pair(true, false));
  // Cleared again so that the next expectation depends on the second slot alone.
  e.plan.stream_base = {};
  e.plan.stream_base2 = {true, 0};
  EXPECT_EQ(planned(false), std::pair(true, false));
  e.plan.stream_base2 = {};
  e.wcache_on = false;
  EXPECT_EQ(planned(false), std::pair(false, true));
}

// There is no neutral state to return for an empty list, so callers must pass at least one
// predecessor.
TEST(CachePlans, MergingNoPredecessorsIsABrokenInvariant) {
  EXPECT_DEATH(merge_pred_cache_states({}, {}), "no predecessors");
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Copy recognisers on assembled blocks: split copy groups and their joining,
// pipelined copy loops, and the loop plans the emission context keeps.
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

// Assembles the lines as one returning block at 0x1000 and hands back its words by value. The
// recognisers take a span, so a test that uses the words in more than one statement keeps the
// vector in a local.
std::vector<ir::IrInsn> block(const std::vector<std::string>& text) {
  return function(0x1000, {{0x1000, text, {ret()}}}).blocks[0].insns;
}

TEST(CopyPlans, SplitCopyGroups) {
  // Two loads of two registers move 2 * 2 * 4 = 16 bytes. Both pointers write back every time, so
  // each advance equals the total.
  const auto one = block({"ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "stmia r0!, {r2, r3}", "stmia r0!, {r4, r5}"});
  const auto g = scan_split_copy_items(one, 0, one.size());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->consumed, 4u);
  EXPECT_EQ(g->total, 16u);
  EXPECT_EQ(g->source_advance, 16u);
  EXPECT_EQ(g->destination_advance, 16u);
  EXPECT_EQ(g->source_base, 1);
  EXPECT_EQ(g->destination_base, 0);

  // The first group absorbs the add between its loads and stores, which makes 5 words instead of
  // 4. The plain group behind it is expected to stay out of the plan, so a group with an ALU word
  // is not joined to the next.
  const auto alu = block({"ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "add r6, r6, #4", "stmia r0!, {r2, r3}",
                          "stmia r0!, {r4, r5}", "ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "stmia r0!, {r2, r3}",
                          "stmia r0!, {r4, r5}"});
  const auto plan = build_split_copy_groups(alu, 0, alu.size());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->groups[0].has_alu);
  EXPECT_EQ(plan->consumed, 5u);
  EXPECT_EQ(plan->groups.size(), 1u);

  // Neither text is a straight copy. In the first, the second load overwrites r3 before it is
  // stored, so the first store would write the wrong word; in the second, the stores run in the
  // opposite order to the loads and swap the two 8-byte halves.
  for (const auto& text : std::vector<std::vector<std::string>>{
           {"ldmia r1!, {r2, r3}", "ldmia r1!, {r3, r4}", "stmia r0!, {r2, r3}", "stmia r0!, {r3, r4}"},
           {"ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "stmia r0!, {r4, r5}", "stmia r0!, {r2, r3}"}}) {
    const auto insns = block(text);
    EXPECT_FALSE(scan_split_copy_items(insns, 0, insns.size())) << text[1] << " / " << text[2];
  }
  // A preload hint between the loads and the stores moves no data, but it counts as consumed: 4
  // transfers and the pld make 5.
  const auto hinted = block({"ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "pld [r1]", "stmia r0!, {r2, r3}",
                             "stmia r0!, {r4, r5}"});
  ASSERT_TRUE(scan_split_copy_items(hinted, 0, hinted.size()));
  EXPECT_EQ(scan_split_copy_items(hinted, 0, hinted.size())->consumed, 5u);
}

// Two separate limits end the joining: the byte total and the number of groups. Each half of the
// test reaches one of them while staying clear of the other.
TEST(CopyPlans, JoinedGroupsStayWithin256Bytes) {
  // Repeats one group n times: load lo, load hi, store lo, store hi. The two lists must share no
  // register, or the group itself would be refused.
  auto groups = [](int n, const std::string& lo, const std::string& hi) {
    std::vector<std::string> t;
    for (int k = 0; k < n; ++k)
      for (const auto& line : {"ldmia r1!, {" + lo + "}", "ldmia r1!, {" + hi + "}", "stmia r0!, {" + lo + "}",
                               "stmia r0!, {" + hi + "}"})
        t.push_back(line);
    return block(t);
  };
  // Six groups would be 6 * 48 = 288 bytes, over 256, so the plan ends after five with 240.
  const auto big = groups(6, "r2-r7", "r8-r12, lr");  // 48 bytes a group
  const auto p = build_split_copy_groups(big, 0, big.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->groups.size(), 5u);
  EXPECT_EQ(p->total, 240u);
  // Nine groups are just 144 bytes, well within 256, so the stop at eight comes from the group
  // count.
  const auto small = groups(9, "r2, r3", "r4, r5");  // 16 bytes a group
  const auto q = build_split_copy_groups(small, 0, small.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->groups.size(), 8u);
  EXPECT_EQ(q->total, 128u);
}

// A chain of pairs is tried first and the split plan second. The advances are summed from the
// writebacks, so they can differ from the total: in the second row the last store has no
// writeback, giving 16 bytes copied but a destination advance of 8. In the third row the load
// never moves r1, so the next pair would read the same bytes again and the chain ends after one
// pair.
TEST(CopyPlans, PairsAndChainsAreCopiesToo) {
  struct Case {
    std::vector<std::string> text;
    std::uint64_t consumed;  // 0: no copy
    std::uint32_t total, source_advance, destination_advance;
  };
  const Case cases[] = {
      {{"ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}", "subs r2, r2, #16"}, 2, 16, 16, 16},
      {{"ldmia r1!, {r2, r3}", "stmia r0!, {r2, r3}", "ldmia r1!, {r2, r3}", "stmia r0, {r2, r3}"}, 4, 16, 16, 8},
      {{"ldmia r1, {r2, r3}", "stmia r0!, {r2, r3}", "ldmia r1, {r2, r3}", "stmia r0!, {r2, r3}"}, 2, 8, 0, 8},
      {{"vldmia r1!, {d0-d3}", "vstmia r0!, {d0-d3}", "vldmia r1!, {d0-d3}", "vstmia r0!, {d0-d3}"}, 4, 64, 64, 64},
      {{"vldmia r1, {s3-s6}", "vstmia r0, {s3-s6}", "nop"}, 2, 16, 0, 0},
      {{"vldmia r1!, {s2-s5}", "vstmia r0!, {s2-s4}", "nop"}, 0, 0, 0, 0},  // ranges differ
      {{"ldmia r1!, {r2, r3}", "stmia r1!, {r2, r3}", "nop"}, 0, 0, 0, 0},  // one base: no split plan either
      // No pair at the start: the split plan.
      {{"ldmia r1!, {r2}", "ldmia r1!, {r3}", "stmia r0!, {r2}", "stmia r0!, {r3}"}, 4, 8, 8, 8},
  };
  for (const Case& c : cases) {
    const auto insns = block(c.text);
    const auto g = find_split_copy_group(insns, 0, insns.size());
    // A missing result is folded into 0, so the same column states both the length of a copy and a
    // refusal.
    EXPECT_EQ(g ? g->consumed : 0, c.consumed) << c.text[0] << " / " << c.text[1];
    // Protects the reads below from an empty optional, which is the expected result for the
    // refused rows.
    if (!g || !c.consumed) continue;
    EXPECT_EQ(g->total, c.total) << c.text[0];
    EXPECT_EQ(g->source_advance, c.source_advance) << c.text[0];
    EXPECT_EQ(g->destination_advance, c.destination_advance) << c.text[0];
    EXPECT_EQ(g->source_base, 1);
    EXPECT_EQ(g->destination_base, 0);
  }
}

// Closes the body with a branch to the block's own start and gives the block the matching edge, so
// words and edges describe the same loop. The condition is GE, which the loads of a pipelined loop
// have to share.
std::vector<ir::IrInsn> loop_block(const std::vector<std::string>& body) {
  auto text = body;
  text.push_back("bge @0x1000");
  return function(0x1000, {{0x1000, text, {br(0x1000, true)}}}).blocks[0].insns;
}

// The store writes what the previous round loaded, and the load for the next round runs just when
// the loop continues. Condition 10 is GE, and r3-r6 give 4 * 4 = 16 bytes a round.
TEST(CopyPlans, PipelinedCopyLoops) {
  const auto insns = loop_block({"stmia r0!, {r3-r6}", "subs r2, r2, #16", "ldmiage r1!, {r3-r6}"});
  const auto p = detect_pipelined_copy_loop(insns, 0x1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stores.size(), 1u);
  EXPECT_EQ(p->loads.size(), 1u);
  EXPECT_EQ(p->stores_before_counter, 1u);
  EXPECT_EQ(p->cond, 10u);
  EXPECT_EQ(p->bytes, 16u);
  EXPECT_EQ(p->first_register, 3);
  EXPECT_EQ(p->destination_base, 0);
  EXPECT_EQ(p->source_base, 1);
  // Each body breaks one rule: the load is not conditional, the load groups start at r5 and then
  // go back to r3, or there is a second counter.
  for (const auto& body : std::vector<std::vector<std::string>>{
           {"stmia r0!, {r3-r6}", "subs r2, r2, #16", "ldmia r1!, {r3-r6}"},
           {"stmia r0!, {r3-r6}", "subs r2, r2, #16", "ldmiage r1!, {r5, r6}", "ldmiage r1!, {r3, r4}"},
           {"stmia r0!, {r3-r6}", "subs r2, r2, #16", "subs r7, r7, #1", "ldmiage r1!, {r3-r6}"}}) {
    EXPECT_FALSE(detect_pipelined_copy_loop(loop_block(body), 0x1000)) << body[2];
  }
  EXPECT_FALSE(detect_pipelined_copy_loop(block({"stmia r0!, {r3-r6}", "subs r2, r2, #16", "bge #0"}), 0x1000));
  // The words are unchanged, but their branch goes to 0x1000, which is no loop for a block said to
  // start at 0x2000.
  EXPECT_FALSE(detect_pipelined_copy_loop(insns, 0x2000));
}

TEST(CopyPlans, TheContextKeepsThePlansOfSelfLoops) {
  // A call first, so the copy's base registers get no pins and both store scratch registers stay free.
  auto with_loop = [](std::vector<std::string> text, const std::string& branch) {
    // Taken before the branch is appended, so it is the branch's own address and the exit block
    // starts at end + 4. With five body words it is 0x1008 + 20 = 0x101C, and the exit is 0x1020.
    const std::uint32_t end = 0x1008 + 4 * static_cast<std::uint32_t>(text.size());
    text.push_back(branch + " @0x1008");
    return function(0x1000, {{0x1000, {"push {lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                             {0x1008, text, {br(0x1008, true), fall(end + 4)}},
                             {end + 4, {"pop {pc}"}, {ret()}}});
  };
  // The map's value is the index of the copy's first word in the block, here 0. The trailing subs
  // is allowed because it writes neither of the copy's pointers.
  const auto split = with_loop({"ldmia r1!, {r2, r3}", "ldmia r1!, {r4, r5}", "stmia r0!, {r2, r3}",
                                "stmia r0!, {r4, r5}", "subs r6, r6, #1"},
                               "bne");
  const emit_context::Program ps({split});
  emit_context::Emission es(ps);
  const auto s = es.context(split);
  EXPECT_EQ(s.split_copy_starts, (AddrMap<std::size_t>{{0x1008, 0}}));
  EXPECT_TRUE(s.pipelined_copy_loops.empty());

  // A plain pair with its counter is planned as a copy loop as well.
  const auto pair = with_loop({"ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}", "subs r2, r2, #16"}, "bcs");
  const emit_context::Program pq({pair});
  emit_context::Emission eq(pq);
  EXPECT_EQ(eq.context(pair).split_copy_starts, (AddrMap<std::size_t>{{0x1008, 0}}));

  // This block goes to the pipelined plans and not to the split ones, since the second form is
  // tried just when the first found nothing.
  const auto pipe = with_loop({"stmia r0!, {r3-r6}", "subs r2, r2, #16", "ldmiage r1!, {r3-r6}"}, "bge");
  const emit_context::Program pp({pipe});
  emit_context::Emission ep(pp);
  const auto e = ep.context(pipe);
  EXPECT_TRUE(e.split_copy_starts.empty());
  EXPECT_EQ(e.pipelined_copy_loops.count(0x1008), 1u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Recognition of conditional shapes on blocks assembled by llvm-mc: where each
// run, diamond, chain and tail stops, and the known-flags pairs of the long
// tail checked against the flags that compares really produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/framed/cond_shapes.hpp"
#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Instruction i of a block gets address 0x2000 + 4 * i, so an address cannot be mistaken for a
// list index in these tests.
constexpr std::uint32_t kBase = 0x2000;

std::vector<ir::IrInsn> items_of(const std::vector<std::string>& lines) {
  std::vector<ir::IrInsn> items;
  // `items.size()` is read before the push, so it is the index of the word being added: the third
  // word lands at 0x2008.
  for (std::uint32_t w : arm_mc::assemble(lines))
    items.push_back({kBase + 4 * static_cast<std::uint32_t>(items.size()), w});
  return items;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "; ";
  return s;
}

// Pairs of near neighbours mark the borders: ROR #3 passes on MOV but not on ADD, UXTB passes but
// UXTAB does not, and D1 is accepted as a VMOV.F64 destination where D4 is not.
TEST(CondShapes, CheapRegisterOps) {
  struct Row {
    const char* text;
    bool cheap;
  } rows[] = {
      {"add r0, r1, #1", true},        {"addne r0, r1, r2, lsl #3", true}, {"adds r0, r1, #1", false},
      {"adc r0, r1, r2", false},       {"cmp r0, #1", false},              {"add r0, r1, r2, lsl r3", false},
      {"mov r0, r1, rrx", false},      {"mov r0, r1, ror #3", true},       {"add r0, r1, r2, ror #3", false},
      {"mov r0, r1, lsr #32", false},  {"rev r0, r1", true},               {"uxtb r0, r1", true},
      {"uxtab r0, r1, r2", false},     {"clz r0, r1", true},               {"ldr r0, [r1]", false},
      {"vmov s0, r1", true},           {"vmov.f64 d1, d2", true},          {"mul r0, r1, r2", false},
      {"vmov.f64 d4, d2", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_cheap_register_op(arm_mc::assemble1(r.text)), r.cheap) << r.text;
  // MOVW does not exist in the oldest ARM architectures, so it is assembled with kArmv7 named
  // explicitly, apart from the table.
  EXPECT_TRUE(is_cheap_register_op(arm_mc::assemble1("movw r0, #5", arm_mc::kArmv7)));
}

TEST(CondShapes, PredicatedRunExtents) {
  struct Row {
    std::vector<std::string> lines;
    // A start above 0 lets a run begin behind an unconditional instruction; the scan itself never
    // looks back before `start`.
    std::size_t start;
    bool found;
    std::size_t end;
    bool clean;
    std::vector<std::uint64_t> points;
    bool trailing_fused = false;
  } rows[] = {
      {{"addne r0, r0, #1", "moveq r1, #0"}, 0, false, 0, true, {}},
      {{"cmpne r0, #3", "movne r1, #1", "ldrne r2, [r3]"}, 0, true, 3, true, {0}},
      {{"cmpne r0, #1", "movne r2, #0", "adcne r1, r1, #0"}, 0, true, 2, true, {0}},
      {{"cmpne r0, #1", "adcne r1, r1, #0"}, 0, false, 0, true, {}},
      {{"vcmpne.f32 s0, s1", "vmrsne APSR_nzcv, fpscr"}, 0, true, 2, false, {}, true},
      {{"vcmpne.f32 s0, s1", "vmrsne APSR_nzcv, fpscr", "strne r0, [r1]"}, 0, true, 3, true, {0}},
      {{"ldrne r0, [r1]", "nop", "strne r0, [r2]", "nop"}, 0, true, 3, true, {}},
      {{"movne r0, #1", "movne r1, #2"}, 0, false, 0, true, {}},
      {{"ldrne r0, [r1]", "addsne r2, r2, #1", "moveq r3, #1"}, 0, true, 2, false, {}},
      {{"ldrmi r0, [r1]", "lslsmi r2, r2, #1", "strmi r2, [r0]"}, 0, true, 3, true, {1}},
      {{"ldrhi r0, [r1]", "lslshi r2, r2, #1", "strhi r2, [r0]"}, 0, true, 2, false, {}},
      {{"mov r0, #1", "ldrne r0, [r1]", "strne r0, [r2]"}, 1, true, 3, true, {}},
      {{"ldr r0, [r1]", "str r0, [r2]"}, 0, false, 0, true, {}},
  };
  for (const auto& r : rows) {
    const auto items = items_of(r.lines);
    const auto run = scan_predicated_run(items, r.start, items.size(), true);
    ASSERT_EQ(run.has_value(), r.found) << joined(r.lines) << " from " << r.start;
    // For a declined row only `found` is checked, so its other expected fields are placeholders.
    if (!run) continue;
    EXPECT_EQ(run->end, r.end) << joined(r.lines);
    EXPECT_EQ(run->ended_cleanly, r.clean) << joined(r.lines);
    std::vector<std::uint64_t> points;
    // Only the indices are compared. For a fused pair that is the index of the VCMP, not of the
    // VMRS, so VCMPNE, VMRSNE, STRNE expects {0}.
    for (const auto& p : run->points) points.push_back(p.index);
    EXPECT_EQ(points, r.points) << joined(r.lines);
    EXPECT_EQ(run->trailing_fused.has_value(), r.trailing_fused) << joined(r.lines);
  }
  // Without the fused form the VCMP is an ordinary member and the VMRS, which
  // cannot join a run, leaves it one instruction long.
  const auto items = items_of({"vcmpne.f32 s0, s1", "vmrsne APSR_nzcv, fpscr", "strne r0, [r1]"});
  EXPECT_FALSE(scan_predicated_run(items, 0, items.size(), false));
}

TEST(CondShapes, DiamondArms) {
  struct Row {
    std::vector<std::string> lines;
    bool dead_after;
    std::size_t then_len, else_len, end;  // then_len 0: declined
  } rows[] = {
      {{"ldreq r0, [r1]", "movne r0, #1"}, true, 1, 1, 2},
      {{"ldreq r0, [r1]", "movne r0, #1"}, false, 0, 0, 0},
      {{"ldreq r0, [r1]", "ldreq r2, [r1]"}, true, 0, 0, 0},
      {{"moveq r1, #0", "movne r1, #1"}, true, 0, 0, 0},
      {{"addne r0, r0, #1", "moveq r1, #0"}, true, 0, 0, 0},
      {{"ldreq r0, [r1]", "nop", "movne r0, #1", "strne r0, [r2]", "nop"}, true, 1, 2, 4},
      {{"ldrgt r0, [r1]", "addle r0, r0, #1", "mov r3, #0"}, true, 1, 1, 2},
      {{"addseq r0, r0, #1", "movne r0, #1"}, true, 0, 0, 0},
      {{"ldreq r0, [r1]", "adcne r0, r0, #1"}, true, 0, 0, 0},
  };
  for (const auto& r : rows) {
    const auto items = items_of(r.lines);
    std::unordered_map<std::uint32_t, std::uint8_t> live;
    // Every address gets an entry, either 0 for dead or 15 for live, so an address absent from the
    // map is not exercised here.
    for (const auto& i : items) live[i.address] = r.dead_after ? 0 : 15;
    const auto d = scan_cond_diamond(items, 0, items.size(), live);
    ASSERT_EQ(d.has_value(), r.then_len != 0) << joined(r.lines);
    if (!d) continue;
    EXPECT_EQ(d->then_arm.size(), r.then_len) << joined(r.lines);
    EXPECT_EQ(d->else_arm.size(), r.else_len) << joined(r.lines);
    EXPECT_EQ(d->end, r.end) << joined(r.lines);
    // The entries must carry the unconditional form, whose top four bits are 14 (AL), even though
    // the source text was conditional.
    EXPECT_EQ(d->then_arm[0].word >> 28, 14u);
  }
}

TEST(CondShapes, CompareChains) {
  struct Row {
    std::vector<std::string> lines;
    // `start` is 1 in the first row because the leading CMP is unconditional and cannot open a
    // chain. The length then counts the two CMPNE and stops at the branch.
    std::size_t start, length;
  } rows[] = {
      {{"cmp r0, #1", "cmpne r0, #2", "cmpne r0, #3", "beq 0"}, 1, 2},
      {{"cmpne r0, r1, lsl #2"}, 0, 0},
      {{"cmnne r1, #5", "cmpne r2, r3"}, 0, 2},
      {{"cmpeq r0, #1", "cmpne r0, #2"}, 0, 1},
      {{"cmpne r0, #1", "nop", "cmpne r0, #2"}, 0, 1},
      {{"cmpne pc, #1"}, 0, 0},
      {{"cmpne r0, pc"}, 0, 0},
      {{"cmpgt r0, #1"}, 0, 0},
      {{"cmpne r0, #200"}, 0, 1},
      {{"tstne r0, #1"}, 0, 0},
  };
  for (const auto& r : rows) {
    const auto items = items_of(r.lines);
    EXPECT_EQ(scan_ccmp_chain(items, r.start, items.size()), r.length) << joined(r.lines);
  }
}

// NZCV (A64 layout) of CMP a, b.
std::uint32_t cmp_nzcv(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  // Overflow needs operands of different sign and a result whose sign differs from `a`. For
  // 0x80000000 - 1 the result is 0x7FFFFFFF, so V is set.
  const bool v = ((a ^ b) & (a ^ r)) >> 31;
  // C is set when the subtraction does not borrow, as on ARM. For 0x80000000 and 1 that gives C
  // and V, hence 3.
  return (r >> 31) << 3 | (r == 0) << 2 | (a >= b) << 1 | v;
}

TEST(CondShapes, KnownFlagPairsMatchEveryFlagStateWhereXFails) {
  // The values sit around zero and around the signed boundary, where signed and unsigned order
  // disagree. All 81 ordered pairs are tried, equal operands included.
  const std::uint32_t samples[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 5, 0xFFFFFFFE};
  int found = 0;
  for (bool compare : {false, true}) {
    for (std::uint32_t x = 0; x < 14; ++x) {
      for (std::uint32_t y = 0; y < 14; ++y) {
        const auto pair = known_flags_pair(x, y, compare);
        if (!pair) continue;
        ++found;
        const auto [k, truth] = *pair;
        SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y) + " compare " + std::to_string(compare));
        // K is only usable if it really makes X fail, and Y must have the promised truth under
        // that same K.
        EXPECT_FALSE(cond_holds(x, k));
        EXPECT_EQ(cond_holds(y, k), truth);
        // Y equal or opposite to X follows from the definition of the conditions, so the sweep
        // over flag states is needed only for the table rows and the NE case after a compare.
        if (y == x || y == (x ^ 1)) continue;
        if (compare) {
          for (std::uint32_t a : samples)
            for (std::uint32_t b : samples)
              if (!cond_holds(x, cmp_nzcv(a, b))) {
                EXPECT_EQ(cond_holds(y, cmp_nzcv(a, b)), truth) << a << " " << b;
              }
        } else {
          // Without a compare nothing ties the flags together, so all 16 states are tried,
          // including ones no CMP can produce.
          for (std::uint32_t f = 0; f < 16; ++f)
            if (!cond_holds(x, f)) {
              EXPECT_EQ(cond_holds(y, f), truth) << f;
            }
        }
      }
    }
  }
  // If every pair were declined, the loops above would pass without checking anything.
  EXPECT_GT(found, 0);
  EXPECT_EQ(known_flags_pair(1, 0, false), (std::pair<std::uint32_t, bool>{4, true}));
  EXPECT_EQ(known_flags_pair(1, 8, true), (std::pair<std::uint32_t, bool>{6, false}));
  // Unsigned lower says nothing about signed order: 1 against 2 makes GT false, yet 1 against
  // 0x80000000 makes it true, and CS fails for both.
  EXPECT_FALSE(known_flags_pair(2, 12, true));
  // GE false only says that N and V differ. Z may still be either value, as in nzcv 8 and 12, so
  // EQ stays unknown without a compare.
  EXPECT_FALSE(known_flags_pair(10, 0, false));
}

TEST(CondShapes, PrecedingCompare) {
  struct Row {
    std::vector<std::string> lines;
    bool compare;
  } rows[] = {
      {{"cmp r0, #1", "add r1, r1, #1", "movne r2, #0"}, true},
      {{"subs r0, r0, #1", "movne r2, #0"}, true},
      {{"adds r0, r0, #1", "movne r2, #0"}, false},
      {{"cmp r0, #1", "addne r1, r1, #1", "movne r2, #0"}, false},
      {{"cmpeq r0, #1", "movne r2, #0"}, false},
      {{"movne r2, #0"}, false},
  };
  for (const auto& r : rows) {
    const auto items = items_of(r.lines);
    // The last instruction stands for the start of the tail, and the search covers only what
    // precedes it. In the single-instruction row there is nothing to search, and the answer is
    // false.
    EXPECT_EQ(has_preceding_compare(items, items.size() - 1), r.compare) << joined(r.lines);
  }
}

TEST(CondShapes, Tails) {
  const auto pair = items_of({"moveq r1, #0", "nop", "movne r1, #1", "beq 0"});
  // Index 3 is the branch and is excluded. Y is 0 (EQ), so MOVEQ goes to `taken` and MOVNE to
  // `fall`, while the NOP joins neither.
  const auto t = scan_short_tail(pair, 0, 3, 0);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->taken.size(), 1u);
  ASSERT_EQ(t->fall.size(), 1u);
  EXPECT_EQ(t->taken[0].word, arm_mc::assemble1("mov r1, #0"));
  EXPECT_EQ(t->fall[0].cond_word, arm_mc::assemble1("movne r1, #1"));
  EXPECT_FALSE(t->any_not_cheap);
  // Each block is declined for its own reason: a member that writes flags, a condition that is
  // neither EQ nor NE, no real member at all, and a carry reader.
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{"addsne r0, r0, #1", "beq 0"}, {"moveq r1, #0", "movgt r2, #1", "beq 0"},
        {"nop", "beq 0"}, {"adceq r0, r0, #0", "beq 0"}}) {
    const auto items = items_of(lines);
    EXPECT_FALSE(scan_short_tail(items, 0, items.size() - 1, 0)) << joined(lines);
  }

  const auto chain = items_of({"cmp r0, #1", "cmpne r0, #2", "cmpne r0, #3", "beq 0"});
  // The scan starts behind the unconditional CMP, which would not fit condition 1 (NE), and stops
  // before the branch.
  const auto entries = scan_long_tail(chain, 1, 3, 1);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_TRUE(long_tail_is_chain(*entries, 1, 0));
  // Z set by an early match does not settle CS, so a chain of two compares cannot serve B<CS>.
  EXPECT_FALSE(long_tail_is_chain(*entries, 1, 2));
  const auto loop = items_of({"ldrne r0, [r1], #4", "subsne r2, r2, #1", "bne 0"});
  const auto body = scan_long_tail(loop, 0, 2, 1);
  ASSERT_TRUE(body);
  // A long tail may hold loads and flag writers such as SUBSNE, but the LDRNE alone already rules
  // out a compare chain.
  EXPECT_FALSE(long_tail_is_chain(*body, 1, 1));
  // The same words scanned under EQ are declined, because every member has to carry the condition
  // passed in.
  EXPECT_FALSE(scan_long_tail(loop, 0, 2, 0));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

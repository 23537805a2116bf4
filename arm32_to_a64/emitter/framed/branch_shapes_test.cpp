// Signed-shift diamonds, constant returns, byte-load classes and the emission
// order, on functions built from llvm-mc words: a head block ending in CMP and
// a conditional branch, a fall-through arm ending in B, a taken arm falling
// into the join, and the join returning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arm32_to_a64/emitter/framed/branch_shapes.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
constexpr std::uint32_t kHead = 0x1000;

// A32 branch offsets count words from the branch address plus 8, so from 0x1014 to 0x101C the
// field is 0. A backward branch wraps in unsigned arithmetic and the 24-bit mask keeps its two's
// complement: 0x1024 to 0x1020 is -12 bytes, field 0xFFFFFD.
std::uint32_t b_word(std::uint32_t cond, std::uint32_t from, std::uint32_t to) {
  return cond << 28 | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}

using emit_context::block_of;

// Blocks and facts sit together because BranchShapes refers to both without owning them; a Diamond
// must outlive the shapes made from it.
struct Diamond {
  std::vector<ir::IrBlock> blocks;  // head, fall arm, taken arm, join
  std::uint32_t fall = 0, taken = 0, join = 0;
  BranchShapeFacts facts;
};

// head: <head lines> with CMP last, then B<cond> taken.
Diamond diamond(const std::vector<std::string>& head, std::uint32_t cond, const std::vector<std::string>& fall_arm,
                const std::vector<std::string>& taken_arm) {
  Diamond d;
  std::vector<std::uint32_t> hw = arm_mc::assemble(head), fw = arm_mc::assemble(fall_arm),
                             tw = arm_mc::assemble(taken_arm);
  // Addresses come from the word counts, plus one for a branch that is appended afterwards,
  // because the branch words need the final targets. With a one-line head and the plain BGE arms,
  // fall is 0x1008, taken 0x1018 and join 0x101C.
  d.fall = kHead + 4 * static_cast<std::uint32_t>(hw.size() + 1);
  d.taken = d.fall + 4 * static_cast<std::uint32_t>(fw.size() + 1);
  d.join = d.taken + 4 * static_cast<std::uint32_t>(tw.size());
  const std::uint32_t br = d.fall - 4;
  hw.push_back(b_word(cond, br, d.taken));
  fw.push_back(b_word(14, d.taken - 4, d.join));
  // The edges repeat what the branch words say. The matcher takes the arms from the head's branch
  // word but the join from the arms' edges, so words and edges have to agree.
  d.blocks.push_back(block_of(kHead, hw, {{d.taken, br, true, EdgeKind::branch}, {d.fall, br, false, EdgeKind::fallthrough}}));
  d.blocks.push_back(block_of(d.fall, fw, {{d.join, d.taken - 4, false, EdgeKind::branch}}));
  d.blocks.push_back(block_of(d.taken, tw, {{d.join, d.join - 4, false, EdgeKind::fallthrough}}));
  d.blocks.push_back(block_of(d.join, {0xE12FFF1E}, {{std::nullopt, d.join, false, EdgeKind::return_}}));
  d.facts.entry = kHead;
  // The matcher refuses a join without a liveness entry, so the default diamond needs this
  // explicit 0 to match at all.
  d.facts.block_flags_live_in[d.join] = 0;
  return d;
}

// Hands over the last two head instructions, as plan_block_order does, so a head with more lines
// works too.
std::optional<SignedShiftDiamond> match(const Diamond& d) {
  const BranchShapes shapes(d.blocks, d.facts);
  const auto& head = d.blocks[0].insns;
  return shapes.match_signed_shift_diamond(kHead, head[head.size() - 2].word, head.back().address,
                                           head.back().word);
}

// The negative arm computes -((-x) >> 2): x = -9 goes 9, 2, -2, while a plain shift of -9 would
// give -3. Both arms read r0 and leave the result in r1.
const std::vector<std::string> kNegPlain = {"rsb r1, r0, #0", "mov r1, r1, asr #2", "rsb r1, r1, #0"};
const std::vector<std::string> kPosPlain = {"mov r1, r0, asr #2"};
// Condition numbers as they sit in the top nibble of a word: b_word turns them into the top bytes
// 0xAA, 0xBA and 0x0A.
constexpr std::uint32_t kGe = 10, kLt = 11, kEq = 0;

TEST(BranchShapes, SignedShiftDiamondForms) {
  // The defaults describe a plain match with shift 2, so a row states what differs. "Multiply by
  // Rd" fails because the RSB has overwritten the multiplier r1. "Shared ADD writes Rn" fails
  // because the ADD changes the tested register: it is not hoisted, and the arm then does not
  // begin with the RSB.
  struct Row {
    const char* what;
    std::vector<std::string> head;
    std::uint32_t cond;
    std::vector<std::string> fall, taken;
    bool found;
    bool shared = false, mul = false;
    std::uint32_t shift = 2;
  } rows[] = {
      {"plain, BGE", {"cmp r0, #0"}, kGe, kNegPlain, kPosPlain, true},
      {"plain, BLT", {"cmp r0, #0"}, kLt, kPosPlain, kNegPlain, true},
      {"BEQ", {"cmp r0, #0"}, kEq, kNegPlain, kPosPlain, false},
      {"multiply",
       {"cmp r0, #0"}, kGe,
       {"rsb r1, r0, #0", "mul r1, r1, r2", "mov r1, r1, asr #5", "rsb r1, r1, #0"},
       {"mul r1, r2, r0", "mov r1, r1, asr #5"}, true, false, true, 5},
      {"multiply by Rd",
       {"cmp r0, #0"}, kGe,
       {"rsb r1, r0, #0", "mul r1, r1, r1", "mov r1, r1, asr #5", "rsb r1, r1, #0"},
       {"mul r1, r1, r0", "mov r1, r1, asr #5"}, false},
      {"shared ADD hoisted",
       {"cmp r0, #0"}, kGe,
       {"add r3, r3, #1", "rsb r1, r0, #0", "mov r1, r1, asr #31", "rsb r1, r1, #0"},
       {"add r3, r3, #1", "mov r1, r0, asr #31"}, true, true, false, 31},
      {"shared ADD writes Rn",
       {"cmp r0, #0"}, kGe,
       {"add r0, r0, #1", "rsb r1, r0, #0", "mov r1, r1, asr #2", "rsb r1, r1, #0"},
       {"add r0, r0, #1", "mov r1, r0, asr #2"}, false},
      {"shift amounts differ", {"cmp r0, #0"}, kGe, kNegPlain, {"mov r1, r0, asr #3"}, false},
      {"destination SP", {"cmp r0, #0"}, kGe, {"rsb sp, r0, #0", "mov sp, sp, asr #2", "rsb sp, sp, #0"},
       {"mov sp, r0, asr #2"}, false},
      {"compare with 1", {"cmp r0, #1"}, kGe, kNegPlain, kPosPlain, false},
  };
  for (const auto& r : rows) {
    const Diamond d = diamond(r.head, r.cond, r.fall, r.taken);
    const auto m = match(d);
    // ASSERT ends the whole test on a wrong verdict, so the checks below do not read an empty
    // optional.
    ASSERT_EQ(m.has_value(), r.found) << r.what;
    if (!m) continue;
    EXPECT_EQ(m->shared_first, r.shared) << r.what;
    EXPECT_EQ(m->has_mul, r.mul) << r.what;
    EXPECT_EQ(m->shift, r.shift) << r.what;
    EXPECT_EQ(m->src_reg, 0) << r.what;
    EXPECT_EQ(m->dst_reg, 1) << r.what;
    EXPECT_EQ(m->join, d.join) << r.what;
    // BGE branches away for r0 >= 0, so its negative arm is the fall-through block; the BLT row is
    // the mirror image.
    const bool ge = r.cond == kGe;
    EXPECT_EQ(m->neg_arm, ge ? d.fall : d.taken) << r.what;
    EXPECT_EQ(m->nonneg_arm, ge ? d.taken : d.fall) << r.what;
    const ir::IrBlock& neg = d.blocks[ge ? 1 : 2];
    // With a shared ADD in front the pattern starts at index 1, which puts its second instruction,
    // the MUL or the shifting MOV, at index 2.
    EXPECT_EQ(m->second_addr, neg.insns[r.shared ? 2 : 1].address) << r.what;
    EXPECT_EQ(m->first_insn, neg.insns[0]) << r.what;
    if (r.mul) {
      EXPECT_EQ(m->mul_reg, 2) << r.what;
    }
  }
}

TEST(BranchShapes, DiamondRefusals) {
  // ASR #0 in the shifting move.
  Diamond zero = diamond({"cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  // Both arms get the zero amount, so they still agree with each other and the refusal comes from
  // the amount itself.
  zero.blocks[1].insns[1].word = 0xE1A01041;  // MOV r1, r1, ASR #0 as encoded
  zero.blocks[2].insns[0].word = 0xE1A01040;
  EXPECT_FALSE(match(zero));
  // Flags live at the join, or the join unknown to the liveness map.
  Diamond live = diamond({"cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  live.facts.block_flags_live_in[live.join] = 2;
  EXPECT_FALSE(match(live));
  // An empty map takes the other path to the same refusal: a missing entry is read as live flags.
  live.facts.block_flags_live_in.clear();
  EXPECT_FALSE(match(live));
  // An arm entered with parked flags.
  Diamond parked = diamond({"cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  parked.facts.parked_entry_blocks.insert(parked.taken);
  EXPECT_FALSE(match(parked));
}

TEST(BranchShapes, BlockOrderMovesArmsBehind) {
  // The ADD in front of the compare shows that the match depends on the last two instructions of
  // the head, not on its length.
  Diamond d = diamond({"add r2, r2, #1", "cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  {
    const BranchShapes shapes(d.blocks, d.facts);
    const BlockOrder o = shapes.plan_block_order(false);
    // The join now directly follows the head. Behind it come the negative arm, block 1, and then
    // the other arm, block 2.
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 3, 1, 2}));
    EXPECT_EQ(o.diamond_joins, (std::unordered_set<std::uint32_t>{d.join}));
    const BlockOrder plain = shapes.plan_block_order(true);
    EXPECT_EQ(plain.order, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(plain.diamond_joins.empty());
  }
  // A third predecessor of the join keeps the diamond but not the join.
  const std::uint32_t extra = d.join + 4;
  // This block lies behind the join and branches back to it. With a single instruction it is not
  // considered as a diamond head itself.
  d.blocks.push_back(block_of(extra, {b_word(14, extra, d.join)}, {{d.join, extra, false, EdgeKind::branch}}));
  {
    // A new object is required after the push_back: an index built earlier would lack the added
    // block, and its span could point to storage the vector has given up.
    const BranchShapes shapes(d.blocks, d.facts);
    const BlockOrder o = shapes.plan_block_order(false);
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 3, 4, 1, 2}));
    EXPECT_TRUE(o.diamond_joins.empty());
  }
  // An arm with a second predecessor keeps everything in place.
  d.blocks.back().edges[0].target = d.taken;
  d.blocks.back().insns[0].word = b_word(14, extra, d.taken);
  {
    const BranchShapes shapes(d.blocks, d.facts);
    const BlockOrder o = shapes.plan_block_order(false);
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(o.diamond_joins.empty());
  }
}

TEST(BranchShapes, ByteLoadsAndConstantReturns) {
  // A rejected load still carries its registers: a step of 2 from r0 into r2 gives 0x00020200,
  // kind 2 in the top half and the register numbers below it.
  struct Load {
    std::uint32_t word;  // as llvm-mc encodes the text, or by hand where it refuses the operands
    const char* text;
    std::uint32_t packed;
  } loads[] = {
      {arm_mc::assemble1("ldrb r2, [r0], #1"), "ldrb r2, [r0], #1", 0x00000200},
      {arm_mc::assemble1("ldrsb r3, [r1], #1"), "ldrsb r3, [r1], #1", 0x00010301},
      {0xE4D22001, "ldrb r2, [r2], #1", 0x00020202},
      {arm_mc::assemble1("ldrb r2, [r0], #2"), "ldrb r2, [r0], #2", 0x00020200},
      {0xE4D0F001, "ldrb pc, [r0], #1", 0x00020F00},
      {arm_mc::assemble1("ldrb r2, [r0, #1]"), "ldrb r2, [r0, #1]", 0x00020200},
  };
  for (const auto& l : loads) EXPECT_EQ(classify_post_inc_byte_load(l.word), l.packed) << l.text;

  // The refused rows break one rule apiece: SP as destination, the S bit set, an edge that is not
  // a return, a third instruction.
  struct Ret {
    std::vector<std::string> lines;
    EdgeKind kind;
    bool present;
  } rets[] = {
      {{"mov r0, #1", "bx lr"}, EdgeKind::return_, true},
      {{"mov r12, #0xff", "mov pc, lr"}, EdgeKind::return_, true},
      {{"mov sp, #1", "bx lr"}, EdgeKind::return_, false},
      {{"movs r0, #1", "bx lr"}, EdgeKind::return_, false},
      {{"mov r0, #1", "bx lr"}, EdgeKind::branch, false},
      {{"mov r0, #1", "nop", "bx lr"}, EdgeKind::return_, false},
  };
  for (const auto& r : rets) {
    const std::vector<ir::IrBlock> blocks = {block_of(kHead, arm_mc::assemble(r.lines), {{std::nullopt, kHead, false, r.kind}})};
    EXPECT_EQ(match_const_return_block(blocks, 0).present, r.present) << r.lines[0];
    BranchShapeFacts facts;
    const BranchShapes shapes(blocks, facts);
    EXPECT_EQ(shapes.const_return_dest(kHead).first, r.present) << r.lines[0];
    // The shapes object already exists when this entry is added. The query below must see it,
    // which pins down that the facts are held by reference and not copied.
    facts.budget_check_blocks.insert(kHead);
    EXPECT_FALSE(shapes.const_return_dest(kHead).first);
  }
}

// The entry compare loop: head at kHead, zero test, the loop after it (a
// byte-loop block), the mismatch exit and the zero exit, each a block.
struct CompareLoop {
  std::vector<ir::IrBlock> blocks;
  BranchShapeFacts facts;
  // The offsets assume a head of four words and two words in the blocks after it. The row with
  // five words breaks that layout, but the matcher refuses it on length before it looks at any
  // branch target.
  std::uint32_t next = kHead + 0x10, loop = kHead + 0x18, mismatch = kHead + 0x20, zero = kHead + 0x28;
};

CompareLoop compare_loop(const std::vector<std::string>& head, std::uint32_t head_cond,
                         const std::vector<std::string>& zero_test, const std::vector<std::string>& mismatch) {
  CompareLoop c;
  std::vector<std::uint32_t> hw = arm_mc::assemble(head), zw = arm_mc::assemble(zero_test);
  const std::uint32_t br = kHead + 4 * static_cast<std::uint32_t>(hw.size());
  hw.push_back(b_word(head_cond, br, c.mismatch));
  zw.push_back(b_word(kEq, c.next + 4, c.zero));
  c.blocks.push_back(block_of(kHead, hw, {{c.mismatch, br, true, EdgeKind::branch}, {c.next, br, false, EdgeKind::fallthrough}}));
  c.blocks.push_back(block_of(c.next, zw, {{c.zero, c.next + 4, true, EdgeKind::branch}, {c.loop, c.next + 4, false, EdgeKind::fallthrough}}));
  // These become blocks 2, 3 and 4, after the head and the zero test. The expected orders and the
  // comparison with blocks[3] depend on these positions.
  for (const auto& [at, lines] : {std::pair{c.loop, std::vector<std::string>{"mov r0, #2", "bx lr"}},
                                  std::pair{c.mismatch, mismatch}, std::pair{c.zero, std::vector<std::string>{"mov r0, #0", "bx lr"}}})
    c.blocks.push_back(block_of(at, arm_mc::assemble(lines), {{std::nullopt, at + 4, false, EdgeKind::return_}}));
  c.facts.entry = kHead;
  // Flags start out dead everywhere, so a row can make them live at one exit and see the effect of
  // that alone.
  for (const auto& b : c.blocks) c.facts.block_flags_live_in[b.start] = 0;
  c.facts.compare_loop_allowed = true;
  c.facts.stream_slots = {1, 2};
  // Guest to host: the bases r1 and r2 sit in x6 and x7, the bytes r3 and r4 in x18 and x19. All
  // four are registers the matcher accepts and differ from the page-table register below.
  for (auto [g, h] : {std::pair{1, 6}, {2, 7}, {3, 18}, {4, 19}}) c.facts.gpr_hosts[g] = static_cast<std::uint8_t>(h);
  c.facts.page_table_host = 26;
  c.facts.swar_loop_blocks = {c.loop};
  // plan_block_order considers the compare loop only when the entry block counts the budget;
  // match_entry_compare_loop does not ask this of the head.
  c.facts.budget_check_blocks = {kHead};
  return c;
}

const std::vector<std::string> kLoopHead = {"ldrb r3, [r1], #1", "ldrb r4, [r2], #1", "cmp r3, r4"};
const std::vector<std::string> kZeroTest = {"cmp r3, #0"};
const std::vector<std::string> kConstExit = {"mov r0, #1", "bx lr"};
constexpr std::uint32_t kNe = 1;

TEST(BranchShapes, EntryCompareLoopShapes) {
  // A row starts from the accepted loop and changes what its name says. found, cont and exit are
  // separate because a failed continuation or constant exit still leaves a plan, while the other
  // refusals leave none. n, m and tested are host registers, by default 18 for r3 and 19 for r4.
  struct Row {
    const char* what;
    std::vector<std::string> head = kLoopHead;
    std::uint32_t cond = kNe;
    std::vector<std::string> zero_test = kZeroTest, mismatch = kConstExit;
    std::function<void(CompareLoop&)> change = [](CompareLoop&) {};
    bool found = true, cont = true, exit = true;
    std::size_t slot0 = 0;
    std::uint8_t kind0 = 0;
    std::uint32_t n = 18, m = 19, tested = 18;
  } rows[] = {
      {.what = "strcmp head"},
      {.what = "bases in the other slots", .change = [](CompareLoop& c) { c.facts.stream_slots = {2, 1}; }, .slot0 = 1},
      {.what = "signed first load, operands swapped", .head = {"ldrsb r3, [r1], #1", "ldrb r4, [r2], #1", "cmp r4, r3"},
       .kind0 = 1, .n = 19, .m = 18},
      {.what = "zero test of the second byte", .zero_test = {"cmp r4, #0"}, .tested = 19},
      {.what = "host x2 for a byte", .change = [](CompareLoop& c) { c.facts.gpr_hosts[3] = 2; }, .n = 2, .tested = 2},
      {.what = "byte in a scratch register", .change = [](CompareLoop& c) { c.facts.gpr_hosts[3] = 12; }, .found = false},
      {.what = "base in x3", .change = [](CompareLoop& c) { c.facts.gpr_hosts[1] = 3; }, .found = false},
      {.what = "base is the page-table register", .change = [](CompareLoop& c) { c.facts.gpr_hosts[2] = 26; }, .found = false},
      {.what = "byte not pinned", .change = [](CompareLoop& c) { c.facts.gpr_hosts[4].reset(); }, .found = false},
      {.what = "page table not pinned", .change = [](CompareLoop& c) { c.facts.page_table_host.reset(); }, .found = false},
      {.what = "not allowed in this attempt", .change = [](CompareLoop& c) { c.facts.compare_loop_allowed = false; },
       .found = false},
      {.what = "one slot empty", .change = [](CompareLoop& c) { c.facts.stream_slots[1].reset(); }, .found = false},
      {.what = "BEQ out", .cond = kEq, .found = false},
      {.what = "one base twice", .head = {"ldrb r3, [r1], #1", "ldrb r4, [r1], #1", "cmp r3, r4"}, .found = false},
      {.what = "byte into the other base", .head = {"ldrb r2, [r1], #1", "ldrb r4, [r2], #1", "cmp r2, r4"}, .found = false},
      {.what = "step of two", .head = {"ldrb r3, [r1], #2", "ldrb r4, [r2], #1", "cmp r3, r4"}, .found = false},
      {.what = "compare of other registers", .head = {"ldrb r3, [r1], #1", "ldrb r4, [r2], #1", "cmp r3, r0"}, .found = false},
      {.what = "five words", .head = {"ldrb r3, [r1], #1", "ldrb r4, [r2], #1", "add r0, r0, #1", "cmp r3, r4"}, .found = false},
      {.what = "mismatch side streams a base", .mismatch = {"ldrb r0, [r1], #1", "bx lr"}, .found = false},
      {.what = "flags read at the mismatch exit",
       .change = [](CompareLoop& c) { c.facts.block_flags_live_in[c.mismatch] = 4; }, .found = false},
      {.what = "mismatch exit computes", .mismatch = {"sub r0, r3, r4", "bx lr"}, .exit = false},
      {.what = "mismatch exit counts the budget",
       .change = [](CompareLoop& c) { c.facts.budget_check_blocks.insert(c.mismatch); }, .exit = false},
      {.what = "zero test against 1", .zero_test = {"cmp r3, #1"}, .cont = false},
      {.what = "no byte loop after the zero test", .change = [](CompareLoop& c) { c.facts.swar_loop_blocks.clear(); },
       .cont = false},
      {.what = "flags read after the zero test",
       .change = [](CompareLoop& c) { c.facts.block_flags_live_in[c.zero] = 2; }, .cont = false},
  };
  for (const auto& r : rows) {
    CompareLoop c = compare_loop(r.head, r.cond, r.zero_test, r.mismatch);
    r.change(c);
    const BranchShapes shapes(c.blocks, c.facts);
    const auto p = shapes.match_entry_compare_loop(c.blocks[0]);
    ASSERT_EQ(p.has_value(), r.found) << r.what;
    if (!p) continue;
    EXPECT_EQ(p->base0_slot, r.slot0) << r.what;
    EXPECT_EQ(p->base1_slot, 1 - r.slot0) << r.what;
    EXPECT_EQ(p->base0_host, 6u) << r.what;
    EXPECT_EQ(p->base1_host, 7u) << r.what;
    EXPECT_EQ(p->pt_reg, 26u) << r.what;
    EXPECT_EQ(p->kind0, r.kind0) << r.what;
    // The accepted heads all load their second byte with LDRB.
    EXPECT_EQ(p->kind1, 0) << r.what;
    EXPECT_EQ(p->cmp_n_host, r.n) << r.what;
    EXPECT_EQ(p->cmp_m_host, r.m) << r.what;
    EXPECT_EQ(p->mismatch_exit, c.mismatch) << r.what;
    EXPECT_EQ(p->next_block, c.next) << r.what;
    EXPECT_EQ(p->exit.present, r.exit) << r.what;
    ASSERT_EQ(p->cont.present, r.cont) << r.what;
    if (r.exit) {
      EXPECT_EQ(p->exit.mov, c.blocks[3].insns[0]) << r.what;
    }
    if (!r.cont) continue;
    EXPECT_EQ(p->cont.tested_host, r.tested) << r.what;
    EXPECT_EQ(p->cont.zero_exit, c.zero) << r.what;
    EXPECT_EQ(p->cont.next, c.loop) << r.what;
  }
}

TEST(BranchShapes, BlockOrderMovesTheCompareLoopZeroTestBehind) {
  CompareLoop c = compare_loop(kLoopHead, kNe, kZeroTest, kConstExit);
  // Taking out block 1 puts the loop, block 2, right behind the head; the zero test ends up last.
  EXPECT_EQ(BranchShapes(c.blocks, c.facts).plan_block_order(false).order,
            (std::vector<std::size_t>{0, 2, 3, 4, 1}));
  EXPECT_EQ(BranchShapes(c.blocks, c.facts).plan_block_order(true).order,
            (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // The loop's set-up entry keeps the blocks in place.
  c.facts.setup_entry_labels.insert(c.loop);
  EXPECT_EQ(BranchShapes(c.blocks, c.facts).plan_block_order(false).order,
            (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

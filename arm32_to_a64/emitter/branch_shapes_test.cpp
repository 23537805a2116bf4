// Signed-shift diamonds, constant returns, byte-load classes and the emission
// order, on functions built from llvm-mc words: a head block ending in CMP and
// a conditional branch, a fall-through arm ending in B, a taken arm falling
// into the join, and the join returning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/branch_shapes.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
// Checks the shape matchers and the order planner on tiny functions laid out from a fixed head
// address. A builder assembles the arms, computes the block addresses, and adds the branch words
// and edges that tie them together. The tests then run table rows through the matcher, or alter
// one fact or word of a good diamond and expect a refusal. The ordering test keeps extending a
// single diamond, so its steps depend on their sequence.
constexpr std::uint32_t kHead = 0x1000;

// The offset counts words from the branch address plus 8, and the mask wraps negative ones. From
// 0x1010 back to 0x1008 the difference is -16, which becomes 0xFFFFFC.
std::uint32_t b_word(std::uint32_t cond, std::uint32_t from, std::uint32_t to) {
  return cond << 28 | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}

using emit_context::block_of;

// The order of the blocks matters: tests index them directly, and the expected emission orders are
// positions in this vector.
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
  // The added 1 leaves room for the branch appended below, and the taken arm gets none because it
  // falls through. With a lone CMP and the three-word negative arm as fall arm, the branch sits at
  // 0x1004, the fall arm at 0x1008, the taken arm at 0x1018 and the join at 0x101C.
  d.fall = kHead + 4 * static_cast<std::uint32_t>(hw.size() + 1);
  d.taken = d.fall + 4 * static_cast<std::uint32_t>(fw.size() + 1);
  d.join = d.taken + 4 * static_cast<std::uint32_t>(tw.size());
  const std::uint32_t br = d.fall - 4;
  hw.push_back(b_word(cond, br, d.taken));
  // The fall arm's B is its last word, one word before the taken arm, and its offset is computed
  // from there.
  fw.push_back(b_word(14, d.taken - 4, d.join));
  d.blocks.push_back(block_of(kHead, hw, {{d.taken, br, true, EdgeKind::branch}, {d.fall, br, false, EdgeKind::fallthrough}}));
  d.blocks.push_back(block_of(d.fall, fw, {{d.join, d.taken - 4, false, EdgeKind::branch}}));
  d.blocks.push_back(block_of(d.taken, tw, {{d.join, d.join - 4, false, EdgeKind::fallthrough}}));
  d.blocks.push_back(block_of(d.join, {0xE12FFF1E}, {{std::nullopt, d.join, false, EdgeKind::return_}}));
  d.facts.entry = kHead;
  // Flags are marked dead at the join by default; without this entry the matcher would refuse
  // every diamond.
  d.facts.block_flags_live_in[d.join] = 0;
  return d;
}

// Takes the compare and the branch from the end of the head, so a head may hold other instructions
// before them.
std::optional<SignedShiftDiamond> match(const Diamond& d) {
  const BranchShapes shapes(d.blocks, d.facts);
  const auto& head = d.blocks[0].insns;
  return shapes.match_signed_shift_diamond(kHead, head[head.size() - 2].word, head.back().address,
                                           head.back().word);
}

// For r0 = -9 this arm gives 9, then 2, then -2. For r0 = 9 the positive arm shifts straight to 2.
const std::vector<std::string> kNegPlain = {"rsb r1, r0, #0", "mov r1, r1, asr #2", "rsb r1, r1, #0"};
const std::vector<std::string> kPosPlain = {"mov r1, r0, asr #2"};
constexpr std::uint32_t kGe = 10, kLt = 11, kEq = 0;

TEST(BranchShapes, SignedShiftDiamondForms) {
  // The expectations after `found` are read only for rows that match, so the refused rows leave
  // them at their defaults.
  struct Row {
    const char* what;
    std::vector<std::string> head;
    std::uint32_t cond;
    std::vector<std::string> fall, taken;
    bool found;
    bool shared = false, mul = false;
    // The default of 2 is the shift used by the plain arms.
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
    // ASSERT ends the whole test at the first row whose verdict is wrong, so later rows are not
    // tried.
    ASSERT_EQ(m.has_value(), r.found) << r.what;
    if (!m) continue;
    EXPECT_EQ(m->shared_first, r.shared) << r.what;
    EXPECT_EQ(m->has_mul, r.mul) << r.what;
    EXPECT_EQ(m->shift, r.shift) << r.what;
    // Each matching row uses r0 as the source and r1 as the destination, which is why these are
    // constants and not row fields.
    EXPECT_EQ(m->src_reg, 0) << r.what;
    EXPECT_EQ(m->dst_reg, 1) << r.what;
    EXPECT_EQ(m->join, d.join) << r.what;
    const bool ge = r.cond == kGe;
    EXPECT_EQ(m->neg_arm, ge ? d.fall : d.taken) << r.what;
    EXPECT_EQ(m->nonneg_arm, ge ? d.taken : d.fall) << r.what;
    // Block 1 is the fall arm and block 2 the taken arm; the negative one is the fall arm under
    // BGE and the taken arm under BLT.
    const ir::IrBlock& neg = d.blocks[ge ? 1 : 2];
    // The address wanted is that of the instruction after the first RSB, so a shared opening
    // instruction moves it from index 1 to index 2.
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
  zero.blocks[1].insns[1].word = 0xE1A01041;  // MOV r1, r1, ASR #0 as encoded
  // Both arms are patched alike. Were just one changed, the differing amounts would already cause
  // the refusal and the zero case would go untested.
  zero.blocks[2].insns[0].word = 0xE1A01040;
  EXPECT_FALSE(match(zero));
  // Flags live at the join, or the join unknown to the liveness map.
  Diamond live = diamond({"cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  // Any nonzero value marks some flag as live.
  live.facts.block_flags_live_in[live.join] = 2;
  EXPECT_FALSE(match(live));
  live.facts.block_flags_live_in.clear();
  EXPECT_FALSE(match(live));
  // An arm entered with parked flags.
  Diamond parked = diamond({"cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  parked.facts.parked_entry_blocks.insert(parked.taken);
  EXPECT_FALSE(match(parked));
}

TEST(BranchShapes, BlockOrderMovesArmsBehind) {
  // The extra ADD shows that the planner finds the compare next to the last instruction and not at
  // the front of the head.
  Diamond d = diamond({"add r2, r2, #1", "cmp r0, #0"}, kGe, kNegPlain, kPosPlain);
  {
    const BranchShapes shapes(d.blocks, d.facts);
    const BlockOrder o = shapes.plan_block_order(false);
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 3, 1, 2}));
    EXPECT_EQ(o.diamond_joins, (std::unordered_set<std::uint32_t>{d.join}));
    // With the argument true the blocks keep their given order and no join is reported.
    const BlockOrder plain = shapes.plan_block_order(true);
    EXPECT_EQ(plain.order, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(plain.diamond_joins.empty());
  }
  // A third predecessor of the join keeps the diamond but not the join.
  const std::uint32_t extra = d.join + 4;
  // The join is a single word, so the new block starts right behind it and becomes index 4.
  d.blocks.push_back(block_of(extra, {b_word(14, extra, d.join)}, {{d.join, extra, false, EdgeKind::branch}}));
  {
    // A new object is needed because the address index is filled in the constructor and the block
    // list has grown since.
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
    // The fall arm still has one predecessor, yet it stays too, because the arms move as a pair or
    // not at all.
    EXPECT_EQ(o.order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(o.diamond_joins.empty());
  }
}

TEST(BranchShapes, ByteLoadsAndConstantReturns) {
  struct Load {
    std::uint32_t word;  // as llvm-mc encodes the text, or by hand where it refuses the operands
    const char* text;
    // Kind in bits 16 and up, Rt from bit 8, Rn in the low byte. 0x00010301 reads as kind 1, r3,
    // r1, and refused loads carry kind 2 with their registers still filled in.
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

  // The accepted rows cover both return instructions and r12, the highest destination allowed.
  // Each refused row breaks a single condition: the destination, the S bit, the edge kind or the
  // length.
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
    // The block is added after `shapes` was built, so for the accepted rows the next check passes
    // only if `shapes` sees the caller's facts and not an earlier copy.
    facts.budget_check_blocks.insert(kHead);
    EXPECT_FALSE(shapes.const_return_dest(kHead).first);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

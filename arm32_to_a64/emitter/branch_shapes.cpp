// Signed-shift diamonds, constant-return blocks and the emission order. The
// diamond must be exactly the compiler's RSB/ASR/RSB (or RSB/MUL/ASR/RSB)
// shape so that the fused CNEG form computes what both arms would.
#include "arm32_to_a64/emitter/branch_shapes.hpp"

#include "arm32_to_a64/emitter/predicates.hpp"
#include "arm32_to_a64/gpr_vfp_rw.hpp"
#include "arm32_to_a64/insn_bits.hpp"
#include "arm32_to_a64/insn_effects.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;
using ir::EdgeKind;

// Recognises small control-flow shapes in a function's ARM blocks and plans the order in which the
// blocks are emitted. The matchers compare raw instruction words against mask and value pairs, and
// any doubt ends in a refusal, which leaves the block to be handled without the special form.
// BranchShapes indexes the blocks by start address once. The diamond matcher looks up both arms
// and the join through that index, and the order planner runs the matcher over the blocks to find
// arms it can move behind the rest.
constexpr std::uint32_t kCmpImm0Mask = 0xFFF0FFFF, kCmpImm0 = 0xE3500000;  // CMP Rn, #0
// Top bytes hold the condition and the branch opcode together, so kTopB matches an unconditional B
// but not BL, whose top byte is 0xEB.
constexpr std::uint32_t kTopBge = 0xAA, kTopBlt = 0xBA, kTopB = 0xEA;
constexpr std::uint32_t kBxLr = 0xE12FFF1E, kMovPcLr = 0xE1A0F00E;

// RSB Rd, Rn, #0: Rd at 12, Rn at 16.
constexpr std::uint32_t kRsbImm0Mask = 0xFFF00FFF, kRsbImm0 = 0xE2600000;
// MOV Rd, Rm, ASR #sh: Rd at 12, sh at 7, Rm at 0.
constexpr std::uint32_t kMovAsrMask = 0xFFFF0070, kMovAsr = 0xE1A00040;
// MUL Rd, Rm, Rs (no S): Rd at 16, Rs at 8, Rm at 0.
constexpr std::uint32_t kMulMask = 0xFFF0F0F0, kMul = 0xE0000090;

std::uint32_t top(std::uint32_t w) { return w >> 24; }

// Both register numbers must match exactly. The mask also fixes the condition, a clear S bit and a
// zero immediate.
bool is_rsb0(std::uint32_t w, std::uint32_t d, std::uint32_t n) {
  return (w & kRsbImm0Mask) == kRsbImm0 && field(w, 12) == d && field(w, 16) == n;
}
// The ASR amount of MOV d, m, ASR #sh, 0 when the word is not that move.
std::uint32_t asr_amount(std::uint32_t w, std::uint32_t d, std::uint32_t m) {
  // An encoded amount of 0 means ASR #32 to the architecture. It comes back as 0 like a mismatch,
  // so callers that refuse 0 refuse that shift too.
  if ((w & kMovAsrMask) != kMovAsr || field(w, 12) != d || field(w, 0) != m) return 0;
  return field(w, 7, 5);
}
// The other multiplicand of MUL d, a, b where one of a, b is `with`; 16 when not.
std::uint32_t mul_other(std::uint32_t w, std::uint32_t d, std::uint32_t with) {
  // 16 lies outside the register numbers, so a caller's `>= 15` test rejects a mismatch and a pc
  // operand together. With `with` in both operand places the result is `with` itself.
  if ((w & kMulMask) != kMul || field(w, 16) != d) return 16;
  const std::uint32_t m = field(w, 0), s = field(w, 8);
  if (m == with) return s;
  if (s == with) return m;
  return 16;
}

// Conservative: any register field that can name PC does.
bool may_read_pc(std::uint32_t w) {
  // In the immediate data-processing class the low twelve bits are a constant, so the Rs and Rm
  // positions are not tested there. Elsewhere an offset whose low nibble is 15 counts as pc too,
  // which costs a match but never correctness.
  const bool dp_imm = field(w, 25, 3) == 1;
  if (field(w, 16) == 15 || field(w, 12) == 15) return true;
  return !dp_imm && (field(w, 8) == 15 || field(w, 0) == 15);
}

// Decides whether a word that opens both arms can run once ahead of the fused test. It must not
// touch the flags, and it must leave Rn intact because the fused form reads Rn afterwards. It must
// not read pc either, since the same word at two addresses would then give two values. Both effect
// decoders have to know the word.
bool hoistable(std::uint32_t w, std::uint32_t rn) {
  const auto fx = liveness::instruction_effects_raw(w);
  const auto rw = program_info::insn_gpr_vfp_rw(w);
  const std::uint16_t kept = insn_bits::reg_mask(rn) | insn_bits::reg_mask(13);
  return !may_read_pc(w) && !fx.unknown && !rw.unknown && fx.flags_read == 0 && fx.flags_write == 0 &&
         (rw.gpr_write & kept) == 0 && (fx.gpr_write & kept) == 0 && field(w, 12) != 15;
}

// The single branch or fall-through target of an arm block.
std::optional<std::uint32_t> sole_successor(const ir::IrBlock& b) {
  // A second edge, another edge kind or an edge without a target disqualifies the arm, since both
  // arms must lead to one known join.
  if (b.edges.size() != 1) return std::nullopt;
  const ir::IrEdge& e = b.edges[0];
  if ((e.kind != EdgeKind::branch && e.kind != EdgeKind::fallthrough) || !e.target) return std::nullopt;
  return e.target;
}

// Dropping the closing B makes an arm that branches to the join look the same as one that falls
// into it. The result is empty when the arm was nothing but that branch.
std::vector<std::uint32_t> arm_words(const ir::IrBlock& b) {
  std::vector<std::uint32_t> w;
  for (const auto& i : b.insns) w.push_back(i.word);
  if (!w.empty() && top(w.back()) == kTopB) w.pop_back();
  return w;
}

template <class Set>
bool has(const Set& s, std::uint32_t a) {
  return s.count(a) != 0;
}

}  // namespace

// The masks include the condition, so a conditional load stays kind 2. The registers are packed
// even then, so a caller must look at the kind first. For example 0xE4D02001 gives kind 0, Rt 2,
// Rn 0, packed as 0x00000200.
std::uint32_t classify_post_inc_byte_load(std::uint32_t word) {
  std::uint32_t kind = 2;
  if ((word & 0xFFF00FFF) == 0xE4D00001) kind = 0;
  if ((word & 0xFFF00FFF) == 0xE0D000D1) kind = 1;
  const std::uint32_t rt = field(word, 12), rn = field(word, 16);
  if (rt == 15 || rn == 15 || rt == rn) kind = 2;
  return kind << 16 | rt << 8 | rn;
}

ConstReturnBlock match_const_return_block(std::span<const ir::IrBlock> blocks, std::size_t index) {
  ConstReturnBlock r;
  if (index >= blocks.size()) return r;
  const ir::IrBlock& b = blocks[index];
  if (b.insns.size() != 2 || b.edges.size() != 1 || b.edges[0].kind != EdgeKind::return_) return r;
  const std::uint32_t mov = b.insns[0].word, ret = b.insns[1].word;
  // The comparison with 0xE3A0 demands an unconditional MOV immediate without S, whatever its
  // constant. Destinations above r12 are refused: a write to lr, for one, would change where the
  // return goes.
  if ((mov >> 16) != 0xE3A0 || field(mov, 12) > 12 || (ret != kBxLr && ret != kMovPcLr)) return r;
  return {true, b.insns[0], b.insns[1]};
}

BranchShapes::BranchShapes(std::span<const ir::IrBlock> blocks, const BranchShapeFacts& facts)
    : blocks_(blocks), facts_(facts) {
  // emplace keeps the first entry if two blocks share a start address.
  for (std::size_t i = 0; i < blocks.size(); ++i) index_.emplace(blocks[i].start, i);
}

std::optional<std::size_t> BranchShapes::index_of(std::uint32_t start) const {
  auto it = index_.find(start);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Null unless a block starts exactly at the address; an address inside a block does not count.
const ir::IrBlock* BranchShapes::block_at(std::uint32_t start) const {
  auto i = index_of(start);
  return i ? &blocks_[*i] : nullptr;
}

// Works from the outside in: the compare and branch, the two arms, their common join with dead
// flags, and finally the arm words. The negative arm negates, shifts and negates back, while the
// other arm only shifts, so one sequence on the absolute value with a conditional negate serves
// both.
std::optional<SignedShiftDiamond> BranchShapes::match_signed_shift_diamond(std::uint32_t block_start,
                                                                          std::uint32_t cmp_word,
                                                                          std::uint32_t br_addr,
                                                                          std::uint32_t br_word) const {
  const std::uint32_t rn = field(cmp_word, 16);
  if ((cmp_word & kCmpImm0Mask) != kCmpImm0 || rn == 15) return std::nullopt;
  if (top(br_word) != kTopBge && top(br_word) != kTopBlt) return std::nullopt;
  const std::uint32_t target = branch_target(br_addr, br_word), fall = br_addr + 4;
  SignedShiftDiamond d;
  // After a compare with zero, GE means Rn is not negative. BGE therefore falls through into the
  // negative arm and BLT branches to it.
  d.neg_arm = top(br_word) == kTopBge ? fall : target;
  d.nonneg_arm = top(br_word) == kTopBge ? target : fall;
  if (target == fall) return std::nullopt;
  for (std::uint32_t arm : {d.neg_arm, d.nonneg_arm})
    if (arm == block_start || has(facts_.parked_entry_blocks, arm)) return std::nullopt;

  const ir::IrBlock* neg = block_at(d.neg_arm);
  const ir::IrBlock* pos = block_at(d.nonneg_arm);
  if (!neg || !pos) return std::nullopt;
  const auto j_neg = sole_successor(*neg), j_pos = sole_successor(*pos);
  if (!j_neg || !j_pos || *j_neg != *j_pos) return std::nullopt;
  d.join = *j_neg;
  // The fused form drops the guest flags, so they must be known dead at the join. A join missing
  // from the map counts as live.
  auto live = facts_.block_flags_live_in.find(d.join);
  if (!index_of(d.join) || has(facts_.parked_entry_blocks, d.join) || live == facts_.block_flags_live_in.end() ||
      live->second != 0)
    return std::nullopt;

  std::vector<std::uint32_t> nw = arm_words(*neg), pw = arm_words(*pos);
  if (nw.empty() || pw.empty()) return std::nullopt;
  d.first_insn = neg->insns[0];
  std::size_t skip = 0;  // instructions before the arm pattern
  // The words must be equal and unconditional, so that running the instruction once before the
  // test has the same effect on either path.
  if (nw[0] == pw[0] && insn_bits::cond(nw[0]) == 14 && hoistable(nw[0], rn)) {
    d.shared_first = true;
    skip = 1;
  }
  const std::size_t n_len = nw.size() - skip, p_len = pw.size() - skip;
  const std::uint32_t* a = nw.data() + skip;
  const std::uint32_t* b = pw.data() + skip;
  const std::uint32_t rd = field(a[0], 12);
  if (!is_rsb0(a[0], rd, rn) || rd == 13 || rd == 15) return std::nullopt;
  d.src_reg = static_cast<std::uint8_t>(rn);
  d.dst_reg = static_cast<std::uint8_t>(rd);
  d.second_addr = neg->insns[skip + 1].address;  // the arm holds at least three
  if (n_len == 4 && p_len == 2) {
    const std::uint32_t rx = mul_other(a[1], rd, rd);
    const std::uint32_t sh = asr_amount(a[2], rd, rd);
    // The first RSB has already overwritten Rd, so a multiplier equal to Rd would no longer be an
    // independent input.
    if (rx >= 15 || rx == rn || rx == rd || sh == 0 || !is_rsb0(a[3], rd, rd)) return std::nullopt;
    // The other arm must multiply Rn by the same register and then use the identical shift word.
    // With Rn = -7, a multiplier of 3 and a shift of 2, the negative arm computes 21 >> 2 = 5 and
    // returns -5.
    if (mul_other(b[0], rd, rn) != rx || b[1] != a[2]) return std::nullopt;
    d.has_mul = true;
    d.mul_reg = static_cast<std::uint8_t>(rx);
    d.shift = sh;
    return d;
  }
  if (n_len == 3 && p_len == 1) {
    const std::uint32_t sh = asr_amount(a[1], rd, rd);
    // Both arms must shift by the same amount. For Rn = -7 and a shift of 2 the arm gives 7 >> 2 =
    // 1, then -1, where shifting -7 directly would give -2.
    if (sh == 0 || !is_rsb0(a[2], rd, rd) || asr_amount(b[0], rd, rn) != sh) return std::nullopt;
    d.shift = sh;
    return d;
  }
  return std::nullopt;
}

// The register is meaningful only when the first member is true, because 0 is also the number of
// r0.
std::pair<bool, std::uint8_t> BranchShapes::const_return_dest(std::uint32_t address) const {
  auto i = index_of(address);
  if (has(facts_.budget_check_blocks, address) || !i) return {false, 0};
  const ConstReturnBlock r = match_const_return_block(blocks_, *i);
  if (!r.present) return {false, 0};
  return {true, static_cast<std::uint8_t>(field(r.mov.word, 12))};
}

BlockOrder BranchShapes::plan_block_order(bool hooks_or_mode2) const {
  BlockOrder out;
  if (hooks_or_mode2) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) out.order.push_back(i);
    return out;
  }
  // One entry is recorded per edge, so a block that reaches the same target twice is listed twice
  // and fails only_pred.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> preds;
  for (const auto& b : blocks_)
    for (const auto& e : b.edges)
      if (e.target && index_.count(*e.target)) preds[*e.target].push_back(b.start);
  auto only_pred = [&](std::uint32_t block, std::uint32_t pred) {
    auto it = preds.find(block);
    return it != preds.end() && it->second.size() == 1 && it->second[0] == pred;
  };
  auto movable = [&](std::uint32_t a) {
    return a != facts_.entry && !has(facts_.setup_entry_labels, a) && !has(facts_.special_entry_blocks, a) &&
           !has(facts_.carry_loop_of, a);
  };

  std::unordered_set<std::uint32_t> shifted;
  std::vector<std::size_t> moved;
  for (const auto& b : blocks_) {
    if (b.insns.size() < 2) continue;
    if (b.edges.size() == 1 && b.edges[0].kind == EdgeKind::fallthrough) continue;
    const ir::IrInsn& cmp = b.insns[b.insns.size() - 2];
    const ir::IrInsn& br = b.insns.back();
    const auto d = match_signed_shift_diamond(b.start, cmp.word, br.address, br.word);
    if (!d) continue;
    const std::uint32_t arms[2] = {d->neg_arm, d->nonneg_arm};
    // Both arms must qualify before either moves. An arm with another predecessor is still needed
    // as an ordinary block and stays where it is.
    bool ok = !has(shifted, b.start);
    for (std::uint32_t arm : arms) ok = ok && movable(arm) && !has(shifted, arm) && only_pred(arm, b.start);
    if (!ok) continue;
    for (std::uint32_t arm : arms) {
      auto i = index_of(arm);
      if (!i) platform::die("diamond arm without a block");
      shifted.insert(arm);
      moved.push_back(*i);
    }
    auto jp = preds.find(d->join);
    // The join qualifies when its two incoming edges come from the two arms, in either order. A
    // third predecessor keeps it out of diamond_joins, though the arms still move.
    const bool two_arms = jp != preds.end() && jp->second.size() == 2 &&
                          ((jp->second[0] == arms[0] && jp->second[1] == arms[1]) ||
                           (jp->second[0] == arms[1] && jp->second[1] == arms[0]));
    if (movable(d->join) && !has(facts_.parked_entry_blocks, d->join) && !has(shifted, d->join) && two_arms)
      out.diamond_joins.insert(d->join);
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (!has(shifted, blocks_[i].start)) out.order.push_back(i);
  // Moved arms go last, negative arm first. With head, fall arm, taken arm and join at 0 to 3, BGE
  // gives 0, 3, 1, 2 and BLT gives 0, 3, 2, 1.
  out.order.insert(out.order.end(), moved.begin(), moved.end());
  return out;
}

}  // namespace arm32_to_a64::emitter

// Signed-shift diamonds, constant-return blocks and the emission order. The
// diamond must be exactly the compiler's RSB/ASR/RSB (or RSB/MUL/ASR/RSB)
// shape so that the fused CNEG form computes what both arms would.
#include "arm32_to_a64/emitter/framed/branch_shapes.hpp"

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;
using ir::EdgeKind;

// The masks leave open only register and shift-amount fields, so condition nibble, S bit and
// immediate must match exactly; a conditional variant of the same instruction fails the
// comparison.
constexpr std::uint32_t kCmpImm0Mask = 0xFFF0FFFF, kCmpImm0 = 0xE3500000;  // CMP Rn, #0
constexpr std::uint32_t kTopBge = 0xAA, kTopBlt = 0xBA, kTopB = 0xEA, kTopBne = 0x1A, kTopBeq = 0x0A;
constexpr std::uint32_t kCmpRegMask = 0xFFF0FFF0, kCmpReg = 0xE1500000;  // CMP Rn, Rm
constexpr std::uint32_t kBxLr = 0xE12FFF1E, kMovPcLr = 0xE1A0F00E;

// RSB Rd, Rn, #0: Rd at 12, Rn at 16.
constexpr std::uint32_t kRsbImm0Mask = 0xFFF00FFF, kRsbImm0 = 0xE2600000;
// MOV Rd, Rm, ASR #sh: Rd at 12, sh at 7, Rm at 0.
constexpr std::uint32_t kMovAsrMask = 0xFFFF0070, kMovAsr = 0xE1A00040;
// MUL Rd, Rm, Rs (no S): Rd at 16, Rs at 8, Rm at 0.
constexpr std::uint32_t kMulMask = 0xFFF0F0F0, kMul = 0xE0000090;

std::uint32_t top(std::uint32_t w) { return w >> 24; }

bool is_rsb0(std::uint32_t w, std::uint32_t d, std::uint32_t n) {
  return (w & kRsbImm0Mask) == kRsbImm0 && field(w, 12) == d && field(w, 16) == n;
}
// The ASR amount of MOV d, m, ASR #sh, 0 when the word is not that move.
std::uint32_t asr_amount(std::uint32_t w, std::uint32_t d, std::uint32_t m) {
  // A zero shift field encodes ASR #32 in A32, so that form returns the same 0 as a word that is
  // not the move, and callers refuse both with one test. For 0xE1A01141 with d = m = 1 the field
  // at bit 7 holds 2.
  if ((w & kMovAsrMask) != kMovAsr || field(w, 12) != d || field(w, 0) != m) return 0;
  return field(w, 7, 5);
}
// The other multiplicand of MUL d, a, b where one of a, b is `with`; 16 when not.
std::uint32_t mul_other(std::uint32_t w, std::uint32_t d, std::uint32_t with) {
  // 16 lies outside the register range, so the caller rejects it together with PC by testing for
  // 15 or above. Both operand orders are tried because the product is the same. For MUL r1, r1, r1
  // with `with` = 1 the result is 1 itself.
  if ((w & kMulMask) != kMul || field(w, 16) != d) return 16;
  const std::uint32_t m = field(w, 0), s = field(w, 8);
  if (m == with) return s;
  if (s == with) return m;
  return 16;
}

// Conservative: any register field that can name PC does.
bool may_read_pc(std::uint32_t w) {
  // A data-processing immediate keeps its constant in bits 0 to 11, so the nibbles at 8 and 0 are
  // not registers there. Elsewhere all four nibbles count, even if one is part of an offset; that
  // costs a missed match, not a wrong one.
  const bool dp_imm = field(w, 25, 3) == 1;
  if (field(w, 16) == 15 || field(w, 12) == 15) return true;
  return !dp_imm && (field(w, 8) == 15 || field(w, 0) == 15);
}

// Decides whether an instruction common to both arms may run once ahead of the diamond. It must
// not depend on its own address, touch the flags or have effects that either analysis calls
// unknown. It must not write Rn: the branch tested the old value, while the arms would then work
// on the new one.
bool hoistable(std::uint32_t w, std::uint32_t rn) {
  const auto fx = liveness::instruction_effects_raw(w);
  const auto rw = program_info::insn_gpr_vfp_rw(w);
  const std::uint16_t kept = insn_bits::reg_mask(rn) | insn_bits::reg_mask(13);
  return !may_read_pc(w) && !fx.unknown && !rw.unknown && fx.flags_read == 0 && fx.flags_write == 0 &&
         (rw.gpr_write & kept) == 0 && (fx.gpr_write & kept) == 0 && field(w, 12) != 15;
}

// The single branch or fall-through target of an arm block.
std::optional<std::uint32_t> sole_successor(const ir::IrBlock& b) {
  if (b.edges.size() != 1) return std::nullopt;
  const ir::IrEdge& e = b.edges[0];
  if ((e.kind != EdgeKind::branch && e.kind != EdgeKind::fallthrough) || !e.target) return std::nullopt;
  return e.target;
}

// An arm that does not fall into the join ends in an unconditional B. Dropping it lets both arms
// be compared by pattern length alone. An arm that is nothing but the B comes out empty, which the
// caller checks.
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

// Registers are packed for kind 2 as well, so callers must look at the kind first. 0xE4D02001
// gives 0x00000200; 0xE4D22001, whose base is also its destination, gives 0x00020202.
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
  // 0xE3A0 fixes an unconditional MOV immediate without S. Rd stops at 12: a write to LR, for one,
  // would change the address that both return forms jump to.
  if ((mov >> 16) != 0xE3A0 || field(mov, 12) > 12 || (ret != kBxLr && ret != kMovPcLr)) return r;
  return {true, b.insns[0], b.insns[1]};
}

// The block list and the facts are referred to, not copied, and must outlive this object. A later
// change to the facts is seen by the next query, but the address index is built once here, so
// blocks must not be added or reordered afterwards.
BranchShapes::BranchShapes(std::span<const ir::IrBlock> blocks, const BranchShapeFacts& facts)
    : blocks_(blocks), facts_(facts) {
  for (std::size_t i = 0; i < blocks.size(); ++i) index_.emplace(blocks[i].start, i);
}

std::optional<std::size_t> BranchShapes::index_of(std::uint32_t start) const {
  auto it = index_.find(start);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const ir::IrBlock* BranchShapes::block_at(std::uint32_t start) const {
  auto i = index_of(start);
  return i ? &blocks_[*i] : nullptr;
}

// For a negative x the arm computes -((-x) >> s), which rounds toward zero; the other arm computes
// x >> s. With s = 2 and x = -7 that is -(7 >> 2) = -1, where a bare arithmetic shift gives -2.
// For x = 0x80000000 the first negation wraps to the same value and the arm yields 0x20000000, so
// the steps and their order are part of the result. The checks go from the compare and branch to
// the arms, the join and finally the arm words.
std::optional<SignedShiftDiamond> BranchShapes::match_signed_shift_diamond(std::uint32_t block_start,
                                                                          std::uint32_t cmp_word,
                                                                          std::uint32_t br_addr,
                                                                          std::uint32_t br_word) const {
  const std::uint32_t rn = field(cmp_word, 16);
  if ((cmp_word & kCmpImm0Mask) != kCmpImm0 || rn == 15) return std::nullopt;
  if (top(br_word) != kTopBge && top(br_word) != kTopBlt) return std::nullopt;
  const std::uint32_t target = branch_target(br_addr, br_word), fall = br_addr + 4;
  SignedShiftDiamond d;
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
  // Liveness must record no live flags at the join, since the CMP's flags would otherwise still
  // have a reader behind the arms. A join missing from the map counts as live.
  auto live = facts_.block_flags_live_in.find(d.join);
  if (!index_of(d.join) || has(facts_.parked_entry_blocks, d.join) || live == facts_.block_flags_live_in.end() ||
      live->second != 0)
    return std::nullopt;

  std::vector<std::uint32_t> nw = arm_words(*neg), pw = arm_words(*pos);
  if (nw.empty() || pw.empty()) return std::nullopt;
  d.first_insn = neg->insns[0];
  std::size_t skip = 0;  // instructions before the arm pattern
  // The words must be identical and unconditional, so running the instruction once in front equals
  // running it at the start of whichever arm is taken.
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
    // With shift 5, Rn = -20 and a multiplier of 3 the arm goes 20, 60, 1, -1. The multiplier may
    // not be Rd, which the RSB has just overwritten, nor Rn, which would bring its own sign into
    // the product. The bound of 15 also catches the "no match" value 16.
    const std::uint32_t rx = mul_other(a[1], rd, rd);
    const std::uint32_t sh = asr_amount(a[2], rd, rd);
    if (rx >= 15 || rx == rn || rx == rd || sh == 0 || !is_rsb0(a[3], rd, rd)) return std::nullopt;
    if (mul_other(b[0], rd, rn) != rx || b[1] != a[2]) return std::nullopt;
    d.has_mul = true;
    d.mul_reg = static_cast<std::uint8_t>(rx);
    d.shift = sh;
    return d;
  }
  if (n_len == 3 && p_len == 1) {
    const std::uint32_t sh = asr_amount(a[1], rd, rd);
    if (sh == 0 || !is_rsb0(a[2], rd, rd) || asr_amount(b[0], rd, rn) != sh) return std::nullopt;
    d.shift = sh;
    return d;
  }
  return std::nullopt;
}

bool BranchShapes::flags_dead_at(std::uint32_t block) const {
  auto live = facts_.block_flags_live_in.find(block);
  return index_of(block) && live != facts_.block_flags_live_in.end() && live->second == 0;
}

// This block is reached when the head found both bytes equal, so a zero test of either register
// answers for both. `loaded` holds guest registers and `hosts` their host registers in the same
// order.
std::optional<ZeroTestContinuation> BranchShapes::match_zero_test_continuation(std::uint32_t at,
                                                                               const std::uint32_t loaded[2],
                                                                               const std::uint32_t hosts[2]) const {
  const ir::IrBlock* b = block_at(at);
  if (!b || b->insns.size() != 2 || has(facts_.parked_entry_blocks, at)) return std::nullopt;
  const std::uint32_t cmp = b->insns[0].word, br = b->insns[1].word;
  const std::uint32_t rx = field(cmp, 16);
  if ((cmp & kCmpImm0Mask) != kCmpImm0 || top(br) != kTopBeq || (rx != loaded[0] && rx != loaded[1]))
    return std::nullopt;
  std::optional<std::uint32_t> next;
  for (const auto& e : b->edges)
    if (e.kind == EdgeKind::fallthrough && e.target) next = e.target;
  const std::uint32_t zero = branch_target(b->insns[1].address, br);
  if (!next || *next == zero || !has(facts_.swar_loop_blocks, *next)) return std::nullopt;
  for (std::uint32_t t : {zero, *next})
    if (has(facts_.parked_entry_blocks, t) || !flags_dead_at(t)) return std::nullopt;
  return ZeroTestContinuation{true, static_cast<std::uint8_t>(rx == loaded[0] ? hosts[0] : hosts[1]), zero, *next};
}

std::optional<CompareLoopPlan> BranchShapes::match_entry_compare_loop(const ir::IrBlock& b) const {
  const auto& slots = facts_.stream_slots;
  if (!facts_.compare_loop_allowed || b.start != facts_.entry || b.insns.size() != 4 || !facts_.page_table_host ||
      !slots[0] || !slots[1])
    return std::nullopt;
  const std::uint32_t l0 = classify_post_inc_byte_load(b.insns[0].word);
  const std::uint32_t l1 = classify_post_inc_byte_load(b.insns[1].word);
  if ((l0 >> 16) > 1 || (l1 >> 16) > 1) return std::nullopt;
  const std::uint32_t rt[2] = {(l0 >> 8) & 0xFF, (l1 >> 8) & 0xFF}, rn[2] = {l0 & 0xFF, l1 & 0xFF};
  // A first byte loaded into the second base would destroy that address before its load; a second
  // byte loaded into the first base would destroy the advanced pointer.
  if (rn[0] == rn[1] || rt[0] == rt[1] || rt[0] == rn[1] || rt[1] == rn[0]) return std::nullopt;
  CompareLoopPlan p;
  p.kind0 = static_cast<std::uint8_t>(l0 >> 16);
  p.kind1 = static_cast<std::uint8_t>(l1 >> 16);
  // This choice is provisional until the test below confirms both slots. With slots {2, 1} and
  // bases r1, r2, slot 0 does not hold r1, so base 0 gets slot 1 and base 1 slot 0.
  p.base0_slot = *slots[0] == rn[0] ? 0 : 1;
  p.base1_slot = 1 - p.base0_slot;
  if (*slots[p.base0_slot] != rn[0] || *slots[p.base1_slot] != rn[1]) return std::nullopt;

  // The loop's scratch registers (x9-x12, the helper's w0/w1/w12, the stream
  // registers, w3, w4) never hold a base or a byte.
  const std::uint32_t pt = *facts_.page_table_host;
  std::uint32_t host[4] = {};
  // The order fixes the meaning of host[0] to host[3]. The classifier refused PC, so these numbers
  // stay within the 15 entries of gpr_hosts.
  const std::uint32_t guest[4] = {rn[0], rn[1], rt[0], rt[1]};
  for (int k = 0; k < 4; ++k) {
    const auto h = facts_.gpr_hosts[guest[k]];
    if (!h || !(*h == 2 || (*h >= 6 && *h <= 8) || *h >= 18) || *h == pt) return std::nullopt;
    host[k] = *h;
  }
  p.pt_reg = pt;
  p.base0_host = host[0], p.base1_host = host[1], p.byte0_host = host[2], p.byte1_host = host[3];

  const std::uint32_t cmp = b.insns[2].word;
  const std::uint32_t n = field(cmp, 16), m = field(cmp, 0);
  if ((cmp & kCmpRegMask) != kCmpReg || !((n == rt[0] && m == rt[1]) || (n == rt[1] && m == rt[0])))
    return std::nullopt;
  p.cmp_n_host = n == rt[0] ? host[2] : host[3];
  p.cmp_m_host = m == rt[0] ? host[2] : host[3];

  const ir::IrInsn& br = b.insns[3];
  if (top(br.word) != kTopBne) return std::nullopt;
  p.mismatch_exit = branch_target(br.address, br.word);
  p.next_block = br.address + 4;
  for (const auto& e : b.edges)
    if (e.kind == EdgeKind::fallthrough && e.target) p.next_block = *e.target;
  // flags_dead_at also proves that both addresses are blocks in the list, which the unchecked
  // index_of dereference for the exit below relies on.
  if (p.mismatch_exit == p.next_block || !flags_dead_at(p.mismatch_exit) || !flags_dead_at(p.next_block))
    return std::nullopt;

  // The mismatch side never reads the bases as streams: their state is left only towards next_block.
  std::unordered_set<std::uint32_t> seen;
  // Depth-first walk over the blocks reachable from the mismatch exit. The seen set ends it on
  // cycles, and edges that leave the block list are not followed. One matching load from either
  // base refuses the whole plan.
  std::vector<std::uint32_t> todo = {p.mismatch_exit};
  while (!todo.empty()) {
    const std::uint32_t at = todo.back();
    todo.pop_back();
    if (!seen.insert(at).second) continue;
    const ir::IrBlock* x = block_at(at);
    if (!x) return std::nullopt;
    for (const auto& i : x->insns)
      if (auto pl = match_post_indexed_load(i.word); pl && (pl->base == rn[0] || pl->base == rn[1]))
        return std::nullopt;
    for (const auto& e : x->edges)
      if (e.target && index_of(*e.target)) todo.push_back(*e.target);
  }

  // Folded only where the exit block does not count the budget itself.
  if (!has(facts_.parked_entry_blocks, p.mismatch_exit) && !has(facts_.budget_check_blocks, p.mismatch_exit))
    p.exit = match_const_return_block(blocks_, *index_of(p.mismatch_exit));
  const std::uint32_t bytes[2] = {host[2], host[3]};
  if (auto c = match_zero_test_continuation(p.next_block, rt, bytes)) p.cont = *c;
  return p;
}

// Test the bool first, because a second member of 0 is also the number of r0.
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
  // One entry is stored per edge, not per block: a block with two edges to one target is listed
  // twice, and only_pred then fails.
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
    // Arms move only if the head is their single way in and no other fact pins them. A head that
    // was itself moved is passed over.
    bool ok = !has(shifted, b.start);
    for (std::uint32_t arm : arms) ok = ok && movable(arm) && !has(shifted, arm) && only_pred(arm, b.start);
    if (!ok) continue;
    // The negative arm is appended first. If the fall-through arm is block 1 and the taken arm
    // block 2, BGE gives 1, 2 and BLT gives 2, 1.
    for (std::uint32_t arm : arms) {
      auto i = index_of(arm);
      if (!i) platform::die("diamond arm without a block");
      shifted.insert(arm);
      moved.push_back(*i);
    }
    auto jp = preds.find(d->join);
    // The two arms may be listed in either order. A third way into the join keeps it out of
    // diamond_joins, while the arms still move.
    const bool two_arms = jp != preds.end() && jp->second.size() == 2 &&
                          ((jp->second[0] == arms[0] && jp->second[1] == arms[1]) ||
                           (jp->second[0] == arms[1] && jp->second[1] == arms[0]));
    if (movable(d->join) && !has(facts_.parked_entry_blocks, d->join) && !has(shifted, d->join) && two_arms)
      out.diamond_joins.insert(d->join);
  }

  // The compare loop's head goes on to the block after its zero test.
  bool move_cont = false;
  // The list must begin with head, zero test, loop, in that order. Taking out block 1 then makes
  // the loop follow the head directly; with any other layout the move would not achieve that.
  if (blocks_.size() > 2 && blocks_[0].start == facts_.entry && has(facts_.budget_check_blocks, facts_.entry)) {
    const auto p = match_entry_compare_loop(blocks_[0]);
    const std::uint32_t b1 = blocks_[1].start, b2 = blocks_[2].start;
    move_cont = p && p->cont.present && b1 == p->next_block && b2 == p->cont.next && !has(shifted, b1) &&
                !has(shifted, b2) && !has(facts_.parked_entry_blocks, b1) && !has(facts_.parked_entry_blocks, b2) &&
                !has(facts_.setup_entry_labels, b1) && !has(facts_.setup_entry_labels, b2);
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (!has(shifted, blocks_[i].start) && !(move_cont && i == 1)) out.order.push_back(i);
  if (move_cont) out.order.push_back(1);
  out.order.insert(out.order.end(), moved.begin(), moved.end());
  return out;
}

}  // namespace arm32_to_a64::emitter

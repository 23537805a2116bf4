// Emission of the branch-light block-end forms. Every form tests the guest
// condition once, from host NZCV when the flags are there and from x24
// otherwise, and leaves the flags where the next reader expects them: compare
// chains keep them in host NZCV, diamonds and tails (whose successors are
// checked to ignore them, or get them parked on their own path) drop them.
#include "arm32_to_a64/emitter/cond_forms.hpp"

#include "arm32_to_a64/abi.hpp"
#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/emitter/predicates.hpp"
#include "arm32_to_a64/insn_bits.hpp"
#include "arm32_to_a64/insn_effects.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

constexpr std::uint32_t kCcmpReg = 0x7A400000;  // CCMP Wn, Wm, #nzcv, cond
constexpr std::uint32_t kCcmnReg = 0x3A400000;  // CCMN Wn, Wm, #nzcv, cond
constexpr std::uint32_t kImmForm = 0x00000800;  // Wm field holds imm5
constexpr std::uint32_t kCmpWImm0 = 0x7100001F;  // CMP Wn, #0
constexpr std::uint32_t kCsneg = 0x5A800400;     // CSNEG Wd, Wn, Wm, cond
constexpr std::uint32_t kAsrImm = 0x13007C00;    // SBFM Wd, Wn, #sh, #31
constexpr std::uint32_t kMul = 0x1B007C00;       // MADD Wd, Wn, Wm, WZR
constexpr std::uint32_t kNe = 1, kPl = 5;

std::uint32_t ccmp_word(bool cmn, bool imm, std::uint32_t rn, std::uint32_t m, std::uint32_t cond,
                        std::uint32_t nzcv) {
  return (cmn ? kCcmnReg : kCcmpReg) | (imm ? kImmForm : 0) | m << 16 | cond << 12 | rn << 5 | nzcv;
}
// CNEG Wd, Wn, MI
std::uint32_t cneg_mi(std::uint32_t d, std::uint32_t n) { return kCsneg | n << 16 | kPl << 12 | n << 5 | d; }
std::uint32_t asr_imm(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { return kAsrImm | sh << 16 | n << 5 | d; }

void drop_flag_state(FnEmitter& e) {
  e.flags_in_nzcv = e.nz_in_nzcv = e.park_pending = false;
  e.cond_cache.reset();
}
void forget_caches(FnEmitter& e) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.cond_cache.reset();
}
// The base-address facts of the memory emitter; a form with two paths keeps none.
void drop_base_caches(FnEmitter& e) {
  e.last_read_addr.reset();
  e.last_write_addr.reset();
  e.last_write_gen_stamped = false;
}

bool flags_in_host_for(const FnEmitter& e, std::uint32_t cond) {
  return e.flags_in_nzcv || (e.nz_in_nzcv && is_nz_cond(cond));
}

// B.cond on a guest condition to a label in the main stream, testing x24 when
// the flags are not in host NZCV (they are parked first).
void branch_on_guest_cond(FnEmitter& e, std::uint32_t cond, LabelId label) {
  if (!flags_in_host_for(e, cond) && !(e.cond_cache && e.cond_cache->pair == cond / 2)) e.emit_park_flags();
  const std::uint32_t hw = e.emit_cond_to_hw_cc(cond).first;
  e.main_stream().push({ColdKind::BCondLabel, hw, label.index});
}

// One conditional compare of a chain: the compare at pc under cond, failing to nzcv.
void emit_ccmp(FnEmitter& e, std::uint32_t w, std::uint32_t pc, std::uint32_t cond, std::uint32_t nzcv) {
  const bool cmn = insn_bits::dp_op(w) == 11;
  const auto n = static_cast<std::uint8_t>(field(w, 16));
  if (insn_bits::bit(w, 25)) {
    const std::uint32_t imm = insn_bits::dp_imm(w);
    const std::uint8_t rn = e.reg_or_load_ro_w12(9, n, pc);
    if (imm <= 31) return e.sink(true).emit_word(ccmp_word(cmn, true, rn, imm, cond, nzcv));
    const std::uint8_t t = rn == 10 ? 11 : 10;
    emit_ops::emit_mov_w_imm32(e.sink(), t, imm);
    return e.sink(true).emit_word(ccmp_word(cmn, false, rn, t, cond, nzcv));
  }
  const auto m = static_cast<std::uint8_t>(field(w, 0));
  // Fetch order keeps either operand's cached copy from being overwritten by the other's load.
  const bool n_first = !e.plan.gpr_pins[n].pinned && e.gpr_cache[n] == 10 &&
                       (m == 15 || e.plan.gpr_pins[m].pinned || e.gpr_cache[m] != 9);
  std::uint8_t rn = 0, rm = 0;
  if (n_first) {
    rn = e.reg_or_load_ro_w12(9, n, pc);
    rm = e.reg_or_load_ro_w12(10, m, pc);
  } else {
    rm = e.reg_or_load_ro_w12(10, m, pc);
    rn = e.reg_or_load_ro_w12(9, n, pc);
  }
  e.sink(true).emit_word(ccmp_word(cmn, false, rn, rm, cond, nzcv));
}

void emit_chain(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start, std::size_t count,
                std::uint32_t cond, std::uint32_t nzcv) {
  for (std::size_t k = start; k < start + count; ++k) {
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, items[k].word);
    emit_ccmp(e, items[k].word, items[k].address, cond, nzcv);
  }
}

void translate_all(FnEmitter& e, const InsnTranslator& translate, std::span<const RunEntry> arm) {
  for (const RunEntry& r : arm) translate(e, r.word, r.address);
}

bool dead_entry(const FnEmitter& e, std::uint32_t block) {
  auto it = e.block_flags_entry.find(block);
  return it != e.block_flags_entry.end() && it->second == 0;
}

// The terminal B<cond> of a block with a fall-through edge, its target one of
// the function's blocks, under the gates every tail shares.
struct TailEnd {
  std::uint32_t y = 0, target = 0, fall = 0;
};
std::optional<TailEnd> tail_end(const FnEmitter& e, const ir::IrBlock& b, std::size_t i, std::size_t reach) {
  if (b.insns.empty() || e.cfg.block_entry_hooks || !e.near_branches || e.cond_depth != 0) return std::nullopt;
  const std::size_t last = b.insns.size() - 1;
  const ir::IrInsn& br = b.insns[last];
  if (i >= last || last - i > reach || (br.word & 0x0F000000) != 0x0A000000 || (br.word >> 28) >= 14)
    return std::nullopt;
  bool fall_edge = false;
  for (const auto& ed : b.edges) fall_edge |= ed.kind == ir::EdgeKind::fallthrough;
  const std::uint32_t target = branch_target(br.address, br.word);
  if (!fall_edge || !e.local_targets.count(target)) return std::nullopt;
  return TailEnd{br.word >> 28, target, br.address + 4};
}

}  // namespace

std::size_t try_emit_ccmp_chain(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                std::size_t end) {
  if (e.cfg.block_entry_hooks || e.cond_depth != 0 || !(e.flags_in_nzcv || e.nz_in_nzcv)) return 0;
  const std::size_t count = scan_ccmp_chain(items, start, end);
  if (count == 0) return 0;
  auto live = e.insn_flags_after.find(items[start + count - 1].address);
  if (live == e.insn_flags_after.end() || (live->second & ~liveness::kFlagZ) != 0) return 0;
  if (live->second == 0) {
    drop_flag_state(e);
    return count;
  }
  // NE fails (and so keeps Z) with Z set, EQ with Z clear: the codes coincide with A64's.
  const std::uint32_t cond = items[start].word >> 28;
  emit_chain(e, items, start, count, cond, cond == kNe ? 4 : 0);
  e.flags_in_nzcv = e.park_pending = true;
  e.nz_in_nzcv = false;
  e.cond_cache.reset();
  return count;
}

void emit_signed_shift_diamond(FnEmitter& e, const SignedShiftDiamond& d, std::uint32_t cmp_pc,
                               const InsnTranslator& translate, bool fall_into_join) {
  if (d.shared_first) translate(e, d.first_insn.word, d.first_insn.address);
  const std::uint8_t n = e.reg_or_load(9, d.src_reg, cmp_pc);
  const auto& pin = e.plan.gpr_pins[d.dst_reg];
  const std::uint8_t rd = pin.pinned ? pin.host : 11;
  if (d.has_mul) {
    const std::uint8_t x = e.reg_or_load(12, d.mul_reg, d.second_addr);
    auto s = e.sink();
    s.emit_word(kCmpWImm0 | std::uint32_t{n} << 5);
    s.emit_word(cneg_mi(10, n));
    s.emit_word(kMul | std::uint32_t{10} << 16 | std::uint32_t{x} << 5 | rd);
    s.emit_word(asr_imm(rd, rd, d.shift));
  } else {
    auto s = e.sink();
    s.emit_word(kCmpWImm0 | std::uint32_t{n} << 5);
    s.emit_word(cneg_mi(10, n));
    s.emit_word(asr_imm(rd, 10, d.shift));
  }
  e.sink().emit_word(cneg_mi(rd, rd));
  e.store_guest_reg_raw(rd, d.dst_reg);
  // The recogniser required the flags dead at the join.
  drop_flag_state(e);
  if (!fall_into_join) e.emit_goto_or_branch(d.join);
}

std::size_t try_emit_predicated_run(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                    std::size_t end, const InsnTranslator& translate) {
  if (e.cond_depth != 0) return 0;
  // Fused VCMP+VMRS points are left to the walk's VFP fusers.
  const auto run = scan_predicated_run(items, start, end, false);
  if (!run) return 0;
  const std::uint32_t c = run->cond;
  bool no_carry = true, keeps_nzcv = true;
  std::size_t last = start;
  for (std::size_t k = start; k < run->end; ++k) {
    const std::uint32_t w = items[k].word;
    if (is_transparent(w)) continue;
    last = k;
    no_carry = no_carry && !reads_carry_in(w);
    keeps_nzcv = keeps_nzcv && (literal_load_target(e.cfg, w, items[k].address) ||
                                abi::cond_body_preserves_nzcv(unconditional_form(w)));
  }
  bool keep_region = run->ended_cleanly && run->points.empty() && no_carry && keeps_nzcv;
  bool dead_after = false;
  if (run->ended_cleanly && no_carry && !e.cfg.block_entry_hooks) {
    auto it = e.insn_flags_after.find(items[last].address);
    dead_after = it != e.insn_flags_after.end() && it->second == 0;
  }
  if (dead_after && e.flags_in_nzcv && e.park_pending) {
    e.park_pending = false;  // nobody reads them again
    keep_region = false;
  }
  // Every path that skips to the label must find the guest flags in x24.
  e.emit_park_flags();
  const LabelId skip = e.builder.new_label();
  branch_on_guest_cond(e, c ^ 1, skip);
  if (!keep_region) e.flags_in_nzcv = e.nz_in_nzcv = false;
  forget_caches(e);
  drop_base_caches(e);
  ++e.cond_depth;
  std::size_t point = 0;
  for (std::size_t k = start; k < run->end; ++k) {
    const std::uint32_t w = items[k].word;
    if (is_transparent(w)) continue;
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, w);
    const bool at_point = point < run->points.size() && run->points[point].index == k;
    if (!at_point) {
      translate(e, unconditional_form(w), items[k].address);
      continue;
    }
    ++point;
    if (dead_after) {
      // Only the re-test reads these flags: no park.
      --e.cond_depth;
      translate(e, unconditional_form(w), items[k].address);
      ++e.cond_depth;
      e.park_pending = false;
    } else {
      translate(e, unconditional_form(w), items[k].address);
      e.emit_park_flags();
    }
    branch_on_guest_cond(e, c ^ 1, skip);
    e.flags_in_nzcv = e.nz_in_nzcv = false;
    forget_caches(e);
  }
  --e.cond_depth;
  e.emit_park_flags();
  const bool nzcv_kept = keep_region && e.flags_in_nzcv;
  e.sink().emit_sink_park_then_bind(skip);
  e.flags_in_nzcv = nzcv_kept;
  e.nz_in_nzcv = e.park_pending = false;
  forget_caches(e);
  drop_base_caches(e);
  return run->end - start;
}

std::size_t try_emit_cond_diamond(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                  std::size_t end, const InsnTranslator& translate) {
  if (e.cfg.block_entry_hooks || e.cond_depth != 0) return 0;
  const auto d = scan_cond_diamond(items, start, end, e.insn_flags_after);
  if (!d) return 0;
  const LabelId else_label = e.builder.new_label(), join = e.builder.new_label();
  // The flags are dead after the diamond: no need to park them for later readers.
  if (flags_in_host_for(e, d->cond ^ 1)) e.park_pending = false;
  branch_on_guest_cond(e, d->cond ^ 1, else_label);
  drop_flag_state(e);
  forget_caches(e);
  drop_base_caches(e);
  ++e.cond_depth;
  translate_all(e, translate, d->then_arm);
  e.sink().emit_sink_park_then_b(join);
  e.sink().emit_sink_park_then_bind(else_label);
  drop_base_caches(e);
  forget_caches(e);
  translate_all(e, translate, d->else_arm);
  --e.cond_depth;
  e.sink().emit_sink_park_then_bind(join);
  forget_caches(e);
  drop_base_caches(e);
  return d->end - start;
}

bool try_emit_short_tail(FnEmitter& e, const ir::IrBlock& b, std::size_t i, const InsnTranslator& translate) {
  const auto end = tail_end(e, b, i, 6);
  if (!end) return false;
  const std::size_t last = b.insns.size() - 1;
  const auto t = scan_short_tail(b.insns, i, last, end->y);
  if (!t || (t->taken.size() == 1 && t->fall.empty() && !t->any_not_cheap && e.flags_in_nzcv)) return false;
  const bool has_map = !e.block_flags_entry.empty();
  const bool dead_fall = has_map && dead_entry(e, end->fall), dead_target = has_map && dead_entry(e, end->target);
  const bool taken = !t->taken.empty();

  // Where the flags are parked: before the branch, on the path right after it, at L, or not at all.
  enum class Park { None, Before, AfterBranch, AtL } park = Park::None;
  if (e.park_pending) {
    const bool after_dead = taken ? dead_fall && !dead_target : dead_target && !dead_fall;
    if (taken && !t->fall.empty() && !dead_fall) {
      park = dead_target ? Park::AtL : Park::Before;
    } else if (after_dead) {
      park = Park::AfterBranch;
    } else if (!(dead_fall && dead_target)) {
      park = Park::Before;
    }
  }
  if (park != Park::None && !flags_in_host_for(e, taken ? end->y ^ 1 : end->y)) park = Park::Before;
  if (park == Park::Before) e.emit_park_flags();
  e.park_pending = false;  // parked, parked on the path that reads them, or dead on both
  const LabelId l = e.builder.new_label();
  const LabelId target_label = e.branch_target_label(end->target);
  branch_on_guest_cond(e, taken ? end->y ^ 1 : end->y, taken ? l : target_label);
  auto park_here = [&] {
    e.main_stream().emit_word(emit_ops::mrs_x24_nzcv_word());
    e.x24_flags_used = true;
  };
  if (park == Park::AfterBranch) park_here();
  drop_flag_state(e);
  forget_caches(e);
  drop_base_caches(e);
  auto run = [&](const std::vector<TailEntry>& arm) {
    ++e.cond_depth;
    for (const TailEntry& te : arm) translate(e, te.word, te.address);
    --e.cond_depth;
  };
  if (taken) {
    run(t->taken);
    e.sink().emit_sink_park_then_b(target_label);
    e.sink().emit_sink_park_then_bind(l);
    drop_flag_state(e);
    forget_caches(e);
    drop_base_caches(e);
    if (park == Park::AtL) park_here();
  }
  run(t->fall);
  drop_base_caches(e);
  e.emit_goto_or_branch(end->fall);
  return true;
}

bool try_emit_chain_tail(FnEmitter& e, const ir::IrBlock& b, std::size_t i) {
  const auto end = tail_end(e, b, i, 32);
  if (!end) return false;
  const std::size_t last = b.insns.size() - 1;
  const std::uint32_t x = b.insns[i].word >> 28;
  if (x >= 14 || !flags_in_host_for(e, x)) return false;
  const auto pair = known_flags_pair(x, end->y, has_preceding_compare(b.insns, i));
  const auto entries = scan_long_tail(b.insns, i, last, x);
  if (!pair || !entries || !long_tail_is_chain(*entries, x, end->y)) return false;
  if (!dead_entry(e, end->fall) || !dead_entry(e, end->target)) return false;
  // Transparent words between the compares were skipped by the scan.
  const std::uint32_t nzcv = entries->size() == 1 ? pair->first : x == kNe ? 4 : 0;
  for (const RunEntry& r : *entries) {
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, r.word);
    emit_ccmp(e, r.word, r.address, x, nzcv);
  }
  e.main_stream().push({ColdKind::BCondLabel, end->y, e.branch_target_label(end->target).index});
  drop_flag_state(e);
  forget_caches(e);
  e.emit_goto_or_branch(end->fall);
  return true;
}

}  // namespace arm32_to_a64::emitter

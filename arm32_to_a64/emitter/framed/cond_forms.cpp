// Emission of the branch-light block-end forms. Every form tests the guest
// condition once, from host NZCV when the flags are there and from x24
// otherwise, and leaves the flags where the next reader expects them: compare
// chains keep them in host NZCV, diamonds and tails (whose successors are
// checked to ignore them, or get them parked on their own path) drop them.
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/no_park.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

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
constexpr std::uint32_t kLdrW9X21 = 0xB94002A9;  // LDR W9, [X21, #4n] (n at bit 10)
constexpr std::uint32_t kTstSign = 0x7201001F;   // TST Wn, #0x80000000
constexpr std::uint32_t kSubW4One = 0x51000484;  // SUB W4, W4, #1
constexpr std::uint32_t kSubsW4Two = 0x71000884;  // SUBS W4, W4, #2
constexpr std::uint32_t kAddW4Two = 0x11000884;   // ADD W4, W4, #2
constexpr std::uint32_t kLo = 3;
constexpr std::uint32_t kNe = 1, kPl = 5;

std::uint32_t ccmp_word(bool cmn, bool imm, std::uint32_t rn, std::uint32_t m, std::uint32_t cond,
                        std::uint32_t nzcv) {
  return (cmn ? kCcmnReg : kCcmpReg) | (imm ? kImmForm : 0) | m << 16 | cond << 12 | rn << 5 | nzcv;
}
// CNEG Wd, Wn, MI
std::uint32_t cneg_mi(std::uint32_t d, std::uint32_t n) { return kCsneg | n << 16 | kPl << 12 | n << 5 | d; }
std::uint32_t asr_imm(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { return kAsrImm | sh << 16 | n << 5 | d; }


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

// A VCMP+VMRS pair of a predicated run: the compare's result becomes the
// guest flags in host NZCV and in x24, where the run's skip paths find them.
// Its mode check holds on this path only. The VFP fusers need the flags tracked lazily.
// The old flags need no park where the FPSCR copy of the new ones is dead too.
void emit_run_vcmp(FnEmitter& e, std::uint32_t word, std::uint32_t pc, std::uint32_t vmrs_pc, bool dead_after) {
  const bool checked = e.vfp_state.fpscr_mode_checked;
  if (dead_after) --e.cond_depth;
  vfp::emit_fused_vcmp_vmrs(e, unconditional_form(word), pc, e.dead_vmrs_flags.count(vmrs_pc) != 0);
  if (dead_after) ++e.cond_depth;
  e.emit_park_flags();
  e.vfp_state.fpscr_mode_checked = e.vfp_state.fpscr_mode_checked && checked;
}

bool fused_vcmp_ok(const FnEmitter& e) { return e.cfg.vfp_mode != 0 && e.cfg.lazy_flags && e.flags_tracked; }

// Where a block copy starts: VLDMIA, LDMIA (unconditional forms).
constexpr bool is_copy_start(std::uint32_t w) {
  return (w & 0xFF900E00) == 0xEC900A00 || (w & 0xFFD00000) == 0xE8900000;
}

// The fusers' offer at words[k], members below end: the block copy at an
// LDMIA or VLDMIA of a function that loads and stores, then, with
// mem_runs, the memory run. Returns the words consumed.
std::size_t offer_run_fusers(const FnEmitter& e, const RunFusers& f, std::span<const ir::IrInsn> words,
                             std::size_t k, std::size_t end, bool in_run, bool mem_runs) {
  if (k + 1 >= end) return 0;
  if (f.block_copy && e.plan.has_guest_loads && e.plan.has_guest_stores && is_copy_start(words[k].word))
    if (const std::size_t n = f.block_copy(words, k, end, in_run)) return n;
  return mem_runs && f.mem_run && e.has_guest_memory ? f.mem_run(words, k, end) : 0;
}

// The list with its real members in [from, to) in unconditional form, the
// only form the fusers match; the rest keeps its conditions, so that what
// they find live after a member holds whichever way the later tests go.
std::vector<ir::IrInsn> unconditional_members(std::span<const ir::IrInsn> items, std::size_t from, std::size_t to) {
  std::vector<ir::IrInsn> v(items.begin(), items.end());
  for (std::size_t k = from; k < to; ++k)
    if (!is_transparent(v[k].word)) v[k].word = unconditional_form(v[k].word);
  return v;
}

// An arm inside its conditional region: each member offered to the fusers
// first, the rest one by one.
void emit_arm(FnEmitter& e, const WordTranslator& translate, const RunFusers& fusers,
              std::span<const ir::IrInsn> arm) {
  for (std::size_t k = 0; k < arm.size();) {
    std::size_t n = offer_run_fusers(e, fusers, arm, k, arm.size(), true, true);
    if (n == 0) {
      translate(e, arm[k].word, arm[k].address);
      n = 1;
    }
    k += n;
  }
}

std::vector<ir::IrInsn> arm_words(std::span<const RunEntry> arm) {
  std::vector<ir::IrInsn> v;
  for (const RunEntry& r : arm) v.push_back({r.address, r.word});
  return v;
}
std::vector<ir::IrInsn> arm_words(std::span<const TailEntry> arm) {
  std::vector<ir::IrInsn> v;
  for (const TailEntry& t : arm) v.push_back({t.address, t.word});
  return v;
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

// A member that sets the flags where the long tail re-tests its condition.
struct TailPoint {
  std::size_t entry;  // index into the entries
  bool writes_all;
  bool compare;  // unconditional form is CMP or SUBS
  bool fused;    // VCMP at entry, VMRS APSR_nzcv at the next
  std::size_t last() const { return fused ? entry + 1 : entry; }
};

// No local branch but the arms' goes to the join (the others would take the
// out-of-line way in that still pays).
bool joined_by_arms_only(const FnEmitter& e, const SignedShiftDiamond& d) {
  auto p = e.preds.find(d.join);
  if (d.join == e.func.entry || p == e.preds.end() || p->second.size() != 2) return false;
  const auto& l = p->second;
  return (l[0] == d.neg_arm && l[1] == d.nonneg_arm) || (l[0] == d.nonneg_arm && l[1] == d.neg_arm);
}

// The long tail's entry k, between its flag points, offered to the block
// copy outside any conditional region (the tail raises none), members up to
// the next flag point. The block's list keeps its conditions past that
// point, so the registers found live there are those a failed re-test
// leaves. Returns the entries consumed.
std::size_t offer_tail_copy(FnEmitter& e, const RunFusers& fusers, const ir::IrBlock& b,
                            std::span<const RunEntry> entries, std::size_t k, std::span<const TailPoint> points,
                            std::size_t next_point) {
  const std::size_t segment_end = next_point < points.size() ? points[next_point].entry : entries.size();
  if (!fusers.block_copy || k + 1 >= segment_end || !is_copy_start(entries[k].word)) return 0;
  const std::size_t from = entries[k].index, to = entries[segment_end - 1].index + 1;
  const std::vector<ir::IrInsn> words = unconditional_members(b.insns, from, to);
  const std::size_t n = offer_run_fusers(e, fusers, words, from, to, false, false);
  // Fused words are contiguous and none is transparent: one entry each.
  std::size_t used = 0;
  while (k + used < segment_end && entries[k + used].index < from + n) {
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, b.insns[entries[k + used].index].word);
    ++used;
  }
  return used;
}

}  // namespace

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

bool dead_entry(const FnEmitter& e, std::uint32_t block) {
  auto it = e.block_flags_entry.find(block);
  return it != e.block_flags_entry.end() && it->second == 0;
}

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
                               const WordTranslator& translate, bool fall_into_join, bool charge_arm,
                               bool charge_join) {
  if (charge_arm) {
    e.emit_park_flags();
    e.flags_in_nzcv = e.nz_in_nzcv = false;
    e.cond_cache.reset();
    const LabelId out = e.builder.new_label();
    ColdBuf& cold = e.cold_stream();
    if (charge_join) {
      e.sink().emit_word(kSubsW4Two);
      emit_ops::emit_branch_cond_far(e.main_stream(), e.builder, e.near_branches, kLo, out);
      cold.push({ColdKind::BindLabel, out.index});
      cold.emit_word(kAddW4Two);
    } else {
      emit_ops::emit_cbz_far(e.main_stream(), e.builder, e.near_branches, 0, 4, out);
      e.sink().emit_word(kSubW4One);
      cold.push({ColdKind::BindLabel, out.index});
    }
    // The arm the guest takes, entered at its label, which stops on the budget.
    const auto& pin = e.plan.gpr_pins[d.src_reg];
    const std::uint32_t n = pin.pinned ? pin.host : 9;
    if (!pin.pinned) cold.emit_word(kLdrW9X21 | std::uint32_t{d.src_reg} << 10);
    cold.emit_word(kTstSign | n << 5);
    emit_ops::emit_branch_cond_far(cold, e.builder, e.near_branches, kNe, e.branch_target_label(d.neg_arm));
    cold.push({ColdKind::BLabel, e.branch_target_label(d.nonneg_arm).index});
  }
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
  if (charge_join) e.fall_in_paid = d.join;
  if (!fall_into_join) e.emit_goto_or_branch(d.join);
}

std::size_t try_emit_predicated_run(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                    std::size_t end, const WordTranslator& translate, const RunFusers& fusers) {
  if (e.cond_depth != 0) return 0;
  const auto run = scan_predicated_run(items, start, end, fused_vcmp_ok(e));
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
  // A region that keeps host NZCV offers nothing to the fusers, which may not keep it.
  const std::vector<ir::IrInsn> words =
      keep_region ? std::vector<ir::IrInsn>{} : unconditional_members(items, start, run->end);
  std::size_t point = 0;
  for (std::size_t k = start; k < run->end; ++k) {
    const std::uint32_t w = items[k].word;
    if (is_transparent(w)) continue;
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, w);
    const bool at_point = point < run->points.size() && run->points[point].index == k;
    const bool trailing = run->trailing_fused == k;
    if (trailing || (at_point && run->points[point].fused_vcmp)) {
      const std::size_t vmrs = next_real(items, k + 1, run->end);
      e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, items[vmrs].word);
      emit_run_vcmp(e, items[k].word, items[k].address, items[vmrs].address, dead_after);
      k = vmrs;
      if (trailing) continue;
      ++point;
      branch_on_guest_cond(e, c ^ 1, skip);
      e.flags_in_nzcv = e.nz_in_nzcv = false;
      forget_caches(e);
      continue;
    }
    if (!at_point) {
      // The fusers stay inside the segment: up to the next re-test or the trailing pair.
      std::size_t segment_end = point < run->points.size() ? run->points[point].index : run->end;
      if (run->trailing_fused) segment_end = std::min(segment_end, *run->trailing_fused);
      const std::size_t n = words.empty() ? 0 : offer_run_fusers(e, fusers, words, k, segment_end, true, true);
      if (n == 0) {
        translate(e, unconditional_form(w), items[k].address);
        continue;
      }
      for (std::size_t j = k + 1; j < k + n; ++j) e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, items[j].word);
      k += n - 1;
      continue;
    }
    if (dead_after) {
      // Only the re-test reads these flags: no park, and N and Z are all it reads.
      if (e.cfg.lazy_flags && !run->points[point].writes_all_nzcv && is_no_park_setter(w))
        e.no_park_pcs.insert(items[k].address);
      --e.cond_depth;
      translate(e, unconditional_form(w), items[k].address);
      ++e.cond_depth;
      e.park_pending = false;
    } else {
      translate(e, unconditional_form(w), items[k].address);
      e.emit_park_flags();
    }
    ++point;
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
                                  std::size_t end, const WordTranslator& translate, const RunFusers& fusers) {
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
  emit_arm(e, translate, fusers, arm_words(d->then_arm));
  e.sink().emit_sink_park_then_b(join);
  e.sink().emit_sink_park_then_bind(else_label);
  drop_base_caches(e);
  forget_caches(e);
  emit_arm(e, translate, fusers, arm_words(d->else_arm));
  --e.cond_depth;
  e.sink().emit_sink_park_then_bind(join);
  forget_caches(e);
  drop_base_caches(e);
  return d->end - start;
}

bool try_emit_short_tail(FnEmitter& e, const ir::IrBlock& b, std::size_t i, const WordTranslator& translate,
                         const RunFusers& fusers) {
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
    emit_arm(e, translate, fusers, arm_words(arm));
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

bool try_emit_long_tail(FnEmitter& e, const ir::IrBlock& b, std::size_t i, const WordTranslator& translate,
                        const RunFusers& fusers) {
  if (try_emit_chain_tail(e, b, i)) return true;
  const auto end = tail_end(e, b, i, 32);
  if (!end) return false;
  const std::size_t last = b.insns.size() - 1;
  const std::uint32_t x = b.insns[i].word >> 28, y = end->y;
  if (x >= 14) return false;
  const auto pair = known_flags_pair(x, y, has_preceding_compare(b.insns, i));
  const auto entries = scan_long_tail(b.insns, i, last, x);
  if (!pair || !entries) return false;
  const bool y_known = y == x || y == (x ^ 1);
  std::vector<TailPoint> points;
  for (std::size_t k = 0; k < entries->size(); ++k) {
    const std::uint32_t w = (*entries)[k].word;
    bool dbl = false;
    if (fused_vcmp_ok(e) && is_vcmp_regs(w, &dbl) && k + 1 < entries->size() &&
        is_vmrs_nzcv((*entries)[k + 1].word)) {
      points.push_back({k++, true, false, true});
      continue;
    }
    if (is_vmrs_nzcv(w)) return false;
    if (!writes_guest_flags(w)) continue;
    const std::uint8_t fw = liveness::instruction_effects_raw(w).flags_write;
    if ((fw & 3) != 3) return false;
    points.push_back({k, fw == liveness::kFlagsAll, is_compare_like(w), false});
  }
  if (points.empty()) return false;
  const bool ends_run = points.back().last() + 1 == entries->size();
  if (!y_known && !ends_run) return false;
  for (const TailPoint& p : points) {
    const bool retested = &p != &points.back() || !ends_run;
    if (retested) {
      if (!p.writes_all && !is_nz_cond(x)) return false;
      // Once X fails after this point, Y must still be known, and known the same.
      const auto after = known_flags_pair(x, y, p.compare);
      if (!after || after->second != pair->second) return false;
    } else if (!p.writes_all && !is_nz_cond(y)) {
      return false;
    }
  }
  const bool y_true = pair->second;
  const std::uint32_t skip_succ = y_true ? end->target : end->fall, run_succ = y_true ? end->fall : end->target;
  const bool self_loop = i == 0 && points.size() == 1 && points[0].writes_all && !points[0].fused && ends_run &&
                         y == x && end->target == b.start && !e.last_read_addr && !e.last_write_addr;
  const bool dead_skip = dead_entry(e, skip_succ), dead_run = dead_entry(e, run_succ);
  bool all_full = true;
  for (const TailPoint& p : points) all_full = all_full && p.writes_all;
  // Flags that no successor reads and that every point rewrites whole need no park.
  const bool drop_parks = dead_skip && dead_run && all_full;
  // C and V nobody reads past the tail: its logical setters keep the host test's flags.
  const auto cv_live = [&](std::uint32_t block) {
    auto it = e.block_flags_entry.find(block);
    return it == e.block_flags_entry.end() || (it->second & (liveness::kFlagC | liveness::kFlagV)) != 0;
  };
  if (e.cfg.lazy_flags && !cv_live(end->fall) && !cv_live(end->target))
    for (const TailPoint& p : points) {
      const RunEntry& r = (*entries)[p.entry];
      if (!p.fused && !p.writes_all && is_no_park_setter(r.word)) e.no_park_pcs.insert(r.address);
    }

  const LabelId skip = e.branch_target_label(skip_succ);
  if (drop_parks) {
    e.park_pending = false;
  } else {
    e.emit_park_flags();
  }
  branch_on_guest_cond(e, x ^ 1, skip);
  forget_caches(e);
  drop_base_caches(e);
  const LabelId loop = e.builder.new_label();
  if (self_loop) e.main_stream().push({ColdKind::BindLabel, loop.index});
  std::size_t next_point = 0;
  for (std::size_t k = 0; k < entries->size(); ++k) {
    const RunEntry& r = (*entries)[k];
    e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, b.insns[r.index].word);
    const bool at_point = next_point < points.size() && points[next_point].entry == k;
    if (at_point && points[next_point].fused) {
      emit_run_vcmp(e, r.word, r.address, (*entries)[points[next_point].last()].address, false);
      k = points[next_point].last();
      e.shift_safe_regs = advance_reg_mask(e.shift_safe_regs, b.insns[(*entries)[k].index].word);
    } else if (const std::size_t n = at_point ? 0 : offer_tail_copy(e, fusers, b, *entries, k, points, next_point)) {
      k += n - 1;
      continue;
    } else {
      translate(e, r.word, r.address);
    }
    if (!at_point) continue;
    ++next_point;
    if (next_point == points.size() && ends_run) break;
    if (drop_parks) {
      e.park_pending = false;
    } else {
      e.emit_park_flags();
    }
    branch_on_guest_cond(e, x ^ 1, skip);
    forget_caches(e);
  }

  if (self_loop) {
    // B.cond Y ^ 1 leaves; the back edge charges one unit and stops at the block limit.
    const bool live_fall = !dead_entry(e, end->fall);
    const bool live_head = !dead_entry(e, b.start);
    const LabelId leave = live_fall ? e.builder.new_label() : e.branch_target_label(end->fall);
    if (!live_fall) e.park_pending = false;
    if (!e.flags_in_nzcv) e.restore_parked_flags();
    ColdBuf& m = e.main_stream();
    m.push({ColdKind::BCondLabel, y ^ 1, leave.index});
    // The block-limit stub after the walk saves the flags left in NZCV.
    e.budget_loop_blocks.insert(b.start);
    m.push({ColdKind::CbzLabel, 0, pack(4, e.blim_hw_label(b.start).index)});
    m.emit_word(kSubW4One);
    if (live_head) m.emit_word(emit_ops::mrs_x24_nzcv_word());
    m.push({ColdKind::BLabel, loop.index});
    if (live_fall) {
      m.push({ColdKind::BindLabel, leave.index});
      m.emit_word(emit_ops::mrs_x24_nzcv_word());
      m.push({ColdKind::BLabel, e.branch_target_label(end->fall).index});
    }
    e.x24_flags_used = true;
    drop_flag_state(e);
    forget_caches(e);
    drop_base_caches(e);
    return true;
  }
  if (!ends_run) {
    // Every re-test of X passed: the branch outcome is known.
    drop_flag_state(e);
    forget_caches(e);
    e.emit_goto_or_branch(run_succ);
    return true;
  }
  if (!dead_entry(e, end->fall) || !dead_entry(e, end->target)) e.emit_park_flags();
  e.park_pending = false;
  branch_on_guest_cond(e, y, e.branch_target_label(end->target));
  drop_flag_state(e);
  forget_caches(e);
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

FormStep offer_block_end_forms(FnEmitter& e, const ir::IrBlock& b, std::size_t i, const WordTranslator& translate,
                               const RunFusers& fusers) {
  if (i >= b.insns.size() || e.cond_depth != 0) return {};
  const std::size_t last = b.insns.size() - 1;
  const std::uint32_t c = b.insns[i].word >> 28;
  if (i + 1 == last && !e.cfg.block_entry_hooks && e.near_branches) {
    const ir::IrInsn &cmp = b.insns[i], &br = b.insns[last];
    const std::uint32_t top = br.word >> 24;
    if ((cmp.word & 0xFFF0FFFF) == 0xE3500000 && (top == 0xAA || top == 0xBA)) {
      BranchShapeFacts facts;
      facts.entry = e.func.entry;
      facts.block_flags_live_in.insert(e.block_flags_entry.begin(), e.block_flags_entry.end());
      const BranchShapes shapes(e.func.blocks, facts);
      if (const auto d = shapes.match_signed_shift_diamond(b.start, cmp.word, br.address, br.word)) {
        // The arms' budget is paid here only where their entries would pay it;
        // a counted join that only the arms reach, entered by falling in, is paid with them.
        const bool charge = e.budget_check_blocks.count(d->neg_arm) || e.budget_check_blocks.count(d->nonneg_arm);
        const bool charge_join = charge && e.budget_check_blocks.count(d->join) && e.next_block_valid &&
                                 e.next_block_start == d->join && joined_by_arms_only(e, *d);
        emit_signed_shift_diamond(e, *d, cmp.address, translate, false, charge, charge_join);
        return {2, true};
      }
    }
  }
  if (c >= 14) return {};
  if (try_emit_long_tail(e, b, i, translate, fusers)) return {last + 1 - i, true};
  if (c <= 1) {
    if (const std::size_t n = try_emit_ccmp_chain(e, b.insns, i, last + 1)) return {n, false};
  }
  if (try_emit_short_tail(e, b, i, translate, fusers)) return {last + 1 - i, true};
  if (i + 1 < b.insns.size()) {
    if (const std::size_t n = try_emit_cond_diamond(e, b.insns, i, b.insns.size(), translate, fusers))
      return {n, false};
    if (const std::size_t n = try_emit_predicated_run(e, b.insns, i, b.insns.size(), translate, fusers))
      return {n, false};
  }
  return {};
}

}  // namespace arm32_to_a64::emitter

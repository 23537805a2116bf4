// Push pairs. The frame [SP - total, SP) holds the VFP list at its bottom and
// the core list above it, both ascending, exactly as the two instructions
// one after the other leave it; x12 addresses its bottom.
#include "arm32_to_a64/emitter/fusion/fuse_push_pop.hpp"

#include <bit>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_replay.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using insn_bits::bit;
using insn_bits::field;

// | form               | (word & mask) == value  |
constexpr std::uint32_t kPushMask = 0xFFFF0000, kPush = 0xE92D0000;  // STMDB SP!, {list}
constexpr std::uint32_t kVstackMask = 0xFFBF0E00;
constexpr std::uint32_t kVpush = 0xED2D0A00;  // VSTMDB SP!, {list}
constexpr std::uint32_t kVpop = 0xECBD0A00;   // VLDMIA SP!, {list}
constexpr std::uint32_t kPop = 0xE8BD0000;                            // LDMIA SP!, {list}
constexpr std::uint32_t kSpImmMask = 0xFFFFF000;
constexpr std::uint32_t kSubSp = 0xE24DD000, kAddSp = 0xE28DD000;  // SUB/ADD SP, SP, #imm
constexpr std::uint16_t kSp = 1u << 13, kPc = 1u << 15, kSpPc = kSp | kPc;
constexpr std::uint32_t kOpMov = 13, kOpMvn = 15;

constexpr std::uint8_t kFile = ops::kGuestStateReg;
constexpr std::uint8_t kVfp = ops::kVfpStateReg;
constexpr std::uint8_t kList = 10;  // x10: the VFP list in the guest file
constexpr std::uint8_t kAddr = 12;  // x12: host address of the frame's bottom
constexpr std::uint8_t kNewSp = 14;

constexpr std::uint32_t kCondHi = 8;
constexpr std::uint32_t kLslX0X0 = 0xD3607C00;  // LSL X0, X0, #32
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;  // LSL X0, X9, #32
constexpr std::uint32_t kOrrX0One = 0xB2400000;  // ORR X0, X0, #1 (continue)

std::uint32_t total_bytes(std::uint32_t core_word, VfpStackRange v) {
  return 4 * (static_cast<std::uint32_t>(std::popcount(core_word & 0xFFFF)) + v.count);
}

// The first index of from .. from + n - 1 (below end) whose word is not
// stack-neutral; from + n when all are.
std::size_t past_stack_neutral(std::span<const ir::IrInsn> insns, std::size_t from, std::size_t n, std::size_t end) {
  std::size_t s = from;
  while (s < from + n && s < end && is_stack_neutral(insns[s].word)) ++s;
  return s;
}

// The bytes of SUB SP, SP, #imm at index s (below end), 1 to 4095.
std::optional<std::uint32_t> sub_sp_imm(std::span<const ir::IrInsn> insns, std::size_t s, std::size_t end) {
  if (s >= end || (insns[s].word & kSpImmMask) != kSubSp) return std::nullopt;
  const std::uint32_t imm = insn_bits::dp_imm(insns[s].word);
  if (imm == 0 || imm > 4095) return std::nullopt;
  return imm;
}

// The moves go through s0, s1, q0 and q1, which hold the write-TLB keys and
// pages. Loops with block transfers get no slots, so none is live here.
void no_live_wtlb_keys(const MemoryEmitter& mem) {
  if (mem.wtlb_slot_mask) platform::die("internal error: a push or pop pair where write-TLB keys are live");
}

// The cache a push leaves holding SP: the write cache, the read cache, or none.
enum class PushSeed { None, Write, Read };

// One pair: the frame's registers, and which way they move.
class StackPair {
 public:
  // adj: the SUB SP after a push or the ADD SP before a pop taken with the pair.
  StackPair(FnEmitter& e, MemoryEmitter& mem, const ir::IrInsn& core, const ir::IrInsn& vfp, VfpStackRange v,
            bool load, std::uint32_t adj)
      : e_(e), mem_(mem), core_insn_(core), vfp_insn_(vfp), v_(v), load_(load), adj_(adj) {
    for (std::uint8_t r = 0; r < 16; ++r)
      if (bit(core.word, r)) core_.push_back(r);
  }
  void emit_push(PushSeed seed);
  void emit_pop(bool returning);

 private:
  std::uint32_t vfp_bytes() const { return 4 * v_.count; }
  std::uint32_t core_bytes() const { return 4 * static_cast<std::uint32_t>(core_.size()); }
  std::uint32_t total() const { return vfp_bytes() + core_bytes(); }
  bool s_pinned(std::uint32_t s) const { return e_.plan.vfp_pins[s].pinned; }
  const planner::Pin& pin(std::uint8_t r) const { return e_.plan.gpr_pins[r]; }
  std::uint32_t vfp_mask() const { return v_.count == 32 ? ~0u : ((1u << v_.count) - 1) << v_.first; }
  bool unpinned_s_run(std::uint32_t m, std::uint32_t n) const;
  bool unpinned_core_run(std::size_t k, std::uint32_t n) const;
  void move_vfp();
  void move_core();
  void move_s_pair(std::uint32_t m);
  void move_s_single(std::uint32_t m);
  void move_core_pair(std::size_t k);
  void move_core_single(std::size_t k);
  void emit_push_slow_path(LabelId slow, LabelId join, bool mark_w17);
  void emit_pop_slow_path(LabelId slow, LabelId join, std::uint8_t start, std::optional<LabelId> ret, bool hit);
  struct PopHit {
    std::uint8_t host, page;
    std::int32_t offset;
  };
  std::optional<PopHit> pop_hit() const;

  FnEmitter& e_;
  MemoryEmitter& mem_;
  const ir::IrInsn &core_insn_, &vfp_insn_;
  VfpStackRange v_;
  bool load_;
  std::uint32_t adj_;
  std::vector<std::uint8_t> core_;
  // The frame's bottom is at [host_, #base_].
  std::uint8_t host_ = kAddr;
  std::uint32_t base_ = 0;
};

bool StackPair::unpinned_s_run(std::uint32_t m, std::uint32_t n) const {
  if (m % 4 != 0 || m + n > v_.count) return false;
  for (std::uint32_t k = 0; k < n; ++k)
    if (s_pinned(v_.first + m + k)) return false;
  return true;
}

bool StackPair::unpinned_core_run(std::size_t k, std::uint32_t n) const {
  if (k + n > core_.size()) return false;
  for (std::uint32_t j = 0; j < n; ++j)
    if (core_[k + j] != core_[k] + j || core_[k + j] == 15 || pin(core_[k + j]).pinned) return false;
  return true;
}

// Pinned S registers move straight to or from their V register, the others through s0/s1.
void StackPair::move_s_pair(std::uint32_t m) {
  auto s = e_.sink();
  const std::uint32_t o = base_ + 4 * m, p = v_.first + m, q = p + 1;
  const bool up = !s_pinned(p), uq = !s_pinned(q);
  if (load_) {
    const std::uint8_t a = up ? 0 : e_.plan.vfp_pins[p].host, b = uq ? 1 : e_.plan.vfp_pins[q].host;
    ops::emit_ldp_s(s, a, b, host_, o);
    if (up && uq) return ops::emit_stp_s(s, 0, 1, kVfp, sreg_slot(p));
    if (up) ops::emit_str_s_uimm(s, 0, kVfp, sreg_slot(p));
    if (uq) ops::emit_str_s_uimm(s, 1, kVfp, sreg_slot(q));
    return;
  }
  std::uint8_t a = 0, b = 1;
  if (up && uq) {
    ops::emit_ldp_s(s, 0, 1, kVfp, sreg_slot(p));
  } else {
    a = e_.vfp_or_load(0, static_cast<std::uint8_t>(p));
    b = e_.vfp_or_load(1, static_cast<std::uint8_t>(q));
  }
  ops::emit_stp_s(s, a, b, host_, o);
}

void StackPair::move_s_single(std::uint32_t m) {
  auto s = e_.sink();
  const std::uint32_t o = base_ + 4 * m, p = v_.first + m;
  if (!load_) return ops::emit_str_s_uimm(s, e_.vfp_or_load(0, static_cast<std::uint8_t>(p)), host_, o);
  const std::uint8_t a = s_pinned(p) ? e_.plan.vfp_pins[p].host : 0;
  ops::emit_ldr_s_uimm(s, a, host_, o);
  if (!s_pinned(p)) ops::emit_str_s_uimm(s, 0, kVfp, sreg_slot(p));
}

void StackPair::move_vfp() {
  auto s = e_.sink();
  const bool quads = v_.count >= 4 && any_unpinned_s_quad(e_.plan, v_.first, v_.count);
  if (quads) ops::emit_add_x_imm(s, kList, kVfp, sreg_slot(v_.first));
  const std::uint8_t from = load_ ? host_ : kList, to = load_ ? kList : host_;
  for (std::uint32_t m = 0; m < v_.count;) {
    const std::uint32_t o = base_ + 4 * m, at_from = load_ ? o : 4 * m, at_to = load_ ? 4 * m : o;
    if (quads && unpinned_s_run(m, 8) && o % 16 == 0) {
      ops::emit_ldp_q(s, 0, 1, from, at_from);
      ops::emit_stp_q(s, 0, 1, to, at_to);
      m += 8;
    } else if (quads && unpinned_s_run(m, 4) && o % 16 == 0) {
      ops::emit_ldr_q_uimm(s, 0, from, at_from);
      ops::emit_str_q_uimm(s, 0, to, at_to);
      m += 4;
    } else if (m + 1 < v_.count) {
      move_s_pair(m);
      m += 2;
    } else {
      move_s_single(m);
      ++m;
    }
  }
}

// A popped PC lands in w0 (the exit word's high half).
void StackPair::move_core_pair(std::size_t k) {
  auto s = e_.sink();
  const std::uint32_t o = base_ + vfp_bytes() + 4 * static_cast<std::uint32_t>(k);
  const std::uint8_t r = core_[k], q = core_[k + 1];
  const bool ur = !pin(r).pinned, uq = q != 15 && !pin(q).pinned;
  if (load_) {
    const std::uint8_t a = ur ? 9 : pin(r).host, b = q == 15 ? 0 : uq ? 10 : pin(q).host;
    ops::emit_ldp_w(s, a, b, host_, o);
    if (ur && uq && q == r + 1) return ops::emit_stp_w(s, 9, 10, kFile, 4 * r);
    if (ur) ops::emit_str_w_uimm(s, 9, kFile, 4 * r);
    if (uq) ops::emit_str_w_uimm(s, 10, kFile, 4 * q);
    return;
  }
  std::uint8_t a = 9, b = 10;
  if (ur && uq && q == r + 1) {
    ops::emit_ldp_w(s, 9, 10, kFile, 4 * r);
  } else {
    a = e_.reg_or_load(9, r, core_insn_.address);
    b = e_.reg_or_load(10, q, core_insn_.address);
  }
  ops::emit_stp_w(s, a, b, host_, o);
}

void StackPair::move_core_single(std::size_t k) {
  auto s = e_.sink();
  const std::uint32_t o = base_ + vfp_bytes() + 4 * static_cast<std::uint32_t>(k);
  const std::uint8_t r = core_[k];
  if (!load_) return ops::emit_str_w_uimm(s, e_.reg_or_load(9, r, core_insn_.address), host_, o);
  const std::uint8_t a = r == 15 ? 0 : pin(r).pinned ? pin(r).host : 9;
  ops::emit_ldr_w_uimm(s, a, host_, o);
  if (a == 9) ops::emit_str_w_uimm(s, 9, kFile, 4 * r);
}

void StackPair::move_core() {
  auto s = e_.sink();
  const std::uint8_t from = load_ ? host_ : kFile, to = load_ ? kFile : host_;
  for (std::size_t k = 0; k < core_.size();) {
    const std::uint32_t o = base_ + vfp_bytes() + 4 * static_cast<std::uint32_t>(k);
    const std::uint8_t r = core_[k];
    const std::uint32_t at_from = load_ ? o : 4 * r, at_to = load_ ? 4 * r : o;
    if ((r == 0 || r == 4) && o % 16 == 0 && unpinned_core_run(k, 8)) {
      ops::emit_ldp_q(s, 0, 1, from, at_from);
      ops::emit_stp_q(s, 0, 1, to, at_to);
      k += 8;
    } else if (r % 2 == 0 && r <= 10 && o % 8 == 0 && unpinned_core_run(k, 4)) {
      ops::emit_ldp_x(s, 9, 10, from, at_from);
      ops::emit_stp_x(s, 9, 10, to, at_to);
      k += 4;
    } else if (k + 1 < core_.size()) {
      move_core_pair(k);
      k += 2;
    } else {
      move_core_single(k);
      ++k;
    }
  }
}

// Guest SP = w14 + delta in the cold stream, in the file too when SP is
// pinned: the stub and runtime calls after it reload the pins from the file.
void cold_set_sp(FnEmitter& e, std::int32_t delta) {
  auto& c = e.cold_stream();
  const auto& pin = e.plan.gpr_pins[13];
  const std::uint8_t to = pin.pinned ? pin.host : 9;
  if (delta >= 0) {
    ops::emit_add_w_imm(c, to, kNewSp, delta);
  } else {
    ops::emit_sub_w_imm(c, to, kNewSp, -delta);
  }
  ops::emit_str_w_uimm(c, to, kFile, 4 * 13);
}

// w14 = guest SP + delta in the cold stream.
void cold_sp_to_w14(FnEmitter& e, std::int32_t delta) {
  auto& c = e.cold_stream();
  const auto& pin = e.plan.gpr_pins[13];
  if (pin.pinned) {
    ops::emit_mov_w(c, kNewSp, pin.host);
  } else {
    ops::emit_ldr_w_uimm(c, kNewSp, kFile, 4 * 13);
  }
  if (delta > 0) ops::emit_add_w_imm(c, kNewSp, kNewSp, delta);
  if (delta < 0) ops::emit_sub_w_imm(c, kNewSp, kNewSp, -delta);
}

void cold_vlist_args(FnEmitter& e, VfpStackRange v) {
  auto& c = e.cold_stream();
  ops::emit_movz_w_imm16(c, 2, static_cast<std::uint16_t>(v.count));
  ops::emit_movz_w_imm16(c, 10, static_cast<std::uint16_t>(sreg_slot(v.first)));
}

// w14 holds the final SP (the frame's bottom less adj) on entry and at the join.
// A seeded write cache leaves its page offset at the miss marker on this path.
void StackPair::emit_push_slow_path(LabelId slow, LabelId join, bool mark_w17) {
  auto& c = e_.cold_stream();
  const auto to_join = [&] {
    if (mark_w17 && mem_.wcache_host_reg != 15) ops::emit_movz_w_imm16(c, 17, 0x2000);
    c.push({ColdKind::BLabel, join.index});
  };
  c.push({ColdKind::BindLabel, slow.index});
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(0x7FFF), false);
  ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(vfp_mask()), false);
  ops::emit_add_w_imm(c, 1, kNewSp, adj_ + vfp_bytes());
  ops::emit_mov_w_imm32(c, 2, core_insn_.word & 0xFFFF);
  mem_.append_shard_mem_call(HelperKind::Stm, core_insn_.address, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  ops::emit_add_w_imm(c, 1, kNewSp, adj_);
  cold_vlist_args(e_, v_);
  mem_.append_shard_mem_call(HelperKind::Vstm, vfp_insn_.address, true);
  vfp::emit_reload_fpscr_cache_reg(e_, true);
  const LabelId runtime = e_.builder.new_label();
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, runtime);
  to_join();
  // The vstm stub refused: the PUSH is done, the runtime runs the VPUSH from its SP.
  c.push({ColdKind::BindLabel, runtime.index});
  cold_set_sp(e_, static_cast<std::int32_t>(adj_ + vfp_bytes()));
  vfp::emit_vfp_slow_call(e_, vfp_insn_.word, vfp_insn_.address);
  cold_sp_to_w14(e_, -static_cast<std::int32_t>(adj_));
  // The join takes x3 for the write generation; the refusal and the runtime call left it other.
  ops::emit_ldur_x(c, 3, 22, -0x20);
  to_join();
}

// A seeded push translates the new stack area from the final SP (one base,
// the SUB's bytes included) when the SUB is small; otherwise the frame from
// its bottom in w13, the final SP in w14. The seeded cache holds SP.
void StackPair::emit_push(PushSeed seed) {
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  auto s = e_.sink();
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  const std::uint8_t sp = e_.reg_or_load(9, 13, core_insn_.address);
  const bool one_base = adj_ == 0 || (seed != PushSeed::None && adj_ <= 512);
  if (!one_base) ops::emit_sub_w_imm(s, 13, sp, total());
  ops::emit_sub_w_imm(s, kNewSp, sp, total() + adj_);
  const std::uint8_t bottom = one_base ? kNewSp : 13;
  const std::uint32_t span = one_base ? total() + adj_ : total();
  std::uint8_t rec = 0;
  if (seed == PushSeed::Write) {
    rec = *e_.deferred_gen_reg;
    mem_.emit_write_page_resolve_into_ex(bottom, span, slow, rec, 17, false);
    host_ = mem_.wcache_host_reg.value_or(kAddr);
    ops::emit_add_x_uxtw(s, host_, 12, 17);
  } else if (seed == PushSeed::Read) {
    mem_.emit_write_page_resolve_into_ex(bottom, span, slow, 0, 16, false);
    host_ = 15;
    ops::emit_add_x_uxtw(s, host_, 12, 16);
  } else {
    mem_.emit_write_page_resolve_into_ex(bottom, total(), slow, 0, 10, false);
    ops::emit_add_x_uxtw(s, kAddr, 12, 10);
  }
  // The saved registers lie adj bytes above the final SP.
  if (one_base && adj_ != 0) {
    if (adj_ % 16 != 0 || total() + adj_ > 256) {
      ops::emit_add_x_imm(s, kAddr, host_, adj_);
      host_ = kAddr;
    } else {
      base_ = adj_;
    }
  }
  move_vfp();
  move_core();
  mem_.emit_write_gen_update(rec, v_.count + static_cast<std::uint32_t>(core_.size()), join, true);
  e_.cond_cache.reset();
  e_.emit_store_guest_reg(kNewSp, 13);
  e_.shift_caches_on_rn_delta(13, -static_cast<std::int32_t>(total() + adj_));
  const LastAddr cached{13, one_base ? 0 : static_cast<std::int32_t>(adj_)};
  if (seed == PushSeed::Write) {
    e_.last_write_addr = cached;
    e_.last_write_gen_stamped = true;
  }
  if (seed == PushSeed::Read) e_.last_read_addr = cached;
  emit_push_slow_path(slow, join, seed == PushSeed::Write);
}

// w14 holds the final SP on entry (a cache hit computes it here, and the
// first popped word's address into w13); the stubs keep it.
void StackPair::emit_pop_slow_path(LabelId slow, LabelId join, std::uint8_t start, std::optional<LabelId> ret,
                                   bool hit) {
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(0x7FFF), false);
  if (hit) {
    if (pin(13).pinned) {
      ops::emit_mov_w(c, 13, pin(13).host);
    } else {
      ops::emit_ldr_w_uimm(c, 13, kFile, 4 * 13);
    }
    ops::emit_add_w_imm(c, kNewSp, 13, total() + adj_);
    if (adj_) ops::emit_add_w_imm(c, 13, 13, adj_);
  }
  ops::emit_mov_w(c, 1, start);
  cold_vlist_args(e_, v_);
  mem_.append_shard_mem_call(HelperKind::Vldm, vfp_insn_.address, true);
  vfp::emit_reload_fpscr_cache_reg(e_, true);
  const LabelId runtime = e_.builder.new_label(), vfp_done = e_.builder.new_label();
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, runtime);
  ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(vfp_mask()), true);
  // The VPOP is done: a fault of the POP sees its SP.
  cold_set_sp(e_, -static_cast<std::int32_t>(core_bytes()));
  c.push({ColdKind::BindLabel, vfp_done.index});
  ops::emit_sub_w_imm(c, 1, kNewSp, core_bytes());
  ops::emit_mov_w_imm32(c, 2, core_insn_.word & 0xFFFF);
  mem_.append_shard_mem_call(HelperKind::Ldm, core_insn_.address, true);
  ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(0x7FFF), true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  if (pin(13).pinned) {
    ops::emit_mov_w(c, pin(13).host, kNewSp);
  } else {
    ops::emit_str_w_uimm(c, kNewSp, kFile, 4 * 13);
  }
  if (ret) {
    // The ldm stub leaves the popped pc in w0.
    ops::emit_mov_w(c, 9, 0);
    c.emit_word(kLslX0X9);
    if (e_.return_as_continue) c.emit_word(kOrrX0One);
    c.push({ColdKind::BLabel, ret->index});
  } else {
    vfp::emit_reload_fpscr_cache_reg(e_, true);
    c.push({ColdKind::BLabel, join.index});
  }
  // The vldm stub refused: the runtime runs the VPOP, SP update included, then the POP follows.
  c.push({ColdKind::BindLabel, runtime.index});
  if (adj_) cold_set_sp(e_, -static_cast<std::int32_t>(total()));
  vfp::emit_vfp_slow_call(e_, vfp_insn_.word, vfp_insn_.address);
  cold_sp_to_w14(e_, core_bytes());
  c.push({ColdKind::BLabel, vfp_done.index});
}

// A cache holding SP whose page reaches from the popped words' start to
// the frame's top: its host register, page-offset register and offset.
std::optional<StackPair::PopHit> StackPair::pop_hit() const {
  const auto usable = [&](const std::optional<LastAddr>& c) {
    if (!c || c->base != 13) return false;
    const std::int64_t d = std::int64_t{adj_} - c->offset;
    return (d >= 0 && d <= 512 && total() + adj_ - std::int64_t{c->offset} <= 4096) || (d >= -512 && d <= -1);
  };
  if (usable(e_.last_read_addr)) return PopHit{15, 16, e_.last_read_addr->offset};
  if (mem_.wcache_host_reg && usable(e_.last_write_addr))
    return PopHit{*mem_.wcache_host_reg, 17, e_.last_write_addr->offset};
  return std::nullopt;
}

// The popped words through a cached stack page (the offset register checks
// that the frame lies in it at run time), else through the read probe.
void StackPair::emit_pop(bool returning) {
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  std::optional<LabelId> ret;
  if (returning) {
    ret = e_.pick_exit_label();
    // Two exit labels do not save the flags: they are dead there.
    const bool no_flag_save = ret->index == e_.exit_labels[1].index || ret->index == e_.exit_labels[3].index;
    if (no_flag_save) e_.flags_in_nzcv = e_.nz_in_nzcv = e_.park_pending = false;
  }
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  auto s = e_.sink();
  const auto hit = pop_hit();
  std::uint8_t start = 13;
  if (hit) {
    if (!pin(13).pinned) ops::emit_add_w_imm(s, kNewSp, e_.reg_or_load(14, 13, vfp_insn_.address), total() + adj_);
    const std::int32_t g = static_cast<std::int32_t>(adj_) - hit->offset;
    host_ = kAddr;
    if (g < 0) {
      ops::emit_sub_w_imm(s, 9, hit->page, static_cast<std::uint64_t>(-g));
      ops::emit_cmp_w_imm(s, 9, 4096 - total());
    } else {
      ops::emit_cmp_w_imm(s, hit->page, 4096 - (static_cast<std::uint32_t>(g) + total()));
    }
    ops::emit_branch_cond_far(e_.main_stream(), e_.builder, e_.near_branches, kCondHi, slow);
    e_.cond_cache.reset();
    const bool quads = v_.count >= 4 && any_unpinned_s_quad(e_.plan, v_.first, v_.count);
    const bool keeps_alignment = g % 4 == 0 && g + total() <= 256 && !(quads && (g & 0xC)) &&
                                 !(core_.size() >= 4 && (g & 4));
    if (g < 0) {
      ops::emit_sub_x_imm(s, kAddr, hit->host, static_cast<std::uint64_t>(-g));
    } else if (g == 0 || keeps_alignment) {
      host_ = hit->host;
      base_ = static_cast<std::uint32_t>(g);
    } else {
      ops::emit_add_x_imm(s, kAddr, hit->host, static_cast<std::uint64_t>(g));
    }
  } else {
    const std::uint8_t sp = e_.reg_or_load(13, 13, vfp_insn_.address);
    start = adj_ ? 13 : sp;
    ops::emit_add_w_imm(s, kNewSp, sp, total() + adj_);
    if (adj_) ops::emit_add_w_imm(s, 13, sp, adj_);
    mem_.emit_fast_read_check_ex(start, total(), slow, 12, false);
    ops::emit_add_x_uxtw(s, kAddr, 11, start);
  }
  move_vfp();
  move_core();
  // The wide groups wrote the guest files behind the caches' back; SP moved.
  e_.gpr_cache.fill(kNoHost);
  e_.last_read_addr.reset();
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
  e_.cond_cache.reset();
  if (hit && pin(13).pinned) {
    ops::emit_add_w_imm(s, pin(13).host, pin(13).host, total() + adj_);
  } else {
    e_.emit_store_guest_reg(kNewSp, 13);
  }
  if (ret) {
    drop_gpr_cache_host_reg(e_.gpr_cache, 0);
    e_.main_stream().emit_word(kLslX0X0);
    if (e_.return_as_continue) e_.main_stream().emit_word(kOrrX0One);
    e_.sink().emit_sink_park_then_b(*ret);
  } else {
    e_.sink().emit_sink_park_then_bind(join);
  }
  emit_pop_slow_path(slow, join, start, ret, hit.has_value());
}

}  // namespace

std::optional<VfpStackRange> vfp_stack_range(std::uint32_t w, bool push) {
  if ((w & kVstackMask) != (push ? kVpush : kVpop)) return std::nullopt;
  const std::uint32_t vd = field(w, 12), imm8 = w & 0xFF;
  const bool dregs = bit(w, 8);
  if (imm8 == 0 || (dregs && (bit(w, 22) || imm8 % 2 != 0))) return std::nullopt;
  const VfpStackRange r{dregs ? 2 * vd : 2 * vd + bit(w, 22), imm8};
  if (r.first + r.count > 32) return std::nullopt;
  return r;
}

bool any_unpinned_s_quad(const planner::FunctionResourcePlan& plan, std::uint32_t first, std::uint32_t n) {
  for (std::uint32_t i = 0; i + 4 <= n; i += 4) {
    bool free = true;
    for (std::uint32_t k = 0; k < 4; ++k) free = free && !plan.vfp_pins[first + i + k].pinned;
    if (free) return true;
  }
  return false;
}

bool is_stack_neutral(std::uint32_t w) {
  // MOVW and MOVT are undefined on this architecture: not moved.
  if (field(w, 28) != 14 || (w & 0x0C000000) != 0) return false;
  const std::uint32_t rd = field(w, 12), rn = field(w, 16), rm = field(w, 0), rs = field(w, 8);
  const std::uint32_t op = field(w, 21) & 0xF;
  if (bit(w, 20) || (w & 0x01900000) == 0x01000000 || (op >= 5 && op <= 11)) return false;
  if (rd == 13 || rd == 15 || ((rn == 13 || rn == 15) && op != kOpMov && op != kOpMvn)) return false;
  if (bit(w, 25)) return true;
  const bool rrx = (w & 0xFF0) == 0x060;
  if ((bit(w, 7) && bit(w, 4)) || rm == 13 || rm == 15 || rrx) return false;
  return !bit(w, 4) || (rs != 13 && rs != 15);
}

std::size_t try_emit_coalesced_push_vpush(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                          std::size_t i, std::size_t end, const WordTranslator& translate) {
  if (end > insns.size() || i + 1 >= end || e.cond_depth != 0 || !e.has_guest_memory) return 0;
  const ir::IrInsn& push = insns[i];
  if ((push.word & kPushMask) != kPush || (push.word & 0xFFFF) == 0 || (push.word & kSpPc)) return 0;
  // The VPUSH and up to two SUB SP may follow past words that touch neither
  // memory, flags, SP nor PC; those are emitted behind the pair.
  const std::size_t s1 = past_stack_neutral(insns, i + 1, 4, end);
  if (s1 >= end) return 0;
  const ir::IrInsn& vpush = insns[s1];
  const auto range = vfp_stack_range(vpush.word, true);
  if (!range) return 0;
  const std::uint32_t total = total_bytes(push.word, *range);
  if (total > 4095) return 0;
  std::size_t last = s1;
  std::uint32_t adj = 0;
  const std::size_t s2 = past_stack_neutral(insns, s1 + 1, 3, end);
  if (const auto a = sub_sp_imm(insns, s2, end); a && total + *a <= 4095) {
    last = s2;
    adj = *a;
    const std::size_t s3 = past_stack_neutral(insns, s2 + 1, 3, end);
    if (const auto b = sub_sp_imm(insns, s3, end); b && total + adj + *b <= 4095) {
      last = s3;
      adj += *b;
    }
  }
  // The pair establishes the cache the plan seeds at either word.
  const auto planned = [&](const AddressSet32& seeds) { return seeds.count(push.address) || seeds.count(vpush.address); };
  PushSeed seed = PushSeed::None;
  if (mem.seeds_allowed() && e.deferred_gen_reg && planned(mem.wcache_seeds)) {
    seed = PushSeed::Write;
  } else if (mem.seeds_allowed() && mem.read_cache_free() && planned(mem.rcache_seeds)) {
    seed = PushSeed::Read;
  }
  no_live_wtlb_keys(mem);
  StackPair(e, mem, push, vpush, *range, false, adj).emit_push(seed);
  for (std::size_t k = i + 1; k < last; ++k)
    if (k != s1 && k != s2) translate(e, insns[k].word, insns[k].address);
  return last + 1 - i;
}

std::size_t try_emit_coalesced_vpop_pop(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                        std::size_t i, std::size_t end) {
  const std::size_t start = i;
  // One or two ADD SP right before release the frame below the saved registers.
  std::uint32_t adj = 0;
  if (i < insns.size() && (insns[i].word & kSpImmMask) == kAddSp) {
    adj = insn_bits::dp_imm(insns[i].word);
    if (adj == 0 || adj > 4095) return 0;
    ++i;
    if (i < end && (insns[i].word & kSpImmMask) == kAddSp) {
      const std::uint32_t b = insn_bits::dp_imm(insns[i].word);
      if (b == 0 || adj + b > 4095) return 0;
      adj += b;
      ++i;
    }
  }
  if (i + 1 >= insns.size() || e.cond_depth != 0 || !e.has_guest_memory) return 0;
  const ir::IrInsn &vpop = insns[i], &pop = insns[i + 1];
  if ((pop.word & kPushMask) != kPop || (pop.word & 0xFFFF) == 0 || (pop.word & kSp)) return 0;
  // A POP with the pc is taken only as its block's last word, which it ends.
  const bool returning = pop.word & kPc;
  if (returning ? i + 2 != insns.size() : i + 1 >= end) return 0;
  const auto range = vfp_stack_range(vpop.word, false);
  if (!range || adj + total_bytes(pop.word, *range) > 4095) return 0;
  no_live_wtlb_keys(mem);
  StackPair(e, mem, pop, vpop, *range, true, adj).emit_pop(returning);
  return i + 2 - start;
}

}  // namespace arm32_to_a64::emitter

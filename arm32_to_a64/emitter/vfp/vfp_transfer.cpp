// Transfers read and write pinned and cached host registers in place; the
// guest file is touched only for registers that live there. FPCR is written
// only when the guest's controls differ from the host's, FPSR always starts
// clean after VMSR so that VMRS can merge what accumulated since.
#include "arm32_to_a64/emitter/vfp/vfp_transfer.hpp"

#include <algorithm>
#include <optional>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_words.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

// These four bits sit at the same positions in FPSCR and FPCR, so values are compared and merged
// without a shift. They are contiguous, so the mask and its complement both fit a logical
// immediate.
constexpr std::uint32_t kFpcrControls = 0x03C00000;  // RMode, FZ, DN
// FPSCR bits a write keeps (NZCV, bit 26, DN, FZ, RMode, STRIDE, LEN, the
// cumulative flags): the trap enables read as zero, as exceptions never trap.
constexpr std::uint32_t kFpscrWritable = 0xF7F7009F;

// Looks the register up by name; an unknown name ends translation here instead of yielding a wrong
// word.
std::uint32_t sysreg(const char* name) {
  const auto op = a64_elf::encode::parse_sysreg(name);
  if (!op) platform::die(std::string("unknown system register ") + name);
  return *op;
}
std::uint32_t mrs(std::uint32_t t, const char* reg) { return 0xD5300000u | sysreg(reg) << 5 | t; }
std::uint32_t msr(const char* reg, std::uint32_t t) { return 0xD5100000u | sysreg(reg) << 5 | t; }
std::uint32_t logical(std::uint32_t sf, std::uint32_t opc, std::uint32_t d, std::uint32_t n, std::uint64_t v) {
  return a64_elf::encode::take(a64_elf::encode::enc_logical_imm(sf, opc, d, n, v));
}

std::optional<std::uint8_t> vpin(const FnEmitter& e, std::uint32_t s) {
  const auto& p = e.plan.vfp_pins[s];
  return p.pinned ? std::optional<std::uint8_t>(p.host) : std::nullopt;
}
// A pinned guest register is written in place; otherwise the result goes through W9, and the
// caller's store_guest_reg_raw completes the write.
std::uint8_t core_dest(const FnEmitter& e, std::uint32_t rt) {
  const auto& p = e.plan.gpr_pins[rt];
  return p.pinned ? p.host : 9;
}

// VMOV Rt, Sn.
void to_core(FnEmitter& e, std::uint32_t rt, std::uint32_t sn) {
  if (rt == 15) return;
  const std::uint8_t h = core_dest(e, rt);
  const auto p = vpin(e, sn);
  auto s = e.sink();
  // The pin comes first, then a cached host copy, then the guest file. The last case loads
  // straight into the core register without using an FP register.
  if (p) {
    emit_ops::emit_fmov_w_from_s(s, h, *p);
  } else if (e.vfp_cache[sn] != kNoHost) {
    emit_ops::emit_fmov_w_from_s(s, h, e.vfp_cache[sn]);
  } else {
    s.emit_list_push(ldr_w(h, kStateReg, sreg_off(sn)));
  }
  e.store_guest_reg_raw(h, static_cast<std::uint8_t>(rt));
}

// VMOV Sn, Rt.
void from_core(FnEmitter& e, std::uint32_t sn, std::uint32_t rt, std::uint32_t pc) {
  const std::uint8_t src = e.reg_or_load_ro(9, static_cast<std::uint8_t>(rt), pc);
  auto s = e.sink();
  if (const auto p = vpin(e, sn)) {
    emit_ops::emit_fmov_s_from_w(s, *p, src);
  } else if (e.cond_depth == 0 && e.vfp_state.keep_result_pcs.count(pc)) {
    // The value stays behind in a host S register for the next reader.
    const std::uint32_t t = keep_host(e);
    emit_ops::emit_fmov_s_from_w(s, t, src);
    // The value is still written through, so the guest file is current although a copy stays in
    // the host register.
    s.emit_list_push(str_s(t, kStateReg, sreg_off(sn)));
  } else {
    s.emit_list_push(str_w(src, kStateReg, sreg_off(sn)));
  }
}

// VMOV.F32 Sd, Sm.
void single_move(FnEmitter& e, std::uint32_t sd, std::uint32_t sm) {
  // A move to itself changes nothing, so no code is emitted.
  if (sd == sm) return;
  const auto pm = vpin(e, sm), pd = vpin(e, sd);
  // Under a condition the emitted move may be skipped at run time, so the cache must not record
  // its outcome.
  const bool record = e.cond_depth == 0;
  auto s = e.sink();
  if (pm && pd) {
    s.emit_list_push(mov_v16b(*pd, *pm));
  } else if (pm) {
    s.emit_list_push(str_s(*pm, kStateReg, sreg_off(sd)));
    if (record) e.vfp_cache[sd] = *pm;
  } else if (pd) {
    const std::uint8_t c = e.vfp_cache[sm];
    s.emit_list_push(c == kNoHost ? ldr_s(*pd, kStateReg, sreg_off(sm)) : mov_v16b(*pd, c));
  } else {
    std::uint8_t c = e.vfp_cache[sm];
    // With neither side pinned nor sm cached, S0 carries the value. Afterwards sd and sm hold
    // equal values, so one host register can serve as the cached copy of both.
    if (c == kNoHost) {
      s.emit_list_push(ldr_s(0, kStateReg, sreg_off(sm)));
      c = 0;
    }
    s.emit_list_push(str_s(c, kStateReg, sreg_off(sd)));
    if (record) e.vfp_cache[sd] = e.vfp_cache[sm] = c;
  }
}

// VMSR FPSCR, Rt.
void write_fpscr(FnEmitter& e, std::uint32_t rt, std::uint32_t pc) {
  if (rt == 15) return;
  // raw may be the host register of a pinned guest register. The masked value therefore goes to
  // W9, leaving Rt unchanged.
  const std::uint8_t raw = e.reg_or_load_ro(9, static_cast<std::uint8_t>(rt), pc);
  constexpr std::uint8_t src = 9;
  {
    auto s = e.sink();
    emit_ops::emit_mov_w_imm32(s, 11, kFpscrWritable);
    // For example, 0x03009F00 is stored as 0x03000000: the rounding and flush bits stay, the trap
    // enables are dropped.
    s.emit_list_push(and_w(src, raw, 11));
    s.emit_list_push(str_w(src, kStateReg, kFpscrOff));
  }
  if (e.cfg.vfp_mode != 0) {
    const LabelId same = e.builder.new_label();
    {
      auto s = e.sink();
      s.emit_list_push(mrs(10, "fpcr"));
      s.emit_list_push(eor_w(11, 10, src));
      // W11 is now zero exactly when host and guest agree on all four controls, and the CBZ below
      // then skips the FPCR write. Host 0x01000000 against guest 0x03000000 leaves 0x02000000, so
      // the write is made.
      s.emit_list_push(logical(0, 0, 11, 11, kFpcrControls));
    }
    emit_sink_park_and_drop_caches(e.sink());
    e.main_stream().push({ColdKind::CbzLabel, 0, pack(11, same.index)});
    {
      auto s = e.sink();
      // The 64-bit form clears just the four control bits and keeps the rest of the host's FPCR;
      // the guest's bits are then ORed in.
      s.emit_list_push(logical(1, 0, 10, 10, ~std::uint64_t{kFpcrControls}));
      s.emit_list_push(logical(0, 0, 11, src, kFpcrControls));
      s.emit_list_push(0xAA0B014Au);  // ORR X10, X10, X11
      s.emit_list_push(msr("fpcr", 10));
    }
    emit_sink_park_and_drop_caches(e.sink());
    e.main_stream().push({ColdKind::BindLabel, same.index});
    // This sits after the label, so it runs even when the FPCR write was skipped. Register 31 is
    // XZR here. Without the clear, flags raised before the VMSR would return at the next VMRS,
    // even if the guest had just cleared them.
    e.sink().emit_list_push(msr("fpsr", 31));
  }
  // Every FPSCR write refreshes the mode cache, at fast level 0 too.
  emit_refresh_fpscr_cache(e, false);
}

// VMRS Rt, FPSCR and VMRS APSR_nzcv, FPSCR.
void read_fpscr(FnEmitter& e, std::uint32_t rt, std::uint32_t pc) {
  if (rt == 15) {
    // Nothing when no later word reads the guest flags it writes.
    const auto live = e.insn_flags_after.find(pc);
    // A pc with no entry counts as live, so the flags are dropped only when the analysis recorded
    // zero for it.
    if (live != e.insn_flags_after.end() && live->second == 0) return;
    // In conditional code the old flags must survive the path that skips this VMRS, so they are
    // parked. Otherwise they are about to be overwritten and a pending park can be cancelled.
    if (e.cond_depth != 0) {
      e.emit_park_flags();
    } else {
      e.park_pending = false;
    }
    // The guest flags now live in W24 rather than NZCV, so whatever was known about host flags and
    // cached conditions no longer holds.
    e.flags_in_nzcv = e.nz_in_nzcv = false;
    e.cond_cache.reset();
    e.x24_flags_used = true;
    auto s = e.sink();
    s.emit_list_push(ldr_w(24, kStateReg, kFpscrOff));
    // NZCV stays in bits 31-28: 0x60000010 becomes 0x60000000.
    s.emit_list_push(logical(0, 0, 24, 24, 0xF0000000));
    return;
  }
  const std::uint8_t h = core_dest(e, rt);
  auto s = e.sink();
  if (e.cfg.vfp_mode == 0) {
    s.emit_list_push(ldr_w(h, kStateReg, kFpscrOff));
  } else {
    s.emit_list_push(mrs(9, "fpsr"));
    emit_ops::emit_movz_w_imm16(s, 11, 0x9F);  // IOC DZC OFC UFC IXC IDC
    s.emit_list_push(0x0A0B0129u);              // AND W9, W9, W11
    s.emit_list_push(ldr_w(10, kStateReg, kFpscrOff));
    // The flags are sticky, so they are ORed in and stored back. FPSR 0x10 with FPSCR 0x60000001
    // gives 0x60000011. FPSR is not cleared, as merging the same bits again changes nothing.
    s.emit_list_push(orr_w(h, 10, 9));
    s.emit_list_push(str_w(h, kStateReg, kFpscrOff));
  }
  e.store_guest_reg_raw(h, static_cast<std::uint8_t>(rt));
}

}  // namespace

bool emit_vfp_transfer(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rt = w >> 12 & 15, rt2 = w >> 16 & 15;
  // Bits 19-16 give the upper four bits of the S number and bit 7 the lowest: field 2 with bit 7
  // set is S5.
  const std::uint32_t sn = (w >> 15 & 0x1E) | (w >> 7 & 1);
  // The masks leave out bits 31-28, so the condition field is not examined here.
  if ((w & 0x0FF00F7F) == 0x0E100A10) return to_core(e, rt, sn), true;
  if ((w & 0x0FF00F7F) == 0x0E000A10) return from_core(e, sn, rt, pc), true;
  const bool m = w >> 5 & 1;
  // Bit 8 selects double precision. That form is taken only with bits 5 and 22 clear, which limits
  // it to D0-D15.
  if ((w & 0x0FBF0ED0) == 0x0EB00A40 && (!(w >> 8 & 1) || (!m && !(w >> 22 & 1)))) {
    const std::uint32_t sd = (w >> 11 & 0x1E) | (w >> 22 & 1), sm = (w << 1 & 0x1E) | m;
    const auto move = [&] {
      if (!(w >> 8 & 1)) return single_move(e, sd, sm);
      auto s = e.sink();
      // D offsets start at 0x4C and are never a multiple of 8, so the 64-bit copy needs the
      // unscaled load and store.
      emit_ops::emit_ldur_x(s, 9, kStateReg, dreg_off(w & 15));
      emit_ops::emit_stur_x(s, 9, kStateReg, dreg_off(rt));
    };
    if (!vfp_move_obeys_vector_length(w)) return move(), true;
    guarded(e, w, pc, {false, true, true}, false, [&](LabelId) {
      move();
      return VfpResultRecord{};
    });
    return true;
  }
  // A PC operand or a register above D15 fails this test and ends in the final return false.
  if ((w & 0x0FE00FD0) == 0x0C400B10 && !m && rt != 15 && rt2 != 15) {
    const std::uint32_t off = dreg_off(w & 15);
    if (w >> 20 & 1) {
      if (rt == rt2) return false;  // UNPREDICTABLE: the runtime decides
      // The lower word, S2n, belongs to Rt and the upper, S2n+1, to Rt2.
      emit_ops::emit_ldp_w(e.sink(), 9, 10, kStateReg, off);
      e.emit_store_guest_reg(9, static_cast<std::uint8_t>(rt));
      e.emit_store_guest_reg(10, static_cast<std::uint8_t>(rt2));
    } else {
      const auto [a, b] = e.reg_or_load_ro2(9, static_cast<std::uint8_t>(rt), 10, static_cast<std::uint8_t>(rt2),
                                            false, pc);
      emit_ops::emit_stp_w(e.sink(), a, b, kStateReg, off);
    }
    return true;
  }
  if ((w & 0x0FFF0FFF) == 0x0EE10A10) return write_fpscr(e, rt, pc), true;
  if ((w & 0x0FFF0FFF) == 0x0EF10A10) return read_fpscr(e, rt, pc), true;
  return false;
}

bool emit_vfp(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  // Data processing is tried only after the transfer emitter has declined without emitting
  // anything.
  return emit_vfp_transfer(e, w, pc) || emit_vfp_data_processing(e, w, pc);
}

namespace {

bool is_vmov_to_s(std::uint32_t w) { return (w & 0x0FF00F7F) == 0x0E000A10 && (w >> 12 & 15) != 15; }
bool is_vmov_to_core(std::uint32_t w) { return (w & 0x0FF00F7F) == 0x0E100A10 && (w >> 12 & 15) != 15; }
std::uint32_t s_of_transfer(std::uint32_t w) { return (w >> 15 & 0x1E) | (w >> 7 & 1); }
std::uint32_t sd_of(std::uint32_t w) { return (w >> 11 & 0x1E) | (w >> 22 & 1); }
std::uint32_t sm_of(std::uint32_t w) { return (w << 1 & 0x1E) | (w >> 5 & 1); }
// VCVT.F32.S32 / .U32 and VCVT.S32.F32 / .U32.F32 toward zero, single precision.
bool is_int_to_single(std::uint32_t w) { return (w & 0x0FBF0F50) == 0x0EB80A40; }
// Bit 16 is outside the mask, so the signed and unsigned conversions both match.
bool is_single_to_int_rz(std::uint32_t w) { return (w & 0x0FBE0FD0) == 0x0EBC0AC0; }
bool al(std::uint32_t w) { return (w >> 28) == 14; }

}  // namespace

std::size_t try_emit_coalesced_vfp_run(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t index,
                                       std::size_t end, bool in_loop_block) {
  end = std::min(end, items.size());
  // Level 0 leaves arithmetic to the runtime, which a run cannot call per member.
  if (e.cond_depth != 0 || e.cfg.vfp_mode == 0 || index >= end) return 0;
  const std::uint32_t first = items[index].word;
  // Kind 0 ends a run, kind 3 may ride along without being counted, and kind 2 counts and also
  // makes the guard strict.
  const std::uint32_t k0 = vfp_coalesce_kind(first);
  if (k0 == 0) return 0;
  if (k0 == 3) {
    // A run may open with a kind 3 word only when it is a VMOV to an S register that the next word
    // converts from integer.
    const bool starts_pair = is_vmov_to_s(first) && index + 1 < end && al(items[index + 1].word) &&
                             is_int_to_single(items[index + 1].word) &&
                             sm_of(items[index + 1].word) == s_of_transfer(first);
    if (!starts_pair) return 0;
  }
  std::size_t counted = 0, run_end = index;
  bool strict = false;
  // run_end advances only on counted words, so trailing transfers stay outside. Kinds 1, 3, 1, 3,
  // 0 from index 10 give counted 2 and run_end 13. The scan covers at most 24 words.
  for (std::size_t j = index; j < std::min(end, index + 24); ++j) {
    const std::uint32_t k = vfp_coalesce_kind(items[j].word);
    if (k == 0) break;
    if (k == 3) continue;
    ++counted;
    strict |= k == 2;
    run_end = j + 1;
  }
  const std::uint32_t last = items[run_end - 1].word;
  // One trailing VMOV to a core register is still taken in when it reads the result of the final
  // float-to-integer conversion.
  if (counted && run_end < end && is_single_to_int_rz(last) && al(items[run_end].word) &&
      is_vmov_to_core(items[run_end].word) && s_of_transfer(items[run_end].word) == sd_of(last))
    ++run_end;
  // Too short a run is declined before anything is emitted, so the caller can still translate the
  // words singly.
  if (counted < (e.vfp_state.fpscr_cache_on && !in_loop_block ? 3u : 2u)) return 0;
  const LabelId slow = e.builder.new_label(), resume = e.builder.new_label();
  // Parking comes before the mode guard, and NZCV is then no longer treated as holding guest
  // flags.
  e.emit_park_flags();
  e.flags_in_nzcv = e.nz_in_nzcv = false;
  emit_vfp_fpscr_mode_guard_ex(e, slow, strict, false);
  e.vfp_state.in_vfp_run = true;
  for (std::size_t m = index; m < run_end;) {
    // Fusing is tried first and may consume several words; zero means the word is emitted on its
    // own. The guard is already out by then, so a member without an inline form is fatal rather
    // than declined.
    const std::size_t n = try_emit_fused_vmov_vcvt(e, items, m, run_end);
    if (n) {
      m += n;
      continue;
    }
    if (!emit_vfp(e, items[m].word, items[m].address))
      platform::die("coalesced VFP word without an inline form: " + std::to_string(items[m].word));
    ++m;
  }
  e.vfp_state.in_vfp_run = false;
  // The slow path runs the whole run through the runtime, transfers in the cold code.
  SlowTail plain;
  // The tail receives exactly the words emitted inline, from index up to run_end, and the same
  // number is returned so that the caller skips them.
  emit_vfp_slow_tail_ex(e, slow, resume, 0, 0, plain, std::span<const ir::IrInsn>(items.data() + index, run_end - index));
  return run_end - index;
}

}  // namespace arm32_to_a64::emitter::vfp

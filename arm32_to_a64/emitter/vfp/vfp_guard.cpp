// The FPSCR mode cache keeps the strict-mode test to one CBNZ: the value is
// (FPSCR bits 8-24) - 0x10000, zero exactly when FZ is the only mode bit set.
// The slow paths run the instruction in the runtime on the guest state, so
// every inline check happens before the form's first store.
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_words.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

// Emits the words that keep a derived FPSCR mode value, test it ahead of inline VFP code, and run
// the same instruction through the runtime from the cold stream. The guard branches to a slow
// label. The tail binds the resume label in the main stream, then the slow label in the cold
// stream, and ends the cold code with a branch back. Both paths meet at resume, so the emitter's
// register caches and flag fields may claim there only what holds on either path. The order is
// flag state, guard, body, tail.
constexpr std::uint32_t kSp = 31;

// LDR wT, [x23, #FPSCR]; UBFX wT, wT, #8, #17; SUB wD, wT, #0x10, LSL #12.
template <class Push>
void cache_words(Push push, std::uint32_t temp, std::uint32_t dest) {
  push(ldr_w(temp, kStateReg, kFpscrOff));
  push(ubfx_w(temp, temp, 8, 17));
  // The shifted immediate is 0x10 << 12 = 0x10000. FPSCR 0x01000000 extracts to 0x10000 and leaves
  // 0; FPSCR 0 leaves 0xFFFF0000, which a CBNZ takes as a mismatch.
  push(sub_w_imm(dest, temp, 0x10, true));
}

// Needed at a join: host copies made on the inline path do not exist when control arrives through
// the runtime call.
void forget_caches(FnEmitter& e) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.cond_cache.reset();
}

}  // namespace

void emit_refresh_fpscr_cache(FnEmitter& e, bool cold) {
  const VfpState& v = e.vfp_state;
  if (!v.fpscr_cache_on) return;
  const std::uint32_t temp = v.fpscr_cache_pinned ? 10 : 8;
  const std::uint32_t dest = v.fpscr_cache_pinned ? v.fpscr_cache_pin : 8;
  // Zero doubles as "no store", since the pinned form has no frame slot to update.
  const std::uint32_t slot_store = v.fpscr_cache_pinned ? 0 : str_w(8, kSp, v.fpscr_cache_slot);
  if (cold) {
    cache_words([&](std::uint32_t w) { e.cold_stream().emit_word(w); }, temp, dest);
    if (slot_store) e.cold_stream().emit_word(slot_store);
    return;
  }
  auto s = e.sink();
  cache_words([&](std::uint32_t w) { s.emit_list_push(w); }, temp, dest);
  if (slot_store) s.emit_list_push(slot_store);
  drop_gpr_cache_host_reg(e.gpr_cache, temp);
  // The flag says that w8 holds the mode value. Inside conditional code the refresh may be skipped
  // at run time, so later code must not rely on it.
  if (!v.fpscr_cache_pinned) e.vfp_state.fpscr_mode_checked = e.cond_depth == 0;
}

void emit_reload_fpscr_cache_reg(FnEmitter& e, bool cold) {
  const VfpState& v = e.vfp_state;
  if (!v.fpscr_cache_on || v.fpscr_cache_pinned) return;
  const std::uint32_t load = ldr_w(8, kSp, v.fpscr_cache_slot);
  if (cold) return e.cold_stream().emit_word(load);
  e.sink().emit_list_push(load);
  drop_gpr_cache_host_reg(e.gpr_cache, 8);
}

void emit_vfp_fpscr_mode_guard_ex(FnEmitter& e, LabelId slow, bool strict, bool keep_flags) {
  VfpState& v = e.vfp_state;
  // Leaves before the flag parking too, so a member of a run changes neither the streams nor the
  // flag fields here.
  if (v.in_vfp_run) return;
  auto s = e.sink();
  std::uint32_t tested = 10;
  if (v.fpscr_cache_on) {
    // The cache always encodes the strict condition; both strengths test it.
    if (v.fpscr_cache_pinned) {
      tested = v.fpscr_cache_pin;
    } else {
      tested = 8;
      if (!v.fpscr_mode_checked) s.emit_list_push(ldr_w(8, kSp, v.fpscr_cache_slot));
      // The load is needed once per straight path. Under a condition the flag is cleared instead,
      // because the load just emitted might not execute, and the next guard loads again.
      v.fpscr_mode_checked = e.cond_depth == 0;
    }
  } else {
    // w13 keeps FPSCR for the compare forms' flag update.
    s.emit_list_push(ldr_w(13, kStateReg, kFpscrOff));
    if (strict) {
      s.emit_list_push(ubfx_w(10, 13, 8, 17));
      s.emit_list_push(sub_w_imm(10, 10, 0x10, true));
    } else {
      // Sixteen bits stop short of FZ at bit 24, so FPSCR 0 and 0x01000000 both give zero and stay
      // inline.
      s.emit_list_push(ubfx_w(10, 13, 8, 16));
    }
    drop_gpr_cache_host_reg(e.gpr_cache, 10);
    drop_gpr_cache_host_reg(e.gpr_cache, 13);
  }
  if (!keep_flags) {
    // The slow path clobbers NZCV, so the join sees the guest flags in x24 only.
    e.emit_park_flags();
    e.flags_in_nzcv = e.nz_in_nzcv = false;
  }
  emit_ops::emit_cbnz_far(e.main_stream(), e.builder, e.near_branches, 0, tested, slow);
}

void emit_vfp_slow_call(FnEmitter& e, std::uint32_t word, std::uint32_t pc) {
  e.vfp_helper_used = true;
  ColdBuf& c = e.cold_stream();
  emit_ops::emit_mov_w_imm32(c, 0, word);
  // With function entry 0x100000, pc 0x100ABC needs only MOVZ w1, #0xABC; pc 0x230004 has another
  // upper half and is built in full.
  if ((pc >> 16) == (e.func.entry >> 16)) {
    // The subroutine's upper entry completes w1 with the function's upper half.
    emit_ops::emit_movz_w_imm16(c, 1, static_cast<std::uint16_t>(pc & 0xFFFF));
    c.push({ColdKind::BlLabel, e.vfp_helper_far_label.index});
  } else {
    emit_ops::emit_mov_w_imm32(c, 1, pc);
    c.push({ColdKind::BlLabel, e.vfp_helper_label.index});
  }
  // A cache pinned in a caller-saved register does not survive the runtime call.
  const VfpState& v = e.vfp_state;
  // Registers below x19 are not callee-saved under AAPCS64, and the called instruction may itself
  // change FPSCR, so the value is derived again from the guest state.
  if (v.fpscr_cache_on && v.fpscr_cache_pinned && v.fpscr_cache_pin < 19) emit_refresh_fpscr_cache(e, true);
}

void emit_cold_vmov_transfer(FnEmitter& e, std::uint32_t w) {
  ColdBuf& c = e.cold_stream();
  const auto vpin = [&](std::uint32_t s) { return e.plan.vfp_pins[s]; };
  const auto gpin = [&](std::uint32_t r) { return e.plan.gpr_pins[r]; };
  const std::uint32_t rt = w >> 12 & 15, rt2 = w >> 16 & 15;
  // The S number is the four-bit field with bit 7 below it: field 1 and bit 7 set give s3.
  const std::uint32_t sn = (w >> 15 & 0x1E) | (w >> 7 & 1);
  // A core register from its pin, or loaded into temp.
  const auto core_in = [&](std::uint32_t r, std::uint32_t temp) -> std::uint32_t {
    if (gpin(r).pinned) return gpin(r).host;
    c.emit_word(ldr_w(temp, 21, 4 * r));
    return temp;
  };
  const auto core_out = [&](std::uint32_t r, std::uint32_t from) {
    if (gpin(r).pinned) {
      c.emit_word(orr_w(gpin(r).host, 31, from));  // MOV
    } else {
      c.emit_word(str_w(from, 21, 4 * r));
    }
  };
  // The masks leave out the condition field and the register fields, so a form matches under
  // whatever condition it was encoded with.
  if ((w & 0x0FF00F7F) == 0x0E000A10) {  // VMOV Sn, Rt
    const std::uint32_t r = core_in(rt, 9);
    if (vpin(sn).pinned) {
      emit_ops::emit_fmov_s_from_w(c, vpin(sn).host, r);
    } else {
      c.emit_word(str_w(r, kStateReg, sreg_off(sn)));
    }
  } else if ((w & 0x0FF00F7F) == 0x0E100A10) {  // VMOV Rt, Sn
    const std::uint32_t x = gpin(rt).pinned ? gpin(rt).host : 9;
    if (vpin(sn).pinned) {
      emit_ops::emit_fmov_w_from_s(c, x, vpin(sn).host);
    } else {
      c.emit_word(ldr_w(x, kStateReg, sreg_off(sn)));
    }
    if (!gpin(rt).pinned) c.emit_word(str_w(9, 21, 4 * rt));
  } else if ((w & 0x0FBF0FD0) == 0x0EB00A40) {  // VMOV.F32 Sd, Sm
    const std::uint32_t sd = (w >> 11 & 0x1E) | (w >> 22 & 1), sm = (w << 1 & 0x1E) | (w >> 5 & 1);
    if (sd == sm) return;
    const auto pd = vpin(sd), pm = vpin(sm);
    if (pd.pinned && pm.pinned) {
      c.emit_word(mov_v16b(pd.host, pm.host));
    } else if (pd.pinned) {
      c.emit_word(ldr_s(pd.host, kStateReg, sreg_off(sm)));
    } else if (pm.pinned) {
      c.emit_word(str_s(pm.host, kStateReg, sreg_off(sd)));
    } else {
      c.emit_word(ldr_w(9, kStateReg, sreg_off(sm)));
      c.emit_word(str_w(9, kStateReg, sreg_off(sd)));
    }
  } else if ((w & 0x0FBF0FD0) == 0x0EB00B40) {  // VMOV.F64 Dd, Dm
    // Bits 12-15, read as rt above, are Dd in this form. The double forms consult no pins, so both
    // halves must be current in the guest file.
    if (rt == (w & 15)) return;
    emit_ops::emit_ldur_x(c, 9, kStateReg, dreg_off(w & 15));
    emit_ops::emit_stur_x(c, 9, kStateReg, dreg_off(rt));
  } else if ((w & 0x0FF00FD0) == 0x0C400B10) {  // VMOV Dm, Rt, Rt2
    // Two different temporaries, or loading the second core register would overwrite the first
    // before the STP.
    const std::uint32_t a = core_in(rt, 9), b = core_in(rt2, 10);
    emit_ops::emit_stp_w(c, a, b, kStateReg, dreg_off(w & 15));
  } else if ((w & 0x0FF00FD0) == 0x0C500B10) {  // VMOV Rt, Rt2, Dm
    emit_ops::emit_ldp_w(c, 9, 10, kStateReg, dreg_off(w & 15));
    core_out(rt, 9);
    core_out(rt2, 10);
  } else {
    platform::die("not a coalescable VFP transfer: " + std::to_string(w));
  }
}

std::uint32_t keep_host(const FnEmitter& e) {
  bool s0_used = false, s1_used = false;
  for (std::uint8_t c : e.vfp_cache) {
    s0_used |= c == 0;
    s1_used |= c == 1;
  }
  // When both are occupied the answer is s0 again.
  return s0_used && !s1_used ? 1 : 0;
}

// Must be read before the guard, which clears flags_in_nzcv when it does not keep the flags.
std::uint8_t preserve_flag_state(const FnEmitter& e) {
  if (!e.flags_in_nzcv) return kFlagsNotInHost;
  return e.park_pending ? 1 : 0;
}

void emit_vfp_slow_tail_ex(FnEmitter& e, LabelId slow, LabelId resume, std::uint32_t word, std::uint32_t pc,
                           const SlowTail& tail, std::span<const ir::IrInsn> run) {
  const bool keeps = tail.preserve && tail.flag_state != kFlagsNotInHost;
  if (keeps) {
    forget_caches(e);
    e.flags_in_nzcv = true;
    e.nz_in_nzcv = false;
    e.park_pending = tail.flag_state == 1;
  } else {
    // Emitted ahead of the resume label, so only the inline path runs this parking; the slow path
    // joins behind it.
    if (e.flags_in_nzcv || e.nz_in_nzcv) e.emit_park_flags();
    e.flags_in_nzcv = e.nz_in_nzcv = false;
    forget_caches(e);
  }
  e.main_stream().push({ColdKind::BindLabel, resume.index});
  ColdBuf& c = e.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  if (keeps && tail.flag_state == 1) {
    // State 1 means x24 does not hold the flags yet, and the call destroys NZCV. In state 0 x24
    // already has them.
    c.emit_word(mrs_nzcv(24));
    e.x24_flags_used = true;
  }
  if (tail.cold_before) emit_cold_vmov_transfer(e, tail.cold_before);
  if (run.empty()) {
    emit_vfp_slow_call(e, word, pc);
  } else {
    for (const ir::IrInsn& i : run) {
      // A transfer is done here without a call unless it depends on the vector length, which is
      // left to the runtime.
      if (vfp_coalesce_kind(i.word) == 3 && !vfp_move_obeys_vector_length(i.word)) {
        emit_cold_vmov_transfer(e, i.word);
      } else {
        emit_vfp_slow_call(e, i.word, i.address);
      }
    }
  }
  if (tail.cold_after) emit_cold_vmov_transfer(e, tail.cold_after);
  const VfpResultRecord& r = tail.recent;
  const bool reload = r.valid && e.cond_depth == 0 && e.vfp_state.keep_result_pcs.count(pc);
  if (reload) {
    // The inline path left the result in this host register; loading it here makes that true on
    // both paths, so the cache entry, set after the caches were forgotten, is valid at resume.
    c.emit_word(ldr_s(r.host, kStateReg, sreg_off(r.sreg)));
    e.vfp_cache[r.sreg] = r.host;
  }
  if (keeps) {
    // Comes last, after the calls that clobber NZCV.
    c.emit_word(msr_nzcv(24));
    e.x24_flags_used = true;
  }
  c.push({ColdKind::BLabel, resume.index});
}

}  // namespace arm32_to_a64::emitter::vfp

// Conditional VFP moves as selects: VMOV between S registers, between D0-D15
// (through the guest file, declined where a pinned S register overlaps), and
// between an S and a core register. The new value is read unconditionally
// and one FCSEL or CSEL keeps it or the old one, so the move needs no skip
// branch and no flag park. The condition is evaluated first: it may use w9.
// A register move that a short vector would widen keeps its guarded region.
#include <optional>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_words.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using alu_words::csel;
using vfp::dreg_off;
using vfp::kStateReg;
using vfp::sreg_off;

constexpr std::uint32_t kFcselS = 0x1E200C00;  // FCSEL Sd, Sn, Sm, cond (Rm bit 16, cond bit 12, Rn bit 5)
constexpr std::uint32_t kSf = 0x80000000;      // the 64-bit form of CSEL

// Guest word forms (mask, value).
constexpr std::uint32_t kVmovF32Mask = 0x0FBF0FD0, kVmovF32 = 0x0EB00A40;  // VMOV.F32 Sd, Sm
constexpr std::uint32_t kVmovF64Mask = 0x0FFF0FF0, kVmovF64 = 0x0EB00B40;  // VMOV.F64 Dd, Dm (D0-D15)
constexpr std::uint32_t kVmovCoreMask = 0x0FF00F7F;
constexpr std::uint32_t kVmovToS = 0x0E000A10, kVmovToCore = 0x0E100A10;  // VMOV Sn, Rt / VMOV Rt, Sn

std::uint32_t fcsel_s(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
  return kFcselS | m << 16 | cond << 12 | n << 5 | d;
}

std::uint8_t u8(std::uint32_t r) { return static_cast<std::uint8_t>(r); }

std::optional<std::uint32_t> s_pin(const FnEmitter& e, std::uint32_t s) {
  const auto& p = e.plan.vfp_pins[s];
  return p.pinned ? std::optional<std::uint32_t>(p.host) : std::nullopt;
}

// The host condition of the word's guest condition, the flags parked first
// when they are not in NZCV.
std::uint32_t condition(FnEmitter& e, std::uint32_t w) {
  if (!e.flags_in_nzcv) e.emit_park_flags();
  return e.emit_cond_to_hw_cc(insn_bits::cond(w)).first;
}

}  // namespace

bool try_emit_predicated_vfp_csel(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  FnEmitter& e = body.context();
  using insn_bits::field;
  const bool vector_bank = vfp_move_obeys_vector_length(w);
  if ((w & kVmovF32Mask) == kVmovF32 && !vector_bank) {
    const std::uint32_t sd = field(w, 12) << 1 | field(w, 22, 1), sm = field(w, 0) << 1 | field(w, 5, 1);
    if (sd == sm) return true;
    const std::uint32_t cc = condition(e, w);
    const std::uint32_t src = e.vfp_or_load(0, u8(sm));
    if (const auto p = s_pin(e, sd)) return body.word(fcsel_s(*p, src, *p, cc)), true;
    body.word(vfp::ldr_s(1, kStateReg, sreg_off(sd)));
    body.word(fcsel_s(1, src, 1, cc));
    body.word(vfp::str_s(1, kStateReg, sreg_off(sd)));
    return true;
  }
  if ((w & kVmovF64Mask) == kVmovF64 && !vector_bank) {
    const std::uint32_t dd = field(w, 12), dm = field(w, 0);
    if (dd == dm) return true;
    // The guest file holds the value only where no S register of either is pinned.
    for (std::uint32_t d : {dd, dm})
      if (s_pin(e, 2 * d) || s_pin(e, 2 * d + 1)) return false;
    const std::uint32_t cc = condition(e, w);
    emit_ops::emit_ldur_x(body.context().sink(), 9, kStateReg, dreg_off(dm));
    emit_ops::emit_ldur_x(body.context().sink(), 10, kStateReg, dreg_off(dd));
    body.word(csel(10, 9, 10, cc) | kSf);
    emit_ops::emit_stur_x(body.context().sink(), 10, kStateReg, dreg_off(dd));
    return true;
  }
  const std::uint32_t rt = field(w, 12), sn = field(w, 16) << 1 | field(w, 7, 1);
  if ((w & kVmovCoreMask) == kVmovToS && rt != 15) {
    const std::uint32_t cc = condition(e, w);
    const std::uint32_t v = body.read(9, rt, pc);
    if (const auto p = s_pin(e, sn)) {
      emit_ops::emit_fmov_s_from_w(body.context().sink(), 0, v);
      body.word(fcsel_s(*p, 0, *p, cc));
      return true;
    }
    const std::uint32_t old = v == 10 ? 11 : 10;
    body.word(vfp::ldr_w(old, kStateReg, sreg_off(sn)));
    body.word(csel(old, v, old, cc));
    body.word(vfp::str_w(old, kStateReg, sreg_off(sn)));
    return true;
  }
  if ((w & kVmovCoreMask) == kVmovToCore && rt != 15) {
    const std::uint32_t cc = condition(e, w);
    if (const auto p = s_pin(e, sn)) {
      emit_ops::emit_fmov_w_from_s(body.context().sink(), 9, *p);
    } else {
      body.word(vfp::ldr_w(9, kStateReg, sreg_off(sn)));
    }
    const bool pinned = e.plan.gpr_pins[rt].pinned;
    const std::uint32_t old = pinned ? e.plan.gpr_pins[rt].host : e.reg_or_load(11, u8(rt), pc);
    const std::uint32_t out = pinned ? old : 12;
    body.word(csel(out, 9, old, cc));
    e.store_guest_reg_raw(u8(out), u8(rt));
    return true;
  }
  return false;
}

}  // namespace arm32_to_a64::emitter

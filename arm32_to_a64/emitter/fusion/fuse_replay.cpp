// Cold-stream replay pieces: pinned registers are read and written in their
// host register, the others in the guest state block (x21 core, x23 VFP).
#include "arm32_to_a64/emitter/fusion/fuse_replay.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;

}  // namespace

// Appends short A64 sequences to the cold stream, choosing between host register and state slot
// while emitting, so the generated code holds no test for it. A replayed access takes its address
// and any stored value first, then the stub call, then the result, and bumps the base last. D
// registers never consult the pins: only the 64-bit VFP slot is read or written, whatever a pinned
// S half holds.
void cold_guest_address(FnEmitter& e, std::uint8_t rn, std::int32_t offset) {
  auto& c = e.cold_stream();
  const auto& pin = e.plan.gpr_pins[rn];
  if (pin.pinned) {
    ops::emit_mov_w(c, 1, pin.host);
  } else {
    ops::emit_ldr_w_uimm(c, 1, ops::kGuestStateReg, 4 * rn);
  }
  // A64 immediates are unsigned, so the sign picks the instruction: -8 gives sub w1, w1, #8, and 0
  // emits nothing.
  if (offset > 0) ops::emit_add_w_imm(c, 1, 1, offset);
  if (offset < 0) ops::emit_sub_w_imm(c, 1, 1, -offset);
}

void cold_value_to_arg(FnEmitter& e, RegFile file, std::uint8_t reg) {
  auto& c = e.cold_stream();
  if (file == RegFile::dreg) return ops::emit_ldur_x(c, 2, ops::kVfpStateReg, dreg_slot(reg));
  const auto& pin = file == RegFile::sreg ? e.plan.vfp_pins[reg] : e.plan.gpr_pins[reg];
  if (!pin.pinned)
    return ops::emit_ldr_w_uimm(c, 2, file == RegFile::sreg ? ops::kVfpStateReg : ops::kGuestStateReg,
                                file == RegFile::sreg ? sreg_slot(reg) : 4 * reg);
  // A pinned S register lives in a V register, so its raw bits cross by FMOV, without conversion.
  if (file == RegFile::sreg) return ops::emit_fmov_w_from_s(c, 2, pin.host);
  ops::emit_mov_w(c, 2, pin.host);
}

void cold_result_to_reg(FnEmitter& e, RegFile file, std::uint8_t reg) {
  auto& c = e.cold_stream();
  if (file == RegFile::dreg) return ops::emit_stur_x(c, 0, ops::kVfpStateReg, dreg_slot(reg));
  const auto& pin = file == RegFile::sreg ? e.plan.vfp_pins[reg] : e.plan.gpr_pins[reg];
  if (!pin.pinned)
    return ops::emit_str_w_uimm(c, 0, file == RegFile::sreg ? ops::kVfpStateReg : ops::kGuestStateReg,
                                file == RegFile::sreg ? sreg_slot(reg) : 4 * reg);
  if (file == RegFile::sreg) return ops::emit_fmov_s_from_w(c, pin.host, 0);
  ops::emit_mov_w(c, pin.host, 0);
}

void cold_bump_base(FnEmitter& e, std::uint8_t rn, std::uint32_t delta) {
  auto& c = e.cold_stream();
  const auto& pin = e.plan.gpr_pins[rn];
  // Only the host register moves; the state slot keeps the old base.
  if (pin.pinned) return ops::emit_add_w_imm(c, pin.host, pin.host, delta);
  ops::emit_ldr_w_uimm(c, 9, ops::kGuestStateReg, 4 * rn);
  ops::emit_add_w_imm(c, 9, 9, delta);
  ops::emit_str_w_uimm(c, 9, ops::kGuestStateReg, 4 * rn);
}

}  // namespace arm32_to_a64::emitter

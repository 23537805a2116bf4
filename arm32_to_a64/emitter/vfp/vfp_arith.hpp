// Inline translation of the VFP data-processing words (arithmetic, compares,
// conversions, absolute value and negation) behind the FPSCR mode guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter::vfp {

// Emits the word inline with its guard and slow path, or returns false with
// nothing emitted when the word is left to the runtime's VFP entry.
bool emit_vfp_data_processing(FnEmitter& e, std::uint32_t word, std::uint32_t pc);

// The compare of VCMP(E).F32 Sd, Sm: host NZCV holds the guest's result after
// it; an equality the host may have reached differently leaves for `slow`.
void emit_vcmp32_with_eq_check(FnEmitter& e, std::uint32_t sd, std::uint32_t sm, bool signalling, LabelId slow);

// VCMP(E) of two S registers or of two D registers in d0-d15, together with the
// VMRS APSR_nzcv, FPSCR after it: the result stays in host NZCV as the guest
// flags. old_flags_dead: neither the flags before the pair nor FPSCR's flags
// after it are read, so neither is written on the inline path.
void emit_fused_vcmp_vmrs(FnEmitter& e, std::uint32_t vcmp_word, std::uint32_t pc, bool old_flags_dead);

// VMOV Sn, Rt + VCVT.F32.S32/U32 of Sn, or VCVT.S32/U32.F32 toward zero +
// VMOV Rt of its result, as one conversion between a core register and an S
// register. Returns the words consumed (2), or 0 with nothing emitted.
std::size_t try_emit_fused_vmov_vcvt(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t index,
                                     std::size_t end);

}  // namespace arm32_to_a64::emitter::vfp

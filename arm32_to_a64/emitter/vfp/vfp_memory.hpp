// VFP loads, stores and block transfers: VLDR and VSTR of one S or D register,
// VLDMIA, VSTMIA, VPUSH and VPOP of a run of S registers (a D list moves as its
// S halves). They reach guest memory through the memory emitter's read and
// write paths; PC-relative literals of the code image become constants.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"

namespace arm32_to_a64::emitter::vfp {

// Emits the transfer and returns true, or returns false with nothing emitted
// for every other word and for the forms left to the runtime (VSTR to a PC
// base, D16-D31, decrementing lists other than VPUSH, FLDMX, empty lists,
// lists past S31).
bool emit_vfp_memory(FnEmitter& e, MemoryEmitter& m, std::uint32_t word, std::uint32_t pc);

// The 8-bit immediate of FMOV Sd, #imm for a single-precision value, or -1
// when the value has none (exponent 124-131, low 19 fraction bits zero).
int vfp_imm8_expand(std::uint32_t value);

}  // namespace arm32_to_a64::emitter::vfp

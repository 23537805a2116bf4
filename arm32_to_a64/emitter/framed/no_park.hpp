// Flag setters that need not park the old guest flags: a logical S form or
// MULS/MLAS redefines N and Z, and where nobody reads C and V after it the
// host test of its result may stand for all four flags, so neither the old
// flags nor the C and V merge are needed. Decided per block from the words
// and the flag liveness after each one.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// ANDS, EORS, ORRS, MOVS, BICS, MVNS (Rd not pc), TST, TEQ (no RRX operand), MULS, MLAS (Rd not pc), any condition.
bool is_no_park_setter(std::uint32_t word);

// The unconditional setters of the block whose C and V are dead after them
// (an instruction without a liveness entry is not taken).
AddrSet scan_no_park_pcs(const ir::IrBlock& block, const AddrMap<std::uint8_t>& flags_after);

}  // namespace arm32_to_a64::emitter

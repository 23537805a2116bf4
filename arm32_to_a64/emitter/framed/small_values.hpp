// Guest registers known to hold a value from 0 to 31 at each block entry, so
// that a register-controlled shift by one of them needs no test for amounts of
// 32 and more. A forward dataflow over register masks, iterated to its greatest
// fixed point: it only ever removes facts, so it ends, and no fact is assumed
// that some path into a block does not establish.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// Bit n set: guest register rn holds 0-31 whenever the block is entered.
// Blocks entered from outside the function's own branches (its entry, the
// program's entries, resume points and the targets of calls, returns and other
// non-branch edges), and blocks no such entry reaches, start with nothing known.
std::unordered_map<std::uint32_t, std::uint16_t> small_value_regs_at_entry(const ir::IrFunction& func,
                                                                          const shard::EmitConfig& cfg);

}  // namespace arm32_to_a64::emitter

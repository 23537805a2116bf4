// NZCV liveness of one guest function (no register liveness): per
// instruction the flags it writes that are still needed and the flags live
// after it, per block the flags live at entry and exit. Pure functions of
// their inputs, called by the emitters on worker threads.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::liveness {

struct FunctionLiveness {
  std::unordered_map<std::uint32_t, std::uint8_t> insn_flags_needed;      // written and live after
  std::unordered_map<std::uint32_t, std::uint8_t> insn_flags_live_after;
  std::unordered_map<std::uint32_t, std::uint8_t> block_flags_live_in;    // by block start
  std::unordered_map<std::uint32_t, std::uint8_t> block_flags_live_out;
  std::uint16_t gprs_touched = 0;  // union of gpr_read and gpr_write
  std::uint8_t flags_touched = 0;  // union of flags_read and flags_write
  bool operator==(const FunctionLiveness&) const = default;
};

// `interprocedural` may be null; `precise` allows the finer interprocedural facts.
FunctionLiveness analyze_function_liveness(const ir::IrFunction& function,
                                           const InterproceduralFlags* interprocedural, bool precise);

// The same over the blocks of an inlined leaf; exit_live is live after its return.
FunctionLiveness compute_inline_leaf_liveness(const std::vector<ir::IrBlock>& blocks,
                                              std::uint8_t exit_live);

// Starts of the blocks whose incoming flags are certainly overwritten before any read.
std::unordered_set<std::uint32_t> find_self_killing_flag_blocks(const ir::IrFunction& function,
                                                                const FunctionLiveness& liveness);

// VMRS APSR_nzcv, FPSCR transfers after which the FPSCR condition flags are
// never read again before being redefined; escape_live: they are live
// wherever control leaves the function.
std::unordered_set<std::uint32_t> compute_dead_fpscr_nzcv_after_vmrs(const ir::IrFunction& function,
                                                                     bool escape_live);

}  // namespace arm32_to_a64::liveness

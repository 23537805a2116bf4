// Single-precision results worth keeping in a host S register: a VMOV from a
// core register, a literal VLDR or a single-precision operation whose
// destination a following word of the block reads before anything could
// change it or leave the straight line. The VFP translators then leave the
// value behind in a host register (and reload it after a slow path) instead
// of making the reader load it from the state block. A scan of one block's
// words; pinned destinations live in their registers anyway and are skipped.
#pragma once

#include <array>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// The addresses of the block's producers whose result a later word reads.
AddrSet scan_vfp_keep_result_pcs(const ir::IrBlock& block, const std::array<planner::Pin, 32>& vfp_pins);

}  // namespace arm32_to_a64::emitter

// A compare some words before the block's final conditional branch or
// return, with nothing between that reads the flags or changes its inputs:
// the walk skips it and emits it at the block end together with the branch,
// as one compare-and-branch where the flags need not exist, else as the
// compare right before the branch. Either way the words between no longer
// force the compare's flags out of host NZCV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// The compare's index, or none. Off with hooks, in mode 2, without tracked
// lazy flags, with the branch-light forms off and in blocks a loop form owns.
std::optional<std::size_t> plan_fused_compare(const FnEmitter& e, const ir::IrBlock& block, std::uint8_t mode);

}  // namespace arm32_to_a64::emitter

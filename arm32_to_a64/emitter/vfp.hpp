// VFP translator predicate the planner and the context share: how an AL VFP
// word may be coalesced with its neighbours into one run.
#pragma once

#include <cstdint>

namespace arm32_to_a64::emitter::vfp {

// 3 register move, 1 unary operation or conversion, 2 arithmetic, 0 not coalescable.
std::uint32_t vfp_coalesce_kind(std::uint32_t w);

}  // namespace arm32_to_a64::emitter::vfp

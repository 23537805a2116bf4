// VFP translator predicate the planner and the context share: how an AL VFP
// word may be coalesced with its neighbours into one run; and the FPSCR mode
// cache state the inline VFP forms share within one function.
#pragma once

#include <cstdint>
#include <unordered_set>

namespace arm32_to_a64::emitter::vfp {

// 3 register move, 1 unary operation or conversion, 2 arithmetic, 0 not coalescable.
std::uint32_t vfp_coalesce_kind(std::uint32_t w);

// The FPSCR mode cache: (FPSCR bits 8-24) - 0x10000, zero exactly in the strict
// mode (no traps, no vectors, round to nearest, flush to zero). It lives in a
// pinned W register or in a 32-bit frame slot.
struct VfpState {
  bool fpscr_cache_on = false;
  bool fpscr_cache_pinned = false;
  std::uint8_t fpscr_cache_pin = 0;
  std::uint32_t fpscr_cache_slot = 0;
  bool fpscr_mode_checked = false;  // w8 holds the slot's value in this stretch
  bool in_vfp_run = false;          // a coalesced run's own guard covers its members
  std::unordered_set<std::uint32_t> keep_result_pcs;  // results reloaded after a slow path
};

}  // namespace arm32_to_a64::emitter::vfp

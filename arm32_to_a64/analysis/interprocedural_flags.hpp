// Whole-program flag and register summaries, keyed by function entry address:
// what each function reads and needs of the NZCV flags, what is live when it
// returns, and what it always writes. Computed once per compile and read
// without locks by every emission worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::liveness {

// Register sets of the analysis: bits 0-14 r0-r14, bits 16-47 s0-s31.
using RegSet = std::uint64_t;
constexpr RegSet kAllRegs = 0xffffffff7fffull;

struct InterproceduralFlags {
  // Absent keys mean "all flags / all registers", except clobbered_flags (none).
  std::unordered_map<std::uint32_t, std::uint8_t> needs_flags;   // needed at entry, all callers counted
  std::unordered_map<std::uint32_t, std::uint8_t> exit_flags;    // live when the function returns
  std::unordered_map<std::uint32_t, std::uint8_t> reads_flags;   // read before written (+ ext routines)
  std::unordered_map<std::uint32_t, std::uint16_t> ret_gpr;      // r0-r14 live at return; sp always
  std::unordered_map<std::uint32_t, std::uint32_t> ret_vfp;      // s0-s31 live at return
  std::unordered_map<std::uint32_t, std::uint8_t> clobbered_flags;  // written on every path to an exit
  std::uint8_t ind_call_flags = 0;  // what any indirectly called function may read
  std::uint8_t ind_tail_flags = 0;  // always equal to ind_call_flags
  bool conservative = false;
  bool operator==(const InterproceduralFlags&) const = default;
};

struct IpProgram;

// fns sorted by entry; extra_entries are entries called from outside the
// analysed code; conservative switches to all-live answers. Up to `threads`
// threads share the work; the answer is the same for every count. With
// `keep` the per-function summaries are moved there, for a caller that
// releases their many small blocks while it does something else.
InterproceduralFlags compute_interprocedural_flags_with_ext(const std::vector<ir::IrFunction>& fns,
                                                            const ir::AddressSet& extra_entries,
                                                            const abi::ExternalAccessMap& ext,
                                                            bool conservative, std::size_t threads = 1,
                                                            IpProgram* keep = nullptr);

}  // namespace arm32_to_a64::liveness

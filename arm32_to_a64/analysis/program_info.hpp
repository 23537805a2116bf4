// Whole-program information code generation reads when it translates calls,
// tail branches and returns: per-callee register summaries, inline leaves,
// fast entries, status-return functions and what indirect callees preserve.
// Computed once per compile, immutable afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "arm32_to_a64/analysis/inline_leaf.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::program_info {

struct CalleeSummary {
  std::uint32_t vfp_in = 0;         // S registers it or its callees may read
  std::uint32_t vfp_out = 0;        // ... may write
  std::uint32_t vfp_preserved = 0;  // among s16-s31, given back unchanged
  std::uint16_t gpr_in = 0;
  std::uint16_t gpr_out = 0;
  std::uint16_t gpr_preserved = 0;  // among r4-r11 and sp
  bool opaque = false;              // effects unknown: only the preserved masks hold
  bool may_write_fpscr = false;
  bool may_write_flags = true;      // it or its callees may change NZCV (always set when opaque)
  bool operator==(const CalleeSummary&) const = default;
};

struct AsmProgramInfo {
  std::unordered_map<std::uint32_t, InlineLeafInfo> inline_leaves;
  std::unordered_map<std::uint32_t, CalleeSummary> callee_summaries;
  ir::AddressSet fast_entries;
  ir::AddressSet w0_entries;             // the fast entry reads w0 to choose where to start
  ir::AddressSet status_return_entries;  // always return a plain status
  ir::AddressSet preserve_exceptions;    // indirect candidates not preserving all callee-saved
  std::uint32_t indirect_preserved_vfp = 0;
  std::uint16_t indirect_preserved_gpr = 0;
  bool indirect_preserved_valid = false;  // the two masks above were worked out (fast-ABI mode)
  bool indirect_may_touch_vfp = true;     // some possible target of an indirect call may touch VFP state
  bool indirect_may_write_flags = true;   // ... may change NZCV
  bool all_status_return = false;
  bool fpscr_escapes = false;
  bool fpscr_nzcv_live_in = false;
  bool operator==(const AsmProgramInfo&) const = default;
};

// Up to `threads` threads share the per-function steps; the answer is the
// same for every count.
AsmProgramInfo compute_asm_program_info_ex(const std::vector<ir::IrFunction>& functions,
                                           const ir::AddressSet& extra_entries,
                                           const abi::ExternalAccessMap& external_access,
                                           ir::AddressSet fast_entries, bool fast_abi, std::size_t threads = 1);

}  // namespace arm32_to_a64::program_info

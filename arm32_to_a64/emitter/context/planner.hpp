// Host-register planner: for one guest function, which guest core and S
// registers live in host registers for the whole body, which small leaves are
// expanded inline at their BL, the read-only stream bases, the page-table base,
// the spare and scratch registers, and the facts the emitters need. A pure
// function of its inputs in three stages: weighted counting (here), stream-base
// detection and host-register assignment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::planner {

struct Pin {
  bool pinned = false;
  std::uint8_t host = 0;
  bool operator==(const Pin&) const = default;
};

struct OptReg {
  bool present = false;
  std::uint8_t reg = 0;
  bool operator==(const OptReg&) const = default;
};

struct FunctionResourcePlan {
  std::array<Pin, 32> vfp_pins{};
  std::unordered_set<std::uint32_t> loop_blocks;
  std::unordered_map<std::uint32_t, std::uint32_t> inline_leaf_sites;  // block start -> leaf entry
  OptReg stream_base, stream_base2;
  std::uint32_t vfp_written = 0;
  bool page_table_pinned = false;
  std::uint8_t page_table_reg = 19;
  OptReg spare_reg;
  std::array<Pin, 15> gpr_pins{};
  OptReg scratch1, scratch2;
  std::uint16_t gpr_written = 0;
  bool needs_ext_state = false;
  bool has_guest_loads = false;
  bool has_guest_stores = false;
  bool needs_spare_reg = false;
  // x22 keeps the region table for the whole body (no guest register or
  // spare takes it), so a read stub may take the write generation from it.
  bool fast_read_helper = false;
};

// Working record of the counting stage (16 core entries; entry 15 never read).
struct RegisterUsageProfile {
  std::array<std::uint32_t, 16> use_count{}, loop_use_count{}, ldm_base_count{}, ldm_base_loop_count{},
      call_use_count{}, call_flush_count{}, call_clobber_count{}, block_count{};
  std::array<bool, 16> def_first_in_call_block{};
  std::array<std::uint32_t, 32> vfp_use_count{}, vfp_multi_count{}, vfp_call_flush_count{}, vfp_call_clobber_count{};
  std::array<bool, 32> vfp_excluded{};
  std::array<std::uint16_t, 16> store_base_uses{};
  std::uint32_t total_insns = 0, call_count = 0, call_weight = 0, vfp_touching_calls = 0,
                vfp_touching_calls_in_loops = 0, load_weight = 0, loop_store_count = 0, repeat_store_count = 0,
                fp_op_count = 0, fp_ops_in_loops = 0;
  std::uint64_t inline_cost = 0;
};

struct PlanInputs {
  const ir::IrFunction& func;
  bool flags_tracked;
  std::uint8_t vfp_mode;
  const program_info::AsmProgramInfo* program_info;
  bool block_entry_hooks;
  const ir::AddressSet& compiled_entries;
  const abi::ExternalAccessMap& external_access;
  bool no_hooks;
  bool x24_allowed;
};

FunctionResourcePlan plan_function_resources_ex(const ir::IrFunction& func, bool flags_tracked,
                                                std::uint8_t vfp_mode,
                                                const program_info::AsmProgramInfo* program_info,
                                                bool block_entry_hooks, const ir::AddressSet& compiled_entries,
                                                const abi::ExternalAccessMap& external_access, bool no_hooks,
                                                bool x24_allowed);

// The two provisional read-only stream bases (preconditions are the caller's).
std::pair<OptReg, OptReg> detect_ro_stream_read_bases(const ir::IrFunction& func,
                                                      const std::unordered_set<std::uint32_t>& loop_blocks);

// Stage 3: pins, page-table base, spare register, confirmed stream bases and
// scratch registers from the counting result.
void assign_host_registers(const PlanInputs& in, RegisterUsageProfile& p, FunctionResourcePlan& plan,
                           std::pair<OptReg, OptReg> stream_bases);

// The program information under the names the emitters use.
inline bool summary_clobbers_all(const program_info::CalleeSummary& s) { return s.opaque; }
inline bool summary_may_touch_vfp(const program_info::CalleeSummary& s) {
  return s.opaque || s.vfp_in != 0 || s.vfp_out != 0 || s.may_write_fpscr;
}
inline std::uint32_t leaf_used_sregs(const program_info::InlineLeafInfo& l) {
  std::uint32_t m = l.vfp_pairs;
  for (int s = 0; s < 32; ++s)
    if (l.vfp_uses[s] != 0) m |= 1u << s;
  return m;
}

}  // namespace arm32_to_a64::planner

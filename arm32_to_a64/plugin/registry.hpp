// The plugin's data unit and the dispatch table it carries: which compiled
// function owns every enterable guest address, a per-page index into the
// sorted rows, and the descriptor and query function through which the
// runtime reaches them. The unit's contents are a fixed binary interface;
// the runtime_abi header names its offsets.
#pragma once

#include <cstdint>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::registry {

struct DispatchRow {
  std::uint32_t pc = 0;
  std::uint32_t owner = 0;
  bool operator==(const DispatchRow&) const = default;
};

struct DispatchTableData {
  std::vector<DispatchRow> entries;         // strictly ascending by pc
  std::vector<std::uint32_t> page_offsets;  // first row index per page, then the row count
  ir::AddressSet reject;
  std::uint32_t page_shift = 12;
  std::uint32_t first_page = 0;
  std::uint32_t last_page = 0;
};

// The rows ascending by pc: every entry owns itself; a block start (or,
// without any, a resume point) belongs to the first function that lists it,
// the lowest entry when the functions ascend.
std::vector<DispatchRow> compute_entry_owners(const std::vector<ir::IrFunction>& functions);

DispatchTableData build_dispatch_table_data_with_reject(const std::vector<ir::IrFunction>& functions,
                                                        const ir::AddressSet& reject);

// The unit with the fast entry cache, the optional sampling areas, the entry
// point list, the dispatch rows and page index, the descriptor and the
// exported query function.
platform::Result<a64_elf::CompiledObjectUnit> build_plugin_data_unit(const DispatchTableData& table,
                                                                    const std::vector<ir::IrFunction>& functions,
                                                                    std::uint8_t vfp_mode, bool sample_profile);

}  // namespace arm32_to_a64::registry

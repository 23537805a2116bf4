// Small leaf functions that a caller may copy in place of a call, with the
// counts and masks the host-register planner and the call-site emitter use
// to price and prepare the inlined copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::program_info {

struct InlineLeafInfo {
  std::vector<ir::IrBlock> blocks;       // sorted by start; the first starts at the entry
  std::vector<std::uint8_t> store_bases;  // base register of every store, in order
  std::size_t insn_count = 0;  // body plus one per conditional return or branch ending; <= 12
  std::size_t mem_groups = 0;
  std::array<std::int32_t, 32> vfp_uses{};  // per s0-s31
  std::uint32_t entry = 0;
  std::int32_t vfp_ops = 0;
  std::uint32_t vfp_written = 0;
  std::uint32_t vfp_pairs = 0;  // both halves of every double named as a whole
  std::array<std::int32_t, 15> gpr_uses{};  // per r0-r14
  std::uint16_t gpr_written = 0;
  bool has_loads = false;
  bool has_stores = false;
  bool uses_vfp = false;
  bool reads_incoming_flags = false;  // callers treat all flags as live before the call
  bool writes_flags = false;
  bool operator==(const InlineLeafInfo&) const = default;
};

std::optional<InlineLeafInfo> classify_inline_leaf(const ir::IrFunction& function,
                                                   const ir::AddressSet& extra_entries);

}  // namespace arm32_to_a64::program_info

// Write-TLB choice: which loops keep the page of one or two store address
// expressions (base + shifted index, or base + immediate) in a slot, and which
// stores and register-offset loads go through it. Smaller loops are taken
// first so an inner loop wins over the loop around it; a loop qualifies only
// when nothing in it can reach the runtime without poisoning the keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"

namespace arm32_to_a64::emitter {

// Slot k keeps its key in sk; a loop uses the pair {0, 1} or {2, 3}.
using WtlbSlot = std::uint8_t;

struct WtlbKey {
  std::uint8_t form = 0;  // 0: base + shifted index register, 1: base register only
  std::uint8_t base = 0, index = 0, shift_type = 0, shift_amount = 0;
  bool operator==(const WtlbKey&) const = default;
};

struct WtlbChoice {
  AddrMap<WtlbSlot> slot_of_pc;         // store or load address -> its slot
  AddrMap<std::uint8_t> poison_at_entry;  // loop header -> mask of the loop's slots
  AddrMap<std::uint8_t> loop_slots_map;   // every block of a chosen loop -> that mask
  std::uint8_t slots_used = 0;
};

struct WtlbInputs {
  std::span<const ir::IrBlock> blocks;
  std::uint32_t entry = 0;
  const AddrMap<LoopCarryHeader>& loops;
  const AddrMap<std::uint64_t>& positions;
  const std::array<planner::Pin, 15>& gpr_pins;
  const BlockCachePlan& write_plan;
  const AddressSet32& read_seeds;
  const AddressSet32& claimed_blocks;  // blocks of split copies, pipelined copies and carry-store loops
  const std::unordered_map<std::uint32_t, std::uint32_t>& leaf_calls;
  bool enabled = false;  // block-entry hooks off, no pc-load dispatch, guest stores present
  std::uint8_t vfp_fast_level = 2;
};

WtlbChoice choose_write_tlb_slots(const WtlbInputs& in);

}  // namespace arm32_to_a64::emitter

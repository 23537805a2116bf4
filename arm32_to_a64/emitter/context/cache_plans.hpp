// Whole-function memory-cache plans: where a load or store establishes the
// translation cache of its base register, which loops hold one cache from their
// entry on, and (write plan) which stores a cache serves. The block walk of the
// cache scans runs in block order; a block's state flows only along forward
// edges whose ends let a cache through, joins keep a cache only when every
// forward predecessor agrees, and loop headers take theirs from the entry
// predecessors or choose a base of their own that the loop set-up seeds once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arm32_to_a64/emitter/context/cache_scan.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

template <class V>
using AddrMap = std::unordered_map<std::uint32_t, V>;

// One natural loop of at most 32 blocks.
struct LoopCarryHeader {
  std::vector<std::uint32_t> entry_preds;  // predecessors before the header in block order
  std::vector<std::uint32_t> latch_preds;  // predecessors at or after it (back edges)
  AddressSet32 body;                       // header included
};

struct LoopCacheBase {
  std::uint8_t base = 0;
  std::int32_t offset = 0;
  bool seeded = false;  // established at the loop's set-up entry rather than carried in
  bool operator==(const LoopCacheBase&) const = default;
};

struct BlockCachePlan {
  AddressSet32 seed_pcs;
  AddrMap<LoopCacheBase> loop_bases;  // loop header -> the cache held throughout the loop
  AddressSet32 use_pcs;               // write plan: stores a cache serves, seeds included
};

struct LoopCacheChoice {
  std::uint8_t base = 0;
  std::int32_t offset = 0;
  std::size_t score = 0;
  bool operator==(const LoopCacheChoice&) const = default;
};

using BlockEvents = std::vector<std::vector<CacheEvent>>;  // by block position

// Whether a block's end lets a cache flow on: every edge after B or B<cond>,
// the single fall-through edge after a plain instruction, nothing otherwise.
bool block_passes_cache(const ir::IrBlock& b);
// Two consecutive instructions copying through one load and one store of a
// kind (LDR/STR offset, LDR/STR post-indexed #4, VLDR/VSTR S or D), in a block
// of more than three instructions.
bool has_copy_pair(const ir::IrBlock& b);

BlockCachePlan plan_block_caches(std::span<const ir::IrBlock> blocks,
                                 const AddrMap<std::vector<std::uint32_t>>& fwd_preds,
                                 const AddrMap<LoopCarryHeader>& loops, bool write_plan, std::uint8_t vfp_fast_level,
                                 const AddressSet32* write_uses);

// The common cache of the listed blocks' outgoing states (absent unless all agree).
CacheCursor merge_pred_cache_states(std::span<const std::uint32_t> starts, const AddrMap<CacheCursor>& outgoing);
// Targets through which the block's outgoing state may flow, in edge order.
std::vector<std::uint32_t> cache_flow_successors(const ir::IrBlock& b,
                                                 const AddrMap<std::vector<std::uint32_t>>& fwd_preds,
                                                 const AddrMap<LoopCarryHeader>& loops);
// (accesses on `base` the cache at `anchor` serves, one of them exactly at it).
std::pair<std::size_t, bool> score_loop_cache_base(std::span<const ir::IrBlock> blocks,
                                                   const AddrMap<std::uint64_t>& positions,
                                                   const BlockEvents& events, const AddressSet32& members,
                                                   std::uint8_t base, std::int32_t anchor,
                                                   std::uint8_t vfp_fast_level);
std::optional<LoopCacheChoice> choose_loop_cache_base(std::span<const ir::IrBlock> blocks,
                                                      const AddrMap<std::uint64_t>& positions,
                                                      const BlockEvents& events, std::uint32_t header,
                                                      const AddressSet32& members, bool write_plan,
                                                      std::uint8_t vfp_fast_level);

}  // namespace arm32_to_a64::emitter

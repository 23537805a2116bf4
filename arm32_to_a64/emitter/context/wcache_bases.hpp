// Write-cache loop bases: loops whose write plan holds one cache (base R at
// anchor A, seeded at the loop's set-up entry) keep the page record in x5 and
// the offset in w17 from iteration to iteration. R never moves inside such a
// loop, so x5/w17 translate R+A or hold the miss marker at every word of its
// blocks; the set-up stamps the page with a fresh generation, so the stores
// inside pay no stamp and nothing is owed when the loop is left.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct WcacheBaseInputs {
  std::span<const ir::IrBlock> blocks;  // in block order
  std::uint32_t entry = 0;
  const AddrMap<LoopCacheBase>* loop_bases = nullptr;  // of the write plan
  const AddrMap<LoopCarryHeader>* loops = nullptr;
  const AddrMap<std::uint32_t>* carried = nullptr;  // members of the store-stream carry loops
  const AddressSet32* copy_loops = nullptr;         // split and pipelined copy blocks
  const AddressSet32* setup_labels = nullptr;       // blocks with a set-up entry
};

struct WcacheLoopHeader {
  std::uint32_t header = 0;
  LoopCacheBase base;
  bool stamps = false;  // the set-up stamps the page; members never do
  bool operator==(const WcacheLoopHeader&) const = default;
};

struct WcacheBases {
  AddrMap<LoopCacheBase> entry_in;      // member -> the loop's cache
  AddressSet32 uncond_members;          // members of stamping loops
  std::vector<WcacheLoopHeader> headers;  // in block order
};

// A seeded base is taken unless a member already belongs to another carried
// write cache or is a split or pipelined copy; a base carried in from the
// predecessors is not, since the write cache does not flow between the
// blocks outside such loops. The function entry's loop is set up without the
// stamp (its members stamp their page as a block would).
WcacheBases plan_wcache_loop_bases(const WcacheBaseInputs& in);

}  // namespace arm32_to_a64::emitter

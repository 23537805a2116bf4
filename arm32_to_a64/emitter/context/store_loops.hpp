// Loops that may keep the write generation in a register for their whole
// body: a loop whose header is reached only through branches and fall-through
// edges, that stores (or resets the write cache), and whose members all end
// in plain branches or fall-throughs with no call, resume or SVC inside. Such
// a header gets a set-up entry, entered only from outside the loop. A pure
// analysis of the blocks and loops handed in; the per-block set-up decides
// what to do with the sets.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

using AddrSet32 = std::unordered_set<std::uint32_t>;

struct StoreLoops {
  AddrSet32 headers;                                         // wgen_loop_headers
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> preds;  // wgen_preds
  AddrSet32 no_carry_blocks;                                 // wgen_no_carry_blocks
  std::vector<std::uint32_t> setup_entries;                  // headers given a set-up entry, in block order
};

struct StoreLoopInputs {
  std::span<const ir::IrBlock> blocks;  // in block order
  std::uint32_t entry = 0;
  const AddrSet32* local_block_starts = nullptr;
  const AddrMap<LoopCarryHeader>* loops = nullptr;
  const AddrSet32* wcache_reset_blocks = nullptr;
  const AddrSet32* block_leaf_call = nullptr;
};

// A store of any kind: single, extra (STRH, STRD, SWP), STM or VFP.
bool is_store_word(std::uint32_t w);
// The loop's members each end in B/B<cond> or a simple fall-through where they
// enter the loop, have an index, lie outside `barrier` and the leaf-call
// blocks, and hold no call, resume or unknown edge, SVC or UNPREDICTABLE word.
bool carry_loop_check(std::span<const ir::IrBlock> blocks,
                      const std::unordered_map<std::uint32_t, std::size_t>& block_index, const AddrSet32& members,
                      const AddrSet32& barrier, const AddrSet32& block_leaf_call);

StoreLoops analyse_store_loops(const StoreLoopInputs& in);

}  // namespace arm32_to_a64::emitter

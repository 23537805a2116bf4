// Per-block scans the framed walk plans with: which guest flags are live
// before each word of a block (from the live-in of its local successors and
// the callees' flag summaries), which flag setters may leave N and Z only in
// host NZCV, whether a range of words keeps a register or a compare's inputs,
// and whether a function holds any copy candidate. Pure functions of the
// words and the maps handed in; unknown answers are the conservative ones
// (every flag live, nothing kept).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// What the live-out of a block depends on besides its edges.
struct BlockFlagInputs {
  const std::unordered_set<std::uint32_t>* local_block_starts = nullptr;
  const std::unordered_map<std::uint32_t, std::uint8_t>* block_flags_live_in = nullptr;
  const liveness::InterproceduralFlags* summary = nullptr;  // none: every callee reads every flag
  bool precise_exit_flags = false;
  bool fast_abi_without_hooks = false;
  // The block ends in a call of an inline leaf, and what its summary says of the flags.
  enum class LeafCall : std::uint8_t { none, reads_flags, overwrites_flags, neither } leaf_call = LeafCall::none;
};

struct BlockFlagsLive {
  std::vector<std::uint8_t> before;  // NZCV mask live before each word
  std::uint8_t out = 15;
};

BlockFlagsLive compute_block_flags_live_before(const ir::IrBlock& block, const BlockFlagInputs& in);

struct FnEmitter;
// The inputs of one block of the function being emitted: its block starts and
// live-in flags, the summary unless it is the conservative one, exits precise
// only where the callers read no flags after the return, and an inline leaf
// called at the block's end.
BlockFlagInputs block_flag_inputs(const FnEmitter& e, const ir::IrBlock& block);

// The flag setters whose N and Z may stay only in host NZCV (the C and V parked).
std::unordered_set<std::uint32_t> scan_block_nz_ephemeral_hw_pcs(
    const ir::IrBlock& block, const std::unordered_map<std::uint32_t, std::uint8_t>& block_flags_live_out,
    bool block_entry_hooks);

// No word of the range writes guest register r.
bool insns_keep_reg(std::span<const ir::IrInsn> insns, std::uint32_t r);
// (ok, clobbers_nzcv): no word of the range is an SVC, unclassified, or
// writes a register of `mask`; whether one of them destroys the host NZCV.
std::pair<bool, bool> insns_keep_compare_inputs(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                                std::uint16_t mask);
// Some block holds a load/store copy pair or a split block copy.
bool fn_has_copy_candidates(std::span<const ir::IrBlock> blocks);

}  // namespace arm32_to_a64::emitter

// Per-function summaries the interprocedural flags analysis works on: block
// flag and register masks, successors, how each block leaves the function,
// call records with continuations, callers, function groups (functions that
// share a block start) and the return-unsafe and escape marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::liveness {

struct BlockRecord {
  int block = 0;
  std::vector<int> callees;  // function indices, no duplicates
};

struct CompiledFn {
  std::vector<std::uint8_t> block_flags_use;   // read before written
  std::vector<std::uint8_t> block_flags_pass;  // 8-bit complement of the always-written flags
  std::vector<std::vector<int>> succs;         // inside the function, edge order, no duplicates
  std::vector<std::uint8_t> block_flags_out;   // 0 or 15 from the block's own exits
  std::vector<int> flags_return_blocks;
  std::vector<BlockRecord> flags_call_recs, flags_open_call_recs, flags_tail_recs;
  std::vector<int> flags_ind_call_blocks, flags_ind_tail_blocks;
  std::vector<std::uint8_t> flags_in;  // sweep scratch
  std::vector<RegSet> block_regs_use, block_regs_pass, block_regs_out;
  std::vector<int> regs_return_blocks;
  std::vector<BlockRecord> regs_call_recs, regs_open_call_recs, regs_tail_recs;
  std::vector<int> regs_ind_call_blocks, regs_ind_tail_blocks;
  std::vector<int> block_call;  // callee of a plain BL whose one successor is its return point; -1 none
  std::vector<std::uint8_t> block_exit;
  std::vector<std::vector<int>> block_tail_callees;
  std::vector<RegSet> regs_in;  // sweep scratch
  std::size_t block_count = 0;
  std::int32_t entry_block = -1;
};

struct CallRec {
  bool known = false;
  int callee = -1;
  int continuation = -1;  // block index, -1 unknown
};

struct IpProgram {
  std::vector<CompiledFn> fns;
  std::vector<std::vector<CallRec>> call_recs;
  std::vector<std::vector<int>> callers;  // ascending, no duplicates
  std::vector<std::vector<int>> tail_callees;
  std::vector<std::uint8_t> return_unsafe, escapes;
  std::vector<int> group_root;
  std::vector<std::vector<int>> group_members;   // by root, ascending
  std::vector<std::uint8_t> group_indirect;       // by root: a member has indirect_entry
};

// The per-function summaries are built on up to `threads` threads; the result
// is the same for every count.
IpProgram build_ip_program(const std::vector<ir::IrFunction>& fns, const abi::ExternalAccessMap& ext,
                           bool conservative, std::size_t threads = 1);

// BX Rm (m below 14) right after ADD or SUB Rm, LR, ... (with only pops that
// leave Rm between them): a return through a copy of the return address.
bool is_lr_relative_return(const ir::IrBlock& block);

// Transfer of the return-address check over one block: (lr_saved,
// lr_clobbered) in, the pair after the block out; lr_saved 2 is failure.
std::pair<int, int> lr_spill_pattern(const ir::IrBlock& block, std::pair<int, int> state);

// Functions in [from, to) whose group is indirectly enterable (flag variant:
// any function when conservative) and that return, tail-branch, leave
// indirectly or escape in that view.
std::vector<int> select_flag_exit_dependents(const IpProgram& p, int from, int to, bool conservative);
std::vector<int> select_reg_exit_dependents(const IpProgram& p, int from, int to);

}  // namespace arm32_to_a64::liveness

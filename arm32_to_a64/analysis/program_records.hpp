// Working records of the program-information pass, shared by its steps: the
// register summary, the return-address check and status returns, and the
// callee-saved preservation analysis. Functions are identified by index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::program_info {

// The IR names every step of the pass reads.
using ir::EdgeKind;
using ir::IrBlock;
using ir::IrFunction;

struct RegPair {
  std::uint16_t gpr = 0;
  std::uint32_t vfp = 0;
  bool operator==(const RegPair&) const = default;
  bool empty() const { return gpr == 0 && vfp == 0; }
  RegPair operator&(const RegPair& o) const { return {std::uint16_t(gpr & o.gpr), vfp & o.vfp}; }
  RegPair operator|(const RegPair& o) const { return {std::uint16_t(gpr | o.gpr), vfp | o.vfp}; }
};

constexpr RegPair kCalleeSaved{0x2FF0, 0xFFFF0000};

struct FnRecord {
  std::vector<int> callees, callers, tail_targets;
  std::vector<int> rc_tail;  // return-check tail list
  bool plain_leaf = false, push_pattern = false;
  RegPair own_written, external_written;
  std::uint16_t gpr_in = 0, gpr_out = 0;
  std::uint32_t vfp_in = 0, vfp_out = 0;
  bool has_indirect_edge = false, unknown_exit = false, frame_ok = false, status_return = false;
  bool may_write_fpscr = false, opaque = false, may_write_flags = false;
  RegPair strict, loose;
  bool indirect_exit = false, indirect_calls = false;
  std::vector<int> lattice_tail, lattice_call;
  RegPair preserved;
};

struct ProgramContext {
  const std::vector<ir::IrFunction>& functions;
  const ir::AddressSet& extra_entries;
  const abi::ExternalAccessMap& external_access;
  const ir::AddressSet& fast_entries;
  bool mode;  // fast-ABI mode
  std::unordered_map<std::uint32_t, int> index_of_entry;

  // A compiled function entered at t (never one of the extra entries).
  int compiled_at(std::uint32_t t) const {
    if (extra_entries.count(t)) return -1;
    auto it = index_of_entry.find(t);
    return it == index_of_entry.end() ? -1 : it->second;
  }
};

// Return-address check of one function (frame ok, return-check tail list).
void check_return_address(const ProgramContext& ctx, int f, FnRecord& r);
// Status marks: plain leaf and push pattern.
void mark_status_forms(const ProgramContext& ctx, int f, FnRecord& r);
// Status-return marks with dependency withdrawal; returns their entries.
ir::AddressSet status_return_functions(const ProgramContext& ctx, std::vector<FnRecord>& recs);

struct Preservation {
  ir::AddressSet exceptions;
  RegPair indirect;
};
// Value lattice (per function, on up to `threads` threads), unwritten sets
// and the preserved-mask fixpoints.
Preservation compute_preservation(const ProgramContext& ctx, std::vector<FnRecord>& recs, std::size_t threads);

// Functions a worker takes at a time in the per-function steps.
constexpr std::size_t kFunctionsPerRun = 32;

using ir::add_unique;

}  // namespace arm32_to_a64::program_info

// The read-only configuration every function compile receives: the program-wide
// tables the driver owns, the code image view for folding PC-relative literals,
// and the switches of one compile. It sits below the emitter so that the
// emitter needs nothing of the driver that builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"

namespace arm32_to_a64::shard {

using LiteralRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (start, length)

// Whether small leaf functions compile without a frame: off, on, or (for
// tests of the other calling form) as AAPCS bodies behind a fast-entry adapter.
enum class FramelessForm : std::uint8_t { Off, On, AapcsBody };

// Read-only view of the guest code image for folding PC-relative literals.
class CodeImageView {
 public:
  CodeImageView(LiteralRanges excluded, std::span<const std::uint8_t> code, std::uint32_t base)
      : excluded_(std::move(excluded)), code_(code), base_(base) {}
  // n = 1, 2, 4 or 8 little-endian bytes at guest address a, when [a, a + n)
  // lies in the image without 32-bit overflow and touches no excluded range.
  std::optional<std::uint64_t> read(std::uint32_t address, std::uint32_t n) const;

 private:
  LiteralRanges excluded_;
  std::span<const std::uint8_t> code_;
  std::uint32_t base_ = 0;
};

// Program-wide context of one compile, built once by the driver and shared
// read-only by every worker; it only refers to what the driver owns.
struct EmitConfig {
  const std::unordered_map<std::uint32_t, std::string>& entry_symbols;
  const ir::AddressSet& compiled_entries;
  const ir::AddressSet& external_call_targets;
  const abi::ExternalAccessMap& external_access;
  const CodeImageView* code_image;  // null unless literal folding has an image
  const liveness::InterproceduralFlags& interprocedural;
  const program_info::AsmProgramInfo& program_info;
  bool block_entry_hooks;
  bool lean_stats;
  bool fast_indirect;
  bool fast_abi;  // always true for plugin emission
  bool literal_folding;
  bool sample_profile;
  bool write_cache;
  bool vfp_special_result_check;
  std::uint8_t vfp_mode;
  // Test switches: with lazy_flags off every flag write is parked in w24 at
  // once; an attempt mode of 0-2 is used alone, without retries; with
  // branch_light off every conditional word is translated on its own; with
  // base_caches off framed bodies keep no base-register translation; with
  // stream_reads off no stream-base slots, with write_tlb off no write TLB;
  // with fusers off the walk fuses no idiom of several words (block copies
  // inside conditional runs still do, without the caches); with
  // store_copy_fusion off no store run or block copy is fused.
  bool lazy_flags;
  std::uint8_t forced_attempt_mode;
  bool branch_light;
  FramelessForm frameless;
  bool base_caches = true;
  bool stream_reads = true;
  bool write_tlb = true;
  bool fusers = true;
  bool store_copy_fusion = true;
};

// Per-shard state shared by the shard's function compiles.
using ShardScratch = helpers::ShardScratch;

}  // namespace arm32_to_a64::shard

// The recompiler's front door: the options of one compile, the read-only
// emission configuration every function compile receives, and the compile
// driver that splits the program into shards, compiles them on worker threads,
// appends the plugin data unit, links the title plugin and writes it only when
// its bytes changed. Results are independent of the worker count: shards are
// gathered in index order whatever the order they finish in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/abi.hpp"
#include "arm32_to_a64/interprocedural_flags.hpp"
#include "arm32_to_a64/ir.hpp"
#include "arm32_to_a64/program_info.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::shard {

using LiteralRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (start, length)

// Whether small leaf functions compile without a frame: off, on, or (for
// tests of the other calling form) as AAPCS bodies behind a fast-entry adapter.
enum class FramelessForm : std::uint8_t { Off, On, AapcsBody };

struct CompileOptions {
  LiteralRanges excluded_literal_ranges;
  abi::ExternalAccessMap external_access;
  // Compiled entries that code outside the compiled functions (interpreted
  // functions) calls or jumps to: their callers may read what they return.
  std::vector<std::uint32_t> outside_entries;
  std::size_t shards = 16;  // 0 counts as 1
  std::size_t jobs = 4;     // upper bound on worker threads; 0 and 1 start none
  std::uint32_t code_base = 0x100000;
  bool block_entry_hooks = false;  // plugin emission requires false
  bool lean_stats = true;          // ... true
  bool fast_indirect = true;       // ... true
  bool literal_folding = true;
  bool sample_profile = false;
  bool write_cache = true;
  bool vfp_special_result_check = true;
  std::uint8_t vfp_mode = 2;
  bool lazy_flags = true;                   // test switch
  std::uint8_t forced_attempt_mode = 0xFF;  // test switch: 0-2 forces that attempt mode
  bool branch_light = true;                 // test switch: runs, diamonds, chains and tails as block-end forms
  FramelessForm frameless = FramelessForm::On;  // test switch: Off frames every function
  bool base_caches = true;  // test switch: off translates every framed access through the tables
  bool stream_reads = true;  // test switch: off gives the stream bases no translation slots
  bool write_tlb = true;     // test switch: off gives loop stores no write-TLB slots
  bool fusers = true;       // test switch: off translates every framed word on its own
  bool store_copy_fusion = true;  // test switch: off translates store runs and block copies word by word

  // The built-in external-access table and the online processor count
  // (4 when the system reports none), asked of the system at every call.
  static CompileOptions defaults();
};

// The worker default: `online` processors, or 4 when that is 0 or unknown.
std::size_t default_jobs(std::optional<long> online);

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
  // with fusers off no idiom of several words is emitted as one sequence;
  // with store_copy_fusion off no store run or block copy is fused.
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

struct ShardOutput {
  a64_elf::CompiledObjectUnit unit;
  std::set<std::uint32_t> literal_addresses;
};

struct SwitchPluginReport {
  std::filesystem::path plugin_path;
  std::size_t function_count = 0;
  std::size_t guest_instruction_count = 0;
  std::size_t folded_literal_count = 0;
  std::uint64_t file_size = 0;
  std::uint64_t rx_size = 0;
  std::uint64_t rw_file_size = 0;
  std::uint64_t rw_mem_size = 0;
  std::uint64_t export_count = 0;
  std::uint64_t import_count = 0;
  std::uint64_t dyn_reloc_count = 0;
  std::uint64_t plt_count = 0;
  std::uint64_t eh_frame_size = 0;
};

// Functions in ascending entry order; external call targets ascending; code
// starts at options.code_base and may be empty.
platform::Result<SwitchPluginReport> compile_program_to_switch_plugin(const std::vector<ir::IrFunction>& functions,
                                                                      std::span<const std::uint32_t> external_call_targets,
                                                                      std::span<const std::uint8_t> code,
                                                                      const std::filesystem::path& output_path,
                                                                      const CompileOptions& options);

// n lists of function indices by a Fibonacci hash of the entry; each ascending.
std::vector<std::vector<std::size_t>> partition_shards(const std::vector<ir::IrFunction>& functions, std::size_t n);

// IR instructions over all blocks of the listed functions.
std::size_t shard_weight(const std::vector<ir::IrFunction>& functions, std::span<const std::size_t> shard);

// The order in which workers take the shards: heavier first, equal weights
// in ascending index order.
std::vector<std::size_t> shard_order(const std::vector<ir::IrFunction>& functions,
                                     const std::vector<std::vector<std::size_t>>& partition);

platform::Result<ShardOutput> compile_shard(std::size_t shard_index, const std::vector<ir::IrFunction>& functions,
                                            std::span<const std::size_t> indices, const EmitConfig& config);

// Leaves the file alone (bytes and modification time) when it already holds
// exactly these bytes; otherwise replaces it through a synced temporary sibling.
platform::Result<void> write_file_if_changed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The "[ip-stats]" lines of the two analyses (the env-var test is the caller's).
std::string ip_stats_group_a(const std::vector<ir::IrFunction>& functions, const liveness::InterproceduralFlags& flags);
std::string ip_stats_group_b(const std::vector<ir::IrFunction>& functions, const program_info::AsmProgramInfo& info);

}  // namespace arm32_to_a64::shard

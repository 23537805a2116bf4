// The recompiler's front door: the options of one compile and the compile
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
#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::shard {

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

// The main thread's half of the setup: from the decompressed code image and
// the ExHeader to the title plugin on disk. The pipeline calls it through the
// CompileStep type so tests can put a double in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/manifest/game_config.hpp"
#include "arm32_to_a64/plugin/shard.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/result.hpp"

namespace switch_setup {

struct CompileRequest {
  std::span<const std::uint8_t> code;
  std::span<const std::uint8_t> exheader;
  std::filesystem::path plugin_path;
  std::uint64_t jobs = 0;  // as given; the compiler uses at least one worker
  bool sample_profile = false;
  // The manifest's tables for the dump's code digest.
  arm32_to_a64::abi::ExternalAccessMap external_access;
  game_config::LiteralRanges excluded_literal_ranges;
  // Test switches of the emitter (shard::CompileOptions).
  bool lazy_flags = true;
  std::uint8_t forced_attempt_mode = 0xFF;
  std::uint8_t vfp_mode = 2;             // vfp_fast_level
  bool vfp_special_result_check = true;  // cold checks of special VFP results
  bool branch_light = true;
  bool base_caches = true;
  bool stream_reads = true;
  bool write_tlb = true;
  bool fusers = true;
  bool store_copy_fusion = true;
  arm32_to_a64::shard::FramelessForm frameless = arm32_to_a64::shard::FramelessForm::On;
};

struct CompileSummary {
  std::filesystem::path plugin_path;
  std::uint64_t function_count = 0;
  std::uint64_t plugin_bytes = 0;
  std::uint64_t import_count = 0;
};

using CompileStep = std::function<platform::Result<CompileSummary>(const CompileRequest&)>;

// The call targets of complete functions that are not complete functions
// themselves, ascending and without duplicates.
std::vector<std::uint32_t> external_call_targets(const ctr_discover::discover::DiscoveredProgram& program);

// The complete functions' entries that incomplete functions (which the
// runtime interprets) call or jump to, ascending and without duplicates.
std::vector<std::uint32_t> entries_called_from_incomplete(const ctr_discover::discover::DiscoveredProgram& program);

// Discovery, the IR of every complete function, and the plugin compiler.
platform::Result<CompileSummary> compile_title(const CompileRequest& request);

}  // namespace switch_setup

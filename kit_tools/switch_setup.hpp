// The setup pipeline's interface: the run configuration the command line
// fills, and the report the summary is printed from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kit_tools/title_compile.hpp"
#include "platform/result.hpp"

namespace switch_setup {

// Where the dump came from: named on the command line, or found by the search.
enum class DumpOrigin { named, working_folder, next_to_program };

// Filled by the command line; read only by the pipeline.
struct SetupOptions {
  std::filesystem::path dump;     // dump file or extracted dump folder
  DumpOrigin dump_origin = DumpOrigin::named;
  std::filesystem::path out_dir;  // the SD card's root as the user will copy it
  std::optional<std::filesystem::path> nro;          // runtime NRO to place
  std::optional<std::filesystem::path> game_config;  // absent: the built-in manifest
  std::optional<std::filesystem::path> supported;    // supported-versions file
  std::optional<std::string> version;                // text for version.txt
  std::optional<std::filesystem::path> shader_pack_tool;  // tillerane-shader-pack
  std::uint64_t jobs = 0;  // worker count as given; 0 is possible
  bool allow_any = false;
  bool aot_sample_profile = false;
  bool skip_shaders = false;
};

// What the pipeline returns for the summary.
struct SetupReport {
  std::string display_name;  // the manifest's display_name
  std::string sd_dir;        // the manifest's sd_dir
  std::string nro_name;      // the manifest's nro_name
  std::filesystem::path sd_root;      // out_dir joined with sd_dir
  std::filesystem::path plugin_path;  // game folder joined with plugin_name
  std::uint64_t plugin_bytes = 0;
  std::uint64_t function_count = 0;
  std::uint64_t shader_count = 0;       // 0 when there is no pack this run
  std::uint64_t shader_pack_bytes = 0;  // likewise
  double total_seconds = 0;
  bool nro_present = false;     // a runtime NRO lies in the SD-card folder after the run
  std::string nro_damaged;      // why that NRO failed the checks; empty when it passed
  bool icon_embedded = false;   // that NRO now carries the title's icon
  bool shaders_cached = false;  // an earlier run's shader pack was found valid and kept
  bool shaders_unusable = false;  // shaders were compiled but none was usable: no pack
};

// The whole setup of one run; every failure is one message.
platform::Result<SetupReport> run_switch_setup(const SetupOptions& options);

// The same with the compile step given (tests put a double there).
platform::Result<SetupReport> run_switch_setup_with(const SetupOptions& options, const CompileStep& compile);

}  // namespace switch_setup

// The command line of ko2vr-switch-setup: help, options into SetupOptions,
// the automatic look-ups for what was left out, one call of the pipeline, and
// the summary or the single error line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit_tools/switch_setup.hpp"
#include "kit_tools/ui.hpp"
#include "platform/result.hpp"

namespace cli {

// Names shown before any manifest has been checked; fallbacks when it fails.
struct UiNames {
  std::string display_name;  // "Nintendo Switch Port"
  std::string tool_name;     // "ko2vr-switch-setup"
  std::string runtime_name;  // "<nro_name>"
};
UiNames setup_ui_names(const std::optional<std::filesystem::path>& manifest);

// The value after the first "--game-config" that has one.
std::optional<std::filesystem::path> prescan_game_config(const std::vector<std::string>& args);

// Any argument exactly "-h" or "--help", at any position.
bool wants_help(const std::vector<std::string>& args);

// The help after the banner: usage with the tool and runtime names.
std::string usage_text(std::string_view tool_name, std::string_view runtime_name);

// Unsigned 64-bit decimal with an optional "+"; "invalid --jobs: {reason}".
platform::Result<std::uint64_t> parse_jobs(std::string_view value);

struct ParsedArgs {
  switch_setup::SetupOptions options;  // jobs already defaulted
  bool dump_given = false;
  bool out_given = false;
};
platform::Result<ParsedArgs> parse_args(const std::vector<std::string>& args, std::uint64_t default_jobs);

// The fill-ins after parsing, in order: the dump (searched), the runtime NRO
// (looked up by the manifest's nro_name), the shader helper, the output folder.
platform::Result<switch_setup::SetupOptions> resolve_options(ParsedArgs parsed, const std::filesystem::path& working,
                                                             const std::optional<std::filesystem::path>& program);

// The folder the user copies to the card: out_dir joined with the first
// component of sd_dir ("switch" for the built-in manifest).
std::filesystem::path card_folder(const std::filesystem::path& out_dir, std::string_view sd_dir);

// The whole summary after a successful run, ready for standard output.
std::string format_summary(const switch_setup::SetupReport& report, const std::filesystem::path& out_dir,
                           const ui::Theme& theme);

// The whole run from the process arguments; returns the exit status.
int setup_main();

}  // namespace cli

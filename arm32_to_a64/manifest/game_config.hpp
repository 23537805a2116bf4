// The game manifest: which title the kit ports, where its files go on the SD
// card, which editions are supported, the register contracts and literal
// ranges the recompiler needs, and the default settings. Every field is
// checked as it is read; names and paths that reach the file system must be
// plain (no separators, no "." or "..", no control characters).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/manifest/json_loader.hpp"
#include "platform/result.hpp"

namespace game_config {

// (start guest address, length in bytes) of code-image bytes that are data.
using LiteralRange = std::pair<std::uint32_t, std::uint32_t>;
using LiteralRanges = std::vector<LiteralRange>;

struct SupportedGameVersion {
  std::string name;             // as written
  std::string code_sha256;      // ASCII letters lower-cased
  std::string exheader_sha256;  // likewise
  std::optional<arm32_to_a64::abi::ExternalAccessMap> external_access;  // only when the row has the key
  std::optional<LiteralRanges> excluded_literal_ranges;   // likewise
};

struct TilleraneGameConfig {
  std::uint32_t schema_version = 1;
  std::string slug;
  std::string display_name;
  std::string sd_dir;  // relative, "/" between components
  std::string nro_name;
  std::string plugin_name;
  std::string process_manifest_name;
  std::string updater_manifest_url;  // empty when absent
  std::vector<SupportedGameVersion> supported_versions;
  arm32_to_a64::abi::ExternalAccessMap external_access;
  LiteralRanges excluded_literal_ranges;
  std::vector<std::pair<std::string, std::string>> default_config;  // file order, duplicates kept

  // Fresh copies of the contracts and ranges for a dump's code digest: those
  // of the first row with that digest (letters compared without case), each
  // table falling back on the top-level one when the row has none.
  std::pair<arm32_to_a64::abi::ExternalAccessMap, LiteralRanges> tables_for_code_sha256(std::string_view digest) const;
};

inline constexpr std::string_view kBuiltinSourceName = "embedded tillerane-game.json";

// The manifest built into the program (arm32_to_a64/manifest/tillerane-game.json).
std::string_view builtin_manifest_text();

platform::Result<TilleraneGameConfig> parse_game_config_str(std::string_view text, std::string_view source);
platform::Result<TilleraneGameConfig> load_game_config(const std::filesystem::path& path);
platform::Result<TilleraneGameConfig> load_builtin_game_config();
// The given file, else the built-in manifest.
platform::Result<TilleraneGameConfig> load_selected_game_config(const std::optional<std::filesystem::path>& path);

platform::Result<std::uint32_t> parse_u32_or_hex(const json_loader::JVal& value, std::string_view field);
platform::Result<arm32_to_a64::abi::ExternalAccessMap> parse_external_access(const json_loader::JVal& value,
                                                              std::string_view source,
                                                              std::string_view context);
platform::Result<LiteralRanges> parse_excluded_literal_range(const json_loader::JVal& value,
                                                             std::string_view source,
                                                             std::string_view context);
platform::Result<void> check_file_name(std::string_view name, std::string_view field);
platform::Result<void> check_relative_path(std::string_view path);

}  // namespace game_config

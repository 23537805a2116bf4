// The process manifest: the JSON document from which the runtime builds the
// title's 3DS process (main thread start state, memory layout, system regions,
// resource limits, where the title's files lie), derived from the extracted
// ExHeader, code and RomFS after checking that they agree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace manifest {

struct CodeSetInfo {
  std::uint32_t address = 0;
  std::uint32_t pages = 0;
  std::uint32_t size = 0;
};

struct MemoryMode {
  std::uint64_t mode = 0;
  std::uint64_t application = 0;
  std::uint64_t system = 0;
  std::uint64_t base = 0;
};

struct SegmentValue {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t value = 0;
};

// The JSON text (ending in a line feed) or the first check that failed. With
// relative_paths the paths are the fixed names inside the game folder.
platform::Result<std::string> build_process_manifest(const std::filesystem::path& exheader_path,
                                                     const std::filesystem::path& code_path,
                                                     const std::filesystem::path& romfs_path,
                                                     const std::optional<std::filesystem::path>& exefs_dir,
                                                     bool relative_paths);

platform::Result<CodeSetInfo> read_code_set_info(std::span<const std::uint8_t> exheader,
                                                 std::size_t offset, std::string_view name);
platform::Result<MemoryMode> select_memory_mode(std::span<const std::uint8_t> exheader,
                                                bool new3ds_exclusive);
bool is_new3ds_exclusive(const std::optional<std::filesystem::path>& exefs_dir);
std::string json_escape_string(std::string_view text);
platform::Result<std::string> canonical_path_string(const std::filesystem::path& path);
std::string write_json_segment_list(std::span<const SegmentValue> records);

}  // namespace manifest

// The SD-card files of the writing step that need no recompilation: the
// folders, the resource archive "resources.o2r", "version.txt",
// "logs/build-info.txt" and the default settings under "config", which are
// written only where nothing exists yet so the user's edits survive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace switch_setup {

// The GLSL fragment-shader template the runtime's renderer starts from.
std::string_view default_shader_template();

// "shaders/", "shaders/opengl/" and "shaders/opengl/default.shader.glsl".
std::vector<std::uint8_t> build_resources_o2r();

// The folders a run created, parents first, so that a failed run can take
// back those still empty and leave nothing it made behind.
class CreatedFolders {
 public:
  // Creates the folder with its parents; "create {}: {}" on failure.
  platform::Result<void> create(const std::filesystem::path& dir);
  // Deepest first; a folder that holds anything stays.
  void remove_empty() const;

 private:
  std::vector<std::filesystem::path> made_;
};

// Replaces the whole file through a synced temporary sibling, so a failure
// leaves the old file or none; "write {name}: {}" on failure.
platform::Result<void> write_named(const std::filesystem::path& path, std::string_view data, std::string_view name);

// "config", "logs", "savedata", "shadercache" under `sd_root`, in that order;
// "create {}: {}" for the first that fails.
platform::Result<void> create_sd_folders(const std::filesystem::path& sd_root, CreatedFolders& made);

// "write resources.o2r: {}" on failure.
platform::Result<void> write_resources_o2r(const std::filesystem::path& sd_root);

// The text and a line feed; "write version.txt: {}" on failure.
platform::Result<void> write_version_txt(const std::filesystem::path& sd_root, std::string_view version);

struct BuildInfo {
  std::string version;
  std::string display_name;
  std::string slug;
  std::string plugin_name;
  std::uint64_t functions = 0;
  std::uint64_t plugin_bytes = 0;
  std::uint64_t imports = 0;
};
std::string build_info_text(const BuildInfo& info);
// "write logs/build-info.txt: {}" on failure.
platform::Result<void> write_build_info(const std::filesystem::path& sd_root, const BuildInfo& info);

// Each (key, value) in order becomes config/<key> holding exactly the value,
// unless something (a file, a folder, a link, even a dangling one) is already
// there; a key listed twice keeps its first value. "write config/{}: {}".
platform::Result<void> write_default_config(const std::filesystem::path& config_dir,
                                            const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace switch_setup

// The extraction's entry as far as the tool has it yet: both inputs must be
// readable, and no job comes out of them until the container scans and the
// GLSL generators are wired in here.
#include <fstream>
#include <system_error>

#include "shader_pack_tool/shader_jobs.hpp"

namespace Ko2vrNativeGame {

bool ExtractStaticKo2vrShaders(const std::filesystem::path& romfs, const std::filesystem::path& code,
                               std::vector<StaticPrecompileShaderJob>& jobs, StaticPrecompileExtractionStats* stats,
                               std::string* error) {
  jobs.clear();
  std::error_code ec;
  if (!std::ifstream(code, std::ios::binary) || std::filesystem::is_directory(code, ec)) {
    if (error != nullptr) *error = "cannot read code: " + code.string();
    return false;
  }
  if (!std::filesystem::exists(romfs, ec)) {
    if (error != nullptr) *error = "cannot read romfs: " + romfs.string();
    return false;
  }
  if (stats != nullptr) *stats = StaticPrecompileExtractionStats{};
  return false;
}

}  // namespace Ko2vrNativeGame

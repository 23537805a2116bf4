// The shader helper program `tillerane-shader-pack` as seen from the setup
// program (its look-up is in setup_locate): what its --info answer says, and the job stream
// its --extract run produces. Each call starts the helper by path and waits
// for it; no child outlives the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shader_pack/shader_pack_stream.hpp"

namespace shader_pack {

inline constexpr const char* kToolName = "tillerane-shader-pack";

struct ShaderToolInfo {
  std::string uam_identity;  // never empty
  std::uint32_t recipe_version = 0;
};

// Reads the "uam_identity=" and "recipe_version=" lines of `tool --info`
// from its raw standard output.
platform::Result<ShaderToolInfo> parse_tool_info(std::string_view raw_output);
platform::Result<ShaderToolInfo> query_tool_info(const std::filesystem::path& tool);

// `tool --extract --romfs R --code C --fast 1|0 --out -`, its output parsed.
platform::Result<ShaderJobBundle> extract_shader_jobs(const std::filesystem::path& tool,
                                                      const std::filesystem::path& romfs,
                                                      const std::filesystem::path& code, bool fast);

}  // namespace shader_pack

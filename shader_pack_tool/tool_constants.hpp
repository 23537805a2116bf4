// What the tool reports about itself (--info) and writes into every job
// stream, stamp and build summary. The identity names the compiler build that
// is linked in: the glslang layer has its own, so that nothing it produced
// passes for the console compiler's work, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace shader_pack_tool {

inline constexpr std::string_view kUamIdentity = "glslang-stand-in";
static_assert(kUamIdentity.size() == 16, "the identity travels as 16 characters");
inline constexpr std::uint32_t kRecipeVersion = 2;
inline constexpr std::uint32_t kPerWarpScratchLimit = 16384;
inline constexpr std::size_t kMaxGlslBytes = 0x400000;  // 4 MiB

}  // namespace shader_pack_tool

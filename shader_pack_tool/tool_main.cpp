// Mode dispatch and option walk. The usage text and messages are fixed: the
// setup program and people's scripts read them.
#include "shader_pack_tool/tool_main.hpp"

#include <cstdio>
#include <string_view>

#include "shader_pack_tool/tool_constants.hpp"

namespace shader_pack_tool {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  tillerane-shader-pack --info\n"
    "  tillerane-shader-pack --extract --romfs <path> --code <path> [--fast 1|0] --out <path|->\n"
    "  tillerane-shader-pack --uam-worker\n"
    "  tillerane-shader-pack --build --romfs <path> --code <path> --out-pack <path> [--out-stamp "
    "<path>] [--fast 1|0]\n";

int usage(int status) {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return status;
}

}  // namespace

int tool_main(int argc, char** argv) {
  if (argc < 2) return usage(2);
  const std::string_view mode = argv[1];
  if (mode == "-h" || mode == "--help") return usage(0);
  if (mode == "--info") {
    std::printf("uam_identity=%.*s\nrecipe_version=%u\nper_warp_scratch=%u\n",
                static_cast<int>(kUamIdentity.size()), kUamIdentity.data(), kRecipeVersion,
                kPerWarpScratchLimit);
    return 0;
  }
  return usage(2);
}

}  // namespace shader_pack_tool

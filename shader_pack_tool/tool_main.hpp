// The command line of tillerane-shader-pack: --info, --uam-worker, --extract
// and --build. Messages go to standard error; only --info, the job stream on
// "-", the worker replies and the build summary reach standard output.
#pragma once

namespace shader_pack_tool {

// Exit status: 0 success, 1 a failed run, 2 a usage error or an oversized
// worker request.
int tool_main(int argc, char** argv);

}  // namespace shader_pack_tool

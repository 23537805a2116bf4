// Entry of the shader helper: a parent that stops reading makes writes fail
// instead of killing the process.
#include "platform/os.hpp"
#include "shader_pack_tool/tool_main.hpp"

int main(int argc, char** argv) {
  platform::ignore_broken_pipe();
  return shader_pack_tool::tool_main(argc, argv);
}

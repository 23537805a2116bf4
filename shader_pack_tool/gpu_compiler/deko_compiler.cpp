// glslang backend of the compiler layer.
#include "shader_pack_tool/gpu_compiler/deko_compiler.hpp"

#include <cstring>

#include <glslang/Public/ShaderLang.h>

namespace gpu_compiler {

void glsl_frontend_init() { glslang::InitializeProcess(); }

DekoCompiler::DekoCompiler(unsigned pipeline_stage, int opt_level)
    : stage_(pipeline_stage), opt_level_(opt_level) {}

DekoCompiler::~DekoCompiler() = default;

bool DekoCompiler::CompileGlsl(const char*) { return false; }

std::size_t DekoCompiler::OutputDkshMemory(void* buffer, std::size_t size) {
  if (image_.empty()) return 0;
  if (buffer == nullptr) return image_.size();
  if (size < image_.size()) return 0;
  std::memcpy(buffer, image_.data(), image_.size());
  return image_.size();
}

}  // namespace gpu_compiler

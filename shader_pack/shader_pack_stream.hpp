// The SPJB job stream that the shader helper writes for --extract: a header
// naming the compiler, recipe, mode and input sizes, then the GLSL jobs. The
// stream comes from another program and is read with bounded steps only: a
// corrupt job count cannot force a large allocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace shader_pack {

struct ShaderJob {
  std::string glsl;  // as received, not checked as UTF-8
  std::uint64_t key = 0;
  std::uint8_t stage = 0;  // 0 vertex, 1 fragment
};

struct ShaderJobBundle {
  std::string uam_identity;
  std::uint32_t recipe = 0;
  bool fast = false;
  std::uint64_t romfs_size = 0;
  std::uint64_t code_size = 0;
  std::vector<ShaderJob> jobs;  // in stream order
};

// Bytes after the last job are ignored.
platform::Result<ShaderJobBundle> parse_job_bundle(const std::vector<std::uint8_t>& bytes);

}  // namespace shader_pack

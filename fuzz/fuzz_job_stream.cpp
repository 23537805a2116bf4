// The shader job stream.
#include "shader_pack/shader_pack_stream.hpp"

// Copies the input into the vector the parser takes and drops the result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)shader_pack::parse_job_bundle(std::vector<std::uint8_t>(data, data + size));
  return 0;
}

// Shader data in a title's code image: DVLB containers at any position, each
// entry point's vertex program through the decompiler and the vertex shader
// generator, and the embedded combiner table.
#include <unordered_set>

#include "shader_pack_tool/register_variants.hpp"
#include "shader_pack_tool/shader_jobs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Ko2vrNativeGame;
  std::unordered_set<std::uint64_t> hashes;
  std::vector<StaticPrecompileShaderJob> jobs;
  StaticPrecompileExtractionStats stats;
  ScanBufferForDvlb(data, size, hashes, jobs, stats);
  FragmentVariantSet variants;
  (void)AddEmbeddedTevTableVariants({data, size}, variants);
  return 0;
}

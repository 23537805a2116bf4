// One RomFS asset file: Yaz0, NARC, SARC, BCH, CGFX and the PICA command
// buffers and materials inside, to vertex jobs and fragment variants.
#include <unordered_set>

#include "shader_pack_tool/asset_containers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Ko2vrNativeGame;
  StaticPrecompileExtractionStats stats;
  std::unordered_set<std::uint64_t> hashes;
  std::vector<StaticPrecompileShaderJob> jobs;
  std::uint8_t layout = 0;
  FragmentVariantSet variants;
  AssetParseContext context{&stats, &hashes, &jobs, &layout, &variants};
  ParseAssetFile(context, data, size);
  return 0;
}

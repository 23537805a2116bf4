// The extraction: code.bin (DVLB scan, combiner table, built-ins), the RomFS
// assets in sorted order, the layout configurations, then one fragment
// shader per register-set variant, de-duplicated by the hash of its text.
// All state lives for one call.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "shader_pack_tool/asset_containers.hpp"
#include "shader_pack_tool/byte_span.hpp"
#include "shader_pack_tool/pica/draw_packet.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/fragment_shader.hpp"
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"
#include "shader_pack_tool/register_variants.hpp"
#include "shader_pack_tool/romfs_assets.hpp"
#include "shader_pack_tool/shader_jobs.hpp"

namespace Ko2vrNativeGame {

namespace {

// Variant writes above this register are dropped, not treated as an error: 0x2FF is applied, while
// a write to 0x300 is skipped.
constexpr std::uint32_t kLastRegister = 0x2FF;

// Registers every fragment candidate starts from: one output (position), no
// texture but unit 0, and each combiner stage's colour and alpha scale and
// constant set.
constexpr RegisterWrite kFragmentBase[] = {
    {0x04F, 1},          {0x050, 0x03020100}, {0x080, 1},          {0x103, 0x00000F01}, {0x0C0, 0x000F000F},
    {0x0C8, 0x000F000F}, {0x0D0, 0x000F000F}, {0x0D8, 0x000F000F}, {0x0F0, 0x000F000F}, {0x0F8, 0x000F000F},
    {0x0C3, 0xFFFFFFFF}, {0x0CB, 0xFFFFFFFF}, {0x0D3, 0xFFFFFFFF}, {0x0DB, 0xFFFFFFFF}, {0x0F3, 0xFFFFFFFF},
    {0x0FB, 0xFFFFFFFF},
};

// The decoded state of a fragment candidate, set directly: one float
// attribute of three components, a 240x400 target, raster depth.
Ko2vrPicaDecodedDrawState fragment_draw_state(const Ko2vrPicaDrawPacket& packet) {
  Ko2vrPicaDecodedDrawState d;
  d.attribute_count = 1;
  d.attributes[0] = {3, 3, true};
  // Twelve bytes are three four-byte floats, so the stride agrees with the three components of the
  // attribute above.
  d.loaders[0].stride = 12;
  d.loaders[0].component_count = 1;
  d.vertex_count = 3;
  d.framebuffer_width = 240;
  d.framebuffer_height = 400;
  d.depth_scale = -1.0f;
  d.depth_map_enabled = true;
  d.shader_output_mask = 1;
  // Bits 0 to 2 of register 0x080 switch the texture units and bit 13 sets texture2_uses_coord1.
  // The base value 1 gives unit 0 alone, while 0x2003 from a variant gives units 0 and 1 and sets
  // the flag.
  const std::uint32_t units = packet.Reg(0x080);
  for (int u = 0; u < 3; ++u) d.textures[u].enabled = (units >> u & 1) != 0;
  d.texture2_uses_coord1 = (units >> 13 & 1) != 0;
  return d;
}

void add_fragment_jobs(const FragmentVariantSet& set, std::vector<StaticPrecompileShaderJob>& jobs,
                       StaticPrecompileExtractionStats& stats) {
  // Maps a text's hash to an index into jobs, not a pointer, because push_back may move the
  // elements.
  std::unordered_map<std::uint64_t, std::size_t> by_hash;
  by_hash.reserve(set.variants().size());
  for (const FragmentVariant& variant : set.variants()) {
    Ko2vrPicaDrawPacket packet;
    // The base goes in first so that a variant's own write to the same register replaces it.
    for (const auto& [r, v] : kFragmentBase) packet.SetReg(r, v);
    for (const auto& [r, v] : variant.writes)
      if (r <= kLastRegister) packet.SetReg(r, v);
    const Ko2vrPicaDecodedDrawState decoded = fragment_draw_state(packet);
    Ko2vrPicaGeneratedFragmentShader generated;
    std::string error, text;
    // Translation runs only if generation succeeded. Either failure counts once, and the variant's
    // weight is then added to no job.
    if (!GenerateKo2vrPicaFragmentShader(packet, decoded, generated, &error, Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly,
                                         Ko2vrPicaTevMode::Specialised) ||
        !Fast::Renderer3ds::TranslatePicaShaderToOpenGl43(generated.glsl, text, &error)) {
      ++stats.failures;
      continue;
    }
    const std::uint64_t hash = ShaderJobHash(1, text);
    // jobs.size() is the index the new job will get if it is pushed below. With five vertex jobs
    // already present, the first fragment text maps to 5.
    const auto [it, fresh] = by_hash.try_emplace(hash, jobs.size());
    if (!fresh) {
      // Variants that yield the same text share one job and add their weights: 2 and 8 become one
      // job of weight 10.
      jobs[it->second].weight += variant.weight;
      continue;
    }
    jobs.push_back({1, hash, variant.weight, std::move(text)});
    ++stats.fragmentJobs;
  }
}

}  // namespace

bool ExtractStaticKo2vrShaders(const std::filesystem::path& romfs, const std::filesystem::path& code,
                               std::vector<StaticPrecompileShaderJob>& jobs, StaticPrecompileExtractionStats* stats,
                               std::string* error) {
  jobs.clear();
  // Counts gather here and reach the caller only at the end, so a run that returns early leaves
  // the caller's stats as they were.
  StaticPrecompileExtractionStats local;
  std::unordered_set<std::uint64_t> vertex_hashes;
  FragmentVariantSet variants;
  std::uint8_t layout_seen = 0;
  AssetParseContext context{&local, &vertex_hashes, &jobs, &layout_seen, &variants};

  // An empty code path is allowed. It leaves out the scan and also the built-in combiner and
  // lighting variants.
  if (!code.empty()) {
    std::vector<std::uint8_t> image;
    if (!ReadWholeFile(code, image)) {
      if (error != nullptr) *error = "could not read code.bin: " + code.string();
      return false;
    }
    // The scan shares vertex_hashes with the RomFS walk that follows, through the context above.
    ScanBufferForDvlb(image.data(), image.size(), vertex_hashes, jobs, local);
    local.embeddedTevTable = AddEmbeddedTevTableVariants({image.data(), image.size()}, variants) ? 1 : 0;
    AddBuiltinCombinerVariants(variants);
    AddBuiltinLightingVariants(variants);
  }
  const auto parse = [&](const std::uint8_t* bytes, std::size_t size) { ParseAssetFile(context, bytes, size); };
  if (!VisitRomfsAssets(romfs, parse, error)) {
    // The code.bin scan may already have added vertex jobs, so they are removed before reporting
    // failure.
    jobs.clear();
    return false;
  }
  // This has to wait for the walk, since parsing the assets is what can set layout_seen.
  if (layout_seen != 0) AddLayoutVariants(variants);
  add_fragment_jobs(variants, jobs, local);

  // Order is stage ascending, then weight descending, then hash ascending. Fragment hashes are
  // distinct, so the last key fixes their order even though std::sort is not stable.
  std::sort(jobs.begin(), jobs.end(), [](const StaticPrecompileShaderJob& a, const StaticPrecompileShaderJob& b) {
    const auto sa = static_cast<std::uint32_t>(a.stage), sb = static_cast<std::uint32_t>(b.stage);
    const auto wa = static_cast<std::uint32_t>(a.weight), wb = static_cast<std::uint32_t>(b.weight);
    if (sa != sb) return sa < sb;
    if (wa != wb) return wa > wb;
    return a.hash < b.hash;
  });
  if (stats != nullptr) *stats = local;
  // Finding nothing returns false without writing a message, yet stats has been filled in by then.
  return !jobs.empty();
}

}  // namespace Ko2vrNativeGame

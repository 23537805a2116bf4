// Vertex jobs: each DVLB entry point through the vertex generator and the
// dialect conversion; a generation failure is not a candidate, a conversion
// failure is counted.
#include "shader_pack_tool/shader_jobs.hpp"

#include "shader_pack_tool/byte_span.hpp"
#include "shader_pack_tool/dvlb.hpp"
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"
#include "shader_pack_tool/pica_glsl/vertex_shader.hpp"

namespace Ko2vrNativeGame {

namespace {

constexpr std::uint64_t kFragmentJobBasis = 0x44BD2AD473CCF5E6;
constexpr std::uint64_t kVertexJobBasis = 0x44BD2BD473CCF799;

}  // namespace

std::uint64_t ShaderJobHash(std::int32_t stage, std::string_view glsl) {
  return Fnv1a64(stage == 0 ? kVertexJobBasis : kFragmentJobBasis, glsl.data(), glsl.size());
}

void ScanBufferForDvlb(const std::uint8_t* bytes, std::size_t size, std::unordered_set<std::uint64_t>& vertex_hashes,
                       std::vector<StaticPrecompileShaderJob>& jobs, StaticPrecompileExtractionStats& stats) {
  for (const DvleEntryPacket& entry : ParseDvlbShaderBinaries(bytes, size, true)) {
    Ko2vrPicaGeneratedVertexShader generated;
    std::string error;
    if (!GenerateKo2vrPicaVertexShader(entry.packet, entry.decoded, generated, &error, false)) continue;
    std::string text;
    if (!Fast::Renderer3ds::TranslatePicaShaderToOpenGl43(generated.glsl, text, &error)) {
      ++stats.failures;
      continue;
    }
    const std::uint64_t hash = ShaderJobHash(0, text);
    if (!vertex_hashes.insert(hash).second) continue;
    jobs.push_back({0, hash, kVertexJobWeight, std::move(text)});
    ++stats.vertexJobs;
  }
}

}  // namespace Ko2vrNativeGame

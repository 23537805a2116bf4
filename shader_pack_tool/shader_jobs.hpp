// The extraction's output: GLSL jobs keyed by the hash of their final text,
// and its counters. The driver writes the stage, hash and text of each job
// in list order; the weight only decides that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Ko2vrNativeGame {

struct StaticPrecompileShaderJob {
  std::int32_t stage = 0;  // 0 vertex, 1 fragment
  std::uint64_t hash = 0;
  std::int32_t weight = 0;
  std::string glsl;
};

struct StaticPrecompileExtractionStats {
  std::uint64_t assetFiles = 0;
  std::uint64_t graphicsContainers = 0;
  std::uint64_t models = 0;
  std::uint64_t materials = 0;
  std::uint64_t vertexJobs = 0;
  std::uint64_t fragmentJobs = 0;
  std::uint64_t failures = 0;
  std::uint8_t embeddedTevTable = 0;
};

inline constexpr std::int32_t kVertexJobWeight = 1000000;

// FNV-1a 64 of the final text, from the stage's own basis (0 vertex, 1 fragment).
std::uint64_t ShaderJobHash(std::int32_t stage, std::string_view glsl);

// Vertex jobs of every DVLB in the buffer, new hashes only.
void ScanBufferForDvlb(const std::uint8_t* bytes, std::size_t size, std::unordered_set<std::uint64_t>& vertex_hashes,
                       std::vector<StaticPrecompileShaderJob>& jobs, StaticPrecompileExtractionStats& stats);

// Every shader job of the title's code image and RomFS (an image file or a
// folder). True when at least one job was produced; false with a message
// when an input cannot be read, and false with the error untouched when the
// inputs hold no shader.
bool ExtractStaticKo2vrShaders(const std::filesystem::path& romfs, const std::filesystem::path& code,
                               std::vector<StaticPrecompileShaderJob>& jobs, StaticPrecompileExtractionStats* stats,
                               std::string* error);

}  // namespace Ko2vrNativeGame

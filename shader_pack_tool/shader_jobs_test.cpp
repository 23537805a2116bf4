// Vertex jobs from DVLB containers: hashing, de-duplication across buffers,
// and what a failed generation counts.
#include "shader_pack_tool/shader_jobs.hpp"

#include <gtest/gtest.h>

#include "shader_pack_tool/romfs_assets.hpp"
#include "tests/fixtures/fixture_paths.hpp"

namespace {

using namespace Ko2vrNativeGame;

std::uint64_t fnv(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3;
  return h;
}

TEST(ShaderJobs, HashBasesPerStage) {
  EXPECT_EQ(ShaderJobHash(0, "void main() {}\n"), fnv(0x44BD2BD473CCF799, "void main() {}\n"));
  EXPECT_EQ(ShaderJobHash(1, "void main() {}\n"), fnv(0x44BD2AD473CCF5E6, "void main() {}\n"));
  EXPECT_EQ(ShaderJobHash(1, ""), 0x44BD2AD473CCF5E6u);
}

TEST(ShaderJobs, EqualEntryPointsGiveOneJob) {
  std::vector<std::uint8_t> dvlb;
  ASSERT_TRUE(ReadWholeFile(ko2vr_fixtures::sample("shaders/dvlb.shbin"), dvlb));
  std::vector<std::uint8_t> twice = dvlb;
  twice.push_back(0);
  twice.insert(twice.end(), dvlb.begin(), dvlb.end());
  std::unordered_set<std::uint64_t> hashes;
  std::vector<StaticPrecompileShaderJob> jobs;
  StaticPrecompileExtractionStats stats;
  ScanBufferForDvlb(twice.data(), twice.size(), hashes, jobs, stats);
  ASSERT_EQ(jobs.size(), 3u);  // two entry points and one reduced variant
  ScanBufferForDvlb(dvlb.data(), dvlb.size(), hashes, jobs, stats);
  EXPECT_EQ(jobs.size(), 3u);
  EXPECT_EQ(stats.vertexJobs, 3u);
  EXPECT_EQ(stats.failures, 0u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.stage, 0);
    EXPECT_EQ(job.weight, 1000000);
    EXPECT_EQ(job.hash, ShaderJobHash(0, job.glsl));
    EXPECT_EQ(job.glsl.rfind("#version 430\n", 0), 0u);
  }
}

TEST(ShaderJobs, BuffersWithoutAUsableProgram) {
  std::vector<std::uint8_t> dvlb;
  ASSERT_TRUE(ReadWholeFile(ko2vr_fixtures::sample("shaders/dvlb.shbin"), dvlb));
  // The program's last word (end) becomes a mov: the program never ends and
  // does not decompile, which is no candidate and no failure.
  std::vector<std::uint8_t> endless = dvlb;
  const std::size_t program = 8 + 4 * 2 + 0x1C;
  endless[program + 4 * 5 + 3] = 0x4C;
  std::vector<std::uint8_t> none(4096, 'D');
  for (const auto* b : {&endless, &none}) {
    std::unordered_set<std::uint64_t> hashes;
    std::vector<StaticPrecompileShaderJob> jobs;
    StaticPrecompileExtractionStats stats;
    ScanBufferForDvlb(b->data(), b->size(), hashes, jobs, stats);
    EXPECT_EQ(stats.failures, 0u);
    EXPECT_EQ(stats.vertexJobs, b == &none ? 0u : 2u);  // the first entry point still ends
  }
}

}  // namespace

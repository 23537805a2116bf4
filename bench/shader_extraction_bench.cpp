// The shader extraction: the byte-wise DVLB and combiner-table scans over a
// code image of several megabytes without containers (the common case), and
// the whole extraction of the sample title (needs the fixtures of a test
// build: KO2VR_SAMPLE_DIR, default <build>/fixtures/sample).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_set>
#include <vector>

#include "shader_pack_tool/register_variants.hpp"
#include "shader_pack_tool/shader_jobs.hpp"

namespace {

using namespace Ko2vrNativeGame;
namespace fs = std::filesystem;

// Times two scans over 8 MiB of pseudo-random bytes held in memory, and one full extraction that
// goes through romfs.bin and code.bin on disk. The scans report bytes per second, the extraction
// the number of jobs found. Inputs are made or located before the timed loops, while the
// containers for the results are built anew inside them.
std::vector<std::uint8_t> code_image() {
  std::vector<std::uint8_t> b(8 << 20);
  std::mt19937 rng(7);
  // The standard fixes the output of mt19937, so seed 7 gives the same image on every platform;
  // the cast keeps the low 8 bits of each number.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_ScanCodeForDvlb(benchmark::State& state) {
  const auto code = code_image();
  for (auto _ : state) {
    // Declared inside the loop so that no iteration starts with the findings of an earlier one.
    std::unordered_set<std::uint64_t> hashes;
    std::vector<StaticPrecompileShaderJob> jobs;
    StaticPrecompileExtractionStats stats;
    ScanBufferForDvlb(code.data(), code.size(), hashes, jobs, stats);
    benchmark::DoNotOptimize(jobs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_ScanCodeForDvlb)->Unit(benchmark::kMillisecond);

void BM_SearchCombinerTable(benchmark::State& state) {
  const auto code = code_image();
  for (auto _ : state) {
    FragmentVariantSet set;
    benchmark::DoNotOptimize(AddEmbeddedTevTableVariants({code.data(), code.size()}, set));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_SearchCombinerTable)->Unit(benchmark::kMillisecond);

void BM_ExtractSampleTitle(benchmark::State& state) {
  const char* dir = std::getenv("KO2VR_SAMPLE_DIR");
  // Only an unset variable selects the build tree; a set but empty one makes the paths relative to
  // the working directory.
  const fs::path sample = dir != nullptr ? fs::path(dir) : fs::path(KO2VR_BINARY_DIR) / "fixtures" / "sample";
  const fs::path romfs = sample / "title" / "romfs.bin", code = sample / "title" / "code.bin";
  if (!fs::exists(romfs) || !fs::exists(code)) {
    state.SkipWithError("sample fixtures missing: set KO2VR_SAMPLE_DIR");
    return;
  }
  for (auto _ : state) {
    std::vector<StaticPrecompileShaderJob> jobs;
    StaticPrecompileExtractionStats stats;
    benchmark::DoNotOptimize(ExtractStaticKo2vrShaders(romfs, code, jobs, &stats, nullptr));
    // Assigned, not added: the value of the last iteration is what gets reported.
    state.counters["jobs"] = static_cast<double>(jobs.size());
  }
}
BENCHMARK(BM_ExtractSampleTitle)->Unit(benchmark::kMillisecond);

}  // namespace

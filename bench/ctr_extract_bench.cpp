// Dump reader speed: code decompression throughput, and the whole extraction
// (both halves, as the setup runs them) of the sample title with a 64 MiB
// RomFS as a .cxi and as a folder, plus the reuse check of an unchanged dump.
// The large dump is written once by bench/make_large_romfs_dump.py from the
// generated sample (KO2VR_FIXTURES, default build/test/fixtures/sample).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "kit_tools/code_compress_for_tests.hpp"
#include "kit_tools/ctr_extract.hpp"

namespace {

namespace fs = std::filesystem;

// Two kinds of input are measured: a compressed section made in memory, and dump files that a
// script writes to the temporary directory. Both are prepared before timing and kept in statics,
// since the library may enter a benchmark function more than once. Extraction runs in two steps,
// prepare and then finish, and the state of the game folder decides whether prepare leaves work
// pending or reports reuse. Each benchmark therefore sets up that folder first and treats the
// other outcome as an error.
const fs::path kSource = fs::path(__FILE__).parent_path().parent_path();

// Code-like bytes: instruction words drawn from a small, skewed vocabulary,
// so the greedy encoder finds references as it would in real code.
std::vector<std::uint8_t> code_like(std::size_t size) {
  std::mt19937 rng(3);
  std::vector<std::uint32_t> vocab(512);
  for (auto& w : vocab) w = 0xE0000000u | (rng() & 0x0FFFFFFF);
  std::vector<std::uint8_t> out(size);
  // Stops at the last whole word, so one to three trailing bytes stay zero when size is not a
  // multiple of 4.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    // One word in eight is random. For the others the index is a product of at most 15 * 3 = 45,
    // and it is 0 in 19 of 64 cases, so the first entry repeats very often.
    const std::uint32_t w = (rng() % 8 == 0) ? rng() : vocab[(rng() % 16) * (rng() % 4)];
    for (int k = 0; k < 4; ++k) out[i + k] = std::uint8_t(w >> (8 * k));
  }
  return out;
}

void BM_DecompressCode(benchmark::State& state) {
  // The argument is in MiB: 4 becomes 4 << 20 = 4194304 bytes.
  const std::size_t size = std::size_t(state.range(0)) << 20;
  static std::vector<std::uint8_t> plain, section;
  // Rebuilds only when the size changes, for example from 4 to 16 MiB, because compressing is slow
  // next to the code being timed.
  if (plain.size() != size) {
    plain = code_like(size);
    section = code_compress_for_tests::compress(plain, 0x100, 256);
    // One untimed round trip shows that the section decodes back to the same bytes before any
    // speed is reported.
    auto check = ctr_extract::decompress_exefs_code(section);
    if (section.size() > plain.size() || !check.ok() || *check != plain) return state.SkipWithError("bad input");
  }
  for (auto _ : state) {
    auto out = ctr_extract::decompress_exefs_code(section);
    if (!out.ok() || out->size() != plain.size()) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts decompressed bytes, not the smaller compressed input.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
  state.counters["ratio"] = double(section.size()) / double(size);
}
BENCHMARK(BM_DecompressCode)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

const fs::path& large_dumps() {
  static const fs::path dir = [] {
    const char* env = std::getenv("KO2VR_FIXTURES");
    const fs::path sample = env ? fs::path(env) : kSource / "build" / "test" / "fixtures" / "sample";
    const fs::path out = fs::temp_directory_path() / "ko2vr-extract-bench";
    // A dump from an earlier run is used again as it is, so delete it after changing the sample or
    // the script.
    if (!fs::exists(out / "large-romfs.cxi")) {
      const std::string cmd = "python3 '" + (kSource / "bench" / "make_large_romfs_dump.py").string() + "' '" +
                              sample.string() + "' '" + out.string() + "' 64";
      // An empty path signals failure to the callers, and the static keeps that answer for the
      // rest of the process.
      if (std::system(cmd.c_str()) != 0) return fs::path();
    }
    return out;
  }();
  return dir;
}

void extract_once(benchmark::State& state, const fs::path& dump, const fs::path& game) {
  // The game folder must hold no earlier extraction of this dump. A reuse result is reported as an
  // error, since no extraction would have been timed.
  auto p = ctr_extract::prepare_dump_for_setup(dump, game, std::nullopt);
  if (!p.ok() || !p->pending) return state.SkipWithError(p.ok() ? "unexpected reuse" : p.error().c_str());
  auto f = ctr_extract::PendingDumpFinish::finish(std::move(*p->pending));
  if (!f.ok()) state.SkipWithError(f.error().c_str());
}

void BM_ExtractLargeRomfs(benchmark::State& state, const char* which) {
  if (large_dumps().empty()) return state.SkipWithError("cannot write the large dump (fixtures built?)");
  const fs::path dump = large_dumps() / which;
  const fs::path game = large_dumps() / "game";
  for (auto _ : state) {
    state.PauseTiming();
    // Removed with the clock stopped, so that every iteration does the full extraction without
    // being charged for the deletion.
    fs::remove_all(game);
    state.ResumeTiming();
    extract_once(state, dump, game);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(fs::file_size(game / "romfs.bin")));
}
BENCHMARK_CAPTURE(BM_ExtractLargeRomfs, cxi, "large-romfs.cxi")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ExtractLargeRomfs, folder, "folder")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReuseUnchangedDump(benchmark::State& state) {
  if (large_dumps().empty()) return state.SkipWithError("cannot write the large dump (fixtures built?)");
  const fs::path dump = large_dumps() / "large-romfs.cxi";
  // A folder of its own, so the extraction benchmarks, which delete theirs, cannot disturb it.
  const fs::path game = large_dumps() / "game-reuse";
  fs::remove_all(game);
  // This untimed extraction creates the state that the loop then expects to find unchanged.
  extract_once(state, dump, game);
  for (auto _ : state) {
    auto p = ctr_extract::prepare_dump_for_setup(dump, game, std::nullopt);
    if (!p.ok() || !p->reused) state.SkipWithError("not reused");
  }
}
BENCHMARK(BM_ReuseUnchangedDump)->Unit(benchmark::kMillisecond);

}  // namespace

// SHA-256 throughput on a 256 MiB buffer; compare with `sha256sum` on the same
// bytes (the benchmark writes them to a file and times sha256sum as well).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "arm32/sha256.hpp"
#include "platform/fs.hpp"

namespace {

// The same 256 MiB of pseudo-random bytes are hashed twice over, once in process and once by
// sha256sum run through the shell, so the two byte rates can be compared directly. The buffer is
// filled on the first data() call and kept, and both benchmarks make that call before their timed
// loops.
constexpr std::size_t kSize = 256u << 20;

const std::vector<std::uint8_t>& data() {
  static std::vector<std::uint8_t> d = [] {
    std::vector<std::uint8_t> v(kSize);
    std::uint32_t x = 0x12345678;
    for (auto& b : v) {
      x = x * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
      // one merely alternates.
      b = std::uint8_t(x >> 24);
    }
    return v;
  }();
  return d;
}

void BM_Sha256(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(sha256::sha256_hex(d.data(), d.size()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(d.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256sum(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "ko2vr-sha256-bench.bin";
  if (!platform::write_file(path, data()).ok()) {
    state.SkipWithError("cannot write the sample file");
    return;
  }
  std::string cmd = "sha256sum " + path.string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  std::filesystem::remove(path);
}
// The hashing happens in a child process, whose CPU time the benchmark would not count, hence wall
// time.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

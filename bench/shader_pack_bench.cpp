// Speed of the SD-card writers: the shader pack writer (validation, sort and
// one buffered write), the parallel compile through worker children (with the
// stand-in helper named by KO2VR_STAND_IN), the NRO icon patch and the stored
// ZIP builder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "kit_tools/nro_icon.hpp"
#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/shader_pack_tool.hpp"
#include "kit_tools/zip_store.hpp"
#include "shader_pack/shader_pack.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  fs::path p = fs::temp_directory_path() / ("ko2vr-bench-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// Makes a shader image of `size` bytes filled with the low byte of `key`, then writes the header
// fields over it. The size must be at least 48, or size - 48 wraps; for 4096 the word at 12
// becomes 4048. Bytes 24 to 43 keep the fill value.
std::vector<std::uint8_t> dksh(std::size_t size, std::uint64_t key) {
  std::vector<std::uint8_t> b(size, static_cast<std::uint8_t>(key));
  // Stores the low byte first, whatever the host's byte order.
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'D', b[1] = 'K', b[2] = 'S', b[3] = 'H';
  set32(4, 24), set32(8, 48), set32(12, static_cast<std::uint32_t>(size - 48)), set32(16, 24), set32(20, 1);
  set32(44, 0);
  return b;
}

void BM_WritePack(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<shader_pack::CompiledShaderEntry> entries;
  // The multiplier is odd, so the keys i * constant stay distinct modulo 2^64. They do not ascend:
  // entry 1 has 0x9E37..., entry 2 wraps to 0x3C6E..., which leaves the writer's sort some work.
  for (std::size_t i = 0; i < n; ++i)
    entries.push_back({dksh(4096, i * 0x9E3779B97F4A7C15ull), i * 0x9E3779B97F4A7C15ull, std::uint8_t(i & 1)});
  const fs::path pack = bench_dir() / "bench.pack";
  for (auto _ : state) {
    auto w = shader_pack::write_deko3d_shader_pack(pack, entries);
    if (!w.ok()) state.SkipWithError(w.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 4096));
}
BENCHMARK(BM_WritePack)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CompileWithStandIn(benchmark::State& state) {
  const char* tool = std::getenv("KO2VR_STAND_IN");
  if (!tool) {
    state.SkipWithError("set KO2VR_STAND_IN to the stand-in tillerane-shader-pack");
    return;
  }
  ::setenv("KO2VR_STAND_IN_JOBS", "2000", 1);
  auto bundle = shader_pack::extract_shader_jobs(tool, "/nonexistent", "/nonexistent", true);
  if (!bundle.ok()) {
    state.SkipWithError(bundle.error().c_str());
    return;
  }
  const fs::path cache = bench_dir() / ("cache" + std::to_string(state.range(0)));
  for (auto _ : state) {
    // Emptied before each compile so that results of the previous iteration cannot be reused; the
    // removal itself is part of the measured time.
    fs::remove_all(cache);
    auto r = shader_pack::compile_shader_bundle(tool, *bundle, cache, static_cast<std::uint64_t>(state.range(0)),
                                                nullptr);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  // Items are shader jobs, so the reported rate is jobs per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bundle->jobs.size()));
}
BENCHMARK(BM_CompileWithStandIn)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatchNroIcon(benchmark::State& state) {
  // An NRO body of 0x1000 bytes followed by the 56-byte asset header; the asset data is appended
  // further down.
  std::vector<std::uint8_t> nro(0x1000 + 56, 0), icon(100000, 7);
  nro[0x10] = 'N', nro[0x11] = 'R', nro[0x12] = 'O', nro[0x13] = '0';
  // The size field is little-endian at 0x18, so 0x10 in its second byte reads as 0x1000, which is
  // where the asset header begins.
  nro[0x19] = 0x10;  // NRO size 0x1000
  nro[0x1000] = 'A', nro[0x1001] = 'S', nro[0x1002] = 'E', nro[0x1003] = 'T';
  std::vector<std::uint8_t> nacp(0x4000, 1), romfs(4 << 20, 2);
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) nro[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // Offset and size pairs, with offsets counted from the asset header: the NACP at 56, the RomFS
  // at 56 + 16384 = 16440. The icon's pair at 8 and 16 stays zero, so the image starts without an
  // icon.
  put64(0x1000 + 24, 56), put64(0x1000 + 32, nacp.size());
  put64(0x1000 + 40, 56 + nacp.size()), put64(0x1000 + 48, romfs.size());
  // The order of these two appends must match the offsets written above.
  nro.insert(nro.end(), nacp.begin(), nacp.end());
  nro.insert(nro.end(), romfs.begin(), romfs.end());
  // JPEG start and end markers around filler bytes.
  icon[0] = 0xFF, icon[1] = 0xD8, icon[icon.size() - 2] = 0xFF, icon.back() = 0xD9;
  for (auto _ : state) benchmark::DoNotOptimize(switch_setup::patch_nro_aset_icon(nro, icon));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nro.size()));
}
BENCHMARK(BM_PatchNroIcon)->Unit(benchmark::kMicrosecond);

void BM_StoreZip(benchmark::State& state) {
  std::vector<zip_store::Entry> entries = {{"shaders/", {}}, {"shaders/opengl/", {}},
                                           {"shaders/opengl/default.shader.glsl", std::vector<std::uint8_t>(1 << 20, 'g')}};
  for (auto _ : state) benchmark::DoNotOptimize(zip_store::build_store_zip(entries));
  // Counts the one 1 MiB file; the two directory entries carry no data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}
BENCHMARK(BM_StoreZip)->Unit(benchmark::kMicrosecond);

}  // namespace

// Compile and link of the title plugin for the large generated title, with one
// worker and with eight: the whole compile driver (analyses, shards, data
// unit, link, write-if-changed, the file already in place) on the IR that
// discovery and the IR build give. The title is read from $KO2VR_LARGE_TITLE,
// else from the build tree's fixtures/large, and generated there when absent.
// Counters: functions, guest instructions and plugin bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/plugin/shard.hpp"
#include "bench/large_title.hpp"
#include "ctr_discover/discover.hpp"
#include "kit_tools/title_compile.hpp"

namespace {

namespace fs = std::filesystem;

struct Program {
  platform::Bytes code, exheader;
  std::vector<arm32_to_a64::ir::IrFunction> ir;
  std::vector<std::uint32_t> external;
};

const Program& program() {
  static const Program p = [] {
    auto large = bench_support::read_large_title();
    Program p;
    p.code = std::move(large.code);
    p.exheader = std::move(large.exheader);
    auto discovered = ctr_discover::discover::discover_program(p.code, p.exheader, "ctr");
    if (!discovered.ok()) bench_support::quit(discovered.error());
    p.external = switch_setup::external_call_targets(*discovered);
    p.ir = arm32_to_a64::ir::build_ir_from_program(*discovered, p.code, std::nullopt, {});
    return p;
  }();
  return p;
}

void BM_PluginCompileAndLink(benchmark::State& state) {
  const Program& p = program();
  auto options = arm32_to_a64::shard::CompileOptions::defaults();
  options.jobs = std::size_t(state.range(0));
  const fs::path out = fs::temp_directory_path() / ("ko2vr_plugin_bench_" + std::to_string(state.range(0)) + ".so");
  std::uint64_t bytes = 0, insns = 0;
  // One untimed compile first writes the file, so that every timed one
  // finds it unchanged: otherwise a repetition's first compile also syncs
  // a fresh file, and the one-worker figure (one compile per repetition)
  // would carry that write where the eight-worker one mostly does not.
  if (auto r = arm32_to_a64::shard::compile_program_to_switch_plugin(p.ir, p.external, p.code, out, options); !r.ok()) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = arm32_to_a64::shard::compile_program_to_switch_plugin(p.ir, p.external, p.code, out, options);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    bytes = r->file_size;
    insns = r->guest_instruction_count;
  }
  std::error_code ec;
  fs::remove(out, ec);
  state.counters["functions"] = double(p.ir.size());
  state.counters["guest_insns"] = double(insns);
  state.counters["plugin_bytes"] = double(bytes);
}
BENCHMARK(BM_PluginCompileAndLink)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Compile and link of the title plugin for the large generated title, with one
// worker and with eight: the whole compile driver (analyses, shards, data
// unit, link, write-if-changed) on the IR that discovery and the IR build
// give. The title is read from $KO2VR_LARGE_TITLE, else from the build tree's
// fixtures/large, and generated there when absent. Counters: functions, guest
// instructions and plugin bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "arm32_to_a64/ir.hpp"
#include "arm32_to_a64/shard.hpp"
#include "ctr_discover/discover.hpp"
#include "kit_tools/title_compile.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;

struct Program {
  platform::Bytes code, exheader;
  std::vector<arm32_to_a64::ir::IrFunction> ir;
  std::vector<std::uint32_t> external;
};

fs::path title_dir() {
  if (const char* env = std::getenv("KO2VR_LARGE_TITLE")) return env;
  return fs::path(KO2VR_BINARY_DIR) / "fixtures" / "large";
}

[[noreturn]] void quit(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

const Program& program() {
  static const Program p = [] {
    const auto dir = title_dir();
    if (!fs::exists(dir / "code.bin")) {
      const std::string cmd = "python3 -B '" + std::string(KO2VR_SOURCE_DIR) + "/tests/fixtures/make_sample.py' '" +
                              dir.parent_path().string() + "' --large";
      if (std::system(cmd.c_str()) != 0) quit("cannot generate the large title: " + cmd);
    }
    Program p;
    auto code = platform::read_file(dir / "code.bin");
    auto exh = platform::read_file(dir / "exheader.bin");
    if (!code.ok() || !exh.ok()) quit("cannot read the large title in " + dir.string());
    p.code = std::move(code).value();
    p.exheader = std::move(exh).value();
    auto discovered = ctr_discover::discover::discover_program(p.code, p.exheader, "ctr");
    if (!discovered.ok()) quit(discovered.error());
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

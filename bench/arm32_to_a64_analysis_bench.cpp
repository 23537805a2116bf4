// The IR build and the whole-program analyses on the large generated title
// ($KO2VR_LARGE_TITLE, else the build tree's fixtures/large, generated there
// when absent): IR, the interprocedural flags analysis and the program
// information on 1 and 8 threads, and the flag liveness of every function.
#include <benchmark/benchmark.h>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "bench/large_title.hpp"
#include "ctr_discover/discover.hpp"

namespace {

using namespace arm32_to_a64;

// The benchmarks share one title, discovered and converted to IR on first use, and each passes
// that IR to a different analysis. Each fetches the title before its timed loop, so loading and
// discovery stay out of the measurements. Results that feed counters are kept in variables outside
// the loop, and the counters are filled in after timing ends. The shared title is const, so no
// benchmark can change the input of the next.
struct Title {
  platform::Bytes code;
  ctr_discover::discover::DiscoveredProgram program;
  std::vector<ir::IrFunction> ir;
  ir::AddressSet extra, fast;
};

const Title& title() {
  // Built once per process, although the benchmark library may call each benchmark function
  // several times while it settles on an iteration count.
  static const Title t = [] {
    auto large = bench_support::read_large_title();
    Title t;
    t.code = std::move(large.code);
    auto program = ctr_discover::discover::discover_program(t.code, large.exheader, "ctr");
    if (!program.ok()) bench_support::quit("discovery failed: " + program.error());
    t.program = std::move(program).value();
    t.ir = ir::build_ir_from_program(t.program, t.code, std::nullopt, {});
    // All entries must be in fast before the next loop runs. Otherwise a call to a function later
    // in the list would be taken for an external target and land in extra.
    for (const auto& f : t.ir) t.fast.insert(f.entry);
    for (const auto& f : t.ir)
      for (auto [site, target] : f.calls)
        if (!t.fast.count(target)) t.extra.insert(target);
    return t;
  }();
  return t;
}

// Call this outside the timed loop, as it walks every block to count instructions.
void set_counters(benchmark::State& state) {
  state.counters["functions"] = double(title().ir.size());
  std::size_t words = 0;
  for (const auto& f : title().ir)
    for (const auto& b : f.blocks) words += b.insns.size();
  state.counters["words"] = double(words);
}

void BM_IrBuild(benchmark::State& state) {
  const Title& t = title();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ir::build_ir_from_program(t.program, t.code, std::nullopt, {}, std::size_t(state.range(0))));
  set_counters(state);
}
// Wall time is reported because the default CPU time covers the main thread only and would miss
// work done on other threads.
BENCHMARK(BM_IrBuild)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InterproceduralFlags(benchmark::State& state) {
  const Title& t = title();
  liveness::InterproceduralFlags flags;
  for (auto _ : state) {
    flags = liveness::compute_interprocedural_flags_with_ext(t.ir, t.extra, {}, false, std::size_t(state.range(0)));
    benchmark::DoNotOptimize(flags);
  }
  set_counters(state);
  std::size_t no_reads = 0, dead_exit = 0;
  // Each comparison adds 0 or 1, so this counts the functions whose flag mask is empty.
  for (const auto& [entry, v] : flags.reads_flags) no_reads += v == 0;
  for (const auto& [entry, v] : flags.exit_flags) dead_exit += v == 0;
  state.counters["reads_none"] = double(no_reads);
  state.counters["exit_flags_dead"] = double(dead_exit);
}
BENCHMARK(BM_InterproceduralFlags)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProgramInfo(benchmark::State& state) {
  const Title& t = title();
  program_info::AsmProgramInfo info;
  for (auto _ : state) {
    info = program_info::compute_asm_program_info_ex(t.ir, t.extra, {}, t.fast, true, std::size_t(state.range(0)));
    benchmark::DoNotOptimize(info);
  }
  set_counters(state);
  // What the analysis proved, as a plausibility check on real compiled code.
  std::size_t saved = 0, opaque = 0;
  for (const auto& [entry, s] : info.callee_summaries) {
    // Exact match on bits 4 to 11 and 13: a summary with one bit more or fewer is not counted.
    saved += s.gpr_preserved == 0x2FF0;
    opaque += s.opaque;
  }
  state.counters["inline_leaves"] = double(info.inline_leaves.size());
  state.counters["status_returns"] = double(info.status_return_entries.size());
  state.counters["keep_r4_r11"] = double(saved);
  state.counters["opaque"] = double(opaque);
}
BENCHMARK(BM_ProgramInfo)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FunctionLiveness(benchmark::State& state) {
  const Title& t = title();
  // Static and ahead of the loop, so the whole-program pass runs once and only the per-function
  // analysis is timed.
  static const auto flags = liveness::compute_interprocedural_flags_with_ext(t.ir, t.extra, {}, false);
  for (auto _ : state)
    for (const auto& f : t.ir) benchmark::DoNotOptimize(liveness::analyze_function_liveness(f, &flags, true));
  set_counters(state);
}
BENCHMARK(BM_FunctionLiveness)->Unit(benchmark::kMillisecond);

}  // namespace

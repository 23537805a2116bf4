// Host-register planning and the emission context for every function of the
// large generated title: the planner alone, and the whole context build (flag
// maps, plan, control-flow maps, loop plans, labels) on 1 and 8 threads, each
// thread with its own builder and scratch as the shard workers have.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"
#include "bench/large_title_program.hpp"

namespace {

using namespace arm32_to_a64;


void counters(benchmark::State& state) {
  std::size_t words = 0;
  for (const auto& f : bench_support::large_title_program().functions)
    for (const auto& b : f.blocks) words += b.insns.size();
  state.counters["functions"] = double(bench_support::large_title_program().functions.size());
  state.counters["words"] = double(words);
}

void BM_PlanEveryFunction(benchmark::State& state) {
  const auto& p = bench_support::large_title_program();
  for (auto _ : state)
    for (const auto& f : p.functions)
      benchmark::DoNotOptimize(planner::plan_function_resources_ex(f, true, 2, &p.info, false, p.compiled,
                                                                   p.external_access, true, true));
  counters(state);
}
BENCHMARK(BM_PlanEveryFunction)->Unit(benchmark::kMillisecond);

void BM_ContextEveryFunction(benchmark::State& state) {
  const auto& p = bench_support::large_title_program();
  const std::size_t threads = std::size_t(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        emit_context::Emission em(p);
        for (std::size_t i = t; i < p.functions.size(); i += threads) {
          em.scratch.main_stream.clear();
          em.scratch.cold_stream.clear();
          benchmark::DoNotOptimize(em.context(p.functions[i]).plan.gpr_written);
        }
      });
    for (auto& w : workers) w.join();
  }
  counters(state);
}
BENCHMARK(BM_ContextEveryFunction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

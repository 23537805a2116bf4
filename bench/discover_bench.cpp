// Code discovery on the large generated title (over 1 MiB of ARM text compiled
// from generated C by the fixture generator). The title is read from
// $KO2VR_LARGE_TITLE, else from the build tree's fixtures/large, and generated
// there when absent. Counters report how much of the ELF's symbol table the
// discovery found as function entries and how many functions are complete.
#include <benchmark/benchmark.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bench/large_title.hpp"
#include "ctr_discover/discover.hpp"

namespace {

struct Title {
  platform::Bytes code, exheader;
  std::set<std::uint32_t> arm_symbols;
};

const Title& title() {
  static const Title t = [] {
    auto large = bench_support::read_large_title();
    Title t;
    t.code = std::move(large.code);
    t.exheader = std::move(large.exheader);
    std::ifstream symbols(large.dir / "symbols.txt");
    std::string line;
    while (std::getline(symbols, line)) {
      std::istringstream f(line);
      std::string addr, size, mode, name;
      if (line.empty() || line[0] == '#' || !(f >> addr >> size >> mode >> name) || mode != "arm") continue;
      t.arm_symbols.insert(static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16)));
    }
    return t;
  }();
  return t;
}

void BM_DiscoverLargeTitle(benchmark::State& state) {
  const Title& t = title();
  ctr_discover::discover::DiscoveredProgram last;
  for (auto _ : state) {
    auto r = ctr_discover::discover::discover_program(t.code, t.exheader, "ctr");
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    last = std::move(r).value();
    benchmark::DoNotOptimize(last.functions.data());
  }
  std::size_t found = 0, complete = 0;
  for (const auto& f : last.functions) {
    found += t.arm_symbols.count(f.entry);
    complete += f.complete;
  }
  state.counters["text_bytes"] = last.text_size;
  state.counters["arm_symbols"] = static_cast<double>(t.arm_symbols.size());
  state.counters["symbols_found"] = static_cast<double>(found);
  state.counters["functions"] = static_cast<double>(last.functions.size());
  state.counters["complete"] = static_cast<double>(complete);
  state.counters["blocks"] = static_cast<double>(last.blocks.size());
  state.counters["walk_passes"] = static_cast<double>(last.walk_passes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * last.text_size);
}
BENCHMARK(BM_DiscoverLargeTitle)->Unit(benchmark::kMillisecond);

}  // namespace

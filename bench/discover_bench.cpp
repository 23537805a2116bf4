// Code discovery on the large generated title (over 1 MiB of ARM text compiled
// from generated C by the fixture generator). The title is read from
// $KO2VR_LARGE_TITLE, else from the build tree's fixtures/large, and generated
// there when absent. Counters report how much of the ELF's symbol table the
// discovery found as function entries and how many functions are complete.
// Two crafted shapes (functions that end in calls that never return, and a
// chain of calls to the next word) at growing sizes show the time is linear.
#include <benchmark/benchmark.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    auto r = ctr_discover::discover::discover_program(t.code, t.exheader, "ctr",
                                                      static_cast<std::size_t>(state.range(0)));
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
// The argument is the number of threads.
BENCHMARK(BM_DiscoverLargeTitle)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Crafted shapes where each function runs into the next: discovery must stay
// linear in the text (time here; memory: run one size alone under /usr/bin/time -v).
constexpr std::uint32_t kBase = 0x100000;

std::uint32_t bl(std::uint32_t at, std::uint32_t target) {
  return 0xEB000000 | (((target - (at + 8)) >> 2) & 0x00FFFFFF);
}

platform::Bytes image_of(const std::vector<std::uint32_t>& words) {
  platform::Bytes b(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  return b;
}

platform::Bytes exheader_for(std::uint32_t text_size) {
  platform::Bytes h(64, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  const std::uint32_t pages = (text_size + 4095) / 4096;
  put(0x10, kBase);
  put(0x14, pages);
  put(0x18, text_size);
  put(0x20, kBase + pages * 4096);
  put(0x30, kBase + pages * 4096);
  return h;
}

// n functions, each PUSH {R4, LR}; MOV; ADD; BL die, called in turn from the
// entry: every function ends in a call that never returns, right before the next.
std::vector<std::uint32_t> noreturn_chain(std::uint32_t n) {
  std::vector<std::uint32_t> w;
  const std::uint32_t first = kBase + 4 * (n + 2), die = first + 16 * n;
  for (std::uint32_t k = 0; k < n; ++k) w.push_back(bl(kBase + 4 * k, first + 16 * k));
  w.push_back(0xEF000003);  // SVC 3
  w.push_back(0xEAFFFFFE);  // B .
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t at = first + 16 * k;
    w.insert(w.end(), {0xE92D4010, 0xE3A00000 | (k & 0xFF), 0xE2800001, bl(at + 12, die)});
  }
  w.push_back(0xEAFFFFFE);  // die: B .
  return w;
}

// n words of BL to the next word, then BX LR.
std::vector<std::uint32_t> call_chain(std::uint32_t n) {
  std::vector<std::uint32_t> w;
  for (std::uint32_t k = 0; k < n; ++k) w.push_back(bl(kBase + 4 * k, kBase + 4 * (k + 1)));
  w.push_back(0xE12FFF1E);
  return w;
}

void discover_crafted(benchmark::State& state, const std::vector<std::uint32_t>& words) {
  const platform::Bytes code = image_of(words);
  const platform::Bytes exheader = exheader_for(static_cast<std::uint32_t>(code.size()));
  std::size_t memberships = 0, blocks = 0;
  for (auto _ : state) {
    auto r = ctr_discover::discover::discover_program(code, exheader, "ctr");
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    memberships = 0;
    for (const auto& f : r->functions) memberships += f.blocks.size();
    blocks = r->blocks.size();
  }
  state.counters["text_bytes"] = static_cast<double>(code.size());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["memberships"] = static_cast<double>(memberships);
}

void BM_DiscoverNoreturnChain(benchmark::State& state) {
  discover_crafted(state, noreturn_chain(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_DiscoverNoreturnChain)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);

void BM_DiscoverCallChain(benchmark::State& state) {
  discover_crafted(state, call_chain(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_DiscoverCallChain)->Arg(4096)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

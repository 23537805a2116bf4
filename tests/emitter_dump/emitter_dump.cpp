// ko2vr-emitctx-dump --title DIR [--fn ADDR]... [--threads N]: prints the plan
// and emission context of the chosen functions (all when none is named) of the
// title in DIR, in entry order. Contexts are built on N threads, each with its
// own builder and scratch, and printed in entry order, so the output does not
// depend on N.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "arm32_to_a64/emitter/dump.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/fs.hpp"
#include "tests/support/emit_context.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "ko2vr-emitctx-dump: %s\nusage: ko2vr-emitctx-dump --title DIR [--fn ADDR]... [--threads N]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  std::vector<std::uint32_t> chosen;
  std::size_t threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--title") {
      title = v;
    } else if (a == "--fn") {
      chosen.push_back(static_cast<std::uint32_t>(std::stoul(v, nullptr, 0)));
    } else if (a == "--threads") {
      threads = std::max<std::size_t>(1, std::stoul(v));
    } else {
      usage("unknown option " + a);
    }
  }
  if (title.empty()) usage("no --title");
  auto code = platform::read_file(title + "/code.bin");
  auto exheader = platform::read_file(title + "/exheader.bin");
  if (!code.ok() || !exheader.ok()) usage("cannot read code.bin and exheader.bin in " + title);
  auto discovered = ctr_discover::discover::discover_program(*code, *exheader, "ctr");
  if (!discovered.ok()) usage(discovered.error());
  const emit_context::Program program(
      arm32_to_a64::ir::build_ir_from_program(*discovered, *code, std::nullopt, {}));
  std::vector<const arm32_to_a64::ir::IrFunction*> fns;
  for (const auto& f : program.functions)
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), f.entry) != chosen.end()) fns.push_back(&f);
  std::vector<std::string> out(fns.size());
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      emit_context::Emission em(program);
      for (std::size_t i = t; i < fns.size(); i += threads) {
        em.scratch.main_stream.clear();
        em.scratch.cold_stream.clear();
        out[i] = arm32_to_a64::emitter::dump_emission_context(em.context(*fns[i]));
      }
    });
  for (auto& w : workers) w.join();
  for (const auto& s : out) std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}

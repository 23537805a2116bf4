// What discovery returns for damaged and random titles, through the IR build
// and every analysis: each completes, and the same input gives the same IR
// and the same answers on a second run and on any number of threads.
#include "arm32_to_a64/ir.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/interprocedural_flags.hpp"
#include "arm32_to_a64/liveness.hpp"
#include "arm32_to_a64/program_info.hpp"
#include "ctr_discover/discover.hpp"
#include "tests/support/damaged_titles.hpp"

namespace arm32_to_a64 {
namespace {

using ir::AddressSet;
using ir::IrFunction;
using mutate::Bytes;

struct Analyses {
  liveness::InterproceduralFlags flags;
  program_info::AsmProgramInfo info;
  std::vector<liveness::FunctionLiveness> live;
  bool operator==(const Analyses&) const = default;
};

// As the compile driver calls them: call targets outside the compiled
// functions are extra entries, every function is a fast-dispatch entry.
Analyses analyse(const std::vector<IrFunction>& fns) {
  AddressSet entries, extra;
  for (const auto& f : fns) entries.insert(f.entry);
  for (const auto& f : fns)
    for (auto [site, target] : f.calls)
      if (!entries.count(target)) extra.insert(target);
  abi::ExternalAccessMap ext;
  Analyses a;
  a.flags = liveness::compute_interprocedural_flags_with_ext(fns, extra, ext, false);
  a.info = program_info::compute_asm_program_info_ex(fns, extra, ext, entries, true);
  for (const auto& f : fns) a.live.push_back(liveness::analyze_function_liveness(f, &a.flags, true));
  return a;
}

void build_and_analyse_twice(const Bytes& code, const Bytes& exheader, const std::string& label) {
  auto program = ctr_discover::discover::discover_program(code, exheader, "ctr");
  if (!program.ok()) return;  // discovery's own messages are checked beside it
  const auto one = ir::build_ir_from_program(*program, code, std::nullopt, {}, 1);
  EXPECT_TRUE(ir::build_ir_from_program(*program, code, std::nullopt, {}, 8) == one) << label;
  const Analyses first = analyse(one);
  EXPECT_TRUE(analyse(one) == first) << label;
}

TEST(IrRobust, DamagedAndSyntheticTitles) {
  damaged_titles::for_each({.code_damage = 30, .exheader_damage = 20, .random_images = 10, .shuffled = 60,
                            .large_shuffled = 6},
                           91, build_and_analyse_twice);
}

}  // namespace
}  // namespace arm32_to_a64

// What discovery returns for damaged and random titles, through the IR build
// and every analysis: each completes, and the same input gives the same IR
// and the same answers on a second run and on any number of threads.
#include "arm32_to_a64/ir/ir.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/analysis/analyses_test.hpp"
#include "ctr_discover/discover.hpp"
#include "tests/support/damaged_titles.hpp"

namespace arm32_to_a64 {
namespace {

using ir::AddressSet;
using ir::IrFunction;
using mutate::Bytes;

using analyses_test::Analyses;
using analyses_test::analyse;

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

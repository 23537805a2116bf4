// Whole analyses on code we compile: the sample title (C built for ARMv6K)
// through discovery, the IR build and every analysis, and a small assembled
// title with a function that reads the flags its caller set.
#include <gtest/gtest.h>

#include <sstream>

#include "arm32_to_a64/analysis/analyses_test.hpp"
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_support.hpp"

namespace arm32_to_a64 {
namespace {

using ctr_discover::discover::DiscoveredProgram;
using ir::AddressSet;
using ir::IrFunction;

struct Title {
  platform::Bytes code, exheader;
  DiscoveredProgram program;
};

Title load_sample() {
  Title t;
  auto code = platform::read_file(ko2vr_fixtures::sample("title/code.bin"));
  auto exh = platform::read_file(ko2vr_fixtures::sample("title/exheader.bin"));
  EXPECT_TRUE(code.ok() && exh.ok()) << "sample title missing under " << ko2vr_fixtures::sample("title");
  if (!code.ok() || !exh.ok()) return t;
  t.code = std::move(code).value();
  t.exheader = std::move(exh).value();
  auto p = ctr_discover::discover::discover_program(t.code, t.exheader, "ctr");
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  if (p.ok()) t.program = std::move(p).value();
  return t;
}

using analyses_test::Analyses;
using analyses_test::analyse;

const IrFunction* find(const std::vector<IrFunction>& fns, std::uint32_t entry) {
  for (const auto& f : fns)
    if (f.entry == entry) return &f;
  return nullptr;
}

// The entry of a function of the sample, from the fixture's title/symbols.txt.
std::uint32_t symbol(const std::string& name) {
  std::istringstream lines(test_support::slurp(ko2vr_fixtures::sample("title/symbols.txt")));
  std::string line, addr, size, mode, sym;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (fields >> addr >> size >> mode >> sym && sym == name) return static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  }
  ADD_FAILURE() << "no symbol " << name << " in the sample";
  return 0;
}

const std::uint32_t kOpAdd = symbol("op_add"), kOpMin = symbol("op_min"), kTreeSum = symbol("tree_sum"),
                    kMain = symbol("main");

TEST(SampleTitle, IrAndAnalysesDoNotDependOnThreadsOrRuns) {
  Title t = load_sample();
  ASSERT_FALSE(t.program.functions.empty());
  auto one = ir::build_ir_from_program(t.program, t.code, std::nullopt, {}, 1);
  EXPECT_EQ(ir::build_ir_from_program(t.program, t.code, std::nullopt, {}, 8), one);
  // Twelve copies of every function make more than 255, so the build runs on threads.
  DiscoveredProgram many = t.program;
  for (int k = 0; k < 11; ++k)
    many.functions.insert(many.functions.end(), t.program.functions.begin(), t.program.functions.end());
  auto many1 = ir::build_ir_from_program(many, t.code, std::nullopt, {}, 1);
  ASSERT_GT(many1.size(), 255u);
  EXPECT_FALSE(ir::ir_build_slices(many1.size(), 8).empty());
  EXPECT_EQ(ir::build_ir_from_program(many, t.code, std::nullopt, {}, 8), many1);

  Analyses first = analyse(one);
  EXPECT_EQ(analyse(ir::build_ir_from_program(t.program, t.code, std::nullopt, {}, 8)), first);
  EXPECT_EQ(analyse(one), first);
}

TEST(SampleTitle, RecognisableFunctions) {
  Title t = load_sample();
  auto fns = ir::build_ir_from_program(t.program, t.code, std::nullopt, {});
  ASSERT_TRUE(find(fns, kOpAdd) && find(fns, kTreeSum) && find(fns, kMain) && find(fns, kOpMin));
  Analyses a = analyse(fns);

  // op_add: ADD r0, r0, r1; BX LR, a leaf that returns through lr.
  const auto& add = a.info.callee_summaries.at(kOpAdd);
  EXPECT_EQ(add.gpr_in, 0x4003);
  EXPECT_EQ(add.gpr_out, 0x0001);
  EXPECT_FALSE(add.opaque);
  EXPECT_EQ(add.gpr_preserved, 0x2FF0);
  EXPECT_EQ(add.vfp_preserved, 0xFFFF0000u);
  EXPECT_TRUE(a.info.status_return_entries.count(kOpAdd));
  ASSERT_TRUE(a.info.inline_leaves.count(kOpAdd));
  EXPECT_FALSE(a.info.inline_leaves.at(kOpAdd).reads_incoming_flags);
  EXPECT_EQ(a.flags.reads_flags.at(kOpAdd), 0);
  EXPECT_EQ(a.flags.clobbered_flags.at(kOpAdd), 0);

  // op_min: CMP; MOVGE; BX LR sets the flags it reads and overwrites all four.
  EXPECT_EQ(a.flags.reads_flags.at(kOpMin), 0);
  EXPECT_EQ(a.flags.clobbered_flags.at(kOpMin), 15);
  ASSERT_TRUE(a.info.inline_leaves.count(kOpMin));
  EXPECT_TRUE(a.info.inline_leaves.at(kOpMin).writes_flags);

  // tree_sum: PUSH {r4-r6, lr} ... POP {r4-r6, pc}, recursive: gives back r4-r11 and sp.
  const auto& tree = a.info.callee_summaries.at(kTreeSum);
  EXPECT_EQ(tree.gpr_preserved, 0x2FF0);
  EXPECT_EQ(tree.vfp_preserved, 0xFFFF0000u);
  EXPECT_TRUE(a.info.status_return_entries.count(kTreeSum));
  EXPECT_FALSE(a.info.inline_leaves.count(kTreeSum));
  EXPECT_EQ(a.flags.ret_gpr.at(kTreeSum) & 0x2000, 0x2000);
}

TEST(AssembledTitle, CalleeReadsCallerFlags) {
  constexpr std::uint32_t base = 0x100000;
  // _start: CMP r0, #0; BL reader; SVC 3; B _start.  reader: MOVEQ r0, #1; BX LR.
  const std::vector<std::string> text = {"cmp r0, #0", "bl @0x100010", "svc #3", "b @0x100000",
                                         "moveq r0, #1", "bx lr"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < text.size(); ++i)
    lines.push_back(ir_builder::resolve_target(text[i], base + 4 * std::uint32_t(i)));
  auto words = arm_mc::assemble(lines);
  platform::Bytes code(4096, 0);
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) code[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  platform::Bytes exh(64, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) exh[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(0x10, base);
  put(0x14, 1);
  put(0x18, 4 * std::uint32_t(words.size()));
  put(0x20, base + 0x1000);
  put(0x30, base + 0x1000);
  auto program = ctr_discover::discover::discover_program(code, exh, "ctr");
  ASSERT_TRUE(program.ok()) << program.error();
  auto fns = ir::build_ir_from_program(*program, code, std::nullopt, {});
  ASSERT_TRUE(find(fns, 0x100010) && find(fns, base));
  Analyses a = analyse(fns);
  EXPECT_EQ(a.flags.reads_flags.at(0x100010), liveness::kFlagZ);
  EXPECT_EQ(a.flags.needs_flags.at(0x100010) & liveness::kFlagZ, liveness::kFlagZ);
  ASSERT_TRUE(a.info.inline_leaves.count(0x100010));
  EXPECT_TRUE(a.info.inline_leaves.at(0x100010).reads_incoming_flags);
  // The caller's compare is needed for the Z it leaves to the callee.
  std::size_t start = find(fns, base) - fns.data();
  EXPECT_EQ(a.live[start].insn_flags_needed.at(base), liveness::kFlagZ);
}

}  // namespace
}  // namespace arm32_to_a64

// Which blocks pay the block budget on entry: the ones a cycle comes back to,
// found from the edges and from the block's own branch word alike; and the
// entry of a block that a branch enters with the flags unsaved in NZCV, read
// back through llvm-mc.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::block_of;
using ir::EdgeKind;

// 0x1000: cmp r0, #0; beq 0x1014 / 0x1008: add r1, r1, #1 / 0x100c: subs r0, r0, #1;
// bne 0x1008 / 0x1014: bx lr
ir::IrFunction skip_then_loop(bool with_edges) {
  auto edges = [&](std::vector<ir::IrEdge> list) { return with_edges ? list : std::vector<ir::IrEdge>{}; };
  ir::IrFunction f;
  f.name = f.symbol = "skip_then_loop";
  f.entry = 0x1000;
  f.blocks = {block_of(0x1000, {0xE3500000, 0x0A000002},
                       edges({{0x1014, 0x1004, true, EdgeKind::branch}, {0x1008, 0x1004, false, EdgeKind::fallthrough}})),
              block_of(0x1008, {0xE2811001}, edges({{0x100C, 0x1008, false, EdgeKind::fallthrough}})),
              block_of(0x100C, {0xE2500001, 0x1AFFFFFC},
                       edges({{0x1008, 0x1010, true, EdgeKind::branch}, {0x1014, 0x1010, false, EdgeKind::fallthrough}})),
              block_of(0x1014, {0xE12FFF1E}, edges({{std::nullopt, 0x1014, false, EdgeKind::return_}}))};
  return f;
}

std::vector<std::uint32_t> sorted(const AddrSet& s) {
  std::vector<std::uint32_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BudgetCheckBlocks, TheEntryAndTheTargetsOfBackwardEdges) {
  const struct {
    const char* what;
    bool edges, hooks;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"from the edges", true, false, {0x1000, 0x1008}},
      {"from the branch words", false, false, {0x1000, 0x1008}},
      {"block-entry hooks: every block", true, true, {0x1000, 0x1008, 0x100C, 0x1014}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emit_context::Program program({skip_then_loop(c.edges)}, false);
    emit_context::Options options;
    options.block_entry_hooks = c.hooks;
    emit_context::Emission em(program, options);
    const FnEmitter e = em.context(program.functions[0]);
    EXPECT_EQ(sorted(find_budget_check_blocks(e)), c.want);
  }
}

// The index a branch line of the disassembly goes to ("b.ne #16" at i: i + 4).
std::size_t branch_dest(const std::vector<std::string>& text, std::size_t i) {
  const auto hash = text.at(i).rfind('#');
  return i + std::stoll(text[i].substr(hash + 1), nullptr, 0) / 4;
}

TEST(BlockEntry, ABranchEntersABlockThatSetsTheFlagsFirstAtItsEntryLabel) {
  // 0x1000: cmp r0, #3; mov r2, #0; bne 0x1014 / 0x100c: mov r1, #1; bx lr /
  // 0x1014: cmp r1, #2; moveq r0, #1; bx lr. With block-entry hooks every
  // block pays a unit and the flags count as live everywhere: the target
  // takes them unsaved, its budget exit saves them first.
  ir::IrFunction f;
  f.name = f.symbol = "late_target";
  f.entry = 0x1000;
  f.blocks = {block_of(0x1000, {0xE3500003, 0xE3A02000, 0x1A000001},
                       {{0x1014, 0x1008, true, EdgeKind::branch}, {0x100C, 0x1008, false, EdgeKind::fallthrough}}),
              block_of(0x100C, {0xE3A01001, 0xE12FFF1E}, {{std::nullopt, 0x1010, false, EdgeKind::return_}}),
              block_of(0x1014, {0xE3510002, 0x03A00001, 0xE12FFF1E},
                       {{std::nullopt, 0x101C, false, EdgeKind::return_}})};
  emit_context::Program program({f}, false);
  emit_context::Options options;
  options.block_entry_hooks = true;
  emit_context::Emission em(program, options);
  emit_function_with_retry(program.functions[0], em.config, em.builder, em.scratch, AttemptLimits{});
  em.scratch.helpers.emit_all(em.builder, 0, false);
  auto unit = std::move(em.builder).into_compiled_unit();
  ASSERT_TRUE(unit.ok());
  const auto text = a64_elf::testing::disassemble(emit_context::text_section_words(*unit));
  const auto bne = std::find_if(text.begin(), text.end(), [](const std::string& s) { return s.rfind("b.ne", 0) == 0; });
  ASSERT_NE(bne, text.end());
  const std::size_t i = bne - text.begin();
  ASSERT_GT(i, 0u);
  EXPECT_EQ(text[i - 1].rfind("str w", 0), 0u) << "no save between the MOV's store and the branch";
  const std::size_t h = branch_dest(text, i);
  ASSERT_LT(h + 1, text.size());
  EXPECT_EQ(text[h].rfind("cbz w4,", 0), 0u);
  EXPECT_EQ(text[h + 1], "sub w4, w4, #1");
  const std::size_t park = branch_dest(text, h);
  ASSERT_LT(park + 1, text.size());
  EXPECT_EQ(text[park], "mrs x24, NZCV");
  EXPECT_EQ(text[park + 1].rfind("b ", 0), 0u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

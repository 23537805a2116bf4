// Which blocks pay the block budget on entry: the ones a cycle comes back to,
// found from the edges and from the block's own branch word alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

}  // namespace
}  // namespace arm32_to_a64::emitter

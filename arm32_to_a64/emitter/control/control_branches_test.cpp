// Streams of the conditional direct branches with the flags still owed in
// host NZCV, against llvm-mc: the loop branch that pays the budget itself,
// the next block entered with the flags in NZCV, a later block entered at its
// entry label, and the conditional tail call that leaves the flags to the
// block laid out next.
#include <gtest/gtest.h>

#include <vector>

#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_expect.hpp"
#include "tests/support/terminal_walk.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace stream_expect;

constexpr std::uint32_t kS = 0x100000, kN = 0x100008, kT = 0x100010, kCallee = 0x200000;
constexpr std::uint32_t kCmp = 0xE3500005;  // CMP r0, #5

std::uint32_t b_to(std::uint32_t cond, std::uint32_t from, std::uint32_t to) {
  return cond << 28 | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}

ir::IrBlock block(std::uint32_t start, std::vector<std::uint32_t> words, std::vector<ir::IrEdge> edges) {
  ir::IrBlock b;
  b.start = start;
  for (std::uint32_t w : words) b.insns.push_back({start + 4 * static_cast<std::uint32_t>(b.insns.size()), w});
  b.end = start + 4 * static_cast<std::uint32_t>(words.size());
  b.edges = std::move(edges);
  return b;
}

// S: CMP r0, #5; B<cond> target. N: `next_word`, BX LR. T: MOV r1, #1; BX LR.
ir::IrFunction branching(std::uint32_t cond, std::uint32_t target, std::uint32_t next_word) {
  using ir::EdgeKind;
  ir::IrFunction fn;
  fn.entry = kS;
  fn.symbol = "fn";
  fn.blocks = {block(kS, {kCmp, b_to(cond, kS + 4, target)},
                     {{target, kS, true, EdgeKind::branch}, {kN, kS, false, EdgeKind::fallthrough}}),
               block(kN, {next_word}, {{kN + 4, kN, false, EdgeKind::fallthrough}}),
               block(kN + 4, {0xE12FFF1E}, {{std::nullopt, kN + 4, false, EdgeKind::return_}}),
               block(kT, {0xE3A01001, 0xE12FFF1E}, {{std::nullopt, kT, false, EdgeKind::return_}})};
  return fn;
}

ir::IrFunction callee() {
  ir::IrFunction fn;
  fn.entry = kCallee;
  fn.symbol = "callee";
  fn.blocks = {block(kCallee, {0xE12FFF1E}, {{std::nullopt, kCallee, false, ir::EdgeKind::return_}})};
  return fn;
}

// The context at S's branch: the CMP's flags owed in NZCV, the layout and the
// facts of the successors set by hand.
struct Branch {
  struct Facts {
    bool t_live = false, t_sets_first = false, n_live = true, n_sets_first = false;
  };
  emit_context::Program program;
  emit_context::Emission em;
  FnEmitter e;
  Branch(std::vector<ir::IrFunction> fns, Facts f)
      : program(std::move(fns), false), em(program), e(em.context(program.functions[0])) {
    e.near_branches = true;
    e.flags_tracked = true;
    e.flags_in_nzcv = e.park_pending = true;
    e.flags_dead_blocks.clear();
    e.sole_pred_blocks_local = {kN, kT};
    e.forward_alt_labels.clear();
    e.flags_live_in = {{kN, f.n_live}, {kN + 4, false}, {kT, f.t_live}};
    if (f.t_sets_first) e.flags_dead_blocks.insert(kT);
    if (f.n_sets_first) e.flags_dead_blocks.insert(kN);
    e.block_order = {{kS, 0}, {kN, 1}, {kN + 4, 2}, {kT, 3}};
  }
  // S's terminator, with N laid out next.
  void terminate(std::uint32_t at = kS) {
    MemoryEmitter m{e};
    m.host_flags_mode = true;
    terminal_walk::Walk walk(e, m);
    const auto& fn = program.functions[0];
    const ir::IrBlock* here = nullptr;
    const ir::IrBlock* next = nullptr;
    for (std::size_t i = 0; i < fn.blocks.size(); ++i)
      if (fn.blocks[i].start == at) here = &fn.blocks[i], next = i + 1 < fn.blocks.size() ? &fn.blocks[i + 1] : nullptr;
    walk.control().emit_terminal(*here, next);
  }
};

ColdOp budget_cbz(LabelId l) { return {ColdKind::CbzLabel, 0, pack(runtime_abi::reg::kBudget, l.index)}; }

TEST(CondBranchLayout, LoopBranchPaysTheBudgetWithTheFlagsInNzcv) {
  // S: CMP; BNE S, back to a block that sets the flags before it reads them.
  for (bool n_live : {true, false}) {
    SCOPED_TRACE(n_live ? "flags live at the fall-through" : "flags dead there");
    ir::IrFunction fn = branching(1, kS, 0xE3A01002);
    Branch br({fn}, {.n_live = n_live});
    auto& e = br.e;
    e.flags_live_in[kS] = true;
    e.flags_dead_blocks.insert(kS);
    const LabelId skip{br.em.builder.new_label().index + 1};
    br.terminate();
    std::vector<Expect> want = {bcond(0, skip), budget_cbz(e.budget_exit_label(kS)), "sub w4, w4, #1",
                                b(e.block_label(kS)), bind(skip)};
    if (n_live) want.push_back("mrs x24, nzcv");
    expect_stream(e.main_stream(), want);
    EXPECT_FALSE(e.park_pending);
    EXPECT_EQ(e.flags_in_nzcv, n_live);
    EXPECT_TRUE(e.relabelled_blocks.count(kS));
  }
}

TEST(CondBranchLayout, LoopBranchWithTheFlagsParkedOrDeadAtTheHeadPaysAtTheHead) {
  for (bool parked : {true, false}) {
    SCOPED_TRACE(parked ? "flags parked" : "flags dead at the head");
    Branch br({branching(1, kS, 0xE3A01002)}, {});
    auto& e = br.e;
    e.flags_dead_blocks.insert(kS);
    e.flags_live_in[kS] = parked;
    e.park_pending = !parked;
    br.terminate();
    for (const ColdOp& op : e.main_stream().ops()) EXPECT_NE(op.kind, ColdKind::CbzLabel) << "the head tests w4";
  }
}

TEST(CondBranchLayout, NextBlockReadingTheFlagsFirstIsEnteredWithThemInNzcv) {
  // S: CMP; BEQ T (no flags needed there); N: BGT, which reads them at once.
  Branch br({branching(0, kT, b_to(12, kN, kT))}, {});
  auto& e = br.e;
  br.terminate();
  expect_stream(e.main_stream(), {bcond(0, e.block_labels.at(kT))});
  EXPECT_TRUE(e.nzcv_carry);
  EXPECT_TRUE(e.nzcv_entry_blocks.count(kN));
  EXPECT_TRUE(e.park_pending && e.flags_in_nzcv) << "still owed, for the next block's entry";

  // A next block that does not read them first gets them parked.
  Branch plain({branching(0, kT, 0xE3A01002)}, {});
  plain.terminate();
  expect_stream(plain.e.main_stream(), {bcond(0, plain.e.block_labels.at(kT)), "mrs x24, nzcv"});
  EXPECT_FALSE(plain.e.nzcv_carry);
}

TEST(CondBranchLayout, LaterBlockSettingTheFlagsFirstIsEnteredAtItsEntryLabel) {
  // The target sets the flags first: B.cond to its entry label, the save on the fall-through only.
  Branch to_t({branching(1, kT, 0xE3A01002)}, {.t_live = true, .t_sets_first = true});
  to_t.terminate();
  expect_stream(to_t.e.main_stream(), {bcond(1, to_t.e.hw_entry_label(kT)), "mrs x24, nzcv"});
  EXPECT_TRUE(to_t.e.late_entry_blocks.count(kT));

  // The fall-through sets them first: it leaves first, unsaved, and the target gets the save.
  Branch to_n({branching(1, kT, 0xE3A01002)}, {.t_live = true, .n_sets_first = true});
  to_n.terminate();
  auto& e = to_n.e;
  expect_stream(e.main_stream(), {bcond(0, e.hw_entry_label(kN)), "mrs x24, nzcv", b(e.block_labels.at(kT))});
  EXPECT_TRUE(e.late_entry_blocks.count(kN));
  EXPECT_TRUE(e.relabelled_blocks.count(kN));

  // Both need no save: the fall-through is laid out next and nothing is saved.
  Branch both({branching(1, kT, 0xE3A01002)}, {.t_live = true, .t_sets_first = true, .n_sets_first = true});
  both.terminate();
  expect_stream(both.e.main_stream(), {bcond(1, both.e.hw_entry_label(kT))});
  EXPECT_FALSE(both.e.park_pending);
}

TEST(CondBranchLayout, ConditionalTailCallLeavesTheFlagsToTheNextBlock) {
  Branch br({branching(0, kCallee, b_to(12, kN, kT)), callee()}, {});
  auto& e = br.e;
  br.program.flags.needs_flags[kCallee] = 0;
  e.return_as_continue = false;  // a function that may make tail calls
  br.terminate();
  const auto& ops = e.main_stream().ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(record(ops[0]), record(bcond(0, e.tail_label(kCallee, false))));
  EXPECT_TRUE(e.nzcv_carry);
  EXPECT_TRUE(e.nzcv_entry_blocks.count(kN));
}

TEST(CondBranchLayout, FarModeIsAlwaysTheRegion) {
  Branch br({branching(0, kT, b_to(12, kN, kT))}, {});
  br.e.near_branches = false;
  br.terminate();
  EXPECT_FALSE(br.e.nzcv_carry);
  EXPECT_TRUE(br.e.late_entry_blocks.empty());
}

}  // namespace
}  // namespace arm32_to_a64::emitter

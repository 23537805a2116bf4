// Budget-limit exits as llvm-mc reads them back: the word that names the
// block in W3 and the shared exit's completion of the upper half.
#include "arm32_to_a64/emitter/framed/budget_exits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::block_of;
using ir::EdgeKind;

constexpr std::uint32_t kMovR1 = 0xE3A01003;   // mov r1, #3
constexpr std::uint32_t kSubs = 0xE2500001;    // subs r0, r0, #1
constexpr std::uint32_t kBneSelf = 0x1AFFFFFD;  // bne <the subs>
constexpr std::uint32_t kBx = 0xE12FFF1E;      // bx lr

ir::IrEdge edge(EdgeKind kind, std::uint32_t target) { return {target, 0, false, kind}; }

// [mov r1, #3 at entry, when entry != loop] loop: subs r0, r0, #1; bne loop / bx lr
ir::IrFunction loop_at(std::uint32_t entry, std::uint32_t loop) {
  ir::IrFunction f;
  f.name = f.symbol = "count_down";
  f.entry = entry;
  if (entry != loop) f.blocks.push_back(block_of(entry, {kMovR1}, {edge(EdgeKind::fallthrough, loop)}));
  f.blocks.push_back(block_of(loop, {kSubs, kBneSelf},
                              {edge(EdgeKind::branch, loop), edge(EdgeKind::fallthrough, loop + 8)}));
  f.blocks.push_back(block_of(loop + 8, {kBx}, {}));
  return f;
}

std::vector<std::string> lines_from(const std::vector<std::string>& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& s : text)
    if (s.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}

TEST(BudgetExits, BlockNamesItselfInW3AndTheSharedExitCompletesTheUpperHalf) {
  struct Case {
    const char* name;
    std::uint32_t entry, loop;
    std::vector<std::string> stubs, movk;
  } cases[] = {
      {"entry in the low half", 0x1000, 0x1000, {"mov w3, #4096"}, {}},
      {"block in the entry's upper half", 0x12340010, 0x12340010, {"mov w3, #16"}, {"movk w3, #4660, lsl #16"}},
      // 0x20000 lies past the entry's half: one MOVZ with the whole value
      // enters after the MOVK, which nothing needs (the entry block, run
      // once, has its own exit).
      {"block in another half", 0x1FFFC, 0x20000, {"mov w3, #131072"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = emit_context::framed_text(loop_at(c.entry, c.loop));
    ASSERT_FALSE(text.empty());
    // The stubs, in address order, right after the body's code.
    const auto first = std::find_if(text.begin(), text.end(), [](const std::string& s) { return s.rfind("mov w3,", 0) == 0; });
    ASSERT_LE(c.stubs.size(), static_cast<std::size_t>(text.end() - first));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(c.stubs.size())), c.stubs);
    EXPECT_EQ(lines_from(text, "movk w3,"), c.movk);
    // The shard's helper zeroes the budget and forms code 3 at W3.
    EXPECT_EQ(std::count(text.begin(), text.end(), "orr x0, x0, x3, lsl #32"), 1);
  }
}

// An entry block nothing comes back to runs before any guest word: its
// exit names the entry, gives the frame back and jumps to the helper without
// storing a register or the flags. An entry that is a loop's head shares the
// exit that stores them.
TEST(BudgetExits, EntryThatRunsOnceLeavesStraightThroughTheHelper) {
  struct Case {
    const char* name;
    std::uint32_t entry, loop;
    bool own_exit;
  } cases[] = {{"entry before the loop", 0x1FFFC, 0x20000, true}, {"entry is the loop", 0x1000, 0x1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = emit_context::framed_text(loop_at(c.entry, c.loop));
    const auto test = std::find_if(text.begin(), text.end(), [](const std::string& s) { return s.rfind("cbz w4, #", 0) == 0; });
    ASSERT_NE(test, text.end());
    const auto exit = test + std::stol(test->substr(9)) / 4;
    ASSERT_LT(exit, text.end());
    const std::string names_entry = "mov w3, #" + std::to_string(c.own_exit ? c.entry : c.entry & 0xFFFF);
    EXPECT_EQ(*exit, names_entry);
    if (!c.own_exit) continue;
    // Then only the frame's restore (x24 saved for the flags) up to the helper's first word.
    const auto helper = std::find(exit, text.end(), "str wzr, [x20, #76]");
    EXPECT_EQ(std::vector<std::string>(exit + 1, helper), (std::vector<std::string>{"ldr x24, [sp], #16", "nop"}));
  }
}

// A loop head whose flags nobody has written since the entry, or nobody reads
// there, leaves through the exit that stores no flags; one whose flags were
// written and are read there stores them first (rbit of w24 into the state's
// flag bytes). Each group of stubs calls the helper and branches to its exit.
// Outcomes: budget_forms.s in budgets of one to three blocks.
TEST(BudgetExits, BlocksWithStoredFlagsLeaveThroughThePlainExit) {
  using namespace ir_builder;
  const auto f = function(0x1000, {{0x1000, {"mov r1, #0"}, {fall(0x1004)}},
                                   {0x1004, {"subs r0, r0, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x100c)}},
                                   {0x100c, {"movs r3, r2, lsr #1"}, {fall(0x1010)}},
                                   {0x1010, {"addcs r1, r1, #1", "movs r2, r2, lsr #1", "bne @0x1010"},
                                    {br(0x1010, true), fall(0x101c)}},
                                   {0x101c, {"mov r0, r1", "bx lr"}, {ret()}}});
  const auto text = emit_context::framed_text(f);
  struct Case {
    const char* stub;
    bool stores;
  } cases[] = {{"mov w3, #4100", false}, {"mov w3, #4112", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stub);
    auto it = std::find(text.begin(), text.end(), c.stub);
    ASSERT_NE(it, text.end());
    // Past the helper's call, the branch to the group's exit.
    it = std::find_if(it, text.end(), [](const std::string& s) { return s.rfind("b #", 0) == 0; });
    ASSERT_NE(it, text.end());
    const auto exit = it + std::stol(it->substr(3)) / 4;
    const auto end = std::find(exit, text.end(), "ret");
    EXPECT_EQ(std::find(exit, end, "rbit w11, w24") != end, c.stores);
  }
}

// A one-block loop run under NE whose back edge the long tail tests itself
// (addne; subsne; bne to its own start): the back edge's budget test leaves
// with the flags still in NZCV only, through the block-limit stub emitted
// after the walk, which saves them to x24 and joins the block's own budget
// exit. Flags read at the fall-through or not, the stub is the same.
// Outcomes: budget_loop_stubs.s in budgets of one to three blocks.
TEST(BudgetExits, SelfLoopTailLeavesThroughItsBlockLimitStub) {
  using namespace ir_builder;
  for (bool read_after : {false, true}) {
    SCOPED_TRACE(read_after ? "flags read at the fall-through" : "flags dead there");
    std::vector<std::string> after = {"bx lr"};
    if (read_after) after.insert(after.begin(), "moveq r4, #1");
    const auto f = function(0x1000, {{0x1000, {"cmp r2, #0"}, {fall(0x1004)}},
                                     {0x1004, {"addne r3, r3, #2", "subsne r2, r2, #1", "bne @0x1004"},
                                      {br(0x1004, true), fall(0x1010)}},
                                     {0x1010, after, {ret()}}});
    const auto text = emit_context::framed_text(f);
    // The back edge: B.EQ out of the loop, then the budget test.
    std::size_t leave = 0;
    while ((leave = emit_context::index_of(text, "b.eq #", leave + 1)) < text.size() &&
           (leave + 1 >= text.size() || text[leave + 1].rfind("cbz w4, #", 0) != 0)) {
    }
    ASSERT_LT(leave + 2, text.size());
    EXPECT_EQ(text[leave + 2], "sub w4, w4, #1");
    const std::size_t stub = leave + 1 + static_cast<std::size_t>(std::stol(text[leave + 1].substr(9)) / 4);
    ASSERT_LT(stub + 1, text.size());
    EXPECT_EQ(text[stub], "mrs x24, NZCV");
    // The branch to the exit right behind it is lowered as a NOP.
    const std::string& to_exit = text[stub + 1];
    ASSERT_TRUE(to_exit == "nop" || to_exit.rfind("b #", 0) == 0) << to_exit;
    const std::size_t exit = to_exit == "nop" ? stub + 2 : stub + 1 + static_cast<std::size_t>(std::stol(to_exit.substr(3)) / 4);
    ASSERT_LT(exit, text.size());
    EXPECT_EQ(text[exit], "mov w3, #4100");
    // One stub for the block: its entry test shares the exit.
    EXPECT_EQ(std::count(text.begin(), text.end(), "mov w3, #4100"), 1);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

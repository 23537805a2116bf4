// Which blocks pay the block budget on entry: the ones a cycle comes back to,
// found from the edges and from the block's own branch word alike; the entry
// of a block that a branch enters with the flags unsaved in NZCV; and the
// block-entry hook form (budget test, filter probe, cold call), read back
// through llvm-mc.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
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

bool starts(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

struct Compiled {
  std::vector<std::string> text;
  std::vector<std::string> symbols;
};

Compiled compile(const ir::IrFunction& f, bool hooks, std::uint8_t mode = 0xFF) {
  emit_context::Program program({f}, false);
  emit_context::Options options;
  options.block_entry_hooks = hooks;
  emit_context::Emission em(program, options);
  em.config.forced_attempt_mode = mode;
  emit_function_with_retry(program.functions[0], em.config, em.builder, em.scratch, AttemptLimits{});
  em.scratch.helpers.emit_all(em.builder, 0, false);
  auto unit = std::move(em.builder).into_compiled_unit();
  EXPECT_TRUE(unit.ok());
  if (!unit.ok()) return {};
  Compiled out{a64_elf::testing::disassemble(emit_context::text_section_words(*unit)), {}};
  for (const auto& sym : unit->symbols) out.symbols.push_back(sym.name);
  return out;
}

bool has_symbol(const Compiled& c, const char* name) {
  return std::find(c.symbols.begin(), c.symbols.end(), name) != c.symbols.end();
}

TEST(BlockHook, EveryBlockPaysProbesTheFilterAndCallsTheHookOutOfLine) {
  // Filter word offset and bit per block: h = (start >> 2) * 0x9E3779B1,
  // word (h >> 26) * 8, bit (h >> 20) & 63 (worked out by hand; 0x1008 takes
  // the 64-bit TBZ).
  const struct {
    std::uint32_t start;
    const char* ldr;
    const char* tbz;
  } blocks[] = {
      {0x1000, "ldr x10, [x9, #440]", "tbz w10, #30, #8"},
      {0x1008, "ldr x10, [x9, #48]", "tbz x10, #37, #8"},
      {0x100C, "ldr x10, [x9, #368]", "tbz w10, #8, #8"},
      {0x1014, "ldr x10, [x9, #488]", "tbz w10, #15, #8"},
  };
  for (const std::uint8_t mode : {0, 2}) {
    SCOPED_TRACE(mode == 0 ? "mode 0" : "mode 2: the budget test's far form");
    const Compiled c = compile(skip_then_loop(true), true, mode);
    const auto& text = c.text;
    EXPECT_TRUE(has_symbol(c, runtime_abi::import::kRunBlockHook));
    std::vector<std::size_t> probes;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == "ldr x9, [x20, #88]") probes.push_back(i);
    ASSERT_EQ(probes.size(), std::size(blocks));
    for (std::size_t k = 0; k < probes.size(); ++k) {
      SCOPED_TRACE(blocks[k].start);
      const std::size_t i = probes[k];
      ASSERT_GE(i, 3u);
      ASSERT_LT(i + 5, text.size());
      EXPECT_EQ(text[i - 1], "sub w4, w4, #1");
      if (mode == 2) {
        EXPECT_EQ(text[i - 3], "cbnz w4, #8");
        EXPECT_TRUE(starts(text[i - 2], "b ")) << text[i - 2];
      } else {
        EXPECT_TRUE(starts(text[i - 2], "cbz w4, ")) << text[i - 2];
      }
      // Both skips land after the B to the hook call.
      EXPECT_EQ(text[i + 1], "cbz x9, #16");
      EXPECT_EQ(text[i + 2], blocks[k].ldr);
      EXPECT_EQ(text[i + 3], blocks[k].tbz);
      ASSERT_TRUE(starts(text[i + 4], "b ")) << text[i + 4];
      // The cold call: the flags to the state block, then the budget and the
      // four arguments, the call, the budget back, and a branch to the skip.
      const std::size_t h = branch_dest(text, i + 4);
      auto at = std::find(text.begin() + h, text.end(), "str w4, [x20, #76]");
      ASSERT_NE(at, text.end());
      const std::size_t s = at - text.begin();
      EXPECT_NE(std::find(text.begin() + h, at, "rbit w11, w24"), at) << "flags not stored before the call";
      ASSERT_LT(s + 7, text.size());
      EXPECT_EQ(text[s + 1], "mov x0, x20");
      EXPECT_TRUE(starts(text[s + 2], "ldr x1, [sp")) << text[s + 2];
      EXPECT_EQ(text[s + 3], "mov x2, x21");
      EXPECT_EQ(text[s + 4], "mov w3, #" + std::to_string(blocks[k].start));
      EXPECT_TRUE(starts(text[s + 5], "bl ")) << text[s + 5];
      EXPECT_EQ(text[s + 6], "ldr w4, [x20, #76]");
      std::size_t back = s + 7;
      while (back < text.size() && !starts(text[back], "b ")) ++back;
      ASSERT_LT(back, text.size());
      EXPECT_NE(std::find(text.begin() + s + 7, text.begin() + back, "mul w24, w11, w13"), text.begin() + back)
          << "flags not reloaded after the call";
      EXPECT_EQ(branch_dest(text, back), i + 5);
    }
  }
}

TEST(BlockHook, HooksOffEmitNoneOfIt) {
  const Compiled c = compile(skip_then_loop(true), false);
  ASSERT_FALSE(c.text.empty());
  EXPECT_FALSE(has_symbol(c, runtime_abi::import::kRunBlockHook));
  for (const auto& line : c.text) {
    EXPECT_NE(line, "ldr x9, [x20, #88]");
    EXPECT_NE(line, "str w4, [x20, #76]");
  }
}

TEST(BlockEntry, ABranchEntersABlockThatSetsTheFlagsFirstAtItsEntryLabel) {
  // 0x1000: cmp r0, #3; mov r2, #0; bne 0x1014 / 0x100c: mov r1, #1; bx lr /
  // 0x1014: cmp r1, #2; moveq r0, #1; bx lr. With block-entry hooks the flags
  // count as live everywhere, yet the branch need not save them: the target's
  // entry label does, then joins the one hook entry form every block has.
  ir::IrFunction f;
  f.name = f.symbol = "late_target";
  f.entry = 0x1000;
  f.blocks = {block_of(0x1000, {0xE3500003, 0xE3A02000, 0x1A000001},
                       {{0x1014, 0x1008, true, EdgeKind::branch}, {0x100C, 0x1008, false, EdgeKind::fallthrough}}),
              block_of(0x100C, {0xE3A01001, 0xE12FFF1E}, {{std::nullopt, 0x1010, false, EdgeKind::return_}}),
              block_of(0x1014, {0xE3510002, 0x03A00001, 0xE12FFF1E},
                       {{std::nullopt, 0x101C, false, EdgeKind::return_}})};
  const auto text = compile(f, true).text;
  const auto bne = std::find_if(text.begin(), text.end(), [](const std::string& s) { return starts(s, "b.ne"); });
  ASSERT_NE(bne, text.end());
  const std::size_t i = bne - text.begin();
  ASSERT_GT(i, 0u);
  EXPECT_TRUE(starts(text[i - 1], "str w")) << "no save between the MOV's store and the branch";
  const std::size_t h = branch_dest(text, i);
  ASSERT_LT(h + 3, text.size());
  EXPECT_EQ(text[h], "mrs x24, NZCV");
  EXPECT_TRUE(starts(text[h + 1], "cbz w4,")) << text[h + 1];
  EXPECT_EQ(text[h + 2], "sub w4, w4, #1");
  EXPECT_EQ(text[h + 3], "ldr x9, [x20, #88]");
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Framed bodies as llvm-mc reads them back: the branch forms each retry mode
// chooses under its size limits, the frame and the entry dispatch. What the
// bodies compute is checked by running titles (the instruction corpus and the
// program titles against qemu-arm and the interpreter).
#include "arm32_to_a64/emitter/framed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::testing::disassemble;

// entry 0x1000: adds r0, r0, #1; bne 0x1000 / 0x1008: bx lr
ir::IrFunction loop_function() {
  ir::IrFunction f;
  f.name = f.symbol = "loop";
  f.entry = 0x1000;
  f.blocks.push_back({{{0x1000, 0xE2900001}, {0x1004, 0x1AFFFFFD}}, {}, 0x1000, 0x1008});
  f.blocks.push_back({{{0x1008, 0xE12FFF1E}}, {}, 0x1008, 0x100C});
  f.block_starts = {0x1008};
  return f;
}

std::vector<std::string> body_text(const AttemptLimits& limits, const ir::IrFunction& f = loop_function(),
                                   bool own_preserved = false) {
  emit_context::Program program({f}, false);
  if (own_preserved) program.info.preserve_exceptions.insert(f.entry);
  emit_context::Emission e(program);
  emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch, limits);
  auto unit = std::move(e.builder).into_compiled_unit();
  EXPECT_TRUE(unit.ok());
  return disassemble(emit_context::text_section_words(*unit));
}

bool is_conditional_branch(const std::string& s) {
  return s.rfind("b.", 0) == 0 || s.rfind("cbz ", 0) == 0 || s.rfind("cbnz ", 0) == 0;
}

TEST(FramedRetry, FarLimitTurnsEveryConditionalBranchIntoAHopOverAB) {
  struct Case {
    const char* name;
    AttemptLimits limits;
    bool far;
  } cases[] = {
      {"within both limits", {}, false},
      {"main stream over the mode-0 limit", {8, 960000}, false},
      {"estimate over the far limit", {28000, 8}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = body_text(c.limits);
    ASSERT_FALSE(text.empty());
    // No call and no stack slot: no frame record.
    EXPECT_EQ(std::count(text.begin(), text.end(), "mov x29, sp"), 0);
    std::size_t conditional = 0, hops = 0;
    for (const auto& s : text) {
      if (!is_conditional_branch(s)) continue;
      ++conditional;
      hops += s.compare(s.size() - 2, 2, "#8") == 0;
    }
    EXPECT_GT(conditional, 0u);
    if (c.far)
      EXPECT_EQ(hops, conditional);
    else
      EXPECT_LT(hops, conditional);
  }
}

// The fast entry tests bit 0 of w0 only when the body can be entered elsewhere;
// the resume switch keys the block starts on the entry (w3 - entry), re-tests
// the entry itself for a body with its own preserved registers, and leaves a
// miss without a store.
TEST(FramedBody, ResumeSwitchKeysBlockStartsOnTheEntryAndTestsTheBudgetPerBlock) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> block_starts;
    bool own_preserved;
    std::size_t w0_tests, key_compares, entry_tests;
  } cases[] = {
      {"one block start besides the entry", {0x1008}, false, 1, 1, 0},
      {"entered only at the entry", {}, false, 0, 0, 0},
      {"entry with its own preserved registers", {0x1008}, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IrFunction f = loop_function();
    f.block_starts = c.block_starts;
    const auto text = body_text({}, f, c.own_preserved);
    const auto count = [&](const std::string& s) { return std::count(text.begin(), text.end(), s); };
    std::size_t w0_tests = 0, budget_tests = 0;
    for (const auto& s : text) {
      w0_tests += s.rfind("tbnz w0, #0,", 0) == 0;
      budget_tests += s.rfind("cbz w4,", 0) == 0;
    }
    EXPECT_EQ(w0_tests, c.w0_tests);
    EXPECT_EQ(budget_tests, 1u);  // the entry, which its own loop branches back to
    EXPECT_EQ(count("sub w9, w3, w9"), c.key_compares ? 1 : 0);
    EXPECT_EQ(count("cmp w9, #8"), c.key_compares);  // 0x1008
    EXPECT_EQ(count("cmp w3, w9"), c.entry_tests);
    EXPECT_EQ(count("ldp x29, x30, [sp], #32"), 0);
    EXPECT_EQ(text.back(), "ret");
  }
}

// A word for the runtime's helper passes the frame record: the body keeps its
// frame; one without needs none, and its flags, dead at the entry, are not loaded.
TEST(FramedBody, FrameRecordOnlyWhereAHelperOrCallNeedsIt) {
  ir::IrFunction f = loop_function();
  f.block_starts = {};  // no resume, which would load the flags
  const auto lean = body_text({}, f);
  f.blocks[1].insns.insert(f.blocks[1].insns.begin(), {0x1008, 0xE320F003});  // wfi: the runtime's
  f.blocks[1].insns[1].address = 0x100C;
  f.blocks[1].end = 0x1010;
  const auto helper = body_text({}, f);
  const auto count = [](const std::vector<std::string>& t, const std::string& s) {
    return std::count(t.begin(), t.end(), s);
  };
  EXPECT_EQ(count(lean, "mov x29, sp"), 0);
  EXPECT_EQ(count(lean, "mul w24, w11, w13"), 0);  // the flag load
  EXPECT_EQ(count(helper, "mov x29, sp"), 1);
  EXPECT_EQ(count(helper, "add x2, sp, #16"), 1);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// The fusers inside the branch-light forms, as llvm-mc reads the framed body
// back: a block copy or a memory run among the members of a predicated run,
// of a diamond's arms, of a short tail's arm and between a long tail's flag
// tests is emitted fused behind the form's one condition test, and the same
// body with the fusers off has no fused form. What the forms compute is
// checked by the predicated_fusers corpus files three ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

// A block: its first word and its count in the function's words, and how it ends.
struct BlockSpec {
  std::size_t first, count;
  std::vector<ir::IrEdge> edges;
};

// Lines of assembly, or a raw word in hex (the branches, whose targets are the blocks').
ir::IrFunction function_of(const std::vector<std::string>& lines, const std::vector<BlockSpec>& blocks) {
  std::vector<std::uint32_t> words;
  for (const std::string& l : lines)
    words.push_back(l.rfind("0x", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(l, nullptr, 16))
                                          : arm_mc::assemble1(l));
  ir::IrFunction f;
  f.name = f.symbol = "forms";
  f.entry = 0x1000;
  for (const BlockSpec& b : blocks) {
    const std::vector<std::uint32_t> own(words.begin() + b.first, words.begin() + b.first + b.count);
    f.blocks.push_back(emit_context::block_of(0x1000 + 4 * static_cast<std::uint32_t>(b.first), own, b.edges));
  }
  return f;
}

ir::IrEdge edge(std::uint32_t target, std::uint32_t site, ir::EdgeKind kind, bool conditional = false) {
  return {target, site, conditional, kind};
}

TEST(CondFormFusers, MembersBehindOneTestAreFused) {
  const std::vector<std::string> pred_copy = {"cmp r8, #1", "ldmiane r1!, {r2-r5}", "stmiane r0!, {r2-r5}",
                                              "addne r6, r2, r5", "bx lr"};
  const std::vector<std::string> pred_point = {"cmp r8, #1",          "ldmiane r1!, {r2-r5}", "stmiane r0!, {r2-r5}",
                                               "cmpne r7, #0",        "ldmiane r1!, {r4-r7}", "stmiane r0!, {r4-r7}",
                                               "addne r9, r4, r5",    "bx lr"};
  const std::vector<std::string> pred_loads = {"cmp r8, #1", "ldrne r2, [r1]", "ldrne r3, [r1, #4]",
                                               "addne r4, r2, r3", "bx lr"};
  const std::vector<std::string> diamond = {"cmp r8, #1",           "ldmiaeq r1!, {r2-r5}", "stmiaeq r0!, {r2-r5}",
                                            "ldmiane r0!, {r2-r5}", "stmiane r1!, {r2-r5}", "cmp r0, r0",
                                            "bx lr"};
  // B<cond> over the next word (0x0A000000 BEQ, 0x1A000000 BNE).
  const std::vector<std::string> short_tail = {"cmp r8, #1", "ldmiaeq r1!, {r2-r5}", "stmiaeq r0!, {r2-r5}",
                                               "0x0A000000", "add r9, r6, r7",
                                               "bx lr"};
  const std::vector<std::string> long_tail = {"cmp r8, #0",           "ldmiane r1!, {r2-r5}", "stmiane r0!, {r2-r5}",
                                              "subsne r9, r8, #2",    "ldmiane r1!, {r4-r7}", "stmiane r0!, {r4-r7}",
                                              "subsne r10, r8, #1",   "0x1A000000",           "add r11, r11, #1",
                                              "bx lr"};
  const auto ret = [](std::size_t at) { return edge(0, 0x1000 + 4 * static_cast<std::uint32_t>(at), ir::EdgeKind::return_); };
  const auto tail_blocks = [&](std::size_t branch) {
    const std::uint32_t site = 0x1000 + 4 * static_cast<std::uint32_t>(branch);
    return std::vector<BlockSpec>{
        {0, branch + 1, {edge(site + 8, site, ir::EdgeKind::branch, true), edge(site + 4, site, ir::EdgeKind::fallthrough)}},
        {branch + 1, 1, {edge(site + 8, site + 4, ir::EdgeKind::fallthrough)}},
        {branch + 2, 1, {ret(branch + 2)}}};
  };
  struct Case {
    const char* name;
    ir::IrFunction f;
    bool mem_run;        // fused as a memory run (LDP), else as block copies (Q registers)
    std::size_t copies;  // fused copies expected
  };
  const Case cases[] = {
      {"predicated run: LDMIANE/STMIANE", function_of(pred_copy, {{0, 5, {ret(4)}}}), false, 1},
      {"predicated run: a copy on each side of a flag point", function_of(pred_point, {{0, 8, {ret(7)}}}), false, 2},
      {"predicated run: two LDRNE off one base", function_of(pred_loads, {{0, 5, {ret(4)}}}), true, 1},
      {"diamond: a copy in each arm", function_of(diamond, {{0, 7, {ret(6)}}}), false, 2},
      {"short tail: a copy in the taken arm", function_of(short_tail, tail_blocks(3)), false, 1},
      {"long tail: a copy before each flag test", function_of(long_tail, tail_blocks(7)), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emit_context::Options off;
    (c.mem_run ? off.fusers : off.store_copy_fusion) = false;
    const auto fused = emit_context::framed_text(c.f), plain = emit_context::framed_text(c.f, off);
    const auto is_fused = [&](const std::string& l) {
      return c.mem_run ? l.rfind("ldp w", 0) == 0 && l.find("[x12]") != std::string::npos
                       : l.rfind("ldr q0, [x", 0) == 0;
    };
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(fused.begin(), fused.end(), is_fused)), c.copies);
    EXPECT_EQ(std::count_if(plain.begin(), plain.end(), is_fused), 0);
    // Behind the form's test of the guest condition.
    const auto test = std::find_if(fused.begin(), fused.end(),
                                   [](const std::string& l) { return l.rfind("b.eq", 0) == 0 || l.rfind("b.ne", 0) == 0; });
    EXPECT_LT(test - fused.begin(), std::find_if(fused.begin(), fused.end(), is_fused) - fused.begin());
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

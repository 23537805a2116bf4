// Multiplies with S as llvm-mc reads the code back: N and Z of the product
// are merged into x24 (C and V kept there), from bit 31 of a 32-bit product
// or bit 63 of a long one and a compare with 0. Outcomes: mul.s, mul_32,
// mul_long_flags and mul_nz_merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/framed_body.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::framed_main;
using emit_context::FramedMain;

TEST(Multiply, FlagSettersMergeNAndZIntoTheParkedFlags) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> code;  // from the multiply
  } cases[] = {
      {{"muls r3, r1, r2", "add r6, r6, r7, lsl r8", "movmi r0, #1", "moveq r4, #1", "movvs r5, #1", "cmp r0, r0"},
       {"mul w12, w9, w10", "and w24, w24, #0x30000000", "and w13, w12, #0x80000000", "orr w24, w24, w13",
        "cmp w12, #0", "cset w13, eq", "orr w24, w24, w13, lsl #30"}},
      {{"umulls r3, r4, r1, r2", "add r6, r6, r7, lsl r8", "movmi r0, #1", "moveq r5, #1", "cmp r0, r0"},
       {"umull x12, w9, w10", "and w24, w24, #0x30000000", "lsr x13, x12, #63", "orr w24, w24, w13, lsl #31",
        "cmp x12, #0", "cset w13, eq", "orr w24, w24, w13, lsl #30"}},
      {{"smlals r3, r4, r1, r2", "add r6, r6, r7, lsl r8", "movpl r0, #1", "movne r5, #1", "cmp r0, r0"},
       {"smaddl x12, w9, w10, x11", "and w24, w24, #0x30000000", "lsr x13, x12, #63", "orr w24, w24, w13, lsl #31",
        "cmp x12, #0", "cset w13, eq", "orr w24, w24, w13, lsl #30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    const FramedMain b = framed_main(c.lines);
    EXPECT_EQ(b.from(c.code.front(), c.code.size()), c.code);
    EXPECT_EQ(b.count_containing("msr NZCV, x13"), 0u);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

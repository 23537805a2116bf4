// Data processing in framed bodies as llvm-mc reads the code back: constants
// on the pc are folded, immediate shifts go into the A64 operation unless
// their carry-out is read, and flags no later word reads are not computed.
// What the code computes is checked three ways by the instruction corpus
// (dp.s: dp_pc_constants, dp_fused_shifts, dp_dead_flags).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/framed_body.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::framed_main;
using emit_context::FramedMain;

TEST(DataProcessing, ConstantsOnThePcAreFolded) {
  struct Case {
    const char* line;  // at 0x1000: the pc reads 0x1008
    std::vector<std::string> code;
  } cases[] = {
      {"add r3, pc, #0x10", {"mov w10, #4120", "str w10, [x21, #12]"}},
      {"sub r3, pc, #8", {"mov w10, #4096", "str w10, [x21, #12]"}},
      {"rsb r3, pc, #0", {"mov w10, #-4104", "str w10, [x21, #12]"}},
      {"and r3, pc, #0x10", {"str wzr, [x21, #12]"}},
      {"bic r3, pc, #0xff000000", {"mov w10, #4104", "str w10, [x21, #12]"}},
      {"eor r3, pc, #0x1000", {"mov w10, #8", "str w10, [x21, #12]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const FramedMain b = framed_main({c.line});
    EXPECT_EQ(b.from(c.code.front(), c.code.size()), c.code);
    // No operation on a materialised pc.
    EXPECT_EQ(b.count_containing("w9"), b.count_containing("ldr w9, [x21, #56]"));
  }
}

TEST(DataProcessing, CopiesAndZeroesAreOneStore) {
  // ADD and SUB #0 copy, MOV #0 stores WZR; into the register itself nothing.
  EXPECT_EQ(framed_main({"add r3, r1, #0"}).from("ldr w9, [x21, #4]", 2),
            (std::vector<std::string>{"ldr w9, [x21, #4]", "str w9, [x21, #12]"}));
  EXPECT_EQ(framed_main({"sub r3, r1, #0"}).from("ldr w9, [x21, #4]", 2),
            (std::vector<std::string>{"ldr w9, [x21, #4]", "str w9, [x21, #12]"}));
  const FramedMain zero = framed_main({"mov r3, #0"});
  EXPECT_EQ(zero.count_containing("str wzr, [x21, #12]"), 1u);
  EXPECT_EQ(zero.count_containing("w12"), 0u);
  const FramedMain self = framed_main({"add r1, r1, #0", "sub r2, r2, #0"});
  EXPECT_EQ(self.count_containing("add w"), 0u);
  EXPECT_EQ(self.count_containing("sub w"), 1u);  // the block budget's
  EXPECT_EQ(self.count_containing("str w"), 0u);
}

TEST(DataProcessing, ImmediateShiftsGoIntoTheOperation) {
  struct Case {
    const char* line;
    const char* fused;  // part of the one word that shifts and operates
  } cases[] = {
      {"add r3, r1, r2, lsl #3", "w10, lsl #3"},  {"sub r3, r1, r2, lsr #31", "w10, lsr #31"},
      {"and r3, r1, r2, asr #7", "w10, asr #7"},  {"orr r3, r1, r2, ror #13", "w10, ror #13"},
      {"eor r3, r1, r2, lsl #1", "w10, lsl #1"},  {"bic r3, r1, r2, ror #30", "bic w12, w9, w10, ror #30"},
      {"mvn r3, r2, asr #4", "mvn w12, w10, asr #4"}, {"cmp r1, r2, lsl #4", "cmp w9, w10, lsl #4"},
      {"cmn r1, r2, asr #2", "cmn w9, w10, asr #2"},  {"mov r3, r2, ror #5", "ror w12, w10, #5"},
      {"mov r3, r2, lsr #9", "lsr w12, w10, #9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const FramedMain b = framed_main({c.line, "movhi r0, #1"});
    EXPECT_EQ(b.count_containing(c.fused), 1u);
    EXPECT_EQ(b.count_containing("lsl w10,") + b.count_containing("lsr w10,") + b.count_containing("asr w10,"), 0u);
  }
  // Shifts A64 cannot put into the operation, or whose carry-out is read.
  for (const char* line : {"rsb r3, r1, r2, lsl #2", "adc r3, r1, r2, lsl #2", "add r3, r1, r2, ror #3",
                           "add r3, r1, r2, lsr #32", "ands r3, r1, r2, lsl #3"}) {
    SCOPED_TRACE(line);
    const FramedMain b = framed_main({line, "movcs r0, #1"});
    EXPECT_EQ(b.count_containing("w10, lsl #") + b.count_containing("w10, lsr #") + b.count_containing("w10, ror #"), 0u);
  }
}

TEST(DataProcessing, FlagsNobodyReadsAreNotComputed) {
  // Compares whose flags the next compare overwrites emit nothing.
  FramedMain b = framed_main({"cmp r0, r1", "cmn r2, r3", "tst r4, r5", "teq r6, r7", "cmp r8, r9", "moveq r0, #1"});
  EXPECT_EQ(b.count_containing("cmp w") + b.count_containing("cmn w") + b.count_containing("tst w"), 1u);
  // ADDS with only V read still sets all four.
  b = framed_main({"adds r3, r1, r2", "movvs r0, #1", "cmp r0, r0"});
  EXPECT_EQ(b.count_containing("adds w"), 1u);
  // ANDS with only C read writes no C: a plain AND.
  b = framed_main({"ands r3, r1, r2", "movcs r0, #1", "cmp r0, r0"});
  EXPECT_EQ(b.count_containing("ands "), 0u);
  EXPECT_EQ(b.count_containing("and w12, w9, w10"), 1u);
  // ANDS with a shift and only Z read: one flag-setting word, no carry and no merge of C and V.
  b = framed_main({"ands r3, r1, r2, lsl #3", "moveq r0, #1", "cmp r0, r0"});
  EXPECT_EQ(b.count_containing("ands w12, w9, w10, lsl #3"), 1u);
  EXPECT_EQ(b.count_containing("mrs x13") + b.count_containing("msr NZCV"), 0u);
  // With C read, the carry-out of the shift is merged: bit 29 of the old r2.
  b = framed_main({"ands r3, r1, r2, lsl #3", "movcs r0, #1", "cmp r0, r0"});
  EXPECT_EQ(b.count_containing("ubfx w11, w10, #29, #1"), 1u);
  EXPECT_EQ(b.count_containing("orr w24, w24, w11, lsl #29"), 1u);
}

// A logical setter whose carry is read, with its operand shifted by a
// register: the shift in 64 bits (Rm in w12, the amount's low byte in w13),
// the last bit out in w14, the old carry kept for an amount of 0. Outcomes:
// dp.s, dp_shift_reg_carry.
TEST(DataProcessing, RegisterShiftCarryIsTheLastBitOut) {
  const std::vector<std::string> keep_at_zero = {"ubfx w11, w24, #29, #1", "cmp w13, #0", "csel w11, w11, w14, eq"};
  struct Case {
    const char* line;
    std::vector<std::string> code;  // from the amount's mask
  } cases[] = {
      {"movs r3, r2, lsl r4",
       {"and w13, w14, #0xff", "mov w12, w12", "lsl x12, x12, x13", "cmp w13, #32", "csel w10, wzr, w12, hi",
        "ubfx x14, x12, #32, #1", "csel w14, wzr, w14, hi"}},
      {"movs r3, r2, lsr r4",
       {"and w13, w14, #0xff", "lsl x12, x12, #32", "lsr x12, x12, x13", "lsr x14, x12, #32", "cmp w13, #32",
        "csel w10, wzr, w14, hi", "lsr w14, w12, #31", "csel w14, wzr, w14, hi"}},
      {"movs r3, r2, asr r4",
       {"and w13, w14, #0xff", "mov w14, #32", "cmp w13, #32", "csel w14, w14, w13, hs", "lsl x12, x12, #32",
        "asr x12, x12, x14", "lsr x10, x12, #32", "lsr w14, w12, #31"}},
      {"movs r3, r2, ror r4", {"and w13, w14, #0xff", "ror w10, w12, w13", "lsr w14, w10, #31"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    c.code.insert(c.code.end(), keep_at_zero.begin(), keep_at_zero.end());
    const FramedMain b = framed_main({c.line, "movcs r0, #1"});
    EXPECT_EQ(b.from("and w13", c.code.size()), c.code);
  }
}

// TEQ Rn, #0 tests Rn itself: no EOR.
TEST(DataProcessing, TeqWithZeroTestsTheRegister) {
  const FramedMain b = framed_main({"teq r1, #0", "moveq r0, #1", "movmi r2, #1"});
  EXPECT_EQ(b.count_containing("eor"), 0u);
  EXPECT_EQ(b.count_containing("cmp w9, #0"), 1u);
}

// A logical setter whose C or V a later word reads, and whose N or Z a word
// after a host flag clobber reads, merges into x24: the
// flags it rewrites cleared there, N from bit 31 of the result, Z by a
// compare, C from the shifter; V kept. Flags nobody reads are left as they
// are. Outcomes: dp.s, dp_logical_flag_merges.
TEST(DataProcessing, LogicalFlagsMergeIntoTheParkedFlags) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> code;  // from the operation
  } cases[] = {
      {{"orrs r3, r1, r2", "add r6, r6, r7, lsl r8", "movmi r0, #1", "movvs r4, #1", "cmp r0, r0"},
       {"orr w12, w9, w10", "and w24, w24, #0x70000000", "and w13, w12, #0x80000000", "orr w24, w24, w13"}},
      {{"eors r3, r1, r2", "add r6, r6, r7, lsl r8", "moveq r0, #1", "movvs r4, #1", "cmp r0, r0"},
       {"eor w12, w9, w10", "and w24, w24, #0xf0000000", "and w24, w24, #0xbfffffff", "cmp w12, #0", "cset w13, eq",
        "orr w24, w24, w13, lsl #30"}},
      {{"ands r3, r1, r2, lsl #3", "movcs r0, #1", "cmp r0, r0"},
       {"ands w12, w9, w10", "and w24, w24, #0xf0000000", "and w24, w24, #0xdfffffff",
        "orr w24, w24, w11, lsl #29"}},
      {{"movs r3, r2, lsl #1", "movmi r0, #1", "moveq r4, #1", "movcs r5, #1", "cmp r0, r0"},
       {"lsl w10, w10, #1", "and w24, w24, #0x10000000", "and w13, w10, #0x80000000", "orr w24, w24, w13", "cmp w10, #0",
        "cset w13, eq", "orr w24, w24, w13, lsl #30", "orr w24, w24, w11, lsl #29"}},
      {{"tst r1, r2", "add r6, r6, r7, lsl r8", "movmi r0, #1", "movvs r4, #1", "cmp r0, r0"},
       {"tst w9, w10", "and w24, w24, #0x70000000", "cset w13, mi", "orr w24, w24, w13, lsl #31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    const FramedMain b = framed_main(c.lines);
    EXPECT_EQ(b.from(c.code.front(), c.code.size()), c.code);
    EXPECT_EQ(b.count_containing("msr NZCV, x13"), 0u);
  }
}

// A rotated constant's carry-out is its bit 31, known at translation: it goes
// into x24 as a constant (set, or left cleared), never through a register.
// Outcomes: dp.s, dp_imm_carry.
TEST(DataProcessing, ImmediateCarryIsMergedAsAConstant) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> code;  // from the flag merge
  } cases[] = {
      {{"ands r3, r1, #0x80000001", "movcs r0, #1", "cmp r0, r0"},
       {"and w24, w24, #0xf0000000", "and w24, w24, #0xdfffffff", "orr w24, w24, #0x20000000"}},
      {{"movs r3, #0x40000000", "movmi r0, #1", "movcs r4, #1", "cmp r0, r0"},
       {"and w24, w24, #0x70000000", "and w24, w24, #0xdfffffff", "and w13, w12, #0x80000000", "orr w24, w24, w13"}},
      {{"eors r3, r1, #0xff000000", "moveq r0, #1", "movcs r4, #1", "cmp r0, r0"},
       {"and w24, w24, #0xf0000000", "and w24, w24, #0x9fffffff", "cmp w12, #0", "cset w13, eq",
        "orr w24, w24, w13, lsl #30", "orr w24, w24, #0x20000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    const FramedMain b = framed_main(c.lines);
    EXPECT_EQ(b.from(c.code.front(), c.code.size()), c.code);
    EXPECT_EQ(b.count_containing("mov w11"), 0u);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

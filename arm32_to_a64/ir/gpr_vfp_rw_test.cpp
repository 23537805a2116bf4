// Register and VFP use table; words from llvm-mc.
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"

#include <gtest/gtest.h>

#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::program_info {
namespace {

using arm_mc::assemble;
using arm_mc::kArmv6k;
using arm_mc::kArmv7;

// Holds the register and VFP usage answers to tables of assembly text paired with the expected
// sets. A table goes through check, which assembles its lines for one target and compares each
// result of insn_gpr_vfp_rw as a whole struct. The last test asks the two double-precision
// predicates instead and keeps its own table and loop. Core sets use bit n for rn and leave out
// r15, so ALLR stops at bit 14.
constexpr std::uint16_t R0 = 1, R1 = 2, R2 = 4, R3 = 8, SP = 0x2000, LR = 0x4000, ALLR = 0x7FFF;
// All 32 singles. As a read and write set together it is the answer for a word whose VFP use is
// not narrowed down, so a row with ALLS twice expects the conservative result rather than a real
// use of s0-s31.
constexpr std::uint32_t ALLS = 0xFFFFFFFF;

// The values follow the field order of GprVfpRw, VFP sets before core sets, so a row reads like
// the struct it is compared with.
struct Case {
  const char* text;
  std::uint32_t vread, vwrite;
  std::uint16_t read, write;
  bool unknown = false;
};

// Words and cases are paired by index, so each text must assemble to exactly one word. The target
// is a parameter because rows such as movt or d16 need ARMv7.
void check(const std::vector<Case>& cases, const std::string& target) {
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  auto words = assemble(lines, target);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    GprVfpRw got = insn_gpr_vfp_rw(words[i]);
    // The defaulted equality covers all five fields, so a wrong unknown fails a row even when its
    // sets match. EXPECT lets the loop go on and report the other rows too.
    EXPECT_EQ(got, (GprVfpRw{c.vread, c.vwrite, c.read, c.write, c.unknown}))
        << c.text << std::hex << " word 0x" << words[i] << ": vr 0x" << got.vfp_read << " vw 0x"
        << got.vfp_write << " r 0x" << got.gpr_read << " w 0x" << got.gpr_write << " unk "
        << got.unknown;
  }
}

// Base writeback counts as a write: ldrd r0, r1, [r2, #8]! reads R2 (4) and writes R0, R1 and R2
// (7). A loaded pc is dropped, so ldmia sp!, {r0, pc} writes just SP and R0. The unknown flag does
// not imply full sets: blx r3 carries it with exact ones, while mcr p14 has full sets without it.
TEST(GprVfpRw, CoreRegisters) {
  check({
      {"uxtb r0, r1", 0, 0, R1, R0},
      {"uxtab r0, r1, r2", 0, 0, R1 | R2, R0},
      {"sel r0, r1, r2", 0, 0, ALLR, ALLR},
      {"rev r0, r1", 0, 0, R1, R0},
      {"pkhbt r0, r1, r2", 0, 0, R1 | R2, R0},
      {"ssat r0, #8, r1", 0, 0, R1, R0},
      {"uadd8 r0, r1, r2", 0, 0, R1 | R2, R0},
      {"smlad r0, r1, r2, r3", 0, 0, R1 | R2 | R3, R0},
      {"smlald r0, r1, r2, r3", 0, 0, R0 | R1 | R2 | R3, R0 | R1},
      {"smmul r0, r1, r2", 0, 0, R1 | R2, R0},
      {"usad8 r0, r1, r2", 0, 0, R1 | R2, R0},
      {"blx r3", ALLS * 0, 0, R3, LR, true},
      {"bl #8", 0, 0, 0, LR},
      {"bx lr", 0, 0, LR, 0},
      {"svc #0", ALLS, ALLS, ALLR, ALLR, true},
      {"blx #8", ALLS, ALLS, ALLR, ALLR, true},
      {"clrex", 0, 0, 0, 0},
      {"strex r2, r1, [r0]", 0, 0, R0 | R1, R2},
      {"ldrexd r2, r3, [r0]", 0, 0, R0, R2 | R3},
      {"ldrd r0, r1, [r2, #8]!", 0, 0, R2, R0 | R1 | R2},
      {"strd r0, r1, [r2], r3", 0, 0, R0 | R1 | R2 | R3, R2},
      {"strh r0, [r1, #2]", 0, 0, R0 | R1, 0},
      {"ldrsh r0, [pc, #2]", 0, 0, 0, R0},
      {"ldrh r0, [r1, r2]", 0, 0, R1 | R2, R0},
      {"swp r0, r1, [r2]", 0, 0, ALLR, ALLR},
      {"smlabb r0, r1, r2, r3", 0, 0, R1 | R2 | R3, R0},
      {"smlalbb r0, r1, r2, r3", 0, 0, R0 | R1 | R2 | R3, R0 | R1},
      {"smulbb r0, r1, r2", 0, 0, R1 | R2, R0},
      {"smlawb r0, r1, r2, r3", 0, 0, R1 | R2 | R3, R0},
      {"smulwb r0, r1, r2", 0, 0, R1 | R2, R0},
      {"qdadd r0, r1, r2", 0, 0, R1 | R2, R0},
      {"clz r0, r1", 0, 0, R1, R0},
      {"umaal r0, r1, r2, r3", 0, 0, R0 | R1 | R2 | R3, R0 | R1},
      {"mla r0, r1, r2, r3", 0, 0, R1 | R2 | R3, R0},
      {"smull r0, r1, r2, r3", 0, 0, R2 | R3, R0 | R1},
      {"mrs r0, apsr", 0, 0, 0, R0},
      {"msr APSR_nzcvq, r0", 0, 0, R0, 0},
      {"msr APSR_nzcvq, #0xf0000000", 0, 0, 0, 0},
      {"add r0, r1, r2, lsl r3", 0, 0, R1 | R2 | R3, R0},
      {"mov r0, #1", 0, 0, 0, R0},
      {"cmp r0, r1", 0, 0, R0 | R1, 0},
      {"ldmia sp!, {r0, pc}", 0, 0, SP, SP | R0},
      {"stmdb r0, {r1, r2}", 0, 0, R0 | R1 | R2, 0},
      {"ldr r0, [r1], r2", 0, 0, R1 | R2, R0 | R1},
      {"str r0, [r1, #4]", 0, 0, R0 | R1, 0},
      {"mrc p15, 0, r0, c13, c0, 3", 0, 0, 0, R0},
      {"mcr p15, 0, r1, c7, c10, 4", 0, 0, R1, 0},
      {"vmrs APSR_nzcv, fpscr", 0, 0, 0, 0},
      {"vmsr fpscr, r2", 0, 0, R2, 0},
      {"mcr p14, 0, r0, c1, c0, 0", ALLS, ALLS, ALLR, ALLR},
  }, kArmv6k);
  // movt, bfi and bfc keep part of the old destination, so r0 is read as well as written; movw and
  // ubfx replace all of it.
  check({
      {"movt r0, #1", 0, 0, R0, R0},
      {"movw r0, #1", 0, 0, 0, R0},
      {"bfi r0, r1, #0, #8", 0, 0, R0 | R1, R0},
      {"bfc r0, #0, #8", 0, 0, R0, R0},
      {"ubfx r0, r1, #0, #8", 0, 0, R1, R0},
  }, kArmv7);
}

// A double covers two bits: d8-d15 are bits 16-31, or 0xFFFF0000, and s3-s5 give 8 + 16 + 32 =
// 0x38. vmla also reads its accumulator, so vmla.f32 s0, s1, s2 reads 7 and writes 1, whereas vadd
// reads just its two sources.
TEST(GprVfpRw, VfpRegisters) {
  check({
      {"vpush {d8-d15}", 0xFFFF0000, 0, SP, SP},
      {"vpop {s16-s17}", 0, 0x00030000, SP, SP},
      {"vstmdb r0!, {d8-d9}", 0x000F0000, 0, R0, R0},
      {"vldmia r1, {s3-s5}", 0, 0x38, R1, 0},
      {"vcmp.f32 s0, #0", 1, 0, 0, 0},
      {"vcmp.f32 s1, s2", 6, 0, 0, 0},
      {"vcmp.f64 d0, #0", ALLS, ALLS, 0, 0},
      {"vcmpe.f64 d1, d2", 0x3C, 0, 0, 0},
      {"vmla.f32 s0, s1, s2", 7, 1, 0, 0},
      {"vadd.f32 s3, s1, s2", 6, 8, 0, 0},
      {"vmla.f64 d0, d1, d2", 0x3F, 3, 0, 0},
      {"vdiv.f64 d0, d1, d2", 0x3C, 3, 0, 0},
      {"vsqrt.f64 d1, d2", 0x30, 0xC, 0, 0},
      {"vcvt.f64.f32 d1, s1", 2, 0xC, 0, 0},
      {"vcvt.s32.f64 s1, d2", 0x30, 2, 0, 0},
      {"vcvt.f32.s32 s0, s1", 2, 1, 0, 0},
      {"vcvtr.s32.f32 s0, s1", ALLS, ALLS, 0, 0},
      {"vneg.f32 s2, s3", 8, 4, 0, 0},
      {"vmov.f32 s0, s1", 2, 1, 0, 0},
      {"vmov.f64 d1, d2", 0x30, 0xC, 0, 0},
      {"vmov s3, r1", 0, 8, R1, 0},
      {"vmov r1, s3", 8, 0, 0, R1},
      {"vmov d1, r2, r3", 0, 0xC, R2 | R3, 0},
      {"vmov r2, r3, d1", 0xC, 0, 0, R2 | R3},
      {"vmov s8, s9, r2, r3", 0, 0x300, R2 | R3, 0},
      {"vmov r2, r3, s8, s9", 0x300, 0, 0, R2 | R3},
      {"vmov r0, r1, s3, s4", 0x18, 0, 0, R0 | R1},
      {"vmov s30, s31, r0, sp", 0, 0xC0000000, R0 | SP, 0},
      {"vldr d1, [r0, #8]", 0, 0xC, R0, 0},
      {"vmrs r3, fpsid", ALLS, ALLS, ALLR, ALLR},
      {"mrc p14, 0, r4, c0, c5, 0", ALLS, ALLS, ALLR, ALLR},
      {"mcrr p14, 0, r0, r1, c2", ALLS, ALLS, ALLR, ALLR},
      {"ldc p14, c5, [r1], #4", ALLS, ALLS, ALLR, ALLR},
      {"vstr s5, [sp, #-4]", 0x20, 0, SP, 0},
  }, kArmv6k);
  // Registers from d16 up have no bits here. Transfers that name one expect empty VFP sets but
  // exact core sets, while the vadd.f64 row expects ALLS in both.
  check({
      {"vldr d16, [r0]", 0, 0, R0, 0},
      {"vadd.f64 d16, d1, d2", ALLS, ALLS, 0, 0},
      {"vmov.f32 s0, #1.0", ALLS, ALLS, 0, 0},
      {"vmov r0, r1, d16", 0, 0, 0, R0 | R1},
      {"vpush {d16}", 0, 0, SP, SP},
  }, kArmv7);
  // The same word gave empty VFP sets in the table above, yet vfp_insn_rw_masks answers all-ones
  // for it. The two functions are therefore not interchangeable for d16 and up.
  auto w = assemble({"vmov r0, r1, d16"}, kArmv7)[0];
  EXPECT_EQ(vfp_insn_rw_masks(w), std::make_pair(ALLS, ALLS));
}

TEST(GprVfpRw, DoublePredicates) {
  struct Case {
    const char* text;
    // supported_on is the answer for enabled = 1 and supported_off the one for 0x100.
    bool low_bank, supported_on, supported_off;
  };
  // vneg and vabs are expected to be supported with the switch off, the arithmetic, conversion and
  // square root rows just with it on. The low-bank column follows precision, so it is false for
  // the pure f32 rows.
  const std::vector<Case> cases = {
      {"vneg.f32 s0, s1", false, true, true},
      {"vabs.f64 d0, d1", true, true, true},
      {"vadd.f32 s0, s1, s2", false, true, false},
      {"vadd.f64 d0, d1, d2", true, true, false},
      {"vcvt.f64.f32 d0, s1", true, true, false},
      {"vcvt.f32.f64 s1, d0", true, true, false},
      {"vcmp.f64 d0, #0", false, false, false},
      {"vmov.f64 d0, d1", false, false, false},
      {"vsqrt.f32 s0, s1", false, true, false},
      {"vcvtr.s32.f32 s0, s1", false, false, false},
      {"vldr d0, [r0]", false, false, false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  auto words = assemble(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(vfp_double_op_low_bank(words[i]), cases[i].low_bank) << cases[i].text;
    EXPECT_EQ(vfp_double_op_supported(words[i], 1), cases[i].supported_on) << cases[i].text;
    // 0x100 is nonzero but its low byte is 0, so it must count as off; testing the whole value
    // would turn it on.
    EXPECT_EQ(vfp_double_op_supported(words[i], 0x100), cases[i].supported_off) << cases[i].text;
  }
  // One operand outside d0-d15 is enough for a refusal. The switch is on in both support checks,
  // so the register causes it.
  auto hi = assemble({"vadd.f64 d16, d1, d2", "vneg.f64 d16, d1"}, kArmv7);
  EXPECT_FALSE(vfp_double_op_low_bank(hi[0]));
  EXPECT_FALSE(vfp_double_op_supported(hi[0], 1));
  EXPECT_FALSE(vfp_double_op_supported(hi[1], 1));
}

}  // namespace
}  // namespace arm32_to_a64::program_info

// Classification predicates on words assembled by llvm-mc: predicated runs,
// CSEL conversion, the shift-safe register mask, loads to PC, UNPREDICTABLE
// operands, VFP coalescing and the FMOV immediate.
#include <gtest/gtest.h>

#include <cstring>

#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/context/vfp.hpp"
#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::emitter {
namespace {

using arm_mc::assemble1;

// The condition argument matters only to the run check: the same ADDEQ word joins a run for
// condition 0 (EQ) and is refused for condition 1 (NE), while its CSEL answer stays true in both
// rows.
TEST(Predicates, PredicatedRunsAndCselConversion) {
  struct Row {
    const char* text;
    // The ARM condition field as a number: 0 is EQ, 1 is NE and 14 is AL.
    std::uint32_t cond;
    bool predicable, csel;
  } rows[] = {
      {"addeq r0, r0, #1", 0, true, true},
      {"addeq r0, r0, #1", 1, false, true},
      {"ldreq pc, [r1]", 0, false, false},
      {"ldmeq r0!, {r1, pc}", 0, false, false},
      {"vmrseq APSR_nzcv, fpscr", 0, false, false},
      {"movne r0, r1", 1, true, true},
      {"strne r0, [r1]", 1, true, false},
      {"add r0, r0, #1", 14, true, false},
      {"muleq r0, r1, r2", 0, true, true},
      {"bxeq lr", 0, false, false},
      {"vmoveq.f32 s0, s1", 0, true, true},
      {"vmoveq.f32 s8, s1", 0, true, false},  // a short vector under FPSCR.LEN: guarded
  };
  for (const auto& r : rows) {
    const std::uint32_t w = assemble1(r.text);
    EXPECT_EQ(is_predicable_in_run(w, r.cond), r.predicable) << r.text << " cond " << r.cond;
    EXPECT_EQ(is_csel_convertible(w), r.csel) << r.text;
  }
}

// Register copies outside the first bank (s0-s7, d0-d3) widen into short
// vectors when FPSCR.LEN is set; transfers and other operations are left to
// their own forms.
TEST(Predicates, MovesThatObeyTheVectorLength) {
  const struct {
    const char* text;
    bool obeys;
  } rows[] = {
      {"vmov.f32 s7, s20", false}, {"vmov.f32 s8, s0", true},   {"vmov.f32 s31, s1", true},
      {"vmov.f64 d3, d9", false},  {"vmov.f64 d4, d0", true},   {"vmov s8, r0", false},
      {"vabs.f32 s8, s0", false},  {"vmovne.f32 s16, s2", true},
  };
  // Only the destination bank decides: s7 and d3 are the last registers that answer false, s8 and
  // d4 the first that answer true, wherever the source lies.
  for (const auto& r : rows) EXPECT_EQ(vfp_move_obeys_vector_length(assemble1(r.text)), r.obeys) << r.text;
  // The flagless check has to agree with the vector-length check, so a copy into s8 is refused
  // while a copy out of s8 into s0 passes.
  EXPECT_FALSE(is_simple_flagless_op(assemble1("vmov.f32 s8, s0")));
  EXPECT_TRUE(is_simple_flagless_op(assemble1("vmov.f32 s0, s8")));
}

// Bit n of the mask stands for rn holding a value below 32. LSR by 28 leaves at most 15, so r2
// gains its bit from nothing; LSR by 4 proves it only when r5 was already known (0x20 becomes
// 0x24). LSL by 1 can turn 31 into 62, so r2 loses its bit and r5 keeps its own (0x24 becomes
// 0x20).
TEST(Predicates, ShiftSafeRegisterMask) {
  struct Row {
    const char* text;
    // A conditional write drops the register even when the new value is small, as MOVNE r3, #1
    // shows, and BL empties the whole mask.
    std::uint16_t before, after;
  } rows[] = {
      {"movw r3, #31", 0, 0x8},
      {"movw r3, #32", 0, 0},
      {"movne r3, #1", 0x8, 0},
      {"bl #0", 0xFFFF, 0},
      {"and r2, r5, #0x1f", 0, 0x4},
      {"lsr r2, r5, #28", 0, 0x4},
      {"lsr r2, r5, #4", 0, 0},
      {"lsr r2, r5, #4", 0x20, 0x24},
      {"movt r3, #0", 0x8, 0x8},
      {"movt r3, #0", 0, 0},
      {"usat r1, #5, r2", 0, 0x2},
      {"usat r1, #6, r2", 0, 0},
      {"orr r1, r2, #3", 0x4, 0x6},
      {"lsl r2, r5, #1", 0x24, 0x20},
  };
  for (const auto& r : rows) {
    const std::uint32_t w = assemble1(r.text, arm_mc::kArmv7);
    EXPECT_EQ(advance_reg_mask(r.before, w), r.after) << r.text;
  }
}

TEST(Predicates, BlockEndingInALoadToPc) {
  ir::IrBlock plain;
  ir::IrBlock with_switch;
  // The first member of an edge is its target. One switch_case edge is enough to turn the
  // immediate load below from mode 3 into mode 1.
  with_switch.edges.push_back({0x1000, 0, false, ir::EdgeKind::switch_case});
  ir::IrBlock call_resume;
  // The indirect call itself has no known target; the address to continue at comes from the
  // separate resume edge.
  call_resume.edges.push_back({std::nullopt, 0, false, ir::EdgeKind::indirect_call});
  call_resume.edges.push_back({0x2000, 0, false, ir::EdgeKind::resume});
  EXPECT_EQ(block_ldr_pc_mode(plain, assemble1("ldr pc, [sp], #4")), (LdrPcMode{1, 0, false}));
  EXPECT_EQ(block_ldr_pc_mode(plain, assemble1("ldr pc, [r0, r1, lsl #2]")), (LdrPcMode{3, 0, false}));
  EXPECT_EQ(block_ldr_pc_mode(plain, assemble1("ldr pc, [r0, #4]")), (LdrPcMode{3, 0, true}));
  EXPECT_EQ(block_ldr_pc_mode(plain, 0xE5D0F000).mode, 1);  // LDRB PC, [R0]
  EXPECT_EQ(block_ldr_pc_mode(with_switch, assemble1("ldr pc, [r0, #4]")).mode, 1);
  // In mode 2 the immediate form is not reported: imm_offset stays false although the load has an
  // immediate offset.
  EXPECT_EQ(block_ldr_pc_mode(call_resume, assemble1("ldr pc, [r0, #4]")), (LdrPcMode{2, 0x2000, false}));
}

// Raw words spell out the operand clashes directly: 0xE8900000 has an empty register list,
// 0xE0800291 names r0 as both result halves, and 0xE1C010D0 starts an LDRD pair at an odd
// register.
TEST(Predicates, UnpredictableOperands) {
  struct Row {
    std::uint32_t word;
    const char* what;
    bool unpredictable;
  } rows[] = {
      {0xE8900000, "ldmia r0, {}", true},
      {0xE5AF0004, "str r0, [pc, #4]!", true},
      {assemble1("add pc, r0, r1"), "add pc, r0, r1", false},
      {0xE000019F, "mul r0, pc, r1", true},
      {0xE0800291, "umull r0, r0, r1, r2", true},
      {0xE1C010D0, "ldrd r1, r2, [r0]", true},
      {assemble1("ldrd r2, r3, [r0]"), "ldrd r2, r3, [r0]", false},
      {0xE16FFF10, "clz pc, r0", true},
      {assemble1("pld [r0]"), "pld [r0]", false},
      {assemble1("dmb ish", arm_mc::kArmv7), "dmb ish", false},
      {0xF1010000, "setend-like unconditional", true},
  };
  // PLD and DMB also carry 15 in the condition field and are still accepted, so that field alone
  // must not decide the answer.
  for (const auto& r : rows) EXPECT_EQ(alu::has_unpredictable_operands(r.word), r.unpredictable) << r.what;
}

// The condition and the register bank both matter: VADD.F64 gives 2 into d1 but 0 into d16, and
// VADDEQ.F32 gives 0 where the unconditional VMUL.F32 gives 2.
TEST(Predicates, VfpCoalesceKinds) {
  struct Row {
    const char* text;
    std::uint32_t kind;
  } rows[] = {
      {"vadd.f64 d16, d1, d2", 0}, {"vadd.f64 d1, d2, d3", 2}, {"vcmp.f32 s0, s1", 0},
      {"vmov.f32 s0, s1", 3},      {"vmov r0, s1", 3},         {"vneg.f32 s0, s1", 1},
      {"vsqrt.f32 s0, s1", 2},     {"vcvt.f64.f32 d0, s1", 1}, {"vaddeq.f32 s0, s1, s2", 0},
      {"vmul.f32 s0, s1, s2", 2},
  };
  for (const auto& r : rows) EXPECT_EQ(vfp::vfp_coalesce_kind(assemble1(r.text, arm_mc::kArmv7)), r.kind) << r.text;
}

// Copying the bytes yields the exact IEEE pattern without breaking the aliasing rules, which a
// pointer cast would.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// 1.0f has the biased exponent 127 (0x7F), which packs to sign 0, b 1, cd 3 and fraction 0, hence
// 0x70. 0.1f needs more than four fraction bits, and zero has an exponent outside 124 to 131, so
// neither has an immediate.
TEST(Predicates, FmovImmediateMatchesTheA64Form) {
  EXPECT_EQ(fmov_imm8_from_f32(bits_of(1.0f)), 0x70u);
  EXPECT_EQ(fmov_imm8_from_f32(bits_of(0.125f)), 0x40u);
  EXPECT_EQ(fmov_imm8_from_f32(bits_of(-2.0f)), 0x80u);
  EXPECT_EQ(fmov_imm8_from_f32(bits_of(0.1f)), std::nullopt);
  EXPECT_EQ(fmov_imm8_from_f32(0), std::nullopt);
  // Every immediate decodes back to its value: 1.abcd x 2^e with e in -3..4.
  for (std::uint32_t imm = 0; imm < 256; ++imm) {
    const std::uint32_t sign = imm >> 7, b = (imm >> 6) & 1, cd = (imm >> 4) & 3, mant = imm & 15;
    // Bit b is stored inverted relative to the top exponent bit: b = 1 gives 0x7C to 0x7F (2^-3 to
    // 2^0), b = 0 gives 0x80 to 0x83 (2^1 to 2^4).
    const std::uint32_t exp = (b ? 0x7C : 0x80) | cd;
    const std::uint32_t value = sign << 31 | exp << 23 | mant << 19;
    EXPECT_EQ(fmov_imm8_from_f32(value), imm) << imm;
  }
}

TEST(Predicates, InlineWordsCarryTheirWriteMask) {
  EXPECT_EQ(is_inline_insn(assemble1("add r3, r1, r2"), 2), std::uint16_t{0x8});
  // A mask of 0 is a real answer, an inline word that writes no core register, and differs from
  // nullopt, which means the word is not inline.
  EXPECT_EQ(is_inline_insn(assemble1("bne #0"), 2), std::uint16_t{0});
  EXPECT_EQ(is_inline_insn(assemble1("addne r3, r1, r2"), 2), std::nullopt);
  EXPECT_EQ(is_inline_insn(assemble1("vadd.f32 s0, s1, s2"), 0), std::nullopt);
  EXPECT_NE(is_inline_insn(assemble1("vadd.f32 s0, s1, s2"), 2), std::nullopt);
  EXPECT_EQ(is_inline_insn(assemble1("vstr s0, [pc, #8]"), 2), std::nullopt);
  // Double precision only on d0-d15.
  EXPECT_EQ(is_inline_insn(assemble1("vadd.f64 d16, d1, d2", arm_mc::kArmv7), 2), std::nullopt);
  EXPECT_NE(is_inline_insn(assemble1("vadd.f64 d0, d1, d2", arm_mc::kArmv7), 2), std::nullopt);
  EXPECT_TRUE(writes_guest_flags(assemble1("adds r0, r0, #1")));
  EXPECT_TRUE(writes_guest_flags(assemble1("vmrs APSR_nzcv, fpscr")));
  EXPECT_FALSE(writes_guest_flags(assemble1("add r0, r0, #1")));
  EXPECT_TRUE(reads_carry_in(assemble1("adc r0, r0, r1")));
  // RRX moves the carry into bit 31, so this MOV depends on the flags although its opcode is not
  // ADC, SBC or RSC.
  EXPECT_TRUE(reads_carry_in(assemble1("mov r0, r1, rrx")));
  EXPECT_FALSE(reads_carry_in(assemble1("add r0, r0, r1")));
  EXPECT_TRUE(is_plain_alu_insn(assemble1("add r0, r1, r2, lsl r3")));
  EXPECT_FALSE(is_plain_alu_insn(assemble1("adds r0, r1, r2")));
  EXPECT_FALSE(is_plain_alu_insn(assemble1("add sp, sp, #8")));
  EXPECT_TRUE(is_simple_flagless_op(assemble1("ror r0, r1, #3")));
  // The A64 ADD with a shifted register has no ROR form, and its 32-bit shifts stop at 31, which
  // the LSR #32 below exceeds.
  EXPECT_FALSE(is_simple_flagless_op(assemble1("add r0, r1, r2, ror #3")));
  EXPECT_FALSE(is_simple_flagless_op(assemble1("lsr r0, r1, #32")));
}

TEST(Predicates, ListBuilders) {
  // Entries past the fourth are zero-filled. Within 0 to 3 the counts 2 and 3 qualify, while index
  // 2 with a count of exactly 1 is left out.
  const std::uint32_t counts[15] = {0, 2, 1, 3};
  const std::uint32_t values[15] = {10, 11, 12, 13};
  const auto multi = collect_multi_use_regs(0, 4, counts, values);
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0], (std::pair<std::uint32_t, std::uint8_t>{11, 1}));
  EXPECT_EQ(multi[1], (std::pair<std::uint32_t, std::uint8_t>{13, 3}));
  std::vector<ir::IrFunction> fns(3);
  fns[0].entry = 1;
  fns[1].entry = 2;
  fns[2].entry = 3;
  const ir::AddressSet a{2, 3}, b{3};
  std::size_t i = 0;
  // Entry 2 is in a but not in b, so the search passes it and stops at entry 3, index 2. The index
  // then stands past the last function, and the second call finds nothing.
  const auto hit = next_fn_in_both_sets(fns, i, a, b);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 2u);
  EXPECT_FALSE(next_fn_in_both_sets(fns, i, a, b));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

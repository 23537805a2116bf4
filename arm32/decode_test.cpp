// Decoder tests: the documented edge words, then a sweep over words assembled
// by llvm-mc (the outside oracle for the encodings), checking class, condition,
// registers, immediate and flags.
#include "arm32/decode.hpp"

#include "tests/support/arm_mc.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace arm32::decode {
namespace {

// Puts decode_arm_word to two kinds of test. The table tests pair a word with an Expect row and
// pass the decoded record to check, which compares every field of DecodedArm, so fields a rule
// leaves alone are tested as strictly as those it fills. One table holds literal words and the
// other holds assembly text that arm_mc::assemble turns into words first. The last test has no
// table: it draws pseudo-random words and asserts relations between the fields of each record. The
// tests share no state and can run in any order.
constexpr int N = kNoReg;
using K = ArmClass;
using A = AluOp;

// Expected record; flags letters: s sets_flags, i has_imm, l is_load,
// c control_transfer, p vfp_pc_load, d vfp_pc_double.
struct Expect {
  // Class the first matching rule must give. Rule order matters here: "ldr pc, [sp], #4" is a
  // single load by encoding but is expected as LoadStoreMultiple.
  K kind;
  // Raw bits 31-28 of the word: 14 for AL, 0 for EQ, 1 for NE. The value 15 marks the
  // unconditional space, as for "blx #16" or "clrex".
  int cond;
  // N means the decoder leaves the field at kNoReg, not that the instruction lacks such a
  // register. "ldrh r0, [r1, #2]" expects N three times because the halfword rule fills no
  // register, while "ldrb r0, [r1, #1]" expects rd 0 and rn 1.
  int rd, rn, rm;
  // Negative offsets are written modulo 2^32: "#-16" is 0 - 16 = 0xFFFFFFF0. Branch rows expect 0
  // because the decoder stores no target, and so do LoadStore rows such as "ldr r0, [r1], #4",
  // whose offset is not recorded.
  std::uint32_t value;
  // A::None in all rows except those of class SimpleAlu, since the decoder sets alu_op in that
  // rule alone.
  A alu;
  // Must not be null, because check builds a std::string from it. The order of the letters is
  // free, and an empty string asserts that all six flags are false.
  const char* flags;
};

// Takes the input word apart from the record, so that d.word is compared with what was really
// decoded and not with itself.
void check(const DecodedArm& d, std::uint32_t word, const Expect& e, const std::string& what) {
  // Adds the row's text to each failure reported in this scope. All rows run through the same
  // lines below, so without it a failure would not say which instruction caused it.
  SCOPED_TRACE(what);
  std::string f = e.flags;
  // Turns one letter into the expected boolean. A missing letter expects false, so a flag that the
  // decoder sets by mistake fails the row as surely as one it forgets.
  auto has = [&](char c) { return f.find(c) != std::string::npos; };
  // EXPECT and not ASSERT, so one run shows all fields in which a record differs.
  EXPECT_EQ(d.word, word);
  // The cast makes a failure print the class as its number from the enum; the callers of the
  // decoder rely on these numbers too.
  EXPECT_EQ(static_cast<int>(d.kind), static_cast<int>(e.kind));
  EXPECT_EQ(d.cond, e.cond);
  // The 8-bit field is promoted to int, so an unfilled register compares as 255 against N, which
  // is an int as well.
  EXPECT_EQ(d.rd, e.rd);
  EXPECT_EQ(d.rn, e.rn);
  EXPECT_EQ(d.rm, e.rm);
  // Compared even when has_imm is expected false: Svc keeps its comment field here without setting
  // that flag.
  EXPECT_EQ(d.value, e.value);
  EXPECT_EQ(static_cast<int>(d.alu_op), static_cast<int>(e.alu));
  EXPECT_EQ(d.sets_flags, has('s'));
  EXPECT_EQ(d.has_imm, has('i'));
  EXPECT_EQ(d.is_load, has('l'));
  EXPECT_EQ(d.control_transfer, has('c'));
  // The two VFP flags build on each other: "vldr s2, [pc, #-4]" expects p alone, and "vldr d0,
  // [pc, #8]" expects p and d.
  EXPECT_EQ(d.vfp_pc_load, has('p'));
  EXPECT_EQ(d.vfp_pc_double, has('d'));
}

TEST(DecodeArmWord, EdgeWords) {
  struct Row {
    // A literal encoding keeps these rows independent of the assembler and allows field values
    // that its text does not express, such as a MOV with a nonzero Rn field.
    std::uint32_t word;
    const char* what;
    Expect e;
  };
  // Several rows stand on either side of a rule's limit. 0xE1A10002 has bits 11-4 clear, so the
  // SimpleAlu rule takes it with Rn 1; 0xE1A10082 has them set to 8, misses that rule and is
  // refused for its Rn field. 0xE3A004FF holds 0xFF with rotate field 4, so a right rotation by 8
  // gives 0xFF000000. 0xEDDF0B02 loads D16, where the decoder returns before filling rn or any
  // flag, although the base is PC.
  const Row rows[] = {
      {0xE12FFF1E, "bx lr", {K::BranchExchange, 14, N, N, N, 0, A::None, "c"}},
      {0xE1A0F00E, "mov pc, lr", {K::SimpleAlu, 14, 15, 0, 14, 0, A::Mov, "c"}},
      {0xE8BD8010, "pop {r4, pc}", {K::LoadStoreMultiple, 14, N, 13, N, 0, A::None, "lc"}},
      {0xE92D4010, "push {r4, lr}", {K::LoadStoreMultiple, 14, N, 13, N, 0, A::None, ""}},
      {0xE49DF004, "ldr pc, [sp], #4", {K::LoadStoreMultiple, 14, 15, 13, N, 0, A::None, "lc"}},
      {0xE59F0010, "ldr r0, [pc, #16]", {K::LoadStoreImm, 14, 0, 15, N, 16, A::None, "il"}},
      {0xE51F0010, "ldr r0, [pc, #-16]", {K::LoadStoreImm, 14, 0, 15, N, 0xFFFFFFF0, A::None, "il"}},
      {0xE3500010, "cmp r0, #16", {K::SimpleAlu, 14, 0, 0, N, 16, A::Cmp, "si"}},
      {0xE3A004FF, "mov r0, #0xff000000", {K::SimpleAlu, 14, 0, 0, N, 0xFF000000, A::Mov, "i"}},
      {0xE3401234, "movt r1, #0x234", {K::DataProcessing, 14, N, N, N, 0, A::None, ""}},
      {0xE14F0000, "mrs r0, spsr", {K::System, 14, N, N, N, 0, A::None, ""}},
      {0xE1A00081, "lsl r0, r1, #1", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {0xE1A10002, "mov r0, r2 with Rn field 1", {K::SimpleAlu, 14, 0, 1, 2, 0, A::Mov, ""}},
      {0xE1A10082, "shifted mov with Rn field 1", {K::Unknown, 14, N, N, N, 0, A::None, ""}},
      {0xEF000001, "svc #1", {K::Svc, 14, N, N, N, 1, A::None, "c"}},
      {0xFA000000, "blx immediate", {K::BranchLink, 15, N, N, N, 0, A::None, "c"}},
      {0xE320F002, "wfe", {K::Hint, 14, N, N, N, 0, A::None, "c"}},
      {0xE320F003, "wfi", {K::Hint, 14, N, N, N, 0, A::None, "c"}},
      {0xE320F000, "nop", {K::Hint, 14, N, N, N, 0, A::None, ""}},
      {0xE320F004, "sev", {K::Hint, 14, N, N, N, 0, A::None, ""}},
      {0xED9F0B02, "vldr d0, [pc, #8]", {K::Vfp, 14, N, 15, N, 0, A::None, "lpd"}},
      {0xEDDF0B02, "vldr d16, [pc, #8]", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {0xEEF1FA10, "vmrs apsr_nzcv, fpscr", {K::Vfp, 14, N, N, N, 0, A::None, "s"}},
      {0xE8BD0000, "ldm with an empty list", {K::Unknown, 14, N, N, N, 0, A::None, ""}},
      {0xE1200070, "bkpt", {K::Unknown, 14, N, N, N, 0, A::None, ""}},
      {0xF8CD0500, "srs", {K::Unknown, 15, N, N, N, 0, A::None, ""}},
      // UDF with a condition other than AL is an ordinary System word, not a trap.
      {0x07F000F0, "udfeq", {K::System, 0, N, N, N, 0, A::None, ""}},
      {0xEE30FB10, "vmov pc, d0[1]", {K::Unknown, 14, N, N, N, 0, A::None, ""}},
  };
  for (const Row& r : rows) check(decode_arm_word(r.word), r.word, r.e, r.what);
}

TEST(DecodeArmWord, AssembledSweep) {
  struct Row {
    // Serves twice: as a line of assembler input and as the label in failure messages.
    const char* text;
    Expect e;
  };
  // The expected class follows the encoding, not the mnemonic. "push {r4}" assembles to a store
  // with writeback and is LoadStore, while "pop {r0}" is the one-register load that counts as
  // LoadStoreMultiple and keeps rd 0. CMP rows expect rd 0 and MOV rows rn 0, since SimpleAlu
  // copies those fields even though the instruction does not use them. "#0x3fc" is 0xFF rotated
  // right by 30.
  const Row rows[] = {
      // SimpleAlu
      {"add r0, r1, #4", {K::SimpleAlu, 14, 0, 1, N, 4, A::Add, "i"}},
      {"adds r2, r3, r4", {K::SimpleAlu, 14, 2, 3, 4, 0, A::Add, "s"}},
      {"subne r5, r6, #0xff000000", {K::SimpleAlu, 1, 5, 6, N, 0xFF000000, A::Sub, "i"}},
      {"subs pc, lr, #4", {K::SimpleAlu, 14, 15, 14, N, 4, A::Sub, "sic"}},
      {"mov r0, #0x3fc", {K::SimpleAlu, 14, 0, 0, N, 0x3FC, A::Mov, "i"}},
      {"movs r1, r2", {K::SimpleAlu, 14, 1, 0, 2, 0, A::Mov, "s"}},
      {"movgt pc, r3", {K::SimpleAlu, 12, 15, 0, 3, 0, A::Mov, "c"}},
      {"cmp r3, r4", {K::SimpleAlu, 14, 0, 3, 4, 0, A::Cmp, "s"}},
      {"cmpeq r1, #0", {K::SimpleAlu, 0, 0, 1, N, 0, A::Cmp, "si"}},
      {"add pc, pc, r0", {K::SimpleAlu, 14, 15, 15, 0, 0, A::Add, "c"}},
      {"add r0, pc, #8", {K::SimpleAlu, 14, 0, 15, N, 8, A::Add, "i"}},
      // DataProcessing
      {"addls pc, pc, r0, lsl #2", {K::DataProcessing, 9, 15, N, N, 0, A::None, "c"}},
      {"add r0, r1, r2, lsl #2", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {"and r0, r1, r2", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {"eors r3, r4, #1", {K::DataProcessing, 14, 3, N, N, 0, A::None, "s"}},
      {"mov r0, r1, lsl r2", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {"asr r5, r6, #3", {K::DataProcessing, 14, 5, N, N, 0, A::None, ""}},
      {"mvn pc, r0", {K::DataProcessing, 14, 15, N, N, 0, A::None, "c"}},
      {"orr r0, r0, r1, ror #3", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {"bic r2, r3, #0xff", {K::DataProcessing, 14, 2, N, N, 0, A::None, ""}},
      {"rsb r0, r0, #0", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
      {"adcs r1, r2, r3", {K::DataProcessing, 14, 1, N, N, 0, A::None, "s"}},
      {"sbc r1, r2, #1", {K::DataProcessing, 14, 1, N, N, 0, A::None, ""}},
      {"rsc r1, r2, r3", {K::DataProcessing, 14, 1, N, N, 0, A::None, ""}},
      {"tst r0, #1", {K::DataProcessing, 14, N, N, N, 0, A::None, "s"}},
      {"teq r0, r1", {K::DataProcessing, 14, N, N, N, 0, A::None, "s"}},
      {"cmn r1, r2", {K::DataProcessing, 14, N, N, N, 0, A::None, "s"}},
      {"cmp r0, r1, lsl #2", {K::DataProcessing, 14, N, N, N, 0, A::None, "s"}},
      {"cmn r0, #1", {K::DataProcessing, 14, N, N, N, 0, A::None, "s"}},
      // LoadStoreImm
      {"ldr r0, [pc, #16]", {K::LoadStoreImm, 14, 0, 15, N, 16, A::None, "il"}},
      {"ldr r0, [pc, #-8]", {K::LoadStoreImm, 14, 0, 15, N, 0xFFFFFFF8, A::None, "il"}},
      {"str r1, [sp, #4]", {K::LoadStoreImm, 14, 1, 13, N, 4, A::None, "i"}},
      {"ldr pc, [sp, #4]", {K::LoadStoreImm, 14, 15, 13, N, 4, A::None, "ilc"}},
      {"ldrne r2, [r3]", {K::LoadStoreImm, 1, 2, 3, N, 0, A::None, "il"}},
      // LoadStore
      {"ldrb r0, [r1, #1]", {K::LoadStore, 14, 0, 1, N, 0, A::None, "l"}},
      {"ldr r0, [r1, r2]", {K::LoadStore, 14, 0, 1, N, 0, A::None, "l"}},
      {"ldr r0, [r1], #4", {K::LoadStore, 14, 0, 1, N, 0, A::None, "l"}},
      {"ldr r0, [r1, #4]!", {K::LoadStore, 14, 0, 1, N, 0, A::None, "l"}},
      {"str r0, [sp, #-4]!", {K::LoadStore, 14, 0, 13, N, 0, A::None, ""}},
      {"ldrls pc, [pc, r0, lsl #2]", {K::LoadStore, 9, 15, 15, N, 0, A::None, "lc"}},
      {"strb r3, [r4], -r5", {K::LoadStore, 14, 3, 4, N, 0, A::None, ""}},
      {"ldrh r0, [r1, #2]", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"strh r0, [r1]", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"ldrd r0, r1, [r2]", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"strd r2, r3, [sp, #-8]!", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"ldrsb r0, [r1, r2]", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"ldrsh r0, [r1], #2", {K::LoadStore, 14, N, N, N, 0, A::None, ""}},
      {"pld [r0, #4]", {K::LoadStore, 15, N, N, N, 0, A::None, ""}},
      {"pld [r0, r1]", {K::LoadStore, 15, N, N, N, 0, A::None, ""}},
      // LoadStoreMultiple
      {"push {r4, lr}", {K::LoadStoreMultiple, 14, N, 13, N, 0, A::None, ""}},
      {"pop {r4, pc}", {K::LoadStoreMultiple, 14, N, 13, N, 0, A::None, "lc"}},
      {"popne {r4-r11, pc}", {K::LoadStoreMultiple, 1, N, 13, N, 0, A::None, "lc"}},
      {"ldmia r0!, {r1-r3}", {K::LoadStoreMultiple, 14, N, 0, N, 0, A::None, "l"}},
      {"stmia r1, {r2, r3}", {K::LoadStoreMultiple, 14, N, 1, N, 0, A::None, ""}},
      {"ldmib r2, {r0, pc}", {K::LoadStoreMultiple, 14, N, 2, N, 0, A::None, "lc"}},
      {"pop {r0}", {K::LoadStoreMultiple, 14, 0, 13, N, 0, A::None, "l"}},
      {"ldr pc, [sp], #4", {K::LoadStoreMultiple, 14, 15, 13, N, 0, A::None, "lc"}},
      {"push {r4}", {K::LoadStore, 14, 4, 13, N, 0, A::None, ""}},
      // Exclusive
      {"swp r0, r1, [r2]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"swpb r0, r1, [r2]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"ldrex r0, [r1]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"strex r2, r0, [r1]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"ldrexb r0, [r1]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"strexh r2, r0, [r1]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      {"ldrexd r0, r1, [r2]", {K::Exclusive, 14, N, N, N, 0, A::None, ""}},
      // Multiply
      {"mul r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"muls r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, "s"}},
      {"mla r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"umull r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smlals r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, "s"}},
      {"umaal r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smulbb r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smlabt r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smuad r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smusd r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smlald r0, r1, r2, r3", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"smmul r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      {"usad8 r0, r1, r2", {K::Multiply, 14, N, N, N, 0, A::None, ""}},
      // Media
      {"smlsd r0, r1, r2, r3", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"smlsld r0, r1, r2, r3", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"sxtb r0, r1", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"uxth r0, r1", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"rev r0, r1", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"ssat r0, #8, r1", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"usat r0, #7, r1, lsl #2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"pkhbt r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"sel r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"clz r0, r1", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"qadd r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"qdsub r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"uqadd8 r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"uhadd16 r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"qadd16 r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      {"qsub8 r0, r1, r2", {K::Media, 14, N, N, N, 0, A::None, ""}},
      // ParallelArith
      {"qasx r0, r1, r2", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      {"sadd16 r0, r1, r2", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      {"shadd8 r0, r1, r2", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      {"uadd8 r0, r1, r2", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      {"usub16 r0, r1, r2", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      {"ldcl p1, c2, [r0]", {K::ParallelArith, 14, N, N, N, 0, A::None, ""}},
      // Hint
      {"nop", {K::Hint, 14, N, N, N, 0, A::None, ""}},
      {"yield", {K::Hint, 14, N, N, N, 0, A::None, ""}},
      {"wfe", {K::Hint, 14, N, N, N, 0, A::None, "c"}},
      {"wfine", {K::Hint, 1, N, N, N, 0, A::None, "c"}},
      {"sev", {K::Hint, 14, N, N, N, 0, A::None, ""}},
      {"clrex", {K::Hint, 15, N, N, N, 0, A::None, ""}},
      // Branches
      {"b #8", {K::Branch, 14, N, N, N, 0, A::None, "c"}},
      {"bne #-16", {K::Branch, 1, N, N, N, 0, A::None, "c"}},
      {"bl #-8", {K::BranchLink, 14, N, N, N, 0, A::None, "c"}},
      {"blle #64", {K::BranchLink, 13, N, N, N, 0, A::None, "c"}},
      {"blx #16", {K::BranchLink, 15, N, N, N, 0, A::None, "c"}},
      {"bx lr", {K::BranchExchange, 14, N, N, N, 0, A::None, "c"}},
      {"bxne r0", {K::BranchExchange, 1, N, N, N, 0, A::None, "c"}},
      {"blx r3", {K::BranchExchange, 14, N, N, N, 0, A::None, "c"}},
      {"svc #1", {K::Svc, 14, N, N, N, 1, A::None, "c"}},
      {"svcne #0x123456", {K::Svc, 1, N, N, N, 0x123456, A::None, "c"}},
      // Vfp
      {"vldr d0, [pc, #8]", {K::Vfp, 14, N, 15, N, 0, A::None, "lpd"}},
      {"vldr s2, [pc, #-4]", {K::Vfp, 14, N, 15, N, 0, A::None, "lp"}},
      {"vldr s0, [r1, #4]", {K::Vfp, 14, N, 1, N, 0, A::None, "l"}},
      {"vstr d1, [sp]", {K::Vfp, 14, N, 13, N, 0, A::None, ""}},
      {"vadd.f32 s0, s1, s2", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmul.f64 d0, d1, d2", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vcmp.f32 s0, s1", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vcvt.f64.f32 d0, s1", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov r0, s1", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov s2, r3", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov r0, r1, d0", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov.32 d0[1], r1", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov.32 r1, d3[0]", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmov.32 r2, d15[1]", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmrs APSR_nzcv, fpscr", {K::Vfp, 14, N, N, N, 0, A::None, "s"}},
      {"vmrs r0, fpscr", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vmsr fpscr, r0", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vpush {d8, d9}", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      {"vldmia r0, {s0-s3}", {K::Vfp, 14, N, N, N, 0, A::None, ""}},
      // System
      {"mrs r0, apsr", {K::System, 14, N, N, N, 0, A::None, ""}},
      {"msr cpsr_fc, r0", {K::System, 14, N, N, N, 0, A::None, "s"}},
      {"msr cpsr_f, #0xf0000000", {K::System, 14, N, N, N, 0, A::None, "s"}},
      {"msr cpsr_c, r0", {K::System, 14, N, N, N, 0, A::None, ""}},
      {"cps #16", {K::System, 15, N, N, N, 0, A::None, ""}},
      {"setend be", {K::System, 15, N, N, N, 0, A::None, ""}},
      {"udf #0", {K::System, 14, N, N, N, 0, A::None, "c"}},
      {"udf #65535", {K::System, 14, N, N, N, 0, A::None, "c"}},
      // Coprocessor
      {"mcr p15, #0, r0, c7, c10, #5", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      {"mcr p15, #0, r0, c7, c10, #4", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      {"mrc p15, #0, r0, c13, c0, #3", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      {"cdp p1, #0, c0, c1, c2, #0", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      {"mcrr p1, #0, r0, r1, c2", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      {"ldc p1, c2, [r0]", {K::Coprocessor, 14, N, N, N, 0, A::None, ""}},
      // Unknown
      {"bkpt #0", {K::Unknown, 14, N, N, N, 0, A::None, ""}},
      {"srsdb sp!, #16", {K::Unknown, 15, N, N, N, 0, A::None, ""}},
      {"rfeia r0", {K::Unknown, 15, N, N, N, 0, A::None, ""}},
      {"mov r0, r1, lsl #2", {K::DataProcessing, 14, 0, N, N, 0, A::None, ""}},
  };
  std::vector<std::string> lines;
  for (const Row& r : rows) lines.push_back(r.text);
  // All lines are assembled in one call, and the result is matched to the table by position, so
  // each text must yield exactly one word.
  const std::vector<std::uint32_t> words = arm_mc::assemble(lines);
  // Must stop the test on a mismatch: the loop below uses the index of a word to read rows, so a
  // surplus word would read past the table and a lost one would pair later words with the wrong
  // row.
  ASSERT_EQ(words.size(), lines.size());
  for (std::size_t i = 0; i < words.size(); ++i) check(decode_arm_word(words[i]), words[i], rows[i].e, rows[i].text);
}

// Invariants over many words: every word whose decoding can write PC through a
// data-processing or load form names rd 15 and transfers control; unconditional
// words outside the accepted forms are Unknown; cond is always bits 31-28.
TEST(DecodeArmWord, InvariantsOverRandomWords) {
  // The fixed seed, with a generator whose sequence the C++ standard defines, gives the same words
  // on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int n = 0; n < 200000; ++n) {
    // The generator yields full 32-bit values, so about one word in sixteen, some 12,500 of the
    // 200,000, falls in the unconditional space.
    const std::uint32_t w = rng();
    const DecodedArm d = decode_arm_word(w);
    // ASSERT ends the test at the first bad word, which avoids a flood of failures from one broken
    // rule.
    ASSERT_EQ(d.word, w);
    ASSERT_EQ(d.cond, w >> 28);
    // 17 is Unknown, the highest class. A class added after it must raise this bound.
    ASSERT_LE(static_cast<int>(d.kind), 17);
    if (d.kind == ArmClass::SimpleAlu || d.kind == ArmClass::DataProcessing) {
      // CMP is left out because it writes no register, yet its rd field is still copied.
      // 0xE350F010 decodes to Cmp with rd 15 and must not transfer control. Other compares keep rd
      // at kNoReg, so they give false here without an exception.
      const bool pc = d.rd == 15 && d.alu_op != AluOp::Cmp;
      ASSERT_EQ(d.control_transfer, pc) << std::hex << w;
    }
    // These are the classes 10 to 13, whose rules set control_transfer whatever the condition is:
    // "bne" counts as a transfer just as "b" does.
    if (d.kind == ArmClass::Branch || d.kind == ArmClass::BranchLink ||
        d.kind == ArmClass::BranchExchange || d.kind == ArmClass::Svc) {
      ASSERT_TRUE(d.control_transfer) << std::hex << w;
      // Svc carries bits 23-0, so 0xEF000001 gives 1. For the branches value stays 0, because the
      // decoder does not know the address; branch_target computes the target from address and
      // word.
      ASSERT_EQ(d.value, d.kind == ArmClass::Svc ? (w & 0xFFFFFF) : 0u) << std::hex << w;
    }
    if (d.cond == 15) {
      // The unconditional rules fill no register, even for preloads: "pld [r0, #4]" is LoadStore
      // with rn left at kNoReg.
      ASSERT_TRUE(d.rd == kNoReg && d.rn == kNoReg && d.rm == kNoReg) << std::hex << w;
    }
    if (d.kind == ArmClass::Unknown) {
      // A rule that rejects a word has to do so before it sets these flags, or make them depend on
      // the class. The multiply rule does the latter: it sets sets_flags only if the kind came out
      // as Multiply.
      ASSERT_FALSE(d.control_transfer || d.sets_flags) << std::hex << w;
    }
  }
}

}  // namespace
}  // namespace arm32::decode

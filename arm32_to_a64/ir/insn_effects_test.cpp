// Classifier tables: every word comes from llvm-mc; expectations are the
// register and flag effects the instruction has on the guest.
#include "arm32_to_a64/ir/insn_effects.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/manifest/abi.hpp"
#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::liveness {
namespace {

using arm_mc::assemble;
using arm_mc::kArmv7;

// Checks the ARM32 effect classifiers against tables of assembly text, where each row states the
// expected result for one instruction. Rows for instruction_effects_raw go through check_effects,
// which assembles a table for one target and compares whole InsnEffects values. The packed mask,
// the stack slot test and the NZCV preservation test keep local tables, since each returns a
// single value per word. Words are matched to rows by index throughout, so each text must yield
// one word.
struct EffectCase {
  const char* text;
  std::uint16_t read, write;
  // fwrite holds flags that may change and aux those certain to change when the word executes, so
  // aux is the smaller set wherever the outcome depends on a run-time value.
  std::uint8_t fread, fwrite, aux;
  bool conditional = false, unknown = false;
};

// Bit n stands for rn, as in reg_mask. There is no constant for r15 because the sets leave it out:
// a pc operand shows up in a row as a missing bit or a 0.
constexpr std::uint16_t R0 = 1, R1 = 2, R2 = 4, R3 = 8, R4 = 0x10, SP = 0x2000, LR = 0x4000;
constexpr std::uint8_t N = kFlagN, Z = kFlagZ, C = kFlagC, V = kFlagV, NZCV = kFlagsAll;

// Compares every field at once, so a row also fails on an effect it did not list.
void check_effects(const std::vector<EffectCase>& cases, const std::string& target) {
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  auto words = assemble(lines, target);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    InsnEffects e = instruction_effects_raw(words[i]);
    // Positional initialization: the order must stay that of the InsnEffects fields, or read and
    // write sets would swap without a compile error.
    InsnEffects want{c.read, c.write, c.fread, c.fwrite, c.aux, c.conditional, c.unknown};
    // The flag sets are 8-bit integers, which a stream prints as characters; the int casts make
    // them show as numbers.
    EXPECT_EQ(e, want) << c.text << std::hex << " word 0x" << words[i] << ": got read 0x"
                       << e.gpr_read << " write 0x" << e.gpr_write << " fr " << int(e.flags_read)
                       << " fw " << int(e.flags_write) << " aux " << int(e.aux);
  }
}

// Writeback puts the base in the write set, and a pc base adds no bit. push {r4, lr} reads 0x10 +
// 0x4000 + 0x2000 = 0x6010 and writes SP. The caret form of ldm writes flags just when pc is in
// the list, and then with aux 0, so they count as possibly written. ldrh and swp expect 0x7FFF
// twice because this classifier answers their classes with all registers.
TEST(InstructionEffects, LoadsStoresAndBlockTransfers) {
  check_effects({
      {"ldr r0, [r1, #4]", R1, R0, 0, 0, 0},
      {"ldr r0, [r1, r2]", R1 | R2, R0, 0, 0, 0},
      {"str r0, [sp, #-4]!", R0 | SP, SP, 0, 0, 0},
      {"ldr r0, [r1, r2, rrx]", R1 | R2, R0, C, 0, 0},
      {"ldr r0, [r1, #4]!", R1, R0 | R1, 0, 0, 0},
      {"str r1, [r0], #4", R0 | R1, R0, 0, 0, 0},
      {"ldr r0, [pc, #4]", 0, R0, 0, 0, 0},
      {"strex r2, r1, [r0]", R0 | R1, R2, 0, 0, 0},
      {"ldrexd r2, r3, [r0]", R0, R2 | R3, 0, 0, 0},
      {"strexd r4, r2, r3, [r0]", R0 | R2 | R3, R4, 0, 0, 0},
      {"ldmia sp!, {r4, pc}", SP, SP | R4, 0, 0, 0},
      {"ldm pc, {r0}", 0, R0, 0, 0, 0},
      {"ldmia sp!, {r4, pc}^", SP, SP | R4, 0, NZCV, 0},
      {"ldmia r0, {r1}^", R0, R1, 0, 0, 0},
      {"push {r4, lr}", SP | R4 | LR, SP, 0, 0, 0},
      {"stm r0, {r1, r2}", R0 | R1 | R2, 0, 0, 0, 0},
      {"ldrh r0, [r1]", 0x7FFF, 0x7FFF, 0, 0, 0},
      {"swp r0, r1, [r2]", 0x7FFF, 0x7FFF, 0, 0, 0},
  }, arm_mc::kArmv6k);
}

// A logical operation changes C just when its operand is shifted or rotated: #0xff has rotation 0
// and gives N | Z, while #0xff000000 needs a rotation and adds C. With a shift by register, a zero
// amount keeps C, so movs r0, r1, lsl r2 has C in fwrite but not in aux. The flags a condition
// tests count as read: subgt expects Z, N and V, or 2 + 1 + 8 = 11.
TEST(InstructionEffects, DataProcessingFlags) {
  check_effects({
      {"movs r0, r1, lsl r2", R1 | R2, R0, 0, N | Z | C, N | Z},
      {"orrs r0, r1, #0xff", R1, R0, 0, N | Z, N | Z},
      {"orrs r0, r1, #0xff000000", R1, R0, 0, N | Z | C, N | Z | C},
      {"movs r0, r1", R1, R0, 0, N | Z, N | Z},
      {"movs r0, r1, lsr #1", R1, R0, 0, N | Z | C, N | Z | C},
      {"adcs r0, r1, r2", R1 | R2, R0, C, NZCV, NZCV},
      {"adc r0, r1, r2", R1 | R2, R0, C, 0, 0},
      {"addne r0, r1, r2", R1 | R2, R0, Z, 0, 0, true},
      {"addeq r0, r0, #1", R0, R0, Z, 0, 0, true},
      {"cmp r0, #1", R0, 0, 0, NZCV, NZCV},
      {"tst r0, r1", R0 | R1, 0, 0, N | Z, N | Z},
      {"teq r0, #0x100", R0, 0, 0, N | Z | C, N | Z | C},
      {"rrx r0, r1", R1, R0, C, 0, 0},
      {"rrxs r0, r1", R1, R0, C, N | Z | C, N | Z | C},
      {"mvn r0, r1", R1, R0, 0, 0, 0},
      {"subgt r0, r1, r2", R1 | R2, R0, Z | N | V, 0, 0, true},
      {"movhi r0, #1", 0, R0, Z | C, 0, 0, true},
      {"mul r0, r1, r2", R1 | R2, R0, 0, 0, 0},
      {"muls r0, r1, r2", R1 | R2, R0, 0, N | Z, N | Z},
      {"mla r0, r1, r2, r3", R1 | R2 | R3, R0, 0, 0, 0},
      {"umull r0, r1, r2, r3", R2 | R3, R0 | R1, 0, 0, 0},
      {"umlals r0, r1, r2, r3", R0 | R1 | R2 | R3, R0 | R1, 0, N | Z, N | Z},
      {"qadd r0, r1, r2", 0x7FFF, 0x7FFF, 0, 0, 0},
      {"clz r0, r1", 0x7FFF, 0x7FFF, 0, 0, 0},
      {"smulbb r0, r1, r2", 0x7FFF, 0x7FFF, 0, 0, 0},
      {"uxtb r0, r1", 0x7FFF, 0x7FFF, 0, 0, 0},
      {"sel r0, r1, r2", 0x7FFF, 0x7FFF, 0, 0, 0},
  }, arm_mc::kArmv6k);
}

// The immediate blx sits in the condition-15 space, passes every earlier row and ends as unknown
// with full sets; the register form is classified exactly. vmrs into APSR_nzcv has 15 in its
// register field, which turns the core write into a flag write. pld expects no effects at all, not
// even a read of its base, because hints return before any register is collected.
TEST(InstructionEffects, BranchesSystemAndVfp) {
  check_effects({
      {"svc #0", 0, 0, 0, 0, 0},
      {"blx r3", R3, LR, 0, 0, 0},
      {"blx #8", 0x7FFF, 0x7FFF, NZCV, NZCV, NZCV, false, true},
      {"bl #8", 0, LR, 0, 0, 0},
      {"b #8", 0, 0, 0, 0, 0},
      {"bxeq lr", LR, 0, Z, 0, 0, true},
      {"vmrs APSR_nzcv, fpscr", 0, 0, 0, NZCV, NZCV},
      {"vmrs r0, fpscr", 0, R0, 0, 0, 0},
      {"vmsr fpscr, r1", R1, 0, 0, 0, 0},
      {"mrs r0, apsr", 0, R0, NZCV, 0, 0},
      {"msr APSR_nzcvq, r0", R0, 0, 0, NZCV, NZCV},
      {"msr APSR_g, r0", R0, 0, 0, 0, 0},
      {"mcr p15, 0, r0, c7, c10, 5", R0, 0, 0, 0, 0},
      {"mrc p15, 0, r0, c13, c0, 3", 0, R0, 0, 0, 0},
      {"nop", 0, 0, 0, 0, 0},
      {"clrex", 0, 0, 0, 0, 0},
      {"pld [r0]", 0, 0, 0, 0, 0},
      {"vpush {d8}", SP, SP, 0, 0, 0},
      {"vpop {d8-d9}", SP, SP, 0, 0, 0},
      {"vldr d0, [r1]", R1, 0, 0, 0, 0},
      {"vldr s0, [pc, #8]", 0, 0, 0, 0, 0},
      {"vldmia r1!, {d0-d1}", R1, R1, 0, 0, 0},
      {"vmov s0, r1", R1, 0, 0, 0, 0},
      {"vmov r1, s0", 0, R1, 0, 0, 0},
      {"vmov d0, r2, r3", R2 | R3, 0, 0, 0, 0},
      {"vmov r2, r3, d0", 0, R2 | R3, 0, 0, 0},
      {"vadd.f32 s0, s1, s2", 0, 0, 0, 0, 0},
      {"vcmpe.f64 d0, d1", 0, 0, 0, 0, 0},
  }, arm_mc::kArmv6k);
  // movt sets bit 22 and keeps the low half of r0, so r0 is also read; movw replaces the whole
  // register. Both need the ARMv7 target.
  check_effects({
      {"movt r0, #1", R0, R0, 0, 0, 0},
      {"movw r0, #1", 0, R0, 0, 0, 0},
  }, kArmv7);
}

// Every coprocessor answered by its transfer (most of these trap in user
// mode, so the qemu oracle cannot run them), and MSR of the flags field.
TEST(InstructionEffects, CoprocessorTransfersAndStatusWrites) {
  // Bit 20 gives the direction between core and coprocessor, and bit 21 decides whether ldc and
  // stc write their base. The form with {4} clears both P and W but sets U, so it still reads r2
  // without writing it. msrne has NZCV in aux although it is conditional, because aux describes
  // the case where the word executes. yield is caught by the MSR immediate row with an empty field
  // mask, which leaves no flag effect.
  check_effects({
      {"mcrr p14, 0, r0, r1, c2", R0 | R1, 0, 0, 0, 0},
      {"mrrc p15, 1, r2, r3, c14", 0, R2 | R3, 0, 0, 0},
      {"mrrcne p7, 1, r2, r3, c14", 0, R2 | R3, Z, 0, 0, true},
      {"ldc p14, c5, [r1], #4", R1, R1, 0, 0, 0},
      {"stc p6, c1, [r2, #-8]!", R2, R2, 0, 0, 0},
      {"ldcl p5, c1, [r3, #8]", R3, 0, 0, 0, 0},
      {"stc p6, c1, [r2], {4}", R2, 0, 0, 0, 0},
      {"mcr p14, 0, r4, c0, c5, 0", R4, 0, 0, 0, 0},
      {"mrc p14, 0, r4, c0, c5, 0", 0, R4, 0, 0, 0},
      {"mrc p15, 0, r3, c13, c0, 2", 0, R3, 0, 0, 0},
      {"mrc p15, 0, APSR_nzcv, c7, c10, 6", 0, 0, 0, NZCV, NZCV},
      {"mcr p15, 0, r2, c13, c0, 2", R2, 0, 0, 0, 0},
      {"vmrs r3, fpsid", 0, R3, 0, 0, 0},
      {"vmov s8, s9, r2, r3", R2 | R3, 0, 0, 0, 0},
      {"vmov r2, r3, s8, s9", 0, R2 | R3, 0, 0, 0},
      {"cdp p7, 1, c1, c2, c3, 4", 0, 0, 0, 0, 0},
      {"msr APSR_nzcvq, #0xa0000000", 0, 0, 0, NZCV, NZCV},
      {"msrne CPSR_f, #0", 0, 0, Z, NZCV, NZCV, true},
      {"msr APSR_g, #0xf0000", 0, 0, 0, 0, 0},
      {"yield", 0, 0, 0, 0, 0},
  }, arm_mc::kArmv6k);
}

// The mask adds up from its fields: addeq gives 0x100 for conditional plus 2 for Z, or 0x102. subs
// sp, sp, #8 gives 0xF0 for the flags plus 0x200, since the exempt sp adjustment is the form that
// leaves the flags alone. blx #8 gives 0x0F + 0xF0 + 0x200 = 0x2FF, with no lr bit because calls
// are exempt.
TEST(InstructionEffects, ReadWriteMask) {
  struct Case {
    const char* text;
    std::uint32_t mask;
  };
  // Loading lr from an sp base counts as a return-address reload and stays clear, while the same
  // load from r0 sets 0x400. The uxtb, clz and ldrh rows depend on refined_writes: the raw answer
  // of all registers would otherwise mark sp and lr as written in each of them.
  const std::vector<Case> cases = {
      {"push {r4, lr}", 0},          {"pop {r4, lr}", 0},
      {"ldr lr, [sp], #4", 0},       {"bl #8", 0},
      {"sub sp, sp, #8", 0},         {"add sp, sp, #16", 0},
      {"mov lr, r0", 0x400},         {"ldr lr, [r0]", 0x400},
      {"mov sp, r0", 0x200},         {"add sp, sp, r0", 0x200},
      {"ldr sp, [r0]", 0x200},       {"subs sp, sp, #8", 0x2F0},
      {"addeq r0, r0, #1", 0x102},   {"blx r3", 0},
      {"ldr lr, [sp, #4]", 0},       {"ldrne lr, [sp], #4", 0x102},
      {"ldm r0, {lr}", 0x400},       {"ldmia sp!, {r4, lr}", 0},
      {"umull lr, r0, r1, r2", 0x400}, {"clz lr, r0", 0x400},
      {"ldrh lr, [r0]", 0x400},      {"ldrh r0, [sp, #2]!", 0},
      {"ldrh sp, [sp]", 0x200},      {"ldrd r12, sp, [sp]", 0x200},
      {"strh r0, [sp, #-2]!", 0},    {"uxtb lr, r0", 0x400},
      {"uxtb r0, r1", 0},            {"smlad lr, r0, r1, r2", 0x400},
      {"smulbb lr, r0, r1", 0x400},  {"vpush {d8}", 0},
      {"vldmia sp!, {d0}", 0},       {"mov pc, lr", 0},
      {"str r0, [sp, #-4]!", 0},     {"ldr sp, [sp, #4]", 0x200},
      {"blx #8", 0x2FF},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  auto words = assemble(lines);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(insn_read_write_mask(words[i]), cases[i].mask)
        << cases[i].text << std::hex << " word 0x" << words[i];
}

// With sp at -8, str at [sp, #4] lands on -4 and hits the slot. strb at [sp, #3] covers just -5,
// and strh at [sp, #2] covers [-6, -4), so both miss. vstr d0, [sp] covers [-8, 0) and overlaps.
// Forming an address counts like a one-byte access: add r0, sp, #4 yields -4 and is refused, add
// r0, sp, #8 yields 0, just past the end.
TEST(InstructionEffects, SpSlotUntouched) {
  // Block stores depend on the addressing mode: stmda of one register covers [-8, -4) and stmdb
  // covers [-12, -8), which both miss, while stmib starts at -4 and hits. push and vpush expect
  // false although they store below sp, because block stores with writeback are not worked out.
  struct Case {
    const char* text;
    // False means not proven, rather than touched: a store through r1 could go anywhere, and a
    // load through r1 is refused too, since the function is meant for words that read sp.
    bool untouched;
  };
  // sp is 8 bytes below the entry value; the slot is [-4, 0).
  const std::vector<Case> cases = {
      {"str r0, [sp, #4]", false},  {"str r0, [sp]", true},
      {"ldr r0, [sp, #4]", true},   {"str r0, [r1]", false},
      {"push {r0, r1}", false},     {"strb r0, [sp, #3]", true},
      {"str r0, [sp, #-4]!", true}, {"str r0, [sp, #4]!", false},
      {"strb r0, [sp, #4]", false}, {"add r0, sp, #4", false},
      {"add r0, sp, #8", true},     {"sub r0, sp, #4", true},
      {"mov r0, sp", true},         {"vstr s0, [sp, #4]", false},
      {"vstr d0, [sp]", false},     {"vstr s0, [sp]", true},
      {"vstr s0, [r0]", false},     {"vldr d0, [sp, #4]", true},
      {"stm sp, {r0, r1}", false},  {"stmib sp, {r0}", false},
      {"stmda sp, {r0}", true},     {"stmdb sp, {r0}", true},
      {"ldm sp, {r0, r1}", true},   {"ldr r0, [r1]", false},
      {"cmp sp, #0", true},         {"strh r0, [sp, #4]", false},
      {"strh r0, [sp, #2]", true},  {"strd r0, r1, [sp]", false},
      {"ldrh r0, [sp]", true},      {"strh r0, [sp], #2", false},
      {"vstmia sp, {s0}", true},    {"vstmia sp, {s0, s1}", false},
      {"vpush {d0}", false},        {"add r0, r1, sp", false},
      {"uxtb r0, r1", false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.text);
  auto words = assemble(lines);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sp_slot_untouched(words[i], -8, -4), cases[i].untouched)
        << cases[i].text << std::hex << " word 0x" << words[i];
  // A slot far from every offset in 32 bits: no wrap-around hit.
  EXPECT_TRUE(sp_slot_untouched(arm_mc::assemble1("str r0, [sp, #4]"), INT32_MAX - 2, INT32_MIN));
}

// Expects more than an absence of flag writes. ldr, b, mrs and qadd write no flags according to
// instruction_effects_raw, yet must answer false here, so flags_write cannot stand in for this
// predicate.
TEST(CondBodyPreservesNzcv, Table) {
  struct Case {
    const char* text;
    bool preserves;
  };
  // Close pairs mark the borders: mul against muls, smulbb against smlabb, and a shift by #2
  // against a shift by r3 or rrx.
  const std::vector<Case> v6 = {
      {"mrc p15, 0, r0, c13, c0, 3", true}, {"rev r0, r1", true},
      {"rev16 r0, r1", true},   {"revsh r0, r1", true},
      {"uxtb r0, r1", true},    {"sxth r0, r1", true},
      {"uxtab r0, r1, r2", true}, {"pkhbt r0, r1, r2", true},
      {"sel r0, r1, r2", false}, {"ssat r0, #8, r1", false},
      {"uadd8 r0, r1, r2", false}, {"vmov s0, r1", true},
      {"vmov.f32 s0, s1", true}, {"vmov.f64 d0, d1", true},
      {"vmov d0, r2, r3", true}, {"vadd.f32 s0, s1, s2", false},
      {"vldr s0, [r0]", false},  {"svc #0", false},
      {"b #8", false},           {"ldr r0, [r1]", false},
      {"strex r2, r1, [r0]", false}, {"msr APSR_nzcvq, r0", false},
      {"mrs r0, apsr", false},   {"qadd r0, r1, r2", false},
      {"clz r0, r1", true},      {"umaal r0, r1, r2, r3", true},
      {"mul r0, r1, r2", true},  {"muls r0, r1, r2", false},
      {"umull r0, r1, r2, r3", true}, {"smulbb r0, r1, r2", true},
      {"smlabb r0, r1, r2, r3", false}, {"ldrh r0, [r1]", false},
      {"adds r0, r1, r2", false}, {"adc r0, r1, r2", false},
      {"cmp r0, #1", false},     {"add r0, r1, #1", true},
      {"add r0, r1, r2, lsl r3", false}, {"add r0, r1, r2, lsl #2", true},
      {"mov r0, r1, rrx", false}, {"mov pc, lr", true},
      {"bx lr", false},
  };
  std::vector<std::string> lines;
  for (const auto& c : v6) lines.push_back(c.text);
  auto words = assemble(lines);
  for (std::size_t i = 0; i < v6.size(); ++i)
    EXPECT_EQ(arm32_to_a64::abi::cond_body_preserves_nzcv(words[i]), v6[i].preserves)
        << v6[i].text << std::hex << " word 0x" << words[i];
  // These words need the ARMv7 target, so they stay out of the table above. The checks below pick
  // them by position; a new text belongs at the end, or the indexes shift.
  auto v7 = assemble({"movw r0, #1", "movt r0, #1", "vmov r0, r1, d16", "vmov.f64 d16, d1",
                      "mls r0, r1, r2, r3", "bfi r0, r1, #0, #8"},
                     kArmv7);
  EXPECT_TRUE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[0]));
  EXPECT_TRUE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[1]));
  EXPECT_FALSE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[2]));
  // vmov.f64 d0, d1 is accepted in the table above; naming d16 as the destination turns the answer
  // to false.
  EXPECT_FALSE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[3]));
  EXPECT_TRUE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[4]));
  EXPECT_FALSE(arm32_to_a64::abi::cond_body_preserves_nzcv(v7[5]));
}

}  // namespace
}  // namespace arm32_to_a64::liveness

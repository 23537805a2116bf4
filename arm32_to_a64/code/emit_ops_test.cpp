// Instruction forms against llvm-mc at their range boundaries, the stops just outside
// them, the choice of words for 32-bit constants, and the guest-state sequences.
#include "arm32_to_a64/code/emit_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/support/a64_mc.hpp"

namespace arm32_to_a64::emit_ops {
namespace {

// Runs an emitter against a fresh buffer and returns the word held in field a of each record. The
// kind check matters because a label or branch record uses that field for something else, so its
// value would not be an instruction. It is EXPECT rather than ASSERT since gtest's ASSERT macros
// return without a value and so do not compile in a function that returns a vector.
std::vector<uint32_t> words_of(const std::function<void(ColdBuf&)>& emit) {
  ColdBuf buf;
  emit(buf);
  std::vector<uint32_t> out;
  for (const ColdOp& op : buf.ops()) {
    EXPECT_EQ(op.kind, ColdKind::InsnWord);
    out.push_back(op.a);
  }
  return out;
}

// For forms that must produce exactly one instruction. A wrong count is recorded as a failure
// without ending the test, and an emitter that produced nothing yields 0, so the first element of
// an empty vector is never read.
uint32_t word_of(const std::function<void(ColdBuf&)>& emit) {
  const auto w = words_of(emit);
  EXPECT_EQ(w.size(), 1u);
  return w.empty() ? 0 : w[0];
}

// Prints through a signed 64-bit value. Unsigned arguments from 2^63 up would come out negative,
// so the 64-bit mask tests call std::to_string on their own type instead. Test bodies that need a
// variable for register n call it nn to keep this helper visible.
std::string n(int64_t v) { return std::to_string(v); }

using Emit = void (*)(ColdBuf&, uint32_t, uint32_t, int64_t);

// Single-register loads and stores: (form, mnemonic, register letter, lowest, highest offset).
struct MemForm {
  // A plain function pointer, so a table row can hold only a lambda without captures. The MEM
  // wrapper supplies one and fixes the sink type of the templated form to ColdBuf.
  Emit emit;
  const char* mnemonic;
  char reg;
  // Both bounds are inclusive. step is the access size in bytes for the scaled forms and 1 for the
  // unscaled ones. A lowest offset of 0 also marks a row as scaled: the death test uses it to
  // decide which error message to expect.
  int64_t lo, hi, step;
};

// The parameter order t, r, o matches the forms' own order of data register, base register and
// offset.
#define MEM(f) [](ColdBuf& b, uint32_t t, uint32_t r, int64_t o) { f(b, t, r, o); }
// Scaled rows hold a 12-bit unsigned count of units, so the highest offset must be 4095 times the
// step: 4095 * 4 = 16380 for a W register and 4095 * 16 = 65520 for a Q register. Unscaled rows
// hold a signed 9-bit byte offset, hence -256 to 255 whatever the register size. A new row has to
// keep these relations, because the tests derive both their valid and their failing offsets from
// them.
const MemForm kMemForms[] = {
    {MEM(emit_ldrb_uimm), "ldrb", 'w', 0, 4095, 1},        {MEM(emit_strb_uimm), "strb", 'w', 0, 4095, 1},
    {MEM(emit_ldrh_uimm), "ldrh", 'w', 0, 8190, 2},        {MEM(emit_strh_uimm), "strh", 'w', 0, 8190, 2},
    {MEM(emit_ldrsb_w_uimm), "ldrsb", 'w', 0, 4095, 1},    {MEM(emit_ldrsh_w_uimm), "ldrsh", 'w', 0, 8190, 2},
    {MEM(emit_ldr_w_uimm), "ldr", 'w', 0, 16380, 4},       {MEM(emit_str_w_uimm), "str", 'w', 0, 16380, 4},
    {MEM(emit_ldr_x_uimm), "ldr", 'x', 0, 32760, 8},       {MEM(emit_str_x_uimm), "str", 'x', 0, 32760, 8},
    {MEM(emit_ldr_s_uimm), "ldr", 's', 0, 16380, 4},       {MEM(emit_str_s_uimm), "str", 's', 0, 16380, 4},
    {MEM(emit_ldr_d_uimm), "ldr", 'd', 0, 32760, 8},       {MEM(emit_str_d_uimm), "str", 'd', 0, 32760, 8},
    {MEM(emit_ldr_q_uimm), "ldr", 'q', 0, 65520, 16},      {MEM(emit_str_q_uimm), "str", 'q', 0, 65520, 16},
    {MEM(emit_ldurb_w), "ldurb", 'w', -256, 255, 1},       {MEM(emit_ldursb_w), "ldursb", 'w', -256, 255, 1},
    {MEM(emit_ldur_w), "ldur", 'w', -256, 255, 1},         {MEM(emit_stur_w), "stur", 'w', -256, 255, 1},
    {MEM(emit_ldur_x), "ldur", 'x', -256, 255, 1},         {MEM(emit_stur_x), "stur", 'x', -256, 255, 1},
    {MEM(emit_ldurh_w), "ldurh", 'w', -256, 255, 1},       {MEM(emit_ldursh_w), "ldursh", 'w', -256, 255, 1},
    {MEM(emit_sturh_w), "sturh", 'w', -256, 255, 1},       {MEM(emit_ldur_s), "ldur", 's', -256, 255, 1},
    {MEM(emit_stur_s), "stur", 's', -256, 255, 1},
    {MEM(emit_ldur_d), "ldur", 'd', -256, 255, 1},         {MEM(emit_stur_d), "stur", 'd', -256, 255, 1},
    {MEM(emit_ldur_q), "ldur", 'q', -256, 255, 1},         {MEM(emit_stur_q), "stur", 'q', -256, 255, 1},
};
#undef MEM

// Number 31 names the zero register only for the general registers in a data position. For s, d
// and q it is an ordinary register, so s31 keeps its number.
std::string reg(char kind, uint32_t r) {
  if (r == 31 && (kind == 'w' || kind == 'x')) return kind == 'w' ? "wzr" : "xzr";
  return kind + std::to_string(r);
}
// In the base position of a load or store, number 31 means the stack pointer, not the zero
// register, which is why data and base registers need separate name helpers.
std::string basereg(uint32_t r) { return r == 31 ? "sp" : "x" + std::to_string(r); }

TEST(EmitOpsLoadStore, MatchLlvmMcAtTheirBoundaries) {
  a64_mc::Batch batch;
  for (const MemForm& f : kMemForms) {
    for (uint32_t t : {0u, 9u, 31u}) {
      for (uint32_t r : {21u, 31u}) {
        // The two lowest, zero and the two highest offsets. For scaled rows the lowest is zero
        // already, so that case is repeated; for unscaled rows zero lies in the middle and checks
        // the change of sign. For ldr w the list is 0, 4, 0, 16376, 16380.
        for (int64_t off : {f.lo, f.lo + f.step, int64_t{0}, f.hi - f.step, f.hi}) {
          batch.add(std::string(f.mnemonic) + " " + reg(f.reg, t) + ", [" + basereg(r) + ", #" + n(off) + "]",
                    word_of([&](ColdBuf& b) { f.emit(b, t, r, off); }));
        }
      }
    }
  }
  batch.check();
}

TEST(EmitOpsLoadStoreDeathTest, StopOutsideTheirRange) {
  for (const MemForm& f : kMemForms) {
    ColdBuf b;
    if (f.lo == 0) {
      // One step past the top is still aligned, so the range check is the one that must fire:
      // 16380 + 4 = 16384 for a W register. EXPECT_DEATH runs the call in a child process, so the
      // buffer in this process stays unchanged between the cases.
      EXPECT_DEATH(f.emit(b, 1, 2, f.hi + f.step), "unsigned load/store offset " + n(f.hi + f.step) + " out of range");
      if (f.step > 1) {
        // One and a half steps is well inside the range but not a multiple of the access size, for
        // example 6 for step 4 or 24 for step 16. Byte accesses have no misaligned offset and are
        // left out.
        EXPECT_DEATH(f.emit(b, 1, 2, f.step / 2 + f.step), "unaligned for scale");
      }
      // Negative offsets are expected to stop with the alignment message, even though minus one
      // step is a multiple of the access size.
      EXPECT_DEATH(f.emit(b, 1, 2, -f.step), "unsigned load/store offset " + n(-f.step) + " unaligned");
    } else {
      // 256 and -257 are the first values on each side that a signed 9-bit field cannot hold.
      EXPECT_DEATH(f.emit(b, 1, 2, 256), "ldst simm9 out of range: 256");
      EXPECT_DEATH(f.emit(b, 1, 2, -257), "ldst simm9 out of range: -257");
    }
  }
  ColdBuf b;
  // 32768 is 4096 * 8, one unit too many for the 12-bit field. In the next case 12 is in range but
  // not a multiple of 8; the scale 3 in the message is the power of two, 2^3 = 8 bytes.
  EXPECT_DEATH(emit_ldr_x_uimm(b, 0, 1, 32768), "unsigned load/store offset 32768 out of range");
  EXPECT_DEATH(emit_ldr_x_uimm(b, 0, 1, 12), "unsigned load/store offset 12 unaligned for scale 3");
}

TEST(EmitOpsPairsAndWriteback, MatchLlvmMcAtTheirBoundaries) {
  a64_mc::Batch batch;
  using PairEmit = void (*)(ColdBuf&, uint32_t, uint32_t, uint32_t, int64_t);
  struct PairForm {
    PairEmit emit;
    const char* mnemonic;
    char reg;
    // Bytes per register. The pair offset is a signed 7-bit count of these, so valid offsets run
    // from -64 to 63 times the scale: -256 to 252 for W and S pairs, -1024 to 1008 for Q pairs.
    int64_t scale;
  };
#define PAIR(f) [](ColdBuf& b, uint32_t t, uint32_t t2, uint32_t r, int64_t o) { f(b, t, t2, r, o); }
  const PairForm pairs[] = {
      {PAIR(emit_ldp_w), "ldp", 'w', 4}, {PAIR(emit_stp_w), "stp", 'w', 4}, {PAIR(emit_ldp_s), "ldp", 's', 4},
      {PAIR(emit_stp_s), "stp", 's', 4}, {PAIR(emit_ldp_q), "ldp", 'q', 16}, {PAIR(emit_stp_q), "stp", 'q', 16},
  };
#undef PAIR
  for (const PairForm& f : pairs) {
    for (int64_t off : {-64 * f.scale, -f.scale, int64_t{0}, 62 * f.scale, 63 * f.scale}) {
      batch.add(std::string(f.mnemonic) + " " + reg(f.reg, 5) + ", " + reg(f.reg, 6) + ", [x21, #" + n(off) + "]",
                word_of([&](ColdBuf& b) { f.emit(b, 5, 6, 21, off); }));
      // Registers 30 and 0 show that the two data registers need not be neighbours or in rising
      // order; spill_guest_regs depends on that, since it pairs by guest number and takes whatever
      // host registers it is given. Base 31 is SP.
      batch.add(std::string(f.mnemonic) + " " + reg(f.reg, 30) + ", " + reg(f.reg, 0) + ", [sp, #" + n(off) + "]",
                word_of([&](ColdBuf& b) { f.emit(b, 30, 0, 31, off); }));
    }
    ColdBuf b;
    EXPECT_DEATH(f.emit(b, 1, 2, 3, 64 * f.scale), "ldp/stp offset " + n(64 * f.scale) + " out of range");
  }
  // The writeback pairs move 8-byte registers, so the signed 7-bit field covers -64 * 8 = -512 to
  // 63 * 8 = 504.
  for (int64_t off : {-512, -8, 0, 496, 504}) {
    batch.add("stp x29, x30, [sp, #" + n(off) + "]!", word_of([&](ColdBuf& b) { emit_stp_x_pre(b, 29, 30, off); }));
    batch.add("stp d8, d9, [sp, #" + n(off) + "]!", word_of([&](ColdBuf& b) { emit_stp_d_pre(b, 8, 9, off); }));
    batch.add("ldp x29, x30, [sp], #" + n(off), word_of([&](ColdBuf& b) { emit_ldp_fp_lr_post(b, off); }));
  }
  // Writeback of a single register uses the unscaled 9-bit byte offset, unlike the pairs above, so
  // 255 is valid although it is not a multiple of 8. The words are only compared, never run, so
  // the stack alignment such an offset would leave does not matter here.
  for (int64_t off : {-256, -16, 0, 255}) {
    batch.add("str x19, [sp, #" + n(off) + "]!", word_of([&](ColdBuf& b) { emit_str_x_pre(b, 19, off); }));
    batch.add("str d8, [sp, #" + n(off) + "]!", word_of([&](ColdBuf& b) { emit_str_d_pre(b, 8, off); }));
  }
  batch.check();
  ColdBuf b;
  // Each value is just outside its form: 1024 = 64 * 16, 512 = 64 * 8, -520 = -65 * 8, 12 is no
  // multiple of 8, and -257 is below the signed 9-bit range.
  EXPECT_DEATH(emit_ldp_q(b, 0, 1, 2, 1024), "ldp/stp offset 1024 out of range");
  EXPECT_DEATH(emit_stp_x_pre(b, 29, 30, 512), "ldp/stp offset 512 out of range");
  EXPECT_DEATH(emit_stp_d_pre(b, 8, 9, -520), "ldp/stp offset -520 out of range");
  EXPECT_DEATH(emit_ldp_fp_lr_post(b, 12), "ldp/stp offset 12 unaligned for scale 3");
  EXPECT_DEATH(emit_str_x_pre(b, 1, -257), "ldst simm9 out of range: -257");
}

TEST(EmitOpsArithmetic, MatchLlvmMc) {
  a64_mc::Batch batch;
  for (uint64_t imm : {0ull, 1ull, 4095ull, 0x1000ull, 0x7F000ull, 0xFFF000ull}) {
    // The field has 12 bits and an optional shift by 12. Every value in the list from 4096 up is a
    // multiple of 4096, so the shift back loses nothing: 0x7F000 is written as #127, lsl #12.
    const std::string i = imm < 4096 ? n(imm) : n(imm >> 12) + ", lsl #12";
    batch.add("add w1, w2, #" + i, word_of([&](ColdBuf& b) { emit_add_w_imm(b, 1, 2, imm); }));
    // In the immediate form number 31 is the stack pointer, as source and as destination. In the
    // shifted-register form tested below, the same number reads as wzr.
    batch.add("sub wsp, wsp, #" + i, word_of([&](ColdBuf& b) { emit_sub_w_imm(b, 31, 31, imm); }));
    batch.add("add x0, sp, #" + i, word_of([&](ColdBuf& b) { emit_add_x_imm(b, 0, 31, imm); }));
    batch.add("sub x10, x10, #" + i, word_of([&](ColdBuf& b) { emit_sub_x_imm(b, 10, 10, imm); }));
    batch.add("cmp w9, #" + i, word_of([&](ColdBuf& b) { emit_cmp_w_imm(b, 9, imm); }));
  }
  const char* sh[] = {"lsl", "lsr", "asr", "ror"};
  for (uint32_t k = 0; k < 4; ++k) {
    // The cast relies on the enumerators of A64Shift having the values 0 to 3 in the order of the
    // name table above: lsl, lsr, asr, ror. Reordering either one would pair a shift with the
    // wrong text.
    const auto s = static_cast<A64Shift>(k);
    for (uint32_t amt : {0u, 1u, 31u}) {
      const std::string tail = std::string(", ") + sh[k] + " #" + n(amt);
      // ADD and SUB with a shifted register have no ROR encoding; only the logical forms take all
      // four shifts. The death cases below check that ROR stops the program even with amount 0.
      if (k < 3) {
        batch.add("add w1, w2, w3" + tail, word_of([&](ColdBuf& b) { emit_add_w_shifted(b, 1, 2, 3, s, amt); }));
        batch.add("sub w4, wzr, w30" + tail, word_of([&](ColdBuf& b) { emit_sub_w_shifted(b, 4, 31, 30, s, amt); }));
      }
      batch.add("and w1, w2, w3" + tail, word_of([&](ColdBuf& b) { emit_and_w_shifted(b, 1, 2, 3, s, amt); }));
      batch.add("bic w1, w2, w3" + tail, word_of([&](ColdBuf& b) { emit_bic_w_shifted(b, 1, 2, 3, s, amt); }));
      batch.add("orr w1, w2, w3" + tail, word_of([&](ColdBuf& b) { emit_orr_w_shifted(b, 1, 2, 3, s, amt); }));
      batch.add("eor w1, w2, w3" + tail, word_of([&](ColdBuf& b) { emit_eor_w_shifted(b, 1, 2, 3, s, amt); }));
      batch.add("mvn w7, w8" + tail, word_of([&](ColdBuf& b) { emit_mvn_w_shifted(b, 7, 8, s, amt); }));
    }
  }
  // An encodable mask is one run of ones, possibly rotated, repeated across equal elements.
  // 0x01010101 is a single one in every 8-bit element; 0xFFF0FFFF is a run of 28 ones that starts
  // at bit 20 and wraps round to bit 15.
  for (uint64_t m : {0x1ull, 0xFFull, 0x01010101ull, 0xF0000000ull, 0x7FFFFFFFull, 0xFFF0FFFFull}) {
    const std::string v = "#" + std::to_string(m);
    batch.add("and w1, w2, " + v, word_of([&](ColdBuf& b) { emit_and_w_imm(b, 1, 2, m); }));
    // With an immediate, ORR and AND write register 31 as the stack pointer, while a source of 31
    // is the zero register, as in the EOR line. That split is why emit_mov_w_imm32 may use ORR
    // from wzr but not with destination 31.
    batch.add("orr wsp, w2, " + v, word_of([&](ColdBuf& b) { emit_orr_w_imm(b, 31, 2, m); }));
    batch.add("eor w1, wzr, " + v, word_of([&](ColdBuf& b) { emit_eor_w_imm(b, 1, 31, m); }));
    batch.add("tst w5, " + v, word_of([&](ColdBuf& b) { emit_tst_w_imm(b, 5, m); }));
  }
  for (uint64_t m : {0x1ull, 0xFFFFFFFF000000FFull, 0x5555555555555555ull, 0x7FFFFFFFFFFFFFFFull}) {
    const std::string v = "#" + std::to_string(m);
    batch.add("and x1, x2, " + v, word_of([&](ColdBuf& b) { emit_and_x_imm(b, 1, 2, m); }));
    batch.add("orr sp, x2, " + v, word_of([&](ColdBuf& b) { emit_orr_x_imm(b, 31, 2, m); }));
  }
  for (uint32_t shift : {0u, 16u}) {
    for (uint64_t imm : {0ull, 0xFFFFull}) {
      batch.add("movz w3, #" + n(imm) + ", lsl #" + n(shift), word_of([&](ColdBuf& b) { emit_movz_w(b, 3, imm, shift); }));
    }
  }
  batch.check();
  ColdBuf b;
  // Worked by hand: 0x1000 becomes immediate 1 with the shift bit, so 0x11000000 | 1 << 22 | 1 <<
  // 10 | 2 << 5 | 1 gives 0x11400441.
  EXPECT_EQ(word_of([](ColdBuf& c) { emit_add_w_imm(c, 1, 2, 0x1000); }), 0x11400441u);
  // 0x1001 has bits in both 12-bit halves, so neither shift can hold it, and 0x1000000 lies above
  // the top value 0xFFF000.
  EXPECT_DEATH(emit_add_w_imm(b, 1, 2, 0x1001), "add/sub immediate out of range: 0x1001");
  EXPECT_DEATH(emit_cmp_w_imm(b, 1, 0x1000000), "add/sub immediate out of range: 0x1000000");
  EXPECT_DEATH(emit_add_w_shifted(b, 1, 2, 3, A64Shift::Ror, 0), "invalid add/sub shift Ror #0");
  EXPECT_DEATH(emit_sub_w_shifted(b, 1, 2, 3, A64Shift::Lsl, 32), "invalid add/sub shift Lsl #32");
  EXPECT_DEATH(emit_orr_w_shifted(b, 1, 2, 3, A64Shift::Lsl, 32), "logical shift out of range: #32");
  // 5 is binary 101, two separate ones and not a rotated run at any element size. Zero has no
  // encoding either, as the next case shows. The parentheses are escaped because the expected text
  // is a regular expression.
  EXPECT_DEATH(emit_and_w_imm(b, 1, 2, 5), "unencodable logical immediate: 0x5 \\(sf=0\\)");
  EXPECT_DEATH(emit_and_x_imm(b, 1, 2, 0), "unencodable logical immediate: 0x0 \\(sf=1\\)");
  EXPECT_DEATH(emit_movz_w(b, 1, 0x10000, 0), "move-wide imm16 out of range: 0x10000");
  EXPECT_DEATH(emit_movz_w(b, 1, 1, 32), "move-wide shift out of range: 32");
}

TEST(EmitOpsPlainForms, MatchLlvmMc) {
  a64_mc::Batch batch;
  for (uint32_t d : {0u, 17u, 30u}) {
    // The three numbers differ for each d, so swapped fields would show up, and the modulus keeps
    // n and m away from 31: d = 30 gives n = 4 and m = 10.
    const uint32_t nn = (d + 5) % 31, m = (d + 11) % 31;
    const std::string D = n(d), N = n(nn), M = n(m);
    batch.add("add w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_add_w(b, d, nn, m); }));
    batch.add("sub w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_sub_w(b, d, nn, m); }));
    batch.add("and w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_and_w(b, d, nn, m); }));
    batch.add("bic w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_bic_w(b, d, nn, m); }));
    batch.add("orr w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_orr_w(b, d, nn, m); }));
    batch.add("eor w" + D + ", w" + N + ", w" + M, word_of([&](ColdBuf& b) { emit_eor_w(b, d, nn, m); }));
    batch.add("mov w" + D + ", w" + M, word_of([&](ColdBuf& b) { emit_mov_w(b, d, m); }));
    batch.add("mvn w" + D + ", w" + M, word_of([&](ColdBuf& b) { emit_mvn_w(b, d, m); }));
    batch.add("neg w" + D + ", w" + M, word_of([&](ColdBuf& b) { emit_neg_w(b, d, m); }));
    batch.add("add x" + D + ", x" + N + ", w" + M + ", uxtw", word_of([&](ColdBuf& b) { emit_add_x_uxtw(b, d, nn, m); }));
    batch.add("add x" + D + ", x" + N + ", x11, lsl #5", word_of([&](ColdBuf& b) { emit_add_x_lsl(b, d, nn, 11, 5); }));
    batch.add("fmov s" + D + ", s" + N, word_of([&](ColdBuf& b) { emit_fmov_s(b, d, nn); }));
    batch.add("fmov s" + D + ", w" + N, word_of([&](ColdBuf& b) { emit_fmov_s_from_w(b, d, nn); }));
    batch.add("fmov w" + D + ", s" + N, word_of([&](ColdBuf& b) { emit_fmov_w_from_s(b, d, nn); }));
    for (uint32_t sh : {0u, 1u, 16u, 31u}) {
      const std::string S = n(sh);
      batch.add("asr w" + D + ", w" + N + ", #" + S, word_of([&](ColdBuf& b) { emit_asr_w_imm(b, d, nn, sh); }));
      batch.add("lsr w" + D + ", w" + N + ", #" + S, word_of([&](ColdBuf& b) { emit_lsr_w_imm(b, d, nn, sh); }));
      // The expected text spells out the UBFM operands so that the two computed fields are checked
      // directly: a shift of 1 must give #31, #30 and a shift of 16 must give #16, #15.
      batch.add("ubfm w" + D + ", w" + N + ", #" + n((32 - sh) & 31) + ", #" + n(31 - sh),
                word_of([&](ColdBuf& b) { emit_lsl_w_imm(b, d, nn, sh); }));
      batch.add("ror w" + D + ", w" + N + ", #" + S, word_of([&](ColdBuf& b) { emit_ror_w_imm(b, d, nn, sh); }));
    }
    for (uint32_t imm : {0u, 0x1234u, 0xFFFFu}) {
      batch.add("movz w" + D + ", #" + n(imm), word_of([&](ColdBuf& b) { emit_movz_w_imm16(b, d, imm); }));
    }
    // imm8 0x70 is 1.0, 0x00 is 2.0, 0xF0 is -1.0.
    for (const auto& [imm8, text] :
         {std::pair{0x70u, "1.0"}, {0x00u, "2.0"}, {0xF0u, "-1.0"}, {0x0Fu, "3.875"}, {0x1Fu, "7.75"}}) {
      // The lambda captures this plain copy, as not every compiler accepts the capture of a
      // structured binding. In the list, 0x0F keeps the exponent of 2.0 and adds a fraction of
      // 15/16, so 2 * 1.9375 = 3.875.
      const uint32_t i8 = imm8;
      batch.add("fmov s" + D + ", #" + text, word_of([&](ColdBuf& b) { emit_fmov_s_imm(b, d, i8); }));
    }
  }
  // The moves between the files at their register edges: 31 is the zero register.
  for (const auto& [rd, rn] : {std::pair{0u, 31u}, {31u, 0u}, {31u, 31u}}) {
    const uint32_t d = rd, nn = rn;
    batch.add("fmov " + reg('w', d) + ", s" + n(nn), word_of([&](ColdBuf& b) { emit_fmov_w_from_s(b, d, nn); }));
    batch.add("fmov s" + n(d) + ", " + reg('w', nn), word_of([&](ColdBuf& b) { emit_fmov_s_from_w(b, d, nn); }));
  }
  batch.add("mov x29, sp", word_of([](ColdBuf& b) { emit_mov_fp_sp(b); }));
  batch.add("ret", word_of([](ColdBuf& b) { emit_ret(b); }));
  batch.add("dmb ish", word_of([](ColdBuf& b) { emit_dmb_ish(b); }));
  batch.add("ldur x3, [x22, #-32]", word_of([](ColdBuf& b) { emit_load_write_gen_x3(b); }));
  batch.add("mrs x24, nzcv", word_of([](ColdBuf& b) { emit_save_nzcv(b); }));
  // The constant is added directly because emit_asr_x9_16 accepts only an EmitSink and cannot
  // write into the ColdBuf that word_of supplies.
  batch.add("asr x9, x9, #16", kAsrX9By16);
  batch.check();
  // LSL #0 is a plain move (UBFM #0, #31); LSL #31 is UBFM #1, #0.
  EXPECT_EQ(word_of([](ColdBuf& b) { emit_lsl_w_imm(b, 1, 2, 0); }) >> 10 & 0xFFF, 31u);
  // The shift binds tighter than the mask, so the expression takes bits 21-10: immr in the upper
  // six and imms in the lower six. Here immr is 1 and imms is 0, hence 1 << 6.
  EXPECT_EQ(word_of([](ColdBuf& b) { emit_lsl_w_imm(b, 1, 2, 31); }) >> 10 & 0xFFF, 1u << 6);
  EXPECT_EQ(word_of([](ColdBuf& b) { emit_save_nzcv(b); }), 0xD53B4218u);
}

// The rule that picks the words for a constant, by its shape.
TEST(EmitMovWImm32, PicksTheShortestRule) {
  struct Case {
    uint32_t rd, value;
    std::vector<uint32_t> words;
  };
  // The order of the rules shows where they overlap: 0xFFFF is also a valid ORR mask but must come
  // out as MOVZ. MOVN holds the inverted half, so 0xFFFF1234 carries 0xEDCB.
  const Case cases[] = {
      {3, 0, {0x2A1F03E3}},                            // MOV W3, WZR
      {3, 0x1234, {0x52800000 | 0x1234 << 5 | 3}},     // MOVZ
      {3, 0xFFFF, {0x52800000 | 0xFFFF << 5 | 3}},     // MOVZ
      {3, 0x12340000, {0x52A00000 | 0x1234 << 5 | 3}}, // MOVZ, LSL #16
      {3, 0xFFFF1234, {0x12800000 | 0xEDCB << 5 | 3}}, // MOVN
      {3, 0x1234FFFF, {0x12A00000 | 0xEDCB << 5 | 3}}, // MOVN, LSL #16
      {3, 0xFFFFFFFF, {0x12800003}},                   // MOVN W3, #0
      {3, 0x01010101, {0x3200C3E3}},                   // ORR W3, WZR, #0x01010101
      {31, 0x01010101, {0x52802020 | 31, 0x72A02020 | 31}},  // no ORR into WSP
      {3, 0x12345678, {0x528ACF03, 0x72A24683}},       // MOVZ + MOVK
  };
  a64_mc::Batch batch;
  for (const Case& c : cases) {
    // Comparing whole vectors checks the number of words too, so a constant that fits one
    // instruction fails here if it takes two.
    EXPECT_EQ(words_of([&](ColdBuf& b) { emit_mov_w_imm32(b, c.rd, c.value); }), c.words) << std::hex << c.value;
  }
  batch.add("orr w3, wzr, #0x01010101", 0x3200C3E3);
  batch.add("movz w3, #0x5678", 0x528ACF03);
  batch.add("movk w3, #0x1234, lsl #16", 0x72A24683);
  batch.add("movz wzr, #0x0101", 0x52802020 | 31);
  batch.add("movk wzr, #0x0101, lsl #16", 0x72A02020 | 31);
  batch.check();
}

TEST(SpillGuestRegs, PairsOnlyConsecutiveGuestRegisters) {
  a64_mc::Batch batch;
  // Guest 0 and 1 are neighbours and share one STP at offset 0. Guest 3 does not follow 1, so it
  // gets its own STR at 4 * 3 = 12.
  const std::pair<uint8_t, uint8_t> a[] = {{0, 5}, {1, 6}, {3, 7}};
  auto w = words_of([&](ColdBuf& b) { spill_guest_regs(b, a, false); });
  ASSERT_EQ(w.size(), 2u);
  batch.add("stp w5, w6, [x21]", w[0]);
  batch.add("str w7, [x21, #12]", w[1]);
  // The list is walked as given and never sorted: guest 1 followed by 0 is not a rising pair, so
  // two single loads result.
  const std::pair<uint8_t, uint8_t> b2[] = {{1, 5}, {0, 6}};
  w = words_of([&](ColdBuf& b) { spill_guest_regs(b, b2, true); });
  ASSERT_EQ(w.size(), 2u);
  batch.add("ldr w5, [x21, #4]", w[0]);
  batch.add("ldr w6, [x21]", w[1]);
  // Pairing is greedy from the left, so 1 and 2 take the LDP and 3 is left alone. The host numbers
  // play no part in the choice.
  const std::pair<uint8_t, uint8_t> c[] = {{1, 9}, {2, 10}, {3, 11}, {14, 12}};
  w = words_of([&](ColdBuf& b) { spill_guest_regs(b, c, true); });
  ASSERT_EQ(w.size(), 3u);
  batch.add("ldp w9, w10, [x21, #4]", w[0]);
  batch.add("ldr w11, [x21, #12]", w[1]);
  batch.add("ldr w12, [x21, #56]", w[2]);
  const std::pair<uint8_t, uint8_t> s1[] = {{31, 8}};
  w = words_of([&](ColdBuf& b) { spill_guest_sregs(b, s1, false); });
  ASSERT_EQ(w.size(), 1u);
  batch.add("str s8, [x23, #200]", w[0]);
  // Guest S44 sits at 76 + 4 * 44 = 252, the highest offset an S pair can encode. S31 followed by
  // S0 does not pair, and S30 starts at 76 + 120 = 196.
  const std::pair<uint8_t, uint8_t> s2[] = {{30, 8}, {31, 9}, {0, 16}, {1, 17}, {44, 1}, {45, 2}};
  w = words_of([&](ColdBuf& b) { spill_guest_sregs(b, s2, true); });
  ASSERT_EQ(w.size(), 3u);
  batch.add("ldp s8, s9, [x23, #196]", w[0]);
  batch.add("ldp s16, s17, [x23, #76]", w[1]);
  batch.add("ldp s1, s2, [x23, #252]", w[2]);
  // Guest 255 is followed by 0 (byte arithmetic), but the pair offset 1020 is out of range.
  batch.check();
  ColdBuf b;
  // Pairing is decided from the guest numbers alone. Offset 4 * 64 = 256 would fit a single STR,
  // but the pair form ends at 252, so the program stops instead of falling back to two stores. The
  // S list below reaches the same limit at 76 + 4 * 45.
  const std::pair<uint8_t, uint8_t> far[] = {{64, 1}, {65, 2}};
  EXPECT_DEATH(spill_guest_regs(b, far, false), "ldp/stp offset 256 out of range");
  const std::pair<uint8_t, uint8_t> sfar[] = {{45, 1}, {46, 2}};
  EXPECT_DEATH(spill_guest_sregs(b, sfar, false), "ldp/stp offset 256 out of range");
  const std::pair<uint8_t, uint8_t> wrap[] = {{255, 1}, {0, 2}};
  EXPECT_DEATH(spill_guest_regs(b, wrap, false), "ldp/stp offset 1020 out of range");
}

TEST(GuestFlags, FixedWords) {
  a64_mc::Batch batch;
  // With N and C set, w24 is 0xA0000000 and RBIT gives 5. 5 * 0x204081 = 0xA14285, and the mask
  // leaves 0x00010001: byte 0 for N and byte 2 for C.
  const auto st = words_of([](ColdBuf& b) { store_guest_flags(b); });
  const char* st_text[] = {"rbit w11, w24", "movz w13, #0x4081", "movk w13, #0x20, lsl #16",
                           "mul w11, w11, w13", "and w11, w11, #0x01010101", "str w11, [x21, #60]"};
  ASSERT_EQ(st.size(), 6u);
  for (size_t i = 0; i < st.size(); ++i) batch.add(st_text[i], st[i]);
  // The same flags back: 0x00010001 * 0x80402010 is 0xA0502010 in 32 bits, and the mask keeps
  // 0xA0000000. The AND is needed to clear the partial products left below bit 28.
  const auto ld = words_of([](ColdBuf& b) { load_guest_flags(b); });
  const char* ld_text[] = {"ldr w11, [x21, #60]", "movz w13, #0x2010", "movk w13, #0x8040, lsl #16",
                           "mul w24, w11, w13", "and w24, w24, #0xf0000000"};
  ASSERT_EQ(ld.size(), 5u);
  for (size_t i = 0; i < ld.size(); ++i) batch.add(ld_text[i], ld[i]);
  batch.check();
  EXPECT_EQ(st[4], 0x1200C16Bu);
  EXPECT_EQ(ld[4], 0x12040F18u);
}

// ---- Far branches and builder sequences -------------------------------------------------

std::vector<uint32_t> text_words(a64_elf::A64ObjectBuilder&& b) {
  // The builder is consumed here, so anything a test wants to ask it, such as label offsets, has
  // to be read before this call. If the unit fails to build, the error is reported and an empty
  // list comes back.
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << (unit.ok() ? "" : unit.error());
  std::vector<uint32_t> w;
  if (!unit.ok()) return w;
  const auto& d = unit->sections[0].data;
  // Assembles little-endian words. The top byte is widened to unsigned first because a byte of
  // 0x80 or more shifted by 24 would reach the sign bit of int.
  for (size_t i = 0; i + 4 <= d.size(); i += 4) w.push_back(d[i] | d[i + 1] << 8 | d[i + 2] << 16 | uint32_t{d[i + 3]} << 24);
  return w;
}

// Indexed by the condition number of the encoding. For 0 to 13 flipping bit 0 gives the opposite
// condition, for example 10 (ge) and 11 (lt), which the far-branch test uses to build its expected
// text.
const char* const kCondNames[16] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                    "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

TEST(FarBranches, NearFormIsOneRecordAndFarFormSkipsOverAB) {
  a64_elf::A64ObjectBuilder b;
  const auto target = b.new_label();
  ColdBuf s;
  s.push({ColdKind::BindLabel, target.index});  // backwards, so no B lands on the next word
  std::vector<std::string> theirs = {"T:"};
  for (uint32_t cond = 0; cond < 16; ++cond) {
    const size_t before = s.size();
    emit_branch_cond_far(s, b, true, cond, target);
    ASSERT_EQ(s.size(), before + 1);
    theirs.push_back(std::string("b.") + kCondNames[cond] + " T");
  }
  for (uint32_t cond = 0; cond < 14; ++cond) {
    const size_t labels = b.label_count();
    emit_branch_cond_far(s, b, false, cond, target);
    EXPECT_EQ(b.label_count(), labels + 1);  // created at the call, not at lowering
    // The expected far form jumps over the B on the opposite condition. 1f refers to the next
    // label named 1, so the same number can be reused for each branch.
    theirs.push_back(std::string("b.") + kCondNames[cond ^ 1] + " 1f");
    theirs.push_back("b T");
    theirs.push_back("1:");
  }
  for (uint32_t sf : {0u, 1u}) {
    const std::string r = (sf ? "x" : "w") + std::string("7");
    emit_cbz_far(s, b, true, sf, 7, target);
    emit_cbnz_far(s, b, true, sf, 7, target);
    emit_cbz_far(s, b, false, sf, 7, target);
    emit_cbnz_far(s, b, false, sf, 7, target);
    // The expected lines must follow the order of the four calls above: near cbz, near cbnz, then
    // the far cbz and far cbnz, whose short branches are inverted.
    for (const char* t : {"cbz ", "cbnz "}) theirs.push_back(t + r + ", T");
    for (const char* t : {"cbnz ", "cbz "}) {
      theirs.push_back(t + r + ", 1f");
      theirs.push_back("b T");
      theirs.push_back("1:");
    }
  }
  // The last far branch binds its skip label at the end of the stream, so this word gives the
  // label an instruction to land on.
  s.emit_word(kRet);
  theirs.push_back("ret");
  // The inverted short branch of the far CBZ is a CBNZ with the same sf and rt.
  const ColdOp* far_cbz = &s.ops()[1 + 16 + 14 * 3 + 2];
  // The index skips the bound label, 16 near branches, 14 far ones of three records each and the
  // two near compare branches: 1 + 16 + 42 + 2 = 61.
  EXPECT_EQ(far_cbz->kind, ColdKind::CbnzLabel);
  EXPECT_EQ(far_cbz->a, 0u);
  EXPECT_EQ(far_cbz->b & 0xFFFFFFFF, 7u);
  // The records name labels created in this builder, so they have to be flushed into the same one,
  // and before text_words consumes it.
  s.flush_into(b);
  const auto ours = text_words(std::move(b));
  const auto want = a64_mc::assemble_text_section(theirs);
  ASSERT_EQ(ours.size(), want.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i]) << "word " << i;
}

TEST(FarBranchesDeathTest, FarBranchOnAlwaysOrNeverStops) {
  a64_elf::A64ObjectBuilder b;
  const auto target = b.new_label();
  ColdBuf s;
  // The near form accepts conditions 14 and 15, as the loop in the test above shows; only the far
  // form, which needs an inverse, refuses them.
  EXPECT_DEATH(emit_branch_cond_far(s, b, false, 14, target), "far conditional branch on condition 14");
  EXPECT_DEATH(emit_branch_cond_far(s, b, false, 15, target), "far conditional branch on condition 15");
}

TEST(StackSlotAccess, StoresTheFrameWordAndPassesItsAddress) {
  struct Case {
    uint32_t slot;
    bool in_slot;
    uint32_t word_slot, rd;
    std::vector<std::string> text;
  };
  // When the frame word comes from a slot, rd first carries the loaded word to the store and is
  // then overwritten with the address, so no other register is touched. 32760 is the highest
  // offset the load can encode.
  const Case cases[] = {
      {16, false, 0, 0, {"str x23, [sp, #16]", "add x0, sp, #16"}},
      {4096, true, 8, 1, {"ldr x1, [sp, #8]", "str x1, [sp, #4096]", "add x1, sp, #1, lsl #12"}},
      {4088, true, 32760, 0, {"ldr x0, [sp, #32760]", "str x0, [sp, #4088]", "add x0, sp, #4088"}},
  };
  for (const Case& c : cases) {
    a64_elf::A64ObjectBuilder b;
    emit_stack_slot_access(b, c.slot, c.in_slot, c.word_slot, c.rd);
    EXPECT_EQ(text_words(std::move(b)), a64_mc::assemble(c.text)) << c.text[0];
  }
  a64_elf::A64ObjectBuilder b;
  EXPECT_DEATH(emit_stack_slot_access(b, 12, false, 0, 0), "unsigned load/store offset 12 unaligned for scale 3");
  EXPECT_DEATH(emit_stack_slot_access(b, 16, true, 32768, 0), "unsigned load/store offset 32768 out of range");
  // The store could encode 4104, but the ADD that forms the address cannot. Above 4095 the frame
  // slot must therefore be a multiple of 4096, like the 4096 case above.
  EXPECT_DEATH(emit_stack_slot_access(b, 4104, false, 0, 0), "add/sub immediate out of range: 0x1008");
}

TEST(BumpWriteGeneration, AddsStampsAndBindsAfterTheWords) {
  struct Case {
    bool via_region;
    uint32_t delta;
    std::vector<std::string> text;
  };
  // The delta has to fit an ADD immediate: up to 4095 directly, or a multiple of 4096 such as
  // 0x3000, which becomes #3, lsl #12. Register x10 is overwritten along the way.
  const Case cases[] = {
      {true, 1, {"ldur x10, [x22, #-32]", "add x10, x10, #1", "stur x10, [x22, #-32]", "str x10, [x7, #16]"}},
      {false, 0x3000, {"ldr x10, [x5, #56]", "add x10, x10, #3, lsl #12", "str x10, [x5, #56]", "str x10, [x7, #16]"}},
      {true, 4095, {"ldur x10, [x22, #-32]", "add x10, x10, #4095", "stur x10, [x22, #-32]", "str x10, [x7, #16]"}},
  };
  for (const Case& c : cases) {
    a64_elf::A64ObjectBuilder b;
    const auto label = b.new_label();
    emit_bump_write_generation_and_bind(b, c.via_region, c.delta, label);
    EXPECT_TRUE(b.label(label).bound);
    // Four words of 4 bytes, so a branch to the label lands after the stamp store. The label is
    // inspected before text_words consumes the builder.
    EXPECT_EQ(b.label(label).offset, 16u);
    EXPECT_EQ(text_words(std::move(b)), a64_mc::assemble(c.text));
  }
  a64_elf::A64ObjectBuilder b;
  EXPECT_DEATH(emit_bump_write_generation_and_bind(b, true, 0x1001, b.new_label()),
               "add/sub immediate out of range: 0x1001");
}

TEST(BuilderSink, FormsAppendToTheCurrentSection) {
  a64_elf::A64ObjectBuilder b;
  emit_ldr_w_uimm(b, 9, 21, 4);
  emit_mov_w_imm32(b, 3, 0x12345678);
  store_guest_flags(b);
  const std::pair<uint8_t, uint8_t> regs[] = {{4, 1}, {5, 2}};
  spill_guest_regs(b, regs, false);
  const auto w = text_words(std::move(b));
  ColdBuf c;
  emit_ldr_w_uimm(c, 9, 21, 4);
  emit_mov_w_imm32(c, 3, 0x12345678);
  store_guest_flags(c);
  spill_guest_regs(c, regs, false);
  std::vector<uint32_t> want;
  // Taking field a alone is enough because these forms emit only instruction words. Both sinks
  // must give the same ten: one load, two for the constant, six for the flags and one STP for
  // guests 4 and 5.
  for (const ColdOp& op : c.ops()) want.push_back(op.a);
  EXPECT_EQ(w, want);
}

}  // namespace
}  // namespace arm32_to_a64::emit_ops

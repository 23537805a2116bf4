// Encoders against llvm-mc over operand sweeps that include every range boundary,
// plus the exact error texts just outside each range.
#include "a64_elf/encode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/support/a64_mc.hpp"

namespace a64_elf::encode {
namespace {

// Register names; 31 reads as the zero register or SP as the class defines.
std::string gpr(uint32_t r, bool x, bool sp31) {
  if (r == 31) return sp31 ? (x ? "sp" : "wsp") : (x ? "xzr" : "wzr");
  return (x ? "x" : "w") + std::to_string(r);
}
// Load/store base registers are 64-bit and read 31 as the stack pointer, so base(31) gives "sp"
// while a transfer register 31 gives "xzr" or "wzr".
std::string base(uint32_t r) { return gpr(r, true, true); }
// std::to_string yields a string, so the char is prepended rather than added as a number: ('q',
// 31) gives "q31".
std::string fpr(char kind, uint32_t r) { return kind + std::to_string(r); }

std::string hexs(uint64_t v) {
  // "0x", at most 16 digits and the terminator take 19 bytes, so no value is cut off.
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// A success becomes "(ok)", so a test that expects an error text shows a plain mismatch instead of
// asking a good result for its error.
std::string error_of(const Word& w) { return w.ok() ? std::string("(ok)") : w.error(); }

// The addressing suffix of a load/store with writeback mode (0/2 offset, 1 post, 3 pre).
std::string address(uint32_t rn, int64_t off, uint32_t mode) {
  const std::string o = "#" + std::to_string(off);
  if (mode == 1) return "[" + base(rn) + "], " + o;
  if (mode == 3) return "[" + base(rn) + ", " + o + "]!";
  return "[" + base(rn) + ", " + o + "]";
}

// The load/store tests read this as two transfer registers and a base; the shifted-register tests
// reuse it in order as destination, first source and second source.
struct RegTriple {
  uint32_t t, t2, n;
};
// Between them the rows put 31 in each role: second transfer register and base in the second row,
// first transfer register in the third. No row repeats a register.
constexpr RegTriple kTriples[] = {{1, 2, 3}, {29, 30, 31}, {31, 0, 5}, {17, 16, 28}};

TEST(EncLdpStp, MatchesLlvmMcAcrossBoundaries) {
  struct Form {
    uint32_t opc;
    bool v;
    char reg;  // 'w', 'x' or a SIMD&FP kind
  };
  const Form forms[] = {{0, false, 'w'}, {2, false, 'x'}, {0, true, 's'}, {1, true, 'd'}, {2, true, 'q'}};
  a64_mc::Batch batch;
  for (const Form& f : forms) {
    // For general registers opc 0 and 2 give 2 and 3; for SIMD&FP registers opc 0, 1 and 2 give 2,
    // 3 and 4. The access size is therefore 4, 8 or 16 bytes.
    const uint32_t scale = (f.opc >> (f.v ? 0 : 1)) + 2;
    const int64_t step = int64_t{1} << scale;
    for (uint32_t mode : {1u, 2u, 3u}) {
      for (bool load : {false, true}) {
        for (const RegTriple& r : kTriples) {
          // Writeback to a base that is also a transfer register is unpredictable in A64, so such
          // a row has no dependable reference from the assembler.
          if (!f.v && (mode != 2) && (r.n == r.t || r.n == r.t2)) continue;
          // The offset field is a signed 7-bit count of access sizes, so -64 and 63 are its ends.
          // For X pairs that means -512 to 504 bytes.
          for (int64_t k : {-64, -63, -1, 0, 1, 7, 62, 63}) {
            const int64_t off = k * step;
            const std::string regs =
                f.v ? fpr(f.reg, r.t) + ", " + fpr(f.reg, r.t2)
                    : gpr(r.t, f.reg == 'x', false) + ", " + gpr(r.t2, f.reg == 'x', false);
            // Loading both halves into one register is unpredictable, while storing the same
            // register twice is valid, so the skip applies to loads alone.
            if (load && r.t == r.t2) continue;
            batch.add(std::string(load ? "ldp " : "stp ") + regs + ", " + address(r.n, off, mode),
                      take(enc_ldp_stp(f.opc, f.v, mode, load, r.t, r.t2, r.n, off)));
          }
        }
      }
    }
    // Just outside the range, and off the access size.
    EXPECT_EQ(error_of(enc_ldp_stp(f.opc, f.v, 2, true, 1, 2, 3, 64 * step)),
              "ldp/stp offset " + std::to_string(64 * step) + " out of range");
    // The field is not symmetric: -64 steps still fit and -65 do not, while on the positive side
    // 64 is already too far.
    EXPECT_EQ(error_of(enc_ldp_stp(f.opc, f.v, 2, true, 1, 2, 3, -65 * step)),
              "ldp/stp offset " + std::to_string(-65 * step) + " out of range");
    // One step plus 2 is inside the range but never a multiple of the step (6, 10 or 18 bytes), so
    // the alignment text must appear. Pre-index store is used here to show that the check does not
    // depend on mode or direction.
    EXPECT_EQ(error_of(enc_ldp_stp(f.opc, f.v, 3, false, 1, 2, 3, step + 2)),
              "ldp/stp offset " + std::to_string(step + 2) + " unaligned for scale " + std::to_string(scale));
  }
  batch.check();
}

TEST(EncLdpStp, WorkedExamples) {
  // The offset field starts at bit 15: 252 / 4 is 63, the largest positive value, and on the next
  // line -256 / 4 is -64, which is 0x40 in seven bits.
  EXPECT_EQ((take(enc_ldp_stp(0, false, 2, false, 1, 2, 3, 252)) >> 15) & 0x7F, 63u);
  EXPECT_EQ((take(enc_ldp_stp(0, false, 2, false, 1, 2, 3, -256)) >> 15) & 0x7F, 0x40u);
  EXPECT_EQ(error_of(enc_ldp_stp(0, false, 2, false, 1, 2, 3, 256)), "ldp/stp offset 256 out of range");
  EXPECT_EQ(error_of(enc_ldp_stp(0, false, 2, false, 1, 2, 3, 6)), "ldp/stp offset 6 unaligned for scale 2");
  // Q pairs: every multiple of 16 from -1024 to 1008, nothing beyond.
  for (int64_t off = -1024; off <= 1008; off += 16) EXPECT_TRUE(enc_ldp_stp(2, true, 2, true, 0, 1, 2, off).ok());
  EXPECT_EQ(error_of(enc_ldp_stp(2, true, 2, true, 0, 1, 2, 1024)), "ldp/stp offset 1024 out of range");
  // An offset of 8 would suit a D pair, but Q pairs count in units of 16.
  EXPECT_EQ(error_of(enc_ldp_stp(2, true, 2, true, 0, 1, 2, 8)), "ldp/stp offset 8 unaligned for scale 4");
}

// (size, v, opc) combinations that name an allocated load or store.
struct LdstForm {
  // Gives log2 of the access size, except that size 0 with v and opc 2 or 3 means a 16-byte Q
  // access.
  uint32_t size;
  bool v;
  uint32_t opc;
  const char* mnemonic;  // the register form follows from reg
  char reg;
};
// In the sign-extending rows opc 2 extends to X and opc 3 to W, which is why the same mnemonic
// appears with both register kinds. A new row must name an allocated combination, because the
// sweeps assemble each one.
constexpr LdstForm kLdstForms[] = {
    {0, false, 0, "strb", 'w'},  {0, false, 1, "ldrb", 'w'},  {0, false, 2, "ldrsb", 'x'},
    {0, false, 3, "ldrsb", 'w'}, {1, false, 0, "strh", 'w'},  {1, false, 1, "ldrh", 'w'},
    {1, false, 2, "ldrsh", 'x'}, {1, false, 3, "ldrsh", 'w'}, {2, false, 0, "str", 'w'},
    {2, false, 1, "ldr", 'w'},   {2, false, 2, "ldrsw", 'x'}, {3, false, 0, "str", 'x'},
    {3, false, 1, "ldr", 'x'},   {0, true, 0, "str", 'b'},    {0, true, 1, "ldr", 'b'},
    {0, true, 2, "str", 'q'},    {0, true, 3, "ldr", 'q'},    {1, true, 0, "str", 'h'},
    {1, true, 1, "ldr", 'h'},    {2, true, 0, "str", 's'},    {2, true, 1, "ldr", 's'},
    {3, true, 0, "str", 'd'},    {3, true, 1, "ldr", 'd'},
};

// Register 31 is the zero register here, never SP, because it is the value being moved and not the
// base.
std::string ldst_reg(const LdstForm& f, uint32_t r) {
  return f.v ? fpr(f.reg, r) : gpr(r, f.reg == 'x', false);
}

TEST(EncLdstUimm, MatchesLlvmMcAcrossBoundaries) {
  a64_mc::Batch batch;
  for (const LdstForm& f : kLdstForms) {
    // Q accesses carry size 0 but scale by 16. For the other forms the size is the scale, so size
    // 3 gives steps of 8 bytes.
    const uint32_t scale = (f.v && f.size == 0 && (f.opc & 2)) ? 4 : f.size;
    const int64_t step = int64_t{1} << scale;
    for (const RegTriple& r : kTriples) {
      // The field is an unsigned 12-bit count of steps: 4095 is its maximum and 2048 sets its top
      // bit alone. X registers thus reach 32760 bytes.
      for (int64_t k : {0, 1, 2, 100, 2048, 4094, 4095}) {
        batch.add(std::string(f.mnemonic) + " " + ldst_reg(f, r.t) + ", " + address(r.n, k * step, 2),
                  take(enc_ldst_uimm(f.size, f.v, f.opc, r.t, r.n, k * step)));
      }
    }
    const std::string tail = " unaligned for scale " + std::to_string(scale);
    EXPECT_EQ(error_of(enc_ldst_uimm(f.size, f.v, f.opc, 1, 2, 4096 * step)),
              "unsigned load/store offset " + std::to_string(4096 * step) + " out of range");
    // A negative offset gets the alignment text even when it is a multiple of the step, so -8 for
    // an X register reads as unaligned for scale 3.
    EXPECT_EQ(error_of(enc_ldst_uimm(f.size, f.v, f.opc, 1, 2, -step)),
              "unsigned load/store offset " + std::to_string(-step) + tail);
    EXPECT_EQ(error_of(enc_ldst_uimm(f.size, f.v, f.opc, 1, 2, -1)), "unsigned load/store offset -1" + tail);
    // Byte accesses have no misaligned offset: with a step of 1, step / 2 is 0 and the sum would
    // be the valid offset 1.
    if (scale > 0) {
      EXPECT_EQ(error_of(enc_ldst_uimm(f.size, f.v, f.opc, 1, 2, step + step / 2)),
                "unsigned load/store offset " + std::to_string(step + step / 2) + tail);
    }
  }
  batch.check();
}

TEST(EncLdstUimm, WorkedExamples) {
  EXPECT_EQ((take(enc_ldst_uimm(3, false, 1, 0, 1, 32760)) >> 10) & 0xFFF, 4095u);
  EXPECT_EQ(error_of(enc_ldst_uimm(3, false, 1, 0, 1, 32768)), "unsigned load/store offset 32768 out of range");
  EXPECT_EQ(error_of(enc_ldst_uimm(3, false, 1, 0, 1, -8)), "unsigned load/store offset -8 unaligned for scale 3");
  // Size 0 with v and opc 3 is LDR Q, so 8 is half a step. The next line takes the largest offset,
  // 4095 * 16 = 65520.
  EXPECT_EQ(error_of(enc_ldst_uimm(0, true, 3, 0, 1, 8)), "unsigned load/store offset 8 unaligned for scale 4");
  EXPECT_TRUE(enc_ldst_uimm(0, true, 3, 0, 1, 65520).ok());
}

TEST(EncMoveWide, MatchesLlvmMcAcrossShiftsAndValues) {
  // opc 1 names no move-wide instruction; its null slot keeps the table indexed by opc, and the
  // loop below leaves that value out.
  const char* names[] = {"movn", nullptr, "movz", "movk"};
  a64_mc::Batch batch;
  for (uint32_t sf : {0u, 1u}) {
    for (uint32_t opc : {0u, 2u, 3u}) {
      // A W register has two 16-bit halves to fill and an X register four, so shifts run to 16 or
      // to 48.
      for (uint32_t shift = 0; shift < (sf ? 64u : 32u); shift += 16) {
        for (uint64_t imm : {0x0ull, 0x1ull, 0x1234ull, 0x8000ull, 0xFFFFull}) {
          for (uint32_t rd : {0u, 17u, 31u}) {
            batch.add(std::string(names[opc]) + " " + gpr(rd, sf, false) + ", #" + hexs(imm) +
                          ", lsl #" + std::to_string(shift),
                      take(enc_move_wide(sf, opc, rd, imm, shift)));
          }
        }
      }
    }
  }
  batch.check();
  EXPECT_EQ(error_of(enc_move_wide(0, 2, 1, 0x10000, 0)), "move-wide imm16 out of range: 0x10000");
  // Both operands are bad here, which pins the order of the checks: the immediate is reported
  // before the shift.
  EXPECT_EQ(error_of(enc_move_wide(0, 2, 1, 0x10000, 8)), "move-wide imm16 out of range: 0x10000");
  EXPECT_EQ(error_of(enc_move_wide(0, 2, 1, 1, 32)), "move-wide shift out of range: 32");
  EXPECT_EQ(error_of(enc_move_wide(1, 2, 1, 1, 64)), "move-wide shift out of range: 64");
  // A shift of 8 is inside the register width but is not a multiple of 16, and it gets the same
  // text as one that is too large.
  EXPECT_EQ(error_of(enc_move_wide(1, 2, 1, 1, 8)), "move-wide shift out of range: 8");
  EXPECT_TRUE(enc_move_wide(1, 3, 1, 0xFFFF, 48).ok());
}

TEST(EncLdstSimm9, MatchesLlvmMcAcrossBoundaries) {
  a64_mc::Batch batch;
  for (const LdstForm& f : kLdstForms) {
    for (uint32_t mode : {0u, 1u, 3u}) {
      std::string m = f.mnemonic;
      // Replaces the first r alone, so "ldrsb" becomes "ldursb". The writeback modes keep the
      // plain mnemonic, since the address syntax already tells them apart.
      if (mode == 0) m.replace(m.find("r"), 1, "ur");  // ldr -> ldur, strb -> sturb
      for (const RegTriple& r : kTriples) {
        // With number 31 the transfer register is the zero register and the base is SP, so the two
        // do not clash and the case stays in.
        if (mode != 0 && !f.v && r.n == r.t && r.n != 31) continue;
        // These offsets are signed 9-bit byte counts without scaling, so odd values such as -17
        // are valid for every access size.
        for (int64_t off : {-256, -255, -17, -1, 0, 1, 128, 254, 255}) {
          batch.add(m + " " + ldst_reg(f, r.t) + ", " + address(r.n, off, mode),
                    take(enc_ldst_simm9(f.size, f.v, f.opc, mode, r.t, r.n, off)));
        }
      }
    }
  }
  batch.check();
  EXPECT_EQ(error_of(enc_ldst_simm9(3, false, 1, 0, 1, 2, 256)), "ldst simm9 out of range: 256");
  EXPECT_EQ(error_of(enc_ldst_simm9(3, false, 1, 3, 1, 2, -257)), "ldst simm9 out of range: -257");
}

TEST(EncAddSubImm, MatchesLlvmMcAcrossBoundaries) {
  const char* names[2][2] = {{"add", "adds"}, {"sub", "subs"}};
  a64_mc::Batch batch;
  for (uint32_t sf : {0u, 1u}) {
    for (uint32_t op : {0u, 1u}) {
      for (uint32_t s : {0u, 1u}) {
        for (const RegTriple& r : kTriples) {
          // Destination 31 is SP in the plain forms and the zero register in the flag-setting
          // ones; source 31 is SP in both.
          const std::string head = std::string(names[op][s]) + " " + gpr(r.t, sf, s == 0) + ", " +
                                   gpr(r.n, sf, true) + ", #";
          // The last three values have their low 12 bits clear and must switch to LSL #12 unasked;
          // 0x5000, for instance, is written as 5, lsl #12.
          for (uint64_t imm : {0ull, 1ull, 0x7FFull, 4095ull, 4096ull, 0x5000ull, 0xFFF000ull}) {
            const std::string text =
                imm < 4096 ? std::to_string(imm) : std::to_string(imm >> 12) + ", lsl #12";
            batch.add(head + text, take(enc_add_sub_imm(sf, op, s, r.t, r.n, imm, false)));
          }
          // With lsl12 set the value goes into the field as it stands, and the shift bit must stay
          // set even when the immediate is 0.
          for (uint64_t imm : {0ull, 1ull, 4095ull}) {
            batch.add(head + std::to_string(imm) + ", lsl #12",
                      take(enc_add_sub_imm(sf, op, s, r.t, r.n, imm, true)));
          }
        }
      }
    }
  }
  batch.check();
}

TEST(EncAddSubImm, RangeEdges) {
  EXPECT_EQ(take(enc_add_sub_imm(0, 0, 0, 1, 2, 4095, false)) & (1u << 22), 0u);
  // Bit 22 selects LSL #12, so 4096 is stored as 1 with that bit set. 4095 on the line before is
  // the last value that does without it.
  EXPECT_EQ(take(enc_add_sub_imm(0, 0, 0, 1, 2, 4096, false)), 0x11000000u | 1u << 22 | 1u << 10 | 2u << 5 | 1u);
  EXPECT_EQ((take(enc_add_sub_imm(0, 0, 0, 1, 2, 0xFFF000, false)) >> 10) & 0xFFF, 0xFFFu);
  EXPECT_EQ(error_of(enc_add_sub_imm(0, 0, 0, 1, 2, 4097, false)), "add/sub immediate out of range: 0x1001");
  EXPECT_EQ(error_of(enc_add_sub_imm(1, 1, 0, 1, 2, 0x1000000, false)),
            "add/sub immediate out of range: 0x1000000");
  // The immediate counts as already shifted here, so 4096 overflows the 12-bit field although the
  // same number passes with lsl12 false.
  EXPECT_EQ(error_of(enc_add_sub_imm(0, 0, 0, 1, 2, 4096, true)), "add/sub immediate out of range: 0x1000");
}

// The architecture's expansion of (N, immr, imms) to a value of the width.
std::optional<uint64_t> decode_bit_masks(uint32_t n, uint32_t immr, uint32_t imms, bool is64) {
  // The highest set bit of N:NOT(imms) gives log2 of the element size. For (0, 4, 3) the value is
  // 0x3C, so elements have 32 bits; four ones rotated right by 4 give 0xF0000000.
  const uint32_t combined = (n << 6) | (~imms & 0x3F);
  // N 0 with imms 63 leaves no bit set, and __builtin_clz is undefined for 0.
  if (combined == 0) return std::nullopt;
  const int len = 31 - __builtin_clz(combined);
  if (len < 1 || (!is64 && n)) return std::nullopt;
  const uint32_t esize = 1u << len;
  const uint32_t levels = esize - 1;
  const uint32_t s = imms & levels;
  const uint32_t r = immr & levels;
  // An element of all ones is reserved. Leaving here also keeps the shift by s + 1 below 64.
  if (s == levels) return std::nullopt;
  uint64_t elem = (uint64_t{1} << (s + 1)) - 1;
  // Without the test on r, a 64-bit element would be shifted left by 64, which is undefined. The
  // mask drops bits that the rotation pushes above a shorter element.
  if (r) elem = ((elem >> r) | (elem << (esize - r))) & (esize == 64 ? ~0ull : (1ull << esize) - 1);
  uint64_t v = 0;
  const uint32_t width = is64 ? 64 : 32;
  for (uint32_t i = 0; i < width; i += esize) v |= elem << i;
  return v;
}

TEST(EncodeLogicalImm, EveryBitmaskRoundTripsToItsCanonicalFields) {
  for (bool is64 : {false, true}) {
    std::set<uint64_t> valid;
    for (uint32_t n = 0; n <= (is64 ? 1u : 0u); ++n) {
      for (uint32_t imms = 0; imms < 64; ++imms) {
        for (uint32_t immr = 0; immr < 64; ++immr) {
          const auto value = decode_bit_masks(n, immr, imms, is64);
          if (!value) continue;
          const uint32_t esize = n ? 64 : 1u << (31 - __builtin_clz(~imms & 0x3F));
          if (immr >= esize) continue;  // non-canonical rotations of the same value
          valid.insert(*value);
          const auto got = encode_logical_imm(*value, is64);
          ASSERT_TRUE(got.has_value()) << hexs(*value);
          EXPECT_EQ(*got, (LogicalImm{n, immr, imms})) << hexs(*value);
        }
      }
    }
    // An element of e bits allows e - 1 run lengths and e rotations. Summing e * (e - 1) over 2 to
    // 32 gives 1302, and the 64-bit element adds 4032 to make 5334.
    EXPECT_EQ(valid.size(), is64 ? 5334u : 1302u);
    // Everything else is rejected.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
      uint64_t v = rng();
      if (i % 2) v &= v >> (rng() & 31);  // sparser patterns, closer to runs
      // The 32-bit encoder looks at the low half alone, whereas the set holds 32-bit values, so
      // the high half must be cleared before the two are compared.
      if (!is64) v &= 0xFFFFFFFF;
      EXPECT_EQ(encode_logical_imm(v, is64).has_value(), valid.count(v) == 1) << hexs(v);
    }
  }
}

TEST(EncLogicalImm, EveryBitmaskMatchesLlvmMc) {
  const char* names[] = {"and", "orr", "eor", "ands"};
  a64_mc::Batch batch;
  uint32_t i = 0;
  for (uint32_t sf : {0u, 1u}) {
    for (uint32_t n = 0; n <= sf; ++n) {
      for (uint32_t imms = 0; imms < 64; ++imms) {
        for (uint32_t immr = 0; immr < 64; ++immr) {
          const auto value = decode_bit_masks(n, immr, imms, sf == 1);
          // This runs before the check for an undecodable triple, so the | 1 keeps the argument of
          // __builtin_clz nonzero when imms is 63.
          const uint32_t esize = n ? 64 : 1u << (31 - __builtin_clz((~imms & 0x3F) | 1));
          if (!value || immr >= esize) continue;
          // One counter steps the operation and both registers together, so they vary across the
          // values without multiplying the number of cases.
          const uint32_t opc = i % 4;
          const uint32_t rd = (i % 7 == 0) ? 31 : i % 31;
          const uint32_t rn = (i * 5) % 32;
          ++i;
          // Destination 31 is SP except for ANDS, where it is the zero register; the source reads
          // 31 as the zero register in all four.
          batch.add(std::string(names[opc]) + " " + gpr(rd, sf, opc != 3) + ", " + gpr(rn, sf, false) +
                        ", #" + hexs(*value),
                    take(enc_logical_imm(sf, opc, rd, rn, *value)));
        }
      }
    }
  }
  batch.check();
}

TEST(EncLogicalImm, WorkedExamplesAndRejections) {
  // The value repeats the byte 0x01, so the element has 8 bits and a run of one: imms is 0x30 and
  // immr 0, which puts 0xC000 into the word.
  EXPECT_EQ(take(enc_logical_imm(0, 0, 11, 11, 0x01010101)), 0x1200C16Bu);
  EXPECT_EQ(encode_logical_imm(0xF0000000, false), (LogicalImm{0, 4, 3}));
  // There are 28 ones, hence imms 27. Rotating 0x0FFFFFFF right by 12 moves twelve ones to the top
  // and gives this wrapped run.
  EXPECT_EQ(encode_logical_imm(0xFFF0FFFF, false), (LogicalImm{0, 12, 27}));
  EXPECT_EQ(encode_logical_imm(0xFFFFFFFF000000FF, true), (LogicalImm{1, 32, 39}));
  EXPECT_EQ(encode_logical_imm(1, true), (LogicalImm{1, 0, 0}));
  EXPECT_EQ(error_of(enc_logical_imm(0, 0, 1, 2, 0)), "unencodable logical immediate: 0x0 (sf=0)");
  EXPECT_EQ(error_of(enc_logical_imm(0, 0, 1, 2, 0xFFFFFFFF)), "unencodable logical immediate: 0xffffffff (sf=0)");
  EXPECT_EQ(error_of(enc_logical_imm(0, 0, 1, 2, 5)), "unencodable logical immediate: 0x5 (sf=0)");
  EXPECT_EQ(error_of(enc_logical_imm(1, 0, 1, 2, 0)), "unencodable logical immediate: 0x0 (sf=1)");
  EXPECT_EQ(error_of(enc_logical_imm(1, 0, 1, 2, ~0ull)), "unencodable logical immediate: 0xffffffffffffffff (sf=1)");
  // Judged by the low 32 bits with sf 0, shown whole.
  EXPECT_EQ(take(enc_logical_imm(0, 0, 11, 11, 0xABCD000001010101)), 0x1200C16Bu);
  // The low half is zero and cannot be encoded, yet the message prints all 64 bits that were
  // passed.
  EXPECT_EQ(error_of(enc_logical_imm(0, 0, 1, 2, 0x1234567800000000)),
            "unencodable logical immediate: 0x1234567800000000 (sf=0)");
}

TEST(EncAddSubShifted, MatchesLlvmMcAndRejectsRorAndWideAmounts) {
  const char* names[2][2] = {{"add", "adds"}, {"sub", "subs"}};
  const A64Shift shifts[] = {A64Shift::Lsl, A64Shift::Lsr, A64Shift::Asr};
  const char* shift_text[] = {"lsl", "lsr", "asr"};
  a64_mc::Batch batch;
  for (uint32_t sf : {0u, 1u}) {
    for (uint32_t op : {0u, 1u}) {
      for (uint32_t s : {0u, 1u}) {
        for (int k = 0; k < 3; ++k) {
          for (uint32_t amount : {0u, 1u, 17u, 31u, 63u}) {
            if (amount > 31 && !sf) continue;
            // The triple stands for destination, first source and second source here, and 31 is
            // the zero register in each of them, unlike in the immediate forms.
            for (const RegTriple& r : {RegTriple{1, 2, 3}, RegTriple{31, 30, 29}, RegTriple{4, 31, 31}}) {
              batch.add(std::string(names[op][s]) + " " + gpr(r.t, sf, false) + ", " + gpr(r.t2, sf, false) +
                            ", " + gpr(r.n, sf, false) + ", " + shift_text[k] + " #" + std::to_string(amount),
                        take(enc_add_sub_shifted(sf, op, s, r.t, r.t2, r.n, shifts[k], amount)));
            }
          }
        }
      }
    }
  }
  batch.check();
  // Ror is refused even with an amount of 0, where it would change nothing.
  EXPECT_EQ(error_of(enc_add_sub_shifted(0, 0, 0, 1, 2, 3, A64Shift::Ror, 0)), "invalid add/sub shift Ror #0");
  EXPECT_EQ(error_of(enc_add_sub_shifted(0, 0, 0, 1, 2, 3, A64Shift::Lsl, 32)), "invalid add/sub shift Lsl #32");
  EXPECT_EQ(error_of(enc_add_sub_shifted(1, 1, 1, 1, 2, 3, A64Shift::Asr, 64)), "invalid add/sub shift Asr #64");
  EXPECT_EQ(error_of(enc_add_sub_shifted(1, 0, 0, 1, 2, 3, A64Shift::Lsr, 99)), "invalid add/sub shift Lsr #99");
}

TEST(EncLogicalShifted, MatchesLlvmMcAndRejectsWideAmounts) {
  const char* names[4][2] = {{"and", "bic"}, {"orr", "orn"}, {"eor", "eon"}, {"ands", "bics"}};
  const char* shift_text[] = {"lsl", "lsr", "asr", "ror"};
  a64_mc::Batch batch;
  for (uint32_t sf : {0u, 1u}) {
    for (uint32_t opc = 0; opc < 4; ++opc) {
      for (uint32_t n : {0u, 1u}) {
        for (uint32_t k = 0; k < 4; ++k) {
          for (uint32_t amount : {0u, 1u, 31u, 32u, 63u}) {
            if (amount > 31 && !sf) continue;
            for (const RegTriple& r : {RegTriple{1, 2, 3}, RegTriple{31, 30, 29}, RegTriple{5, 31, 31}}) {
              // The cast relies on the enum values matching the order of shift_text, from Lsl at 0
              // to Ror at 3.
              batch.add(std::string(names[opc][n]) + " " + gpr(r.t, sf, false) + ", " + gpr(r.t2, sf, false) +
                            ", " + gpr(r.n, sf, false) + ", " + shift_text[k] + " #" + std::to_string(amount),
                        take(enc_logical_shifted(sf, opc, n, r.t, r.t2, r.n, static_cast<A64Shift>(k), amount)));
            }
          }
        }
      }
    }
  }
  batch.check();
  EXPECT_TRUE(enc_logical_shifted(0, 1, 0, 1, 2, 3, A64Shift::Ror, 31).ok());
  EXPECT_EQ(error_of(enc_logical_shifted(0, 0, 0, 1, 2, 3, A64Shift::Ror, 32)), "logical shift out of range: #32");
  EXPECT_EQ(error_of(enc_logical_shifted(1, 0, 0, 1, 2, 3, A64Shift::Lsl, 64)), "logical shift out of range: #64");
}

TEST(ParseSysreg, NamesAndTheirMrsMsrWords) {
  // The fields are o0 1, op1 3, CRn 4, CRm 2 and op2 0: 0x4000 + 0x1800 + 0x200 + 0x10 gives
  // 0x5A10.
  EXPECT_EQ(parse_sysreg("nzcv"), 0x5A10u);
  EXPECT_EQ(parse_sysreg("NZCV"), 0x5A10u);
  EXPECT_EQ(parse_sysreg("FpCr"), 0x5A20u);
  EXPECT_EQ(parse_sysreg("fpsr"), 0x5A21u);
  // The name must match in full; trailing blanks are not trimmed.
  EXPECT_EQ(parse_sysreg("nzcv "), std::nullopt);
  EXPECT_EQ(parse_sysreg(""), std::nullopt);
  EXPECT_EQ(parse_sysreg("fpscr"), std::nullopt);
  a64_mc::Batch batch;
  for (const char* name : {"nzcv", "fpcr", "fpsr"}) {
    for (uint32_t t : {0u, 24u, 30u}) {
      const uint32_t op = *parse_sysreg(name);
      batch.add(std::string("mrs x") + std::to_string(t) + ", " + name, 0xD5300000 | op << 5 | t);
      batch.add(std::string("msr ") + name + ", x" + std::to_string(t), 0xD5100000 | op << 5 | t);
    }
  }
  batch.check();
}

TEST(Take, StopsWithTheEncoderMessage) {
  // The death test runs the call in a child process and matches its error output, so the encoder's
  // own text must reach stderr before the program ends.
  EXPECT_DEATH(take(enc_ldst_simm9(3, false, 1, 0, 1, 2, 256)), "ldst simm9 out of range: 256");
  EXPECT_EQ(take(enc_add_sub_imm(0, 0, 0, 1, 2, 1, false)), 0x11000441u);
}

}  // namespace
}  // namespace a64_elf::encode

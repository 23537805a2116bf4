// A64 word builders the ALU translators share: register numbers go into
// fixed fields of a base word, so each builder is one OR of shifted fields.
// Bases that name a form are listed beside the builder that fills them.
#pragma once

#include <cstdint>

namespace arm32_to_a64::emitter::alu_words {

constexpr std::uint32_t kZr = 31;

// Three registers: base | m << 16 | n << 5 | d.
constexpr std::uint32_t rrr(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return base | m << 16 | n << 5 | d;
}
// Multiply-accumulate: base | m << 16 | a << 10 | n << 5 | d.
constexpr std::uint32_t mac(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t a) {
  return base | m << 16 | a << 10 | n << 5 | d;
}
constexpr std::uint32_t kMadd = 0x1B000000;    // MADD Wd, Wn, Wm, Wa
constexpr std::uint32_t kUmaddl = 0x9BA00000;  // UMADDL Xd, Wn, Wm, Xa
constexpr std::uint32_t kSmaddl = 0x9B200000;  // SMADDL Xd, Wn, Wm, Xa
constexpr std::uint32_t kSmsubl = 0x9B208000;  // SMSUBL Xd, Wn, Wm, Xa

// Bitfield moves: base | immr << 16 | imms << 10 | n << 5 | d.
constexpr std::uint32_t kUbfm = 0x53000000, kSbfm = 0x13000000, kBfm = 0x33000000;  // W forms
constexpr std::uint32_t kUbfmX = 0xD3400000, kSbfmX = 0x93400000;                // X forms
constexpr std::uint32_t bfm(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t immr,
                            std::uint32_t imms) {
  return base | immr << 16 | imms << 10 | n << 5 | d;
}
constexpr std::uint32_t ubfx(std::uint32_t d, std::uint32_t n, std::uint32_t lsb) { return bfm(kUbfm, d, n, lsb, lsb); }
constexpr std::uint32_t lsr_imm(std::uint32_t d, std::uint32_t n, std::uint32_t s) { return bfm(kUbfm, d, n, s, 31); }
constexpr std::uint32_t lsl_imm(std::uint32_t d, std::uint32_t n, std::uint32_t s) {
  return bfm(kUbfm, d, n, 32 - s, 31 - s);
}
constexpr std::uint32_t asr_imm(std::uint32_t d, std::uint32_t n, std::uint32_t s) { return bfm(kSbfm, d, n, s, 31); }
constexpr std::uint32_t sxth(std::uint32_t d, std::uint32_t n) { return bfm(kSbfm, d, n, 0, 15); }
constexpr std::uint32_t uxth(std::uint32_t d, std::uint32_t n) { return bfm(kUbfm, d, n, 0, 15); }
// SBFX Wd, Wn, #0, #width
constexpr std::uint32_t sbfx_low(std::uint32_t d, std::uint32_t n, std::uint32_t width) {
  return bfm(kSbfm, d, n, 0, width - 1);
}
// BFXIL Wd, Wn, #lsb, #16: the low half of d from bits lsb+15..lsb of n.
constexpr std::uint32_t bfxil16(std::uint32_t d, std::uint32_t n, std::uint32_t lsb) {
  return bfm(kBfm, d, n, lsb, lsb + 15);
}
// BFI Wd, Wn, #16, #16: the high half of d from the low half of n.
constexpr std::uint32_t bfi_high16(std::uint32_t d, std::uint32_t n) { return bfm(kBfm, d, n, 16, 15); }
constexpr std::uint32_t lsr_x(std::uint32_t d, std::uint32_t n, std::uint32_t s) { return bfm(kUbfmX, d, n, s, 63); }
constexpr std::uint32_t lsl_x32(std::uint32_t d, std::uint32_t n) { return bfm(kUbfmX, d, n, 32, 31); }
constexpr std::uint32_t asr_x(std::uint32_t d, std::uint32_t n, std::uint32_t s) { return bfm(kSbfmX, d, n, s, 63); }
// UBFX Xd, Xn, #16, #32
constexpr std::uint32_t ubfx_x_mid32(std::uint32_t d, std::uint32_t n) { return bfm(kUbfmX, d, n, 16, 47); }

constexpr std::uint32_t kExtr = 0x13800000;  // EXTR Wd, Wn, Wm, #lsb
constexpr std::uint32_t extr(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t lsb) {
  return kExtr | m << 16 | lsb << 10 | n << 5 | d;
}
constexpr std::uint32_t ror_imm(std::uint32_t d, std::uint32_t n, std::uint32_t s) { return extr(d, n, n, s); }

// Conditional selects: base | m << 16 | cond << 12 | n << 5 | d.
constexpr std::uint32_t kCsel = 0x1A800000, kCsinc = 0x1A800400, kCsinv = 0x5A800000, kCsneg = 0x5A800400;
constexpr std::uint32_t kCselX = 0x9A800000;
constexpr std::uint32_t csel_form(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m,
                                  std::uint32_t cond) {
  return base | m << 16 | cond << 12 | n << 5 | d;
}
constexpr std::uint32_t csel(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
  return csel_form(kCsel, d, n, m, cond);
}

// Immediate add/sub forms (imm12, optionally LSL #12).
constexpr std::uint32_t kCmpImm = 0x7100001F;  // CMP Wn, #imm12
constexpr std::uint32_t kSubImm = 0x51000000;  // SUB Wd, Wn, #imm12
constexpr std::uint32_t cmp_imm(std::uint32_t n, std::uint32_t imm) { return kCmpImm | imm << 10 | n << 5; }
constexpr std::uint32_t cmp_imm_lsl12(std::uint32_t n, std::uint32_t imm) { return cmp_imm(n, imm) | 1u << 22; }
constexpr std::uint32_t sub_imm(std::uint32_t d, std::uint32_t n, std::uint32_t imm) {
  return kSubImm | imm << 10 | n << 5 | d;
}
constexpr std::uint32_t kMovz = 0x52800000;  // MOVZ Wd, #imm16 (hw at bit 21)
constexpr std::uint32_t movz(std::uint32_t d, std::uint32_t imm) { return kMovz | imm << 5 | d; }
constexpr std::uint32_t movz_hi(std::uint32_t d, std::uint32_t imm) { return movz(d, imm) | 1u << 21; }

// Register forms (W: Rd | Rn << 5 | Rm << 16).
constexpr std::uint32_t kAdd = 0x0B000000, kAdds = 0x2B000000, kSub = 0x4B000000, kSubs = 0x6B000000;
constexpr std::uint32_t kAnd = 0x0A000000, kAnds = 0x6A000000, kOrr = 0x2A000000, kEor = 0x4A000000;
constexpr std::uint32_t kBic = 0x0A200000, kOrn = 0x2A200000;
constexpr std::uint32_t kAddX = 0x8B000000;
// Shifted-register forms: the type (LSL 0, LSR 1, ASR 2, ROR 3) at bit 22, the amount at bit 10.
constexpr std::uint32_t shifted(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m,
                                std::uint32_t type, std::uint32_t amount) {
  return rrr(base, d, n, m) | type << 22 | amount << 10;
}
constexpr std::uint32_t kOrrXLsl32 = 0xAA008000;  // ORR Xd, Xn, Xm, LSL #32
constexpr std::uint32_t kAddXSxtw = 0x8B20C000;   // ADD Xd, Xn, Wm, SXTW
constexpr std::uint32_t kCmpXSxtw = 0xEB20C01F;   // CMP Xn, Wm, SXTW

// SIMD: the 64-bit three-same forms on V registers (size at bit 22: 0 bytes, 1 halfwords).
constexpr std::uint32_t simd(std::uint32_t base, std::uint32_t size, std::uint32_t d, std::uint32_t n,
                             std::uint32_t m) {
  return rrr(base, d, n, m) | size << 22;
}

// The status word of the guest state (x21): sticky Q at bit 27, GE3-GE0 at 19-16.
constexpr std::uint32_t kLdrW14Status = 0xB9404AAE;  // LDR W14, [X21, #0x48]
constexpr std::uint32_t kStrW14Status = 0xB9004AAE;  // STR W14, [X21, #0x48]
constexpr std::uint32_t kQFlag = 0x08000000;

}  // namespace arm32_to_a64::emitter::alu_words

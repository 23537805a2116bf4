// A64 words of the VFP translators: scalar floating-point operations, moves
// between the register files, and the guest VFP file accesses through x23.
// Each helper names the fields it fills; the base words are listed once.
#pragma once

#include <cstdint>

#include "platform/result.hpp"

namespace arm32_to_a64::emitter::vfp {

// Guest VFP block (x23): FPSCR, then S0-S31 (D n overlays S 2n, S 2n+1).
constexpr std::uint32_t kStateReg = 23;
constexpr std::uint32_t kFpscrOff = 0x44;
constexpr std::uint32_t sreg_off(std::uint32_t s) { return 0x4C + 4 * s; }
constexpr std::uint32_t dreg_off(std::uint32_t d) { return 0x4C + 8 * d; }

// ftype field (bits 23-22): single 0, double 1.
constexpr std::uint32_t kSingle = 0, kDouble = 1;

constexpr std::uint32_t rd_rn(std::uint32_t d, std::uint32_t n) { return n << 5 | d; }

// FP data processing, two sources: FMUL FDIV FADD FSUB FNMUL by opcode (bits 15-12).
enum Fp2 : std::uint32_t { kFmul = 0, kFdiv = 1, kFadd = 2, kFsub = 3, kFnmul = 8 };
constexpr std::uint32_t fp2(Fp2 op, std::uint32_t type, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return 0x1E200800u | type << 22 | m << 16 | std::uint32_t{op} << 12 | rd_rn(d, n);
}
// FP data processing, one source (opcode bits 20-15): FMOV FABS FNEG FSQRT, FCVT to the other size.
enum Fp1 : std::uint32_t { kFmovReg = 0, kFabs = 1, kFneg = 2, kFsqrt = 3, kFcvtToSingle = 4, kFcvtToDouble = 5 };
constexpr std::uint32_t fp1(Fp1 op, std::uint32_t type, std::uint32_t d, std::uint32_t n) {
  return 0x1E204000u | type << 22 | std::uint32_t{op} << 15 | rd_rn(d, n);
}
// FCMP / FCMPE Vn, Vm.
constexpr std::uint32_t fcmp(std::uint32_t type, std::uint32_t n, std::uint32_t m, bool signalling) {
  return 0x1E202000u | type << 22 | m << 16 | n << 5 | (signalling ? 0x10u : 0u);
}
// Conversions between a W register and a scalar (rmode/opcode bits 20-16):
// SCVTF 0x02, UCVTF 0x03 (W to FP); FCVTZS 0x18, FCVTZU 0x19 (FP to W, toward zero).
enum FpInt : std::uint32_t { kScvtf = 0x02, kUcvtf = 0x03, kFcvtzs = 0x18, kFcvtzu = 0x19 };
constexpr std::uint32_t fp_int(FpInt op, std::uint32_t type, std::uint32_t d, std::uint32_t n) {
  return 0x1E200000u | type << 22 | std::uint32_t{op} << 16 | rd_rn(d, n);
}
// The same conversions on the raw bits of an S register (SIMD scalar forms).
constexpr std::uint32_t fp_int_s(FpInt op, std::uint32_t d, std::uint32_t n) {
  switch (op) {
    case kScvtf: return 0x5E21D800u | rd_rn(d, n);
    case kUcvtf: return 0x7E21D800u | rd_rn(d, n);
    case kFcvtzs: return 0x5EA1B800u | rd_rn(d, n);
    case kFcvtzu: return 0x7EA1B800u | rd_rn(d, n);
  }
  return 0;
}
// FMOV between the files: Xd <- Dn, Dd <- Xn.
constexpr std::uint32_t fmov_x_d(std::uint32_t d, std::uint32_t n) { return 0x9E660000u | rd_rn(d, n); }
constexpr std::uint32_t fmov_d_x(std::uint32_t d, std::uint32_t n) { return 0x9E670000u | rd_rn(d, n); }
// MOV Vd.16B, Vn.16B.
constexpr std::uint32_t mov_v16b(std::uint32_t d, std::uint32_t n) { return 0x4EA01C00u | n << 16 | rd_rn(d, n); }

// 32-bit loads and stores with an unsigned scaled offset.
inline std::uint32_t ldst4(std::uint32_t base, std::uint32_t t, std::uint32_t n, std::uint32_t off) {
  if (off % 4 != 0 || off > 16380) platform::die("32-bit access offset out of range: " + std::to_string(off));
  return base | (off / 4) << 10 | rd_rn(t, n);
}
inline std::uint32_t ldr_w(std::uint32_t t, std::uint32_t n, std::uint32_t off) { return ldst4(0xB9400000u, t, n, off); }
inline std::uint32_t str_w(std::uint32_t t, std::uint32_t n, std::uint32_t off) { return ldst4(0xB9000000u, t, n, off); }
inline std::uint32_t ldr_s(std::uint32_t t, std::uint32_t n, std::uint32_t off) { return ldst4(0xBD400000u, t, n, off); }
inline std::uint32_t str_s(std::uint32_t t, std::uint32_t n, std::uint32_t off) { return ldst4(0xBD000000u, t, n, off); }

// Integer words the checks use.
// UBFX Wd, Wn, #lsb, #width (UBFM) and its 64-bit form.
constexpr std::uint32_t ubfx_w(std::uint32_t d, std::uint32_t n, std::uint32_t lsb, std::uint32_t width) {
  return 0x53000000u | lsb << 16 | (lsb + width - 1) << 10 | rd_rn(d, n);
}
constexpr std::uint32_t ubfx_x(std::uint32_t d, std::uint32_t n, std::uint32_t lsb, std::uint32_t width) {
  return 0xD3400000u | lsb << 16 | (lsb + width - 1) << 10 | rd_rn(d, n);
}
// ADD / SUB (immediate), 32-bit, optionally LSL #12; ADDS/SUBS by s.
constexpr std::uint32_t add_w_imm(std::uint32_t d, std::uint32_t n, std::uint32_t imm, bool lsl12 = false) {
  return 0x11000000u | (lsl12 ? 1u << 22 : 0u) | imm << 10 | rd_rn(d, n);
}
constexpr std::uint32_t sub_w_imm(std::uint32_t d, std::uint32_t n, std::uint32_t imm, bool lsl12 = false) {
  return 0x51000000u | (lsl12 ? 1u << 22 : 0u) | imm << 10 | rd_rn(d, n);
}
constexpr std::uint32_t sub_x_imm(std::uint32_t d, std::uint32_t n, std::uint32_t imm) {
  return 0xD1000000u | imm << 10 | rd_rn(d, n);
}
constexpr std::uint32_t cmp_w_imm(std::uint32_t n, std::uint32_t imm, bool lsl12 = false) {
  return 0x7100001Fu | (lsl12 ? 1u << 22 : 0u) | imm << 10 | n << 5;
}
// CMP / CCMP / CCMN on registers and immediates (nzcv is the value when the condition fails).
constexpr std::uint32_t cmp_w(std::uint32_t n, std::uint32_t m) { return 0x6B00001Fu | m << 16 | n << 5; }
constexpr std::uint32_t cmp_x(std::uint32_t n, std::uint32_t m) { return 0xEB00001Fu | m << 16 | n << 5; }
constexpr std::uint32_t ccmp_x(std::uint32_t n, std::uint32_t m, std::uint32_t nzcv, std::uint32_t cond) {
  return 0xFA400000u | m << 16 | cond << 12 | n << 5 | nzcv;
}
constexpr std::uint32_t ccmp_w_imm(std::uint32_t n, std::uint32_t imm, std::uint32_t nzcv, std::uint32_t cond) {
  return 0x7A400800u | imm << 16 | cond << 12 | n << 5 | nzcv;
}
constexpr std::uint32_t ccmp_x_imm(std::uint32_t n, std::uint32_t imm, std::uint32_t nzcv, std::uint32_t cond) {
  return 0xFA400800u | imm << 16 | cond << 12 | n << 5 | nzcv;
}
constexpr std::uint32_t ccmn_w(std::uint32_t n, std::uint32_t m, std::uint32_t nzcv, std::uint32_t cond) {
  return 0x3A400000u | m << 16 | cond << 12 | n << 5 | nzcv;
}
constexpr std::uint32_t ccmn_x(std::uint32_t n, std::uint32_t m, std::uint32_t nzcv, std::uint32_t cond) {
  return 0xBA400000u | m << 16 | cond << 12 | n << 5 | nzcv;
}
// AND / ORR / EOR (shifted register, no shift), 32-bit.
constexpr std::uint32_t and_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return 0x0A000000u | m << 16 | rd_rn(d, n);
}
constexpr std::uint32_t orr_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return 0x2A000000u | m << 16 | rd_rn(d, n);
}
constexpr std::uint32_t eor_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return 0x4A000000u | m << 16 | rd_rn(d, n);
}
// MRS Xt, NZCV and MSR NZCV, Xt.
constexpr std::uint32_t mrs_nzcv(std::uint32_t t) { return 0xD53B4200u | t; }
constexpr std::uint32_t msr_nzcv(std::uint32_t t) { return 0xD51B4200u | t; }

// A64 condition codes.
enum Cond : std::uint32_t { kEq = 0, kNe = 1, kHs = 2, kLo = 3 };

}  // namespace arm32_to_a64::emitter::vfp

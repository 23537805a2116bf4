// Multiplies: MUL and MLA as MADD, the long forms as UMADDL/SMADDL on the
// 64-bit accumulator RdHi:RdLo, UMAAL as UMADDL plus the second addend. S forms
// set N and Z from the (64-bit) result and keep C and V. Operands load into
// w9 (Rm), w10 (Rs), x11 and x13 (accumulators); the result is x12, so no
// operand is overwritten before it is read. A pc operand or RdHi = RdLo is
// UNPREDICTABLE and left to the runtime.
#include "arm32_to_a64/emitter/framed.hpp"
#include "arm32_to_a64/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kZr = 31;
constexpr std::uint32_t kMadd = 0x1B000000;    // MADD Wd, Wn, Wm, Wa
constexpr std::uint32_t kUmaddl = 0x9BA00000;  // UMADDL Xd, Wn, Wm, Xa
constexpr std::uint32_t kSmaddl = 0x9B200000;  // SMADDL Xd, Wn, Wm, Xa
constexpr std::uint32_t kAndsW = 0x6A000000;   // ANDS Wd, Wn, Wm
constexpr std::uint32_t kAndsX = 0xEA000000;   // ANDS Xd, Xn, Xm
constexpr std::uint32_t kOrrXLsl32 = 0xAA008000;  // ORR Xd, Xn, Xm, LSL #32
constexpr std::uint32_t kAddX = 0x8B000000;       // ADD Xd, Xn, Xm
constexpr std::uint32_t kLsrX12By32 = 0xD360FD8C;  // LSR X12, X12, #32

constexpr std::uint32_t mac(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t a) {
  return base | m << 16 | a << 10 | n << 5 | d;
}
constexpr std::uint32_t rrr(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
  return base | m << 16 | n << 5 | d;
}

}  // namespace

bool try_emit_multiply(FramedBody& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF || (w & 0x0F0000F0) != 0x00000090) return false;
  const std::uint32_t hi = field(w, 16), lo = field(w, 12), rs = field(w, 8), rm = field(w, 0);
  const std::uint32_t kind = field(w, 21, 3);  // bits 23-21: 0 MUL, 1 MLA, 2 UMAAL, 4-7 long forms
  const bool s = bit(w, 20), is_long = kind >= 4, umaal = kind == 2;
  if (kind == 3 || (umaal && s) || (kind == 0 && lo != 0)) return false;
  if (hi == 15 || rs == 15 || rm == 15 || ((is_long || umaal || kind == 1) && lo == 15)) return false;
  if ((is_long || umaal) && hi == lo) return false;

  const auto skip = body.begin_cond(w);
  body.load_reg(9, rm, pc);
  body.load_reg(10, rs, pc);
  if (!is_long && !umaal) {
    if (kind == 1) body.load_reg(11, lo, pc);
    body.word(mac(kMadd, 12, 9, 10, kind == 1 ? 11 : kZr));
    if (s) {
      body.word(rrr(kAndsW, kZr, 12, 12));
      body.store_nz_flags();
    }
    body.store_reg(12, hi);
    body.end_cond(skip);
    return true;
  }
  const bool accumulate = umaal || bit(w, 21);
  if (accumulate) {
    body.load_reg(11, lo, pc);
    body.load_reg(13, hi, pc);
    if (!umaal) body.word(rrr(kOrrXLsl32, 11, 11, 13));
  }
  body.word(mac(bit(w, 22) && is_long ? kSmaddl : kUmaddl, 12, 9, 10, accumulate ? 11 : kZr));
  if (umaal) body.word(rrr(kAddX, 12, 12, 13));
  if (s) {
    body.word(rrr(kAndsX, kZr, 12, 12));
    body.store_nz_flags();
  }
  body.store_reg(12, lo);
  body.word(kLsrX12By32);
  body.store_reg(12, hi);
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

// Count leading zeros, byte reversal and the sign and zero extensions (with
// their rotation and the accumulating forms); each is one or two A64 words on
// w10 (Rm) and w9 (Rn). The dual-halfword extensions are left to the runtime.
#include "arm32_to_a64/emitter/framed.hpp"
#include "arm32_to_a64/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

constexpr std::uint32_t kClz = 0x5AC01000, kRev = 0x5AC00800, kRev16 = 0x5AC00400;  // Wd, Wn
constexpr std::uint32_t kSxtb = 0x13001C00, kSxth = 0x13003C00;  // SBFM Wd, Wn, #0, #7 / #15
constexpr std::uint32_t kUxtb = 0x53001C00, kUxth = 0x53003C00;  // UBFM Wd, Wn, #0, #7 / #15
constexpr std::uint32_t kExtr = 0x13800000;                      // EXTR Wd, Wn, Wm, #lsb
constexpr std::uint32_t kAdd = 0x0B000000;                       // ADD Wd, Wn, Wm

constexpr std::uint32_t rr(std::uint32_t base, std::uint32_t d, std::uint32_t n) { return base | n << 5 | d; }

// ARM word pattern, its A64 words on w10 (0 ends the list).
struct Unary {
  std::uint32_t mask, match;
  std::uint32_t a64[2];
};
constexpr Unary kUnary[] = {
    {0x0FFF0FF0, 0x016F0F10, {kClz, 0}},      // CLZ
    {0x0FFF0FF0, 0x06BF0F30, {kRev, 0}},      // REV
    {0x0FFF0FF0, 0x06BF0FB0, {kRev16, 0}},    // REV16
    {0x0FFF0FF0, 0x06FF0FB0, {kRev16, kSxth}},  // REVSH
};

// Extensions by bits 22-20 of cond 0110 1xxx Rn Rd rot 00 0111 Rm.
constexpr std::uint32_t kExtendOp[8] = {0, 0, kSxtb, kSxth, 0, 0, kUxtb, kUxth};

}  // namespace

bool try_emit_media(FramedBody& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF) return false;
  const std::uint32_t rd = field(w, 12), rm = field(w, 0);
  if (rd == 15 || rm == 15) return false;
  for (const Unary& u : kUnary) {
    if ((w & u.mask) != u.match) continue;
    const auto skip = body.begin_cond(w);
    body.load_reg(10, rm, pc);
    for (std::uint32_t a : u.a64)
      if (a) body.word(rr(a, 10, 10));
    body.store_reg(10, rd);
    body.end_cond(skip);
    return true;
  }
  if ((w & 0x0F8003F0) != 0x06800070 || !kExtendOp[field(w, 20, 3)]) return false;
  const std::uint32_t rn = field(w, 16), rot = field(w, 10, 2) * 8;
  const auto skip = body.begin_cond(w);
  body.load_reg(10, rm, pc);
  if (rot) body.word(kExtr | 10u << 16 | rot << 10 | 10u << 5 | 10u);
  body.word(rr(kExtendOp[field(w, 20, 3)], 10, 10));
  if (rn != 15) {
    body.load_reg(9, rn, pc);
    body.word(kAdd | 10u << 16 | 9u << 5 | 10u);
  }
  body.store_reg(10, rd);
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

// Count leading zeros, byte reversal, the sign and zero extensions (with their
// rotation and the accumulating forms), the dual-byte extensions and the
// halfword packs. The single-result forms compute straight into any register
// (the destination's pin, or the scratch of a conditional select), reading
// Rm into w9 and Rn into w10; the dual-byte forms build each half in w10 and
// w11 so that a carry out of the low half never reaches the high one.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace alu_words;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kClz = 0x5AC01000, kRev = 0x5AC00800, kRev16 = 0x5AC00400;  // Wd, Wn
constexpr std::uint32_t kSxtb = 0x13001C00, kSxth = 0x13003C00;  // SBFM Wd, Wn, #0, #7 / #15
constexpr std::uint32_t kUxtb = 0x53001C00, kUxth = 0x53003C00;  // UBFM Wd, Wn, #0, #7 / #15
constexpr std::uint32_t kAddExt = 0x0B200000;  // ADD Wd, Wn, Wm, <extend> (option at bit 13)

constexpr std::uint32_t rr(std::uint32_t base, std::uint32_t d, std::uint32_t n) { return base | n << 5 | d; }

// ARM word pattern, its A64 words from Rm into the result (0 ends the list).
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

// Extensions by bits 22-20 of cond 0110 1xxx Rn Rd rot 00 0111 Rm: the plain
// form and the extend option of the accumulating ADD.
struct Extend {
  std::uint32_t plain, option;
};
constexpr Extend kExtends[8] = {
    {0, 0}, {0, 0}, {kSxtb, 4}, {kSxth, 5}, {0, 0}, {0, 0}, {kUxtb, 0}, {kUxth, 1},
};

const Unary* unary_form(std::uint32_t w) {
  for (const Unary& u : kUnary)
    if ((w & u.mask) == u.match) return &u;
  return nullptr;
}

const Extend* extend_form(std::uint32_t w) {
  const Extend& x = kExtends[field(w, 20, 3)];
  return (w & 0x0F8003F0) == 0x06800070 && x.plain ? &x : nullptr;
}

// Rm rotated by the rotation field, in place or in w9.
std::uint32_t rotated_rm(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t m = body.read(9, field(w, 0), pc), rot = field(w, 10, 2) * 8;
  if (!rot) return m;
  body.word(ror_imm(9, m, rot));
  return 9;
}

// SXTB16, UXTB16 and their accumulating forms.
void emit_dual_byte_extend(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rn = field(w, 16), rd = field(w, 12);
  const bool is_unsigned = bit(w, 22);
  const std::uint32_t s = rotated_rm(body, w, pc);
  FnEmitter& e = body.context();
  if (is_unsigned && rn == 15) {
    const std::uint32_t d = body.dest(9, rd);
    emit_ops::emit_and_w_imm(e.sink(), d, s, 0x00FF00FF);
    return body.store_reg(d, rd);
  }
  if (is_unsigned) {
    emit_ops::emit_and_w_imm(e.sink(), 10, s, 0xFF);
    body.word(bfm(kUbfm, 11, s, 16, 23));
  } else {
    body.word(rr(kSxtb, 10, s));
    body.word(bfm(kSbfm, 11, s, 16, 23));
  }
  if (rn != 15) {
    const std::uint32_t n = body.read(12, rn, pc);
    body.word(rrr(kAdd, 10, 10, n));
    body.word(shifted(kAdd, 11, 11, n, 1, 16));
  }
  emit_ops::emit_and_w_imm(e.sink(), 10, 10, 0xFFFF);
  const std::uint32_t d = body.dest(12, rd);
  body.word(shifted(kOrr, d, 10, 11, 0, 16));
  body.store_reg(d, rd);
}

// PKHBT (Rn bottom, Rm LSL sh top) and PKHTB (Rn top, Rm ASR sh bottom, 0
// meaning 32). The result is built in w12 whenever the destination's pin is
// a source that a first word would overwrite.
void emit_pack(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rm = field(w, 0), sh = field(w, 7, 5);
  const std::uint32_t m = body.read(10, rm, pc), n = body.read(9, rn, pc), d = body.dest(12, rd);
  FnEmitter& e = body.context();
  auto move = [&](std::uint32_t to, std::uint32_t from) {
    if (to != from) emit_ops::emit_mov_w(e.sink(), to, from);
  };
  std::uint32_t t = d;
  if (!bit(w, 6)) {
    if (sh == 0 && d == m) {
      if (n != m) body.word(bfxil16(d, n, 0));
    } else if (sh == 16 && d == n && m != n) {
      body.word(bfi_high16(d, m));
    } else {
      t = d == n || d == m ? 12 : d;
      body.word(sh ? lsl_imm(t, m, sh) : rrr(kOrr, t, kZr, m));
      body.word(bfxil16(t, n, 0));
    }
  } else if (sh == 16) {
    if (d != n) {
      t = d == m ? 12 : d;
      move(t, n);
    }
    body.word(bfxil16(t, m, 16));
  } else {
    body.word(asr_imm(10, m, sh ? sh : 31));
    move(d, n);
    body.word(bfxil16(d, 10, 0));
  }
  body.store_reg(t, rd);
}

}  // namespace

bool is_unary_media(std::uint32_t w) {
  return insn_bits::cond(w) != 0xF && field(w, 12) != 15 && field(w, 0) != 15 && (unary_form(w) || extend_form(w));
}

bool emit_unary_media_value(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, std::uint32_t dst) {
  if (!is_unary_media(w)) return false;
  if (const Unary* u = unary_form(w)) {
    const std::uint32_t m = body.read(9, field(w, 0), pc);
    body.word(rr(u->a64[0], dst, m));
    if (u->a64[1]) body.word(rr(u->a64[1], dst, dst));
    return true;
  }
  const Extend* x = extend_form(w);
  if (!x) return false;
  const std::uint32_t s = rotated_rm(body, w, pc), rn = field(w, 16);
  if (rn == 15) {
    body.word(rr(x->plain, dst, s));
  } else {
    body.word(rrr(kAddExt | x->option << 13, dst, body.read(10, rn, pc), s));
  }
  return true;
}

bool try_emit_media(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF) return false;
  const std::uint32_t rd = field(w, 12), rm = field(w, 0);
  if (rd == 15 || rm == 15) return false;
  const bool dual_byte = (w & 0x0FB003F0) == 0x06800070;
  const bool pack = (w & 0x0FF00030) == 0x06800010;
  if (pack && field(w, 16) == 15) return false;
  if (dual_byte || pack) {
    const auto skip = body.begin_cond(w);
    if (pack) {
      emit_pack(body, w, pc);
    } else {
      emit_dual_byte_extend(body, w, pc);
    }
    body.end_cond(skip);
    return true;
  }
  if (!is_unary_media(w)) return false;
  const auto skip = body.begin_cond(w);
  const std::uint32_t d = body.dest(11, rd);
  emit_unary_media_value(body, w, pc, d);
  body.store_reg(d, rd);
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

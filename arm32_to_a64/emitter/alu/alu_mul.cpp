// Multiplies: MUL and MLA as MADD, the long forms as UMADDL/SMADDL on the
// 64-bit accumulator RdHi:RdLo, UMAAL as UMADDL plus the second addend. S forms
// set N and Z from the (64-bit) result and keep C and V. The halfword, word by
// halfword and dual forms take their halves with SXTH and ASR #16 and set the
// sticky Q in cold code when the 32-bit accumulation overflows. Operands that
// are only read come in place from their pins or cached copies (never w12),
// scratch is w9-w13, and every accumulator is loaded into its own temp, so no
// operand is overwritten before it is read. A pc operand or RdHi = RdLo is
// UNPREDICTABLE and left to the runtime.
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace alu_words;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kVc = 7, kEq = 0;
constexpr std::uint32_t kMovX13Half = 0xD2B0000D;  // MOVZ X13, #0x8000, LSL #16

bool any_pc(std::initializer_list<std::uint32_t> regs) {
  for (std::uint32_t r : regs)
    if (r == 15) return true;
  return false;
}

// W`into` = the bottom or top half of W`from`, sign-extended.
void half(TranslatorSink& body, std::uint32_t into, std::uint32_t from, bool top) {
  body.word(top ? asr_imm(into, from, 16) : sxth(into, from));
}

// RdHi:RdLo (loaded into W`thi` and W`tlo`) plus X`sum`, back to the two registers.
void accumulate_long(TranslatorSink& body, std::uint32_t sum, std::uint32_t lo, std::uint32_t hi, std::uint32_t pc,
                     std::uint32_t tlo, std::uint32_t thi) {
  body.load_reg(tlo, lo, pc);
  body.load_reg(thi, hi, pc);
  body.word(rrr(kOrrXLsl32, tlo, tlo, thi));
  body.word(rrr(kAddX, tlo, tlo, sum));
  body.store_reg(tlo, lo);
  body.word(lsr_x(thi, tlo, 32));
  body.store_reg(thi, hi);
}

// SMLA<x><y>, SMLAW<y>, SMULW<y>, SMLAL<x><y>, SMUL<x><y> (cond 0001 0xx0).
bool emit_halfword_multiply(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rd = field(w, 16), ra = field(w, 12), rm = field(w, 8), rn = field(w, 0);
  const std::uint32_t op = field(w, 21, 2);
  const bool x = bit(w, 5), y = bit(w, 6);
  const bool word_form = op == 1, smulw = word_form && x, accumulates = op == 0 || (word_form && !x);
  if (any_pc({rd, rm, rn}) || ((accumulates || op == 2) && ra == 15) || (op == 2 && rd == ra)) return false;
  FnEmitter& e = body.context();
  const auto skip = body.begin_cond(w);
  std::uint32_t n, m, a = kZr;
  if (accumulates) {
    const auto regs = e.reg_or_load_ro3(9, static_cast<std::uint8_t>(rn), 10, static_cast<std::uint8_t>(rm), 11,
                                        static_cast<std::uint8_t>(ra), false, pc);
    n = regs[0], m = regs[1], a = regs[2];
  } else {
    const auto regs = e.reg_or_load_ro2(9, static_cast<std::uint8_t>(rn), 10, static_cast<std::uint8_t>(rm), false, pc);
    n = regs.first, m = regs.second;
  }
  if (word_form) {
    half(body, 10, m, y);
    body.word(mac(kSmaddl, 9, n, 10, kZr));
    const std::uint32_t d = body.dest(12, rd);
    if (smulw) {
      body.word(ubfx_x_mid32(d, 9));
      body.store_reg(d, rd);
    } else {
      body.word(asr_x(9, 9, 16));
      body.word(rrr(kAdds, d, 9, a));
      body.store_reg(d, rd);
      e.emit_set_q_flag_cold(kVc);
    }
  } else {
    half(body, 9, n, x);
    half(body, 10, m, y);
    if (op == 2) {
      // SMLAL<x><y>: RdLo is bits 15-12, RdHi bits 19-16.
      body.word(mac(kSmaddl, 13, 9, 10, kZr));
      accumulate_long(body, 13, ra, rd, pc, 11, 12);
    } else if (op == 3) {
      const std::uint32_t d = body.dest(12, rd);
      body.word(mac(kMadd, d, 9, 10, kZr));
      body.store_reg(d, rd);
    } else {
      body.word(mac(kMadd, 9, 9, 10, kZr));
      const std::uint32_t d = body.dest(12, rd);
      body.word(rrr(kAdds, d, 9, a));
      body.store_reg(d, rd);
      e.emit_set_q_flag_cold(kVc);
    }
  }
  body.end_cond(skip);
  return true;
}

// The dual and most-significant multiplies (cond 0111 0xxx): SMLAD, SMLSD and
// their X forms (SMUAD, SMUSD with Ra = 15), SMLALD, SMLSLD, SMMUL, SMMLA, SMMLS.
bool emit_dual_multiply(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t group = w & 0x0FF000D0;
  const bool dual = group == 0x07000010 || group == 0x07000050;
  const bool dual_long = group == 0x07400010 || group == 0x07400050;
  const bool most = group == 0x07500010 || group == 0x075000D0;
  if (!dual && !dual_long && !most) return false;
  const std::uint32_t rd = field(w, 16), ra = field(w, 12), rm = field(w, 8), rn = field(w, 0);
  if (most && ra == 15 && bit(w, 6)) return false;
  if (any_pc({rd, rm, rn}) || (dual_long && (ra == 15 || ra == rd))) return false;
  FnEmitter& e = body.context();
  const auto skip = body.begin_cond(w);
  auto [n, m] = e.reg_or_load_ro2(9, static_cast<std::uint8_t>(rn), 10, static_cast<std::uint8_t>(rm), false, pc);
  if (most) {
    const bool subtract = bit(w, 6);
    if (ra == 15) {
      body.word(mac(kSmaddl, 11, n, m, kZr));
    } else {
      const std::uint32_t a = body.read(12, ra, pc);
      body.word(lsl_x32(12, a));
      body.word(mac(subtract ? kSmsubl : kSmaddl, 11, n, m, 12));
    }
    if (bit(w, 5)) {  // rounded
      body.word(kMovX13Half);
      body.word(rrr(kAddX, 11, 11, 13));
    }
    body.word(lsr_x(11, 11, 32));
    body.store_reg(11, rd);
    body.end_cond(skip);
    return true;
  }
  if (bit(w, 5)) {  // X: the halves of Rm exchanged
    body.word(ror_imm(10, m, 16));
    m = 10;
  }
  body.word(sxth(11, n));
  body.word(sxth(12, m));
  body.word(mac(kSmaddl, 11, 11, 12, kZr));
  body.word(asr_imm(12, n, 16));
  body.word(asr_imm(13, m, 16));
  body.word(mac(bit(w, 6) ? kSmsubl : kSmaddl, 11, 12, 13, 11));
  if (dual_long) {
    accumulate_long(body, 11, ra, rd, pc, 12, 13);
  } else {
    if (ra != 15) body.word(rrr(kAddXSxtw, 11, 11, body.read(12, ra, pc)));
    body.store_reg(11, rd);
    // Q when the 64-bit sum is no sign-extended 32-bit value.
    body.word(rrr(kCmpXSxtw, 0, 11, 11));
    e.emit_set_q_flag_cold(kEq);
  }
  body.end_cond(skip);
  return true;
}

}  // namespace

bool try_emit_multiply(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF) return false;
  if ((w & 0x0F900090) == 0x01000080) return emit_halfword_multiply(body, w, pc);
  if ((w & 0x0F800010) == 0x07000010) return emit_dual_multiply(body, w, pc);
  if ((w & 0x0F0000F0) != 0x00000090) return false;
  const std::uint32_t hi = field(w, 16), lo = field(w, 12), rs = field(w, 8), rm = field(w, 0);
  const std::uint32_t kind = field(w, 21, 3);  // bits 23-21: 0 MUL, 1 MLA, 2 UMAAL, 4-7 long forms
  const bool s = bit(w, 20), is_long = kind >= 4, umaal = kind == 2;
  if (kind == 3 || (umaal && s) || (kind == 0 && lo != 0)) return false;
  if (hi == 15 || rs == 15 || rm == 15 || ((is_long || umaal || kind == 1) && lo == 15)) return false;
  if ((is_long || umaal) && hi == lo) return false;

  // N and Z nobody reads are not computed.
  const bool set_flags = s && body.context().flags_live_at(pc);
  const auto skip = body.begin_cond(w);
  body.load_reg(9, rm, pc);
  body.load_reg(10, rs, pc);
  if (!is_long && !umaal) {
    if (kind == 1) body.load_reg(11, lo, pc);
    body.word(mac(kMadd, 12, 9, 10, kind == 1 ? 11 : kZr));
    if (set_flags) body.emit_set_nz32(12, pc);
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
  if (set_flags) body.emit_set_nz64(12);
  body.store_reg(12, lo);
  body.word(lsr_x(12, 12, 32));
  body.store_reg(12, hi);
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

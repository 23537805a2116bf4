// Saturating arithmetic with the sticky Q flag: QADD, QSUB, QDADD, QDSUB as
// ADDS/SUBS whose overflow is fixed up in cold code, SSAT and USAT as a range
// test with the clamp on the taken side, SSAT16 and USAT16 as per-half
// compare-and-select. Q lives in the status word (bit 27), which only these
// paths and the runtime touch. Sources are read in place (pins, w0, w14),
// so every scratch write below comes after the last read of the source it
// could alias.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace alu_words;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kEq = 0, kVs = 6, kLt = 11, kGt = 12;
constexpr std::uint32_t kState = 21, kStatus = runtime_abi::state::kStatus;

// Q = 1 through W`scratch`.
template <emit_ops::CodeSink S>
void set_q(S&& s, std::uint32_t scratch) {
  emit_ops::emit_ldr_w_uimm(s, scratch, kState, kStatus);
  emit_ops::emit_orr_w_imm(s, scratch, scratch, kQFlag);
  emit_ops::emit_str_w_uimm(s, scratch, kState, kStatus);
}

// After W`r` = a wrapped signed result that overflowed: the bound on its side.
void saturate_wrapped(ColdBuf& c, std::uint32_t r) {
  emit_ops::emit_asr_w_imm(c, r, r, 31);
  emit_ops::emit_eor_w_imm(c, r, r, 0x80000000u);
}

// A branch on VS to cold code that saturates W`r` and sets Q through
// W`scratch`, and back; the cold code writes only those two.
void saturate_on_overflow(TranslatorSink& body, std::uint32_t r, std::uint32_t scratch) {
  FnEmitter& e = body.context();
  const LabelId fix = e.builder.new_label(), back = e.builder.new_label();
  e.emit_cold_b(kVs, fix);
  body.main().push({ColdKind::BindLabel, back.index});
  drop_gpr_cache_host_reg(e.gpr_cache, r);
  drop_gpr_cache_host_reg(e.gpr_cache, scratch);
  ColdBuf& c = body.cold();
  c.push({ColdKind::BindLabel, fix.index});
  saturate_wrapped(c, r);
  set_q(c, scratch);
  c.push({ColdKind::BLabel, back.index});
}

// QADD, QSUB, QDADD, QDSUB (cond 0001 0op0 Rn Rd 0000 0101 Rm).
bool emit_qadd(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rm = field(w, 0), op = field(w, 21, 2);
  if (rn == 15 || rd == 15 || rm == 15) return false;
  const auto skip = body.begin_cond(w);
  auto [m, n] = body.context().reg_or_load_ro2(9, static_cast<std::uint8_t>(rm), 10, static_cast<std::uint8_t>(rn),
                                               false, pc);
  std::uint32_t second = n;
  if (op & 2) {  // Rn doubled with saturation first
    body.word(rrr(kAdds, 12, n, n));
    saturate_on_overflow(body, 12, 13);
    second = 12;
  }
  const std::uint32_t d = body.dest(11, rd);
  body.word(rrr(op & 1 ? kSubs : kAdds, d, m, second));
  saturate_on_overflow(body, d, 14);
  body.store_reg(d, rd);
  body.end_cond(skip);
  return true;
}

// The clamp of the taken side, Q, and the join.
void clamp_then_join(TranslatorSink& body, LabelId done, std::uint32_t word) {
  if (word) body.word(word);
  set_q(body.context().sink(), 14);
  body.context().sink().emit_sink_park_then_bind(done);
}

// SSAT and USAT (cond 0110 1U1 sat Rd imm5 sh 01 Rn), after the shift.
bool emit_sat(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rd = field(w, 12), rn = field(w, 0), imm5 = field(w, 7, 5), sat = field(w, 16, 5);
  if (rd == 15 || rn == 15) return false;
  FnEmitter& e = body.context();
  const auto skip = body.begin_cond(w);
  std::uint32_t s = body.read(9, rn, pc);
  if (bit(w, 6)) {
    body.word(asr_imm(9, s, imm5 ? imm5 : 31));
    s = 9;
  } else if (imm5) {
    body.word(lsl_imm(9, s, imm5));
    s = 9;
  }
  const std::uint32_t d = body.dest(12, rd);
  auto copy = [&](std::uint32_t to, std::uint32_t from) { emit_ops::emit_mov_w(e.sink(), to, from); };
  if (bit(w, 22) && sat == 0) {  // USAT #0: 0, Q unless the value was 0
    if (s == d) copy(9, s), s = 9;
    copy(d, kZr);
    body.store_reg(d, rd);
    body.word(cmp_imm(s, 0));
    e.emit_set_q_flag_cold(kEq);
  } else if (!bit(w, 22) && sat == 31) {  // SSAT #32 never saturates
    if (s != d) copy(d, s);
    body.store_reg(d, rd);
  } else {
    const LabelId done = e.builder.new_label();
    if (bit(w, 22)) {
      if (s != d) copy(d, s);
      emit_ops::emit_tst_w_imm(e.sink(), s, ~0u << sat);
      e.sink().emit_sink_park_then_bcond(kEq, done);
      body.imm32(11, (1u << sat) - 1);
      // Negative values clamp to 0, the others to 2^k - 1.
      clamp_then_join(body, done, shifted(kBic, d, 11, s, 2, 31));
    } else {
      const std::uint32_t k = sat + 1;
      const std::uint32_t t = s == d ? 12 : d;
      body.word(sbfx_low(t, s, k));
      body.word(rrr(kSubs, kZr, s, t));
      e.sink().emit_sink_park_then_bcond(kEq, done);
      if (k == 1) {
        body.word(asr_imm(d, s, 31));
      } else {
        body.imm32(11, (1u << (k - 1)) - 1);
      }
      clamp_then_join(body, done, k == 1 ? 0 : shifted(kEor, d, 11, s, 2, 31));
    }
    body.store_reg(d, rd);
  }
  body.end_cond(skip);
  return true;
}

// SSAT16 and USAT16 (cond 0110 1U10 sat Rd 1111 0011 Rn): both halves clamped
// with selects; Q when either changed.
bool emit_sat16(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rd = field(w, 12), rn = field(w, 0), sat = field(w, 16);
  const bool is_unsigned = bit(w, 22);
  if (rd == 15 || rn == 15) return false;
  FnEmitter& e = body.context();
  const auto skip = body.begin_cond(w);
  const std::uint32_t v = body.read(9, rn, pc);
  if (!is_unsigned && sat == 15) {
    const std::uint32_t o = body.dest(9, rd);
    if (o != v) emit_ops::emit_mov_w(e.sink(), o, v);
    body.store_reg(o, rd);
    body.end_cond(skip);
    return true;
  }
  body.word(sxth(10, v));
  body.word(asr_imm(11, v, 16));
  const std::uint32_t k = is_unsigned ? sat : sat + 1;
  std::uint32_t low = kZr;
  if (!is_unsigned) {
    body.imm32(14, 0u - (1u << (k - 1)));
    low = 14;
  }
  body.word(rrr(kSubs, kZr, 10, low));
  body.word(csel(12, low, 10, kLt));
  body.word(rrr(kSubs, kZr, 11, low));
  body.word(csel(13, low, 11, kLt));
  body.word(movz(14, is_unsigned ? (1u << k) - 1 : (1u << (k - 1)) - 1));
  body.word(rrr(kSubs, kZr, 12, 14));
  body.word(csel(12, 14, 12, kGt));
  body.word(rrr(kSubs, kZr, 13, 14));
  body.word(csel(13, 14, 13, kGt));
  body.word(rrr(kEor, 10, 10, 12));
  body.word(rrr(kEor, 11, 11, 13));
  body.word(rrr(kOrr, 10, 10, 11));
  emit_ops::emit_and_w_imm(e.sink(), 12, 12, 0xFFFF);
  const std::uint32_t o = body.dest(11, rd);
  body.word(shifted(kOrr, o, 12, 13, 0, 16));
  body.store_reg(o, rd);
  const LabelId done = e.builder.new_label();
  e.sink().emit_sink_park_then_cbz_w10(done);
  clamp_then_join(body, done, 0);
  body.end_cond(skip);
  return true;
}

}  // namespace

bool try_emit_saturating(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF) return false;
  if ((w & 0x0F9000F0) == 0x01000050) return emit_qadd(body, w, pc);
  if ((w & 0x0FA00030) == 0x06A00010) return emit_sat(body, w, pc);
  if ((w & 0x0FB00FF0) == 0x06A00F30) return emit_sat16(body, w, pc);
  return false;
}

}  // namespace arm32_to_a64::emitter

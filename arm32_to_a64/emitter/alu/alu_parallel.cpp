// Parallel add and subtract. The saturating and halving forms are one A64
// SIMD instruction on the halfword or byte lanes of v0 and v1 (the exchanging
// forms add and subtract both and take one half of each); the GE-setting
// halfword forms compute each half in a general register and set GE3-GE0 in
// the status word from its carry or sign. USAD8 is UABD then UADDLV on the
// byte lanes. The 8-bit GE forms are left to the runtime.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace alu_words;
using insn_bits::field;

constexpr std::uint32_t kGe = 10;
constexpr std::uint32_t kUabd = 0x2E207400;    // UABD Vd.8B, Vn.8B, Vm.8B
constexpr std::uint32_t kUaddlv = 0x2E303800;  // UADDLV H0, V0.8B

// The SIMD add and subtract of each lane-wise op1 (0: no such form).
struct LaneOps {
  std::uint32_t add, sub;
};
constexpr LaneOps kLaneOps[8] = {
    {0, 0},
    {0, 0},
    {0x0E200C00, 0x0E202C00},  // 2 Q: SQADD, SQSUB
    {0x0E200400, 0x0E202400},  // 3 SH: SHADD, SHSUB
    {0, 0},
    {0, 0},
    {0x2E200C00, 0x2E202C00},  // 6 UQ: UQADD, UQSUB
    {0x2E200400, 0x2E202400},  // 7 UH: UHADD, UHSUB
};
constexpr std::uint32_t kHalves = 1, kBytes = 0;  // SIMD size fields

void to_lanes(TranslatorSink& body, std::uint32_t n, std::uint32_t m) {
  emit_ops::emit_fmov_s_from_w(body.context().sink(), 0, n);
  emit_ops::emit_fmov_s_from_w(body.context().sink(), 1, m);
}

void emit_lanes(TranslatorSink& body, std::uint32_t w, std::uint32_t n, std::uint32_t m, std::uint32_t rd) {
  const LaneOps& ops = kLaneOps[field(w, 20, 3)];
  const std::uint32_t op2 = field(w, 5, 3);
  if (op2 == 1 || op2 == 2) {  // ASX, SAX: Rm's halves exchanged
    body.word(ror_imm(10, m, 16));
    to_lanes(body, n, 10);
    body.word(simd(ops.add, kHalves, 2, 0, 1));
    body.word(simd(ops.sub, kHalves, 3, 0, 1));
    emit_ops::emit_fmov_w_from_s(body.context().sink(), 9, 2);
    emit_ops::emit_fmov_w_from_s(body.context().sink(), 10, 3);
    // ASX: the difference low, the sum high; SAX the other way round.
    const std::uint32_t high = op2 == 1 ? 9 : 10, low = op2 == 1 ? 10 : 9;
    body.word(bfxil16(high, low, 0));
    body.store_reg(high, rd);
    return;
  }
  to_lanes(body, n, m);
  body.word(simd(op2 == 0 || op2 == 4 ? ops.add : ops.sub, op2 >= 4 ? kBytes : kHalves, 0, 0, 1));
  const std::uint32_t d = body.dest(9, rd);
  emit_ops::emit_fmov_w_from_s(body.context().sink(), d, 0);
  body.store_reg(d, rd);
}

// SADD16, SASX, SSAX, SSUB16 and the unsigned forms: halves in w11 (low) and
// w12 (high), GE per half from the carry (unsigned add) or the sign.
void emit_ge_halves(TranslatorSink& body, std::uint32_t w, std::uint32_t n, std::uint32_t m, std::uint32_t rd) {
  const bool is_unsigned = field(w, 20, 3) == 5;
  const std::uint32_t op2 = field(w, 5, 3);
  auto low = [&](std::uint32_t d, std::uint32_t r) { body.word(is_unsigned ? uxth(d, r) : sxth(d, r)); };
  auto high = [&](std::uint32_t d, std::uint32_t r) { body.word(is_unsigned ? lsr_imm(d, r, 16) : asr_imm(d, r, 16)); };
  low(11, n);
  high(12, n);
  const bool cross = op2 == 1 || op2 == 2;
  if (cross) {
    high(13, m);
    low(14, m);
  } else {
    low(13, m);
    high(14, m);
  }
  const bool low_adds = op2 == 0 || op2 == 2, high_adds = op2 == 0 || op2 == 1;
  body.word(rrr(low_adds ? kAdd : kSub, 11, 11, 13));
  body.word(rrr(high_adds ? kAdd : kSub, 12, 12, 14));
  FnEmitter& e = body.context();
  auto ge = [&](std::uint32_t into, std::uint32_t r, bool adds, std::uint32_t bits) {
    body.word(is_unsigned && adds ? cmp_imm_lsl12(r, 0x10) : cmp_imm(r, 0));
    body.word(movz_hi(13, bits));
    body.word(csel(into, 13, kZr, kGe));
  };
  ge(9, 11, low_adds, 0x3);
  ge(10, 12, high_adds, 0xC);
  body.word(rrr(kOrr, 9, 9, 10));
  body.word(kLdrW14Status);
  emit_ops::emit_and_w_imm(e.sink(), 14, 14, 0xFFF0FFFFu);
  body.word(rrr(kOrr, 14, 14, 9));
  body.word(kStrW14Status);
  emit_ops::emit_and_w_imm(e.sink(), 11, 11, 0xFFFF);
  const std::uint32_t d = body.dest(10, rd);
  body.word(shifted(kOrr, d, 11, 12, 0, 16));
  body.store_reg(d, rd);
}

bool emit_parallel(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rm = field(w, 0);
  const std::uint32_t op1 = field(w, 20, 3), op2 = field(w, 5, 3);
  const bool lanes = kLaneOps[op1].add && op2 != 5 && op2 != 6;
  const bool ge_halves = (op1 == 1 || op1 == 5) && op2 <= 3;
  if (!lanes && !ge_halves) return false;
  if (rn == 15 || rd == 15 || rm == 15) return false;
  const auto skip = body.begin_cond(w);
  auto [n, m] = body.context().reg_or_load_ro2(9, static_cast<std::uint8_t>(rn), 10, static_cast<std::uint8_t>(rm),
                                               false, pc);
  if (ge_halves) {
    emit_ge_halves(body, w, n, m, rd);
  } else {
    emit_lanes(body, w, n, m, rd);
  }
  body.end_cond(skip);
  return true;
}

// USAD8, USADA8 (cond 0111 1000 Rd Ra Rm 0001 Rn; Ra = 15 without the addend).
bool emit_usad8(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t rd = field(w, 16), ra = field(w, 12), rm = field(w, 8), rn = field(w, 0);
  if (rd == 15 || rm == 15 || rn == 15) return false;
  const auto skip = body.begin_cond(w);
  auto [n, m] = body.context().reg_or_load_ro2(9, static_cast<std::uint8_t>(rn), 10, static_cast<std::uint8_t>(rm),
                                               false, pc);
  to_lanes(body, n, m);
  body.word(rrr(kUabd, 0, 0, 1));
  body.word(kUaddlv);  // H0 = the sum of v0's bytes
  const std::uint32_t d = ra == 15 ? body.dest(11, rd) : 11;
  emit_ops::emit_fmov_w_from_s(body.context().sink(), d, 0);
  if (ra != 15) {
    const std::uint32_t a = body.read(12, ra, pc);
    const std::uint32_t out = body.dest(11, rd);
    body.word(rrr(kAdd, out, 11, a));
    body.store_reg(out, rd);
  } else {
    body.store_reg(d, rd);
  }
  body.end_cond(skip);
  return true;
}

}  // namespace

bool try_emit_parallel(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  if (insn_bits::cond(w) == 0xF) return false;
  if ((w & 0x0F800010) == 0x06000010) return emit_parallel(body, w, pc);
  if ((w & 0x0FF000F0) == 0x07800010) return emit_usad8(body, w, pc);
  return false;
}

}  // namespace arm32_to_a64::emitter

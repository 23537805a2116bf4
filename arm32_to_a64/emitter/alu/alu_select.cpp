// Branch-free conditional words: a conditional word whose only effect is one
// register write computes its value unconditionally and keeps it with one A64
// conditional select on the host condition of the guest one, so the flags need
// neither a skip branch nor a park. Two adjacent words with opposite conditions
// writing one register become a single select of their two values. Only
// values that leave NZCV alone qualify (no S, no carry input, no shift by a
// register); the condition is evaluated after a word is accepted, so a declined
// word has emitted nothing. Without a pin the old value comes into w11 (or
// stays in w12 when cached there) and the select writes w12, which is stored.
#include <optional>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace alu_words;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kOpSub = 2, kOpRsb = 3, kOpAdd = 4, kOpMov = 13, kOpMvn = 15;

// Three-register A64 forms by ARM opcode (0 where there is none); RSB is SUB reversed.
constexpr std::uint32_t kRegForm[16] = {kAnd, kEor, kSub, kSub, kAdd, 0, 0, 0, 0, 0, 0, 0, kOrr, 0, kBic, 0};

std::uint8_t u8(std::uint32_t r) { return static_cast<std::uint8_t>(r); }

bool is_pinned(FnEmitter& e, std::uint32_t r) { return r < 15 && e.plan.gpr_pins[r].pinned; }

// Rm shifted by the word's immediate shift into W`into` (A64 UBFM/SBFM/EXTR forms).
void emit_shifted_rm(TranslatorSink& body, std::uint32_t w, std::uint32_t m, std::uint32_t into) {
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  switch (type) {
    case 0: return body.word(lsl_imm(into, m, amount));
    case 1: return body.word(lsr_imm(into, m, amount));
    case 2: return body.word(asr_imm(into, m, amount));
    default: return body.word(ror_imm(into, m, amount));
  }
}

// The pc as Rn folds into the constant.
std::uint32_t fold_pc(std::uint32_t op, std::uint32_t pc_value, std::uint32_t v) {
  switch (op) {
    case 0: return pc_value & v;
    case 1: return pc_value ^ v;
    case kOpSub: return pc_value - v;
    case kOpRsb: return v - pc_value;
    case kOpAdd: return pc_value + v;
    case 12: return pc_value | v;
    default: return pc_value & ~v;  // BIC
  }
}

}  // namespace

// ROR has no A64 shifted form for the arithmetic opcodes.
bool alu::is_selectable_dp(std::uint32_t w) {
  if (!alu::is_data_processing_word(w) || bit(w, 20) || field(w, 12) == 15) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  if (op >= 5 && op <= 11) return false;
  if (bit(w, 25)) return true;
  if (bit(w, 4)) return false;
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  if (amount == 0) return type == 0;
  return !(type == 3 && (op == kOpSub || op == kOpRsb || op == kOpAdd));
}

std::uint32_t emit_dp_value(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, std::uint32_t p) {
  FnEmitter& e = body.context();
  const std::uint32_t op = insn_bits::dp_op(w), rn = field(w, 16), rm = field(w, 0);
  auto constant = [&](std::uint32_t v) -> std::uint32_t {
    if (!v) return kZr;
    body.imm32(p, v);
    return p;
  };
  if (bit(w, 25)) {
    const std::uint32_t v = insn_bits::dp_imm(w);
    if (op == kOpMov) return constant(v);
    if (op == kOpMvn) return constant(~v);
    if (rn == 15) return constant(fold_pc(op, pc + 8, v));
    const std::uint32_t n = body.read(9, rn, pc);
    if (v == 0 && (op == kOpAdd || op == kOpSub) && is_pinned(e, rn)) return n;
    if (op == kOpRsb && v == 0) {
      emit_ops::emit_neg_w(e.sink(), p, n);
    } else if (auto one = alu::immediate_word(op, false, p, n, v)) {
      body.word(*one);
    } else {
      body.imm32(10, v);
      body.word(op == kOpRsb ? rrr(kSub, p, 10, n) : rrr(kRegForm[op], p, n, 10));
    }
    return p;
  }
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  if (op == kOpMov) {
    if (amount == 0) return e.reg_or_load_store_src(u8(p), u8(rm), pc, true, true, true);
    emit_shifted_rm(body, w, body.read(10, rm, pc), p);
    return p;
  }
  const std::uint32_t m = body.read(10, rm, pc);
  if (op == kOpMvn) {
    body.word(shifted(kOrn, p, kZr, m, type, amount));
    return p;
  }
  const std::uint32_t n = body.read(9, rn, pc);
  if (op == kOpRsb) {
    std::uint32_t sm = m;
    if (amount) emit_shifted_rm(body, w, m, 10), sm = 10;
    body.word(rrr(kSub, p, sm, n));
    return p;
  }
  body.word(shifted(kRegForm[op], p, n, m, type, amount));
  return p;
}

bool try_emit_predicated_dp_csel(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t cond = insn_bits::cond(w), rd = field(w, 12);
  if (cond > 13) return false;
  if (try_emit_predicated_vfp_csel(body, w, pc)) return true;
  const bool media = is_unary_media(w);
  if (!media && !alu::is_selectable_dp(w)) return false;
  FnEmitter& e = body.context();
  if (!e.flags_in_nzcv) e.emit_park_flags();
  const auto [cc, inv] = e.emit_cond_to_hw_cc(cond);
  const bool pinned = is_pinned(e, rd);
  std::uint32_t old = 0, fresh = 12;
  if (pinned) {
    old = e.plan.gpr_pins[rd].host;
  } else if (e.gpr_cache[rd] == 12) {
    old = 12, fresh = 11;
  } else {
    old = e.reg_or_load(11, u8(rd), pc);
  }
  const std::uint32_t out = pinned ? old : 12;
  const std::uint32_t op = insn_bits::dp_op(w), rn = field(w, 16);
  const std::uint32_t v = insn_bits::dp_imm(w);
  const bool imm = !media && bit(w, 25);
  if (imm && ((op == kOpAdd && v == 1) || (op == kOpRsb && v == 0)) && rn != 15) {
    // Rn + 1 or -Rn in the select itself.
    body.word(csel_form(op == kOpAdd ? kCsinc : kCsneg, out, old, body.read(9, rn, pc), inv));
  } else if (imm && op == kOpMov && v <= 1) {
    body.word(v ? csel_form(kCsinc, out, old, kZr, inv) : csel(out, kZr, old, cc));
  } else if (imm && op == kOpMvn && v == 0) {
    body.word(csel_form(kCsinv, out, old, kZr, inv));
  } else if (!media && !bit(w, 25) && op == kOpMvn && field(w, 7, 5) == 0) {
    const std::uint32_t m = e.reg_or_load_store_src(10, u8(field(w, 0)), pc, true, true, true);
    body.word(csel_form(kCsinv, out, old, m, inv));
  } else {
    std::uint32_t value = fresh;
    if (media) {
      emit_unary_media_value(body, w, pc, fresh);
    } else {
      value = emit_dp_value(body, w, pc, fresh);
    }
    body.word(csel(out, value, old, cc));
  }
  e.store_guest_reg_raw(u8(out), u8(rd));
  return true;
}

bool try_emit_complementary_pred_dp_pair(TranslatorSink& body, std::uint32_t w1, std::uint32_t pc1, std::uint32_t w2,
                                         std::uint32_t pc2) {
  auto pairable = [](std::uint32_t w) {
    if (insn_bits::cond(w) > 13 || !alu::is_selectable_dp(w)) return false;
    const std::uint32_t op = insn_bits::dp_op(w);
    if (field(w, 16) == 15 && op != kOpMov && op != kOpMvn) return false;
    return bit(w, 25) || field(w, 0) != 15;
  };
  if (!pairable(w1) || !pairable(w2) || field(w1, 12) != field(w2, 12)) return false;
  if ((insn_bits::cond(w1) ^ insn_bits::cond(w2)) != 1) return false;
  FnEmitter& e = body.context();
  const std::uint32_t rd = field(w1, 12);
  if (!e.flags_in_nzcv) e.emit_park_flags();
  const std::uint32_t cc = e.emit_cond_to_hw_cc(insn_bits::cond(w1)).first;
  const std::uint32_t g = is_pinned(e, rd) ? e.plan.gpr_pins[rd].host : 12;
  auto move_imm = [](std::uint32_t w) -> std::optional<std::uint32_t> {
    const std::uint32_t op = insn_bits::dp_op(w);
    if (!bit(w, 25) || (op != kOpMov && op != kOpMvn)) return std::nullopt;
    return op == kOpMov ? insn_bits::dp_imm(w) : ~insn_bits::dp_imm(w);
  };
  const auto t = move_imm(w1), f = move_imm(w2);
  if (t && f) {
    if (*t == *f) {
      if (*t == 0 && g == 12) {
        e.emit_store_guest_reg(u8(kZr), u8(rd));
        return true;
      }
      body.imm32(g, *t);
    } else if (*f == 0 && (*t == 1 || *t == ~0u)) {
      body.word(csel_form(*t == 1 ? kCsinc : kCsinv, g, kZr, kZr, cc ^ 1));  // CSET, CSETM
    } else if (*t == 0 && (*f == 1 || *f == ~0u)) {
      body.word(csel_form(*f == 1 ? kCsinc : kCsinv, g, kZr, kZr, cc));
    } else {
      const std::uint32_t first = *t ? (body.imm32(12, *t), 12u) : kZr;
      const std::uint32_t second = *f ? (body.imm32(13, *f), 13u) : kZr;
      body.word(csel(g, first, second, cc));
    }
  } else {
    const std::uint32_t a = emit_dp_value(body, w1, pc1, 12);
    const std::uint32_t b = emit_dp_value(body, w2, pc2, 13);
    body.word(csel(g, a, b, cc));
  }
  e.store_guest_reg_raw(u8(g), u8(rd));
  return true;
}

}  // namespace arm32_to_a64::emitter

// Data processing with every shifter operand. Operands are read in place
// from their pinned or cached host registers where they are only read; the
// second operand is built in w10 when it needs shifting (w12 its carry-out when
// a logical S form needs one, w11 and w13 scratch) and the result goes straight
// to the destination's pin. Arithmetic S forms take all four flags from the
// A64 flag-setting form, whose carry has ARM's meaning for subtraction too;
// logical S forms set N and Z from the result, C from the shifter, and keep V.
#include <optional>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

using namespace alu_words;

constexpr std::uint32_t kCondEq = 0, kCondLo = 3, kCondLs = 9;

constexpr std::uint32_t kAdc = 0x1A000000, kAdcs = 0x3A000000, kSbc = 0x5A000000, kSbcs = 0x7A000000;
constexpr std::uint32_t kLslv = 0x1AC02000, kLsrv = 0x1AC02400, kAsrv = 0x1AC02800, kRorv = 0x1AC02C00;
constexpr std::uint32_t kLslvX = 0x9AC02000;       // LSLV Xd, Xn, Xm
constexpr std::uint32_t kUbfxX12Bit32 = 0xD360818C;  // UBFX X12, X12, #32, #1
constexpr std::uint32_t kAndW12One = 0x1200018C;    // AND W12, W12, #1
constexpr std::uint32_t kAndW12OneOf = 0x1200000C;  // AND W12, Wn, #1 (Rn at bit 5)

enum class Carry { unchanged, in_w12 };

struct Operand2 {
  std::uint32_t reg;
  Carry carry;
};

// An amount (w11) of 0 leaves the guest carry.
void keep_carry_at_zero_amount(TranslatorSink& body) {
  body.carry_to(13);
  body.word(cmp_imm(11, 0));
  body.word(csel(12, 13, 12, kCondEq));
}

// Carry-out of LSL, LSR or ASR by the amount in w11 (0-255) of W`m` into w12,
// before the shift itself: the last bit shifted out, 0 past 32 for LSL and
// LSR, the sign past 32 for ASR.
void emit_register_shift_carry(TranslatorSink& body, std::uint32_t type, std::uint32_t m) {
  switch (type) {
    case 0:  // bit 32 - amount: bit 32 of the 64-bit shift
      body.word(rrr(kLslvX, 12, m, 11));
      body.word(kUbfxX12Bit32);
      body.word(cmp_imm(11, 32));
      body.word(csel(12, 12, kZr, kCondLs));
      break;
    case 1:  // bit amount - 1
      body.word(sub_imm(13, 11, 1));
      body.word(rrr(kLsrv, 12, m, 13));
      body.word(kAndW12One);
      body.word(cmp_imm(11, 32));
      body.word(csel(12, 12, kZr, kCondLs));
      break;
    default:  // bit min(amount, 32) - 1
      body.word(cmp_imm(11, 32));
      body.word(movz(13, 32));
      body.word(csel(13, 11, 13, kCondLo));
      body.word(sub_imm(13, 13, 1));
      body.word(rrr(kLsrv, 12, m, 13));
      body.word(kAndW12One);
  }
  keep_carry_at_zero_amount(body);
}

// The shifter operand (in place when unshifted, else in w10); the carry-out
// into w12 only when `want_carry`.
Operand2 emit_operand2(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, bool want_carry) {
  if (bit(w, 25)) {
    const std::uint32_t value = insn_bits::dp_imm(w);
    std::uint32_t reg = kZr;
    if (value) {
      body.imm32(10, value);
      reg = 10;
    }
    if (field(w, 8) == 0) return {reg, Carry::unchanged};
    if (want_carry) body.word(movz(12, value >> 31));
    return {reg, Carry::in_w12};
  }
  const std::uint32_t rm = field(w, 0), type = field(w, 5, 2);
  const std::uint32_t m = body.read(10, rm, pc);
  if (bit(w, 4)) {
    const std::uint32_t rs = field(w, 8);
    const std::uint32_t amount = body.read(11, rs, pc);
    if (!want_carry && ((body.context().shift_safe_regs >> rs) & 1)) {
      // An amount known to be 0-31: the A64 shift by register is the ARM one.
      static constexpr std::uint32_t kByType[4] = {kLslv, kLsrv, kAsrv, kRorv};
      body.word(rrr(kByType[type], 10, m, amount));
      return {10, Carry::unchanged};
    }
    emit_ops::emit_and_w_imm(body.context().sink(), 11, amount, 0xFF);
    if (want_carry && type != 3) emit_register_shift_carry(body, type, m);
    switch (type) {
      case 0:
      case 1:  // an amount of 32 or more gives 0
        body.word(cmp_imm(11, 32));
        body.word(rrr(type == 0 ? kLslv : kLsrv, 10, m, 11));
        body.word(csel(10, 10, kZr, kCondLo));
        break;
      case 2:  // 32 or more fills with the sign, as 31 does
        body.word(cmp_imm(11, 31));
        body.word(movz(13, 31));
        body.word(csel(11, 11, 13, kCondLs));
        body.word(rrr(kAsrv, 10, m, 11));
        break;
      default:
        body.word(rrr(kRorv, 10, m, 11));
        if (want_carry) {
          body.word(lsr_imm(12, 10, 31));
          keep_carry_at_zero_amount(body);
        }
    }
    return {10, Carry::in_w12};
  }
  const std::uint32_t n = field(w, 7, 5);
  switch (type) {
    case 0:
      if (n == 0) return {m, Carry::unchanged};
      if (want_carry) body.word(ubfx(12, m, 32 - n));
      body.word(lsl_imm(10, m, n));
      break;
    case 1:
      if (want_carry) body.word(n ? ubfx(12, m, n - 1) : lsr_imm(12, m, 31));
      if (!n) return {kZr, Carry::in_w12};
      body.word(lsr_imm(10, m, n));
      break;
    case 2:
      if (want_carry) body.word(n ? ubfx(12, m, n - 1) : lsr_imm(12, m, 31));
      body.word(asr_imm(10, m, n ? n : 31));
      break;
    default:
      if (n == 0) {  // RRX
        body.carry_to(13);
        if (want_carry) body.word(kAndW12OneOf | m << 5);
        body.word(extr(10, 13, m, 1));
      } else {
        body.word(extr(10, m, m, n));
        if (want_carry) body.word(lsr_imm(12, 10, 31));
      }
  }
  return {10, Carry::in_w12};
}

}  // namespace

std::optional<std::uint32_t> alu::immediate_word(std::uint32_t op, bool s, std::uint32_t d, std::uint32_t a,
                                            std::uint32_t value) {
  namespace enc = a64_elf::encode;
  auto add_sub = [&](std::uint32_t sub) -> std::optional<std::uint32_t> {
    if (auto word = enc::enc_add_sub_imm(0, sub, s, d, a, value, false); word.ok()) return *word;
    // Without flags, adding a constant is subtracting its negation.
    if (auto word = enc::enc_add_sub_imm(0, sub ^ 1, 0, d, a, 0u - value, false); !s && word.ok()) return *word;
    return std::nullopt;
  };
  auto logical = [&](std::uint32_t opc, std::uint32_t v) -> std::optional<std::uint32_t> {
    if (auto word = enc::enc_logical_imm(0, opc, d, a, v); word.ok()) return *word;
    return std::nullopt;
  };
  switch (op) {
    case 0: case 8: return logical(0, value);            // AND, TST
    case 1: case 9: return logical(2, value);            // EOR, TEQ
    case 12: return logical(1, value);                   // ORR
    case 14: return logical(0, ~value);                  // BIC
    case 2: case 10: return add_sub(1);                  // SUB, CMP
    case 4: case 11: return add_sub(0);                  // ADD, CMN
    default: return std::nullopt;
  }
}

bool alu::is_data_processing_word(std::uint32_t w) {
  if (field(w, 26, 2) != 0 || insn_bits::cond(w) == 0xF) return false;
  const bool imm = bit(w, 25);
  if (!imm && bit(w, 4) && bit(w, 7)) return false;  // multiplies and extra loads and stores
  return !(insn_bits::dp_is_test(insn_bits::dp_op(w)) && !bit(w, 20));  // the miscellaneous space
}

void emit_operand2_into(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, std::uint32_t host) {
  const Operand2 op = emit_operand2(body, w, pc, false);
  if (op.reg != host) body.word(kOrr | op.reg << 16 | kZr << 5 | host);  // MOV Whost, Wop
}

bool try_emit_data_processing(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  if (!alu::is_data_processing_word(w)) return false;
  const std::uint32_t op = insn_bits::dp_op(w), rd = field(w, 12), rn = field(w, 16);
  const bool s = bit(w, 20), test = insn_bits::dp_is_test(op), logical = insn_bits::dp_is_logical(op);
  if (rd == 15 && !test) return false;  // writes the pc: the runtime branches
  if (!bit(w, 25) && bit(w, 4)) {
    if (rn == 15 || field(w, 0) == 15 || field(w, 8) == 15 || rd == 15) return false;
  }

  const auto skip = body.begin_cond(w);
  const std::uint32_t a = insn_bits::dp_is_move(op) ? kZr : body.read(9, rn, pc);
  std::uint32_t result = test ? 11 : body.dest(11, rd);
  if (test && !logical) result = kZr;  // compares write only the flags
  // A constant: a one-word form where one exists (MOV and MVN build it in place).
  const bool move = op == 13 || op == 15;
  std::optional<std::uint32_t> imm_word;
  if (bit(w, 25) && !move) imm_word = alu::immediate_word(op, s && !logical, result, a, insn_bits::dp_imm(w));
  if (bit(w, 25) && (move || imm_word)) {
    const std::uint32_t value = insn_bits::dp_imm(w);
    const bool rotated = field(w, 8) != 0;
    if (imm_word) {
      body.word(*imm_word);
    } else {
      body.imm32(result, op == 13 ? value : ~value);
    }
    if (s && logical && rotated) body.word(movz(12, value >> 31));
    if (!test) body.store_reg(result, rd);
    if (s && logical) {
      body.store_nz_flags(rrr(kAnds, kZr, result, result),
                          rotated ? std::optional<std::uint32_t>(12) : std::nullopt);
    } else if (s) {
      body.store_nzcv_flags();
    }
    body.end_cond(skip);
    return true;
  }
  const Operand2 op2 = emit_operand2(body, w, pc, s && logical);
  struct Form {
    std::uint32_t plain, flags;
    bool reversed;
  };
  // By ARM opcode; logical forms set flags through a separate test of the result.
  static constexpr Form kForms[16] = {
      {kAnd, kAnd, false},  {kEor, kEor, false},   {kSub, kSubs, false}, {kSub, kSubs, true},
      {kAdd, kAdds, false}, {kAdc, kAdcs, false},  {kSbc, kSbcs, false}, {kSbc, kSbcs, true},
      {kAnd, kAnd, false},  {kEor, kEor, false},   {kSub, kSubs, false}, {kAdd, kAdds, false},
      {kOrr, kOrr, false},  {kOrr, kOrr, false},   {kBic, kBic, false},  {kOrn, kOrn, false},
  };
  const Form& f = kForms[op];
  if (op == 5 || op == 6 || op == 7) body.carry_to_nzcv();  // guest carry into host C
  if (op == 13) {
    result = op2.reg;
  } else {
    const std::uint32_t base = s ? f.flags : f.plain;
    body.word(f.reversed ? rrr(base, result, op2.reg, a) : rrr(base, result, a, op2.reg));
  }
  if (!test) body.store_reg(result, rd);
  if (s && logical) {
    body.store_nz_flags(rrr(kAnds, kZr, result, result),
                        op2.carry == Carry::in_w12 ? std::optional<std::uint32_t>(12) : std::nullopt);
  } else if (s) {
    body.store_nzcv_flags();
  }
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

// Data processing with every shifter operand. Operands are read in place
// from their pinned or cached host registers where they are only read; an
// immediate shift goes into the A64 operation itself unless its carry-out is
// wanted, other second operands are built in w10 (w12 their carry-out when a
// logical S form needs one, w11 and w13 scratch), and the result goes straight
// to the destination's pin. A constant operation on the pc is folded. Flags no
// later word reads are not computed: a compare whose flags are dead emits
// nothing. Arithmetic S forms take all four flags from the A64 flag-setting
// form, whose carry has ARM's meaning for subtraction too; logical S forms set
// N and Z from the result, C from the shifter, and keep V.
#include <optional>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/alu/alu_words.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

using namespace alu_words;

constexpr std::uint32_t kCondEq = 0, kCondLo = 3, kCondLs = 9;
constexpr std::uint32_t kAndW11OneOf = 0x1200000B;  // AND W11, Wn, #1 (Rn at bit 5)

constexpr std::uint32_t kAdc = 0x1A000000, kAdcs = 0x3A000000, kSbc = 0x5A000000, kSbcs = 0x7A000000;
constexpr std::uint32_t kLslv = 0x1AC02000, kLsrv = 0x1AC02400, kAsrv = 0x1AC02800, kRorv = 0x1AC02C00;
constexpr std::uint32_t kLslvX = 0x9AC02000, kLsrvX = 0x9AC02400, kAsrvX = 0x9AC02800;  // LSLV Xd, Xn, Xm ...
constexpr std::uint32_t kUbfxX14X12Bit32 = 0xD360818E;  // UBFX X14, X12, #32, #1
constexpr std::uint32_t kBics = 0x6A200000;         // BICS Wd, Wn, Wm
constexpr std::uint32_t kSetsFlags = 0x60000000;    // AND to ANDS, BIC to BICS (register and bitmask forms)
constexpr std::uint32_t kCondHs = 2, kCondHi = 8;

// Host registers of the shifter: the operand built in w10, its carry-out in
// w11, a result whose destination is not pinned in w12.
constexpr std::uint32_t kOperand = 10, kCarryOut = 11, kResult = 12;

struct Operand2 {
  std::uint32_t reg;
  ShifterCarry carry;  // set only when wanted
};

constexpr ShifterCarry kInW11 = {ShifterCarry::kInReg, kCarryOut};

// A shift by register with its carry-out: Rm in place when pinned, else in
// w12; the ARM amount (the low byte of Rs) in w13. The shift runs in 64 bits
// so that the last bit out lands beside the result; w14 gets that bit, and
// an amount of 0 keeps the guest carry, read from x24 (parked here first).
void emit_register_shift_with_carry(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, std::uint32_t dest,
                                    std::uint32_t c) {
  FnEmitter& e = body.context();
  e.emit_park_flags();
  e.x24_flags_used = true;
  e.flags_in_nzcv = e.nz_in_nzcv = false;
  const std::uint32_t type = field(w, 5, 2);
  const std::uint32_t m = e.reg_or_load(12, static_cast<std::uint8_t>(field(w, 0)), pc);
  const std::uint32_t rs = e.reg_or_load(14, static_cast<std::uint8_t>(field(w, 8)), pc);
  emit_ops::emit_and_w_imm(e.sink(), 13, rs, 0xFF);
  switch (type) {
    case 0:  // LSL: bit 32 of the shifted value is the carry; past 32 both are 0
      body.word(kOrr | m << 16 | kZr << 5 | 12);
      body.word(rrr(kLslvX, 12, 12, 13));
      body.word(cmp_imm(13, 32));
      body.word(csel(dest, kZr, 12, kCondHi));
      body.word(kUbfxX14X12Bit32);
      body.word(csel(14, kZr, 14, kCondHi));
      break;
    case 1:  // LSR: Rm in the upper half; bit 31 of the lower half is the carry
      body.word(lsl_x32(12, m));
      body.word(rrr(kLsrvX, 12, 12, 13));
      body.word(lsr_x(14, 12, 32));
      body.word(cmp_imm(13, 32));
      body.word(csel(dest, kZr, 14, kCondHi));
      body.word(lsr_imm(14, 12, 31));
      body.word(csel(14, kZr, 14, kCondHi));
      break;
    case 2:  // ASR: amounts past 32 act as 32, which fills with the sign
      body.word(movz(14, 32));
      body.word(cmp_imm(13, 32));
      body.word(csel(14, 14, 13, kCondHs));
      body.word(lsl_x32(12, m));
      body.word(rrr(kAsrvX, 12, 12, 14));
      body.word(lsr_x(dest, 12, 32));
      body.word(lsr_imm(14, 12, 31));
      break;
    default:  // ROR: both rotate modulo 32; the carry is bit 31 of the result
      body.word(rrr(kRorv, dest, m, 13));
      body.word(lsr_imm(14, dest, 31));
  }
  body.carry_to(c);
  body.word(cmp_imm(13, 0));
  body.word(csel(c, c, 14, kCondEq));
}

// The shifter operand (in place when unshifted, else in w10); the carry-out,
// only when `want_carry`, into w11 or, for a rotated constant, as a constant.
Operand2 emit_operand2(TranslatorSink& body, std::uint32_t w, std::uint32_t pc, bool want_carry) {
  if (bit(w, 25)) {
    const std::uint32_t value = insn_bits::dp_imm(w);
    std::uint32_t reg = kZr;
    if (value) {
      body.imm32(10, value);
      reg = 10;
    }
    if (field(w, 8) == 0 || !want_carry) return {reg, {}};
    return {reg, ShifterCarry::constant(value >> 31)};
  }
  const std::uint32_t rm = field(w, 0), type = field(w, 5, 2);
  if (bit(w, 4) && want_carry) {
    emit_register_shift_with_carry(body, w, pc, kOperand, kCarryOut);
    return {kOperand, kInW11};
  }
  const std::uint32_t m = body.read(10, rm, pc);
  if (bit(w, 4)) {
    const std::uint32_t rs = field(w, 8);
    const std::uint32_t amount = body.read(11, rs, pc);
    if ((body.context().shift_safe_regs >> rs) & 1) {
      // An amount known to be 0-31: the A64 shift by register is the ARM one.
      static constexpr std::uint32_t kByType[4] = {kLslv, kLsrv, kAsrv, kRorv};
      body.word(rrr(kByType[type], 10, m, amount));
      return {10, {}};
    }
    emit_ops::emit_and_w_imm(body.context().sink(), 11, amount, 0xFF);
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
      default: body.word(rrr(kRorv, 10, m, 11));
    }
    return {10, {}};
  }
  const std::uint32_t n = field(w, 7, 5);
  switch (type) {
    case 0:
      if (n == 0) return {m, {}};
      if (want_carry) body.word(ubfx(kCarryOut, m, 32 - n));
      body.word(lsl_imm(10, m, n));
      break;
    case 1:
      if (want_carry) body.word(n ? ubfx(kCarryOut, m, n - 1) : lsr_imm(kCarryOut, m, 31));
      if (!n) return {kZr, want_carry ? kInW11 : ShifterCarry{}};
      body.word(lsr_imm(10, m, n));
      break;
    case 2:
      if (want_carry) body.word(n ? ubfx(kCarryOut, m, n - 1) : lsr_imm(kCarryOut, m, 31));
      body.word(asr_imm(10, m, n ? n : 31));
      break;
    default:
      if (n == 0) {  // RRX
        body.carry_to(13);
        if (want_carry) body.word(kAndW11OneOf | m << 5);
        body.word(extr(10, 13, m, 1));
      } else {
        body.word(extr(10, m, m, n));
        if (want_carry) body.word(lsr_imm(kCarryOut, 10, 31));
      }
  }
  return {10, want_carry ? kInW11 : ShifterCarry{}};
}

// The guest flags the word writes that a later word reads: all four where
// the analysis has no answer.
std::uint8_t flags_demanded(const FnEmitter& e, std::uint32_t pc) {
  const auto it = e.insn_flags_needed.find(pc);
  return it == e.insn_flags_needed.end() ? liveness::kFlagsAll : it->second;
}

// No word reads C or V before they are written again.
bool carry_overflow_dead(const FnEmitter& e, std::uint32_t pc) {
  const auto it = e.insn_flags_after.find(pc);
  return it != e.insn_flags_after.end() && (it->second & (liveness::kFlagC | liveness::kFlagV)) == 0;
}

// A flag-setting word after which no old flag is read: outside conditional
// regions the flags still owed in NZCV need no park before it.
void emit_flag_setter(TranslatorSink& body, std::uint32_t word) {
  body.context().sink(body.context().cond_depth == 0).emit_word(word);
}

struct Flags {
  bool set, logical, in_word;          // in_word: the operation is ANDS, BICS or TST
  ShifterCarry carry;                  // the shifter carry-out
};

// The operation (none when the value is already in `result`), the write-back
// and the flags: arithmetic ones from the operation itself, logical ones N and
// Z from the result, C from the shifter or kept, V kept, unless C and V are
// dead, when the test's own flags serve.
void finish(TranslatorSink& body, std::uint32_t pc, std::uint32_t op_word, std::uint32_t result,
            std::optional<std::uint32_t> rd, const Flags& f) {
  if (f.set && !f.logical) {
    emit_flag_setter(body, op_word);
    if (rd) body.store_reg(result, *rd);
    return body.store_nzcv_flags();
  }
  if (op_word && !f.in_word) body.word(op_word);
  if (!f.set) {
    if (rd) body.store_reg(result, *rd);
    return;
  }
  const std::uint32_t test = f.in_word ? op_word : rrr(kAnds, kZr, result, result);
  if (carry_overflow_dead(body.context(), pc)) {
    emit_flag_setter(body, test);
    body.store_nzcv_flags();
  } else {
    body.store_logical_flags(test, f.in_word, f.in_word && !rd ? std::nullopt : std::optional(result), f.carry);
  }
  if (rd) body.store_reg(result, *rd);
}

// AND, EOR, SUB, RSB, ADD, ORR and BIC of the pc and a constant.
bool is_pc_foldable(std::uint32_t op) { return (0x501F >> op & 1) != 0; }

// Rd = the pc operation, computed here; the pc reads as its address + 8.
void emit_pc_constant(TranslatorSink& body, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t p = pc + 8, v = insn_bits::dp_imm(w), rd = field(w, 12);
  std::uint32_t k = 0;
  switch (insn_bits::dp_op(w)) {
    case 0: k = p & v; break;
    case 1: k = p ^ v; break;
    case 2: k = p - v; break;
    case 3: k = v - p; break;
    case 4: k = p + v; break;
    case 12: k = p | v; break;
    default: k = p & ~v;
  }
  const auto skip = body.begin_cond(w);
  const std::uint32_t d = body.dest(10, rd);
  if (k == 0 && d == 10) {
    body.store_reg(kZr, rd);
  } else {
    body.imm32(d, k);
    body.store_reg(d, rd);
  }
  body.end_cond(skip);
}

// Whether an immediate-shifted register operand goes into the A64 operation:
// LSL, LSR and ASR by 1-31, ROR by 1-31 for the logical opcodes, which have
// that shift; not for ADC, SBC and RSC, nor RSB, whose shifted operand A64
// cannot put first, nor when the shifter's carry is wanted.
bool fuses_shift(std::uint32_t op, bool imm, bool reg_shift, bool need_carry, std::uint32_t type,
                 std::uint32_t amount) {
  if (imm || reg_shift || need_carry || amount == 0 || op == 3 || (op >= 5 && op <= 7)) return false;
  return type != 3 || insn_bits::dp_is_logical(op);
}

// LSL, LSR, ASR or ROR Wd, Wn, #n.
std::uint32_t shift_imm(std::uint32_t type, std::uint32_t d, std::uint32_t n, std::uint32_t amount) {
  switch (type) {
    case 0: return lsl_imm(d, n, amount);
    case 1: return lsr_imm(d, n, amount);
    case 2: return asr_imm(d, n, amount);
    default: return ror_imm(d, n, amount);
  }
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
  const bool test = insn_bits::dp_is_test(op), logical = insn_bits::dp_is_logical(op);
  const bool imm = bit(w, 25), reg_shift = !imm && bit(w, 4);
  if (rd == 15 && !test) return false;  // writes the pc: the runtime branches
  if (reg_shift && (rn == 15 || field(w, 0) == 15 || field(w, 8) == 15 || rd == 15)) return false;

  const std::uint8_t demand = bit(w, 20) ? flags_demanded(body.context(), pc) : 0;
  const bool s = demand != 0;
  if (test && !s) return true;  // a compare nobody reads
  const bool need_carry = s && logical && (demand & liveness::kFlagC) != 0;
  if (imm && rn == 15 && !s && is_pc_foldable(op)) {
    emit_pc_constant(body, w, pc);
    return true;
  }
  // ADD or SUB #0: a copy, none into the register itself.
  const bool copy = imm && !s && (op == 2 || op == 4) && insn_bits::dp_imm(w) == 0;
  if (copy && rd == rn) return true;

  const auto skip = body.begin_cond(w);
  // Rn is read after a register operand 2, whose sequences use w12-w14.
  auto read_rn = [&] { return insn_bits::dp_is_move(op) ? kZr : body.read(9, rn, pc); };
  if (copy) {
    body.store_reg(read_rn(), rd);
    body.end_cond(skip);
    return true;
  }
  // ANDS, BICS and TST set N and Z themselves; TST keeps no result.
  const bool sets_nz = s && (op == 0 || op == 8 || op == 14);
  std::uint32_t result = op == 9 ? kResult : test ? kZr : body.dest(kResult, rd);
  Flags f{s, logical, sets_nz, {}};
  const std::uint32_t value = insn_bits::dp_imm(w);
  // A rotated constant's carry-out is its bit 31, known here.
  if (imm && need_carry && field(w, 8) != 0) f.carry = ShifterCarry::constant(value >> 31);
  if (imm && op == 9 && value == 0) {
    // TEQ #0: N and Z are those of Rn itself.
    finish(body, pc, 0, read_rn(), std::nullopt, f);
    body.end_cond(skip);
    return true;
  }
  // A constant: a one-word form where one exists (MOV and MVN build it in place).
  const bool move = op == 13 || op == 15;
  std::uint32_t a = kZr;
  std::optional<std::uint32_t> imm_word;
  if (imm) a = read_rn();
  if (imm && !move) imm_word = alu::immediate_word(op, s && !logical, result, a, value);
  if (imm && (move || imm_word)) {
    std::uint32_t op_word = 0;
    if (imm_word) {
      op_word = *imm_word | (sets_nz ? kSetsFlags : 0);
    } else if (const std::uint32_t v = op == 13 ? value : ~value; v == 0 && !s && result == kResult) {
      result = kZr;  // stored as WZR
    } else {
      body.imm32(result, v);
    }
    finish(body, pc, op_word, result, test ? std::nullopt : std::optional(rd), f);
    body.end_cond(skip);
    return true;
  }
  struct Form {
    std::uint32_t plain, flags;
    bool reversed;
  };
  // By ARM opcode; logical forms set flags through a test of the result (or their own S form).
  static constexpr Form kForms[16] = {
      {kAnd, kAnds, false}, {kEor, kEor, false},   {kSub, kSubs, false}, {kSub, kSubs, true},
      {kAdd, kAdds, false}, {kAdc, kAdcs, false},  {kSbc, kSbcs, false}, {kSbc, kSbcs, true},
      {kAnd, kAnds, false}, {kEor, kEor, false},   {kSub, kSubs, false}, {kAdd, kAdds, false},
      {kOrr, kOrr, false},  {kOrr, kOrr, false},   {kBic, kBics, false}, {kOrn, kOrn, false},
  };
  const Form& form = kForms[op];
  const std::uint32_t base = s && (!logical || sets_nz) ? form.flags : form.plain;
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  std::uint32_t op_word = 0;
  if (fuses_shift(op, imm, reg_shift, need_carry, type, amount)) {
    // The shift inside the operation (MOV: the shift alone).
    a = read_rn();
    const std::uint32_t m = body.read(10, field(w, 0), pc);
    op_word = op == 13 ? shift_imm(type, result, m, amount) : shifted(base, result, a, m, type, amount);
  } else {
    const Operand2 op2 = emit_operand2(body, w, pc, need_carry);
    if (op2.carry) f.carry = op2.carry;
    if (!imm) a = read_rn();
    if (op == 5 || op == 6 || op == 7) body.carry_to_nzcv();  // guest carry into host C
    if (op == 13) {
      result = op2.reg;
    } else {
      op_word = form.reversed ? rrr(base, result, op2.reg, a) : rrr(base, result, a, op2.reg);
    }
  }
  finish(body, pc, op_word, result, test ? std::nullopt : std::optional(rd), f);
  body.end_cond(skip);
  return true;
}

}  // namespace arm32_to_a64::emitter

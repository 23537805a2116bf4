// A form stays inline only where the host computes the guest's bits: the mode
// guard fixes rounding and flush-to-zero, and results that VFPv2 and AArch64
// may produce differently (zeros from underflow, denormals, infinities, NaNs)
// leave for the runtime before anything is stored. At fast level 2 a zero
// result is examined and kept when it is provably exact.
#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <tuple>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_words.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

// AND 0, ORR 1, EOR 2, ANDS 3 with a bitmask immediate.
std::uint32_t logical(std::uint32_t sf, std::uint32_t opc, std::uint32_t d, std::uint32_t n, std::uint64_t value) {
  return a64_elf::encode::take(a64_elf::encode::enc_logical_imm(sf, opc, d, n, value));
}
// ANDS into register 31, which is wzr here: the flags change and no register does.
std::uint32_t tst_w(std::uint32_t n, std::uint32_t mask) { return logical(0, 3, 31, n, mask); }

// Register fields of a VFP data-processing word.
struct Fields {
  std::uint32_t vd, vn, vm, d, n, m;
  // The 4-bit field holds the upper bits of an S register number and the single bit its lowest: vd
  // = 3 with d = 1 is s7. A double uses the same bits the other way round, so callers taking vd
  // alone as a D number must first check that the single bit is 0.
  std::uint32_t sd() const { return 2 * vd + d; }
  std::uint32_t sn() const { return 2 * vn + n; }
  std::uint32_t sm() const { return 2 * vm + m; }
};
Fields fields(std::uint32_t w) {
  return {w >> 12 & 15, w >> 16 & 15, w & 15, w >> 22 & 1, w >> 7 & 1, w >> 5 & 1};
}

// Host register that permanently holds guest S register s, or nullopt when its value lives in the
// state block. Callers use the answer to choose between a register move and a load or store.
std::optional<std::uint8_t> pin_of(const FnEmitter& e, std::uint32_t s) {
  const auto& p = e.plan.vfp_pins[s];
  if (!p.pinned) return std::nullopt;
  return p.host;
}

// For a label that two paths reach: what the emitter cached describes the path emitted last, so
// code behind the join may not rely on it.
void forget_join_caches(FnEmitter& e) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.cond_cache.reset();
}

// Arithmetic opcodes (word AND 0x0EB00A40, plus bit 8 for double precision).
enum class Op { Mla, Mls, Nmls, Nmla, Mul, Nmul, Add, Sub, Div, Sqrt };
struct ArithRow {
  std::uint32_t pattern;
  Op op;
};
// VSQRT is missing here because it belongs to the extended forms with bits 23, 21 and 20 all set;
// the callers match it themselves.
constexpr ArithRow kArith[] = {
    {0x0E000A00, Op::Mla}, {0x0E000A40, Op::Mls}, {0x0E100A00, Op::Nmls},
    {0x0E100A40, Op::Nmla}, {0x0E200A00, Op::Mul}, {0x0E200A40, Op::Nmul},
    {0x0E300A00, Op::Add}, {0x0E300A40, Op::Sub}, {0x0E800A00, Op::Div},
};
std::optional<Op> arith_op(std::uint32_t w, bool dbl) {
  // The mask keeps the opcode bits and the precision bit 8, and drops bit 22, which belongs to the
  // destination register number. Any register combination therefore matches the same row.
  const std::uint32_t a = w & 0x0EB00B40;
  for (const ArithRow& r : kArith)
    if (a == (r.pattern | (dbl ? 0x100u : 0u))) return r.op;
  return std::nullopt;
}
bool is_mac(Op op) { return op == Op::Mla || op == Op::Mls || op == Op::Nmls || op == Op::Nmla; }
// The host operation of the plain two-operand forms.
Fp2 fp2_of(Op op) {
  // VSQRT and the multiply-accumulates are split off before this call, which leaves the default to
  // VDIV.
  switch (op) {
    case Op::Mul: return kFmul;
    case Op::Nmul: return kFnmul;
    case Op::Add: return kFadd;
    case Op::Sub: return kFsub;
    default: return kFdiv;
  }
}
// Result check kind: 0 multiply, 1 add, 2 subtract, 3 square root, 4 divide,
// 5 VMLA, 6 the other multiply-accumulates.
int check_kind(Op op) {
  // Multiply and negated multiply share a kind because the examination of a zero product masks the
  // signs off. VMLA stands apart because its zero comes from opposite values, where VMLS cancels
  // on equal ones.
  switch (op) {
    case Op::Mul:
    case Op::Nmul: return 0;
    case Op::Add: return 1;
    case Op::Sub: return 2;
    case Op::Sqrt: return 3;
    case Op::Div: return 4;
    case Op::Mla: return 5;
    default: return 6;
  }
}

// ---- double precision ----

void double_unary(FnEmitter& e, std::uint32_t w, std::uint32_t pc, bool abs) {
  // Works on the raw bits in x9, so just bit 63 changes: a NaN keeps its payload and a denormal is
  // not flushed. No result check is needed, and the slow label goes unused.
  const Fields f = fields(w);
  guarded(e, w, pc, {false, true, true}, false, [&](LabelId) {
    auto s = e.sink();
    emit_ops::emit_ldur_x(s, 9, kStateReg, dreg_off(f.vm));
    s.emit_list_push(abs ? logical(1, 0, 9, 9, 0x7FFFFFFFFFFFFFFF) : logical(1, 2, 9, 9, 0x8000000000000000));
    emit_ops::emit_stur_x(s, 9, kStateReg, dreg_off(f.vd));
    return VfpResultRecord{};
  });
}

// Every 32-bit integer is exact in a double, so neither rounding nor a special result can arise
// and nothing is checked after the conversion. The integer is the raw content of an S register,
// taken from its pin or from the state block.
void double_from_int(FnEmitter& e, std::uint32_t w, std::uint32_t pc, FpInt op) {
  const Fields f = fields(w);
  guarded(e, w, pc, {false, true, true}, false, [&](LabelId) {
    auto s = e.sink();
    const auto p = pin_of(e, f.sm());
    p ? emit_ops::emit_fmov_w_from_s(s, 9, *p) : s.emit_list_push(ldr_w(9, kStateReg, sreg_off(f.sm())));
    s.emit_list_push(fp_int(op, kDouble, 0, 9));
    emit_ops::emit_stur_d(s, 0, kStateReg, dreg_off(f.vd));
    return VfpResultRecord{};
  });
}

// The host conversion truncates whatever the rounding mode is, saturates when out of range and
// turns a NaN into 0, as VFP does, so no result check follows. The integer goes to the S register
// as raw bits.
void double_to_int(FnEmitter& e, std::uint32_t w, std::uint32_t pc, FpInt op) {
  const Fields f = fields(w);
  guarded(e, w, pc, {false, true, true}, false, [&](LabelId) {
    auto s = e.sink();
    emit_ops::emit_ldur_d(s, 0, kStateReg, dreg_off(f.vm));
    s.emit_list_push(fp_int(op, kDouble, 9, 0));
    const auto p = pin_of(e, f.sd());
    p ? emit_ops::emit_fmov_s_from_w(s, *p, 9) : s.emit_list_push(str_w(9, kStateReg, sreg_off(f.sd())));
    return VfpResultRecord{};
  });
}

// Widening a normal single is exact, so the operand is tested instead of the result, and the test
// comes before the destination is written.
void double_from_single(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  const Fields f = fields(w);
  guarded(e, w, pc, {false, false, false}, false, [&](LabelId slow) {
    const auto p = pin_of(e, f.sm());
    {
      auto s = e.sink();
      p ? emit_ops::emit_fmov_w_from_s(s, 9, *p) : s.emit_list_push(ldr_w(9, kStateReg, sreg_off(f.sm())));
      // Exponent 0 or 255 other than +-0 goes to the runtime.
      s.emit_list_push(add_w_imm(10, 9, 0x800, true));
      // Adding 0x00800000 raised the exponent by one, so exponents 0 and 255 both leave bits 30-24
      // clear. Infinity 0x7F800000 becomes 0x80000000 and gives Z; 1.0, 0x3F800000, becomes
      // 0x40000000 and does not.
      s.emit_list_push(tst_w(10, 0x7F000000));
      // Runs its compare just for a special exponent: w9 + w9 wraps to 0 for 0 and 0x80000000
      // alone, which sets Z. For an ordinary operand the immediate 4 sets Z outright, so NE below
      // means a special operand that is not a zero.
      s.emit_list_push(ccmn_w(9, 9, 4, kEq));
    }
    e.emit_cold_b(kNe, slow);
    auto s = e.sink();
    if (p) {
      s.emit_list_push(fp1(kFcvtToDouble, kSingle, 0, *p));
    } else {
      emit_ops::emit_fmov_s_from_w(s, 0, 9);
      s.emit_list_push(fp1(kFcvtToDouble, kSingle, 0, 0));
    }
    emit_ops::emit_stur_d(s, 0, kStateReg, dreg_off(f.vd));
    return VfpResultRecord{};
  });
}

// Narrowing can round, overflow or underflow, so the double's exponent is tested first; once that
// passes, the result can go straight into the pinned destination.
void single_from_double(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  const Fields f = fields(w);
  guarded(e, w, pc, {true, false, false}, false, [&](LabelId slow) {
    {
      auto s = e.sink();
      // Inline for biased exponents 897-1149 (a normal single that cannot
      // round up to infinity) and for +-0.
      emit_ops::emit_ldur_x(s, 11, kStateReg, dreg_off(f.vm));
      s.emit_list_push(ubfx_x(10, 11, 52, 11));
      // One unsigned compare covers the whole range, since smaller exponents wrap to large values.
      // 1.0 has exponent 1023, giving 126, below 253, and passes; 896 wraps to 0xFFFFFFFF and 1150
      // gives 253, and both fail.
      s.emit_list_push(sub_w_imm(10, 10, 0x381));
      s.emit_list_push(cmp_w_imm(10, 0xFD));
      // Out of range, x11 + x11 is 0 just for the two zeros, which sets Z and keeps them inline.
      // In range, Z is set by the immediate.
      s.emit_list_push(ccmn_x(11, 11, 4, kHs));
    }
    e.emit_cold_b(kNe, slow);
    auto s = e.sink();
    s.emit_list_push(fmov_d_x(0, 11));
    const auto p = pin_of(e, f.sd());
    if (p) {
      s.emit_list_push(fp1(kFcvtToSingle, kDouble, *p, 0));
    } else {
      s.emit_list_push(fp1(kFcvtToSingle, kDouble, 1, 0));
      s.emit_list_push(str_s(1, kStateReg, sreg_off(f.sd())));
    }
    return VfpResultRecord{};
  });
}

// Operands go to d0 and d1, a product to d3 and the result to d2. The destination in the state
// block is written last, after the check, so the runtime still finds the old operands and
// accumulator when it has to redo the operation.
void double_arith(FnEmitter& e, std::uint32_t w, std::uint32_t pc, Op op) {
  const Fields f = fields(w);
  const int kind = check_kind(op);
  guarded(e, w, pc, {true, false, false}, false, [&](LabelId slow) {
    {
      auto s = e.sink();
      std::uint32_t m = 0;
      if (op == Op::Sqrt) {
        emit_ops::emit_ldur_d(s, 0, kStateReg, dreg_off(f.vm));
      } else {
        emit_ops::emit_ldur_d(s, 0, kStateReg, dreg_off(f.vn));
        // With equal operands one load serves both, and m stays 0 to name d0 again.
        if (f.vm != f.vn) {
          emit_ops::emit_ldur_d(s, 1, kStateReg, dreg_off(f.vm));
          m = 1;
        }
      }
      if (op == Op::Sqrt) {
        s.emit_list_push(fp1(kFsqrt, kDouble, 2, 0));
      } else if (!is_mac(op)) {
        s.emit_list_push(fp2(fp2_of(op), kDouble, 2, 0, m));
      } else {
        // The product is rounded before the accumulation, as VFP does.
        s.emit_list_push(fp2(kFmul, kDouble, 3, 0, m));
        // The accumulator is read after the product is formed, and d2 is free until then. Vd may
        // also be Vn or Vm, because nothing has been stored yet.
        emit_ops::emit_ldur_d(s, 2, kStateReg, dreg_off(f.vd));
        if (op == Op::Mla) s.emit_list_push(fp2(kFadd, kDouble, 2, 2, 3));
        if (op == Op::Mls) s.emit_list_push(fp2(kFsub, kDouble, 2, 2, 3));
        if (op == Op::Nmla) {
          // Negates the accumulator and then subtracts, instead of negating the sum, because the
          // sign of a zero differs: with accumulator 1 and product -1 this gives -1 - (-1) = +0,
          // while -(1 + -1) would be -0.
          s.emit_list_push(fp1(kFneg, kDouble, 2, 2));
          s.emit_list_push(fp2(kFsub, kDouble, 2, 2, 3));
        }
        if (op == Op::Nmls) s.emit_list_push(fp2(kFsub, kDouble, 2, 3, 2));
      }
      // Special result (exponent 0 or 0x7FF): Z set.
      s.emit_list_push(fmov_x_d(9, 2));
      s.emit_list_push(ubfx_x(10, 9, 52, 11));
      s.emit_list_push(add_w_imm(10, 10, 1));
      // The exponent was raised by one: 0 becomes 1 and 0x7FF becomes 0x800, and neither has a bit
      // inside 0x7FE. Every other exponent leaves at least one.
      s.emit_list_push(tst_w(10, 0x7FE));
      // At level 2 an exact +0 from an addition or a root stays inline. For a special result the
      // compare gives EQ on +0 alone, and for an ordinary one the immediate sets Z. This turns the
      // sense of the flags round, hence NE instead of EQ in the branch below.
      if ((kind == 1 || kind == 3) && e.cfg.vfp_mode == 2) s.emit_list_push(ccmp_x_imm(9, 0, 4, kEq));
    }
    e.emit_cold_b((kind == 1 || kind == 3) && e.cfg.vfp_mode == 2 ? kNe : kEq, slow);
    emit_ops::emit_stur_d(e.sink(), 2, kStateReg, dreg_off(f.vd));
    return VfpResultRecord{};
  });
}

// ---- single precision ----

// VABS, VNEG (is_fp1) and the integer conversions on raw S register bits.
void single_unary(FnEmitter& e, std::uint32_t w, std::uint32_t pc, bool is_fp1, Fp1 op1, FpInt opi) {
  const Fields f = fields(w);
  guarded(e, w, pc, {false, true, true}, true, [&](LabelId) {
    // The source may stay in its pin or cached register, as it is just read; s0 is the fallback.
    const std::uint8_t src = e.vfp_or_load_ro(0, f.sm());
    const auto p = pin_of(e, f.sd());
    const std::uint32_t t = p ? *p : 0;
    auto s = e.sink();
    s.emit_list_push(is_fp1 ? fp1(op1, kSingle, t, src) : fp_int_s(opi, t, src));
    if (!p) s.emit_list_push(str_s(0, kStateReg, sreg_off(f.sd())));
    if (e.vfp_state.in_vfp_run) {
      // The result in s0 can serve later readers in the run. Under a condition the instruction may
      // be skipped at run time, and s0 would then not hold the register, so nothing is cached.
      if (!p && e.cond_depth == 0) e.vfp_cache[f.sd()] = 0;
    }
    return VfpResultRecord{!p, static_cast<std::uint8_t>(f.sd()), 0};
  });
}

// Branches of the examination, into the main or the cold stream.
struct Exam {
  // One set of helpers serves both placements of the examination. Each path through it ends at
  // slow or accept, so in the cold stream it cannot run on into whatever code follows.
  FnEmitter& e;
  ColdBuf& out;
  LabelId slow, accept;
  void word(std::uint32_t w) { out.emit_word(w); }
  void to_slow(std::uint32_t cond) { emit_ops::emit_branch_cond_far(out, e.builder, e.near_branches, cond, slow); }
  void accept_now() { out.push({ColdKind::BLabel, accept.index}); }
  void bind(LabelId l) { out.push({ColdKind::BindLabel, l.index}); }
  // low(v): 1 <= v <= 0x00800000, tested on w12 = v; EQ when it holds.
  void low_w12() {
    // Subtracting first folds the lower bound into the mask test: 1 gives 0 and 0x00800000 gives
    // 0x007FFFFF, both EQ. A zero wraps to 0xFFFFFFFF and 0x00800001 leaves bit 23 set, both NE.
    word(sub_w_imm(12, 12, 1));
    word(tst_w(12, 0xFF800000));
  }
  // Both operands in w10, w11: a zero product is exact unless an operand was
  // non-zero (underflow) or the non-zero one is tiny.
  void product_zero() {
    word(logical(0, 3, 10, 10, 0x7FFFFFFF));
    // Plain AND, not ANDS: the flags from w10 must survive until the conditional compare.
    word(logical(0, 0, 11, 11, 0x7FFFFFFF));
    // When w10 is 0 the immediate sets Z; otherwise w11 is compared with 0. NE therefore means
    // both operands were non-zero, so the zero product came from underflow.
    word(ccmp_w_imm(11, 0, 4, kNe));
    to_slow(kNe);
    // At least one magnitude is 0 here, so the OR is the other one. For 0 * 2.0 it is 0x40000000,
    // which is not low and is accepted; 0 * 0 gives 0 and is accepted too.
    word(orr_w(12, 10, 11));
    low_w12();
    to_slow(kEq);
    accept_now();
  }
};

// A zero result of kind k, with the operands' bits still in their registers.
void examine(Exam& x, int kind, std::uint32_t n, std::uint32_t m, std::uint32_t src, std::uint32_t acc,
             bool acc_negated) {
  // Relies on w9 still holding the result bits from single_arith. Denormals, infinities and NaNs
  // leave here, so the cases below deal with zeros alone.
  x.word(tst_w(9, 0x7FFFFFFF));  // only +-0 may be accepted
  x.to_slow(kNe);
  switch (kind) {
    case 0:
      emit_ops::emit_fmov_w_from_s(x.out, 10, n);
      emit_ops::emit_fmov_w_from_s(x.out, 11, m);
      x.product_zero();
      return;
    case 1:
    case 2: {
      emit_ops::emit_fmov_w_from_s(x.out, 10, n);
      emit_ops::emit_fmov_w_from_s(x.out, 11, m);
      x.word(eor_w(12, 10, 11));
      // A sum cancels when the operands differ in the sign bit alone, a difference when they are
      // identical. Flipping the sign for the sum makes w12 zero mean cancellation in both cases.
      if (kind == 1) x.word(logical(0, 2, 12, 12, 0x80000000));
      const LabelId cancel = x.e.builder.new_label();
      emit_ops::emit_cbz_far(x.out, x.e.builder, x.e.near_branches, 0, 12, cancel);
      // Without cancellation, a zero result is exact just when both operands are zeros, as in +0 +
      // +0. Any other pair goes to the runtime.
      x.word(orr_w(12, 10, 11));
      x.word(tst_w(12, 0x7FFFFFFF));
      x.to_slow(kNe);
      x.accept_now();
      x.bind(cancel);
      // Cancelling operands have equal magnitudes, so testing one is enough. 1.0 - 1.0 is
      // accepted; two equal denormals are not, as the host may have flushed them before
      // subtracting.
      x.word(logical(0, 0, 12, 10, 0x7FFFFFFF));
      x.low_w12();
      x.to_slow(kEq);
      x.accept_now();
      return;
    }
    case 3:
      emit_ops::emit_fmov_w_from_s(x.out, 10, src);
      // The root of a non-zero number is not zero, so a zero result from a non-zero operand means
      // the host flushed a denormal.
      x.word(tst_w(10, 0x7FFFFFFF));
      x.to_slow(kNe);
      x.accept_now();
      return;
    case 4: {
      emit_ops::emit_fmov_w_from_s(x.out, 10, n);
      emit_ops::emit_fmov_w_from_s(x.out, 11, m);
      x.word(logical(0, 0, 10, 10, 0x7FFFFFFF));
      x.word(logical(0, 0, 11, 11, 0x7FFFFFFF));
      const LabelId nonzero = x.e.builder.new_label();
      emit_ops::emit_cbnz_far(x.out, x.e.builder, x.e.near_branches, 0, 10, nonzero);
      // Zero dividend: the quotient is exact if the divisor is at least 0x00800000, the smallest
      // normal magnitude. Below that lie zeros and denormals, which the runtime handles.
      x.word(cmp_w_imm(11, 0x800, true));
      x.to_slow(kLo);
      x.accept_now();
      x.bind(nonzero);
      // Non-zero dividend: an exact zero needs an infinite divisor, as in 1.0 / infinity. With any
      // other divisor the quotient underflowed. A denormal dividend is left to the runtime as
      // well.
      emit_ops::emit_mov_w_imm32(x.out, 12, 0x7F800000);
      x.word(cmp_w(11, 12));
      x.to_slow(kNe);
      x.word(tst_w(10, 0x7F800000));
      x.to_slow(kEq);
      x.accept_now();
      return;
    }
    default: {
      // Multiply-accumulate: w10 accumulator, w11 product.
      emit_ops::emit_fmov_w_from_s(x.out, 10, acc);
      // Undoes the negation so that w10 holds the accumulator as the guest had it.
      if (acc_negated) x.word(logical(0, 2, 10, 10, 0x80000000));
      emit_ops::emit_fmov_w_from_s(x.out, 11, 3);
      x.word(orr_w(12, 10, 11));
      x.word(tst_w(12, 0x7FFFFFFF));
      const LabelId other = x.e.builder.new_label();
      emit_ops::emit_branch_cond_far(x.out, x.e.builder, x.e.near_branches, kNe, other);
      // Both terms are zeros, but the product itself may have underflowed to get there, so its
      // operands are examined in the same way as for a plain multiply.
      emit_ops::emit_fmov_w_from_s(x.out, 10, n);
      emit_ops::emit_fmov_w_from_s(x.out, 11, m);
      x.product_zero();
      x.bind(other);
      x.word(eor_w(12, 10, 11));
      // Accumulator plus product is zero when the two differ in the sign bit alone. VMLS and VNMLS
      // cancel on equal bits and need no flip.
      if (kind == 5) x.word(logical(0, 2, 12, 12, 0x80000000));
      emit_ops::emit_cbnz_far(x.out, x.e.builder, x.e.near_branches, 0, 12, x.slow);
      x.word(tst_w(10, 0x7F800000));
      x.to_slow(kEq);
      x.accept_now();
      return;
    }
  }
}

// Picks the host registers, computes, tests the result bits in w9 and then commits. s3 holds a
// product and s4 an accumulated result; s2 is the fallback for an accumulator or a plain result.
// The operands must stay intact until the checks end, since both the examination and the runtime
// may need them.
void single_arith(FnEmitter& e, std::uint32_t w, std::uint32_t pc, Op op) {
  const Fields f = fields(w);
  const int kind = check_kind(op);
  guarded(e, w, pc, {true, false, false}, true, [&](LabelId slow) {
    // The scratch registers below never hold an operand: the checks read them.
    for (std::uint32_t v : {2u, 3u, 4u}) drop_vfp_cache_host_reg(e.vfp_cache, v);
    const auto p = pin_of(e, f.sd());
    std::uint32_t n = 0, m = 0, src = 0, acc = 0, r = 2;
    if (op == Op::Sqrt) {
      src = e.vfp_or_load(0, f.sm());
      // A pinned destination takes the result directly if it is not also an operand. Otherwise the
      // result waits in a scratch register, so that a rejected one has not destroyed an input.
      if (p && *p != src) r = *p;
    } else {
      std::tie(n, m) = e.vfp_load_pair(f.sn(), f.sm());
      if (is_mac(op)) {
        // The destination is also an input of a multiply-accumulate, so a pin is not used for the
        // result before the checks have passed.
        r = 4;
      } else if (p && *p != n && *p != m) {
        r = *p;
      }
    }
    {
      auto s = e.sink();
      if (op == Op::Sqrt) {
        s.emit_list_push(fp1(kFsqrt, kSingle, r, src));
      } else if (!is_mac(op)) {
        s.emit_list_push(fp2(fp2_of(op), kSingle, r, n, m));
      } else {
        s.emit_list_push(fp2(kFmul, kSingle, 3, n, m));
      }
    }
    if (is_mac(op)) {
      acc = e.vfp_or_load(2, f.sd());
      auto s = e.sink();
      if (op == Op::Mla) s.emit_list_push(fp2(kFadd, kSingle, 4, acc, 3));
      if (op == Op::Mls) s.emit_list_push(fp2(kFsub, kSingle, 4, acc, 3));
      if (op == Op::Nmla) {
        // The negated copy goes to s2, so a pinned or cached accumulator keeps its value. If the
        // accumulator was itself loaded into s2 it is overwritten, which acc_negated below tells
        // the examination.
        s.emit_list_push(fp1(kFneg, kSingle, 2, acc));
        s.emit_list_push(fp2(kFsub, kSingle, 4, 2, 3));
      }
      if (op == Op::Nmls) s.emit_list_push(fp2(kFsub, kSingle, 4, 3, acc));
    }
    {
      auto s = e.sink();
      emit_ops::emit_fmov_w_from_s(s, 9, r);
      s.emit_list_push(add_w_imm(10, 9, 0x800, true));
      s.emit_list_push(tst_w(10, 0x7F000000));  // Z: exponent 0 or 255
    }
    if (e.cfg.vfp_mode != 2) {
      // Below level 2 no special result is examined: each one, zeros included, goes to the
      // runtime.
      e.emit_cold_b(kEq, slow);
    } else {
      const bool plus_zero_ok = kind == 1 || kind == 3;
      // Keeps an exact +0 inline without entering the examination: EQ now means ordinary or +0, so
      // what enters is NE.
      if (plus_zero_ok) e.sink().emit_list_push(ccmp_w_imm(9, 0, 4, kEq));
      const std::uint32_t enter = plus_zero_ok ? kNe : kEq;
      // VNMLA negated the accumulator in s2 when it was loaded there.
      const bool acc_negated = op == Op::Nmla && acc == 2;
      const LabelId accept = e.builder.new_label();
      if (e.cfg.vfp_special_result_check) {
        const LabelId exam = e.builder.new_label();
        // Cold placement: ordinary results fall through here, and the examination comes back to
        // the accept label bound right behind the branch.
        e.emit_cold_b(enter, exam);
        e.main_stream().push({ColdKind::BindLabel, accept.index});
        Exam x{e, e.cold_stream(), slow, accept};
        x.bind(exam);
        examine(x, kind, n, m, src, acc, acc_negated);
      } else {
        emit_sink_park_and_drop_caches(e.sink());
        // Inline placement: ordinary results jump over the examination. Flipping the low bit of an
        // A64 condition inverts it, EQ (0) becoming NE (1).
        e.main_stream().push({ColdKind::BCondLabel, enter ^ 1, accept.index});
        Exam x{e, e.main_stream(), slow, accept};
        examine(x, kind, n, m, src, acc, acc_negated);
        emit_sink_park_and_drop_caches(e.sink());
        x.bind(accept);
      }
    }
    auto s = e.sink();
    if (p) {
      // The pin is written once the result is accepted; a result computed in the pin itself needs
      // no move.
      if (*p != r) s.emit_list_push(mov_v16b(*p, r));
    } else {
      s.emit_list_push(str_s(r, kStateReg, sreg_off(f.sd())));
    }
    return VfpResultRecord{!p, static_cast<std::uint8_t>(f.sd()), static_cast<std::uint8_t>(r)};
  });
}

// ---- compares ----

// FPSCR bits 31-28 take the host NZCV of the FCMP, which VFP defines alike
// (equal 0110, less 1000, greater 0010, unordered 0011). Without the mode
// cache the guard left FPSCR in w13. The flags go through x<via> (x24 when
// they also become the guest flags).
void emit_fpscr_flags_update(FnEmitter& e, std::uint32_t via = 12) {
  // None of the instructions here sets flags, so the NZCV of the compare is still live afterwards,
  // which emit_fused_vcmp_vmrs needs.
  auto s = e.sink();
  s.emit_list_push(mrs_nzcv(via));
  std::uint32_t f = 13;
  if (e.vfp_state.fpscr_cache_on) {
    f = 10;
    s.emit_list_push(ldr_w(f, kStateReg, kFpscrOff));
  }
  // Clears the old flags and keeps the mode bits: FPSCR 0x03000000 after an equal compare,
  // 0x60000000, becomes 0x63000000.
  s.emit_list_push(logical(0, 0, f, f, 0x0FFFFFFF));
  s.emit_list_push(orr_w(f, f, via));
  s.emit_list_push(str_w(f, kStateReg, kFpscrOff));
}

// Ends with the FCMP as its last instruction, because the caller takes the result from NZCV.
// Denormal operands leave before that.
void double_compare(FnEmitter& e, std::uint32_t w, LabelId slow) {
  const Fields f = fields(w);
  const bool same = f.vd == f.vm;
  {
    auto s = e.sink();
    emit_ops::emit_ldur_x(s, 9, kStateReg, dreg_off(f.vd));
    if (!same) emit_ops::emit_ldur_x(s, 10, kStateReg, dreg_off(f.vm));
    // |x| - 1 below 2^52 - 1 exactly for a non-zero denormal: the runtime decides.
    s.emit_list_push(logical(1, 1, 11, 31, 0x000FFFFFFFFFFFFF));
    s.emit_list_push(logical(1, 0, 12, 9, 0x7FFFFFFFFFFFFFFF));
    s.emit_list_push(sub_x_imm(12, 12, 1));
    s.emit_list_push(cmp_x(12, 11));
    if (!same) {
      s.emit_list_push(logical(1, 0, 12, 10, 0x7FFFFFFFFFFFFFFF));
      s.emit_list_push(sub_x_imm(12, 12, 1));
      // Tests the second operand if the first passed; otherwise the immediate 0 clears C, which
      // reads as LO, so one branch covers both. A zero operand passes because 0 - 1 wraps to the
      // largest value.
      s.emit_list_push(ccmp_x(12, 11, 0, kHs));
    }
  }
  e.emit_cold_b(kLo, slow);
  auto s = e.sink();
  s.emit_list_push(fmov_d_x(0, 9));
  if (!same) s.emit_list_push(fmov_d_x(1, 10));
  // Comparing d0 with itself is not a constant result: a NaN still gives unordered.
  s.emit_list_push(fcmp(kDouble, 0, same ? 0 : 1, w >> 7 & 1));
}

}  // namespace

void emit_vcmp32_with_eq_check(FnEmitter& e, std::uint32_t sd, std::uint32_t sm, bool signalling, LabelId slow) {
  const auto [a, b] = e.vfp_load_pair(static_cast<std::uint8_t>(sd), static_cast<std::uint8_t>(sm));
  const std::uint32_t compare = fcmp(kSingle, a, b, signalling);
  e.sink().emit_list_push(compare);
  // A register compared with itself has identical encodings, so an equal result needs no further
  // look.
  if (sd == sm) return;
  // An equal result stands when the encodings are identical or both are zeros;
  // any other equality (operands the host took as zero) is the runtime's.
  const LabelId check = e.builder.new_label(), join = e.builder.new_label();
  e.emit_cold_b(kEq, check);
  e.main_stream().push({ColdKind::BindLabel, join.index});
  // The cold check overwrites w9, w10 and w12 and then joins here, so no cached value may be
  // assumed behind the label.
  forget_join_caches(e);
  ColdBuf& c = e.cold_stream();
  const LabelId ok = e.builder.new_label();
  c.push({ColdKind::BindLabel, check.index});
  emit_ops::emit_fmov_w_from_s(c, 9, a);
  emit_ops::emit_fmov_w_from_s(c, 10, b);
  c.emit_word(cmp_w(9, 10));
  emit_ops::emit_branch_cond_far(c, e.builder, e.near_branches, kEq, ok);
  // Differing encodings are truly equal just for +0 and -0, whose OR is 0x80000000 and masks to 0.
  // A denormal 0x00000001 against 0 leaves 1 and goes to the runtime.
  c.emit_word(orr_w(12, 9, 10));
  c.emit_word(tst_w(12, 0x7FFFFFFF));
  emit_ops::emit_branch_cond_far(c, e.builder, e.near_branches, kNe, slow);
  c.push({ColdKind::BindLabel, ok.index});
  // The integer tests above destroyed the flags of the compare, and the code at the join reads
  // them.
  c.emit_word(compare);  // NZCV again
  c.push({ColdKind::BLabel, join.index});
}

namespace {

void single_compare(FnEmitter& e, std::uint32_t w, LabelId slow) {
  const Fields f = fields(w);
  emit_vcmp32_with_eq_check(e, f.sd(), f.sm(), w >> 7 & 1, slow);
  emit_fpscr_flags_update(e);
}

bool any_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (v == x) return true;
  return false;
}

// Returns false before emitting anything when the word is not a form handled here, so the caller
// can go on trying others.
bool emit_double(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  const std::uint32_t level = e.cfg.vfp_mode;
  const Fields f = fields(w);
  if (auto op = arith_op(w, true)) {
    // Bits 22, 7 and 5 are the top bits of the three D register numbers, so d16 and above are not
    // taken. Level 0 leaves all arithmetic out.
    if ((w & 0x004000A0) != 0 || level == 0) return false;
    double_arith(e, w, pc, *op);
    return true;
  }
  const std::uint32_t o = w & 0x0EBF0BC0;
  // These bits matter for double operands alone. In the mixed conversions the S operand uses its
  // bit as the low part of the register number, so each line below tests just the side that is a
  // double.
  const bool d0 = f.d == 0, m0 = f.m == 0;
  if (o == 0x0EB00BC0 || o == 0x0EB10B40) {  // VABS.F64, VNEG.F64
    if (!d0 || !m0) return false;
    double_unary(e, w, pc, o == 0x0EB00BC0);
    return true;
  }
  if (level == 0) return false;
  if (o == 0x0EB70AC0 && d0) return double_from_single(e, w, pc), true;
  if ((o == 0x0EB80B40 || o == 0x0EB80BC0) && d0) return double_from_int(e, w, pc, o == 0x0EB80B40 ? kUcvtf : kScvtf), true;
  if (o == 0x0EB70BC0 && m0) return single_from_double(e, w, pc), true;
  // Both patterns have bit 7 set, the form that truncates. The form that rounds by the FPSCR mode
  // has it clear and is not matched.
  if ((o == 0x0EBC0BC0 || o == 0x0EBD0BC0) && m0) return double_to_int(e, w, pc, o == 0x0EBC0BC0 ? kFcvtzu : kFcvtzs), true;
  if (o == 0x0EB10BC0 && d0 && m0) return double_arith(e, w, pc, Op::Sqrt), true;
  if ((o == 0x0EB40B40 || o == 0x0EB40BC0) && d0 && m0) {
    guarded(e, w, pc, {false, false, false}, false, [&](LabelId slow) {
      double_compare(e, w, slow);
      emit_fpscr_flags_update(e);
      return VfpResultRecord{};
    });
    return true;
  }
  return false;
}

}  // namespace

// Returns false, with nothing emitted, for a word it does not take. The first test accepts both
// precisions and excludes condition field 15, which is not a condition.
bool emit_vfp_data_processing(FnEmitter& e, std::uint32_t w, std::uint32_t pc) {
  if ((w >> 28) == 15 || (w & 0x0F000E10) != 0x0E000A00) return false;
  if (emit_double(e, w, pc)) return true;
  // Requires bit 8 clear, so a double-precision word that emit_double refused is not mistaken for
  // a single one.
  if ((w & 0x0F000F10) != 0x0E000A00) return false;
  const std::uint32_t f = w & 0x0EBF0AC0;
  const std::uint32_t level = e.cfg.vfp_mode;
  if (f == 0x0EB00AC0 || f == 0x0EB10A40) {
    single_unary(e, w, pc, true, f == 0x0EB00AC0 ? kFabs : kFneg, kScvtf);
    return true;
  }
  if (level == 0) return false;
  if (any_of(f, {0x0EB80A40, 0x0EB80AC0, 0x0EBC0AC0, 0x0EBD0AC0})) {
    const FpInt op = f == 0x0EB80A40 ? kUcvtf : f == 0x0EB80AC0 ? kScvtf : f == 0x0EBC0AC0 ? kFcvtzu : kFcvtzs;
    single_unary(e, w, pc, false, kFmovReg, op);
    return true;
  }
  if (f == 0x0EB10AC0) return single_arith(e, w, pc, Op::Sqrt), true;
  if (f == 0x0EB40A40 || f == 0x0EB40AC0) {
    guarded(e, w, pc, {false, false, false}, false, [&](LabelId slow) {
      single_compare(e, w, slow);
      return VfpResultRecord{};
    });
    return true;
  }
  if (auto op = arith_op(w, false)) return single_arith(e, w, pc, *op), true;
  return false;
}

// Emits a VCMP together with the transfer of its flags to the guest flags. The compare's NZCV is
// used directly, and on the slow path it is rebuilt from the FPSCR that the runtime leaves. Both
// paths meet at resume with the guest flags in NZCV.
void emit_fused_vcmp_vmrs(FnEmitter& e, std::uint32_t w, std::uint32_t pc, bool old_flags_dead) {
  const bool dead = old_flags_dead && !e.cfg.block_entry_hooks;
  const LabelId slow = e.builder.new_label(), resume = e.builder.new_label();
  if (dead) {
    // The old flags are about to be replaced unread, so a pending save is dropped instead of
    // emitted. Otherwise they must be parked before the guard and the compare can overwrite NZCV.
    e.park_pending = false;
    e.flags_in_nzcv = e.nz_in_nzcv = false;
    e.cond_cache.reset();
  } else {
    e.emit_park_flags();
  }
  emit_vfp_fpscr_mode_guard_ex(e, slow, false, false);
  if (w >> 8 & 1) {
    double_compare(e, w, slow);
  } else {
    const Fields f = fields(w);
    emit_vcmp32_with_eq_check(e, f.sd(), f.sm(), w >> 7 & 1, slow);
  }
  if (!dead) {
    // The compare result becomes the guest flags and FPSCR's copy of them.
    emit_fpscr_flags_update(e, 24);
    e.x24_flags_used = true;
  }
  e.main_stream().push({ColdKind::BindLabel, resume.index});
  forget_join_caches(e);
  ColdBuf& c = e.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  emit_vfp_slow_call(e, w, pc);
  // After the runtime call the compare result is in bits 31-28 of the stored FPSCR.
  c.emit_word(ldr_w(12, kStateReg, kFpscrOff));
  if (dead) {
    c.emit_word(msr_nzcv(12));
  } else {
    // x24 takes the flags alone, so the mode bits are masked off. The other branch needs no mask,
    // because writing NZCV ignores the lower bits.
    c.emit_word(logical(0, 0, 24, 12, 0xF0000000));
    c.emit_word(msr_nzcv(24));
  }
  c.push({ColdKind::BLabel, resume.index});
  // Host NZCV holds the guest flags; x24 agrees unless the old ones were dead.
  e.flags_in_nzcv = true;
  e.nz_in_nzcv = false;
  // With dead old flags x24 was not written on either path, so the new flags exist in NZCV alone
  // and saving them is still owed.
  e.park_pending = dead;
}

// Joins a move between a core and an S register with the integer conversion next to it, so the
// value passes directly between host registers. Returns the number of instructions consumed, 2, or
// 0 with nothing emitted when the pair does not match.
std::size_t try_emit_fused_vmov_vcvt(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t index,
                                     std::size_t end) {
  if (e.cfg.vfp_mode == 0 || e.cond_depth != 0 || index + 1 >= std::min(end, items.size())) return 0;
  const std::uint32_t w1 = items[index].word, w2 = items[index + 1].word;
  const std::uint32_t pc1 = items[index].address, pc2 = items[index + 1].address;
  // Both must be unconditional: the pair is emitted as one unit and could not skip just one half.
  if ((w1 >> 28) != 14 || (w2 >> 28) != 14) return 0;
  const auto is_single_op = [](std::uint32_t w, std::uint32_t f) {
    return (w & 0x0F000F10) == 0x0E000A00 && (w & 0x0EBF0AC0) == f;
  };
  // Puts the 4-bit field in bits 4-1 and bit 7 in bit 0: field 3 with bit 7 set is s7.
  const auto sn_of = [](std::uint32_t w) { return (w >> 15 & 0x1E) | (w >> 7 & 1); };
  // Core register to S register, then integer to float from that same S register. Register 15 is
  // excluded.
  const bool a = (w1 & 0x0FF00F7F) == 0x0E000A10 && (w1 >> 12 & 15) != 15 &&
                 (is_single_op(w2, 0x0EB80A40) || is_single_op(w2, 0x0EB80AC0)) && fields(w2).sm() == sn_of(w1);
  // Truncating float to integer, then the S result to a core register, again not register 15.
  const bool b = (is_single_op(w1, 0x0EBC0AC0) || is_single_op(w1, 0x0EBD0AC0)) &&
                 (w2 & 0x0FF00F7F) == 0x0E100A10 && (w2 >> 12 & 15) != 15 && sn_of(w2) == fields(w1).sd();
  if (!a && !b) return 0;
  const bool in_run = e.vfp_state.in_vfp_run;
  const LabelId slow = in_run ? LabelId{} : e.builder.new_label();
  const LabelId resume = in_run ? LabelId{} : e.builder.new_label();
  const bool keep = e.flags_in_nzcv;
  // The guard and its slow path may disturb NZCV, so guest flags living there are preserved, and
  // the tail is told in which state it finds them.
  const std::uint8_t flag_state = keep ? preserve_flag_state(e) : kFlagsNotInHost;
  if (!in_run) emit_vfp_fpscr_mode_guard_ex(e, slow, false, keep);
  // The register the pair passes through stays stored for later readers.
  SlowTail tail;
  tail.preserve = keep;
  tail.flag_state = flag_state;
  if (a) {
    const Fields f = fields(w2);
    const std::uint32_t sn = f.sm(), sd = f.sd();
    const std::uint8_t r = e.reg_or_load_ro(9, static_cast<std::uint8_t>(w1 >> 12 & 15), pc1);
    const auto pn = pin_of(e, sn), pd = pin_of(e, sd);
    auto s = e.sink();
    // When both halves name the same S register, the conversion result replaces the moved value at
    // once and storing it would be wasted.
    if (sn != sd) pn ? emit_ops::emit_fmov_s_from_w(s, *pn, r) : s.emit_list_push(str_w(r, kStateReg, sreg_off(sn)));
    s.emit_list_push(fp_int((w2 >> 7 & 1) ? kScvtf : kUcvtf, kSingle, pd ? *pd : 0, r));
    if (!pd) s.emit_list_push(str_s(0, kStateReg, sreg_off(sd)));
    if (in_run) {
      if (!pd) e.vfp_cache[sd] = 0;
      return 2;
    }
    // The guard branches away before either half has run, so the slow path must do the move first
    // and then the conversion, which reads its result.
    tail.cold_before = w1;
    tail.recent = {!pd, static_cast<std::uint8_t>(sd), 0};
    emit_vfp_slow_tail_ex(e, slow, resume, w2, pc2, tail);
    return 2;
  }
  const Fields f = fields(w1);
  const std::uint32_t rt = w2 >> 12 & 15;
  const std::uint8_t src = e.vfp_or_load_ro(0, f.sm());
  const auto& gp = e.plan.gpr_pins[rt];
  // Converts straight into the pinned host register of the target, or into w9 if it has none; the
  // S register then gets a copy.
  const std::uint8_t r = gp.pinned ? gp.host : 9;
  {
    auto s = e.sink();
    s.emit_list_push(fp_int((w1 >> 16 & 1) ? kFcvtzs : kFcvtzu, kSingle, r, src));
    const auto pd = pin_of(e, f.sd());
    pd ? emit_ops::emit_fmov_s_from_w(s, *pd, r) : s.emit_list_push(str_w(r, kStateReg, sreg_off(f.sd())));
  }
  e.store_guest_reg_raw(r, static_cast<std::uint8_t>(rt));
  if (in_run) return 2;
  // Here the conversion comes first, so the slow path runs the move after it to bring the
  // runtime's result into the core register.
  tail.cold_after = w2;
  emit_vfp_slow_tail_ex(e, slow, resume, w1, pc1, tail);
  return 2;
}

}  // namespace arm32_to_a64::emitter::vfp

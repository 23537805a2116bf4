/* VFPv2 of the interpreter: single and double data processing with short
 * vectors, compares, conversions, register transfers and loads/stores.
 * Arithmetic runs on the host FPU for the rounding itself (under the
 * FPSCR rounding mode, with the host's exception flags read back); the parts
 * where hosts differ from ARM are done here on the bit patterns: NaN
 * operand selection and quieting, the default NaN, flush-to-zero of inputs
 * and results, and every float-to-integer conversion. */
#include "interp_internal.h"

#include <string.h>

#if defined(__aarch64__)
/* FPCR/FPSR directly: the runtime is static and libm-free. */
static void host_round(unsigned rmode) {
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr = (fpcr & ~((uint64_t)3 << 22 | 1u << 24 | 1u << 25)) | (uint64_t)rmode << 22;
  __asm__ volatile("msr fpcr, %0" ::"r"(fpcr));
  __asm__ volatile("msr fpsr, %0" ::"r"((uint64_t)0));
}
/* AArch64 FPSR cumulative bits are ARM's: IOC DZC OFC UFC IXC in bits 0-4. */
static uint32_t host_flags(void) {
  uint64_t fpsr;
  __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
  return (uint32_t)fpsr & 0x1f;
}
struct host_fp {
  uint64_t fpcr, fpsr;
};
static struct host_fp host_fp_save(void) {
  struct host_fp s;
  __asm__ volatile("mrs %0, fpcr" : "=r"(s.fpcr));
  __asm__ volatile("mrs %0, fpsr" : "=r"(s.fpsr));
  return s;
}
static void host_fp_restore(struct host_fp s) {
  __asm__ volatile("msr fpcr, %0" ::"r"(s.fpcr));
  __asm__ volatile("msr fpsr, %0" ::"r"(s.fpsr));
}
static float host_sqrtf(float x) {
  float r;
  __asm__ volatile("fsqrt %s0, %s1" : "=w"(r) : "w"(x));
  return r;
}
static double host_sqrt(double x) {
  double r;
  __asm__ volatile("fsqrt %d0, %d1" : "=w"(r) : "w"(x));
  return r;
}
#else
#include <fenv.h>
#include <math.h>
static void host_round(unsigned rmode) {
  static const int modes[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  fesetround(modes[rmode]);
  feclearexcept(FE_ALL_EXCEPT);
}
static uint32_t host_flags(void) {
  const int f = fetestexcept(FE_ALL_EXCEPT);
  return (f & FE_INVALID ? 1u : 0) | (f & FE_DIVBYZERO ? 2u : 0) | (f & FE_OVERFLOW ? 4u : 0) |
         (f & FE_UNDERFLOW ? 8u : 0) | (f & FE_INEXACT ? 16u : 0);
}
struct host_fp {
  fenv_t env;
};
static struct host_fp host_fp_save(void) {
  struct host_fp s;
  fegetenv(&s.env);
  return s;
}
static void host_fp_restore(struct host_fp s) { fesetenv(&s.env); }
static float host_sqrtf(float x) { return sqrtf(x); }
static double host_sqrt(double x) { return sqrt(x); }
#endif

/* FPSCR fields. */
#define FPSCR_IOC 0x01u
#define FPSCR_DZC 0x02u
#define FPSCR_OFC 0x04u
#define FPSCR_UFC 0x08u
#define FPSCR_IXC 0x10u
#define FPSCR_IDC 0x80u
#define FPSCR_FZ (1u << 24)
#define FPSCR_DN (1u << 25)
#define FPSCR_RMODE(f) ((f) >> 22 & 3)
/* Bits VMSR keeps: NZCV, bit 26 (reserved in VFPv2, kept as qemu-arm keeps
 * it), DN, FZ, RMode, STRIDE, LEN, cumulative flags. The trap enables read
 * as zero: exceptions never trap here. */
#define FPSCR_WRITABLE 0xf7f7009fu

/* One floating-point format, as bit patterns in a uint64_t. */
struct fmt {
  unsigned bits, mant_bits;
  uint64_t sign, exp_mask, mant_mask, quiet, default_nan;
};
static const struct fmt F32 = {32, 23, 0x80000000u, 0x7f800000u, 0x007fffffu, 0x00400000u, 0x7fc00000u};
static const struct fmt F64 = {64, 52, 0x8000000000000000u, 0x7ff0000000000000u, 0x000fffffffffffffu,
                               0x0008000000000000u, 0x7ff8000000000000u};

static int is_nan(const struct fmt *f, uint64_t a) { return (a & f->exp_mask) == f->exp_mask && (a & f->mant_mask); }
static int is_snan(const struct fmt *f, uint64_t a) { return is_nan(f, a) && !(a & f->quiet); }
static int is_denormal(const struct fmt *f, uint64_t a) { return !(a & f->exp_mask) && (a & f->mant_mask); }

struct fpu {
  uint32_t fpscr; /* the controls */
  uint32_t flags; /* cumulative bits raised */
};

/* Flush-to-zero of an operand. */
static uint64_t input(struct fpu *fp, const struct fmt *f, uint64_t a) {
  if (fp->fpscr & FPSCR_FZ && is_denormal(f, a)) {
    fp->flags |= FPSCR_IDC;
    return a & f->sign;
  }
  return a;
}

static uint64_t quiet_nan(struct fpu *fp, const struct fmt *f, uint64_t a) {
  if (is_snan(f, a)) fp->flags |= FPSCR_IOC;
  return fp->fpscr & FPSCR_DN ? f->default_nan : a | f->quiet;
}

/* ARM NaN selection: the first signalling NaN, else the first quiet one. */
static int nan_operands(struct fpu *fp, const struct fmt *f, const uint64_t *ops, unsigned n, uint64_t *r) {
  for (unsigned pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < n; ++i)
      if (pass ? is_nan(f, ops[i]) : is_snan(f, ops[i])) {
        for (unsigned j = 0; j < n; ++j)
          if (is_snan(f, ops[j])) fp->flags |= FPSCR_IOC;
        *r = quiet_nan(fp, f, ops[i]);
        return 1;
      }
  return 0;
}

enum op { ADD, SUB, MUL, DIV, SQRT };

static float as_f32(uint64_t a) { float x; uint32_t w = (uint32_t)a; memcpy(&x, &w, 4); return x; }
static double as_f64(uint64_t a) { double x; memcpy(&x, &a, 8); return x; }
static uint64_t bits_f32(float x) { uint32_t w; memcpy(&w, &x, 4); return w; }
static uint64_t bits_f64(double x) { uint64_t w; memcpy(&w, &x, 8); return w; }

/* Host arithmetic through volatile operands, so that no step is folded,
 * contracted or moved across the flag reads. */
static uint64_t host_op(const struct fmt *f, enum op op, uint64_t a, uint64_t b) {
  if (f == &F32) {
    volatile float x = as_f32(a), y = as_f32(b), r;
    switch (op) {
      case ADD: r = x + y; break;
      case SUB: r = x - y; break;
      case MUL: r = x * y; break;
      case DIV: r = x / y; break;
      default: r = host_sqrtf(x); break;
    }
    return bits_f32(r);
  }
  volatile double x = as_f64(a), y = as_f64(b), r;
  switch (op) {
    case ADD: r = x + y; break;
    case SUB: r = x - y; break;
    case MUL: r = x * y; break;
    case DIV: r = x / y; break;
    default: r = host_sqrt(x); break;
  }
  return bits_f64(r);
}

/* Whether the exact result of a op b is below the smallest normal, for a
 * result the host rounded to it (flush-to-zero decides before rounding). The
 * operation is repeated rounding toward zero: a tiny exact value then stays
 * below the smallest normal. */
static int tiny_before_rounding(const struct fmt *f, enum op op, uint64_t a, uint64_t b) {
  host_round(3);
  const uint64_t r = host_op(f, op, a, b);
  return !(r & f->exp_mask);
}

/* Rounds the host result into the ARM one: default NaN for invalid
 * operations, flush-to-zero of tiny results, and the flags. */
static uint64_t arith(struct fpu *fp, const struct fmt *f, enum op op, uint64_t a, uint64_t b) {
  a = input(fp, f, a);
  if (op != SQRT) b = input(fp, f, b);
  const uint64_t ops[2] = {a, b};
  uint64_t r;
  if (nan_operands(fp, f, ops, op == SQRT ? 1 : 2, &r)) return r;
  host_round(FPSCR_RMODE(fp->fpscr));
  r = host_op(f, op, a, b);
  uint32_t flags = host_flags();
  if (is_nan(f, r)) r = f->default_nan;
  if (fp->fpscr & FPSCR_FZ) {
    const uint64_t mag = r & ~f->sign;
    const uint64_t min_normal = f->mant_mask + 1;
    if (is_denormal(f, r) || (mag == 0 && flags & FPSCR_IXC) ||
        (mag == min_normal && flags & FPSCR_IXC && tiny_before_rounding(f, op, a, b))) {
      r &= f->sign;
      flags = (flags & ~(FPSCR_UFC | FPSCR_IXC)) | FPSCR_UFC;
    }
  }
  fp->flags |= flags;
  return r;
}

static uint64_t neg(const struct fmt *f, uint64_t a) { return a ^ f->sign; }

/* float <-> double, with ARM NaN conversion (payload kept, top bits aligned). */
static uint64_t convert_fp(struct fpu *fp, const struct fmt *from, const struct fmt *to, uint64_t a) {
  a = input(fp, from, a);
  if (is_nan(from, a)) {
    if (is_snan(from, a)) fp->flags |= FPSCR_IOC;
    if (fp->fpscr & FPSCR_DN) return to->default_nan;
    const uint64_t mant = a & from->mant_mask;
    const uint64_t m = to->mant_bits > from->mant_bits ? mant << (to->mant_bits - from->mant_bits)
                                                       : mant >> (from->mant_bits - to->mant_bits);
    return (a & from->sign ? to->sign : 0) | to->exp_mask | to->quiet | m;
  }
  host_round(FPSCR_RMODE(fp->fpscr));
  uint64_t r;
  if (to == &F32) {
    volatile double x = as_f64(a);
    volatile float y = (float)x;
    r = bits_f32(y);
  } else {
    volatile float x = as_f32(a);
    volatile double y = x;
    r = bits_f64(y);
  }
  uint32_t flags = host_flags();
  if (fp->fpscr & FPSCR_FZ && to == &F32) {
    const uint64_t mag = r & ~to->sign;
    const int tiny = (a >> 52 & 0x7ff) < 1023 - 126; /* below the smallest normal float */
    if (is_denormal(to, r) || ((mag == 0 || mag == to->mant_mask + 1) && flags & FPSCR_IXC && tiny)) {
      r &= to->sign;
      flags = (flags & ~(FPSCR_UFC | FPSCR_IXC)) | FPSCR_UFC;
    }
  }
  fp->flags |= flags;
  return r;
}

/* Float to 32-bit integer: NaN gives 0, out of range saturates, both with
 * Invalid Operation (and no Inexact). */
static uint32_t to_int(struct fpu *fp, const struct fmt *f, uint64_t a, int is_signed, int round_zero) {
  a = input(fp, f, a);
  if (is_nan(f, a)) return fp->flags |= FPSCR_IOC, 0;
  const double d = f == &F32 ? (double)as_f32(a) : as_f64(a);
  const int64_t min = is_signed ? INT32_MIN : 0, max = is_signed ? INT32_MAX : UINT32_MAX;
  if (!(d > -8589934592.0 && d < 8589934592.0)) return fp->flags |= FPSCR_IOC, (uint32_t)(d < 0 ? min : max);
  int64_t t = (int64_t)d;
  const double frac = d - (double)t; /* exact */
  switch (round_zero ? 3 : FPSCR_RMODE(fp->fpscr)) {
    case 0:
      if (frac > 0.5 || (frac == 0.5 && (t & 1))) ++t;
      else if (frac < -0.5 || (frac == -0.5 && (t & 1))) --t;
      break;
    case 1: if (frac > 0) ++t; break;
    case 2: if (frac < 0) --t; break;
    default: break;
  }
  if (t > max) return fp->flags |= FPSCR_IOC, (uint32_t)max;
  if (t < min) return fp->flags |= FPSCR_IOC, (uint32_t)min;
  if (frac != 0) fp->flags |= FPSCR_IXC;
  return (uint32_t)t;
}

static uint64_t from_int(struct fpu *fp, const struct fmt *f, uint32_t v, int is_signed) {
  host_round(FPSCR_RMODE(fp->fpscr));
  uint64_t r;
  if (f == &F32) {
    volatile int32_t si = (int32_t)v;
    volatile uint32_t ui = v;
    volatile float x = is_signed ? (float)si : (float)ui;
    r = bits_f32(x);
  } else {
    r = bits_f64(is_signed ? (double)(int32_t)v : (double)v);
  }
  fp->flags |= host_flags();
  return r;
}

/* NZCV of a compare: equal 0110, less 1000, greater 0010, unordered 0011. */
static uint32_t compare(struct fpu *fp, const struct fmt *f, uint64_t a, uint64_t b, int signal_quiet) {
  a = input(fp, f, a), b = input(fp, f, b);
  if (is_nan(f, a) || is_nan(f, b)) {
    if (signal_quiet || is_snan(f, a) || is_snan(f, b)) fp->flags |= FPSCR_IOC;
    return 0x3u << 28;
  }
  const double x = f == &F32 ? (double)as_f32(a) : as_f64(a), y = f == &F32 ? (double)as_f32(b) : as_f64(b);
  return x == y ? 0x6u << 28 : x < y ? 0x8u << 28 : 0x2u << 28;
}

/* ---- registers ----------------------------------------------------------- */

static uint64_t get_reg(const struct arm_cpu *cpu, int dp, unsigned n) {
  return dp ? (uint64_t)cpu->s[2 * n + 1] << 32 | cpu->s[2 * n] : cpu->s[n];
}

static void put_reg(struct arm_cpu *cpu, int dp, unsigned n, uint64_t v) {
  if (dp) {
    cpu->s[2 * n] = (uint32_t)v, cpu->s[2 * n + 1] = (uint32_t)(v >> 32);
  } else {
    cpu->s[n] = (uint32_t)v;
  }
}

/* Register number of a field (4 bits) and its extra bit: Sx = field:bit,
 * Dx = field (VFPv2 has D0-D15; the extra bit must be 0). */
static int regno(int dp, unsigned field, unsigned bit, unsigned *n) {
  if (dp) {
    *n = field;
    return bit ? -1 : 0;
  }
  *n = field << 1 | bit;
  return 0;
}

/* The next register of a short vector: stride steps, wrapping in the bank. */
static unsigned vec_next(unsigned r, unsigned stride, unsigned bank) {
  return (r & ~(bank - 1)) | ((r + stride) & (bank - 1));
}

/* ---- data processing ---------------------------------------------------- */

/* p q r s (bits 23, 21, 20, 6) of the two-operand forms. */
enum { VMLA, VMLS, VNMLS, VNMLA, VMUL, VNMUL, VADD, VSUB, VDIV, EXT = 15 };

static enum interp_stop data_processing(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const int dp = w >> 8 & 1;
  const struct fmt *f = dp ? &F64 : &F32;
  const unsigned opc = (w >> 20 & 8) | (w >> 19 & 6) | (w >> 6 & 1);
  const unsigned ext = (w >> 16 & 15) << 1 | (w >> 7 & 1);
  unsigned d, n = 0, m;
  if (opc > VDIV && opc != EXT) return INTERP_UNDEFINED;
  /* Conversions that change the register width take their d or m in the other format. */
  const int cvt = opc == EXT && ext == 0x0f, to_int_form = opc == EXT && ext >= 0x18;
  const int from_int_form = opc == EXT && (ext == 0x10 || ext == 0x11);
  if (regno((dp ^ cvt) && !to_int_form, w >> 12 & 15, w >> 22 & 1, &d) ||
      (opc != EXT && regno(dp, w >> 16 & 15, w >> 7 & 1, &n)) || regno(dp && !from_int_form, w & 15, w >> 5 & 1, &m))
    return INTERP_UNDEFINED;
  struct fpu fp = {cpu->fpscr, 0};
  if (opc == EXT) {
    switch (ext) {
      case 0x00: case 0x01: case 0x02: case 0x03: break; /* VMOV VABS VNEG VSQRT: vector forms below */
      case 0x08: case 0x09: case 0x0a: case 0x0b: {
        const uint64_t b = ext & 2 ? 0 : get_reg(cpu, dp, m);
        fp.fpscr = cpu->fpscr; /* the compare writes NZCV of FPSCR */
        const uint32_t nzcv = compare(&fp, f, get_reg(cpu, dp, d), b, ext & 1);
        cpu->fpscr = (cpu->fpscr & 0x0fffffffu) | nzcv | fp.flags;
        return INTERP_OK;
      }
      case 0x0f: /* VCVT between single and double */
        if (dp) put_reg(cpu, 0, d, convert_fp(&fp, &F64, &F32, get_reg(cpu, 1, m)));
        else put_reg(cpu, 1, d, convert_fp(&fp, &F32, &F64, get_reg(cpu, 0, m)));
        cpu->fpscr |= fp.flags;
        return INTERP_OK;
      case 0x10: case 0x11: /* VCVT from unsigned / signed integer */
        put_reg(cpu, dp, d, from_int(&fp, f, cpu->s[m], ext & 1));
        cpu->fpscr |= fp.flags;
        return INTERP_OK;
      case 0x18: case 0x19: case 0x1a: case 0x1b: /* VCVTR / VCVT to unsigned, signed */
        cpu->s[d] = to_int(&fp, f, get_reg(cpu, dp, m), ext >> 1 & 1, ext & 1);
        cpu->fpscr |= fp.flags;
        return INTERP_OK;
      default:
        return INTERP_UNDEFINED;
    }
  }
  /* Short vectors: LEN iterations unless the destination is in the first bank. */
  const unsigned bank = dp ? 4 : 8;
  const unsigned stride = (cpu->fpscr >> 20 & 3) == 3 ? 2 : 1;
  const unsigned len = d < bank ? 1 : (cpu->fpscr >> 16 & 7) + 1;
  const int m_scalar = m < bank;
  for (unsigned i = 0; i < len; ++i) {
    const uint64_t a = get_reg(cpu, dp, n), b = get_reg(cpu, dp, m), acc = get_reg(cpu, dp, d);
    uint64_t r;
    switch (opc) {
      case VMLA: r = arith(&fp, f, ADD, acc, arith(&fp, f, MUL, a, b)); break;
      case VMLS: r = arith(&fp, f, ADD, acc, neg(f, arith(&fp, f, MUL, a, b))); break;
      case VNMLS: r = arith(&fp, f, ADD, neg(f, acc), arith(&fp, f, MUL, a, b)); break;
      case VNMLA: r = arith(&fp, f, ADD, neg(f, acc), neg(f, arith(&fp, f, MUL, a, b))); break;
      case VMUL: r = arith(&fp, f, MUL, a, b); break;
      case VNMUL: r = neg(f, arith(&fp, f, MUL, a, b)); break;
      case VADD: r = arith(&fp, f, ADD, a, b); break;
      case VSUB: r = arith(&fp, f, SUB, a, b); break;
      case VDIV: r = arith(&fp, f, DIV, a, b); break;
      default:
        switch (ext) {
          case 0: r = b; break;
          case 1: r = b & ~f->sign; break;
          case 2: r = neg(f, b); break;
          default: r = arith(&fp, f, SQRT, b, 0); break;
        }
    }
    put_reg(cpu, dp, d, r);
    d = vec_next(d, stride, bank), n = vec_next(n, stride, bank);
    if (!m_scalar) m = vec_next(m, stride, bank);
  }
  cpu->fpscr |= fp.flags;
  return INTERP_OK;
}

/* ---- transfers, loads and stores --------------------------------------- */

static enum interp_stop transfer(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned rt = w >> 12 & 15, to_core = w >> 20 & 1;
  if ((w & 0x7f) != 0x10) return INTERP_UNDEFINED;
  if ((w >> 21 & 7) == 7 && !(w >> 8 & 1) && !(w >> 7 & 1)) { /* VMRS / VMSR */
    if ((w >> 16 & 15) != 1) return INTERP_UNDEFINED;
    if (to_core) {
      if (rt == 15) cpu->cpsr = (cpu->cpsr & 0x0fffffffu) | (cpu->fpscr & 0xf0000000u);
      else cpu->r[rt] = cpu->fpscr;
    } else {
      if (rt == 15) return INTERP_UNDEFINED;
      cpu->fpscr = cpu->r[rt] & FPSCR_WRITABLE;
    }
    return INTERP_OK;
  }
  if (rt == 15) return INTERP_UNDEFINED;
  if ((w >> 21 & 7) == 0 && !(w >> 8 & 1)) { /* VMOV core <-> single */
    const unsigned s = (w >> 16 & 15) << 1 | (w >> 7 & 1);
    if (to_core) cpu->r[rt] = cpu->s[s];
    else cpu->s[s] = cpu->r[rt];
    return INTERP_OK;
  }
  if ((w >> 22 & 3) == 0 && w >> 8 & 1 && !(w >> 7 & 1)) { /* VMOV core <-> half of D */
    const unsigned s = 2 * (w >> 16 & 15) + (w >> 21 & 1);
    if (to_core) cpu->r[rt] = cpu->s[s];
    else cpu->s[s] = cpu->r[rt];
    return INTERP_OK;
  }
  return INTERP_UNDEFINED;
}

/* VMOV of two core registers with two singles or one double (bits 27-21 = 1100010). */
static enum interp_stop transfer64(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned rt = w >> 12 & 15, rt2 = w >> 16 & 15, dp = w >> 8 & 1;
  if ((w & 0xd0) != 0x10 || rt == 15 || rt2 == 15) return INTERP_UNDEFINED;
  unsigned s;
  if (dp) {
    if (w >> 5 & 1) return INTERP_UNDEFINED;
    s = 2 * (w & 15);
  } else {
    s = (w & 15) << 1 | (w >> 5 & 1);
    if (s == 31) return INTERP_UNDEFINED;
  }
  if (w >> 20 & 1) {
    if (rt == rt2) return INTERP_UNDEFINED;
    cpu->r[rt] = cpu->s[s], cpu->r[rt2] = cpu->s[s + 1];
  } else {
    cpu->s[s] = cpu->r[rt], cpu->s[s + 1] = cpu->r[rt2];
  }
  return INTERP_OK;
}

static enum interp_stop load_store(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const int p = w >> 24 & 1, u = w >> 23 & 1, wb = w >> 21 & 1, load = w >> 20 & 1, dp = w >> 8 & 1;
  const unsigned rn = w >> 16 & 15, imm8 = w & 0xff;
  unsigned d;
  if (regno(dp, w >> 12 & 15, w >> 22 & 1, &d)) return INTERP_UNDEFINED;
  const uint32_t base = rn == 15 ? reg(it, 15) & ~3u : reg(it, rn);
  if (p && !wb) { /* VLDR / VSTR */
    const uint32_t addr = u ? base + 4 * imm8 : base - 4 * imm8;
    if (addr & 3) return it->fault = addr, INTERP_FAULT;
    if (dp) {
      uint64_t v;
      if (load) {
        if (interp_load64(it, addr, &v)) return INTERP_FAULT;
        put_reg(cpu, 1, d, v);
      } else if (interp_store64(it, addr, get_reg(cpu, 1, d))) {
        return INTERP_FAULT;
      }
    } else {
      uint32_t v;
      if (load) {
        if (interp_load(it, addr, 4, &v)) return INTERP_FAULT;
        cpu->s[d] = v;
      } else if (interp_store(it, addr, 4, cpu->s[d])) {
        return INTERP_FAULT;
      }
    }
    return INTERP_OK;
  }
  /* VLDM / VSTM: increment after, or decrement before with write-back. An odd
   * double count is the FLDMX/FSTMX form: one word more of address. */
  if (p == u || (p && !wb) || (wb && rn == 15)) return INTERP_UNDEFINED;
  const unsigned words = dp ? imm8 & ~1u : imm8, regs = dp ? imm8 / 2 : imm8;
  if (regs == 0 || d + regs > (dp ? 16u : 32u)) return INTERP_UNDEFINED;
  const uint32_t start = u ? base : base - 4 * imm8;
  if (start & 3) return it->fault = start, INTERP_FAULT;
  if (!load && interp_probe_store(it, start, 4 * words)) return INTERP_FAULT;
  uint32_t values[32];
  for (unsigned i = 0; i < words; ++i) {
    const uint32_t addr = start + 4 * i;
    if (dp && (i & 1) == 0) {
      uint64_t v;
      if (load) {
        if (interp_load64(it, addr, &v)) return INTERP_FAULT;
        values[i] = (uint32_t)v, values[i + 1] = (uint32_t)(v >> 32);
      } else if (interp_store64(it, addr, get_reg(cpu, 1, d + i / 2))) {
        return INTERP_FAULT;
      }
      ++i;
    } else if (!dp) {
      if (load ? interp_load(it, addr, 4, &values[i]) : interp_store(it, addr, 4, cpu->s[d + i])) return INTERP_FAULT;
    }
  }
  if (load) memcpy(&cpu->s[dp ? 2 * d : d], values, 4 * words);
  if (wb) cpu->r[rn] = u ? base + 4 * imm8 : base - 4 * imm8;
  return INTERP_OK;
}

static enum interp_stop execute(struct interp *it, uint32_t w) {
  switch (w >> 24 & 15) {
    case 14: return w >> 4 & 1 ? transfer(it, w) : data_processing(it, w);
    case 12: case 13:
      if ((w >> 21 & 0xf) == 2 && !(w >> 24 & 1)) return transfer64(it, w);
      return load_store(it, w);
    default: return INTERP_UNDEFINED;
  }
}

/* Compiled code keeps its guest's FPSCR controls in FPCR and the exception
 * flags it has not yet merged in FPSR: the work here starts from the host's
 * plain mode (its conversions and compares must see denormals) and changes
 * neither on the way out. */
enum interp_stop interp_vfp(struct interp *it, uint32_t w) {
  const struct host_fp saved = host_fp_save();
  host_round(0);
  const enum interp_stop stop = execute(it, w);
  host_fp_restore(saved);
  return stop;
}

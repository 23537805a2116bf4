/* ARM-state decoding and execution of the interpreter, the shared helpers
 * (flags, shifter, guest memory, block transfers) and the state block
 * conversions. Decoding follows the ARMv6 encoding tables top-down: the
 * condition, then bits 27-25, then the bit patterns that carve out the
 * multiply, extra load/store, miscellaneous and media spaces. */
#include "interp_internal.h"

#include <string.h>

/* ---- flags, shifter, arithmetic ---------------------------------------- */

void interp_set_flag(struct arm_cpu *cpu, uint32_t bit, int on) { cpu->cpsr = on ? cpu->cpsr | bit : cpu->cpsr & ~bit; }

/* N copies bit 31 of v and Z is set just when v is zero; C and V stay as they were. Callers that
   also change C or V do so separately through interp_set_flag. */
void interp_set_nz(struct arm_cpu *cpu, uint32_t v) {
  cpu->cpsr = (cpu->cpsr & ~(ARM_N | ARM_Z)) | (v & ARM_N) | (v ? 0 : ARM_Z);
}

/* The condition codes come in pairs: the upper three bits pick a test and the lowest bit inverts
   it. For example cond 1 (NE) shares case 0 with EQ, so with Z set r is 1 and the result is 0.
   Codes 14 and 15 leave through the default before the inversion, so 15 reads as true here and
   arm() has to divert it beforehand. */
int interp_cond_passed(const struct arm_cpu *cpu, unsigned cond) {
  const uint32_t f = cpu->cpsr;
  const int n = !!(f & ARM_N), z = !!(f & ARM_Z), c = !!(f & ARM_C), v = !!(f & ARM_V);
  int r;
  switch (cond >> 1) {
    case 0: r = z; break;            /* EQ / NE */
    case 1: r = c; break;            /* CS / CC */
    case 2: r = n; break;            /* MI / PL */
    case 3: r = v; break;            /* VS / VC */
    case 4: r = c && !z; break;      /* HI / LS */
    case 5: r = n == v; break;       /* GE / LT */
    case 6: r = !z && n == v; break; /* GT / LE */
    default: return 1;               /* AL (and 0xF, decoded apart) */
  }
  return cond & 1 ? !r : r;
}

/* Shift types 0 to 3 are LSL, LSR, ASR and ROR, and 4 is RRX, which takes no amount. carry_out is
   preset to carry_in so that a shift by zero leaves C alone. The amount can be up to 255 when it
   comes from a register, while a C shift of a 32-bit value by 32 or more is undefined, so those
   amounts are handled apart. */
uint32_t interp_shift(uint32_t v, unsigned type, unsigned amount, int carry_in, int *carry_out) {
  *carry_out = carry_in;
  if (type == 4) {
    *carry_out = v & 1;
    return (uint32_t)carry_in << 31 | v >> 1;
  }
  if (amount == 0) return v;
  switch (type) {
    case 0:
      /* At exactly 32 the result is zero but the carry is still the last bit shifted out, bit 0 of
         v for LSL and bit 31 for LSR. Beyond 32 both are zero. */
      if (amount > 32) return *carry_out = 0, 0;
      *carry_out = (v >> (32 - amount)) & 1;
      return amount == 32 ? 0 : v << amount;
    case 1:
      if (amount > 32) return *carry_out = 0, 0;
      *carry_out = (v >> (amount - 1)) & 1;
      return amount == 32 ? 0 : v >> amount;
    case 2:
      /* From 32 upwards each result bit and the carry equal the sign bit: 0x80000000 gives
         0xffffffff with carry 1. */
      if (amount >= 32) return *carry_out = v >> 31, (uint32_t)((int32_t)v >> 31);
      *carry_out = (v >> (amount - 1)) & 1;
      return (uint32_t)((int32_t)v >> amount);
    default:
      *carry_out = (ror32(v, amount) >> 31) & 1;
      return ror32(v, amount);
  }
}

/* Immediate shifts encode special cases as amount 0: LSR and ASR mean 32, and ROR means RRX. LSL
   #0 stays a plain move that keeps the carry. Register-specified amounts must not come through
   here, because a zero in a register really means no shift. */
uint32_t interp_shift_imm(uint32_t v, unsigned type, unsigned imm5, int carry_in, int *carry_out) {
  if (imm5 == 0 && type == 3) type = 4;
  else if (imm5 == 0 && (type == 1 || type == 2)) imm5 = 32;
  return interp_shift(v, type, imm5, carry_in, carry_out);
}

/* Subtraction is also done here as a + ~b + 1, which makes C the inverse of a borrow. For 5 - 5
   the sum is 5 + 0xfffffffa + 1 = 0x100000000, so r is 0 and C is 1. V is set when both addends
   have the same sign and the result has the other one. */
static uint32_t add_with_carry(uint32_t a, uint32_t b, int carry, int *c, int *v) {
  const uint64_t sum = (uint64_t)a + b + (unsigned)carry;
  const uint32_t r = (uint32_t)sum;
  *c = (int)(sum >> 32);
  *v = (int)(((a ^ r) & (b ^ r)) >> 31);
  return r;
}

/* Data-processing opcodes (bits 24-21). */
enum { OP_AND, OP_EOR, OP_SUB, OP_RSB, OP_ADD, OP_ADC, OP_SBC, OP_RSC, OP_TST, OP_TEQ, OP_CMP, OP_CMN, OP_ORR, OP_MOV, OP_BIC, OP_MVN };

/* The operands arrive already shifted, so this serves the register and the immediate forms alike.
   c starts as the shifter's carry, which the logical operations keep and the arithmetic ones
   overwrite. Flags change only if s is set, and V only for arithmetic. */
enum interp_stop interp_data_processing(struct interp *it, unsigned op, int s, unsigned rd, uint32_t a, uint32_t b,
                                        int shifter_carry) {
  struct arm_cpu *cpu = it->cpu;
  const int cin = !!(cpu->cpsr & ARM_C);
  int c = shifter_carry, v = !!(cpu->cpsr & ARM_V), arith = 1;
  uint32_t r;
  switch (op) {
    case OP_SUB: case OP_CMP: r = add_with_carry(a, ~b, 1, &c, &v); break;
    case OP_RSB: r = add_with_carry(b, ~a, 1, &c, &v); break;
    case OP_ADD: case OP_CMN: r = add_with_carry(a, b, 0, &c, &v); break;
    case OP_ADC: r = add_with_carry(a, b, cin, &c, &v); break;
    /* SBC uses C in place of the constant 1: a clear C, meaning an earlier borrow, takes one more
       away. This chains a 64-bit subtraction across two instructions. */
    case OP_SBC: r = add_with_carry(a, ~b, cin, &c, &v); break;
    case OP_RSC: r = add_with_carry(b, ~a, cin, &c, &v); break;
    default:
      arith = 0;
      switch (op) {
        case OP_AND: case OP_TST: r = a & b; break;
        case OP_EOR: case OP_TEQ: r = a ^ b; break;
        case OP_ORR: r = a | b; break;
        case OP_MOV: r = b; break;
        case OP_BIC: r = a & ~b; break;
        default: r = ~b; break;
      }
  }
  /* TST, TEQ, CMP and CMN are neighbours in the enum, so one range check finds the operations that
     set flags without writing rd. */
  const int test = op >= OP_TST && op <= OP_CMN;
  if (s && rd == 15 && !test) return INTERP_UNDEFINED; /* exception return: not in user mode */
  if (!test) set_reg(it, rd, r);
  if (s) {
    interp_set_nz(cpu, r);
    interp_set_flag(cpu, ARM_C, c);
    if (arith) interp_set_flag(cpu, ARM_V, v);
  }
  return INTERP_OK;
}

/* ---- guest memory ------------------------------------------------------ */

static uint32_t bswap(uint32_t v, unsigned size) {
  if (size == 2) return (v >> 8 & 0xff) | (v & 0xff) << 8;
  if (size == 4) return v >> 24 | (v >> 8 & 0xff00) | (v & 0xff00) << 8 | v << 24;
  return v;
}

/* Size must be 1, 2 or 4, since the alignment test relies on a power of two. An unaligned access
   is split into bytes, and with E set the first byte is the most significant: a halfword read then
   places byte 0 at bit 8. The result is zero-extended, and *v is written only on success. On
   failure it->fault holds the address that was refused. */
int interp_load(struct interp *it, uint32_t addr, unsigned size, uint32_t *v) {
  const int be = !!(it->cpu->cpsr & ARM_E);
  uint32_t r = 0;
  if (addr & (size - 1)) {
    for (unsigned i = 0; i < size; ++i) {
      uint32_t b;
      if (it->mem->read(it->mem->ctx, addr + i, 1, &b) != 0) return it->fault = addr + i, -1;
      r |= (b & 0xff) << 8 * (be ? size - 1 - i : i);
    }
  } else {
    if (it->mem->read(it->mem->ctx, addr, size, &r) != 0) return it->fault = addr, -1;
    if (be) r = bswap(r, size);
  }
  *v = size == 4 ? r : r & ((1u << 8 * size) - 1);
  return 0;
}

/* Whether every page of [addr, addr + n) takes a store: its first byte in
 * the range is written back with its own value. A store that spans pages
 * (unaligned, a register pair, a block) checks this first, so that a refused
 * page leaves the whole store unwritten, as the runtime does. */
int interp_probe_store(struct interp *it, uint32_t addr, unsigned n) {
  /* The step goes to the start of the next page: for addr 0x1ffe and n 4 it probes 0x1ffe and
     0x2000, then stops at 0x3000. Comparing the distance at - addr instead of an end address keeps
     the loop right when the range wraps past 0xffffffff. */
  for (uint32_t at = addr; at - addr < n; at = (at | 0xfff) + 1) {
    uint32_t b;
    if (it->mem->read(it->mem->ctx, at, 1, &b) != 0 || it->mem->write(it->mem->ctx, at, 1, b & 0xff) != 0)
      return it->fault = at, -1;
  }
  return 0;
}

int interp_store(struct interp *it, uint32_t addr, unsigned size, uint32_t v) {
  const int be = !!(it->cpu->cpsr & ARM_E);
  if (addr & (size - 1)) {
    /* The probe is needed only if the bytes cross a page end. A word at page offset 0xffd does
       (0xffd > 0xffc), one at 0xffc does not. Within one page a refusal shows up at the first
       byte, before anything has been written. */
    if ((addr & 0xfff) > 0x1000 - size && interp_probe_store(it, addr, size)) return -1;
    for (unsigned i = 0; i < size; ++i)
      if (it->mem->write(it->mem->ctx, addr + i, 1, v >> 8 * (be ? size - 1 - i : i) & 0xff) != 0)
        return it->fault = addr + i, -1;
    return 0;
  }
  /* The excess high bits are cut off before the swap, and a word is left out because shifting 1u
     by 32 would be undefined. */
  if (size < 4) v &= (1u << 8 * size) - 1;
  if (it->mem->write(it->mem->ctx, addr, size, be ? bswap(v, size) : v) != 0) return it->fault = addr, -1;
  return 0;
}

/* The two words are read in address order, and E decides which is the high half: the first one
   when big-endian, the second otherwise. *v stays unwritten if either read fails. */
int interp_load64(struct interp *it, uint32_t addr, uint64_t *v) {
  uint32_t w1, w2;
  if (interp_load(it, addr, 4, &w1) || interp_load(it, addr + 4, 4, &w2)) return -1;
  *v = it->cpu->cpsr & ARM_E ? (uint64_t)w1 << 32 | w2 : (uint64_t)w2 << 32 | w1;
  return 0;
}

int interp_store64(struct interp *it, uint32_t addr, uint64_t v) {
  const int be = !!(it->cpu->cpsr & ARM_E);
  /* Both words are probed up front, as the second may lie on another page and a refusal there must
     not leave the first one stored. The || chain stops at the first failure and folds it into -1. */
  return interp_probe_store(it, addr, 8) || interp_store(it, addr, 4, (uint32_t)(be ? v >> 32 : v)) ||
                 interp_store(it, addr + 4, 4, (uint32_t)(be ? v : v >> 32))
             ? -1
             : 0;
}

/* Bit 0 of the target picks the instruction set and is not part of the address. 0x8001 sets T and
   continues at 0x8000; 0x8002 clears T and is rounded down to 0x8000. Only it->next changes here;
   r[15] is updated by finish(). */
void interp_write_pc_interworking(struct interp *it, uint32_t v) {
  interp_set_flag(it->cpu, ARM_T, v & 1);
  it->next = v & 1 ? v & ~1u : v & ~3u;
}

enum interp_stop interp_block_transfer(struct interp *it, unsigned rn, unsigned list, int before, int up,
                                       int writeback, int load) {
  const unsigned count = (unsigned)__builtin_popcount(list);
  if (count == 0) return INTERP_UNDEFINED;
  const uint32_t base = reg(it, rn);
  /* Registers always go to ascending addresses, so the descending modes work out their lowest
     address first. With base 0x1000 and three registers, start is 0x1000 for increment-after,
     0x1004 for increment-before, 0xff8 for decrement-after and 0xff4 for decrement-before. */
  const uint32_t start = up ? base + (before ? 4 : 0) : base - 4 * count + (before ? 0 : 4);
  /* Unlike single loads and stores, which split unaligned accesses into bytes, a block transfer
     faults on an unaligned address. */
  if (start & 3) return it->fault = start, INTERP_FAULT;
  /* Loaded words wait here until all reads have succeeded, so a fault halfway changes no register.
     Stores read their registers before the write-back, so a base in the list is stored with its
     old value. */
  uint32_t values[16];
  uint32_t addr = start;
  if (!load && interp_probe_store(it, start, 4 * count)) return INTERP_FAULT;
  for (unsigned i = 0; i < 16; ++i) {
    if (!(list >> i & 1)) continue;
    if (load ? interp_load(it, addr, 4, &values[i]) : interp_store(it, addr, 4, reg(it, i))) return INTERP_FAULT;
    addr += 4;
  }
  /* A loaded base wins over the write-back. */
  if (writeback && !(load && (list >> rn & 1))) it->cpu->r[rn] = up ? base + 4 * count : base - 4 * count;
  if (load)
    for (unsigned i = 0; i < 16; ++i)
      if (list >> i & 1) {
        if (i == 15)
          interp_write_pc_interworking(it, values[i]);
        else
          it->cpu->r[i] = values[i];
      }
  return INTERP_OK;
}

/* ---- saturation and SIMD lanes ----------------------------------------- */

static int32_t ssat(int64_t v, unsigned bits, int *sat) {
  const int64_t max = ((int64_t)1 << (bits - 1)) - 1, min = -((int64_t)1 << (bits - 1));
  if (v > max) return *sat = 1, (int32_t)max;
  if (v < min) return *sat = 1, (int32_t)min;
  return (int32_t)v;
}

/* The input is signed although the range is not, so negative values clamp to 0. A width of 0 is
   valid and gives a maximum of 0. */
static uint32_t usat(int64_t v, unsigned bits, int *sat) {
  const int64_t max = ((int64_t)1 << bits) - 1;
  if (v > max) return *sat = 1, (uint32_t)max;
  if (v < 0) return *sat = 1, 0;
  return (uint32_t)v;
}

/* Q is sticky: an instruction that does not saturate leaves an earlier Q in place. */
static void set_q(struct arm_cpu *cpu, int sat) {
  if (sat) cpu->cpsr |= ARM_Q;
}

/* Cuts out lane i, counted from the low end. For signed lanes the field is moved to the top of the
   word and shifted back arithmetically to copy its sign bit down. Widths here are 8 or 16. */
static int32_t lane(uint32_t v, unsigned i, unsigned bits, int is_signed) {
  const uint32_t x = v >> (i * bits) & ((1u << bits) - 1);
  return is_signed ? (int32_t)(x << (32 - bits)) >> (32 - bits) : (int32_t)x;
}

/* Parallel add/subtract: op1 (bits 22-20) 1 S, 2 Q, 3 SH, 5 U, 6 UQ, 7 UH;
 * op2 (bits 7-5) 0 ADD16, 1 ASX, 2 SAX, 3 SUB16, 4 ADD8, 7 SUB8. */
static enum interp_stop parallel_add_sub(struct interp *it, uint32_t w) {
  const unsigned op1 = w >> 20 & 7, op2 = w >> 5 & 7;
  if ((op1 & 3) == 0 || op2 == 5 || op2 == 6) return INTERP_UNDEFINED;
  const int is_signed = op1 < 4, kind = op1 & 3; /* 1 modular, 2 saturating, 3 halving */
  const unsigned bits = op2 >= 4 ? 8 : 16, lanes = 32 / bits;
  const uint32_t a = reg(it, w >> 16 & 15), b = reg(it, w & 15);
  uint32_t result = 0, ge = 0;
  for (unsigned i = 0; i < lanes; ++i) {
    int sub;
    unsigned j = i; /* lane of b */
    /* The exchange forms pair each half of a with the opposite half of b, hence j = 1 - i, and add
       in one lane while subtracting in the other. */
    if (op2 == 1) sub = i == 0, j = 1 - i;       /* ASX: lo - hi, hi + lo */
    else if (op2 == 2) sub = i == 1, j = 1 - i;  /* SAX: lo + hi, hi - lo */
    else sub = op2 == 3 || op2 == 7;
    const int32_t x = lane(a, i, bits, is_signed), y = lane(b, j, bits, is_signed);
    const int32_t r = sub ? x - y : x + y;
    /* This flag is dropped on purpose: the parallel saturating instructions do not touch Q. */
    int sat = 0;
    uint32_t out;
    if (kind == 1) {
      out = (uint32_t)r;
      /* GE records a result that is not negative for signed lanes, no borrow for unsigned
         subtraction and a carry out for unsigned addition. Unsigned 0xff + 0x01 gives 0x100, so
         the lane becomes 0 and its GE bit is set. A halfword lane owns two GE bits, a byte lane
         one. */
      if (is_signed ? r >= 0 : (sub ? r >= 0 : r >= (1 << bits))) ge |= (bits == 8 ? 1u : 3u) << (i * (bits / 8));
    } else if (kind == 2) {
      out = is_signed ? (uint32_t)ssat(r, bits, &sat) : usat(r, bits, &sat);
    } else {
      /* r is wider than a lane, so the carry survives until the shift: unsigned 0xff + 0xff =
         0x1fe halves to 0xff. */
      out = (uint32_t)(r >> 1);
    }
    result |= (out & ((1u << bits) - 1)) << (i * bits);
  }
  if (kind == 1) it->cpu->cpsr = (it->cpu->cpsr & ~ARM_GE) | ge << 16;
  set_reg(it, w >> 12 & 15, result);
  return INTERP_OK;
}

static uint32_t sext(uint32_t v, unsigned bits) { return (uint32_t)((int32_t)(v << (32 - bits)) >> (32 - bits)); }

/* Pack, extend, saturate, reverse and select (bits 24-23 = 01). */
static enum interp_stop pack_sat_rev(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned op1 = w >> 20 & 7, op2 = w >> 5 & 7, rn = w >> 16 & 15, rd = w >> 12 & 15;
  const uint32_t m = reg(it, w & 15);
  int carry, sat = 0;
  /* In the shifted forms bit 7 belongs to the shift amount, so the top bit of op2 says nothing
     about the operation. That is why only its two lower bits are tested, here and for SSAT and
     USAT. */
  if (op1 == 0 && (op2 & 1) == 0) { /* PKHBT / PKHTB */
    const unsigned sh = w >> 7 & 31;
    const uint32_t n = reg(it, rn);
    /* PKHTB goes through the immediate rule, so an encoded shift of 0 means ASR #32 and fills the
       low half with m's sign. For PKHBT 0 is a plain LSL #0. */
    const uint32_t r = op2 & 2 ? (n & 0xffff0000u) | (interp_shift_imm(m, 2, sh, 0, &carry) & 0xffff)
                               : (n & 0xffff) | (interp_shift_imm(m, 0, sh, 0, &carry) & 0xffff0000u);
    set_reg(it, rd, r);
    return INTERP_OK;
  }
  if ((op1 & 2) && (op2 & 1) == 0) { /* SSAT / USAT */
    const uint32_t x = interp_shift_imm(m, op2 & 2 ? 2 : 0, w >> 7 & 31, 0, &carry);
    const unsigned sat_imm = w >> 16 & 31;
    /* The signed width is encoded minus one, the unsigned width directly. A field of 7 thus clamps
       SSAT to -128..127 and USAT to 0..127. */
    const uint32_t r = op1 & 4 ? usat((int32_t)x, sat_imm, &sat) : (uint32_t)ssat((int32_t)x, sat_imm + 1, &sat);
    set_reg(it, rd, r);
    set_q(cpu, sat);
    return INTERP_OK;
  }
  if (op2 == 3) { /* extends: op1 0 B16, 2 B, 3 H (signed); 4, 6, 7 unsigned */
    const uint32_t x = ror32(m, 8 * (w >> 10 & 3));
    const int is_signed = op1 < 4;
    const unsigned kind = op1 & 3;
    if (kind == 1) return INTERP_UNDEFINED;
    /* Rn 15 does not name the PC here but marks the plain extend with nothing added, such as SXTB
       as opposed to SXTAB. */
    const uint32_t add = rn == 15 ? 0 : reg(it, rn);
    uint32_t r;
    if (kind == 0) {
      const uint32_t lo = is_signed ? sext(x & 0xff, 8) : x & 0xff, hi = is_signed ? sext(x >> 16 & 0xff, 8) : x >> 16 & 0xff;
      /* The halves are added apart so that no carry passes from the low to the high one: adding 1
         to the low half of 0x0001ffff gives 0x00010000 before the high addend, not 0x00020000. */
      r = ((add + lo) & 0xffff) | ((add >> 16) + hi) << 16;
    } else {
      const unsigned bits = kind == 2 ? 8 : 16;
      r = add + (is_signed ? sext(x & ((1u << bits) - 1), bits) : x & ((1u << bits) - 1));
    }
    set_reg(it, rd, r);
    return INTERP_OK;
  }
  if ((op1 == 2 || op1 == 6) && op2 == 1) { /* SSAT16 / USAT16 */
    const unsigned sat_imm = w >> 16 & 15;
    uint32_t r = 0;
    for (unsigned i = 0; i < 2; ++i) {
      const int32_t h = lane(m, i, 16, 1);
      const uint32_t o = op1 == 6 ? usat(h, sat_imm, &sat) : (uint32_t)ssat(h, sat_imm + 1, &sat);
      r |= (o & 0xffff) << 16 * i;
    }
    set_reg(it, rd, r);
    set_q(cpu, sat);
    return INTERP_OK;
  }
  if (op1 == 0 && op2 == 5) { /* SEL */
    const uint32_t n = reg(it, rn);
    uint32_t r = 0;
    /* Each byte comes from n where its GE bit (CPSR bits 16 to 19) is set and from m elsewhere,
       which uses the GE bits left by an earlier modular parallel add or subtract. */
    for (unsigned i = 0; i < 4; ++i) r |= ((cpu->cpsr >> (16 + i) & 1) ? n : m) & (0xffu << 8 * i);
    set_reg(it, rd, r);
    return INTERP_OK;
  }
  if (op1 == 3 && op2 == 1) return set_reg(it, rd, bswap(m, 4)), INTERP_OK;                            /* REV */
  if (op1 == 3 && op2 == 5) return set_reg(it, rd, (m >> 8 & 0x00ff00ffu) | (m << 8 & 0xff00ff00u)), INTERP_OK; /* REV16 */
  if (op1 == 7 && op2 == 5) return set_reg(it, rd, sext(bswap(m & 0xffff, 2), 16)), INTERP_OK;       /* REVSH */
  return INTERP_UNDEFINED;
}

/* SMLAD/SMLSD/SMLALD/SMLSLD/SMMLA/SMMLS and the SMUAD/SMUSD/SMMUL forms (bits 24-23 = 10). */
static enum interp_stop signed_multiply(struct interp *it, uint32_t w) {
  const unsigned op1 = w >> 20 & 7, op2 = w >> 5 & 7, rd = w >> 16 & 15, ra = w >> 12 & 15;
  const uint32_t n = reg(it, w & 15), m0 = reg(it, w >> 8 & 15);
  if (op1 == 0 || op1 == 4) {
    if (op2 >= 4) return INTERP_UNDEFINED;
    const uint32_t m = op2 & 1 ? ror32(m0, 16) : m0;
    /* The products are held in 64 bits because their sum can exceed 32: twice (-32768)^2 is
       0x80000000. The Q test below depends on seeing that overflow. */
    const int64_t p1 = (int64_t)lane(n, 0, 16, 1) * lane(m, 0, 16, 1), p2 = (int64_t)lane(n, 1, 16, 1) * lane(m, 1, 16, 1);
    const int64_t p = op2 & 2 ? p1 - p2 : p1 + p2;
    if (op1 == 4) { /* 64-bit accumulate into RdHi (rd):RdLo (ra) */
      const uint64_t acc = ((uint64_t)it->cpu->r[rd] << 32 | it->cpu->r[ra]) + (uint64_t)p;
      it->cpu->r[ra] = (uint32_t)acc, it->cpu->r[rd] = (uint32_t)(acc >> 32);
      return INTERP_OK;
    }
    const int64_t r = p + (ra == 15 ? 0 : (int32_t)reg(it, ra));
    set_reg(it, rd, (uint32_t)r);
    set_q(it->cpu, r != (int32_t)r);
    return INTERP_OK;
  }
  if (op1 == 5 && (op2 >> 1 == 0 || op2 >> 1 == 3)) {
    /* Modulo 2^64: only the top word is kept. */
    const uint64_t p = (uint64_t)((int64_t)(int32_t)n * (int32_t)m0);
    const uint64_t acc = ra == 15 ? 0 : (uint64_t)reg(it, ra) << 32;
    /* The subtraction uses all 64 bits, so the low word of the product can borrow from the top.
       With ra = 1 and p = 1 the top word is 0; the rounding form adds 0x80000000 first and gets 1. */
    const uint64_t r = (op2 >> 1 ? acc - p : acc + p) + (op2 & 1 ? 0x80000000u : 0);
    set_reg(it, rd, (uint32_t)(r >> 32));
    return INTERP_OK;
  }
  return INTERP_UNDEFINED;
}

static enum interp_stop media(struct interp *it, uint32_t w) {
  switch (w >> 23 & 3) {
    case 0: return parallel_add_sub(it, w);
    case 1: return pack_sat_rev(it, w);
    case 2: return signed_multiply(it, w);
    default:
      if ((w >> 20 & 7) == 0 && (w >> 5 & 7) == 0) { /* USAD8 / USADA8 */
        const uint32_t n = reg(it, w & 15), m = reg(it, w >> 8 & 15);
        uint32_t sum = (w >> 12 & 15) == 15 ? 0 : reg(it, w >> 12 & 15);
        for (unsigned i = 0; i < 4; ++i) {
          const int32_t d = lane(n, i, 8, 0) - lane(m, i, 8, 0);
          sum += (uint32_t)(d < 0 ? -d : d);
        }
        set_reg(it, w >> 16 & 15, sum);
        return INTERP_OK;
      }
      return INTERP_UNDEFINED;
  }
}

/* ---- multiplies, miscellaneous, extra loads and stores ----------------- */

static enum interp_stop multiply(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned op = w >> 21 & 7, s = w >> 20 & 1, rd = w >> 16 & 15, ra = w >> 12 & 15;
  const uint32_t m = reg(it, w & 15), sv = reg(it, w >> 8 & 15);
  if (op < 2) { /* MUL / MLA */
    /* The low 32 bits of a product are the same for signed and unsigned factors, so one unsigned
       multiply serves both. */
    const uint32_t r = m * sv + (op ? reg(it, ra) : 0);
    set_reg(it, rd, r);
    if (s) interp_set_nz(cpu, r);
    return INTERP_OK;
  }
  if (op == 2) { /* UMAAL */
    if (s) return INTERP_UNDEFINED;
    /* Both additions fit: (2^32-1)^2 + 2*(2^32-1) is exactly 2^64-1, so no carry is lost. */
    const uint64_t r = (uint64_t)m * sv + cpu->r[ra] + cpu->r[rd];
    cpu->r[ra] = (uint32_t)r, cpu->r[rd] = (uint32_t)(r >> 32);
    return INTERP_OK;
  }
  if (op == 3) return INTERP_UNDEFINED;
  /* UMULL UMLAL SMULL SMLAL: RdLo = ra, RdHi = rd */
  uint64_t r = op & 2 ? (uint64_t)((int64_t)(int32_t)m * (int32_t)sv) : (uint64_t)m * sv;
  if (op & 1) r += (uint64_t)cpu->r[rd] << 32 | cpu->r[ra];
  cpu->r[ra] = (uint32_t)r, cpu->r[rd] = (uint32_t)(r >> 32);
  if (s) {
    /* N and Z describe the whole 64-bit result, so a zero low word alone does not set Z. C and V
       keep their values. */
    interp_set_flag(cpu, ARM_N, (int)(r >> 63));
    interp_set_flag(cpu, ARM_Z, r == 0);
  }
  return INTERP_OK;
}

static void clear_monitor(struct arm_cpu *cpu) { cpu->excl_addr = 0, cpu->excl_value = 0, cpu->excl_state = 0; }

/* LDREX records address, size and write stamp in the monitor fields of the CPU, and STREX stores
   only if all three still match. The size is kept with 0x100 added (0x104 for a word), so a
   cleared monitor, whose state is 0, matches no size. */
static enum interp_stop sync_primitive(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15, rt = w & 15;
  const uint32_t addr = reg(it, rn);
  if ((w >> 23 & 1) == 0) { /* SWP / SWPB */
    if (w >> 20 & 3) return INTERP_UNDEFINED;
    const unsigned size = w >> 22 & 1 ? 1 : 4;
    uint32_t old;
    /* rd is written only after both accesses have succeeded, and rt is read before that, so rd and
       rt may be the same register. */
    if (interp_load(it, addr, size, &old) || interp_store(it, addr, size, reg(it, rt))) return INTERP_FAULT;
    set_reg(it, rd, old);
    return INTERP_OK;
  }
  static const unsigned sizes[4] = {4, 8, 1, 2}; /* bits 22-21: word, doubleword, byte, halfword */
  const unsigned size = sizes[w >> 21 & 3];
  if (addr & (size - 1)) return it->fault = addr, INTERP_FAULT;
  /* The stamp is taken before the load. If it changes between the two, the older stamp is recorded
     and the later STREX fails; taken after the load, such a change would go unnoticed. Without a
     write_stamp callback the stamp is 0 throughout, and address and size alone decide. */
  const uint64_t stamp = it->mem->write_stamp ? it->mem->write_stamp(it->mem->ctx) : 0;
  if (w >> 20 & 1) { /* LDREX*: Rt = rd */
    if (size == 8) {
      uint64_t v;
      /* A register pair starts at an even number, and 14 is excluded because its partner would be
         the PC. */
      if (rd & 1 || rd == 14) return INTERP_UNDEFINED;
      if (interp_load64(it, addr, &v)) return INTERP_FAULT;
      cpu->r[rd] = (uint32_t)v, cpu->r[rd + 1] = (uint32_t)(v >> 32);
    } else {
      uint32_t v;
      if (interp_load(it, addr, size, &v)) return INTERP_FAULT;
      set_reg(it, rd, v);
    }
    cpu->excl_addr = addr, cpu->excl_value = stamp, cpu->excl_state = (uint16_t)(0x100 | size);
    return INTERP_OK;
  }
  /* STREX*: status = rd, value = rt */
  if (size == 8 && (rt & 1 || rt == 14)) return INTERP_UNDEFINED;
  /* Status 1 means that nothing was stored. It is not a stop: the guest is expected to read it and
     retry. */
  uint32_t status = 1;
  if (cpu->excl_state == (0x100 | size) && cpu->excl_addr == addr && cpu->excl_value == stamp) {
    if (size == 8 ? interp_store64(it, addr, (uint64_t)cpu->r[rt + 1] << 32 | cpu->r[rt])
                  : interp_store(it, addr, size, reg(it, rt)))
      return INTERP_FAULT;
    status = 0;
  }
  /* The monitor is used up whether or not the store took place, so a second STREX needs a new
     LDREX first. */
  clear_monitor(cpu);
  set_reg(it, rd, status);
  return INTERP_OK;
}

/* User-visible CPSR bits that MSR may write: field f (NZCVQ) and field s (GE). */
static void write_apsr(struct arm_cpu *cpu, unsigned mask, uint32_t v) {
  uint32_t bits = 0;
  if (mask & 8) bits |= 0xf8000000u;
  if (mask & 4) bits |= ARM_GE;
  cpu->cpsr = (cpu->cpsr & ~bits) | (v & bits);
}

static enum interp_stop misc(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned op = w >> 21 & 3, op2 = w >> 4 & 15, rd = w >> 12 & 15;
  const uint32_t m = reg(it, w & 15), n = reg(it, w >> 16 & 15);
  int sat = 0;
  switch (op2) {
    case 0:
      /* The value is filtered to the flags, GE and E, and 0x10 reports user mode. T is not passed
         on. */
      if (op == 0) return set_reg(it, rd, (cpu->cpsr & (0xf8000000u | ARM_GE | ARM_E)) | 0x10), INTERP_OK; /* MRS CPSR */
      if (op == 1) return write_apsr(cpu, w >> 16 & 15, m), INTERP_OK;
      return INTERP_UNDEFINED; /* SPSR: no user-mode form */
    case 1:
      if (op == 1) return interp_write_pc_interworking(it, m), INTERP_OK;                          /* BX */
      if (op == 3) return set_reg(it, rd, m ? (uint32_t)__builtin_clz(m) : 32), INTERP_OK;       /* CLZ */
      return INTERP_UNDEFINED;
    case 2:
      if (op == 1) return interp_write_pc_interworking(it, m), INTERP_OK; /* BXJ: no Jazelle, acts as BX */
      return INTERP_UNDEFINED;
    case 3:
      if (op != 1) return INTERP_UNDEFINED;
      /* m was read at the top, so BLX r14 still jumps to the old r14 even though the link is
         written first. */
      cpu->r[14] = it->pc + 4; /* BLX register */
      interp_write_pc_interworking(it, m);
      return INTERP_OK;
    case 5: { /* QADD QSUB QDADD QDSUB: Rd = sat(Rm +- [2*]Rn) */
      int32_t b = (int32_t)n;
      /* The doubling saturates on its own before the sum, and either step can set Q: 0x40000000
         doubled becomes 0x7fffffff with sat raised, even if the final sum fits. */
      if (op & 2) b = ssat(2 * (int64_t)b, 32, &sat);
      const int32_t r = ssat(op & 1 ? (int64_t)(int32_t)m - b : (int64_t)(int32_t)m + b, 32, &sat);
      set_reg(it, rd, (uint32_t)r);
      set_q(cpu, sat);
      return INTERP_OK;
    }
    case 7:
      return op == 1 ? INTERP_BKPT : INTERP_UNDEFINED;
    case 8: case 10: case 12: case 14: { /* signed multiplies, halfwords */
      const unsigned rdh = w >> 16 & 15, rn = w >> 12 & 15;
      const uint32_t s = reg(it, w >> 8 & 15);
      const int32_t y = lane(s, w >> 6 & 1, 16, 1);
      if (op == 1) { /* SMLAWy / SMULWy */
        /* A 32 by 16 bit product needs up to 48 bits; its low 16 are dropped, rounding towards
           minus infinity. Bit 5 then chooses between returning it and accumulating. */
        const int64_t p = ((int64_t)(int32_t)m * y) >> 16;
        if (w >> 5 & 1) return set_reg(it, rdh, (uint32_t)p), INTERP_OK;
        const int64_t r = (int64_t)(int32_t)p + (int32_t)reg(it, rn);
        set_reg(it, rdh, (uint32_t)r);
        set_q(cpu, r != (int32_t)r);
        return INTERP_OK;
      }
      /* The product of two halfwords always fits: the largest is (-32768)^2 = 0x40000000. Overflow
         can therefore arise only from the accumulation. */
      const int32_t p = lane(m, w >> 5 & 1, 16, 1) * y;
      if (op == 0) { /* SMLAxy */
        const int64_t r = (int64_t)p + (int32_t)reg(it, rn);
        set_reg(it, rdh, (uint32_t)r);
        set_q(cpu, r != (int32_t)r);
      } else if (op == 2) { /* SMLALxy: RdHi = rdh, RdLo = rn */
        const uint64_t r = ((uint64_t)cpu->r[rdh] << 32 | cpu->r[rn]) + (uint64_t)(int64_t)p;
        cpu->r[rn] = (uint32_t)r, cpu->r[rdh] = (uint32_t)(r >> 32);
      } else {
        set_reg(it, rdh, (uint32_t)p); /* SMULxy */
      }
      return INTERP_OK;
    }
    default:
      return INTERP_UNDEFINED;
  }
}

/* Loads and stores: the address of a P/U/W form and its write-back. */
static uint32_t indexed(struct interp *it, unsigned rn, uint32_t offset, int p, int u, uint32_t *wb) {
  const uint32_t base = rn == 15 ? reg(it, 15) & ~3u : reg(it, rn);
  const uint32_t moved = u ? base + offset : base - offset;
  *wb = moved;
  return p ? moved : base;
}

static enum interp_stop extra_load_store(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const int p = w >> 24 & 1, u = w >> 23 & 1, imm = w >> 22 & 1, wbit = w >> 21 & 1, l = w >> 20 & 1;
  const unsigned rn = w >> 16 & 15, rt = w >> 12 & 15, sh = w >> 5 & 3;
  const uint32_t offset = imm ? (w >> 4 & 0xf0) | (w & 15) : reg(it, w & 15);
  const int writeback = !p || wbit;
  if (!p && wbit) return INTERP_UNDEFINED; /* the unprivileged forms are not ARMv6 */
  uint32_t wb;
  const uint32_t addr = indexed(it, rn, offset, p, u, &wb);
  /* The doubleword forms occupy the signed encodings with L clear, so LDRD is a load although its
     L bit says store. */
  if (sh == 2 && !l) { /* LDRD */
    if (rt & 1 || rt == 14) return INTERP_UNDEFINED;
    uint32_t lo, hi;
    /* Both words are read before any register changes, and the write-back precedes the register
       writes so that a loaded value wins if the base is part of the pair. */
    if (interp_load(it, addr, 4, &lo) || interp_load(it, addr + 4, 4, &hi)) return INTERP_FAULT;
    if (writeback) cpu->r[rn] = wb;
    cpu->r[rt] = lo, cpu->r[rt + 1] = hi;
    return INTERP_OK;
  }
  if (sh == 3 && !l) { /* STRD */
    if (rt & 1 || rt == 14) return INTERP_UNDEFINED;
    if (interp_probe_store(it, addr, 8) || interp_store(it, addr, 4, reg(it, rt)) ||
        interp_store(it, addr + 4, 4, reg(it, rt + 1)))
      return INTERP_FAULT;
    if (writeback) set_reg(it, rn, wb);
    return INTERP_OK;
  }
  if (!l) { /* STRH */
    if (interp_store(it, addr, 2, reg(it, rt))) return INTERP_FAULT;
    if (writeback) set_reg(it, rn, wb);
    return INTERP_OK;
  }
  const unsigned size = sh == 2 ? 1 : 2;
  uint32_t v;
  if (interp_load(it, addr, size, &v)) return INTERP_FAULT;
  if (sh != 1) v = sext(v, 8 * size);
  if (writeback) set_reg(it, rn, wb);
  /* By now the base may already have been written back; run() undoes that when it sees the stop. */
  if (rt == 15) return INTERP_UNDEFINED;
  cpu->r[rt] = v;
  return INTERP_OK;
}

static enum interp_stop load_store(struct interp *it, uint32_t w) {
  const int p = w >> 24 & 1, u = w >> 23 & 1, b = w >> 22 & 1, wbit = w >> 21 & 1, l = w >> 20 & 1;
  const unsigned rn = w >> 16 & 15, rt = w >> 12 & 15;
  int carry;
  /* Bit 25 set means a register offset here, the reverse of data processing. C is passed in for
     RRX, and the shifter's carry is discarded because addressing does not alter flags. */
  const uint32_t offset = w >> 25 & 1 ? interp_shift_imm(reg(it, w & 15), w >> 5 & 3, w >> 7 & 31,
                                                          !!(it->cpu->cpsr & ARM_C), &carry)
                                      : w & 0xfff;
  const int writeback = !p || wbit;
  const unsigned size = b ? 1 : 4;
  uint32_t wb;
  const uint32_t addr = indexed(it, rn, offset, p, u, &wb);
  if (l) {
    uint32_t v;
    if (interp_load(it, addr, size, &v)) return INTERP_FAULT;
    /* The base is updated before rt, so a load into its own base register ends with the loaded
       value. */
    if (writeback) set_reg(it, rn, wb);
    if (rt == 15)
      interp_write_pc_interworking(it, v);
    else
      it->cpu->r[rt] = v;
    return INTERP_OK;
  }
  if (interp_store(it, addr, size, reg(it, rt))) return INTERP_FAULT;
  if (writeback) set_reg(it, rn, wb);
  return INTERP_OK;
}

/* ---- coprocessor space: CP15 user registers, barriers, VFP -------------- */

static enum interp_stop coprocessor(struct interp *it, uint32_t w) {
  const unsigned cp = w >> 8 & 15;
  if (cp == 10 || cp == 11) return interp_vfp(it, w);
  if (cp != 15 || (w >> 24 & 15) != 14 || !(w >> 4 & 1)) return INTERP_UNDEFINED;
  /* MRC/MCR p15: opc1 23-21, CRn 19-16, Rt 15-12, opc2 7-5, CRm 3-0 */
  const unsigned key = (w >> 21 & 7) << 16 | (w >> 16 & 15) << 8 | (w >> 5 & 7) << 4 | (w & 15);
  const unsigned rt = w >> 12 & 15;
  if (w >> 20 & 1) {
    if (key == 0x000d30 && rt != 15) return it->cpu->r[rt] = it->cpu->tpidruro, INTERP_OK; /* c13, c0, 3 */
    return INTERP_UNDEFINED;
  }
  /* The user-mode barriers of ARMv6: c7,c10,4 (DSB), c7,c10,5 (DMB), c7,c5,4 (ISB). */
  if (key == 0x00074a || key == 0x00075a || key == 0x000745) return INTERP_OK;
  return INTERP_UNDEFINED;
}

/* ---- the ARM decoder ---------------------------------------------------- */

static enum interp_stop unconditional(struct interp *it, uint32_t w) {
  if ((w & 0xfff1fe20u) == 0xf1000000u) return INTERP_OK; /* CPS: no effect in user mode */
  if ((w & 0xfffffdffu) == 0xf1010000u) {                  /* SETEND */
    interp_set_flag(it->cpu, ARM_E, w >> 9 & 1);
    return INTERP_OK;
  }
  if ((w & 0xfd70f000u) == 0xf550f000u) return INTERP_OK; /* PLD */
  /* ARMv7's PLDW, PLI, DSB, DMB and ISB: compiled code drops them, so they
   * have no effect here either. */
  if ((w & 0xfd70f000u) == 0xf510f000u || (w & 0xfd70f000u) == 0xf450f000u) return INTERP_OK;
  /* Bits 5-4 select DSB, DMB or ISB; the fourth value is left undefined. The low four bits hold
     the barrier option and are ignored. */
  if ((w & 0xffffffc0u) == 0xf57ff040u && (w >> 4 & 3) != 3) return INTERP_OK;
  if (w == 0xf57ff01fu) return clear_monitor(it->cpu), INTERP_OK; /* CLREX */
  if ((w & 0xfe000000u) == 0xfa000000u) {                   /* BLX immediate */
    it->cpu->r[14] = it->pc + 4;
    interp_set_flag(it->cpu, ARM_T, 1);
    /* Bit 24 adds a halfword to the target, since Thumb code need not be word-aligned: with a zero
       offset and bit 24 set the target is pc + 10. Negative offsets work through unsigned
       wrap-around. */
    it->next = it->pc + 8 + (sext(w & 0xffffff, 24) << 2) + (w >> 23 & 2);
    return INTERP_OK;
  }
  return INTERP_UNDEFINED;
}

static enum interp_stop arm(struct interp *it, uint32_t w) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned cond = w >> 28;
  if (cond == 15) return unconditional(it, w);
  /* A failed condition counts as a completed instruction, and it->next already points past it. */
  if (!interp_cond_passed(cpu, cond)) return INTERP_OK;
  const int cin = !!(cpu->cpsr & ARM_C);
  int carry;
  switch (w >> 25 & 7) {
    case 0:
      /* Bits 7 and 4 both set cannot be a shifted operand, so this space is taken out before data
         processing. Non-zero bits 6-5 mark the halfword and doubleword transfers; the rest are
         multiplies and synchronization. */
      if ((w & 0x90) == 0x90) {
        if (w >> 5 & 3) return extra_load_store(it, w);
        if ((w >> 24 & 15) == 0) return multiply(it, w);
        if ((w >> 23 & 31) == 2 || (w >> 23 & 31) == 3) return sync_primitive(it, w);
        return INTERP_UNDEFINED;
      }
      /* These are the opcodes TST to CMN without the S bit, which would have no effect as
         comparisons and so encode other instructions. */
      if ((w >> 23 & 3) == 2 && !(w >> 20 & 1)) return misc(it, w);
      {
        const uint32_t m = reg(it, w & 15);
        /* Only the low byte of the shift register counts, and its zero is taken literally, which
           is why this branch calls interp_shift directly. */
        const uint32_t b = w >> 4 & 1 ? interp_shift(m, w >> 5 & 3, reg(it, w >> 8 & 15) & 0xff, cin, &carry)
                                      : interp_shift_imm(m, w >> 5 & 3, w >> 7 & 31, cin, &carry);
        return interp_data_processing(it, w >> 21 & 15, w >> 20 & 1, w >> 12 & 15, reg(it, w >> 16 & 15), b, carry);
      }
    case 1:
      if ((w >> 23 & 3) == 2 && !(w >> 20 & 1)) {
        if (!(w >> 21 & 1)) return INTERP_UNDEFINED; /* MOVW/MOVT are not ARMv6K */
        if ((w >> 16 & 15) == 0) return INTERP_OK;   /* hints: NOP, YIELD, WFE, WFI, SEV */
        if (w >> 22 & 1) return INTERP_UNDEFINED;
        write_apsr(cpu, w >> 16 & 15, ror32(w & 0xff, 2 * (w >> 8 & 15)));
        return INTERP_OK;
      }
      {
        /* The carry is bit 31 of the constant only if there was a rotation. The field 0x4ff
           rotates 0xff right by 8 to 0xff000000 and sets it; an unrotated constant passes the old
           C on. */
        const unsigned rot = 2 * (w >> 8 & 15);
        const uint32_t b = ror32(w & 0xff, rot);
        return interp_data_processing(it, w >> 21 & 15, w >> 20 & 1, w >> 12 & 15, reg(it, w >> 16 & 15), b,
                                      rot ? (int)(b >> 31) : cin);
      }
    case 2:
      return load_store(it, w);
    case 3:
      /* A register offset is shifted only by an immediate, so bit 4 is free in load/store and
         marks the media space. */
      if (w >> 4 & 1) return (w & 0x0ff000f0u) == 0x07f000f0u ? INTERP_UNDEFINED : media(it, w);
      return load_store(it, w);
    case 4:
      if (w >> 22 & 1) return INTERP_UNDEFINED; /* user-bank and exception-return forms */
      return interp_block_transfer(it, w >> 16 & 15, w & 0xffff, w >> 24 & 1, w >> 23 & 1, w >> 21 & 1, w >> 20 & 1);
    case 5:
      if (w >> 24 & 1) cpu->r[14] = it->pc + 4;
      /* Offsets count words from pc + 8: a field of 0xfffffe is -2 words, so the branch goes to
         itself. */
      it->next = it->pc + 8 + (sext(w & 0xffffff, 24) << 2);
      return INTERP_OK;
    case 6:
      return coprocessor(it, w);
    default:
      if (w >> 24 & 1) {
        it->svc = w & 0xffffff;
        return INTERP_SVC;
      }
      return coprocessor(it, w);
  }
}

/* ---- entry points ------------------------------------------------------- */

static enum interp_stop finish(struct interp *it, enum interp_stop why, uint32_t word, struct interp_event *ev) {
  /* After a system call r15 already points to the next instruction, so the caller can service it
     and resume. For the other stops it stays on the instruction that caused them. */
  if (why == INTERP_OK || why == INTERP_SVC)
    it->cpu->r[15] = it->next;
  else
    it->cpu->r[15] = it->pc;
  if (ev) {
    memset(ev, 0, sizeof *ev);
    ev->why = why, ev->pc = it->pc, ev->word = word, ev->svc = it->svc;
    ev->fault_addr = why == INTERP_FAULT ? it->fault : 0;
  }
  return why;
}

/* Registers and flags as they were before the instruction, for the stops
 * that must leave the state untouched. */
static enum interp_stop run(struct interp *it, uint32_t word, int thumb, struct interp_event *ev) {
  /* The copy covers registers and flags only. Guest memory is not rolled back, which is why stores
     spanning pages probe before they write. */
  const struct arm_cpu saved = *it->cpu;
  it->thumb = thumb;
  /* The fall-through address is set before execution, because branches and loads of the PC
     overwrite it. */
  it->next = it->pc + (thumb ? 2 : 4);
  const enum interp_stop why = thumb ? interp_thumb(it, word) : arm(it, word);
  if (why != INTERP_OK && why != INTERP_SVC) *it->cpu = saved;
  return finish(it, why, word, ev);
}

enum interp_stop interp_step(struct arm_cpu *cpu, const struct arm_mem *mem, struct interp_event *ev) {
  struct interp it = {cpu, mem, cpu->r[15], 0, 0, 0, 0};
  uint32_t word;
  const unsigned size = cpu->cpsr & ARM_T ? 2 : 4;
  /* The fetch calls the read callback directly and not interp_load, so the E flag does not swap
     instruction bytes. */
  if (mem->read(mem->ctx, it.pc, size, &word) != 0) {
    it.fault = it.pc;
    return finish(&it, INTERP_FAULT, 0, ev);
  }
  return run(&it, word, size == 2, ev);
}

/* Runs the given word as ARM code whatever T says and without fetching it; mem is used only for
   the instruction's own data accesses. */
enum interp_stop interp_exec_word(struct arm_cpu *cpu, const struct arm_mem *mem, uint32_t word, uint32_t pc,
                                  struct interp_event *ev) {
  struct interp it = {cpu, mem, pc, 0, 0, 0, 0};
  cpu->r[15] = pc;
  return run(&it, word, 0, ev);
}

/* ---- guest state block and VFP block ----------------------------------- */

#define ST_FLAG_N 0x3c
#define ST_STATUS 0x48
#define VB_FPSCR 0x44
#define VB_TPIDRURO 0x48
/* The singles may fill at most the 0x80 bytes up to VB_EXCL_ADDR, which is room for 32 of them. */
#define VB_S0 0x4c
#define VB_EXCL_ADDR 0xcc
#define VB_EXCL_VALUE 0xd0
#define VB_EXCL_STATE 0xd8
#define STATUS_BITS (ARM_Q | ARM_GE | ARM_E | ARM_T)

/* The 15 registers fill the block up to 0x3c, where the flag bytes begin. r[15] is not part of the
   copy, so the caller has to supply the PC. N, Z, C and V come from one byte each, where any
   non-zero value counts as set, and the remaining CPSR bits come from the status word. */
void interp_from_blocks(struct arm_cpu *cpu, const uint8_t *state, const uint8_t *vfp) {
  memcpy(cpu->r, state, 15 * 4);
  uint32_t status;
  memcpy(&status, state + ST_STATUS, 4);
  cpu->cpsr = status & STATUS_BITS;
  for (unsigned i = 0; i < 4; ++i)
    if (state[ST_FLAG_N + i]) cpu->cpsr |= ARM_N >> i;
  memcpy(&cpu->fpscr, vfp + VB_FPSCR, 4);
  memcpy(&cpu->tpidruro, vfp + VB_TPIDRURO, 4);
  memcpy(cpu->s, vfp + VB_S0, sizeof cpu->s);
  memcpy(&cpu->excl_addr, vfp + VB_EXCL_ADDR, 4);
  memcpy(&cpu->excl_value, vfp + VB_EXCL_VALUE, 8);
  memcpy(&cpu->excl_state, vfp + VB_EXCL_STATE, 2);
}

void interp_to_blocks(const struct arm_cpu *cpu, uint8_t *state, uint8_t *vfp) {
  memcpy(state, cpu->r, 15 * 4);
  for (unsigned i = 0; i < 4; ++i) state[ST_FLAG_N + i] = !!(cpu->cpsr & (ARM_N >> i));
  uint32_t status;
  memcpy(&status, state + ST_STATUS, 4);
  /* The status word is read first and merged, so that bits outside STATUS_BITS survive the round
     trip. The condition flags are not among these bits; they go only to their own bytes, as 0 or
     1. */
  status = (status & ~STATUS_BITS) | (cpu->cpsr & STATUS_BITS);
  memcpy(state + ST_STATUS, &status, 4);
  memcpy(vfp + VB_FPSCR, &cpu->fpscr, 4);
  memcpy(vfp + VB_TPIDRURO, &cpu->tpidruro, 4);
  memcpy(vfp + VB_S0, cpu->s, sizeof cpu->s);
  memcpy(vfp + VB_EXCL_ADDR, &cpu->excl_addr, 4);
  memcpy(vfp + VB_EXCL_VALUE, &cpu->excl_value, 8);
  memcpy(vfp + VB_EXCL_STATE, &cpu->excl_state, 2);
}

/* 16-bit Thumb of ARMv6K (no Thumb-2, no IT, no CBZ). The data-processing
 * forms go through the ARM data-processing core with the same flag rules;
 * the BL/BLX prefix and suffix run as one instruction when they are
 * adjacent, and each half alone keeps its ARMv6 meaning through LR. */
#include "interp_internal.h"

static uint32_t sext(uint32_t v, unsigned bits) { return (uint32_t)((int32_t)(v << (32 - bits)) >> (32 - bits)); }

/* Data-processing register forms (bits 9-6 of 010000): the ARM opcode, or a
 * negative marker for the shifts, MUL and NEG. */
enum { T_LSL = -1, T_LSR = -2, T_ASR = -3, T_ROR = -4, T_NEG = -5, T_MUL = -6 };
static const int alu_ops[16] = {
    0 /* AND */, 1 /* EOR */, T_LSL, T_LSR, T_ASR, 5 /* ADC */, 6 /* SBC */, T_ROR,
    8 /* TST */, T_NEG, 10 /* CMP */, 11 /* CMN */, 12 /* ORR */, T_MUL, 14 /* BIC */, 15 /* MVN */};

static enum interp_stop alu(struct interp *it, uint32_t h) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned rd = h & 7, rm = h >> 3 & 7;
  const int op = alu_ops[h >> 6 & 15];
  const int cin = !!(cpu->cpsr & ARM_C);
  const uint32_t a = cpu->r[rd], b = cpu->r[rm];
  int carry;
  if (op >= 0) return interp_data_processing(it, (unsigned)op, 1, rd, a, b, cin);
  if (op == T_NEG) return interp_data_processing(it, 3 /* RSB */, 1, rd, b, 0, cin);
  if (op == T_MUL) {
    cpu->r[rd] = a * b;
    interp_set_nz(cpu, cpu->r[rd]);
    return INTERP_OK;
  }
  const uint32_t r = interp_shift(a, (unsigned)(-op - 1), b & 0xff, cin, &carry);
  return interp_data_processing(it, 13 /* MOV */, 1, rd, 0, r, carry);
}

/* ADD, CMP, MOV on any registers and BX/BLX (010001). */
static enum interp_stop hi_reg(struct interp *it, uint32_t h) {
  struct arm_cpu *cpu = it->cpu;
  const unsigned rd = (h >> 4 & 8) | (h & 7), rm = h >> 3 & 15;
  const uint32_t m = reg(it, rm);
  switch (h >> 8 & 3) {
    case 0: return set_reg(it, rd, reg(it, rd) + m), INTERP_OK;
    case 1: return interp_data_processing(it, 10, 1, rd, reg(it, rd), m, 0);
    case 2: return set_reg(it, rd, m), INTERP_OK;
    default:
      if (h & 7) return INTERP_UNDEFINED;
      if (h >> 7 & 1) {
        if (rm == 15) return INTERP_UNDEFINED;
        cpu->r[14] = (it->pc + 2) | 1;
      }
      interp_write_pc_interworking(it, m);
      return INTERP_OK;
  }
}

static enum interp_stop load_store(struct interp *it, uint32_t addr, unsigned rt, unsigned size, int load, int sign) {
  if (!load) return interp_store(it, addr, size, it->cpu->r[rt]) ? INTERP_FAULT : INTERP_OK;
  uint32_t v;
  if (interp_load(it, addr, size, &v)) return INTERP_FAULT;
  it->cpu->r[rt] = sign ? sext(v, 8 * size) : v;
  return INTERP_OK;
}

/* 0101 ooo: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH, register offset. */
static const struct { unsigned char size, load, sign; } reg_offset_forms[8] = {
    {4, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 1, 1}, {4, 1, 0}, {2, 1, 0}, {1, 1, 0}, {2, 1, 1}};

static enum interp_stop misc(struct interp *it, uint32_t h) {
  struct arm_cpu *cpu = it->cpu;
  switch (h >> 8 & 15) {
    case 0: {
      const uint32_t imm = (h & 0x7f) << 2;
      cpu->r[13] = h >> 7 & 1 ? cpu->r[13] - imm : cpu->r[13] + imm;
      return INTERP_OK;
    }
    case 2: { /* SXTH SXTB UXTH UXTB */
      const uint32_t m = cpu->r[h >> 3 & 7];
      static const unsigned bits[4] = {16, 8, 16, 8};
      const unsigned k = h >> 6 & 3, n = bits[k];
      const uint32_t low = m & ((1u << n) - 1);
      cpu->r[h & 7] = k < 2 ? sext(low, n) : low;
      return INTERP_OK;
    }
    case 4: case 5: /* PUSH */
      return interp_block_transfer(it, 13, (h & 0xff) | (h >> 8 & 1) << 14, 1, 0, 1, 0);
    case 6:
      if ((h & 0xfff7) == 0xb650) return interp_set_flag(cpu, ARM_E, h >> 3 & 1), INTERP_OK; /* SETEND */
      if ((h & 0xffe8) == 0xb660) return INTERP_OK;                                           /* CPS: user mode */
      return INTERP_UNDEFINED;
    case 10: {
      const uint32_t m = cpu->r[h >> 3 & 7];
      uint32_t r;
      switch (h >> 6 & 3) {
        case 0: r = m >> 24 | (m >> 8 & 0xff00) | (m & 0xff00) << 8 | m << 24; break;
        case 1: r = (m >> 8 & 0x00ff00ffu) | (m << 8 & 0xff00ff00u); break;
        case 3: r = sext((m >> 8 & 0xff) | (m & 0xff) << 8, 16); break;
        default: return INTERP_UNDEFINED;
      }
      cpu->r[h & 7] = r;
      return INTERP_OK;
    }
    case 12: case 13: /* POP */
      return interp_block_transfer(it, 13, (h & 0xff) | (h >> 8 & 1) << 15, 0, 1, 1, 1);
    case 14:
      return INTERP_BKPT;
    case 15:
      return h & 0xf ? INTERP_UNDEFINED : INTERP_OK; /* NOP-compatible hints; IT is not ARMv6K */
    default:
      return INTERP_UNDEFINED;
  }
}

/* The BL/BLX suffix with LR holding the prefix's target base. */
static enum interp_stop bl_suffix(struct interp *it, uint32_t h, uint32_t at) {
  struct arm_cpu *cpu = it->cpu;
  const uint32_t target = cpu->r[14] + ((h & 0x7ff) << 1);
  if (!(h >> 12 & 1)) { /* BLX to ARM */
    if (h & 1) return INTERP_UNDEFINED;
    cpu->r[14] = (at + 2) | 1;
    interp_set_flag(cpu, ARM_T, 0);
    it->next = target & ~3u;
    return INTERP_OK;
  }
  cpu->r[14] = (at + 2) | 1;
  it->next = target;
  return INTERP_OK;
}

enum interp_stop interp_thumb(struct interp *it, uint32_t insn) {
  struct arm_cpu *cpu = it->cpu;
  const uint32_t h = insn & 0xffff;
  const int cin = !!(cpu->cpsr & ARM_C);
  int carry;
  switch (h >> 11) {
    case 0: case 1: case 2: { /* LSL LSR ASR #imm */
      const uint32_t r = interp_shift_imm(cpu->r[h >> 3 & 7], h >> 11, h >> 6 & 31, cin, &carry);
      return interp_data_processing(it, 13, 1, h & 7, 0, r, carry);
    }
    case 3: { /* ADD/SUB register or imm3 */
      const uint32_t b = h >> 10 & 1 ? h >> 6 & 7 : cpu->r[h >> 6 & 7];
      return interp_data_processing(it, h >> 9 & 1 ? 2 : 4, 1, h & 7, cpu->r[h >> 3 & 7], b, cin);
    }
    case 4: case 5: case 6: case 7: { /* MOV CMP ADD SUB #imm8 */
      static const unsigned ops[4] = {13, 10, 4, 2};
      const unsigned rd = h >> 8 & 7;
      return interp_data_processing(it, ops[h >> 11 & 3], 1, rd, cpu->r[rd], h & 0xff, cin);
    }
    case 8:
      return h >> 10 & 1 ? hi_reg(it, h) : alu(it, h);
    case 9: /* LDR literal */
      return load_store(it, (reg(it, 15) & ~3u) + ((h & 0xff) << 2), h >> 8 & 7, 4, 1, 0);
    case 10: case 11: {
      const unsigned f = h >> 9 & 7;
      return load_store(it, cpu->r[h >> 3 & 7] + cpu->r[h >> 6 & 7], h & 7, reg_offset_forms[f].size,
                        reg_offset_forms[f].load, reg_offset_forms[f].sign);
    }
    case 12: case 13: /* STR LDR #imm5*4 */
      return load_store(it, cpu->r[h >> 3 & 7] + ((h >> 6 & 31) << 2), h & 7, 4, h >> 11 & 1, 0);
    case 14: case 15: /* STRB LDRB */
      return load_store(it, cpu->r[h >> 3 & 7] + (h >> 6 & 31), h & 7, 1, h >> 11 & 1, 0);
    case 16: case 17: /* STRH LDRH */
      return load_store(it, cpu->r[h >> 3 & 7] + ((h >> 6 & 31) << 1), h & 7, 2, h >> 11 & 1, 0);
    case 18: case 19: /* SP-relative */
      return load_store(it, cpu->r[13] + ((h & 0xff) << 2), h >> 8 & 7, 4, h >> 11 & 1, 0);
    case 20: /* ADR */
      cpu->r[h >> 8 & 7] = (reg(it, 15) & ~3u) + ((h & 0xff) << 2);
      return INTERP_OK;
    case 21:
      cpu->r[h >> 8 & 7] = cpu->r[13] + ((h & 0xff) << 2);
      return INTERP_OK;
    case 22: case 23:
      return misc(it, h);
    case 24: case 25: { /* STMIA / LDMIA; LDM writes back unless the base is loaded */
      const unsigned rn = h >> 8 & 7, list = h & 0xff, load = h >> 11 & 1;
      return interp_block_transfer(it, rn, list, 0, 1, !(load && (list >> rn & 1)), (int)load);
    }
    case 26: case 27: {
      const unsigned cond = h >> 8 & 15;
      if (cond == 14) return INTERP_UNDEFINED;
      if (cond == 15) return it->svc = h & 0xff, INTERP_SVC;
      if (interp_cond_passed(cpu, cond)) it->next = reg(it, 15) + (sext(h & 0xff, 8) << 1);
      return INTERP_OK;
    }
    case 28: /* B */
      it->next = reg(it, 15) + (sext(h & 0x7ff, 11) << 1);
      return INTERP_OK;
    case 30: { /* BL/BLX prefix, with its suffix when the next halfword is one */
      const uint32_t base = reg(it, 15) + (sext(h & 0x7ff, 11) << 12);
      uint32_t next;
      if (it->mem->read(it->mem->ctx, it->pc + 2, 2, &next) == 0 && ((next >> 11) == 31 || (next >> 11) == 29)) {
        const uint32_t lr = cpu->r[14];
        cpu->r[14] = base;
        const enum interp_stop why = bl_suffix(it, next, it->pc + 2);
        if (why != INTERP_OK) return cpu->r[14] = lr, why;
        return INTERP_OK;
      }
      cpu->r[14] = base;
      return INTERP_OK;
    }
    default: /* 29 BLX suffix, 31 BL suffix */
      return bl_suffix(it, h, it->pc);
  }
}

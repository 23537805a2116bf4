/* What the ARM, Thumb and VFP parts of the interpreter share: the state of
 * one instruction in flight and the helpers for registers, flags, shifts and
 * guest memory. Executors write registers only after every memory access of
 * the instruction succeeded, and the pc only through `next`, so a stop
 * leaves the registers as they were. */
#ifndef AOT_RUNTIME_INTERP_INTERNAL_H
#define AOT_RUNTIME_INTERP_INTERNAL_H

#include "interp.h"

struct interp {
  struct arm_cpu *cpu;
  const struct arm_mem *mem;
  uint32_t pc;    /* address of the instruction */
  uint32_t next;  /* address of the next one (branches set it) */
  uint32_t fault; /* first address that faulted */
  uint32_t svc;   /* SVC immediate */
  int thumb;      /* instruction set of the instruction */
};

static inline uint32_t ror32(uint32_t v, unsigned n) { return n & 31 ? v >> (n & 31) | v << (32 - (n & 31)) : v; }

/* Register read with the pc as the instruction set sees it. */
static inline uint32_t reg(const struct interp *it, unsigned n) {
  return n == 15 ? it->pc + (it->thumb ? 4 : 8) : it->cpu->r[n];
}

/* Register write; the pc as a plain branch of the current instruction set. */
static inline void set_reg(struct interp *it, unsigned n, uint32_t v) {
  if (n == 15)
    it->next = v & (it->thumb ? ~1u : ~3u);
  else
    it->cpu->r[n] = v;
}

/* pc written by a load or BX: bit 0 selects Thumb. */
void interp_write_pc_interworking(struct interp *it, uint32_t v);

void interp_set_nz(struct arm_cpu *cpu, uint32_t v);
void interp_set_flag(struct arm_cpu *cpu, uint32_t bit, int on);
int interp_cond_passed(const struct arm_cpu *cpu, unsigned cond);

/* Shift of the data-processing shifter; type 0 LSL, 1 LSR, 2 ASR, 3 ROR,
 * 4 RRX. amount 0 leaves v and the carry as they are. */
uint32_t interp_shift(uint32_t v, unsigned type, unsigned amount, int carry_in, int *carry_out);
/* Shift by an immediate field as ARM encodes it (LSR/ASR #0 = 32, ROR #0 = RRX). */
uint32_t interp_shift_imm(uint32_t v, unsigned type, unsigned imm5, int carry_in, int *carry_out);

/* The sixteen data-processing operations: op, S, Rd, first operand, second
 * operand and the shifter carry. Returns INTERP_UNDEFINED for S with Rd = pc. */
enum interp_stop interp_data_processing(struct interp *it, unsigned op, int s, unsigned rd, uint32_t a, uint32_t b,
                                        int shifter_carry);

/* Guest data accesses (size 1, 2, 4) with the CPSR.E byte order; unaligned
 * accesses go byte by byte. 0 = done, -1 = fault with it->fault set. */
int interp_load(struct interp *it, uint32_t addr, unsigned size, uint32_t *v);
/* 0 when every page of [addr, addr + n) takes a store, else -1 with the fault set. */
int interp_probe_store(struct interp *it, uint32_t addr, unsigned n);
int interp_store(struct interp *it, uint32_t addr, unsigned size, uint32_t v);
/* Two words: the first at addr (the low half in little-endian, the high half in big-endian order). */
int interp_load64(struct interp *it, uint32_t addr, uint64_t *v);
int interp_store64(struct interp *it, uint32_t addr, uint64_t v);

/* LDM/STM of a register list (registers written only when every load succeeded). */
enum interp_stop interp_block_transfer(struct interp *it, unsigned rn, unsigned list, int before, int up,
                                       int writeback, int load);

enum interp_stop interp_thumb(struct interp *it, uint32_t insn);
/* VFP instruction (coprocessor 10 or 11). */
enum interp_stop interp_vfp(struct interp *it, uint32_t word);

#endif

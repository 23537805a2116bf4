/* An ARMv6K user-mode interpreter (ARM, 16-bit Thumb, VFPv2) for the test
 * runtime: the reference that compiled code is compared with. Plain C11, no
 * host dependencies beyond <fenv.h>, so it builds for the AArch64 runtime
 * and for the host alike. Guest memory is reached only through struct
 * arm_mem, so the interpreter shares the page and region tables of the
 * runtime that calls it. Every instruction either completes or leaves the
 * state untouched (faults are detected before any register is written). */
#ifndef AOT_RUNTIME_INTERP_H
#define AOT_RUNTIME_INTERP_H

#include <stdint.h>

struct arm_cpu {
  uint32_t r[16];    /* r[15] = address of the next instruction to execute */
  uint32_t cpsr;     /* N Z C V Q (31..27), GE (19..16), E (9), T (5); user mode */
  uint32_t fpscr;
  uint32_t s[32];    /* S0-S31; D n = s[2n] | (uint64_t)s[2n+1] << 32 */
  uint32_t tpidruro; /* CP15 c13 user read-only thread ID (MRC p15,0,Rt,c13,c0,3) */
  /* Exclusive monitor, as compiled code keeps it in the VFP block: the
   * address of the last load-exclusive, the memory write stamp taken then,
   * and 0x100 | access size (1, 2, 4; 8 for the doubleword forms) while
   * armed, 0 when clear. A store-exclusive succeeds when the monitor is armed
   * for the same address and size and the stamp has not moved. */
  uint32_t excl_addr;
  uint64_t excl_value;
  uint16_t excl_state;
};

/* Guest memory; 0 = done, -1 = fault (unmapped, or not writable on write). */
struct arm_mem {
  void *ctx;
  int (*read)(void *ctx, uint32_t addr, unsigned size, uint32_t *value); /* size 1, 2 or 4, little-endian */
  int (*write)(void *ctx, uint32_t addr, unsigned size, uint32_t value);
  /* The write stamp of the exclusive monitor (the runtime's write generation
   * minus its base, which every guest write moves); NULL = always 0. */
  uint64_t (*write_stamp)(void *ctx);
};

enum interp_stop { INTERP_OK, INTERP_SVC, INTERP_UNDEFINED, INTERP_FAULT, INTERP_BKPT };

struct interp_event {
  enum interp_stop why;
  uint32_t pc;         /* address of the instruction that stopped */
  uint32_t word;       /* its encoding (16-bit Thumb in the low half) */
  uint32_t svc;        /* SVC immediate (24 bits ARM, 8 bits Thumb) */
  uint32_t fault_addr; /* first guest address that faulted */
};

/* CPSR bits. */
#define ARM_N 0x80000000u
#define ARM_Z 0x40000000u
#define ARM_C 0x20000000u
#define ARM_V 0x10000000u
#define ARM_Q 0x08000000u
#define ARM_GE 0x000f0000u
#define ARM_E 0x00000200u
#define ARM_T 0x00000020u

/* One instruction at r[15] (ARM or Thumb by CPSR.T). On SVC r[15] is already
 * past the SVC; on UNDEFINED/FAULT/BKPT the state is unchanged and r[15]
 * stays on the instruction. The event may be NULL. */
enum interp_stop interp_step(struct arm_cpu *, const struct arm_mem *, struct interp_event *);

/* Executes one given ARM word as if it were at pc (r[15] = pc on entry;
 * afterwards r[15] is the next pc, branch targets included). */
enum interp_stop interp_exec_word(struct arm_cpu *, const struct arm_mem *, uint32_t word, uint32_t pc,
                                  struct interp_event *);

/* Conversions to and from the guest state block (0x100 bytes: r0-r14, flag
 * bytes N Z C V at 0x3c, status word at 0x48 holding Q, GE, E and T at their
 * CPSR positions) and the VFP block (FPSCR 0x44, TPIDRURO 0x48, S0-S31 at
 * 0x4c, exclusive monitor at 0xcc/0xd0/0xd8). r[15] is not in either block. */
void interp_from_blocks(struct arm_cpu *, const uint8_t *state, const uint8_t *vfp);
void interp_to_blocks(const struct arm_cpu *, uint8_t *state, uint8_t *vfp);

#endif

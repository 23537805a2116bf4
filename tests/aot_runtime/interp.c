/* ARM-state decoding and execution of the interpreter (see interp.h). */
#include "interp.h"

#include <string.h>

static enum interp_stop stop(struct interp_event *ev, enum interp_stop why, uint32_t pc, uint32_t word) {
  if (ev) {
    memset(ev, 0, sizeof *ev);
    ev->why = why, ev->pc = pc, ev->word = word;
  }
  return why;
}

enum interp_stop interp_step(struct arm_cpu *cpu, const struct arm_mem *mem, struct interp_event *ev) {
  (void)mem;
  return stop(ev, INTERP_UNDEFINED, cpu->r[15], 0);
}

enum interp_stop interp_exec_word(struct arm_cpu *cpu, const struct arm_mem *mem, uint32_t word, uint32_t pc,
                                  struct interp_event *ev) {
  (void)mem;
  cpu->r[15] = pc;
  return stop(ev, INTERP_UNDEFINED, pc, word);
}

void interp_from_blocks(struct arm_cpu *cpu, const uint8_t *state, const uint8_t *vfp) {
  (void)cpu, (void)state, (void)vfp;
}

void interp_to_blocks(const struct arm_cpu *cpu, uint8_t *state, uint8_t *vfp) {
  (void)cpu, (void)state, (void)vfp;
}

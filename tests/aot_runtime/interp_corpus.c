/* aot_runtime interp-corpus FILE: runs every state of an instruction corpus
 * file (tests/fixtures/README.md) through the interpreter and compares the
 * registers, flags, FPSCR, S registers and memory window with those
 * qemu-arm ended in. The snippet and the page after the window (fixed
 * xorshift32 words) are read-only memory, the window the only writable
 * memory; anything else faults. A run that faulted under qemu-arm must fault
 * at the same pc and address with the window untouched (the faulting store
 * writes nothing, earlier ones the snippets avoid). Prints the first
 * difference of a run that disagrees and the last pc. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interp.h"
#include "interp_corpus.h"

#define WORDS 49
#define MAX_STEPS 100000
/* CPSR bits a run compares: NZCVQ, GE, E. */
#define CPSR_COMPARED 0xf80f0200u
#define RO_SEED 0x0badc0deu /* the read-only page's fill (corpus/driver.c) */

struct corpus_mem {
  uint32_t code_addr, code_size, window_addr, window_size;
  uint8_t code[0x8000]; /* up to 8 slots */
  uint8_t *window;
  uint8_t ro[0x1000]; /* at window_addr + window_size */
  uint64_t writes;    /* the exclusive monitor's stamp: every store moves it, as in the runtime */
};

/* What qemu-arm ended in: a state at the stop, or a fault. */
struct corpus_expect {
  int fault;
  uint32_t fault_pc, fault_addr;
  uint32_t out[WORDS];
  uint8_t *window;
};

static uint8_t *at(struct corpus_mem *m, uint32_t addr, unsigned size, int write) {
  if (addr - m->window_addr < m->window_size && m->window_size - (addr - m->window_addr) >= size)
    return m->window + (addr - m->window_addr);
  if (!write && addr - m->code_addr < m->code_size && m->code_size - (addr - m->code_addr) >= size)
    return m->code + (addr - m->code_addr);
  const uint32_t ro_addr = m->window_addr + m->window_size;
  if (!write && addr - ro_addr < sizeof m->ro && sizeof m->ro - (addr - ro_addr) >= size) return m->ro + (addr - ro_addr);
  return 0;
}

static int mem_read(void *ctx, uint32_t addr, unsigned size, uint32_t *value) {
  const uint8_t *p = at(ctx, addr, size, 0);
  if (!p) return -1;
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= (uint32_t)p[i] << 8 * i;
  *value = v;
  return 0;
}

static int mem_write(void *ctx, uint32_t addr, unsigned size, uint32_t value) {
  uint8_t *p = at(ctx, addr, size, 1);
  if (!p) return -1;
  for (unsigned i = 0; i < size; ++i) p[i] = (uint8_t)(value >> 8 * i);
  ((struct corpus_mem *)ctx)->writes += 1;
  return 0;
}

static uint64_t mem_write_stamp(void *ctx) { return ((struct corpus_mem *)ctx)->writes; }

void corpus_fill_window(uint8_t *w, uint32_t size, uint32_t seed) {
  uint32_t x = seed ? seed : 1;
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    for (unsigned k = 0; k < 4; ++k) w[i + k] = (uint8_t)(x >> 8 * k);
  }
}

static int hexval(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

static unsigned hex_bytes(const char *s, uint8_t *out, unsigned cap) {
  unsigned n = 0;
  for (; hexval(s[0]) >= 0 && hexval(s[1]) >= 0 && n < cap; s += 2) out[n++] = (uint8_t)(hexval(s[0]) << 4 | hexval(s[1]));
  return n;
}

static int words(const char *s, uint32_t *w) {
  char *end;
  for (int i = 0; i < WORDS; ++i) {
    w[i] = (uint32_t)strtoul(s, &end, 16);
    if (end == s) return -1;
    s = end;
  }
  return 0;
}

static const char *state_name(unsigned i, char *buf) {
  if (i < 15) sprintf(buf, "r%u", i);
  else if (i == 15) strcpy(buf, "cpsr");
  else if (i == 16) strcpy(buf, "fpscr");
  else sprintf(buf, "s%u", i - 17);
  return buf;
}

static void to_words(const struct arm_cpu *cpu, uint32_t *w) {
  memcpy(w, cpu->r, 15 * 4);
  w[15] = cpu->cpsr, w[16] = cpu->fpscr;
  memcpy(w + 17, cpu->s, 32 * 4);
}

static void from_words(struct arm_cpu *cpu, const uint32_t *w) {
  memset(cpu, 0, sizeof *cpu);
  memcpy(cpu->r, w, 15 * 4);
  cpu->cpsr = w[15] & CPSR_COMPARED, cpu->fpscr = w[16];
  memcpy(cpu->s, w + 17, 32 * 4);
}

static int compare_window(const char *name, uint32_t seed, const struct corpus_mem *m, const uint8_t *expect_window,
                          uint32_t last_pc) {
  for (uint32_t i = 0; i < m->window_size; ++i)
    if (m->window[i] != expect_window[i]) {
      printf("%s run 0x%08x: memory 0x%08x expected 0x%02x got 0x%02x (last pc 0x%08x)\n", name, seed,
             m->window_addr + i, expect_window[i], m->window[i], last_pc);
      return 1;
    }
  return 0;
}

/* Runs one state to the snippet's stop (or its fault); 0 = it agrees with `want`. */
static int run_one(const char *name, struct corpus_mem *m, int thumb, uint32_t stop_pc, uint32_t seed,
                   uint32_t tpidruro, const uint32_t *in, const struct corpus_expect *want) {
  const uint32_t *expect = want->out;
  const uint8_t *expect_window = want->window;
  struct arm_cpu cpu;
  from_words(&cpu, in);
  cpu.tpidruro = tpidruro;
  cpu.r[15] = m->code_addr;
  if (thumb) cpu.cpsr |= ARM_T;
  corpus_fill_window(m->window, m->window_size, seed);
  const struct arm_mem mem = {m, mem_read, mem_write, mem_write_stamp};
  struct interp_event ev = {0};
  uint32_t last_pc = cpu.r[15];
  unsigned steps = 0;
  for (;; ++steps) {
    if (steps == MAX_STEPS) {
      printf("%s run 0x%08x: no stop after %u steps (last pc 0x%08x)\n", name, seed, steps, last_pc);
      return 1;
    }
    last_pc = cpu.r[15];
    const enum interp_stop why = interp_step(&cpu, &mem, &ev);
    if (why == INTERP_OK) continue;
    if (why == INTERP_SVC && ev.pc == stop_pc && !want->fault) break;
    if (why == INTERP_FAULT && want->fault) {
      if (ev.pc == want->fault_pc && ev.fault_addr == want->fault_addr) return compare_window(name, seed, m, expect_window, last_pc);
      printf("%s run 0x%08x: fault at pc 0x%08x address 0x%08x, expected pc 0x%08x address 0x%08x\n", name, seed, ev.pc,
             ev.fault_addr, want->fault_pc, want->fault_addr);
      return 1;
    }
    printf("%s run 0x%08x: stop %d at pc 0x%08x word 0x%08x fault 0x%08x\n", name, seed, why, ev.pc, ev.word,
           ev.fault_addr);
    return 1;
  }
  uint32_t got[WORDS];
  to_words(&cpu, got);
  got[15] &= CPSR_COMPARED;
  for (unsigned i = 0; i < WORDS; ++i) {
    const uint32_t want = i == 15 ? expect[i] & CPSR_COMPARED : expect[i];
    if (got[i] != want) {
      char buf[8];
      printf("%s run 0x%08x: %s expected 0x%08x got 0x%08x (last pc 0x%08x)\n", name, seed, state_name(i, buf), want,
             got[i], last_pc);
      return 1;
    }
  }
  return compare_window(name, seed, m, expect_window, last_pc);
}

int run_interp_corpus(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return perror(path), 2;
  static char line[1 << 17];
  static struct corpus_mem m;
  char name[128] = "";
  int thumb = 0;
  uint32_t stop_pc = 0, seed = 0, tpidruro = 0, in[WORDS];
  struct corpus_expect want = {0};
  unsigned runs = 0, failed = 0;
  while (fgets(line, sizeof line, f)) {
    char mode[16];
    unsigned a, b;
    int pos;
    if (sscanf(line, "window %x %x", &a, &b) == 2) {
      if (b == 0 || b > (1u << 20)) return fprintf(stderr, "%s: bad window\n", path), 2;
      m.window_addr = a, m.window_size = b;
      free(m.window), free(want.window);
      m.window = malloc(b), want.window = malloc(b);
      corpus_fill_window(m.ro, sizeof m.ro, RO_SEED);
    } else if (sscanf(line, "tpidruro %x", &a) == 1) {
      tpidruro = a;
    } else if (sscanf(line, "snippet %127s %15s %x %x %n", name, mode, &a, &b, &pos) == 4) {
      thumb = strcmp(mode, "thumb") == 0;
      m.code_addr = a, stop_pc = b;
      m.code_size = hex_bytes(line + pos, m.code, sizeof m.code);
    } else if (sscanf(line, "run %x", &a) == 1) {
      seed = a;
      if (!m.window) return fprintf(stderr, "%s: run before window\n", path), 2;
      corpus_fill_window(want.window, m.window_size, seed);
      want.fault = 0;
    } else if (strncmp(line, "in ", 3) == 0) {
      if (words(line + 3, in)) return fprintf(stderr, "%s: bad in line\n", path), 2;
    } else if (strncmp(line, "out ", 4) == 0) {
      if (words(line + 4, want.out)) return fprintf(stderr, "%s: bad out line\n", path), 2;
    } else if (sscanf(line, "fault %x %x", &a, &b) == 2) {
      want.fault = 1, want.fault_pc = a, want.fault_addr = b;
    } else if (sscanf(line, "mem %x %n", &a, &pos) == 1) {
      if (want.fault) continue; /* what qemu-arm stored of a faulting block does not count */
      if (a < m.window_addr || a - m.window_addr >= m.window_size) return fprintf(stderr, "%s: bad mem line\n", path), 2;
      hex_bytes(line + pos, want.window + (a - m.window_addr), m.window_size - (a - m.window_addr));
    } else if (strncmp(line, "end", 3) == 0) {
      ++runs;
      failed += (unsigned)run_one(name, &m, thumb, stop_pc, seed, tpidruro, in, &want);
    }
  }
  fclose(f);
  printf("%s: %u of %u runs agree with qemu-arm\n", path, runs - failed, runs);
  return failed || runs == 0 ? 1 : 0;
}

/* aot_runtime title GAME_DIR: runs a whole title from its entry to
 * ExitProcess. Guest state lives in the runtime's state and VFP blocks, the
 * pc (bit 0 = Thumb) beside them; the plugin runs every ARM address that has
 * a dispatch row, the interpreter everything else (exit code 5, Thumb
 * targets, addresses without compiled code), one instruction at least per
 * exit so that a body that only asks for the runtime still makes progress.
 * With --interpret-only the plugin is never entered: the reference run.
 *
 * Guest output is the bytes of SVC 0x3D (OutputDebugString: r0 address,
 * r1 length), written to stdout unchanged; the end of the run, --digest and
 * --stats go to stderr, one "key value" line each. Known services: 0x01
 * ControlMemory with its free (1) and protect (6, read-only) operations on
 * pages of the writable segments (r0 operation, r1 address, r3 size), 0x03
 * ExitProcess ends the run, 0x0A SleepThread does nothing, 0x3D output;
 * any other SVC ends the run as unsupported.
 *
 * Options: --interpret-only; --budget N blocks per plugin entry (default
 * 0x10000, so that the runner regains control in long compiled loops);
 * --max-steps N, a bound on interpreted instructions plus compiled blocks
 * (each plugin entry counts one at least); --tpidruro V, the CP15 thread
 * register (0 by default); --fpscr V, the FPSCR at the entry (0, IEEE mode,
 * by default; 0x01000000 is the console's flush-to-zero mode, for titles whose
 * entry leaves the FPSCR as the loader set it); --dump ADDR LEN FILE (up to 8); --digest;
 * --stats (with a sampled plugin also the plugin's helper-call counters,
 * helper_calls.N); --on-fault ADDR: a guest memory fault goes on at ADDR (ARM) with
 * r0 = the faulting instruction's address and r1 = the fault address, as a
 * signal handler would, instead of ending the run; --cold-cache: the fast
 * entry cache stays empty (else every entry the plugin asks the runtime for
 * goes into it, so that later transfers to it hit). Status: 0 after ExitProcess, 1 for any other end of the guest,
 * 2 for bad options, 3 for a damaged game folder, 4 for a failed dump. */
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime.h"
#include "title.h"

#define PLUGIN_BASE ((void *)0x0000004000000000ull) /* fixed, so a counting run knows the range */
#define DEFAULT_BUDGET 0x10000u
#define MAX_OUTPUT (1u << 20) /* bytes of one output SVC */
#define MAX_DUMPS 8
#define MEMOP_FREE 1
#define MEMOP_PROT 6
#define RESULT_INVALID 0xE0E01BF5u /* the kernel's "invalid address" result */

enum { SVC_CONTROL_MEMORY = 0x01, SVC_EXIT_PROCESS = 0x03, SVC_SLEEP_THREAD = 0x0a, SVC_OUTPUT_DEBUG_STRING = 0x3d };

/* Why a run of interpreted instructions began (counted per instruction). */
enum why { WHY_INTERPRET_ONLY, WHY_THROUGH_RUNTIME, WHY_THUMB, WHY_NO_CODE, WHY_EXEC_MISC, WHY_EXEC_VFP, WHY_COUNT };
static const char *const kWhyName[WHY_COUNT] = {"interpret_only", "through_runtime", "thumb",
                                               "no_code", "exec_misc", "exec_vfp"};

struct dump {
  uint32_t addr, len;
  const char *path;
};

struct options {
  const char *game_dir;
  int interpret_only, digest, stats, cold_cache;
  int slow_data; /* writable pages only through the runtime's memory calls */
  uint32_t budget;
  uint32_t tpidruro;  /* the CP15 thread register the title reads */
  uint32_t fpscr;     /* at the entry */
  uint64_t max_steps; /* 0 = no bound */
  uint32_t on_fault;  /* 0 = a fault ends the run */
  struct dump dumps[MAX_DUMPS];
  unsigned dump_count;
};

struct title_run {
  struct options opt;
  struct title_memory mem;
  struct plugin plugin;
  run_loop_fn run_loop;
  size_t functions;
  struct arm_cpu cpu;
  uint32_t pc; /* next guest address, bit 0 = Thumb */
  uint32_t last_pc;
  uint64_t steps; /* interpreted instructions plus compiled blocks */
  uint64_t interpreted[WHY_COUNT], compiled_blocks, entries, exits[6], svcs, faults;
  uint64_t interpreted_vfp; /* coprocessor 10 and 11 words among the interpreted */
  uint64_t interpreted_memory; /* loads, stores and their multiple forms among the interpreted (ARM) */
  const uint64_t *helper_counts; /* the plugin's sixteen helper-call counters (sampled plugins only) */
  int ended, status;
};

/* Where interpreted instructions come from: per reason and guest address, so
 * that --stats can name the words compiled code hands to the runtime most. */
#define SITE_SLOTS 4096u
#define SITES_SHOWN 12
struct site {
  uint32_t pc, word;
  uint64_t count;
  uint8_t why, used;
};
static struct site g_sites[SITE_SLOTS];

/* An ARM word that reads or writes guest memory: single, extra and block
 * transfers and the VFP loads and stores (per-access figures divide by it). */
static int memory_word(uint32_t w) {
  if (w >> 28 == 15) return 0;
  if ((w & 0x0C000000) == 0x04000000) return (w & 0x02000010) != 0x02000010;
  if ((w & 0x0E000090) == 0x00000090) return (w & 0x60) != 0;
  return (w & 0x0E000000) == 0x08000000 || (w & 0x0E000E00) == 0x0C000A00;
}

static void count_site(enum why why, uint32_t pc, uint32_t word) {
  if (why == WHY_INTERPRET_ONLY) return;
  uint32_t h = (pc >> 2) * 0x9E3779B1u ^ (uint32_t)why;
  for (unsigned probe = 0; probe < SITE_SLOTS; ++probe, ++h) {
    struct site *s = &g_sites[h % SITE_SLOTS];
    if (!s->used) *s = (struct site){pc, word, 0, (uint8_t)why, 1};
    if (s->pc == pc && s->why == why) {
      s->count++;
      return;
    }
  }
}

static void print_sites(void) {
  uint8_t shown[SITE_SLOTS] = {0};
  for (int k = 0; k < SITES_SHOWN; ++k) {
    const struct site *best = 0;
    unsigned at = 0;
    for (unsigned i = 0; i < SITE_SLOTS; ++i)
      if (g_sites[i].used && !shown[i] && (!best || g_sites[i].count > best->count)) best = &g_sites[i], at = i;
    if (!best) return;
    shown[at] = 1;
    fprintf(stderr, "site.%s 0x%08x 0x%08x %llu\n", kWhyName[best->why], best->pc, best->word,
            (unsigned long long)best->count);
  }
}

static struct title_run g_run;

static void finish(struct title_run *r, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void finish(struct title_run *r, int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "end ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  r->ended = 1, r->status = status;
}

/* ControlMemory's free and protect on whole pages of the writable segments. */
static uint32_t control_memory(const struct title_run *r, uint32_t op, uint32_t addr, uint32_t size) {
  if (addr % 0x1000 || size % 0x1000 || (op != MEMOP_FREE && op != MEMOP_PROT)) return RESULT_INVALID;
  for (uint32_t off = 0; off < size; off += 0x1000) {
    const uint32_t page = addr + off;
    int writable = 0;
    for (unsigned i = 0; i < r->mem.count; ++i)
      writable |= r->mem.seg[i].writable && page - r->mem.seg[i].address < r->mem.seg[i].size;
    if (!writable || !runtime_host(page)) return RESULT_INVALID;
  }
  for (uint32_t off = 0; off < size; off += 0x1000) op == MEMOP_FREE ? runtime_unmap(addr + off) : runtime_protect(addr + off);
  return 0;
}

/* The services a title may ask for; regs are r0-r4 at the SVC (r0 takes a
 * result). */
static void answer_svc(struct title_run *r, uint32_t imm, uint32_t at, uint32_t *regs) {
  const uint32_t r0 = regs[0], r1 = regs[1];
  r->svcs++;
  switch (imm) {
    case SVC_CONTROL_MEMORY:
      regs[0] = control_memory(r, r0, r1, regs[3]);
      return;
    case SVC_EXIT_PROCESS:
      finish(r, 0, "exit process");
      return;
    case SVC_SLEEP_THREAD:
      return;
    case SVC_OUTPUT_DEBUG_STRING: {
      if (r1 > MAX_OUTPUT) {
        finish(r, 1, "svc 0x3d at 0x%08x: output of %u bytes (more than %u)", at, r1, MAX_OUTPUT);
        return;
      }
      for (uint32_t i = 0; i < r1; ++i) {
        uint64_t byte;
        if (!runtime_read(r0 + i, 1, &byte)) {
          finish(r, 1, "svc 0x3d at 0x%08x: output address 0x%08x is not mapped", at, r0 + i);
          return;
        }
        putchar((int)byte);
      }
      return;
    }
    default:
      finish(r, 1, "unsupported svc 0x%x at 0x%08x", imm, at);
  }
}

static int thumb(const struct arm_cpu *cpu) { return (cpu->cpsr & ARM_T) != 0; }

static void load_cpu(struct title_run *r) {
  interp_from_blocks(&r->cpu, g_rt.state, g_rt.vfp);
  r->cpu.r[15] = r->pc & ~1u;
  r->cpu.cpsr = (r->cpu.cpsr & ~ARM_T) | (r->pc & 1 ? ARM_T : 0);
}

static void store_cpu(struct title_run *r) {
  interp_to_blocks(&r->cpu, g_rt.state, g_rt.vfp);
  r->pc = r->cpu.r[15] | (uint32_t)thumb(&r->cpu);
}

/* Compiled code does little-endian data accesses only: while CPSR.E is set
 * (after SETEND BE, which leaves through the runtime) the interpreter runs. */
static int compiled_at(const struct title_run *r, uint32_t pc, uint32_t cpsr) {
  return !r->opt.interpret_only && !(pc & 1) && !(cpsr & ARM_E) && runtime_lookup(pc);
}

/* Interprets from r->pc until an address with compiled code (after at least
 * `forced` instructions) or the end of the run. */
static void interpret(struct title_run *r, enum why why, unsigned forced) {
  load_cpu(r);
  for (unsigned n = 0; !r->ended; ++n) {
    const uint32_t at = r->cpu.r[15];
    if (n >= forced && compiled_at(r, at | (uint32_t)thumb(&r->cpu), r->cpu.cpsr)) break;
    if (at == SENTINEL_LR) {
      finish(r, 1, "the entry returned (last pc 0x%08x)", r->last_pc);
      break;
    }
    if (!title_executable(&r->mem, at)) {
      finish(r, 1, "execution outside the text at 0x%08x (last pc 0x%08x)", at, r->last_pc);
      break;
    }
    if (r->opt.max_steps && r->steps >= r->opt.max_steps) {
      finish(r, 1, "step limit %llu reached at 0x%08x", (unsigned long long)r->opt.max_steps, at);
      break;
    }
    struct interp_event ev;
    uint32_t word = 0;
    const int vfp_word = !thumb(&r->cpu) && title_arm_mem.read(title_arm_mem.ctx, at, 4, &word) == 0 &&
                         word >> 28 != 15 && ((word & 0x0E000E00) == 0x0C000A00 || (word & 0x0F000E00) == 0x0E000A00);
    const enum interp_stop stop = interp_step(&r->cpu, &title_arm_mem, &ev);
    if (stop == INTERP_OK && vfp_word) r->interpreted_vfp++;
    if (stop == INTERP_OK && !thumb(&r->cpu) && memory_word(word)) r->interpreted_memory++;
    r->last_pc = at;
    if (stop == INTERP_OK || stop == INTERP_SVC) r->steps++, r->interpreted[why]++, count_site(why, at, word);
    switch (stop) {
      case INTERP_OK:
        break;
      case INTERP_SVC:
        answer_svc(r, ev.svc, at, r->cpu.r);
        break;
      case INTERP_UNDEFINED:
        finish(r, 1, "undefined instruction 0x%08x at 0x%08x", ev.word, at);
        break;
      case INTERP_FAULT:
        if (r->opt.on_fault) {
          r->faults++;
          r->cpu.r[0] = at, r->cpu.r[1] = ev.fault_addr, r->cpu.r[15] = r->opt.on_fault;
          r->cpu.cpsr &= ~ARM_T;
          break;
        }
        finish(r, 1, "guest memory fault at 0x%08x (address 0x%08x)", at, ev.fault_addr);
        break;
      case INTERP_BKPT:
        finish(r, 1, "breakpoint at 0x%08x", at);
        break;
    }
  }
  store_cpu(r);
}

/* Compiled code runs in the guest's FPSCR controls (RMode, FZ, DN: FPSCR
 * bits 22-25, mirrored into FPCR by its VMSR) and gathers exception flags in
 * FPSR until a VMRS merges them. The interpreter keeps both in FPSCR alone,
 * so each plugin entry starts from FPSCR and each exit folds FPSR back. */
#define FPCR_CONTROLS 0x03c00000u
#define FPSR_FLAGS 0x9fu

static void enter_fp_mode(uint32_t fpscr) {
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr = (fpcr & ~(uint64_t)FPCR_CONTROLS) | (fpscr & FPCR_CONTROLS);
  __asm__ volatile("msr fpcr, %0" ::"r"(fpcr));
  __asm__ volatile("msr fpsr, %0" ::"r"((uint64_t)0));
}

static uint32_t leave_fp_mode(uint32_t fpscr) {
  uint64_t fpsr;
  __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
  __asm__ volatile("msr fpsr, %0" ::"r"((uint64_t)0));
  return fpscr | ((uint32_t)fpsr & FPSR_FLAGS);
}

/* One entry into the plugin at r->pc (an ARM address with a dispatch row)
 * and the answer to the exit it comes back with. */
static void run_compiled(struct title_run *r) {
  if (r->opt.max_steps && r->steps >= r->opt.max_steps) {
    finish(r, 1, "step limit %llu reached at 0x%08x", (unsigned long long)r->opt.max_steps, r->pc);
    return;
  }
  U32(g_rt.ctx, CTX_BUDGET) = r->opt.budget;
  enter_fp_mode(U32(g_rt.vfp, VFP_FPSCR));
  const pair x = r->run_loop(g_rt.frame, g_rt.ctx, g_rt.state, r->pc, SENTINEL_LR, runtime_lookup(r->pc));
  U32(g_rt.vfp, VFP_FPSCR) = leave_fp_mode(U32(g_rt.vfp, VFP_FPSCR));
  const uint32_t left = U32(g_rt.ctx, CTX_BUDGET);
  const uint64_t blocks = left <= r->opt.budget ? r->opt.budget - left : 0;
  /* An entry counts as a step even when it ran no block, so that a plugin
   * that keeps leaving at the same address still meets --max-steps. */
  r->entries++, r->compiled_blocks += blocks, r->steps += blocks ? blocks : 1;
  const uint32_t code = (uint32_t)(x.x0 & 0xff), next = (uint32_t)(x.x0 >> 32);
  if (code < 6) r->exits[code]++;
  r->last_pc = next;
  switch (code) {
    case 0:
    case 1:
    case 3:
      r->pc = next;
      if (next == SENTINEL_LR) finish(r, 1, "the entry returned (last pc 0x%08x)", next);
      return;
    case 2:
      answer_svc(r, (uint32_t)x.x1, next, (uint32_t *)g_rt.state);
      r->pc = next + 4;
      return;
    case 4:
      if (r->opt.on_fault) {
        r->faults++;
        U32(g_rt.state, 0) = next, U32(g_rt.state, 4) = (uint32_t)x.x1;
        r->pc = r->opt.on_fault;
        return;
      }
      finish(r, 1, "guest memory fault at 0x%08x (address 0x%08x)", next, (uint32_t)x.x1);
      return;
    case 5:
      r->pc = next;
      interpret(r, WHY_THROUGH_RUNTIME, 1);
      return;
    default:
      finish(r, 1, "unknown exit code %u at 0x%08x", code, next);
  }
}

/* ko2vr_asm_exec_misc and ko2vr_asm_exec_vfp: the one word, in the state the
 * compiled code stored. A word the interpreter cannot complete leaves through
 * the runtime at its own address, where the interpreter meets it again and
 * ends the run with its message. */
static pair exec_word(uint32_t word, uint32_t pc, uint64_t *frame, uint8_t *state, int vfp) {
  uint8_t *vfp_block = (uint8_t *)(uintptr_t)frame[0];
  struct arm_cpu cpu = g_run.cpu;
  interp_from_blocks(&cpu, state, vfp_block);
  cpu.cpsr &= ~ARM_T;
  if (interp_exec_word(&cpu, &title_arm_mem, word, pc, 0) != INTERP_OK) return (pair){(uint64_t)pc << 32 | 5, 0};
  g_run.interpreted[vfp ? WHY_EXEC_VFP : WHY_EXEC_MISC]++;
  count_site(vfp ? WHY_EXEC_VFP : WHY_EXEC_MISC, pc, word);
  interp_to_blocks(&cpu, state, vfp_block);
  const uint32_t next = cpu.r[15] | (uint32_t)thumb(&cpu);
  return next == pc + 4 ? (pair){0, 0} : (pair){(uint64_t)next << 32 | 1, 0};
}

/* A host fault (a plugin that computes a wild address, say) ends the run
 * with its own line instead of a crash without a word. */
static void on_host_fault(int sig, siginfo_t *info, void *context) {
  (void)context;
  char line[128];
  const int n = snprintf(line, sizeof line, "end host signal %d at host address %p (last guest pc 0x%08x)\n", sig,
                         info->si_addr, g_run.last_pc);
  if (n > 0) (void)!write(2, line, (size_t)n);
  _exit(1);
}

static void catch_host_faults(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_host_fault;
  sa.sa_flags = SA_SIGINFO;
  for (const int *s = (const int[]){SIGSEGV, SIGBUS, SIGILL, SIGFPE, 0}; *s; ++s) sigaction(*s, &sa, 0);
}

static int parse_u64(const char *s, uint64_t *v) {
  char *end;
  if (!s || !*s || *s == '-') return 0;
  *v = strtoull(s, &end, 0);
  return *end == 0;
}

static int parse_u32(const char *s, uint32_t *v) {
  uint64_t w;
  if (!parse_u64(s, &w) || w > 0xffffffffu) return 0;
  *v = (uint32_t)w;
  return 1;
}

static int usage(const char *why) {
  fprintf(stderr,
          "aot_runtime title: %s\n"
          "usage: aot_runtime title GAME_DIR [--interpret-only] [--budget N] [--max-steps N]\n"
          "                                  [--tpidruro V] [--fpscr V] [--dump ADDR LEN FILE]... [--digest] [--stats]\n"
          "                                  [--slow-data] [--on-fault ADDR] [--cold-cache]\n",
          why);
  return 2;
}

static int parse_options(struct options *o, int argc, char **argv) {
  memset(o, 0, sizeof *o);
  o->game_dir = argv[2];
  o->budget = DEFAULT_BUDGET;
  for (int i = 3; i < argc; ++i) {
    const char *a = argv[i];
    const int more = argc - i - 1;
    if (strcmp(a, "--interpret-only") == 0) {
      o->interpret_only = 1;
    } else if (strcmp(a, "--slow-data") == 0) {
      o->slow_data = 1;
    } else if (strcmp(a, "--cold-cache") == 0) {
      o->cold_cache = 1;
    } else if (strcmp(a, "--digest") == 0) {
      o->digest = 1;
    } else if (strcmp(a, "--stats") == 0) {
      o->stats = 1;
    } else if (strcmp(a, "--budget") == 0) {
      if (!more || !parse_u32(argv[++i], &o->budget) || o->budget == 0) return usage("--budget needs a number from 1");
    } else if (strcmp(a, "--tpidruro") == 0) {
      if (!more || !parse_u32(argv[++i], &o->tpidruro)) return usage("--tpidruro needs a number");
    } else if (strcmp(a, "--fpscr") == 0) {
      if (!more || !parse_u32(argv[++i], &o->fpscr)) return usage("--fpscr needs a number");
    } else if (strcmp(a, "--on-fault") == 0) {
      if (!more || !parse_u32(argv[++i], &o->on_fault) || !o->on_fault || o->on_fault % 4)
        return usage("--on-fault needs a word address");
    } else if (strcmp(a, "--max-steps") == 0) {
      if (!more || !parse_u64(argv[++i], &o->max_steps)) return usage("--max-steps needs a number");
    } else if (strcmp(a, "--dump") == 0) {
      if (o->dump_count == MAX_DUMPS) return usage("at most 8 dumps");
      struct dump *d = &o->dumps[o->dump_count++];
      if (more < 3 || !parse_u32(argv[i + 1], &d->addr) || !parse_u32(argv[i + 2], &d->len))
        return usage("--dump needs ADDR LEN FILE");
      d->path = argv[i + 3];
      i += 3;
    } else {
      return usage("unknown option");
    }
  }
  return 0;
}

static int load_plugin(struct title_run *r) {
  char path[4096];
  if ((size_t)snprintf(path, sizeof path, "%s/ko2vr_title_aot.so", r->opt.game_dir) >= sizeof path) return -1;
  if (plugin_load_at(&r->plugin, path, runtime_resolve, PLUGIN_BASE) != 0) return -1;
  const uint8_t *d = load_dispatch(&r->plugin, &r->functions);
  if (!d) return -1;
  r->run_loop = (run_loop_fn)(uintptr_t)U64(d, 80);
  r->helper_counts = (const uint64_t *)(uintptr_t)U64(d, 112);
  if (!r->opt.cold_cache) g_rt.fill_cache = (uint64_t *)(uintptr_t)U64(d, 96);
  return 0;
}

static void print_stats(struct title_run *r) {
  uint64_t interpreted = 0;
  for (int i = 0; i < WHY_COUNT; ++i) interpreted += r->interpreted[i];
  fprintf(stderr, "interpreted_instructions %llu\n", (unsigned long long)interpreted);
  for (int i = 0; i < WHY_COUNT; ++i)
    fprintf(stderr, "interpreted.%s %llu\n", kWhyName[i], (unsigned long long)r->interpreted[i]);
  fprintf(stderr, "interpreted_vfp %llu\n", (unsigned long long)r->interpreted_vfp);
  fprintf(stderr, "interpreted_memory %llu\n", (unsigned long long)r->interpreted_memory);
  fprintf(stderr, "compiled_blocks %llu\nplugin_entries %llu\n", (unsigned long long)r->compiled_blocks,
          (unsigned long long)r->entries);
  for (int i = 0; i < 6; ++i) fprintf(stderr, "exits.%d %llu\n", i, (unsigned long long)r->exits[i]);
  fprintf(stderr, "svcs %llu\nfaults %llu\n", (unsigned long long)r->svcs, (unsigned long long)r->faults);
  fprintf(stderr, "entry_lookups %u\ncache_fills %u\n", g_rt.calls[IMP_FIND_ENTRY], g_rt.cache_fills);
  unsigned long long memory_calls = 0; /* the compiled code's loads and stores through the runtime */
  for (int i = IMP_READ8; i <= IMP_WRITE64; ++i) memory_calls += g_rt.calls[i];
  fprintf(stderr, "runtime_memory_calls %llu\n", memory_calls);
  /* Calls counted by the sampled plugin's own stubs and dispatch routines,
   * by slot: 2 runtime reads, 3 runtime writes, 5 and 6 block transfers, 7
   * fast indirect calls, 8 fast tail-indirect jumps, ... */
  for (int i = 0; r->helper_counts && i < 16; ++i)
    fprintf(stderr, "helper_calls.%d %llu\n", i, (unsigned long long)r->helper_counts[i]);
  const uint64_t base = (uint64_t)(uintptr_t)r->plugin.base;
  fprintf(stderr, "plugin_text_begin 0x%llx\nplugin_text_end 0x%llx\n", (unsigned long long)base,
          (unsigned long long)(base ? base + r->plugin.rx_end : 0));
  fprintf(stderr, "plugin_rows %zu\nplugin_functions %zu\n", g_rt.row_count, r->functions);
  /* The write stamps: direct stores advance the generation and copy it into
   * their page's record; no record may run ahead of the generation. */
  uint64_t stamped = 0, stamp_max = 0;
  for (unsigned i = 0; i < r->mem.count; ++i) {
    const struct title_segment *seg = &r->mem.seg[i];
    for (uint32_t off = 0; off < seg->size; off += 0x1000) {
      const uint64_t *record = runtime_page_record(seg->address + off);
      const uint64_t stamp = record ? record[REC_GENERATION / 8] : 0;
      stamped += stamp != 0, stamp_max = stamp > stamp_max ? stamp : stamp_max;
    }
    if (seg->writable) fprintf(stderr, "memory.%s 0x%08x 0x%x\n", seg->name, seg->address, seg->size);
  }
  fprintf(stderr, "write_generation %llu\nstamped_pages %llu\npage_stamp_max %llu\n",
          (unsigned long long)U64(g_rt.mem, MEM_GENERATION), (unsigned long long)stamped, (unsigned long long)stamp_max);
  fprintf(stderr, "last_pc 0x%08x\n", r->last_pc);
  struct arm_cpu cpu = r->cpu;
  interp_from_blocks(&cpu, g_rt.state, g_rt.vfp);
  for (int i = 0; i < 15; ++i) fprintf(stderr, "r%d 0x%08x\n", i, cpu.r[i]);
  fprintf(stderr, "cpsr 0x%08x\nfpscr 0x%08x\n", cpu.cpsr, cpu.fpscr);
  print_sites();
}

int run_title(int argc, char **argv) {
  struct title_run *r = &g_run;
  memset(r, 0, sizeof *r);
  if (parse_options(&r->opt, argc, argv) != 0) return 2;
  runtime_reset();
  if (title_map(&r->mem, r->opt.game_dir) != 0) return 3;
  if (r->opt.slow_data)
    for (unsigned i = 0; i < r->mem.count; ++i)
      for (uint32_t off = 0; r->mem.seg[i].writable && off < r->mem.seg[i].size; off += 0x1000)
        runtime_withdraw_direct(r->mem.seg[i].address + off);
  if (!r->opt.interpret_only && load_plugin(r) != 0) {
    fprintf(stderr, "title %s: cannot use ko2vr_title_aot.so\n", r->opt.game_dir);
    return 3;
  }
  g_rt.exec_word = exec_word;
  catch_host_faults();
  /* The console's initial state: every register 0 but SP, LR a sentinel
   * (TPIDRURO and FPSCR 0 unless given). */
  U32(g_rt.state, 4 * 13) = TITLE_STACK_END;
  U32(g_rt.state, ST_LR) = SENTINEL_LR;
  U32(g_rt.vfp, VFP_TPIDRURO) = r->opt.tpidruro;
  U32(g_rt.vfp, VFP_FPSCR) = r->opt.fpscr;
  r->pc = r->last_pc = r->mem.entry;
  while (!r->ended) {
    if (compiled_at(r, r->pc, U32(g_rt.state, ST_STATUS)))
      run_compiled(r);
    else
      interpret(r, r->opt.interpret_only ? WHY_INTERPRET_ONLY : r->pc & 1 ? WHY_THUMB : WHY_NO_CODE, 0);
  }
  fflush(stdout);
  int status = r->status;
  for (unsigned i = 0; i < r->opt.dump_count; ++i)
    if (title_dump(r->opt.dumps[i].addr, r->opt.dumps[i].len, r->opt.dumps[i].path) != 0) status = status ? status : 4;
  if (r->opt.digest) {
    char hex[65];
    title_digest(&r->mem, hex);
    fprintf(stderr, "digest %s\n", hex);
  }
  if (r->opt.stats) print_stats(r);
  return status;
}

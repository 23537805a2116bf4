/* Unwinding through plugin code with a real unwinder: the plugin's .eh_frame
 * is registered with the static C library's unwinder, and the imports that
 * compiled code calls walk the stack with _Unwind_Backtrace. Each walk is one
 * line: the import, every plugin frame as function+offset of its return
 * address, then the runtime function that entered the plugin. Functions are
 * named by the start of their call-frame record, so a frame the records
 * describe wrongly shows up as a wrong name, offset or a missing frame.
 *
 * The plugin's contract (built by the host test): exported guest functions
 * ko2vr_afast_<pc>, an exported table unwind_routines with the addresses of
 * the hidden functions of kRoutineNames in that order, and guest code that
 * ends with an exit pair, which is printed. */
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unwind.h>

#include "runtime.h"

extern void __register_frame(void *begin);

typedef pair (*run_loop_fn)(uint64_t *frame, uint8_t *ctx, uint8_t *state, uint32_t pc, uint32_t stop_pc,
                            const struct entry_record *rec);

static const char *const kRoutineNames[] = {"ko2vr_afast_indirect", "ko2vr_afast_tail_indirect",
                                            "ko2vr_afast_run_loop", "ko2vr_afast_call_one", "ko2vr_hlp_s00_rd32"};
#define ROUTINES (sizeof kRoutineNames / sizeof kRoutineNames[0])
#define MAX_FRAMES 32
#define MAX_GUESTS 16

static const struct plugin *g_p;
static const uint64_t *g_routines;
static struct entry_record g_guests[MAX_GUESTS];
static unsigned g_guest_count;
static int g_bad;

pair unwind_entry(run_loop_fn run_loop, uint32_t pc, const struct entry_record *rec);

struct walk {
  const char *import;
  uintptr_t import_fn;
  unsigned frames;
  uintptr_t ip[MAX_FRAMES], start[MAX_FRAMES];
};

static _Unwind_Reason_Code on_frame(struct _Unwind_Context *ctx, void *arg) {
  struct walk *w = arg;
  if (w->frames == MAX_FRAMES) return _URC_NORMAL_STOP;
  w->ip[w->frames] = _Unwind_GetIP(ctx);
  w->start[w->frames] = _Unwind_GetRegionStart(ctx);
  return w->start[w->frames++] == (uintptr_t)unwind_entry ? _URC_NORMAL_STOP : _URC_NO_REASON;
}

static int in_plugin(uintptr_t a) { return a >= (uintptr_t)g_p->base && a < (uintptr_t)g_p->base + g_p->rx_end; }

/* The plugin function starting at a: an export or a dispatch routine. */
static const char *plugin_name(uintptr_t a) {
  for (unsigned i = 0; i < ROUTINES; ++i)
    if (g_routines[i] == a) return kRoutineNames[i];
  const Elf64_Sym *syms = g_p->syms;
  for (size_t i = 0; i < g_p->nsyms; ++i)
    if (syms[i].st_shndx != SHN_UNDEF && (uintptr_t)g_p->base + syms[i].st_value == a && syms[i].st_name)
      return g_p->strs + syms[i].st_name;
  return 0;
}

/* A return address follows a BL or a BLR. */
static int after_call(uintptr_t ip) {
  const uint32_t w = *(const uint32_t *)(ip - 4);
  return (w & 0xFC000000u) == 0x94000000u || (w & 0xFFFFFC1Fu) == 0xD63F0000u;
}

/* Frame 0 is the walker itself, frame 1 the import. */
__attribute__((noinline)) static void walk_from(const char *import, void *import_fn) {
  struct walk w = {import, (uintptr_t)import_fn, 0, {0}, {0}};
  _Unwind_Backtrace(on_frame, &w);
  char line[2048];
  int n = snprintf(line, sizeof line, "walk %s:", import);
  if (w.frames < 2 || w.start[1] != w.import_fn) {
    printf("FAIL %s: the walk does not pass through the import\n", import);
    g_bad++;
  }
  for (unsigned i = 2; i < w.frames && n < (int)sizeof line - 64; ++i) {
    const uintptr_t ip = w.ip[i], start = w.start[i];
    if (start == (uintptr_t)unwind_entry) {
      n += snprintf(line + n, sizeof line - n, " entry");
    } else if (in_plugin(start)) {
      const char *name = plugin_name(start);
      if (name)
        n += snprintf(line + n, sizeof line - n, " %s+0x%lx", name, (unsigned long)(ip - start));
      else
        n += snprintf(line + n, sizeof line - n, " ?0x%lx", (unsigned long)(ip - (uintptr_t)g_p->base));
    } else {
      n += snprintf(line + n, sizeof line - n, " outside@0x%lx", (unsigned long)ip);
    }
    if (!after_call(ip)) {
      printf("FAIL %s: return address 0x%lx of frame %u follows no call\n", import, (unsigned long)ip, i);
      g_bad++;
      break;
    }
  }
  if (w.frames == 0 || w.start[w.frames - 1] != (uintptr_t)unwind_entry) {
    printf("FAIL %s: the walk does not reach the runtime's entry call\n", import);
    g_bad++;
  }
  printf("%s\n", line);
}

static const struct entry_record *unwind_find_entry(uint32_t pc) {
  walk_from("find_entry", (void *)unwind_find_entry);
  for (unsigned i = 0; i < g_guest_count; ++i)
    if (g_guests[i].owner_pc == pc) return &g_guests[i];
  return 0;
}

static pair unwind_call_external(uint8_t *ctx, uint32_t target, uint64_t *frame, uint8_t *state) {
  (void)ctx, (void)frame, (void)state;
  walk_from("call_external", (void *)unwind_call_external);
  return (pair){(uint64_t)target << 32, 0};
}

static uint64_t (*g_read32)(void *mem, uint32_t a);
static uint64_t unwind_read32(void *mem, uint32_t a) {
  walk_from("read32", (void *)unwind_read32);
  return g_read32(mem, a);
}

static void *unwind_resolve(const char *name) {
  if (strcmp(name, "ko2vr_afast_find_entry") == 0) return (void *)unwind_find_entry;
  if (strcmp(name, "ko2vr_asm_call_external") == 0) return (void *)unwind_call_external;
  if (strcmp(name, "ko2vr_asm_read32") == 0) {
    g_read32 = runtime_resolve(name);
    return (void *)unwind_read32;
  }
  return runtime_resolve(name);
}

/* The runtime's entry call: its frame ends every walk. */
__attribute__((noinline)) pair unwind_entry(run_loop_fn run_loop, uint32_t pc, const struct entry_record *rec) {
  pair r = run_loop(g_rt.frame, g_rt.ctx, g_rt.state, pc, 0xFFFFFFF0u, rec);
  __asm__ volatile("" ::: "memory"); /* keeps the call from becoming a tail call */
  return r;
}

/* The loaded .eh_frame, found through the file's section headers (the
 * loader maps file offsets to the same addresses). */
static void *loaded_eh_frame(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  static uint8_t file[1 << 20];
  const size_t size = fread(file, 1, sizeof file, f);
  fclose(f);
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
  if (size < sizeof *eh || eh->e_shoff > size || eh->e_shnum > (size - eh->e_shoff) / sizeof(Elf64_Shdr) ||
      eh->e_shstrndx >= eh->e_shnum)
    return 0;
  const Elf64_Shdr *sh = (const Elf64_Shdr *)(file + eh->e_shoff);
  const Elf64_Shdr *names = &sh[eh->e_shstrndx];
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (names->sh_offset + sh[i].sh_name + sizeof ".eh_frame" > size) continue;
    if (strcmp((const char *)file + names->sh_offset + sh[i].sh_name, ".eh_frame") == 0 && sh[i].sh_size >= 4 &&
        sh[i].sh_addr + sh[i].sh_size <= g_p->rx_end)
      return g_p->base + sh[i].sh_addr;
  }
  return 0;
}

/* Enters every guest function of the plugin through the run loop. */
int run_unwind_checks(const char *path) {
  setvbuf(stdout, 0, _IOLBF, 0);
  static struct plugin p;
  if (plugin_load(&p, path, unwind_resolve) != 0) return 3;
  g_p = &p;
  g_routines = plugin_export(&p, "unwind_routines");
  void *eh_frame = loaded_eh_frame(path);
  if (!g_routines || !eh_frame) {
    printf("FAIL the plugin has no unwind_routines or no .eh_frame\n");
    return 1;
  }
  __register_frame(eh_frame);
  const Elf64_Sym *syms = p.syms;
  for (size_t i = 0; i < p.nsyms && g_guest_count < MAX_GUESTS; ++i) {
    const char *name = p.strs + syms[i].st_name;
    unsigned pc;
    if (syms[i].st_shndx != SHN_UNDEF && sscanf(name, "ko2vr_afast_%8x", &pc) == 1 && strlen(name) == 20)
      g_guests[g_guest_count++] = (struct entry_record){0, pc, (uint64_t)(uintptr_t)p.base + syms[i].st_value};
  }
  const run_loop_fn run_loop = (run_loop_fn)(uintptr_t)g_routines[2];
  for (unsigned i = 0; i < g_guest_count; ++i) {
    runtime_reset();
    const uint32_t pc = g_guests[i].owner_pc;
    printf("enter 0x%08x\n", pc);
    const pair r = unwind_entry(run_loop, pc, &g_guests[i]);
    printf("left with 0x%016llx\n", (unsigned long long)r.x0);
  }
  return g_bad ? 1 : 0;
}

/* Runs the fast dispatch routines of a test plugin under qemu-aarch64. The
 * plugin's compiled functions all call ko2vr_test_body, which logs the pc and
 * w0 they were entered with and returns the exit pair the current case
 * scripts for that pc. Exported trampolines set up the fixed registers and
 * call ko2vr_afast_indirect or ko2vr_afast_tail_indirect. One line per case:
 * the exit pair, the log, the runtime calls and the budget copy afterwards. */
#include "arm32_to_a64/plugin/testdata/dispatch_rows.h"

/* Loads a plugin whose imports are bound to recorders in this program, then drives its four
   dispatch routines case by case. The routines look up entries, leave compiled code and run
   scripted bodies through find_entry, call_external and test_body, which count and log into shared
   statics that report prints. The dispatch data and the cache address must be taken from the
   plugin first, since lookups and reset use them. Each case then runs in a fixed order: reset, set
   up scripts, cache slots and budget, call, report. */
enum { F1 = 0x100000, B1 = 0x100010, F2 = 0x100100, F3 = 0x101000, NOWHERE = 0x200000 };

static Dispatch dispatch;
/* Points into the plugin's own memory. It is 2048 buckets of two 8-byte slots, 32768 bytes in all. */
static uint64_t *cache;
/* One buffer is handed to every lookup, so a later lookup may overwrite what an earlier result
   points to. */
static EntryRecord record;
static int finds, externals;
static Pair external_result;
static uint32_t external_budget = 0xFFFFFFFF;  /* written to the context by the external call */
static unsigned char context[0x60];
static uint64_t counters[8];
static uint32_t state[64];
static uint64_t vfp[64];
/* Holds the address of vfp. The routines are given the address of this variable, which is why
   call_external dereferences fr once before comparing. */
static uint64_t frame;
static char log_text[512];

/* With set_budget 0 the body stores back the budget it received in its argument, so the printed
   value shows what the routine passed; with 1 it stores the scripted budget. */
struct Script { uint32_t pc; uint64_t x0, x1; int set_budget; uint32_t budget; };
static struct Script script[4];

/* The context is a plain byte array, so the field at 0x4c is copied with memcpy, which needs no
   alignment and breaks no aliasing rule. */
static uint32_t budget(void) { uint32_t b; memcpy(&b, context + 0x4c, 4); return b; }
static void set_budget(uint32_t b) { memcpy(context + 0x4c, &b, 4); }

static const EntryRecord *find_entry(uint32_t pc) {
  ++finds;
  return dispatch_find(&dispatch, pc, &record);
}

static Pair call_external(void *ctx, uint32_t pc, uint64_t *fr, void *st) {
  CHECK(ctx == context && st == state && *fr == (uint64_t)vfp, "external call arguments");
  ++externals;
  /* The budget is read from the context, so the log shows whether the routine stored it there
     before leaving. The different value written afterwards shows whether it is picked up again. */
  snprintf(log_text + strlen(log_text), sizeof log_text - strlen(log_text), "ext %x b=%u ", pc, budget());
  set_budget(external_budget);
  return external_result;
}

/* Compiled code calls this with w0, w3 = pc and w4 = budget as it received them. */
static Pair test_body(uint32_t w0, uint64_t x1, uint64_t x2, uint32_t pc, uint32_t b) {
  (void)x1, (void)x2;
  snprintf(log_text + strlen(log_text), sizeof log_text - strlen(log_text), "%x/%u ", pc, w0);
  /* The lookup goes by pc, so the script order does not matter and the first match wins. Cleared
     scripts have pc 0, which none of the cases enters. */
  for (int i = 0; i < 4; ++i) {
    if (script[i].pc != pc) continue;
    set_budget(script[i].set_budget ? script[i].budget : b);
    Pair r = {script[i].x0, script[i].x1};
    return r;
  }
  CHECK(0, "no script for %x", pc);
}

static void *import_address(const char *name) {
  if (strcmp(name, "ko2vr_afast_find_entry") == 0) return (void *)find_entry;
  if (strcmp(name, "ko2vr_asm_call_external") == 0) return (void *)call_external;
  if (strcmp(name, "ko2vr_test_body") == 0) return (void *)test_body;
  printf("FAIL unknown import %s\n", name);
  exit(1);
}

static uint64_t host_of(uint32_t pc) {
  const EntryRecord *r = find_entry(pc);
  CHECK(r, "no row %x", pc);
  return r->host;
}

/* Must agree with the hash in the plugin's routines, or the seeded slots would never be looked at.
   For 0x100100: xor with 0x200 gives 0x100300, shifted right by 2 is 0x400c0, masked is 0xc0, so
   its slots are cache[384] and cache[385]. */
static uint32_t bucket(uint32_t pc) { return ((pc ^ (pc >> 11)) >> 2) & 0x7ff; }
static uint64_t slot_value(uint32_t pc, uint64_t host, int odd) {
  /* The pc fills the high half and the host's distance from the cache the low half, cut to 32
     bits, so a host below the cache appears as a negative 32-bit number. A64 code is 4-byte
     aligned, which leaves bit 0 free for the odd mark. */
  return (uint64_t)pc << 32 | (uint32_t)((uint32_t)(host - (uint64_t)cache) | (uint32_t)odd);
}

/* Has to come first in a case, because it wipes seeded slots, scripts, registers and budget. The
   plugin's helper counters are left alone, so the last line of output totals all the cases. */
static void reset(void) {
  memset(cache, 0, 32768);
  memset(script, 0, sizeof script);
  memset(state, 0, sizeof state);
  log_text[0] = 0;
  external_result.x0 = external_result.x1 = 0;
  external_budget = 0xFFFFFFFF;
  set_budget(0xFFFFFFFF);
  finds = externals = 0;
}

static void report(const char *name, Pair r, int show_x1) {
  printf("%s: %016llx", name, (unsigned long long)r.x0);
  if (show_x1) printf(" x1=%llx", (unsigned long long)r.x1);
  printf(" | %s| find=%d ext=%d budget=%u\n", log_text, finds, externals, budget());
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const struct plugin plugin = load_plugin(argv[1], import_address);
  const unsigned char *(*query)(uint32_t) = (const unsigned char *(*)(uint32_t))plugin_export(&plugin, "ko2vr_title_rust_aot_query");
  Pair (*indirect)(void *, uint32_t, void *, uint64_t *) = (Pair(*)(void *, uint32_t, void *, uint64_t *))plugin_export(&plugin, "test_indirect");
  Pair (*tail)(void *, uint32_t, void *, uint64_t *) = (Pair(*)(void *, uint32_t, void *, uint64_t *))plugin_export(&plugin, "test_tail_indirect");
  CHECK(query && indirect && tail, "exports");
  const unsigned char *d = query(1);
  dispatch = dispatch_of(&plugin, d);
  const RunLoopFn run_loop = dispatch.run_loop;
  /* These two routines are reached through the dispatch data, while the two indirect ones are
     called through exported trampolines. */
  const CallOneFn call_one = dispatch.call_one;
  cache = (uint64_t *)le64(d + 96);
  uint32_t *sample_pc = (uint32_t *)le64(d + 104);
  uint64_t *helper_counts = (uint64_t *)le64(d + 112);

  runtime_records(context, counters);
  frame = (uint64_t)vfp;
  /* The host addresses are copied out now, before later lookups reuse the record, and serve to
     build cache slots by hand. */
  const uint64_t f2 = host_of(F2), f3 = host_of(F3);
  Pair r;
/* Packs the exit pair: the next pc in the high half of x0, the exit code in the low half, and arg
   in x1. SCRIPT(0, F1, F1, 2, 0x21) gives x0 = 0x0010000000000002 and x1 = 0x21. */
#define SCRIPT(i, p, code_pc, code, arg) (script[i] = (struct Script){p, (uint64_t)(code_pc) << 32 | (code), arg, 0, 0})

  /* ko2vr_afast_indirect */
  reset(); SCRIPT(0, F1, F1, 2, 0x21); r = indirect(context, F1, state, &frame); report("indirect miss", r, 1);
  /* No script is set, so test_body would report a failure if the routine entered compiled code
     here. The same holds for the other cases without a SCRIPT. */
  reset(); r = indirect(context, B1, state, &frame); report("indirect block start", r, 0);
  reset(); external_result.x0 = (uint64_t)(NOWHERE + 4) << 32 | 0x00abcd00; external_budget = 1234;
  set_budget(77); r = indirect(context, NOWHERE, state, &frame); report("indirect unknown", r, 0);
  /* Differs from the case before in the low byte of x0, 9 instead of 0. Both have 0xabcd above
     that byte, so a test of the whole low word for zero could not tell them apart. */
  reset(); external_result.x0 = (uint64_t)(NOWHERE + 4) << 32 | 0x00abcd09; external_result.x1 = 0x99;
  r = indirect(context, NOWHERE, state, &frame); report("indirect external status", r, 1);
  reset(); SCRIPT(0, F2, F2, 2, 0x22); cache[2 * bucket(F2)] = slot_value(F2, f2, 0);
  r = indirect(context, F2, state, &frame); report("indirect cache hit", r, 1);
  reset(); cache[2 * bucket(F2)] = slot_value(F2, f2, 1); r = indirect(context, F2, state, &frame); report("indirect cache odd", r, 0);
  /* The pc matches but the offset is 0, which would point at the cache itself, data and not code. */
  reset(); cache[2 * bucket(F2)] = (uint64_t)F2 << 32; external_result.x0 = (uint64_t)F3 << 32;
  r = indirect(context, F2, state, &frame); report("indirect cache offset 0", r, 0);
  /* The first slot holds another pc together with F3's host, so the second slot has to be examined
     to find F2. */
  reset(); SCRIPT(0, F2, F2, 2, 0x23); cache[2 * bucket(F2)] = slot_value(0xdead0000, f3, 0);
  cache[2 * bucket(F2) + 1] = slot_value(F2, f2, 0); r = indirect(context, F2, state, &frame); report("indirect slot 1", r, 1);
  reset(); SCRIPT(0, F2, F2, 2, 0x24); cache[2 * bucket(F2)] = slot_value(F2 + 4, f2, 0);
  r = indirect(context, F2, state, &frame); report("indirect other pcs in the bucket", r, 1);

  /* ko2vr_afast_tail_indirect */
  reset(); SCRIPT(0, F1, F1, 2, 0x31); r = tail(context, F1, state, &frame); report("tail miss", r, 1);
  reset(); r = tail(context, NOWHERE, state, &frame); report("tail unknown", r, 0);
  reset(); cache[2 * bucket(F2)] = (uint64_t)F2 << 32; r = tail(context, F2, state, &frame); report("tail cache offset 0", r, 0);
  reset(); cache[2 * bucket(F2)] = slot_value(F2, f2, 1); r = tail(context, F2, state, &frame); report("tail cache odd", r, 0);
  reset(); r = tail(context, B1, state, &frame); report("tail block start", r, 0);

  /* ko2vr_afast_run_loop */
  const EntryRecord *rec;
/* The starting lookup is made here and finds is cleared after it, so the printed count covers only
   lookups made by the loop. A stop of 0xFFFFFFFF equals none of the scripted pcs. */
#define RUN(name, pc, stop)                                   \
  rec = find_entry(pc);                                       \
  finds = 0;                                                  \
  r = run_loop(&frame, context, state, pc, stop, rec);        \
  report(name, r, 1)
  /* Exit codes 1 and 0 lead on to the next scripted pc. Code 2 must end the loop, since F3 has no
     script and entering it would fail. */
  reset(); SCRIPT(0, F1, F2, 1, 0x11); SCRIPT(1, F2, B1, 0, 0x12); SCRIPT(2, B1, F3, 2, 0x33); RUN("loop chain", F1, 0xFFFFFFFF);
  /* Register 14 supplies the next pc when the exit pair is all zero, which leads to the script at
     F2. */
  reset(); state[14] = F2; SCRIPT(0, F1, 0, 0, 0x10); SCRIPT(1, F2, F2, 3, 0x44); RUN("loop return to lr", F1, 0xFFFFFFFF);
  /* The script's budget field is 0, so the body leaves nothing to run on. F2 has no script, so
     going on to it would fail. */
  reset(); SCRIPT(0, F1, F2, 1, 0x55); script[0].set_budget = 1; RUN("loop budget used up", F1, 0xFFFFFFFF);
  reset(); set_budget(0); SCRIPT(0, F1, F2, 1, 0x56); RUN("loop budget 0 at entry", F1, 0xFFFFFFFF);
  reset(); SCRIPT(0, F1, F2, 1, 0x57); RUN("loop stop pc", F1, F2);
  reset(); SCRIPT(0, F1, NOWHERE, 1, 0x58); RUN("loop no entry", F1, 0xFFFFFFFF);
  /* Unlike the odd-slot cases above, F2 is scripted here, so the loop is allowed to enter it. */
  reset(); SCRIPT(0, F1, F2, 0, 0x59); SCRIPT(1, F2, F2, 2, 0x5a); cache[2 * bucket(F2)] = slot_value(F2, f2, 1);
  RUN("loop cache odd", F1, 0xFFFFFFFF);
  reset(); SCRIPT(0, F1, F2, 1, 0x5b); SCRIPT(1, F2, F2, 2, 0x5c); cache[2 * bucket(F2)] = slot_value(F2, f2, 0);
  RUN("loop cache hit", F1, 0xFFFFFFFF);
  reset(); SCRIPT(0, F1, F2, 1, 0x5d); cache[2 * bucket(F2)] = (uint64_t)F2 << 32; RUN("loop cache offset 0", F1, 0xFFFFFFFF);
  reset(); SCRIPT(0, B1, F3, 4, 0x5e); RUN("loop at a block start", B1, 0xFFFFFFFF);

  /* ko2vr_afast_call_one */
#define ONE(name, pc)                              \
  rec = find_entry(pc);                            \
  finds = 0;                                       \
  r = call_one(&frame, context, state, pc, rec);   \
  report(name, r, 1)
  /* Only the first pc is scripted in these four cases, so a second body call would fail: call_one
     has to come back after one body, even for the exit code 1 with budget left in the next case. */
  reset(); state[14] = F3; SCRIPT(0, F1, 0, 0, 0x66); ONE("one plain return", F1);
  reset(); SCRIPT(0, F1, F2, 1, 0x77); script[0].set_budget = 1; script[0].budget = 9; ONE("one continue", F1);
  reset(); SCRIPT(0, F1, F2, 4, 0x88); ONE("one fault", F1);
  reset(); SCRIPT(0, B1, F2, 2, 0x89); ONE("one block start", B1);

  /* The plugin may supply no counter table, in which case the pointer is null and the line is left
     out. */
  if (helper_counts)
    printf("counts indirect=%llu tail=%llu external=%llu loop=%llu sample_pc=%x\n", (unsigned long long)helper_counts[7],
           (unsigned long long)helper_counts[8], (unsigned long long)helper_counts[12],
           (unsigned long long)helper_counts[13], *sample_pc);
  return 0;
}

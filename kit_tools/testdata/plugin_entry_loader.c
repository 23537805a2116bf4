/* Test loader for the title plugin, built static for AArch64 with
 * tests/aot_runtime/loader.c and run under qemu-aarch64. It loads the plugin,
 * binding the imports it knows (any other import fails the load with its
 * name), asks the query function for the descriptor, checks the tables the
 * descriptor leads to, and enters every dispatch row's pc through
 * ko2vr_afast_run_loop and ko2vr_afast_call_one with its own entry record,
 * zeroed guest state and a budget of one block; the runtime's answer to every
 * word it is asked to execute is "continue at this word through the runtime",
 * so each entry ends after one block at most with code 0, 1, 3 or 5.
 * One line per fact on stdout; the first broken fact ends the run with 1. */
#include "arm32_to_a64/plugin/testdata/dispatch_rows.h"

static Dispatch dispatch;
static EntryRecord record;
static unsigned long external_calls;

static const EntryRecord *find_entry(uint32_t pc) { return dispatch_find(&dispatch, pc, &record); }

static Pair call_external(void *ctx, uint32_t pc, void *frame, void *state) {
  (void)ctx, (void)frame, (void)state;
  ++external_calls;
  Pair p = {(uint64_t)pc << 32 | 5, 0};
  return p;
}

static Pair exec_misc(uint32_t word, uint32_t pc, void *frame, void *ctx, void *state) {
  (void)word, (void)frame, (void)ctx, (void)state;
  Pair p = {(uint64_t)pc << 32 | 5, 0};
  return p;
}

/* Guest memory reads as zeros and takes every write (success: bit 32, or 1). */
static uint64_t read_word(void *mem, uint32_t a) {
  (void)mem, (void)a;
  return (uint64_t)1 << 32;
}
static Pair read_pair(void *mem, uint32_t a) {
  (void)mem, (void)a;
  Pair p = {0, 1};
  return p;
}
static uint32_t write_word(void *mem, uint32_t a, uint32_t v) {
  (void)mem, (void)a, (void)v;
  return 1;
}
static uint64_t write_pair(void *mem, uint32_t a, uint64_t v) {
  (void)mem, (void)a, (void)v;
  return (uint64_t)1 << 32;
}
static uint64_t block_any(void *mem, uint32_t a, uint32_t list, void *state) {
  (void)mem, (void)a, (void)list, (void)state;
  return (uint64_t)1 << 32;
}

static int continues(Pair r) {
  const unsigned code = (unsigned)(r.x0 & 0xff);
  if (code == 2) return (r.x0 & 0xffffff00u) == 0 && r.x1 <= 0xffffff; /* an SVC: x1 is its number */
  return (code <= 1 || code == 3 || code == 5) && (r.x0 & 0xffffff00u) == 0 && r.x1 == 0;
}

static void *import_address(const char *name) {
  if (strcmp(name, "ko2vr_asm_exec_misc") == 0 || strcmp(name, "ko2vr_asm_exec_vfp") == 0) return (void *)exec_misc;
  if (strcmp(name, "ko2vr_afast_find_entry") == 0) return (void *)find_entry;
  if (strcmp(name, "ko2vr_asm_read64") == 0) return (void *)read_pair;
  if (strcmp(name, "ko2vr_asm_write64") == 0) return (void *)write_pair;
  if (strncmp(name, "ko2vr_asm_read", 14) == 0) return (void *)read_word;
  if (strncmp(name, "ko2vr_asm_write", 15) == 0) return (void *)write_word;
  if (strcmp(name, "ko2vr_asm_call_external") == 0) return (void *)call_external;
  if (strcmp(name, "ko2vr_asm_ldm") == 0 || strcmp(name, "ko2vr_asm_stm") == 0) return (void *)block_any;
  printf("FAIL unknown import %s\n", name);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const struct plugin plugin = load_plugin(argv[1], import_address);
  const uint8_t *base = plugin.base;

  const unsigned char *(*query)(uint32_t) =
      (const unsigned char *(*)(uint32_t))plugin_export(&plugin, "ko2vr_title_rust_aot_query");
  CHECK(query, "no query function");
  CHECK(query(0) == 0 && query(2) == 0 && query(0xFFFFFFFF) == 0, "query of another version");
  const unsigned char *d = query(1);
  CHECK(d, "query(1) is null");
  printf("descriptor %u %u %u %u flags=%u shift=%u\n", le32(d), le32(d + 4), le32(d + 8), le32(d + 12), le32(d + 16),
         le32(d + 20));
  dispatch = dispatch_of(&plugin, d);
  const uint32_t *rows = dispatch.rows, *page_offsets = dispatch.page_offsets;
  const uint64_t row_count = dispatch.row_count, first_page = dispatch.first_page, last_page = dispatch.last_page;
  CHECK(le64(d + 32) == (uint64_t)base, "load base word");
  const uint32_t *entry_points = (const uint32_t *)le64(d + 40);
  const uint64_t page_offset_count = le64(d + 72);
  const unsigned char *cache = (const unsigned char *)le64(d + 96);
  CHECK(cache && ((uint64_t)cache & 4095) == 0, "fast entry cache alignment");
  for (int i = 0; i < 32768; ++i) CHECK(cache[i] == 0, "fast entry cache not zero");
  CHECK(page_offset_count == last_page - first_page + 2, "page offset count");
  printf("rows %llu pages %llu-%llu\n", (unsigned long long)row_count, (unsigned long long)first_page,
         (unsigned long long)last_page);

  /* Rows ascending; the page index brackets each page's rows; owners counted. */
  uint64_t owners = 0;
  for (uint64_t i = 0; i < row_count; ++i) {
    const uint32_t pc = rows[3 * i], owner = rows[3 * i + 1];
    CHECK(entry_points[i] == pc, "entry point %llu", (unsigned long long)i);
    CHECK(i == 0 || rows[3 * (i - 1)] < pc, "rows not ascending at %llu", (unsigned long long)i);
    const uint64_t p = (pc >> 12) - first_page;
    CHECK(page_offsets[p] <= i && i < page_offsets[p + 1], "page index of row %llu", (unsigned long long)i);
    if (owner == pc || owner == (pc ^ 1)) ++owners;
  }
  CHECK(page_offsets[page_offset_count - 1] == row_count, "page index sentinel");
  printf("functions %llu\n", (unsigned long long)owners);

  /* Runtime records, zeroed; the page table has no mapped page. */
  static uint64_t counters[8], state[64], vfp[64];
  static unsigned char context[0x60];
  runtime_records(context, counters);
  uint64_t frame = (uint64_t)vfp;
  unsigned long entered = 0;
  for (uint64_t i = 0; i < row_count; ++i) {
    const uint32_t pc = rows[3 * i];
    const uint32_t budget = 1;
    memcpy(context + 0x4c, &budget, 4);
    memset(state, 0, sizeof state);
    const EntryRecord *rec = find_entry(pc);
    CHECK(rec, "no entry record for 0x%08x", pc);
    Pair r = dispatch.run_loop(&frame, context, state, pc, 0xFFFFFFFF, rec);
    CHECK(continues(r), "run loop at 0x%08x gave %016llx %016llx", pc, (unsigned long long)r.x0,
          (unsigned long long)r.x1);
    uint32_t after;
    memcpy(&after, context + 0x4c, 4);
    CHECK(after <= budget, "budget copy grew at 0x%08x", pc);
    memcpy(context + 0x4c, &budget, 4);
    memset(state, 0, sizeof state);
    rec = find_entry(pc);
    r = dispatch.call_one(&frame, context, state, pc, rec);
    CHECK(continues(r), "call one at 0x%08x gave %016llx %016llx", pc, (unsigned long long)r.x0,
          (unsigned long long)r.x1);
    memcpy(&after, context + 0x4c, 4);
    CHECK(after <= budget, "budget copy grew at 0x%08x", pc);
    ++entered;
  }
  printf("entered %lu each to an exit\n", entered);
  printf("external calls %lu\n", external_calls);
  return 0;
}

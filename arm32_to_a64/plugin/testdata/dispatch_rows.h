/* What the fast-dispatch test programs share (static AArch64, run under
 * qemu-aarch64, loading the plugin with tests/aot_runtime/loader.c): the
 * exit pair and entry record of the runtime interface, the dispatch tables
 * query(1)'s descriptor leads to, the runtime's lookup over them and the
 * zeroed runtime records. Any broken fact prints "FAIL ..." and exits 1. */
#ifndef KO2VR_DISPATCH_ROWS_H
#define KO2VR_DISPATCH_ROWS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/aot_runtime/loader.h"

typedef struct { uint64_t x0, x1; } Pair;
typedef struct { uint32_t unused, owner_pc; uint64_t host; } EntryRecord;

#define CHECK(cond, ...)           \
  do {                             \
    if (!(cond)) {                 \
      printf("FAIL " __VA_ARGS__); \
      printf("\n");                \
      exit(1);                     \
    }                              \
  } while (0)

static inline uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static inline uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

/* The plugin at path with imports bound by resolve; a failed load ends the run. */
static inline struct plugin load_plugin(const char *path, import_resolver resolve) {
  struct plugin p;
  CHECK(plugin_load(&p, path, resolve) == 0, "load %s", path);
  return p;
}

typedef Pair (*RunLoopFn)(uint64_t *frame, void *ctx, void *state, uint32_t pc, uint32_t stop_pc,
                          const EntryRecord *rec);
typedef Pair (*CallOneFn)(uint64_t *frame, void *ctx, void *state, uint32_t pc, const EntryRecord *rec);

/* The descriptor's tables: rows of (pc, owner pc, fast entry offset), the
 * page index (rows of page first_page + i are [page_offsets[i],
 * page_offsets[i + 1])) and the two entry routines. */
typedef struct {
  const uint8_t *base;
  const uint32_t *rows, *page_offsets;
  uint64_t row_count, first_page, last_page;
  RunLoopFn run_loop;
  CallOneFn call_one;
} Dispatch;

static inline Dispatch dispatch_of(const struct plugin *p, const unsigned char *d) {
  Dispatch t;
  t.base = p->base;
  t.first_page = le32(d + 24);
  t.last_page = le32(d + 28);
  t.row_count = le64(d + 48);
  t.rows = (const uint32_t *)le64(d + 56);
  t.page_offsets = (const uint32_t *)le64(d + 64);
  t.run_loop = (RunLoopFn)le64(d + 80);
  t.call_one = (CallOneFn)le64(d + 88);
  return t;
}

/* The runtime's lookup, from the page index and the rows: the entry record
 * of pc written to *rec, or NULL. */
static inline const EntryRecord *dispatch_find(const Dispatch *t, uint32_t pc, EntryRecord *rec) {
  const uint64_t page = pc >> 12;
  if (t->row_count == 0 || page < t->first_page || page > t->last_page) return 0;
  for (uint32_t i = t->page_offsets[page - t->first_page]; i < t->page_offsets[page - t->first_page + 1]; ++i) {
    if (t->rows[3 * i] != pc) continue;
    rec->owner_pc = t->rows[3 * i + 1];
    rec->host = (uint64_t)t->base + t->rows[3 * i + 2];
    return rec;
  }
  return 0;
}

/* A context naming a zeroed memory object whose page table maps no page,
 * and the counter block. */
static inline void runtime_records(unsigned char context[0x60], uint64_t *counters) {
  unsigned char *mem = calloc(1, 0x8058 + 0x100);
  uint64_t *page_table = calloc(1u << 20, 8);
  CHECK(mem && page_table, "out of memory");
  memcpy(mem + 0x50, &page_table, 8);
  const uint64_t mem_address = (uint64_t)mem, counter_address = (uint64_t)counters;
  memcpy(context, &mem_address, 8);
  memcpy(context + 0x10, &counter_address, 8);
}

#endif

/* The runtime side of the plugin interface for tests: the records compiled
 * code addresses by offset (context, counter block, architectural state, VFP
 * block, memory object with the inline region table), the biased guest page
 * table and the page records, a small guest memory map, the imported entry
 * points with call counters, and the entry records behind
 * ko2vr_afast_find_entry. The offsets are those of arm32_to_a64/runtime/runtime_abi.hpp. */
#ifndef AOT_RUNTIME_RUNTIME_H
#define AOT_RUNTIME_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "loader.h"

/* Record offsets. */
#define CTX_MEMORY 0x00
#define CTX_COUNTERS 0x10
#define CTX_BUDGET 0x4c
#define CNT_BUDGET_EXITS 0x30
#define CNT_FAULT_EXITS 0x38
#define ST_LR 0x38
#define ST_FLAGS 0x3c
#define ST_STATUS 0x48 /* Q, GE, E and T of the CPSR */
#define VFP_FPSCR 0x44
#define VFP_TPIDRURO 0x48
#define VFP_SREG(n) (0x4c + 4 * (n))
#define MEM_GENERATION 0x38
#define MEM_STAMP_BASE 0x40 /* exclusive-monitor stamp = generation - this */
#define MEM_WRAP_BYTE 0x48
#define MEM_PAGE_TABLE 0x50
#define MEM_REGIONS 0x58
#define MEM_SIZE (MEM_REGIONS + 4096 * 8)
#define REC_HOST 0x08
#define REC_GENERATION 0x10

typedef struct {
  uint64_t x0, x1;
} pair;

struct entry_record {
  uint32_t unused;
  uint32_t owner_pc;
  uint64_t fast_entry;
};

/* Guest pages the runtime knows; direct_read puts a biased page-table entry,
 * direct_write a page record with the plain host address. */
struct guest_page {
  uint32_t page; /* guest address >> 12 */
  uint8_t *host;
  int direct_read, direct_write;
};

struct runtime {
  uint8_t ctx[0x60];
  uint8_t counters[0x40];
  uint8_t state[0x100];
  uint8_t vfp[0x100];
  uint64_t frame[1]; /* frame record: the VFP block address */
  uint8_t *mem;      /* memory object, MEM_SIZE bytes */
  uint64_t *page_table;
  struct guest_page pages[64];
  unsigned page_count;
  struct entry_record *records; /* one per dispatch row */
  const uint32_t *row_pcs;      /* row pcs, ascending (dispatch rows of the plugin) */
  size_t row_count;
  const uint32_t *page_offsets; /* rows of page first_page + i: [po[i], po[i+1]) */
  uint32_t first_page, last_page;
  unsigned calls[32]; /* per import, see enum import_id */
  uint32_t last_args[6];
  uint64_t exec_result; /* x0 the exec/call imports answer */
  /* Set by the title runner: exec_misc (vfp 0) and exec_vfp (vfp 1) run the
   * word through it instead of answering exec_result. */
  pair (*exec_word)(uint32_t word, uint32_t pc, uint64_t *frame, uint8_t *state, int vfp);
  /* Set by the title runner: the plugin's fast entry cache, which
   * ko2vr_afast_find_entry fills with what it finds, as a console runtime
   * would (NULL: the cache stays empty and every lookup misses). */
  uint64_t *fill_cache;
  unsigned cache_fills;
};

enum import_id {
  IMP_READ8, IMP_READ16, IMP_READ32, IMP_READ64, IMP_WRITE8, IMP_WRITE16, IMP_WRITE32, IMP_WRITE64,
  IMP_LDM, IMP_STM, IMP_EXEC_MISC, IMP_EXEC_VFP, IMP_CALL_EXTERNAL, IMP_CALL_INDIRECT, IMP_EXECUTE_INDIRECT,
  IMP_EXECUTE_TAIL_INDIRECT, IMP_FIND_ENTRY, IMP_COUNT
};

extern struct runtime g_rt;

/* ko2vr_afast_run_loop (descriptor +80). */
typedef pair (*run_loop_fn)(uint64_t *frame, uint8_t *ctx, uint8_t *state, uint32_t pc, uint32_t stop_pc,
                            const struct entry_record *rec);
/* The guest link register at entry: a return to it ends the run. */
#define SENTINEL_LR 0xFFFFFFF0u

/* Fresh records: zeroed, budget 0xFFFFFFFF, frame -> VFP block, empty tables. */
void runtime_reset(void);
/* Maps one guest page to fresh zeroed host memory; returns the host page. */
uint8_t *runtime_map_page(uint32_t guest_address, int direct_read, int direct_write);
/* Maps one guest page to host memory the caller owns (runtime_reset
 * forgets only the pages of runtime_map_page): direct reads always, direct writes and runtime writes only
 * when writable. */
void runtime_map_host_page(uint32_t guest_address, uint8_t *host, int writable);
/* The page stays mapped for the runtime's own accesses but compiled code
 * finds neither a page-table entry nor a direct-write record for it. */
void runtime_withdraw_direct(uint32_t guest_address);
/* The page is gone for everyone (the runtime's accesses fault too). */
void runtime_unmap(uint32_t guest_address);
/* The page stays readable but refuses every write, compiled or the runtime's. */
void runtime_protect(uint32_t guest_address);
/* Host byte of a guest address the runtime knows, or NULL. */
uint8_t *runtime_host(uint32_t guest_address);
/* n bytes at a guest address, little-endian, through the runtime's map;
 * 1 done, 0 fault (some byte unmapped, or not writable for a write). */
int runtime_read(uint32_t guest_address, unsigned n, uint64_t *value);
int runtime_write(uint32_t guest_address, unsigned n, uint64_t value);
uint64_t *runtime_page_record(uint32_t guest_address);
void *runtime_resolve(const char *name);
/* The entry record of pc from the dispatch rows (page index, then bisection). */
const struct entry_record *runtime_lookup(uint32_t pc);
/* Puts every row into the plugin's fast entry cache (slot 0, else slot 1 of
 * its bucket); returns how many rows found a slot. */
unsigned runtime_fill_cache(uint64_t *cache);
/* Puts one record into the cache the same way; 1 when it found a slot. */
int runtime_cache_record(uint64_t *cache, const struct entry_record *rec);

#define U32(rec, off) (*(uint32_t *)((rec) + (off)))
#define U64(rec, off) (*(uint64_t *)((rec) + (off)))

/* The descriptor of query(1) after its checks ("FAIL plugin: ..." lines on
 * stdout), with g_rt's entry records built from the dispatch rows; NULL after
 * a failed check. */
const uint8_t *load_dispatch(const struct plugin *p, size_t *functions);
int run_stub_checks(const struct plugin *p);
int run_plugin_checks(const struct plugin *p);
int run_exit_loop(const struct plugin *p, uint32_t pc, uint32_t budget, int use_cache);
int run_unwind_checks(const char *path);

#endif

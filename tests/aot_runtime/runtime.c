/* Records, guest memory and imported entry points of the test runtime. Guest
 * memory is a list of pages; the runtime's own accesses (the imports, and
 * the title runner's interpreter) reach every listed page through one host
 * pointer per guest page, compiled code only those with table entries, so a
 * test decides per page which path an access takes; a title's read-only
 * pages refuse the runtime's writes too. Every import counts its calls; with
 * exec_word set, exec_misc and exec_vfp execute their word. */
#include "runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Plays the runtime for compiled guest code, with all records in one global. Guest memory has two
   views: g_host serves the runtime's own accesses, while page_table and the region records serve
   compiled code, and the mapping functions keep them in step. runtime_reset must run before any
   mapping or access, because it allocates these tables. The rt_ functions are the imports: they
   count the call, note arguments, work through the shared read, write and lookup helpers, and pack
   success or the fault address into their result. runtime_resolve hands them out by name. */
struct runtime g_rt;

static uint8_t **g_regions; /* page-record arrays per 1 MiB region */
/* Host page per guest page, bit 0 set when the guest may not write it. */
static uintptr_t *g_host;

void runtime_reset(void) {
  /* The first call allocates, and later calls reuse the blocks. 2^20 entries cover the 4 GiB guest
     space in 4 KiB pages. */
  if (!g_rt.mem) {
    g_rt.mem = aligned_alloc(64, MEM_SIZE);
    g_rt.page_table = calloc((size_t)1 << 20, 8);
    g_regions = calloc(4096, sizeof *g_regions);
    g_host = calloc((size_t)1 << 20, sizeof *g_host);
  }
  /* Only pages listed by runtime_map_page are undone and freed; memory given to
     runtime_map_host_page belongs to its caller. */
  for (unsigned i = 0; i < g_rt.page_count; ++i) {
    g_rt.page_table[g_rt.pages[i].page] = 0;
    g_host[g_rt.pages[i].page] = 0;
    free(g_rt.pages[i].host);
  }
  for (unsigned i = 0; i < 4096; ++i) {
    free(g_regions[i]);
    g_regions[i] = 0;
  }
  memset(g_rt.mem, 0, MEM_SIZE);
  struct entry_record *records = g_rt.records;
  const uint32_t *row_pcs = g_rt.row_pcs, *po = g_rt.page_offsets;
  const size_t rows = g_rt.row_count;
  const uint32_t first = g_rt.first_page, last = g_rt.last_page;
  /* Clears just the fields declared before mem, so the order in struct runtime matters: moving mem
     or page_table ahead of that point would lose the allocations. last_args, exec_result and
     exec_word keep their values across a reset. */
  memset(&g_rt, 0, offsetof(struct runtime, mem));
  memset(g_rt.calls, 0, sizeof g_rt.calls);
  g_rt.page_count = 0;
  g_rt.fill_cache = 0, g_rt.cache_fills = 0;
  g_rt.records = records, g_rt.row_pcs = row_pcs, g_rt.page_offsets = po, g_rt.row_count = rows;
  g_rt.first_page = first, g_rt.last_page = last;
  /* Compiled code reaches everything from ctx: the memory object hangs off it, and the page table
     and regions hang off the memory object. */
  U64(g_rt.ctx, CTX_MEMORY) = (uint64_t)(uintptr_t)g_rt.mem;
  U64(g_rt.ctx, CTX_COUNTERS) = (uint64_t)(uintptr_t)g_rt.counters;
  U32(g_rt.ctx, CTX_BUDGET) = 0xFFFFFFFFu;
  U64(g_rt.mem, MEM_PAGE_TABLE) = (uint64_t)(uintptr_t)g_rt.page_table;
  g_rt.frame[0] = (uint64_t)(uintptr_t)g_rt.vfp;
}

/* Address 0x12345678 falls in region 0x123, record 0x45, so its host pointer sits at 32 * 0x45 + 8
   in that region's array. The array of 256 records is allocated on the region's first direct-write
   page. */
static void set_page_record(uint32_t guest_address, uint8_t *host) {
  const uint32_t region = guest_address >> 20;
  if (!g_regions[region]) g_regions[region] = calloc(256, 32);
  U64(g_rt.mem, MEM_REGIONS + 8 * region) = (uint64_t)(uintptr_t)g_regions[region];
  U64(g_regions[region], 32 * ((guest_address >> 12) & 0xff) + REC_HOST) = (uint64_t)(uintptr_t)host;
}

uint8_t *runtime_map_page(uint32_t guest_address, int direct_read, int direct_write) {
  const uint32_t page = guest_address >> 12;
  /* The list has 64 places; a further page aborts the test program. */
  if (g_rt.page_count == sizeof g_rt.pages / sizeof g_rt.pages[0]) abort();
  uint8_t *host = aligned_alloc(4096, 4096);
  memset(host, 0, 4096);
  g_rt.pages[g_rt.page_count++] = (struct guest_page){page, host, direct_read, direct_write};
  g_host[page] = (uintptr_t)host;
  /* Biased so that adding the whole guest address gives the host byte: host 0x50000000 for guest
     0x10000000 stores 0x40000000, and 0x10000010 then yields 0x50000010. A host below the guest
     address wraps and still adds up modulo 2^64. */
  if (direct_read) g_rt.page_table[page] = (uint64_t)(uintptr_t)host - ((uint64_t)page << 12);
  if (direct_write) set_page_record(guest_address, host);
  return host;
}

void runtime_map_host_page(uint32_t guest_address, uint8_t *host, int writable) {
  const uint32_t page = guest_address >> 12;
  /* Bit 0 carries the read-only mark, which works because a page-aligned host address has it
     clear. */
  g_host[page] = (uintptr_t)host | !writable;
  g_rt.page_table[page] = (uint64_t)(uintptr_t)host - ((uint64_t)page << 12);
  /* A read-only mapping leaves an older write record alone, which is why runtime_protect withdraws
     direct access first. */
  if (writable) set_page_record(guest_address, host);
}

void runtime_withdraw_direct(uint32_t guest_address) {
  g_rt.page_table[guest_address >> 12] = 0;
  uint64_t *record = runtime_page_record(guest_address);
  /* Zeroes only the host word; the record's other words and the region stay. */
  if (record) record[REC_HOST / 8] = 0;
}

/* Frees no host memory: a page from runtime_map_page stays listed until the next reset frees it. */
void runtime_unmap(uint32_t guest_address) {
  runtime_withdraw_direct(guest_address);
  g_host[guest_address >> 12] = 0;
}

/* Remaps the same host page as read-only, so its contents survive. The address is rounded down
   because the mapping wants the page's first byte. Compiled code gains direct reads even if the
   page had none before, and an unmapped page is left alone. */
void runtime_protect(uint32_t guest_address) {
  uint8_t *host = runtime_host(guest_address & ~0xfffu);
  if (!host) return;
  runtime_withdraw_direct(guest_address);
  runtime_map_host_page(guest_address, host, 0);
}

uint8_t *runtime_host(uint32_t a) {
  const uintptr_t h = g_host[a >> 12];
  return h ? (uint8_t *)(h & ~(uintptr_t)1) + (a & 0xfff) : 0;
}

/* Returns the 32-byte record as 64-bit words, so callers index it with REC_ offsets divided by 8.
   NULL means that no page of the region was ever given direct writes since the last reset. */
uint64_t *runtime_page_record(uint32_t a) {
  uint8_t *records = g_regions[a >> 20];
  return records ? (uint64_t *)(records + 32 * ((a >> 12) & 0xff)) : 0;
}

/* ---- Imports ---------------------------------------------------------------------- */

int runtime_read(uint32_t a, unsigned n, uint64_t *v) {
  *v = 0;
  /* Goes byte by byte because neighbouring guest pages may lie anywhere in host memory: four bytes
     at 0x1ffe take two from each page. On a fault, *v may hold the bytes read so far. */
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t *h = runtime_host(a + i);
    if (!h) return 0;
    *v |= (uint64_t)*h << (8 * i);
  }
  return 1;
}

/* The first byte of [a, a + n) that is unmapped (or, for a write,
 * read-only), as the processor names a fault: 1 with it in *at, else 0. */
static int refused(uint32_t a, unsigned n, int write, uint32_t *at) {
  /* An 8-byte access at 0x1ffc with page 2 unmapped reports 0x2000, not the start of the access.
     *at is untouched when nothing is refused. */
  for (unsigned i = 0; i < n; ++i) {
    const uintptr_t h = g_host[(uint32_t)(a + i) >> 12];
    if (!h || (write && (h & 1))) return *at = a + i, 1;
  }
  return 0;
}

/* Checks every byte first: a refused write changes nothing. */
int runtime_write(uint32_t a, unsigned n, uint64_t v) {
  uint32_t at;
  if (refused(a, n, 1, &at)) return 0;
  for (unsigned i = 0; i < n; ++i) *runtime_host(a + i) = (uint8_t)(v >> (8 * i));
  return 1;
}

/* Success flag just above a 32-bit result, so a word that reads as 0 returns 0x100000000 and
   differs from a fault. */
#define OK32 ((uint64_t)1 << 32)


/* n must be at most 4, or the value would run into the flag bit; 64-bit reads return a pair
   instead. */
static uint64_t read_n(unsigned id, uint32_t a, unsigned n) {
  g_rt.calls[id]++;
  g_rt.last_args[0] = a;
  uint64_t v;
  return runtime_read(a, n, &v) ? OK32 | v : 0;
}
static uint64_t rt_read8(void *mem, uint32_t a) { (void)mem; return read_n(IMP_READ8, a, 1); }
static uint64_t rt_read16(void *mem, uint32_t a) { (void)mem; return read_n(IMP_READ16, a, 2); }
static uint64_t rt_read32(void *mem, uint32_t a) { (void)mem; return read_n(IMP_READ32, a, 4); }
static pair rt_read64(void *mem, uint32_t a) {
  (void)mem;
  g_rt.calls[IMP_READ64]++;
  g_rt.last_args[0] = a;
  uint64_t v;
  uint32_t at = a;
  if (runtime_read(a, 8, &v)) return (pair){v, 1};
  /* runtime_read does not say which byte failed, so a second walk finds it; the address goes in
     the upper half of x1, leaving the lower half 0 as the failure mark. */
  refused(a, 8, 0, &at);
  return (pair){0, (uint64_t)at << 32};
}

/* A write through the runtime moves the generation as a compiled one does,
 * so that the exclusive monitor's stamp sees it. */
static uint32_t write_n(unsigned id, uint32_t a, uint64_t v, unsigned n) {
  g_rt.calls[id]++;
  g_rt.last_args[0] = a;
  /* A refused write is counted as a call but leaves the generation alone. */
  if (!runtime_write(a, n, v)) return 0;
  U64(g_rt.mem, MEM_GENERATION) += 1;
  return 1;
}
static uint32_t rt_write8(void *mem, uint32_t a, uint32_t v) { (void)mem; return write_n(IMP_WRITE8, a, v, 1); }
static uint32_t rt_write16(void *mem, uint32_t a, uint32_t v) { (void)mem; return write_n(IMP_WRITE16, a, v, 2); }
static uint32_t rt_write32(void *mem, uint32_t a, uint32_t v) { (void)mem; return write_n(IMP_WRITE32, a, v, 4); }
/* Success is the flag alone; a fault returns the bare address of the refused byte, with bit 32
   clear. */
static uint64_t rt_write64(void *mem, uint32_t a, uint64_t v) {
  (void)mem;
  uint32_t at = a;
  if (write_n(IMP_WRITE64, a, v, 8)) return OK32;
  refused(a, 8, 1, &at);
  return at;
}

/* Registers load in ascending order from ascending addresses. List 0x8003 puts the words at a and
   a + 4 into r0 and r1, and returns the word at a + 8 in the low half, because r15 is not written
   to the state. */
static uint64_t rt_ldm(void *mem, uint32_t a, uint32_t list, uint8_t *state) {
  (void)mem;
  g_rt.calls[IMP_LDM]++;
  g_rt.last_args[0] = a, g_rt.last_args[1] = list;
  uint32_t r15 = 0, at = a;
  /* A refused word loads nothing of the block. */
  if (refused(a, 4 * (unsigned)__builtin_popcount(list & 0xffff), 0, &at)) return at;
  /* at still equals a here, since refused changes it only on a fault, and now serves as the
     running address. */
  for (unsigned r = 0; r < 16; ++r) {
    if (!(list >> r & 1)) continue;
    uint64_t v;
    runtime_read(at, 4, &v);
    if (r == 15) r15 = (uint32_t)v; else U32(state, 4 * r) = (uint32_t)v;
    at += 4;
  }
  return OK32 | r15;
}

static uint64_t rt_stm(void *mem, uint32_t a, uint32_t list, uint32_t pc8, uint8_t *state) {
  (void)mem;
  g_rt.calls[IMP_STM]++;
  g_rt.last_args[0] = a, g_rt.last_args[1] = list, g_rt.last_args[2] = pc8;
  /* A refused word stores nothing of the block. */
  uint32_t at = a;
  if (refused(a, 4 * (unsigned)__builtin_popcount(list & 0xffff), 1, &at)) return at;
  for (unsigned r = 0; r < 16; ++r) {
    if (!(list >> r & 1)) continue;
    /* r15 is stored from the pc8 argument, not from the state record. */
    runtime_write(at, 4, r == 15 ? pc8 : U32(state, 4 * r));
    at += 4;
  }
  /* The runtime owns the generation: it moves it so the stubs' reload is seen. */
  U64(g_rt.mem, MEM_GENERATION) += 0x100;
  return OK32;
}

static pair rt_exec_misc(uint32_t word, uint32_t pc, uint64_t *frame, uint8_t *ctx, uint8_t *state) {
  (void)ctx;
  g_rt.calls[IMP_EXEC_MISC]++;
  /* With the hook set, neither the arguments nor exec_result are used; the hook's pair is the
     whole answer. */
  if (g_rt.exec_word) return g_rt.exec_word(word, pc, frame, state, 0);
  g_rt.last_args[0] = word, g_rt.last_args[1] = pc;
  return (pair){g_rt.exec_result, 0};
}

static pair rt_exec_vfp(uint32_t word, uint32_t pc, uint64_t *frame, uint8_t *ctx, uint8_t *state, uint32_t mode) {
  g_rt.calls[IMP_EXEC_VFP]++;
  if (g_rt.exec_word) return g_rt.exec_word(word, pc, frame, state, 1);
  g_rt.last_args[0] = word, g_rt.last_args[1] = pc, g_rt.last_args[2] = mode;
  g_rt.last_args[3] = frame && frame[0] == (uint64_t)(uintptr_t)g_rt.vfp; /* the frame record holds x23 */
  /* Compares pointers, so a test can tell whether the caller passed on the very records it was
     given. */
  g_rt.last_args[4] = ctx == g_rt.ctx && state == g_rt.state;
  g_rt.last_args[5] = U32(ctx, CTX_BUDGET);
  U64(g_rt.mem, MEM_GENERATION) += 0x10; /* seen by the stub's reload */
  return (pair){g_rt.exec_result, 0x77};
}

/* Runs nothing: it answers exit code 0 with the target as next pc, so 0x8000 gives
   0x0000800000000000. The indirect calls differ in answering code 1. */
static pair rt_call_external(uint8_t *ctx, uint32_t target, uint64_t *frame, uint8_t *state) {
  (void)ctx, (void)frame, (void)state;
  g_rt.calls[IMP_CALL_EXTERNAL]++;
  g_rt.last_args[0] = target;
  return (pair){(uint64_t)target << 32, 0};
}

static pair call_indirect_common(unsigned id, uint32_t target) {
  g_rt.calls[id]++;
  g_rt.last_args[0] = target;
  return (pair){(uint64_t)target << 32 | 1, 0};
}
static pair rt_call_indirect(uint32_t t, uint64_t *f, uint8_t *c, uint8_t *s) {
  (void)f, (void)c, (void)s;
  return call_indirect_common(IMP_CALL_INDIRECT, t);
}
static pair rt_execute_indirect(uint32_t t, uint64_t *f, uint8_t *c, uint8_t *s) {
  (void)f, (void)c, (void)s;
  return call_indirect_common(IMP_EXECUTE_INDIRECT, t);
}
static pair rt_execute_tail_indirect(uint32_t t, uint64_t *f, uint8_t *c, uint8_t *s) {
  (void)f, (void)c, (void)s;
  return call_indirect_common(IMP_EXECUTE_TAIL_INDIRECT, t);
}

const struct entry_record *runtime_lookup(uint32_t pc) {
  const uint32_t page = pc >> 12;
  /* The row count test comes first because page_offsets is NULL until a plugin's rows are
     published. */
  if (!g_rt.row_count || page < g_rt.first_page || page > g_rt.last_page) return 0;
  size_t lo = g_rt.page_offsets[page - g_rt.first_page], hi = g_rt.page_offsets[page - g_rt.first_page + 1];
  /* Bisects the half-open range [lo, hi) of one page; a page without rows has lo == hi and falls
     through to NULL. */
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (g_rt.row_pcs[mid] == pc) return &g_rt.records[mid];
    if (g_rt.row_pcs[mid] < pc) lo = mid + 1; else hi = mid;
  }
  return 0;
}

/* rec must point into g_rt.records, because its index there supplies the pc. */
int runtime_cache_record(uint64_t *cache, const struct entry_record *rec) {
  const uint32_t pc = g_rt.row_pcs[rec - g_rt.records];
  const int64_t offset = (int64_t)(rec->fast_entry - (uint64_t)(uintptr_t)cache);
  /* A slot keeps a signed 32-bit distance from the cache to the code, so farther entries cannot be
     cached. Zero is excluded because a zero low word marks a free slot. */
  if (offset == 0 || offset != (int32_t)offset) return 0;
  /* AArch64 code is 4-byte aligned, as is the cache, so bit 0 of the distance is free to flag a
     row owned by a different pc. */
  const uint32_t low = (uint32_t)offset | (rec->owner_pc != pc);
  /* For pc 0x12344 the shift gives 0x24, the exclusive or 0x12360, and the masked index 0xd8, so
     the bucket starts at word 0x1b0. */
  uint64_t *bucket = cache + 2 * (((pc ^ (pc >> 11)) >> 2) & 0x7ff);
  const int slot = (uint32_t)bucket[0] == 0 ? 0 : (uint32_t)bucket[1] == 0 ? 1 : -1;
  /* A full bucket is left as it is; nothing is evicted. */
  if (slot < 0) return 0;
  bucket[slot] = (uint64_t)pc << 32 | low;
  return 1;
}

static const struct entry_record *rt_find_entry(uint32_t pc) {
  g_rt.calls[IMP_FIND_ENTRY]++;
  const struct entry_record *rec = runtime_lookup(pc);
  /* Filling happens on successful lookups only, and cache_fills counts those that found a slot. */
  if (rec && g_rt.fill_cache) g_rt.cache_fills += (unsigned)runtime_cache_record(g_rt.fill_cache, rec);
  return rec;
}

/* The result falls short of row_count when buckets are full or code lies out of range. */
unsigned runtime_fill_cache(uint64_t *cache) {
  unsigned filled = 0;
  for (size_t i = 0; i < g_rt.row_count; ++i) filled += (unsigned)runtime_cache_record(cache, &g_rt.records[i]);
  return filled;
}

static const struct {
  const char *name;
  void *fn;
} kImports[] = {
    {"ko2vr_asm_read8", (void *)rt_read8},
    {"ko2vr_asm_read16", (void *)rt_read16},
    {"ko2vr_asm_read32", (void *)rt_read32},
    {"ko2vr_asm_read64", (void *)rt_read64},
    {"ko2vr_asm_write8", (void *)rt_write8},
    {"ko2vr_asm_write16", (void *)rt_write16},
    {"ko2vr_asm_write32", (void *)rt_write32},
    {"ko2vr_asm_write64", (void *)rt_write64},
    {"ko2vr_asm_ldm", (void *)rt_ldm},
    {"ko2vr_asm_stm", (void *)rt_stm},
    {"ko2vr_asm_exec_misc", (void *)rt_exec_misc},
    {"ko2vr_asm_exec_vfp", (void *)rt_exec_vfp},
    {"ko2vr_asm_call_external", (void *)rt_call_external},
    {"ko2vr_asm_call_indirect", (void *)rt_call_indirect},
    {"Ko2vrNativeGame::GeneratedWholeAot::ExecuteKo2vrWholeAotIndirect", (void *)rt_execute_indirect},
    {"Ko2vrNativeGame::GeneratedWholeAot::ExecuteKo2vrWholeAotTailIndirect", (void *)rt_execute_tail_indirect},
    {"ko2vr_afast_find_entry", (void *)rt_find_entry},
};

/* Compares whole names, so table order does not matter. An import missing from the table gives
   NULL, which the loader answers with a trap. */
void *runtime_resolve(const char *name) {
  for (size_t i = 0; i < sizeof kImports / sizeof kImports[0]; ++i)
    if (strcmp(kImports[i].name, name) == 0) return kImports[i].fn;
  return 0;
}

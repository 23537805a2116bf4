/* Checks a title plugin as the Switch runtime would meet it: the query
 * function, the descriptor, the dispatch rows and page index, then enters
 * every compiled function through ko2vr_afast_run_loop and
 * ko2vr_afast_call_one and reports the exit pairs. */
#include <stdio.h>
#include <string.h>

#include "runtime.h"

/* Validates a loaded plugin's descriptor and then drives its compiled code. Both runners call
   load_dispatch first: it checks the descriptor and tables, copies the dispatch rows into static
   arrays and publishes them in g_rt, where runtime_lookup searches them. One runner then enters
   each function through both entry points with a budget of 1, while the other starts at one pc and
   follows the exits. Exits come back as a pair whose x0 holds the exit code in its low byte and
   the next guest pc in its upper 32 bits. */
typedef const uint8_t *(*query_fn)(uint32_t version);
typedef pair (*call_one_fn)(uint64_t *frame, uint8_t *ctx, uint8_t *state, uint32_t pc,
                            const struct entry_record *rec);

/* Failures add up here and are not cleared; load_dispatch gives up on a nonzero count, and
   run_plugin_checks turns it into its result. */
static int g_bad;
/* Reports and counts but carries on, so code that relies on a checked condition must test g_bad
   before using it. */
#define EXPECT(cond, ...)          \
  do {                             \
    if (!(cond)) {                 \
      printf("FAIL plugin: ");     \
      printf(__VA_ARGS__);         \
      printf("\n");                \
      g_bad++;                     \
    }                              \
  } while (0)

/* The end is inclusive, so a range that stops exactly at base + span passes. The span counts bss,
   so zero-initialised tables qualify too. */
static int inside(const struct plugin *p, uint64_t address, uint64_t size) {
  const uint64_t b = (uint64_t)(uintptr_t)p->base;
  return address >= b && address + size <= b + p->span;
}

/* Static because g_rt keeps pointers to both arrays after load_dispatch returns, and because they
   take 4 MiB and 16 MiB, too much for a usual stack. */
static uint32_t g_pcs[1 << 20];
static struct entry_record g_records[1 << 20];

const uint8_t *load_dispatch(const struct plugin *p, size_t *functions) {
  query_fn query = (query_fn)plugin_export(p, "ko2vr_title_rust_aot_query");
  if (!query) {
    printf("FAIL plugin: no export ko2vr_title_rust_aot_query\n");
    return 0;
  }
  EXPECT(query(0) == 0, "query(0) is not null");
  EXPECT(query(2) == 0, "query(2) is not null");
  const uint8_t *d = query(1);
  /* All 160 bytes must lie in the image before any field is read. */
  if (!d || !inside(p, (uint64_t)(uintptr_t)d, 160)) {
    printf("FAIL plugin: query(1) gives no descriptor inside the image\n");
    return 0;
  }
  const uint64_t base = (uint64_t)(uintptr_t)p->base;
  EXPECT(U32(d, 0) == 1 && U32(d, 4) == 160 && U32(d, 8) == 2 && U32(d, 12) == 3, "descriptor header words");
  EXPECT((U32(d, 16) & ~3u) == 0, "descriptor flags 0x%x", U32(d, 16));
  EXPECT(U32(d, 20) == 12, "page shift %u", U32(d, 20));
  EXPECT(U64(d, 32) == base, "load base");
  const uint64_t rows = U64(d, 48), po_count = U64(d, 72);
  const uint32_t first = U32(d, 24), last = U32(d, 28);
  /* One offset per page plus a closing one: pages 5..7 need 7 - 5 + 2 = 4 offsets. */
  EXPECT(last >= first && po_count == (uint64_t)(last - first) + 2, "page bounds %u..%u with %llu offsets", first,
         last, (unsigned long long)po_count);
  /* An empty table must still point into the image, with room for one element. */
  EXPECT(inside(p, U64(d, 40), 4 * (rows ? rows : 1)), "entry points outside the image");
  EXPECT(inside(p, U64(d, 56), 12 * (rows ? rows : 1)), "dispatch rows outside the image");
  EXPECT(inside(p, U64(d, 64), 4 * po_count), "page offsets outside the image");
  EXPECT(U64(d, 80) >= base && U64(d, 80) < base + p->rx_end, "run loop outside the code");
  EXPECT(U64(d, 88) >= base && U64(d, 88) < base + p->rx_end, "call one outside the code");
  /* 0x8000 bytes are 2048 buckets of two 8-byte slots, the layout runtime_cache_record indexes. */
  EXPECT(inside(p, U64(d, 96), 0x8000) && U64(d, 96) % 4096 == 0, "fast entry cache");
  const int sampling = (U32(d, 16) & 2) != 0;
  for (unsigned off = 104; off < 160; off += 8)
    EXPECT(sampling || U64(d, off) == 0, "sampling word %u without sampling", off);
  /* The table addresses are dereferenced from here on, so any failure so far ends the load. */
  if (g_bad) return 0;

  const uint32_t *entry_points = (const uint32_t *)(uintptr_t)U64(d, 40);
  const uint8_t *row = (const uint8_t *)(uintptr_t)U64(d, 56);
  const uint32_t *po = (const uint32_t *)(uintptr_t)U64(d, 64);
  uint32_t *pcs = g_pcs;
  struct entry_record *records = g_records;
  if (rows > sizeof g_pcs / sizeof g_pcs[0]) {
    printf("FAIL plugin: %llu rows\n", (unsigned long long)rows);
    return 0;
  }
  *functions = 0;
  /* Each row is three 32-bit words: pc, owner pc and code offset from the base. The pcs must rise
     strictly, since runtime_lookup bisects them; a duplicate fails as well. */
  for (uint64_t i = 0; i < rows; ++i) {
    const uint32_t pc = U32(row, 12 * i), owner = U32(row, 12 * i + 4), offset = U32(row, 12 * i + 8);
    EXPECT(i == 0 || pc > pcs[i - 1], "rows not ascending at %llu", (unsigned long long)i);
    EXPECT(entry_points[i] == pc, "entry point %llu", (unsigned long long)i);
    EXPECT(offset < p->rx_end, "fast entry of 0x%08x outside the code", pc);
    pcs[i] = pc;
    records[i] = (struct entry_record){0, owner, base + offset};
    *functions += owner == pc || owner == (pc ^ 1);
  }
  EXPECT(po[0] == 0 && po[po_count - 1] == rows, "page offsets do not span the rows");
  /* Row 0x00012ffc must be listed under page 0x12. The i < rows bound keeps the reads inside pcs
     even when an offset is too large. */
  for (uint32_t pg = first; pg <= last && !g_bad; ++pg) {
    const uint32_t a = po[pg - first], b = po[pg - first + 1];
    EXPECT(a <= b, "page offsets descend at page 0x%x", pg);
    for (uint32_t i = a; i < b && i < rows; ++i) EXPECT(pcs[i] >> 12 == pg, "row 0x%08x listed under page 0x%x", pcs[i], pg);
  }
  if (g_bad) return 0;
  /* Published only after every check has passed; runtime_reset keeps these fields, so the callers
     may reset afterwards. */
  g_rt.records = records, g_rt.row_pcs = pcs, g_rt.row_count = rows, g_rt.page_offsets = po;
  g_rt.first_page = first, g_rt.last_page = last;
  return d;
}

/* Code 4: a guest access the runtime's (empty) memory refuses, with its address. */
static int continues(pair r) {
  const uint32_t code = (uint32_t)(r.x0 & 0xff);
  return code <= 5; /* 2: an SVC the body reached, 4: a guest memory fault */
}

int run_plugin_checks(const struct plugin *p) {
  size_t functions = 0;
  const uint8_t *d = load_dispatch(p, &functions);
  if (!d) return 1;
  const uint64_t rows = g_rt.row_count;
  const uint32_t *pcs = g_pcs;
  const struct entry_record *records = g_records;
  const run_loop_fn run_loop = (run_loop_fn)(uintptr_t)U64(d, 80);
  const call_one_fn call_one = (call_one_fn)(uintptr_t)U64(d, 88);
  /* Taken from the resolver, so the checks call the same function the plugin's import binds to. */
  const struct entry_record *(*find_entry)(uint32_t) = runtime_resolve("ko2vr_afast_find_entry");
  size_t entered = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    const uint32_t pc = pcs[i], owner = records[i].owner_pc;
    const struct entry_record *rec = find_entry(pc);
    EXPECT(rec == &records[i], "find_entry(0x%08x)", pc);
    /* Probes the gap after a row: for pc 0x1000, a lookup of 0x1002 must fail unless the next row
       is 0x1002 itself. */
    EXPECT(find_entry(pc + 2) == 0 || (i + 1 < rows && pcs[i + 1] == pc + 2), "find_entry(0x%08x) found a record", pc + 2);
    /* An owner equal to pc, or differing only in bit 0, marks a function's own entry. Other rows
       get the lookup checks but are not entered. */
    if (owner != pc && owner != (pc ^ 1)) continue;
    /* One block at most: every entry ends with a continue, budget, fault (no
     * guest memory here) or runtime exit. */
    runtime_reset();
    /* The reset zeroed the state, so the link register must be set again for a guest return to be
       recognisable. */
    U32(g_rt.state, ST_LR) = SENTINEL_LR;
    U32(g_rt.ctx, CTX_BUDGET) = 1;
    pair r = run_loop(g_rt.frame, g_rt.ctx, g_rt.state, pc, SENTINEL_LR, rec);
    EXPECT(continues(r), "run loop at 0x%08x: x0 = 0x%016llx", pc, (unsigned long long)r.x0);
    /* The budget is unsigned, so counting below zero would show as 0xFFFFFFFF and fail here too. */
    EXPECT(U32(g_rt.ctx, CTX_BUDGET) <= 1, "run loop at 0x%08x raised the budget", pc);
    /* A second reset lets call_one start from fresh records, not from what the run loop left. */
    runtime_reset();
    U32(g_rt.state, ST_LR) = SENTINEL_LR;
    U32(g_rt.ctx, CTX_BUDGET) = 1;
    r = call_one(g_rt.frame, g_rt.ctx, g_rt.state, pc, rec);
    EXPECT(continues(r), "call one at 0x%08x: x0 = 0x%016llx", pc, (unsigned long long)r.x0);
    entered++;
  }
  printf("plugin rows %llu functions %zu entered %zu imports %u unknown %u\n", (unsigned long long)rows, functions,
         entered, p->imports, p->unknown);
  return g_bad ? 1 : 0;
}

/* The runtime's exit-pair loop: enters compiled code through the run loop and
 * answers its exits until guest code returns to the sentinel link register,
 * faults, asks for the runtime's interpreter (code 5) or reaches an address
 * without compiled code. Budget exits refill the budget; supervisor calls are
 * counted and resumed at the pc they carry. One line per exit. */
int run_exit_loop(const struct plugin *p, uint32_t pc, uint32_t budget, int use_cache) {
  size_t functions = 0;
  const uint8_t *d = load_dispatch(p, &functions);
  if (!d) return 1;
  const run_loop_fn run_loop = (run_loop_fn)(uintptr_t)U64(d, 80);
  runtime_reset();
  if (use_cache) printf("cached %u rows\n", runtime_fill_cache((uint64_t *)(uintptr_t)U64(d, 96)));
  U32(g_rt.state, ST_LR) = SENTINEL_LR;
  U32(g_rt.ctx, CTX_BUDGET) = budget;
  for (int exits = 0; exits < 64; ++exits) {
    /* Looks up directly and not through the import, so the printed lookup count covers only the
       plugin's own calls. */
    const struct entry_record *rec = runtime_lookup(pc);
    if (!rec) {
      printf("no code at 0x%08x (plugin lookups %u)\n", pc, g_rt.calls[IMP_FIND_ENTRY]);
      return 0;
    }
    const pair r = run_loop(g_rt.frame, g_rt.ctx, g_rt.state, pc, SENTINEL_LR, rec);
    const uint32_t code = (uint32_t)(r.x0 & 0xff), next = (uint32_t)(r.x0 >> 32);
    switch (code) {
      case 0:
      case 1:
        if (next == SENTINEL_LR) {
          printf("returned (plugin lookups %u)\n", g_rt.calls[IMP_FIND_ENTRY]);
          return 0;
        }
        if (U32(g_rt.ctx, CTX_BUDGET) == 0) {
          printf("budget used up before 0x%08x\n", next);
          /* A starting budget of 0 cannot serve as a refill, so the maximum replaces it. */
          U32(g_rt.ctx, CTX_BUDGET) = budget ? budget : 0xFFFFFFFFu;
        } else {
          printf("left compiled code for 0x%08x (x1 0x%llx)\n", next, (unsigned long long)r.x1);
        }
        pc = next;
        break;
      case 2:
        printf("svc 0x%llx, resume at 0x%08x\n", (unsigned long long)r.x1, next);
        pc = next;
        break;
      case 3:
        printf("budget exit at 0x%08x (counter %llu)\n", next,
               (unsigned long long)U64(g_rt.counters, CNT_BUDGET_EXITS));
        /* The refill is the maximum and not the caller's budget, so a small budget does not stop
           the run again every few blocks. */
        U32(g_rt.ctx, CTX_BUDGET) = 0xFFFFFFFFu;
        pc = next;
        break;
      case 4:
        printf("fault at 0x%08x detail 0x%llx (counter %llu)\n", next, (unsigned long long)r.x1,
               (unsigned long long)U64(g_rt.counters, CNT_FAULT_EXITS));
        return 0;
      case 5:
        printf("through the runtime at 0x%08x\n", next);
        return 0;
      default:
        printf("FAIL exit code %u at 0x%08x\n", code, next);
        return 1;
    }
  }
  printf("FAIL no end after 64 exits\n");
  return 1;
}

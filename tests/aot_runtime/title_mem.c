/* Guest memory of a title as the console's loader lays it out from the
 * ExHeader: text, read-only data and data at their addresses (from code.bin,
 * page after page), BSS zeroed after the data, and the stack ending at
 * 0x10000000. Every field is checked before anything is mapped, so a damaged
 * ExHeader ends in a message instead of a mapping outside its segment. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime.h"
#include "sha256.h"
#include "title.h"

#define PAGE 0x1000u
#define MAX_CODE (128u << 20)
#define MAX_STACK (16u << 20)

/* ExHeader system control info (little-endian words). */
#define EXH_TEXT_ADDRESS 0x10
#define EXH_TEXT_PAGES 0x14
#define EXH_TEXT_SIZE 0x18
#define EXH_STACK_SIZE 0x1c
#define EXH_RO_ADDRESS 0x20
#define EXH_RO_PAGES 0x24
#define EXH_RO_SIZE 0x28
#define EXH_DATA_ADDRESS 0x30
#define EXH_DATA_PAGES 0x34
#define EXH_DATA_SIZE 0x38
#define EXH_BSS_SIZE 0x3c
#define EXH_MIN_SIZE 0x40

static int failed(const char *game_dir, const char *what) {
  fprintf(stderr, "title %s: %s\n", game_dir, what);
  return -1;
}

/* The whole file, at most limit bytes (a longer file is refused). */
static uint8_t *read_file(const char *dir, const char *name, size_t limit, size_t *size) {
  char path[4096];
  if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, name) >= sizeof path) return 0;
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  /* One byte beyond the limit is requested so that an oversized file shows itself: a read of limit
     + 1 bytes means refusal, while exactly limit bytes still passes. The caller owns the returned
     buffer. */
  uint8_t *buf = malloc(limit + 1);
  *size = buf ? fread(buf, 1, limit + 1, f) : 0;
  fclose(f);
  if (buf && *size > limit) {
    free(buf);
    return 0;
  }
  return buf;
}

/* Bytes promote to int, so the top one is cast before its shift; a value from 0x80 up would
   otherwise overflow the signed type. */
static uint32_t word(const uint8_t *p, unsigned off) { return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | (uint32_t)p[off + 3] << 24; }

/* Rounds up: 0 bytes give 0 pages, 0x1000 give 1 and 0x1001 give 2. The 64-bit argument keeps a
   sum of two header words from wrapping. */
static uint32_t pages_of(uint64_t bytes) { return (uint32_t)((bytes + PAGE - 1) / PAGE); }

/* Segments must be added in ascending address order, since only the last one is compared for
   overlap. Zero pages succeed without taking a slot, so later indices shift down. */
static int add_segment(struct title_memory *m, const char *name, uint32_t address, uint32_t pages, int writable) {
  if (!pages) return 0;
  /* Computed in 64 bits so that a huge page count cannot wrap to a small end; once this check
     passes, pages * PAGE fits the 32-bit size. */
  const uint64_t end = (uint64_t)address + (uint64_t)pages * PAGE;
  if (address % PAGE || end > TITLE_STACK_END) return -1;
  if (m->count && address < m->seg[m->count - 1].address + m->seg[m->count - 1].size) return -1;
  uint8_t *host = aligned_alloc(PAGE, (size_t)pages * PAGE);
  if (!host) return -1;
  /* aligned_alloc leaves its memory indeterminate; this clearing supplies the zeroed BSS and
     stack. */
  memset(host, 0, (size_t)pages * PAGE);
  m->seg[m->count++] = (struct title_segment){name, address, pages * PAGE, writable, host};
  return 0;
}

int title_map(struct title_memory *m, const char *game_dir) {
  memset(m, 0, sizeof *m);
  size_t code_size = 0, exh_size = 0;
  uint8_t *code = read_file(game_dir, "code.bin", MAX_CODE, &code_size);
  if (!code) return failed(game_dir, "cannot read code.bin (missing, or over 128 MiB)");
  uint8_t *exh = read_file(game_dir, "exheader.bin", 0x800, &exh_size);
  if (!exh || exh_size < EXH_MIN_SIZE) return failed(game_dir, "cannot read exheader.bin (missing, or not an ExHeader)");
  const uint32_t text = word(exh, EXH_TEXT_ADDRESS), text_pages = word(exh, EXH_TEXT_PAGES);
  const uint32_t ro = word(exh, EXH_RO_ADDRESS), ro_pages = word(exh, EXH_RO_PAGES);
  const uint32_t data = word(exh, EXH_DATA_ADDRESS), data_pages = word(exh, EXH_DATA_PAGES);
  const uint32_t data_size = word(exh, EXH_DATA_SIZE), bss = word(exh, EXH_BSS_SIZE);
  const uint32_t stack = word(exh, EXH_STACK_SIZE);
  const uint64_t image = ((uint64_t)text_pages + ro_pages + data_pages) * PAGE;
  /* Text may not be empty: the copy below and title_executable both take seg[0] to be the text
     segment. */
  if (!text_pages || word(exh, EXH_TEXT_SIZE) > (uint64_t)text_pages * PAGE ||
      word(exh, EXH_RO_SIZE) > (uint64_t)ro_pages * PAGE || data_size > (uint64_t)data_pages * PAGE)
    return failed(game_dir, "exheader.bin: a segment size exceeds its page count");
  /* Bounds all three copies below, which read whole pages for text and read-only data. */
  if (image > code_size) return failed(game_dir, "code.bin is shorter than the segments of exheader.bin");
  if (!stack || stack > MAX_STACK) return failed(game_dir, "exheader.bin: stack size 0 or over 16 MiB");
  /* BSS begins right after the data bytes and may fit in the last data page's slack. With
     data_size 0x1800, bss 0x1000 and 2 data pages, the sum 0x2800 needs 3 pages, so 3 are mapped;
     with bss 0x800 the 2 suffice. */
  const uint32_t rw_pages = pages_of((uint64_t)data_size + bss) > data_pages ? pages_of((uint64_t)data_size + bss) : data_pages;
  if (add_segment(m, "text", text, text_pages, 0) || add_segment(m, "rodata", ro, ro_pages, 0) ||
      add_segment(m, "data", data, rw_pages, 1) ||
      add_segment(m, "stack", TITLE_STACK_END - pages_of(stack) * PAGE, pages_of(stack), 1))
    return failed(game_dir, "exheader.bin: segments unaligned, overlapping or past the stack");
  memcpy(m->seg[0].host, code, (size_t)text_pages * PAGE);
  /* Without read-only pages no such segment was added, and data sits at index 1 instead of 2. */
  unsigned s = 1;
  if (ro_pages) memcpy(m->seg[s++].host, code + (size_t)text_pages * PAGE, (size_t)ro_pages * PAGE);
  if (rw_pages) memcpy(m->seg[s].host, code + ((size_t)text_pages + ro_pages) * PAGE, data_size); /* BSS stays 0 */
  /* Runs only after every check and copy has succeeded. The host buffers stay allocated because
     title_digest reads them directly. */
  for (unsigned i = 0; i < m->count; ++i)
    for (uint32_t off = 0; off < m->seg[i].size; off += PAGE)
      runtime_map_host_page(m->seg[i].address + off, m->seg[i].host + off, m->seg[i].writable);
  m->entry = text;
  free(code);
  free(exh);
  return 0;
}

/* Comparing the offset with the size avoids forming an end address; the first test keeps the
   subtraction from wrapping. */
int title_executable(const struct title_memory *m, uint32_t pc) {
  return pc >= m->seg[0].address && pc - m->seg[0].address < m->seg[0].size;
}

/* Hashes contents only, stack included, without names, addresses or sizes, so runs of one title
   with and without the plugin can be compared. */
void title_digest(const struct title_memory *m, char hex[65]) {
  struct sha256 h;
  sha256_init(&h);
  for (unsigned i = 0; i < m->count; ++i)
    if (m->seg[i].writable) sha256_update(&h, m->seg[i].host, m->seg[i].size);
  uint8_t d[32];
  sha256_final(&h, d);
  /* Each call also writes a terminator that the next pair overwrites; the last lands in hex[64]. */
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
}

int title_dump(uint32_t addr, uint32_t len, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "dump: cannot write %s\n", path);
    return -1;
  }
  int ok = 1;
  for (uint32_t i = 0; i < len && ok; ++i) {
    uint64_t v;
    ok = runtime_read(addr + i, 1, &v) && fputc((int)v, f) != EOF;
    if (!ok) fprintf(stderr, "dump: guest address 0x%08x is not mapped\n", addr + i);
  }
  /* fclose comes first so that the file is closed even after a failed read, and an error in
     flushing buffered bytes still counts as failure. */
  return fclose(f) == 0 && ok ? 0 : -1;
}

static int mem_read(void *ctx, uint32_t addr, unsigned size, uint32_t *value) {
  (void)ctx;
  uint64_t v;
  if (!runtime_read(addr, size, &v)) return -1;
  *value = (uint32_t)v;
  return 0;
}

/* Interpreted stores move the write generation as compiled ones do, so the
 * exclusive monitor sees them whichever side stored. */
static int mem_write(void *ctx, uint32_t addr, unsigned size, uint32_t value) {
  (void)ctx;
  /* A refused store returns before the generation moves, so it leaves no trace for the monitor. */
  if (!runtime_write(addr, size, value)) return -1;
  U64(g_rt.mem, MEM_GENERATION) += 1;
  return 0;
}

static uint64_t mem_write_stamp(void *ctx) {
  (void)ctx;
  return U64(g_rt.mem, MEM_GENERATION) - U64(g_rt.mem, MEM_STAMP_BASE);
}

/* The context is null because the callbacks reach guest memory through the global runtime state. */
const struct arm_mem title_arm_mem = {0, mem_read, mem_write, mem_write_stamp};

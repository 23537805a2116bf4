/* Test loader for the title plugin, built static for AArch64 and run under
 * qemu-aarch64. It maps the PT_LOAD segments at one base, binds the imports it
 * knows (any other import fails the load with its name), applies .rela.dyn and
 * .rela.plt, asks the query function for the descriptor, checks the tables the
 * descriptor leads to, and enters every dispatch row's pc through
 * ko2vr_afast_run_loop and ko2vr_afast_call_one with its own entry record.
 * One line per fact on stdout; the first broken fact ends the run with 1. */
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

typedef struct { uint64_t x0, x1; } Pair;
typedef struct { uint32_t unused, owner_pc; uint64_t host; } EntryRecord;

static unsigned char *base;
static const uint32_t *rows;      /* pc, owner word, fast entry offset */
static const uint32_t *page_offsets;
static uint64_t row_count, first_page, last_page;
static EntryRecord record;
static unsigned long external_calls;

#define CHECK(cond, ...)                \
  do {                                  \
    if (!(cond)) {                      \
      printf("FAIL " __VA_ARGS__);      \
      printf("\n");                     \
      exit(1);                          \
    }                                   \
  } while (0)

/* The runtime's lookup, from the page index and the rows. */
static const EntryRecord *find_entry(uint32_t pc) {
  uint64_t page = pc >> 12;
  if (row_count == 0 || page < first_page || page > last_page) return 0;
  for (uint32_t i = page_offsets[page - first_page]; i < page_offsets[page - first_page + 1]; ++i) {
    if (rows[3 * i] != pc) continue;
    record.owner_pc = rows[3 * i + 1];
    record.host = (uint64_t)base + rows[3 * i + 2];
    return &record;
  }
  return 0;
}

static Pair call_external(void *ctx, uint32_t pc, void *frame, void *state) {
  (void)ctx, (void)frame, (void)state;
  ++external_calls;
  Pair p = {(uint64_t)pc << 32 | 5, 0};
  return p;
}

static void *import_address(const char *name) {
  if (strcmp(name, "ko2vr_afast_find_entry") == 0) return (void *)find_entry;
  if (strcmp(name, "ko2vr_asm_call_external") == 0) return (void *)call_external;
  printf("FAIL unknown import %s\n", name);
  exit(1);
}

static uint32_t u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint64_t u64(const unsigned char *p) { return u32(p) | (uint64_t)u32(p + 4) << 32; }

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 2;
  static unsigned char file[1 << 24];
  size_t size = fread(file, 1, sizeof file, f);
  fclose(f);
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
  const Elf64_Phdr *ph = (const Elf64_Phdr *)(file + eh->e_phoff);
  uint64_t span = 0;
  for (int i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr + ph[i].p_memsz > span) span = ph[i].p_vaddr + ph[i].p_memsz;
  base = mmap(0, span, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return 2;
  const Elf64_Dyn *dyn = 0;
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_offset + ph[i].p_filesz > size) return 2;
    if (ph[i].p_type == PT_LOAD) memcpy(base + ph[i].p_vaddr, file + ph[i].p_offset, ph[i].p_filesz);
    if (ph[i].p_type == PT_DYNAMIC) dyn = (const Elf64_Dyn *)(base + ph[i].p_vaddr);
  }
  if (!dyn) return 2;
  uint64_t strtab = 0, symtab = 0, rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_STRTAB: strtab = dyn->d_un.d_val; break;
      case DT_SYMTAB: symtab = dyn->d_un.d_val; break;
      case DT_RELA: rela = dyn->d_un.d_val; break;
      case DT_RELASZ: relasz = dyn->d_un.d_val; break;
      case DT_JMPREL: jmprel = dyn->d_un.d_val; break;
      case DT_PLTRELSZ: pltrelsz = dyn->d_un.d_val; break;
    }
  }
  const Elf64_Sym *syms = (const Elf64_Sym *)(base + symtab);
  const char *strs = (const char *)(base + strtab);
  const size_t nsyms = (strtab - symtab) / sizeof(Elf64_Sym);
  const struct { uint64_t at, size; } tables[2] = {{rela, relasz}, {jmprel, pltrelsz}};
  for (int t = 0; t < 2; ++t) {
    const Elf64_Rela *r = (const Elf64_Rela *)(base + tables[t].at);
    for (size_t i = 0; i < tables[t].size / sizeof *r; ++i) {
      uint64_t *slot = (uint64_t *)(base + r[i].r_offset);
      const uint32_t sym = ELF64_R_SYM(r[i].r_info);
      switch (ELF64_R_TYPE(r[i].r_info)) {
        case R_AARCH64_RELATIVE: *slot = (uint64_t)base + r[i].r_addend; break;
        case R_AARCH64_ABS64:
        case R_AARCH64_JUMP_SLOT:
          CHECK(sym < nsyms, "symbol index %u", sym);
          *slot = (uint64_t)import_address(strs + syms[sym].st_name) + r[i].r_addend;
          break;
        default: CHECK(0, "relocation type %u", (unsigned)ELF64_R_TYPE(r[i].r_info));
      }
    }
  }
  __builtin___clear_cache((char *)base, (char *)base + span);

  const unsigned char *(*query)(uint32_t) = 0;
  for (size_t i = 1; i < nsyms; ++i)
    if (syms[i].st_shndx != SHN_UNDEF && strcmp(strs + syms[i].st_name, "ko2vr_title_rust_aot_query") == 0)
      query = (const unsigned char *(*)(uint32_t))(base + syms[i].st_value);
  CHECK(query, "no query function");
  CHECK(query(0) == 0 && query(2) == 0 && query(0xFFFFFFFF) == 0, "query of another version");
  const unsigned char *d = query(1);
  CHECK(d, "query(1) is null");
  printf("descriptor %u %u %u %u flags=%u shift=%u\n", u32(d), u32(d + 4), u32(d + 8), u32(d + 12), u32(d + 16),
         u32(d + 20));
  first_page = u32(d + 24);
  last_page = u32(d + 28);
  CHECK(u64(d + 32) == (uint64_t)base, "load base word");
  const uint32_t *entry_points = (const uint32_t *)u64(d + 40);
  row_count = u64(d + 48);
  rows = (const uint32_t *)u64(d + 56);
  page_offsets = (const uint32_t *)u64(d + 64);
  const uint64_t page_offset_count = u64(d + 72);
  Pair (*run_loop)(uint64_t *, void *, void *, uint32_t, uint32_t, const EntryRecord *) =
      (Pair(*)(uint64_t *, void *, void *, uint32_t, uint32_t, const EntryRecord *))u64(d + 80);
  Pair (*call_one)(uint64_t *, void *, void *, uint32_t, const EntryRecord *) =
      (Pair(*)(uint64_t *, void *, void *, uint32_t, const EntryRecord *))u64(d + 88);
  const unsigned char *cache = (const unsigned char *)u64(d + 96);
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
  unsigned char *mem = calloc(1, 0x8058 + 0x100);
  uint64_t *page_table = calloc(1u << 20, 8);
  CHECK(mem && page_table, "out of memory");
  memcpy(mem + 0x50, &page_table, 8);
  uint64_t mem_address = (uint64_t)mem, counter_address = (uint64_t)counters;
  memcpy(context, &mem_address, 8);
  memcpy(context + 0x10, &counter_address, 8);
  uint64_t frame = (uint64_t)vfp;
  unsigned long entered = 0;
  for (uint64_t i = 0; i < row_count; ++i) {
    const uint32_t pc = rows[3 * i];
    const uint32_t budget = 0xFFFFFFFF;
    memcpy(context + 0x4c, &budget, 4);
    const EntryRecord *rec = find_entry(pc);
    CHECK(rec, "no entry record for 0x%08x", pc);
    Pair r = run_loop(&frame, context, state, pc, 0xFFFFFFFF, rec);
    CHECK(r.x0 == ((uint64_t)pc << 32 | 5) && r.x1 == 0, "run loop at 0x%08x gave %016llx %016llx", pc,
          (unsigned long long)r.x0, (unsigned long long)r.x1);
    rec = find_entry(pc);
    r = call_one(&frame, context, state, pc, rec);
    CHECK(r.x0 == ((uint64_t)pc << 32 | 5) && r.x1 == 0, "call one at 0x%08x gave %016llx %016llx", pc,
          (unsigned long long)r.x0, (unsigned long long)r.x1);
    uint32_t after;
    memcpy(&after, context + 0x4c, 4);
    CHECK(after == budget, "budget copy changed at 0x%08x", pc);
    ++entered;
  }
  printf("entered %lu exit 5 at own pc\n", entered);
  printf("external calls %lu\n", external_calls);
  return 0;
}

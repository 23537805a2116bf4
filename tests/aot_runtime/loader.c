/* The plugin loader: copies both PT_LOAD segments into one mapping, applies
 * RELATIVE, ABS64 and JUMP_SLOT records, binds imports by name and hands every
 * unknown name a small trap thunk that prints the name and exits, so a missing
 * runtime entry point shows up as its name instead of a crash. */
#include "loader.h"

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define MAX_FILE (256u << 20)
/* The thunk mapping has a fixed size: 256 thunks of 32 bytes each, 8192 bytes in all. */
#define MAX_TRAPS 256

/* Entered from a thunk in place of the import, with X0 already overwritten by the name, so the
   caller's first argument is lost. It must not return; _exit ends the process without running
   atexit handlers, hence the explicit flush. */
static void trap_report(const char *name) {
  fprintf(stderr, "trap: call of unknown import %s\n", name);
  fflush(stderr);
  _exit(86);
}

/* One thunk: LDR X0, #16; LDR X16, #20; BR X16; NOP; .quad name; .quad trap. */
struct trap_thunk {
  /* The field order is part of the code: the literal loads are relative to their own address. The
     load at offset 0 plus 16 reaches name, the one at offset 4 plus 20 reaches target at 24. */
  uint32_t words[4];
  uint64_t name;
  uint64_t target;
};
/* Shared by every plugin loaded in the process; slots are handed out in order and not given back. */
static struct trap_thunk *g_traps;
static unsigned g_trap_count;

static void *trap_for(const char *name) {
  if (!g_traps) {
    g_traps = mmap(0, MAX_TRAPS * sizeof *g_traps, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (g_traps == MAP_FAILED) return 0;
  }
  if (g_trap_count == MAX_TRAPS) return 0;
  struct trap_thunk *t = &g_traps[g_trap_count++];
  t->words[0] = 0x58000080u; /* LDR X0, #16 */
  t->words[1] = 0x580000B0u; /* LDR X16, #20 */
  t->words[2] = 0xD61F0200u; /* BR X16 */
  t->words[3] = 0xD503201Fu; /* NOP */
  /* The thunk keeps its own copy of the name, so the message does not depend on the plugin's
     string table. */
  t->name = (uint64_t)(uintptr_t)strdup(name);
  t->target = (uint64_t)(uintptr_t)trap_report;
  /* The instructions were written as data; without this the core could fetch stale bytes at that
     address. */
  __builtin___clear_cache((char *)t, (char *)(t + 1));
  return t;
}

/* Reads at most MAX_FILE bytes, so a longer file arrives cut off. If the file cannot be opened,
   size is left as the caller set it. The caller frees the buffer. */
static uint8_t *read_whole(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t *buf = malloc(MAX_FILE);
  *size = buf ? fread(buf, 1, MAX_FILE, f) : 0;
  fclose(f);
  return buf;
}

static int fail(const char *what) {
  fprintf(stderr, "load: %s\n", what);
  return -1;
}

int plugin_load(struct plugin *p, const char *path, import_resolver resolve) {
  return plugin_load_at(p, path, resolve, 0);
}

/* Returns 0 on success and -1 on failure. A null at lets the kernel choose the address; otherwise
   the image has to land exactly there. */
int plugin_load_at(struct plugin *p, const char *path, import_resolver resolve, void *at) {
  memset(p, 0, sizeof *p);
  size_t size = 0;
  uint8_t *file = read_whole(path, &size);
  if (!file || size < sizeof(Elf64_Ehdr)) return fail("cannot read the file");
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_type != ET_DYN || eh->e_machine != EM_AARCH64)
    return fail("not an AArch64 ET_DYN file");
  if (eh->e_phoff + (uint64_t)eh->e_phnum * sizeof(Elf64_Phdr) > size) return fail("program headers outside the file");
  const Elf64_Phdr *ph = (const Elf64_Phdr *)(file + eh->e_phoff);
  /* span becomes the highest segment end, counted from virtual address 0, so base plus any p_vaddr
     is the segment's place in memory. */
  uint64_t span = 0, dyn_at = 0;
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD) {
      if (ph[i].p_offset + ph[i].p_filesz > size || ph[i].p_filesz > ph[i].p_memsz) return fail("segment outside the file");
      if (ph[i].p_vaddr + ph[i].p_memsz > span) span = ph[i].p_vaddr + ph[i].p_memsz;
      /* Everything from the image start to this end later loses write access, so writable data
         must lie on pages above it. */
      if (ph[i].p_flags & PF_X) p->rx_end = ph[i].p_vaddr + ph[i].p_memsz;
    }
    if (ph[i].p_type == PT_DYNAMIC) dyn_at = ph[i].p_vaddr;
  }
  if (!span || !dyn_at || dyn_at >= span) return fail("no loadable segments or no dynamic segment");
  /* Rounds up to whole 4 KiB pages: 0x1234 becomes 0x2000. */
  span = (span + 0xfff) & ~(uint64_t)0xfff;
  uint8_t *base = mmap(at, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED_NOREPLACE : 0),
                       -1, 0);
  /* Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
     elsewhere, hence the comparison with at. */
  if (base == MAP_FAILED || (at && base != at)) return fail("mmap");
  for (int i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD) memcpy(base + ph[i].p_vaddr, file + ph[i].p_offset, ph[i].p_filesz);
  /* From here on only the mapped image may be read; eh and ph point into the freed buffer. */
  free(file);

  uint64_t strtab = 0, symtab = 0, rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0, strsz = 0;
  for (const Elf64_Dyn *d = (const Elf64_Dyn *)(base + dyn_at); (uint8_t *)(d + 1) <= base + span && d->d_tag != DT_NULL;
       ++d) {
    switch (d->d_tag) {
      case DT_STRTAB: strtab = d->d_un.d_val; break;
      case DT_STRSZ: strsz = d->d_un.d_val; break;
      case DT_SYMTAB: symtab = d->d_un.d_val; break;
      case DT_RELA: rela = d->d_un.d_val; break;
      case DT_RELASZ: relasz = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = d->d_un.d_val; break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      case DT_HASH: case DT_GNU_HASH: case DT_NEEDED: return fail("unexpected hash table or DT_NEEDED");
    }
  }
  if (!symtab || strtab <= symtab || strtab + strsz > span) return fail("bad .dynsym/.dynstr");
  p->base = base;
  p->span = span;
  p->syms = base + symtab;
  p->strs = (const char *)(base + strtab);
  /* No symbol count is stored, so it comes from the gap between the tables, which requires .dynstr
     to follow .dynsym directly. At 24 bytes a symbol, a gap of 0x78 gives 5. */
  p->nsyms = (strtab - symtab) / sizeof(Elf64_Sym);
  const Elf64_Sym *syms = p->syms;

  /* Each imported name resolved once (its address is shared by ABS64 and JUMP_SLOT records). */
  void **bound = calloc(p->nsyms, sizeof *bound);
  /* A table absent from the dynamic segment keeps offset and size 0, and its loop runs zero times. */
  const struct { uint64_t at, size; } tables[2] = {{rela, relasz}, {jmprel, pltrelsz}};
  for (int t = 0; t < 2; ++t) {
    if (tables[t].at + tables[t].size > span) return fail("relocations outside the image");
    const Elf64_Rela *r = (const Elf64_Rela *)(base + tables[t].at);
    for (size_t i = 0; i < tables[t].size / sizeof *r; ++i) {
      if (r[i].r_offset + 8 > span) return fail("relocation target outside the image");
      uint64_t *slot = (uint64_t *)(base + r[i].r_offset);
      const uint32_t type = ELF64_R_TYPE(r[i].r_info), sym = ELF64_R_SYM(r[i].r_info);
      if (type == R_AARCH64_RELATIVE) {
        *slot = (uint64_t)(uintptr_t)base + r[i].r_addend;
        continue;
      }
      if (type != R_AARCH64_ABS64 && type != R_AARCH64_JUMP_SLOT) {
        fprintf(stderr, "load: relocation type %u\n", type);
        return -1;
      }
      if (sym == 0 || sym >= p->nsyms || syms[sym].st_name >= strsz) return fail("relocation symbol out of range");
      if (!bound[sym]) {
        const char *name = p->strs + syms[sym].st_name;
        /* A symbol the plugin defines itself binds to its own address without asking the resolver. */
        if (syms[sym].st_shndx != SHN_UNDEF) {
          bound[sym] = base + syms[sym].st_value;
        } else {
          bound[sym] = resolve(name);
          /* Counts distinct symbols, not records, and includes those that end up with a trap. */
          p->imports++;
          if (!bound[sym]) {
            bound[sym] = trap_for(name);
            p->unknown++;
            if (!bound[sym]) return fail("too many unknown imports");
          }
        }
      }
      *slot = (uint64_t)(uintptr_t)bound[sym] + r[i].r_addend;
    }
  }
  free(bound);
  /* Has to follow the relocations, since slots in these pages could no longer be written
     afterwards. */
  if (mprotect(base, (p->rx_end + 0xfff) & ~(size_t)0xfff, PROT_READ | PROT_EXEC) != 0) return fail("mprotect");
  __builtin___clear_cache((char *)base, (char *)base + p->rx_end);
  return 0;
}

/* Linear search that skips the reserved symbol 0 and undefined entries, so an import's name is not
   found here. Returns 0 when nothing matches. */
void *plugin_export(const struct plugin *p, const char *name) {
  const Elf64_Sym *syms = p->syms;
  for (size_t i = 1; i < p->nsyms; ++i)
    if (syms[i].st_shndx != SHN_UNDEF && strcmp(p->strs + syms[i].st_name, name) == 0)
      return p->base + syms[i].st_value;
  return 0;
}

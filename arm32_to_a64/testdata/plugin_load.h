/* Test support for AArch64 programs built static and run under qemu-aarch64:
 * loads a linked title plugin the way the runtime does. It maps the PT_LOAD
 * segments at one base, walks .dynsym through DT_SYMTAB..DT_STRTAB (the file
 * has no hash table), binds every import through the caller's lookup, and
 * applies .rela.dyn and .rela.plt. Any failure prints "FAIL ..." and exits 1. */
#ifndef KO2VR_PLUGIN_LOAD_H
#define KO2VR_PLUGIN_LOAD_H

#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* plugin_load sizes and maps one region, copies the segments into it, reads the dynamic table from
   that copy and patches the relocation slots, after which plugin_export can look up addresses in
   the result. The returned Plugin holds pointers into the mapping only, and nothing here unmaps
   it, so exports stay usable until the process ends. CHECK exits on failure, so a caller never
   receives a half-loaded plugin. */
typedef struct { uint64_t x0, x1; } Pair;
typedef struct { uint32_t unused, owner_pc; uint64_t host; } EntryRecord;

/* The format must be a string literal, because it is pasted onto "FAIL ". The do/while wrapper
   makes the macro one statement. */
#define CHECK(cond, ...)           \
  do {                             \
    if (!(cond)) {                 \
      printf("FAIL " __VA_ARGS__); \
      printf("\n");                \
      exit(1);                     \
    }                              \
  } while (0)

typedef struct {
  unsigned char *base;
  const Elf64_Sym *syms;
  const char *strs;
  size_t nsyms;
} Plugin;

static Plugin plugin_load(const char *path, void *(*import_address)(const char *name)) {
  Plugin p;
  FILE *f = fopen(path, "rb");
  CHECK(f, "open %s", path);
  /* Static because 16 MiB is too much for a usual stack. A longer file is cut here, and a segment
     reaching past the cut fails the check below. */
  static unsigned char file[1 << 24];
  size_t size = fread(file, 1, sizeof file, f);
  fclose(f);
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
  const Elf64_Phdr *ph = (const Elf64_Phdr *)(file + eh->e_phoff);
  uint64_t span = 0;
  for (int i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr + ph[i].p_memsz > span) span = ph[i].p_vaddr + ph[i].p_memsz;
  /* Anonymous pages start as zero, so the bytes between p_filesz and p_memsz need no clearing.
     Write and execute are both needed: relocations are stored and code runs through this one
     mapping. */
  p.base = mmap(0, span, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(p.base != MAP_FAILED, "mmap");
  const Elf64_Dyn *dyn = 0;
  for (int i = 0; i < eh->e_phnum; ++i) {
    CHECK(ph[i].p_offset + ph[i].p_filesz <= size, "segment past the file");
    if (ph[i].p_type == PT_LOAD) memcpy(p.base + ph[i].p_vaddr, file + ph[i].p_offset, ph[i].p_filesz);
    if (ph[i].p_type == PT_DYNAMIC) dyn = (const Elf64_Dyn *)(p.base + ph[i].p_vaddr);
  }
  CHECK(dyn, "no PT_DYNAMIC");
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
  p.syms = (const Elf64_Sym *)(p.base + symtab);
  p.strs = (const char *)(p.base + strtab);
  /* With symtab at 0x200 and strtab at 0x260, 0x60 / 24 gives 4 symbols. */
  p.nsyms = (strtab - symtab) / sizeof(Elf64_Sym);
  const struct { uint64_t at, size; } tables[2] = {{rela, relasz}, {jmprel, pltrelsz}};
  for (int t = 0; t < 2; ++t) {
    const Elf64_Rela *r = (const Elf64_Rela *)(p.base + tables[t].at);
    for (size_t i = 0; i < tables[t].size / sizeof *r; ++i) {
      uint64_t *slot = (uint64_t *)(p.base + r[i].r_offset);
      const uint32_t sym = ELF64_R_SYM(r[i].r_info);
      switch (ELF64_R_TYPE(r[i].r_info)) {
        case R_AARCH64_RELATIVE: *slot = (uint64_t)p.base + r[i].r_addend; break;
        case R_AARCH64_ABS64:
        case R_AARCH64_JUMP_SLOT:
          /* The lookup goes by name alone, so a symbol the plugin itself defines is also requested
             from the callback. */
          CHECK(sym < p.nsyms, "symbol index %u", sym);
          *slot = (uint64_t)import_address(p.strs + p.syms[sym].st_name) + r[i].r_addend;
          break;
        default: CHECK(0, "relocation type %u", (unsigned)ELF64_R_TYPE(r[i].r_info));
      }
    }
  }
  /* AArch64 does not keep the instruction cache in step with data writes, so this must follow the
     last copy and relocation. */
  __builtin___clear_cache((char *)p.base, (char *)p.base + span);
  return p;
}

/* Address of a defined export, or 0. */
static void *plugin_export(const Plugin *p, const char *name) {
  /* Entry 0 is the reserved null symbol. */
  for (size_t i = 1; i < p->nsyms; ++i)
    if (p->syms[i].st_shndx != SHN_UNDEF && strcmp(p->strs + p->syms[i].st_name, name) == 0)
      return p->base + p->syms[i].st_value;
  return 0;
}

/* The top byte is widened first, since shifting 0x80 or more left by 24 would overflow int. */
static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

#endif

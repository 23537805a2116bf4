/* Test loader for linked plugins, built static for AArch64 and run under
 * qemu-aarch64. It maps the PT_LOAD segments at one base, walks .dynsym
 * through DT_SYMTAB..DT_STRTAB (the file has no hash table), binds imports to
 * the functions and data below, applies .rela.dyn and .rela.plt, calls the
 * named export with two arguments and prints the result. */
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static long host_add3(long a, long b, long c) { return a + b + c; }
static long host_value = 7;

static void *import_address(const char *name) {
  if (strcmp(name, "host_add3") == 0) return (void *)host_add3;
  if (strcmp(name, "host_value") == 0) return &host_value;
  fprintf(stderr, "unknown import %s\n", name);
  exit(3);
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 2;
  static unsigned char file[1 << 22];
  size_t size = fread(file, 1, sizeof file, f);
  fclose(f);
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)file;
  const Elf64_Phdr *ph = (const Elf64_Phdr *)(file + eh->e_phoff);
  uint64_t span = 0;
  for (int i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr + ph[i].p_memsz > span) span = ph[i].p_vaddr + ph[i].p_memsz;
  unsigned char *base = mmap(0, span, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
          if (sym >= nsyms) return 4;
          *slot = (uint64_t)import_address(strs + syms[sym].st_name) + r[i].r_addend;
          break;
        default: fprintf(stderr, "relocation type %u\n", (unsigned)ELF64_R_TYPE(r[i].r_info)); return 4;
      }
    }
  }
  __builtin___clear_cache((char *)base, (char *)base + span);
  for (size_t i = 1; i < nsyms; ++i) {
    if (syms[i].st_shndx == SHN_UNDEF || strcmp(strs + syms[i].st_name, argv[2]) != 0) continue;
    long (*fn)(long, long) = (long (*)(long, long))(base + syms[i].st_value);
    printf("%ld\n", fn(strtol(argv[3], 0, 0), strtol(argv[4], 0, 0)));
    return 0;
  }
  fprintf(stderr, "no export %s\n", argv[2]);
  return 5;
}

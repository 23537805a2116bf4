/* The one loader of linked plugins for the AArch64 test programs (this
 * runtime and the programs the linker and dispatch tests build with it): a
 * plugin has no hash table, no DT_NEEDED and load base 0 with file offset ==
 * virtual address, so loading is one anonymous mapping, two copies, the
 * .rela.dyn and .rela.plt records and a walk over .dynsym for exports. */
#ifndef AOT_RUNTIME_LOADER_H
#define AOT_RUNTIME_LOADER_H

#include <stddef.h>
#include <stdint.h>

struct plugin {
  uint8_t *base;
  size_t span;      /* mapped bytes, bss included */
  size_t rx_end;    /* end of the read-execute segment */
  const char *strs; /* .dynstr */
  const void *syms; /* .dynsym (Elf64_Sym) */
  size_t nsyms;
  unsigned imports;   /* distinct imported names bound */
  unsigned unknown;   /* ... of them bound to a trap */
};

/* The address an import name binds to; NULL for an unknown name. */
typedef void *(*import_resolver)(const char *name);

/* Loads the file; a message on stderr and -1 on failure. Unknown imports get
 * a trap that reports the name when called. */
int plugin_load(struct plugin *p, const char *path, import_resolver resolve);
/* The same at a fixed host address (page aligned, nothing mapped there), so
 * that a counting run knows the plugin's range before it starts. */
int plugin_load_at(struct plugin *p, const char *path, import_resolver resolve, void *at);
/* Address of a defined dynamic symbol, or NULL. */
void *plugin_export(const struct plugin *p, const char *name);

#endif

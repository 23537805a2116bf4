/* The title runner: a whole title (code.bin, exheader.bin and its plugin)
 * in one guest memory, run through the plugin with the interpreter answering
 * every exit that asks for the runtime, or through the interpreter alone. */
#ifndef AOT_RUNTIME_TITLE_H
#define AOT_RUNTIME_TITLE_H

#include <stddef.h>
#include <stdint.h>

#include "interp.h"

#define TITLE_STACK_END 0x10000000u

/* One mapped range of guest memory; segments are kept in address order. */
struct title_segment {
  const char *name;
  uint32_t address, size; /* size in whole pages */
  int writable;
  uint8_t *host;
};

struct title_memory {
  struct title_segment seg[4]; /* text, read-only data, data with BSS, stack */
  unsigned count;
  uint32_t entry;
};

/* Reads GAME_DIR's code.bin and exheader.bin and maps text, read-only data,
 * data with zeroed BSS and the stack into the runtime's tables; a message on
 * stderr and -1 when a file is missing or its layout is damaged. */
int title_map(struct title_memory *, const char *game_dir);
/* Whether pc lies in the text segment (the only executable one). */
int title_executable(const struct title_memory *, uint32_t pc);
/* SHA-256 over every writable page in address order, as 64 hex digits. */
void title_digest(const struct title_memory *, char hex[65]);
/* Writes len guest bytes from addr to path; -1 with a message on failure. */
int title_dump(uint32_t addr, uint32_t len, const char *path);

/* The interpreter's view of the runtime's guest memory. */
extern const struct arm_mem title_arm_mem;

/* aot_runtime title GAME_DIR [options] */
int run_title(int argc, char **argv);

#endif

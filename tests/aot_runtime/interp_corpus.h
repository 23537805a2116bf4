/* The interpreter leg of the instruction corpus. */
#ifndef AOT_RUNTIME_INTERP_CORPUS_H
#define AOT_RUNTIME_INTERP_CORPUS_H

#include <stdint.h>

/* The window's initial bytes: xorshift32 words from the seed, little-endian. */
void corpus_fill_window(uint8_t *w, uint32_t size, uint32_t seed);
/* Runs every state of a corpus file; 0 when all agree. */
int run_interp_corpus(const char *path);

#endif

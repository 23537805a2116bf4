/* SHA-256 (FIPS 180-4) for the title runner's digest of guest memory; the
 * static AArch64 runtime links no crypto library. */
#ifndef AOT_RUNTIME_SHA256_H
#define AOT_RUNTIME_SHA256_H

#include <stddef.h>
#include <stdint.h>

struct sha256 {
  uint32_t h[8];
  uint64_t length; /* bytes hashed */
  uint8_t block[64];
};

void sha256_init(struct sha256 *);
void sha256_update(struct sha256 *, const uint8_t *data, size_t size);
void sha256_final(struct sha256 *, uint8_t digest[32]);

#endif

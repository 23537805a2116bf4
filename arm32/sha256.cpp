// The compression function works on the caller's bytes in place; only the
// tail of a message is ever copied into the state's buffer. On x86-64 hosts
// with the SHA extensions the blocks go through those instructions (checked
// once with CPUID), which give the same state several times faster.
#include "arm32/sha256.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace sha256 {

namespace {

// Hashes a message fed in pieces of varying size. The update step tops up a partly filled buffer,
// then sends whole blocks to compress_blocks, which folds them into the eight-word state by the
// SHA instructions or the portable loop. Finalizing pads what is left, compresses it and writes
// the state out big-endian. Between updates buffered_ stays below 64, and both steps rely on that.
// Finalizing does not reset the object, so each one serves a single message.
constexpr std::array<std::uint32_t, 8> kInitial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31, because a shift by 32 is undefined; the callers here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#if defined(__x86_64__)
// The state as the SHA instructions hold it: ABEF and CDGH, four 32-bit
// message words and round constants per step of four rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::array<std::uint32_t, 8>& state,
                                                                  const std::uint8_t* p, std::size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);  // big-endian words
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // Names list lanes from high to low, so dcba has A in the lowest lane. Swapping neighbours gives
  // CDAB; joined with EFGH, the middle eight bytes form ABEF and the outer halves CDGH.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    // A ring of the last sixteen schedule words. From i = 4 on, slot i % 4 holds the oldest four,
    // W[t-16], and is overwritten by the new ones.
    __m128i w[4];
    for (int i = 0; i < 16; ++i) {
      __m128i& m = w[i % 4];
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
      } else {  // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time
        const __m128i& prev = w[(i + 3) % 4];
        m = _mm_add_epi32(_mm_sha256msg1_epu32(m, w[(i + 1) % 4]), _mm_alignr_epi8(prev, w[(i + 2) % 4], 4));
        // The last two new words need s1 of the first two, which this instruction resolves itself,
        // so the other three terms must already be summed in m.
        m = _mm_sha256msg2_epu32(m, prev);
      }
      __m128i wk = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      // Each call does two rounds and returns the new ABEF, while the old ABEF becomes the new
      // CDGH. The variables therefore swap roles here, and the second call swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The rounds read only the low two lanes, so the upper two sums move down for the second
      // pair.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// SSSE3 and SSE4.1 are required as well, since the byte shuffles, alignments and blends around the
// SHA instructions use them.
bool has_sha_ni() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

// Whole 64-byte blocks straight from p.
void compress_blocks(std::array<std::uint32_t, 8>& state, const std::uint8_t* p, std::size_t blocks) {
#if defined(__x86_64__)
  static const bool sha_ni = has_sha_ni();
  if (sha_ni) return compress_sha_ni(state, p, blocks);
#endif
  for (; blocks > 0; --blocks, p += 64) sha256_compress_portable(state, p);
}

}  // namespace

void sha256_compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  compress_blocks(state, block, 1);
}

void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    // The casts come before the shifts so that a byte of 0x80 or more is not shifted into the sign
    // bit of an int. Bytes 61 62 63 80 give 0x61626380.
    w[i] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the working variables to the incoming state, modulo 2^32, chains this block to those
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

Sha256::Sha256() : state_(kInitial) {}

void Sha256::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  total_ += size;
  if (buffered_ > 0) {
    // With 60 bytes buffered and 100 arriving, 4 complete the block, one whole block is compressed
    // from the input and 32 bytes stay buffered.
    std::size_t take = std::min<std::size_t>(size, 64 - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    // Returning here keeps the partial block; going on would set buffered_ to the leftover size,
    // 0, and lose it.
    if (buffered_ < 64) return;
    compress_blocks(state_, buffer_.data(), 1);
    buffered_ = 0;
  }
  compress_blocks(state_, p, size / 64);
  p += size / 64 * 64;
  size %= 64;
  if (size > 0) std::memcpy(buffer_.data(), p, size);
  buffered_ = size;
}

Digest Sha256::finalize() && {
  std::uint64_t bits = total_ * 8;
  buffer_[buffered_++] = 0x80;
  // The last eight bytes of the final block hold the length, so if the 0x80 marker ends beyond
  // byte 56, this block is zero-filled and compressed, and the length goes into another.
  if (buffered_ > 56) {
    std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
    compress_blocks(state_, buffer_.data(), 1);
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
  // The length is in bits, high byte first: a 3-byte message stores 24, so buffer_[63] is 0x18 and
  // the seven bytes before it are 0.
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = std::uint8_t(bits >> (56 - 8 * i));
  compress_blocks(state_, buffer_.data(), 1);
  Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = std::uint8_t(state_[i] >> (24 - 8 * j));
  return out;
}

std::string hex_digest(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The high nibble comes first, so 0xba becomes "ba".
    s[2 * i] = kDigits[digest[i] >> 4];
    s[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return s;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return hex_digest(std::move(h).finalize());
}

}  // namespace sha256

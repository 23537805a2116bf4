// Seeded damage for robustness tests: bit flips, bytes set to 0, 0xFF or a
// random value, little-endian words set to huge values at chosen header
// fields, and truncation. The generator is a fixed-seed splitmix64, so every
// run damages the same bytes and a failing case can be replayed by its seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace mutate {

using Bytes = std::vector<std::uint8_t>;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Values a damaged length, offset or count field is set to.
inline constexpr std::uint32_t kHugeWords[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFF0u,
                                               0x00100000u, 0x0000FFFFu, 0u, 1u};

inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// A copy of `in` with one to four random damages: bit flips and byte
// overwrites anywhere, and huge words at `fields` (byte offsets of header
// fields; a random aligned word of the first 512 bytes when empty).
inline Bytes damage(const Bytes& in, Rng& rng, std::span<const std::size_t> fields = {}) {
  Bytes b = in;
  if (b.empty()) return b;
  const std::size_t count = 1 + rng.below(4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = rng.below(b.size());
    switch (rng.below(5)) {
      case 0: b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8)); break;
      case 1: b[at] = 0; break;
      case 2: b[at] = 0xFF; break;
      case 3: b[at] = static_cast<std::uint8_t>(rng.next()); break;
      default: {
        const std::size_t field = fields.empty() ? 4 * rng.below(std::min<std::size_t>(b.size(), 512) / 4 + 1)
                                                 : fields[rng.below(fields.size())];
        put_le32(b, field, kHugeWords[rng.below(std::size(kHugeWords))]);
      }
    }
  }
  return b;
}

// A copy of `in` with one to eight damages, all inside [begin, end).
inline Bytes damage_in(const Bytes& in, Rng& rng, std::size_t begin, std::size_t end) {
  Bytes b = in;
  end = std::min(end, b.size());
  if (begin >= end) return b;
  const std::size_t count = 1 + rng.below(8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = begin + rng.below(end - begin);
    switch (rng.below(4)) {
      case 0: b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8)); break;
      case 1: b[at] = 0; break;
      case 2: b[at] = 0xFF; break;
      default: b[at] = static_cast<std::uint8_t>(rng.next());
    }
  }
  return b;
}

// Lengths worth cutting a file to: 0, 1, around every boundary in `marks`
// (and the end), plus `extra` seeded lengths; ascending, each below size.
inline std::vector<std::size_t> cut_lengths(std::size_t size, std::span<const std::size_t> marks, Rng& rng,
                                            std::size_t extra = 8) {
  std::set<std::size_t> out{0, 1};
  for (std::size_t m : marks)
    for (std::size_t d : {m - 1, m, m + 1, m + 4})
      if (d < size) out.insert(d);
  out.insert(size - 1);
  for (std::size_t i = 0; i < extra; ++i) out.insert(rng.below(size));
  std::vector<std::size_t> v(out.begin(), out.end());
  v.erase(std::remove_if(v.begin(), v.end(), [&](std::size_t n) { return n >= size; }), v.end());
  return v;
}

inline Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng.next());
  return b;
}

// A code image of the same size as `code` whose text (the first
// text_bytes) is the text's own words in random order, mixed with branches
// and calls (any condition) to random word addresses of the text and with
// returns: real instructions in a random control flow. base is the address
// of the image's first byte.
inline Bytes shuffled_code(const Bytes& code, std::size_t text_bytes, std::uint32_t base, Rng& rng) {
  Bytes b = code;
  const std::size_t words = std::min(text_bytes, code.size()) / 4;
  if (words == 0) return b;
  auto word_at = [&](std::size_t i) {
    return std::uint32_t(code[4 * i]) | code[4 * i + 1] << 8 | code[4 * i + 2] << 16 | std::uint32_t(code[4 * i + 3]) << 24;
  };
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = word_at(rng.below(words));
    const std::size_t pick = rng.below(16);
    const std::uint32_t cond = rng.below(4) == 0 ? static_cast<std::uint32_t>(rng.below(15)) : 14;
    if (pick < 3) {
      // B or BL: offset in words from this address + 8.
      const std::int64_t delta = std::int64_t(rng.below(words)) - std::int64_t(i) - 2;
      w = cond << 28 | (pick == 0 ? 0x0B000000u : 0x0A000000u) | (static_cast<std::uint32_t>(delta) & 0x00FFFFFFu);
    } else if (pick == 3) {
      w = cond << 28 | 0x012FFF1Eu;  // BX LR
    } else if (pick == 4) {
      w = 0xE8BD8000u | static_cast<std::uint32_t>(rng.below(0x2000));  // POP {..., pc}
    } else if (pick == 5) {
      w = 0xE92D4000u | static_cast<std::uint32_t>(rng.below(0x2000));  // PUSH {..., lr}
    } else if (pick == 6) {
      // A literal holding a text address, as pointer tables do.
      w = base + 4 * static_cast<std::uint32_t>(rng.below(words));
    }
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  return b;
}

// The first `text_bytes` of code repeated to `total` bytes (a larger text
// made of real instructions).
inline Bytes tile(const Bytes& code, std::size_t text_bytes, std::size_t total) {
  Bytes b(total);
  text_bytes = std::min(text_bytes, code.size()) & ~std::size_t{3};
  for (std::size_t i = 0; i < total && text_bytes; ++i) b[i] = code[i % text_bytes];
  return b;
}

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace mutate

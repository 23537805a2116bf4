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

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace mutate

// Bounded reads of untrusted title bytes. Every offset is checked in 64 bits
// before use; the reads themselves go through memcpy, so unaligned fields
// (title data puts them anywhere) are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace Ko2vrNativeGame {

struct ByteSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // n bytes at off lie inside the span.
  bool Has(std::uint64_t off, std::uint64_t n) const { return off <= size && n <= size - off; }
  bool Magic(std::uint64_t off, std::string_view m) const {
    return Has(off, m.size()) && std::memcmp(data + off, m.data(), m.size()) == 0;
  }
  std::uint8_t U8(std::uint64_t off) const { return data[off]; }
  std::uint16_t U16(std::uint64_t off, bool big = false) const {
    return big ? static_cast<std::uint16_t>(data[off] << 8 | data[off + 1])
               : static_cast<std::uint16_t>(data[off] | data[off + 1] << 8);
  }
  std::uint32_t U32(std::uint64_t off, bool big = false) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{data[off + (big ? 3 - i : i)]} << (8 * i);
    return v;
  }
  std::uint64_t U64(std::uint64_t off) const {
    return std::uint64_t{U32(off)} | std::uint64_t{U32(off + 4)} << 32;
  }
  // A reference relative to its own position at off (a signed 32-bit word):
  // the target when it is not 0 and leaves need bytes inside the span.
  std::optional<std::uint64_t> SelfRelative(std::uint64_t off, std::uint64_t need) const {
    if (!Has(off, 4)) return std::nullopt;
    const auto rel = static_cast<std::int32_t>(U32(off));
    if (rel == 0) return std::nullopt;
    const std::int64_t target = static_cast<std::int64_t>(off) + rel;
    if (target < 0 || !Has(static_cast<std::uint64_t>(target), need)) return std::nullopt;
    return static_cast<std::uint64_t>(target);
  }
  ByteSpan Sub(std::uint64_t off, std::uint64_t n) const { return {data + off, static_cast<std::size_t>(n)}; }
};

// FNV-1a 64 with the prime the tool uses everywhere; the basis picks the kind of key.
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001B3;
inline std::uint64_t Fnv1a64(std::uint64_t h, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnv1aPrime;
  return h;
}
inline std::uint64_t Fnv1a64Word(std::uint64_t h, std::uint32_t word) {
  for (int b = 0; b < 4; ++b) h = (h ^ ((word >> (8 * b)) & 0xFF)) * kFnv1aPrime;
  return h;
}

}  // namespace Ko2vrNativeGame

// The title's code image as discovery sees it: every whole little-endian word,
// plus one decoded record per text word, decoded once up front so that the walk
// and the scans only index. Per-word facts live in byte-per-word bitmaps whose
// reads are bounds-checked: an index beyond a bitmap is a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32/decode.hpp"

namespace ctr_discover::flow {

using arm32::decode::ArmClass;
using arm32::decode::DecodedArm;

// One byte per text word, index i for address base + 4i; non-zero is true.
using Bitmap = std::vector<std::uint8_t>;

// Ends the program: an index beyond a bitmap is a broken invariant.
[[noreturn]] void bitmap_overrun(std::size_t index, std::size_t size);

// Reads and sets of a bitmap; out-of-range indices end the program.
inline bool bit_at(const Bitmap& map, std::size_t index) {
  if (index >= map.size()) bitmap_overrun(index, map.size());
  return map[index] != 0;
}
inline void set_bit(Bitmap& map, std::size_t index) {
  if (index >= map.size()) bitmap_overrun(index, map.size());
  map[index] = 1;
}

struct CodeImage {
  std::vector<std::uint32_t> words;   // every whole word of the image
  std::vector<DecodedArm> decoded;    // the first ceil(text_size / 4) of them, decoded
  std::span<const std::uint8_t> bytes;  // borrowed: the caller keeps the image alive
  std::uint32_t base = 0;
  std::uint32_t text_size = 0;
  // Per decoded word, what written_registers_with_multiplies says of it
  // (kUnknownWrites when it cannot tell), worked out once for all look-backs;
  // and per index i, how many words before i write LR.
  static constexpr std::uint32_t kUnknownWrites = 0xFFFFFFFF;
  std::vector<std::uint32_t> writes;
  std::vector<std::uint32_t> lr_writers_before;
  std::vector<std::uint8_t> walk_steps;   // per decoded word, the reach walk's step (flow.hpp)
  std::vector<std::uint8_t> scan_starts;  // per decoded word, the scans that may start there (target_scans.hpp)

  CodeImage(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t text_size,
            std::size_t threads = 1);

  std::size_t text_words() const { return decoded.size(); }
  // base + length of the image, without 32-bit wrap.
  std::uint64_t end() const { return std::uint64_t{base} + bytes.size(); }
  // Index of a text address: a multiple of 4, not below base, index inside decoded.
  std::optional<std::size_t> text_index(std::uint32_t address) const {
    if (address % 4 != 0 || address < base) return std::nullopt;
    const std::size_t i = (address - base) / 4;
    if (i >= decoded.size()) return std::nullopt;
    return i;
  }
  // Index of a 4-aligned address inside words (text or not).
  std::optional<std::size_t> word_index(std::uint32_t address) const {
    if (address % 4 != 0 || address < base) return std::nullopt;
    const std::size_t i = (address - base) / 4;
    if (i >= words.size()) return std::nullopt;
    return i;
  }
  std::optional<std::uint32_t> written_at(std::size_t index) const {
    const std::uint32_t m = writes[index];
    return m == kUnknownWrites ? std::nullopt : std::optional<std::uint32_t>(m);
  }
  // Whether any of the `window` words before index writes LR.
  bool lr_written_within(std::size_t index, std::size_t window) const {
    return lr_writers_before[index] != lr_writers_before[index > window ? index - window : 0];
  }
  std::uint32_t address_of(std::size_t index) const {
    return base + static_cast<std::uint32_t>(index) * 4;
  }
};

}  // namespace ctr_discover::flow

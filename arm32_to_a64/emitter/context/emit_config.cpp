// Literal reads from the code image: only whole little-endian values that lie
// in the image and touch no excluded range.
#include "arm32_to_a64/emitter/context/emit_config.hpp"

#include <algorithm>

namespace arm32_to_a64::shard {

std::optional<std::uint64_t> CodeImageView::read(std::uint32_t address, std::uint32_t n) const {
  if (n != 1 && n != 2 && n != 4 && n != 8) return std::nullopt;
  // The end must stay a 32-bit address, so the last byte of the space is never read.
  const std::uint64_t end = std::uint64_t{address} + n;
  if (end > 0xFFFFFFFFull || address < base_ || end > std::uint64_t{base_} + code_.size()) return std::nullopt;
  for (const auto& [start, length] : excluded_) {
    const std::uint64_t range_end = std::min<std::uint64_t>(std::uint64_t{start} + length, 0xFFFFFFFFull);
    // [start, range_end) with the end saturated at 0xFFFFFFFF.
    if (address < range_end && start < end) return std::nullopt;
  }
  std::uint64_t v = 0;
  const std::size_t at = address - base_;
  for (std::uint32_t i = 0; i < n; ++i) v |= std::uint64_t{code_[at + i]} << (8 * i);
  return v;
}

}  // namespace arm32_to_a64::shard

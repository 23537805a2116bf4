// Building the code image: copy the words, decode the text words in order.
#include "ctr_discover/code_image.hpp"

#include <algorithm>
#include <string>

#include "platform/result.hpp"

namespace ctr_discover::flow {

bool bit_at(const Bitmap& map, std::size_t index) {
  if (index >= map.size())
    platform::die("bitmap index " + std::to_string(index) + " beyond " + std::to_string(map.size()));
  return map[index] != 0;
}

void set_bit(Bitmap& map, std::size_t index) {
  if (index >= map.size())
    platform::die("bitmap index " + std::to_string(index) + " beyond " + std::to_string(map.size()));
  map[index] = 1;
}

CodeImage::CodeImage(std::span<const std::uint8_t> image, std::uint32_t base_address,
                     std::uint32_t text_bytes)
    : bytes(image), base(base_address), text_size(text_bytes) {
  const std::size_t n = image.size() / 4;
  words.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.data() + 4 * i;
    words[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
  }
  const std::size_t t = std::min<std::size_t>(n, (std::uint64_t{text_bytes} + 3) / 4);
  decoded.reserve(t);
  for (std::size_t i = 0; i < t; ++i) decoded.push_back(arm32::decode::decode_arm_word(words[i]));
}

std::optional<std::size_t> CodeImage::text_index(std::uint32_t address) const {
  if (address % 4 != 0 || address < base) return std::nullopt;
  const std::size_t i = (address - base) / 4;
  if (i >= decoded.size()) return std::nullopt;
  return i;
}

std::optional<std::size_t> CodeImage::word_index(std::uint32_t address) const {
  if (address % 4 != 0 || address < base) return std::nullopt;
  const std::size_t i = (address - base) / 4;
  if (i >= words.size()) return std::nullopt;
  return i;
}

}  // namespace ctr_discover::flow

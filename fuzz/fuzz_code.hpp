// The input of the code readers: the first 64 bytes are the ExHeader's code
// set records (zero-padded to a whole ExHeader), the rest is the code image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz_support {

struct CodeInput {
  std::vector<std::uint8_t> exheader = std::vector<std::uint8_t>(0x800, 0);
  std::span<const std::uint8_t> code;
};

inline CodeInput code_input(const std::uint8_t* data, std::size_t size) {
  CodeInput in;
  const std::size_t head = std::min<std::size_t>(size, 64);
  std::copy(data, data + head, in.exheader.begin());
  in.code = std::span(data + head, size - head);
  return in;
}

}  // namespace fuzz_support

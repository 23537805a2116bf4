// UTF-8 text from outside programs and files: lossy decoding (each maximal
// invalid subsequence becomes one U+FFFD, the common convention), a strict
// validity check and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8_text {

std::string decode_lossy(std::string_view bytes);
inline std::string decode_lossy(const std::uint8_t* data, std::size_t size) {
  return decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool is_valid(std::string_view bytes);

// Removes white space in the Unicode sense at both ends: tab, LF, VT, FF, CR,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
std::string_view trim(std::string_view text);

}  // namespace utf8_text

// Property tests are binary searches over sorted code point ranges; case
// mappings are binary searches over sorted per-code-point entries.
#include "kit_tools/unicode_text.hpp"

#include <algorithm>

#include "kit_tools/unicode_tables.hpp"
#include "platform/text.hpp"

namespace unicode_text {

namespace {

// upper_bound finds the first range that starts after cp, so the range before it is the only one
// that can hold cp. This needs ranges that are sorted and do not overlap, with last inclusive. For
// ranges 65-90 and 97-122, cp 95 lands on the second, and 95 > 90 in the first gives false.
template <std::size_t N>
bool in_ranges(const tables::Range (&r)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(r), std::end(r), std::uint32_t(cp),
                                    [](std::uint32_t c, const tables::Range& x) { return c < x.first; });
  // A cp below the first range has no predecessor, and the first test stops the step before the
  // array.
  return it != std::begin(r) && cp <= (it - 1)->last;
}

// A code point without an entry is appended unchanged, so the table needs entries only for those
// that change.
template <std::size_t N>
void append_mapped(const tables::CaseMapping (&m)[N], std::u32string& out, char32_t cp) {
  const auto* it = std::lower_bound(std::begin(m), std::end(m), std::uint32_t(cp),
                                    [](const tables::CaseMapping& x, std::uint32_t c) { return x.cp < c; });
  if (it == std::end(m) || it->cp != cp) {
    out.push_back(cp);
    return;
  }
  for (int i = 0; i < it->count; ++i) out.push_back(it->to[i]);
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view s) {
  // After the lossy pass the text is well formed, so plain decoding suffices.
  const std::string valid = platform::utf8_lossy(s);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length. These thresholds hold because well-formed text has no
    // continuation byte at this position.
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) platform::append_utf8(out, cp);
  return out;
}

bool is_alphabetic(char32_t cp) { return in_ranges(tables::kAlphabetic, cp); }
bool is_lowercase(char32_t cp) { return in_ranges(tables::kLowercase, cp); }
bool is_white_space(char32_t cp) { return in_ranges(tables::kWhiteSpace, cp); }

void append_upper(std::u32string& out, char32_t cp) { append_mapped(tables::kUpper, out, cp); }
void append_lower(std::u32string& out, char32_t cp) { append_mapped(tables::kLower, out, cp); }

// The second loop stops at a, so text made up of white space gives an empty string.
std::u32string trim_white_space(std::u32string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && is_white_space(text[a])) ++a;
  while (b > a && is_white_space(text[b - 1])) --b;
  return std::u32string(text.substr(a, b - a));
}

}  // namespace unicode_text

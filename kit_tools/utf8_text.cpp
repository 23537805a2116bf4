// One scanner serves both the lossy decoder and the validity check: it
// measures the valid sequence at a position, or the invalid prefix to replace.
#include "kit_tools/utf8_text.hpp"

#include <array>

namespace utf8_text {

namespace {

struct Step {
  std::size_t length;  // bytes consumed
  bool valid;
};

// The second-byte range narrows for E0, ED, F0 and F4 (no overlongs, no
// surrogates, nothing above U+10FFFF); later bytes are plain 80..BF.
Step scan(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = i + 1, k = 0;
  for (; k < need && j < s.size(); ++k, ++j) {
    const auto c = static_cast<std::uint8_t>(s[j]);
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
  }
  return {j - i, k == need};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Multi-byte white space, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  return 0;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = scan(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.length));
    else
      out.append(kReplacement);
    i += st.length;
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = scan(bytes, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace utf8_text

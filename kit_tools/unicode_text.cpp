// Property tests are binary searches over sorted code point ranges; case
// mappings are binary searches over sorted per-code-point entries.
#include "kit_tools/unicode_text.hpp"

#include <algorithm>

#include "kit_tools/unicode_tables.hpp"

namespace unicode_text {

namespace {

template <std::size_t N>
bool in_ranges(const tables::Range (&r)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(r), std::end(r), std::uint32_t(cp),
                                    [](std::uint32_t c, const tables::Range& x) { return c < x.first; });
  return it != std::begin(r) && cp <= (it - 1)->last;
}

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
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    int got = 1;
    if (len > 0) {
      while (got < len && i + got < s.size() && (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
        ++got;
      }
    }
    if (len > 0 && got == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(cp);
      i += len;
    } else {
      // One replacement per maximal invalid prefix.
      out.push_back(kReplacement);
      i += got;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_alphabetic(char32_t cp) { return in_ranges(tables::kAlphabetic, cp); }
bool is_lowercase(char32_t cp) { return in_ranges(tables::kLowercase, cp); }
bool is_white_space(char32_t cp) { return in_ranges(tables::kWhiteSpace, cp); }

void append_upper(std::u32string& out, char32_t cp) { append_mapped(tables::kUpper, out, cp); }
void append_lower(std::u32string& out, char32_t cp) { append_mapped(tables::kLower, out, cp); }

std::u32string trim_white_space(std::u32string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && is_white_space(text[a])) ++a;
  while (b > a && is_white_space(text[b - 1])) --b;
  return std::u32string(text.substr(a, b - a));
}

std::string printable(std::string_view utf8) {
  std::string out;
  for (char32_t cp : decode_utf8_lossy(utf8))
    append_utf8(out, (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) ? kReplacement : cp);
  return out;
}

}  // namespace unicode_text

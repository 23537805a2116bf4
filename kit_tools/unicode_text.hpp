// The Unicode services the dump reader needs for title texts beyond the
// platform's UTF-8 helpers: code point strings, the Alphabetic, Lowercase and
// White_Space properties and the full case mappings, all from tables generated
// once and committed (unicode_tables.hpp), so the program needs nothing beyond
// the standard library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace unicode_text {

constexpr char32_t kReplacement = 0xFFFD;

// Invalid sequences (and encoded surrogates) become U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);

bool is_alphabetic(char32_t cp);
bool is_lowercase(char32_t cp);
bool is_white_space(char32_t cp);

// Appends the full mapping (one to three code points; ß upper-cases to SS).
void append_upper(std::u32string& out, char32_t cp);
void append_lower(std::u32string& out, char32_t cp);

std::u32string trim_white_space(std::u32string_view text);

}  // namespace unicode_text

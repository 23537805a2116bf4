// Text helpers shared by the readers of outside text (command line, manifest,
// environment): UTF-8 checks with the decoder's standard messages, lossy
// conversion, Unicode white-space trimming, and integer reading with the
// standard failure reasons ("invalid digit found in string", ...), so every
// reader reports the same words for the same fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

// Where UTF-8 validation stopped: the first valid_up_to bytes are well formed;
// error_len bytes form the bad sequence, 0 when the text ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

std::optional<Utf8Error> check_utf8(std::string_view text);
inline bool is_utf8(std::string_view text) { return !check_utf8(text).has_value(); }

// "incomplete utf-8 byte sequence from index {}" or
// "invalid utf-8 sequence of {} bytes from index {}".
std::string utf8_error_message(const Utf8Error& e);

// Each bad sequence (or an unfinished one at the end) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of code points of well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

void append_utf8(std::string& out, char32_t code);

// Removes Unicode white space (tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

// Reads an unsigned number in the given radix (2..16), an optional leading "+"
// allowed, into at most `max`. Reasons: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target
// type".
Result<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max);

// Decimal signed 64-bit with an optional "+" or "-"; below the range the
// reason is "number too small to fit in target type".
Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace platform

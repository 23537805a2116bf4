// UTF-8 is checked by the well-formed byte ranges of the Unicode standard, so
// error lengths are the "maximal subpart" that lossy conversion replaces by
// one U+FFFD. Integer reading checks each character before its overflow, as
// the standard reasons expect (a bad digit is reported only if reached).
#include "platform/text.hpp"

namespace platform {

namespace {

// Checking, lossy conversion and trimming all walk the text by the length sequence_at returns, and
// look at its error only when that length is 0. Decoding, counting and encoding do no checking of
// their own and rely on valid input. The two integer readers share digit_value and these four
// reasons, and test for overflow at each digit instead of after the last. No state is kept between
// calls.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at i, or the Utf8Error it starts.
// Second-byte ranges per lead byte (Unicode Table 3-7):
//   C2..DF: 80..BF          E0: A0..BF   E1..EC, EE..EF: 80..BF   ED: 80..9F
//   F0: 90..BF              F1..F3: 80..BF                        F4: 80..8F
std::size_t sequence_at(std::string_view s, std::size_t i, std::optional<Utf8Error>& err) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. Narrowing them shuts out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    err = Utf8Error{i, 1};
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // Reached only after the bytes present have passed, so E2 82 at the end of the text is
    // incomplete, while E0 80 there already fails at k == 1 as invalid.
    if (i + k >= s.size()) {
      err = Utf8Error{i, 0};
      return 0;
    }
    auto b = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      // The offending byte is not counted, so the caller can look at it again as a possible lead:
      // E2 82 41 gives length 2, and the 41 survives a lossy conversion.
      err = Utf8Error{i, k};
      return 0;
    }
  }
  return need;
}

// Needs an i and len that sequence_at accepted. The masks strip the marker bits: E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int digit_value(char c, unsigned radix) {
  int d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  else return -1;
  // A letter beyond the radix is refused like any other character: 'g' is worth 16, so radix 16
  // gives -1.
  return d < static_cast<int>(radix) ? d : -1;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view text) {
  std::optional<Utf8Error> err;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_at(text, i, err);
    // A length of 0 comes with err set, so it serves as the failure flag.
    if (n == 0) return err;
    i += n;
  }
  return std::nullopt;
}

std::string utf8_error_message(const Utf8Error& e) {
  if (e.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
         std::to_string(e.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<Utf8Error> err;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, err);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Length 0 means the text ended inside a sequence, so the rest is skipped; adding the 0 itself
    // would loop forever.
    i += err->error_len == 0 ? bytes.size() - i : err->error_len;
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Each code point has exactly one byte that is not a continuation byte, so E2 82 AC adds 1.
  for (char c : text) n += !is_cont(static_cast<unsigned char>(c));
  return n;
}

// Takes the shortest form that holds c, which must be a Unicode scalar value: U+20AC lands in the
// third branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  std::optional<Utf8Error> err;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = sequence_at(text, begin, err);
    if (n == 0 || !is_unicode_space(decode(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Going backwards, the lead byte has to be found first: step over at most three continuation
    // bytes, the most a sequence can have.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    std::size_t n = sequence_at(text, start, err);
    // The sequence must reach exactly to end. In 61 20 80 the search stops at the space, whose
    // length 1 is not the 2 bytes covered, so the stray 80 is kept and trimming stops.
    if (n != end - start || !is_unicode_space(decode(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) return fail(std::string(kEmpty));
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return fail(std::string(kInvalidDigit));
  // A '-' is left in place and then fails as a digit, so "-1" reports an invalid digit.
  if (text[0] == '+') text.remove_prefix(1);
  std::uint64_t v = 0;
  for (char c : text) {
    int d = digit_value(c, radix);
    if (d < 0) return fail(std::string(kInvalidDigit));
    auto ud = static_cast<std::uint64_t>(d);
    // Compares by division before multiplying, and counts on max being no smaller than a digit.
    // With max 255, radix 10 and v 25, digit 5 passes (250 / 10 = 25) but digit 6 does not (249 /
    // 10 = 24).
    if (v > (max - ud) / radix) return fail(std::string(kTooLarge));
    v = v * radix + ud;
  }
  return v;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail(std::string(kEmpty));
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return fail(std::string(kInvalidDigit));
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  // Negative numbers are built downwards from zero, because the magnitude of the lowest value does
  // not fit in a positive int64_t.
  std::int64_t v = 0;
  for (char c : text) {
    int d = digit_value(c, 10);
    if (d < 0) return fail(std::string(kInvalidDigit));
    if (__builtin_mul_overflow(v, 10, &v) ||
        (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)))
      return fail(std::string(negative ? kTooSmall : kTooLarge));
  }
  return v;
}

}  // namespace platform

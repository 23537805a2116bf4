// One recursive value reader over a byte cursor; the depth travels in the
// cursor. Messages name 0-based byte offsets where the reader stopped.
#include "arm32_to_a64/manifest/json_loader.hpp"

#include "platform/text.hpp"

namespace json_loader {

using platform::fail;
using platform::Result;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The set says nothing about order, so a run takes any mix of these characters. "1-2" becomes one
// token that fails as a number, not a 1 with trailing bytes.
bool in_number_run(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

void skip_ws(JsonCursor& cur) {
  while (cur.offset < cur.text.size() && is_ws(cur.text[cur.offset])) ++cur.offset;
}

std::string at(std::size_t offset) { return std::to_string(offset); }

// Optional sign; digits with at most one point, not missing on both sides;
// optional exponent of e/E, optional sign and at least one digit.
bool is_float_literal(std::string_view t) {
  // The index walks the grammar once and every part moves it on. "-.5" passes the sign, counts
  // zero digits, then the point and one digit, giving a mantissa of 1; "-." ends with 0 and is
  // refused.
  std::size_t i = 0, n = t.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && is_digit(t[i])) ++i;
    return i - start;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters refuse the token: "1..2" stops at the second point with i = 2 and n = 4.
  return i == n;
}

// The caller has already seen '-' or a digit at the offset, so the first character is taken
// unchecked. A leading '-' therefore doesn't mark the token as a float, and "-42" takes the
// integer path.
Result<JVal> parse_number(JsonCursor& cur) {
  std::size_t start = cur.offset++;
  bool is_float = false;
  while (cur.offset < cur.text.size() && in_number_run(cur.text[cur.offset])) {
    is_float |= !is_digit(cur.text[cur.offset]);
    ++cur.offset;
  }
  std::string_view token = cur.text.substr(start, cur.offset - start);
  JVal v;
  if (is_float) {
    if (!is_float_literal(token)) return fail("invalid float literal");
    v.kind = JKind::Float;
    return v;
  }
  // An integer outside the 64-bit range fails here with the message of parse_i64; it doesn't fall
  // back to Float. A lone "-" also ends up here.
  KO2VR_TRY(n, platform::parse_i64(token));
  v.kind = JKind::Int;
  v.integer = n;
  return v;
}

Result<JVal> parse_literal(JsonCursor& cur, std::string_view word, JVal v) {
  // The caller has read the first letter at the offset, so substr starts inside the text. It clips
  // at the end, which makes "tru" compare unequal instead of reading too far.
  if (cur.text.substr(cur.offset, word.size()) != word)
    return fail("expected " + std::string(word) + " at " + at(cur.offset));
  cur.offset += word.size();
  return v;
}

// Entering an array or object at the cursor's bracket.
Result<void> enter(JsonCursor& cur) {
  // Tested before the bracket is consumed, so the message names the bracket itself: with 256
  // levels open, the next one fails. Each successful return of parse_array and parse_object gives
  // the level back; a failed read leaves the cursor where it stopped.
  if (cur.depth >= kMaxDepth)
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels at " + at(cur.offset));
  ++cur.depth;
  ++cur.offset;
  return {};
}

Result<JVal> parse_array(JsonCursor& cur) {
  KO2VR_CHECK(enter(cur));
  JVal v;
  v.kind = JKind::Array;
  skip_ws(cur);
  // The empty array needs its own exit because the loop demands a value on every round. That is
  // also why "[1,]" fails at the ']'.
  if (cur.offset < cur.text.size() && cur.text[cur.offset] == ']') {
    ++cur.offset;
    --cur.depth;
    return v;
  }
  for (;;) {
    KO2VR_TRY(item, parse_json_value(cur));
    v.array.push_back(std::move(item));
    skip_ws(cur);
    // At the end of the text '\0' matches neither branch, so "[1" reports offset 2, the length of
    // the text.
    char c = cur.offset < cur.text.size() ? cur.text[cur.offset] : '\0';
    if (cur.offset < cur.text.size() && c == ',') {
      ++cur.offset;
    } else if (cur.offset < cur.text.size() && c == ']') {
      ++cur.offset;
      --cur.depth;
      return v;
    } else {
      return fail("expected ',' or ']' at " + at(cur.offset));
    }
  }
}

Result<JVal> parse_object(JsonCursor& cur) {
  KO2VR_CHECK(enter(cur));
  JVal v;
  v.kind = JKind::Object;
  skip_ws(cur);
  if (cur.offset < cur.text.size() && cur.text[cur.offset] == '}') {
    ++cur.offset;
    --cur.depth;
    return v;
  }
  for (;;) {
    // parse_json_string expects the quote right at the offset, so the white space after a comma
    // has to go first.
    skip_ws(cur);
    KO2VR_TRY(key, parse_json_string(cur));
    skip_ws(cur);
    if (cur.offset >= cur.text.size() || cur.text[cur.offset] != ':')
      return fail("expected ':' at " + at(cur.offset));
    ++cur.offset;
    KO2VR_TRY(value, parse_json_value(cur));
    v.object.push_back(JMember{std::move(key), std::move(value)});
    skip_ws(cur);
    char c = cur.offset < cur.text.size() ? cur.text[cur.offset] : '\0';
    if (cur.offset < cur.text.size() && c == ',') {
      ++cur.offset;
    } else if (cur.offset < cur.text.size() && c == '}') {
      ++cur.offset;
      --cur.depth;
      return v;
    } else {
      return fail("expected ',' or '}' at " + at(cur.offset));
    }
  }
}

// The four bytes after "\u": valid UTF-8 on their own, then hexadecimal.
Result<void> append_u_escape(JsonCursor& cur, std::string& out) {
  // The offset never exceeds the size here, since the 'u' was just consumed, so the subtraction
  // cannot wrap.
  if (cur.text.size() - cur.offset < 4) return fail("truncated \\u escape");
  std::string_view hex = cur.text.substr(cur.offset, 4);
  // The window is four bytes, not four characters, and may cut a multi-byte character; that gives
  // a UTF-8 message before any digit is looked at.
  if (auto e = platform::check_utf8(hex)) return fail(platform::utf8_error_message(*e));
  KO2VR_TRY(code, platform::parse_unsigned(hex, 16, 0xFFFF));
  cur.offset += 4;
  if (code < 0xD800 || code > 0xDFFF) platform::append_utf8(out, static_cast<char32_t>(code));
  return {};
}

}  // namespace

Result<std::string> parse_json_string(JsonCursor& cur) {
  if (cur.offset >= cur.text.size() || cur.text[cur.offset] != '"')
    return fail("expected '\"' at " + at(cur.offset));
  ++cur.offset;
  std::string out;
  while (cur.offset < cur.text.size()) {
    // Copying byte by byte keeps multi-byte characters whole, because none of their bytes can
    // equal a quote or a backslash.
    char c = cur.text[cur.offset++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (cur.offset >= cur.text.size()) return fail("unterminated escape");
    char e = cur.text[cur.offset++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': KO2VR_CHECK(append_u_escape(cur, out)); break;
      default: out += e; break;  // '"', '\\', '/' and any other character stand for themselves
    }
  }
  return fail("unterminated string");
}

Result<JVal> parse_json_value(JsonCursor& cur) {
  skip_ws(cur);
  if (cur.offset >= cur.text.size()) return fail("unexpected EOF");
  char c = cur.text[cur.offset];
  switch (c) {
    case '"': {
      KO2VR_TRY(s, parse_json_string(cur));
      JVal v;
      v.kind = JKind::String;
      v.string = std::move(s);
      return v;
    }
    case '[': return parse_array(cur);
    case '{': return parse_object(cur);
    case 't': {
      JVal v;
      v.kind = JKind::Bool;
      v.boolean = true;
      return parse_literal(cur, "true", std::move(v));
    }
    case 'f': {
      JVal v;
      v.kind = JKind::Bool;
      return parse_literal(cur, "false", std::move(v));
    }
    case 'n': return parse_literal(cur, "null", JVal{});
    default: break;
  }
  if (c == '-' || is_digit(c)) return parse_number(cur);
  std::string shown;
  // The cast keeps a negative char from turning into a huge code point. Byte 0xEF is shown as
  // U+00EF, so the message stays valid UTF-8 whatever the input was.
  platform::append_utf8(shown, static_cast<unsigned char>(c));
  return fail("unexpected byte '" + shown + "' at " + at(cur.offset));
}

Result<JVal> parse_json_document(std::string_view text) {
  JsonCursor cur{text};
  KO2VR_TRY(v, parse_json_value(cur));
  skip_ws(cur);
  if (cur.offset < text.size()) return fail("trailing bytes at offset " + at(cur.offset));
  return v;
}

// The pointer leads into the given value and is good only as long as that value lives and its
// member list is unchanged.
const JVal* json_object_get(const JVal& value, std::string_view key) {
  if (value.kind != JKind::Object) return nullptr;
  for (const auto& [k, v] : value.object)
    if (k == key) return &v;
  return nullptr;
}

std::string json_string_to_owned(std::string_view s) { return std::string(platform::trim_unicode_space(s)); }

}  // namespace json_loader

// A small JSON reader for the game manifest. It follows the JSON grammar with
// a few deliberate leniencies: literals and numbers end where their own
// characters end (the enclosing value judges what follows), any escaped
// character stands for itself, surrogate escapes add nothing, raw control
// characters may stand inside strings, and number values other than integers
// are validated but not kept. Nesting is bounded so hostile input cannot
// exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace json_loader {

enum class JKind : std::uint8_t { Null, Bool, Int, Float, String, Array, Object };

struct JMember;

// A JSON value tree; each value owns its subtree. Only the member of the
// value's kind is meaningful.
struct JVal {
  JKind kind = JKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string string;
  std::vector<JVal> array;
  // In text order; a key that occurs twice gives two pairs.
  std::vector<JMember> object;
};

// One member of an object (a named struct, not std::pair: pair's constraints
// would need JVal complete inside its own definition).
struct JMember {
  std::string key;
  JVal value;
};

// Arrays and objects nested deeper than this fail to read.
constexpr std::size_t kMaxDepth = 256;

struct JsonCursor {
  std::string_view text;
  std::size_t offset = 0;
  std::size_t depth = 0;  // open arrays and objects around the offset
};

// Skips white space, reads one value, leaves the offset directly behind it.
platform::Result<JVal> parse_json_value(JsonCursor& cur);
// The byte at the offset must be a double quote; reads through the closing one.
platform::Result<std::string> parse_json_string(JsonCursor& cur);
// One value and nothing but white space after it.
platform::Result<JVal> parse_json_document(std::string_view text);

// The first member with exactly this key, or nullptr (also for non-objects).
const JVal* json_object_get(const JVal& value, std::string_view key);

// The string with Unicode white space removed at both ends.
std::string json_string_to_owned(std::string_view s);

}  // namespace json_loader

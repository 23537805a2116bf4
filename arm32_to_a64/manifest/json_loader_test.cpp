// The JSON reader against Python's reader, its deliberate deviations, and its
// messages and bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "arm32_to_a64/manifest/json_loader.hpp"
#include "tests/support/test_support.hpp"

namespace {

using json_loader::JKind;
using json_loader::JVal;

using test_support::hex;

// Canonical form: strings as hex of their UTF-8 bytes, floats as F.
std::string canon(const JVal& v) {
  // This form has to match the Python script's c() character for character: no spaces, and members
  // in stored order.
  switch (v.kind) {
    case JKind::Null: return "null";
    case JKind::Bool: return v.boolean ? "true" : "false";
    case JKind::Int: return std::to_string(v.integer);
    case JKind::Float: return "F";
    // Hex keeps quotes, control characters and zero bytes visible and unambiguous in a failure
    // message; "a" becomes 61 between quotes.
    case JKind::String: return "\"" + hex(v.string) + "\"";
    case JKind::Array: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.array.size(); ++i) s += (i ? "," : "") + canon(v.array[i]);
      return s + "]";
    }
    case JKind::Object: {
      std::string s = "{";
      for (std::size_t i = 0; i < v.object.size(); ++i)
        s += (i ? "," : "") + ("\"" + hex(v.object[i].key) + "\":") + canon(v.object[i].value);
      return s + "}";
    }
  }
  // Reached only by a kind outside the enumerators.
  return "?";
}

// Folds both outcomes into one string, so a table row can expect a value or a message. No
// canonical form starts with "error: ", which keeps the two apart.
std::string read_doc(std::string_view text) {
  auto r = json_loader::parse_json_document(text);
  return r.ok() ? canon(*r) : "error: " + r.error();
}

// Expected canonical form of a string value or key, built with the same hex as canon.
std::string s(std::string_view text) { return "\"" + hex(text) + "\""; }

TEST(JsonReader, ValuesAndMessages) {
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"", "error: unexpected EOF"},
      {" \t\r\n", "error: unexpected EOF"},
      {"\xEF\xBB\xBF{}", "error: unexpected byte '\u00EF' at 0"},
      {"\xFF", "error: unexpected byte '\u00FF' at 0"},
      {"{ \n }", "{}"},
      {"[ \t ]", "[]"},
      {"[1,]", "error: unexpected byte ']' at 3"},
      {R"({"a":1,})", "error: expected '\"' at 7"},
      {R"({"a" 1})", "error: expected ':' at 5"},
      {R"({"a")", "error: expected ':' at 4"},
      {"[1 2]", "error: expected ',' or ']' at 3"},
      {"[1", "error: expected ',' or ']' at 2"},
      {R"({"a":1)", "error: expected ',' or '}' at 6"},
      {R"({"a":1 "b":2})", "error: expected ',' or '}' at 7"},
      {"{", "error: expected '\"' at 1"},
      {"{1:2}", "error: expected '\"' at 1"},
      {"[", "error: unexpected EOF"},
      {"tru", "error: expected true at 0"},
      {"[fals]", "error: expected false at 1"},
      {R"({"a":nul})", "error: expected null at 5"},
      {"nullx", "error: trailing bytes at offset 4"},
      {"[truex]", "error: expected ',' or ']' at 5"},
      {"12abc", "error: trailing bytes at offset 2"},
      {"[1true]", "error: expected ',' or ']' at 2"},
      {"true false", "error: trailing bytes at offset 5"},
      {"[true,false,null]", "[true,false,null]"},
      // numbers
      {"-", "error: invalid digit found in string"},
      {"00", "0"},
      {"-0", "0"},
      {"-42", "-42"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "error: number too large to fit in target type"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "error: number too small to fit in target type"},
      {"1E5", "F"},
      {"1.5", "F"},
      {"-.5", "F"},
      {"1.", "F"},
      {"1e+5", "F"},
      {"0.5e-3", "F"},
      {"1..2", "error: invalid float literal"},
      {"1e", "error: invalid float literal"},
      {"1e+", "error: invalid float literal"},
      {"1-2", "error: invalid float literal"},
      {"-.", "error: invalid float literal"},
      {"+1", "error: unexpected byte '+' at 0"},
      {".5", "error: unexpected byte '.' at 0"},
      // strings
      {R"("a\qb")", s("aqb")},
      {R"("\"\\\/\b\f\n\r\t")", s("\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u00C9")", s("\u00e9\u00c9")},
      {R"("\u+0e9")", s("\u00e9")},
      {R"("\ud83d\ude00")", s("")},
      {R"("x\u0000y")", s(std::string("x\0y", 3))},
      {"\"\\\u00e9\"", s("\u00e9")},       // escaped non-ASCII character stands for itself
      {"\"\\n\u00e9\"", s("\n\u00e9")},    // and one after an escape is kept unchanged
      {"\"a\x01\tb\n\"", s("a\x01\tb\n")},  // raw control characters are allowed
      {R"("abc)", "error: unterminated string"},
      {"\"ab\\", "error: unterminated escape"},
      {R"("\u12)", "error: truncated \\u escape"},
      {R"("\u12"})", "error: invalid digit found in string"},
      {R"("\u-123")", "error: invalid digit found in string"},
      {"\"\\u\xC3\xA9" "ab\"", "error: invalid digit found in string"},
      {"\"\\u\xC3" "abc\"", "error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\"\\u ab\xC3", "error: incomplete utf-8 byte sequence from index 3"},
      // objects keep duplicate keys in order
      {R"({"a":1,"a":[2,{"b":null}]})", "{" + s("a") + ":1," + s("a") + ":[2,{" + s("b") + ":null}]}"},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it; the input is
  // printed because many rows share a message.
  for (const auto& c : cases) EXPECT_EQ(read_doc(c.text), c.expect) << "input: " << c.text;
}

TEST(JsonReader, LookupTakesTheFirstMember) {
  // "ab" stands between the two "a" members to show that keys match whole, not by prefix, and the
  // second "a" to show that the first one wins.
  auto v = json_loader::parse_json_document(R"({"a":1,"ab":3,"a":2})");
  ASSERT_TRUE(v.ok());
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(json_loader::json_object_get(*v, "a"), nullptr);
  EXPECT_EQ(json_loader::json_object_get(*v, "a")->integer, 1);
  EXPECT_EQ(json_loader::json_object_get(*v, "ab")->integer, 3);
  EXPECT_EQ(json_loader::json_object_get(*v, "A"), nullptr);
  EXPECT_EQ(json_loader::json_object_get(v->object[0].value, "a"), nullptr);  // not an object
  EXPECT_EQ(json_loader::json_string_to_owned("\u3000 ko2vr\t\n"), "ko2vr");
}

// Calls the inner readers directly, since parse_json_document would refuse the text left behind
// the value.
TEST(JsonReader, CursorStopsBehindTheValue) {
  json_loader::JsonCursor cur{"  12abc"};
  auto v = json_loader::parse_json_value(cur);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->integer, 12);
  // Two spaces and two digits are consumed; the letters are left to the caller.
  EXPECT_EQ(cur.offset, 4u);
  json_loader::JsonCursor str{R"("a\"b" tail)"};
  auto t = json_loader::parse_json_string(str);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "a\"b");
  // The six bytes are the opening quote, a, the backslash, the escaped quote, b and the closing
  // quote. The escaped quote must not end the string.
  EXPECT_EQ(str.offset, 6u);
}

TEST(JsonReader, NestingIsBounded) {
  // Builds balanced brackets, so a failure can come only from the depth and not from a missing
  // end.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(read_doc(nested(256, '[', ']')).substr(0, 4), "[[[[");
  // Offsets 0 to 255 open 256 levels; the bracket at 256 is the first one too many.
  EXPECT_EQ(read_doc(nested(257, '[', ']')), "error: nesting deeper than 256 levels at 256");
  std::string objects;
  // Each round adds five bytes, so the 257th brace sits at 256 * 5 = 1280. The objects are never
  // closed, but the bound is hit before the end of the text.
  for (int i = 0; i < 300; ++i) objects += "{\"k\":";
  EXPECT_EQ(read_doc(objects), "error: nesting deeper than 256 levels at 1280");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(read_doc(std::string(2'000'000, '[')), "error: nesting deeper than 256 levels at 256");
  // Siblings do not add up: depth is the number of open brackets.
  std::string wide = "[";
  // No point is deeper than 201. If parse_array kept its level on return, the second sibling would
  // already pass 256.
  for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(200, '[', ']');
  EXPECT_TRUE(json_loader::parse_json_document(wide + "]").ok());
}

// Python's json module reads plain documents (no duplicate keys, no
// deviations) the same way; it is the outside check of string decoding.
TEST(JsonReader, AgreesWithPythonOnPlainDocuments) {
  // Documents added here must avoid what the two readers treat differently: Python keeps the last
  // of two equal keys, and joins a surrogate pair into one character where this reader adds
  // nothing.
  const std::vector<std::string> docs = {
      R"({"schema_version":1,"slug":"ko2vr","nested":[{"a":[{"b":{}}]}],"n":-17,"f":1.25e3})",
      R"(["\u00e9\u4e2dx", "tab\tquote\"slash\/", "\u0041\u00DF\u20AC", "", "caf\u00e9 \u2603"])",
      R"({"deep":[[[[[[1]]]]]],"t":true,"f":false,"z":null,"e":[],"o":{}})",
      "[\"raw \xE2\x9C\x93 text\", 0, 123456789012]",
  };
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("ko2vr-json-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before python3 starts. In the script the tests for True and False must come before the one for
  // int, because Python's bool is a subclass of int and would print as True instead of true.
  std::ofstream(dir / "oracle.py") << R"(import json, sys
def c(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return 'F'
    if isinstance(v, str): return '"' + v.encode('utf-8', 'surrogatepass').hex() + '"'
    if isinstance(v, list): return '[' + ','.join(c(x) for x in v) + ']'
    return '{' + ','.join('"' + k.encode('utf-8').hex() + '":' + c(x) for k, x in v.items()) + '}'
print(c(json.loads(open(sys.argv[1], encoding='utf-8').read())))
)";
  for (const auto& d : docs) {
    // Each round overwrites the same file; binary mode keeps the document's bytes as they are.
    std::ofstream(dir / "doc.json", std::ios::binary) << d;
    std::FILE* p = ::popen(("python3 " + (dir / "oracle.py").string() + " " + (dir / "doc.json").string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // Only after the output is read to its end does the exit status count. A missing interpreter
    // or a Python exception gives a non-zero status and stops the test, so an empty output is
    // never compared as if it were an answer.
    ASSERT_EQ(::pclose(p), 0) << "python3 is needed as the oracle";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Compared after the newline that print adds has been removed.
    EXPECT_EQ(read_doc(d), out) << d;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

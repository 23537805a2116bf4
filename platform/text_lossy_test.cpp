// Lossy UTF-8 decoding (each maximal invalid subsequence replaced) and Unicode trimming.
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextLossy, LossyDecodingReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFFz", "a" + R + "z", false},
      {"\xC0\xAF", R + R, false},                 // overlong lead, lone continuation
      {"\xE0\x80\x80", R + R + R, false},         // overlong three-byte form
      {"\xED\xA0\x80", R + R + R, false},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
      {"\xE2\x82", R, false},                     // truncated: one replacement
      {"\xF0\x9F\x98z", R + "z", false},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(platform::is_utf8(c.in), c.valid) << c.in;
  }
}

TEST(TextLossy, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(platform::trim_unicode_space(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(platform::trim_unicode_space("\xC2\xA0\xE3\x80\x80v1\xE2\x80\xA8\xC2\x85"), "v1");
  EXPECT_EQ(platform::trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not white space
  EXPECT_EQ(platform::trim_unicode_space("   "), "");
  EXPECT_EQ(platform::trim_unicode_space(""), "");
}

}  // namespace

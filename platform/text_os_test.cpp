// Text helpers and the process services: lossy UTF-8 against Python, error
// positions, trimming, integer reading, process facts and broken pipes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/os.hpp"
#include "platform/text.hpp"
#include "tests/support/test_support.hpp"

namespace {

using test_support::hex;

// Holds the text helpers to an outside decoder and to tables of inputs with exact results, then
// checks facts about the running process. In the comparison, random byte strings go to a python3
// child through a file and its answers are matched to them by position. Raw bytes travel as hex
// there, so NUL, newline and invalid bytes survive text files, and unhex turns the hex in the
// error table back into bytes. The run needs python3 and a writable temporary folder.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Python's "replace" decoding substitutes U+FFFD per maximal subpart, the
// same rule as ours: it is the outside oracle for the lossy conversion.
TEST(Utf8, LossyConversionMatchesPython) {
  // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  // Bytes biased towards lead and continuation bytes so that sequences form.
  const unsigned char pool[] = {0x41, 0x7f, 0x80, 0x8f, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff, 0x00, 0x90, 0x8e};
  std::vector<std::string> inputs;
  for (int n = 0; n < 400; ++n) {
    std::string s;
    // Lengths run from 0 to 8, which covers the empty string and leaves room for two four-byte
    // sequences.
    int len = static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) s += static_cast<char>(pool[rng() % sizeof pool]);
    inputs.push_back(s);
  }
  // Prints one line per input: '1' or '0' for whether strict decoding succeeds, then the replaced
  // text in hex. The slice line[1:] drops the leading "x" of the input format.
  std::string script =
      "import sys\n"
      "for line in sys.stdin.read().split():\n"
      "    b = bytes.fromhex(line[1:])\n"
      "    try:\n"
      "        b.decode('utf-8'); ok = '1'\n"
      "    except UnicodeDecodeError:\n"
      "        ok = '0'\n"
      "    print(ok + b.decode('utf-8', 'replace').encode('utf-8').hex())\n";
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("ko2vr-utf8-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string script_path = (dir / "oracle.py").string(), in_path = (dir / "in.txt").string();
  std::FILE* f = std::fopen(script_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  f = std::fopen(in_path.c_str(), "w");
  // The "x" keeps an empty input visible: split() would drop a blank line, and every later answer
  // would be compared with the wrong input.
  for (const auto& s : inputs) std::fprintf(f, "x%s\n", hex(s).c_str());
  std::fclose(f);
  std::FILE* p = ::popen(("python3 " + script_path + " < " + in_path).c_str(), "r");
  ASSERT_NE(p, nullptr) << "python3 is needed as the oracle";
  // Eight bad bytes give the longest answer: 8 replacements of 3 bytes make 48 hex digits, plus
  // the flag and the newline. One fgets therefore takes in a whole answer.
  char line[256];
  std::size_t i = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    // Stops the test on a surplus line before it is used to index past the inputs.
    ASSERT_LT(i, inputs.size());
    EXPECT_EQ(platform::is_utf8(inputs[i]), l[0] == '1') << hex(inputs[i]);
    EXPECT_EQ(hex(platform::utf8_lossy(inputs[i])), l.substr(1)) << hex(inputs[i]);
    ++i;
  }
  // A script that died early would merely end the loop above, so both its exit status and the
  // number of answers are checked.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(i, inputs.size());
  std::filesystem::remove_all(dir);
}

TEST(Utf8, ErrorPositionsAndMessages) {
  struct Case {
    const char* hex;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"41c3a9", nullptr},
      {"f09f9880", nullptr},
      {"41c3", "incomplete utf-8 byte sequence from index 1"},
      {"e282", "incomplete utf-8 byte sequence from index 0"},
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"4141c0af", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"e28241", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"f09f9841", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // The unhex temporary is gone after this statement; that is fine because the error holds only
    // positions, not a view of the text.
    auto e = platform::check_utf8(unhex(c.hex));
    if (c.message == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.hex;
    } else {
      ASSERT_TRUE(e.has_value()) << c.hex;
      EXPECT_EQ(platform::utf8_error_message(*e), c.message) << c.hex;
    }
  }
}

TEST(Text, TrimRemovesUnicodeSpaceOnly) {
  // The literal with \x0c is split before the "a" because a hex escape swallows every hex digit
  // that follows it, and "a" is one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000\u00a0x\u2028\u205f", "x"},
      {"\x0b\x0c" "a" "\u0085", "a"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes stop the trim instead of being cut
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, IntegerReadingReasons) {
  const std::string kEmpty = "cannot parse integer from empty string", kDigit = "invalid digit found in string",
                    kLarge = "number too large to fit in target type", kSmall = "number too small to fit in target type";
  // An empty error means the text must parse to value; otherwise only the reason is compared and
  // value is a filler.
  struct U {
    const char* text;
    unsigned radix;
    std::uint64_t max;
    std::uint64_t value;
    std::string error;
  } unsigned_cases[] = {
      {"+8", 10, UINT64_MAX, 8, ""},
      {"0", 10, UINT64_MAX, 0, ""},
      {"007", 10, UINT64_MAX, 7, ""},
      {"18446744073709551615", 10, UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", 10, UINT64_MAX, 0, kLarge},
      {"99999999999999999999x", 10, UINT64_MAX, 0, kLarge},  // overflow is reached before the bad digit
      {"8x", 10, UINT64_MAX, 0, kDigit},
      {"", 10, UINT64_MAX, 0, kEmpty},
      {"+", 10, UINT64_MAX, 0, kDigit},
      {"-", 10, UINT64_MAX, 0, kDigit},
      {"-1", 10, UINT64_MAX, 0, kDigit},
      {"++1", 10, UINT64_MAX, 0, kDigit},
      {" 1", 10, UINT64_MAX, 0, kDigit},
      {"ffffFFFF", 16, 0xFFFFFFFF, 0xFFFFFFFF, ""},
      {"100000000", 16, 0xFFFFFFFF, 0, kLarge},
      {"4294967296", 10, 0xFFFFFFFF, 0, kLarge},
      {"+1g", 16, 0xFFFFFFFF, 0, kDigit},
  };
  // The table sits on both sides of each limit: ffffFFFF is exactly the 32-bit maximum, while
  // 100000000 in hex and 4294967296 in decimal are both one above it.
  for (const auto& c : unsigned_cases) {
    auto r = platform::parse_unsigned(c.text, c.radix, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // The signed range is lopsided: 9223372036854775808 fits only with a minus sign, and one step
  // further down must give the "too small" reason.
  struct S {
    const char* text;
    std::int64_t value;
    std::string error;
  } signed_cases[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, kLarge},
      {"-9223372036854775809", 0, kSmall},
      {"-", 0, kDigit},
      {"00", 0, ""},
      {"-0", 0, ""},
  };
  for (const auto& c : signed_cases) {
    auto r = platform::parse_i64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Os, ProcessFacts) {
  EXPECT_GE(platform::online_processors(), 1u);
  auto exe = platform::running_program_path();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of its own binary; renaming the test program means changing this
  // line.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_EQ(platform::program_dir(), exe->parent_path());
  EXPECT_EQ(platform::working_dir(), std::filesystem::current_path());
  ::setenv("KO2VR_TEST_EMPTY", "", 1);
  ::unsetenv("KO2VR_TEST_UNSET");
  // A variable set to nothing and one not set at all must stay distinguishable: an empty string
  // against no value.
  EXPECT_EQ(platform::env_var("KO2VR_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(platform::env_var("KO2VR_TEST_UNSET"), std::nullopt);
  // A path may hold any bytes, but FF never occurs in UTF-8, so the displayed form carries U+FFFD
  // in its place.
  EXPECT_EQ(platform::display(std::filesystem::path("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST(Os, BrokenPipeBecomesAWriteError) {
  // Has to come before the write: by default SIGPIPE would end the whole test program instead of
  // letting write return.
  platform::ignore_broken_pipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE checked below can only come from this write, made once the sole read
  // end is closed.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace

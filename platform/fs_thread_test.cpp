// File writes, reads and replacement, and threads with large stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::scratch_dir;

TEST(Fs, WriteReadReplace) {
  auto dir = scratch_dir("wrr");
  ASSERT_TRUE(platform::write_file(dir / "a.tmp", std::string_view("hello"), true).ok());
  ASSERT_TRUE(platform::replace_file_atomically(dir / "a.tmp", dir / "a").ok());
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  EXPECT_EQ(*platform::read_text_file(dir / "a"), "hello");
}

TEST(Fs, FailuresNameThePathAndRemoveTheTemporary) {
  auto dir = scratch_dir("fail");
  EXPECT_EQ(platform::read_file(dir / "missing").error(),
            "read " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(platform::write_file(dir / "no" / "x", std::string_view("x")).error(),
            "write " + (dir / "no" / "x").string() + ": No such file or directory");
  ASSERT_TRUE(platform::write_file(dir / "t", std::string_view("x")).ok());
  fs::create_directories(dir / "target" / "full");  // a non-empty folder cannot be replaced
  EXPECT_EQ(platform::replace_file_atomically(dir / "t", dir / "target").error(),
            "rename " + (dir / "t").string() + " -> " + (dir / "target").string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST(Thread, ScopedThreadsAllRunWithLargeStacks) {
  std::atomic<int> sum{0};
  platform::run_scoped(8, [&](std::size_t i) {
    volatile char big[1 << 20];  // needs more than the default 8 KiB-ish guard margins
    big[0] = static_cast<char>(i);
    sum += static_cast<int>(i) + big[0] - static_cast<int>(i);
  });
  EXPECT_EQ(sum.load(), 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

}  // namespace

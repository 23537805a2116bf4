// File writes, reads and replacement, and threads with large stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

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
  // Renaming a file onto a folder fails, and that failure path also deletes the source, which the
  // last check confirms.
  EXPECT_EQ(platform::replace_file_atomically(dir / "t", dir / "target").error(),
            "rename " + (dir / "t").string() + " -> " + (dir / "target").string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST(Thread, ScopedThreadsAllRunWithLargeStacks) {
  std::atomic<int> sum{0};
  platform::run_scoped(8, [&](std::size_t i) {
    volatile char big[1 << 20];  // needs more than the default 8 KiB-ish guard margins
    big[0] = static_cast<char>(i);
    // The index cancels out, so only the value read back from the big array is added; the eight
    // threads give 28.
    sum += static_cast<int>(i) + big[0] - static_cast<int>(i);
  });
  EXPECT_EQ(sum.load(), 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

TEST(Thread, ScopedThreadsNestAndRepeat) {
  // Parked threads serve call after call; a call from inside one never waits.
  std::atomic<int> sum{0};
  for (int round = 0; round < 50; ++round)
    platform::run_scoped(4, [&](std::size_t) {
      // Each of the 50 rounds makes 4 inner calls that add 0 + 1 + 2, so 600 in total.
      platform::run_scoped(3, [&](std::size_t j) { sum += static_cast<int>(j); });
    });
  EXPECT_EQ(sum.load(), 50 * 4 * (0 + 1 + 2));
}

TEST(Thread, ParallelForVisitsEveryIndexOnce) {
  struct Case {
    std::size_t count, threads, chunk;
  };
  // Edge cases: no work, fewer items than threads, a single thread, a chunk of 0, a chunk larger
  // than the count, and counts of exactly one chunk (64) and one more (65).
  for (const Case& c : {Case{0, 8, 4}, Case{1, 8, 4}, Case{1000, 1, 7}, Case{1000, 8, 7}, Case{1000, 8, 0},
                        Case{5, 8, 64}, Case{64, 3, 64}, Case{65, 3, 64}}) {
    std::vector<std::atomic<int>> seen(c.count);
    // at() throws on an index past the count instead of writing outside the vector.
    platform::parallel_for(c.count, c.threads, c.chunk, [&](std::size_t i) { ++seen.at(i); });
    for (std::size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(seen[i].load(), 1) << "count " << c.count << " threads " << c.threads << " index " << i;
  }
}

TEST(Thread, PairRunsBoth) {
  for (bool beside : {false, true}) {
    std::atomic<int> ran{0};
    platform::run_pair(beside, [&] { ran += 1; }, [&] { ran += 2; });
    EXPECT_EQ(ran.load(), 3) << beside;
  }
}

}  // namespace

// Whole-file reads, compares and writes of paths that are not regular files
// end at once: a named pipe nobody opens is not waited on, and a link is not
// written through.
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.hpp"

namespace {

TEST(ReadFileRobust, OnlyRegularFilesAreRead) {
  const auto dir = test_support::scratch_dir("fs-robust");
  const auto pipe = dir / "pipe", file = dir / "file";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file(file, std::string("abc")).ok());
  struct Case {
    std::filesystem::path path;
    const char* reason;  // empty: reads
  };
  const Case cases[] = {{pipe, "not a regular file"},
                        {dir, "Is a directory"},
                        {dir / "missing", "No such file or directory"},
                        {file, ""},
                        {"/dev/null", "not a regular file"}};
  for (const auto& c : cases) {
    auto r = platform::read_file(c.path);
    EXPECT_EQ(r.ok(), *c.reason == 0) << c.path;
    if (r.ok())
      EXPECT_EQ(std::string(r->begin(), r->end()), "abc");
    else
      EXPECT_EQ(r.error(), "read " + c.path.string() + ": " + c.reason);
  }
}

TEST(FileHolds, OnlyTheSameBytesInARegularFile) {
  const auto dir = test_support::scratch_dir("fs-holds");
  const auto pipe = dir / "pipe", file = dir / "file", big = dir / "big";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file(file, std::string("abc")).ok());
  // Larger than one compare block, with the only difference in the last byte.
  std::string large(200000, 'x');
  ASSERT_TRUE(platform::write_file(big, large).ok());
  struct Case {
    std::filesystem::path path;
    std::string bytes;
    bool holds;
  };
  const Case cases[] = {{file, "abc", true},      {file, "abd", false},     {file, "ab", false},
                        {file, "abcd", false},    {file, "", false},        {big, large, true},
                        {big, large.substr(1) + "y", false},                {pipe, "", false},
                        {dir, "", false},         {dir / "missing", "", false}, {"/dev/null", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(platform::file_holds(c.path, c.bytes.data(), c.bytes.size()), c.holds) << c.path << " " << c.bytes.size();
}

TEST(WriteFileRobust, LinksAndPipesAreNotWrittenThrough) {
  const auto dir = test_support::scratch_dir("fs-robust-write");
  const auto pipe = dir / "pipe", link = dir / "link", outside = dir / "outside", file = dir / "file";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file(outside, std::string("keep")).ok());
  std::filesystem::create_symlink(outside, link);
  for (const auto& p : {pipe, link}) {
    auto r = platform::write_file(p, std::string("new"));
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(test_support::slurp(outside), "keep");
  // A regular file is still replaced, and a new one created.
  EXPECT_TRUE(platform::write_file(outside, std::string("new"), true).ok());
  EXPECT_TRUE(platform::write_file(file, std::string("abc")).ok());
  EXPECT_EQ(test_support::slurp(outside), "new");
  EXPECT_EQ(test_support::slurp(file), "abc");
}

}  // namespace

// Child processes by path: captured output, pipes, exit status, no signals.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::scratch_dir;

std::string text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RunCaptured, CapturesBothStreamsAndTheExitStatus) {
  auto r = platform::run_captured("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text(r->out), "out\n");
  EXPECT_EQ(text(r->err), "err\n");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "exit status: 3");

  auto quiet = platform::run_captured("/bin/sh", {"-c", "echo hidden >&2; read x; echo \"[$x]\""}, false);
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->err.empty());
  EXPECT_EQ(text(quiet->out), "[]\n");  // standard input is empty
  EXPECT_TRUE(quiet->status.success());
}

TEST(RunCaptured, DrainsLargeOutputOnBothStreamsAtOnce) {
  // Each stream alone overfills a pipe; reading one after the other would stall.
  auto r = platform::run_captured(
      "/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 2000000u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(RunCaptured, ReportsSignals) {
  auto r = platform::run_captured("/bin/sh", {"-c", "kill -9 $$"}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.describe(), "signal: 9");
}

TEST(Spawn, RunsOnlyTheFileNamedNeverAShellOrThePath) {
  auto dir = scratch_dir("spawn");
  fs::current_path(dir);
  struct Case {
    const char* what;
    fs::path program;
    const char* content;  // nullptr: no file
    fs::perms perms;
    std::string message;
  } cases[] = {
      {"missing file", dir / "missing", nullptr, fs::perms::none, "No such file or directory"},
      // "sh" exists on PATH, but a bare name means the working folder.
      {"bare name", "sh", nullptr, fs::perms::none, "No such file or directory"},
      {"not executable", dir / "plain", "#!/bin/sh\necho hi\n", fs::perms::owner_read,
       "Permission denied"},
      // No "#!" line: a shell would run it, exec refuses it.
      {"script without interpreter", dir / "bare", "echo ran\n", fs::perms::owner_all,
       "Exec format error"},
  };
  for (const auto& c : cases) {
    if (c.content) {
      ASSERT_TRUE(platform::write_file(c.program, std::string_view(c.content)).ok());
      fs::permissions(c.program, c.perms);
    }
    auto r = platform::run_captured(c.program, {}, true);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
    auto p = platform::PipedChild::spawn(c.program, {});
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.message) << c.what;
  }
  fs::current_path(fs::temp_directory_path());
}

TEST(PipedChild, EchoesFramesAndEndsAtTheEndOfItsInput) {
  auto c = platform::PipedChild::spawn("/bin/cat", {});
  ASSERT_TRUE(c.ok()) << c.error();
  std::string big(200000, 'x');  // larger than the read buffer
  big[123456] = 'y';
  // Write and read in turns small enough for the pipe buffers.
  std::string back;
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    std::size_t n = std::min<std::size_t>(4096, big.size() - at);
    ASSERT_TRUE(c->write_all(big.data() + at, n).ok());
    std::string part(n, '\0');
    auto got = c->read_exact(part.data(), n);
    ASSERT_TRUE(got.ok() && *got);
    back += part;
  }
  EXPECT_EQ(back, big);
  c->close_stdin();
  char extra;
  auto end = c->read_exact(&extra, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(PipedChild, SiblingsDoNotInheritEachOthersPipes) {
  auto a = platform::PipedChild::spawn("/bin/cat", {});
  auto b = platform::PipedChild::spawn("/bin/cat", {});
  ASSERT_TRUE(a.ok() && b.ok());
  a->close_stdin();
  // If b held a copy of a's input, a would never see its end and this would block.
  char ch;
  auto end = a->read_exact(&ch, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  EXPECT_TRUE(a->wait().ok());
  EXPECT_TRUE(b->wait().ok());
}

TEST(PipedChild, WritingToAChildThatEndedFailsWithoutASignal) {
  auto c = platform::PipedChild::spawn("/bin/true", {});
  ASSERT_TRUE(c.ok());
  char ch;
  auto end = c->read_exact(&ch, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  // The end of its output does not mean its input is closed yet: the kernel
  // may release the child's descriptors in any order, so retry a little.
  platform::Result<void> w;
  for (int i = 0; i < 2000 && w.ok(); ++i) {
    w = c->write_all("z", 1);
    if (w.ok()) ::usleep(1000);
  }
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Broken pipe");
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(PipedChild, AChildLeavingInTheMiddleOfALongWriteRaisesNoSignal) {
  // The reader goes while a write is under way: the kernel returns a short
  // count and raises SIGPIPE all the same; the next write gets EPIPE.
  platform::run_scoped(1, [](std::size_t) {
    auto c = platform::PipedChild::spawn("/bin/sh", {"-c", "head -c 5 >/dev/null; exit 2"});
    ASSERT_TRUE(c.ok());
    std::string big(4 << 20, 'x');
    auto w = c->write_all(big.data(), big.size());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Broken pipe");
    auto st = c->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->describe(), "exit status: 2");
  });
}

}  // namespace

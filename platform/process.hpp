// Child processes started by path: no shell and no PATH search, so the file a
// caller checked is the file that runs. Every descriptor the parent opens is
// close-on-exec, so children started at the same time from several threads
// never inherit each other's pipe ends (a stray write end would keep a sibling
// from ever seeing the end of its input). Failures carry only the system's
// text; callers put their own "spawn {} --x: " context in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace platform {

struct ExitStatus {
  bool exited = false;  // ended through exit(); else killed by `signal`
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // "exit status: 2" or "signal: 9".
  std::string describe() const;
};

struct CapturedRun {
  ExitStatus status;
  Bytes out;
  Bytes err;  // empty unless standard error was captured
};

// Runs `program` with `args` (argv[0] is the program path), standard input
// empty, standard output captured and standard error captured or discarded;
// both pipes are drained together so a talkative child cannot stall. Waits for
// the child.
Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, bool capture_stderr);

// A long-lived child talking over its standard input and output; standard
// error is discarded. Writing to a child that has gone fails with EPIPE
// instead of raising SIGPIPE, whatever the process's signal disposition.
class PipedChild {
 public:
  static Result<PipedChild> spawn(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();  // closes both pipes and waits, so no child outlives its owner

  Result<void> write_all(const void* data, std::size_t size);
  // Fills `size` bytes; false when the output ended first.
  Result<bool> read_exact(void* data, std::size_t size);
  void close_stdin();
  void close_stdout();
  // Closes both pipes and waits for the child.
  Result<ExitStatus> wait();

 private:
  PipedChild() = default;

  pid_t pid_ = -1;
  int in_ = -1;   // our end of the child's standard input
  int out_ = -1;  // our end of the child's standard output
  std::vector<std::uint8_t> buf_;  // read buffer over out_
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform

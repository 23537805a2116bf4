// posix_spawn rather than fork/exec: it does no PATH search for a path, never
// falls back to a shell, and reports a failed exec to the caller as an error
// number. The child gets an empty signal mask and the default SIGPIPE action,
// whatever the parent ignores.
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs child programs over pipes in two ways: run_captured collects the output until it ends and
// returns it with the exit status, while PipedChild keeps both ends open for a caller that writes
// and reads in turns. Both start the child through spawn_with and reap it through wait_for.
// Descriptors are owned by Pipe or PipedChild and set to -1 once closed or handed on. End of
// output is seen only when every write end is closed, so the parent has to drop its own copies
// right after the spawn.
extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

// Resetting to -1 makes a second close harmless, so the Pipe destructor can run after an explicit
// close.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  Result<void> open() {
    int fds[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; a leaked write end would hold
    // off end of file. The copies that dup2 installs as the child's streams do not inherit the
    // flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
};

// Standard stream of the child: a descriptor to install, or -1 for /dev/null.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

Result<pid_t> spawn_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                         ChildStdio io) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) die("posix_spawn_file_actions_init failed");
  if (posix_spawnattr_init(&attr) != 0) die("posix_spawnattr_init failed");
  const int fds[3] = {io.in, io.out, io.err};
  for (int target = 0; target < 3; ++target) {
    int rc = fds[target] >= 0
                 ? posix_spawn_file_actions_adddup2(&fa, fds[target], target)
                 : posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) die("posix_spawn_file_actions failed");
  }
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // argv needs writable char pointers, so the arguments are copied; the copies must outlive the
  // posix_spawn call.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

Result<ExitStatus> wait_for(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// write(2) with SIGPIPE held back in this thread: a write into a pipe whose
// reader is gone reports EPIPE (or a short count when the reader went during
// the write, which raises the signal too), and the signal it raised is consumed.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and is left pending; only
  // one that this write raised is consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  // Blocking must come before the write, or the signal would be delivered at once. The old mask is
  // restored only after the signal has been taken.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  // The calls below may overwrite errno, which the caller reads after a failed write.
  int err = errno;
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  return "signal: " + std::to_string(signal);
}

Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, bool capture_stderr) {
  Pipe out, err;
  KO2VR_CHECK(out.open());
  if (capture_stderr) KO2VR_CHECK(err.open());
  KO2VR_TRY(pid, spawn_with(program, args, {-1, out.write, capture_stderr ? err.write : -1}));
  // With these ends still open in the parent, the reads below would never reach end of file, even
  // after the child had exited.
  close_fd(out.write);
  close_fd(err.write);

  CapturedRun run;
  struct Stream {
    int fd;
    Bytes* sink;
  } streams[2] = {{out.read, &run.out}, {err.read, &run.err}};
  std::uint8_t buf[kReadBuffer];
  std::string read_error;
  // Both streams are polled together: reading one to its end first could deadlock with a child
  // blocked on the other's full pipe. A stream at -1, finished or not captured, is left out, and
  // the loop ends when none remains.
  for (;;) {
    pollfd pfd[2];
    nfds_t n = 0;
    for (auto& s : streams)
      if (s.fd >= 0) pfd[n++] = {s.fd, POLLIN, 0};
    if (n == 0) break;
    if (::poll(pfd, n, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      // The poll array is packed, so its index is not the stream's: once stdout has ended, pfd[0]
      // is stderr. The descriptor decides instead.
      Stream& s = streams[0].fd == pfd[i].fd ? streams[0] : streams[1];
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && read_error.empty()) read_error = errno_text(errno);
      if (got <= 0) {
        s.fd = -1;  // the Pipe closes it
        continue;
      }
      s.sink->insert(s.sink->end(), buf, buf + got);
    }
    if (!read_error.empty()) break;
  }
  close_fd(out.read);  // a child still writing now gets EPIPE and ends
  close_fd(err.read);
  // The child is reaped before a read error is reported, so that path leaves no zombie.
  KO2VR_TRY(status, wait_for(pid));
  if (!read_error.empty()) return fail(read_error);
  run.status = status;
  return run;
}

Result<PipedChild> PipedChild::spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  Pipe in, out;
  KO2VR_CHECK(in.open());
  KO2VR_CHECK(out.open());
  KO2VR_TRY(pid, spawn_with(program, args, {in.read, out.write, -1}));
  PipedChild c;
  c.pid_ = pid;
  // The swaps take the parent's ends out of the pipes; the child's ends stay behind and are closed
  // when the pipes go out of scope.
  std::swap(c.in_, in.write);
  std::swap(c.out_, out.read);
  c.buf_.resize(kReadBuffer);
  return c;
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), buf_(std::move(o.buf_)), pos_(o.pos_), end_(o.end_) {
  // The moved-from object must own nothing, or its destructor would close the descriptors and reap
  // the child.
  o.pid_ = -1;
  o.in_ = -1;
  o.out_ = -1;
}

// Blocks until the child has ended, unless wait() was called before.
PipedChild::~PipedChild() {
  if (pid_ >= 0) (void)wait();
}

Result<void> PipedChild::write_all(const void* data, std::size_t size) {
  if (in_ < 0) return fail(errno_text(EBADF));
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write_no_sigpipe(in_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return fail(errno_text(EIO));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Serves from buf_[pos_, end_) and refills only when that is empty: with 6 bytes buffered, a
// request for 8 copies 6, reads again and copies 2. False means the output ended first, possibly
// after part of the data was filled in.
Result<bool> PipedChild::read_exact(void* data, std::size_t size) {
  if (out_ < 0) return fail(errno_text(EBADF));
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    if (pos_ == end_) {
      ssize_t n = ::read(out_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      if (n == 0) return false;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size, end_ - pos_);
    std::memcpy(p, buf_.data() + pos_, take);
    pos_ += take;
    p += take;
    size -= take;
  }
  return true;
}

void PipedChild::close_stdin() { close_fd(in_); }
void PipedChild::close_stdout() { close_fd(out_); }

Result<ExitStatus> PipedChild::wait() {
  // Both pipes close before the wait, since a child still waiting for input or blocked on a full
  // output pipe would otherwise never end.
  close_stdin();
  close_stdout();
  if (pid_ < 0) return fail(errno_text(ECHILD));
  pid_t pid = pid_;
  // Cleared before waiting, so a second call gives ECHILD and the destructor does not wait for a
  // pid the system may have reused.
  pid_ = -1;
  return wait_for(pid);
}

}  // namespace platform

// The interrupt is taken by a watcher thread with sigwait rather than by a
// handler, so removing the temporaries may lock and allocate; the list's lock
// is held only to add or drop a name, never across file operations.
#include "platform/temp_file.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

struct OpenTemporaries {
  std::mutex mu;
  std::set<std::string> names;
};

OpenTemporaries& open_temporaries() {
  static OpenTemporaries* t = new OpenTemporaries;  // outlives every thread
  return *t;
}

void track(const fs::path& p) {
  auto& t = open_temporaries();
  std::lock_guard lock(t.mu);
  t.names.insert(p.native());
}

void untrack(const fs::path& p) {
  auto& t = open_temporaries();
  std::lock_guard lock(t.mu);
  t.names.erase(p.native());
}

void sync_folder(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename is durable once the folder is; best effort
  ::close(fd);
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path s = path;
  s += std::string(suffix);
  return s;
}

TempFile::TempFile(fs::path path) : path_(std::move(path)) {
  std::error_code ignored;
  fs::remove(path_, ignored);
  track(path_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    open_errno_ = errno;
    untrack(path_);
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (open_errno_ == 0 && !renamed_) {
    ::unlink(path_.c_str());
    untrack(path_);
  }
}

int TempFile::sync_and_close() {
  if (::fsync(fd_) != 0) return errno;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) != 0 ? errno : 0;
}

Result<void> TempFile::rename_over(const fs::path& target) {
  auto r = replace_file_atomically(path_, target);
  renamed_ = true;  // over the target, or removed
  untrack(path_);
  if (r.ok()) sync_folder(target);
  return r;
}

void exit_cleanly_on_interrupt(std::function<void()> before_exit) {
  const sigset_t set = interrupt_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) die("pthread_sigmask failed");
  // Runs until the process ends; it is never joined.
  static Thread* watcher = nullptr;
  if (watcher != nullptr) die("interrupt watcher started twice");
  watcher = new Thread([set, before_exit = std::move(before_exit)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    {
      auto& t = open_temporaries();
      std::lock_guard lock(t.mu);
      for (const auto& name : t.names) ::unlink(name.c_str());
    }
    if (before_exit) before_exit();
    ::_exit(128 + sig);
  });
}

}  // namespace platform

// Test support (header only, used by the *_test.cpp files): runs code or a
// program in a child process with chosen environment, working folder and
// standard streams, one of them optionally a pseudo-terminal, and collects
// what it wrote; a caller may act on the child (signal it) while it runs. The terminal's output post-processing is switched off, so
// the bytes read are the bytes written.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace test_process {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

enum class Terminal { None, Stdout, Stderr };

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out, err;
};

using test_support::scratch_dir;
using test_support::slurp;

// A pseudo-terminal pair: {master, slave}, output post-processing off.
inline std::pair<int, int> open_pty() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) throw std::runtime_error("open pty slave");
  termios t{};
  ::tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &t);
  return {master, slave};
}

// Called in the parent with the child's id while the child runs; the child
// then leads a process group of its own, as a shell's foreground job does.
using WhileRunning = std::function<void(pid_t)>;

// Runs body() in a child whose environment is exactly `env` (plus the
// sanitizer settings of this process), in `cwd`, with stdout and stderr
// captured; the child's exit status is body()'s result.
inline Outcome run_child(const std::function<int()>& body, const Env& env, const fs::path& cwd,
                         Terminal terminal = Terminal::None, const WhileRunning& meanwhile = {}) {
  fs::path dir = scratch_dir("child-streams");
  fs::path out_file = dir / "out", err_file = dir / "err";
  int master = -1, slave = -1;
  if (terminal != Terminal::None) std::tie(master, slave) = open_pty();
  std::vector<std::string> keep;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) keep.push_back(std::string(name) + "=" + v);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (meanwhile) ::setpgid(0, 0);
    ::clearenv();
    for (const auto& kv : keep) ::putenv(const_cast<char*>(kv.c_str()));
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(terminal == Terminal::Stdout ? slave : o, 1);
    ::dup2(terminal == Terminal::Stderr ? slave : e, 2);
    // Only the standard streams stay open: a stray terminal descriptor
    // inherited by a grandchild would keep the terminal from ending.
    for (int fd : {master, slave, o, e})
      if (fd > 2) ::close(fd);
    int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  if (meanwhile) {
    ::setpgid(pid, pid);  // whichever of the two runs first
    if (slave >= 0) ::close(slave);
    slave = -1;
    meanwhile(pid);
  }
  std::string from_pty;
  if (master >= 0) {
    if (slave >= 0) ::close(slave);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        from_pty.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the child has closed its side
      }
    }
    ::close(master);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = terminal == Terminal::Stdout ? from_pty : slurp(out_file);
  r.err = terminal == Terminal::Stderr ? from_pty : slurp(err_file);
  return r;
}

// Runs a program by path with the arguments, as run_child does.
inline Outcome run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                           const Env& env = {}, Terminal terminal = Terminal::None,
                           const WhileRunning& meanwhile = {}) {
  return run_child(
      [&] {
        std::vector<char*> argv;
        std::string name = exe.string();
        argv.push_back(name.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(name.c_str(), argv.data());
        return 127;
      },
      env, cwd, terminal, meanwhile);
}

inline void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A copy of the built program in its own folder, and an empty working folder.
struct Kit {
  fs::path root, prog_dir, prog, work;

  explicit Kit(const std::string& name, const std::string& prog_folder = "kit") {
    root = scratch_dir(name);
    prog_dir = root / prog_folder;
    work = root / "work";
    fs::create_directories(prog_dir);
    fs::create_directories(work);
    prog = prog_dir / "ko2vr-switch-setup";
    fs::copy_file(fs::path(KO2VR_BINARY_DIR) / "bin" / "ko2vr-switch-setup", prog);
  }

  ~Kit() { fs::remove_all(root); }

  Outcome run(const std::vector<std::string>& args, const Env& env = {}, Terminal terminal = Terminal::None,
              const WhileRunning& meanwhile = {}) const {
    return run_program(prog, args, work, env, terminal, meanwhile);
  }
};

}  // namespace test_process

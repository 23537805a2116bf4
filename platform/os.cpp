// POSIX and Linux specifics (/proc/self/exe) are confined to this file.
#include "platform/os.hpp"

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "platform/text.hpp"

namespace platform {

namespace {
// Wraps process-wide state and system queries, turning failures into an empty optional or a
// fallback value. The arguments live in one function-local static that set_process_args fills and
// process_args hands out by reference, so a later set_process_args changes what earlier callers
// see.
std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
  auto& args = stored_args();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
}

const std::vector<std::string>& process_args() { return stored_args(); }

// The name is copied because getenv needs a terminated string and a view may lack one. A variable
// set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec || p.empty()) return ".";
  return p;
}

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> program_dir() {
  auto exe = running_program_path();
  // The root folder is its own parent, so a path of "/" has no program folder.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return std::nullopt;
  return exe->parent_path();
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::uint64_t online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 4;
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace platform

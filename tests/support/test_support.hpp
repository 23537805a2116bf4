// What every test executable needs from its surroundings: fresh scratch
// folders (all under one per-process root, removed when the process ends)
// and the output of outside commands, the oracles the tests compare against.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

inline fs::path scratch_root() { return fs::temp_directory_path() / ("ko2vr-test-" + std::to_string(::getpid())); }

// Forked children leave through _exit and so keep the root.
inline struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    fs::remove_all(scratch_root(), ec);
  }
} scratch_cleanup;

// A fresh, empty folder under the root, named after `name`; never the same
// folder twice, so files of an earlier call stay.
inline fs::path scratch_dir(const std::string& name) {
  static int calls = 0;
  fs::path p = scratch_root() / (name + "-" + std::to_string(++calls));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct CommandOutput {
  int status = -1;  // as pclose gives it; 0 is success
  std::string out;  // standard output, with standard error unless kept apart
};

inline CommandOutput run_command(const std::string& cmd, bool with_stderr = true) {
  CommandOutput r;
  FILE* p = ::popen((with_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The output of a command that must succeed; a missing tool fails the test.
inline std::string oracle(const std::string& cmd) {
  CommandOutput r = run_command(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

// Runs a Python check script (written into `dir`) with the arguments given;
// its output, and a failure of the test when the script fails.
inline std::string python(const fs::path& dir, std::string_view script, const std::string& args) {
  const fs::path py = dir / "check.py";
  { std::ofstream(py, std::ios::binary) << script; }
  return oracle("python3 '" + py.string() + "' " + args);
}

// Lower-case hex of every byte, for texts handed to outside checkers.
inline std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace test_support

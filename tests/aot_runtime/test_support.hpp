// Helpers of the tests that run the AArch64 runtime: tools on PATH and a
// scratch folder per test.
#ifndef AOT_RUNTIME_TEST_SUPPORT_HPP
#define AOT_RUNTIME_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace aot_runtime_test {

inline std::filesystem::path find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / name))
      return std::filesystem::path(dir) / name;
  }
  return {};
}

// A fresh folder named after the running test (parameterised names have a '/').
inline std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("aot_runtime_test_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace aot_runtime_test

#endif

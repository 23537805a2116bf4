// Helpers of the tests that run the AArch64 runtime: tools on PATH, a
// scratch folder per test and a title's plugin from the compile driver.
#ifndef AOT_RUNTIME_TEST_SUPPORT_HPP
#define AOT_RUNTIME_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "arm32_to_a64/abi.hpp"
#include "kit_tools/title_compile.hpp"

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

// The plugin of a title's code.bin and exheader.bin, as the setup compiles it.
inline platform::Result<switch_setup::CompileSummary> compile_plugin(std::span<const std::uint8_t> code,
                                                                     std::span<const std::uint8_t> exheader,
                                                                     const std::filesystem::path& plugin) {
  switch_setup::CompileRequest request;
  request.code = code;
  request.exheader = exheader;
  request.plugin_path = plugin;
  request.jobs = 2;
  request.external_access = arm32_to_a64::abi::ko2vr_default_external_access();
  return switch_setup::compile_title(request);
}

}  // namespace aot_runtime_test

#endif

// Test-only helpers: run the outside oracles (llvm-mc, llvm-readelf,
// llvm-objdump, llvm-dwarfdump) and keep scratch files in a fresh folder.
// A missing oracle fails the test through the command's exit status.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace a64_elf::testing {

struct CommandOutput {
  int status = -1;
  std::string out;
};

inline CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  r.status = pclose(p);
  return r;
}

// Output of a command that must succeed.
inline std::string oracle(const std::string& cmd) {
  CommandOutput r = run_command(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

inline std::filesystem::path scratch_dir(const std::string& tag) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("ko2vr_" + tag + "_" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// llvm-mc disassembly of little-endian words, one instruction text per word
// (tabs turned into spaces, leading blanks removed).
inline std::vector<std::string> disassemble(const std::vector<std::uint32_t>& words) {
  std::ostringstream hex;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) hex << "0x" << std::hex << ((w >> (8 * i)) & 0xFF) << ' ';
  std::string out = oracle("echo '" + hex.str() + "' | llvm-mc --disassemble -triple=aarch64");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    for (char& c : line)
      if (c == '\t') c = ' ';
    auto b = line.find_first_not_of(' ');
    if (b == std::string::npos || line[b] == '.') continue;
    lines.push_back(line.substr(b));
  }
  return lines;
}

}  // namespace a64_elf::testing

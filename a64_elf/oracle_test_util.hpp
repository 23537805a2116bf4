// Test-only helpers: run the outside oracles (llvm-mc, llvm-readelf,
// llvm-objdump, llvm-dwarfdump) and keep scratch files in a fresh folder.
// A missing oracle fails the test through the command's exit status.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace a64_elf::testing {

using test_support::CommandOutput;
using test_support::oracle;
using test_support::run_command;
using test_support::scratch_dir;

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

// Test support: assembles ARM32 source with the outside toolchain (llvm-mc,
// ld.lld, llvm-objcopy, llvm-nm) into a flat image at a load address, with the
// addresses of its labels. A missing or failing tool fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ctr_discover::testing {

// Writes the given source to a scratch folder, runs one shell pipeline over it, and returns the
// flat image with its label addresses. assemble() fills both members, and tests then read code
// from bytes and turn labels into addresses with at(). Addresses are absolute, so a label's offset
// in bytes is its address minus base. Failures are recorded in the running test without stopping
// it, so callers still get a value: an empty result or address 0.
struct Assembled {
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t at(const std::string& name) const {
    const auto it = symbols.find(name);
    if (it == symbols.end()) {
      ADD_FAILURE() << "no symbol " << name;
      return 0;
    }
    return it->second;
  }
};

inline Assembled assemble(const std::string& source, std::uint32_t base = 0x100000) {
  Assembled result;
  const auto dir = test_support::scratch_dir("asm");
  {
    // The block closes the stream, so in.s is flushed to disk before the tools read it.
    std::ofstream src(dir / "in.s");
    src << ".text\n.arm\n.syntax unified\n" << source << "\n";
  }
  const std::string d = dir.string();
  char base_hex[16];
  std::snprintf(base_hex, sizeof base_hex, "0x%x", base);
  const std::string cmd = "cd '" + d + "'" +
                          " && llvm-mc -triple=armv6k-none-eabi -mattr=+vfp2 -filetype=obj -o in.o in.s"
                          " && ld.lld -Ttext=" + base_hex + " -e " + base_hex +
                          " -o in.elf in.o && llvm-objcopy -O binary in.elf in.bin"
                          " && llvm-nm --defined-only in.elf";
  // The parentheses send the error output of every tool in the chain to err.txt, which leaves only
  // the llvm-nm listing in run.out.
  const auto run = test_support::run_command("(" + cmd + ") 2>'" + d + "/err.txt'", false);
  const std::string& nm = run.out;
  if (run.status != 0) {
    std::ifstream err(dir / "err.txt");
    ADD_FAILURE() << "assembling failed:\n" << std::string(std::istreambuf_iterator<char>(err), {})
                  << "\nsource:\n" << source;
    std::filesystem::remove_all(dir);
    return result;
  }
  std::istringstream lines(nm);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    // A line "00100004 t loop" stores 0x100004 under "loop"; lines with fewer than three fields
    // are skipped.
    if (fields >> addr >> type >> name) result.symbols[name] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  }
  std::ifstream bin(dir / "in.bin", std::ios::binary);
  result.bytes.assign(std::istreambuf_iterator<char>(bin), {});
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace ctr_discover::testing

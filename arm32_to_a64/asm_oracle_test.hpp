// Test support: assembles ARM32 source lines with llvm-mc (one instruction per
// line) in one batch and returns the encoded words, so no test word is
// encoded by hand. A missing llvm-mc or a rejected line fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace arm32_to_a64::asm_oracle {

// The 3DS's own architecture; kArmv7 is for the few encodings (MOVW, BFI,
// VMOV immediate, d16-d31) that ARMv6K lacks but the classifiers still answer.
inline const std::string kArmv6k = "-triple=armv6k-none-eabi -mattr=+vfp2";
inline const std::string kArmv7 = "-triple=armv7-none-eabi -mattr=+vfp3";

inline std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines,
                                           const std::string& target = kArmv6k) {
  namespace fs = std::filesystem;
  static int serial = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("ko2vr_asm_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  fs::create_directories(dir);
  fs::path src = dir / "in.s";
  {
    std::ofstream out(src);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string cmd = "llvm-mc " + target + " -show-encoding " + src.string() + " 2>&1";
  std::vector<std::uint32_t> words;
  std::string all;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line = buf;
      all += line;
      auto at = line.find("encoding: [");
      if (at == std::string::npos) continue;
      unsigned b[4];
      if (std::sscanf(line.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2],
                      &b[3]) == 4)
        words.push_back(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
    }
    ::pclose(p);
  }
  fs::remove_all(dir);
  if (words.size() != lines.size()) {
    ADD_FAILURE() << "llvm-mc did not encode every line (" << words.size() << " of "
                  << lines.size() << "):\n" << all;
    words.resize(lines.size(), 0);
  }
  return words;
}

inline std::uint32_t assemble1(const std::string& line, const std::string& target = kArmv6k) {
  return assemble({line}, target)[0];
}

}  // namespace arm32_to_a64::asm_oracle

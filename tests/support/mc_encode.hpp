// llvm-mc as the oracle for instruction words: assembles one instruction per
// line in a single run and returns the encoded word of every line, so no test
// word is ever encoded by hand. A missing llvm-mc, a rejected line or a word
// count that differs from the line count fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace mc_encode {

// `target` holds llvm-mc's target options, e.g. "-triple=aarch64".
inline std::vector<std::uint32_t> encode(const std::vector<std::string>& lines, const std::string& target) {
  const auto dir = test_support::scratch_dir("mc");
  {
    std::ofstream f(dir / "in.s");
    for (const auto& l : lines) f << l << '\n';
  }
  const auto run = test_support::run_command("llvm-mc " + target + " -show-encoding '" + (dir / "in.s").string() +
                                             "' 2>'" + (dir / "err.txt").string() + "'", false);
  if (run.status != 0) {
    ADD_FAILURE() << "llvm-mc failed (" << run.status << "): " << test_support::slurp(dir / "err.txt").substr(0, 2000);
    return std::vector<std::uint32_t>(lines.size(), 0);
  }
  std::vector<std::uint32_t> words;
  std::size_t at = 0;
  while ((at = run.out.find("encoding: [", at)) != std::string::npos) {
    unsigned b[4];
    if (std::sscanf(run.out.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) == 4)
      words.push_back(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
    else
      ADD_FAILURE() << "unparsed llvm-mc line at " << run.out.substr(at, 60);
    ++at;
  }
  if (words.size() != lines.size()) {
    ADD_FAILURE() << "llvm-mc gave " << words.size() << " words for " << lines.size() << " lines:\n"
                  << run.out.substr(0, 2000);
    words.resize(lines.size(), 0);
  }
  return words;
}

}  // namespace mc_encode

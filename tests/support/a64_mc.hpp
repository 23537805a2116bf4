// Test oracle: assembles AArch64 text with llvm-mc (one run per batch) and returns
// the encoded word of every line, so encoders can be compared word for word.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/mc_encode.hpp"
#include "tests/support/test_support.hpp"
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace a64_mc {

using test_support::scratch_dir;

// One word per line of `lines`, in order.
inline std::vector<uint32_t> assemble(const std::vector<std::string>& lines) {
  return mc_encode::encode(lines, "-triple=aarch64");
}

// The .text bytes, as words, of an object that llvm-mc assembles from `lines`
// (labels inside the section resolved by llvm-mc itself).
inline std::vector<uint32_t> assemble_text_section(const std::vector<std::string>& lines) {
  const auto dir = scratch_dir("ko2vr-mc");
  {
    std::ofstream f(dir / "in.s");
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string d = "'" + dir.string() + "/";
  const std::string cmd = "llvm-mc -triple=aarch64 -filetype=obj " + d + "in.s' -o " + d + "in.o' 2> " + d +
                          "err.txt' && llvm-objcopy -O binary --only-section=.text " + d + "in.o' " + d +
                          "text.bin' 2>> " + d + "err.txt'";
  std::vector<uint32_t> words;
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(dir / "err.txt");
    std::stringstream ss;
    ss << e.rdbuf();
    ADD_FAILURE() << "llvm-mc/llvm-objcopy failed: " << ss.str().substr(0, 2000);
  } else {
    std::ifstream f(dir / "text.bin", std::ios::binary);
    unsigned char b[4];
    while (f.read(reinterpret_cast<char*>(b), 4)) words.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24);
  }
  std::filesystem::remove_all(dir);
  return words;
}

// A batch of (assembly text, our word) pairs checked against llvm-mc in one run.
class Batch {
 public:
  void add(std::string text, uint32_t word) {
    text_.push_back(std::move(text));
    ours_.push_back(word);
  }
  size_t size() const { return text_.size(); }
  void check() const {
    const auto theirs = assemble(text_);
    if (theirs.size() != ours_.size()) return;
    int shown = 0;
    for (size_t i = 0; i < ours_.size(); ++i) {
      if (theirs[i] != ours_[i] && shown++ < 20) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "ours 0x%08x llvm-mc 0x%08x", ours_[i], theirs[i]);
        ADD_FAILURE() << text_[i] << ": " << buf;
      }
    }
  }

 private:
  std::vector<std::string> text_;
  std::vector<uint32_t> ours_;
};

}  // namespace a64_mc

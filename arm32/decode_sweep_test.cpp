// The decoder against llvm-mc's ARMv6K + VFPv2 disassembler over the
// encoding space: every combination of the bits that choose an encoding
// (27-20, 11-4) under conditions AL and 15, with two fillings of the register
// fields. A word llvm-mc decodes without complaint and we call Unknown is a
// disagreement; each one left is listed below with the rule that makes it.
#include "arm32/decode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace arm32::decode {
namespace {

std::vector<std::uint32_t> sweep_words() {
  std::vector<std::uint32_t> words;
  std::uint32_t lcg = 12345;
  for (std::uint32_t cond : {0xEu, 0xFu})
    for (std::uint32_t op = 0; op < 256; ++op)
      for (std::uint32_t mid = 0; mid < 256; ++mid) {
        lcg = lcg * 1103515245u + 12345u;
        const std::uint32_t fixed = cond << 28 | op << 20 | mid << 4;
        words.push_back(fixed | (lcg & 0x000FF00F));  // registers at random
        words.push_back(fixed | 0x000F000F);          // Rn and Rm are PC
      }
  return words;
}

// llvm-mc's text of each word it decodes without any warning; "" otherwise.
std::vector<std::string> llvm_mnemonics(const std::vector<std::uint32_t>& words) {
  const auto dir = test_support::scratch_dir("sweep");
  {
    std::ofstream in(dir / "words.txt");
    char buf[32];
    for (std::uint32_t w : words) {
      std::snprintf(buf, sizeof buf, "[0x%02x,0x%02x,0x%02x,0x%02x]\n", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF,
                    w >> 24);
      in << buf;
    }
  }
  const std::string d = dir.string();
  const auto run = test_support::run_command("llvm-mc --triple=armv6k -mattr=+vfp2 --disassemble '" + d +
                                                 "/words.txt' 2>'" + d + "/err.txt'",
                                             false);
  EXPECT_FALSE(run.out.empty()) << "llvm-mc printed nothing";
  std::set<std::size_t> invalid, warned;
  std::ifstream err(dir / "err.txt");
  for (std::string line; std::getline(err, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.find("warning:") == std::string::npos) continue;
    const std::size_t row = std::stoul(line.substr(colon + 1)) - 1;
    (line.find("invalid instruction encoding") != std::string::npos ? invalid : warned).insert(row);
  }
  std::vector<std::string> out(words.size());
  std::istringstream text(run.out);
  std::string line;
  for (std::size_t row = 0; row < words.size(); ++row) {
    if (invalid.count(row)) continue;
    do {
      if (!std::getline(text, line)) {
        ADD_FAILURE() << "llvm-mc printed fewer instructions than it accepted";
        return out;
      }
    } while (line.find_first_not_of(" \t") == std::string::npos || line.find(".text") != std::string::npos);
    if (!warned.count(row)) out[row] = line.substr(line.find_first_not_of(" \t"));
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(DecodeArmWord, SweepAgainstLlvmMc) {
  // What llvm-mc decodes and the decoder leaves Unknown on purpose, by
  // mnemonic, with the rule. Besides these, words that name PC where the
  // rules forbid it (CLZ PC, LDREX from PC, long multiplies into PC, ...)
  // and long multiplies whose two destinations are one register (E8) are
  // Unknown whatever their mnemonic.
  const std::map<std::string, std::string> explained = {
      {"bkpt", "E5: BKPT is no accepted miscellaneous form"},
      {"ldrht", "E10: P = 0 with W = 1 (the unprivileged forms of ARMv6T2)"},
      {"ldrsbt", "E10"},
      {"ldrsht", "E10"},
      {"strht", "E10"},
      {"rfeda", "A5: RFE is no accepted unconditional form"},
      {"rfedb", "A5"},
      {"rfeia", "A5"},
      {"rfeib", "A5"},
      {"cdp2", "A5: coprocessor forms of the unconditional space"},
      {"mcr2", "A5"},
      {"mrc2", "A5"},
      {"mcrr2", "A5"},
      {"mrrc2", "A5"},
      {"ldc2", "A5"},
      {"ldc2l", "A5"},
      {"stc2", "A5"},
      {"stc2l", "A5"},
  };
  const std::vector<std::uint32_t> words = sweep_words();
  const std::vector<std::string> llvm = llvm_mnemonics(words);
  std::map<std::string, std::pair<std::size_t, std::uint32_t>> unknown;  // mnemonic -> (count, an example)
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (llvm[i].empty()) continue;
    ++accepted;
    if (decode_arm_word(words[i]).kind != ArmClass::Unknown) continue;
    const std::string mnemonic = llvm[i].substr(0, llvm[i].find_first_of(" \t"));
    const std::string operands = llvm[i].substr(mnemonic.size());
    const bool names_pc = operands.find("pc") != std::string::npos;
    const std::uint32_t w = words[i];
    const bool long_multiply = (w & 0x0F0000F0) == 0x00000090 && ((w >> 16) & 0xF) == ((w >> 12) & 0xF);
    auto& [count, example] =
        unknown[names_pc ? "(pc) " + mnemonic : long_multiply ? "(lo=hi) " + mnemonic : mnemonic];
    if (count++ == 0) example = words[i];
  }
  EXPECT_GT(accepted, words.size() / 2);
  for (const auto& [key, seen] : unknown) {
    if (key[0] == '(') continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", seen.second);
    EXPECT_TRUE(explained.count(key)) << key << ": " << seen.first << " words, e.g. " << hex;
  }
  if (std::getenv("KO2VR_SWEEP_REPORT"))
    for (const auto& [key, seen] : unknown) std::printf("%-14s %6zu  e.g. %08X\n", key.c_str(), seen.first, seen.second);
}

}  // namespace
}  // namespace arm32::decode

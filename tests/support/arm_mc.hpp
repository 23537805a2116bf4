// ARM32 words from llvm-mc, for the decoder and classifier tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/mc_encode.hpp"

namespace arm_mc {

// The 3DS's own architecture; kArmv7 is for the few encodings (MOVW, BFI,
// VMOV immediate, d16-d31) that ARMv6K lacks but the classifiers still answer.
inline const std::string kArmv6k = "-triple=armv6k-none-eabi -mattr=+vfp2";
inline const std::string kArmv7 = "-triple=armv7-none-eabi -mattr=+vfp3";

inline std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines,
                                           const std::string& target = kArmv6k) {
  return mc_encode::encode(lines, target);
}

inline std::uint32_t assemble1(const std::string& line, const std::string& target = kArmv6k) {
  return assemble({line}, target)[0];
}

}  // namespace arm_mc

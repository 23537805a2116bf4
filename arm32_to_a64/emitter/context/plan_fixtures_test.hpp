// Test support for the loop planners: a function of an entry block, one loop
// block at 0x1008 (its body, then SUBS r1 and BNE back) and a return block.
#pragma once

#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::emitter {

inline ir::IrFunction loop_fn(std::vector<std::string> entry, std::vector<std::string> body) {
  using namespace ir_builder;
  entry.resize(2, "mov r3, #0");
  const std::uint32_t latch = 0x1008 + 4 * static_cast<std::uint32_t>(body.size());
  body.push_back("subs r1, r1, #1");
  body.push_back("bne @0x1008");
  return function(0x1000, {{0x1000, entry, {fall(0x1008)}},
                           {0x1008, body, {br(0x1008, true), fall(latch + 8)}},
                           {latch + 8, {"bx lr"}, {ret()}}});
}

}  // namespace arm32_to_a64::emitter

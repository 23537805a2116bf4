// The no-park setters: which words qualify, and the C/V liveness gate.
#include "arm32_to_a64/emitter/framed/no_park.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

TEST(NoPark, SetterClasses) {
  struct Case {
    const char* line;
    bool setter;
  } cases[] = {
      {"ands r0, r1, #3", true},     {"eors r0, r1, r2, lsl #3", true}, {"orrs r0, r0, r1", true},
      {"movs r0, r1, lsr #2", true}, {"bics r2, r2, #0xff00", true},    {"mvns r0, r1", true},
      {"tst r0, #1", true},          {"teq r0, r1", true},              {"muls r0, r1, r2", true},
      {"mlas r0, r1, r2, r3", true}, {"movseq r0, r1", true},
      // Arithmetic sets C and V itself; RRX reads the carry; pc results are exception returns.
      {"adds r0, r0, #1", false},    {"cmp r0, #1", false},             {"movs r0, r0, rrx", false},
      {"ands pc, r0, r1", false},    {"ands r0, r1", true},             {"and r0, r1, r2", false},
      {"umulls r0, r1, r2, r3", false}, {"mul r0, r1, r2", false},      {"ldrsh r0, [r1, #2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_no_park_setter(arm_mc::assemble({c.line})[0]), c.setter);
  }
}

TEST(NoPark, BlockScanNeedsCAndVDeadAfter) {
  const auto words = arm_mc::assemble({"ands r0, r0, #1", "tst r1, #4", "muls r2, r3, r2", "eorseq r4, r4, r5",
                                       "orrs r6, r6, r7", "adds r0, r0, r1"});
  const ir::IrBlock b = emit_context::block_of(0x1000, words, {});
  // By address: N and Z live after the first, C after the second, V after the
  // third; the conditional and the arithmetic setter never qualify; the fifth has no entry.
  const AddrMap<std::uint8_t> after{{0x1000, 3}, {0x1004, 4}, {0x1008, 8}, {0x100C, 0}, {0x1014, 0}};
  EXPECT_EQ(scan_no_park_pcs(b, after), (AddrSet{0x1000}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// The system and synchronisation words as llvm-mc reads their code back:
// hints, preloads and barriers leave none, CLREX and the exclusive accesses
// work on the monitor in the state block without a runtime call, the CP15
// barriers are one DMB ISH and the thread register one load; other
// coprocessor words leave with exit code 5. What the code computes is checked
// three ways by the instruction corpus (sync.s, misc.s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/emitter/framed/system_words.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_body.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::framed_main;
using emit_context::FramedMain;

// Classifies assembled words without emitting code, so the order of the classifier's tests shows.
// STREX with a pc base is turned away for its unpredictable operands before its access size is
// looked at. The thread-register read into APSR has Rt 15, so it fails the Rt test and falls
// through to leave, while VMOV, on coprocessor 10, is sorted out before it can get there.
TEST(SystemWords, ClassesOfTheWords) {
  struct Case {
    const char* line;
    // Selects ARMv7 for PLI, DMB, DSB and ISB, which ARMv6K has no encodings for.
    bool v7;
    SystemWord kind;
  } cases[] = {
      {"nop", false, SystemWord::no_code},
      {"nopne", false, SystemWord::no_code},
      {"yield", false, SystemWord::no_code},
      {"sev", false, SystemWord::no_code},
      {"pld [r0, #-4]", false, SystemWord::no_code},
      {"pld [r0, r1, lsl #2]", false, SystemWord::no_code},
      {"pli [r0, #8]", true, SystemWord::no_code},
      {"pli [r0, r1]", true, SystemWord::no_code},
      {"dmb ish", true, SystemWord::no_code},
      {"dsb sy", true, SystemWord::no_code},
      {"isb", true, SystemWord::no_code},
      {"clrex", false, SystemWord::clear_exclusive},
      {"setend be", false, SystemWord::none},
      {"ldrex r0, [r1]", false, SystemWord::exclusive},
      {"strexbne r2, r3, [r4]", false, SystemWord::exclusive},
      {"ldrexh r0, [r1]", false, SystemWord::exclusive},
      {"ldrexd r0, r1, [r2]", false, SystemWord::none},
      {"strex r0, r1, [pc]", false, SystemWord::none},  // unpredictable: the runtime's
      {"swp r0, r1, [r2]", false, SystemWord::none},
      {"mcr p15, 0, r0, c7, c10, 5", false, SystemWord::cp15_barrier},
      {"mcrne p15, 0, r3, c7, c10, 4", false, SystemWord::cp15_barrier},
      {"mrc p15, 0, r5, c13, c0, 3", false, SystemWord::thread_register},
      {"mrc p15, 0, apsr_nzcv, c13, c0, 3", false, SystemWord::leave},
      {"mcr p15, 0, r0, c7, c5, 4", false, SystemWord::leave},
      {"mrc p15, 0, r0, c13, c0, 2", false, SystemWord::leave},
      {"mrc p14, 0, r0, c0, c0, 0", false, SystemWord::leave},
      {"vmov r0, s1", false, SystemWord::none},
      {"msr apsr_nzcvq, #0xf0000000", false, SystemWord::none},
      {"add r0, r1, r2", false, SystemWord::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // NOP is 0xE320F000 and NOPNE 0x1320F000; both masked with 0x0FFFFF00 give 0x0320F000, so the
    // condition plays no part. MRC into r5, 0xEE1D5F70, likewise loses condition and Rt and gives
    // 0x0E1D0F70.
    EXPECT_EQ(classify_system_word(arm_mc::assemble1(c.line, c.v7 ? arm_mc::kArmv7 : arm_mc::kArmv6k)), c.kind);
  }
}

TEST(SystemWords, HintsPreloadsAndBarriersLeaveNoCode) {
  // The baseline is the ADD alone; every group below ends in the same ADD.
  const FramedMain plain = framed_main({"add r0, r0, #1"});
  for (const auto& lines : std::vector<std::vector<std::string>>{
           {"nop", "yield", "sev"}, {"pld [r0]", "pld [r1, r2]", "pli [r3, #4]", "pldw [r4]"},
           {"dmb ish", "dsb sy", "isb", "dmb oshst"}}) {
    SCOPED_TRACE(lines.front());
    std::vector<std::string> all = lines;
    all.push_back("add r0, r0, #1");
    // PLDW belongs to the multiprocessing extension, so plain ARMv7 would not assemble it.
    const FramedMain b = framed_main(all, arm_mc::kArmv7 + ",+mp");
    // The ADD lies 12 or 16 bytes further on than in the baseline, so its own code must not depend
    // on its address for this to hold.
    EXPECT_EQ(b.lines, plain.lines);
    EXPECT_FALSE(b.helper_call);
  }
  // A conditional hint opens no region either.
  const FramedMain b = framed_main({"cmp r0, r1", "nopne", "yieldeq", "add r0, r0, #1"});
  // A skipped region would start with a B.cond, which this text search would find.
  EXPECT_EQ(b.count_containing("b."), 0u);
  EXPECT_FALSE(b.helper_call);
}

TEST(SystemWords, MonitorCp15AndThreadRegisterInline) {
  struct Case {
    const char* line;
    std::vector<std::string> code;  // from its first line on
  } cases[] = {
      {"clrex",
       {"str wzr, [x23, #204]", "str xzr, [x23, #208]", "strb wzr, [x23, #216]", "strb wzr, [x23, #217]"}},
      {"mcr p15, 0, r0, c7, c10, 5", {"dmb ish"}},
      {"mcr p15, 0, r1, c7, c10, 4", {"dmb ish"}},
      {"mrc p15, 0, r3, c13, c0, 3", {"ldr w9, [x23, #72]", "str w9, [x21, #12]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const FramedMain b = framed_main({c.line});
    // Compares consecutive lines, so the order of the stores counts too. The thread register goes
    // to r3's slot, 4 * 3 = 12 bytes into the guest registers at x21.
    EXPECT_EQ(b.from(c.code.front(), c.code.size()), c.code);
    EXPECT_FALSE(b.helper_call);
  }
}

TEST(SystemWords, OtherCoprocessorWordsLeaveAtTheirAddress) {
  // The MOV in front moves the coprocessor word to 4096 + 4 = 4100, which tells its own address
  // apart from the block's start.
  const FramedMain b = framed_main({"mov r0, #1", "mrc p15, 0, r0, c0, c0, 0"});
  EXPECT_FALSE(b.helper_call);
  // W9 = the word's address, then the branch to the shared exit of code 5.
  const auto exit = b.from("mov w9, #4100", 2);
  // Must stop the test on a mismatch, since the next line indexes the second element.
  ASSERT_EQ(exit.size(), 2u);
  // A prefix test, because the label's number may change with other emitted code.
  EXPECT_EQ(exit[1].rfind("b L", 0), 0u);
}

TEST(SystemWords, LoadExclusiveArmsTheMonitorWithSizeAddressAndStamp) {
  struct Case {
    const char* line;
    // Size and armed flag in one halfword: 260 is 0x104, which stores 4 at offset 216 and 1 at
    // 217. The byte form gives 0x101 and the halfword form 0x102.
    const char* state;
  } cases[] = {{"ldrex r0, [r1]", "mov w9, #260"}, {"ldrexb r0, [r1]", "mov w9, #257"},
               {"ldrexh r0, [r1]", "mov w9, #258"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No store in the function: the stamp comes through the context.
    const FramedMain b = framed_main({c.line});
    EXPECT_FALSE(b.helper_call);
    // The stamp is the difference of two neighbouring doublewords, here reached by first loading a
    // pointer from x20. Address, stamp and state go to the same offsets that CLREX zeroes.
    const std::vector<std::string> arm = {"ldr x9, [x20]",        "ldp x9, x10, [x9, #56]", "sub x9, x9, x10",
                                          "str w14, [x23, #204]", "str x9, [x23, #208]",    c.state,
                                          "strh w9, [x23, #216]"};
    EXPECT_EQ(b.from("ldr x9, [x20]", arm.size()), arm);
  }
  // With stores, through x22.
  const FramedMain b = framed_main({"ldrex r0, [r1]", "str r0, [r2]"});
  // The pointer load from x20 is gone; the same difference is taken straight from below x22.
  EXPECT_EQ(b.from("ldp x9, x10, [x22, #-32]", 2), (std::vector<std::string>{"ldp x9, x10, [x22, #-32]", "sub x9, x9, x10"}));
}

TEST(SystemWords, StoreExclusiveChecksTheMonitorAndClearsIt) {
  struct Case {
    const char* line;
    // The same constants the loads store, so a store of another size than the load's fails the
    // check.
    const char* compare;
  } cases[] = {{"strex r2, r3, [r1]", "cmp w9, #260"}, {"strexb r2, r3, [r1]", "cmp w9, #257"},
               {"strexh r2, r3, [r1]", "cmp w9, #258"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const FramedMain b = framed_main({c.line});
    EXPECT_FALSE(b.helper_call);
    // Each CCMP compares only if everything before it was equal; otherwise it sets the flags to 0,
    // which leaves Z clear. A wrong size, address or stamp thus ends as "not equal".
    const std::vector<std::string> check = {"ldrh w9, [x23, #216]",     "ldr w10, [x23, #204]",
                                            "ldr x11, [x23, #208]",     "ldp x0, x12, [x22, #-32]",
                                            "sub x0, x0, x12",          c.compare,
                                            "ccmp w10, w13, #0, eq",    "ccmp x11, x0, #0, eq"};
    EXPECT_EQ(b.from("ldrh w9, [x23, #216]", check.size()), check);
    // One branch is enough for the three comparisons, since the chain gathers them in Z.
    EXPECT_EQ(b.count_containing("b.ne L"), 1u);
    // The failure status 1 runs on into the clearing stores, so a failed STREX disarms the monitor
    // as well. The status is written to r2's slot, 4 * 2 = 8.
    const std::vector<std::string> result = {"mov w9, #1", "str wzr, [x23, #204]", "str xzr, [x23, #208]",
                                             "strh wzr, [x23, #216]", "str w9, [x21, #8]"};
    EXPECT_EQ(b.from("mov w9, #1", result.size()), result);
    // The success status 0 only has to be present; its position is not checked.
    EXPECT_EQ(b.from("mov w9, wzr", 1).size(), 1u);
  }
  // The doubleword forms stay with the runtime.
  EXPECT_TRUE(framed_main({"ldrexd r0, r1, [r2]"}).helper_call);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

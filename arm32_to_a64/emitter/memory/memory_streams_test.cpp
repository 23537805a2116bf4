// Golden streams of the stream reads against llvm-mc: the check form with one
// ADDS when the step covers the access and CMN plus ADD when it does not, the
// translation in the function's first block, the declined cases, and the
// slot lost when anything but a stream read moves the base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;

constexpr std::uint32_t kPc = 0x1000;

// r1 in w6 (slot 0), r2 in w7 (slot 1), r4 in w8; r3 unpinned.
struct Harness : MemoryHarness {
  explicit Harness(bool in_entry_block = false) : MemoryHarness(kPc) {
    e.plan.gpr_pins = {};
    e.plan.gpr_pins[1] = {true, 6};
    e.plan.gpr_pins[2] = {true, 7};
    e.plan.gpr_pins[4] = {true, 8};
    e.plan.stream_base = {true, 1};
    e.plan.stream_base2 = {true, 2};
    m.stream_reads = true;
    e.cur_block_start = in_entry_block ? kPc : kPc + 0x100;
  }
};

// The refresh and runtime paths of a read of `size` into `dst` through slot (ptr, dist) of w6.
std::vector<std::string> cold_paths(std::uint32_t size, std::uint32_t c, const std::string& load,
                                    const std::string& result) {
  const std::string d = "w16";
  std::vector<std::string> out = {"@0:", "ldur x9, [x22, #-8]", "lsr w10, w6, #12", "ldr x11, [x9, x10, lsl #3]"};
  if (size == 1) {
    out.insert(out.end(), {"cbz x11, @2", "and w16, w6, #0xfff", "sub w16, w16, #" + std::to_string(4096 - c)});
  } else {
    out.insert(out.end(), {"and w12, w6, #0xfff", "cmp w12, #" + std::to_string(4096 - size), "ccmp x11, #0, #4, ls",
                           "b.eq @2", "sub w16, w12, #" + std::to_string(4096 - c)});
  }
  out.insert(out.end(), {"add x15, x11, w6, uxtw", load, "b @1", "@2:", "mov w1, w6", "mov w3, #0x1000", "bl @3",
                         "cbnz w12, @4"});
  if (!result.empty()) out.push_back(result);
  out.push_back("b @1");
  return out;
}

TEST(StreamReads, CheckFormAdvancesTheDistanceAndTheBase) {
  struct Row {
    std::uint32_t word;  // guest load
    std::vector<std::string> main;
    std::uint32_t size, c;
    std::string load, result;
  } rows[] = {
      // LDR r4, [r1], #4: one ADDS proves the word ends in the page.
      {0xE4914004, {"adds w16, w16, #4", "b.gt @0", "ldr w8, [x15], #4", "@1:", "add w6, w6, #4"}, 4, 4,
       "ldr w8, [x15], #4", "mov w8, w0"},
      // LDRB r4, [r1], #1: the step equals the size, the same form.
      {0xE4D14001, {"adds w16, w16, #1", "b.gt @0", "ldrb w8, [x15], #1", "@1:", "add w6, w6, #1"}, 1, 1,
       "ldrb w8, [x15], #1", "mov w8, w0"},
      // LDRH r4, [r1], #1: a step below the size tests first and adds after.
      {0xE0D140B1, {"cmn w16, #2", "b.gt @0", "ldrh w8, [x15], #1", "add w16, w16, #1", "@1:", "add w6, w6, #1"},
       2, 1, "ldrh w8, [x15], #1", "mov w8, w0"},
      // LDRSB r3, [r1], #3 into an unpinned register: w0, stored after the join.
      {0xE0D130D3, {"adds w16, w16, #3", "b.gt @0", "ldrsb w0, [x15], #3", "@1:", "str w0, [x21, #12]",
                    "add w6, w6, #3"}, 1, 3, "ldrsb w0, [x15], #3", "sxtb w0, w0"},
  };
  for (const auto& r : rows) {
    Harness h;
    ASSERT_TRUE(h.m.try_emit_stream_load(r.word, kPc)) << std::hex << r.word;
    EXPECT_TRUE(h.m.last_word_streamed);
    Renderer rn;
    expect_stream(rn, h.e.main_stream(), r.main);
    expect_stream(rn, h.e.cold_stream(), cold_paths(r.size, r.c, r.load, r.result));
  }
}

TEST(StreamReads, SecondSlotUsesX5AndW17) {
  Harness h;
  ASSERT_TRUE(h.m.try_emit_stream_load(0xE4924004, kPc));  // LDR r4, [r2], #4
  Renderer rn;
  expect_stream(rn, h.e.main_stream(), {"adds w17, w17, #4", "b.gt @0", "ldr w8, [x5], #4", "@1:", "add w7, w7, #4"});
}

TEST(StreamReads, FirstBlockTranslatesOnceThenChecks) {
  Harness h(true);
  ASSERT_TRUE(h.m.try_emit_stream_load(0xE4914004, kPc));
  ASSERT_TRUE(h.m.try_emit_stream_load(0xE4914004, kPc + 4));
  Renderer rn;
  expect_stream(rn, h.e.main_stream(),
                {"ldur x9, [x22, #-8]", "lsr w10, w6, #12", "and w16, w6, #0xfff", "ldr x11, [x9, x10, lsl #3]",
                 "cmp w16, #4092", "ccmp x11, #0, #4, ls", "b.eq @0", "add x15, x11, w6, uxtw", "ldr w8, [x15], #4",
                 "sub w16, w16, #4092", "@1:", "add w6, w6, #4",
                 "adds w16, w16, #4", "b.gt @2", "ldr w8, [x15], #4", "@3:", "add w6, w6, #4"});
}

TEST(StreamReads, DeclinesWithNothingEmitted) {
  struct Row {
    const char* why;
    std::uint32_t word;
    bool cond, off;
  } rows[] = {
      {"step 0", 0xE4914000, false, false},
      {"step 256", 0xE4914100, false, false},
      {"rt = rn", 0xE4911004, false, false},
      {"not a stream base", 0xE4934004, false, false},
      {"pre-indexed", 0xE5914004, false, false},
      {"conditional region", 0xE4914004, true, false},
      {"stream reads off", 0xE4914004, false, true},
  };
  for (const auto& r : rows) {
    Harness h;
    if (r.cond) h.e.cond_depth = 1;
    if (r.off) h.m.stream_reads = false;
    EXPECT_FALSE(h.m.try_emit_stream_load(r.word, kPc)) << r.why;
    EXPECT_TRUE(h.e.main_stream().ops().empty()) << r.why;
    EXPECT_TRUE(h.e.cold_stream().ops().empty()) << r.why;
  }
  Harness unpinned;
  unpinned.e.plan.gpr_pins[1] = {};
  EXPECT_FALSE(unpinned.m.try_emit_stream_load(0xE4914004, kPc)) << "unpinned base";
}

TEST(StreamReads, LostSlotGetsTheMissMarker) {
  Harness h;
  h.m.emit_stream_slot_lost(2);
  h.m.emit_stream_slot_lost(3);  // no slot: nothing
  Renderer rn;
  expect_stream(rn, h.e.main_stream(), {"mov w17, #0x2000"});
}

}  // namespace
}  // namespace arm32_to_a64::emitter

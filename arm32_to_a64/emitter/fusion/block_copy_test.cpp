// Block copies: the chains the recogniser takes and the copy's shape as
// llvm-mc reads the body back. What the copies compute, inline and through
// the stubs (overlap, page crossing, faults), is checked by the block_copy
// corpus files three ways and against the forms-off plugin.
#include "arm32_to_a64/emitter/fusion/block_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

std::vector<std::string> pairs(int n, const std::string& list) {
  std::vector<std::string> t;
  for (int k = 0; k < n; ++k) {
    t.push_back("ldmia r1!, {" + list + "}");
    t.push_back("stmia r0!, {" + list + "}");
  }
  return t;
}

TEST(BlockCopy, RecognisedChains) {
  struct Case {
    std::vector<std::string> text;
    std::size_t pairs;
  };
  auto with = [](std::vector<std::string> t, const std::string& line) {
    t.push_back(line);
    return t;
  };
  const Case cases[] = {
      {pairs(1, "r2-r5"), 1},
      {pairs(9, "r2-r9"), 8},     // eight pairs at most
      {pairs(8, "r2-r10"), 7},    // nine registers: 63 words in seven pairs
      {pairs(3, "r2-r12, lr"), 3},
      {{"ldmia r1, {r2, r3}", "stmia r0, {r2, r3}", "ldmia r1, {r2, r3}", "stmia r0, {r2, r3}"}, 1},  // no writeback
      {{"ldmia r1, {r2, r3}", "stmia r1, {r2, r3}"}, 0},  // one base
      {{"ldmia r1!, {r2, r3}", "stmia r0!, {r2, r4}"}, 0},
      {{"ldmia r1!, {r2}", "stmia r0!, {r2}"}, 0},
      {{"ldmia r1!, {r0, r2}", "stmia r0!, {r0, r2}"}, 0},  // a base in the list
      {{"ldmia r1!, {r2, pc}", "stmia r0!, {r2, pc}"}, 0},
      {{"ldmda r1!, {r2, r3}", "stmia r0!, {r2, r3}"}, 0},
      {with(pairs(1, "r2, r3"), "ldmia r1!, {r4, r5}"), 1},
  };
  for (const Case& c : cases) {
    const auto insns = leaf_block(c.text).blocks[0].insns;
    const auto chain = find_block_copy_chain(insns, 0, insns.size() - 1);
    EXPECT_EQ(chain ? chain->pairs.size() : 0, c.pairs) << c.text[0] << " / " << c.text[1];
  }
  const auto insns = leaf_block(pairs(2, "r4-r7")).blocks[0].insns;
  const auto chain = find_block_copy_chain(insns, 0, insns.size());
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->total(), 32u);
  EXPECT_EQ(chain->source_advance(), 32u);
  EXPECT_EQ(chain->destination_advance(), 32u);
}

std::vector<std::string> body_text(const ir::IrFunction& f) { return emit_context::framed_text(f); }

std::size_t count_containing(const std::vector<std::string>& text, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

TEST(BlockCopy, HeldPairAndStreamedChain) {
  // 16 bytes: one Q register each way, no overlap test, the registers from the source.
  const auto held = body_text(leaf_block(pairs(1, "r2-r5")));
  EXPECT_EQ(count_containing(held, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_containing(held, "str q0, [x12]"), 1u);
  EXPECT_EQ(count_containing(held, "b.ls"), 0u);
  // 96 bytes stream behind the overlap test, then the last pair's registers.
  const auto streamed = body_text(leaf_block(pairs(3, "r2-r9")));
  EXPECT_EQ(count_containing(streamed, "ldp q0, q1, [x9"), 3u);
  EXPECT_EQ(count_containing(streamed, "stp q0, q1, [x12"), 3u);
  EXPECT_EQ(count_containing(streamed, "cmp w9, #0xbe") + count_containing(streamed, "cmp w9, #190"), 1u);
  EXPECT_EQ(count_containing(streamed, "b.ls"), 1u);
  // Both cold paths: one ldm and one stm call a pair.
  EXPECT_EQ(count_containing(streamed, "mov w14, w1"), 6u);
}

TEST(BlockCopy, OnlyLiveRegistersAreWrittenBack) {
  // r4 is written again before any read: r2 and r3 share one LDP and one STP, r5 goes alone.
  auto text = pairs(1, "r2-r5");
  text.insert(text.end(), {"mov r4, #0", "add r0, r2, r3", "add r0, r0, r5", "add r0, r0, r4"});
  const auto body = body_text(leaf_block(text));
  EXPECT_EQ(count_containing(body, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_containing(body, "ldp w10, w11, [x9]"), 1u);
  EXPECT_EQ(count_containing(body, "stp w10, w11, [x21, #8]"), 1u);
  EXPECT_EQ(count_containing(body, "ldr w10, [x9, #12]"), 1u);
  EXPECT_EQ(count_containing(body, "str w10, [x21, #20]"), 1u);
  EXPECT_EQ(count_containing(body, "[x9, #8]"), 0u);
  // No register is live after a pair whose registers all die: memory to memory only.
  auto dead = pairs(1, "r4-r7");
  dead.insert(dead.end(), {"mov r4, #0", "mov r5, #0", "mov r6, #0", "mov r7, #0", "mov r0, r4"});
  auto none = body_text(leaf_block(dead));
  none.resize(std::find(none.begin(), none.end(), "ret") - none.begin());  // the body before its stubs
  EXPECT_EQ(count_containing(none, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_containing(none, "w10, [x9"), 0u);
  EXPECT_EQ(count_containing(none, "ldp w10"), 0u);
}

TEST(BlockCopy, VfpPairsCopyMemoryToMemory) {
  // 32 bytes held in q0/q1; the S registers come back from the destination
  // after the stores, all but the dead s2; the runtime runs both words on the slow path.
  const auto body = body_text(leaf_block({"vldmia r1!, {s2-s9}", "vstmia r0!, {s2-s9}", "vmov.f32 s2, s4",
                                          "vadd.f32 s0, s5, s9", "vmov r0, s0"}));
  const auto copy = std::find(body.begin(), body.end(), "ldp q0, q1, [x9]");
  ASSERT_NE(copy, body.end());
  EXPECT_EQ(copy[1], "stp q0, q1, [x12]");
  EXPECT_EQ(copy[2], "ldp s0, s1, [x12, #4]");
  EXPECT_EQ(copy[3], "stp s0, s1, [x23, #88]");
  EXPECT_EQ(count_containing(body, ", [x12]"), 1u);  // s2's word is never read back
  EXPECT_EQ(count_containing(body, "mov w1, #4096"), 1u);
  EXPECT_EQ(count_containing(body, "mov w1, #4100"), 1u);
  // A VFP pair whose ranges differ is no copy: both words go their own way.
  const auto other = body_text(leaf_block({"vldmia r1!, {s2-s9}", "vstmia r0!, {s2-s8}", "vmov r0, s2"}));
  EXPECT_EQ(count_containing(other, "ldp q0, q1"), 0u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Copy runs: what the recognition takes as one run, and the copy forms in a
// framed body as llvm-mc reads it back. What the copies compute (overlap in
// both directions, page crossings, faults at a later pair) is checked by the
// fuse_copies corpus files three ways.
#include "arm32_to_a64/emitter/fusion/fuse_copy_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

std::vector<std::string> word_copy(std::size_t pairs, std::uint32_t a = 0, std::uint32_t b = 0) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < pairs; ++k) {
    lines.push_back("ldr r" + std::to_string(2 + k % 8) + ", [r1, #" + std::to_string(a + 4 * k) + "]");
    lines.push_back("str r" + std::to_string(2 + k % 8) + ", [r0, #" + std::to_string(b + 4 * k) + "]");
  }
  return lines;
}

TEST(CopyRuns, Recognition) {
  struct Case {
    std::vector<std::string> lines;
    std::size_t pairs;  // 0: no run
    CopyKind kind;
  };
  const Case cases[] = {
      {word_copy(2), 2, CopyKind::word},
      {word_copy(17), 16, CopyKind::word},
      {word_copy(1), 0, CopyKind::word},
      {{"ldr r3, [r1]", "str r3, [r0]", "ldr r3, [r1, #8]", "str r3, [r0, #4]"}, 0, CopyKind::word},  // stride
      {{"ldr r3, [r1]", "str r4, [r0]", "ldr r3, [r1, #4]", "str r3, [r0, #4]"}, 0, CopyKind::word},
      {{"ldr r1, [r1]", "str r1, [r0]", "ldr r3, [r1, #4]", "str r3, [r0, #4]"}, 0, CopyKind::word},
      {{"ldr r3, [r1]", "str r3, [r1, #8]", "ldr r3, [r1, #4]", "str r3, [r1, #12]"}, 0, CopyKind::word},
      {{"ldr r3, [r1], #4", "str r3, [r0], #4", "ldr r4, [r1], #4", "str r4, [r0], #4"}, 2, CopyKind::word_post},
      {{"vldr s1, [r1]", "vstr s1, [r0, #8]", "vldr s2, [r1, #4]", "vstr s2, [r0, #12]"}, 2, CopyKind::sreg},
      {{"vldr d1, [r1]", "vstr d1, [r0]", "vldr d2, [r1, #8]", "vstr d2, [r0, #8]"}, 2, CopyKind::dreg},
      {{"vldr d1, [r1]", "vstr d1, [r0]", "vldr d2, [r1, #4]", "vstr d2, [r0, #4]"}, 0, CopyKind::dreg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0] + "; " + c.lines[1] + " (" + std::to_string(c.lines.size()) + " words)");
    const auto block = emit_context::block_of(0x1000, arm_mc::assemble(c.lines), {}).insns;
    const auto run = recognise_copy_run(block, 0, block.size());
    ASSERT_EQ(run.has_value(), c.pairs != 0);
    if (!run) continue;
    EXPECT_EQ(run->pairs.size(), c.pairs);
    EXPECT_EQ(run->kind, c.kind);
  }
  const auto two = emit_context::block_of(0x1000, arm_mc::assemble(word_copy(2)), {}).insns;
  EXPECT_FALSE(recognise_copy_run(two, 0, 3).has_value());  // the second pair is not wholly inside
}

// One block at 0x1000 that returns.
std::vector<std::string> body_text(bool fusers, const std::vector<std::string>& lines) {
  ir::IrFunction f;
  f.name = f.symbol = "copy";
  f.entry = 0x1000;
  const auto guest = arm_mc::assemble(lines);
  const std::uint32_t ret = 0x1000 + 4 * std::uint32_t(guest.size() - 1);
  f.blocks.push_back(emit_context::block_of(0x1000, guest, {{std::nullopt, ret, false, ir::EdgeKind::return_}}));
  return emit_context::framed_text(f, {.base_caches = false, .fusers = fusers});
}

using emit_context::count_lines;

TEST(CopyRuns, FramedBodyCopiesThroughVectorRegistersAndWritesBackTheLiveRegisters) {
  auto lines = word_copy(3);
  lines.insert(lines.end(), {"mov r2, #0", "mov r4, #0", "bx lr"});
  const auto fused = body_text(true, lines), plain = body_text(false, lines);
  ASSERT_FALSE(fused.empty());
  // 12 bytes: the overlap test, 8 bytes through x10 and the last word through w11.
  EXPECT_EQ(count_lines(fused, "cmp w9, #12"), 1u);
  EXPECT_EQ(count_lines(fused, "ldr x10, [x9]"), 1u);
  EXPECT_EQ(count_lines(fused, "str x10, [x12]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldr w11, [x9, #8]"), 1u);
  // Only r3 is live after the copy: it alone is read back, from the destination's second word.
  const auto read_back = std::count_if(fused.begin(), fused.end(), [](const std::string& l) {
    return l.rfind("ldr w", 0) == 0 && l.find("[x12") != std::string::npos;
  });
  EXPECT_EQ(read_back, 1);
  EXPECT_EQ(std::count_if(fused.begin(), fused.end(),
                          [](const std::string& l) { return l.rfind("ldr w", 0) == 0 && l.ends_with("[x12, #4]"); }),
            1);
  EXPECT_EQ(count_lines(fused, "add x3, x3, #3"), 1u);
  EXPECT_EQ(count_lines(plain, "add x3, x3, #3"), 0u);

  // Post-increment: the chunked copy with the strict overlap test, both bases advanced by the length.
  const auto post = body_text(true, {"ldr r2, [r1], #4", "str r2, [r0], #4", "ldr r3, [r1], #4", "str r3, [r0], #4",
                                     "ldr r4, [r1], #4", "str r4, [r0], #4", "ldr r5, [r1], #4", "str r5, [r0], #4",
                                     "bx lr"});
  EXPECT_EQ(count_lines(post, "cmp w9, #30"), 1u);
  EXPECT_EQ(count_lines(post, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_lines(post, "str q0, [x12]"), 1u);
}

// The slow path tries each word on its own page first: the read stub of a
// body with stores takes the page table from x19 and the generation from
// x22, the write stub stores at [x11, w10]; D copies go to the runtime.
TEST(CopyRuns, SlowPathTriesEachWordDirectlyFirst) {
  auto has = [](const std::vector<std::string>& text, const std::vector<std::string>& seq) {
    return std::search(text.begin(), text.end(), seq.begin(), seq.end()) != text.end();
  };
  auto lines = word_copy(3);
  lines.insert(lines.end(), {"mov r2, #0", "mov r4, #0", "bx lr"});
  const auto words = body_text(true, lines);
  EXPECT_TRUE(has(words, {"ldr w0, [x11, w1, uxtw]", "ldur x3, [x22, #-32]"}));
  EXPECT_TRUE(has(words, {"str w2, [x11, w10, uxtw]", "ldur x3, [x22, #-32]"}));
  const auto dregs = body_text(true, {"vldr d1, [r1]", "vstr d1, [r0]", "vldr d2, [r1, #8]", "vstr d2, [r0, #8]",
                                      "bx lr"});
  EXPECT_FALSE(has(dregs, {"ldr w0, [x11, w1, uxtw]", "ldur x3, [x22, #-32]"}));
  EXPECT_FALSE(has(dregs, {"str w2, [x11, w10, uxtw]", "ldur x3, [x22, #-32]"}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::emitter {
namespace {
using namespace ir_builder;
// A call first, so the bases get no pins and the write cache its registers.
std::vector<std::string> cached_text(std::vector<std::string> text) {
  const std::uint32_t end = 0x1008 + 4 * static_cast<std::uint32_t>(text.size());
  return emit_context::framed_text(function(0x1000, {{0x1000, {"push {lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                                                     {0x1008, text, {fall(end)}},
                                                     {end, {"pop {pc}"}, {ret()}}}));
}
TEST(CopyRuns, ReadAndWriteCachesServeTheCopy) {
  // The first load leaves the read cache on r1 + 16 and the first store the
  // write cache on r0: the copy reads 12 below the one and writes 4 above the other.
  const auto hits = cached_text({"ldr r6, [r1, #16]", "str r6, [r0]", "ldr r2, [r1, #4]", "str r2, [r0, #4]",
                                 "ldr r3, [r1, #8]", "str r3, [r0, #8]", "add r7, r6, r2", "ldr r8, [r1, #20]",
                                 "str r8, [r0, #16]"});
  ASSERT_FALSE(hits.empty());
  const std::size_t test = emit_context::index_of(hits, "sub w10, w16, #12");
  ASSERT_LT(test + 4, hits.size());
  EXPECT_EQ(hits[test + 1], "cmp w10, #4088");
  EXPECT_TRUE(hits[test + 2].rfind("b.hi", 0) == 0);
  EXPECT_EQ(hits[test + 3], "sub x9, x15, #12");
  // The write cache's host pointer, four above.
  EXPECT_EQ(hits[test + 4], "cmp w17, #4084");
  EXPECT_TRUE(hits[test + 6].rfind("add x12, x", 0) == 0 && hits[test + 6].ends_with(", #4")) << hits[test + 6];
  EXPECT_EQ(hits[test + 7], "ldr x10, [x9]");
  EXPECT_EQ(hits[test + 8], "str x10, [x12]");
  // The page was stamped by the first store; the stubs leave both caches marked missing.
  EXPECT_EQ(count_lines(hits, "add x3, x3, #2"), 0u);
  EXPECT_GE(count_lines(hits, "mov w16, #8192"), 1u);
  EXPECT_GE(count_lines(hits, "mov w17, #8192"), 1u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::emitter {
namespace {
// A copy seeds the read cache when its source is loaded through again before
// it changes, and the write cache when its destination is a base again; the
// later accesses then go through the seeded pointers.
TEST(CopyRuns, SeedsServeTheRestOfTheBlock) {
  struct Case {
    std::vector<std::string> after;
    bool read_seed, write_seed;
  };
  const Case cases[] = {
      {{"ldr r7, [r1, #16]", "add r7, r7, r6", "str r7, [r0, #16]"}, true, true},
      {{"add r1, r1, #4", "ldr r7, [r1]", "add r7, r7, r6", "str r7, [r0, #16]"}, false, true},
      {{"ldr r7, [r1, #16]", "add r0, r0, #4", "str r7, [r0]"}, true, false},
      {{"add r0, r6, r2"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after[0]);
    std::vector<std::string> lines = {"ldr r2, [r1]",     "str r2, [r0]",     "ldr r3, [r1, #4]", "str r3, [r0, #4]",
                                      "ldr r4, [r1, #8]", "str r4, [r0, #8]", "add r6, r2, r3"};
    lines.insert(lines.end(), c.after.begin(), c.after.end());
    lines.push_back("add r0, r4, r7");
    const auto t = cached_text(lines);
    ASSERT_FALSE(t.empty());
    // The read seed leaves the source's host address in x15, which the copy reads through.
    EXPECT_EQ(count_lines(t, "ldr x10, [x15]"), c.read_seed ? 1u : 0u);
    EXPECT_EQ(count_lines(t, "ldr x10, [x9]"), c.read_seed ? 0u : 1u);
    if (c.read_seed) EXPECT_EQ(count_lines(t, "cmp w16, #4076"), 1u);  // the later load's window check
    // The write seed leaves the page offset in w17 and the page record in x5.
    const std::size_t seed = emit_context::index_of(t, "add x7, x12, w17, uxtw");
    EXPECT_EQ(seed < t.size(), c.write_seed);
    if (c.write_seed) EXPECT_GE(count_lines(t, "cmp w17, #4076") + count_lines(t, "cmp w17, #4088"), 1u);
  }
}
}  // namespace
}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::emitter {
namespace {
using namespace ir_builder;
// The block's last word counts as the rest of the block for the seeds, though
// the run never takes it: a return that loads the pc through the source or
// the destination reads through the seeded pointer.
TEST(CopyRuns, SeedsServeTheReturnThatEndsTheBlock) {
  struct Case {
    std::string last;
    std::string seeded;  // the copy's source read or destination set-up
    std::string pop;     // the return's load of r4 and the pc
  };
  const Case cases[] = {
      {"ldmia r1, {r4, pc}", "ldr x10, [x15]", "ldp w9, w0, [x15]"},
      {"ldmia r0, {r4, pc}", "add x7, x12, w17, uxtw", "ldp w9, w0, [x7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    const auto t = emit_context::framed_text(
        function(0x1000, {{0x1000, {"push {lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                          {0x1008,
                           {"ldr r2, [r1]", "str r2, [r0]", "ldr r3, [r1, #4]", "str r3, [r0, #4]", "add r5, r2, r3",
                            c.last},
                           {ret()}}}));
    const std::size_t seeded = emit_context::index_of(t, c.seeded);
    const std::size_t pop = emit_context::index_of(t, c.pop, seeded);
    ASSERT_LT(pop, t.size());
    // The return's window check on the seeded page offset, and no probe of its own.
    EXPECT_EQ(t[pop - 2], c.seeded.find("x15") != std::string::npos ? "cmp w16, #4088" : "cmp w17, #4088");
    EXPECT_EQ(emit_context::count_containing(t, seeded, pop, "lsr w"), 0u);
  }
}
}  // namespace
}  // namespace arm32_to_a64::emitter
namespace arm32_to_a64::emitter {
namespace {
// The caches on r5 and r4 that the first load and store leave outlive a
// word-immediate copy between r1 and r0, and not a post-incremented one.
TEST(CopyRuns, APostIncrementRunLeavesNeitherCache) {
  struct Case {
    std::vector<std::string> run;
    bool kept;
  };
  const Case cases[] = {
      {{"ldr r2, [r1]", "str r2, [r0]", "ldr r3, [r1, #4]", "str r3, [r0, #4]"}, true},
      {{"ldr r2, [r1], #4", "str r2, [r0], #4", "ldr r3, [r1], #4", "str r3, [r0], #4"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run[0]);
    std::vector<std::string> lines = {"ldr r6, [r5]", "str r6, [r4]"};
    lines.insert(lines.end(), c.run.begin(), c.run.end());
    lines.insert(lines.end(), {"ldr r7, [r5, #4]", "str r7, [r4, #4]"});
    const auto t = cached_text(lines);
    ASSERT_EQ(count_lines(t, "ldr w0, [x15]"), 1u);  // the first load seeds the read cache
    EXPECT_EQ(count_lines(t, "ldr w0, [x15, #4]"), c.kept ? 1u : 0u);
    EXPECT_EQ(emit_context::count_containing(t, 0, t.size(), "[x7, #4]"), c.kept ? 1u : 0u);
  }
}
}  // namespace
}  // namespace arm32_to_a64::emitter

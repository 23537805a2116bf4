// Push pairs: the VFP ranges taken, and the fused prologue in a framed body
// as llvm-mc reads it back, beside the same body with the fusers off, and
// the stack page the push keeps for the pop. What the pairs compute is
// checked by the fuse_push_pop corpus files three ways.
#include "arm32_to_a64/emitter/fusion/fuse_push_pop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::emitter {
namespace {

TEST(PushPairs, VfpStackRanges) {
  struct Case {
    std::string line;
    bool push;
    std::optional<VfpStackRange> range;
  };
  const Case cases[] = {
      {"vpush {d8-d15}", true, VfpStackRange{16, 16}},
      {"vpush {s1-s5}", true, VfpStackRange{1, 5}},
      {"vpush {s31}", true, VfpStackRange{31, 1}},
      {"vpop {d0-d2}", false, VfpStackRange{0, 6}},
      {"vpop {d0-d2}", true, std::nullopt},      // a pop is no push
      {"vstmia r0!, {s0}", true, std::nullopt},  // another base
      {"vpushne {s0}", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vfp_stack_range(arm_mc::assemble({c.line})[0], c.push), c.range);
  }
  // Hand-built: an empty S list, an odd D count (FLDMX), S30 + 3 past S31, D16-D17.
  for (const std::uint32_t w : {0xED2D0A00u, 0xED2D0B03u, 0xED6DFA03u, 0xED6D0B04u})
    EXPECT_FALSE(vfp_stack_range(w, true).has_value()) << std::hex << w;
}

TEST(PushPairs, UnpinnedQuadWindows) {
  planner::FunctionResourcePlan plan;
  EXPECT_TRUE(any_unpinned_s_quad(plan, 16, 16));
  EXPECT_FALSE(any_unpinned_s_quad(plan, 16, 3));
  for (const std::uint32_t s : {17u, 22u}) plan.vfp_pins[s] = {true, 8};
  EXPECT_FALSE(any_unpinned_s_quad(plan, 16, 8));
  EXPECT_TRUE(any_unpinned_s_quad(plan, 16, 12));  // s24-s27
}

// 0x1000: the prologue of a function that saves d8-d15, a frame below, the
// epilogue, bx lr.
ir::IrFunction prologue_function() {
  ir::IrFunction f;
  f.name = f.symbol = "frame";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(
      0x1000,
      arm_mc::assemble({"push {r4-r11, lr}", "vpush {d8-d15}", "sub sp, sp, #16", "vmov.f32 s16, s0",
                        "add sp, sp, #16", "vpop {d8-d15}", "pop {r4-r11, lr}", "bx lr"}),
      {}));
  return f;
}

std::vector<std::string> body_text(bool fusers, bool store_copy_fusion = false, bool branch_light = true,
                                   bool base_caches = false) {
  return emit_context::framed_text(prologue_function(), {.base_caches = base_caches,
                                                         .fusers = fusers,
                                                         .store_copy_fusion = store_copy_fusion,
                                                         .branch_light = branch_light});
}

using emit_context::count_lines;

TEST(PushPairs, FramedPrologueIsOneResolveOfTheWholeFrame) {
  const auto fused = body_text(true), plain = body_text(false);
  ASSERT_FALSE(fused.empty());
  // 64 VFP bytes below 36 core bytes: one resolve of 100 bytes and one stamp of 25 words.
  EXPECT_EQ(count_lines(fused, "add x3, x3, #25"), 1u);
  EXPECT_EQ(count_lines(plain, "add x3, x3, #25"), 0u);
  EXPECT_EQ(count_lines(plain, "add x3, x3, #16"), 1u);  // the VPUSH alone
  // d8-d15 as two 32-byte groups from x10 = x23 + 0x4C + 4 * 16, r4-r11 as one, lr alone.
  EXPECT_EQ(count_lines(fused, "add x10, x23, #140"), 2u);  // and the pop's
  EXPECT_EQ(count_lines(fused, "stp q0, q1, [x12]"), 1u);
  EXPECT_EQ(count_lines(fused, "stp q0, q1, [x12, #32]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldp q0, q1, [x21, #16]"), 1u);
  EXPECT_EQ(count_lines(fused, "stp q0, q1, [x12, #64]"), 1u);
  EXPECT_EQ(count_lines(fused, "str w9, [x12, #96]"), 1u);
  // The slow path: the stm stub for the PUSH, the vstm stub for the VPUSH, the runtime behind it.
  // w14 is the final SP, 16 below the frame: the SUB SP goes with the pair, and the ADD SP.
  EXPECT_EQ(count_lines(fused, "add w1, w14, #80"), 1u);
  EXPECT_EQ(count_lines(fused, "add w1, w14, #16"), 1u);
  EXPECT_EQ(count_lines(fused, "sub w1, w14, #36"), 1u);  // the ldm of the POP
  EXPECT_EQ(count_lines(fused, "mov w2, #20464"), 2u);  // the list 0x4FF0, for stm and ldm
  EXPECT_EQ(count_lines(fused, "mov w2, #16"), 2u);
}

// When the vstm stub refuses, the runtime runs the VPUSH, and the call
// leaves x3 something else than the write generation. The join after the
// stamp takes x3 for the generation, so that path loads it again first.
// The same holds for the VPUSH alone (fusers off), whose stamp binds the join as well.
TEST(PushPairs, VfpRuntimePathReloadsTheGenerationBeforeTheJoin) {
  for (const bool fusers : {true, false}) {
    SCOPED_TRACE(fusers);
    const auto text = body_text(fusers);
    // mov w0, #VPUSH {d8-d15} (0xED2D8B10): the runtime call's word.
    const std::size_t word = emit_context::index_of(text, "movk w0, #60717, lsl #16");
    ASSERT_LT(word, text.size());
    const std::size_t to_join = emit_context::index_of(text, "b #", word);
    ASSERT_LT(to_join, text.size());
    std::string path;
    for (std::size_t i = word; i <= to_join; ++i) path += text[i] + "\n";
    SCOPED_TRACE(path);
    EXPECT_EQ(emit_context::count_containing(text, word, to_join, "ldur x3, [x22, #-32]"), 1u);
  }
}

// The frame fusions of the walk and the store runs and block copies are
// tried before the fusers: none of them takes a pair, on or off.
TEST(PushPairs, OtherFusionsLeaveThePairs) {
  struct Case {
    bool store_copy_fusion, branch_light, base_caches;
  };
  for (const Case c : {Case{true, true, false}, Case{false, false, false}, Case{true, false, true},
                       Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.store_copy_fusion << c.branch_light << c.base_caches);
    const auto text = body_text(true, c.store_copy_fusion, c.branch_light, c.base_caches);
    EXPECT_EQ(count_lines(text, "add x3, x3, #25"), 1u);
    EXPECT_EQ(count_lines(text, "add x10, x23, #140"), 2u);
  }
}

// 0x1000: a prologue whose frame the stores after it use (the push keeps
// SP's write page), and an epilogue that reads through that page.
std::vector<std::string> cached_frame_text(const std::string& sub, const std::string& add,
                                           const std::vector<std::string>& body) {
  ir::IrFunction f;
  f.name = f.symbol = "cached_frame";
  f.entry = 0x1000;
  std::vector<std::string> lines = {"push {r4-r11, lr}", "vpush {d8-d15}", sub};
  lines.insert(lines.end(), body.begin(), body.end());
  for (const std::string& l : {add, std::string("vpop {d8-d15}"), std::string("pop {r4-r11, lr}"), std::string("bx lr")})
    lines.push_back(l);
  f.blocks.push_back(emit_context::block_of(0x1000, arm_mc::assemble(lines), {}));
  return emit_context::framed_text(f, {.base_caches = true, .fusers = true});
}

// The push translates the new stack area once and keeps its page for SP:
// from the final SP with a small frame (its saved registers at B = 16 above,
// or through x12 = H + 20 when 20 breaks the 16-byte groups' alignment), from
// the saved registers with a large one. The pop reads through that page.
TEST(PushPairs, PushKeepsTheStackPageAndThePopReadsThroughIt) {
  struct Case {
    const char* name;
    std::string sub, add;
    std::vector<std::string> body;
    std::vector<std::string> words;  // in this order
  };
  const Case cases[] = {
      {"stores, frame 16",
       "sub sp, sp, #16",
       "add sp, sp, #16",
       {"str r0, [sp]", "str r1, [sp, #8]", "ldr r2, [sp, #4]"},
       {"sub w14, w8, #116", "and w17, w14, #0xfff", "cmp w17, #3980", "add x7, x12, w17, uxtw",
        "stp q0, q1, [x7, #16]", "stp q0, q1, [x7, #48]", "stp q0, q1, [x7, #80]", "str w9, [x7, #112]",
        "add x3, x3, #25", "str x3, [x5, #16]", "ldr w9, [x7, #4]",
        // the pop: g = 16 keeps the groups aligned at [x7, #16]
        "cmp w17, #3980", "ldp q0, q1, [x7, #16]", "ldr w9, [x7, #112]", "add w8, w8, #116", "mov w17, #8192"}},
      {"stores, frame 600",
       "sub sp, sp, #600",
       "add sp, sp, #600",
       {"str r0, [sp, #600]", "str r1, [sp, #608]", "ldr r2, [sp, #604]"},
       {"sub w13, w8, #100", "sub w14, w8, #700", "and w17, w13, #0xfff", "cmp w17, #3996",
        "add x7, x12, w17, uxtw", "stp q0, q1, [x7]", "str w9, [x7, #96]", "ldr w9, [x7, #4]", "cmp w17, #3996",
        "ldp q0, q1, [x7]", "add w8, w8, #700"}},
      {"loads, frame 20",
       "sub sp, sp, #20",
       "add sp, sp, #20",
       {"ldr r0, [sp]", "ldr r1, [sp, #8]", "ldr r2, [sp, #4]"},
       {"sub w14, w8, #120", "and w16, w14, #0xfff", "cmp w16, #3976", "add x15, x12, w16, uxtw",
        "add x12, x15, #20", "stp q0, q1, [x12]", "str w9, [x12, #96]", "cmp w16, #3976", "add x12, x15, #20",
        "ldp q0, q1, [x12]", "add w8, w8, #120"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = cached_frame_text(c.sub, c.add, c.body);
    std::size_t at = 0;
    for (const std::string& w : c.words) {
      const auto it = std::find(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), w);
      ASSERT_NE(it, text.end()) << "no " << w << " after line " << at;
      at = static_cast<std::size_t>(it - text.begin()) + 1;
    }
    // The words between the push and the pop and the pop itself probe nothing
    // on the way to the return (the cold paths may refill).
    EXPECT_EQ(emit_context::count_containing(text, 0, emit_context::index_of(text, "mov x0, #1"), ", x10, lsl #3]"), 0u);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::emitter {
namespace {

std::vector<std::string> block_text(const std::vector<std::string>& lines) {
  ir::IrFunction f;
  f.name = f.symbol = "pair";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, arm_mc::assemble(lines), {}));
  return emit_context::framed_text(f, {.base_caches = false, .fusers = true});
}

// The recogniser: the VPUSH past up to four words that touch neither memory,
// flags, SP nor PC, each SUB SP past up to three more; the words passed over
// follow the stamp, and a fourth word ends the search. PUSH {r4, lr} with VPUSH {d8} is 16 bytes (stamp #4);
// SP lives in w8 where the block uses it twice.
TEST(PushPairs, PushTakesTheWordsBetweenAndUpToTwoSubs) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> words;  // in this order; empty: not fused
  };
  const Case cases[] = {
      {"words between, two SUBs",
       {"push {r4, lr}", "mov r4, r0", "vpush {d8}", "add r5, r1, #77", "sub sp, sp, #8", "orr r6, r6, #3",
        "sub sp, sp, #8"},
       {"sub w13, w8, #16", "sub w14, w8, #32", "stp s0, s1, [x12]", "add x3, x3, #4", "mov w8, w14",
        "str w10, [x21, #16]", "add w12, w9, #77", "orr w6, w6, #0x3"}},
      {"the second SUB would pass 4095", {"push {r4, lr}", "vpush {d8}", "sub sp, sp, #8", "sub sp, sp, #4080"},
       {"sub w14, w8, #24", "add x3, x3, #4", "mov w8, w14", "sub w8, w8, #4080"}},
      {"three words before the SUB",
       {"push {r4, lr}", "vpush {d8}", "mov r0, #1", "mov r1, #2", "mov r2, #3", "sub sp, sp, #8"},
       {"sub w14, w8, #24", "add x3, x3, #4", "mov w8, w14", "str w12, [x21, #8]"}},
      {"four words before the SUB",
       {"push {r4, lr}", "vpush {d8}", "mov r0, #1", "mov r1, #2", "mov r2, #3", "mov r6, #4", "sub sp, sp, #8"},
       {"sub w14, w8, #16", "add x3, x3, #4", "mov w8, w14", "sub w8, w8, #8"}},
      {"four words before the VPUSH", {"push {r4, lr}", "mov r0, #1", "mov r1, #2", "mov r2, #3", "mov r6, #4", "vpush {d8}"},
       {"sub w14, w9, #16", "add x3, x3, #4", "str w14, [x21, #52]", "str w12, [x21, #24]"}},
      {"five words before the VPUSH",
       {"push {r4, lr}", "mov r0, #1", "mov r1, #2", "mov r2, #3", "mov r3, #4", "mov r6, #5", "vpush {d8}"}, {}},
      {"a store between", {"push {r4, lr}", "str r0, [r1]", "vpush {d8}", "sub sp, sp, #8"}, {}},
      {"a word that reads SP between", {"push {r4, lr}", "mov r7, sp", "vpush {d8}"}, {}},
      {"a word that sets flags between", {"push {r4, lr}", "adds r0, r0, #1", "vpush {d8}"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    lines.push_back("bx lr");
    const auto text = block_text(lines);
    EXPECT_EQ(count_lines(text, "add x3, x3, #4"), c.words.empty() ? 0u : 1u);
    std::size_t at = 0;
    for (const std::string& w : c.words) {
      const auto it = std::find(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), w);
      ASSERT_NE(it, text.end()) << "no " << w << " after line " << at;
      at = static_cast<std::size_t>(it - text.begin()) + 1;
    }
  }
}

// One or two ADD SP before the VPOP go with the pair (sp_add 16: the popped
// words from w13 = SP + 16, SP + 32 after); a zero or too large second ADD
// leaves the first one apart.
TEST(PushPairs, PopTakesUpToTwoAddsBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"two ADDs", {"add sp, sp, #8", "add sp, sp, #8", "vpop {d8}", "pop {r4, pc}"},
       {"add w14, w8, #32", "add w13, w8, #16", "ldp s0, s1, [x12]", "ldp w9, w0, [x12, #8]", "mov w8, w14",
        "lsl x0, x0, #32"}},
      {"one ADD", {"add sp, sp, #8", "vpop {d8}", "pop {r4, lr}", "bx lr"},
       {"add w14, w8, #24", "add w13, w8, #8", "ldp s0, s1, [x12]", "mov w8, w14"}},
      {"ADDs past 4095", {"add sp, sp, #24", "add sp, sp, #4080", "vpop {d8}", "pop {r4, pc}"},
       {"add w8, w8, #24", "add w8, w8, #4080", "add w14, w8, #16", "ldp s0, s1, [x12]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = block_text(c.lines);
    std::size_t at = 0;
    for (const std::string& w : c.words) {
      const auto it = std::find(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), w);
      ASSERT_NE(it, text.end()) << "no " << w << " after line " << at;
      at = static_cast<std::size_t>(it - text.begin()) + 1;
    }
  }
}

// When the vldm stub has run the VPOP, SP is set past it before the ldm
// stub's call, after which the pins come back from the file: SP must be
// there too, or a fault of the POP reports SP from before the ADD and the
// VPOP. Five registers busier than SP take the caller-saved hosts, so SP
// lives in a callee-saved one, which no stub call stores.
TEST(PushPairs, PopColdPathStoresSpPastTheVpopBeforeTheLdm) {
  std::vector<std::string> lines;
  for (int round = 0; round < 3; ++round)
    for (const char* l : {"add r0, r0, r1", "add r1, r1, r2", "add r2, r2, r3", "add r3, r3, r12", "add r12, r12, r0"})
      lines.push_back(l);
  for (const char* l : {"mov r4, sp", "add r5, sp, #4", "add sp, sp, #8", "vpop {s2-s3}", "pop {r6, r7}", "bx lr"})
    lines.push_back(l);
  const auto text = block_text(lines);
  // The pop's cold path: sub wP, w14, #8 (SP past the VPOP, 8 below w14), then the ldm stub's call.
  std::size_t set = text.size();
  std::string sp;
  for (std::size_t i = 0; i < text.size() && set == text.size(); ++i)
    if (text[i].rfind("sub w", 0) == 0 && text[i].find(", w14, #8") != std::string::npos &&
        text[i].rfind("sub w1,", 0) != 0) {
      set = i;
      sp = text[i].substr(4, text[i].find(',') - 4);
    }
  ASSERT_LT(set, text.size());
  EXPECT_NE(sp, "w8") << "SP in a caller-saved host: the stub call would store it anyway";
  const std::size_t call = emit_context::index_of(text, "bl #", set);
  std::string path;
  for (std::size_t i = set; i <= call && i < text.size(); ++i) path += text[i] + "\n";
  SCOPED_TRACE(path);
  EXPECT_EQ(emit_context::count_containing(text, set, call, "str " + sp + ", [x21, #52]"), 1u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

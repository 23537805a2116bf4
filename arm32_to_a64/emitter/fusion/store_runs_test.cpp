// Store runs: what the recogniser takes (a table of assembled blocks and the
// instructions consumed) and the shape of the fast path as llvm-mc reads the
// body back. What the runs compute, fast and slow, is checked by the
// store_runs corpus file three ways and against the forms-off plugin.
#include "arm32_to_a64/emitter/fusion/store_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

TEST(StoreRuns, RecognisedRuns) {
  struct Case {
    std::vector<std::string> text;
    std::size_t consumed;
  };
  std::vector<std::string> seventeen;
  for (int k = 0; k < 17; ++k) seventeen.push_back("strb r1, [r0, #" + std::to_string(k) + "]");
  const Case cases[] = {
      {{"str r1, [r0]", "str r2, [r0, #4]"}, 0},  // plain word stores: nothing to gain
      {{"str r1, [r0]", "strb r2, [r0, #4]"}, 2},
      {{"str r1, [r0], #4", "str r2, [r0], #4"}, 0},
      {{"str r1, [r0], #4", "mov r2, #0", "str r2, [r0], #4"}, 3},
      {{"str r1, [r0], #4", "add r2, r0, #1", "str r2, [r0], #4"}, 0},  // reads the moving base
      {{"strb r1, [r0]", "add r2, r0, #1", "strh r2, [r0, #2]"}, 3},
      {{"str r1, [r0]", "mov r3, #1", "strb r2, [r0, #255]"}, 3},  // a span of 256
      {{"str r1, [r0]", "mov r3, #1", "strb r3, [r0, #4]", "strb r2, [r0, #256]"}, 3},
      {seventeen, 16},
      {{"strb r1, [r0]", "mov r2, #1", "strb r2, [r0, #1]", "mov r2, #1", "mov r3, #2", "mov r4, #3", "mov r5, #4"},
       6},
      {{"strb r1, [r0]", "strh r2, [r0, #2]", "moveq r3, #1"}, 2},
      {{"strb r1, [r0]", "strh r2, [r0, #2]", "movs r3, #1"}, 2},
      {{"strb r1, [r0]", "strh r2, [r0, #2]", "adc r3, r3, #1"}, 2},
      {{"strb r1, [r0]", "strh r2, [r0, #2]", "cmp r3, #1"}, 2},
      {{"strb r1, [r0]", "strh r2, [r0, #2]", "mov r0, #1"}, 2},  // writes the base
      {{"strb r1, [r0]", "strb r1, [r2]"}, 0},
      {{"ldr r1, [r0]", "str r1, [r0, #4]"}, 2},
      {{"ldrd r2, r3, [r0, #8]", "strd r2, r3, [r0]"}, 2},
      {{"ldr r0, [r0]", "str r1, [r0, #4]"}, 0},  // loads its own base
      {{"str r1, [r0]", "ldr r2, [pc, #4]", "strb r2, [r0, #4]"}, 0},  // a literal without the code image
      {{"str r1, [r0, #-8]", "sxtb r2, r1", "orr r3, r2, r3, ror #4", "mla r4, r2, r3, r1", "str r4, [r0]"}, 5},
      {{"str r1, [r0]", "ldr r2, [r0, #12]", "rsb r2, r2, #0x1200", "uxth r3, r2", "strh r3, [r0, #6]"}, 5},
  };
  emit_context::Program program({emit_context::empty_function()}, true);
  emit_context::Emission e(program);
  for (const Case& c : cases) {
    const auto insns = leaf_block(c.text).blocks[0].insns;
    const auto run = plan_init_store_run(e.config, insns, 0, insns.size() - 1);
    EXPECT_EQ(run ? run->items.size() : 0, c.consumed) << c.text[0] << " / " << c.text[1];
  }
}

TEST(StoreRuns, OffsetsAndDecodedFields) {
  const auto insns = leaf_block({"ldrsh r2, [r1, #-6]", "strd r4, r5, [r1, #10]", "str r2, [r1, #-12]!"}).blocks[0].insns;
  // ARMv6T2's MOVW/MOVT and bit fields, which titles built for it may hold.
  const std::vector<std::string> t2_text = {"str r1, [r0]",         "movw r2, #0x1234",    "movt r2, #0x5678",
                                            "strh r2, [r0, #4]",    "ubfx r3, r2, #3, #5", "bfi r3, r2, #4, #4",
                                            "bfc r4, #1, #2",       "strh r3, [r0, #6]",   "bx lr"};
  const auto t2 = function(0x1000, {{0x1000, t2_text, {ret()}}}, false, arm_mc::kArmv7);
  emit_context::Program program({emit_context::empty_function()}, true);
  emit_context::Emission e(program);
  const auto run = plan_init_store_run(e.config, insns, 0, insns.size());
  ASSERT_TRUE(run);
  ASSERT_EQ(run->items.size(), 2u);  // the writeback form ends it
  EXPECT_EQ(run->items[0].kind, InitItem::Kind::Ldr);
  EXPECT_TRUE(run->items[0].flag);
  EXPECT_EQ(run->items[0].size, 2u);
  EXPECT_EQ(run->lowest, -6);
  EXPECT_EQ(run->end, 18);
  EXPECT_EQ(run->base, 1);
  const auto t2_run = plan_init_store_run(e.config, t2.blocks[0].insns, 0, 8);
  ASSERT_TRUE(t2_run);
  ASSERT_EQ(t2_run->items.size(), 8u);
  EXPECT_EQ(t2_run->items[1].kind, InitItem::Kind::MovWide);
  EXPECT_TRUE(t2_run->items[2].flag);  // MOVT
  EXPECT_EQ(t2_run->items[2].imm, 0x5678u);
  EXPECT_EQ(t2_run->items[4].kind, InitItem::Kind::BitExtract);
  EXPECT_EQ(t2_run->items[4].lsb, 3u);
  EXPECT_EQ(t2_run->items[4].width, 5u);
  EXPECT_EQ(t2_run->items[5].kind, InitItem::Kind::BitInsert);
  EXPECT_EQ(t2_run->items[6].rn, 15);  // BFC inserts zeros
}

// The function's main path: up to its return, before the cold paths and stubs.
std::vector<std::string> body_text(const ir::IrFunction& f, bool fusion) {
  auto text = emit_context::framed_text(f, {.store_copy_fusion = fusion});
  text.erase(std::find(text.begin(), text.end(), "ret"), text.end());
  return text;
}

std::size_t count_containing(const std::vector<std::string>& text, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

TEST(StoreRuns, OneTranslationAndPairedWords) {
  const auto f = leaf_block({"str r1, [r0]", "str r2, [r0, #4]", "mov r3, #5", "str r3, [r0, #8]"});
  const auto fused = body_text(f, true), plain = body_text(f, false);
  // One region-table lookup and one generation update of three words for the run.
  EXPECT_EQ(count_containing(fused, "[x22, x11, lsl #3]"), 1u);
  EXPECT_EQ(count_containing(fused, "add x3, x3, #3"), 1u);
  EXPECT_EQ(count_containing(plain, "add x3, x3, #3"), 0u);
  EXPECT_EQ(count_containing(fused, "stp w"), 1u);
  // The first store is a planned write-cache seed: the run resolves its page
  // into the cache and addresses it through the cache's host pointer.
  EXPECT_EQ(count_containing(fused, "and w17, w"), 1u);
  EXPECT_EQ(count_containing(fused, ", [x15]"), 1u);  // the pair at the run's lowest offset
  EXPECT_EQ(count_containing(fused, "[x15, #8]"), 1u);
  // The cold path stores each word through the shard's helper, its pc in w3.
  const auto whole = emit_context::framed_text(f);
  // (0x1000 once more: the entry's budget exit names its block in w3 as well.)
  for (const auto& [pc, n] : {std::pair{"mov w3, #4096", 2u}, std::pair{"mov w3, #4100", 1u}, std::pair{"mov w3, #4108", 1u}})
    EXPECT_EQ(count_containing(whole, pc), n);
}

TEST(StoreRuns, ThroughTheWriteCacheOnTheirBase) {
  // The first store (alone: the ADDS ends any run) seeds the write cache on
  // r0 at 16. A run 8 bytes above checks w17 for its reach and addresses the
  // cached page through the host pointer (x15: nothing else of the function
  // takes it), under the seed's stamp.
  auto run = [](std::int32_t at) {
    const std::string a = std::to_string(at), b = std::to_string(at + 4);
    return ir_builder::leaf_block({"str r1, [r0, #16]", "adds r6, r1, #1", "str r2, [r0, #" + a + "]", "mov r3, #5",
                                   "strb r3, [r0, #" + b + "]"});
  };
  const auto above = body_text(run(24), true);
  EXPECT_EQ(count_containing(above, "cmp w17, #4083"), 1u);
  EXPECT_EQ(count_containing(above, "str w9, [x15, #8]"), 1u);
  EXPECT_EQ(count_containing(above, "strb w7, [x15, #12]"), 1u);
  EXPECT_EQ(count_containing(above, "[x22, x11, lsl #3]"), 1u);  // the seed's resolve only
  EXPECT_EQ(count_containing(above, "str x3, [x5, #16]"), 1u);
  // Below the origin: the start's page offset in w9.
  const auto below = body_text(run(8), true);
  EXPECT_EQ(count_containing(below, "sub w9, w17, #8"), 1u);
  EXPECT_EQ(count_containing(below, "cmp w9, #4091"), 1u);
  EXPECT_EQ(count_containing(below, "sub x12, x15, #8"), 1u);
  // At the origin: a failed check goes to the refresh stub, which resolves
  // the run's page into the cache (stamping it) and comes back.
  const auto whole = emit_context::framed_text(run(16));
  EXPECT_EQ(count_containing(whole, "cmp w17, #4091"), 1u);
  EXPECT_EQ(count_containing(whole, "ccmp x9, #0, #4, ls"), 1u);
  EXPECT_EQ(count_containing(whole, "mov x5, x9"), 1u);
  EXPECT_EQ(count_containing(whole, "add x15, x11, w10, uxtw"), 1u);
  EXPECT_EQ(count_containing(whole, "str x3, [x5, #16]"), 2u);
}

TEST(StoreRuns, VfpItemsTravelInS0AndS1) {
  // The D stores through r13 first keep S0-S7 out of host registers.
  const auto f = leaf_block({"vstr d0, [r13, #-8]", "vstr d1, [r13, #-16]", "vstr d3, [r13, #-24]", "adds r6, r6, #1",
                             "vldr s0, [r0]", "vldr s1, [r0, #4]", "vstr s1, [r0, #16]", "vstr s0, [r0, #20]",
                             "vmov s2, r1", "vstr s2, [r0, #24]", "vldr d3, [r0, #32]", "vstr s6, [r0, #40]"});
  const auto body = body_text(f, true);
  const std::pair<const char*, std::size_t> expected[] = {
      {"ldp s0, s1, [x12]", 1},          // the two loads, paired
      {"stp s0, s1, [x23, #76]", 1},     // and written back together
      {"stp s1, s0, [x12, #16]", 1},     // the stores take them from s0 and s1
      {"fmov s0, w10", 1},               // the moved value stays in s0 for its store
      {"str s0, [x12, #24]", 1},
      {"ldr x9, [x12, #32]", 1},         // D3 through the register file
      {"stur x9, [x23, #100]", 1},
      {"ldr s0, [x23, #100]", 1},        // S6 is the half of D3 just written there
      {"add x3, x3, #4", 1},             // one generation update for the four stores
  };
  for (const auto& [line, n] : expected) EXPECT_EQ(count_containing(body, line), n) << line;
}

TEST(StoreRuns, ConsecutiveValuesComeInOneLdp) {
  const auto f = leaf_block({"str r1, [r0]", "str r2, [r0, #4]", "mov r3, #5", "str r3, [r0, #8]"});
  const auto body = body_text(f, true);
  EXPECT_EQ(count_containing(body, "ldp w9, w10, [x21, #4]"), 1u);
  EXPECT_EQ(count_containing(body, "stp w9, w10, [x15]"), 1u);
}

TEST(StoreRuns, RecognisedVfpRuns) {
  struct Case {
    std::vector<std::string> text;
    std::size_t consumed;
  };
  const Case cases[] = {
      {{"vldr s0, [r0]", "vstr s0, [r0, #4]"}, 2},
      {{"vstr s0, [r0]", "vstr s1, [r0, #4]"}, 0},  // only S stores: nothing to gain
      {{"vstr d0, [r0]", "vstr d1, [r0, #8]"}, 0},
      {{"vstr s0, [r0]", "vstr d1, [r0, #8]"}, 2},
      {{"vstr s0, [r0]", "vmov s1, r2", "vstr s1, [r0, #4]"}, 3},
      {{"str r1, [r0]", "strb r2, [r0, #4]", "vmov r0, s1"}, 2},            // writes the base
      {{"str r1, [r0], #4", "vmov s1, r0", "str r2, [r0], #4"}, 0},          // reads the moving base
      {{"vstr s0, [r0]", "vmov.f32 s1, s2", "vstr s1, [r0, #4]"}, 3},
      {{"strb r1, [r0]", "vstr s0, [r0, #4]", "vmov.f32 s9, s2"}, 2},        // a vector move under LEN
      {{"strb r1, [r0]", "vstr s0, [r0, #4]", "vmov r2, s0", "str r2, [r0, #8]"}, 4},
  };
  emit_context::Program program({emit_context::empty_function()}, true);
  emit_context::Emission e(program);
  for (const Case& c : cases) {
    const auto insns = leaf_block(c.text).blocks[0].insns;
    const auto run = plan_init_store_run(e.config, insns, 0, insns.size() - 1, true);
    EXPECT_EQ(run ? run->items.size() : 0, c.consumed) << c.text[0] << " / " << c.text[1];
  }
  // Without the VFP switch, and for a D register with a pinned half.
  const auto mixed = leaf_block({"vldr d1, [r0]", "str r1, [r0, #8]", "strb r1, [r0, #12]"}).blocks[0].insns;
  EXPECT_FALSE(plan_init_store_run(e.config, mixed, 0, 3, false));
  EXPECT_TRUE(plan_init_store_run(e.config, mixed, 0, 3, true));
  VfpPins pins{};
  pins[3] = {true, 16};
  EXPECT_FALSE(plan_init_store_run(e.config, mixed, 0, 3, true, pins));
}

// The register-file stores a run leaves out, for registers dead after it
// (live 0) or live (all), with nothing pinned.
TEST(StoreRuns, WriteBackPlans) {
  struct Case {
    std::vector<std::string> text;
    std::uint64_t live;
    std::vector<std::size_t> core_skips, s_skips, kept_in_s0;
  };
  const std::uint64_t all = ~std::uint64_t{0};
  const Case cases[] = {
      // A value stored straight from w9: its store is left out only when dead.
      {{"str r1, [r0]", "mov r3, #7", "str r3, [r0, #4]"}, 0, {1}, {}, {}},
      {{"str r1, [r0]", "mov r3, #7", "str r3, [r0, #4]"}, all, {}, {}, {}},
      // A moved copy stays in its source's register: stored even when dead.
      {{"str r1, [r0]", "mov r3, r2", "str r3, [r0, #4]"}, 0, {}, {}, {}},
      // Zero, stored from wzr twice: its store only when live.
      {{"str r2, [r0]", "mov r1, #0", "str r1, [r0, #4]", "str r1, [r0, #8]"}, 0, {1}, {}, {}},
      // Overwritten in the run: left out whatever is live, unless a pair of
      // loads takes w9 before the value's store reads it.
      {{"strb r1, [r0]", "mov r3, #7", "strb r3, [r0, #1]", "mov r3, #9", "strb r3, [r0, #2]"}, all, {1}, {}, {}},
      {{"strb r2, [r0]", "mov r1, #7", "ldr r4, [r0, #4]", "ldr r5, [r0, #8]", "str r1, [r0, #12]", "mov r1, #1",
        "strb r1, [r0, #16]"},
       0,
       {5},
       {},
       {}},
      // S values: kept in s0 for a later store; an S load pair takes s0.
      {{"vstr s0, [r0]", "vmov s2, r1", "vstr s2, [r0, #4]", "vmov s2, r2", "vstr s2, [r0, #8]"}, 0, {}, {1, 3}, {1, 3}},
      {{"vldr s2, [r0]", "strb r1, [r0, #32]", "vldr s4, [r0, #8]", "vldr s5, [r0, #12]", "vstr s2, [r0, #16]",
        "vldr s2, [r0, #20]", "vstr s2, [r0, #24]"},
       0,
       {},
       {5},
       {}},
      {{"vldr s2, [r0]", "strb r1, [r0, #32]", "vstr s2, [r0, #16]", "vldr s2, [r0, #20]", "vstr s2, [r0, #24]"},
       all,
       {},
       {0},
       {}},
      // A zero float literal (the image reads 0 at pc + 264): its readers
      // take wzr, only a D store reads it from the file.
      {{"strb r1, [r0]", "vldr s2, [pc, #256]", "vstr s2, [r0, #4]", "vmov r3, s2", "str r3, [r0, #8]"},
       0,
       {3},
       {1},
       {}},
      {{"strb r1, [r0]", "vldr s2, [pc, #256]", "vstr s2, [r0, #4]", "vmov r3, s2", "str r3, [r0, #8]"},
       all,
       {},
       {},
       {}},
      {{"strb r1, [r0]", "vldr s2, [pc, #256]", "vstr s2, [r0, #4]", "vstr s3, [r0, #8]", "vmov.f32 s4, s2",
        "vstr s4, [r0, #12]"},
       0,
       {},
       {1, 4},
       {}},
      {{"strb r1, [r0]", "vldr s2, [pc, #256]", "vstr d1, [r0, #8]"}, 0, {}, {}, {}},
  };
  emit_context::Program program({emit_context::empty_function()}, true);
  emit_context::Emission e(program);
  const std::vector<std::uint8_t> zeros(0x800);
  const shard::CodeImageView image({}, zeros, 0x1000);
  e.config.code_image = &image;
  for (const Case& c : cases) {
    const auto insns = leaf_block(c.text).blocks[0].insns;
    const auto run = plan_init_store_run(e.config, insns, 0, insns.size() - 1, true);
    ASSERT_TRUE(run && run->items.size() == c.text.size()) << c.text[1];
    const InitRunPlan plan = plan_init_run(*run, run->lowest, CorePins{}, VfpPins{}, c.live);
    auto marked = [](const std::vector<bool>& v) {
      std::vector<std::size_t> out;
      for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i]) out.push_back(i);
      return out;
    };
    EXPECT_EQ(marked(plan.core_skip), c.core_skips) << c.text[1];
    EXPECT_EQ(marked(plan.s_skip), c.s_skips) << c.text[1];
    EXPECT_EQ(marked(plan.keep_s0), c.kept_in_s0) << c.text[1];
  }
}

// Framed, as framed_text, with a code image of zero words over 0x1000-0x17FF
// for the literals.
std::vector<std::string> text_with_zero_literals(const ir::IrFunction& f) {
  emit_context::Program program({f}, true);
  emit_context::Emission e(program, {.frameless = shard::FramelessForm::Off});
  const std::vector<std::uint8_t> zeros(0x800);
  const shard::CodeImageView image({}, zeros, 0x1000);
  e.config.code_image = &image;
  emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch);
  e.scratch.helpers.emit_all(e.builder, 0, false);
  return emit_context::text_sections(e);
}

// A one-block body's main path: up to its branch to the epilogue, before the cold paths.
std::vector<std::string> main_path(std::vector<std::string> text) {
  text.erase(std::find_if(text.begin(), text.end(), [](const std::string& s) { return s.rfind("b #", 0) == 0; }),
             text.end());
  return text;
}

TEST(StoreRuns, NoWordsForValuesNobodyReads) {
  // A zero float literal into S2, dead after the run (the D store through
  // r13 keeps S2 out of host registers): the fast path stores wzr for it and
  // never writes the file's S2; the slow path, which reads it back, does.
  const auto zero = text_with_zero_literals(leaf_block({"vstr d1, [r13, #-8]", "adds r6, r6, #1", "strb r1, [r0]",
                                                        "vldr s2, [pc, #256]", "vstr s2, [r0, #4]", "adds r6, r6, #1",
                                                        "vmov s2, r5"}));
  EXPECT_EQ(count_containing(main_path(zero), "str wzr, [x23, #84]"), 0u);
  EXPECT_EQ(count_containing(main_path(zero), "str wzr, [x12, #4]"), 1u);
  EXPECT_EQ(count_containing(zero, "str wzr, [x23, #84]"), 1u);
  // LSR #0 shifts by 32: the operand is zero and Rm (r5, in the file) is not read on either path.
  const auto lsr32 =
      text_with_zero_literals(leaf_block({"strb r1, [r0]", "orr r3, r2, r5, lsr #32", "strb r3, [r0, #1]"}));
  EXPECT_EQ(count_containing(lsr32, "[x21, #20]"), 0u);
  EXPECT_EQ(count_containing(lsr32, ", w10, wzr"), 2u);  // ORR from r2 and zero, fast and slow
}

TEST(StoreRuns, AddressOperandFromWhereTheBaseIs) {
  // Enough busier registers that the run's base r0 gets no host register.
  auto busy = [](std::vector<std::string> run) {
    std::vector<std::string> text;
    const int regs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int k = 0; k < 78; ++k)
      text.push_back("add r" + std::to_string(regs[k % 14]) + ", r" + std::to_string(regs[(k + 5) % 14]) + ", r" +
                     std::to_string(regs[(k + 9) % 14]));
    text.insert(text.end(), run.begin(), run.end());
    return main_path(emit_context::framed_text(leaf_block(text)));
  };
  auto next_to = [](const std::vector<std::string>& text, const std::string& a, const std::string& b) {
    const auto at = std::find(text.begin(), text.end(), a);
    return at != text.end() && at + 1 != text.end() && at[1] == b;
  };
  // From the file: the base into w9, the start address beside it in w13.
  const auto loaded = busy({"strb r1, [r0, #8]", "mov r3, #5", "strb r3, [r0, #12]"});
  EXPECT_TRUE(next_to(loaded, "ldr w9, [x21]", "add w13, w9, #8"));
  // From the register the base was just computed in, through w9.
  const auto computed = busy({"add r0, r1, r2", "strb r1, [r0, #8]", "mov r3, #5", "strb r3, [r0, #12]"});
  EXPECT_EQ(count_containing(computed, "add w13, w9, #8"), 1u);
  EXPECT_EQ(count_containing(computed, "add w13, w13"), 0u);
  // Post-increment: the base advances from the start address it already has in w13.
  const auto post = busy({"str r1, [r0], #4", "mov r2, #0", "str r2, [r0], #4"});
  EXPECT_TRUE(next_to(post, "ldr w13, [x21]", "lsr w11, w13, #20"));
  EXPECT_TRUE(next_to(post, "add w14, w13, #8", "str w14, [x21]"));
  EXPECT_EQ(count_containing(post, "mov w14"), 0u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Memory runs: what the recognition takes as one run, and the fused forms in
// a framed body as llvm-mc reads it back, beside the same body with the
// fusers off. What the runs compute is checked by the fuse_runs and
// faults_fuse_runs corpus files three ways.
#include "arm32_to_a64/emitter/fusion/fuse_mem_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

std::vector<ir::IrInsn> insns(const std::vector<std::string>& lines) {
  return emit_context::block_of(0x1000, arm_mc::assemble(lines), {}).insns;
}

TEST(MemRuns, Recognition) {
  struct Case {
    std::vector<std::string> lines;
    std::size_t members;  // 0: no run
    MemRunKind kind;
    std::int32_t min, max;
  };
  std::vector<std::string> post17(17, "str r1, [r0], #4");
  const Case cases[] = {
      {{"str r1, [r0, #4]", "str r2, [r0, #8]"}, 2, MemRunKind::str, 4, 8},
      {{"str r1, [r0, #4]", "str r2, [r0, #8]", "str r3, [r0, #300]"}, 2, MemRunKind::str, 4, 8},  // window
      {{"str r1, [r0, #4]", "str r2, [r0, #-248]"}, 2, MemRunKind::str, -248, 4},
      {{"str r1, [r0, #4]", "str r2, [r0, #-249]"}, 0, MemRunKind::str, 0, 0},  // not congruent
      {{"str r1, [r0, #4]", "str r2, [r1, #8]"}, 0, MemRunKind::str, 0, 0},     // another base
      {{"str r1, [r0, #4]", "str r2, [r0, #8]!"}, 0, MemRunKind::str, 0, 0},    // writeback
      {{"str pc, [r0, #4]", "str r2, [r0, #8]"}, 0, MemRunKind::str, 0, 0},
      {{"str r1, [r0, #4]", "streq r2, [r0, #8]"}, 0, MemRunKind::str, 0, 0},
      {{"ldr r1, [r0]", "ldr r0, [r0, #4]", "ldr r2, [r0, #8]"}, 2, MemRunKind::ldr, 0, 4},  // own base ends it
      {{"ldr r0, [r0]", "ldr r2, [r0, #4]"}, 0, MemRunKind::ldr, 0, 0},
      {post17, 16, MemRunKind::str_post, 0, 60},
      {{"ldr r1, [r0], #4", "ldr r2, [r0], #8"}, 0, MemRunKind::ldr_post, 0, 0},
      {{"vstr s1, [r0]", "vstr s2, [r0, #4]"}, 2, MemRunKind::vstr_s, 0, 4},
      {{"vldr d1, [r0, #-8]", "vldr d2, [r0]"}, 2, MemRunKind::vldr_d, -8, 0},
      {{"vldr s1, [r0]", "vldr d2, [r0, #4]"}, 0, MemRunKind::vldr_s, 0, 0},  // two kinds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0] + "; " + c.lines[1]);
    const auto block = insns(c.lines);
    const auto run = recognise_mem_run(block, 0, block.size());
    ASSERT_EQ(run.has_value(), c.members != 0);
    if (!run) continue;
    EXPECT_EQ(run->members.size(), c.members);
    EXPECT_EQ(run->kind, c.kind);
    EXPECT_EQ(run->min, c.min);
    EXPECT_EQ(run->max, c.max);
  }
  const auto two = insns({"str r1, [r0, #4]", "str r2, [r0, #8]"});
  EXPECT_FALSE(recognise_mem_run(two, 0, 1).has_value());  // the end bounds the run
  // Hand-built: LDR r0, [r0], #4 after LDR r1, [r0], #4, and VSTR of d16/d17 (D set).
  const ir::IrInsn own_base[] = {{0x1000, 0xE4901004}, {0x1004, 0xE4900004}};
  EXPECT_FALSE(recognise_mem_run(own_base, 0, 2).has_value());
  const ir::IrInsn high_d[] = {{0x1000, 0xED800B00 | 1u << 22}, {0x1004, 0xED800B02 | 1u << 22}};
  EXPECT_FALSE(recognise_mem_run(high_d, 0, 2).has_value());
}

// 0x1000: a store run, a load run and a D store run off r0, then bx lr.
ir::IrFunction runs_function() {
  ir::IrFunction f;
  f.name = f.symbol = "runs";
  f.entry = 0x1000;
  ir::IrBlock b = emit_context::block_of(0x1000,
                                         arm_mc::assemble({"str r1, [r0, #4]", "str r2, [r0, #8]", "ldr r3, [r0, #64]",
                                                           "ldr r4, [r0, #68]", "vstr d0, [r0, #128]",
                                                           "vstr d1, [r0, #136]", "bx lr"}),
                                         {});
  f.blocks.push_back(b);
  return f;
}

// The store-run fuser, tried first, would take the stores and loads as one run.
std::vector<std::string> body_text(bool fusers) {
  return emit_context::framed_text(runs_function(), {.base_caches = false, .fusers = fusers, .store_copy_fusion = false});
}

using emit_context::count_lines;

TEST(MemRuns, FramedBodyTranslatesEachRunOnceWithPairedAccesses) {
  const auto fused = body_text(true), plain = body_text(false);
  ASSERT_FALSE(fused.empty());
  // Stores: one resolve of r0 + 4 for 8 bytes, both values in one STP, one stamp of 2.
  EXPECT_EQ(count_lines(fused, "stp w9, w10, [x12]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldp w9, w10, [x21, #4]"), 1u);
  EXPECT_EQ(count_lines(fused, "add x3, x3, #2"), 2u);  // with the D run's
  EXPECT_EQ(count_lines(plain, "add x3, x3, #2"), 0u);
  // Loads: one probe for 8 bytes, one LDP into the file's neighbours r3 and
  // r4, which stay cached in w14 and w0 (the slow path reloads them).
  EXPECT_EQ(count_lines(fused, "ldp w14, w0, [x12]"), 1u);
  EXPECT_EQ(count_lines(fused, "stp w14, w0, [x21, #12]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldr w14, [x21, #12]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldr w0, [x21, #16]"), 1u);
  EXPECT_EQ(count_lines(fused, "cmp w12, #4088"), 1u);
  // D stores: both values from the VFP state, one STP X.
  EXPECT_EQ(count_lines(fused, "stp x9, x10, [x12]"), 1u);
  EXPECT_EQ(count_lines(plain, "stp x9, x10, [x12]"), 0u);
  // Every member keeps its own replay on the slow path.
  EXPECT_EQ(count_lines(fused, "ldr w2, [x21, #4]"), 1u);
  EXPECT_EQ(count_lines(fused, "ldr w2, [x21, #8]"), 1u);
  // The main path up to the return, before the cold paths and the stubs.
  auto main_path = [](const std::vector<std::string>& text) {
    return std::find(text.begin(), text.end(), "ret") - text.begin();
  };
  EXPECT_LT(main_path(fused), main_path(plain));
}

// The first access seeds the cache on r0; the run behind it goes through the
// cache when its window lies in the cached page's reach.
std::vector<std::string> cached_run_text(const std::vector<std::string>& run,
                                         const std::vector<std::string>& seed = {"ldr r3, [r0, #16]"}) {
  std::vector<std::string> lines = seed;
  lines.push_back("add r6, r3, #1");
  lines.insert(lines.end(), run.begin(), run.end());
  lines.push_back("bx lr");
  ir::IrFunction f;
  f.name = f.symbol = "cached";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, arm_mc::assemble(lines), {}));
  return emit_context::framed_text(f, {.store_copy_fusion = false});
}

TEST(MemRuns, LoadRunsReuseTheReadCacheOnTheirBase) {
  // 8 bytes at 24 from the origin 16: one page check of w16, the loads from
  // x15 itself, into the registers kept in w14 and w0.
  const auto above = cached_run_text({"ldr r4, [r0, #24]", "ldr r5, [r0, #28]"});
  EXPECT_EQ(count_lines(above, "cmp w16, #4080"), 1u);
  EXPECT_EQ(count_lines(above, "ldp w14, w0, [x15, #8]"), 1u);
  // The miss block probes the page table for r0 + 24 and loads again from there.
  EXPECT_EQ(count_lines(above, "add w13, w8, #24"), 1u);
  EXPECT_EQ(count_lines(above, "cmp w12, #4088"), 1u);
  EXPECT_EQ(count_lines(above, "add x12, x11, w13, uxtw"), 1u);
  EXPECT_EQ(count_lines(above, "ldp w14, w0, [x12]"), 1u);
  // At the origin itself x15 is the window; the miss block refills x15/w16.
  const auto at = cached_run_text({"ldr r4, [r0, #16]", "ldr r5, [r0, #20]"});
  EXPECT_EQ(count_lines(at, "ldp w14, w0, [x15]"), 1u);
  EXPECT_EQ(count_lines(at, "mov w16, w12"), 1u);
  EXPECT_EQ(count_lines(at, "add x15, x11, w13, uxtw"), 2u);  // the seed and the miss block
  // Below the origin: the page offset of r0 + 8 checked in w9, x12 = x15 - 8.
  const auto below = cached_run_text({"ldr r4, [r0, #8]", "ldr r5, [r0, #12]"});
  EXPECT_EQ(count_lines(below, "sub w9, w16, #8"), 1u);
  EXPECT_EQ(count_lines(below, "cmp w9, #4088"), 1u);
  EXPECT_EQ(count_lines(below, "sub x12, x15, #8"), 1u);
  // Only the write cache holds r0: the loads read through its host pointer.
  const auto written =
      cached_run_text({"ldr r4, [r0, #24]", "ldr r5, [r0, #28]", "str r7, [r0, #32]"}, {"str r3, [r0, #16]"});
  EXPECT_EQ(count_lines(written, "cmp w17, #4080"), 1u);
  EXPECT_EQ(count_lines(written, "ldp w14, w0, [x7, #8]"), 1u);
  // Too far from the origin: the run probes the page table for its own
  // window and leaves the read cache where it was.
  const auto far = cached_run_text({"ldr r4, [r0, #1024]", "ldr r5, [r0, #1028]", "ldr r7, [r0, #20]"});
  EXPECT_EQ(count_lines(far, "add w13, w8, #1024"), 1u);
  EXPECT_EQ(count_lines(far, "cmp w12, #4088"), 1u);
  EXPECT_EQ(count_lines(far, "ldp w14, w0, [x12]"), 1u);
  EXPECT_EQ(count_lines(far, "ldr w0, [x15, #4]"), 1u);
}

TEST(MemRuns, StorePairsReadTheirValuesOnceAndPairOneRegisterTwice) {
  const auto text = cached_run_text({"vstr s2, [r0]", "vstr s3, [r0, #4]", "vstr s3, [r0, #8]", "vstr s7, [r0, #12]",
                                     "vstr s9, [r0, #20]", "vstr s8, [r0, #16]", "vstr s6, [r0, #28]",
                                     "vstr s6, [r0, #24]"},
                                    {"vstr d1, [r1]", "vstr d3, [r1, #16]"});  // s3 and s6 stay unpinned
  // Neighbours in the VFP file: one LDP, rising or falling in memory.
  EXPECT_EQ(count_lines(text, "ldp s0, s1, [x23, #84]"), 1u);
  EXPECT_EQ(count_lines(text, "stp s0, s1, [x12]"), 1u);
  EXPECT_EQ(count_lines(text, "ldp s0, s1, [x23, #108]"), 1u);
  EXPECT_EQ(count_lines(text, "stp s0, s1, [x12, #16]"), 1u);
  // s3 is still in s1: s7 goes to s0, not over it.
  EXPECT_EQ(count_lines(text, "ldr s0, [x23, #104]"), 1u);
  EXPECT_EQ(count_lines(text, "stp s1, s0, [x12, #8]"), 1u);
  // A falling pair of one register is one STP of it twice.
  EXPECT_EQ(count_lines(text, "stp s0, s0, [x12, #24]"), 1u);
  const auto words = cached_run_text({"str r4, [r0, #4]", "str r4, [r0]"}, {"vstr d1, [r1]"});
  // "stp wN, wN, [x..]", whichever host holds r4.
  const auto twice = [](const std::string& l) {
    const std::size_t comma = l.find(", ");
    if (l.rfind("stp w", 0) != 0 || comma == std::string::npos) return false;
    const std::string first = l.substr(4, comma - 4);
    return l.compare(comma + 2, first.size() + 2, first + ", ") == 0;
  };
  EXPECT_EQ(std::count_if(words.begin(), words.end(), twice), 1);
}

TEST(MemRuns, StoreRunsWriteThroughTheWriteCacheOnTheirBase) {
  // The first store seeds the write cache on r0 at 16 (host address in x15);
  // 8 bytes at 24 check w17 and store at [x15, #8], under the seed's stamp.
  const auto above = cached_run_text({"str r4, [r0, #24]", "str r5, [r0, #28]"}, {"str r3, [r0, #16]"});
  EXPECT_EQ(count_lines(above, "cmp w17, #4080"), 1u);
  EXPECT_EQ(count_lines(above, "stp w9, w10, [x15, #8]"), 1u);
  EXPECT_EQ(count_lines(above, "ldr x12, [x5, #8]"), 1u);  // the seed's resolve only
  EXPECT_EQ(count_lines(above, "str x3, [x5, #16]"), 1u);  // the seed's stamp covers the run
  EXPECT_GE(count_lines(above, "mov w17, #8192"), 1u);     // the run's slow path
  // Below the origin: the page offset of r0 + 8 checked in w9, x12 = x15 - 8.
  const auto below = cached_run_text({"str r4, [r0, #8]", "str r5, [r0, #12]"}, {"str r3, [r0, #16]"});
  EXPECT_EQ(count_lines(below, "sub w9, w17, #8"), 1u);
  EXPECT_EQ(count_lines(below, "cmp w9, #4088"), 1u);
  EXPECT_EQ(count_lines(below, "sub x12, x15, #8"), 1u);
  EXPECT_EQ(count_lines(below, "stp w9, w10, [x12]"), 1u);
  // A window past 252 bytes from the origin: x12 = x15 + d addresses it.
  const auto far = cached_run_text({"str r4, [r0, #272]", "str r5, [r0, #276]"}, {"str r3, [r0, #16]"});
  EXPECT_EQ(count_lines(far, "add x12, x15, #256"), 1u);
}

TEST(MemRuns, AStoreRunWithAPlannedSeedSeedsTheWriteCache) {
  // The first run holds the seed: its window resolves into x5/w17/x15 and is
  // stamped once; the second run writes through the cache without a stamp.
  const auto text = cached_run_text({"str r5, [r0, #24]", "str r7, [r0, #28]"},
                                    {"str r3, [r0, #16]", "str r4, [r0, #20]"});
  EXPECT_EQ(count_lines(text, "and w17, w13, #0xfff"), 1u);
  EXPECT_EQ(count_lines(text, "add x15, x12, w17, uxtw"), 1u);
  EXPECT_EQ(count_lines(text, "stp w6, w10, [x15]"), 1u);  // r3 pinned in w6
  EXPECT_EQ(count_lines(text, "stp w9, w10, [x15, #8]"), 1u);
  EXPECT_EQ(count_lines(text, "add x3, x3, #2"), 1u);
  EXPECT_EQ(count_lines(text, "cmp w17, #4080"), 1u);
}

TEST(MemRuns, ARunAtTheCacheOriginRefillsTheWriteCache) {
  // The window starts at the origin: a failed check moves the cache to the
  // window's page in the refill block and comes back, the page stamped there
  // because the seed counted it stamped.
  const auto text = cached_run_text({"str r4, [r0, #16]", "str r5, [r0, #20]"}, {"str r3, [r0, #16]"});
  EXPECT_EQ(count_lines(text, "cmp w17, #4088"), 1u);
  EXPECT_EQ(count_lines(text, "stp w9, w10, [x15]"), 1u);
  EXPECT_EQ(count_lines(text, "add w13, w8, #16"), 2u);  // the seed and the refill
  EXPECT_EQ(count_lines(text, "ccmp x9, #0, #4, ls"), 1u);
  EXPECT_EQ(count_lines(text, "mov x5, x9"), 1u);
  EXPECT_EQ(count_lines(text, "add x15, x11, w10, uxtw"), 1u);
  EXPECT_EQ(count_lines(text, "str x3, [x5, #16]"), 2u);
  // Post-increment runs use and keep the cache: r0 moves by 8, the cache's
  // origin with it, so the store at r0 - 4 behind the run reads it at 4.
  const auto post = cached_run_text({"str r4, [r0], #4", "str r5, [r0], #4", "str r7, [r0, #-4]"},
                                    {"str r3, [r0]"});
  EXPECT_EQ(count_lines(post, "stp w9, w10, [x15]"), 1u);
  EXPECT_EQ(count_lines(post, "add w8, w8, #8"), 1u);
  EXPECT_EQ(count_lines(post, "str w2, [x15, #4]"), 1u);
}

TEST(MemRuns, ALoadRunSeedsTheReadCache) {
  // The run holds the planned seed: its window is translated into x15/w16 and
  // the loads behind it read through the cache at origin 16.
  const auto text = cached_run_text({"ldr r5, [r0, #32]", "ldr r7, [r0, #8]"}, {"ldr r3, [r0, #16]", "ldr r4, [r0, #20]"});
  EXPECT_EQ(count_lines(text, "and w16, w13, #0xfff"), 1u);
  EXPECT_EQ(count_lines(text, "add x15, x11, w13, uxtw"), 1u);
  // The run behind it reads through the cache, 8 below its origin.
  EXPECT_EQ(count_lines(text, "sub x12, x15, #8"), 1u);
  // The seed's slow path leaves the cache missing behind its last member,
  // then reloads the register it keeps in x0.
  const std::vector<std::string> tail = {"str w0, [x21, #16]", "mov w16, #8192", "ldr w0, [x21, #16]"};
  EXPECT_NE(std::search(text.begin(), text.end(), tail.begin(), tail.end()), text.end());
}

TEST(MemRuns, AStoreRunThroughAKnownBaseResolvesTheConstantPage) {
  // r0 = 0x20040: the run's region entry and page record from immediates,
  // the start's page offset added to the host page.
  ir::IrFunction f;
  f.name = f.symbol = "consts";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(
      0x1000, arm_mc::assemble({"mov r0, #0x20000", "add r0, r0, #0x40", "str r1, [r0, #8]", "str r2, [r0, #0x20]",
                                "str r3, [r0, #0x24]", "bx lr"}),
      {}));
  const auto text = emit_context::framed_text(f, {.base_caches = false, .store_copy_fusion = false});
  EXPECT_EQ(count_lines(text, "ldr x0, [x22]"), 1u);
  EXPECT_EQ(count_lines(text, "add x0, x0, #1024"), 1u);
  EXPECT_EQ(count_lines(text, "add x12, x12, #72"), 1u);
  EXPECT_EQ(count_lines(text, "stp w9, w10, [x12, #24]"), 1u);
  EXPECT_EQ(count_lines(text, "add x3, x3, #3"), 1u);
  EXPECT_EQ(count_lines(text, "lsr w11, w13, #20"), 0u);
}

// One block of `lines`, framed, with the caches on.
std::vector<std::string> block_text(const std::vector<std::string>& lines, bool base_caches = true) {
  ir::IrFunction f;
  f.name = f.symbol = "block";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, arm_mc::assemble(lines), {}));
  return emit_context::framed_text(f, {.base_caches = base_caches, .store_copy_fusion = false});
}

std::size_t count_with(const std::vector<std::string>& text, const std::string& part) {
  return emit_context::count_containing(text, 0, text.size(), part);
}

TEST(MemRuns, WordRunsThroughACopiedBaseUseTheCachesOfTheCopiedRegister) {
  // r1 = r4: the run reads through the read cache on r4 at 16, from x15 + 8,
  // with no probe of its own.
  const auto reuse = block_text({"ldr r5, [r4, #16]", "add r6, r5, #1", "mov r1, r4", "ldr r2, [r1, #24]",
                                 "ldr r3, [r1, #28]", "add r6, r6, r3", "ldr r7, [r4, #32]", "bx lr"});
  EXPECT_EQ(count_lines(reuse, "cmp w16, #4080"), 1u);
  EXPECT_EQ(count_with(reuse, "[x15, #8]"), 1u);
  EXPECT_EQ(count_lines(reuse, "cmp w12, #4088"), 1u);  // the miss block's probe only
  // The run holds the seed: the cache it leaves is r4's, so the loads
  // through r4 and through r1 behind it read x15.
  const auto seed = block_text({"mov r1, r4", "ldr r2, [r1, #16]", "ldr r3, [r1, #20]", "add r6, r3, #1",
                                "ldr r5, [r4, #8]", "ldr r7, [r1, #40]", "bx lr"});
  EXPECT_EQ(count_with(seed, "and w16, w13, #0xfff"), 1u);
  EXPECT_EQ(count_with(seed, "[x15, #-8]"), 1u);
  EXPECT_EQ(count_with(seed, "[x15, #24]"), 1u);
  // Stores the same way through the write cache on r8 (host address in x15).
  const auto store = block_text({"str r3, [r8, #16]", "add r6, r3, #1", "mov r1, r8", "str r2, [r1, #24]",
                                 "str r3, [r1, #28]", "str r7, [r8, #32]", "bx lr"});
  EXPECT_EQ(count_lines(store, "cmp w17, #4080"), 1u);
  EXPECT_EQ(count_with(store, "[x15, #8]"), 1u);
  const auto store_seed = block_text({"mov r1, r8", "str r2, [r1, #16]", "str r3, [r1, #20]", "add r6, r3, #1",
                                      "str r5, [r8, #8]", "bx lr"});
  EXPECT_EQ(count_lines(store_seed, "add x3, x3, #2"), 1u);  // the run's stamp covers the store behind it
  EXPECT_EQ(count_with(store_seed, "[x15, #-8]"), 1u);
}

TEST(MemRuns, APostIncrementLoadRunSeedsTheReadCacheBehindItsBase) {
  // The cache is left 8 below the moved base: the load at r0 reads x15 + 8.
  auto text = block_text({"ldr r2, [r0], #4", "ldr r3, [r0], #4", "add r6, r3, #1", "ldr r5, [r0]", "bx lr"});
  text.erase(std::find(text.begin(), text.end(), "ret"), text.end());  // the main path
  EXPECT_EQ(count_with(text, "and w16, w"), 1u);
  EXPECT_EQ(count_with(text, "add x15, x11, w"), 1u);
  EXPECT_EQ(count_with(text, "[x15, #8]"), 1u);
}

TEST(MemRuns, SlowPathsTryEachWordOnItsOwnPageFirst) {
  auto has = [](const std::vector<std::string>& text, const std::vector<std::string>& seq) {
    return std::search(text.begin(), text.end(), seq.begin(), seq.end()) != text.end();
  };
  // Stores: the try stub writes at [x11, w10] before the runtime's. Loads
  // in a function with stores take the page table from x19 and the
  // generation from x22.
  const auto fused = body_text(true);
  EXPECT_TRUE(has(fused, {"str w2, [x11, w10, uxtw]", "ldur x3, [x22, #-32]"}));
  EXPECT_TRUE(has(fused, {"ldr w0, [x11, w1, uxtw]", "ldur x3, [x22, #-32]"}));
  EXPECT_FALSE(has(fused, {"ldr w0, [x11, w1, uxtw]", "ldr x3, [x13, #56]"}));
  // Without stores x22 may hold a guest register: the generation comes from
  // the memory object.
  const auto loads = block_text({"ldr r1, [r0]", "ldr r2, [r0, #4]", "add r0, r1, r2", "bx lr"}, false);
  EXPECT_TRUE(has(loads, {"ldr w0, [x11, w1, uxtw]", "ldr x3, [x13, #56]"}));
  EXPECT_FALSE(has(loads, {"ldr w0, [x11, w1, uxtw]", "ldur x3, [x22, #-32]"}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

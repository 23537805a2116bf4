// Golden streams of load and store multiple through the translation caches:
// the page check below and above the cached address, the realignment of the
// groups, the window's ends, the forms that never hit, seeding (the fused
// push with its stack area, the write cache a load multiple leaves, the read
// cache of a load with write-back), a base reached through an alias, a
// pinned base advanced in place, and the cold paths that recompute the start
// and leave the miss marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kPc = 0x100000;

struct Harness : MemoryHarness {
  Harness() : MemoryHarness(kPc) {}
};

using stream_listing::expect_stream;
using stream_listing::Renderer;

bool has_word(const ColdBuf& s, const std::string& line) {
  const std::uint32_t word = a64_mc::assemble({line}).at(0);
  for (const ColdOp& op : s.ops())
    if (op.kind == ColdKind::InsnWord && op.a == word) return true;
  return false;
}

TEST(BlockCachedGolden, LoadBelowTheReadCacheChecksTheOffsetAndRecomputesTheStartWhenCold) {
  Harness h;
  h.e.last_read_addr = LastAddr{1, 16};
  h.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);  // LDMIA r1, {r2, r3}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"sub w9, w16, #16", "cmp w9, #4088", "b.hi @0", "sub x12, x15, #16", "ldp w14, w0, [x12]",
                 "stp w14, w0, [x21, #8]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w9, [x21, #4]", "mov w13, w9", "mov w1, w13", "mov w2, #0xc", "mov w3, #0", "bl @2",
                 "cbnz w12, @3", "ldr w14, [x21, #8]", "ldr w0, [x21, #12]", "b @1"});
  ASSERT_TRUE(h.e.last_read_addr.has_value());
  EXPECT_EQ(h.e.last_read_addr->offset, 16);
}

TEST(BlockCachedGolden, GroupsKeepTheCachedPointerOnlyWhereTheirAlignmentHolds) {
  // {r1, r3, r5, r7} has no wide group: pairs at [x15, #4] and [x15, #12].
  Harness h;
  h.e.last_read_addr = LastAddr{0, 0};
  h.m.emit_block_transfer_with_sp_adj(0xE99000AA, kPc, 0, 0);  // LDMIB r0, {r1, r3, r5, r7}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"cmp w16, #4076", "b.hi @0", "ldp w9, w10, [x15, #4]", "str w9, [x21, #4]", "str w10, [x21, #12]",
                 "ldp w14, w0, [x15, #12]", "str w14, [x21, #20]", "str w0, [x21, #28]", "@1:"});
  // {r0-r3} is one x-pair group, which needs an offset that is a multiple of 8.
  Harness g;
  g.e.last_read_addr = LastAddr{4, 0};
  g.m.emit_block_transfer_with_sp_adj(0xE994000F, kPc, 0, 0);  // LDMIB r4, {r0-r3}
  Renderer r2;
  expect_stream(r2, g.e.main_stream(),
                {"cmp w16, #4076", "b.hi @0", "add x12, x15, #4", "ldp x9, x10, [x12]", "stp x9, x10, [x21]", "@1:"});
}

TEST(BlockCachedGolden, TheWindowReachesHalfAKilobyteEachWay) {
  const struct {
    std::int32_t cached;
    bool hit;
  } rows[] = {{-512, true}, {512, true}, {-513, false}, {513, false}, {0, true}};
  for (const auto& row : rows) {
    Harness h;
    h.e.last_read_addr = LastAddr{1, row.cached};
    h.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);  // LDMIA r1, {r2, r3}
    // The plain form probes the page table (the table pointer beside the region table).
    EXPECT_EQ(has_word(h.e.main_stream(), "ldur x9, [x22, #-8]"), !row.hit) << row.cached;
  }
}

TEST(BlockCachedGolden, FormsOutsideTheRulesNeverHit) {
  Harness in_list;
  in_list.e.last_read_addr = LastAddr{1, 0};
  in_list.m.emit_block_transfer_with_sp_adj(0xE8B1000E, kPc, 0, 0);  // LDMIA r1!, {r1, r2, r3}
  EXPECT_TRUE(has_word(in_list.e.main_stream(), "ldur x9, [x22, #-8]"));
  Harness inside;
  inside.e.last_read_addr = LastAddr{1, 0};
  inside.e.cond_depth = 1;
  inside.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);
  EXPECT_TRUE(has_word(inside.e.main_stream(), "ldur x9, [x22, #-8]"));
  EXPECT_FALSE(inside.e.last_read_addr.has_value());
}

TEST(BlockCachedGolden, WriteBackMovesTheCacheAlongAndTheColdPathStoresTheNewBase) {
  Harness h;
  h.e.last_read_addr = LastAddr{1, 0};
  h.m.emit_block_transfer_with_sp_adj(0xE8B1000C, kPc, 0, 0);  // LDMIA r1!, {r2, r3}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w14, [x21, #4]", "add w14, w14, #8", "cmp w16, #4088", "b.hi @0", "ldp w9, w0, [x15]",
                 "stp w9, w0, [x21, #8]", "str w14, [x21, #4]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w9, [x21, #4]", "mov w13, w9", "add w14, w9, #8", "mov w1, w13", "mov w2, #0xc",
                 "mov w3, #0", "bl @2", "cbnz w12, @3", "str w14, [x21, #4]", "ldr w0, [x21, #12]", "b @1"});
  ASSERT_TRUE(h.e.last_read_addr.has_value());
  EXPECT_EQ(h.e.last_read_addr->offset, -8);
}

TEST(BlockCachedGolden, StoreHitWithoutAHostPointerReadsThePageRecordAndStampsOnce) {
  Harness h;
  h.e.deferred_gen_reg = 5;
  h.e.last_write_addr = LastAddr{1, 0};
  h.m.emit_block_transfer_with_sp_adj(0xE9810030, kPc, 0, 0);  // STMIB r1, {r4, r5}
  h.m.emit_block_transfer_with_sp_adj(0xE8810030, kPc, 0, 0);  // STMIA r1, {r4, r5}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"cmp w17, #4084", "b.hi @0", "ldr x12, [x5, #8]", "add w9, w17, #4", "add x12, x12, w9, uxtw",
                 "ldp w9, w10, [x21, #16]", "stp w9, w10, [x12]", "ldur x3, [x22, #-0x20]", "add x3, x3, #2",
                 "stur x3, [x22, #-0x20]", "str x3, [x5, #0x10]", "@1:",
                 // The page is stamped: the second store multiple adds no stamp.
                 "cmp w17, #4088", "b.hi @2", "ldr x12, [x5, #8]", "add x12, x12, w17, uxtw",
                 "ldp w9, w10, [x21, #16]", "stp w9, w10, [x12]", "@3:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w1, [x21, #4]", "add w1, w1, #4", "mov w2, #0x30", "mov w3, #0", "bl @4",
                 "cbnz w12, @5", "mov w17, #0x2000", "b @1", "@2:", "ldr w1, [x21, #4]", "mov w2, #0x30",
                 "mov w3, #0", "bl @4", "cbnz w12, @5", "mov w17, #0x2000", "b @3"});
}

TEST(BlockCachedGolden, PushFusedWithSubSeedsTheWholeNewStackArea) {
  Harness h;
  h.e.deferred_gen_reg = 5;
  h.m.wcache_host_reg = 15;
  h.m.wcache_seeds.insert(kPc);
  h.m.emit_block_transfer_with_sp_adj(0xE92D00F0, kPc, 0, 16);  // PUSH {r4-r7}; SUB SP, SP, #16
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w9, [x21, #52]", "sub w14, w9, #32", "lsr w11, w14, #20", "ldr x5, [x22, x11, lsl #3]",
                 "and w17, w14, #0xfff", "cmp w17, #4064", "ccmp x5, #0, #4, ls", "b.eq @0",
                 "ubfx x11, x14, #12, #8", "add x5, x5, x11, lsl #5", "ldr x12, [x5, #8]", "cbz x12, @0",
                 "ldur x3, [x22, #-0x20]", "add x15, x12, w17, uxtw", "ldp x9, x10, [x21, #16]",
                 "stp x9, x10, [x15, #16]", "add x3, x3, #4", "stur x3, [x22, #-0x20]", "str x3, [x5, #0x10]", "@1:", "str w14, [x21, #52]"});
  // The helper path takes the registers' own start and leaves the marker (the stub call did, for x15).
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "add w1, w14, #16", "mov w2, #0xf0", "mov w3, #0", "bl @2", "mov w17, #0x2000",
                 "cbnz w12, @3", "b @1"});
  ASSERT_TRUE(h.e.last_write_addr.has_value());
  EXPECT_EQ(h.e.last_write_addr->base, 13);
  EXPECT_EQ(h.e.last_write_addr->offset, 0);
  EXPECT_TRUE(h.e.last_write_gen_stamped);
}

TEST(BlockCachedGolden, LoadSeedsLeaveTheirCacheAndTheMarkerOnTheColdPath) {
  // Write seeding: the page record, offset and nothing stamped.
  Harness w;
  w.e.deferred_gen_reg = 5;
  w.m.wcache_seeds.insert(kPc);
  w.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);  // LDMIA r1, {r2, r3}
  ASSERT_TRUE(w.e.last_write_addr.has_value());
  EXPECT_EQ(w.e.last_write_addr->offset, 0);
  EXPECT_FALSE(w.e.last_write_gen_stamped);
  EXPECT_TRUE(has_word(w.e.main_stream(), "add x12, x12, w17, uxtw"));
  EXPECT_TRUE(has_word(w.e.cold_stream(), "mov w17, #0x2000"));
  // So the first store through the seeded cache stamps the page.
  EXPECT_FALSE(has_word(w.e.main_stream(), "stur x3, [x22, #-0x20]"));
  ASSERT_TRUE(w.m.try_emit_cached_write(4, kPc + 4, 1, 4, 6, false, 0));
  EXPECT_TRUE(has_word(w.e.main_stream(), "stur x3, [x22, #-0x20]"));
  EXPECT_TRUE(has_word(w.e.main_stream(), "str x3, [x5, #0x10]"));
  EXPECT_TRUE(w.e.last_write_gen_stamped);
  // Read seeding with write-back: the cache sits at the start, 8 below the new base.
  Harness rd;
  rd.m.rcache_seeds.insert(kPc);
  rd.m.emit_block_transfer_with_sp_adj(0xE8B1000C, kPc, 0, 0);  // LDMIA r1!, {r2, r3}
  Renderer r;
  expect_stream(r, rd.e.main_stream(),
                {"ldr w13, [x21, #4]", "add w14, w13, #8", "ldur x9, [x22, #-8]", "lsr w10, w13, #12",
                 "and w16, w13, #0xfff", "ldr x11, [x9, x10, lsl #3]", "cmp w16, #4088", "ccmp x11, #0, #4, ls",
                 "b.eq @0", "add x15, x11, w13, uxtw", "ldp w9, w0, [x15]", "stp w9, w0, [x21, #8]",
                 "str w14, [x21, #4]", "@1:"});
  ASSERT_TRUE(rd.e.last_read_addr.has_value());
  EXPECT_EQ(rd.e.last_read_addr->base, 1);
  EXPECT_EQ(rd.e.last_read_addr->offset, -8);
}

TEST(BlockCachedGolden, NoSeedInsideACarriedWriteRegion) {
  for (const bool store : {false, true}) {
    Harness h;
    h.e.deferred_gen_reg = 5;
    h.m.gen_stamp_deferred = 1;
    h.m.wcache_seeds.insert(kPc);
    h.m.rcache_seeds.insert(kPc);
    h.m.emit_block_transfer_with_sp_adj(store ? 0xE881000C : 0xE891000C, kPc, 0, 0);  // STMIA/LDMIA r1, {r2, r3}
    EXPECT_FALSE(h.e.last_write_addr.has_value()) << store;
    EXPECT_FALSE(h.e.last_read_addr.has_value()) << store;
    EXPECT_FALSE(has_word(h.e.main_stream(), "and w17, w13, #0xfff")) << store;
  }
}

TEST(BlockCachedGolden, AStackReturnHitsTheReadCacheAndLeavesBothCachesUnknown) {
  Harness h;
  h.e.last_read_addr = LastAddr{13, 0};
  h.m.emit_block_transfer_with_sp_adj(0xE8BD8010, kPc, 0, 0);  // POP {r4, pc}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w14, [x21, #52]", "add w14, w14, #8", "cmp w16, #4088", "b.hi @0", "ldp w9, w0, [x15]",
                 "str w9, [x21, #16]", "str w14, [x21, #52]", "lsl x0, x0, #32", "orr x0, x0, #1", "b @1"});
  EXPECT_FALSE(h.e.last_read_addr.has_value());
  EXPECT_FALSE(h.e.last_write_addr.has_value());
}

TEST(BlockCachedGolden, ABaseDerivedFromTheCachedRegisterUsesItsCache) {
  // ADD r2, r1, #16; LDMIA r2, {r3, r4} with the read cache on r1 at offset 4.
  const std::uint32_t entry = kPc;
  ir::IrFunction fn = emit_context::empty_function();
  fn.entry = entry;
  fn.blocks.push_back(emit_context::block_of(entry, {0xE2812010, 0xE8920018, 0xE12FFF1E},
                                             {{std::nullopt, entry, false, ir::EdgeKind::return_}}));
  emit_context::Program program({fn}, false);
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};
  e.last_read_addr = LastAddr{1, 4};
  m.emit_block_transfer_with_sp_adj(0xE8920018, entry + 4, 0, 0);
  Renderer r;
  expect_stream(r, e.main_stream(),
                {"cmp w16, #4076", "b.hi @0", "ldp w14, w0, [x15, #12]", "stp w14, w0, [x21, #12]", "@1:"});
  // The cold path starts from the transfer's own base.
  const auto& pin = e.plan.gpr_pins[2];
  EXPECT_TRUE(has_word(e.cold_stream(), pin.pinned ? "mov w9, w" + std::to_string(pin.host) : "ldr w9, [x21, #8]"));
}

TEST(BlockCachedGolden, APinnedBaseSeedingTheReadCacheAdvancesInPlaceOnBothPaths) {
  // Two LDMIA r1!, {r2, r3} each followed by a load through r1: the planner pins r1.
  const std::uint32_t entry = kPc;
  ir::IrFunction fn = emit_context::empty_function();
  fn.entry = entry;
  fn.blocks.push_back(emit_context::block_of(entry, {0xE8B1000C, 0xE5914000, 0xE8B1000C, 0xE5914004, 0xE12FFF1E},
                                             {{std::nullopt, entry, false, ir::EdgeKind::return_}}));
  emit_context::Program program({fn}, false);
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};
  const auto& pin = e.plan.gpr_pins[1];
  ASSERT_TRUE(pin.pinned);
  const std::string p = "w" + std::to_string(pin.host);
  m.rcache_seeds.insert(entry);
  m.emit_block_transfer_with_sp_adj(0xE8B1000C, entry, 0, 0);
  EXPECT_TRUE(has_word(e.main_stream(), "add x15, x11, " + p + ", uxtw"));
  EXPECT_TRUE(has_word(e.main_stream(), "add " + p + ", " + p + ", #8"));
  // No write-back value was computed in w14: the helper path advances the
  // pinned base itself after the stub reloaded it.
  EXPECT_TRUE(has_word(e.cold_stream(), "add " + p + ", " + p + ", #8"));
  EXPECT_FALSE(has_word(e.cold_stream(), "mov " + p + ", w14"));
  ASSERT_TRUE(e.last_read_addr.has_value());
  EXPECT_EQ(e.last_read_addr->offset, -8);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Golden streams of the accesses that use the write cache beyond plain
// stores (loads through its host pointer, the load that seeds it, register-
// offset stores in both flag forms), the register-pair forms through the
// caches, the constant-address probe and resolve, and the registers an LDM
// keeps in w14 and w0. Words against llvm-mc, labels by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/a64_mc.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kPc = 0x100000;

// A function with the write cache's page record in x5 and its host pointer in x6.
struct Harness : MemoryHarness {
  Harness() : MemoryHarness(kPc) {
    e.deferred_gen_reg = 5;
    m.wcache_host_reg = 6;
  }
};

using stream_listing::expect_stream;
using stream_listing::Renderer;

bool has_word(const ColdBuf& s, const std::string& text) {
  const std::uint32_t word = a64_mc::assemble({text}).at(0);
  for (const ColdOp& op : s.ops())
    if (op.kind == ColdKind::InsnWord && op.a == word) return true;
  return false;
}

TEST(WriteCacheGolden, LoadsReadThroughTheHostPointerWhenOnlyTheWriteCacheHoldsTheBase) {
  Harness h;
  h.m.cache_refill = true;
  h.e.last_write_addr = LastAddr{1, 0};
  h.e.last_write_gen_stamped = true;
  ASSERT_TRUE(h.m.try_emit_cached_read(4, kPc, 1, 8, 4, false, 0, false));
  Renderer r;
  expect_stream(r, h.e.main_stream(), {"cmp w17, #4084", "b.hi @0", "ldr w4, [x6, #8]", "@1:"});
  // The read-check stub's page-table entry is not the write page: the refill
  // walks the region table, and a page counted as stamped is stamped at once.
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w1, [x21, #4]", "add w1, w1, #8", "bl @2", "cbnz w12, @3", "lsr w11, w1, #20",
                 "ldr x9, [x22, x11, lsl #3]", "cbz x9, @3", "ubfx x11, x1, #12, #8", "add x9, x9, x11, lsl #5",
                 "ldr x11, [x9, #8]", "cbz x11, @3", "and w10, w1, #0xfff", "subs w10, w10, #8", "b.lo @3",
                 "mov x5, x9", "mov w17, w10", "add x6, x11, w10, uxtw", "ldur x3, [x22, #-0x20]", "add x3, x3, #1",
                 "stur x3, [x22, #-0x20]", "str x3, [x5, #0x10]", "b @4", "@3:", "mov w3, #0", "bl @5",
                 "cbnz w12, @6", "@4:", "mov w4, w0", "b @1"});
}

TEST(WriteCacheGolden, TheReadCacheGoesFirstAndNoHostPointerMeansNoWriteCacheLoad) {
  Harness both;
  both.e.last_read_addr = LastAddr{1, 0};
  both.e.last_write_addr = LastAddr{1, 0};
  ASSERT_TRUE(both.m.try_emit_cached_read(4, kPc, 1, 0, 4, false, 0, false));
  Renderer r;
  expect_stream(r, both.e.main_stream(), {"cmp w16, #4092", "b.hi @0", "ldr w4, [x15]", "@1:"});
  Harness bare;
  bare.m.wcache_host_reg.reset();
  bare.e.last_write_addr = LastAddr{1, 0};
  EXPECT_FALSE(bare.m.try_emit_cached_read(4, kPc, 1, 0, 4, false, 0, false));
  EXPECT_FALSE(bare.m.try_emit_cached_reg_read(4, kPc, 1, 2, 0, 0, 4));
  EXPECT_TRUE(bare.e.main_stream().ops().empty());
  // A register-offset load through the write cache indexes the host pointer.
  Harness reg;
  reg.e.last_write_addr = LastAddr{1, 0};
  ASSERT_TRUE(reg.m.try_emit_cached_reg_read(1, kPc, 1, 2, 0, 0, 4));
  Renderer r2;
  expect_stream(r2, reg.e.main_stream(),
                {"ldr w10, [x21, #8]", "add x9, x17, w10, uxtw", "cmp x9, #4095", "b.hi @0",
                 "ldrb w4, [x6, w10, uxtw]", "@1:"});
}

TEST(WriteCacheGolden, ASeedingLoadResolvesTheWritePageAndLeavesTheCacheUnstamped) {
  Harness h;
  h.m.emit_fast_read_seed_wcache(2, kPc, 13, 4, false, 0, 1, 8, true);
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"lsr w11, w13, #20", "ldr x5, [x22, x11, lsl #3]", "and w17, w13, #0xfff", "cmp w17, #4094",
                 "ccmp x5, #0, #4, ls", "b.eq @0", "ubfx x11, x13, #12, #8", "add x5, x5, x11, lsl #5",
                 "ldr x12, [x5, #8]", "cbz x12, @0", "ldur x3, [x22, #-0x20]", "add x6, x12, w17, uxtw",
                 "ldrsh w4, [x6]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w1, w13", "mov w3, #0", "bl @2", "cbnz w12, @3", "sxth w4, w0", "b @1"});
  ASSERT_TRUE(h.e.last_write_addr.has_value());
  EXPECT_EQ(h.e.last_write_addr->base, 1);
  EXPECT_EQ(h.e.last_write_addr->offset, 8);
  EXPECT_FALSE(h.e.last_write_gen_stamped);
  // The next store through the base stamps the page.
  ASSERT_TRUE(h.m.try_emit_cached_write(4, kPc, 1, 12, 7, false, 0));
  EXPECT_TRUE(h.e.last_write_gen_stamped);
}

TEST(WriteCacheGolden, RegisterOffsetStoreKeepsOwedFlagsAndStoresThroughTheHostPointer) {
  Harness h;
  h.m.host_flags_mode = true;
  h.e.note_flags_set();
  h.e.last_write_addr = LastAddr{1, 0};
  ASSERT_TRUE(h.m.try_emit_cached_reg_write(4, kPc, 1, 2, 3, 0, 2));  // STR r3, [r1, r2, LSL #2]
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w10, [x21, #8]", "ldr w2, [x21, #12]", "add x9, x17, w10, uxtw #2", "add x11, x9, #3",
                 "lsr x11, x11, #12", "cbnz x11, @0", "str w2, [x6, w10, uxtw #2]", "ldur x3, [x22, #-0x20]",
                 "add x3, x3, #1", "stur x3, [x22, #-0x20]", "str x3, [x5, #0x10]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mrs x24, nzcv", "ldr w1, [x21, #4]", "ldr w9, [x21, #8]", "add w1, w1, w9, lsl #2",
                 "mov w3, #0", "bl @2", "cbnz w12, @3", "mov w17, #0x2000", "msr nzcv, x24", "b @1"});
  EXPECT_TRUE(h.e.flags_in_nzcv);
  EXPECT_TRUE(h.e.park_pending);
  // A byte store shifts the sum itself; with the page stamped no stamp follows.
  Harness b;
  b.m.host_flags_mode = true;
  b.e.note_flags_set();
  b.e.last_write_addr = LastAddr{1, 0};
  b.e.last_write_gen_stamped = true;
  ASSERT_TRUE(b.m.try_emit_cached_reg_write(1, kPc, 1, 2, 3, 0, 0));
  Renderer r2;
  expect_stream(r2, b.e.main_stream(),
                {"ldr w10, [x21, #8]", "ldr w2, [x21, #12]", "add x9, x17, w10, uxtw", "lsr x11, x9, #12",
                 "cbnz x11, @0", "strb w2, [x6, w10, uxtw]", "@1:"});
}

TEST(WriteCacheGolden, RegisterPairsGoThroughTheCachesAndTheirWriteBackMovesThem) {
  Harness ld;
  ld.e.last_read_addr = LastAddr{1, 0};
  ld.m.emit_extra_memory(0xE1C120D8, kPc);  // LDRD r2, r3, [r1, #8]
  Renderer r;
  expect_stream(r, ld.e.main_stream(), {"cmp w16, #4080", "b.hi @0", "ldr x0, [x15, #8]", "@1:", "str x0, [x21, #8]"});
  Harness st;
  st.e.last_write_addr = LastAddr{1, 0};
  st.e.last_write_gen_stamped = true;
  st.m.emit_extra_memory(0xE16140F8, kPc);  // STRD r4, r5, [r1, #-8]!
  Renderer r2;
  expect_stream(r2, st.e.main_stream(),
                {"ldr x2, [x21, #16]", "sub w9, w17, #8", "cmp w9, #4088", "b.hi @0", "stur x2, [x6, #-8]", "@1:",
                 "ldr w14, [x21, #4]", "sub w14, w14, #8", "str w14, [x21, #4]"});
  expect_stream(r2, st.e.cold_stream(),
                {"@0:", "ldr w1, [x21, #4]", "sub w1, w1, #8", "mov w3, #0", "bl @2", "cbnz w12, @3", "@4:",
                 "b @1"});
  ASSERT_TRUE(st.e.last_write_addr.has_value());
  EXPECT_EQ(st.e.last_write_addr->offset, 8);  // the base moved down by 8
  // An odd first register has no pair form through the caches.
  Harness odd;
  odd.e.last_read_addr = LastAddr{1, 0};
  odd.m.emit_extra_memory(0xE1C130D8, kPc);  // LDRD r3, r4, [r1, #8]
  EXPECT_TRUE(has_word(odd.e.main_stream(), "ldur x9, [x22, #-8]"));  // the page-table probe
}

TEST(WriteCacheGolden, ExtraLoadsSeedTheWriteCacheAndWriteBackKeepsTheirSeed) {
  Harness h;
  h.m.wcache_seeds.insert(kPc);
  h.m.emit_extra_memory(0xE1D100B2, kPc);  // LDRH r0, [r1, #2]
  ASSERT_TRUE(h.e.last_write_addr.has_value());
  EXPECT_EQ(h.e.last_write_addr->base, 1);
  EXPECT_EQ(h.e.last_write_addr->offset, 2);
  // LDRH r0, [r1], #2 seeds the read cache, at -2 from the advanced base.
  Harness post;
  post.m.rcache_seeds.insert(kPc);
  post.m.emit_extra_memory(0xE0D100B2, kPc);
  ASSERT_TRUE(post.e.last_read_addr.has_value());
  EXPECT_EQ(post.e.last_read_addr->base, 1);
  EXPECT_EQ(post.e.last_read_addr->offset, -2);
}

TEST(ConstantAddressGolden, ReadsProbeAndStoresResolveTheConstantPage) {
  Harness rd;
  rd.m.const_addrs[kPc] = 0x20008;
  rd.m.emit_fast_read(4, kPc, 13, 4, false, 0, {}, false);
  Renderer r;
  expect_stream(r, rd.e.main_stream(),
                {"ldur x9, [x22, #-8]", "ldr x11, [x9, #0x100]", "cbz x11, @0", "ldr w4, [x11, w13, uxtw]", "@1:"});
  Harness wr;
  wr.m.const_addrs[kPc] = 0x1A8008;
  wr.m.emit_fast_write(4, kPc, 13, 4, false, 0, {});
  Renderer r2;
  expect_stream(r2, wr.e.main_stream(),
                {"ldr x0, [x22, #8]", "cbz x0, @0", "mov w11, #5376", "add x0, x0, w11, uxtw", "ldr x12, [x0, #8]",
                 "cbz x12, @0", "ldur x3, [x22, #-0x20]", "str w4, [x12, #8]", "add x3, x3, #1",
                 "stur x3, [x22, #-0x20]", "str x3, [x0, #0x10]", "@1:"});
  // Above the table's reach, or crossing the page, the register forms run.
  for (const std::uint32_t c : {0x1000000u, 0x2FFEu}) {
    Harness far;
    far.m.const_addrs[kPc] = c;
    far.m.emit_fast_read(4, kPc, 13, 4, false, 0, {}, false);
    EXPECT_TRUE(has_word(far.e.main_stream(), "lsr w10, w13, #12")) << c;
  }
}

TEST(BlockKeptGolden, AnLdmLeavesItsLastRegistersInW14AndW0) {
  Harness h;
  h.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);  // LDMIA r1, {r2, r3}
  EXPECT_TRUE(has_word(h.e.main_stream(), "ldp w14, w0, [x12]"));
  EXPECT_TRUE(has_word(h.e.main_stream(), "stp w14, w0, [x21, #8]"));
  EXPECT_EQ(h.e.gpr_cache[2], 14);
  EXPECT_EQ(h.e.gpr_cache[3], 0);
  // The cold path reads them back from the guest file after the stub.
  EXPECT_TRUE(has_word(h.e.cold_stream(), "ldr w14, [x21, #8]"));
  EXPECT_TRUE(has_word(h.e.cold_stream(), "ldr w0, [x21, #12]"));
  // With w14 holding the new base the last register goes to w0, and the base is cached in w14.
  Harness wb;
  wb.m.emit_block_transfer_with_sp_adj(0xE8B10004, kPc, 0, 0);  // LDMIA r1!, {r2}
  EXPECT_EQ(wb.e.gpr_cache[2], 0);
  EXPECT_EQ(wb.e.gpr_cache[1], 14);
  // A pinned register stays where it is pinned; inside a conditional region nothing is kept.
  Harness pinned;
  pinned.e.plan.gpr_pins[3] = {true, 20};
  pinned.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);
  EXPECT_EQ(pinned.e.gpr_cache[2], 14);
  EXPECT_EQ(pinned.e.gpr_cache[3], kNoHost);
  Harness cond;
  cond.e.cond_depth = 1;
  cond.m.emit_block_transfer_with_sp_adj(0xE891000C, kPc, 0, 0);
  EXPECT_EQ(cond.e.gpr_cache[2], kNoHost);
}

// A framed body whose base the block sets from immediates: the accesses
// through it take the table entries from immediate offsets.
TEST(ConstantAddressGolden, AFramedBodyFindsTheConstantBases) {
  ir::IrFunction f;
  f.name = f.symbol = "consts";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(
      0x1000,
      arm_mc::assemble({"mov r0, #0x20000", "add r0, r0, #0x40", "ldr r1, [r0, #4]", "str r1, [r0, #8]",
                        "str r2, [r0, #0x20]", "orr r0, r0, #1", "str r3, [r0, #0x23]", "bx lr"}),
      {}));
  const auto text = emit_context::framed_text(f, {.base_caches = false, .fusers = false, .store_copy_fusion = false});
  // The load's table entry of page 0x20, the stores' region entry and page record 0x20.
  EXPECT_EQ(emit_context::count_lines(text, "ldr x11, [x19, #256]"), 1u);
  EXPECT_EQ(emit_context::count_lines(text, "ldr x0, [x22]"), 2u);
  EXPECT_EQ(emit_context::count_lines(text, "add x0, x0, #1024"), 2u);
  EXPECT_EQ(emit_context::count_lines(text, "str w6, [x12, #72]"), 1u);
  EXPECT_EQ(emit_context::count_lines(text, "str w2, [x12, #96]"), 1u);
  // After the ORR the base is not known: the last store resolves its register.
  EXPECT_EQ(emit_context::count_lines(text, "lsr w11, w13, #20"), 1u);
}

TEST(WriteCacheGolden, ALoopOfFieldUpdatesLoadsAndStoresThroughTheWriteCache) {
  using namespace ir_builder;
  const ir::IrFunction f = function(
      0x1000, {{0x1000, {"mov r0, #3"}, {fall(0x1004)}},
               {0x1004,
                {"ldr r2, [r1, #4]", "add r2, r2, #1", "str r2, [r1, #4]", "ldrh r3, [r1, #8]", "strh r3, [r1, #10]",
                 "ldrd r4, r5, [r1, #16]", "strd r4, r5, [r1, #24]", "add r1, r1, #32", "subs r0, r0, #1",
                 "bne @0x1004"},
                {br(0x1004, true), fall(0x102C)}},
               {0x102C, {"bx lr"}, {ret()}}});
  const auto text = emit_context::framed_text(f, {.fusers = false, .store_copy_fusion = false});
  // The first load resolves the write page (record x5, offset w17, host x7);
  // the loads and stores after it, the pair too, go through x7 with no probe.
  EXPECT_EQ(emit_context::count_lines(text, "ldr x5, [x22, x11, lsl #3]"), 1u);
  EXPECT_EQ(emit_context::count_lines(text, "add x7, x12, w17, uxtw"), 1u);
  const std::size_t through_x7 = emit_context::count_containing(text, 0, text.size(), "[x7");
  EXPECT_EQ(through_x7, 6u);
  // Up to the back edge (the hot path): no page-table probe, one stamp for the page.
  const std::size_t hot = emit_context::index_of(text, "b.ne #-");
  EXPECT_EQ(emit_context::count_containing(text, 0, hot, "x10, lsl #3]"), 0u);
  EXPECT_EQ(emit_context::count_containing(text, 0, hot, "stur x3, [x22, #-32]"), 1u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

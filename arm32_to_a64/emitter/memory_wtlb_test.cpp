// Golden streams of the write-TLB accesses against llvm-mc: the seven-word
// store through slot 1 with its stamping refill, a byte load through slot 0
// (no crossing test, key bit 30 on refill), the page of slot 2 in d0, and the
// poison after the runtime call of the slow path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;

// Each test emits one access straight through the memory emitter and compares the hot path, then
// the cold path, with literal listings. One Renderer serves both streams and numbers labels by
// first appearance, so the main stream must be rendered first for the cold stream's @0, @1 and @2
// to mean the same places. Helper labels get their numbers the same way.
constexpr std::uint32_t kPc = 0x1000;

const ir::IrFunction& plain_function() {
  static const ir::IrFunction f = [] {
    ir::IrFunction fn;
    fn.entry = kPc;
    fn.symbol = "fn";
    ir::IrBlock b;
    b.start = kPc;
    b.end = kPc + 4;
    b.insns.push_back({kPc, 0xE12FFF1E});  // BX LR
    b.edges.push_back({std::nullopt, kPc, false, ir::EdgeKind::return_});
    fn.blocks.push_back(b);
    return fn;
  }();
  return f;
}

// Members are built in declaration order, each from an earlier one, so they must not be reordered.
struct Harness {
  emit_context::Program program{{plain_function()}, false};
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};
};

TEST(WriteTlb, WordStoreThroughSlotOneRefillsThroughTheStampingStub) {
  Harness h;
  h.m.wtlb_slot_mask = 0x3;
  h.m.emit_wtlb_write(4, kPc, 13, 8, 1);
  Renderer r;
  // A word fits up to offset 4096 - 4 = 4092. Past that, ccmp clears the flags, so the one b.ne
  // catches both a crossing and a wrong page.
  expect_stream(r, h.e.main_stream(),
                {"and w10, w13, #0xfff", "lsr w11, w13, #12", "fmov w9, s1", "cmp w10, #4092",
                 "ccmp w11, w9, #0, ls", "b.ne @0", "@1:", "str w8, [x1, w10, uxtw]", "@2:"});
  // The crossing is tested again because b.ne does not tell the two cases apart. The poison of -1
  // can match no page number, which is at most 0xfffff, and comes before cbnz so that both ways
  // out see it.
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "cmp w10, #4092", "b.hi @3", "bl @4", "cbz x12, @3", "mov x1, x12", "fmov s1, w11", "b @1",
                 "@3:", "mov w1, w13", "mov w2, w8", "mov w3, #0x1000", "bl @5", "mov w13, #-1", "fmov s0, w13",
                 "fmov s1, w13", "cbnz w12, @6", "b @2"});
  EXPECT_EQ(r.name_of(h.em.scratch.helpers.by_kind().at(HelperKind::WtlbSt)), 4u);
}

TEST(WriteTlb, ByteLoadThroughSlotZeroMarksItsKeyLoadOnly) {
  Harness h;
  h.m.emit_wtlb_read(1, kPc, 6, 8, 0);
  Renderer r;
  // Masking bit 30 lets a load hit either kind of key: 0x40012345 matches page 0x12345 here, while
  // the unmasked compare of a store misses.
  expect_stream(r, h.e.main_stream(),
                {"and w10, w6, #0xfff", "lsr w11, w6, #12", "fmov w9, s0", "and w9, w9, #0xbfffffff", "cmp w11, w9",
                 "b.ne @0", "@1:", "ldrb w8, [x2, w10, uxtw]", "@2:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w13, w6", "bl @3", "cbz x12, @4", "orr w11, w11, #0x40000000", "mov x2, x12",
                 "fmov s0, w11", "b @1", "@4:", "mov w1, w6", "mov w3, #0x1000", "bl @5", "cbnz w12, @6",
                 "mov w8, w0", "b @2"});
  EXPECT_EQ(r.name_of(h.em.scratch.helpers.by_kind().at(HelperKind::Wtlb)), 3u);
}

TEST(WriteTlb, UpperSlotsKeepTheirPageInD0AndD1) {
  for (const WtlbSlot k : {WtlbSlot{2}, WtlbSlot{3}}) {
    Harness h;
    h.m.emit_wtlb_write(2, kPc, 13, 14, k);
    const std::string d = "d" + std::to_string(k - 2), s = "s" + std::to_string(k);
    Renderer r;
    // The move from the d register sits before @1, as a refill arrives there with x12 already set.
    expect_stream(r, h.e.main_stream(),
                  {"and w10, w13, #0xfff", "lsr w11, w13, #12", "fmov w9, " + s, "cmp w10, #4094",
                   "ccmp w11, w9, #0, ls", "b.ne @0", "fmov x12, " + d, "@1:", "strh w14, [x12, w10, uxtw]", "@2:"});
    expect_stream(r, h.e.cold_stream(),
                  {"@0:", "cmp w10, #4094", "b.hi @3", "bl @4", "cbz x12, @3", "fmov " + d + ", x12",
                   "fmov " + s + ", w11", "b @1", "@3:", "mov w1, w13", "mov w2, w14", "mov w3, #0x1000", "bl @5",
                   "cbnz w12, @6", "b @2"});
  }
}

TEST(WriteTlb, UnsupportedSizesAreInternalErrors) {
  Harness h;
  EXPECT_DEATH(h.m.emit_wtlb_write(8, kPc, 13, 8, 0), "internal error: entered unreachable code");
  EXPECT_DEATH(h.m.emit_wtlb_read(2, kPc, 13, 8, 0), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace arm32_to_a64::emitter

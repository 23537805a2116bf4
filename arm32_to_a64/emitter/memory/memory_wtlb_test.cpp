// Golden streams of the write-TLB accesses against llvm-mc: the seven-word
// store through slot 1 with its stamping refill, a byte load through slot 0
// (no crossing test, key bit 30 on refill), the page of slot 2 in d0, the
// poison after the runtime call of the slow path, and what follows that call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;

// Every emit call here passes this guest pc, and the slow paths hand it to the runtime helper as
// "mov w3, #0x1000".
constexpr std::uint32_t kPc = 0x1000;

struct Harness : MemoryHarness {
  Harness() : MemoryHarness(kPc) {}
};

TEST(WriteTlb, WordStoreThroughSlotOneRefillsThroughTheStampingStub) {
  Harness h;
  // Bits 0 and 1 select slots 0 and 1, so the slow path poisons both keys after the helper call,
  // not just the key of the slot this store uses.
  h.m.wtlb_slot_mask = 0x3;
  h.m.emit_wtlb_write(4, kPc, 13, 8, 1);
  Renderer r;
  // A word fits in the page up to offset 4096 - 4 = 4092. At 4093 the LS condition fails, ccmp
  // clears the flags, and b.ne takes the miss path even when the page number equals the key.
  expect_stream(r, h.e.main_stream(),
                {"and w10, w13, #0xfff", "lsr w11, w13, #12", "fmov w9, s1", "cmp w10, #4092",
                 "ccmp w11, w9, #0, ls", "b.ne @0", "@1:", "str w8, [x1, w10, uxtw]", "@2:"});
  // A wrong key and a page crossing both arrive at @0, so the offset is compared again to keep
  // crossings away from the refill. The address is already in w13, so no move precedes the stub
  // call.
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "cmp w10, #4092", "b.hi @3", "bl @4", "cbz x12, @3", "mov x1, x12", "fmov s1, w11", "b @1",
                 "@3:", "mov w1, w13", "mov w2, w8", "mov w3, #0x1000", "bl @5", "mov w13, #-1", "fmov s0, w13",
                 "fmov s1, w13", "cbnz w12, @6", "b @2"});
  // The listing shows the stub only as a label number; this ties @4 to the stub for stores rather
  // than the one for loads.
  EXPECT_EQ(r.name_of(h.em.scratch.helpers.by_kind().at(HelperKind::WtlbSt)), 4u);
}

TEST(WriteTlb, ByteLoadThroughSlotZeroMarksItsKeyLoadOnly) {
  Harness h;
  h.m.emit_wtlb_read(1, kPc, 6, 8, 0);
  Renderer r;
  // Clearing bit 30 lets a load hit after either kind of refill: keys 0x40000123 and 0x123 both
  // match page 0x123.
  expect_stream(r, h.e.main_stream(),
                {"and w10, w6, #0xfff", "lsr w11, w6, #12", "fmov w9, s0", "and w9, w9, #0xbfffffff", "cmp w11, w9",
                 "b.ne @0", "@1:", "ldrb w8, [x2, w10, uxtw]", "@2:"});
  // The fault test comes before "mov w8, w0", so a faulting read leaves the destination unwritten.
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
    // The fmov into x12 stands before the hit label because a refill jumps there with the page
    // already in x12.
    expect_stream(r, h.e.main_stream(),
                  {"and w10, w13, #0xfff", "lsr w11, w13, #12", "fmov w9, " + s, "cmp w10, #4094",
                   "ccmp w11, w9, #0, ls", "b.ne @0", "fmov x12, " + d, "@1:", "strh w14, [x12, w10, uxtw]", "@2:"});
    expect_stream(r, h.e.cold_stream(),
                  {"@0:", "cmp w10, #4094", "b.hi @3", "bl @4", "cbz x12, @3", "fmov " + d + ", x12",
                   "fmov " + s + ", w11", "b @1", "@3:", "mov w1, w13", "mov w2, w14", "mov w3, #0x1000", "bl @5",
                   "cbnz w12, @6", "b @2"});
  }
}

TEST(WriteTlb, SlowPathsMoveTheResultAndReloadTheModeCache) {
  struct Row {
    const char* what;
    bool write;
    std::uint8_t r;
    bool mode_cache_in_w8;
    std::vector<std::string> after_helper;  // from the fault test to the join
  } rows[] = {
      {"read into w0", false, 0, false, {"cbnz w12, @6", "b @2"}},
      {"read into w19", false, 19, false, {"cbnz w12, @6", "mov w19, w0", "b @2"}},
      {"read with the mode cache", false, 0, true, {"cbnz w12, @6", "ldr w8, [sp, #16]", "b @2"}},
      {"write with the mode cache", true, 14, true, {"cbnz w12, @6", "ldr w8, [sp, #16]", "b @2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    if (row.mode_cache_in_w8) h.m.fpscr_cache_slot = 16;
    // Guest r3 and r5 cached in the call-safe w19 and w25.
    h.e.pinned_host_mask = 1u << 19 | 1u << 25;
    h.e.gpr_cache[3] = 19;
    h.e.gpr_cache[5] = 25;
    if (row.write) {
      h.m.emit_wtlb_write(4, kPc, 6, row.r, 0);
    } else {
      h.m.emit_wtlb_read(4, kPc, 6, row.r, 0);
    }
    Renderer r;
    std::vector<std::uint32_t> main_words;
    // The main words are not compared here, but rendering them first gives the miss, hit and join
    // labels the names @0 to @2 that the cold listing uses.
    r.render(h.e.main_stream(), main_words);
    std::vector<std::string> cold = {"@0:", "cmp w10, #4092", "b.hi @3", "mov w13, w6", "bl @4", "cbz x12, @3"};
    if (!row.write) cold.push_back("orr w11, w11, #0x40000000");
    cold.insert(cold.end(), {"mov x2, x12", "fmov s0, w11", "b @1", "@3:", "mov w1, w6"});
    if (row.write) cold.push_back("mov w2, w14");
    cold.insert(cold.end(), {"mov w3, #0x1000", "bl @5"});
    cold.insert(cold.end(), row.after_helper.begin(), row.after_helper.end());
    expect_stream(r, h.e.cold_stream(), cold);
    // The snapshot keeps the call-safe entries, except one in the destination.
    EXPECT_EQ(h.e.gpr_cache[3], row.r == 19 ? kNoHost : 19);
    // The entry in w25 survives in every row, since no row writes that register.
    EXPECT_EQ(h.e.gpr_cache[5], 25);
  }
}

TEST(WriteTlb, UnsupportedSizesAndAddressRegistersAreInternalErrors) {
  Harness h;
  EXPECT_DEATH(h.m.emit_wtlb_write(8, kPc, 13, 8, 0), "internal error: entered unreachable code");
  // A halfword is refused for reads only; the write side accepts sizes 1, 2 and 4.
  EXPECT_DEATH(h.m.emit_wtlb_read(2, kPc, 13, 8, 0), "internal error: entered unreachable code");
  // The front ends move an address in w0-w2 or w9-w12 to w13 first.
  EXPECT_DEATH(h.m.emit_wtlb_read(4, kPc, 1, 8, 0), "write-TLB access with slot 0 address w1");
  EXPECT_DEATH(h.m.emit_wtlb_write(4, kPc, 1, 8, 0), "write-TLB access with slot 0 address w1");
}

}  // namespace
}  // namespace arm32_to_a64::emitter

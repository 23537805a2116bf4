// The run helpers: the refill block's words as llvm-mc reads them, the value
// sources a store run may read in place, and the w9 record and zero mask of
// the initialising-store register helpers.
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;

constexpr std::uint32_t kPc = 0x100000;

// With r3 unpinned, the base comes from [x21, #12], that is 4 * 3. A span of 16 allows page
// offsets up to 4096 - 16 = 4080, the immediate of the cmp. The listing numbers labels as they
// first appear, so slow shows as @1 and back as @2 although back was created first.
TEST(RunRefillBlock, ResolvesTheWindowIntoTheWriteCache) {
  MemoryHarness h(kPc);
  const LabelId refill = h.e.builder.new_label(), back = h.e.builder.new_label(), slow = h.e.builder.new_label();
  emit_run_base_address(h.e, refill, back, slow, 3, -8, 16, 5, 6, true);
  Renderer r;
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w13, [x21, #12]", "sub w13, w13, #8", "lsr w11, w13, #20", "ldr x9, [x22, x11, lsl #3]",
                 "and w10, w13, #0xfff", "cmp w10, #4080", "ccmp x9, #0, #4, ls", "b.eq @1", "ubfx x11, x13, #12, #8",
                 "add x9, x9, x11, lsl #5", "ldr x11, [x9, #8]", "cbz x11, @1", "mov x5, x9", "mov w17, w10",
                 "add x6, x11, w10, uxtw", "ldur x3, [x22, #-0x20]", "add x3, x3, #1", "stur x3, [x22, #-0x20]",
                 "str x3, [x5, #0x10]", "b @2"});
}

// Pinning r4 to w25 replaces the load by a register operand, and only the word that forms w13
// changes with k: a move for 0, a plain immediate for 8, and 3 shifted by 12 for 0x3000. One label
// serves all three roles, so each branch reads @0, and with stamp off the generation words are
// absent.
TEST(RunRefillBlock, AddressFormsOfThePinnedBase) {
  struct Case {
    std::int32_t k;
    std::string first;  // the word that forms w13
  };
  const Case cases[] = {{0, "mov w13, w25"}, {8, "add w13, w25, #8"}, {0x3000, "add w13, w25, #3, lsl #12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    MemoryHarness h(kPc);
    h.e.plan.gpr_pins[4] = {true, 25};
    const LabelId l = h.e.builder.new_label();
    emit_run_base_address(h.e, l, l, l, 4, c.k, 8, 5, 12, false);
    Renderer r;
    expect_stream(r, h.e.cold_stream(),
                  {"@0:", c.first, "lsr w11, w13, #20", "ldr x9, [x22, x11, lsl #3]", "and w10, w13, #0xfff",
                   "cmp w10, #4088", "ccmp x9, #0, #4, ls", "b.eq @0", "ubfx x11, x13, #12, #8",
                   "add x9, x9, x11, lsl #5", "ldr x11, [x9, #8]", "cbz x11, @0", "mov x5, x9", "mov w17, w10",
                   "add x12, x11, w10, uxtw", "b @0"});
  }
  // 0x1001 is above 4095 and its low twelve bits are not zero, so neither form of the ADD
  // immediate can hold it and the helper must die instead of emitting a wrong address.
  MemoryHarness h(kPc);
  const LabelId l = h.e.builder.new_label();
  EXPECT_DEATH(emit_run_base_address(h.e, l, l, l, 4, 0x1001, 8, 5, 12, false), "out of range");
}

TEST(RunValueSources, OnlyRegistersTheRunLeavesAlone) {
  CorePins pins{};
  pins[7] = {true, 25};
  GprCache cache;
  cache.fill(kNoHost);
  // The index is the guest register and the value is the host that holds it. r4 shares w25 with
  // the pinned r7, while r8 sits in w26, which no pin owns here, so the run may overwrite it.
  cache[1] = 0, cache[2] = 12, cache[3] = 14, cache[4] = 25, cache[5] = 10, cache[6] = 31, cache[8] = 26;
  const FreeScratch all{true, true, true}, none{};
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 1), 0);
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 2), 12);
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 3), 14);
  EXPECT_EQ(pick_free_scratch(pins, cache, none, 1), std::nullopt);
  EXPECT_EQ(pick_free_scratch(pins, cache, none, 3), std::nullopt);
  EXPECT_EQ(pick_free_scratch(pins, cache, none, 4), 25);            // r7's pinned host
  EXPECT_EQ(pick_free_scratch(pins, cache, none, 8), std::nullopt);  // x26 pins nothing
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 5), std::nullopt);   // w10 is the run's
  EXPECT_EQ(pick_free_scratch(pins, cache, none, 6), 31);            // known zero
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 7), std::nullopt);   // pinned itself
  // r9 was never given a host, so even with all three scratch registers free there is nothing to
  // read it from.
  EXPECT_EQ(pick_free_scratch(pins, cache, all, 9), std::nullopt);
}

// The steps build on each other through w9, zero and the stream c, so their order matters. The
// listing at the end also proves which calls emitted nothing: the pinned read, the reads answered
// by w9 or wzr, the skipped store and the write to pinned r5.
TEST(InitRunRegisters, TheW9RecordAndTheZeroMaskFollowTheWrites) {
  CorePins pins{};
  pins[5] = {true, 26};
  ColdBuf c;
  W9Record w9;
  std::uint16_t zero = 0;
  EXPECT_EQ(init_run_reg_or_load_direct(c, pins, 10, 5, w9, zero), 26);
  EXPECT_EQ(c.ops().size(), 0u);
  EXPECT_EQ(init_run_reg_or_load_direct(c, pins, 10, 2, w9, zero), 10);  // a load from [x21, #8]
  init_run_store_reg_direct(c, pins, false, 9, 2, w9, zero);
  EXPECT_TRUE(w9.names(2));
  EXPECT_EQ(init_run_reg_or_load_direct(c, pins, 10, 2, w9, zero), 9);
  init_run_store_reg_direct(c, pins, false, 31, 2, w9, zero);  // r2 = 0 drops the record
  EXPECT_FALSE(w9.valid);
  EXPECT_EQ(zero, 1u << 2);
  EXPECT_EQ(init_run_reg_or_load_direct(c, pins, 10, 2, w9, zero), 31);
  init_run_store_reg_direct(c, pins, true, 11, 2, w9, zero);  // skipped, but no longer zero
  EXPECT_EQ(zero, 0u);
  init_run_store_reg_direct(c, pins, false, 9, 3, w9, zero);
  init_run_store_reg_direct(c, pins, false, 31, 5, w9, zero);  // pinned: nothing stored, no zero bit
  EXPECT_EQ(zero, 0u);
  EXPECT_TRUE(w9.names(3));
  Renderer r;
  expect_stream(r, c, {"ldr w10, [x21, #8]", "str w9, [x21, #8]", "str wzr, [x21, #8]", "str w9, [x21, #12]"});
  // The sink form is checked on a fresh harness because its load goes to the main stream, not to
  // the cold buffer used above. r4 lies at byte 16 of the register file.
  MemoryHarness h(kPc);
  EXPECT_EQ(init_run_reg_or_load(h.e, 11, 4, {}, 0), 11);
  expect_stream(r, h.e.main_stream(), {"ldr w11, [x21, #16]"});
}

}  // namespace
}  // namespace arm32_to_a64::emitter

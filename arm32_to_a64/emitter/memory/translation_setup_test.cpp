// Golden streams of the translation set-ups against llvm-mc: the address step
// in its immediate forms, the read probe with and without the page-table pin,
// the write-cache walk with direct pointer and generation bump, the far miss
// branches of mode 2 in every set-up, and the stream slots at the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;

// The members are built in declaration order, and each one is initialised from the one before it,
// so program, em and e must stay in this sequence.
struct Harness {
  emit_context::Program program;
  emit_context::Emission em{program};
  FnEmitter e;
  explicit Harness(ir::IrFunction f = emit_context::empty_function(), std::uint8_t mode = 0)
      : program({std::move(f)}, false), e(em.context(program.functions[0], mode)) {
    // Pins start out cleared so that each test states the ones it depends on; an unpinned base is
    // loaded from the guest register file at x21 instead.
    e.plan.gpr_pins = {};
    e.plan.page_table_pinned = false;
  }
  void pin(std::uint8_t guest, std::uint8_t host) { e.plan.gpr_pins[guest] = {true, host}; }
};

// The rows cover each way to form the address: the pinned register itself when the displacement is
// 0, a shifted add (0x5000 is 5 << 12), a subtract for a negative displacement, and a load from
// [x21, #4], which is 4 * 1 for guest r1.
TEST(TranslationSetup, ReadCacheProbesThePageOfBasePlusDisplacement) {
  struct Row {
    bool pinned, table_pinned;
    std::int32_t disp;
    std::vector<std::string> address;
    const char* a;
  } rows[] = {
      {true, false, 0, {}, "w6"},
      {true, false, 0x5000, {"add w9, w6, #5, lsl #12"}, "w9"},
      {true, false, -0xFFF, {"sub w9, w6, #0xfff"}, "w9"},
      {false, false, 8, {"ldr w9, [x21, #4]", "add w9, w9, #8"}, "w9"},
      {false, true, 0, {"ldr w9, [x21, #4]"}, "w9"},
  };
  for (const auto& r : rows) {
    Harness h;
    if (r.pinned) h.pin(1, 6);
    h.e.plan.page_table_pinned = r.table_pinned;
    h.e.emit_rcache_setup(1, r.disp);
    const std::string a = r.a, x = "x" + a.substr(1);
    auto listing = r.address;
    if (r.table_pinned) {
      listing.insert(listing.end(), {"lsr w10, " + a + ", #12", "ldr x11, [x19, x10, lsl #3]"});
    } else {
      // Without the pin, x11 first holds the table pointer and is then overwritten by the entry
      // loaded through it.
      listing.insert(listing.end(), {"ldur x11, [x22, #-8]", "lsr w10, " + a + ", #12", "ldr x11, [x11, x10, lsl #3]"});
    }
    // The whole address is added to the entry, not just the page offset. Both results are computed
    // before the test for zero, which is harmless because the miss path then replaces w16.
    listing.insert(listing.end(), {"and w16, " + a + ", #0xfff", "add x15, x11, " + a + ", uxtw", "cbz x11, @0", "@1:"});
    Renderer rn;
    expect_stream(rn, h.e.main_stream(), listing);
    expect_stream(rn, h.e.cold_stream(), {"@0:", "mov w16, #0x2000", "b @1"});
  }
}

TEST(TranslationSetup, ADisplacementNoImmediateHoldsIsABrokenInvariant) {
  Harness h;
  h.pin(1, 6);
  // An add immediate holds 12 bits, optionally shifted left by 12. 0x5001 has bits in both halves,
  // so neither form can encode it.
  EXPECT_DEATH(h.e.emit_rcache_setup(1, 0x5001), "add/sub immediate out of range");
}

TEST(TranslationSetup, WriteCacheOffOnlyInvalidatesTheOffset) {
  Harness h;
  // The base, displacement and bump arguments have no effect here, because the set-up returns
  // before it forms an address.
  h.e.emit_wcache_setup(2, 4, true);
  Renderer rn;
  expect_stream(rn, h.e.main_stream(), {"mov w17, #0x2000"});
  EXPECT_TRUE(h.e.cold_stream().ops().empty());
}

TEST(TranslationSetup, WriteCacheWalksRegionAndRecordWithDirectPointerAndBump) {
  Harness h;
  h.pin(2, 7);
  h.e.wcache_on = true;
  h.e.wcache_direct_on = true;
  h.e.emit_wcache_setup(2, 16, true);
  Renderer rn;
  // For address 0x12345678 the walk takes region 0x123, page 0x45 within it and offset 0x678;
  // records are 32 bytes, so the page's record lies 0x45 * 32 = 0x8A0 into the region. The
  // generation words follow both zero tests, so a miss leaves the generation as it was.
  expect_stream(rn, h.e.main_stream(),
                {"add w9, w7, #16", "lsr w11, w9, #20", "ldr x5, [x22, x11, lsl #3]", "and w17, w9, #0xfff",
                 "cbz x5, @0", "ubfx x11, x9, #12, #8", "add x5, x5, x11, lsl #5", "ldr x12, [x5, #8]", "cbz x12, @0",
                 "add x15, x12, w17, uxtw", "ldur x3, [x22, #-0x20]", "add x3, x3, #1", "stur x3, [x22, #-0x20]",
                 "str x3, [x5, #0x10]", "@1:"});
  // A missing region and a missing host page share this one cold block.
  expect_stream(rn, h.e.cold_stream(), {"@0:", "mov w17, #0x2000", "b @1"});
}

// In mode 2 each cbz becomes a cbnz over a plain b, because b reaches 128 MB and cbz only 1 MB.
// Every such branch adds a skip label of its own, which shifts the label numbers from those of
// mode 0.
TEST(TranslationSetup, ModeTwoMissesBranchFar) {
  struct Row {
    const char* what;
    void (*set_up)(FnEmitter&);
    std::vector<std::string> main, cold;
  } rows[] = {
      {"write cache",
       [](FnEmitter& e) {
         e.wcache_on = true;
         e.emit_wcache_setup(2, 0, false);
       },
       {"lsr w11, w7, #20", "ldr x5, [x22, x11, lsl #3]", "and w17, w7, #0xfff", "cbnz x5, @0", "b @1", "@0:",
        "ubfx x11, x7, #12, #8", "add x5, x5, x11, lsl #5", "ldr x12, [x5, #8]", "cbnz x12, @2", "b @1", "@2:",
        "@3:"},
       {"@1:", "mov w17, #0x2000", "b @3"}},
      {"read cache", [](FnEmitter& e) { e.emit_rcache_setup(2, 0); },
       {"ldur x11, [x22, #-8]", "lsr w10, w7, #12", "ldr x11, [x11, x10, lsl #3]", "and w16, w7, #0xfff",
        "add x15, x11, w7, uxtw", "cbnz x11, @0", "b @1", "@0:", "@2:"},
       {"@1:", "mov w16, #0x2000", "b @2"}},
      {"stream slot",
       [](FnEmitter& e) {
         e.plan.stream_base = {true, 2};
         e.emit_stream_entry_setup();
       },
       {"ldur x11, [x22, #-8]", "lsr w10, w7, #12", "ldr x11, [x11, x10, lsl #3]", "and w16, w7, #0xfff",
        "sub w16, w16, #1, lsl #12", "add x15, x11, w7, uxtw", "cbnz x11, @0", "b @1", "@0:", "@2:"},
       {"@1:", "mov w16, #0x2000", "b @2"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Harness h(emit_context::empty_function(), 2);
    // The pin has to be in place before set_up runs: a stream slot whose base is not pinned is
    // passed over.
    h.pin(2, 7);
    r.set_up(h.e);
    Renderer rn;
    expect_stream(rn, h.e.main_stream(), r.main);
    expect_stream(rn, h.e.cold_stream(), r.cold);
  }
}

TEST(TranslationSetup, StreamSlotsAtTheEntryKeepOffsetMinusAPage) {
  using namespace ir_builder;
  // No edge leads back to 0x1000, so the entry block runs once. That is a condition for leaving a
  // post-incremented base to its load.
  auto entry = [](const char* first) {
    return function(0x1000, {{0x1000, {first, "bx lr"}, {ret()}}});
  };
  // In the lazy round r4 is post-incremented in the entry block, so slot 0 emits nothing, while
  // slot 1 on r5 is set up in both rounds.
  for (const bool lazy : {false, true}) {
    Harness h(entry(lazy ? "ldrb r0, [r4], #1" : "ldrb r0, [r4, #1]"));
    h.pin(4, 7);
    h.pin(5, 8);
    h.e.plan.stream_base = {true, 4};
    h.e.plan.stream_base2 = {true, 5};
    h.e.plan.page_table_pinned = true;
    h.e.emit_stream_entry_setup();
    std::vector<std::string> main, cold;
    if (!lazy) {
      // Offset 0x123 is kept as 0x123 - 0x1000 = -0xEDD, so it stays negative until an added step
      // leaves the page. The miss value 0x2000 is positive and fails the same sign test.
      main = {"lsr w10, w7, #12", "ldr x11, [x19, x10, lsl #3]", "and w16, w7, #0xfff", "sub w16, w16, #1, lsl #12",
              "add x15, x11, w7, uxtw", "cbz x11, @0", "@1:"};
      cold = {"@0:", "mov w16, #0x2000", "b @1"};
    }
    // Slot 0 uses up two labels when it is set up, so the names for slot 1 start at @2 instead of
    // @0.
    const std::string m = lazy ? "@0" : "@2", r = lazy ? "@1" : "@3";
    main.insert(main.end(), {"lsr w10, w8, #12", "ldr x11, [x19, x10, lsl #3]", "and w17, w8, #0xfff",
                             "sub w17, w17, #1, lsl #12", "add x5, x11, w8, uxtw", "cbz x11, " + m, r + ":"});
    cold.insert(cold.end(), {m + ":", "mov w17, #0x2000", "b " + r});
    Renderer rn;
    expect_stream(rn, h.e.main_stream(), main);
    expect_stream(rn, h.e.cold_stream(), cold);
    EXPECT_EQ(h.e.stream_set_at_entry, (std::array<bool, 2>{!lazy, true}));
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

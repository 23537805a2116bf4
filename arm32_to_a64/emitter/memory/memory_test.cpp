// Golden streams of the memory emitter, instruction words against llvm-mc and
// label operations by name: the helper call (plain and high-half stubs, shared
// wrappers, write-TLB poison, the marker reset after block stubs), the fault
// exit, the read probe in both flag forms, the write resolve and stamp, and the
// front ends for a plain load, a post-indexed store, LDRD and a store multiple.
#include "arm32_to_a64/emitter/memory/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "arm32_to_a64/emitter/memory/memory_harness_test.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

// The low half is zero and the upper half is 0x10, so cold paths built with this pc carry `mov w3,
// #0` and go through a stub chosen for upper half 0x10.
constexpr std::uint32_t kPc = 0x100000;

// No guest register is pinned here, so operands come from the state at x21, four bytes per
// register: r1 is `[x21, #4]` and sp is `[x21, #52]`. Tests that need a pin or a filled cache set
// it on `h.e` before emitting.
struct Harness : MemoryHarness {
  Harness() : MemoryHarness(kPc) {}
};

using stream_listing::expect_stream;
using stream_listing::Renderer;

// `ccmp x11, #0, #4, ls` folds two tests into one branch. For a page offset up to 4092 it compares
// the table entry with zero. For 4093 and up it forces Z, so `b.eq` leaves for a missing page and
// for a word that crosses the page alike. The load then adds the whole guest address to the entry,
// not just the page offset. The helper's result is already in w0, so the cold path rejoins at `@1`
// before the shared store to r0.
TEST(MemoryGolden, PlainWordLoadThroughTheProbeWithItsColdPath) {
  Harness h;
  h.m.emit_single_memory(0xE5910008, kPc, 0);  // LDR r0, [r1, #8]
  // One renderer must serve both streams: it numbers labels in the order it meets them, so `@0`
  // and `@1` in the cold listing are the labels the main listing named.
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w9, [x21, #4]", "add w13, w9, #8", "ldur x9, [x22, #-8]", "lsr w10, w13, #12",
                 "and w12, w13, #0xfff", "ldr x11, [x9, x10, lsl #3]", "cmp w12, #4092", "ccmp x11, #0, #4, ls",
                 "b.eq @0", "ldr w0, [x11, w13, uxtw]", "@1:", "str w0, [x21]"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w1, w13", "mov w3, #0", "bl @2", "cbnz w12, @3", "b @1"});
  // The code base puts every pc above 0xffff: the high-half stub.
  EXPECT_EQ(r.name_of(h.em.scratch.helpers.by_kind_hi16().at({HelperKind::Rd32, 0x10})), 2u);
}

// A single byte cannot cross a page, so `cbz` on the entry is the whole test. The cold path must
// sign-extend w0 itself, because the fast path gets the extension from `ldrsb`. The pc 0x2345 fits
// in 16 bits and goes to w3 whole.
TEST(MemoryGolden, ByteReadHasNoOffsetAndNoCrossingTest) {
  Harness h;
  h.m.emit_fast_read(1, 0x2345, 13, 6, false, 0, {}, true);
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldur x9, [x22, #-8]", "lsr w10, w13, #12", "ldr x11, [x9, x10, lsl #3]", "cbz x11, @0",
                 "ldrsb w6, [x11, w13, uxtw]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w1, w13", "mov w3, #0x2345", "bl @2", "cbnz w12, @3", "sxtb w6, w0", "b @1"});
}

// With flags live in NZCV the probe may use only instructions that leave them alone, so `cmp` and
// `ccmp` give way to add, shift and `cbnz`. Adding size - 1 = 3 to the page offset carries into
// bit 12 just when the word crosses: 4092 gives 4095 and shifts to 0, 4093 gives 4096 and shifts
// to 1. The cold path saves NZCV in x24 before the call and restores it before `@1`, so both paths
// arrive with the same flags.
TEST(MemoryGolden, FlagsOwedInNzcvKeepTheirPlaceAcrossARead) {
  Harness h;
  h.m.host_flags_mode = true;
  h.e.note_flags_set();  // flags just produced in NZCV, not parked
  h.m.emit_fast_read(4, kPc, 13, 6, false, 0, {}, false);
  EXPECT_TRUE(h.e.flags_in_nzcv);
  EXPECT_TRUE(h.e.park_pending);
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldur x9, [x22, #-8]", "lsr w10, w13, #12", "and w12, w13, #0xfff", "ldr x11, [x9, x10, lsl #3]",
                 "cbz x11, @0", "add w10, w12, #3", "lsr w10, w10, #12", "cbnz w10, @0",
                 "ldr w6, [x11, w13, uxtw]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mrs x24, nzcv", "mov w1, w13", "mov w3, #0", "bl @2", "cbnz w12, @3", "mov w6, w0",
                 "msr nzcv, x24", "b @1"});
}

TEST(MemoryGolden, OnlyAllFourFlagsInNzcvStayThereAcrossAccesses) {
  // N and Z alone in host NZCV are not the guest's C and V: the read parks them
  // and takes the compare form; with all four owed the read keeps them.
  for (const bool all_four : {false, true}) {
    Harness h;
    h.m.host_flags_mode = true;
    h.e.note_flags_set();
    // Turns the full four-flag state into one where only N and Z are live in the host flags.
    if (!all_four) h.e.flags_in_nzcv = false, h.e.nz_in_nzcv = true;
    h.m.emit_fast_read(2, kPc, 13, 6, false, 0, {}, false);
    EXPECT_EQ(h.e.flags_in_nzcv, all_four);
    EXPECT_FALSE(h.e.nz_in_nzcv);
    bool compare_form = false;
    // A branch on a condition code shows the compare form; the flag-preserving form branches with
    // `cbz` and `cbnz` instead.
    for (const ColdOp& op : h.e.main_stream().ops()) compare_form |= op.kind == ColdKind::BCondLabel;
    EXPECT_EQ(compare_form, !all_four);
  }
}

// The distance d from the cached address must be at least -256, and the access must end by 512:
// 508 + 4 passes, 509 + 4 does not. Above 255 the unscaled immediate runs out, so d must be a
// multiple of the size: 300 works for a word, 301 only for a byte. A declined read must leave the
// stream empty, so that the caller can emit another form.
TEST(MemoryGolden, CachedReadsAcceptExactlyTheirWindow) {
  const struct {
    std::int32_t d;
    std::uint32_t size;
    bool taken;
  } rows[] = {{-256, 4, true}, {-257, 4, false}, {508, 4, true}, {509, 4, false}, {300, 4, true},
              {301, 4, false}, {301, 1, true},  {511, 1, true},  {512, 1, false}, {504, 8, true}};
  for (const auto& r : rows) {
    Harness h;
    // The cache stands at r1 + 16 and the read asks for r1 + 16 + d, so the window is measured
    // from the cached address and not from the register.
    h.e.last_read_addr = LastAddr{1, 16};
    EXPECT_EQ(h.m.try_emit_cached_read(r.size, kPc, 1, 16 + r.d, 6, false, 0, false), r.taken) << r.d << "/" << r.size;
    EXPECT_EQ(h.e.main_stream().ops().empty(), !r.taken) << r.d << "/" << r.size;
  }
  // With no cached address, or one built on another base register, there is no known distance to
  // the new address and the read is declined.
  Harness none;
  EXPECT_FALSE(none.m.try_emit_cached_read(4, kPc, 1, 0, 6, false, 0, false));
  none.e.last_read_addr = LastAddr{2, 0};
  EXPECT_FALSE(none.m.try_emit_cached_read(4, kPc, 1, 0, 6, false, 0, false));
  EXPECT_TRUE(none.e.main_stream().ops().empty());
}

// w16 is the page offset of the cached address and x15 its host pointer. The limit is 4096 - 4 - 8
// = 4084: at that offset the word starts at 4092 and just fits. The cold path rebuilds the address
// from r1 in the state and calls a first stub without a pc. Only if that one returns nonzero in
// w12 does it load w3 and call the second, whose nonzero w12 leads to the fault exit.
TEST(MemoryGolden, CachedWordReadComparesAndFallsBackThroughBothStubs) {
  Harness h;
  h.e.last_read_addr = LastAddr{1, 0};
  ASSERT_TRUE(h.m.try_emit_cached_read(4, kPc, 1, 8, 6, false, 0, false));
  Renderer r;
  expect_stream(r, h.e.main_stream(), {"cmp w16, #4084", "b.hi @0", "ldr w6, [x15, #8]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w1, [x21, #4]", "add w1, w1, #8", "bl @2", "cbz w12, @3", "mov w3, #0", "bl @4",
                 "cbnz w12, @5", "@3:", "mov w6, w0", "b @1"});
}

// A shift by 12 is nonzero both for a sum past the page and for a difference that wrapped below
// zero. For d = 6 the last byte is at w16 + 9: 4086 gives 4095 and passes, 4087 gives 4096 and
// fails. For d = -4 and size 2 only the start can leave the page, since the end lies below w16. At
// d = -1 and size 4 both ends can, which one shift cannot test, so the flags are parked in x24 and
// one unsigned compare covers both.
TEST(MemoryGolden, CachedReadsKeepOwedFlagsWhereAShiftTestsThePage) {
  struct Row {
    std::int32_t d;
    std::uint32_t size;
    bool is_signed;
    std::vector<std::string> main;
  } rows[] = {
      {0, 1, false, {"lsr w9, w16, #12", "cbnz w9, @0", "ldrb w6, [x15]", "@1:"}},
      {-4, 2, true, {"sub w9, w16, #4", "lsr w10, w9, #12", "cbnz w10, @0", "ldursh w6, [x15, #-4]", "@1:"}},
      {6, 4, false, {"add w9, w16, #9", "lsr w9, w9, #12", "cbnz w9, @0", "ldur w6, [x15, #6]", "@1:"}},
      // -d below size - 1: no shift form, so the flags are parked and the offset compared.
      {-1, 4, false, {"mrs x24, nzcv", "sub w9, w16, #1", "cmp w9, #4092", "b.hi @0", "ldur w6, [x15, #-1]", "@1:"}},
  };
  for (const auto& row : rows) {
    Harness h;
    h.m.host_flags_mode = true;
    h.e.note_flags_set();
    h.e.last_read_addr = LastAddr{1, 0};
    ASSERT_TRUE(h.m.try_emit_cached_read(row.size, kPc, 1, row.d, 6, false, 0, row.is_signed));
    Renderer r;
    expect_stream(r, h.e.main_stream(), row.main);
    // Only the compare row gives up NZCV. The emitter's record must agree with the code, or a
    // later flag reader would look in the wrong place.
    const bool kept = row.d != -1;
    EXPECT_EQ(h.e.flags_in_nzcv, kept) << row.d;
    EXPECT_EQ(h.e.park_pending, kept) << row.d;
  }
}

// After a miss the cold path points x15 and w16 back at the cached address, which is r1 - d, while
// w1 holds the address just read. The page entry in x11 covers only the page of w1. With d = 8 and
// page offset 4 the subtraction borrows, and with d = -8 and offset 4090 the sum is 4098: the
// cached address then lies in another page, and control goes to the runtime call at `@3`. w16 is
// written only after that test, so the refused refill leaves the pair as it was.
TEST(MemoryGolden, CachedReadRefillsTheReadCacheForTheNewBase) {
  for (const std::int32_t d : {0, 8, -8}) {
    Harness h;
    h.m.cache_refill = true;
    h.e.last_read_addr = LastAddr{1, -d};
    ASSERT_TRUE(h.m.try_emit_cached_read(4, kPc, 1, 0, 6, false, 0, false));
    std::vector<std::string> refill;
    if (d == 0) refill = {"and w16, w1, #0xfff", "add x15, x11, w1, uxtw"};
    if (d > 0) refill = {"and w9, w1, #0xfff", "subs w9, w9, #8", "b.lo @3", "mov w16, w9", "sub w9, w1, #8",
                         "add x15, x11, w9, uxtw"};
    if (d < 0) refill = {"and w9, w1, #0xfff", "add w9, w9, #8", "cmp w9, #0xfff", "b.hi @3", "mov w16, w9",
                         "add w9, w1, #8", "add x15, x11, w9, uxtw"};
    std::vector<std::string> cold = {"@0:", "ldr w1, [x21, #4]", "bl @2", "cbnz w12, @3"};
    cold.insert(cold.end(), refill.begin(), refill.end());
    cold.insert(cold.end(), {"b @4", "@3:", "mov w3, #0", "bl @5", "cbnz w12, @6", "@4:", "mov w6, w0", "b @1"});
    Renderer r;
    std::vector<std::uint32_t> main_words;
    // Rendered only to give the main stream's labels the first numbers before the cold listing is
    // compared.
    r.render(h.e.main_stream(), main_words);
    expect_stream(r, h.e.cold_stream(), cold);
  }
}

// x5 points at the page's record: its host page is at offset 8 and its write generation at offset
// 16. The first store bumps the counter at `[x22, #-0x20]` and stamps the record; the second hits
// the same page and needs no stamp. In the refill, w10 is the page offset of the address written,
// so the store at -3 adds 3 to get back to the cached base and refuses a sum above 0xfff. The
// marker 0x2000 is above the compare limits, so a cached store that sees it goes to its cold path.
TEST(MemoryGolden, CachedStoresStampThePageOnceAndRefillOnTheColdPath) {
  Harness h;
  h.m.cache_refill = true;
  h.e.deferred_gen_reg = 5;
  h.e.last_write_addr = LastAddr{1, 0};
  // The two declined attempts, another base register and a distance past the window, come first on
  // purpose: the exact listing below also proves that they emitted nothing.
  EXPECT_FALSE(h.m.try_emit_cached_write(4, kPc, 2, 0, 6, false, 0));
  EXPECT_FALSE(h.m.try_emit_cached_write(4, kPc, 1, 512, 6, false, 0));
  ASSERT_TRUE(h.m.try_emit_cached_write(4, kPc, 1, 0, 6, false, 0));
  ASSERT_TRUE(h.m.try_emit_cached_write(1, kPc, 1, -3, 7, false, 0));
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"cmp w17, #4092", "b.hi @0", "ldr x12, [x5, #8]", "str w6, [x12, w17, uxtw]",
                 "ldur x3, [x22, #-0x20]", "add x3, x3, #1", "stur x3, [x22, #-0x20]", "str x3, [x5, #0x10]", "@1:",
                 "sub w9, w17, #3", "cmp w9, #4095", "b.hi @2", "ldr x12, [x5, #8]", "strb w7, [x12, w9, uxtw]",
                 "@3:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w2, w6", "ldr w1, [x21, #4]", "mov w3, #0", "bl @4", "cbnz w12, @5", "cbz x11, @6",
                 "mov x5, x0", "mov w17, w10", "b @7",
                 // The first store stamps the cached page on the hot path only.
                 "@6:", "mov w17, #0x2000", "@7:", "b @1",
                 "@2:", "mov w2, w7", "ldr w1, [x21, #4]", "sub w1, w1, #3", "mov w3, #0", "bl @8", "cbnz w12, @5",
                 "cbz x11, @9", "add w9, w10, #3", "cmp w9, #0xfff", "b.hi @9", "mov x5, x0", "mov w17, w9", "b @10",
                 "@9:", "@10:", "b @3"});
}

// x15 holds the host address of the cached location, so the store needs no page pointer from the
// record. A non-negative multiple of the size takes the scaled form; the rest take the unscaled
// one. So 6 is `stur` for a word but `strh` for a halfword, and 256, past the unscaled limit of
// 255, still fits an 8-byte store as 32 units.
TEST(MemoryGolden, CachedStoresThroughTheHostPointerUseTheirImmediateForms) {
  const struct {
    std::uint32_t size;
    std::int32_t d;
    bool fp;
    const char* store;
  } rows[] = {{4, 8, false, "str w6, [x15, #8]"},  {4, 6, false, "stur w6, [x15, #6]"},
              {2, 6, false, "strh w6, [x15, #6]"}, {2, -6, false, "sturh w6, [x15, #-6]"},
              {1, 301, false, "strb w6, [x15, #301]"}, {8, 256, false, "str x2, [x15, #256]"},
              {4, -4, true, "stur s6, [x15, #-4]"}, {4, 20, true, "str s6, [x15, #20]"}};
  for (const auto& row : rows) {
    Harness h;
    h.m.wcache_host_reg = 15;
    h.e.deferred_gen_reg = 5;
    h.e.last_write_addr = LastAddr{1, 0};
    // With the page marked as stamped no generation update follows the store, which is why the
    // store can be expected as the last word.
    h.e.last_write_gen_stamped = true;
    ASSERT_TRUE(h.m.try_emit_cached_write(row.size, kPc, 1, row.d, 6, row.fp, 6)) << row.store;
    std::vector<std::uint32_t> words;
    Renderer r;
    const auto text = r.render(h.e.main_stream(), words);
    ASSERT_GE(words.size(), 2u) << row.store;
    // The store is the last instruction word while the last listing entry is the join label:
    // labels appear in the text but not in `words`.
    EXPECT_EQ(words.back(), a64_mc::assemble({row.store}).at(0)) << row.store;
    EXPECT_EQ(text.back(), "@1:") << row.store;  // no stamp: the page was stamped before
  }
}

// The page test adds in 64 bits, so an index that is negative as a guest value gives a huge sum
// and misses. For example 0xffffffff shifted left by 2 becomes 0x3fffffffc, far above 4092. The
// cold path adds in 32 bits instead, which wraps as guest addresses do.
TEST(MemoryGolden, CachedRegisterOffsetReadsAddTheIndexToThePageOffset) {
  Harness h;
  h.e.last_read_addr = LastAddr{1, 0};
  ASSERT_TRUE(h.m.try_emit_cached_reg_read(4, kPc, 1, 2, 0, 2, 6));
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w10, [x21, #8]", "add x9, x16, w10, uxtw #2", "cmp x9, #4092", "b.hi @0",
                 "ldr w6, [x15, w10, uxtw #2]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "ldr w1, [x21, #4]", "ldr w9, [x21, #8]", "add w1, w1, w9, lsl #2", "bl @2", "cbz w12, @3",
                 "mov w3, #0", "bl @4", "cbnz w12, @5", "@3:", "mov w6, w0", "b @1"});
}

// A word load can scale its index by 4 inside the addressing mode, but `ldrb` cannot, so the byte
// row shifts into w10 first. ASR has no such addressing mode either. An index pinned in w9 is
// copied out because the page test writes x9 before the load uses the index.
TEST(MemoryGolden, CachedRegisterOffsetReadsScaleAPinnedIndexInPlaceOrShiftItIntoW10) {
  // Index r2 pinned; the cold path adds it with the guest's own shift.
  struct Row {
    std::uint32_t size, type, amount;
    std::uint8_t index_host;
    std::vector<std::string> main;
    const char* cold_address;
  } rows[] = {
      {4, 0, 2, 7, {"add x9, x16, w7, uxtw #2", "cmp x9, #4092", "b.hi @0", "ldr w6, [x15, w7, uxtw #2]", "@1:"},
       "add w1, w1, w7, lsl #2"},
      {1, 0, 2, 7,
       {"lsl w10, w7, #2", "add x9, x16, w10, uxtw", "cmp x9, #4095", "b.hi @0", "ldrb w6, [x15, w10, uxtw]", "@1:"},
       "add w1, w1, w7, lsl #2"},
      // A negative shifted index fails the 64-bit check and reads through the cold path.
      {4, 2, 1, 7,
       {"asr w10, w7, #1", "add x9, x16, w10, uxtw", "cmp x9, #4092", "b.hi @0", "ldr w6, [x15, w10, uxtw]", "@1:"},
       "add w1, w1, w7, asr #1"},
      {4, 0, 0, 9,
       {"mov w10, w9", "add x9, x16, w10, uxtw", "cmp x9, #4092", "b.hi @0", "ldr w6, [x15, w10, uxtw]", "@1:"},
       "add w1, w1, w9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.main.front());
    Harness h;
    // The pin replaces the load of r2 from the state, in the main stream and in the cold path's
    // address alike.
    h.e.plan.gpr_pins[2] = {true, row.index_host};
    h.e.last_read_addr = LastAddr{1, 0};
    ASSERT_TRUE(h.m.try_emit_cached_reg_read(row.size, kPc, 1, 2, row.type, row.amount, 6));
    Renderer r;
    expect_stream(r, h.e.main_stream(), row.main);
    expect_stream(r, h.e.cold_stream(),
                  {"@0:", "ldr w1, [x21, #4]", row.cold_address, "bl @2", "cbz w12, @3", "mov w3, #0", "bl @4",
                   "cbnz w12, @5", "@3:", "mov w6, w0", "b @1"});
  }
}

// The sequence puts the index in w10 and the sum in w9, so a source held in a scratch register
// must reach w2 before it is overwritten. If r3 sits in w10 the index has already replaced it, and
// the value has to come from r3's slot at `[x21, #12]`.
TEST(MemoryGolden, CachedRegisterOffsetStoreCopiesASourceFromTheSequencesScratchIntoW2) {
  // STR r3, [r1, r2]: the write cache holds r1 at offset 0 (page record in x5).
  struct Row {
    const char* what;
    std::uint8_t source_host, index_host;
    std::vector<std::string> operands;  // up to the page-offset add
  } rows[] = {
      {"source in w9", 9, kNoHost, {"ldr w10, [x21, #8]", "mov w2, w9"}},
      {"source in w11", 11, kNoHost, {"ldr w10, [x21, #8]", "mov w2, w11"}},
      // The index goes to w10 first: the source is read again from the state.
      {"source in w10, index loaded", 10, kNoHost, {"ldr w10, [x21, #8]", "ldr w2, [x21, #12]"}},
      {"source in w10, index copied", 10, 0, {"mov w10, w0", "ldr w2, [x21, #12]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.e.deferred_gen_reg = 5;
    h.e.last_write_addr = LastAddr{1, 0};
    // These entries tell the emitter which host register currently holds r3 and r2; `kNoHost`
    // means that the index must be loaded from the state.
    h.e.gpr_cache[3] = row.source_host;
    h.e.gpr_cache[2] = row.index_host;
    ASSERT_TRUE(h.m.try_emit_cached_reg_write(4, kPc, 1, 2, 3, 0, 0));
    auto main = row.operands;
    // No `b.hi` appears after the compare because branches to labels are not instruction words,
    // and only words are compared here.
    main.insert(main.end(), {"add x9, x17, w10, uxtw", "cmp x9, #4092", "ldr x12, [x5, #8]", "str w2, [x12, w9, uxtw]"});
    Renderer r;
    std::vector<std::uint32_t> words;
    r.render(h.e.main_stream(), words);
    ASSERT_GE(words.size(), main.size());
    // Just the prefix up to the store is checked; what follows it is cut off. The size assertion
    // above keeps the resize from padding a short stream with zeros.
    words.resize(main.size());
    EXPECT_EQ(words, a64_mc::assemble(main));
  }
}

// With the page table pinned in x19 the cold path probes it inline instead of calling a first
// stub. NZCV is saved in x24 once on entry and restored on each of the two ways back, the inline
// hit and the runtime call, because the join expects live flags. The main path tests the 64-bit
// sum with a shift and `cbnz` to leave them untouched.
TEST(MemoryGolden, CachedRegisterOffsetByteReadKeepsOwedFlagsAndProbesAPinnedTable) {
  Harness h;
  h.m.host_flags_mode = true;
  h.m.page_table_reg = 19;
  h.e.note_flags_set();
  h.e.last_read_addr = LastAddr{1, 0};
  ASSERT_TRUE(h.m.try_emit_cached_reg_read(1, kPc, 1, 2, 1, 3, 6));
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w10, [x21, #8]", "lsr w10, w10, #3", "add x9, x16, w10, uxtw", "lsr x9, x9, #12", "cbnz x9, @0",
                 "ldrb w6, [x15, w10, uxtw]", "@1:"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mrs x24, nzcv", "ldr w1, [x21, #4]", "ldr w9, [x21, #8]", "add w1, w1, w9, lsr #3",
                 "lsr w10, w1, #12", "ldr x11, [x19, x10, lsl #3]", "cbz x11, @2", "ldrb w6, [x11, w1, uxtw]",
                 "msr nzcv, x24", "b @1", "@2:", "mov w3, #0", "bl @3", "cbnz w12, @4", "@5:", "mov w6, w0",
                 "msr nzcv, x24", "b @1"});
  EXPECT_TRUE(h.e.flags_in_nzcv && h.e.park_pending);
}

TEST(MemoryGolden, CachedRegisterOffsetReadsDeclineWithoutAnAnchoredCache) {
  // Starts from a state that the emitter accepts, lets `setup` change it, and reports true only if
  // the read was refused with nothing emitted.
  auto declines = [](auto setup) {
    Harness h;
    h.e.last_read_addr = LastAddr{1, 0};
    setup(h);
    const bool taken = h.m.try_emit_cached_reg_read(4, kPc, 1, 2, 0, 1, 6);
    return !taken && h.e.main_stream().ops().empty();
  };
  // A register-offset read needs the cache exactly at the base register: even r1 + 4 is refused,
  // though an immediate read could allow for the distance.
  EXPECT_TRUE(declines([](Harness& h) { h.e.last_read_addr = LastAddr{1, 4}; }));
  EXPECT_TRUE(declines([](Harness& h) { h.e.last_read_addr = LastAddr{3, 0}; }));
  EXPECT_TRUE(declines([](Harness& h) { h.e.cond_depth = 1; }));
  // It is the pair of options that declines; the pinned table without refill is accepted in the
  // test above.
  EXPECT_TRUE(declines([](Harness& h) { h.m.cache_refill = true, h.m.page_table_reg = 19; }));
  // The control case: with no change the read is taken, so the refusals above come from their own
  // setups.
  EXPECT_FALSE(declines([](Harness&) {}));
}

// The pc splits into a low half in w3 and an upper half that selects the stub: 0x12345 gives
// 0x2345 and key 1, while 0x1234 has no upper half and uses the plain map. Mask 0b0101 poisons
// slots 0 and 2, in s0 and s2, after the call returns. The block stub is followed by the 0x2000
// marker in w17, so the cached write offset is not trusted after it; the single read is not.
TEST(MemoryGolden, HelperCallStubsWrappersPoisonAndMarker) {
  Harness h;
  auto& helpers = h.em.scratch.helpers;
  h.m.wtlb_slot_mask = 0b0101;
  h.m.append_shard_mem_call(HelperKind::Rd32, 0x12345, false);
  h.m.wtlb_slot_mask = 0;
  h.m.wcache_host_reg = 15;
  h.m.append_shard_mem_call(HelperKind::Ldm, 0x1234, false);
  h.m.append_shard_mem_call(HelperKind::Rd32, 0x1234, false);
  h.m.call_site_wrappers = true;
  // Wrappers are shared by kind and upper half: 0x10008 and 0x1000C both branch to `@3`, while
  // 0x2000C needs its own at `@4`. The low half is still loaded at each call site.
  h.m.append_shard_mem_call(HelperKind::Wr16, 0x10008, true);
  h.m.append_shard_mem_call(HelperKind::Wr16, 0x1000C, true);
  h.m.append_shard_mem_call(HelperKind::Wr16, 0x2000C, true);
  Renderer r;
  expect_stream(r, h.e.cold_stream(),
                {"mov w3, #0x2345", "bl @0", "mov w13, #-1", "fmov s0, w13", "fmov s2, w13",  //
                 "mov w3, #0x1234", "bl @1", "mov w17, #0x2000",                               //
                 "mov w3, #0x1234", "bl @2",                                                   //
                 "mov w3, #8", "bl @3", "mov w3, #0xc", "bl @3", "mov w3, #0xc", "bl @4"});
  EXPECT_EQ(r.name_of(helpers.by_kind_hi16().at({HelperKind::Rd32, 1})), 0u);
  EXPECT_EQ(r.name_of(helpers.by_kind().at(HelperKind::Ldm)), 1u);
  EXPECT_EQ(r.name_of(helpers.by_kind().at(HelperKind::Rd32)), 2u);
  EXPECT_EQ(h.m.wrapper_labels.size(), 2u);
  EXPECT_EQ(r.name_of(h.m.wrapper_labels.at({static_cast<std::uint8_t>(HelperKind::Wr16), 1})), 3u);
  EXPECT_TRUE(helpers.by_kind_hi16().count({HelperKind::Wr16, 2}));  // the wrapper's stub is requested too
}

// The runtime behind a stub may clobber caller-saved hosts: a written guest
// register pinned in one is stored before the call, and every such pin
// (written or not) is loaded again after it; callee-saved pins stay put.
TEST(MemoryGolden, CallerSavedPinsGoToTheStateAroundAStub) {
  Harness h;
  // r5 and r6 are listed as caller-saved pins and r4, in w25, is not. r4 is marked as written but
  // is neither stored nor reloaded.
  h.e.plan.gpr_pins[5] = {true, 6};
  h.e.plan.gpr_pins[6] = {true, 7};
  h.e.plan.gpr_pins[4] = {true, 25};
  h.e.cs_gpr_pins = {{5, 6}, {6, 7}};
  // Only r5 is both written and caller-saved, hence one store at 5 * 4 = 20. r6 is current in the
  // state but its host register may be lost, so it is reloaded too, and the two adjacent slots
  // make one `ldp`.
  h.e.written_gpr_pins = 1u << 5 | 1u << 4;
  h.m.append_shard_mem_call(HelperKind::Rd32, 0x1234, false);
  Renderer r;
  expect_stream(r, h.e.cold_stream(), {"str w6, [x21, #20]", "mov w3, #0x1234", "bl @0", "ldp w6, w7, [x21, #20]"});
}

// The order in the exit matters: w0 is copied to w1 before x0 is rebuilt. x0 then carries exit
// code 4 in its low half and the pc in its high half, here 0x0012345600000004. Once emitted, the
// emitter must no longer count the flags as live in NZCV or waiting to be parked.
TEST(MemoryGolden, FaultExitParksFlagsThenCountsAndLeaves) {
  Harness h;
  h.e.note_flags_set();
  h.m.emit_memory_fault(0x123456, 0);
  EXPECT_FALSE(h.e.flags_in_nzcv);
  EXPECT_FALSE(h.e.park_pending);
  Renderer r;
  expect_stream(r, h.e.main_stream(), {"mrs x24, nzcv", "b @0"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mrs x24, nzcv", "mov w1, w0", "str w4, [x20, #0x4c]", "ldr x9, [x20, #0x10]",
                 "ldr x10, [x9, #0x38]", "add x10, x10, #1", "str x10, [x9, #0x38]", "mov w10, #0x3456",
                 "movk w10, #0x12, lsl #16", "mov x0, #4", "orr x0, x0, x10, lsl #32", "b @1"});
}

// Stores resolve through two levels. Address 0x12345678 takes directory entry 0x123, then record
// 0x45 at 0x45 * 32 = 0x8a0, then page offset 0x678. A missing table, a crossing word or a record
// with no host page goes to the runtime. The new base is computed early in w14 but stored only
// after `@1`, so both paths write it back and a faulting store leaves r3 unchanged.
TEST(MemoryGolden, PostIndexedStoreResolvesStampsAndWritesBack) {
  Harness h;
  h.m.emit_single_memory(0xE4832004, kPc, 0);  // STR r2, [r3], #4
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w13, [x21, #12]", "add w14, w13, #4", "ldr w2, [x21, #8]", "lsr w11, w13, #20",
                 "ldr x0, [x22, x11, lsl #3]", "and w10, w13, #0xfff", "cmp w10, #4092", "ccmp x0, #0, #4, ls",
                 "b.eq @0", "ubfx x11, x13, #12, #8", "add x0, x0, x11, lsl #5", "ldr x12, [x0, #8]",
                 "cbz x12, @0", "ldur x3, [x22, #-0x20]", "str w2, [x12, w10, uxtw]", "add x3, x3, #1",
                 "stur x3, [x22, #-0x20]", "str x3, [x0, #0x10]", "@1:", "str w14, [x21, #12]"});
  expect_stream(r, h.e.cold_stream(), {"@0:", "mov w1, w13", "mov w3, #0", "bl @2", "cbnz w12, @3", "b @1"});
}

// The write generation a store left in x3 serves a store inside a later
// conditional region only with the reuse option; a load of x3 inside a region
// never serves what follows it, and one the caller announces at depth 0 does.
TEST(MemoryGolden, GenerationInX3ServesConditionalStoresOnlyWithTheReuseOption) {
  // `loads` counts how often the generation is fetched into x3. With reuse on, the third row has
  // one load for the first store, none in the region and one more after it, hence 2.
  struct Row {
    const char* what;
    bool reuse, announced, second_in_region;
    std::size_t loads;
  } const rows[] = {
      {"reuse on: the store in the region takes x3 as it is", true, false, true, 1},
      {"reuse off: it loads x3 again", false, false, true, 2},
      {"a store after the region loads it again", true, false, false, 2},
      {"x3 announced by the caller", true, true, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.m.gen_reuse_in_cond = row.reuse;
    if (row.announced) {
      h.e.main_stream().emit_word(a64_mc::assemble({"ldur x3, [x22, #-0x20]"}).at(0));
      h.m.note_generation_loaded();
    } else {
      h.m.emit_single_memory(0xE5832000, kPc, 0);  // STR r2, [r3]
    }
    // For the announced row the count starts here, so the load that the test emitted itself is
    // left out.
    const auto before = h.e.main_stream().size();
    ++h.e.cond_depth;
    h.m.emit_single_memory(0xE5854000, kPc + 4, 0);  // STR r4, [r5], inside the region
    --h.e.cond_depth;
    if (!row.second_in_region) {
      // Binding the region's end label makes a point that can be reached with the region skipped,
      // so what the region left in x3 cannot be relied on from here.
      h.e.sink().emit_sink_park_then_bind(h.e.builder.new_label());  // the region's end
      h.m.emit_single_memory(0xE5876000, kPc + 8, 0);  // STR r6, [r7]
    }
    // Generation loads are recognised by their exact encoding, so a load into another register or
    // from another offset would not be counted.
    const std::uint32_t ldur = a64_mc::assemble({"ldur x3, [x22, #-0x20]"}).at(0);
    const auto ops = h.e.main_stream().ops();
    const auto loads = std::count_if(ops.begin() + static_cast<std::ptrdiff_t>(row.announced ? before : 0), ops.end(),
                                     [&](const ColdOp& op) { return op.kind == ColdKind::InsnWord && op.a == ldur; });
    EXPECT_EQ(static_cast<std::size_t>(loads), row.loads);
  }
}

// The page walk behind a stream store's page test writes w9, w11 and w12 and
// comes back to the store: a copy of the base that the register cache kept in
// w11 does not survive it.
TEST(MemoryGolden, StreamStoreRetryForgetsWhatThePageWalkOverwrites) {
  Harness h;
  h.m.stream_store = MemoryEmitter::StreamStore{3, std::nullopt};
  h.m.gen_stamp_deferred = 1;
  h.e.wcache_on = true;
  h.e.store_stream_sites.insert(kPc);
  // Emitted through the sink rather than as a raw word, so that the register cache learns that w11
  // holds r3; without that there would be no stale copy to forget.
  h.e.sink().emit_list_push(a64_mc::assemble({"ldr w11, [x21, #12]"})[0]);  // r3 in w11
  ASSERT_TRUE(h.m.try_emit_stream_store(0xE4832004, kPc));               // STR r2, [r3], #4
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w11, [x21, #12]", "ldr w2, [x21, #8]", "cmp w17, #4092", "b.hi @0", "@1:", "ldr x12, [x5, #8]",
                 "str w2, [x12, w17, uxtw]", "add w17, w17, #4", "ldr w9, [x21, #12]", "add w9, w9, #4",
                 "str w9, [x21, #12]", "@2:"});
}

// One 8-byte load serves both registers, because r2 and r3 are neighbours in the state as in guest
// memory. The page limit becomes 4096 - 8 = 4088. The helper returns the pair in x0, so the cold
// path joins before the single store.
TEST(MemoryGolden, DoublewordLoadStoresBothRegistersWithOneWord) {
  Harness h;
  h.m.emit_extra_memory(0xE1C020D8, kPc);  // LDRD r2, [r0, #8]
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w9, [x21]", "add w13, w9, #8", "ldur x9, [x22, #-8]", "lsr w10, w13, #12",
                 "and w12, w13, #0xfff", "ldr x11, [x9, x10, lsl #3]", "cmp w12, #4088", "ccmp x11, #0, #4, ls",
                 "b.eq @0", "ldr x0, [x11, w13, uxtw]", "@1:", "str x0, [x21, #8]"});
  expect_stream(r, h.e.cold_stream(), {"@0:", "mov w1, w13", "mov w3, #0", "bl @2", "cbnz w12, @3", "b @1"});
}

// Nine registers take 36 bytes, so the one page test uses 4096 - 36 = 4060 and covers the whole
// transfer. r4 to r11 are contiguous in the state and move as two q registers; lr follows alone at
// byte 32. The generation grows by 9, one per stored word, but is stamped once. The cold path
// passes the register list in w2, and sp is written after the join.
TEST(MemoryGolden, StoreMultipleOneResolveGroupsAndOneStamp) {
  Harness h;
  h.m.emit_block_transfer_with_sp_adj(0xE92D4FF0, kPc, 0, 0);  // STMDB sp!, {r4-r11, lr}
  Renderer r;
  expect_stream(r, h.e.main_stream(),
                {"ldr w9, [x21, #52]", "sub w14, w9, #36", "lsr w11, w14, #20", "ldr x0, [x22, x11, lsl #3]",
                 "and w10, w14, #0xfff", "cmp w10, #4060", "ccmp x0, #0, #4, ls", "b.eq @0",
                 "ubfx x11, x14, #12, #8", "add x0, x0, x11, lsl #5", "ldr x12, [x0, #8]", "cbz x12, @0",
                 "ldur x3, [x22, #-0x20]", "add x12, x12, w10, uxtw", "ldp q0, q1, [x21, #16]", "stp q0, q1, [x12]",
                 "ldr w9, [x21, #56]", "str w9, [x12, #32]", "add x3, x3, #9", "stur x3, [x22, #-0x20]",
                 "str x3, [x0, #0x10]", "@1:", "str w14, [x21, #52]"});
  expect_stream(r, h.e.cold_stream(),
                {"@0:", "mov w1, w14", "mov w2, #0x4ff0", "mov w3, #0", "bl @2", "cbnz w12, @3", "b @1"});
}

TEST(MemoryGolden, LiteralLoadsFoldFromTheCodeImageUnlessExcluded) {
  // Code image at kPc: words 0..3; the literal of a load at kPc reads pc + 8 + off.
  const std::vector<std::uint8_t> image = {0x1E, 0xFF, 0x2F, 0xE1, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,
                                           0xF0, 0x80, 0xCD, 0xAB, 0, 0, 0, 0};
  // `extra` picks the front end for the halfword and doubleword encodings; `excluded` lists
  // address ranges whose contents must not be folded into constants.
  struct Row {
    std::uint32_t word;
    bool extra;
    shard::LiteralRanges excluded;
    std::vector<std::string> listing;
  };
  const std::vector<Row> rows = {
      {0xE59F0000, false, {}, {"mov w10, #0x5678", "movk w10, #0x1234, lsl #16", "str w10, [x21]"}},  // LDR r0, [pc]
      {0xE51F1004, false, {}, {"str wzr, [x21, #4]"}},                       // LDR r1, [pc, #-4]: the zero word
      {0xE5DF2004, false, {}, {"mov w10, #0xf0", "str w10, [x21, #8]"}},     // LDRB r2, [pc, #4]
      {0xE1DF30F4, true, {}, {"mov w10, #-32528", "str w10, [x21, #12]"}},   // LDRSH r3, [pc, #4]: 0x80f0
      {0xE1CF40D0, true, {}, {"mov w9, #0x5678", "movk w9, #0x1234, lsl #16", "str w9, [x21, #16]",
                              "mov w10, #0x80f0", "movk w10, #0xabcd, lsl #16", "str w10, [x21, #20]"}},  // LDRD r4, r5, [pc]
      {0xE59F0000, false, {{kPc + 8, 4}}, {"mov w13, #0x8", "movk w13, #0x10, lsl #16", "ldur x9, [x22, #-8]"}},
  };
  for (const Row& row : rows) {
    Harness h;
    // The view ties the bytes to guest address kPc, so a load at kPc with offset 0 reads byte 8,
    // the word 0x12345678. The sign-extended halfword 0x80f0 becomes 0x80f0 - 0x10000 = -32528.
    const shard::CodeImageView view(row.excluded, image, kPc);
    h.em.config.code_image = &view;
    if (row.extra) {
      h.m.emit_extra_memory(row.word, kPc);
    } else {
      h.m.emit_single_memory(row.word, kPc, 0);
    }
    Renderer r;
    std::vector<std::uint32_t> words;
    r.render(h.e.main_stream(), words);
    const auto want = a64_mc::assemble(row.listing);
    words.resize(std::min(words.size(), want.size()));  // an excluded literal: only the address is compared
    EXPECT_EQ(words, want) << std::hex << row.word;
    // Folding a literal records its address, and the excluded row must record none, since its
    // value is read from guest memory at run time.
    EXPECT_EQ(h.em.scratch.literal_addresses.empty(), !row.excluded.empty()) << std::hex << row.word;
  }
}

// x0 packs the exit code and the pc in one value, here 0x0010000000000005. Comparing from the
// first word shows that nothing of the transfer, neither a load nor a write-back, is emitted ahead
// of the exit.
TEST(MemoryGolden, UnpredictableFormsLeaveThroughTheRuntime) {
  // A written-back PC base, LDRD into r14/r15, and an empty list: exit code 5 at the instruction.
  for (const auto& [word, kind] : std::vector<std::pair<std::uint32_t, int>>{
           {0xE49F0004, 0}, {0xE1EF00D4, 1}, {0xE1C0E0D0, 1}, {0xE8900000, 2}, {0xE8BF0003, 2}}) {
    Harness h;
    // `kind` names the front end that receives the word: 0 for single transfers, 1 for the extra
    // forms and 2 for block transfers.
    if (kind == 0) h.m.emit_single_memory(word, kPc, 0);
    if (kind == 1) h.m.emit_extra_memory(word, kPc);
    if (kind == 2) h.m.emit_block_transfer_with_sp_adj(word, kPc, 0, 0);
    Renderer r;
    std::vector<std::uint32_t> words;
    r.render(h.e.main_stream(), words);
    const auto want = a64_mc::assemble({"mov w9, #0x100000", "mov x0, #5", "orr x0, x0, x9, lsl #32"});
    // Only the opening three words are compared; a stream shorter than that still fails, because
    // the shortened vector differs from `want`.
    words.resize(std::min(words.size(), want.size()));
    EXPECT_EQ(words, want) << std::hex << word;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

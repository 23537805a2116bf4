// Pipelined copy loops as llvm-mc reads the body back: the fast pass word by
// word, the 16-byte form, the counter's flag recomputation and the guest
// order of the stub pass. What the loops compute (page ends, faults, the
// budget) is checked by the pipelined_copies corpus files three ways.
#include "arm32_to_a64/emitter/fusion/pipelined_copies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

// A call first, so the loop's registers get no pins: every guest register goes through the file.
ir::IrFunction with_loop(std::vector<std::string> text, const std::string& branch) {
  const std::uint32_t end = 0x1008 + 4 * static_cast<std::uint32_t>(text.size());
  text.push_back(branch + " @0x1008");
  return function(0x1000, {{0x1000, {"push {lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                           {0x1008, text, {br(0x1008, true), fall(end + 4)}},
                           {end + 4, {"pop {pc}"}, {ret()}}});
}

std::vector<std::string> body(const ir::IrFunction& f, emit_context::Options o = {}) {
  return emit_context::framed_text(f, o);
}

std::size_t find_line(const std::vector<std::string>& text, const std::string& line, std::size_t from = 0) {
  return static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), line) -
                                  text.begin());
}

std::size_t count_of(const std::vector<std::string>& text, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

// A branch compares by its mnemonic and register only: targets move with the layout.
std::string without_target(const std::string& line) {
  const bool branch = (line.rfind("b", 0) == 0 && line.rfind("bic", 0) != 0) || line.rfind("cb", 0) == 0;
  const auto hash = line.rfind(" #");
  return branch && hash != std::string::npos ? line.substr(0, hash) : line;
}

const std::vector<std::string> kLoop32 = {"stmia r0!, {r4-r11}", "subs r2, r2, #32", "ldmiagt r1!, {r4-r11}"};

TEST(PipelinedCopies, FastPassOfThirtyTwoBytes) {
  const auto text = body(with_loop(kLoop32, "bgt"));
  const std::size_t at = find_line(text, "stp q0, q1, [x7], #32");
  ASSERT_LT(at, text.size());
  // r0 and r1 live in the file, the counter r2 in its pin.
  const std::vector<std::string> pass = {
      "stp q0, q1, [x7], #32", "ldr w9, [x21]",     "add w9, w9, #32",  "str w9, [x21]",
      "add w17, w17, #32",      "subs w25, w25, #32", "b.le",            "cmp w16, #4064",
      "b.hi",                   "ldp q0, q1, [x15], #32", "ldr w9, [x21, #4]", "add w9, w9, #32",
      "str w9, [x21, #4]",      "add w16, w16, #32", "cbz w4,",          "sub w4, w4, #1",
      "cmp w17, #4064",         "b.ls",              "b",                "stur q0, [x21, #16]",
      "stur q1, [x21, #32]"};
  ASSERT_LE(at + pass.size(), text.size());
  for (std::size_t k = 0; k < pass.size(); ++k) EXPECT_EQ(without_target(text[at + k]), pass[k]) << k;
  // The set-up loads the data registers from the file and takes the
  // pointers as the block's set-up entry translated them: the source into
  // the read cache, the destination into the write cache's x5, x7 and w17,
  // its page stamped.
  const std::size_t setup = find_line(text, "ldur q0, [x21, #16]");
  EXPECT_LT(setup, at);
  EXPECT_EQ(text[setup + 1], "ldur q1, [x21, #32]");
  EXPECT_EQ(text[setup + 2], "cmp w17, #4064");
  const std::vector<std::string> seeds = {
      "ldr w9, [x21, #4]", "lsr w10, w9, #12",  "ldr x11, [x19, x10, lsl #3]", "and w16, w9, #0xfff",
      "add x15, x11, w9, uxtw", "cbz x11,", "ldr w9, [x21]", "lsr w11, w9, #20", "ldr x5, [x22, x11, lsl #3]",
      "and w17, w9, #0xfff", "cbz x5,", "ubfx x11, x9, #12, #8", "add x5, x5, x11, lsl #5", "ldr x12, [x5, #8]",
      "cbz x12,", "add x7, x12, w17, uxtw", "ldur x3, [x22, #-32]", "add x3, x3, #1", "stur x3, [x22, #-32]",
      "str x3, [x5, #16]", "cbz w4,"};
  const std::size_t entry = find_line(text, "lsr w10, w9, #12") - 1;
  ASSERT_LT(entry + seeds.size(), setup);
  for (std::size_t k = 0; k < seeds.size(); ++k) EXPECT_EQ(without_target(text[entry + k]), seeds[k]) << k;
  // Without the fusers the block is translated word by word.
  emit_context::Options off;
  off.fusers = false;
  EXPECT_EQ(count_of(body(with_loop(kLoop32, "bgt"), off), "[x7], #32"), 0u);
}

TEST(PipelinedCopies, TheReadCacheHoldsTheSourceAfterTheLoop) {
  // The tail after the loop reads through x15 at r1 + 4: the loop is its one
  // way in and left the cache, so the tail has no set-up and the way out
  // falls straight into the read.
  auto f = with_loop(kLoop32, "bgt");
  const std::uint32_t tail = f.blocks.back().start;
  f.blocks.back() = ir_builder::function(tail, {{tail, {"ldr r3, [r1, #4]", "add r0, r3, #1", "pop {pc}"}, {ret()}}})
                        .blocks[0];
  const auto text = body(f);
  const std::size_t exit = find_line(text, "stur q1, [x21, #32]");
  ASSERT_LT(exit, text.size());
  const std::size_t read = find_line(text, "cmp w16, #4088", exit);
  ASSERT_LT(read + 2, text.size());
  EXPECT_TRUE(text[read + 2].rfind("ldr w", 0) == 0 && text[read + 2].ends_with("[x15, #4]")) << text[read + 2];
  EXPECT_EQ(text[exit + 1], "mrs x24, NZCV");
  EXPECT_EQ(read, exit + 2);
}

TEST(PipelinedCopies, TheWriteCacheHoldsTheDestinationAfterTheLoop) {
  // Two stores around r0 after the loop go through x7, the write cache's
  // host register, with one window check on w17 and neither a page resolve
  // nor a stamp: the loop stamped the page it resolved.
  auto f = with_loop(kLoop32, "bgt");
  const std::uint32_t tail = f.blocks.back().start;
  f.blocks.back() =
      ir_builder::function(tail, {{tail, {"str r3, [r0, #4]", "str r12, [r0, #-8]", "pop {pc}"}, {ret()}}}).blocks[0];
  const auto text = body(f);
  const std::size_t exit = find_line(text, "stur q1, [x21, #32]");
  const std::size_t check = find_line(text, "sub w9, w17, #8", exit);
  const std::size_t last = find_line(text, "str w9, [x12]", check);
  ASSERT_LT(last, text.size());
  const std::vector<std::string> stores = {"sub w9, w17, #8",     "cmp w9, #4080",       "b.hi",
                                           "sub x12, x7, #8",     "ldr w9, [x21, #12]",  "str w9, [x12, #12]",
                                           "ldr w9, [x21, #48]",  "str w9, [x12]"};
  ASSERT_EQ(last + 1 - check, stores.size());
  for (std::size_t k = 0; k < stores.size(); ++k) EXPECT_EQ(without_target(text[check + k]), stores[k]) << k;
  EXPECT_EQ(emit_context::count_containing(text, exit, last, "x22"), 0u);
  EXPECT_EQ(emit_context::count_containing(text, exit, last, "w17, #8192"), 0u);
  // Both ways through the stubs, back into the loop and out of it, leave
  // neither page resolved: a crossing pass left w17 and x7 on the old page.
  // (The counter's pin comes back from the file behind them.)
  std::size_t markers = 0;
  for (std::size_t k = exit; k + 2 < text.size(); ++k)
    markers += text[k] == "mov w16, #8192" && text[k + 1] == "mov w17, #8192" && text[k + 2] == "ldr w25, [x21, #8]";
  EXPECT_EQ(markers, 2u);
  // Without a write cache the loop's w17 is its own and reads as missing after it.
  emit_context::Options off;
  off.write_cache = false;
  const auto plain = body(f, off);
  const std::size_t plain_exit = find_line(plain, "stur q1, [x21, #32]");
  ASSERT_LT(plain_exit + 1, plain.size());
  EXPECT_EQ(plain[plain_exit + 1], "mov w17, #8192");
}

TEST(PipelinedCopies, AJoinAfterTheLoopStoresThroughItsWriteCache) {
  // The block after the loop stores and branches around an add; the join
  // of both ways stores through x7 again: each block's exit passed the
  // cache on, and nothing between the loop and the join's store resolves.
  auto f = with_loop(kLoop32, "bgt");
  const std::uint32_t tail = f.blocks.back().start;
  ASSERT_EQ(tail, 0x1018u);
  f.blocks.pop_back();
  const auto rest = ir_builder::function(
      tail, {{tail, {"str r3, [r0, #4]", "cmp r12, #0", "beq @0x1024"},
              {br(tail + 12, true), fall(tail + 8)}},
             {tail + 8, {"add r3, r3, #1"}, {fall(tail + 12)}},
             {tail + 12, {"str r3, [r0, #8]", "pop {pc}"}, {ret()}}});
  f.blocks.insert(f.blocks.end(), rest.blocks.begin(), rest.blocks.end());
  const auto text = body(f);
  const std::size_t exit = find_line(text, "stur q1, [x21, #32]");
  const std::size_t first = find_line(text, "str w2, [x7, #4]", exit);
  const std::size_t joined = find_line(text, "str w2, [x7, #8]", first);
  ASSERT_LT(joined, text.size());
  EXPECT_EQ(emit_context::count_containing(text, exit, joined, "x22"), 0u);
  EXPECT_EQ(emit_context::count_containing(text, exit, joined, "cmp w17"), 2u);
}

TEST(PipelinedCopies, PathsThatLeaveHoldTheCounterFlagsInX24) {
  const auto text = body(with_loop(kLoop32, "bgt"));
  // SUBS r2, r2, #32 undone and compared again: before a later page resolve
  // and at the budget exit from the pin, before the loads' stub pass from the file.
  std::size_t from_pin = 0;
  for (std::size_t k = 0; k + 2 < text.size(); ++k)
    if (text[k] == "add w9, w25, #32" && text[k + 1] == "cmp w9, #32" && text[k + 2] == "mrs x24, NZCV") ++from_pin;
  EXPECT_EQ(from_pin, 2u);
  std::size_t from_file = 0;
  for (std::size_t k = 0; k + 3 < text.size(); ++k)
    from_file += text[k] == "ldr w9, [x21, #8]" && text[k + 1] == "add w9, w9, #32" && text[k + 2] == "cmp w9, #32" &&
                 text[k + 3] == "mrs x24, NZCV";
  EXPECT_EQ(from_file, 1u);
}

TEST(PipelinedCopies, SixteenBytesAndAnAddsCounterOnAnotherRegister) {
  const auto text = body(with_loop({"stmia r0!, {r3-r6}", "adds r2, r12, #16", "ldmiami r1!, {r3-r6}"}, "bmi"));
  EXPECT_EQ(count_of(text, "str q0, [x7], #16"), 1u);
  EXPECT_EQ(count_of(text, "ldr q0, [x15], #16"), 1u);
  EXPECT_EQ(count_of(text, "cmp w16, #4080"), 2u);  // the pass and the page resolve
  EXPECT_EQ(count_of(text, "q1"), 0u);
  // Rn is not overwritten: its value is compared directly, three times.
  EXPECT_EQ(count_of(text, "cmn w"), 3u);
}

TEST(PipelinedCopies, TheStubPassKeepsTheGuestOrder) {
  const auto text = body(with_loop(
      {"stmia r0!, {r3-r6}", "subs r2, r2, #32", "stmia r0!, {r7-r10}", "ldmiahi r1!, {r3-r6}", "ldmiahi r1!, {r7-r10}"},
      "bhi"));
  // The first store group, the counter on the file with its flags parked, the
  // second group, the exit test on the parked flags, then both load groups.
  const std::size_t first = find_line(text, "mov w2, #120");
  const std::size_t counter = find_line(text, "subs w9, w9, #32", first);
  const std::size_t second = find_line(text, "mov w2, #1920", counter);
  const std::size_t test = find_line(text, "msr NZCV, x24", second);
  const std::size_t loads = find_line(text, "mov w2, #120", test);
  ASSERT_LT(find_line(text, "mov w2, #1920", loads), text.size());
  EXPECT_LT(find_line(text, "mrs x24, NZCV", counter), second);
}

}  // namespace
}  // namespace arm32_to_a64::emitter
namespace arm32_to_a64::emitter {
namespace {
// r12 and s5 live through the loop in pins (w26, s8) that the function never
// writes: the file already holds them, so the stub passes store only the
// written pins (the counter's w25) before the data, and reload every pin after.
TEST(PipelinedCopies, TheStubPassesStoreOnlyWrittenPins) {
  auto f = with_loop(kLoop32, "bgt");
  const std::uint32_t tail = f.blocks.back().start;
  f.blocks.back() =
      function(tail, {{tail, {"add r3, r12, r12", "add r3, r3, r12", "vadd.f32 s3, s5, s5", "vadd.f32 s3, s3, s5",
                              "pop {pc}"},
                       {ret()}}})
          .blocks[0];
  const auto text = body(f);
  ASSERT_EQ(text[8], "ldr w26, [x21, #48]");  // the entry loads both read-only pins
  ASSERT_EQ(text[6], "ldr s8, [x23, #96]");
  EXPECT_EQ(count_of(text, "str w26, [x21, #48]"), 0u);
  EXPECT_EQ(count_of(text, "str s8, [x23, #96]"), 0u);
  // dst-slow and src-slow: the counter's pin, then the data.
  std::vector<std::size_t> flushes;
  for (std::size_t k = 0; k + 2 < text.size(); ++k)
    if (text[k] == "str w25, [x21, #8]" && text[k + 1] == "stur q0, [x21, #16]" && text[k + 2] == "stur q1, [x21, #32]")
      flushes.push_back(k);
  ASSERT_EQ(flushes.size(), 2u);
  // After the stubs (back into the loop, out of it, the fault: the few
  // lines behind src-slow) every pin comes back.
  std::size_t reloads = 0;
  for (std::size_t k = flushes[0]; k + 2 < std::min(text.size(), flushes[1] + 24); ++k)
    reloads += text[k] == "ldr w25, [x21, #8]" && text[k + 1] == "ldr w26, [x21, #48]" &&
               text[k + 2] == "ldr s8, [x23, #96]";
  EXPECT_EQ(reloads, 3u);
}
}  // namespace
}  // namespace arm32_to_a64::emitter

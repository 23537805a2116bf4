// Block copies: the chains the recogniser takes and the copy's shape as
// llvm-mc reads the body back. What the copies compute, inline and through
// the stubs (overlap, page crossing, faults), is checked by the block_copy
// corpus files three ways and against the forms-off plugin.
#include "arm32_to_a64/emitter/fusion/block_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

std::vector<std::string> pairs(int n, const std::string& list) {
  std::vector<std::string> t;
  for (int k = 0; k < n; ++k) {
    t.push_back("ldmia r1!, {" + list + "}");
    t.push_back("stmia r0!, {" + list + "}");
  }
  return t;
}

TEST(BlockCopy, RecognisedChains) {
  struct Case {
    std::vector<std::string> text;
    std::size_t pairs;
  };
  auto with = [](std::vector<std::string> t, const std::string& line) {
    t.push_back(line);
    return t;
  };
  const Case cases[] = {
      {pairs(1, "r2-r5"), 1},
      {pairs(9, "r2-r9"), 8},     // eight pairs at most
      {pairs(8, "r2-r10"), 7},    // nine registers: 63 words in seven pairs
      {pairs(3, "r2-r12, lr"), 3},
      {{"ldmia r1, {r2, r3}", "stmia r0, {r2, r3}", "ldmia r1, {r2, r3}", "stmia r0, {r2, r3}"}, 1},  // no writeback
      {{"ldmia r1, {r2, r3}", "stmia r1, {r2, r3}"}, 0},  // one base
      {{"ldmia r1!, {r2, r3}", "stmia r0!, {r2, r4}"}, 0},
      {{"ldmia r1!, {r2}", "stmia r0!, {r2}"}, 0},
      {{"ldmia r1!, {r0, r2}", "stmia r0!, {r0, r2}"}, 0},  // a base in the list
      {{"ldmia r1!, {r2, pc}", "stmia r0!, {r2, pc}"}, 0},
      {{"ldmda r1!, {r2, r3}", "stmia r0!, {r2, r3}"}, 0},
      {with(pairs(1, "r2, r3"), "ldmia r1!, {r4, r5}"), 1},
  };
  for (const Case& c : cases) {
    const auto insns = leaf_block(c.text).blocks[0].insns;
    const auto chain = find_block_copy_chain(insns, 0, insns.size() - 1);
    EXPECT_EQ(chain ? chain->pairs.size() : 0, c.pairs) << c.text[0] << " / " << c.text[1];
  }
  const auto insns = leaf_block(pairs(2, "r4-r7")).blocks[0].insns;
  const auto chain = find_block_copy_chain(insns, 0, insns.size());
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->total(), 32u);
  EXPECT_EQ(chain->source_advance(), 32u);
  EXPECT_EQ(chain->destination_advance(), 32u);
}

std::vector<std::string> body_text(const ir::IrFunction& f) { return emit_context::framed_text(f); }

std::size_t count_containing(const std::vector<std::string>& text, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

TEST(BlockCopy, HeldPairAndStreamedChain) {
  // 16 bytes: one Q register each way, no overlap test, the registers from the source.
  const auto held = body_text(leaf_block(pairs(1, "r2-r5")));
  EXPECT_EQ(count_containing(held, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_containing(held, "str q0, [x12]"), 1u);
  EXPECT_EQ(count_containing(held, "b.ls"), 0u);
  // 96 bytes stream behind the overlap test, then the last pair's registers.
  const auto streamed = body_text(leaf_block(pairs(3, "r2-r9")));
  EXPECT_EQ(count_containing(streamed, "ldp q0, q1, [x9"), 3u);
  EXPECT_EQ(count_containing(streamed, "stp q0, q1, [x12"), 3u);
  EXPECT_EQ(count_containing(streamed, "cmp w9, #0xbe") + count_containing(streamed, "cmp w9, #190"), 1u);
  EXPECT_EQ(count_containing(streamed, "b.ls"), 1u);
  // Both cold paths: one ldm and one stm call a pair.
  EXPECT_EQ(count_containing(streamed, "mov w14, w1"), 6u);
}

TEST(BlockCopy, OnlyLiveRegistersAreWrittenBack) {
  // r3-r6 start odd, no block for the register file. r5 is written again
  // before any read: r3 and r4 share one LDP and one STP, r6 goes alone,
  // all read back from the destination after the store.
  auto text = pairs(1, "r3-r6");
  text.insert(text.end(), {"mov r5, #0", "add r0, r3, r4", "add r0, r0, r6", "add r0, r0, r5"});
  const auto body = body_text(leaf_block(text));
  const std::size_t load = emit_context::index_of(body, "ldr q0, [x9]");
  ASSERT_LT(load, body.size());
  EXPECT_EQ(body[load + 1], "str q0, [x12]");
  EXPECT_EQ(body[load + 2], "ldp w10, w11, [x12]");
  EXPECT_EQ(body[load + 3], "stp w10, w11, [x21, #12]");
  EXPECT_EQ(body[load + 4], "ldr w10, [x12, #12]");
  EXPECT_EQ(body[load + 5], "str w10, [x21, #24]");
  EXPECT_EQ(count_containing(body, "w10, [x12, #8]") + count_containing(body, "w11, [x12, #8]"), 0u);
  // No register is live after a pair whose registers all die: memory to memory only.
  auto dead = pairs(1, "r4-r7");
  dead.insert(dead.end(), {"mov r4, #0", "mov r5, #0", "mov r6, #0", "mov r7, #0", "mov r0, r4"});
  auto none = body_text(leaf_block(dead));
  none.resize(std::find(none.begin(), none.end(), "ret") - none.begin());  // the body before its stubs
  EXPECT_EQ(count_containing(none, "ldr q0, [x9]"), 1u);
  EXPECT_EQ(count_containing(none, "w10, [x9"), 0u);
  EXPECT_EQ(count_containing(none, "ldp w10"), 0u);
}

TEST(BlockCopy, VfpPairsCopyMemoryToMemory) {
  // 32 bytes held in q0/q1; the eight S registers, an even run, go to the
  // file from q0/q1 as one block (s2 at 84 is reached through x11); the
  // runtime runs both words on the slow path.
  const auto body = body_text(leaf_block({"vldmia r1!, {s2-s9}", "vstmia r0!, {s2-s9}", "vmov.f32 s2, s4",
                                          "vadd.f32 s0, s5, s9", "vmov r0, s0"}));
  const auto copy = std::find(body.begin(), body.end(), "ldp q0, q1, [x9]");
  ASSERT_NE(copy, body.end());
  EXPECT_EQ(copy[1], "stp q0, q1, [x12]");
  EXPECT_EQ(copy[2], "add x11, x23, #84");
  EXPECT_EQ(copy[3], "stp q0, q1, [x11]");
  EXPECT_EQ(count_containing(body, "mov w1, #4096"), 1u);
  EXPECT_EQ(count_containing(body, "mov w1, #4100"), 1u);
  // Seven are no block: the live ones come back from the destination after
  // the stores, all but the dead s2.
  const auto odd = body_text(leaf_block({"vldmia r1!, {s2-s8}", "vstmia r0!, {s2-s8}", "vmov.f32 s2, s4",
                                         "vadd.f32 s0, s5, s8", "vmov r0, s0"}));
  const std::vector<std::string> words = {"ldr q0, [x9]",         "ldr x10, [x9, #16]",    "ldr w11, [x9, #24]",
                                          "str q0, [x12]",        "str x10, [x12, #16]",   "str w11, [x12, #24]",
                                          "ldp s0, s1, [x12, #4]", "stp s0, s1, [x23, #88]"};
  const std::size_t at = emit_context::index_of(odd, words[0]);
  ASSERT_LT(at + words.size(), odd.size());
  for (std::size_t k = 0; k < words.size(); ++k) EXPECT_EQ(odd[at + k], words[k]);
  EXPECT_EQ(count_containing(odd, ", [x12]"), 1u);  // s2's word is never read back
  // A VFP pair whose ranges differ is no copy: both words go their own way.
  const auto other = body_text(leaf_block({"vldmia r1!, {s2-s9}", "vstmia r0!, {s2-s8}", "vmov r0, s2"}));
  EXPECT_EQ(count_containing(other, "ldp q0, q1"), 0u);
}

// One VFP pair of up to 128 bytes is held in q0-q7 (x10 for a last 8
// bytes), the stores repeating the loads; the registers die after it.
TEST(BlockCopy, LongVfpPairHeldInTheFreeRegisters) {
  struct Case {
    std::string range;
    std::vector<std::string> loads;
  };
  const Case cases[] = {
      {"d0-d11", {"ldp q0, q1, [x9]", "ldp q2, q3, [x9, #32]", "ldp q4, q5, [x9, #64]"}},
      {"s0-s27", {"ldp q0, q1, [x9]", "ldp q2, q3, [x9, #32]", "ldp q4, q5, [x9, #64]", "ldr q6, [x9, #96]"}},
      {"s1-s30",
       {"ldp q0, q1, [x9]", "ldp q2, q3, [x9, #32]", "ldp q4, q5, [x9, #64]", "ldr q6, [x9, #96]",
        "ldr x10, [x9, #112]"}},
      {"d0-d15", {"ldp q0, q1, [x9]", "ldp q2, q3, [x9, #32]", "ldp q4, q5, [x9, #64]", "ldp q6, q7, [x9, #96]"}},
  };
  for (const Case& c : cases) {
    const auto body = body_text(leaf_block({"vldmia r1, {" + c.range + "}", "vstmia r0, {" + c.range + "}",
                                            "mov r0, #0"}));
    std::vector<std::string> words = c.loads;
    for (const std::string& l : c.loads) {
      std::string st = l;
      st.replace(0, 2, "st");
      st.replace(st.find("[x9"), 3, "[x12");
      words.push_back(st);
    }
    const std::size_t at = emit_context::index_of(body, words[0]);
    ASSERT_LT(at + words.size(), body.size()) << c.range;
    for (std::size_t k = 0; k < words.size(); ++k) EXPECT_EQ(body[at + k], words[k]) << c.range;
    EXPECT_EQ(count_containing(body, "b.ls"), 0u) << c.range;
  }
}

// With s15 pinned to v5 and s17 to v6 (a loop keeps seventeen S registers
// busy), v7 takes their place: 96 bytes are held in q0-q4 and q7, 112 stream.
TEST(BlockCopy, HeldCopySkipsPinnedVectorRegisters) {
  auto body_with = [](const std::string& range) {
    std::vector<std::string> loop;
    for (int i = 0; i <= 16; i += 2) loop.push_back("vadd.f32 s" + std::to_string(i) + ", s" + std::to_string(i) +
                                                    ", s" + std::to_string(i + 1));
    loop.insert(loop.end(), {"vadd.f32 s16, s16, s0", "vldmia r1, {" + range + "}", "vstmia r0, {" + range + "}",
                             "subs r2, r2, #1", "bne @0x1004"});
    return body_text(function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                       {0x1004, loop, {br(0x1004, true), fall(0x1004 + 4 * loop.size())}},
                                       {0x1004 + 4 * static_cast<std::uint32_t>(loop.size()), {"bx lr"}, {ret()}}}));
  };
  const auto held = body_with("s8-s31");
  const std::size_t at = emit_context::index_of(held, "ldp q0, q1, [x9]");
  ASSERT_LT(at + 6, held.size());
  const std::vector<std::string> words = {"ldp q0, q1, [x9]",       "ldp q2, q3, [x9, #32]", "ldp q4, q7, [x9, #64]",
                                          "stp q0, q1, [x12]",      "stp q2, q3, [x12, #32]", "stp q4, q7, [x12, #64]"};
  for (std::size_t k = 0; k < words.size(); ++k) EXPECT_EQ(held[at + k], words[k]);
  EXPECT_EQ(count_containing(held, "b.ls"), 0u);
  const auto streamed = body_with("s4-s31");
  EXPECT_EQ(count_containing(streamed, "b.ls"), 1u);
  EXPECT_EQ(count_containing(streamed, "ldr q0, [x9, #96]"), 1u);
  EXPECT_EQ(count_containing(streamed, "q7"), 0u);
}

// A held pair whose registers are an even run from an even register goes
// to the register file from the data it holds: STR Q where the block starts
// on 16 bytes, STUR Q for four words, else through x11.
TEST(BlockCopy, LiveBlockGoesToTheFileFromTheHeldData) {
  struct Case {
    std::string list;
    std::vector<std::string> words;  // from the last memory store on
  };
  const Case cases[] = {
      {"r2-r5", {"str q0, [x12]", "stur q0, [x21, #8]"}},
      {"r4-r7", {"str q0, [x12]", "str q0, [x21, #16]"}},
      {"r2-r7", {"str x10, [x12, #16]", "add x11, x21, #8", "str q0, [x11]", "str x10, [x11, #16]"}},
      {"r2-r11", {"str x10, [x12, #32]", "add x11, x21, #8", "stp q0, q1, [x11]", "str x10, [x11, #32]"}},
      {"r4-r12, lr", {"str x10, [x12, #32]", "ldp w10, w11, [x12]", "stp w10, w11, [x21, #16]"}},  // not one run
  };
  for (const Case& c : cases) {
    const auto body = body_text(leaf_block({"ldmia r1, {" + c.list + "}", "stmia r0, {" + c.list + "}"}));
    const std::size_t at = emit_context::index_of(body, c.words[0]);
    ASSERT_LT(at + c.words.size(), body.size()) << c.list;
    for (std::size_t k = 0; k < c.words.size(); ++k) EXPECT_EQ(body[at + k], c.words[k]) << c.list;
    EXPECT_EQ(count_containing(body, "b.ls"), 0u) << c.list;
  }
}

// A chain whose registers are live and one block: every pair but the last
// goes to memory only, the last pair's bytes to memory and to the file; a
// last 16 bytes of the memory-only part share an LDP with the last pair's
// first 16, and past an odd number of 8-byte halves its Q transfers are
// unscaled.
TEST(BlockCopy, StreamedChainPutsTheLastPairInTheFile) {
  struct Case {
    int pairs;
    std::string list;
    std::vector<std::string> words;  // from the first load on
  };
  const Case cases[] = {
      {2, "r2-r5", {"ldp q0, q1, [x9]", "stp q0, q1, [x12]", "stur q1, [x21, #8]", "add w"}},
      {2, "r4-r11", {"ldp q0, q1, [x9]", "stp q0, q1, [x12]", "ldp q0, q1, [x9, #32]", "stp q0, q1, [x12, #32]",
                     "stp q0, q1, [x21, #16]", "add w"}},
      {3, "r2-r7", {"ldp q0, q1, [x9]", "stp q0, q1, [x12]", "add x11, x21, #8", "ldp q0, q1, [x9, #32]",
                    "stp q0, q1, [x12, #32]", "str q1, [x11]", "ldr x10, [x9, #64]", "str x10, [x12, #64]",
                    "str x10, [x11, #16]", "add w"}},
      {2, "r2-r7", {"add x11, x21, #8", "ldr q0, [x9]", "str q0, [x12]", "ldr x10, [x9, #16]", "str x10, [x12, #16]",
                    "ldur q0, [x9, #24]", "stur q0, [x12, #24]", "str q0, [x11]", "ldr x10, [x9, #40]",
                    "str x10, [x12, #40]", "str x10, [x11, #16]", "add w"}},
      {2, "r2-r11", {"ldp q0, q1, [x9]", "stp q0, q1, [x12]", "add x11, x21, #8", "ldr x10, [x9, #32]",
                     "str x10, [x12, #32]", "ldur q0, [x9, #40]", "ldur q1, [x9, #56]", "stur q0, [x12, #40]",
                     "stur q1, [x12, #56]", "stp q0, q1, [x11]", "ldr x10, [x9, #72]", "str x10, [x12, #72]",
                     "str x10, [x11, #32]", "add w"}},
  };
  for (const Case& c : cases) {
    const auto body = body_text(leaf_block(pairs(c.pairs, c.list)));
    const std::size_t check = emit_context::index_of(body, "b.ls");
    const std::size_t at = emit_context::index_of(body, c.words[0], check);
    ASSERT_LT(at + c.words.size(), body.size()) << c.pairs << " x " << c.list;
    for (std::size_t k = 0; k < c.words.size(); ++k)
      EXPECT_EQ(body[at + k].substr(0, c.words[k].size()), c.words[k]) << c.pairs << " x " << c.list << " " << k;
  }
}

// A counted loop keeps its pointers from pass to pass: x15/w16 for the
// source, x5 (page record), x7 (host address) and w17 for the destination.
// Ways in from outside start unresolved; the back edge comes in behind that.
TEST(BlockCopy, CountedLoopCarriesItsPointers) {
  const auto f = function(0x1000, {{0x1000, {"push {r4-r7, lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                                   {0x1008, {"ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}", "subs r2, r2, #16", "bcs @0x1008"},
                                    {br(0x1008, true), fall(0x1018)}},
                                   {0x1018, {"pop {r4-r7, pc}"}, {ret()}}});
  const auto text = body_text(f);
  auto at = [&](const std::string& line, std::size_t from = 0) {
    return static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), line) -
                                    text.begin());
  };
  const std::size_t entry = at("mov w16, #8192");
  ASSERT_LT(entry, text.size());
  EXPECT_EQ(text[entry + 1], "mov w17, #8192");
  const std::size_t pass = at("cmp w16, #4080", entry);
  ASSERT_LT(pass, text.size());
  // One pair loads its pass before storing it: no overlap test.
  EXPECT_EQ(std::count_if(text.begin() + static_cast<std::ptrdiff_t>(entry), text.begin() + static_cast<std::ptrdiff_t>(pass),
                          [](const std::string& l) { return l.rfind("b.ls", 0) == 0; }),
            0);
  const std::vector<std::string> words = {
      "cmp w16, #4080", "b.hi", "cmp w17, #4080", "b.hi", "ldur x3, [x22, #-32]",
      // the bulk loop: room before the nearer page end, the counter, the budget
      "mov w9, #4080", "sub w10, w9, w16", "sub w9, w9, w17", "cmp w10, w9", "csel w9, w10, w9, lo",
      "lsr w9, w9, #4", "lsr w10, w25, #4", "cmp w9, w10", "csel w9, w9, w10, lo", "cmp w9, w4",
      "csel w9, w9, w4, lo", "cbz w9,", "mov w10, w9", "ldr q0, [x15], #16", "str q0, [x7], #16",
      "subs w10, w10, #1", "b.ne", "lsl w10, w9, #4", "add w16, w16, w10", "add w17, w17, w10",
      "add w13, w13, w10", "str w13, [x21, #4]", "add w14, w14, w10", "str w14, [x21]", "sub w25, w25, w10",
      "sub w4, w4, w9", "add x3, x3, x9, lsl #2",
      // the ordinary pass through the carried pointers, which move on with the bases
      "ldr q0, [x15]", "str q0, [x7]", "add w10, w13, #16", "str w10, [x21, #4]", "add w10, w14, #16",
      "str w10, [x21]", "add x15, x15, #16", "add w16, w16, #16", "add x7, x7, #16", "add w17, w17, #16",
      "add x3, x3, #4", "stur x3, [x22, #-32]", "str x3, [x5, #16]", "subs w25, w25, #16", "b.hs"};
  ASSERT_LE(pass + words.size(), text.size());
  for (std::size_t k = 0; k < words.size(); ++k)
    EXPECT_EQ(text[pass + k].substr(0, words[k].size()), words[k]) << k;
  // The back edge lands behind the markers, at the block's budget test.
  const std::size_t back = pass + words.size() - 1;
  const long offset = std::stol(text[back].substr(text[back].find('#') + 1));
  const auto target = static_cast<std::size_t>(static_cast<long>(back) + offset / 4);
  EXPECT_EQ(target, entry + 2);
  EXPECT_EQ(text[target].rfind("cbz w4,", 0), 0u);
  // The resolves out of line: the page table for the source, the region
  // table and page record for the destination.
  const std::vector<std::string> source = {"lsr w10, w13, #12", "and w16, w13, #0xfff", "ldr x11, [x19, x10, lsl #3]",
                                           "cmp w16, #4080", "ccmp x11, #0, #4, ls", "b.eq", "add x15, x11, w13, uxtw", "b"};
  const std::vector<std::string> destination = {
      "lsr w11, w14, #20", "ldr x5, [x22, x11, lsl #3]", "and w17, w14, #0xfff", "cmp w17, #4080",
      "ccmp x5, #0, #4, ls", "b.eq", "ubfx x11, x14, #12, #8", "add x5, x5, x11, lsl #5", "ldr x12, [x5, #8]",
      "cbz x12,", "add x7, x12, w17, uxtw", "b"};
  for (const auto* seq : {&source, &destination}) {
    const std::size_t from = at((*seq)[1], back) - 1;
    ASSERT_LE(from + seq->size(), text.size()) << seq->front();
    for (std::size_t k = 0; k < seq->size(); ++k) EXPECT_EQ(text[from + k].substr(0, (*seq)[k].size()), (*seq)[k]);
  }
}

// The lines of `words` in order (each a prefix of its line), the first
// at or after `from`, anything between them; the position after the last.
std::size_t expect_in_order(const std::vector<std::string>& text, const std::vector<std::string>& words,
                            std::size_t from = 0) {
  for (const std::string& w : words) {
    const std::size_t at = emit_context::index_of(text, w, from);
    EXPECT_LT(at, text.size()) << "missing after line " << from << ": " << w;
    if (at == text.size()) return at;
    from = at + 1;
  }
  return from;
}

// A writeback pair moves the read cache of its base with the base: the
// next read through the base and the next pair still hit, at +16.
TEST(BlockCopy, WritebackShiftsTheBaseCache) {
  const auto text = body_text(leaf_block({"ldr r8, [r1]", "ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}", "ldr r9, [r1]",
                                          "str r9, [r0]", "ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}",
                                          "add r0, r8, r9"}));
  const std::size_t probe = emit_context::index_of(text, "add x15, x11, w6, uxtw");
  ASSERT_LT(probe, text.size());
  expect_in_order(text, {"cmp w16, #4080", "b.hi", "ldr q0, [x15]", "str q0, [x12]", "add w6, w6, #16",
                         "cmp w16, #4076", "b.hi", "ldr w7, [x15, #16]", "cmp w16, #4064", "b.hi",
                         "add x9, x15, #16", "ldr q0, [x9]"},
                  probe);
  // Only the first read probes the page table on the way through.
  const std::size_t end = emit_context::index_of(text, "ret");
  EXPECT_EQ(emit_context::count_containing(text, 0, end, "ldr x11, [x19"), 1u);
  // After a call r1 lives in the register file: the copy stores its new
  // value there, and the read after it still hits, 16 bytes on.
  const auto f = function(0x1000, {{0x1000, {"push {r4-r9, lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                                   {0x1008,
                                    {"ldr r8, [r1]", "ldmia r1!, {r4-r7}", "stmia r0!, {r4-r7}", "ldr r9, [r1]",
                                     "add r0, r8, r9", "pop {r4-r9, pc}"},
                                    {ret()}}});
  const auto unpinned = body_text(f);
  const std::size_t first = emit_context::index_of(unpinned, "add x15, x11, w13, uxtw");
  ASSERT_LT(first, unpinned.size());
  const std::size_t hit = expect_in_order(unpinned, {"cmp w16, #4080", "b.hi", "ldr q0, [x15]", "str q0, [x12]",
                                                     "add w10, w13, #16", "str w10, [x21, #4]", "cmp w16, #4076",
                                                     "b.hi", "ldr w0, [x15, #16]"},
                                          first);
  EXPECT_EQ(emit_context::count_containing(unpinned, first, hit, "ldr x11, [x19"), 0u);
}

// A counted loop over a split copy runs its bulk loop with the SUBS between
// the loads and the stores, or right after the stores, as its counter; a
// SUBS by another amount leaves only the loop form's ordinary pass.
TEST(BlockCopy, CountedSplitLoopRunsTheBulkLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    bool bulk;
  };
  const std::vector<std::string> loads = {"ldmia r1!, {r4-r7}", "ldmia r1!, {r8-r11}"};
  const std::vector<std::string> stores = {"stmia r0!, {r4-r7}", "stmia r0!, {r8-r11}"};
  auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.push_back("bcs @0x1008");
    return out;
  };
  const Case cases[] = {
      {"subs between", joined({loads, {"subs r2, r2, #32"}, stores}), true},
      {"subs after", joined({loads, stores, {"subs r2, r2, #32"}}), true},
      {"subs by 16 after", joined({loads, stores, {"subs r2, r2, #16"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t after = 0x1008 + 4 * static_cast<std::uint32_t>(c.body.size());
    const auto f = function(0x1000, {{0x1000, {"push {r4-r11, lr}", "bl @0x2000"}, {call(0x2000), fall(0x1008)}},
                                     {0x1008, c.body, {br(0x1008, true), fall(after)}},
                                     {after, {"pop {r4-r11, pc}"}, {ret()}}});
    const auto text = body_text(f);
    const std::size_t pass = emit_context::index_of(text, "cmp w16, #4064");
    ASSERT_LT(pass, text.size());
    const std::string counter = c.bulk ? "#32" : "#16";
    if (c.bulk) {
      expect_in_order(text, {"cmp w17, #4064", "mov w9, #4064", "lsr w10, w25, #5", "cbz w9,",
                             "ldp q0, q1, [x15], #32", "stp q0, q1, [x7], #32", "subs w10, w10, #1", "b.ne",
                             "lsl w10, w9, #5", "sub w25, w25, w10", "sub w4, w4, w9", "add x3, x3, x9, lsl #3"},
                      pass);
    } else {
      EXPECT_EQ(count_containing(text, "[x15], #32"), 0u);
    }
    // The ordinary pass, then the guest's own SUBS.
    expect_in_order(text, {"ldp q0, q1, [x15]", "stp q0, q1, [x7]", "add x15, x15, #32", "subs w25, w25, " + counter,
                           "b.hs"},
                    pass);
  }
}

// With the fusers off a run's member is still copied as one (the walk
// offers no copy then), translated afresh on both sides.
TEST(BlockCopy, FusersOffLeaveOnlyTheRunsCopies) {
  const auto run = emit_context::framed_text(
      leaf_block({"ldr r8, [r1]", "cmp r8, #1", "ldmiane r1, {r2-r5}", "stmiane r0, {r2-r5}", "addne r6, r2, r5",
                  "ldr r7, [r1, #4]", "add r0, r6, r7"}),
      {.fusers = false});
  EXPECT_EQ(count_containing(run, "ldr q0, [x9]"), 1u);
}

// A pair without writeback leaves its translations to the rest of the
// block when a base is used again before it changes: the source probe goes
// to x15/w16, the destination resolve to w17 and the page record, with no
// seed planned at the pair.
TEST(BlockCopy, PairSeedsTheCachesForLaterAccesses) {
  const std::vector<std::string> copy = {"ldmia r1, {r2-r5}", "stmia r0, {r2-r5}"};
  auto text_with = [&](std::vector<std::string> later) {
    later.insert(later.begin(), copy.begin(), copy.end());
    later.push_back("mov r0, #0");
    auto text = body_text(leaf_block(later));
    text.resize(std::find(text.begin(), text.end(), "ret") - text.begin());  // the body before its stubs
    return text;
  };
  // The later load and both stores hit: one page-table probe and one
  // region lookup in the whole body.
  const auto both = text_with({"ldr r6, [r1, #16]", "str r6, [r0, #16]", "str r6, [r0, #20]"});
  expect_in_order(both, {"add x15, x11, w", "add x12, x12, w17, uxtw", "ldr q0, [x15]", "str q0, [x12]",
                         "cmp w16, #4076", "b.hi", "ldr w6, [x15, #16]", "cmp w17, #4072", "b.hi",
                         "add w9, w17, #16"});
  EXPECT_EQ(count_containing(both, "ldr x11, [x19"), 1u);
  EXPECT_EQ(count_containing(both, "[x22, x11, lsl #3]"), 1u);
  struct Case {
    std::vector<std::string> later;
    bool read, write;
  };
  const Case cases[] = {
      {{"add r1, r1, #4", "ldr r6, [r1]", "str r6, [r0, #16]", "str r6, [r0, #20]"}, false, true},  // source moved first
      {{"ldrne r6, [r1, #16]", "str r6, [r0, #16]"}, false, false},  // a conditional word ends the scan
      {{"ldr r6, [r2]", "str r6, [r3]", "str r6, [r3, #4]"}, false, false},  // other bases only
  };
  for (const Case& c : cases) {
    const auto text = text_with(c.later);
    EXPECT_EQ(count_containing(text, "ldr q0, [x15]"), c.read ? 1u : 0u) << c.later[0];
    EXPECT_EQ(count_containing(text, "ldr q0, [x9]"), c.read ? 0u : 1u) << c.later[0];
    const std::size_t load = emit_context::index_of(text, "ldr q0, [x");
    ASSERT_LT(load, text.size()) << c.later[0];
    EXPECT_EQ(text[load - 1], c.write ? "add x12, x12, w17, uxtw" : "add x12, x12, w10, uxtw") << c.later[0];
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

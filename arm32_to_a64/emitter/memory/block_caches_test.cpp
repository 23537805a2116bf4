// Where framed bodies keep a base register's translation, as llvm-mc reads the
// body back: a loop that reads one fixed base at two offsets probes the page
// table at its set-up entry only and reads through x15 inside, its back edge
// landing after the set-up. What the bodies compute is checked by the memcache
// corpus file and the program titles, with the caches on and off.
#include "arm32_to_a64/emitter/memory/block_caches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

// 0x1000: mov r2, #4 / 0x1004: ldr r3, [r1, #4]; ldr r4, [r1, #8];
// add r0, r3, r4; subs r2, r2, #1; bne 0x1004 / 0x1018: bx lr
ir::IrFunction fixed_base_loop() {
  ir::IrFunction f;
  f.name = f.symbol = "fixed_base";
  f.entry = 0x1000;
  f.blocks.push_back({{{0x1000, 0xE3A02004}}, {{0x1004, 0x1000, false, ir::EdgeKind::fallthrough}}, 0x1000, 0x1004});
  f.blocks.push_back({{{0x1004, 0xE5913004},
                       {0x1008, 0xE5914008},
                       {0x100C, 0xE0830004},
                       {0x1010, 0xE2522001},
                       {0x1014, 0x1AFFFFFA}},
                      {{0x1004, 0x1014, true, ir::EdgeKind::branch}, {0x1018, 0x1014, false, ir::EdgeKind::fallthrough}},
                      0x1004,
                      0x1018});
  f.blocks.push_back({{{0x1018, 0xE12FFF1E}}, {}, 0x1018, 0x101C});
  f.block_starts = {0x1004, 0x1018};
  return f;
}

std::vector<std::string> body_text(bool base_caches) {
  // Fusers off: the two loads would otherwise share one probe without the cache too.
  return emit_context::framed_text(fixed_base_loop(), {.base_caches = base_caches, .fusers = false});
}

std::size_t count_containing(std::span<const std::string> text, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
}

// The loop's words: from its budget test (where the back edge lands) to the back edge.
std::span<const std::string> loop_words(const std::vector<std::string>& text) {
  const auto back = std::find_if(text.begin(), text.end(), [](const std::string& s) { return s.rfind("b.ne #-", 0) == 0; });
  if (back == text.end()) return {};
  auto budget = std::find_if(std::make_reverse_iterator(back), text.rend(),
                             [](const std::string& s) { return s.rfind("cbz w4", 0) == 0; });
  if (budget == text.rend()) return {};
  return {&*std::prev(budget.base()), static_cast<std::size_t>(back - std::prev(budget.base())) + 1};
}

TEST(BlockCaches, LoopOverAFixedBaseProbesOnlyAtItsSetUpEntry) {
  const auto cached = body_text(true), plain = body_text(false);
  // Page-table entries are loaded as [table, page, lsl #3].
  const auto plain_loop = loop_words(plain), cached_loop = loop_words(cached);
  ASSERT_FALSE(plain_loop.empty());
  ASSERT_FALSE(cached_loop.empty());
  EXPECT_EQ(count_containing(plain_loop, "lsl #3]"), 2u);
  EXPECT_EQ(count_containing(plain, "[x15"), 0u);
  EXPECT_EQ(count_containing(cached_loop, "lsl #3]"), 0u);
  EXPECT_EQ(count_containing(cached_loop, "[x15]"), 1u);
  EXPECT_EQ(count_containing(cached_loop, "[x15, #4]"), 1u);
  EXPECT_LT(cached_loop.size() + 4, plain_loop.size());
}

// Twelve busier registers take the pins, so a set-up that translates r5
// loads it into w9 first.
std::vector<std::string> busy_rounds() {
  std::vector<std::string> words;
  const int hot[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12};
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 12; ++i) {
      const std::string r = std::to_string(hot[i]), next = std::to_string(hot[(i + 1) % 12]);
      words.push_back("eor r" + r + ", r" + r + ", r" + next);
    }
  return words;
}

// 0x1000: the eor rounds; mov r2, #4 / 0x1094: ldr r7, [r5, #12]; two eor
// rounds; add r0, r5, #36; ldr r6, [r5, #8]; subs r2, r2, #1; bne 0x1094 /
// 0x1128: bx lr. The loop seeds r5 at its header's set-up.
TEST(BlockCaches, AHeaderReadsAgainWhatItsSetUpLoaded) {
  auto entry = busy_rounds(), loop = busy_rounds();
  entry.push_back("mov r2, #4");
  loop.resize(24);
  loop.insert(loop.begin(), "ldr r7, [r5, #12]");
  for (const char* l : {"add r0, r5, #36", "ldr r6, [r5, #8]", "subs r2, r2, #1", "bne @0x1094"}) loop.push_back(l);
  using namespace ir_builder;
  const auto f = function(0x1000, {{0x1000, entry, {fall(0x1094)}},
                                   {0x1094, loop, {br(0x1094, true), fall(0x1128)}},
                                   {0x1128, {"bx lr"}, {ret()}}});
  const auto text = emit_context::framed_text(f, {.fusers = false});
  std::size_t use = 0;  // add r0, r5, #36
  while (use < text.size() && !(text[use].rfind("add ", 0) == 0 && text[use].ends_with(", #36"))) ++use;
  ASSERT_LT(use, text.size());
  std::size_t label = use;  // the set-up's page test, right before the block's label
  while (label > 0 && text[label].rfind("cbz x11", 0) != 0) --label;
  ASSERT_GT(label, 4u);
  EXPECT_EQ(emit_context::count_containing(text, 0, label, "ldr w9, [x21, #20]"), 1u);
  // The back edge lands past the set-up and brings other values in w9.
  EXPECT_EQ(emit_context::count_containing(text, label, use, "[x21, #20]"), 1u);
}

// 0x1000: the eor rounds; ldr r2, [r5]; ldr r3, [r5, #8]; cmp r0, r1; beq
// 0x10a8 / 0x10a0: ldr r4, [r5]; ldr r6, [r5, #8] / 0x10a8: add r0, r5, #36;
// ldr r7, [r5, #12]; bx lr. Both ways into the join leave r5 translated at
// anchor 0; a third variant's middle block moves r5, so one way in leaves
// another cache, and a fourth's calls out, leaving none.
ir::IrFunction join_after_cached_reads(const char* middle_last) {
  auto entry = busy_rounds();
  for (const char* l : {"ldr r2, [r5]", "ldr r3, [r5, #8]", "cmp r0, r1", "beq @0x10a8"}) entry.push_back(l);
  using namespace ir_builder;
  return function(0x1000, {{0x1000, entry, {br(0x10a8, true), fall(0x10a0)}},
                           {0x10a0, {"ldr r4, [r5]", middle_last}, {fall(0x10a8)}},
                           {0x10a8, {"add r0, r5, #36", "ldr r7, [r5, #12]", "bx lr"}, {ret()}}});
}

// The join's words: from its first word to the return value.
std::span<const std::string> join_words(const std::vector<std::string>& text) {
  const std::size_t use = emit_context::index_of(text, "add w8, w");
  const std::size_t ret = emit_context::index_of(text, "mov x0, xzr", use);
  if (use >= text.size() || ret >= text.size()) return {};
  return {text.data() + use, ret - use};
}

TEST(BlockCaches, AJoinAssumesTheCacheEveryWayInLeft) {
  struct Row {
    const char* middle_last;
    std::size_t probes;  // page-table loads on the main path
    bool join_hits;      // the join reads through x15 without probing
  } rows[] = {
      {"ldr r6, [r5, #8]", 1, true},    // both ways in left r5 at anchor 0
      {"ldr r6, [r5, #8]!", 2, false},  // the middle moved r5: its cache differs
      {"mov r5, r0", 2, false},         // the middle left no cache
  };
  for (const Row& row : rows) {
    const auto text = emit_context::framed_text(join_after_cached_reads(row.middle_last), {.fusers = false});
    const auto join = join_words(text);
    ASSERT_FALSE(join.empty()) << row.middle_last;
    const std::size_t end = static_cast<std::size_t>(join.data() - text.data()) + join.size();
    EXPECT_EQ(emit_context::count_containing(text, 0, end, "lsl #3]"), row.probes) << row.middle_last;
    EXPECT_EQ(count_containing(join, "lsl #3]"), row.join_hits ? 0u : 1u) << row.middle_last;
    EXPECT_EQ(count_containing(join, "[x15, #12]"), row.join_hits ? 1u : 0u) << row.middle_last;
  }
}

// 0x1000: ldr r3, [r1]; mov r2, #4 / 0x1008: ldr r4, [r1, #4]; ldr r5, [r1];
// add r0, r4, r5; subs r2, r2, #1; bne 0x1008 / 0x101c: bx lr. The loop reads
// r1 at the anchor its one way in left, so the plan carries that cache in.
ir::IrFunction carried_base_loop() {
  using namespace ir_builder;
  return function(0x1000, {{0x1000, {"ldr r3, [r1]", "mov r2, #4"}, {fall(0x1008)}},
                           {0x1008, {"ldr r4, [r1, #4]", "ldr r5, [r1]", "add r0, r4, r5", "subs r2, r2, #1",
                                     "bne @0x1008"},
                            {br(0x1008, true), fall(0x101c)}},
                           {0x101c, {"bx lr"}, {ret()}}});
}

// The way in keeps the translation its own load made, and the loop has no
// set-up of its own: one page-table probe up to the back edge, and the loop
// reads through x15. Outcomes: read_loop_bases.s.
TEST(BlockCaches, ALoopCarriesInTheCacheItsWayInLeft) {
  const auto text = emit_context::framed_text(carried_base_loop(), {.fusers = false});
  const auto loop = loop_words(text);
  ASSERT_FALSE(loop.empty());
  const std::size_t back = static_cast<std::size_t>(&loop.back() - text.data()) + 1;
  EXPECT_EQ(emit_context::count_containing(text, 0, back, "lsl #3]"), 1u);
  EXPECT_EQ(count_containing(loop, "lsl #3]"), 0u);
  EXPECT_EQ(count_containing(loop, "[x15]"), 1u);
  EXPECT_EQ(count_containing(loop, "[x15, #4]"), 1u);
}

// A loop of three blocks whose header seeds r1 at its set-up: the blocks
// after the header assume the cache without set-up code of their own, so the
// loop probes the page table once, at the header's set-up. 0x1000: mov r2, #4
// / 0x1004: ldr r3, [r1, #4]; cmp r3, #0; beq 0x1014 / 0x1010: ldr r4, [r1,
// #8] / 0x1014: subs r2, r2, #1; bne 0x1004 / 0x101c: bx lr.
TEST(BlockCaches, LoopMembersAfterTheHeaderHaveNoSetUp) {
  using namespace ir_builder;
  const auto f = function(0x1000, {{0x1000, {"mov r2, #4"}, {fall(0x1004)}},
                                   {0x1004, {"ldr r3, [r1, #4]", "cmp r3, #0", "beq @0x1014"},
                                    {br(0x1014, true), fall(0x1010)}},
                                   {0x1010, {"ldr r4, [r1, #8]"}, {fall(0x1014)}},
                                   {0x1014, {"subs r2, r2, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x101c)}},
                                   {0x101c, {"bx lr"}, {ret()}}});
  const auto text = emit_context::framed_text(f, {.fusers = false});
  const std::size_t back = emit_context::index_of(text, "b.ne #-");
  ASSERT_LT(back, text.size());
  EXPECT_EQ(emit_context::count_containing(text, 0, back, "lsl #3]"), 1u);
  // Anchored at the header's own load, r1 + 4.
  EXPECT_EQ(emit_context::count_containing(text, 0, back, "[x15]"), 1u);
  EXPECT_EQ(emit_context::count_containing(text, 0, back, "[x15, #4]"), 1u);
}

// 0x1000: str r2, [r1]; str r6, [r1, #12]; tst r0, #1; beq 0x1018 / 0x1010:
// str r3, [r1, #4]; middle_last / 0x1018: str r4, [r1, #8]; bx lr.
ir::IrFunction join_after_cached_stores(const char* middle_last) {
  using namespace ir_builder;
  return function(0x1000, {{0x1000, {"str r2, [r1]", "str r6, [r1, #12]", "tst r0, #1", "beq @0x1018"},
                            {br(0x1018, true), fall(0x1010)}},
                           {0x1010, {"str r3, [r1, #4]", middle_last}, {fall(0x1018)}},
                           {0x1018, {"str r4, [r1, #8]", "bx lr"}, {ret()}}});
}

// The write cache's page record and offset flow into a join as the read
// cache's do: the join stores through x15 with no probe of its own, and
// without stamping the page again when every way in stamped it.
TEST(BlockCaches, AJoinAssumesTheWriteCacheEveryWayInLeft) {
  struct Row {
    const char* middle_last;
    std::size_t probes;  // page-map loads on the main path
  } rows[] = {
      {"add r5, r5, #1", 1},    // both ways in left r1 at anchor 0, stamped
      {"add r1, r1, #16", 2},   // the middle moved r1: its cache differs
      {"mov r1, r5", 2},        // the middle left no cache
  };
  for (const Row& row : rows) {
    const auto text = emit_context::framed_text(join_after_cached_stores(row.middle_last), {.fusers = false});
    const std::size_t end = emit_context::index_of(text, "mov x0, xzr");
    ASSERT_LT(end, text.size()) << row.middle_last;
    EXPECT_EQ(emit_context::count_containing(text, 0, end, "lsl #3]"), row.probes) << row.middle_last;
    EXPECT_EQ(emit_context::count_containing(text, 0, end, "[x15, #8]"), row.probes == 1 ? 1u : 0u)
        << row.middle_last;
    // The entry's first store stamps the page; a join that probes stamps again.
    EXPECT_EQ(emit_context::count_containing(text, 0, end, "str x3, [x"), row.probes) << row.middle_last;
  }
}

// The write cache's host pointer: x15 when only the write plan keeps a
// cache, the scratch beside x5 when a read cache may take x15.
TEST(BlockCaches, WriteCacheHostPointerInX15UnlessAReadCacheMayTakeIt) {
  const auto text = [](const std::vector<std::string>& lines) {
    ir::IrFunction f;
    f.name = f.symbol = "stores";
    f.entry = 0x1000;
    f.blocks.push_back(emit_context::block_of(0x1000, arm_mc::assemble(lines), {}));
    return emit_context::framed_text(f, {.fusers = false});
  };
  const auto stores = text({"str r2, [r1]", "str r3, [r1, #4]", "bx lr"});
  EXPECT_EQ(count_containing(stores, "add x15, x12, w17, uxtw"), 1u);
  EXPECT_EQ(count_containing(stores, "str w2, [x15, #4]"), 1u);
  const auto both = text({"ldr r4, [r0]", "ldr r5, [r0, #4]", "str r2, [r1]", "str r3, [r1, #4]", "bx lr"});
  EXPECT_EQ(count_containing(both, "add x15, x12, w17, uxtw"), 0u);
  EXPECT_EQ(count_containing(both, ", x12, w17, uxtw"), 1u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

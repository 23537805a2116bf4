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

}  // namespace
}  // namespace arm32_to_a64::emitter

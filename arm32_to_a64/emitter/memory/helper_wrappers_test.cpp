// Helper wrappers, read back by llvm-mc: the cold paths of a body whose pins
// live in caller-saved hosts call one wrapper per stub, which stores and
// reloads the pins around the stub; a body whose flush and reload fit in two
// words keeps them at each call site and calls the stub directly.
#include "arm32_to_a64/emitter/memory/helper_wrappers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::block_of;
using Text = std::vector<std::string>;

constexpr const char* kPush = "stp x29, x30, [sp, #-16]!";
constexpr const char* kPop = "ldp x29, x30, [sp], #16";

// The line a "bl #offset" at line i goes to.
std::optional<std::size_t> bl_target(const Text& t, std::size_t i) {
  if (t[i].rfind("bl #", 0) != 0) return std::nullopt;
  return i + static_cast<std::size_t>(std::stol(t[i].substr(4)) / 4);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Wrappers by their first line: push, three calls (flush, stub, reload), pop, ret.
std::vector<std::size_t> wrappers(const Text& t) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 5 < t.size(); ++i)
    if (t[i] == kPush && bl_target(t, i + 1) && bl_target(t, i + 2) && bl_target(t, i + 3) && t[i + 4] == kPop &&
        t[i + 5] == "ret")
      out.push_back(i);
  return out;
}

// The lines of a register stub from `at` up to its RET.
Text routine(const Text& t, std::size_t at) {
  Text out;
  for (std::size_t i = at; i < t.size() && t[i] != "ret"; ++i) out.push_back(t[i]);
  return out;
}

// 0x1000: ldr r2, [r0], #4; ldr r3, [r1], #4; add r2, r2, r3; str r2, [r12], #4;
//         subs r4, r4, #1; bne 0x1000 / 0x1018: bx lr
ir::IrFunction summing_loop() {
  ir::IrFunction f;
  f.name = f.symbol = "sum";
  f.entry = 0x1000;
  f.blocks.push_back(block_of(0x1000, {0xE4902004, 0xE4913004, 0xE0822003, 0xE48C2004, 0xE2544001, 0x1AFFFFF9},
                              {{0x1000, 0x1014, true, ir::EdgeKind::branch},
                               {0x1018, 0x1014, false, ir::EdgeKind::fallthrough}}));
  f.blocks.push_back(block_of(0x1018, {0xE12FFF1E}, {}));
  return f;
}

// 0x1000: ldr r1, [r0]; subs r1, r1, #1; str r1, [r0]; bne 0x1000 / 0x1010: bx lr
ir::IrFunction counting_loop() {
  ir::IrFunction f;
  f.name = f.symbol = "count";
  f.entry = 0x1000;
  f.blocks.push_back(block_of(0x1000, {0xE5901000, 0xE2511001, 0xE5801000, 0x1AFFFFFB},
                              {{0x1000, 0x100C, true, ir::EdgeKind::branch},
                               {0x1010, 0x100C, false, ir::EdgeKind::fallthrough}}));
  f.blocks.push_back(block_of(0x1010, {0xE12FFF1E}, {}));
  return f;
}

TEST(HelperWrappers, CallSitesOfOneStubShareAWrapperAroundTheRegisterStubs) {
  const Text t = emit_context::framed_text(summing_loop());
  const std::vector<std::size_t> w = wrappers(t);
  ASSERT_EQ(w.size(), 2u);  // the read stub (two loads) and the write stub
  std::map<std::size_t, std::size_t> sites;  // wrapper -> call sites
  for (std::size_t i = 1; i < t.size(); ++i) {
    const auto to = bl_target(t, i);
    if (!to || (*to != w[0] && *to != w[1])) continue;
    // Each site is the argument and the call, in the cold code's own frame record.
    EXPECT_TRUE(starts_with(t[i - 2], "mov w3, #")) << i;
    EXPECT_EQ(t[i - 1], kPush);
    ++sites[*to];
  }
  EXPECT_EQ(sites[w[0]] + sites[w[1]], 3u);
  EXPECT_EQ(std::max(sites[w[0]], sites[w[1]]), 2u);
  // Both wrappers flush and reload through the same register stubs: stores of
  // the pins to the state block, then the loads of the same words.
  for (std::size_t at : {w[0], w[1]}) {
    EXPECT_EQ(bl_target(t, at + 1), bl_target(t, w[0] + 1));
    EXPECT_EQ(bl_target(t, at + 3), bl_target(t, w[0] + 3));
  }
  Text flush = routine(t, *bl_target(t, w[0] + 1)), reload = routine(t, *bl_target(t, w[0] + 3));
  ASSERT_GE(flush.size(), 2u);
  ASSERT_EQ(flush.size(), reload.size());
  for (std::size_t i = 0; i < flush.size(); ++i) {
    EXPECT_TRUE(starts_with(flush[i], "st")) << flush[i];
    EXPECT_EQ(reload[i], "ld" + flush[i].substr(2));
  }
  // No call site stores or reloads the pins itself: the stores of the flush
  // stub appear there and in the function's exit only.
  for (const std::string& line : flush) EXPECT_EQ(emit_context::count_lines(t, line), 2u) << line;
}

TEST(HelperWrappers, ShortListsStayAtTheCallSites) {
  const Text t = emit_context::framed_text(counting_loop());
  EXPECT_TRUE(wrappers(t).empty());
  // The load's and the store's slow paths store the written pin, call their
  // stubs directly and load the pins again.
  std::size_t direct = 0;
  for (std::size_t i = 3; i + 2 < t.size(); ++i)
    if (bl_target(t, i) && t[i - 1] == kPush && starts_with(t[i - 2], "mov w3, #") &&
        starts_with(t[i - 3], "str w") && t[i + 1] == kPop && starts_with(t[i + 2], "ld"))
      ++direct;
  EXPECT_EQ(direct, 2u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

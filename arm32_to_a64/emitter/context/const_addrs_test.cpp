// Constant addresses of assembled blocks: the values the scan follows into a
// base register, what forgets them, and which accesses are recorded.
#include "arm32_to_a64/emitter/context/const_addrs.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

constexpr std::uint32_t kStart = 0x1000;

std::map<std::uint32_t, std::uint32_t> scan(const std::vector<std::string>& text,
                                            const shard::CodeImageView* image = nullptr,
                                            const std::string& target = arm_mc::kArmv6k) {
  const auto f = function(kStart, {{kStart, text, {ret()}}}, false, target);
  const auto found = scan_block_const_addrs(f.blocks[0].insns, image);
  return {found.begin(), found.end()};
}

TEST(ConstAddrs, FollowsConstantsIntoBases) {
  struct Row {
    std::vector<std::string> text;
    std::map<std::uint32_t, std::uint32_t> expected;
  } rows[] = {
      // MOV immediate, then an ADD on the known base, each load recorded at its offset.
      {{"mov r0, #0x20000", "ldr r1, [r0, #8]", "add r2, r0, #0x100", "strb r1, [r2, #-1]"},
       {{0x1004, 0x20008}, {0x100C, 0x200FF}}},
      {{"mvn r3, #0", "ldrh r1, [r3, #-3]"}, {{0x1004, 0xFFFFFFFC}}},
      {{"mov r4, #0x8000", "mov r5, r4", "sub r5, r5, #4", "vldr s0, [r5, #8]", "strd r2, r3, [r5, #4]"},
       {{0x100C, 0x8004}, {0x1010, 0x8000}}},
      // A register move from the pc reads the instruction address + 8.
      {{"mov r1, pc", "ldr r0, [r1]"}, {{0x1004, 0x1008}}},
      {{"add r1, pc, #16", "str r0, [r1, #4]"}, {{0x1004, 0x101C}}},
      // Writes the scan cannot follow, write-back forms and register offsets record nothing.
      {{"mov r0, #0x20000", "ldr r0, [r0, #4]", "ldr r1, [r0]"}, {{0x1004, 0x20004}}},
      {{"mov r0, #0x20000", "ldr r1, [r0, #4]!", "ldr r2, [r0]"}, {}},
      {{"mov r0, #0x20000", "ldr r1, [r0, r2]"}, {}},
      {{"mov r0, #0x20000", "orr r0, r0, #1", "ldr r1, [r0]"}, {}},
      // A conditional write forgets, a conditional access is not recorded, a call forgets everything.
      {{"mov r0, #0x20000", "moveq r0, #0x30000", "ldr r1, [r0]"}, {}},
      {{"mov r0, #0x20000", "ldrne r1, [r0]", "ldr r2, [r0]"}, {{0x1008, 0x20000}}},
      {{"mov r0, #0x20000", "bl #0", "ldr r1, [r0]"}, {}},
      {{"mov r0, #0x20000", "svc #0", "ldr r1, [r0]"}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(scan(r.text), r.expected) << r.text[0] << " ; " << r.text[1];
}

TEST(ConstAddrs, MovwAndMovtBuildAnAddress) {
  EXPECT_EQ(scan({"movw r2, #0x5678", "movt r2, #0x12", "ldr r0, [r2, #4]"}, nullptr, arm_mc::kArmv7),
            (std::map<std::uint32_t, std::uint32_t>{{0x1008, 0x12567C}}));
  // MOVT over an unknown register knows only half of it.
  EXPECT_EQ(scan({"movt r2, #0x12", "ldr r0, [r2]"}, nullptr, arm_mc::kArmv7),
            (std::map<std::uint32_t, std::uint32_t>{}));
}

TEST(ConstAddrs, LiteralLoadsOfTheImage) {
  // The literals sit behind the code: a word at 0x1010, a halfword 0x8001 at
  // 0x1014 (sign-extended by LDRSH) and a doubleword at 0x1018.
  const std::vector<std::string> text = {"ldr r0, [pc, #8]", "ldr r1, [r0, #4]", "ldrsh r2, [pc, #4]",
                                         "ldr r3, [r2]"};
  std::vector<std::uint8_t> image(0x20);
  const std::uint32_t word = 0x00300000, half = 0x8001;
  std::memcpy(&image[0x10], &word, 4);
  std::memcpy(&image[0x14], &half, 2);
  const shard::CodeImageView view({}, image, kStart);
  EXPECT_EQ(scan(text, &view), (std::map<std::uint32_t, std::uint32_t>{{0x1004, 0x300004}, {0x100C, 0xFFFF8001}}));
  // Without the image the loaded values are unknown.
  EXPECT_EQ(scan(text), (std::map<std::uint32_t, std::uint32_t>{}));
  // A literal inside an excluded range is refused.
  const shard::CodeImageView excluded({{0x1010, 4}}, image, kStart);
  EXPECT_EQ(scan(text, &excluded), (std::map<std::uint32_t, std::uint32_t>{{0x100C, 0xFFFF8001}}));
  // LDRD from the pc fills both registers.
  std::vector<std::uint8_t> pair(0x20);
  const std::uint64_t dword = 0x0050000000400000ull;
  std::memcpy(&pair[0x10], &dword, 8);
  const shard::CodeImageView pair_view({}, pair, kStart);
  EXPECT_EQ(scan({"ldrd r4, r5, [pc, #8]", "ldr r0, [r4]", "str r0, [r5, #8]"}, &pair_view),
            (std::map<std::uint32_t, std::uint32_t>{{0x1004, 0x400000}, {0x1008, 0x500008}}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

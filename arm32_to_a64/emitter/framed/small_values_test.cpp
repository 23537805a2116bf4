// The small-value dataflow on hand-made functions: a constant shift amount
// reaches the blocks only its definition leads to, an outside entry knows
// nothing, and a loss inside a long loop reaches every block of the loop
// however many passes that takes.
#include "arm32_to_a64/emitter/framed/small_values.hpp"

#include <gtest/gtest.h>

#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kMovR3Five = 0xE3A03005;   // MOV r3, #5
constexpr std::uint32_t kMovR1One = 0xE3A01001;    // MOV r1, #1
constexpr std::uint32_t kAddR1R1R2 = 0xE0811002;   // ADD r1, r1, r2
constexpr std::uint32_t kMovR0R0 = 0xE1A00000;     // MOV r0, r0
constexpr std::uint32_t kLslR0R0R3 = 0xE1A00310;   // LSL r0, r0, r3
constexpr std::uint32_t kBxLr = 0xE12FFF1E;

ir::IrBlock block(std::uint32_t start, std::uint32_t word, std::vector<ir::IrEdge> edges) {
  return {{{start, word}}, std::move(edges), start, start + 4};
}
ir::IrEdge branch_to(std::uint32_t t) { return {t, 0, false, ir::EdgeKind::branch}; }

std::unordered_map<std::uint32_t, std::uint16_t> masks(const ir::IrFunction& f) {
  emit_context::Program program({f}, false);
  emit_context::Emission e(program);
  return small_value_regs_at_entry(program.functions[0], e.config);
}

TEST(SmallValues, ConstantAmountReachesOnlyTheBlocksItsDefinitionLeadsTo) {
  struct Case {
    const char* name;
    bool later_is_resumed;
    std::uint16_t later_mask;
  } cases[] = {
      {"reached only from the entry block", false, 1u << 3},
      {"also a resume point", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IrFunction f;
    f.name = f.symbol = "f";
    f.entry = 0x1000;
    f.blocks = {block(0x1000, kMovR3Five, {branch_to(0x1010)}), block(0x1010, kLslR0R0R3, {branch_to(0x1020)}),
                block(0x1020, kBxLr, {})};
    if (c.later_is_resumed) f.resume_points = {0x1010};
    const auto m = masks(f);
    EXPECT_EQ(m.at(0x1000), 0u);
    EXPECT_EQ(m.at(0x1010), c.later_mask);
    EXPECT_EQ(m.at(0x1020), c.later_mask);  // LSL writes r0 only
  }
}

// A loop of 24 blocks in descending order: the loss of r1 in the lowest block
// moves one block per pass in block order, far past any small pass bound.
TEST(SmallValues, LossAtTheEndOfALongLoopReachesEveryBlock) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed loop" : "open chain");
    ir::IrFunction f;
    f.name = f.symbol = "f";
    constexpr int kBlocks = 24;
    auto at = [](int k) { return 0x1000u + 0x10u * static_cast<std::uint32_t>(k); };
    f.entry = at(kBlocks);
    f.blocks.push_back(block(at(0), kAddR1R1R2, closed ? std::vector{branch_to(at(kBlocks - 1))}
                                                       : std::vector<ir::IrEdge>{}));
    for (int k = 1; k < kBlocks; ++k) f.blocks.push_back(block(at(k), kMovR0R0, {branch_to(at(k - 1))}));
    f.blocks.push_back(block(at(kBlocks), kMovR1One, {branch_to(at(kBlocks - 1))}));
    const auto m = masks(f);
    for (int k = 0; k < kBlocks; ++k) EXPECT_EQ((m.at(at(k)) >> 1) & 1, closed ? 0 : 1) << "block " << k;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Which blocks take w8 as the checked FPSCR mode cache: the loop analysis and
// the forward facts over emission order, and the words a loop may hold.
#include "arm32_to_a64/emitter/vfp/fpscr_blocks.hpp"

#include <gtest/gtest.h>

#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

using emit_context::block_of;
using ir::EdgeKind;

constexpr std::uint32_t kVadd = 0xEE300A20;  // vadd.f32 s0, s0, s1
constexpr std::uint32_t kVmul = 0xEE211A21;  // vmul.f32 s2, s2, s3
constexpr std::uint32_t kBx = 0xE12FFF1E;    // bx lr

ir::IrEdge edge(EdgeKind kind, std::uint32_t target) { return {target, 0, false, kind}; }

// 0x1000 A: vadd; b 0x1008 / 0x1008 H: <header word>; beq 0x1014 /
// 0x1010 M: b 0x1008 / 0x1014 X: bx lr. `exit_kind` is the kind of H's edge to X.
ir::IrFunction loop_function(std::uint32_t header_word, EdgeKind exit_kind = EdgeKind::branch) {
  ir::IrFunction f;
  f.name = f.symbol = "fp_loop";
  f.entry = 0x1000;
  f.blocks.push_back(block_of(0x1000, {kVadd, 0xEAFFFFFF}, {edge(EdgeKind::branch, 0x1008)}));
  f.blocks.push_back(block_of(0x1008, {header_word, 0x0A000000},
                              {edge(exit_kind, 0x1014), edge(EdgeKind::fallthrough, 0x1010)}));
  f.blocks.push_back(block_of(0x1010, {0xEAFFFFFC}, {edge(EdgeKind::branch, 0x1008)}));
  f.blocks.push_back(block_of(0x1014, {kBx}, {}));
  return f;
}

struct LoopRun {
  emit_context::Program program;
  emit_context::Emission emission{program};
  FnEmitter e;
  explicit LoopRun(ir::IrFunction f, bool pinned = false)
      : program({std::move(f)}, false), e(emission.context(program.functions[0])) {
    e.vfp_state.fpscr_cache_on = true;
    e.vfp_state.fpscr_cache_pinned = pinned;
    e.vfp_state.fpscr_cache_slot = 24;
  }
  const ir::IrBlock& block(std::uint32_t start) const {
    for (const auto& b : program.functions[0].blocks)
      if (b.start == start) return b;
    return program.functions[0].blocks.at(0);
  }
};

TEST(FpscrBlockFacts, LoopHeaderReloadsOnlyWhenAnOutsideEntryLostTheCache) {
  for (const bool entry_kept : {true, false}) {
    SCOPED_TRACE(entry_kept);
    LoopRun r(loop_function(kVmul));
    ASSERT_TRUE(r.e.loop_carry_headers.count(0x1008));
    FpscrBlockFacts facts(r.e);
    ASSERT_TRUE(facts.ran());
    EXPECT_TRUE(facts.is_loop_header(0x1008));
    EXPECT_TRUE(facts.enter(0x1000).checked);  // the prologue loaded w8
    facts.leave(r.block(0x1000), entry_kept);
    const FpscrBlockEntry h = facts.enter(0x1008);
    EXPECT_TRUE(h.checked);
    EXPECT_EQ(h.reload, !entry_kept);
    // Forward branches take the label above the reload.
    ASSERT_TRUE(h.outside.has_value());
    EXPECT_EQ(r.e.forward_alt_labels.at(0x1008).index, h.outside->index);
    facts.leave(r.block(0x1008), true);
    const FpscrBlockEntry m = facts.enter(0x1010);
    EXPECT_TRUE(m.checked);
    EXPECT_FALSE(m.reload || m.outside);
    facts.leave(r.block(0x1010), true);
    EXPECT_TRUE(facts.enter(0x1014).checked);  // its one predecessor left by a branch with the fact
  }
}

TEST(FpscrBlockFacts, LoopsThatMayLoseW8AndOtherEntriesStartUnchecked) {
  struct Case {
    const char* name;
    std::uint32_t header_word;
    bool header;
  } cases[] = {
      {"a VFP loop", kVmul, true},
      {"no VFP operation in the loop", 0xE2811001, false},  // add r1, r1, #1
      {"an SVC in the loop", 0xEF000000, false},
      {"a pc write in the loop", 0xE1A0F000, false},  // mov pc, r0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun r(loop_function(c.header_word));
    FpscrBlockFacts facts(r.e);
    EXPECT_EQ(facts.is_loop_header(0x1008), c.header);
    facts.enter(0x1000);
    facts.leave(r.block(0x1000), true);
    // Without the loop fact the back edge from 0x1010 has no record yet.
    EXPECT_EQ(facts.enter(0x1008).checked, c.header);
  }
  // A block entered by a non-branch edge (here the loop exit) never takes the fact.
  LoopRun r(loop_function(kVmul, EdgeKind::resume));
  FpscrBlockFacts facts(r.e);
  for (std::uint32_t b : {0x1000u, 0x1008u, 0x1010u}) facts.leave(r.block(b), facts.enter(b).checked);
  EXPECT_FALSE(facts.enter(0x1014).checked);
  // The pinned form keeps no w8 facts at all.
  LoopRun pinned(loop_function(kVmul), true);
  FpscrBlockFacts none(pinned.e);
  EXPECT_FALSE(none.ran());
  EXPECT_FALSE(none.enter(0x1000).checked);
  EXPECT_TRUE(pinned.e.forward_alt_labels.empty());
}

TEST(FpscrBlockFacts, WordsALoopMayHold) {
  struct Case {
    std::uint32_t word;
    bool keeps;
  } cases[] = {
      {0xEAFFFFFE, true},   // b
      {0x1AFFFFFE, true},   // bne
      {0xEBFFFFFE, false},  // bl
      {0x0BFFFFFE, false},  // bleq
      {0xE12FFF1E, false},  // bx lr
      {0xE12FFF33, false},  // blx r3
      {0xEF000000, false},  // svc
      {0xE8BD8010, false},  // pop {r4, pc}
      {0xE49DF004, false},  // pop {pc} (ldr pc, [sp], #4)
      {0xE1A0F00E, false},  // mov pc, lr
      {0xE15F0000, true},   // cmp pc, r0: no write
      {0xE92D4010, true},   // push {r4, lr}
      {0xE5910000, true},   // ldr r0, [r1]
      {0xEEE10A10, true},   // vmsr fpscr, r0: refreshes w8 and the slot together
      {0xEE300A20, true},   // vadd.f32
      {0xF57FF05F, false},  // dmb
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_mode_cache(c.word), c.keeps) << std::hex << c.word;
}

}  // namespace
}  // namespace arm32_to_a64::emitter::vfp

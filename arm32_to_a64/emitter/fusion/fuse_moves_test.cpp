// Paired moves on a bare emission context: the words of each accepted pair
// (as llvm-mc assembles them) and the pairs that must be declined.
#include "arm32_to_a64/emitter/fusion/fuse_moves.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_expect.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Members initialise in declaration order, and each one is built from those above it: the emission
// takes the program, and the emitter comes from the emission and the program's first function.
// Both register caches start with no guest register held in a host register, so the loads a pair
// needs appear in its expected words.
struct Context {
  emit_context::Program program{{emit_context::empty_function()}, false};
  emit_context::Emission emission{program};
  FnEmitter e = emission.context(program.functions[0]);
  Context() {
    e.gpr_cache.fill(kNoHost);
    e.vfp_cache.fill(kNoHost);
  }
};

struct Case {
  std::string first, second;
  std::vector<std::pair<int, int>> pins;  // guest register, host register
  std::vector<stream_expect::Expect> want;  // empty: declined
};

// Guest rn lies at [x21, #4n]. For mov r4, r1 with mov r5, r0 the sources fall while the
// destinations rise, so one LDP from r0's slot puts r0 in w10 and r1 in w9, and the STP then
// writes w9, w10 at 4 * 4 = 16.
TEST(PairedMoves, EmitsOnePairedAccessOrDeclines) {
  const Case cases[] = {
      {"mov r4, r0", "mov r5, r1", {}, {"ldp w9, w10, [x21]", "stp w9, w10, [x21, #16]"}},
      {"mov r5, r1", "mov r4, r0", {}, {"ldp w9, w10, [x21]", "stp w9, w10, [x21, #16]"}},
      {"mov r4, r1", "mov r5, r0", {}, {"ldp w10, w9, [x21]", "stp w9, w10, [x21, #16]"}},
      {"mov r2, #0", "mov r3, #0", {}, {"stp wzr, wzr, [x21, #8]"}},
      {"mov r6, #0", "mov r7, r2", {{2, 25}}, {"stp wzr, w25, [x21, #24]"}},
      {"mov r4, r5", "mov r5, r6", {}, {"ldp w9, w10, [x21, #20]", "stp w9, w10, [x21, #16]"}},
      {"mov r4, r5", "mov r5, r7", {}, {"ldr w9, [x21, #20]", "ldr w10, [x21, #28]", "stp w9, w10, [x21, #16]"}},
      {"mov r4, r0", "mov r7, r1", {{4, 25}, {7, 26}}, {"ldp w25, w26, [x21]"}},
      {"mov r4, r1", "mov r7, r0", {{4, 25}, {7, 26}}, {"ldp w26, w25, [x21]"}},
      {"mov r4, r0", "mov r5, r4", {}, {}},               // reads the first's result
      {"mov r4, r0", "mov r6, r1", {}, {}},               // not neighbours
      {"mov r4, r0", "mov r5, r1", {{4, 25}}, {}},        // one destination pinned
      {"mov r4, r0", "mov r7, r2", {{4, 25}, {7, 26}}, {}},  // sources not neighbours
      {"mov r4, r0", "mov r7, r1", {{4, 25}, {7, 26}, {1, 27}}, {}},
      {"mov r4, #0", "mov r7, r1", {{4, 25}, {7, 26}}, {}},
      {"movs r4, r0", "mov r5, r1", {}, {}},
      {"mov r4, r0, lsl #1", "mov r5, r1", {}, {}},
      {"moveq r4, r0", "mov r5, r1", {}, {}},
      {"mov r4, #1", "mov r5, r1", {}, {}},
      {"mov pc, r0", "mov r5, r1", {}, {}},
      {"mov r4, r4", "mov r5, r1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + "; " + c.second);
    // A fresh context for each case, because pins, caches and emitted words would otherwise carry
    // over into the next one.
    Context ctx;
    for (auto [g, h] : c.pins) ctx.e.plan.gpr_pins[g] = {true, std::uint8_t(h)};
    const ir::IrInsn a{0x1000, arm_mc::assemble1(c.first)}, b{0x1004, arm_mc::assemble1(c.second)};
    // The shape test sees only the first word; the second is decoded inside the emitter.
    const bool accepted = is_paired_move_shape(a.word) && try_emit_paired_movs(ctx.e, a, b);
    EXPECT_EQ(accepted, !c.want.empty());
    if (accepted) {
      stream_expect::expect_stream(ctx.e.main_stream(), c.want);
    } else {
      // A decline must come before the first emitted word, or half a pair would stay in the
      // stream.
      EXPECT_EQ(ctx.e.main_stream().size(), 0u);
    }
  }
}

TEST(PairedMoves, DeclinesInsideAConditionalRegionAndDropsCachesOnItsDestinations) {
  const ir::IrInsn a{0x1000, arm_mc::assemble1("mov r4, r0")}, b{0x1004, arm_mc::assemble1("mov r5, r1")};
  Context cond;
  // The same pair is accepted below at depth 0, so the depth alone causes this refusal.
  cond.e.cond_depth = 1;
  EXPECT_FALSE(try_emit_paired_movs(cond.e, a, b));

  Context ctx;
  // The read cache is based on r5 and the write cache on r4, so each destination has one to
  // invalidate. An entry kept after its base register changes would describe the wrong address.
  ctx.e.last_read_addr = LastAddr{5, 0};
  ctx.e.last_write_addr = LastAddr{4, 8};
  ctx.e.last_write_gen_stamped = true;
  ASSERT_TRUE(try_emit_paired_movs(ctx.e, a, b));
  EXPECT_FALSE(ctx.e.last_read_addr.has_value());
  EXPECT_FALSE(ctx.e.last_write_addr.has_value());
  EXPECT_FALSE(ctx.e.last_write_gen_stamped);
  // The sink saw the STP: r4 and r5 are now held in w9 and w10.
  EXPECT_EQ(ctx.e.gpr_cache[4], 9);
  EXPECT_EQ(ctx.e.gpr_cache[5], 10);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

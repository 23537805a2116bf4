// Fused compare-and-branch: which test and branch pairs fuse into which
// compare-and-branch, and the flags materialised on the one side that needs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;

// Guest layout: the test at 0x100000, the branch at 0x100004, the fallthrough block at 0x100008.
// The word at 0x10000C belongs to no block, so the target is never simply the block after the
// fallthrough.
constexpr std::uint32_t kFn = 0x100000, kBr = 0x100004, kAfter = 0x100008, kTarget = 0x100010;
constexpr std::uint32_t kOther = 0x200000;  // another function's entry

// A one-word block holding BX LR. Its only edge is the return, which has no target address.
ir::IrBlock return_block(std::uint32_t s) {
  ir::IrBlock b;
  b.start = s;
  b.end = s + 4;
  b.insns = {{s, 0xE12FFF1E}};
  b.edges = {{std::nullopt, s, false, EdgeKind::return_}};
  return b;
}

// Block 0: the test and the branch; then the fallthrough block and the target block.
ir::IrFunction pair_function(std::uint32_t test, std::uint32_t branch) {
  ir::IrFunction fn;
  fn.entry = kFn;
  fn.symbol = "fn";
  ir::IrBlock b0;
  b0.start = kFn;
  b0.end = kAfter;
  b0.insns = {{kFn, test}, {kBr, branch}};
  // The edges don't depend on the branch word: with BXNE LR or a branch to another function they
  // still name kTarget, so such cases differ only in the word passed in.
  b0.edges = {{kTarget, kBr, true, EdgeKind::branch}, {kAfter, kBr, false, EdgeKind::fallthrough}};
  fn.blocks.push_back(b0);
  for (std::uint32_t s : {kAfter, kTarget}) fn.blocks.push_back(return_block(s));
  return fn;
}

// Gives kOther a function in the program, so that a branch there lands on a known entry.
ir::IrFunction other_function() {
  ir::IrFunction fn;
  fn.entry = kOther;
  fn.symbol = "other";
  fn.blocks.push_back(return_block(kOther));
  return fn;
}

// B<cond> from kBr to `to`.
std::uint32_t b_to(std::uint32_t cond, std::uint32_t to) {
  // The ARM offset counts words from the branch address plus 8. For kTarget: 0x100010 - 0x100004 -
  // 8 = 4, one word, so BEQ is 0x0A000001. The mask keeps a wrapped negative offset within 24
  // bits.
  return cond << 28 | 0x0A000000 | (((to - kBr - 8) >> 2) & 0xFFFFFF);
}

struct Case {
  const char* what;
  std::uint32_t test, branch;
  std::uint8_t mode;
  // The first two become the flags live on entry to the fallthrough and target blocks, all four or
  // none; the third is inverted into flags_dead_at_return.
  bool needed_after, needed_at_target, callers_read_flags;
  // First record after the operand read: kind and tested bit; empty = declined.
  std::optional<ColdKind> kind;
  // Compared only when the expected kind is Tbz or Tbnz.
  std::uint32_t bit = 0;
};

TEST(FusedCmpBranch, PairsThatFuseAndPairsThatDecline) {
  constexpr auto Cbz = ColdKind::CbzLabel, Cbnz = ColdKind::CbnzLabel, Tbz = ColdKind::TbzLabel,
                 Tbnz = ColdKind::TbnzLabel;
  // CMP with 0 always sets C and clears V, so HI reduces to nonzero, LS to zero and GE to bit 31
  // clear. TST and TEQ leave V alone, so GE after TEQ still depends on older flags. A bit test
  // needs a mask of one bit: 0x80 gives bit 7, 3 has two bits and declines. With flags needed
  // after, BNE falls through on a known zero, whereas BEQ falls through on an unknown nonzero
  // value and declines.
  const Case cases[] = {
      {"cmp #0, bhi", 0xE3500000, b_to(8, kTarget), 0, false, false, false, Cbnz},
      {"cmp #0, bls", 0xE3500000, b_to(9, kTarget), 0, false, false, false, Cbz},
      {"tst r0, r0, bhi", 0xE1100000, b_to(8, kTarget), 0, false, false, false, std::nullopt},
      {"cmp r1, #0, bge, mode 0", 0xE3510000, b_to(10, kTarget), 0, false, false, false, Tbz, 31},
      {"cmp r1, #0, bge, mode 1", 0xE3510000, b_to(10, kTarget), 1, false, false, false, std::nullopt},
      {"cmp r1, #0, bge, mode 2", 0xE3510000, b_to(10, kTarget), 2, false, false, false, std::nullopt},
      {"teq r1, #0, bge", 0xE3310000, b_to(10, kTarget), 0, false, false, false, std::nullopt},
      {"tst r2, #0x80, bne", 0xE3120080, b_to(1, kTarget), 0, false, false, false, Tbnz, 7},
      {"tst r2, #3, bne", 0xE3120003, b_to(1, kTarget), 0, false, false, false, std::nullopt},
      {"tst r2, #0x80000000, beq", 0xE3120102, b_to(0, kTarget), 0, false, false, false, Tbz, 31},
      {"movs r3, r4, beq", 0xE1B03004, b_to(0, kTarget), 0, false, false, false, Cbz},
      {"cmp #0, bxne lr", 0xE3500000, 0x112FFF1E, 0, false, false, false, Cbnz},
      {"cmp #0, bxne lr, callers read", 0xE3500000, 0x112FFF1E, 0, false, false, true, std::nullopt},
      {"cmp #0, bxne lr, flags after", 0xE3500000, 0x112FFF1E, 0, true, false, false, std::nullopt},
      {"cmp #0, beq other function", 0xE3500000, b_to(0, kOther), 0, false, false, false, Cbz},
      {"cmp #0, beq, flags at target", 0xE3500000, b_to(0, kTarget), 0, false, true, false, Cbz},
      {"cmn #0, bne, flags at target", 0xE3700000, b_to(1, kTarget), 0, false, true, false, Cbnz},
      {"cmp #0, bne, flags after", 0xE3500000, b_to(1, kTarget), 0, true, false, false, Cbnz},
      {"cmp #0, beq, flags after", 0xE3500000, b_to(0, kTarget), 0, true, false, false, std::nullopt},
      {"cmp #0 conditional", 0x03500000, b_to(0, kTarget), 0, false, false, false, std::nullopt},
      {"cmp pc, #0", 0xE35F0000, b_to(0, kTarget), 0, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emit_context::Program program({pair_function(c.test, c.branch), other_function()}, false);
    program.flags.needs_flags[kOther] = 0;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0], c.mode);
    e.primary_mode = c.mode == 0;
    // Modes 0 and 1 both use near branches, so the mode 1 case declines with only primary_mode
    // changed.
    e.near_branches = c.mode != 2;
    e.return_as_continue = false;  // status-returning function
    e.flags_dead_at_return = !c.callers_read_flags;
    e.block_flags_entry[kAfter] = c.needed_after ? 0xF : 0;
    e.block_flags_entry[kTarget] = c.needed_at_target ? 0xF : 0;
    e.next_block_valid = true;
    e.next_block_start = kAfter;
    const bool fused = e.try_emit_fused_cmp_branch(program.functions[0].blocks[0], kFn, c.test, kBr, c.branch);
    // Guards the dereference of c.kind below. A failed ASSERT leaves the whole test, so later
    // cases don't run.
    ASSERT_EQ(fused, c.kind.has_value());
    if (!fused) {
      // A declined pair must leave no output behind, or translating the two words separately would
      // follow half a fusion.
      EXPECT_TRUE(e.main_stream().empty());
      EXPECT_TRUE(e.cold_stream().empty());
      continue;
    }
    // Plain words such as the operand load come first; the first record of another kind must be
    // the fused branch.
    const auto& ops = e.main_stream().ops();
    std::size_t i = 0;
    while (i < ops.size() && ops[i].kind == ColdKind::InsnWord) ++i;
    ASSERT_LT(i, ops.size());
    EXPECT_EQ(ops[i].kind, *c.kind);
    if (c.kind == Tbz || c.kind == Tbnz) {
      // Only the low 32 bits of b carry the tested bit number.
      EXPECT_EQ(ops[i].b & 0xFFFFFFFF, c.bit);
    }
  }
}

// One fused pair in a fresh context, in retry mode 0, as a status-returning
// function whose callers read no flags.
struct FusedRun {
  // Declaration order matters: em is built from program and e from both, and members are
  // initialised in this order.
  emit_context::Program program;
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  // Plain instruction words only. Branch and label records are filtered out, so the expected lists
  // never show them.
  std::vector<std::uint32_t> main, cold;

  FusedRun(std::uint32_t test, std::uint32_t branch, bool at_target, bool after)
      : program({pair_function(test, branch), other_function()}, false) {
    e.primary_mode = e.near_branches = true;
    e.return_as_continue = false;
    e.flags_dead_at_return = true;
    e.block_flags_entry[kAfter] = after ? 0xF : 0;
    e.block_flags_entry[kTarget] = at_target ? 0xF : 0;
    e.next_block_valid = true;
    e.next_block_start = kAfter;
    // EXPECT, because gtest's ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(e.try_emit_fused_cmp_branch(program.functions[0].blocks[0], kFn, test, kBr, branch));
    for (const ColdOp& op : e.main_stream().ops())
      if (op.kind == ColdKind::InsnWord) main.push_back(op.a);
    for (const ColdOp& op : e.cold_stream().ops())
      if (op.kind == ColdKind::InsnWord) cold.push_back(op.a);
  }
};

// The expected loads and stores show guest register n at x21 + 4n: r4 at 16, r3 at 12.
TEST(FusedCmpBranch, OperandReadsAndMaterialisedFlags) {
  // MOVS r3, r4: r4 read, stored to r3, then tested; MOVS r4, r4 stores nothing.
  EXPECT_EQ(FusedRun(0xE1B03004, b_to(0, kTarget), false, false).main,
            a64_mc::assemble({"ldr w9, [x21, #16]", "str w9, [x21, #12]"}));
  const FusedRun same(0xE1B04004, b_to(0, kTarget), false, false);
  // A pinned r4 already lives in a host register, so no load is expected.
  EXPECT_EQ(same.main, same.e.plan.gpr_pins[4].pinned ? std::vector<std::uint32_t>{}
                                                       : a64_mc::assemble({"ldr w9, [x21, #16]"}));
  // Flags at the target only: BEQ takes the constant, BNE computes them.
  EXPECT_EQ(FusedRun(0xE3500000, b_to(0, kTarget), true, false).cold, a64_mc::assemble({"mov w24, #0x60000000"}));
  // Zero plus zero gives no carry, so CMN yields Z alone, where CMP with 0 yields Z and C
  // (0x60000000).
  EXPECT_EQ(FusedRun(0xE3700000, b_to(0, kTarget), true, false).cold, a64_mc::assemble({"mov w24, #0x40000000"}));
  // At the BNE target the value is only known to be nonzero, so N must come from a real compare on
  // the operand still in w9.
  EXPECT_EQ(FusedRun(0xE3500000, b_to(1, kTarget), true, false).cold,
            a64_mc::assemble({"cmp w9, #0", "mrs x24, nzcv"}));
  // Flags after only, BNE: the fallthrough knows the register was zero.
  const FusedRun hot(0xE3500000, b_to(1, kTarget), false, true);
  EXPECT_EQ(hot.main, a64_mc::assemble({"ldr w9, [x21, #0]", "mov w24, #0x60000000"}));
  // The target needs no flags here, so no out-of-line code is expected.
  EXPECT_TRUE(hot.cold.empty());
  // The out-of-line return of a status-returning function: x0 = 0.
  EXPECT_EQ(FusedRun(0xE3500000, 0x112FFF1E, false, false).cold, a64_mc::assemble({"mov x0, xzr"}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Golden streams of the entry compare loop against llvm-mc: a strcmp whose
// first iteration is its entry block probes both pages once, loads the two
// bytes straight from them, folds the zero test and the constant return, and
// hands both stream slots to the byte loop after it; the attempts that may
// not fuse it walk the block as before. What the
// code computes, with unmapped pages and budgets of one, is checked by the
// instruction corpus (tests/fixtures/corpus/entry_cmp_loop.s).
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
using stream_listing::expect_stream;
using stream_listing::Renderer;

// 0x1000 ldrb r3, [r1], #1; ldrb r4, [r2], #1; cmp r3, r4; bne 0x1028
// 0x1010 cmp r3, #0; beq 0x1038
// 0x1018 ldrb r3, [r1], #1; ldrb r4, [r2], #1; cmp r3, r4; beq 0x1030
// 0x1028 mov r0, #1; bx lr
// 0x1030 cmp r3, #0; bne 0x1018
// 0x1038 mov r0, #0; bx lr
ir::IrFunction streq() {
  const auto w = arm_mc::assemble({"ldrb r3, [r1], #1", "ldrb r4, [r2], #1", "cmp r3, r4", "cmp r3, #0",
                                   "mov r0, #1", "mov r0, #0", "bx lr"});
  const std::uint32_t ldrb1 = w[0], ldrb2 = w[1], cmp = w[2], cmp0 = w[3], mov1 = w[4], mov0 = w[5], ret = w[6];
  auto b = [](std::uint32_t cond, std::uint32_t from, std::uint32_t to) {
    return cond << 28 | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
  };
  ir::IrFunction f;
  f.name = f.symbol = "streq";
  f.entry = 0x1000;
  using emit_context::block_of;
  f.blocks = {
      block_of(0x1000, {ldrb1, ldrb2, cmp, b(1, 0x100C, 0x1028)},
               {{0x1028, 0x100C, true, EdgeKind::branch}, {0x1010, 0x100C, false, EdgeKind::fallthrough}}),
      block_of(0x1010, {cmp0, b(0, 0x1014, 0x1038)},
               {{0x1038, 0x1014, true, EdgeKind::branch}, {0x1018, 0x1014, false, EdgeKind::fallthrough}}),
      block_of(0x1018, {ldrb1, ldrb2, cmp, b(0, 0x1024, 0x1030)},
               {{0x1030, 0x1024, true, EdgeKind::branch}, {0x1028, 0x1024, false, EdgeKind::fallthrough}}),
      block_of(0x1028, {mov1, ret}, {{std::nullopt, 0x102C, false, EdgeKind::return_}}),
      block_of(0x1030, {cmp0, b(1, 0x1034, 0x1018)},
               {{0x1018, 0x1034, true, EdgeKind::branch}, {0x1038, 0x1034, false, EdgeKind::fallthrough}}),
      block_of(0x1038, {mov0, ret}, {{std::nullopt, 0x103C, false, EdgeKind::return_}}),
  };
  f.block_starts = {0x1018, 0x1028, 0x1030, 0x1038};
  return f;
}

// r1 in w6 (slot 0), r2 in w7 (slot 1), r3 in w8, r4 in w2, r0 in w25; the
// page table pinned in x19; the loop at 0x1018 has its byte-loop fast path
// and counts the budget.
struct Harness {
  emit_context::Program program{{streq()}, false};
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};
  Harness() {
    e.plan.gpr_pins = {};
    for (auto [g, h] : {std::pair{0, 25}, {1, 6}, {2, 7}, {3, 8}, {4, 2}})
      e.plan.gpr_pins[g] = {true, static_cast<std::uint8_t>(h)};
    e.plan.stream_base = {true, 1};
    e.plan.stream_base2 = {true, 2};
    e.plan.page_table_pinned = true;
    e.plan.page_table_reg = 19;
    m.stream_reads = true;
    for (const auto& b : e.func.blocks) e.block_flags_entry[b.start] = 0;
    e.swar_read_loops[0x1018] = SwarReadLoop{.kind = 0};
    e.budget_check_blocks = {0x1000, 0x1018};
    e.cur_block_start = 0x1000;
    e.main_stream().clear();
    e.cold_stream().clear();
  }
};

// The two probes, loads and the compare, then `middle`, then the stream
// hand-off (the offset of the byte just read - 0xFFF, and the host address
// of the next one) and the branch to the loop; @0/@1 are the slow paths, @5
// the loop.
std::vector<std::string> listing(const std::vector<std::string>& middle) {
  std::vector<std::string> out = {"lsr w9, w6, #12",          "lsr w10, w7, #12", "ldr x11, [x19, x9, lsl #3]",
                                  "ldr x12, [x19, x10, lsl #3]", "cbz x11, @0",      "ldrb w8, [x11, w6, uxtw]",
                                  "add w6, w6, #1",           "cbz x12, @1",      "ldrb w2, [x12, w7, uxtw]",
                                  "add w7, w7, #1",           "cmp w8, w2"};
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), {"sub w9, w6, #1", "and w16, w9, #0xfff", "add x15, x11, w6, uxtw", "sub w16, w16, #4095",
                         "sub w10, w7, #1", "and w17, w10, #0xfff", "add x5, x12, w7, uxtw", "sub w17, w17, #4095",
                         "b @5"});
  return out;
}

// The MOV of the constant-return exit, as the walk would translate it.
void emit_exit_mov(FnEmitter& e, std::uint32_t, std::uint32_t) { emit_ops::emit_movz_w_imm16(e.main_stream(), 25, 1); }

TEST(EntryCmpLoop, HeadLoadsBothPagesAndHandsTheStreamsOn) {
  Harness h;
  const auto plan = entry_compare_loop_at(h.e, h.e.func.blocks[0], 0);
  ASSERT_TRUE(plan && plan->cont.present && plan->exit.present);
  emit_byte_compare_loop(h.e, h.m, h.e.func.blocks[0], *plan, emit_exit_mov);
  Renderer rn;
  // @2 match, @3 the shared exit, @4 the zero exit.
  expect_stream(rn, h.e.main_stream(),
                listing({"b.eq @2", "mov w25, #1", "ldr w9, [x21, #56]", "mov x0, #1", "orr x0, x0, x9, lsl #32",
                         "b @3", "@2:", "cbz w8, @4"}));
  // Load 0's helper read goes on into load 1's; the iteration ends at the blocks' labels.
  expect_stream(rn, h.e.cold_stream(),
                {"@0:", "mov w1, w6", "stp w6, w7, [x21, #4]", "stp w8, w2, [x21, #12]", "mov w3, #4096", "bl @6",
                 "ldp w6, w7, [x21, #4]", "ldp w8, w2, [x21, #12]", "cbnz w12, @3", "mov w8, w0", "add w6, w6, #1",
                 "@1:", "mov w1, w7", "stp w6, w7, [x21, #4]", "stp w8, w2, [x21, #12]", "mov w3, #4100", "bl @6",
                 "ldp w6, w7, [x21, #4]", "ldp w8, w2, [x21, #12]", "cbnz w12, @3", "mov w2, w0", "add w7, w7, #1",
                 "cmp w8, w2", "b.ne @7", "b @8"});
}

TEST(EntryCmpLoop, CountedBlocksKeepTheirBudgetUnit) {
  // The mismatch exit counts: no fold, a B.NE to it. The zero-test block counts: its unit before its test.
  Harness h;
  h.e.budget_check_blocks.insert({0x1010, 0x1028});
  const auto plan = entry_compare_loop_at(h.e, h.e.func.blocks[0], 0);
  ASSERT_TRUE(plan && plan->cont.present && !plan->exit.present);
  emit_byte_compare_loop(h.e, h.m, h.e.func.blocks[0], *plan, emit_exit_mov);
  Renderer rn;
  expect_stream(rn, h.e.main_stream(),
                listing({"b.ne @2", "cbz w4, @3", "sub w4, w4, #1", "cbz w8, @4"}));
}

// The zero-test block counts and the mismatch exit does not: the head pays
// both units at once; a mismatch gives the zero-test block's unit back, and
// so does each slow path, after which the zero-test block pays at its label.
// Out of line, a budget below two goes back whole and is tested on its own.
TEST(EntryCmpLoop, HeadPaysForItsZeroTestBlockByTwo) {
  Harness h;
  h.e.budget_check_blocks.insert(0x1010);
  const auto plan = entry_compare_loop_at(h.e, h.e.func.blocks[0], 0);
  ASSERT_TRUE(plan && plan->cont.present && plan->exit.present);
  ASSERT_TRUE(compare_loop_pays_by_two(h.e, *plan));
  const LabelId block_limit = h.e.builder.new_label();
  const FusedBudget fused = emit_fused_budget_test(h.e, block_limit);
  emit_byte_compare_loop(h.e, h.m, h.e.func.blocks[0], *plan, emit_exit_mov, fused);
  Renderer rn;
  expect_stream(rn, h.e.main_stream(),
                {"subs w4, w4, #2", "b.lo @0", "lsr w9, w6, #12", "lsr w10, w7, #12", "ldr x11, [x19, x9, lsl #3]",
                 "ldr x12, [x19, x10, lsl #3]", "cbz x11, @1", "ldrb w8, [x11, w6, uxtw]", "add w6, w6, #1",
                 "cbz x12, @2", "ldrb w2, [x12, w7, uxtw]", "add w7, w7, #1", "cmp w8, w2", "b.eq @3",
                 "add w4, w4, #1", "mov w25, #1", "ldr w9, [x21, #56]", "mov x0, #1", "orr x0, x0, x9, lsl #32",
                 "b @4", "@3:", "cbz w8, @5", "sub w9, w6, #1", "and w16, w9, #0xfff", "add x15, x11, w6, uxtw",
                 "sub w16, w16, #4095", "sub w10, w7, #1", "and w17, w10, #0xfff", "add x5, x12, w7, uxtw",
                 "sub w17, w17, #4095", "b @6"});
  expect_stream(rn, h.e.cold_stream(),
                {"@0:", "add w4, w4, #2", "cbz w4, @7", "sub w4, w4, #1", "b @8",
                 "@1:", "add w4, w4, #1", "@8:", "mov w1, w6", "stp w6, w7, [x21, #4]", "stp w8, w2, [x21, #12]",
                 "mov w3, #4096", "bl @9", "ldp w6, w7, [x21, #4]", "ldp w8, w2, [x21, #12]", "cbnz w12, @4",
                 "mov w8, w0", "add w6, w6, #1", "b @10",
                 "@2:", "add w4, w4, #1", "@10:", "mov w1, w7", "stp w6, w7, [x21, #4]", "stp w8, w2, [x21, #12]",
                 "mov w3, #4100", "bl @9", "ldp w6, w7, [x21, #4]", "ldp w8, w2, [x21, #12]", "cbnz w12, @4",
                 "mov w2, w0", "add w7, w7, #1", "cmp w8, w2", "b.ne @11", "b @12"});
}

TEST(EntryCmpLoop, AttemptsThatWalkTheBlock) {
  struct Row {
    const char* why;
    void (*change)(Harness&);
    std::uint8_t mode = 0;
  } rows[] = {
      {"retry mode 2", [](Harness&) {}, 2},
      {"branch-light forms off", [](Harness& h) { h.em.config.branch_light = false; }},
      {"fusers off", [](Harness& h) { h.em.config.fusers = false; }},
      {"block-entry hooks", [](Harness& h) { h.em.config.block_entry_hooks = true; }},
      {"a slot translated at the entry", [](Harness& h) { h.e.stream_set_at_entry[1] = true; }},
      {"the FPSCR mode known", [](Harness& h) { h.e.vfp_state.fpscr_mode_checked = true; }},
      {"a branch back to the entry",
       [](Harness& h) { h.program.functions[0].blocks[4].edges[0].target = 0x1000; }},
  };
  for (const auto& r : rows) {
    Harness h;
    ASSERT_TRUE(entry_compare_loop_at(h.e, h.e.func.blocks[0], 0)) << r.why;
    r.change(h);
    EXPECT_FALSE(entry_compare_loop_at(h.e, h.e.func.blocks[0], r.mode)) << r.why;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

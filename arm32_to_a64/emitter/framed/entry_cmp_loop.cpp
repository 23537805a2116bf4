// Main path: probe both pages, load, compare, leave on a mismatch, test the
// zero byte, then turn each base into its stream slot: wZ = page offset of the
// byte just read - 0xFFF and xH = host address of the next byte (the pair a
// stream read keeps). A page entry of 0 sends that load and the rest of the
// iteration to helper reads; the budget is the blocks' own, one unit each.
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;

constexpr std::uint32_t kCondEq = 0, kCondNe = 1;
constexpr std::uint32_t kCmpW = 0x6B00001F;  // CMP Wn, Wm: Wn at 5, Wm at 16
// Stream slot k: host pointer of the next byte, page offset minus 4096.
constexpr std::uint32_t kPointer[2] = {15, 5}, kCount[2] = {16, 17};
// Per load: page index scratch, page-table entry.
constexpr std::uint32_t kPage[2] = {9, 10}, kEntry[2] = {11, 12};

std::uint32_t cmp_w(std::uint32_t n, std::uint32_t m) { return kCmpW | m << 16 | n << 5; }

constexpr std::uint32_t kCondLo = 3;
constexpr std::uint32_t kSubsBudgetTwo = 0x71000884;  // SUBS W4, W4, #2
constexpr std::uint32_t kAddBudgetTwo = 0x11000884;   // ADD W4, W4, #2
constexpr std::uint32_t kAddBudgetOne = 0x11000484;   // ADD W4, W4, #1
constexpr std::uint32_t kSubBudgetOne = 0x51000484;   // SUB W4, W4, #1

bool entry_runs_once(const ir::IrFunction& f) {
  for (const auto& b : f.blocks)
    for (const auto& edge : b.edges)
      if (edge.target == f.entry) return false;
  return true;
}

}  // namespace

void add_compare_loop_facts(const FnEmitter& e, std::uint8_t mode, BranchShapeFacts& facts) {
  const auto& cfg = e.cfg;
  facts.compare_loop_allowed = cfg.branch_light && cfg.fusers && !cfg.block_entry_hooks && mode != 2 &&
                               entry_runs_once(e.func) && !e.stream_set_at_entry[0] && !e.stream_set_at_entry[1] &&
                               !e.pipelined_copy_loops.count(e.func.entry);
  const planner::OptReg slots[2] = {e.plan.stream_base, e.plan.stream_base2};
  for (int k = 0; k < 2; ++k)
    if (slots[k].present) facts.stream_slots[k] = slots[k].reg;
  for (std::uint8_t r = 0; r < 15; ++r)
    if (e.plan.gpr_pins[r].pinned) facts.gpr_hosts[r] = e.plan.gpr_pins[r].host;
  if (e.plan.page_table_pinned) facts.page_table_host = e.plan.page_table_reg;
  for (const auto& [start, loop] : e.swar_read_loops)
    if (e.budget_check_blocks.count(start) && !e.pipelined_copy_loops.count(start)) facts.swar_loop_blocks.insert(start);
  facts.budget_check_blocks.insert(e.budget_check_blocks.begin(), e.budget_check_blocks.end());
  facts.parked_entry_blocks.insert(e.parked_entry_blocks.begin(), e.parked_entry_blocks.end());
}

std::optional<CompareLoopPlan> entry_compare_loop_at(const FnEmitter& e, const ir::IrBlock& b, std::uint8_t mode) {
  if (b.start != e.func.entry || e.cond_depth != 0 || e.vfp_state.fpscr_mode_checked) return std::nullopt;
  BranchShapeFacts facts;
  facts.entry = e.func.entry;
  facts.block_flags_live_in.insert(e.block_flags_entry.begin(), e.block_flags_entry.end());
  add_compare_loop_facts(e, mode, facts);
  return BranchShapes(e.func.blocks, facts).match_entry_compare_loop(b);
}

bool compare_loop_pays_by_two(const FnEmitter& e, const CompareLoopPlan& plan) {
  return plan.cont.present && plan.exit.present && e.budget_check_blocks.count(plan.next_block) != 0;
}

FusedBudget emit_fused_budget_test(FnEmitter& e, LabelId block_limit) {
  const FusedBudget fused{e.builder.new_label(), block_limit};
  ColdBuf& m = e.main_stream();
  m.emit_word(kSubsBudgetTwo);
  m.push({ColdKind::BCondLabel, kCondLo, fused.low.index});
  return fused;
}

void emit_byte_compare_loop(FnEmitter& e, MemoryEmitter& mem, const ir::IrBlock& b, const CompareLoopPlan& plan,
                            const WordTranslator& translate, const std::optional<FusedBudget>& fused) {
  const std::uint32_t base[2] = {plan.base0_host, plan.base1_host}, byte[2] = {plan.byte0_host, plan.byte1_host};
  const std::size_t slot[2] = {plan.base0_slot, plan.base1_slot};
  const bool is_signed[2] = {plan.kind0 == 1, plan.kind1 == 1};
  forget_caches(e);
  drop_base_caches(e);
  if (e.park_pending) e.emit_park_flags();
  drop_flag_state(e);
  ColdBuf& m = e.main_stream();
  ColdBuf& c = e.cold_stream();
  const auto slow = new_labels(e.builder, 2);
  const LabelId mismatch = e.branch_target_label(plan.mismatch_exit);
  const LabelId next = e.branch_target_label(plan.next_block);

  for (int k = 0; k < 2; ++k) ops::emit_lsr_w_imm(m, kPage[k], base[k], 12);
  for (int k = 0; k < 2; ++k) m.emit_word(rrr(kLdrXLsl3, kEntry[k], plan.pt_reg, kPage[k]));
  for (int k = 0; k < 2; ++k) {
    ops::emit_cbz_far(m, e.builder, e.near_branches, 1, kEntry[k], slow[k]);
    m.emit_word(rrr(is_signed[k] ? kLdrsbUxtw : kLdrbUxtw, byte[k], kEntry[k], base[k]));
    ops::emit_add_w_imm(m, base[k], base[k], 1);
  }
  m.emit_word(cmp_w(plan.cmp_n_host, plan.cmp_m_host));
  // The flags are dead at every way out.
  if (plan.exit.present) {
    const LabelId match = e.builder.new_label();
    m.push({ColdKind::BCondLabel, kCondEq, match.index});
    // Only the head ran of the two blocks paid for.
    if (fused) m.emit_word(kAddBudgetOne);
    translate(e, plan.exit.mov.word, plan.exit.mov.address);
    e.emit_return_via_lr();
    m.push({ColdKind::BindLabel, match.index});
    forget_caches(e);
    drop_flag_state(e);
  } else {
    ops::emit_branch_cond_far(m, e.builder, e.near_branches, kCondNe, mismatch);
  }
  if (plan.cont.present) {
    if (!fused && e.budget_check_blocks.count(plan.next_block)) {
      ops::emit_cbz_far(m, e.builder, e.near_branches, 0, runtime_abi::reg::kBudget, next);
      ops::emit_sub_w_imm(m, runtime_abi::reg::kBudget, runtime_abi::reg::kBudget, 1);
    }
    ops::emit_cbz_far(m, e.builder, e.near_branches, 0, plan.cont.tested_host,
                      e.branch_target_label(plan.cont.zero_exit));
  }
  for (int k = 0; k < 2; ++k) {
    const std::uint32_t z = kCount[slot[k]];
    ops::emit_sub_w_imm(m, kPage[k], base[k], 1);
    ops::emit_and_w_imm(m, z, kPage[k], 0xFFF);
    ops::emit_add_x_uxtw(m, kPointer[slot[k]], kEntry[k], base[k]);
    ops::emit_sub_w_imm(m, z, z, 0xFFF);
  }
  e.emit_goto_or_branch(plan.cont.present ? plan.cont.next : plan.next_block);

  // Load 0's slow path goes on into load 1's, which ends the iteration at
  // the blocks' own labels, where the zero-test block pays its unit again.
  const LabelId common = e.builder.new_label();
  if (fused) {
    c.push({ColdKind::BindLabel, fused->low.index});
    c.emit_word(kAddBudgetTwo);
    ops::emit_cbz_far(c, e.builder, e.near_branches, 0, runtime_abi::reg::kBudget, fused->block_limit);
    c.emit_word(kSubBudgetOne);
    c.push({ColdKind::BLabel, common.index});
  }
  for (int k = 0; k < 2; ++k) {
    // Load 0's path has given the unit back already: it skips load 1's entry.
    const LabelId past_entry = e.builder.new_label();
    if (fused && k == 1) c.push({ColdKind::BLabel, past_entry.index});
    c.push({ColdKind::BindLabel, slow[k].index});
    if (fused) c.emit_word(kAddBudgetOne);
    if (fused) c.push({ColdKind::BindLabel, (k == 0 ? common : past_entry).index});
    mem.emit_cold_helper_read(1, is_signed[k], b.insns[k].address, static_cast<std::uint8_t>(base[k]),
                              static_cast<std::uint8_t>(byte[k]));
    ops::emit_add_w_imm(c, base[k], base[k], 1);
  }
  c.emit_word(cmp_w(plan.cmp_n_host, plan.cmp_m_host));
  ops::emit_branch_cond_far(c, e.builder, e.near_branches, kCondNe, mismatch);
  c.push({ColdKind::BLabel, next.index});
}

}  // namespace arm32_to_a64::emitter

// Block entry: the flag state, the labels and the budget test at the start of
// every block of a framed body. Only blocks that a loop can come back to pay
// the budget (one unit per entry, so every cycle pays once per turn and a
// budget of N ends any endless loop); the others start straight with their
// code. A block the previous one falls into with the guest flags still owed
// to x24 keeps them in host NZCV on that path; its label, which every branch
// and the entry dispatch use with the flags in w24, restores them out of line;
// that is only worth it where the fall-through is the one way in. A block a
// conditional branch enters with the flags left unsaved in NZCV (it sets
// them before any read) starts its main path at its entry label, whose
// budget exit saves them first. A fused diamond that falls in having paid
// the block's unit leaves the test to the labels, out of line. With
// block-entry hooks every block pays and then asks a bitmap of the runtime
// whether to call the hook; the call itself stays out of line.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/budget_exits.hpp"
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;

constexpr std::uint32_t kSubBudget = 0x51000484;  // SUB W4, W4, #1
constexpr std::uint32_t kAddBudget = 0x11000484;  // ADD W4, W4, #1

// The hook call: the runtime context's filter and budget mirror, and the
// arguments of ko2vr_asm_run_block_hook (x0 context, x1 frame, x2 state, w3 block).
constexpr std::uint32_t kLoadHookFilter = 0xF9402E89;  // LDR X9, [X20, #0x58]
constexpr std::uint32_t kStoreBudget = 0xB9004E84;     // STR W4, [X20, #0x4C]
constexpr std::uint32_t kLoadBudget = 0xB9404E84;      // LDR W4, [X20, #0x4C]
constexpr std::uint32_t kMovX0Ctx = 0xAA1403E0;        // MOV X0, X20
constexpr std::uint32_t kMovX2State = 0xAA1503E2;      // MOV X2, X21
constexpr std::uint16_t kAllCore = 0x7FFF;
constexpr std::uint32_t kAllS = 0xFFFFFFFF;

// The filter is 64 words of 64 bits; a block's word and bit come from the top
// bits of a multiplicative hash of its word address.
struct HookFilterBit {
  std::uint32_t offset, bit;
};
constexpr HookFilterBit hook_filter_bit(std::uint32_t start) {
  const std::uint32_t h = (start >> 2) * 0x9E3779B1u;
  return {(h >> 26) * 8, (h >> 20) & 63};
}

// Edges whose target is known where the block ends; any other kind may reach
// the in-function dispatch at run time.
bool static_edge(const ir::IrEdge& e) {
  switch (e.kind) {
    case EdgeKind::branch:
    case EdgeKind::fallthrough:
    case EdgeKind::switch_case:
    case EdgeKind::resume:
    case EdgeKind::direct_call:
    case EdgeKind::call:
      return e.target.has_value();
    case EdgeKind::return_:
    case EdgeKind::svc:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Blocks are laid out by ascending start, so every cycle has an edge to a
// block at or before its source: those targets count. So do the entry (calls
// may recurse), jump-table cases, and every in-function dispatch target at or
// before a block that dispatches at run time.
AddrSet find_budget_check_blocks(const FnEmitter& e) {
  const ir::IrFunction& func = e.func;
  AddrSet out;
  if (e.cfg.block_entry_hooks) {
    for (const auto& b : func.blocks) out.insert(b.start);
    return out;
  }
  out.insert(func.entry);
  out.insert(e.jump_table_targets.begin(), e.jump_table_targets.end());
  std::optional<std::uint32_t> last_dispatch;
  for (const auto& b : func.blocks) {
    // The block's own B counts even where discovery recorded no edge for it.
    const std::uint32_t w = b.insns.empty() ? 0 : b.insns.back().word;
    if ((w & 0x0F000000) == 0x0A000000 && insn_bits::cond(w) != 0xF) {  // B, B<cond>
      const std::uint32_t t = branch_target(b.insns.back().address, w);
      if (t <= b.start && e.local_targets.count(t)) out.insert(t);
    }
    for (const auto& edge : b.edges) {
      if (!static_edge(edge)) {
        last_dispatch = std::max(last_dispatch.value_or(0), b.start);
      } else if (edge.target && edge.kind != EdgeKind::return_ && *edge.target <= b.start &&
                 e.local_targets.count(*edge.target)) {
        out.insert(*edge.target);
      }
    }
  }
  if (last_dispatch)
    for (std::uint32_t t : e.pc_switch_targets)
      if (t <= *last_dispatch && e.local_targets.count(t)) out.insert(t);
  return out;
}

void FramedBody::emit_block_entry(const ir::IrBlock& block) {
  const std::uint32_t start = block.start;
  auto live = e_.block_flags_entry.find(start);
  // Flags nobody reads here are not worth a save.
  if (live != e_.block_flags_entry.end() && live->second == 0 && e_.cond_depth == 0)
    e_.park_pending = e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  // Only where the fall-through is the one way in: other branches would pay the restore.
  auto preds = e_.preds.find(start);
  const bool only_fall_in = start != e_.func.entry && !e_.table_or_call_targets.count(start) &&
                            (preds == e_.preds.end() || (preds->second.size() == 1 && preds->second[0] == e_.cur_block_start));
  // Entries from outside a mode-checked loop reload w8 above its back edges' label.
  const vfp::FpscrBlockEntry fpscr = fpscr_blocks_.enter(start);
  const bool plain_entry = !fpscr.outside && !fpscr.reload && !caches_.has_entry_setup() && !gen_loops_.reloads(start);
  // A conditional branch may have left them owed for this block (nzcv_carry).
  // Hooks give every block the one entry form below, the flags in w24.
  const bool hooks = cfg_.block_entry_hooks;
  const bool carried = !hooks && (only_fall_in || e_.nzcv_carry) && e_.near_branches && e_.cond_depth == 0 &&
                       e_.park_pending && e_.flags_in_nzcv && plain_entry;
  ColdBuf& m = main();
  ColdBuf& c = cold();
  // A fused diamond falling in has paid this block's unit: only the labelled
  // ways in pay it, out of line; with set-up code here the unit goes back.
  const bool paid = !hooks && e_.fall_in_paid == start && e_.budget_check_blocks.count(start);
  const bool paid_plain = paid && !carried && plain_entry;
  e_.fall_in_paid.reset();
  // A branch that left the flags in NZCV unsaved, because this block sets
  // them before it reads any, enters at its entry label. That label starts
  // the main path; the block label, for the ways in with the flags in w24,
  // moves out of line where their budget exits differ.
  const bool late = e_.late_entry_blocks.count(start) && !carried && e_.near_branches;
  const bool late_plain = late && !paid && plain_entry && !hooks;
  e_.nzcv_carry = false;
  if (paid && !paid_plain) m.emit_word(kAddBudget);
  if (late && !late_plain) {
    // Elsewhere the entry label saves the flags and joins the plain entry.
    if (paid_plain) {
      c.push({ColdKind::BindLabel, e_.hw_entry_label(start).index});
      c.emit_word(emit_ops::mrs_x24_nzcv_word());
      e_.x24_flags_used = true;
    } else {
      m.push({ColdKind::BindLabel, e_.hw_entry_label(start).index});
      e_.park_pending = e_.flags_in_nzcv = true;
      e_.nz_in_nzcv = false;
    }
  }
  std::optional<LabelId> flags_entry;
  const bool budget = e_.budget_check_blocks.count(start) && !paid_plain;
  if (late_plain) {
    e_.park_pending = e_.flags_in_nzcv = e_.nz_in_nzcv = false;
    e_.x24_flags_used = true;
    m.push({ColdKind::BindLabel, e_.hw_entry_label(start).index});
    ColdBuf& labelled = budget ? c : m;
    labelled.push({ColdKind::BindLabel, block_label(start)->index});
    labelled.push({ColdKind::BindLabel, e_.block_labels.at(start).index});
    if (budget) {
      emit_ops::emit_cbz_far(c, builder_, e_.near_branches, 0, runtime_abi::reg::kBudget, e_.budget_exit_label(start));
      c.emit_word(kSubBudget);
      c.push({ColdKind::BLabel, e_.backedge_labels.at(start).index});
    }
  } else if (paid_plain) {
    c.push({ColdKind::BindLabel, block_label(start)->index});
    c.push({ColdKind::BindLabel, e_.block_labels.at(start).index});
    emit_ops::emit_cbz_far(c, builder_, e_.near_branches, 0, runtime_abi::reg::kBudget, e_.budget_exit_label(start));
    c.emit_word(kSubBudget);
    c.push({ColdKind::BLabel, e_.backedge_labels.at(start).index});
  } else if (carried) {
    // The fall-through keeps NZCV; every labelled entry brings the flags in w24.
    flags_entry = e_.hw_entry_label(start);
    e_.parked_entry_blocks.insert(start);
    e_.gpr_cache.fill(kNoHost);
    e_.vfp_cache.fill(kNoHost);
    e_.cond_cache.reset();
    e_.x24_flags_used = true;
    m.push({ColdKind::BindLabel, flags_entry->index});
    c.push({ColdKind::BindLabel, block_label(start)->index});
    c.push({ColdKind::BindLabel, e_.block_labels.at(start).index});
    c.emit_word(emit_ops::msr_nzcv_x24_word());
    c.push({ColdKind::BLabel, flags_entry->index});
  } else {
    e_.sink().emit_sink_park_then_bind(*block_label(start));
    caches_.emit_entry_setup();
    if (fpscr.outside) m.push({ColdKind::BindLabel, fpscr.outside->index});
    if (fpscr.reload) vfp::emit_reload_fpscr_cache_reg(e_, false);
    gen_loops_.emit_header_reload(start);
    m.push({ColdKind::BindLabel, e_.block_labels.at(start).index});
  }
  e_.vfp_state.fpscr_mode_checked = fpscr.checked;
  state_flags_current_ = false;
  if (hooks) {
    emit_block_hook(start);
  } else if (budget) {
    // w4 = 0: leave with code 3 at the block start, the flags parked first.
    const auto entry_exit = entry_budget_exit_label(e_, start);
    const LabelId blim = entry_exit ? *entry_exit : e_.budget_exit_label(start);
    const auto loop = carried || late_plain ? std::nullopt : entry_compare_loop_at(e_, block, mode_);
    if (loop && compare_loop_pays_by_two(e_, *loop)) {
      by_two_ = emit_fused_budget_test(e_, blim);
    } else if (carried || late_plain) {
      // The flags are in NZCV only: the block-limit stub after the walk saves them.
      e_.budget_loop_blocks.insert(start);
      m.push({ColdKind::CbzLabel, 0, pack(runtime_abi::reg::kBudget, e_.blim_hw_label(start).index)});
      m.emit_word(kSubBudget);
    } else {
      emit_ops::emit_cbz_far(m, builder_, e_.near_branches, 0, runtime_abi::reg::kBudget, blim);
      m.emit_word(kSubBudget);
      auto stored = e_.flags_live_in.find(start);
      if (!entry_exit && cfg_.lazy_flags && stored != e_.flags_live_in.end() && !stored->second)
        plain_budget_exits_.insert(start);
    }
  }
  // Backward branches that test the budget themselves enter here. Every way
  // in starts with empty register caches: the set-up code above filled them
  // on its own path only.
  m.push({ColdKind::BindLabel, e_.backedge_labels.at(start).index});
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.cond_cache.reset();
  if (carried) {
    e_.flags_in_nzcv = e_.park_pending = true;
    e_.nz_in_nzcv = false;
  }
}

// Main: the budget test, then the filter: no bitmap or a clear bit for the
// block skips the call. Cold: the pinned registers, the flags and the budget
// to the runtime, the call, and everything back; the runtime keeps no cache
// register, nor w8.
void FramedBody::emit_block_hook(std::uint32_t start) {
  ColdBuf& m = main();
  ColdBuf& c = cold();
  const LabelId hook = e_.hook_hw_label(start);
  const LabelId skip = builder_.new_label();
  emit_ops::emit_cbz_far(m, builder_, e_.near_branches, 0, runtime_abi::reg::kBudget, e_.budget_exit_label(start));
  m.emit_word(kSubBudget);
  // Both skips land a few words on: always in reach of CBZ and TBZ.
  const HookFilterBit f = hook_filter_bit(start);
  m.emit_word(kLoadHookFilter);
  m.push({ColdKind::CbzLabel, 1, pack(9, skip.index)});
  emit_ops::emit_ldr_x_uimm(m, 10, 9, f.offset);
  m.push({ColdKind::TbzLabel, 10, pack(f.bit, skip.index)});
  m.push({ColdKind::BLabel, hook.index});
  m.push({ColdKind::BindLabel, skip.index});

  c.push({ColdKind::BindLabel, hook.index});
  e_.emit_flush_gpr_subset_to(kAllCore, false, true);
  e_.emit_flush_vfp_subset_to(kAllS, false, true);
  e_.emit_flush_flags(true);
  c.emit_word(kStoreBudget);
  c.emit_word(kMovX0Ctx);
  e_.emit_load_frame_ptr(1, true);
  c.emit_word(kMovX2State);
  emit_ops::emit_mov_w_imm32(c, runtime_abi::reg::kEntryPc, start);
  c.push({ColdKind::BlSym, scratch_.intern_sym(builder_, runtime_abi::import::kRunBlockHook).index, 0});
  c.emit_word(kLoadBudget);
  caches_.emit_reset_after_call(true);
  emit_ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(kAllCore), true);
  emit_ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(kAllS), true);
  e_.emit_reload_flags(true);
  vfp::emit_refresh_fpscr_cache(e_, true);
  c.push({ColdKind::BLabel, skip.index});
}

// The block-limit exits the entries and the loop forms asked for, in address
// order; they leave with the guest flags stored, but where a guest register
// holds x24: the flags are dead at every block entry then, and an attempt
// that keeps any in w24 is made again without the pin.
void FramedBody::emit_block_limit_stubs() {
  emit_budget_loop_stubs(e_);
  emit_budget_exits(e_, e_.exit_labels[e_.x24_pinned ? 1 : 0], e_.exit_labels[1], plain_budget_exits_);
}

}  // namespace arm32_to_a64::emitter

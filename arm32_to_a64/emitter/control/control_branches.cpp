// Conditional direct branches: a B.cond between two successors. While the
// guest flags a compare produced are still only in host NZCV (their save to
// x24 owed), one host B.cond tests them and the save is made on the side that
// needs them, or on neither; otherwise the condition is taken from wherever the
// flags are (NZCV, N and Z only, the cached condition, x24). A branch to
// another function's entry is a conditional tail call. In far mode (retry
// mode 2) every branch is a conditional region around a direct branch.
//
// The layout decides the rest. A successor that sets the flags before it
// reads any and has this block as its one way in needs no save: laid out
// later, it is entered at its entry label with the flags left in NZCV (a
// late entry, whose budget exit saves them first). The block laid out next
// that reads them at once is entered falling through with them still owed
// (an NZCV entry). A loop branch back to such a block pays the budget on the
// taken side itself, so that the flags need no save there either.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

constexpr std::uint32_t kSubBudget = 0x51000484;  // SUB W4, W4, #1

bool dead_at(const FnEmitter& e, std::uint32_t address) {
  auto it = e.flags_live_in.find(address);
  return it != e.flags_live_in.end() && !it->second;
}

// A host B.cond on the owed flags reads NZCV as all four guest flags.
void require_flags_in_nzcv(const FnEmitter& e) {
  if (!e.flags_in_nzcv) platform::die("guest flags owed to x24 but not all in host NZCV");
}

std::optional<std::uint64_t> order_of(const FnEmitter& e, std::uint32_t block) {
  auto it = e.block_order.find(block);
  if (it == e.block_order.end()) return std::nullopt;
  return it->second;
}

// A block that may be entered with the flags in NZCV and not saved: it sets
// them before any read, this block is its one way in, and no set-up entry
// stands in front of it.
bool entry_needs_no_flags(const FnEmitter& e, std::uint32_t block) {
  return e.flags_dead_blocks.count(block) && e.sole_pred_blocks_local.count(block) &&
         !e.forward_alt_labels.count(block) && order_of(e, block);
}

// The branch's successors as the layout forms see them.
struct BranchFacts {
  std::uint64_t here;  // position of the current block; last when it has none
  bool dead_n = false, late_n = false, early_n = false, carry_n = false;
};

}  // namespace

bool block_reads_flags_early(const ir::IrBlock* block) {
  if (!block || block->insns.empty()) return false;
  const auto first = liveness::instruction_effects_raw(block->insns[0].word);
  if (first.flags_read) return true;
  if (first.flags_write || block->insns.size() == 1) return false;
  return liveness::instruction_effects_raw(block->insns[1].word).flags_read != 0;
}

namespace {

const ir::IrBlock* find_block(const ir::IrFunction& f, std::uint32_t start) {
  for (const auto& b : f.blocks)
    if (b.start == start) return &b;
  return nullptr;
}

// The function's flag liveness is known: flags that it proves unneeded may
// stay unsaved in host NZCV.
bool flag_liveness_known(const FnEmitter& e) {
  return e.flags_tracked && e.cfg.lazy_flags && !e.cfg.block_entry_hooks;
}

BranchFacts branch_facts(const FnEmitter& e, std::uint32_t n) {
  BranchFacts f;
  f.here = order_of(e, e.cur_block_start).value_or(~std::uint64_t{0});
  f.dead_n = dead_at(e, n);
  if (f.dead_n) return f;
  if (!entry_needs_no_flags(e, n)) {
    f.early_n = true;
  } else {
    f.late_n = *order_of(e, n) > f.here;
    f.early_n = !f.late_n;
  }
  // Falling in must emit nothing in between: no deferred write-generation flush.
  auto key = e.block_entry_keys.find(n);
  const bool flush = e.entry_key_valid && (key == e.block_entry_keys.end() || key->second != e.entry_key);
  f.carry_n = flag_liveness_known(e) && f.early_n && e.next_block_valid && e.next_block_start == n && !flush &&
              e.sole_pred_blocks_local.count(n) && !e.forward_alt_labels.count(n) && !e.cond_skip_blocks.count(n) &&
              !e.cond_skip_set.count(n) && block_reads_flags_early(find_block(e.func, n));
  return f;
}

}  // namespace

void ControlEmitter::emit_cond_direct_branch(std::uint32_t w, std::uint32_t a, std::uint32_t t) {
  const std::uint32_t cond = field(w, 28), n = a + 4;
  const bool local = e_.local_targets.count(t) != 0;
  if (e_.near_branches && !local && !e_.return_as_continue && e_.cfg.compiled_entries.count(t))
    return emit_cond_tail_call(w, a, t);
  if (!e_.near_branches || !local) {
    const auto token = open_region(w);
    emit_direct_branch(t);
    close_region(token, w, n);
    return;
  }
  const BranchFacts f = branch_facts(e_, n);
  const bool dead_t = dead_at(e_, t);
  const auto order_t = order_of(e_, t);
  // The loop head's own test stays where hooks watch every way in.
  if (e_.park_pending && !dead_t && !e_.cfg.block_entry_hooks && t <= e_.cur_block_start &&
      e_.flags_dead_blocks.count(t) &&
      !(e_.forward_alt_labels.count(t) && order_t && *order_t > f.here))
    return emit_budgeted_back_branch(cond, t, n, f.late_n, f.carry_n, f.dead_n);
  if (!e_.park_pending) return emit_generic_cond_branch(cond, e_.branch_target_label(t), n);
  require_flags_in_nzcv(e_);
  if (dead_t) return emit_branch_keeping_nzcv(cond, e_.branch_target_label(t), n, f.late_n, f.carry_n, f.dead_n);
  if (entry_needs_no_flags(e_, t) && *order_t > f.here) {
    // Laid out later and setting the flags before reading them: no save.
    e_.late_entry_blocks.insert(t);
    e_.relabelled_blocks.insert(t);
    return emit_branch_keeping_nzcv(cond, e_.hw_entry_label(t), n, f.late_n, f.carry_n, f.dead_n);
  }
  const LabelId d = e_.branch_target_label(t);
  if (!f.late_n && !f.dead_n) return emit_generic_cond_branch(cond, d, n);
  // The fall-through side needs no flags saved: leave for it first, save for the target.
  LabelId fall = e_.branch_target_label(n);
  if (f.late_n) {
    enter_late(n);
    fall = e_.hw_entry_label(n);
  }
  e_.main_stream().push({ColdKind::BCondLabel, cond ^ 1, fall.index});
  drop_caches();
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.sink().emit_sink_park_then_b(d);
}

void ControlEmitter::enter_late(std::uint32_t block) {
  e_.late_entry_blocks.insert(block);
  e_.relabelled_blocks.insert(block);
}

void ControlEmitter::carry_into_next(std::uint32_t n) {
  // The flags stay owed: the next block's entry keeps them in NZCV on the
  // fall-through and restores them on its labelled ways in.
  e_.nzcv_entry_blocks.insert(n);
  e_.relabelled_blocks.insert(n);
  e_.nzcv_carry = true;
}

void ControlEmitter::fall_into_late(std::uint32_t n) {
  enter_late(n);
  forget_flags();
  if (e_.next_block_valid && e_.next_block_start == n) return e_.emit_goto_or_branch(n);
  e_.sink().emit_sink_park_then_b(e_.hw_entry_label(n));
}

// After a taken side that needed no save: the fall-through side's save, if any.
void ControlEmitter::leave_for_next(std::uint32_t n, bool late_n, bool carry_n, bool dead_n) {
  if (late_n) return fall_into_late(n);
  if (dead_n) {
    forget_flags();
  } else if (carry_n) {
    carry_into_next(n);
  } else {
    e_.emit_park_flags();
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  }
  e_.emit_goto_or_branch(n);
}

void ControlEmitter::emit_branch_keeping_nzcv(std::uint32_t cond, LabelId taken, std::uint32_t n, bool late_n,
                                              bool carry_n, bool dead_n) {
  e_.main_stream().push({ColdKind::BCondLabel, cond, taken.index});
  drop_caches();
  leave_for_next(n, late_n, carry_n, dead_n);
}

// B.cond!c L; CBZ W4, budget exit; SUB W4, W4, #1; B past the loop head's own
// test; L: the taken side pays the loop's unit with the flags left in NZCV.
void ControlEmitter::emit_budgeted_back_branch(std::uint32_t cond, std::uint32_t t, std::uint32_t n, bool late_n,
                                               bool carry_n, bool dead_n) {
  e_.relabelled_blocks.insert(t);
  const LabelId skip = e_.builder.new_label();
  ColdBuf& m = e_.main_stream();
  m.push({ColdKind::BCondLabel, cond ^ 1, skip.index});
  m.push({ColdKind::CbzLabel, 0, pack(runtime_abi::reg::kBudget, e_.budget_exit_label(t).index)});
  m.emit_word(kSubBudget);
  m.push({ColdKind::BLabel, e_.block_label(t).index});
  m.push({ColdKind::BindLabel, skip.index});
  drop_caches();
  if (late_n) return fall_into_late(n);
  if (carry_n) {
    carry_into_next(n);
    return e_.emit_goto_or_branch(n);
  }
  if (dead_n) {
    e_.flags_in_nzcv = false;
  } else {
    e_.emit_park_flags();
    e_.flags_in_nzcv = true;
  }
  e_.nz_in_nzcv = e_.park_pending = false;
  e_.emit_goto_or_branch(n);
}

void ControlEmitter::emit_generic_cond_branch(std::uint32_t cond, LabelId label, std::uint32_t next) {
  e_.emit_park_flags();
  std::optional<std::uint32_t> host;
  if (e_.flags_in_nzcv) {
    host = cond;
  } else if (e_.nz_in_nzcv && (cond == 0 || cond == 1 || cond == 4 || cond == 5)) {
    host = cond;
    e_.nz_in_nzcv = false;
  } else if (e_.cond_cache && e_.cond_cache->pair == cond >> 1) {
    host = (cond & 1) ? e_.cond_cache->cc_odd : e_.cond_cache->cc_even;
  }
  if (host) {
    e_.sink().emit_sink_park_then_bcond(*host, label);
  } else {
    // TBZ and TBNZ reach only in the small functions of the first attempt.
    e_.emit_branch_w24_cond(cond, label, false, e_.primary_mode);
  }
  e_.emit_goto_or_branch(next);
}

void ControlEmitter::emit_cond_tail_call(std::uint32_t w, std::uint32_t a, std::uint32_t t) {
  const std::uint32_t cond = field(w, 28), n = a + 4;
  bool with_flags = false;
  if (!flag_liveness_known(e_)) {
    with_flags = true;
  } else if (e_.block_flags_live) {
    with_flags = e_.callee_needs_flags(t);
  }
  const LabelId tail = e_.tail_label(t, with_flags);
  if (with_flags || !e_.park_pending) return emit_generic_cond_branch(cond, tail, n);
  require_flags_in_nzcv(e_);
  const BranchFacts f = branch_facts(e_, n);
  emit_branch_keeping_nzcv(cond, tail, n, f.late_n, f.carry_n, f.dead_n);
}

}  // namespace arm32_to_a64::emitter

// Guest calls: a call to a compiled function enters its fast entry (or its
// mangled entry) directly, a call to anything else goes through the runtime,
// and a call through a register probes the fast entry cache. Around the call
// the pinned registers the callee may read are stored and those it may change
// reloaded, as narrowly as the callee's summary or contract allows (an unknown
// mask stands for all registers); afterwards the result is checked against the
// return address, and a mismatch leaves through the resume exit.
#include <cstdio>
#include <tuple>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;
using Core = std::optional<std::uint16_t>;
using Sregs = std::optional<std::uint32_t>;

constexpr std::uint16_t kAllCore = 0x7FFF, kLr = 0x4000;
constexpr std::uint32_t kAllS = 0xFFFFFFFF;

constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;  // MOV W0, WZR
constexpr std::uint32_t kStrBudget = 0xB9004E84;  // STR W4, [X20, #0x4C]
constexpr std::uint32_t kLdrBudget = 0xB9404E84;  // LDR W4, [X20, #0x4C]
constexpr std::uint32_t kMovX0Ctx = 0xAA1403E0;   // MOV X0, X20
constexpr std::uint32_t kMovX1Ctx = 0xAA1403E1;   // MOV X1, X20
constexpr std::uint32_t kMovX2State = 0xAA1503E2;  // MOV X2, X21
constexpr std::uint32_t kMovX3State = 0xAA1503E3;  // MOV X3, X21
constexpr std::uint32_t kAddW3Target = 0x0B0A0123;  // ADD W3, W9, W10
constexpr std::uint64_t kExitWordMask = 0xFFFFFFFF000000FFull;
constexpr std::uint32_t kSampleCallExternal = 12;

std::uint16_t pin_mask(const FnEmitter& e) {
  std::uint16_t m = 0;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (e.plan.gpr_pins[r].pinned) m |= static_cast<std::uint16_t>(1u << r);
  return m;
}

std::uint32_t spin_mask(const FnEmitter& e) {
  std::uint32_t m = 0;
  for (std::uint32_t s = 0; s < 32; ++s)
    if (e.plan.vfp_pins[s].pinned) m |= 1u << s;
  return m;
}

template <class List>
std::uint32_t list_mask(const List& list) {
  std::uint32_t m = 0;
  for (auto [guest, host] : list) m |= 1u << (guest & 31);
  return m;
}

// What a call may do to the caller's registers and flags.
struct CalleeMasks {
  Core flush_g, reload_g;
  Sregs flush_s, reload_s;
  bool fpscr_kept = false;
  std::optional<abi::ExternalAccess> contract;
  bool flags_untouched = false;
};

CalleeMasks callee_masks(const FnEmitter& e, std::uint32_t t) {
  CalleeMasks k;
  const std::uint16_t p = pin_mask(e);
  const std::uint32_t ps = spin_mask(e);
  if (e.cfg.compiled_entries.count(t)) {
    auto it = e.cfg.program_info.callee_summaries.find(t);
    if (it == e.cfg.program_info.callee_summaries.end()) return k;
    const auto& sum = it->second;
    k.fpscr_kept = !sum.may_write_fpscr;
    if (!sum.opaque) {
      k.flush_g = p & (sum.gpr_in | sum.gpr_out | kLr);
      k.reload_g = p & sum.gpr_out & ~sum.gpr_preserved;
      k.flush_s = ps & (sum.vfp_in | sum.vfp_out);
      k.reload_s = ps & sum.vfp_out & ~sum.vfp_preserved;
    } else {
      // Only the preserved masks hold.
      if (p & sum.gpr_preserved) k.reload_g = p & ~sum.gpr_preserved;
      if (ps & sum.vfp_preserved) k.reload_s = ps & ~sum.vfp_preserved;
    }
  } else if (auto c = e.cfg.external_access.find(t); c != e.cfg.external_access.end()) {
    const auto& x = c->second;
    k.contract = x;
    k.flush_g = p & (x.in_gpr_mask | x.out_gpr_mask | kLr);
    k.reload_g = p & x.out_gpr_mask;
    if (!x.touches_vfp) {
      k.flush_s = k.reload_s = 0u;
      k.fpscr_kept = true;
    }
    k.flags_untouched = !x.in_flags && !x.out_flags;
  }
  const auto c = static_cast<std::uint16_t>(list_mask(e.cs_gpr_pins));
  const std::uint32_t cs = list_mask(e.cs_vfp_pins);
  // Pins outside the callee-saved host registers do not survive any call.
  for (Core* m : {&k.flush_g, &k.reload_g})
    if (*m && e.has_cs_gpr_pins) **m |= c;
  for (Sregs* m : {&k.flush_s, &k.reload_s})
    if (*m && e.has_cs_vfp_pins) **m |= cs;
  return k;
}

// No flag is read from the return address on before it is written. The
// store map (flags_live_in) is not asked: it also says false where this
// function has not written the flags yet, and the callee may have.
bool flags_dead_after_call(const FnEmitter& e, std::uint32_t return_address) {
  auto it = e.block_flags_entry.find(return_address);
  return it != e.block_flags_entry.end() && it->second == 0;
}

std::string fast_entry_symbol(std::uint32_t t) {
  char name[32];
  std::snprintf(name, sizeof name, "ko2vr_afast_%08x", t);
  return name;
}

}  // namespace

void ControlEmitter::store_return_address(std::uint32_t return_address) {
  emit_ops::emit_mov_w_imm32(e_.sink(), 9, return_address);
  e_.emit_store_guest_reg(9, 14);
}

void ControlEmitter::emit_bl(std::uint32_t w, std::uint32_t a) {
  const std::uint32_t t = branch_target(a, w), n = a + 4, cond = field(w, 28);
  if (auto site = e_.plan.inline_leaf_sites.find(block_->start); site != e_.plan.inline_leaf_sites.end()) {
    auto leaf = e_.cfg.program_info.inline_leaves.find(site->second);
    if (leaf != e_.cfg.program_info.inline_leaves.end()) return emit_inline_leaf_call(leaf->second.blocks, n);
  }
  const bool dead_at_return = flags_dead_after_call(e_, n);
  const bool entry = e_.cfg.compiled_entries.count(t) != 0;
  const bool dead_region = cond < 14 && dead_at_return && entry && !e_.callee_reads_flags(t);
  const auto token = cond < 14 ? t_.begin_cond(w, dead_region) : std::nullopt;

  m_.gen_in_x3 = false;
  store_return_address(n);
  const CalleeMasks k = callee_masks(e_, t);
  const std::uint16_t c = static_cast<std::uint16_t>(list_mask(e_.cs_gpr_pins));
  const std::uint32_t cs = list_mask(e_.cs_vfp_pins);
  const std::uint16_t d = e_.written_gpr_pins;
  const std::uint32_t ds = e_.written_vfp_pins;

  // Store what the callee may read.
  std::uint16_t sg = d;
  std::uint32_t ss = ds;
  if (auto it = e_.call_dirty_masks.find(a); it != e_.call_dirty_masks.end()) std::tie(sg, ss) = it->second;
  const auto flush_g = static_cast<std::uint16_t>(k.flush_g.value_or(kAllCore) & sg & d);
  const std::uint32_t flush_s = k.flush_s.value_or(kAllS) & ss & ds;
  const bool cg = e_.has_cs_gpr_pins && (c & d) != 0 && flush_g == (c & d);
  const bool csv = e_.has_cs_vfp_pins && (cs & ds) != 0 && flush_s == (cs & ds);
  if (cg && csv) {
    e_.emit_cs_flush_call_to(false);
  } else {
    if (cg) {
      e_.emit_csgpr_flush_call_to(false);
    } else if (flush_g) {
      e_.emit_flush_gpr_subset_to(flush_g, false, false);
      drop_caches();
    }
    if (csv) {
      e_.emit_csvfp_flush_call_to(false);
    } else if (flush_s) {
      e_.emit_flush_vfp_subset_to(flush_s, false, false);
      drop_caches();
    }
  }

  // The flags: kept in x24, dropped, or stored for the callee.
  const bool live = e_.block_flags_live;
  const bool contract_no_in = k.contract && !k.contract->in_flags;
  bool parked_live = false;
  std::optional<bool> keep;
  if (!live || (dead_at_return && contract_no_in)) {
    keep = k.flags_untouched || (contract_no_in && live && m_.host_flags_mode);
    parked_live = contract_no_in && live && m_.host_flags_mode;
  } else if (entry && (!e_.callee_needs_flags(t) || (dead_at_return && !e_.callee_reads_flags(t)))) {
    keep = false;
  } else {
    e_.emit_flush_flags(false);
  }
  // The callee leaves the flags alone: x24 and the guest state still hold
  // them afterwards when they were stored here.
  const bool flags_survive = !keep && cond == 14 && e_.flag_reload_skip.count(n);
  if (keep) {
    if (*keep) {
      e_.emit_park_flags();
    } else {
      e_.park_pending = false;
    }
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
    drop_base_caches();
  }

  // The call.
  const auto& info = e_.cfg.program_info;
  const bool fast = info.fast_entries.count(t) != 0;
  if (fast) {
    if (info.w0_entries.count(t)) e_.sink().emit_list_push(kMovW0Zero);
    e_.sink().emit_sink_park_then_bl_sym(e_.scratch.intern_sym(e_.builder, fast_entry_symbol(t)));
  } else if (entry) {
    e_.sink().emit_list_push(kStrBudget);
    e_.emit_load_frame_ptr(0, false);
    auto s = e_.sink();
    s.emit_list_push(kMovX1Ctx);
    s.emit_list_push(kMovX2State);
    emit_ops::emit_mov_w_imm32(s, 3, t);
    auto sym = e_.cfg.entry_symbols.find(t);
    if (sym == e_.cfg.entry_symbols.end()) platform::die("no entry found for key");
    s.emit_sink_park_then_bl_sym(e_.scratch.intern_sym(e_.builder, abi::mangle_execute_symbol(sym->second)));
    emit_ops::emit_and_x_imm(e_.sink(), 0, 0, kExitWordMask);
  } else {
    e_.sink().emit_list_push(kStrBudget);
    e_.emit_sample_helper_enter(kSampleCallExternal);
    {
      auto s = e_.sink();
      s.emit_list_push(kMovX0Ctx);
      emit_ops::emit_mov_w_imm32(s, 1, t);
    }
    e_.emit_load_frame_ptr(2, false);
    auto s = e_.sink();
    s.emit_list_push(kMovX3State);
    s.emit_sink_park_then_bl_sym(e_.scratch.intern_sym(e_.builder, "ko2vr_asm_call_external"));
    emit_ops::emit_and_x_imm(e_.sink(), 0, 0, kExitWordMask);
    e_.emit_sample_helper_leave();
  }
  const bool status = fast && (info.all_status_return || info.status_return_entries.count(t));

  // Registers and flags only in host registers reach the guest state on the way out.
  const std::uint16_t unstored_g = k.flush_g ? static_cast<std::uint16_t>(d & ~*k.flush_g) : 0;
  const std::uint32_t unstored_s = k.flush_s ? ds & ~*k.flush_s : 0;
  std::optional<LabelId> exit_path;
  if (unstored_g || unstored_s || parked_live) {
    exit_path = e_.builder.new_label();
    ColdBuf& cold = e_.cold_stream();
    cold.push({ColdKind::BindLabel, exit_path->index});
    if (parked_live) {
      e_.x24_flags_used = true;
      emit_ops::store_guest_flags(cold);
    }
    e_.emit_flush_gpr_subset_to(unstored_g, false, true);
    e_.emit_flush_vfp_subset_to(unstored_s, false, true);
    if (!status) e_.call_resume_used = true;
    cold.push({ColdKind::BLabel, (status ? e_.exit_common_label : e_.call_resume_label).index});
  }
  if (!fast) e_.sink().emit_list_push(kLdrBudget);
  if (status) {
    e_.emit_cold_cbnz(0, 0, exit_path.value_or(e_.exit_common_label));
  } else {
    e_.emit_check_call_return(n, exit_path.has_value(), exit_path.value_or(LabelId{}), fast);
  }

  // Reload what the callee may have changed.
  const auto [g, s] = e_.call_site_live_masks(cond, n);
  Core core = g == kAllCore ? k.reload_g : Core(g & k.reload_g.value_or(kAllCore));
  Sregs sregs = s == kAllS ? k.reload_s : Sregs(s & k.reload_s.value_or(kAllS));
  if (core && sregs && e_.has_cs_gpr_pins && e_.has_cs_vfp_pins && *core == c && *sregs == cs) {
    e_.emit_cs_reload_call_to(false);
  } else {
    if (core && *core == c && e_.has_cs_gpr_pins) {
      e_.emit_csgpr_reload_call_to(false);
    } else {
      e_.emit_reload_gpr_subset(core.value_or(kAllCore), false);
      drop_caches();
    }
    if (sregs && *sregs == cs && e_.has_cs_vfp_pins) {
      e_.emit_csvfp_reload_call_to(false);
    } else {
      e_.emit_reload_vfp_subset(sregs.value_or(kAllS), false);
      drop_caches();
    }
  }
  if (dead_at_return || k.flags_untouched || flags_survive) {
    forget_flags();
    drop_base_caches();
  } else {
    e_.emit_reload_flags(false);
  }
  if (k.fpscr_kept) {
    e_.vfp_state.fpscr_mode_checked = false;
  } else {
    vfp::emit_refresh_fpscr_cache(e_, false);
  }
  reload_generation_at(n);
  if (cond < 14) t_.end_cond(token);
  e_.emit_goto_or_branch(n);
}

void ControlEmitter::emit_blx_reg(std::uint32_t w, std::uint32_t a) {
  const auto token = open_region(w);
  m_.gen_in_x3 = false;
  // The target is read before LR changes, so BLX LR works.
  const std::uint8_t r = e_.reg_or_load(3, static_cast<std::uint8_t>(field(w, 0)), a);
  if (r != 3) emit_ops::emit_mov_w(e_.sink(), 3, r);
  store_return_address(a + 4);
  indirect_call_sequence(a, field(w, 28), a + 4);
  if (field(w, 28) < 14) t_.end_cond(token);
  e_.emit_goto_or_branch(a + 4);
}

void ControlEmitter::emit_call_form(std::uint32_t w, std::uint32_t a, bool add) {
  const auto resume = edge_target(ir::EdgeKind::resume);
  if (!resume) platform::die("call-shaped jump without a resume edge at " + std::to_string(a));
  // The guest code has set LR itself.
  if (add) {
    t_.emit_operand2(w, a, 10);
    e_.emit_load_guest_reg(9, static_cast<std::uint8_t>(field(w, 16)), a);
    m_.gen_in_x3 = false;
    e_.sink().emit_list_push(kAddW3Target);
  } else {
    m_.gen_in_x3 = false;
    t_.emit_operand2(w, a, 3);
  }
  emit_indirect_call(a, field(w, 28), *resume);
}

void ControlEmitter::emit_indirect_call(std::uint32_t site, std::uint32_t cond, std::uint32_t resume) {
  indirect_call_sequence(site, cond, resume);
  e_.emit_goto_or_branch(resume);
}

void ControlEmitter::indirect_call_sequence(std::uint32_t site, std::uint32_t cond, std::uint32_t resume) {
  std::uint16_t sg = e_.written_gpr_pins;
  std::uint32_t ss = e_.written_vfp_pins;
  if (auto it = e_.call_dirty_masks.find(site); it != e_.call_dirty_masks.end()) std::tie(sg, ss) = it->second;
  const auto& info = e_.cfg.program_info;
  // When no possible target touches the VFP state, only the S pins that any
  // call destroys go through the guest state.
  const std::uint32_t cs = list_mask(e_.cs_vfp_pins);
  const std::uint32_t vfp_through = cond != 15 && !info.indirect_may_touch_vfp ? cs : kAllS;
  e_.emit_flush_gpr_subset_to(sg & e_.written_gpr_pins, false, false);
  e_.emit_flush_vfp_subset_to(ss & e_.written_vfp_pins & vfp_through, false, false);
  drop_caches();

  const auto& ip = e_.cfg.interprocedural;
  const bool summary_no_flags = !ip.conservative && !ip.needs_flags.empty() && ip.ind_call_flags == 0;
  const bool dead_after = flags_dead_after_call(e_, resume);
  bool store = false;
  if (summary_no_flags) {
    store = cond == 15 || (e_.block_flags_live && !dead_after);
  } else {
    store = cond == 15 || e_.block_flags_live;
  }
  if (store) {
    e_.emit_flush_flags(false);
  } else {
    forget_flags();
    drop_base_caches();
  }
  m_.gen_in_x3 = false;

  const bool checked = e_.emit_fast_indirect_branch(resume);
  if (!checked) e_.emit_check_call_return(resume, false, LabelId{}, true);

  auto [g, s] = e_.call_site_live_masks(cond, resume);
  if (checked && cond != 15) {
    // What every indirect fast target preserves survives, except the pins no call keeps.
    g &= static_cast<std::uint16_t>(~info.indirect_preserved_gpr | list_mask(e_.cs_gpr_pins));
    s &= ~info.indirect_preserved_vfp | cs;
  }
  s &= vfp_through;
  e_.emit_reload_gpr_subset(g, false);
  e_.emit_reload_vfp_subset(s, false);
  drop_caches();

  if (cond == 15) {
    e_.emit_reload_flags(false);
    vfp::emit_refresh_fpscr_cache(e_, false);
    return reload_generation_at(resume);
  }
  // Flags stored for targets that never change them are still in x24.
  if (dead_after || (store && cond == 14 && e_.flag_reload_skip.count(resume))) {
    forget_flags();
    drop_base_caches();
  } else {
    e_.emit_reload_flags(false);
  }
  if (info.fpscr_escapes) {
    vfp::emit_refresh_fpscr_cache(e_, false);
  } else {
    e_.vfp_state.fpscr_mode_checked = false;
  }
  reload_generation_at(resume);
}

// The block at the return address is entered with the write generation in x3.
void ControlEmitter::reload_generation_at(std::uint32_t return_address) {
  if (!m_.gen_reuse_in_cond || !m_.gen_reload_returns.count(return_address)) return;
  emit_ops::emit_load_write_gen_x3(e_.sink());
  m_.note_generation_loaded();
}

}  // namespace arm32_to_a64::emitter

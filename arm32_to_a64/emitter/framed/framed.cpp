// The framed body and its compile driver. Every attempt writes into the two
// pending streams of the shard only; the builder sees the function once an
// attempt fits its mode's limits, so a retry leaves nothing behind but labels.
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/fusion/fusers.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/fast_entry_probe.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/context/vfp.hpp"
#include "arm32_to_a64/emitter/control/control_switch.hpp"
#include "arm32_to_a64/emitter/framed/block_flag_scans.hpp"
#include "arm32_to_a64/emitter/framed/budget_exits.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"
#include "arm32_to_a64/emitter/framed/fused_compare.hpp"
#include "arm32_to_a64/emitter/framed/no_park.hpp"
#include "arm32_to_a64/emitter/framed/sample_pc.hpp"
#include "arm32_to_a64/emitter/framed/small_values.hpp"
#include "arm32_to_a64/emitter/framed/swar_loops.hpp"
#include "arm32_to_a64/emitter/framed/system_words.hpp"
#include "arm32_to_a64/emitter/framed/vfp_keep_results.hpp"
#include "arm32_to_a64/emitter/framed/walk_plans.hpp"
#include "arm32_to_a64/emitter/frameless/frameless.hpp"
#include "arm32_to_a64/emitter/fusion/block_copy.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_mem_runs.hpp"
#include "arm32_to_a64/emitter/fusion/pipelined_copies.hpp"
#include "arm32_to_a64/emitter/fusion/store_runs.hpp"
#include "arm32_to_a64/emitter/memory/exclusives.hpp"
#include "arm32_to_a64/emitter/vfp/fpscr_blocks.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_memory.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_transfer.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace abi = runtime_abi;
using a64_elf::LabelId;

// Fixed words of the frame, the exits and the helper call.
constexpr std::uint32_t kRet = 0xD65F03C0;          // RET
constexpr std::uint32_t kFrameArg = 0x910043E2;     // ADD X2, SP, #16
constexpr std::uint32_t kMovX3Ctx = 0xAA1403E3;     // MOV X3, X20
constexpr std::uint32_t kMovX4State = 0xAA1503E4;   // MOV X4, X21
constexpr std::uint32_t kMovzW5 = 0x52800005;     // MOVZ W5, #imm16 (imm at bit 5)
constexpr std::uint32_t kStoreBudget = 0xB9004E84;  // STR W4, [X20, #0x4C]
constexpr std::uint32_t kLoadBudget = 0xB9404E84;   // LDR W4, [X20, #0x4C]
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;      // LSL X0, X9, #32
constexpr std::uint32_t kAddX0Imm = 0x91000000;     // ADD X0, X0, #imm12 (imm at bit 10)
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;    // MOV X1, XZR
constexpr std::uint32_t kOrrX0One = 0xB2400000;     // ORR X0, X0, #1
constexpr std::uint32_t kFrameRecordSize = 24;      // x29, x30 and the VFP block slot
constexpr std::uint32_t kPushLr = 0xF81F0FFE;       // STR X30, [SP, #-16]!
constexpr std::uint32_t kPopLr = 0xF84107FE;        // LDR X30, [SP], #16
constexpr std::uint32_t kPushedFrameArg = 0x910083E2;  // ADD X2, SP, #32 (the frame record under the pushed lr)
constexpr std::uint32_t kMovkW1Hi = 0x72A00001;     // MOVK W1, #imm16, LSL #16 (imm at bit 5)
constexpr std::uint32_t kVmrsApsr = 0xEEF1FA10;     // VMRS APSR_nzcv, FPSCR
constexpr std::uint32_t kMovW3W9 = 0x2A0903E3;      // MOV W3, W9
constexpr std::uint32_t kDmbIsh = 0xD5033BBF;       // DMB ISH
constexpr std::uint32_t kCondEqual = 0;
constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;    // MOV W0, WZR
constexpr std::uint32_t kBrX16 = 0xD61F0200;        // BR X16
// Sampling counter 8 of the helper counts: tail-indirect dispatches.
constexpr std::uint32_t kLdrX10TailCount = 0xF940212A;  // LDR X10, [X9, #0x40]
constexpr std::uint32_t kAddX10One = 0x9100054A;        // ADD X10, X10, #1
constexpr std::uint32_t kStrX10TailCount = 0xF900212A;  // STR X10, [X9, #0x40]

constexpr std::uint32_t kCondAl = 14;
constexpr std::uint32_t kSetFlagsBit = 1u << 20;

// Coprocessor 10 and 11 words: loads, stores, register transfers and operations.
bool is_vfp_word(std::uint32_t w) {
  if (insn_bits::cond(w) == 0xF) return false;
  return (w & 0x0E000E00) == 0x0C000A00 || (w & 0x0F000E00) == 0x0E000A00;
}

// A register zeroed right before an inlined exit (MOV Wn, WZR, maybe then
// MOV X0, XZR) need not be: the exit's stores of it store WZR instead. Not
// the helper argument registers or the budget.
constexpr std::uint32_t kMovWZeroBase = 0x2A1F03E0;  // MOV Wn, WZR (ORR)
constexpr std::uint32_t kMovX0Zero = 0xAA1F03E0;     // MOV X0, XZR
constexpr std::uint32_t kStrWX21Mask = 0xFFC003E0, kStrWX21 = 0xB90002A0;  // STR Wt, [X21, #off]
constexpr std::uint32_t kStpWX21Mask = 0xFFC003E0, kStpWX21 = 0x290002A0;  // STP Wt, Wt2, [X21, #off]

bool is_zeroing(const ColdOp& op, std::uint32_t& n) {
  if (op.kind != ColdKind::InsnWord || (op.a & ~31u) != kMovWZeroBase) return false;
  n = op.a & 31;
  return n >= 2 && n <= 18 && n != 4;
}

// Drops the zeroing from the end of `ops` and names its register.
std::optional<std::uint32_t> take_zeroed_reg(std::vector<ColdOp>& ops) {
  std::uint32_t n = 0;
  if (!ops.empty() && is_zeroing(ops.back(), n)) {
    ops.pop_back();
    return n;
  }
  if (ops.size() >= 2 && ops.back().kind == ColdKind::InsnWord && ops.back().a == kMovX0Zero &&
      is_zeroing(ops[ops.size() - 2], n)) {
    ops.erase(ops.end() - 2);
    return n;
  }
  return std::nullopt;
}

std::uint32_t store_zero_for(std::uint32_t w, std::uint32_t n) {
  if ((w & kStrWX21Mask) == kStrWX21 && (w & 31) == n) return w | 31;
  if ((w & kStpWX21Mask) == kStpWX21) {
    if ((w & 31) == n) w |= 31;
    if ((w >> 10 & 31) == n) w |= 31u << 10;
  }
  return w;
}

bool is_branch_imm(std::uint32_t w) { return (w & 0x0F000000) == 0x0A000000 && insn_bits::cond(w) != 0xF; }

constexpr std::uint16_t kAllCore = 0x7FFF;
constexpr std::uint32_t kAllS = 0xFFFFFFFF;

// The memory forms the memory emitter takes. A block load with the pc in its
// list is a return through the shared exits; a single load into the pc is the
// terminator's. The runtime takes the forms whose register use is
// UNPREDICTABLE or that the emitter only passes on: user-mode transfers, a
// written-back base among the transfer registers (but a store's lowest one,
// which stores the base as it was), the pc as a single transfer
// or index register, a store of the pc, exception-return and user-bank block
// transfers.
enum class MemoryForm { none, single, extra, block };

MemoryForm memory_form(std::uint32_t w) {
  using insn_bits::bit;
  using insn_bits::field;
  if (insn_bits::cond(w) == 0xF || alu::has_unpredictable_operands(w)) return MemoryForm::none;
  const std::uint32_t rn = field(w, 16), rt = field(w, 12), rm = field(w, 0);
  const bool p = bit(w, 24), wb = bit(w, 21), load = bit(w, 20);
  const bool writeback = !p || wb;
  if ((w & 0x0C000000) == 0x04000000 && (w & 0x02000010) != 0x02000010) {
    if ((!p && wb) || rt == 15 || (writeback && (rn == 15 || rn == rt))) return MemoryForm::none;
    return bit(w, 25) && rm == 15 ? MemoryForm::none : MemoryForm::single;
  }
  if ((w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0) {
    const bool dual = !load && bit(w, 6);
    const std::uint32_t rt2 = dual ? rt + 1 : rt;
    if ((!p && wb) || rt == 15 || (dual && ((rt & 1) || rt == 14))) return MemoryForm::none;
    if (writeback && (rn == 15 || rn == rt || rn == rt2)) return MemoryForm::none;
    if (!bit(w, 22) && (rm == 15 || (dual && !bit(w, 5) && (rm == rt || rm == rt2)))) return MemoryForm::none;
    return MemoryForm::extra;
  }
  if ((w & 0x0E000000) == 0x08000000) {
    const std::uint32_t list = w & 0xFFFF;
    // A PC in a store's list stays with the runtime; in a load's it is a return.
    if (bit(w, 22) || rn == 15 || list == 0 || (!load && ((list >> 15) & 1))) return MemoryForm::none;
    const bool base_stored_first = !load && (list & ((1u << rn) - 1)) == 0;
    return wb && ((list >> rn) & 1) && !base_stored_first ? MemoryForm::none : MemoryForm::block;
  }
  return MemoryForm::none;
}

// Leave, for the memory front ends: their own exits end the word.
constexpr std::uint64_t kLeaveMode = 3;

}  // namespace

FramedBody::FramedBody(const ir::IrFunction& func, const shard::EmitConfig& cfg, a64_elf::A64ObjectBuilder& builder,
                       shard::ShardScratch& scratch, std::uint8_t mode, bool allow_x24_pin)
    : TranslatorSink(func, cfg, builder, scratch, mode, allow_x24_pin),
      func_(func),
      scratch_(scratch),
      mem_(e_),
      small_at_entry_(small_value_regs_at_entry(func, cfg)) {
  e_.budget_check_blocks = find_budget_check_blocks(e_);
  main().clear();
  cold().clear();
  std::vector<std::uint32_t> starts;
  for (const auto& b : func.blocks) starts.push_back(b.start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (std::uint32_t s : starts) labels_.emplace_back(s, builder.new_label());
  caches_.plan(cfg.base_caches, labels_, fn_has_copy_candidates(func.blocks));
  // x3 may outlive conditional code: every reuse checks that nothing since
  // its load wrote x3, bound a label or called out.
  mem_.gen_reuse_in_cond = e_.plan.has_guest_stores;
  caches_.wcache_loops().add_resume_reloads(mem_.gen_reload_returns);
  AddressSet32 copies = mem_.copy_loop_blocks;
  copies.insert(mem_.seeded_copy_loops.begin(), mem_.seeded_copy_loops.end());
  for (const auto& [b, plan] : e_.pipelined_copy_loops) copies.insert(b);
  for (const auto& [b, at] : e_.split_copy_starts) copies.insert(b);
  gen_loops_.plan(caches_.wcache_loops().loops().loop_of, copies);
  exit_tail_ = builder.new_label();
  tail_indirect_ = builder.new_label();
  for (auto& l : exit_w9_) l = builder.new_label();
  if (e_.vfp_state.fpscr_cache_on && !e_.vfp_state.fpscr_cache_pinned) mem_.fpscr_cache_slot = e_.vfp_state.fpscr_cache_slot;
  // The runtime contract keeps the page table in x19 across every call, so a
  // pinned table needs no load from the region table's header per probe.
  if (e_.plan.page_table_pinned && e_.plan.page_table_reg == 19) mem_.page_table_reg = 19;
  mem_.stream_reads = true;
  mem_.call_site_wrappers = wants_call_site_wrappers(e_);
}

const LabelId* FramedBody::block_label(std::uint32_t address) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), address,
                             [](const auto& p, std::uint32_t a) { return p.first < a; });
  return it != labels_.end() && it->first == address ? &it->second : nullptr;
}

void FramedBody::branch_far(std::uint32_t cond, LabelId l) {
  emit_ops::emit_branch_cond_far(main(), builder_, e_.near_branches, cond, l);
}

void FramedBody::exit_at(std::uint32_t pc, std::uint32_t code) {
  imm32(9, pc);
  exit_w9_used_[code] = true;
  e_.sink().emit_sink_park_then_b(exit_w9_[code]);
}

void FramedBody::cold_exit_at(std::uint32_t pc, std::uint32_t code) {
  emit_ops::emit_mov_w_imm32(cold(), 9, pc);
  exit_w9_used_[code] = true;
  cold().push({ColdKind::BLabel, exit_w9_[code].index, 0});
}

std::uint32_t FramedBody::frame_size() const {
  const std::size_t saved = e_.saved_gprs.size() + e_.saved_vregs.size();
  return (std::max<std::uint32_t>(e_.frame_slot_end, kFrameRecordSize) + 8 * static_cast<std::uint32_t>(saved) +
          15) & ~15u;
}

// The pinned guest registers and the parked flags loaded; the frame itself is
// chosen once the body is complete (lower_into). Flags that no path reads
// before writing them are not loaded at the entry; a resume loads them.
void FramedBody::emit_prologue() {
  emit_sample_pc_save(e_, main());
  e_.emit_reload_vfp_subset(kAllS, false);
  e_.emit_reload_gpr_subset(kAllCore, false);
  if (!skip_entry_flag_reload()) e_.emit_reload_flags(false);
  // Skipped, the state block still holds the guest's flags: nothing to store before a helper.
  state_flags_current_ = true;
  vfp::emit_refresh_fpscr_cache(e_, false);
}

// Only where liveness finds them dead: a block that merely passes the caller's
// flags through to an exit would store w24 unloaded.
bool FramedBody::skip_entry_flag_reload() const {
  // A guest register in x24: an attempt that reads flags from w24 is retried without it.
  if (e_.x24_pinned) return true;
  if (!e_.flags_tracked || !e_.flags_dead_at_entry || !e_.fast_abi_body || cfg_.block_entry_hooks) return false;
  auto live = e_.block_flags_entry.find(func_.entry);
  return live != e_.block_flags_entry.end() && live->second == 0;
}

void FramedBody::emit_body() {
  emit_prologue();
  emit_entry_dispatch();
  mem_.emit_memory_function_entry();
  const std::vector<const ir::IrBlock*> order = block_emission_order(e_, mode_);
  if (order.empty()) {
    // No code: leave through the runtime at the entry.
    exit_at(func_.entry, 5);
  } else if (order.front()->start != func_.entry) {
    const LabelId* l = block_label(func_.entry);
    if (!l) platform::die("function entry without a block label");
    e_.sink().emit_sink_park_then_b(*l);
  }
  for (std::size_t i = 0; i < order.size(); ++i) e_.block_order[order[i]->start] = i;
  for (std::size_t i = 0; i < order.size(); ++i) emit_block(*order[i], i + 1 < order.size() ? order[i + 1] : nullptr);
  caches_.wcache_loops().emit_landing_pads();
  emit_block_limit_stubs();
  emit_shared_exits();
}

// Entered with w0 = 0 at the entry; with bit 0 of w0 set, w3 names the
// address to resume at and the cold resume switch finds its block (any other
// address goes back to the runtime). A function whose list names no address
// but its entry is never entered elsewhere, so it tests nothing.
void FramedBody::emit_entry_dispatch() {
  const auto& list = func_.block_starts.empty() ? func_.resume_points : func_.block_starts;
  if (std::all_of(list.begin(), list.end(), [&](std::uint32_t a) { return a == func_.entry; })) return;
  std::vector<std::uint32_t> resume;
  for (std::uint32_t a : list)
    if (a != func_.entry && block_label(a)) resume.push_back(a);
  const LabelId n = builder_.new_label();
  ColdBuf& m = main();
  if (mode_ == 0) {
    m.push({ColdKind::TbnzLabel, abi::reg::kEntryResume, pack(0, n.index)});
  } else if (mode_ == 1) {
    m.push({ColdKind::CbnzLabel, 0, pack(abi::reg::kEntryResume, n.index)});
  } else {
    const LabelId at_entry = builder_.new_label();
    m.push({ColdKind::CbzLabel, 0, pack(abi::reg::kEntryResume, at_entry.index)});
    m.push({ColdKind::BLabel, n.index, 0});
    m.push({ColdKind::BindLabel, at_entry.index, 0});
  }
  // Callers of an entry with its own preserved registers may come through the
  // resume path at the entry itself.
  const bool check_entry = cfg_.program_info.preserve_exceptions.count(func_.entry) != 0;
  const LabelId reentry = builder_.new_label();
  // The prologue has loaded every pinned register and the flags, and a block
  // without a budget test of its own reaches one before any loop comes back:
  // the switch only re-creates the caches.
  ResumeSwitchPlan plan;
  for (const auto& [start, label] : labels_) {
    plan.budget_checked.insert(start);
    // A resume enters like every other way in, ahead of the block's set-up.
    plan.entry_labels.emplace(start, label);
  }
  gen_loops_.redirect_resumes(plan.entry_labels);
  plan.gen_reload_returns = mem_.gen_reload_returns;
  plan.gen_reuse_in_cond = mem_.gen_reuse_in_cond;
  plan.w16_base_cache = w16_caches_a_page(e_);
  plan.w17_base_cache = w17_caches_a_page(e_);
  plan.write_tlb_slots = e_.wtlb.slots_used;
  // The entry did not load the flags: a resume point does, but where a guest
  // register holds x24, which the attempt keeps only if nothing reads flags there.
  plan.reload_flags = skip_entry_flag_reload() && !e_.x24_pinned;
  e_.emit_cold_resume_switch(n, func_.entry, resume, /*materialise_entry=*/true, check_entry, reentry, plan);
  if (plan.budget_exit_used) platform::die("resume switch asked for a budget exit");
  if (check_entry) m.push({ColdKind::BindLabel, reentry.index, 0});
}

void FramedBody::emit_block(const ir::IrBlock& block, const ir::IrBlock* next) {
  // Control joins here: no register cache survives; a base cache the block
  // assumes is set up for the ways in that lack it.
  caches_.begin_block(block);
  emit_block_entry(block);
  caches_.enter_block();
  gen_loops_.enter_block(block.start);
  e_.cur_block_start = block.start;
  e_.shift_safe_regs = small_at_entry_[block.start];
  e_.next_block_valid = next != nullptr;
  e_.next_block_start = next ? next->start : 0;
  e_.vfp_state.keep_result_pcs.clear();
  if (e_.plan.needs_ext_state && cfg_.vfp_mode != 0)
    e_.vfp_state.keep_result_pcs = scan_vfp_keep_result_pcs(block, e_.plan.vfp_pins);
  if (const SwarReadLoop* swar = swar_read_loop_at(e_, block.start)) emit_swar_read_loop(e_, *swar);
  const auto loop = entry_compare_loop_at(e_, block, mode_);
  if (by_two_ && !loop) platform::die("a block paid two budget units without its compare loop");
  if (loop) {
    emit_byte_compare_loop(
        e_, mem_, block, *loop, [this](FnEmitter&, std::uint32_t w, std::uint32_t pc) { emit_insn({pc, w}); },
        by_two_);
  } else if (!try_emit_pipelined_copy_loop(e_, mem_, block)) {
    walk_block(block, next);
  }
  by_two_.reset();
  fpscr_blocks_.leave(block, e_.vfp_state.fpscr_mode_checked);
  caches_.leave_block(block);
  gen_loops_.leave_block(block);
}

void FramedBody::walk_block(const ir::IrBlock& block, const ir::IrBlock* next) {
  const WordTranslator translate = [this](FnEmitter&, std::uint32_t w, std::uint32_t pc) {
    // A form may skip this word: a mode-cache load it made holds on one path only.
    const bool checked = e_.vfp_state.fpscr_mode_checked;
    emit_insn({pc, w});
    e_.vfp_state.fpscr_mode_checked = e_.vfp_state.fpscr_mode_checked && checked;
    e_.shift_safe_regs = 0;
    state_flags_current_ = false;
  };
  const RunFusers fusers = run_fusers(translate);
  const std::size_t n = block.insns.size();
  e_.no_park_pcs.clear();
  e_.nz_ephemeral_pcs.clear();
  // Flags dead before a word need no park: the walk forgets them there.
  std::optional<BlockFlagsLive> live;
  if (cfg_.lazy_flags && e_.flags_tracked && !cfg_.block_entry_hooks)
    live = compute_block_flags_live_before(block, block_flag_inputs(e_, block));
  const auto drop_if_dead = [&](std::uint8_t mask) {
    if (live && mask == 0 && e_.park_pending && e_.cond_depth == 0) drop_flag_state(e_);
  };
  // Setters that skip the old flags or their merge, beside the branch-light forms.
  if (cfg_.branch_light && live) {
    e_.no_park_pcs = scan_no_park_pcs(block, e_.insn_flags_after);
    e_.nz_ephemeral_pcs = scan_block_nz_ephemeral_hw_pcs(block, e_.block_flags_exit, false);
  }
  const auto zero_test = plan_zero_test_branch(e_, block, mode_);
  // The frame fusions may take the last word only where the block just falls through.
  const bool falls_through = n >= 2 && block.edges.size() == 1 && block.edges[0].kind == ir::EdgeKind::fallthrough;
  const std::size_t fuse_limit = falls_through ? n : n - 1;
  const auto fused = zero_test ? std::nullopt : plan_fused_compare(e_, block, mode_);
  CompareSinker sinker(plan_sunk_compares(e_, block, mode_, zero_test ? std::optional(zero_test->setter) : fused));
  std::size_t i = 0;
  while (i < n) {
    if (live) drop_if_dead(live->before[i]);
    if (sinker.step(e_, block.insns, i, translate)) {
      ++i;
      continue;
    }
    // The fused compare waits for the branch; flags it overwrites need no park.
    if (fused == i) {
      if (e_.park_pending) drop_flag_state(e_);
      ++i;
      continue;
    }
    const std::size_t limit = sinker.limit(fuse_limit);
    // Inside a form the per-word facts below are not advanced: assume nothing there.
    const std::uint16_t safe_before = e_.shift_safe_regs;
    const bool flags_before = state_flags_current_;
    e_.shift_safe_regs = 0;
    state_flags_current_ = false;
    const bool setter = zero_test && i == zero_test->setter;
    const FormStep step =
        cfg_.branch_light && !setter ? offer_block_end_forms(e_, block, i, translate, fusers) : FormStep{};
    if (step.block_done) return;
    std::size_t k = step.consumed;
    if (!k && cfg_.branch_light && !setter) {
      if (!(k = try_emit_fused_prologue(e_, mem_, block.insns, i, limit, translate)))
        k = try_emit_fused_epilogue(e_, mem_, block.insns, i, limit);
      // A fused return ends the block.
      if (k && i + k == n && !falls_through) return;
    }
    if (!k && cfg_.fusers && !setter && !sinker.pending() &&
        !(k = try_emit_coalesced_block_copy(e_, mem_, block.insns, i, limit, translate, false)))
      k = try_emit_coalesced_init_stores(e_, mem_, block.insns, i, limit);
    if (!k) {
      e_.shift_safe_regs = safe_before;
      state_flags_current_ = flags_before;
    }
    if (setter) emit_insn({block.insns[i].address, block.insns[i].word & ~kSetFlagsBit}), k = 1;
    if (!k && try_emit_fused_end(block, i)) return;
    if (!k && cfg_.fusers) {
      caches_.before_word(block.insns[i].word);
      k = try_emit_fusers(e_, mem_, block.insns, i, limit, translate);
      // A fused return ends the block.
      if (k && i + k == n && !falls_through) return;
    }
    if (!k && !sinker.pending()) k = try_emit_vfp_group(block, i);
    if (!k && i + 2 < n &&
        try_emit_complementary_pred_dp_pair(*this, block.insns[i].word, block.insns[i].address,
                                            block.insns[i + 1].word, block.insns[i + 1].address))
      k = 2;
    if (!k) {
      if (i + 1 == n) break;
      emit_insn(block.insns[i]);
      k = 1;
    }
    for (std::size_t j = i; j < i + k; ++j) {
      const std::uint32_t w = block.insns[j].word;
      e_.shift_safe_regs = advance_reg_mask(e_.shift_safe_regs, w);
      if (liveness::instruction_effects_raw(w).flags_write || writes_guest_flags(w)) state_flags_current_ = false;
    }
    i += k;
  }
  if (live) drop_if_dead(i == n ? live->out : live->before[n - 1]);
  if (i == n) return emit_block_end(block, next);
  if (zero_test) return emit_zero_test_branch(e_, *zero_test, block.insns.back().address);
  if (fused) {
    const ir::IrInsn &cmp = block.insns[*fused], &br = block.insns.back();
    drop_flag_state(e_);
    if (e_.near_branches && e_.try_emit_fused_cmp_branch(block, cmp.address, cmp.word, br.address, br.word)) return;
    emit_insn(cmp);
  }
  // A word not wholly in the image leaves through the runtime; every other block end is the terminator's.
  if (block.insns.back().word == 0) {
    exit_at(block.insns.back().address, 5);
    return emit_block_end(block, next);
  }
  control_.emit_terminal(block, next);
  // Only a branch ends a block without a runtime call that may take w8.
  if (!is_branch_imm(block.insns.back().word)) e_.vfp_state.fpscr_mode_checked = false;
}

RunFusers FramedBody::run_fusers(const WordTranslator& translate) {
  // As for a translated word: a form may skip the fused ones, so a mode-cache
  // load among them holds on one path only.
  const auto fused = [this](std::uint32_t word, const auto& fuse) {
    caches_.before_word(word);
    const bool checked = e_.vfp_state.fpscr_mode_checked;
    const std::size_t n = fuse();
    e_.vfp_state.fpscr_mode_checked = e_.vfp_state.fpscr_mode_checked && checked;
    if (n) {
      e_.shift_safe_regs = 0;
      state_flags_current_ = false;
    }
    return n;
  };
  RunFusers f;
  f.block_copy = [this, fused, translate](std::span<const ir::IrInsn> words, std::size_t i, std::size_t end,
                                          bool in_run) {
    return fused(words[i].word,
                 [&] { return try_emit_coalesced_block_copy(e_, mem_, words, i, end, translate, in_run); });
  };
  if (cfg_.fusers)
    f.mem_run = [this, fused](std::span<const ir::IrInsn> words, std::size_t i, std::size_t end) {
      return fused(words[i].word, [&] { return try_emit_coalesced_mem_run(e_, mem_, words, i, end); });
    };
  return f;
}

// A register test right before the block's conditional branch or return: one
// compare-and-branch when the flags it sets need not exist (short forms only).
bool FramedBody::try_emit_fused_end(const ir::IrBlock& block, std::size_t index) {
  if (index + 2 != block.insns.size() || !e_.near_branches || e_.cond_depth) return false;
  const ir::IrInsn &test = block.insns[index], &branch = block.insns[index + 1];
  return e_.try_emit_fused_cmp_branch(block, test.address, test.word, branch.address, branch.word);
}

void FramedBody::emit_operand2(std::uint32_t word, std::uint32_t pc, std::uint8_t host) {
  emit_operand2_into(*this, word, pc, host);
}

// Words from outside the walk (terminators, inline leaves) may set the flags
// the guest state is taken to hold.
void FramedBody::emit_non_control(std::uint32_t word, std::uint32_t pc) {
  emit_insn({pc, word});
  state_flags_current_ = false;
}

// An inline leaf's words get the walk's forms: memory runs of the shapes a
// leaf holds, VFP runs, complementary predicated pairs, compare chains,
// diamonds and predicated runs, each under the walk's own options.
std::size_t FramedBody::offer_leaf_words(std::span<const ir::IrInsn> items, std::size_t k) {
  const std::size_t n = items.size();
  if (k >= n || e_.cond_depth != 0) return 0;
  const std::uint32_t w = items[k].word, c = insn_bits::cond(w);
  const bool more = k + 1 < n, conditional = c < kCondAl;
  const WordTranslator translate = [this](FnEmitter&, std::uint32_t word, std::uint32_t pc) {
    emit_insn({pc, word});
    e_.shift_safe_regs = 0;
  };
  // Inside a form the per-word facts are not advanced: assume nothing there.
  const std::uint16_t safe_before = e_.shift_safe_regs;
  e_.shift_safe_regs = 0;
  state_flags_current_ = false;
  std::size_t v = 0;
  const bool mem_shape = (w & 0xFF600000) == 0xE5000000 || (w & 0xFF200F00) == 0xED000A00 ||
                         (w & 0xFF600F00) == 0xED000B00 || (w & 0xFFE00FFF) == 0xE4800004;
  if (more && mem_shape && cfg_.fusers) {
    caches_.before_word(w);
    v = try_emit_coalesced_mem_run(e_, mem_, items, k, n);
  }
  const std::uint32_t vfp_kind = vfp::vfp_coalesce_kind(w);
  if (!v && more && (vfp_kind == 1 || vfp_kind == 2)) v = vfp::try_emit_coalesced_vfp_run(e_, items, k, n, false);
  if (!v && more && conditional && insn_bits::field(w, 26, 2) == 0 &&
      try_emit_complementary_pred_dp_pair(*this, w, items[k].address, items[k + 1].word, items[k + 1].address))
    v = 2;
  if (!v && cfg_.branch_light && c <= 1) v = try_emit_ccmp_chain(e_, items, k, n);
  if (!v && cfg_.branch_light && conditional && more) {
    const RunFusers fusers = run_fusers(translate);
    if (!(v = try_emit_cond_diamond(e_, items, k, n, translate, fusers)))
      v = try_emit_predicated_run(e_, items, k, n, translate, fusers);
  }
  if (!v) e_.shift_safe_regs = safe_before;
  return v;
}

void FramedBody::emit_block_end(const ir::IrBlock& block, const ir::IrBlock* next) {
  if (!block.insns.empty()) {
    const std::uint32_t last = block.insns.back().word;
    if (is_branch_imm(last) && insn_bits::cond(last) == kCondAl) return;
  }
  if (next && next->start == block.end) return;
  if (const LabelId* l = block_label(block.end)) return e_.sink().emit_sink_park_then_b(*l);
  exit_at(block.end, 1);
}

void FramedBody::emit_insn(const ir::IrInsn& insn) {
  insn_pc_ = insn.address;
  emit_insn_at(insn);
  insn_pc_.reset();
}

void FramedBody::emit_insn_at(const ir::IrInsn& insn) {
  const std::uint32_t w = insn.word, pc = insn.address;
  // Not wholly inside the image (or ANDEQ r0, r0, r0): the runtime reads the real word.
  if (w == 0) return exit_at(pc, 5);
  // Compiled accesses are little-endian: the runtime runs big-endian stretches.
  if (is_setend_be(w)) return exit_at(pc, 5);
  // Flags the analysis did not see have no place in w24: such a word runs on the state block.
  const bool untracked_flags = !e_.flags_tracked && writes_guest_flags(w);
  caches_.before_word(w);
  const std::optional<LastAddr> before = e_.last_read_addr;
  translate_word(insn, untracked_flags);
  caches_.after_word(w, before);
}

void FramedBody::translate_word(const ir::IrInsn& insn, bool untracked_flags) {
  const std::uint32_t w = insn.word, pc = insn.address;
  if (try_emit_system_word(w, pc)) return;
  if (!untracked_flags) {
    if (try_emit_local_branch(insn)) return;
    if (try_emit_predicated_dp_csel(*this, w, pc)) return;
    if (try_emit_data_processing(*this, w, pc)) return;
    if (try_emit_multiply(*this, w, pc)) return;
    if (try_emit_media(*this, w, pc)) return;
    if (try_emit_saturating(*this, w, pc)) return;
    if (try_emit_parallel(*this, w, pc)) return;
    if (try_emit_memory(w, pc)) return;
    if (is_vfp_word(w)) return emit_vfp(w, pc);
  }
  emit_exec_helper(w, pc);
}

// B and B<cond>: to a block of this function directly, elsewhere through a
// continue exit at the target. BL sets lr and continues at the callee's entry
// the same way; the callee's return comes back at the resume block after it.
bool FramedBody::try_emit_local_branch(const ir::IrInsn& insn) {
  if (!is_branch_imm(insn.word)) return false;
  const std::uint32_t cond = insn_bits::cond(insn.word), target = branch_target(insn.address, insn.word);
  const bool link = insn_bits::bit(insn.word, 24);
  const LabelId* l = link ? nullptr : block_label(target);
  if (l) {
    if (cond == kCondAl) return e_.sink().emit_sink_park_then_b(*l), true;
    e_.emit_park_flags();
    const auto cc = e_.emit_cond_to_hw_cc(cond);
    branch_far(cc.first, *l);
    return true;
  }
  const auto skip = begin_cond(insn.word);
  if (link) {
    const std::uint32_t lr = dest(9, 14);
    imm32(lr, insn.address + 4);
    store_reg(lr, 14);
  }
  exit_at(target, 1);
  end_cond(skip);
  return true;
}

namespace {

// A conditional block end that reads no flag itself and never hands itself to
// the runtime: branches, calls, returns and moves into the pc. A load into the
// pc may fault, and the runtime would run the word again, testing its
// condition on the flags in the state block.
bool runs_only_here(std::uint32_t w) {
  const std::uint32_t always = (w & 0x0FFFFFFF) | kCondAl << 28;
  if (liveness::instruction_effects_raw(always).flags_read != 0) return false;
  if ((w & 0x0E000000) == 0x0A000000) return true;                // B, BL
  if ((w & 0x0FFFFFD0) == 0x012FFF10) return true;                // BX, BLX register
  return alu::is_data_processing_word(w) && insn_bits::field(w, 12) == 15;
}

}  // namespace

std::optional<LabelId> FramedBody::begin_cond_dead_flags(std::uint32_t w) {
  const std::uint32_t cond = insn_bits::cond(w);
  if (cond >= kCondAl || !cfg_.lazy_flags || cfg_.block_entry_hooks || !e_.park_pending || !e_.flags_in_nzcv ||
      e_.cond_depth || !runs_only_here(w))
    return TranslatorSink::begin_cond(w, false);
  // Neither path keeps a base cache or a fact the other lacks.
  e_.last_read_addr.reset();
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
  e_.vfp_state.fpscr_mode_checked = false;
  if (!mem_.gen_reuse_in_cond) mem_.gen_in_x3 = false;
  const LabelId skip = builder_.new_label();
  main().push({ColdKind::BCondLabel, cond ^ 1, skip.index});
  e_.park_pending = e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.cond_cache.reset();
  cond_flags_written_ = cond_entry_in_nzcv_ = false;
  dead_flags_region_ = true;
  ++e_.cond_depth;
  return skip;
}

void FramedBody::end_cond(const std::optional<LabelId>& skip) {
  TranslatorSink::end_cond(skip);
  if (!skip || !dead_flags_region_) return;
  dead_flags_region_ = false;
  e_.last_read_addr.reset();
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
}

bool FramedBody::try_emit_system_word(std::uint32_t w, std::uint32_t pc) {
  const SystemWord kind = classify_system_word(w);
  switch (kind) {
    case SystemWord::none: return false;
    case SystemWord::no_code: return true;
    case SystemWord::clear_exclusive: emit_clear_exclusive(e_.sink()); return true;
    default: break;
  }
  const auto skip = begin_cond(w);
  switch (kind) {
    case SystemWord::exclusive:
      if (insn_bits::bit(w, 20) || e_.plan.has_guest_stores) {
        // As around a runtime call: a carried write loop pays its deferred stamps first.
        caches_.wcache_loops().before_runtime_call();
        gen_loops_.before_runtime_call();
        emit_exclusive_access(e_, mem_, w, pc);
        caches_.wcache_loops().after_runtime_call();
        gen_loops_.after_runtime_call();
      } else {
        emit_exec_helper(w, pc);
      }
      break;
    case SystemWord::cp15_barrier: main().emit_word(kDmbIsh); break;
    case SystemWord::thread_register: {
      const std::uint32_t rt = insn_bits::field(w, 12), d = dest(9, rt);
      emit_ops::emit_ldr_w_uimm(e_.sink(), d, abi::reg::kVfpBlock, abi::vfp::kTpidruro);
      store_reg(d, rt);
      break;
    }
    default: exit_at(pc, 5);
  }
  end_cond(skip);
  return true;
}

bool FramedBody::try_emit_memory(std::uint32_t w, std::uint32_t pc) {
  const MemoryForm form = memory_form(w);
  if (form == MemoryForm::none) return false;
  const bool conditional = insn_bits::cond(w) < kCondAl;
  const auto skip = TranslatorSink::begin_cond(w, conditional && e_.cond_mem_preserves_nzcv(w));
  // A region that keeps the flags in NZCV asks the access for its forms that do too.
  const bool host_flags = mem_.host_flags_mode;
  mem_.host_flags_mode = host_flags || region_keeps_nzcv();
  switch (form) {
    case MemoryForm::single: mem_.emit_single_memory(w, pc, kLeaveMode); break;
    case MemoryForm::extra: mem_.emit_extra_memory(w, pc); break;
    default: mem_.emit_block_transfer_with_sp_adj(w, pc, 0, 0);
  }
  mem_.host_flags_mode = host_flags;
  end_cond(skip);
  return true;
}

// VFP words never leave the block, so the last word of one is translated too.
// A conditional word runs inside its region; the runtime may change FPSCR.
void FramedBody::emit_vfp(std::uint32_t w, std::uint32_t pc) {
  const auto skip = begin_cond(w);
  if (!vfp::emit_vfp_memory(e_, mem_, w, pc) && !vfp::emit_vfp(e_, w, pc)) emit_exec_helper(w, pc);
  end_cond(skip);
}

// Coalesced runs, VMOV with a conversion, and VCMP with the VMRS of its flags.
std::size_t FramedBody::try_emit_vfp_group(const ir::IrBlock& block, std::size_t index) {
  if (e_.cond_depth != 0 || !is_vfp_word(block.insns[index].word)) return 0;
  const std::span<const ir::IrInsn> items(block.insns);
  if (const std::size_t n = vfp::try_emit_coalesced_vfp_run(e_, items, index, items.size(), in_loop(block.start)))
    return n;
  if (const std::size_t n = vfp::try_emit_fused_vmov_vcvt(e_, items, index, items.size())) return n;
  const std::uint32_t w = items[index].word;
  const bool vcmp = (w & 0x0FBF0F50) == 0x0EB40A40 || ((w & 0x0FBF0F50) == 0x0EB40B40 && (w & 0x00400020) == 0);
  if (!vcmp || insn_bits::cond(w) != kCondAl || index + 1 >= items.size() || items[index + 1].word != kVmrsApsr ||
      !cfg_.lazy_flags || !e_.flags_tracked || cfg_.vfp_mode == 0)
    return 0;
  // A transfer of flags nobody reads is dropped on its own, behind the plain compare.
  const std::uint32_t vmrs = items[index + 1].address;
  if (!e_.flags_live_at(vmrs)) return 0;
  vfp::emit_fused_vcmp_vmrs(e_, w, items[index].address, e_.dead_vmrs_flags.count(vmrs) != 0);
  return 2;
}

// The VFP slow paths' runtime call, once per function: BL from the cold code
// with w0 = word and w1 = address (its upper half from the far entry). The
// guest state is made exact around the call; an exit pair leaves at once.
void FramedBody::emit_vfp_slow_subroutine() {
  if (!e_.vfp_helper_used) return;
  ColdBuf& c = cold();
  const std::uint32_t size = frame_size();
  const LabelId leave = builder_.new_label();
  c.push({ColdKind::BindLabel, e_.vfp_helper_far_label.index, 0});
  if (func_.entry >> 16) c.emit_word(kMovkW1Hi | (func_.entry >> 16) << 5);
  c.push({ColdKind::BindLabel, e_.vfp_helper_label.index, 0});
  c.emit_word(kPushLr);
  c.push({ColdKind::CfaOffset, size + 16, 0});
  if (e_.flags_tracked) emit_ops::store_guest_flags(c);
  e_.emit_flush_gpr_subset_to(kAllCore, false, true);
  e_.emit_flush_vfp_subset_to(kAllS, false, true);
  c.emit_word(kStoreBudget);
  c.emit_word(kPushedFrameArg);
  c.emit_word(kMovX3Ctx);
  c.emit_word(kMovX4State);
  c.emit_word(kMovzW5 | std::uint32_t{cfg_.vfp_mode} << 5);
  c.push({ColdKind::BlSym, scratch_.intern_sym(builder_, abi::import::kExecVfp).index, 0});
  caches_.emit_reset_after_call(true);
  c.emit_word(kLoadBudget);
  emit_ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(kAllCore), true);
  emit_ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(kAllS), true);
  c.emit_word(kPopLr);
  c.push({ColdKind::CfaOffset, size, 0});
  vfp::emit_reload_fpscr_cache_reg(e_, true);
  c.push({ColdKind::CbnzLabel, 1, pack(0, leave.index)});
  c.emit_word(kRet);
  // The state block is exact on an exit pair.
  c.push({ColdKind::BindLabel, leave.index, 0});
  c.push({ColdKind::BLabel, exit_tail_.index, 0});
}

// The runtime executes the word on the stored guest state: x0 = 0 continues
// after it, anything else is the exit pair of the function. The pinned
// registers and the flags go to the state block before and come back after.
void FramedBody::emit_exec_helper(std::uint32_t w, std::uint32_t pc) {
  const bool vfp = is_vfp_word(w);
  caches_.wcache_loops().before_runtime_call();
  gen_loops_.before_runtime_call();
  if (!state_flags_current_) e_.emit_flush_flags(false);
  e_.emit_flush_gpr_subset_to(kAllCore, false, false);
  e_.emit_flush_vfp_subset_to(kAllS, false, false);
  imm32(0, w);
  imm32(1, pc);
  word(kStoreBudget);
  word(kFrameArg);
  word(kMovX3Ctx);
  word(kMovX4State);
  if (vfp) word(kMovzW5 | std::uint32_t{cfg_.vfp_mode} << 5);
  const a64_elf::SymId helper = scratch_.intern_sym(builder_, vfp ? abi::import::kExecVfp : abi::import::kExecMisc);
  e_.sink().emit_sink_park_then_bl_sym(helper);
  caches_.emit_reset_after_call(false);
  caches_.wcache_loops().after_runtime_call();
  gen_loops_.after_runtime_call();
  word(kLoadBudget);
  e_.emit_reload_vfp_subset(kAllS, false);
  e_.emit_reload_gpr_subset(kAllCore, false);
  // w24 survives the call: only a word that may write the flags needs them back.
  if (liveness::instruction_effects_raw(w).flags_write || writes_guest_flags(w)) e_.emit_reload_flags(false);
  state_flags_current_ = true;
  // The state block is already exact on an exit pair: leave without stores.
  emit_ops::emit_cbnz_far(main(), builder_, e_.near_branches, 1, 0, exit_tail_);
  // The runtime does not keep w8, and a VFP word may have changed the mode.
  if (vfp) {
    vfp::emit_refresh_fpscr_cache(e_, false);
  } else {
    vfp::emit_reload_fpscr_cache_reg(e_, false);
  }
}

// Exit pair from w9 and a code; the guest flags and the written pinned
// registers to the state block; then the epilogue (last, so that its
// call-frame change covers nothing after it).
void FramedBody::emit_shared_exits() {
  emit_vfp_slow_subroutine();
  request_wrapper_register_stubs(e_, mem_.wrapper_labels);
  emit_tail_exits();
  ColdBuf& c = cold();
  const LabelId stores = e_.exit_labels[0];
  for (std::uint32_t code = 0; code < 6; ++code) {
    if (!exit_w9_used_[code]) continue;
    c.push({ColdKind::BindLabel, exit_w9_[code].index, 0});
    c.emit_word(kLslX0X9);
    if (code) c.emit_word(kAddX0Imm | code << 10);
    c.emit_word(kMovX1Zero);
    c.push({ColdKind::BLabel, stores.index, 0});
  }
  // The context's exits: 0 and 2 store the flags from w24, 1 and 3 do not.
  for (std::size_t i : {0u, 2u}) c.push({ColdKind::BindLabel, e_.exit_labels[i].index, 0});
  if (e_.flags_tracked) emit_ops::store_guest_flags(c);
  for (std::size_t i : {1u, 3u}) c.push({ColdKind::BindLabel, e_.exit_labels[i].index, 0});
  const std::size_t stores_from = c.size();
  e_.emit_flush_gpr_subset_to(kAllCore, false, true);
  e_.emit_flush_vfp_subset_to(kAllS, false, true);
  const std::size_t stores_to = c.size();
  c.push({ColdKind::BindLabel, exit_tail_.index, 0});
  c.push({ColdKind::BindLabel, e_.exit_common_label.index, 0});
  // Everything but the epilogue is in the streams: the frame can be chosen.
  FrameRequest request;
  request.lean_allowed = e_.fast_abi_body && !cfg_.block_entry_hooks && !cfg_.sample_profile &&
                         e_.frame_slot_end <= kFrameRecordSize && e_.spare_slot < 0;
  request.frame_area = std::max<std::uint32_t>(e_.frame_slot_end, kFrameRecordSize);
  request.gprs = e_.saved_gprs;
  request.fprs = e_.saved_vregs;
  request.drop_unwritten_x24 = std::none_of(e_.plan.gpr_pins.begin(), e_.plan.gpr_pins.end(),
                                            [](const auto& p) { return p.pinned && p.host == 24; });
  frame_ = plan_frame(request, main(), c);
  const bool tail_indirect = fast_tail_indirect() && (e_.tail_ind_label_plain || e_.tail_ind_label_flags);
  const bool after_ret = tail_indirect || e_.entry_blim_label ||
                         std::any_of(e_.tail_labels.begin(), e_.tail_labels.end(),
                                     [&](const auto& t) { return direct_tail(t.first); });
  emit_sample_pc_restore(e_, c);
  if (after_ret) c.push_cfi_remember_state();
  emit_frame_restore(c, frame_);
  c.push({ColdKind::CfaOffset, 0, 0});
  c.emit_word(kRet);
  // Nothing falls into the transfer: it follows the epilogue's RET.
  if (after_ret) c.push_cfi_restore_state();
  if (tail_indirect) emit_fast_tail_indirect();
  emit_direct_tails();
  emit_entry_budget_exit(e_, frame_);
  if (frame_.kind == FrameKind::none) {
    std::vector<ColdOp> exit(c.ops().begin() + static_cast<std::ptrdiff_t>(stores_from),
                             c.ops().begin() + static_cast<std::ptrdiff_t>(stores_to));
    exit.push_back({ColdKind::InsnWord, kRet, 0});
    inline_exits(exit);
  }
}

bool FramedBody::in_loop(std::uint32_t block_start) const {
  if (e_.plan.loop_blocks.count(block_start)) return true;
  return std::any_of(e_.loop_carry_headers.begin(), e_.loop_carry_headers.end(),
                     [&](const auto& h) { return h.second.body.count(block_start) != 0; });
}

bool FramedBody::fast_tail_indirect() const { return e_.fast_abi_mode; }

// W9 = the target: the pinned registers stored, the frame restored, and the
// fast entry cache probed with W3 = the target, as the shard-0 dispatch
// routine probes it. A way that holds the target with an even, non-zero
// offset enters the target's fast code with W0 = 0; anything else goes to the
// routine, which probes again and finds the entry or returns the continue
// exit at the target to this function's caller.
void FramedBody::emit_fast_tail_indirect() {
  ColdBuf& c = cold();
  c.push({ColdKind::BindLabel, tail_indirect_.index, 0});
  e_.emit_flush_gpr_subset_to(kAllCore, false, true);
  e_.emit_flush_vfp_subset_to(kAllS, false, true);
  c.emit_word(kMovW3W9);
  emit_sample_pc_restore(e_, c);
  c.push_cfi_remember_state();
  emit_frame_restore(c, frame_);
  c.push({ColdKind::CfaOffset, 0, 0});
  const LabelId miss = builder_.new_label();
  for (std::uint32_t w : fast_entry_probe::kBucket) c.emit_word(w);
  c.push({ColdKind::AdrpSym, 10, scratch_.intern_sym(builder_, abi::sym::kFastEntryCache).index});
  for (std::uint32_t w : fast_entry_probe::kExitHit) c.emit_word(w);
  c.push({ColdKind::BCondLabel, kCondEqual, miss.index});
  c.emit_word(fast_entry_probe::kAddTarget);
  if (cfg_.sample_profile) {
    const a64_elf::SymId counts = scratch_.intern_sym(builder_, abi::sym::kHelperCounts);
    c.push({ColdKind::AdrpSym, 9, counts.index});
    c.push({ColdKind::AddLo12Sym, 9, pack(9, counts.index)});
    for (std::uint32_t w : {kLdrX10TailCount, kAddX10One, kStrX10TailCount}) c.emit_word(w);
  }
  c.emit_word(kMovW0Zero);
  c.emit_word(kBrX16);
  c.push({ColdKind::BindLabel, miss.index, 0});
  c.push({ColdKind::BSym, scratch_.intern_sym(builder_, abi::sym::kTailIndirect).index, 0});
  c.push_cfi_restore_state();
}

// Up to four branches to a store-and-return exit of at most two stores (any
// number to a lone RET) become copies of it: the exits that store no flags,
// and with untracked flags all of them.
void FramedBody::inline_exits(std::span<const ColdOp> exit) {
  if (exit.size() > 3) return;
  auto candidate = [&](const ColdOp& op) {
    if (op.kind != ColdKind::BLabel) return false;
    for (std::size_t i = 0; i < 4; ++i)
      if (op.a == e_.exit_labels[i].index && (!e_.flags_tracked || i == 1 || i == 3)) return true;
    return false;
  };
  const auto ops = main().ops();
  const auto n = static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), candidate));
  if (n == 0 || (exit.size() > 1 && n > 4)) return;
  std::vector<ColdOp> rebuilt;
  rebuilt.reserve(ops.size() + n * exit.size());
  for (const ColdOp& op : ops) {
    if (!candidate(op)) {
      rebuilt.push_back(op);
      continue;
    }
    const std::optional<std::uint32_t> zero = take_zeroed_reg(rebuilt);
    for (ColdOp x : exit) {
      if (zero && x.kind == ColdKind::InsnWord) x.a = store_zero_for(x.a, *zero);
      rebuilt.push_back(x);
    }
  }
  ColdBuf& m = main();
  m.clear();
  for (const ColdOp& op : rebuilt) m.push(op);
}

// Tail paths leave with code 1 at the callee (the flag-free ones without
// storing the flags); a call that came back with a plain return to another
// address continues there, any other exit word goes up as it is.
void FramedBody::emit_tail_exits() {
  ColdBuf& c = cold();
  auto leave_at_w9 = [&](bool with_flags) {
    if (with_flags) {
      exit_w9_used_[1] = true;
      c.push({ColdKind::BLabel, exit_w9_[1].index, 0});
      return;
    }
    c.emit_word(kLslX0X9);
    c.emit_word(kAddX0Imm | 1u << 10);
    c.emit_word(kMovX1Zero);
    c.push({ColdKind::BLabel, e_.exit_labels[1].index, 0});
  };
  for (const auto* tails : {&e_.tail_labels, &e_.tail_labels_flags}) {
    for (auto [entry, label] : *tails) {
      if (direct_tail(entry)) continue;
      c.push({ColdKind::BindLabel, label.index, 0});
      emit_ops::emit_mov_w_imm32(c, 9, entry);
      leave_at_w9(tails == &e_.tail_labels_flags);
    }
  }
  // With the fast entry cache the transfer goes to the dispatch routine once
  // the state is exact and the frame gone (emit_fast_tail_indirect).
  const bool fast = fast_tail_indirect();
  for (auto [label, with_flags] : {std::pair{e_.tail_ind_label_plain, false}, std::pair{e_.tail_ind_label_flags, true}}) {
    if (!label) continue;
    c.push({ColdKind::BindLabel, label->index, 0});
    if (!fast) {
      leave_at_w9(with_flags);
      continue;
    }
    if (with_flags && e_.flags_tracked) emit_ops::store_guest_flags(c);
    c.push({ColdKind::BLabel, tail_indirect_.index, 0});
  }
  if (!e_.call_resume_used) return;
  c.push({ColdKind::BindLabel, e_.call_resume_label.index, 0});
  c.push({ColdKind::CbnzLabel, 0, pack(0, exit_tail_.index)});
  c.emit_word(kOrrX0One);
  c.emit_word(kMovX1Zero);
  c.push({ColdKind::BLabel, exit_tail_.index, 0});
}

AttemptFacts FramedBody::attempt_facts() const {
  AttemptFacts f;
  f.mode = mode_;
  f.x24_pinned = e_.x24_pinned;
  // The exits and out-of-line paths that store the flags read them from w24.
  const auto reached = [&](LabelId l) {
    return stream_refers_to(scratch_.main_stream.ops(), l) || stream_refers_to(scratch_.cold_stream.ops(), l);
  };
  f.x24_flags = e_.x24_flags_used || reached(e_.exit_labels[0]) || reached(e_.exit_labels[2]) ||
                !e_.tail_labels_flags.empty() || e_.tail_ind_label_flags.has_value() || e_.vfp_helper_used;
  f.full_frame = frame_.kind == FrameKind::full;
  f.tail_exits = e_.tail_labels.size() + e_.tail_labels_flags.size();
  f.vfp_subroutine = e_.vfp_helper_used;
  f.tail_indirect = e_.tail_ind_label_plain.has_value() || e_.tail_ind_label_flags.has_value();
  f.size_limits = cfg_.forced_attempt_mode > 2;
  return f;
}

// Every attempt builds its context anew and first offers the function to the
// frameless form (not with sample-PC counters, nor in a forced mode, which
// tests framed bodies); a framed attempt that does not stand names the next.
void emit_function_with_retry(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                              a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                              const AttemptLimits& limits) {
  const bool forced = cfg.forced_attempt_mode <= 2;
  std::uint8_t mode = forced ? cfg.forced_attempt_mode : 0;
  bool allow_x24_pin = true;
  for (;;) {
    scratch.main_stream.clear();
    scratch.cold_stream.clear();
    if (!cfg.sample_profile && !forced) {
      FnEmitter leaf = FnEmitter::new_with_options(func, cfg, builder, scratch, mode, allow_x24_pin);
      if (try_emit_frameless_leaf(leaf)) break;
    }
    FramedBody body(func, cfg, builder, scratch, mode, allow_x24_pin);
    body.emit_body();
    const std::uint8_t result = attempt_result(body.attempt_facts(), body.main().ops(), body.cold().ops(), limits);
    if (result == kAttemptWithoutX24Pin) {
      allow_x24_pin = false;
      continue;
    }
    if (result != kAttemptDone) {
      mode = result;
      continue;
    }
    builder.align(4);
    const a64_elf::SymId sym = builder.define_func_sym(abi::sym::fast_entry(func.entry), /*hidden=*/true);
    builder.cfi_startproc();
    body.lower_into(builder);
    builder.cfi_endproc();
    builder.set_sym_size(sym);
    body.context().emit_call_site_stubs();
    emit_helper_wrappers(body.context(), body.helper_wrappers());
    break;
  }
  scratch.main_stream.clear();
  scratch.cold_stream.clear();
}

void FramedBody::lower_into(a64_elf::A64ObjectBuilder& builder) const {
  emit_frame_setup(builder, frame_);
  scratch_.main_stream.flush_into(builder);
  // Without a frame record every call of the cold code gets its own.
  if (frame_.kind == FrameKind::full) {
    scratch_.cold_stream.flush_into(builder);
  } else {
    scratch_.cold_stream.flush_into_zero_frame(builder, frame_.size);
  }
}

}  // namespace arm32_to_a64::emitter

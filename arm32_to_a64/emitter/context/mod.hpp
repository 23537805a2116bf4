// Emission context of one guest function: everything the emitters of one
// compile attempt share. new_with_options builds it from scratch for every
// attempt: option bytes, the per-function analyses keyed by guest address
// (flag liveness and maps, the host-register plan with its masks and frame
// layout, control-flow maps, loop plans), the function's labels, and empty
// working state. The helpers that keep guest registers and flags in host
// registers, flush around calls, and branch or leave are its methods.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/emit_sink.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"
#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"
#include "arm32_to_a64/emitter/context/vfp.hpp"
#include "arm32_to_a64/emitter/context/wtlb_plan.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

using a64_elf::LabelId;
using AddrSet = std::unordered_set<std::uint32_t>;

// A byte-scan loop: kind 1 scans one pointer for a zero byte, kind 0 compares
// the bytes of two pointers (fields of the other kind are zero).
struct SwarReadLoop {
  std::uint8_t kind = 1;
  std::uint8_t reg = 0;               // kind 1
  std::uint8_t reg_a = 0, reg_b = 0;  // kind 0
  bool signed_load = false;
  bool cmp_b_first = false;  // kind 0
  bool pointer_reused = false;
  std::uint32_t exit = 0;        // kind 1
  std::uint32_t next_block = 0;  // kind 0
  std::uint32_t exit2 = 0, exit1 = 0;
  std::uint64_t slot = 0;
};

// Register caches that survive a runtime helper call.
struct CacheSnapshot {
  GprCache gpr{};
  VfpCache vfp{};
};

using GuestHostList = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

struct LastAddr {
  std::uint8_t base = 0;
  std::int32_t offset = 0;
};

struct ResumeSwitchPlan;

struct FnEmitter {
  // ---- inputs ----
  const ir::IrFunction& func;
  const shard::EmitConfig& cfg;
  a64_elf::A64ObjectBuilder& builder;
  shard::ShardScratch& scratch;

  // ---- option flags ----
  bool fast_abi_body = false, fast_abi_mode = false, return_as_continue = false, fast_return_ok = false;
  bool near_branches = false, primary_mode = false, any_block_entry = false, flags_tracked = false;
  bool x24_pinned = false, flags_dead_at_return = false, store_plan_on = false;
  bool flags_dead_at_entries = false, flags_dead_at_entry = false, entry_not_branch_target = false;
  bool entry_loop_planned = false, has_guest_memory = false;
  bool has_cs_gpr_pins = false, has_cs_vfp_pins = false, has_cs_pins = false, cs_pins_written = false;

  // ---- host-register plan and derived masks ----
  planner::FunctionResourcePlan plan;
  bool x24_allowed = false;
  std::vector<std::uint8_t> saved_gprs, saved_vregs;
  GuestHostList cs_gpr_pins, cs_vfp_pins;
  std::uint16_t written_gpr_pins = 0;
  std::uint32_t written_vfp_pins = 0;
  std::uint16_t entry_gpr_written = 0;
  std::uint32_t entry_vfp_written = 0;
  std::uint16_t ret_live_gprs = 0x7FFF;
  std::uint32_t ret_live_sregs = 0xFFFFFFFF;
  std::uint32_t pinned_host_mask = 0;

  // ---- frame layout ----
  std::uint32_t entry_frame_slot = 16, fast_frame_slot = 16, fast_frame_slot2 = 20;
  std::int32_t spare_slot = -1, sample_slot = -1;
  std::uint32_t frame_slot_end = 24;
  bool frame_word_in_slot = false;
  std::uint32_t frame_word_slot = 0;

  // ---- analyses keyed by guest address ----
  AddrSet local_targets;
  AddrMap<std::uint32_t> call_targets;
  AddrMap<std::uint8_t> insn_flags_needed, insn_flags_after, block_flags_entry, block_flags_exit;
  AddrSet dead_vmrs_flags, self_killing_blocks, flags_dead_blocks;
  AddrMap<bool> flags_live_in;
  AddrSet flag_free_blocks;
  AddrMap<std::pair<std::uint16_t, std::uint32_t>> call_dirty_masks;
  AddrMap<std::uint64_t> block_live_in, block_live_out;
  // Per return address: core registers to reload after the call (bits 0-14), S registers (16-47).
  AddrMap<std::uint64_t> live_after_call;
  // Return addresses of unconditional calls whose callee (every possible
  // target, for an indirect call) never changes the guest flags: what x24
  // held before the call still holds after it.
  AddrSet flag_reload_skip;
  AddrSet store_gen_blocks, sole_pred_blocks, sole_pred_blocks_local;
  AddrMap<std::uint64_t> emit_positions;
  AddrMap<std::vector<std::uint32_t>> forward_join_preds;
  AddrMap<LoopCarryHeader> loop_carry_headers;
  AddrSet pc_switch_targets;
  AddrMap<std::size_t> split_copy_starts;
  AddrMap<PipelinedCopyLoop> pipelined_copy_loops;
  AddrSet store_stream_headers, store_stream_blocks, store_stream_sites;
  AddrMap<SwarReadLoop> swar_read_loops;

  // ---- labels ----
  AddrMap<LabelId> block_labels, backedge_labels, block_extra_labels, hook_block_labels;
  // Blocks that test the budget on entry; blocks entered by falling through with the flags in NZCV.
  AddrSet budget_check_blocks, parked_entry_blocks;
  // Blocks a conditional branch may not fall into with the flags left in
  // host NZCV: another emitter takes their whole body, or a loop's state is
  // set up at their entry (build_cond_skip_sets).
  AddrSet cond_skip_blocks, cond_skip_set;
  // What the conditional branches decided about the blocks laid out after
  // them: entered at their entry label with the flags in NZCV not saved and
  // not needed (late), entered by falling through with the flags in NZCV
  // still owed to x24 (nzcv, and nzcv_carry for the block laid out next),
  // and every block whose entry changed so.
  AddrSet late_entry_blocks, nzcv_entry_blocks;
  std::set<std::uint32_t> relabelled_blocks;
  bool nzcv_carry = false;
  // Block start -> position in the order the framed walk lays the blocks out.
  AddrMap<std::uint64_t> block_order;
  std::array<LabelId, 4> exit_labels{};
  LabelId call_resume_label, exit_common_label, resume_fallback_label, vfp_helper_label, vfp_helper_far_label;
  LabelId csf_label, csgf_label, csvf_label, csr_label, csgr_label, csvr_label;

  // ---- working state ----
  GprCache gpr_cache{};
  VfpCache vfp_cache{};
  std::optional<LastAddr> last_read_addr, last_write_addr;
  bool last_write_gen_stamped = false;
  std::uint32_t cond_depth = 0;
  bool flags_in_nzcv = false, nz_in_nzcv = false, park_pending = false, x24_flags_used = false;
  std::optional<CondCache> cond_cache;
  std::array<bool, 4> exit_label_used{};
  std::optional<LabelId> tail_ind_label_plain, tail_ind_label_flags;
  bool tail_ind_plain_used = false;
  std::uint32_t cur_block_start = 0;
  bool next_block_valid = false;
  std::uint32_t next_block_start = 0;
  bool entry_key_valid = false;
  std::uint32_t entry_key = 0;
  bool block_flags_live = true;
  std::optional<std::uint8_t> deferred_gen_reg;
  AddrMap<LabelId> entry_labels, forward_alt_labels, blim_labels, budget_exit_labels;
  // Blocks whose budget test is made with the flags still in host NZCV: their
  // block-limit labels (blim_labels) get a stub after the walk that saves the
  // flags and joins the block's budget exit.
  std::set<std::uint32_t> budget_loop_blocks;
  AddrMap<std::uint32_t> block_entry_keys;
  std::map<std::uint32_t, LabelId> tail_labels, tail_labels_flags;
  std::set<std::uint32_t> tail_targets_plain;
  std::map<std::pair<std::uint32_t, std::uint32_t>, LabelId> keyed_entry_labels;
  bool csf_used = false, csgf_used = false, csvf_used = false, csr_used = false, csgr_used = false,
       csvr_used = false, frameless_mode = false;
  std::uint16_t shift_safe_regs = 0;
  // The block's flag setters that need not park the old flags (no_park.hpp),
  // and those whose N and Z may stay in host NZCV alone (block_flag_scans.hpp).
  AddrSet no_park_pcs, nz_ephemeral_pcs;
  bool call_resume_used = false, resume_fallback_used = false, vfp_helper_used = false;
  std::optional<LabelId> entry_blim_label;  // the entry block's own budget exit (budget_exits.hpp)
  vfp::VfpState vfp_state{};
  // The block a fused diamond falls into having paid that block's budget unit.
  std::optional<std::uint32_t> fall_in_paid;

  // ---- translation-cache set-up ----
  // The write cache's page record goes to wcache_rec_reg; with wcache_direct_on
  // the host write pointer also goes to wcache_direct_reg.
  bool wcache_on = false, wcache_direct_on = false;
  std::uint8_t wcache_rec_reg = 5, wcache_direct_reg = 15;
  std::array<bool, 2> stream_set_at_entry{};
  // The attempt's memory-cache plans and write-TLB slots (build_memory_plans).
  BlockCachePlan write_plan, read_plan;
  WtlbChoice wtlb;

  // Construction-local facts that later phases read.
  AddrSet call_resume_blocks, branch_targets, table_or_call_targets, dispatch_entries, outside_entries,
      jump_table_targets;
  AddrMap<std::vector<std::uint32_t>> preds;
  bool table_unreadable = false;

  FnEmitter(const ir::IrFunction& func, const shard::EmitConfig& cfg, a64_elf::A64ObjectBuilder& builder,
            shard::ShardScratch& scratch);
  static FnEmitter new_with_options(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                                    a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                                    std::uint8_t mode, bool allow);

  // The emitter sink over the main stream and this context's caches and flag state.
  EmitSink sink(bool suppress_park = false);
  ColdBuf& main_stream() { return scratch.main_stream; }
  ColdBuf& cold_stream() { return scratch.cold_stream; }

  // ---- guest registers ----
  void emit_load_guest_reg(std::uint8_t dst, std::uint8_t n, std::uint32_t pc);
  void emit_store_guest_reg(std::uint8_t src, std::uint8_t n);
  void store_guest_reg_raw(std::uint8_t src, std::uint8_t n);
  std::uint8_t reg_or_load(std::uint8_t temp, std::uint8_t n, std::uint32_t pc);
  std::uint8_t reg_or_load_ro(std::uint8_t temp, std::uint8_t n, std::uint32_t pc);
  std::uint8_t reg_or_load_ro_w12(std::uint8_t temp, std::uint8_t n, std::uint32_t pc);
  std::uint8_t reg_or_load_ro_w14(std::uint8_t temp, std::uint8_t n, std::uint32_t pc);
  std::pair<std::uint8_t, std::uint8_t> reg_or_load_ro2(std::uint8_t temp_a, std::uint8_t a, std::uint8_t temp_b,
                                                        std::uint8_t b, bool allow_w12, std::uint32_t pc);
  std::array<std::uint8_t, 3> reg_or_load_ro3(std::uint8_t temp_a, std::uint8_t a, std::uint8_t temp_b,
                                              std::uint8_t b, std::uint8_t temp_c, std::uint8_t c, bool allow_w12,
                                              std::uint32_t pc);
  std::uint8_t reg_or_load_store_src(std::uint8_t temp, std::uint8_t n, std::uint32_t pc, bool allow_w0,
                                     bool allow_w12, bool allow_w14);
  std::uint8_t load_result_reg(std::uint8_t n) const;
  std::uint8_t vfp_or_load(std::uint8_t temp, std::uint8_t n);
  std::uint8_t vfp_or_load_ro(std::uint8_t temp, std::uint8_t n);
  std::pair<std::uint8_t, std::uint8_t> vfp_load_pair(std::uint8_t a, std::uint8_t b);

  // ---- call sites ----
  // The shared stubs of the call sites below that went through one, into the
  // builder after the function.
  void emit_call_site_stubs();
  void emit_cs_flush_call_to(bool cold);
  void emit_csgpr_flush_call_to(bool cold);
  void emit_csvfp_flush_call_to(bool cold);
  void emit_cs_reload_call_to(bool cold);
  void emit_csgpr_reload_call_to(bool cold);
  void emit_csvfp_reload_call_to(bool cold);
  void emit_flush_gpr_subset_to(std::uint16_t mask, bool with_cs, bool cold);
  void emit_flush_vfp_subset_to(std::uint32_t mask, bool with_cs, bool cold);
  void emit_reload_gpr_subset(std::uint16_t mask, bool with_cs);
  void emit_reload_vfp_subset(std::uint32_t mask, bool with_cs);
  GuestHostList flush_promoted_gpr_items(std::uint16_t mask) const;
  GuestHostList reload_promoted_gpr_items(std::uint16_t mask) const;
  GuestHostList flush_promoted_vfp_items(std::uint32_t mask) const;
  void shift_caches_on_rn_delta(std::uint8_t rn, std::int32_t delta);
  CacheSnapshot snapshot_call_safe_caches() const;
  void restore_cache_snapshot(const CacheSnapshot& snapshot);
  void emit_sample_helper_enter(std::uint32_t index);
  void emit_sample_helper_leave();

  // ---- guest flags ----
  void note_flags_set();
  void emit_park_flags();
  void restore_parked_flags();
  void emit_flush_flags(bool cold);
  void emit_reload_flags(bool cold);
  std::pair<std::uint32_t, std::uint32_t> emit_cond_to_hw_cc(std::uint32_t cond);
  void emit_branch_w24_cond(std::uint32_t cond, LabelId label, bool invert, bool bit_test_ok);
  bool flags_live_at(std::uint32_t address) const;
  bool callee_needs_flags(std::uint32_t entry) const;
  // Whether the memory translators keep host NZCV through the whole code of
  // conditional load or store `word`, so that its region need not park
  // flags still owed there; and the part of that answer the base caches
  // give for an access of `size` bytes at base + offset.
  bool cond_mem_preserves_nzcv(std::uint32_t word) const;
  bool mem_access_keeps_nzcv(std::uint32_t size, bool is_load, std::uint8_t base, std::int32_t offset) const;
  bool callee_reads_flags(std::uint32_t entry) const;

  // ---- labels, branches and exits ----
  LabelId hw_entry_label(std::uint32_t address);
  // The block's budget test with the guest flags in host NZCV; the block's
  // budget exit (W3 = the block, then the shared budget-limit exit).
  LabelId blim_hw_label(std::uint32_t block_start);
  LabelId budget_exit_label(std::uint32_t block_start);
  // The cold hook call of a block (block-entry hooks only; none ends the program).
  LabelId hook_hw_label(std::uint32_t block_start) const;
  LabelId block_label(std::uint32_t block_start) const;
  LabelId local_block_label(std::uint32_t from, std::uint32_t to) const;
  LabelId branch_target_label(std::uint32_t target) const;
  LabelId tail_label(std::uint32_t entry, bool with_flags);
  LabelId tail_ind_label(bool with_flags);
  LabelId pick_exit_label();
  LabelId fault_epilogue_label();
  void emit_goto_or_branch(std::uint32_t target);
  void emit_return_flow_imm(std::uint32_t code, std::uint32_t pc, std::uint32_t arg);
  void emit_return_flow_reg(std::uint32_t code, std::uint8_t r);
  void emit_return_via_lr();
  void emit_cold_b(std::uint32_t cond, LabelId label);
  void emit_cold_cbnz(std::uint32_t sf, std::uint8_t rt, LabelId label);
  void emit_set_q_flag_cold(std::uint32_t cond);
  void emit_load_frame_ptr(std::uint8_t rd, bool cold);
  void emit_hot_sw_deferred_flush(std::uint8_t page_record_reg);

  // Both cache plans (write first; no read plan beside a stream slot) and the
  // write-TLB slots, from scratch for this attempt.
  void build_memory_plans(bool has_pc_load_dispatch);

  // ---- translation-cache set-up (a miss leaves 0x2000 in the offset register) ----
  void emit_stream_entry_setup();
  void emit_rcache_setup(std::uint8_t base, std::int32_t disp);
  void emit_wcache_setup(std::uint8_t base, std::int32_t disp, bool bump);

  // ---- control flow (control_*.cpp) ----
  bool successors_ignore_flags(std::span<const ir::IrEdge> edges) const;
  std::pair<std::uint16_t, std::uint32_t> call_site_live_masks(std::uint32_t cond, std::uint32_t return_address) const;
  void emit_pc_switch(std::uint8_t reg, std::span<const std::uint32_t> pcs, bool interworking);
  void emit_cold_resume_switch(LabelId entry_label, std::uint32_t entry_pc, std::span<const std::uint32_t> resume_pcs,
                               bool materialise_entry, bool check_entry, LabelId entry_body_label,
                               ResumeSwitchPlan& plan);
  bool emit_fast_indirect_branch(std::uint32_t return_address);
  void emit_check_call_return(std::uint32_t return_address, bool has_label, LabelId label, bool fast);
  void emit_cond_branch(std::uint32_t cond, LabelId label, bool keep_flags);
  bool emit_add_pc_jump_table(std::uint32_t word, std::uint32_t address);
  // The bounds check and indexed branch over the cases' block labels; returns
  // the register holding Rm. The caller emits the path past the table.
  std::uint8_t emit_jump_table_dispatch(std::uint8_t rm, std::uint32_t address, std::span<const std::uint32_t> cases);
  bool try_emit_fused_cmp_branch(const ir::IrBlock& block, std::uint32_t cmp_pc, std::uint32_t cmp_word,
                                 std::uint32_t br_pc, std::uint32_t br_word);

  static bool loop_is_closed(std::span<const ir::IrBlock> blocks, const AddrMap<std::uint64_t>& positions,
                             const AddrSet& region, const AddrSet& excluded,
                             const std::unordered_map<std::uint32_t, std::uint32_t>& inline_sites);

 private:
  // Construction phases.
  void analyse_flag_liveness(bool allow);
  void build_register_plan();
  void find_call_resume_blocks();
  void build_flag_summaries();
  void build_flags_dead_blocks();
  void build_control_flow_maps();
  void build_register_lists_and_frame();
  void find_any_block_entry();
  void build_store_regions();
  void build_pc_switch_targets();
  void build_loop_plans();
  void build_call_dirty_masks();
  void build_flag_reload_skip();
  void build_swar_read_loops();
  void build_cond_skip_sets();
  void create_labels();
  void build_block_live_masks();
  void build_dead_vmrs_and_return_mode();

  std::uint8_t read_core(std::uint8_t temp, std::uint8_t n, std::uint32_t pc, std::uint32_t in_place);
  void leave(std::size_t exit_index);
  void park_and_branch(LabelId label);
  std::size_t exit_index_for(std::uint32_t code) const;
  void spill_list(const GuestHostList& list, bool sregs, bool reload, bool cold);
  void reset_caches_after_call_site();
  std::uint8_t setup_address(std::uint8_t base, std::int32_t disp);
  void emit_page_probe(std::uint8_t a);
  void emit_setup_miss_path(LabelId miss, std::uint8_t offset_reg);
};

// Whether `word` at `pc` is a PC-relative literal load that the config can fold.
bool literal_load_target(const shard::EmitConfig& cfg, std::uint32_t word, std::uint32_t pc);
// n fresh labels in creation order.
std::vector<LabelId> new_labels(a64_elf::A64ObjectBuilder& builder, std::size_t n);
// Park the guest flags and forget every cache, before a branch the sink has no park-then form for.
void emit_sink_park_and_drop_caches(EmitSink sink);
// Group count of a (guest, host) list under the STP/LDP pairing rule.
std::size_t group_count(const GuestHostList& list);
// The entries of `list` whose guest register has its bit set in `written`.
GuestHostList written_only(const GuestHostList& list, std::uint32_t written);

}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::ir {
// A literal constant of the guest code image, or none.
std::optional<std::uint64_t> read_image_constant(const shard::CodeImageView& view, std::uint32_t address,
                                                 std::uint32_t size);
}  // namespace arm32_to_a64::ir

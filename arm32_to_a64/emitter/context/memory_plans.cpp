// The attempt's memory plans in the order later phases need them: the write
// plan (its served stores stay out of the read plan's seeds), the read plan
// (not beside stream slots, which own x15/w16), then the write-TLB slots,
// which leave out what the two caches already serve.
#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

void FnEmitter::build_memory_plans(bool has_pc_load_dispatch) {
  write_plan = {};
  read_plan = {};
  const bool write_ran = wcache_on && !has_pc_load_dispatch;
  if (write_ran)
    write_plan = plan_block_caches(func.blocks, forward_join_preds, loop_carry_headers, true, cfg.vfp_mode, nullptr);
  if (plan.has_guest_loads && !has_pc_load_dispatch && !plan.stream_base.present && !plan.stream_base2.present) {
    read_plan = plan_block_caches(func.blocks, forward_join_preds, loop_carry_headers, false, cfg.vfp_mode,
                                  write_ran ? &write_plan.use_pcs : nullptr);
    read_plan.use_pcs.clear();
  }
  AddressSet32 claimed;
  for (const auto& [s, plan_of] : split_copy_starts) claimed.insert(s);
  for (const auto& [s, plan_of] : pipelined_copy_loops) claimed.insert(s);
  wtlb = choose_write_tlb_slots({.blocks = func.blocks,
                                 .entry = func.entry,
                                 .loops = loop_carry_headers,
                                 .positions = emit_positions,
                                 .gpr_pins = plan.gpr_pins,
                                 .write_plan = write_plan,
                                 .read_seeds = read_plan.seed_pcs,
                                 .claimed_blocks = claimed,
                                 .leaf_calls = plan.inline_leaf_sites,
                                 .enabled = cfg.write_tlb && !cfg.block_entry_hooks && !has_pc_load_dispatch && plan.has_guest_stores,
                                 .vfp_fast_level = cfg.vfp_mode});
}

}  // namespace arm32_to_a64::emitter

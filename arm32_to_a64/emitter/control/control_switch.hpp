// Dispatch on a guest address held in a register, over blocks of the function
// being emitted: the inline pc switch and the cold resume switch. The facts the
// resume switch needs from the framed prologue arrive in one plan record.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

// What the framed prologue decided for its entry, as the resume switch re-creates it.
struct ResumeSwitchPlan {
  AddrSet budget_checked;      // blocks whose entry already checks the block budget in w4
  AddrSet gen_reload_returns;  // blocks entered with the write generation in x3
  bool gen_reuse_in_cond = false;
  GuestHostList entry_gpr_loads;   // pinned core registers the prologue loads
  GuestHostList entry_sreg_loads;  // pinned S registers the prologue loads
  bool reload_flags = false;       // the prologue's flag-reload condition
  bool w16_base_cache = false, w17_base_cache = false;
  std::uint8_t write_tlb_slots = 0;  // bits 0-3: s0-s3 hold write-TLB keys
  // Where a resume address enters its block when that is not its block label
  // (the framed walk's set-up entry, ahead of the block's cache set-up).
  AddrMap<LabelId> entry_labels;
  LabelId budget_exit_label;
  bool budget_exit_used = false;  // set when the switch branches to the budget exit
};

// Whether w16 (the read cache or stream slot 0) and w17 (the write cache or
// stream slot 1) hold a cached page offset in this attempt; 0x2000 empties them.
bool w16_caches_a_page(const FnEmitter& e);
bool w17_caches_a_page(const FnEmitter& e);

// Keys (guest address minus entry, wrapping) paired with their addresses, in the
// switch's table order: ascending key, then address.
std::vector<std::pair<std::uint32_t, std::uint32_t>> resume_switch_pairs(std::uint32_t entry_pc,
                                                                         std::span<const std::uint32_t> resume_pcs);

}  // namespace arm32_to_a64::emitter

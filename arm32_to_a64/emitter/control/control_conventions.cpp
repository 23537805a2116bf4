// Conventions shared by block terminators and call paths: whether every
// successor of a block ignores the guest flags (so a conditional terminator
// may test them without saving), which registers a call must reload, and the
// conditional branch that reads the guest flags from wherever they are.
#include <span>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;

// The summary's answer for a callee entry: known, and needing no flags.
bool summary_says_no_flags(const liveness::InterproceduralFlags& ip, std::uint32_t entry) {
  auto it = ip.needs_flags.find(entry);
  return it != ip.needs_flags.end() && it->second == 0;
}

bool summary_exists(const liveness::InterproceduralFlags& ip) { return !ip.conservative && !ip.needs_flags.empty(); }

}  // namespace

bool FnEmitter::successors_ignore_flags(std::span<const ir::IrEdge> edges) const {
  if (!near_branches || edges.empty()) return false;
  const auto& ip = cfg.interprocedural;
  auto dead_in = [&](std::uint32_t t) {
    auto it = flags_live_in.find(t);
    return it != flags_live_in.end() && !it->second;
  };
  for (const ir::IrEdge& e : edges) {
    bool ok = false;
    switch (e.kind) {
      case EdgeKind::branch:
        if (!e.target) break;
        if (local_targets.count(*e.target)) {
          ok = dead_in(*e.target);
        } else {
          ok = !return_as_continue && cfg.compiled_entries.count(*e.target) && summary_says_no_flags(ip, *e.target) &&
               !callee_needs_flags(*e.target);
        }
        break;
      case EdgeKind::fallthrough:
      case EdgeKind::resume: ok = e.target && dead_in(*e.target); break;
      case EdgeKind::indirect_call: ok = summary_exists(ip) && ip.ind_call_flags == 0; break;
      case EdgeKind::indirect_branch:
        ok = flags_dead_at_return && summary_exists(ip) && ip.ind_tail_flags == 0;
        break;
      case EdgeKind::return_: ok = flags_dead_at_return; break;
      case EdgeKind::direct_call:
      case EdgeKind::call:
        ok = e.target && summary_says_no_flags(ip, *e.target) && !callee_needs_flags(*e.target);
        break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

std::pair<std::uint16_t, std::uint32_t> FnEmitter::call_site_live_masks(std::uint32_t cond,
                                                                         std::uint32_t return_address) const {
  constexpr std::pair<std::uint16_t, std::uint32_t> kAll{0x7FFF, 0xFFFFFFFF};
  if (cond == 15) return kAll;
  auto it = live_after_call.find(return_address);
  if (it == live_after_call.end()) return kAll;
  // SP is always reloaded: the callee may have moved it.
  return {static_cast<std::uint16_t>((it->second & 0x7FFF) | 0x2000), static_cast<std::uint32_t>(it->second >> 16)};
}

void FnEmitter::emit_cond_branch(std::uint32_t cond, LabelId label, bool keep_flags) {
  const bool nz_cond = cond == 0 || cond == 1 || cond == 4 || cond == 5;
  if (!keep_flags && (flags_in_nzcv || (nz_in_nzcv && nz_cond))) {
    park_pending = false;
  } else {
    emit_park_flags();
  }
  auto save_pending = [&] {
    if (!park_pending) return;
    main_stream().emit_word(emit_ops::mrs_x24_nzcv_word());
    x24_flags_used = true;
    park_pending = false;
  };
  auto branch = [&](std::uint32_t host_cond) {
    cond_cache.reset();
    gpr_cache.fill(kNoHost);
    vfp_cache.fill(kNoHost);
    main_stream().push({ColdKind::BCondLabel, host_cond, label.index});
  };
  if (flags_in_nzcv) {
    // All four guest flags are in host NZCV: the ARM condition number is the A64 one.
    if (nz_in_nzcv) platform::die("host NZCV marked as holding all guest flags and only N and Z");
    save_pending();
    flags_in_nzcv = nz_in_nzcv = false;
    return branch(cond);
  }
  if (nz_in_nzcv && nz_cond) {
    nz_in_nzcv = false;
    return branch(cond);
  }
  if (cond_cache && cond_cache->pair == cond >> 1) {
    const std::uint32_t host = (cond & 1) ? cond_cache->cc_odd : cond_cache->cc_even;
    if (nz_in_nzcv) save_pending();
    nz_in_nzcv = false;
    return branch(host);
  }
  emit_branch_w24_cond(cond, label, false, true);
}

}  // namespace arm32_to_a64::emitter

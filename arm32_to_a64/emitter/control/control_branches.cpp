// Conditional direct branches: a B.cond between two successors. While the
// guest flags a compare produced are still only in host NZCV (their save to
// x24 owed), one host B.cond tests them and the save is made on the side that
// needs them, or on neither; otherwise the condition is taken from wherever the
// flags are (NZCV, N and Z only, the cached condition, x24). A branch to
// another function's entry is a conditional tail call. In far mode (retry
// mode 2) every branch is a conditional region around a direct branch.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

bool dead_at(const FnEmitter& e, std::uint32_t address) {
  auto it = e.flags_live_in.find(address);
  return it != e.flags_live_in.end() && !it->second;
}

// A host B.cond on the owed flags reads NZCV as all four guest flags.
void require_flags_in_nzcv(const FnEmitter& e) {
  if (!e.flags_in_nzcv) platform::die("guest flags owed to x24 but not all in host NZCV");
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
  if (!e_.park_pending) return emit_generic_cond_branch(cond, e_.branch_target_label(t), n);
  require_flags_in_nzcv(e_);
  const LabelId d = e_.branch_target_label(t);
  const bool dead_n = dead_at(e_, n);
  if (dead_at(e_, t)) {
    // The taken side needs no flags: branch before saving them.
    e_.main_stream().push({ColdKind::BCondLabel, cond, d.index});
    drop_caches();
    if (dead_n) {
      forget_flags();
    } else {
      e_.emit_park_flags();
      e_.flags_in_nzcv = e_.nz_in_nzcv = false;
    }
    return e_.emit_goto_or_branch(n);
  }
  if (!dead_n) return emit_generic_cond_branch(cond, d, n);
  // The fall-through side needs no flags: leave for it first, save for the target.
  e_.main_stream().push({ColdKind::BCondLabel, cond ^ 1, e_.branch_target_label(n).index});
  drop_caches();
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.sink().emit_sink_park_then_b(d);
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
  if (!m_.host_flags_mode) {
    with_flags = true;
  } else if (e_.block_flags_live) {
    with_flags = e_.callee_needs_flags(t);
  }
  const LabelId tail = e_.tail_label(t, with_flags);
  if (with_flags || !e_.park_pending) return emit_generic_cond_branch(cond, tail, n);
  require_flags_in_nzcv(e_);
  e_.main_stream().push({ColdKind::BCondLabel, cond, tail.index});
  drop_caches();
  if (dead_at(e_, n)) {
    forget_flags();
  } else {
    e_.emit_park_flags();
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  }
  e_.emit_goto_or_branch(n);
}

}  // namespace arm32_to_a64::emitter

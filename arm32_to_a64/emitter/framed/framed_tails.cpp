// Direct tail calls of a framed body: a branch to a function with a fast entry
// stores the guest state, gives back the frame and jumps into the callee's
// fast code, which returns straight to this function's caller; the runtime
// never sees the transfer. Other targets leave with code 1 at the callee
// (emit_tail_exits).
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/emitter/framed/sample_pc.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;  // MOV W0, WZR
constexpr std::uint16_t kAllCore = 0x7FFF;
constexpr std::uint32_t kAllS = 0xFFFFFFFF;

}  // namespace

bool FramedBody::direct_tail(std::uint32_t target) const {
  return fast_tail_indirect() && cfg_.program_info.fast_entries.count(target);
}

// The flag-storing entry falls into the plain one; W0 = 0 only for a callee
// whose fast entry reads it to choose where to start.
void FramedBody::emit_direct_tails() {
  ColdBuf& c = cold();
  for (auto [entry, label] : e_.tail_labels) {
    if (!direct_tail(entry)) continue;
    auto flags = e_.tail_labels_flags.find(entry);
    if (flags != e_.tail_labels_flags.end()) {
      c.push({ColdKind::BindLabel, flags->second.index, 0});
      if (e_.flags_tracked) emit_ops::store_guest_flags(c);
    }
    c.push({ColdKind::BindLabel, label.index, 0});
    e_.emit_flush_gpr_subset_to(kAllCore, false, true);
    e_.emit_flush_vfp_subset_to(kAllS, false, true);
    if (cfg_.program_info.w0_entries.count(entry)) c.emit_word(kMovW0Zero);
    emit_sample_pc_restore(e_, c);
    c.push_cfi_remember_state();
    emit_frame_restore(c, frame_);
    c.push({ColdKind::CfaOffset, 0, 0});
    c.push({ColdKind::BSym, scratch_.intern_sym(builder_, runtime_abi::sym::fast_entry(entry)).index, 0});
    c.push_cfi_restore_state();
  }
}

}  // namespace arm32_to_a64::emitter

// Shared machinery of the inline VFP forms: the FPSCR mode cache refresh, the
// mode guard that leaves for a cold slow label when the guest mode is one the
// host does not reproduce, the cold call of the runtime for one instruction,
// and the slow tails that join the inline path again.
#pragma once

#include <cstdint>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter::vfp {

// The result an inline form stored to the guest file from host S register
// `host`; the recent tails reload it after the runtime call.
struct VfpResultRecord {
  bool valid = false;
  std::uint8_t sreg = 0;
  std::uint8_t host = 0;
};

// Flag state of the preserving tails: the guest flags are not in host NZCV.
constexpr std::uint8_t kFlagsNotInHost = 2;

void emit_refresh_fpscr_cache(FnEmitter& e, bool cold);
// LDR w8, [sp, #slot] with the slot form of the cache (nothing otherwise):
// after a runtime call, which does not keep w8, and where a block takes w8 as
// checked from some of its entries only.
void emit_reload_fpscr_cache_reg(FnEmitter& e, bool cold);
// plain: FPSCR bits 8-23 zero; strict: also FZ set. keep_flags: the guest
// flags stay in host NZCV (the tail must then preserve them).
void emit_vfp_fpscr_mode_guard_ex(FnEmitter& e, LabelId slow, bool strict, bool keep_flags);
void emit_vfp_slow_call(FnEmitter& e, std::uint32_t word, std::uint32_t pc);

// One slow tail; `recent` reloads the result after the call, `preserve` is the
// flag state (0 or 1: flags in host NZCV, 1 when not yet parked; 2: not there)
// or absent for the plain tails.
// cold_before / cold_after: a register transfer the cold path performs around
// the call (0 = none), for the forms that fuse a transfer with an operation.
struct SlowTail {
  VfpResultRecord recent{};
  bool preserve = false;
  std::uint8_t flag_state = kFlagsNotInHost;
  std::uint32_t cold_before = 0, cold_after = 0;
};
// With `run` the slow path goes through every word of a coalesced run instead
// (transfers in the cold code, the rest through the runtime).
void emit_vfp_slow_tail_ex(FnEmitter& e, LabelId slow, LabelId resume, std::uint32_t word, std::uint32_t pc,
                           const SlowTail& tail, std::span<const ir::IrInsn> run = {});
// The register transfer of a coalescable VMOV word, into the cold stream; pins
// only, never the caches (w9 and w10 are the temporaries).
void emit_cold_vmov_transfer(FnEmitter& e, std::uint32_t word);
// The host S register a result stays behind in for its next reader: s1 when a
// cached copy occupies s0 and none s1, else s0.
std::uint32_t keep_host(const FnEmitter& e);
// The flag state for a preserving tail as the context stands now.
std::uint8_t preserve_flag_state(const FnEmitter& e);

// One guarded form: labels, guard, body, tail. Forms inside a coalesced run
// that need no slow path skip labels and tail altogether.
struct Guard {
  bool strict;
  bool keeps_flags;  // the body leaves host NZCV alone
  bool run_needs_none;
};

template <class Body>
inline void guarded(FnEmitter& e, std::uint32_t word, std::uint32_t pc, Guard g, bool recent_tail, Body body) {
  if (g.run_needs_none && e.vfp_state.in_vfp_run) {
    body(LabelId{});
    return;
  }
  const LabelId slow = e.builder.new_label();
  const LabelId resume = e.builder.new_label();
  const bool keep = g.keeps_flags && e.flags_in_nzcv;
  const std::uint8_t flag_state = keep ? preserve_flag_state(e) : kFlagsNotInHost;
  emit_vfp_fpscr_mode_guard_ex(e, slow, g.strict, keep);
  const VfpResultRecord record = body(slow);
  SlowTail tail;
  if (recent_tail) tail.recent = record;
  tail.preserve = g.keeps_flags;
  tail.flag_state = flag_state;
  emit_vfp_slow_tail_ex(e, slow, resume, word, pc, tail);
}

}  // namespace arm32_to_a64::emitter::vfp

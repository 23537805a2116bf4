// Emitter sink: the function emitter's view of its main pending stream together with
// the guest-flag state and the register caches. Every word pushed through it is
// checked for destroying the host NZCV: guest flags still held only there are first
// copied into x24 (the lazy park), and the caches are kept current. Branches, label
// bindings and calls go through the park-then operations, which also forget the
// caches because control flow may join there.
#pragma once

#include <cstdint>
#include <optional>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"

namespace arm32_to_a64 {

// Host NZCV holds a test of ARM condition pair `pair` (condition / 2) computed from
// x24; cc_even and cc_odd are the A64 conditions for the pair's even and odd member.
struct CondCache {
  uint32_t pair;
  uint32_t cc_even;
  uint32_t cc_odd;
};

// Words that destroy the host NZCV (exactly these; no other word counts).
bool destroys_nzcv(uint32_t word);
// Words that may write x24: destination 24, or a load/store pair whose second register is 24.
bool may_write_x24(uint32_t word);

struct EmitSink {
  ColdBuf& stream;
  bool& flags_in_nzcv;
  bool& nz_in_nzcv;
  bool& park_pending;
  std::optional<CondCache>& cond_cache;
  bool& x24_flags_used;
  GprCache& gpr_cache;
  VfpCache& vfp_cache;
  bool suppress_park = false;

  // The code-sink operation.
  void emit_word(uint32_t word) { emit_list_push(word); }

  void emit_list_push(uint32_t word);
  void emit_sink_park_then_bcond(uint32_t cond, a64_elf::LabelId label);
  void emit_sink_park_then_bind(a64_elf::LabelId label);
  void emit_sink_park_then_b(a64_elf::LabelId label);
  void emit_sink_park_then_bl_sym(a64_elf::SymId sym);
  void emit_sink_park_then_cbz_w10(a64_elf::LabelId label);

  // Copies guest flags held only in NZCV into x24 (or drops them with suppress_park);
  // afterwards the flags are no longer taken to be in NZCV.
  void park();

 private:
  void park_and_forget(ColdOp op);
};

}  // namespace arm32_to_a64

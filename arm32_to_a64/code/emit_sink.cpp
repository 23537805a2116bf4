// Emitter sink: lazy park of the guest flags before NZCV-destroying words and
// register-cache upkeep on every push.
#include "arm32_to_a64/code/emit_sink.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"

namespace arm32_to_a64 {
namespace {

// (mask, value): word AND mask == value destroys the host NZCV.
constexpr struct {
  uint32_t mask, value;
} kNzcvDestroyers[] = {
    {0x3F000000, 0x31000000},  // ADDS, SUBS (immediate; CMN, CMP)
    {0xFE1FFC1F, 0xD61F0000},  // BR, BLR, RET
    {0x3F200000, 0x2B000000},  // ADDS, SUBS (shifted register)
    {0x3FE00000, 0x2B200000},  // ADDS, SUBS (extended register)
    {0x7F800000, 0x72000000},  // ANDS (immediate; TST)
    {0x7F000000, 0x6A000000},  // ANDS, BICS (shifted register)
    {0x3FE0FC00, 0x3A000000},  // ADCS, SBCS
    {0x3FE00410, 0x3A400000},  // CCMN, CCMP
    {0xFF20FC00, 0x1E202000},  // FCMP, FCMPE
    {0xFFF00000, 0xD5100000},  // MSR to a system register
};

}  // namespace

bool destroys_nzcv(uint32_t word) {
  for (const auto& d : kNzcvDestroyers) {
    if ((word & d.mask) == d.value) return true;
  }
  return false;
}

bool may_write_x24(uint32_t word) { return (word & 31) == 24 || (word & 0x3A007C00) == 0x28006000; }

void EmitSink::park() {
  if (!flags_in_nzcv && !nz_in_nzcv) return;
  if (suppress_park) {
    park_pending = false;
  } else if (park_pending) {
    stream.push({ColdKind::InsnWord, emit_ops::mrs_x24_nzcv_word()});
    x24_flags_used = true;
    park_pending = false;
  }
  flags_in_nzcv = false;
  nz_in_nzcv = false;
}

void EmitSink::emit_list_push(uint32_t word) {
  if (destroys_nzcv(word)) {
    park();
    cond_cache.reset();
  } else if (cond_cache && may_write_x24(word)) {
    cond_cache.reset();
  }
  track_emitted_word(word, gpr_cache, vfp_cache);
  stream.push({ColdKind::InsnWord, word});
}

void EmitSink::park_and_forget(ColdOp op) {
  park();
  cond_cache.reset();
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
  stream.push(op);
}

void EmitSink::emit_sink_park_then_bcond(uint32_t cond, a64_elf::LabelId label) {
  park_and_forget({ColdKind::BCondLabel, cond, label.index});
}
void EmitSink::emit_sink_park_then_bind(a64_elf::LabelId label) {
  park_and_forget({ColdKind::BindLabel, label.index});
}
void EmitSink::emit_sink_park_then_b(a64_elf::LabelId label) { park_and_forget({ColdKind::BLabel, label.index}); }
void EmitSink::emit_sink_park_then_bl_sym(a64_elf::SymId sym) { park_and_forget({ColdKind::BlSym, sym.index}); }
void EmitSink::emit_sink_park_then_cbz_w10(a64_elf::LabelId label) {
  park_and_forget({ColdKind::CbzLabel, 0, pack(10, label.index)});
}

}  // namespace arm32_to_a64

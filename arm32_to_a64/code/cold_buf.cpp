// Lowering of pending operations into the object builder. Branch and address
// records become already-encoded words with a label fixup; the builder resolves
// them when the unit is finished.
#include "arm32_to_a64/code/cold_buf.hpp"

#include <string>

#include "a64_elf/builder.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64 {
namespace {

using a64_elf::A64ObjectBuilder;
using a64_elf::FixupKind;
using a64_elf::LabelId;
using a64_elf::SymId;

uint32_t low(uint64_t b) { return static_cast<uint32_t>(b); }
uint32_t high(uint64_t b) { return static_cast<uint32_t>(b >> 32); }
uint32_t reg(uint32_t r) { return r & 31; }

// TBZ/TBNZ: bit number bits 0-4 in bits 19-23, bit 5 in bit 31.
uint32_t test_bit_fields(uint32_t rt, uint32_t bit) {
  return (bit >> 5 & 1) << 31 | (bit & 31) << 19 | reg(rt);
}

// Label-referencing words before patching.
constexpr uint32_t kCbz = 0x34000000;
constexpr uint32_t kCbnz = 0x35000000;
constexpr uint32_t kTbz = 0x36000000;
constexpr uint32_t kTbnz = 0x37000000;
constexpr uint32_t kAdr = 0x10000000;
constexpr uint32_t kAdrp = 0x90000000;
constexpr uint32_t kAddX = 0x91000000;  // ADD Xd, Xn, #0
// The frame record around calls of frameless code.
constexpr uint32_t kStpFpLrPre = 0xA9BF7BFD;   // STP X29, X30, [SP, #-16]!
constexpr uint32_t kLdpFpLrPost = 0xA8C17BFD;  // LDP X29, X30, [SP], #16

void lower(const ColdOp& op, A64ObjectBuilder& b) {
  const uint32_t a = op.a;
  switch (op.kind) {
    case ColdKind::InsnWord: b.emit_instruction_word(a); return;
    case ColdKind::DataWord: b.emit_data_u32(a); return;
    case ColdKind::BindLabel: b.bind_label(LabelId{a}); return;
    case ColdKind::BLabel: b.emit_b_label(LabelId{a}); return;
    case ColdKind::BlLabel: b.emit_bl_label(LabelId{a}); return;
    case ColdKind::BCondLabel: b.emit_b_cond_label(a & 0xF, LabelId{low(op.b)}); return;
    case ColdKind::CbzLabel:
      b.emit_label_fixup_word(kCbz | (a & 1) << 31 | reg(low(op.b)), FixupKind::CondBr19, LabelId{high(op.b)});
      return;
    case ColdKind::CbnzLabel:
      b.emit_label_fixup_word(kCbnz | (a & 1) << 31 | reg(low(op.b)), FixupKind::CondBr19, LabelId{high(op.b)});
      return;
    case ColdKind::TbzLabel:
      b.emit_label_fixup_word(kTbz | test_bit_fields(a, low(op.b)), FixupKind::TstBr14, LabelId{high(op.b)});
      return;
    case ColdKind::TbnzLabel:
      b.emit_label_fixup_word(kTbnz | test_bit_fields(a, low(op.b)), FixupKind::TstBr14, LabelId{high(op.b)});
      return;
    case ColdKind::AdrLabel: b.emit_label_fixup_word(kAdr | reg(a), FixupKind::Adr21, LabelId{low(op.b)}); return;
    case ColdKind::AdrpLabel:
      b.emit_label_fixup_word(kAdrp | reg(a), FixupKind::AdrpLabel, LabelId{low(op.b)});
      return;
    case ColdKind::AddLo12Label:
      b.emit_label_fixup_word(kAddX | reg(low(op.b)) << 5 | reg(a), FixupKind::AddLo12Label, LabelId{high(op.b)});
      return;
    case ColdKind::LabelDiff: b.emit_label_diff_word(LabelId{a}, LabelId{low(op.b)}); return;
    case ColdKind::BSym: b.emit_b_sym(SymId{a}); return;
    case ColdKind::BlSym: b.emit_bl_sym(SymId{a}); return;
    case ColdKind::AdrpSym: b.emit_adrp_sym(a, SymId{low(op.b)}); return;
    case ColdKind::AddLo12Sym: b.emit_add_lo12_sym(a, low(op.b), SymId{high(op.b)}); return;
    case ColdKind::Align: b.align(op.b); return;
    case ColdKind::CfaOffset: b.cfi_def_cfa_offset(a); return;
    case ColdKind::RegSaved: b.cfi_offset(a, static_cast<int32_t>(low(op.b))); return;
    case ColdKind::RememberState: b.cfi_remember_state(); return;
    case ColdKind::RestoreState: b.cfi_restore_state(); return;
  }
  platform::die("pending operation of unknown kind " + std::to_string(static_cast<uint32_t>(op.kind)));
}

}  // namespace

void ColdBuf::flush_into(A64ObjectBuilder& builder) const {
  for (const ColdOp& op : ops_) lower(op, builder);
}

void ColdBuf::flush_into_zero_frame(A64ObjectBuilder& builder, uint32_t cfa_offset) const {
  const uint32_t c = cfa_offset;
  for (const ColdOp& op : ops_) {
    if (op.kind != ColdKind::BlLabel && op.kind != ColdKind::BlSym) {
      lower(op, builder);
      continue;
    }
    builder.cfi_remember_state();
    builder.emit_instruction_word(kStpFpLrPre);
    builder.cfi_def_cfa_offset(c + 16);
    builder.cfi_offset(29, -static_cast<int32_t>(c + 16));
    builder.cfi_offset(30, -static_cast<int32_t>(c + 8));
    lower(op, builder);
    builder.emit_instruction_word(kLdpFpLrPost);
    builder.cfi_def_cfa_offset(c);
    builder.cfi_restore_state();
  }
}

}  // namespace arm32_to_a64

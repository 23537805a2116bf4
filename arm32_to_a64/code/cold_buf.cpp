// Lowering of pending operations into the object builder. Branch and address
// records become already-encoded words with a label fixup; the builder resolves
// them when the unit is finished.
#include "arm32_to_a64/code/cold_buf.hpp"

#include <string>
#include <unordered_map>

#include "a64_elf/builder.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64 {
namespace {

using a64_elf::A64ObjectBuilder;
using a64_elf::FixupKind;
using a64_elf::LabelId;
using a64_elf::SymId;

// Undoes pack(): for b = pack(37, 5), low gives 37 and high gives 5.
uint32_t low(uint64_t b) { return static_cast<uint32_t>(b); }
uint32_t high(uint64_t b) { return static_cast<uint32_t>(b >> 32); }
// Cuts a register number to its five bits, so stray high bits cannot spill into the neighbouring
// fields of the word.
uint32_t reg(uint32_t r) { return r & 31; }

// TBZ/TBNZ: bit number bits 0-4 in bits 19-23, bit 5 in bit 31.
uint32_t test_bit_fields(uint32_t rt, uint32_t bit) {
  // Bit 37 is 32 + 5, so bit 31 is set and 5 goes into bits 19-23; a bit number below 32 leaves
  // bit 31 clear.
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

// Turns one record into one builder call. Labels bind at the builder's current offset, so records
// must arrive in stream order.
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
      // Only the lowest bit of a is used: 1 sets bit 31 and makes the test 64 bits wide, 0 leaves
      // it at 32.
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
      // Rn goes into bits 5-9 and Rd into bits 0-4. The immediate stays zero in this word and is
      // the fixup's to supply.
      b.emit_label_fixup_word(kAddX | reg(low(op.b)) << 5 | reg(a), FixupKind::AddLo12Label, LabelId{high(op.b)});
      return;
    case ColdKind::LabelDiff: b.emit_label_diff_word(LabelId{a}, LabelId{low(op.b)}); return;
    case ColdKind::BSym: b.emit_b_sym(SymId{a}); return;
    case ColdKind::BlSym: b.emit_bl_sym(SymId{a}); return;
    case ColdKind::AdrpSym: b.emit_adrp_sym(a, SymId{low(op.b)}); return;
    case ColdKind::AddLo12Sym: b.emit_add_lo12_sym(a, low(op.b), SymId{high(op.b)}); return;
    case ColdKind::Align: b.align(op.b); return;
    case ColdKind::CfaOffset: b.cfi_def_cfa_offset(a); return;
    // The offset travels as 32 unsigned bits, so the cast restores its sign: 0xFFFFFFF0 becomes
    // -16.
    case ColdKind::RegSaved: b.cfi_offset(a, static_cast<int32_t>(low(op.b))); return;
    case ColdKind::RememberState: b.cfi_remember_state(); return;
    case ColdKind::RestoreState: b.cfi_restore_state(); return;
  }
  // Each case above returns, so this is reached only by a kind value that has no enumerator.
  platform::die("pending operation of unknown kind " + std::to_string(static_cast<uint32_t>(op.kind)));
}

// The most bytes a record can lower to; a cold BL may get a frame record.
uint64_t max_bytes(const ColdOp& op, bool cold) {
  switch (op.kind) {
    case ColdKind::BindLabel:
    case ColdKind::CfaOffset:
    case ColdKind::RegSaved:
    case ColdKind::RememberState:
    case ColdKind::RestoreState: return 0;
    // Padding to a boundary of op.b bytes is always shorter than op.b, so the full value is an
    // upper bound.
    case ColdKind::Align: return op.b;
    case ColdKind::BlLabel:
    // In the cold stream 12 covers STP, BL and LDP, the form flush_into_zero_frame writes; a BL in
    // the main stream is counted as the bare 4 bytes.
    case ColdKind::BlSym: return cold ? 12 : 4;
    default: return 4;
  }
}

bool is_bit_test(const ColdOp& op) { return op.kind == ColdKind::TbzLabel || op.kind == ColdKind::TbnzLabel; }

// TBZ and TBNZ reach [-32768, 32764] bytes from the branch.
constexpr int64_t kTestReachBack = 32768, kTestReachFwd = 32764;

}  // namespace

// Works in rounds: measure where each label falls, rewrite the tests that may miss, then measure
// again, because each rewrite adds 4 bytes and can push another test out of reach. It ends because
// an inverted test only jumps 8 bytes ahead to its own skip label and so is never rewritten
// itself.
size_t relax_bit_tests(ColdBuf& main, ColdBuf& cold, A64ObjectBuilder& builder) {
  size_t rewritten = 0;
  for (;;) {
    std::unordered_map<uint32_t, int64_t> bound;
    int64_t at = 0;
    bool any = false;
    // The position runs on from main into cold without a reset, so distances across the two
    // streams come out right.
    for (const ColdBuf* s : {&main, &cold})
      for (const ColdOp& op : s->ops()) {
        if (op.kind == ColdKind::BindLabel) bound[op.a] = at;
        any = any || is_bit_test(op);
        at += static_cast<int64_t>(max_bytes(op, s == &cold));
      }
    // Only the first round can leave here, since a rewrite leaves an inverted test behind.
    if (!any) return rewritten;
    size_t round = 0;
    at = 0;
    for (ColdBuf* s : {&main, &cold}) {
      std::vector<ColdOp> out;
      out.reserve(s->size());
      bool changed = false;
      for (const ColdOp& op : s->ops()) {
        // A branch displacement counts from the branch itself, so the position is taken before the
        // record's size is added.
        const int64_t here = at;
        at += static_cast<int64_t>(max_bytes(op, s == &cold));
        if (is_bit_test(op)) {
          auto it = bound.find(high(op.b));
          // An unbound label gets the largest distance, which always fails the range check below.
          const int64_t d = it == bound.end() ? INT64_MAX : it->second - here;
          if (d < -kTestReachBack || d > kTestReachFwd) {
            const LabelId skip = builder.new_label();
            const ColdKind inverse = op.kind == ColdKind::TbzLabel ? ColdKind::TbnzLabel : ColdKind::TbzLabel;
            // Register and bit number are kept and only the sense and the label change: the
            // inverted test hops over the B exactly when the original would not have branched.
            out.push_back({inverse, op.a, pack(low(op.b), skip.index)});
            out.push_back({ColdKind::BLabel, high(op.b), 0});
            out.push_back({ColdKind::BindLabel, skip.index, 0});
            changed = true;
            ++round;
            continue;
          }
        }
        out.push_back(op);
      }
      // The new records replace the old ones only after the loop, because ops() is a view into the
      // storage being replaced. Positions in this round still use the old sizes; the next round
      // sees the growth.
      if (changed) s->assign(std::move(out));
    }
    if (round == 0) return rewritten;
    rewritten += round;
  }
}

// The stream is left as it was, so a second flush would lower the same records again.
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
    // Saves the unwind rules before they change, so the restore below can drop the register rules
    // added for this one call.
    builder.cfi_remember_state();
    builder.emit_instruction_word(kStpFpLrPre);
    // The STP lowers SP by 16 and puts X29 at SP and X30 at SP + 8. With c = 32 the call-frame
    // address is SP + 48, X29 is saved at -48 from it and X30 at -40.
    builder.cfi_def_cfa_offset(c + 16);
    builder.cfi_offset(29, -static_cast<int32_t>(c + 16));
    builder.cfi_offset(30, -static_cast<int32_t>(c + 8));
    lower(op, builder);
    // Reloads the X30 that the BL overwrote, and brings SP back to where it was before the call.
    builder.emit_instruction_word(kLdpFpLrPost);
    builder.cfi_def_cfa_offset(c);
    builder.cfi_restore_state();
  }
}

}  // namespace arm32_to_a64

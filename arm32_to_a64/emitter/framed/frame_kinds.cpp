// Frame choice and the frame's own words. Saves go in pairs in list order (X
// registers, then D), a last odd one alone; a full frame keeps them after its
// frame area, a register-only frame from sp upwards with the first save
// pre-indexed so that the stack moves in the same word.
#include "arm32_to_a64/emitter/framed/frame_kinds.hpp"

#include <algorithm>

#include "arm32_to_a64/code/emit_ops.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace enc = a64_elf::encode;

// Register number 31 means sp in some instruction fields and the zero register in others, so the
// word scan settles the instruction class before it compares with this.
constexpr std::uint32_t kSp = 31;
constexpr std::uint32_t kMovFpSp = 0x910003FD;       // MOV X29, SP
constexpr std::uint32_t kStoreVfpSlot = 0xF9000BF7;  // STR X23, [SP, #16]: the frame record's VFP block
constexpr std::uint32_t kFpRegBase = 64;             // call-frame number of d0

// Word classes of the sp scan (mask, value).
constexpr std::uint32_t kLoadStoreMask = 0x0A000000, kLoadStore = 0x08000000;
// Bit 26, which tells D registers from X registers, is left out of the mask, so pairs of both
// files match.
constexpr std::uint32_t kPairMask = 0x3A000000, kPair = 0x28000000;
constexpr std::uint32_t kAddSubImmMask = 0x1F000000, kAddSubImm = 0x11000000;
constexpr std::uint32_t kAddSubExtMask = 0x1FE00000, kAddSubExt = 0x0B200000;
// Rd 31 is sp only while the S bit (29) is clear; with S set the result goes to the zero register,
// as in CMP and CMN.
constexpr std::uint32_t kNoFlagsRdSpMask = 0x2000001F, kNoFlagsRdSp = 0x0000001F;
constexpr std::uint32_t kLogicalImmMask = 0x1F800000, kLogicalImm = 0x12000000;
constexpr std::uint32_t kAndsMask = 0x60000000;
constexpr std::uint32_t kBlrMask = 0xFFFFFC1F, kBlr = 0xD63F0000;
constexpr std::uint32_t kMsrRegMask = 0xFFF00000, kMsrReg = 0xD5100000;  // MSR <sysreg>, Xt reads Xt
constexpr std::uint32_t kLoadOpcMask = 0x00C00000;  // opc of single transfers, L (and a mode bit) of pairs

std::uint32_t rd_of(std::uint32_t w) { return w & 31; }
std::uint32_t rn_of(std::uint32_t w) { return w >> 5 & 31; }
std::uint32_t rt2_of(std::uint32_t w) { return w >> 10 & 31; }
std::uint32_t low(std::uint64_t b) { return static_cast<std::uint32_t>(b & 31); }

// The fields that can name sp differ by class: the base of a load or store, source or destination
// of an add or subtract, the destination alone of a logical immediate.
bool word_uses_sp(std::uint32_t w) {
  if ((w & kLoadStoreMask) == kLoadStore) return rn_of(w) == kSp;
  if ((w & kAddSubImmMask) == kAddSubImm || (w & kAddSubExtMask) == kAddSubExt)
    return rn_of(w) == kSp || (w & kNoFlagsRdSpMask) == kNoFlagsRdSp;
  if ((w & kLogicalImmMask) == kLogicalImm) return rd_of(w) == kSp && (w & kAndsMask) != kAndsMask;
  // BLR names no sp but overwrites X30, so it counts here. In the cold stream a BLR therefore
  // forces a full frame, while a BL does not.
  return (w & kBlrMask) == kBlr;
}

bool op_uses_sp(const ColdOp& op) {
  switch (op.kind) {
    case ColdKind::InsnWord: return word_uses_sp(op.a);
    case ColdKind::AdrLabel:
    case ColdKind::AdrpLabel:
    case ColdKind::AdrpSym: return op.a == kSp;
    case ColdKind::AddLo12Label:
    case ColdKind::AddLo12Sym: return op.a == kSp || low(op.b) == kSp;
    default: return false;
  }
}

bool op_may_write(const ColdOp& op, std::uint32_t reg) {
  switch (op.kind) {
    case ColdKind::InsnWord: {
      const std::uint32_t w = op.a;
      // Has to come before the Rd test: MSR NZCV, X24 holds 24 in that field but only reads the
      // register.
      if ((w & kMsrRegMask) == kMsrReg) return false;
      // Only numbers are compared, so D24 as a destination also counts for X24; such a hit merely
      // keeps a save.
      if ((w & kLoadStoreMask) != kLoadStore) return rd_of(w) == reg;
      // Loads write Rt (and Rt2 of a pair), any form may write its base back.
      if (rn_of(w) == reg) return true;
      // For STR W24, [X21] these bits are 0 and X24 is only read. A pre- or post-indexed STP has
      // bit 23 set, passes this test and counts as writing its registers, which at worst keeps a
      // save.
      if ((w & kLoadOpcMask) == 0) return false;
      return rd_of(w) == reg || ((w & kPairMask) == kPair && rt2_of(w) == reg);
    }
    case ColdKind::AdrLabel:
    case ColdKind::AdrpLabel:
    case ColdKind::AdrpSym:
    case ColdKind::AddLo12Label:
    case ColdKind::AddLo12Sym: return op.a == reg;
    default: return false;
  }
}

// The saves of both lists from `offset`, pairs first.
std::vector<FrameSave> lay_out(const std::vector<std::uint8_t>& gprs, const std::vector<std::uint8_t>& fprs,
                               std::uint32_t offset) {
  std::vector<FrameSave> out;
  // The lists are never mixed in one pair, since STP and LDP take two registers of the same file.
  // From offset 0, {19, 20, 21} and {8} give X19/X20 at 0, X21 at 16 and D8 at 24.
  for (const auto* list : {&gprs, &fprs}) {
    for (std::size_t i = 0; i < list->size(); i += 2) {
      FrameSave s{offset, list == &fprs, (*list)[i], std::nullopt};
      if (i + 1 < list->size()) s.b = (*list)[i + 1];
      out.push_back(s);
      offset += s.b ? 16 : 8;
    }
  }
  return out;
}

// AArch64 wants sp on a 16-byte boundary when it is used as a base: 24 becomes 32, and 32 stays.
std::uint32_t round16(std::uint32_t n) { return (n + 15) & ~15u; }

// STP/LDP (pair) or STR/LDR (single) of one save; mode 2 at its offset, 3
// pre-indexed by `off`, 1 post-indexed by `off`.
std::uint32_t save_word(const FrameSave& s, bool load, std::uint32_t mode, std::int64_t off) {
  if (s.b) return enc::take(enc::enc_ldp_stp(s.fp ? 1 : 2, s.fp, mode, load, s.a, *s.b, kSp, off));
  if (mode == 2) return enc::take(enc::enc_ldst_uimm(3, s.fp, load ? 1 : 0, s.a, kSp, off));
  // This form holds a signed 9-bit byte offset, -256 to 255, so a frame whose first save is a
  // single register must have a size within that range.
  return enc::take(enc::enc_ldst_simm9(3, s.fp, load ? 1 : 0, mode, s.a, kSp, off));
}

void record_save(a64_elf::A64ObjectBuilder& builder, const FrameSave& s, std::uint32_t size) {
  const std::uint32_t base = s.fp ? kFpRegBase : 0;
  // The CFA is sp at entry, which is the current sp plus size. A save at 16 in a 32-byte frame is
  // thus at CFA - 16; the casts come first so that the difference can go negative.
  const auto at = static_cast<std::int32_t>(s.offset) - static_cast<std::int32_t>(size);
  builder.cfi_offset(base + s.a, at);
  if (s.b) builder.cfi_offset(base + *s.b, at + 8);
}

}  // namespace

bool stream_uses_sp(std::span<const ColdOp> ops) { return std::any_of(ops.begin(), ops.end(), op_uses_sp); }

bool stream_calls_or_uses_sp(std::span<const ColdOp> ops) {
  return std::any_of(ops.begin(), ops.end(), [](const ColdOp& op) {
    return op.kind == ColdKind::BlLabel || op.kind == ColdKind::BlSym || op_uses_sp(op);
  });
}

bool stream_may_write_x(std::span<const ColdOp> ops, std::uint32_t reg) {
  return std::any_of(ops.begin(), ops.end(), [reg](const ColdOp& op) { return op_may_write(op, reg); });
}

FramePlan plan_frame(const FrameRequest& request, const ColdBuf& main, const ColdBuf& cold) {
  FramePlan plan;
  // A BL in the cold stream is tolerated because it gets a frame record of its own; one in the
  // main stream is not.
  const bool lean = request.lean_allowed && !stream_calls_or_uses_sp(main.ops()) && !stream_uses_sp(cold.ops());
  if (!lean) {
    const std::uint32_t n = static_cast<std::uint32_t>(request.gprs.size() + request.fprs.size());
    // The saves start right after the frame area: with an area of 24 and one register, the save is
    // at 24 and the size is 32. X24 stays in the list here even when no word writes it.
    plan.size = round16(request.frame_area + 8 * n);
    plan.saves = lay_out(request.gprs, request.fprs, request.frame_area);
    return plan;
  }
  std::vector<std::uint8_t> gprs = request.gprs;
  // Both streams must be free of writes to X24, and it has to go before the count and the layout
  // so that the frame shrinks with it. {24} alone then leaves no frame at all.
  if (request.drop_unwritten_x24 && !stream_may_write_x(main.ops(), 24) && !stream_may_write_x(cold.ops(), 24))
    std::erase(gprs, std::uint8_t{24});
  const std::uint32_t n = static_cast<std::uint32_t>(gprs.size() + request.fprs.size());
  plan.kind = n == 0 ? FrameKind::none : FrameKind::registers_only;
  plan.size = round16(8 * n);
  plan.saves = lay_out(gprs, request.fprs, 0);
  return plan;
}

void emit_frame_setup(a64_elf::A64ObjectBuilder& builder, const FramePlan& plan) {
  const std::int64_t size = plan.size;
  std::size_t first = 0;
  if (plan.kind == FrameKind::full) {
    emit_ops::emit_stp_x_pre(builder, 29, 30, -size);
    builder.cfi_def_cfa_offset(plan.size);
    builder.cfi_offset(29, static_cast<std::int32_t>(-size));
    builder.cfi_offset(30, static_cast<std::int32_t>(8 - size));
    builder.emit_instruction_word(kMovFpSp);
    builder.emit_instruction_word(kStoreVfpSlot);
  } else if (plan.kind == FrameKind::registers_only) {
    // A register-only plan has at least one save, and the first is at offset 0, so storing it with
    // write-back both allocates the frame and fills its slot. The CFA record follows the word that
    // moves sp.
    builder.emit_instruction_word(save_word(plan.saves[0], false, 3, -size));
    builder.cfi_def_cfa_offset(plan.size);
    record_save(builder, plan.saves[0], plan.size);
    first = 1;
  }
  for (std::size_t i = first; i < plan.saves.size(); ++i) {
    builder.emit_instruction_word(save_word(plan.saves[i], false, 2, plan.saves[i].offset));
    record_save(builder, plan.saves[i], plan.size);
  }
}

void emit_frame_restore(ColdBuf& stream, const FramePlan& plan) {
  const bool full = plan.kind == FrameKind::full;
  // A register-only frame keeps save 0 for the end, where its post-indexed load also gives the
  // stack back. With no saves the loop does not run, so a plan of kind none emits nothing.
  const std::size_t last_at_offset = full ? 0 : 1;
  for (std::size_t i = plan.saves.size(); i > last_at_offset; --i)
    stream.emit_word(save_word(plan.saves[i - 1], true, 2, plan.saves[i - 1].offset));
  if (full) {
    emit_ops::emit_ldp_fp_lr_post(stream, plan.size);
  } else if (plan.kind == FrameKind::registers_only) {
    stream.emit_word(save_word(plan.saves[0], true, 1, plan.size));
  }
}

}  // namespace arm32_to_a64::emitter

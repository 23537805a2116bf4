// Fused compare-and-branch: a flag-setting test of one register followed by a
// conditional branch or return becomes one CBZ, CBNZ, TBZ or TBNZ on the
// register when the flags it sets are dead; where only one side needs them and
// their value follows from the test, they are materialised on that side alone.
#include <bit>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {
namespace {

enum class Test { Cmp, Cmn, Teq, TstReg, Movs, TstImm };

constexpr std::uint32_t kEq = 0, kNe = 1, kMi = 4, kPl = 5, kHi = 8, kLs = 9, kGe = 10, kLt = 11;
constexpr std::uint32_t kMovX0Zero = 0xAA1F03E0;  // MOV X0, XZR
constexpr std::uint32_t kLdrW9Lr = 0xB9403AA9;    // LDR W9, [X21, #0x38]
constexpr std::uint32_t kOrrX0One = 0xB2400000;   // ORR X0, X0, #1
constexpr std::uint32_t kMrsX24 = 0xD53B4218;     // MRS X24, NZCV
// Guest flags of a zero result: CMP #0 sets Z and C, CMN #0 only Z.
constexpr std::uint32_t kMovzW24CmpZero = 0x52AC0018;  // MOVZ W24, #0x6000, LSL #16
constexpr std::uint32_t kMovzW24CmnZero = 0x52A80018;  // MOVZ W24, #0x4000, LSL #16

std::uint32_t lsl_x0_32(std::uint32_t r) { return 0xD3607C00u | r << 5; }  // LSL X0, Xr, #32
std::uint32_t cmp_w_zero(std::uint32_t r) { return 0x7100001Fu | r << 5; }
std::uint32_t cmn_w_zero(std::uint32_t r) { return 0x3100001Fu | r << 5; }

struct Shape {
  Test test;
  std::uint8_t reg;  // the tested register
  std::uint8_t rd;   // MOVS destination
};

std::optional<Shape> compare_shape(std::uint32_t c) {
  const auto rn = static_cast<std::uint8_t>((c >> 16) & 0xF), rm = static_cast<std::uint8_t>(c & 0xF);
  if ((c & 0xEFF0F0FF) == 0xE3500000) return Shape{Test::Cmp, rn, 0};
  if ((c & 0xEFF0F0FF) == 0xE3700000) return Shape{Test::Cmn, rn, 0};
  if ((c & 0xEFF0F0FF) == 0xE3300000) return Shape{Test::Teq, rn, 0};
  if ((c & 0xEFF0FFF0) == 0xE1100000 && rm == rn) return Shape{Test::TstReg, rn, 0};
  const auto rd = static_cast<std::uint8_t>((c >> 12) & 0xF);
  if ((c & 0xEFFF0FF0) == 0xE1B00000 && rd <= 14 && rm <= 14) return Shape{Test::Movs, rm, rd};
  if ((c & 0xEFF0F000) == 0xE3100000) return Shape{Test::TstImm, rn, 0};
  return std::nullopt;
}

// The bit a TST #imm tests, when its immediate has exactly one bit set.
std::optional<std::uint32_t> single_bit(std::uint32_t c) {
  const std::uint32_t imm = std::rotr(c & 0xFF, static_cast<int>(2 * ((c >> 8) & 0xF)));
  if (!std::has_single_bit(imm)) return std::nullopt;
  return static_cast<std::uint32_t>(std::countr_zero(imm));
}

}  // namespace

bool FnEmitter::try_emit_fused_cmp_branch(const ir::IrBlock& block, std::uint32_t cmp_pc, std::uint32_t c,
                                          std::uint32_t br_pc, std::uint32_t w) {
  const std::uint32_t cond = w >> 28;
  const bool is_b = ((w >> 24) & 0xF) == 0xA;
  const bool is_ret = (w & 0x0FFFFFFF) == 0x012FFF1E || (w & 0x0FFFFFFF) == 0x01A0F00E;
  if (is_b ? cond > 11 || !((0xF33 >> cond) & 1) : !is_ret || cond > 9 || !((0x303 >> cond) & 1)) return false;
  bool fallthrough = false;
  for (const auto& e : block.edges) fallthrough |= e.kind == ir::EdgeKind::fallthrough;
  if (!fallthrough || (c >> 28) != 14) return false;
  const auto shape = compare_shape(c);
  if (!shape || shape->reg == 15) return false;
  const bool cmp = shape->test == Test::Cmp, cmn = shape->test == Test::Cmn;
  if (!cmp && (cond == kHi || cond == kLs)) return false;
  const std::uint32_t bc = cond == kHi ? kNe : cond == kLs ? kEq : cond;
  const bool zero_test = bc == kEq || bc == kNe;
  const bool first_five = shape->test != Test::TstImm;
  const std::uint32_t after = br_pc + 4;
  // Both sides are block starts: what their blocks read on entry (the map of
  // flags written and live after an instruction would call every side that
  // starts with a word writing no flags dead, even one that reads them).
  auto dead_at = [&](std::uint32_t a) {
    auto it = block_flags_entry.find(a);
    return it != block_flags_entry.end() && it->second == 0;
  };

  // Decide first: a decline emits nothing.
  enum class Form { Direct, ColdFlags, HotFlags, Return, Tail };
  Form form = Form::Direct;
  std::uint32_t bit = 0;
  bool bit_test = false;
  std::uint32_t target = 0;
  if (is_ret) {
    if (!zero_test || !first_five || !dead_at(after) || !flags_dead_at_return) return false;
    form = Form::Return;
  } else {
    target = br_pc + 8 + (static_cast<std::uint32_t>(static_cast<std::int32_t>(w << 8) >> 6));
    if (local_targets.count(target)) {
      const bool j = dead_at(target);
      if (dead_at(after) && j) {
        if (first_five && zero_test) {
        } else if (first_five && primary_mode &&
                   (bc == kMi || bc == kPl || ((bc == kGe || bc == kLt) && (cmp || cmn)))) {
          bit_test = true;
          bit = 31;
        } else if (!first_five && primary_mode && zero_test) {
          const auto k = single_bit(c);
          if (!k) return false;
          bit_test = true;
          bit = *k;
        } else {
          return false;
        }
      } else if ((cmp || cmn) && zero_test && dead_at(after)) {
        form = Form::ColdFlags;
      } else if ((cmp || cmn) && bc == kNe && j) {
        form = Form::HotFlags;
      } else {
        return false;
      }
    } else {
      if (!zero_test || return_as_continue || !dead_at(after) || !cfg.compiled_entries.count(target) ||
          !first_five || (flags_tracked && callee_needs_flags(target)))
        return false;
      form = Form::Tail;
    }
  }

  flags_in_nzcv = nz_in_nzcv = park_pending = false;
  cond_cache.reset();
  const std::uint8_t r = reg_or_load(9, shape->reg, cmp_pc);
  if (shape->test == Test::Movs && shape->rd != shape->reg) emit_store_guest_reg(r, shape->rd);
  emit_sink_park_and_drop_caches(sink());
  ColdBuf& m = main_stream();
  ColdBuf& cold = cold_stream();
  auto zero_branch = [&](LabelId l) {
    m.push({bc == kEq ? ColdKind::CbzLabel : ColdKind::CbnzLabel, 0, pack(r, l.index)});
  };
  switch (form) {
    case Form::Direct: {
      const LabelId l = branch_target_label(target);
      if (bit_test) {
        const bool set = bc == kMi || bc == kLt || bc == kNe;
        m.push({set ? ColdKind::TbnzLabel : ColdKind::TbzLabel, r, pack(bit, l.index)});
      } else {
        zero_branch(l);
      }
      break;
    }
    case Form::ColdFlags: {
      const LabelId l = builder.new_label();
      zero_branch(l);
      x24_flags_used = true;
      block_flags_live = true;
      cold.push({ColdKind::BindLabel, l.index});
      if (bc == kNe) {
        cold.emit_word(cmp ? cmp_w_zero(r) : cmn_w_zero(r));
        cold.emit_word(kMrsX24);
      } else {
        cold.emit_word(cmp ? kMovzW24CmpZero : kMovzW24CmnZero);
      }
      cold.push({ColdKind::BLabel, branch_target_label(target).index});
      break;
    }
    case Form::HotFlags:
      m.push({ColdKind::CbnzLabel, 0, pack(r, branch_target_label(target).index)});
      x24_flags_used = true;
      block_flags_live = true;
      m.emit_word(cmp ? kMovzW24CmpZero : kMovzW24CmnZero);  // the fallthrough saw a zero
      break;
    case Form::Return: {
      const LabelId l = builder.new_label();
      zero_branch(l);
      cold.push({ColdKind::BindLabel, l.index});
      const bool lr_pinned = plan.gpr_pins[14].pinned;
      if (!return_as_continue && !(lr_pinned && ((written_gpr_pins >> 14) & 1))) {
        cold.emit_word(kMovX0Zero);
      } else {
        if (lr_pinned) {
          cold.emit_word(lsl_x0_32(plan.gpr_pins[14].host));
        } else {
          cold.emit_word(kLdrW9Lr);
          cold.emit_word(lsl_x0_32(9));
        }
        if (return_as_continue) cold.emit_word(kOrrX0One);
      }
      exit_label_used[1] = true;
      cold.push({ColdKind::BLabel, exit_labels[1].index});
      break;
    }
    case Form::Tail: {
      const LabelId l = tail_label(target, false);
      zero_branch(l);
      break;
    }
  }
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
  cond_cache.reset();
  emit_goto_or_branch(after);
  return true;
}

}  // namespace arm32_to_a64::emitter

// The classifiers as decision trees on the raw word; each shared group is one
// mask test so the predicates read like their tables.
#include "arm32_to_a64/emitter/context/predicates.hpp"

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"

#include <string>

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::cond;
using insn_bits::field;

std::uint32_t rn_of(std::uint32_t w) { return field(w, 16); }
std::uint32_t rd_of(std::uint32_t w) { return field(w, 12); }
std::uint32_t rs_of(std::uint32_t w) { return field(w, 8); }
std::uint32_t rm_of(std::uint32_t w) { return field(w, 0); }
std::uint32_t klass(std::uint32_t w) { return field(w, 26, 2); }
// Bits 23-24 equal to 2 select opcodes 8 to 11: TST, TEQ, CMP and CMN. The S bit is not looked at,
// so callers sort out the miscellaneous encodings first.
bool is_test_op(std::uint32_t w) { return field(w, 23, 2) == 2; }
bool any_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (v == x) return true;
  return false;
}

// Single and extra transfers: Rt and a written-back base must not be PC.
bool transfer_regs_ok(std::uint32_t w) {
  if (rd_of(w) == 15) return false;
  // Post-indexed forms (bit 24 clear) write the base back even with bit 21 clear, so they also
  // refuse PC. Only the plain offset form may use it, as in ldr r0, [pc, #8].
  return bit(w, 21) ? rn_of(w) != 15 : (bit(w, 24) || rn_of(w) != 15);
}

bool vmov_core_single(std::uint32_t w) { return (w & 0x0FE00F7F) == 0x0E000A10; }
// Setting the direction bit before the compare makes one test cover both ways of the transfer.
bool vmov_two_core_double(std::uint32_t w) { return ((w | 0x100000) & 0x0FF00FD0) == 0x0C500B10; }
// In double forms bit 22 is the top bit of the destination number and bit 5 that of the second
// operand, so clear bits mean d0 to d15. In single forms they are the lowest number bit and carry
// no such limit.
bool d_clear(std::uint32_t w) { return !bit(w, 22); }
bool m_clear(std::uint32_t w) { return !bit(w, 5); }

// VFP data-processing forms handled inline (w & 0x0F000E10 = 0x0E000A00).
bool inline_vfp_dp(std::uint32_t w) {
  if ((w & 0x0F000E10) != 0x0E000A00) return false;
  const std::uint32_t arith = w & 0x0EB00B40;
  const std::uint32_t other = w & 0x0FBF0FD0;
  if (any_of(arith, {0x0E000B00, 0x0E000B40, 0x0E100B00, 0x0E100B40, 0x0E200B00, 0x0E200B40, 0x0E300B00,
                     0x0E300B40, 0x0E800B00}))
    return d_clear(w) && !bit(w, 7) && m_clear(w);
  if (any_of(other, {0x0EB00BC0, 0x0EB10B40, 0x0EB10BC0, 0x0EB40B40, 0x0EB40BC0})) return d_clear(w) && m_clear(w);
  // Conversions mix widths, so only the double side is range-checked: the destination in this row,
  // the source in the next.
  if (any_of(other, {0x0EB70AC0, 0x0EB80B40, 0x0EB80BC0})) return d_clear(w);
  if (any_of(other, {0x0EB70BC0, 0x0EBC0BC0, 0x0EBD0BC0})) return m_clear(w);
  if ((w & 0x0F000F10) == 0x0E000A00 &&
      any_of(other, {0x0EB00A40, 0x0EB00AC0, 0x0EB10A40, 0x0EB10AC0, 0x0EB40A40, 0x0EB40AC0, 0x0EB80A40,
                     0x0EB80AC0, 0x0EBC0AC0, 0x0EBD0AC0}))
    return true;
  // Single-precision arithmetic (a double form with the same opcode was decided by its own row above).
  return any_of(w & 0x0EB00A40, {0x0E000A00, 0x0E000A40, 0x0E100A00, 0x0E100A40, 0x0E200A00,
                                                0x0E200A40, 0x0E300A00, 0x0E300A40, 0x0E800A00});
}

// A register operand whose value stays below 32 (advance_reg_mask).
bool shift_operand_qualifies(std::uint16_t m, std::uint32_t w) {
  const std::uint32_t type = field(w, 5, 2);
  const std::uint32_t amount = field(w, 7, 5);
  // LSR encodes a shift by 32 as amount 0. A shift by 27 leaves five bits, at most 31, so the
  // result is small whatever the register holds.
  if (!bit(w, 4) && type == 1 && (amount == 0 || amount >= 27)) return true;  // LSR #32 or #27-31
  if (rm_of(w) == 15 || !((m >> rm_of(w)) & 1)) return false;
  if (bit(w, 4)) return type == 1 || type == 2;
  // Right shifts cannot raise a value below 32. A left shift could, and a rotation could move low
  // bits to the top, so LSL counts only with amount 0.
  return (type == 0 && amount == 0) || type == 1 || type == 2;
}

}  // namespace

bool is_sysreg_or_hint(std::uint32_t w) {
  return (w & 0x0FB0F000) == 0x0320F000 || (w & 0x0FBF0FFF) == 0x010F0000 || (w & 0x0FB0FFF0) == 0x0120F000;
}
bool is_exclusive_access(std::uint32_t w) { return (w & 0x0F800FF0) == 0x01800F90; }
bool is_movw_movt(std::uint32_t w) { return ((w | 0x400000) & 0x0FF00000) == 0x03400000; }
// MOVW and MOVT fall into this space too, being immediate opcodes 8 and 10 with S clear, so code
// that accepts them has to test for them first.
bool is_misc_space(std::uint32_t w) { return (w & 0x01900000) == 0x01000000; }
bool is_extra_space(std::uint32_t w) { return (w & 0x02000090) == 0x00000090; }
bool is_media(std::uint32_t w) { return klass(w) == 1 && bit(w, 25) && bit(w, 4); }
bool is_preload_or_nop(std::uint32_t w) {
  return (w & 0xFF30F010) == 0xF710F000 || (w & 0xFF30F000) == 0xF510F000 || (w & 0xFF70F010) == 0xF650F000 ||
         (w & 0xFF70F000) == 0xF450F000 || (w & 0x0FFFFFFF) == 0x0320F000;
}

// SETEND BE (E = bit 9).
bool is_setend_be(std::uint32_t w) { return w == 0xF1010200; }

// Tells whether a word can sit in a run of instructions that share condition c. Anything that
// leaves the straight line is refused: branches, BX, BLX, supervisor calls and writes to PC.
bool is_predicable_in_run(std::uint32_t w, std::uint32_t c) {
  if (cond(w) != c) return false;
  if ((w & 0x0F000000) == 0x0F000000 || (w & 0x0E000000) == 0x0A000000 || ((w | 0x20) & 0x0FFFFFF0) == 0x012FFF30)
    return false;
  switch (klass(w)) {
    case 0:
      if (is_sysreg_or_hint(w) || is_exclusive_access(w) || (w & 0x0FB00FF0) == 0x01000090) return false;
      if (is_movw_movt(w)) return rd_of(w) != 15;
      if (!is_extra_space(w)) return rd_of(w) != 15 || is_test_op(w);
      // Multiplies keep a destination in bits 16-19, and long ones a second in bits 12-15, so both
      // fields must differ from PC.
      if (field(w, 5, 2) == 0) return rn_of(w) != 15 && rd_of(w) != 15;
      return transfer_regs_ok(w);
    case 1:
      if (is_media(w)) return is_supported_media_insn(w) && rd_of(w) != 15;
      return transfer_regs_ok(w);
    case 2:
      // PC in the register list would branch, and the S bit selects other register banks or a
      // status restore, so both are refused.
      return !bit(w, 15) && !bit(w, 22);
    default:
      // Takes coprocessors 10 and 11 but not the FPSCR moves. The mask leaves bit 20 open, so
      // reads and writes of FPSCR are both excluded.
      return (w & 0xE00) == 0xA00 && (w & 0x0FEF0BFF) != 0x0EE10A10;
  }
}

bool is_supported_media_insn(std::uint32_t w) {
  if (any_of(w & 0x0FF000D0, {0x07000010, 0x07000050, 0x07400010, 0x07400050})) return true;  // SMLAD family
  if ((w & 0x0F000010) != 0x06000010) return false;
  if (any_of(w & 0x06FF0FF0, {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0})) return true;  // REV, REV16, REVSH
  if ((w & 0x06F00030) == 0x06800010) return true;                                 // PKHBT, PKHTB
  if (field(w, 23) == 0xD && field(w, 4) == 7 && any_of(field(w, 20, 3), {0, 2, 3, 4, 6, 7})) return true;  // extends
  if ((w & 0x06A00030) == 0x06A00010) return true;  // SSAT, USAT
  if ((w & 0x06B00FF0) == 0x06A00F30) return true;  // SSAT16, USAT16
  if ((w & 0x06800010) == 0x06000010) {             // parallel add and subtract
    const std::uint32_t op1 = field(w, 20, 3), op2 = field(w, 5, 3);
    // Operations 5 and 6 are unallocated. In the saturating and halving groups 4 and 7, the byte
    // forms, are accepted; groups 1 and 5 below take only the halfword forms, 0 to 3.
    if (any_of(op1, {2, 3, 6, 7})) return op2 != 5 && op2 != 6;
    if (op1 == 1 || op1 == 5) return op2 < 4;
  }
  return false;
}

bool is_csel_convertible(std::uint32_t w) {
  // The halved condition is 7 for both AL and condition 15, so just the fourteen real conditions,
  // 0 to 13, pass.
  if ((w & 0x0E000000) == 0x0A000000 || (cond(w) >> 1) > 6 || ((w | 0x20) & 0x0FFFFFF0) == 0x012FFF30) return false;
  switch (klass(w)) {
    case 0:
      if (is_sysreg_or_hint(w) || is_exclusive_access(w) || (w & 0x0FF00090) == 0x01200080) return false;
      if (is_extra_space(w)) {
        // Three rows: MUL and MLA, then UMAAL and MLS folded together by setting bit 21, then the
        // long multiplies. Halfword transfers and swaps match none of them and are refused.
        const bool mul = (w & 0x0DC000F0) == 0x00000090 || ((w & 0x0DF000F0) | 0x200000) == 0x00600090 ||
                         (w & 0x0D8000F0) == 0x00800090;
        return mul && rn_of(w) != 15 && rd_of(w) != 15;
      }
      return rd_of(w) != 15 || is_test_op(w);
    case 1:
      return is_media(w) && is_supported_media_insn(w);
    case 2:
      return false;
    default:
      if (vmov_core_single(w)) return rd_of(w) != 15;
      // Must come before the register-move row below, which would otherwise accept a move that can
      // act on a whole short vector.
      if (vfp_move_obeys_vector_length(w)) return false;
      if ((w & 0x0FBF0FD0) == 0x0EB00A40) return true;
      if ((w & 0x0FBF0FD0) == 0x0EB00B40) return d_clear(w) && m_clear(w);
      if (vmov_two_core_double(w)) return rn_of(w) != 15 && rd_of(w) != 15 && m_clear(w);
      return false;
  }
}

// Returns the mask of core registers the word writes. An empty mask is still a yes, as for a
// branch without link; only nullopt means the word cannot be inlined.
std::optional<std::uint16_t> is_inline_insn(std::uint32_t w, std::uint8_t vfp_mode) {
  if ((w & 0x0F000000) == 0x0A000000 && cond(w) < 15) return std::uint16_t{0};
  if (cond(w) != 14) return std::nullopt;
  switch (klass(w)) {
    case 0:
      if (is_sysreg_or_hint(w) || is_exclusive_access(w) || (w & 0x0FF00090) == 0x01200080) return std::nullopt;
      break;
    case 1:
      if (is_media(w) && !is_supported_media_insn(w)) return std::nullopt;
      break;
    case 2:
      return std::nullopt;
    default:
      // These leave the switch before vfp_mode is consulted, so they qualify in any mode. A PC
      // base or a double above d15 is refused.
      if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR, VSTR
        if ((w & 0x1F0000) == 0xF0000 || (bit(w, 22) && bit(w, 8))) return std::nullopt;
        break;
      }
      const bool ok = vfp_mode != 0 &&
                      ((w & 0x0FFF0FFF) == 0x0EF10A10 || (vmov_core_single(w) && rd_of(w) != 15) ||
                       (vmov_two_core_double(w) && m_clear(w) && rd_of(w) != 15 && rn_of(w) != 15) ||
                       (w & 0x0FFF0FF0) == 0x0EB00B40 || inline_vfp_dp(w));
      if (!ok) return std::nullopt;
  }
  const auto rw = program_info::insn_gpr_vfp_rw(w);
  if (rw.unknown) return std::nullopt;
  return rw.gpr_write;
}

// An AL post-indexed immediate load with a positive offset.
std::optional<PostLoad> match_post_indexed_load(std::uint32_t w) {
  if ((w >> 28) != 14) return std::nullopt;
  const std::uint32_t rn = field(w, 16), rt = field(w, 12);
  std::uint32_t off = 0;
  if ((w & 0x0FB00000) == 0x04900000) {
    off = w & 0xFFF;
    if (off < 1 || off > 255) return std::nullopt;
  } else if (field(w, 5, 2) != 0 && (w & 0x0FF00090) == 0x00D00090) {
    // The offset is joined from two nibbles: with 1 in bits 8-11 and 4 in bits 0-3 it is 0x14, or
    // 20.
    off = (field(w, 8) << 4 | field(w, 0)) & 0xFF;
    if (off == 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (rt == 15 || rn == 15 || rn == rt) return std::nullopt;
  return PostLoad{static_cast<std::uint8_t>(rn), static_cast<std::uint8_t>(rt), static_cast<std::uint16_t>(off)};
}

bool is_plain_alu_insn(std::uint32_t w) {
  if ((w >> 26) != 0x38) return false;
  // Registers 13 and 15 differ only in bit 1, which the mask drops, so one compare catches both SP
  // and PC.
  auto not_sp_pc = [](std::uint32_t r) { return (r & 0xD) != 0xD; };
  if (is_movw_movt(w)) return not_sp_pc(rd_of(w));
  const std::uint32_t op = insn_bits::dp_op(w);
  if (is_misc_space(w) || bit(w, 20) || (op >= 5 && op <= 11) || !not_sp_pc(rd_of(w))) return false;
  // MOV (13) and MVN (15) have no first operand, so their Rn field is not checked.
  if ((op | 2) != 15 && !not_sp_pc(rn_of(w))) return false;
  if (bit(w, 25)) return true;
  if ((bit(w, 7) && bit(w, 4)) || !not_sp_pc(rm_of(w))) return false;
  // Bits 5-11 equal to 0x60 encode RRX, which pulls in the carry flag and so is not a plain shift.
  return bit(w, 4) ? not_sp_pc(rs_of(w)) : (w & 0xFE0) != 0x60;
}

bool vfp_move_obeys_vector_length(std::uint32_t w) {
  // Bit 8 is left open, so single and double moves both match. Registers s0 to s7 and d0 to d3
  // form the scalar bank, where a destination ignores the vector length.
  return (w & 0x0FBF0ED0) == 0x0EB00A40 && field(w, 14, 2) != 0;  // Vd >= 4
}

bool is_simple_flagless_op(std::uint32_t w) {
  if (vfp_move_obeys_vector_length(w)) return false;
  if ((w & 0x0FBF0FD0) == 0x0EB00A40) return true;
  if ((w & 0x0FBF0FD0) == 0x0EB00B40) return d_clear(w) && m_clear(w);
  if (vmov_core_single(w)) return true;
  if (any_of(w & 0x0FFF0FF0, {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0})) return true;
  if (any_of(field(w, 20, 8), {0x6A, 0x6B, 0x6E, 0x6F}) && field(w, 4) == 7) return true;
  // MOVW, MOVT and CLZ lie in the miscellaneous space, so they must be accepted before the
  // rejection below.
  if (is_movw_movt(w) || (w & 0x0FFF0FF0) == 0x016F0F10) return true;
  const std::uint32_t op = insn_bits::dp_op(w);
  if (is_misc_space(w) || (w & 0x0C100000) != 0 || (op >= 5 && op <= 11)) return false;
  if (bit(w, 25)) return true;
  if (bit(w, 4)) return false;
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  // Amount 0 here means a shift by 32, which an A64 shifted operand cannot express. RRX is refused
  // next, as is ROR on SUB, RSB and ADD, since A64 add and subtract take no rotated operand.
  if ((type == 1 || type == 2) && amount == 0) return false;
  if (type == 3) return amount != 0 && !(op >= 2 && op <= 4);
  return true;
}

bool reads_carry_in(std::uint32_t w) {
  if (klass(w) != 0 || is_misc_space(w)) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  const bool carry_op = op >= 5 && op <= 7;
  if (bit(w, 25)) return carry_op;
  return !(bit(w, 7) && bit(w, 4)) && (carry_op || (w & 0xFF0) == 0x60);
}

bool writes_guest_flags(std::uint32_t w) {
  if ((w & 0x0FFFFFFF) == 0x0EF1FA10) return true;
  if (liveness::instruction_effects_raw(w).flags_write != 0) return true;
  // Bit 20 is the S bit for data processing and multiplies, but the load bit for halfword and
  // signed transfers, so those are taken out.
  return (w & 0x0C100000) == 0x00100000 && !is_movw_movt(w) && !(is_extra_space(w) && field(w, 5, 2) != 0);
}

// A set bit in m means that register is known to hold a value below 32. Each written register
// loses its bit first and regains it only if the result is proven small; calls and unknown words
// clear the whole mask.
std::uint16_t advance_reg_mask(std::uint16_t m, std::uint32_t w) {
  const auto rw = program_info::insn_gpr_vfp_rw(w);
  const std::uint16_t r = m & ~rw.gpr_write;
  if (cond(w) == 15) return rw.unknown ? 0 : r;
  if (rw.unknown || field(w, 24) == 0xB || field(w, 24) == 0xF || (w & 0x0FFFFFF0) == 0x012FFF30) return 0;
  // A conditional write may not happen, so the old and new values are both possible and the
  // destination cannot be added.
  if (cond(w) != 14) return r;
  const std::uint32_t d = rd_of(w);
  if (d == 15) return r;
  const std::uint16_t with_d = r | static_cast<std::uint16_t>(1u << d);
  auto in_m = [&](std::uint32_t reg) { return reg != 15 && ((m >> reg) & 1); };
  if ((w & 0x0FF00000) == 0x03000000) return (field(w, 16) << 12 | (w & 0xFFF)) < 32 ? with_d : r;  // MOVW
  if ((w & 0x0FF00000) == 0x03400000) return (w & 0xF0FFF) == 0 && in_m(d) ? with_d : r;           // MOVT
  // USAT to n bits yields at most 2^n - 1, so n up to 5 keeps the result at 31 or less.
  if ((w & 0x0FE00030) == 0x06E00010) return field(w, 16, 5) <= 5 ? with_d : r;                    // USAT
  if (klass(w) != 0 || is_misc_space(w) || is_extra_space(w)) return r;
  const std::uint32_t op = insn_bits::dp_op(w);
  bool add = false;
  if (bit(w, 25)) {
    const std::uint32_t imm = insn_bits::dp_imm(w);
    switch (op) {
      // One small operand is enough for AND. EOR and ORR need both, since either operand could
      // supply a high bit; BIC only clears bits, so a small Rn suffices. Sums never qualify: 31 +
      // 1 is already 32.
      case 0: add = imm < 32 || in_m(rn_of(w)); break;
      case 1:
      case 12: add = imm < 32 && in_m(rn_of(w)); break;
      case 13: add = imm < 32; break;
      case 14: add = imm >= 0xFFFFFFE0 || in_m(rn_of(w)); break;
      case 15: add = imm >= 0xFFFFFFE0; break;
    }
  } else {
    const bool q = shift_operand_qualifies(m, w);
    switch (op) {
      case 0: add = q || in_m(rn_of(w)); break;
      case 1:
      case 12: add = q && in_m(rn_of(w)); break;
      case 13: add = q; break;
      case 14: add = in_m(rn_of(w)); break;
    }
  }
  return add ? with_d : r;
}

// The first matching rule decides, so the order matters: byte loads, SP pops and switch blocks are
// settled before the call and resume edges are looked at.
LdrPcMode block_ldr_pc_mode(const ir::IrBlock& block, std::uint32_t w) {
  auto has_kind = [&](ir::EdgeKind k) {
    for (const auto& e : block.edges)
      if (e.kind == k) return true;
    return false;
  };
  if (bit(w, 22)) return {1, 0, false};
  if ((w & 0x0FBFF000) == 0x049DF000 && cond(w) < 15) return {1, 0, false};
  if (has_kind(ir::EdgeKind::switch_case) || rn_of(w) == 13 || rn_of(w) == 15) return {1, 0, false};
  if (has_kind(ir::EdgeKind::indirect_call)) {
    for (const auto& e : block.edges) {
      if (e.kind != ir::EdgeKind::resume) continue;
      if (e.target) return {2, *e.target, false};
      // A first resume edge without a target ends the search, and the next check then gives mode
      // 1.
      break;
    }
  }
  if (has_kind(ir::EdgeKind::resume)) return {1, 0, false};
  return {3, 0, !bit(w, 25)};
}

// Encodes a float as an A64 FMOV immediate, possible only for unbiased exponents -3 to 4 with the
// low 19 fraction bits zero. For 1.0, 0x3F800000, the exponent 0x7F gives 0x30, flipped by 0x40 to
// 0x70. Zero has exponent 0 and is refused.
std::optional<std::uint32_t> fmov_imm8_from_f32(std::uint32_t v) {
  const std::uint32_t exponent = (v >> 23) & 0xFF;
  if (exponent < 0x7C || exponent > 0x83 || (v & 0x7FFFF) != 0) return std::nullopt;
  return (v >> 31) << 7 | (((exponent - 0x7C) << 4) ^ 0x40) | ((v >> 19) & 0xF);
}

// Pairs the value of each register counted more than once with its number, in register order. Both
// spans must cover the range lo to hi; reaching index 15 stops the program.
std::vector<std::pair<std::uint32_t, std::uint8_t>> collect_multi_use_regs(std::size_t lo, std::size_t hi,
                                                                           std::span<const std::uint32_t> counts,
                                                                           std::span<const std::uint32_t> values) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
  for (std::size_t i = lo; i < hi; ++i) {
    if (i >= 15) platform::die("index out of bounds: the len is 15 but the index is " + std::to_string(i));
    if (counts[i] > 1) out.emplace_back(values[i], static_cast<std::uint8_t>(i));
  }
  return out;
}

// A resumable search: index is moved past each hit, so repeated calls walk all matches and then
// return nullopt. The returned pointer refers into fns and lives only as long as that storage.
std::optional<std::pair<std::size_t, const ir::IrFunction*>> next_fn_in_both_sets(
    std::span<const ir::IrFunction> fns, std::size_t& index, const ir::AddressSet& a, const ir::AddressSet& b) {
  if (a.empty()) {
    index = fns.size();
    return std::nullopt;
  }
  while (index < fns.size()) {
    const std::size_t i = index++;
    if (a.count(fns[i].entry) && b.count(fns[i].entry)) return std::pair{i, &fns[i]};
  }
  return std::nullopt;
}

}  // namespace arm32_to_a64::emitter

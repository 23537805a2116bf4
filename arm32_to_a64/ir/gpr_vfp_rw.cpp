// Decision trees of insn_gpr_vfp_rw and the VFP predicates. Rows are tested in
// a fixed order because encoding classes overlap; each row names its class.
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"

#include <tuple>

#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::program_info {

using namespace insn_bits;

namespace {

// Bit i of a VFP mask stands for s(i), so the thirty-two bits also cover d0 to d15, while d16 and
// up have no bit. The core-register mask stops at r14; the pc is not tracked.
constexpr std::uint32_t kAllS = 0xFFFFFFFF;
constexpr std::uint16_t kAllR = 0x7FFF;

constexpr std::uint32_t s_bit(std::uint32_t i) { return i < 32 ? 1u << i : 0; }
// A single-precision number is the four-bit field with its extra bit as the lowest bit: field 3
// with bit 22 set gives 2 * 3 + 1 = s7. Double-precision numbers put the extra bit on top instead,
// which is why dd, dn and dm below ignore it.
constexpr std::uint32_t sd(std::uint32_t w) { return 2 * field(w, 12) + bit(w, 22); }
constexpr std::uint32_t sn(std::uint32_t w) { return 2 * field(w, 16) + bit(w, 7); }
constexpr std::uint32_t sm(std::uint32_t w) { return 2 * field(w, 0) + bit(w, 5); }
// A low double overlaps two singles: d1 gives 3 << 2 = 0xC, that is s2 and s3. The argument must
// be 15 or less, so callers have to deal with the high-bank bit themselves before using dd, dn or
// dm.
constexpr std::uint32_t d_pair(std::uint32_t d) { return 3u << (2 * d); }
constexpr std::uint32_t dd(std::uint32_t w) { return d_pair(field(w, 12)); }
constexpr std::uint32_t dn(std::uint32_t w) { return d_pair(field(w, 16)); }
constexpr std::uint32_t dm(std::uint32_t w) { return d_pair(field(w, 0)); }

// The conservative answer for words that are not modelled: everything may be read and everything
// may be written. The flag separately marks words whose effect goes beyond their own operands.
GprVfpRw all_regs(bool unknown) { return {kAllS, kAllS, kAllR, kAllR, unknown}; }

// The mask leaves out bit 24 and the precision bit 8, so this holds only for words already known
// to be single-precision VFP data processing.
bool is_single_three_operand(std::uint32_t w) {
  switch (w & 0x0EB00A40) {
    case 0x0E000A00: case 0x0E000A40: case 0x0E100A00: case 0x0E100A40:  // VMLA VMLS VNMLS VNMLA
    case 0x0E200A00: case 0x0E200A40: case 0x0E300A00: case 0x0E300A40:  // VMUL VNMUL VADD VSUB
    case 0x0E800A00:                                                     // VDIV
      return true;
  }
  return false;
}

// Reads and writes of the listed double-precision operations (low bank only).
std::pair<std::uint32_t, std::uint32_t> double_op_masks(std::uint32_t w) {
  // Requires vfp_double_op_low_bank(w), since dd, dn and dm drop the high-bank bits. The
  // conversions mix widths, so one side is a pair and the other a single bit.
  switch (w & 0x0FBF0FD0) {
    case 0x0EB00BC0: case 0x0EB10B40: case 0x0EB10BC0: return {dm(w), dd(w)};  // VABS VNEG VSQRT
    case 0x0EB40B40: case 0x0EB40BC0: return {dm(w) | dd(w), 0};                // VCMP VCMPE
    case 0x0EB70AC0: case 0x0EB80B40: case 0x0EB80BC0: return {s_bit(sm(w)), dd(w)};  // to F64
    case 0x0EB70BC0: case 0x0EBC0BC0: case 0x0EBD0BC0: return {dm(w), s_bit(sd(w))};  // from F64
  }
  std::uint32_t read = dn(w) | dm(w);
  // The accumulating forms use the destination as an addend. VMLA.F64 d0, d1, d2 therefore reads
  // 0x3 | 0xC | 0x30 = 0x3F and writes 0x3.
  switch (w & 0x0FB00F50) {
    case 0x0E000B00: case 0x0E000B40: case 0x0E100B00: case 0x0E100B40: read |= dd(w);  // accumulating
  }
  return {read, dd(w)};
}

std::pair<std::uint32_t, std::uint32_t> single_op_masks(std::uint32_t w) {
  switch (w & 0x0EBF0AC0) {
    case 0x0EB00AC0: case 0x0EB10A40: case 0x0EB10AC0:  // VABS VNEG VSQRT
    case 0x0EB80A40: case 0x0EB80AC0: case 0x0EBC0AC0: case 0x0EBD0AC0:  // integer conversions
      return {s_bit(sm(w)), s_bit(sd(w))};
    case 0x0EB40A40: case 0x0EB40AC0: return {s_bit(sd(w)) | s_bit(sm(w)), 0};  // VCMP VCMPE
    case 0x0EB50A40: case 0x0EB50AC0: return {s_bit(sd(w)), 0};                 // with zero
  }
  switch (w & 0x0EB00A40) {
    case 0x0E000A00: case 0x0E000A40: case 0x0E100A00: case 0x0E100A40:
      return {s_bit(sn(w)) | s_bit(sm(w)) | s_bit(sd(w)), s_bit(sd(w))};
  }
  if (is_single_three_operand(w)) return {s_bit(sn(w)) | s_bit(sm(w)), s_bit(sd(w))};
  // Operations not listed above get full masks, so an unmodelled form costs precision but hides no
  // register.
  return {kAllS, kAllS};  // VMOV immediate, VCVTR, fixed-point and half conversions
}

// VLDM, VSTM, VPUSH, VPOP.
GprVfpRw vfp_block_transfer(std::uint32_t w) {
  GprVfpRw r;
  bool push_pop = (w & 0x0FBF0E00) == 0x0D2D0A00 || (w & 0x0FBF0E00) == 0x0CBD0A00;
  std::uint16_t base = push_pop ? reg_mask(13) : rn(w);
  bool dbl = bit(w, 8);
  std::uint32_t set = 0;
  // A list that starts in d16 or above touches no tracked register and keeps the empty set.
  if (!(dbl && bit(w, 22))) {
    std::uint32_t first = 2 * field(w, 12) + (dbl ? 0 : bit(w, 22));
    // The count is in words even for doubles, so it counts S registers directly. VPUSH {d8-d15}
    // has first = 16 and count = 16, giving 0xFFFF << 16 = 0xFFFF0000.
    std::uint32_t count = w & 0xFF;
    // Empty lists and lists that run past s31 are answered with all registers. A count of 32 is
    // caught here too, because shifting a 32-bit value by 32 is undefined.
    if (count == 0 || first + count > 32 || count == 32) set = kAllS;
    else set = ((1u << count) - 1) << first;
  }
  r.gpr_read = base;
  if (bit(w, 21) || push_pop) r.gpr_write = base;
  (bit(w, 20) ? r.vfp_write : r.vfp_read) = set;
  return r;
}

GprVfpRw bit27_space(std::uint32_t w) {
  GprVfpRw r;
  bool load = bit(w, 20);
  // Only the link register write of BL is reported; what the callee does is not part of this
  // answer.
  if ((w & 0x0E000000) == 0x0A000000) {  // B, BL
    if (bit(w, 24)) r.gpr_write = reg_mask(14);
    return r;
  }
  if ((w & 0x0E000000) == 0x08000000) {  // LDM/STM
    // The pc bit is dropped from the list. POP {r4, pc} thus reads r13 and writes r13 and r4.
    std::uint16_t list = w & 0x7FFF;
    r.gpr_read = rn(w) | (load ? 0 : list);
    r.gpr_write = (bit(w, 21) ? rn(w) : 0) | (load ? list : 0);
    return r;
  }
  if ((w & 0x0F000000) == 0x0F000000) return all_regs(true);  // SVC
  // The condition and the core-register field at bit 12 are masked out, so one constant matches
  // the instruction for every register it can name.
  std::uint32_t k = w & 0x0FFF0FFF;
  if (k == 0x0E070F9A || k == 0x0E070FBA || k == 0x0EE10A10) {  // MCR barriers, VMSR
    r.gpr_read = rd(w);
    return r;
  }
  if (k == 0x0E1D0F70 || k == 0x0EF10A10) {  // MRC thread ID, VMRS
    r.gpr_write = rd(w);
    return r;
  }
  if ((w & 0x0FE00FD0) == 0x0C400B10) {  // VMOV two core registers <-> double
    // Bit 5 selects d16 and up, which have no mask bits, so only the core side is reported for
    // them.
    std::uint32_t d = bit(w, 5) ? 0 : dm(w);
    if (load) {
      r.gpr_write = rd(w) | rn(w);
      r.vfp_read = d;
    } else {
      r.gpr_read = rd(w) | rn(w);
      r.vfp_write = d;
    }
    return r;
  }
  if ((w & 0x0FE00FD0) == 0x0C400A10) {  // VMOV two core registers <-> two singles
    (load ? r.gpr_write : r.gpr_read) = rd(w) | rn(w);
    std::tie(r.vfp_read, r.vfp_write) = vfp_insn_rw_masks(w);
    return r;
  }
  if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR, VSTR
    r.gpr_read = rn(w);
    std::tie(r.vfp_read, r.vfp_write) = vfp_insn_rw_masks(w);
    return r;
  }
  // This mask also matches VLDR, VSTR and the VMOVs of two core registers, so their rows have to
  // stay above it.
  if ((w & 0x0E000E00) == 0x0C000A00) return vfp_block_transfer(w);
  if ((w & 0x0FE00F7F) == 0x0E000A10) {  // VMOV core register <-> single
    std::tie(r.vfp_read, r.vfp_write) = vfp_insn_rw_masks(w);
    (load ? r.gpr_write : r.gpr_read) = rd(w);
    return r;
  }
  if ((w & 0x0F000E10) == 0x0E000A00) {  // VFP data processing
    std::tie(r.vfp_read, r.vfp_write) = vfp_insn_rw_masks(w);
    return r;
  }
  return all_regs(false);  // other coprocessor instructions
}

GprVfpRw media(std::uint32_t w) {
  auto rw = [&](std::uint16_t read, std::uint16_t write) {
    GprVfpRw r;
    r.gpr_read = read;
    r.gpr_write = write;
    return r;
  };
  // The names give bit positions, not registers: r12 is the mask of the register named by the
  // field at bit 12. If that field holds 3, it stands for r3.
  std::uint16_t r0 = r_at(w, 0), r8 = r_at(w, 8), r12 = r_at(w, 12), r16 = r_at(w, 16);
  std::uint32_t k = w & 0x0FF000D0;
  if (k == 0x07000010 || k == 0x07000050) return rw(r0 | r8 | r12, r16);  // SMLAD SMLSD SMUAD SMUSD
  // The 64-bit accumulator is spread over both destination registers, so both are read as well as
  // written.
  if (k == 0x07400010 || k == 0x07400050) return rw(r0 | r8 | r12 | r16, r12 | r16);  // SMLALD
  if ((w & 0x0F800070) == 0x06800070) return rw(r0 | r16, r12);  // extends
  if ((w & 0x0FA00070) == 0x07A00050) return rw(r0, r12);        // SBFX UBFX
  // The destination is also read because the bits outside the inserted field survive.
  if ((w & 0x0FE00070) == 0x07C00010) return rw(r0 | r12, r12);  // BFI BFC
  if ((w & 0x0FBF0F30) == 0x06BF0F30) return rw(r0, r12);        // REV REV16 RBIT REVSH
  if ((w & 0x0FA00030) == 0x06A00010 || (w & 0x0FB00FF0) == 0x06A00F30) return rw(r0, r12);  // SSAT USAT
  if ((w & 0x0F800010) == 0x06000010) return rw(r0 | r16, r12);  // parallel add/subtract
  if ((w & 0x0FF00030) == 0x06800010) return rw(r0 | r16, r12);  // PKHBT PKHTB
  // Bit 5, the rounding bit, must be clear here; the rounding forms fall through to the last row
  // and get all core registers.
  if ((w & 0x0FF00030) == 0x07500010 && (field(w, 6, 2) == 0 || field(w, 6, 2) == 3))
    return rw(r0 | r8 | r12, r16);                               // SMMLA SMMLS SMMUL
  if ((w & 0x0FF000F0) == 0x07800010) return rw(r0 | r8 | r12, r16);  // USAD8 USADA8
  return rw(kAllR, kAllR);                                       // SEL and the rest
}

GprVfpRw extra_load_store(std::uint32_t w) {
  GprVfpRw r;
  bool reg_form = !bit(w, 22);
  // With the pc as base there is no tracked base register to read or write back; only an index
  // register can remain.
  if (field(w, 16) == 15) {
    if (reg_form) r.gpr_read = rm(w);
  } else {
    r.gpr_read = rn(w) | (reg_form ? rm(w) : 0);
    // The base stays unchanged only for plain offset addressing, with bit 24 set and bit 21 clear.
    // Post-indexed forms write it back even though bit 21 is clear.
    if (!(bit(w, 24) && !bit(w, 21))) r.gpr_write = rn(w);
  }
  // LDRD is a load although bit 20 is clear, so op2 has to separate it from the stores. LDRD r2,
  // r3, [r1], #8 reads r1 and writes r1, r2 and r3.
  std::uint32_t t = field(w, 12), op2 = field(w, 5, 2);
  if (bit(w, 20)) r.gpr_write |= rd(w);            // LDRH LDRSB LDRSH
  else if (op2 == 1) r.gpr_read |= rd(w);          // STRH
  else if (op2 == 2) r.gpr_write |= reg_pair(t);   // LDRD
  else r.gpr_read |= reg_pair(t);                  // STRD
  return r;
}

GprVfpRw bits00_space(std::uint32_t w) {
  auto rw = [&](std::uint16_t read, std::uint16_t write, bool unknown = false) {
    GprVfpRw r;
    r.gpr_read = read;
    r.gpr_write = write;
    r.unknown = unknown;
    return r;
  };
  std::uint16_t r0 = r_at(w, 0), r8 = r_at(w, 8), r12 = r_at(w, 12), r16 = r_at(w, 16);
  std::uint32_t op = dp_op(w);
  // The compare opcodes with the S bit clear are not compares; that space holds MOVW, MRS, BX,
  // CLZ, the halfword multiplies and others. The rows for them must come before the general
  // data-processing rows.
  bool imm = bit(w, 25), s = bit(w, 20), misc = dp_is_test(op) && !s;
  if ((w & 0x0FFFFFFF) == 0x0320F000) return {};                      // NOP
  // MOVT replaces only the upper half, so the old value counts as read; MOVW replaces the whole
  // register.
  if ((w & 0x0FB00000) == 0x03000000) return rw(bit(w, 22) ? r12 : 0, r12);  // MOVW MOVT
  if ((w & 0x0FFFFFF0) == 0x012FFF10) return rw(r0, 0);               // BX
  if ((w & 0x0FFFFFF0) == 0x012FFF30) return rw(r0, reg_mask(14), true);  // BLX register
  if ((w & 0x0FBF0FFF) == 0x010F0000) return rw(0, r12);              // MRS
  if ((w & 0x0FB0FFF0) == 0x0120F000) return rw(r0, 0);               // MSR register
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return rw(r0, r12);             // CLZ
  if (imm && misc) {
    if ((w & 0x0F20F000) == 0x0320F000) return {};                    // MSR immediate, hints
    return rw(kAllR, kAllR);
  }
  if (imm) return rw(dp_is_move(op) ? 0 : r16, dp_is_test(op) ? 0 : r12);
  // Bits 5 and 6 pick the operand halves and do not change which registers are used, so the mask
  // skips them.
  switch (w & 0x0FF00090) {
    case 0x01000080: return rw(r0 | r8 | r12, r16);                   // SMLAxy
    case 0x01400080: return rw(r0 | r8 | r12 | r16, r12 | r16);       // SMLALxy
    case 0x01600080: return rw(r0 | r8, r16);                         // SMULxy
  }
  switch (w & 0x0FF000F0) {
    case 0x01000050: case 0x01200050: case 0x01400050: case 0x01600050:
      return rw(r0 | r16, r12);                                       // QADD QSUB QDADD QDSUB
  }
  if ((w & 0x0FF000B0) == 0x01200080) return rw(r0 | r8 | r12, r16);  // SMLAWy
  if ((w & 0x0FF000B0) == 0x012000A0) return rw(r0 | r8, r16);        // SMULWy
  // In the register forms, bits 7 and 4 both set mark multiplies, swaps, exclusives and the extra
  // loads and stores. Anything else is ordinary data processing, where bit 4 alone means a shift
  // amount in the register at bit 8.
  bool not_both = !(bit(w, 7) && bit(w, 4));
  if (not_both && misc) return rw(kAllR, kAllR);
  if (not_both)
    return rw(r0 | (dp_is_move(op) ? 0 : r16) | (bit(w, 4) ? r8 : 0), dp_is_test(op) ? 0 : r12);
  if ((w & 0x0FC000F0) == 0x00000090) return rw(r0 | r8 | (bit(w, 21) ? r12 : 0), r16);  // MUL MLA
  if ((w & 0x0FF000F0) == 0x00400090) return rw(r0 | r8 | r12 | r16, r12 | r16);        // UMAAL
  if ((w & 0x0FF000F0) == 0x00600090) return rw(r0 | r8 | r12, r16);                    // MLS
  if ((w & 0x0F8000F0) == 0x00800090)                                                   // long
    return rw(r0 | r8 | (bit(w, 21) ? r12 | r16 : 0), r12 | r16);
  // A zero in bits 5 and 6 belongs to the multiply and swap space, so only nonzero values are
  // extra loads and stores.
  if ((w & 0x60) != 0 && (w & 0x0E000090) == 0x00000090) return extra_load_store(w);
  if ((w & 0x0F800FF0) == 0x01800F90) {  // LDREX/STREX family: as instruction_effects_raw
    liveness::InsnEffects e = liveness::instruction_effects_raw(w);
    return rw(e.gpr_read, e.gpr_write);
  }
  return rw(kAllR, kAllR);  // SWP, SWPB, undefined words
}

}  // namespace

// Conditions other than 15 are not looked at, so the write masks say what may be written. A caller
// that treats a write as ending the old value must check the condition itself, and must also allow
// for the catch-all answers, which name registers the instruction may leave alone.
GprVfpRw insn_gpr_vfp_rw(std::uint32_t w) {
  if (cond(w) == 15) return liveness::is_hint_or_barrier(w) ? GprVfpRw{} : all_regs(true);
  if (bit(w, 27)) return bit27_space(w);
  if (bit(w, 26)) {
    if (bit(w, 25) && bit(w, 4)) return media(w);
    GprVfpRw r;  // single loads and stores
    bool load = bit(w, 20);
    // Bit 25 means a register offset here, the reverse of data processing, where it marks an
    // immediate.
    r.gpr_read = rn(w) | (bit(w, 25) ? rm(w) : 0) | (load ? 0 : rd(w));
    r.gpr_write = load ? rd(w) : 0;
    if (!(bit(w, 24) && !bit(w, 21))) r.gpr_write |= rn(w);
    return r;
  }
  return bits00_space(w);
}

// Returns the read mask first, then the write mask. VLDM, VSTM, VPUSH and VPOP match no row and
// come back as all registers; insn_gpr_vfp_rw gives their exact lists.
std::pair<std::uint32_t, std::uint32_t> vfp_insn_rw_masks(std::uint32_t w) {
  bool load = bit(w, 20);
  if ((w & 0x0FE00F7F) == 0x0E000A10) {  // VMOV core register <-> single
    std::uint32_t s = s_bit(sn(w));
    return load ? std::pair{s, 0u} : std::pair{0u, s};
  }
  if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR, VSTR
    std::uint32_t set;
    if (bit(w, 8)) {
      if (bit(w, 22)) return {0, 0};  // d16 and up
      set = dd(w);
    } else {
      set = s_bit(sd(w));
    }
    return load ? std::pair{0u, set} : std::pair{set, 0u};
  }
  if ((w & 0x0FE00FD0) == 0x0C400B10) {  // VMOV two core registers <-> double
    // A high-bank double yields full masks here, while bit27_space reports no S register for the
    // same word.
    if (bit(w, 5)) return {kAllS, kAllS};
    return load ? std::pair{dm(w), 0u} : std::pair{0u, dm(w)};
  }
  if ((w & 0x0FE00FD0) == 0x0C400A10) {  // VMOV two core registers <-> Sm and Sm+1
    // The pair would need s32, and the shift below would silently name s31 alone.
    if (sm(w) == 31) return {kAllS, kAllS};  // no s32: unpredictable
    std::uint32_t pair = 3u << sm(w);
    return load ? std::pair{pair, 0u} : std::pair{0u, pair};
  }
  if ((w & 0x0FBF0ED0) == 0x0EB00A40) {  // VMOV register
    if (!bit(w, 8)) return {s_bit(sm(w)), s_bit(sd(w))};
    if (!bit(w, 22) && !bit(w, 5)) return {dm(w), dd(w)};
    return {kAllS, kAllS};
  }
  if ((w & 0x0FEF0FFF) == 0x0EE10A10) return {0, 0};  // VMSR, VMRS
  // This has to precede the single-precision row: VCVT.F64.F32 has bit 8 clear, passes that row's
  // mask as well, and would come back as all registers.
  if (vfp_double_op_low_bank(w)) return double_op_masks(w);
  if ((w & 0x0F000F10) == 0x0E000A00) return single_op_masks(w);
  return {kAllS, kAllS};
}

bool vfp_double_op_low_bank(std::uint32_t w) {
  if ((w & 0x0F000E10) != 0x0E000A00 || cond(w) == 15) return false;
  switch (w & 0x0EB00B40) {
    case 0x0E000B00: case 0x0E000B40: case 0x0E100B00: case 0x0E100B40:  // VMLA VMLS VNMLS VNMLA
    case 0x0E200B00: case 0x0E200B40: case 0x0E300B00: case 0x0E300B40:  // VMUL VNMUL VADD VSUB
    case 0x0E800B00:                                                     // VDIV
      // In three-operand forms bits 22, 7 and 5 are the top bits of the three register numbers, so
      // any of them set means d16 or above.
      return !bit(w, 22) && !bit(w, 7) && !bit(w, 5);
  }
  // With two operands bit 7 belongs to the opcode, and only bits 22 and 5 can select the high
  // bank. In a conversion the single-precision side uses its bit as the lowest number bit, so only
  // the double side is tested.
  switch (w & 0x0EBF0BC0) {
    case 0x0EB00BC0: case 0x0EB10B40: case 0x0EB10BC0:  // VABS VNEG VSQRT
    case 0x0EB40B40: case 0x0EB40BC0:                   // VCMP VCMPE
      return !bit(w, 22) && !bit(w, 5);
    case 0x0EB70AC0: case 0x0EB80B40: case 0x0EB80BC0:  // VCVT.F64.F32/U32/S32
      return !bit(w, 22);
    case 0x0EB70BC0: case 0x0EBC0BC0: case 0x0EBD0BC0:  // VCVT.F32/U32/S32.F64
      return !bit(w, 5);
  }
  return false;
}

bool vfp_double_op_supported(std::uint32_t w, std::uint32_t enabled) {
  if ((w & 0x0F000E10) != 0x0E000A00) return false;
  // These sign operations are decided before the enabled mask is looked at, so they do not depend
  // on it.
  switch (w & 0x0EBF0BC0) {
    case 0x0EB00AC0: case 0x0EB10A40: return true;                       // VABS.F32 VNEG.F32
    case 0x0EB00BC0: case 0x0EB10B40: return !bit(w, 22) && !bit(w, 5);  // VABS.F64 VNEG.F64
  }
  if ((enabled & 0xFF) == 0) return false;
  if (cond(w) != 15 && vfp_double_op_low_bank(w)) return true;
  // Doubles that failed the low-bank test stop here; what follows accepts single precision only,
  // as is_single_three_operand requires.
  if ((w & 0x0E000B00) != 0x0E000A00) return false;
  switch (w & 0x0EBF0BC0) {
    case 0x0EB10AC0: case 0x0EB40A40: case 0x0EB40AC0:                      // VSQRT VCMP VCMPE
    case 0x0EB80A40: case 0x0EB80AC0: case 0x0EBC0AC0: case 0x0EBD0AC0:    // conversions
      return true;
  }
  return is_single_three_operand(w);
}

}  // namespace arm32_to_a64::program_info

// ARM32 word classification, rule by rule in a fixed order: the unconditional
// space first, then the four major groups chosen by bits 27-26. The first rule
// that matches decides; fields a rule does not name keep their defaults.
#include "arm32/decode.hpp"

namespace arm32::decode {
namespace {

constexpr std::uint32_t bit(std::uint32_t w, int n) { return (w >> n) & 1; }
constexpr std::uint32_t bits(std::uint32_t w, int hi, int lo) {
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
constexpr std::uint8_t field_rn(std::uint32_t w) { return bits(w, 19, 16); }
constexpr std::uint8_t field_rd(std::uint32_t w) { return bits(w, 15, 12); }
constexpr std::uint8_t field_rs(std::uint32_t w) { return bits(w, 11, 8); }
constexpr std::uint8_t field_rm(std::uint32_t w) { return bits(w, 3, 0); }

DecodedArm with_kind(DecodedArm d, ArmClass kind) {
  d.kind = kind;
  return d;
}

// A: cond = 15.
DecodedArm unconditional(DecodedArm d) {
  const std::uint32_t w = d.word;
  const std::uint32_t w_no_option = w & ~0xFu;
  if (w == 0xF57FF01F || w_no_option == 0xF57FF040 || w_no_option == 0xF57FF050 ||
      w_no_option == 0xF57FF060)
    return with_kind(d, ArmClass::Hint);  // CLREX, DSB, DMB, ISB
  if ((w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000 ||
      (w & 0xFF70F000) == 0xF450F000 || (w & 0xFF70F010) == 0xF650F000)
    return with_kind(d, ArmClass::LoadStore);  // PLD, PLDW, PLI
  if (bits(w, 31, 25) == 0x7D) {               // BLX immediate
    d.control_transfer = true;
    return with_kind(d, ArmClass::BranchLink);
  }
  if ((w & 0xFFF10020) == 0xF1000000 || (w & 0xFFFFFDFF) == 0xF1010000)
    return with_kind(d, ArmClass::System);  // CPS, SETEND
  return d;
}

// B: bits 27-26 = 10.
DecodedArm branch_or_block(DecodedArm d) {
  const std::uint32_t w = d.word;
  if (bit(w, 25)) {
    d.control_transfer = true;
    return with_kind(d, bit(w, 24) ? ArmClass::BranchLink : ArmClass::Branch);
  }
  if ((w & 0xFFFF) == 0) return d;
  d.rn = field_rn(w);
  d.is_load = bit(w, 20);
  d.control_transfer = bit(w, 20) && bit(w, 15);
  return with_kind(d, ArmClass::LoadStoreMultiple);
}

// VFP (coprocessors 10 and 11).
DecodedArm vfp(DecodedArm d) {
  const std::uint32_t w = d.word;
  const bool cp11 = bit(w, 8);
  if (bits(w, 27, 24) == 0xD && !bit(w, 21)) {  // VLDR/VSTR
    d.kind = ArmClass::Vfp;
    if (cp11 && bit(w, 22)) return d;  // D16-D31: nothing else filled
    d.rn = field_rn(w);
    d.is_load = bit(w, 20);
    d.vfp_pc_load = d.rn == 15 && d.is_load;
    d.vfp_pc_double = d.vfp_pc_load && cp11;
    return d;
  }
  if (bits(w, 27, 25) == 0x6) return with_kind(d, ArmClass::Vfp);  // VLDM/VSTM, 64-bit VMOV
  const bool rt_not_pc = field_rd(w) != 15;
  if ((w & 0x0FFFFBFF) == 0x0EF1FA10) {  // VMRS APSR_nzcv, FPSCR
    d.sets_flags = true;
    return with_kind(d, ArmClass::Vfp);
  }
  if (((w & 0x0FE00B7F) == 0x0E000A10 && rt_not_pc) ||  // VMOV core <-> S
      ((w & 0x0FC00FFF) == 0x0E000B10 && rt_not_pc) ||  // VMOV core <-> half of D
      ((w & 0x0FEF0BFF) == 0x0EE10A10 && rt_not_pc) ||  // VMSR/VMRS FPSCR
      (w & 0x0F000A10) == 0x0E000A00)                   // VFP data processing
    return with_kind(d, ArmClass::Vfp);
  return d;
}

// C: bits 27-26 = 11.
DecodedArm coprocessor_space(DecodedArm d) {
  const std::uint32_t w = d.word;
  if (bits(w, 27, 24) == 0xF) {
    d.value = w & 0x00FFFFFF;
    d.control_transfer = true;
    return with_kind(d, ArmClass::Svc);
  }
  const std::uint32_t cp15 = w & 0x0FFF0FFF;
  if (field_rd(w) != 15 && (cp15 == 0x0E070F9A ||  // MCR p15, 0, Rt, c7, c10, 4
                            cp15 == 0x0E070FBA ||  // MCR p15, 0, Rt, c7, c10, 5
                            cp15 == 0x0E1D0F70))   // MRC p15, 0, Rt, c13, c0, 3
    return with_kind(d, ArmClass::Coprocessor);
  if (bits(w, 11, 9) == 0x5) return vfp(d);
  if (bits(w, 27, 24) == 0xE) return with_kind(d, ArmClass::Coprocessor);
  const std::uint32_t op = bits(w, 24, 21);
  if (op == 0x0) return d;
  if (op == 0x2) return with_kind(d, ArmClass::Coprocessor);  // MCRR, MRRC
  return with_kind(d, bit(w, 22) ? ArmClass::ParallelArith : ArmClass::Coprocessor);
}

// D5: signed multiplies and USAD8/USADA8.
ArmClass signed_multiply(std::uint32_t w) {
  if (bits(w, 19, 16) == 15 || bits(w, 3, 0) == 15) return ArmClass::Unknown;
  switch (w & 0x07F000D0) {
    case 0x07000050: return bits(w, 15, 12) != 15 ? ArmClass::Media : ArmClass::Multiply;
    case 0x07400010: return ArmClass::Multiply;  // SMLALD
    case 0x07400050: return ArmClass::Media;     // SMLSLD
    default: return ArmClass::Multiply;
  }
}

// D9: parallel add-subtract by prefix p and operation o.
ArmClass parallel_add_sub(std::uint32_t w) {
  const std::uint32_t p = bits(w, 22, 20);
  const std::uint32_t o = bits(w, 7, 5);
  if (p == 0 || p == 4 || o == 5 || o == 6) return ArmClass::Unknown;
  if (p == 6 || p == 7) return ArmClass::Media;
  if (p == 2 && (o == 0 || o == 3 || o == 4 || o == 7)) return ArmClass::Media;
  return ArmClass::ParallelArith;
}

// D: bits 27-26 = 01.
DecodedArm single_transfer_or_media(DecodedArm d) {
  const std::uint32_t w = d.word;
  const bool is_load = bit(w, 20);
  if ((w & 0x0F600000) == 0x05000000) {  // LDR/STR word, imm offset, P=1 W=0
    d.rd = field_rd(w);
    d.rn = field_rn(w);
    d.has_imm = true;
    const std::uint32_t imm = w & 0xFFF;
    d.value = bit(w, 23) ? imm : 0u - imm;
    d.is_load = is_load;
    d.control_transfer = is_load && d.rd == 15;
    return with_kind(d, ArmClass::LoadStoreImm);
  }
  const bool media = bit(w, 25) && bit(w, 4);
  if (!media) {
    d.rd = field_rd(w);
    d.rn = field_rn(w);
    d.is_load = is_load;
    d.control_transfer = is_load && d.rd == 15;
    // LDR Rt, [SP], #4 is a one-register pop.
    const bool pop = d.rn == 13 && (w & 0x03F00FFF) == 0x00900004;
    return with_kind(d, pop ? ArmClass::LoadStoreMultiple : ArmClass::LoadStore);
  }
  if ((w & 0x0FF000F0) == 0x07F000F0) {  // UDF; the unconditional one leaves the flow
    d.control_transfer = is_trap(w);
    return with_kind(d, ArmClass::System);
  }
  if ((w & 0x0F800010) == 0x07000010 || (w & 0x0FF000F0) == 0x07800010)
    return with_kind(d, signed_multiply(w));
  if ((w & 0x0FE00070) == 0x07C00010 || (w & 0x0FA00070) == 0x07A00050)  // BFC/BFI, SBFX/UBFX
    return with_kind(d, field_rd(w) != 15 ? ArmClass::Media : ArmClass::Unknown);
  if (field_rd(w) == 15 || field_rm(w) == 15) return d;
  if ((w & 0x0F800010) == 0x06800010) return with_kind(d, ArmClass::Media);
  if ((w & 0x0F800010) == 0x06000010) return with_kind(d, parallel_add_sub(w));
  return d;
}

// E8: multiplies; m = bits 24-20 below 11000.
ArmClass multiply(std::uint32_t w, std::uint32_t m) {
  if (field_rs(w) == 15 || field_rm(w) == 15 || field_rn(w) == 15) return ArmClass::Unknown;
  const std::uint32_t lo = field_rd(w), hi = field_rn(w);
  bool ok = false;
  if (m == 0 || m == 1) ok = lo == 0;                              // MUL
  else if (m == 2 || m == 3 || m == 6) ok = lo != 15;              // MLA, MLS
  else if (m == 4 || (m >> 3) == 1) ok = lo != hi && lo != 15;     // UMAAL, long multiplies
  return ok ? ArmClass::Multiply : ArmClass::Unknown;
}

// E5: the miscellaneous space (compare opcodes with S = 0, register forms).
ArmClass miscellaneous(std::uint32_t w) {
  if ((w & 0x0DEF0FF0) == 0x016F0F10 && field_rd(w) != 15 && field_rm(w) != 15)
    return ArmClass::Media;  // CLZ
  if ((w & 0x0D800FF0) == 0x01000050 && field_rd(w) != 15 && field_rn(w) != 15 &&
      field_rm(w) != 15)
    return ArmClass::Media;  // QADD, QSUB, QDADD, QDSUB
  if ((w & 0x0D800090) == 0x01000080) return ArmClass::Multiply;  // halfword multiplies
  if ((w & 0x0DA0FFF0) == 0x0120F000 || (w & 0x0DAF0FFF) == 0x010F0000)
    return ArmClass::System;  // MSR register, MRS
  return ArmClass::Unknown;
}

// MSR (register or immediate form) writing the flags field: it sets NZCV.
bool msr_writes_flags(std::uint32_t w) {
  return ((w & 0x0FB000F0) == 0x01200000 || (w & 0x0FB00000) == 0x03200000) && bit(w, 19);
}

// E: bits 27-26 = 00.
DecodedArm data_processing(DecodedArm d) {
  const std::uint32_t w = d.word;
  const bool imm = bit(w, 25);
  const bool s = bit(w, 20);
  const std::uint32_t op = bits(w, 24, 21);
  const std::uint8_t rd = field_rd(w);

  // E1: SUB, ADD, MOV, CMP (S = 1) with an immediate or an unshifted register.
  AluOp alu = op == 0x2 ? AluOp::Sub : op == 0x4 ? AluOp::Add : op == 0xD ? AluOp::Mov
              : (op == 0xA && s) ? AluOp::Cmp : AluOp::None;
  if (alu != AluOp::None && (imm || bits(w, 11, 4) == 0)) {
    d.alu_op = alu;
    d.rd = rd;
    d.rn = field_rn(w);
    if (imm) {
      d.value = rotated_imm(w);
      d.has_imm = true;
    } else {
      d.rm = field_rm(w);
    }
    d.sets_flags = s;
    d.control_transfer = rd == 15 && alu != AluOp::Cmp;
    return with_kind(d, ArmClass::SimpleAlu);
  }
  if (((w & 0x0FFFFFF0) | 0x20) == 0x012FFF30) {  // BX Rm, BLX Rm
    d.control_transfer = true;
    return with_kind(d, ArmClass::BranchExchange);
  }
  const bool is_compare = op >= 0x8 && op <= 0xB;
  auto plain = [&]() {  // E3, E6, E11
    d.rd = rd;
    d.sets_flags = s;
    d.control_transfer = rd == 15;
    return with_kind(d, ArmClass::DataProcessing);
  };
  auto compare = [&]() {  // E4, E12
    if (rd != 0) return d;
    d.sets_flags = true;
    return with_kind(d, ArmClass::DataProcessing);
  };

  if (!imm) {
    if (!(bit(w, 7) && bit(w, 4))) {
      if (!is_compare) {
        if (op == 0xD && field_rn(w) != 0) return d;  // shifted MOV with an Rn field
        return plain();
      }
      if (s) return compare();
      d = with_kind(d, miscellaneous(w));
      d.sets_flags = d.kind == ArmClass::System && msr_writes_flags(w);
      return d;
    }
    if (bits(w, 6, 5) == 0) {
      const std::uint32_t m = bits(w, 24, 20);
      if (bits(w, 24, 23) == 0x2 && bits(w, 21, 20) == 0) {  // SWP, SWPB
        const bool ok = field_rs(w) == 0 && field_rm(w) != 15 && field_rn(w) != 15 && rd != 15;
        return with_kind(d, ok ? ArmClass::Exclusive : ArmClass::Unknown);
      }
      if (m < 0x18) {
        d.kind = multiply(w, m);
        d.sets_flags = d.kind == ArmClass::Multiply && s;  // S is clear for MLS and UMAAL
        return d;
      }
      const bool ok = rd != 15 && field_rn(w) != 15 && (bit(w, 20) || field_rm(w) != 15);
      return with_kind(d, ok ? ArmClass::Exclusive : ArmClass::Unknown);
    }
    // E10: halfword, signed and doubleword transfers.
    const bool p = bit(w, 24), wb = bit(w, 21), l = bit(w, 20);
    if (!p && wb) return d;
    if (!bit(w, 22) && field_rm(w) == 15) return d;
    if (!l && !bit(w, 6) && rd == 15) return d;
    d.control_transfer = l && rd == 15;
    return with_kind(d, ArmClass::LoadStore);
  }
  if (!is_compare) return plain();
  if (s) return compare();
  if ((op == 0x8 || op == 0xA) && rd != 15) return with_kind(d, ArmClass::DataProcessing);  // MOVW, MOVT
  if ((w & 0x0FEFFF00) == 0x0320F000 && (w & 0xFF) < 5) {  // NOP, YIELD, WFE, WFI, SEV
    d.control_transfer = (w & 0xFF) == 2 || (w & 0xFF) == 3;
    return with_kind(d, ArmClass::Hint);
  }
  if ((w & 0x01A00000) == 0x01200000) {  // MSR immediate
    d.sets_flags = msr_writes_flags(w);
    return with_kind(d, ArmClass::System);
  }
  return d;
}

}  // namespace

DecodedArm decode_arm_word(std::uint32_t word) {
  DecodedArm d;
  d.word = word;
  d.cond = static_cast<std::uint8_t>(word >> 28);
  if (d.cond == 15) return unconditional(d);
  switch (bits(word, 27, 26)) {
    case 0x2: return branch_or_block(d);
    case 0x3: return coprocessor_space(d);
    case 0x1: return single_transfer_or_media(d);
    default: return data_processing(d);
  }
}

}  // namespace arm32::decode

// Decision trees of instruction_effects_raw, insn_read_write_mask and
// sp_slot_untouched. Rows are tested in a fixed order because several encoding
// classes overlap; the comments name the class each row catches.
#include "arm32_to_a64/ir/insn_effects.hpp"

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::liveness {

using namespace insn_bits;

namespace {

constexpr std::uint8_t kCondFlags[16] = {
    kFlagZ, kFlagZ,                      // EQ NE
    kFlagC, kFlagC,                      // CS CC
    kFlagN, kFlagN,                      // MI PL
    kFlagV, kFlagV,                      // VS VC
    kFlagZ | kFlagC, kFlagZ | kFlagC,    // HI LS
    kFlagN | kFlagV, kFlagN | kFlagV,    // GE LT
    kFlagZ | kFlagN | kFlagV, kFlagZ | kFlagN | kFlagV,  // GT LE
    0, 0};                               // AL, unconditional space

bool is_media(std::uint32_t w) { return (w & 0x0E000010) == 0x06000010; }
bool is_extra_load_store(std::uint32_t w) {
  return (w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0;
}

// Row 18: classes answered with all registers.
bool is_all_register_misc(std::uint32_t w) {
  switch (w & 0x0FF000F0) {
    case 0x01000050: case 0x01200050: case 0x01400050: case 0x01600050:  // QADD..QDSUB
    case 0x00400090: case 0x00600090:                                    // UMAAL, MLS
      return true;
  }
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return true;  // CLZ
  switch (w & 0x0FF00090) {                         // halfword multiplies
    case 0x01000080: case 0x01200080: case 0x01400080: case 0x01600080:
      return true;
  }
  return (w & 0x0E000090) == 0x00000090;  // extra loads/stores, SWP
}

void data_processing(std::uint32_t w, InsnEffects& e) {
  std::uint32_t op = dp_op(w);
  bool imm = bit(w, 25), s = bit(w, 20);
  if (!dp_is_move(op)) e.gpr_read |= rn(w);
  if (!imm) {
    e.gpr_read |= rm(w);
    if (bit(w, 4)) e.gpr_read |= rs(w);
  }
  if (!dp_is_test(op)) e.gpr_write = rd(w);
  if (op >= 5 && op <= 7) {  // ADC SBC RSC
    e.flags_read |= kFlagC;
    if (s) e.flags_write = e.aux = kFlagsAll;
    return;
  }
  if (!imm && (w & 0xFF0) == 0x060) e.flags_read |= kFlagC;  // RRX
  if (!s) return;
  if (!dp_is_logical(op)) {
    e.flags_write = e.aux = kFlagsAll;
    return;
  }
  constexpr std::uint8_t nz = kFlagN | kFlagZ, nzc = nz | kFlagC;
  if (imm) {
    e.flags_write = e.aux = field(w, 8) == 0 ? nz : nzc;
  } else if (bit(w, 4)) {  // shift by register: a zero amount keeps C
    e.flags_write = nzc;
    e.aux = nz;
  } else {
    e.flags_write = e.aux = (w & 0xFE0) == 0 ? nz : nzc;
  }
}

// Coprocessor space, by the transfer each encoding makes. The VFP transfers, VMRS, VMSR
// and the system-control reads and writes are the coprocessor 10, 11 and 15
// cases of these encodings, so every coprocessor is answered alike.
void coprocessor(std::uint32_t w, InsnEffects& e) {
  bool to_core = bit(w, 20);
  if ((w & 0x0F000000) == 0x0F000000) return;  // SVC
  if ((w & 0x0FE00000) == 0x0C400000) {        // MCRR, MRRC; VMOV of two core registers
    (to_core ? e.gpr_write : e.gpr_read) = rd(w) | rn(w);
  } else if ((w & 0x0E000000) == 0x0C000000) {  // LDC, STC; VLDR VSTR VLDM VSTM VPUSH VPOP
    if ((w & 0x01A00000) == 0) return;          // P, U and W clear: undefined
    e.gpr_read = rn(w);
    if (bit(w, 21)) e.gpr_write = rn(w);
  } else if (bit(w, 4)) {                       // MCR, MRC; VMOV of one core register, VMSR, VMRS
    if (!to_core) e.gpr_read = rd(w);
    else if (field(w, 12) == 15) e.flags_write = e.aux = kFlagsAll;  // into APSR_nzcv
    else e.gpr_write = rd(w);
  }
  // CDP, the VFP data processing among them: no core register.
}

}  // namespace

std::uint8_t cond_flags(std::uint32_t c) { return kCondFlags[c & 15]; }

bool is_hint_or_barrier(std::uint32_t w) {
  if (w == 0xF57FF01F) return true;  // CLREX
  switch (w & 0xFFFFFFF0) {
    case 0xF57FF040: case 0xF57FF050: case 0xF57FF060: return true;  // DSB DMB ISB
  }
  return (w & 0x0FFFFFFF) == 0x0320F000 ||  // NOP
         (w & 0xFF30F000) == 0xF510F000 ||  // PLD/PLDW immediate
         (w & 0xFF30F010) == 0xF710F000 ||  // PLD/PLDW register
         (w & 0xFF70F000) == 0xF450F000 ||  // PLI immediate
         (w & 0xFF70F010) == 0xF650F000;    // PLI register
}

InsnEffects instruction_effects_raw(std::uint32_t w) {
  InsnEffects e;
  std::uint32_t c = cond(w);
  e.flags_read = cond_flags(c);
  e.conditional = c < 14;
  bool load = bit(w, 20);

  if (is_hint_or_barrier(w)) return e;
  if ((w & 0x0FBF0FFF) == 0x010F0000) {  // MRS
    e.gpr_write = rd(w);
    e.flags_read |= kFlagsAll;
    return e;
  }
  if ((w & 0x0FB0FFF0) == 0x0120F000) {  // MSR register
    e.gpr_read = rm(w);
    if (bit(w, 19)) e.flags_write = e.aux = kFlagsAll;
    return e;
  }
  if ((w & 0x0FB0F000) == 0x0320F000) {  // MSR immediate, hints (mask 0)
    if (bit(w, 19)) e.flags_write = e.aux = kFlagsAll;
    return e;
  }
  if ((w & 0x0FB00000) == 0x03000000) {  // MOVW, MOVT
    e.gpr_write = rd(w);
    if (bit(w, 22)) e.gpr_read = rd(w);
    return e;
  }
  if (c != 15 && (w & 0x0E000000) == 0x0A000000) {  // B, BL
    if (bit(w, 24)) e.gpr_write = reg_mask(14);
    return e;
  }
  if ((w & 0x0FFFFFF0) == 0x012FFF10 || (w & 0x0FFFFFF0) == 0x012FFF30) {  // BX, BLX reg
    e.gpr_read = rm(w);
    if (bit(w, 5)) e.gpr_write = reg_mask(14);
    return e;
  }
  if ((w & 0x0E000000) == 0x08000000) {  // LDM/STM
    std::uint16_t list = w & 0x7FFF;
    if (field(w, 16) == 15) {
      (load ? e.gpr_write : e.gpr_read) = list;
    } else {
      e.gpr_read = rn(w) | (load ? 0 : list);
      e.gpr_write = (bit(w, 21) ? rn(w) : 0) | (load ? list : 0);
    }
    if ((w & 0x00508000) == 0x00508000) e.flags_write = kFlagsAll;  // LDM with S and pc: CPSR from SPSR
    return e;
  }
  if (c != 15 && (w & 0x0F800FF0) == 0x01800F90) {  // LDREX/STREX family
    std::uint32_t size = field(w, 21, 2);  // 0 word, 1 doubleword, 2 byte, 3 halfword
    e.gpr_read = rn(w);
    if (load) {
      e.gpr_write = size == 1 ? reg_pair(field(w, 12) & ~1u) : rd(w);
    } else {
      e.gpr_read |= size == 1 ? reg_pair(field(w, 0) & ~1u) : rm(w);
      e.gpr_write = rd(w);
    }
    return e;
  }
  if (is_media(w)) {
    e.gpr_read = e.gpr_write = kAllGprs;
    return e;
  }
  if ((w & 0x0C000000) == 0x04000000) {  // single load/store
    bool reg_offset = bit(w, 25);
    e.gpr_read = rn(w) | (reg_offset ? rm(w) : 0) | (load ? 0 : rd(w));
    e.gpr_write = load ? rd(w) : 0;
    if (!(bit(w, 24) && !bit(w, 21))) e.gpr_write |= rn(w);
    if (reg_offset && (w & 0xFF0) == 0x060) e.flags_read |= kFlagC;
    return e;
  }
  if ((w & 0x0FC000F0) == 0x00000090) {  // MUL, MLA
    e.gpr_read = rm(w) | rs(w) | (bit(w, 21) ? rd(w) : 0);
    e.gpr_write = rn(w);
    if (load) e.flags_write = e.aux = kFlagN | kFlagZ;
    return e;
  }
  if ((w & 0x0F8000F0) == 0x00800090) {  // long multiplies
    e.gpr_read = rm(w) | rs(w) | (bit(w, 21) ? rd(w) | rn(w) : 0);
    e.gpr_write = rd(w) | rn(w);
    if (load) e.flags_write = e.aux = kFlagN | kFlagZ;
    return e;
  }
  if ((w & 0x0C000000) == 0x0C000000) {
    coprocessor(w, e);
    return e;
  }
  if (is_all_register_misc(w)) {
    e.gpr_read = e.gpr_write = kAllGprs;
    return e;
  }
  if ((w & 0x0C000000) != 0) {  // only cond-15 branch-space words (BLX immediate)
    e.unknown = true;
    e.gpr_read = e.gpr_write = kAllGprs;
    e.flags_read = e.flags_write = e.aux = kFlagsAll;
    return e;
  }
  data_processing(w, e);
  return e;
}

namespace {

// The write set of insn_read_write_mask where instruction_effects_raw answers
// all registers; returns false when the word's destination field is pc, which
// leaves only the flag bits.
bool refined_writes(std::uint32_t w, std::uint16_t raw_write, std::uint16_t& out) {
  auto fld = [&](unsigned lo, std::uint16_t extra) {
    if (field(w, lo) == 15) return false;
    out = r_at(w, lo) | extra;
    return true;
  };
  if (is_media(w)) {
    std::uint32_t k = w & 0x07F000D0;
    if (k == 0x07000010 || k == 0x07000050) return fld(16, 0);            // SMLAD family
    if (k == 0x07400010 || k == 0x07400050) {                             // SMLALD family
      out = r_at(w, 12) | r_at(w, 16);
      return true;
    }
    if ((w & 0x07000000) == 0x06000000) return fld(12, 0);
    out = kAllGprs;
    return true;
  }
  if (raw_write != kAllGprs) {
    out = raw_write;
    return true;
  }
  std::uint16_t wb = (bit(w, 24) && !bit(w, 21)) ? 0 : rn(w);
  if (is_extra_load_store(w)) {
    if (bit(w, 20)) out = rd(w) | wb;                                       // LDRH LDRSB LDRSH
    else if (field(w, 5, 2) == 2) out = reg_pair(field(w, 12)) | wb;        // LDRD
    else out = wb;                                                          // STRH STRD
    return true;
  }
  if ((w & 0x0F0000F0) == 0x00000090) {  // multiplies
    out = rn(w);
    if ((w & 0x00F00090) == 0x00400090 || bit(w, 23)) out |= rd(w);
    return true;
  }
  if ((w & 0x0F900090) == 0x01000080) {  // halfword multiplies
    out = rn(w);
    if ((w & 0x00600000) == 0x00400000) out |= rd(w);  // SMLALxy
    return true;
  }
  if ((w & 0x0FB00FF0) == 0x01000090 || (w & 0x0FFF0FF0) == 0x016F0F10) return fld(12, 0);  // SWP, CLZ
  out = kAllGprs;
  return true;
}

bool irregular_sp_exempt(std::uint32_t w) {
  std::uint32_t k = w & 0x0FFFF000;
  if (k == 0x028DD000 || k == 0x024DD000) return true;  // ADD/SUB sp, sp, #imm
  if (field(w, 16) != 13) return false;
  bool load = bit(w, 20);
  if ((w & 0x0E000000) == 0x08000000) return !(load && bit(w, 13));      // LDM/STM
  if ((w & 0x0E000E00) == 0x0C000A00) return (w & 0x0FE00FD0) != 0x0C400B10;  // VFP load/store
  if ((w & 0x0C000000) == 0x04000000 && !is_media(w))                      // single load/store
    return !(load && field(w, 12) == 13);
  if (is_extra_load_store(w)) {
    std::uint32_t t = field(w, 12);
    if (load) return t != 13;
    if (field(w, 5, 2) == 2) return t != 12 && t != 13;  // LDRD
    return true;
  }
  return false;
}

bool lr_write_exempt(std::uint32_t w) {
  if (cond(w) != 15 && (w & 0x0F000000) == 0x0B000000) return true;  // BL
  if ((w & 0xFE000000) == 0xFA000000) return true;                  // BLX immediate
  if ((w & 0x0FFFFFF0) == 0x012FFF30) return true;                  // BLX register
  if ((w & 0x0E1F0000) == 0x081D0000) return true;                  // LDM with base sp
  return (w & 0x0C1FF000) == 0x041DE000 && !is_media(w);            // LDR lr, [sp...]
}

}  // namespace

std::uint32_t insn_read_write_mask(std::uint32_t w) {
  InsnEffects e = instruction_effects_raw(w);
  std::uint32_t m = e.flags_read | (e.aux << 4) | (e.conditional ? kMaskConditional : 0);
  constexpr std::uint16_t sp = 1u << 13, lr = 1u << 14;
  if (!(e.gpr_write & (sp | lr)) && !is_media(w)) return m;
  std::uint16_t wr;
  if (!refined_writes(w, e.gpr_write, wr)) return m;
  if ((wr & sp) && !irregular_sp_exempt(w)) m |= kMaskIrregularSp;
  if ((wr & lr) && !lr_write_exempt(w)) m |= kMaskLrWritten;
  return m;
}

namespace {

// [a, a + n) misses [slot, slot + 4).
bool misses(std::int64_t a, std::int64_t n, std::int64_t slot) { return a >= slot + 4 || slot >= a + n; }

}  // namespace

bool sp_slot_untouched(std::uint32_t w, std::int32_t sp_offset, std::int32_t slot_offset) {
  std::int64_t sp = sp_offset, slot = slot_offset;
  bool up = bit(w, 23), load = bit(w, 20), pre = bit(w, 24);
  std::uint32_t base = field(w, 16);
  if (cond(w) == 15) return false;
  if ((w & 0x0F300E00) == 0x0D000A00 && base == 13) {  // VSTR [sp, #imm]
    std::int64_t off = 4 * std::int64_t(w & 0xFF);
    return misses(up ? sp + off : sp - off, bit(w, 8) ? 8 : 4, slot);
  }
  if ((w & 0x0F300E00) == 0x0D100A00) return true;  // VLDR
  if ((w & 0x0C000000) == 0x0C000000) {
    if ((w & 0x0E000E00) != 0x0C000A00) return false;
    if (load) return true;
    if ((w & 0x0DAF0A00) == 0x0C8D0A00) return misses(sp, 4 * std::int64_t(w & 0xFF), slot);  // VSTMIA sp
    return false;
  }
  if ((w & 0x0E000000) == 0x08000000) {  // LDM/STM
    if (base != 13) return false;
    if (load) return true;
    if (bit(w, 21)) return false;
    std::int64_t size = 4 * popcount16(w);
    std::int64_t a = pre ? (up ? sp + 4 : sp - size) : (up ? sp : sp - size + 4);
    return misses(a, size, slot);
  }
  if ((w & 0x0C000000) == 0x04000000) {
    if (is_media(w)) return false;
    if (load) return base == 13;
    if ((w & 0x030F0000) == 0x010D0000) {  // STR/STRB [sp, #imm]
      std::int64_t off = w & 0xFFF;
      return misses(up ? sp + off : sp - off, bit(w, 22) ? 1 : 4, slot);
    }
    return false;
  }
  if ((w & 0x0FFF0FFF) == 0x01A0000D) return misses(sp, 1, slot);  // MOV Rd, sp
  if ((w & 0x0FEF0000) == 0x024D0000) return misses(sp - std::int64_t(dp_imm(w)), 1, slot);
  if ((w & 0x0FEF0000) == 0x028D0000) return misses(sp + std::int64_t(dp_imm(w)), 1, slot);
  if (dp_is_test(dp_op(w)) && bit(w, 20) && (w & 0x02000090) != 0x90) return true;
  if (!is_extra_load_store(w)) return false;
  bool ldrd = !load && field(w, 5, 2) == 2;
  if (load || ldrd || base != 13) return base == 13;
  if (!pre || !bit(w, 22)) return false;  // STRH/STRD must be immediate pre-indexed
  std::int64_t off = (field(w, 8) << 4) | field(w, 0);
  return misses(up ? sp + off : sp - off, field(w, 5, 2) == 3 ? 8 : 2, slot);
}

}  // namespace arm32_to_a64::liveness

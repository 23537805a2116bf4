// UNPREDICTABLE register use, by instruction class, as a table of tests; an
// unconditional word is unpredictable unless it is one of the few handled.
#include "arm32_to_a64/emitter/context/alu.hpp"

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter::alu {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Decides from the bits of one ARM word whether its register fields break a rule of its
// instruction class, such as pc where it is not allowed or one register for both halves of a
// result. Words with condition field 15 are matched against a list of accepted encodings; the rest
// are split on bits 27-25, and two crowded spaces go to helpers that receive the four register
// fields already extracted. The answer depends on the word alone, and a conditional word that no
// test matches yields false.
constexpr std::uint32_t kPc = 15;

bool unconditional_handled(std::uint32_t w) {
  return (w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000 ||  // PLD
         (w & 0xFF70F000) == 0xF450F000 || (w & 0xFF70F010) == 0xF650F000 ||  // PLI
         w == 0xF57FF01F ||                                                    // CLREX
         (w & 0xFFFFFFF0) == 0xF57FF040 || (w & 0xFFFFFFF0) == 0xF57FF050 ||  // DSB, DMB
         (w & 0xFFFFFFF0) == 0xF57FF060 ||                                     // ISB
         (w & 0x0E000000) == 0x0A000000;                                       // BLX immediate
}

bool media(std::uint32_t w, std::uint32_t rn, std::uint32_t rd, std::uint32_t rs, std::uint32_t rm) {
  switch (field(w, 23, 2)) {
    case 0: return rd == kPc || rn == kPc || rm == kPc;
    case 1: return rm == kPc || rd == kPc;
    case 2:
      // In these multiplies the result sits in bits 16-19 (`rn`) and the accumulator in bits 12-15
      // (`rd`). 15 there selects the form without accumulation, so `rd` is tested only for the
      // long forms, whose two result halves must also differ.
      if (rs == kPc || rn == kPc || rm == kPc) return true;
      return (w & 0x700000) == 0x400000 && (rd == kPc || rd == rn);
    default:
      if (field(w, 20, 3) == 0) return rn == kPc || rs == kPc || rm == kPc;
      // With bit 21 clear this is a bit-field insert, where 15 in `rm` means clear the field (BFC)
      // and is legal; the extracts have bit 21 set and really read `rm`.
      return rd == kPc || (bit(w, 21) && rm == kPc);
  }
}

bool extra_space(std::uint32_t w, std::uint32_t rn, std::uint32_t rd, std::uint32_t rs, std::uint32_t rm) {
  if (field(w, 5, 2) != 0) {  // halfword, signed byte and doubleword transfers
    const bool wb = !bit(w, 24) || bit(w, 21);
    // With bit 20 clear and bit 6 set the word is LDRD or STRD, which uses `rd` and `rd`+1: an odd
    // `rd` is refused, and so is 14, whose partner would be pc.
    bool bad = !bit(w, 20) && bit(w, 6) ? (rd & 1) || rd == 14 : rd == kPc;
    return bad || (rn == kPc && wb) || (!bit(w, 22) && rm == kPc);
  }
  if ((w & 0x0F0000F0) == 0x00000090) {  // multiplies
    const std::uint32_t op = field(w, 21, 3);
    if (op == 2) return rd == kPc || rn == kPc || rs == kPc || rm == kPc || rd == rn;
    if (op < 4) return rn == kPc || rs == kPc || rm == kPc || (op != 0 && rd == kPc);
    return rn == kPc || rs == kPc || rm == kPc || rd == kPc || rd == rn;
  }
  if ((w & 0x0FB00FF0) == 0x01000090) return rn == kPc || rd == kPc || rm == kPc;  // SWP, SWPB
  if ((w & 0x0F800FF0) == 0x01800F90 || (w & 0x0F800F9F) == 0x01800F9F) {       // exclusives
    const bool load = bit(w, 20);
    // A store-exclusive keeps its data register in bits 0-3 and uses bits 12-15 for the status
    // result; a load keeps its data register in bits 12-15.
    const std::uint32_t rt = load ? rd : rm;
    if (rn == kPc || rd == kPc || rt == kPc) return true;
    return field(w, 21, 2) == 1 && ((rt & 1) || rt == 14);
  }
  return false;
}

}  // namespace

bool has_unpredictable_operands(std::uint32_t w) {
  if ((w >> 28) == 15) return !unconditional_handled(w);
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rs = field(w, 8), rm = field(w, 0);
  switch (field(w, 25, 3)) {
    case 1: return false;
    // A pc base is refused only with writeback, that is post-indexed or with bit 21 set:
    // 0xE59F0008 (LDR r0, [pc, #8]) has bit 24 set and bit 21 clear and passes.
    case 2: return (rn == kPc && (!bit(w, 24) || bit(w, 21))) || (bit(w, 22) && rd == kPc);
    case 3:
      if (bit(w, 4)) return media(w, rn, rd, rs, rm);
      if (bit(w, 24) && !bit(w, 21)) return rm == kPc || (bit(w, 22) && rd == kPc);
      return rn == kPc || rm == kPc || (bit(w, 22) && rd == kPc);
    case 4: return (w & 0xFFFF) == 0 || rn == kPc;
    case 0: break;
    default: return false;
  }
  if ((w & 0x02000090) == 0x00000090) return extra_space(w, rn, rd, rs, rm);
  if ((w & 0x0F9000F0) == 0x01000050) return rn == kPc || rd == kPc || rm == kPc;  // QADD family
  if ((w & 0x0F900090) == 0x01000080) {                                             // halfword multiplies
    const std::uint32_t op = field(w, 21, 2);
    if (op == 0 || (op == 1 && !bit(w, 5))) return rs == kPc || rn == kPc || rd == kPc || rm == kPc;
    // The forms left here are the long accumulate (op 2), whose two halves must differ, and those
    // without an accumulator, whose bits 12-15 are not tested.
    return rs == kPc || rn == kPc || rm == kPc || (op == 2 && (rd == kPc || rd == rn));
  }
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return rm == kPc || rd == kPc;  // CLZ
  if ((w & 0x0FBF0FFF) == 0x010F0000) return rd == kPc;               // MRS
  return false;
}

}  // namespace arm32_to_a64::emitter::alu

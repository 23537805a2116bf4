// Range-validating AArch64 encoders. The checks run in a fixed order and the first
// failing one decides the message, so callers and tests can rely on the exact text.
#include "a64_elf/encode.hpp"

#include <bit>

namespace a64_elf::encode {
namespace {

// Base words of the encoded classes (all variable fields zero).
constexpr uint32_t kLdpStp = 0x28000000;
constexpr uint32_t kLdstUimm = 0x39000000;
constexpr uint32_t kMoveWide = 0x12800000;
constexpr uint32_t kLdstSimm9 = 0x38000000;
constexpr uint32_t kAddSubImm = 0x11000000;
constexpr uint32_t kLogicalImm = 0x12000000;
constexpr uint32_t kAddSubShifted = 0x0B000000;
constexpr uint32_t kLogicalShifted = 0x0A000000;

// Field placement helpers, one per A64 field position.
constexpr uint32_t sf_bit(uint32_t sf) { return (sf & 1) << 31; }
// The fields are masked, not checked: a register number of 33 would become 1 without an error, so
// callers must pass values that fit. The two-bit opc has three helpers because its position
// depends on the instruction class.
constexpr uint32_t size_field(uint32_t size) { return (size & 3) << 30; }
constexpr uint32_t opc_30(uint32_t opc) { return (opc & 3) << 30; }
constexpr uint32_t opc_29(uint32_t opc) { return (opc & 3) << 29; }
constexpr uint32_t opc_22(uint32_t opc) { return (opc & 3) << 22; }
constexpr uint32_t v_bit(bool v) { return uint32_t{v} << 26; }
constexpr uint32_t rm_field(uint32_t r) { return (r & 31) << 16; }
constexpr uint32_t rt2_field(uint32_t r) { return (r & 31) << 10; }
constexpr uint32_t rn_field(uint32_t r) { return (r & 31) << 5; }
constexpr uint32_t rd_field(uint32_t r) { return r & 31; }

std::string hex(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The loop body runs at least once, so zero prints as 0x0 and not as a bare prefix.
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

std::string dec(int64_t v) { return std::to_string(v); }

}  // namespace

std::string_view to_string(A64Shift shift) {
  switch (shift) {
    case A64Shift::Lsl: return "Lsl";
    case A64Shift::Lsr: return "Lsr";
    case A64Shift::Asr: return "Asr";
    case A64Shift::Ror: return "Ror";
  }
  return "?";
}

// The offset is in bytes and is stored as a signed 7-bit count of register sizes. For stp x29,
// x30, [sp, #-16]! opc is 2 and mode is 3; the scale is 3, -16 becomes -2, stored as 0x7E, and the
// word is 0xA9BF7BFD.
Word enc_ldp_stp(uint32_t opc, bool v, uint32_t mode, bool load, uint32_t rt, uint32_t rt2,
                 uint32_t rn, int64_t offset) {
  // Log2 of the register size. Integer pairs use opc 0 for 4 bytes and 2 for 8, hence the extra
  // shift; vector pairs use 0, 1 and 2 for 4, 8 and 16 bytes.
  const uint32_t scale = (opc >> (v ? 0 : 1)) + 2;
  if (offset & ((int64_t{1} << scale) - 1)) {
    return platform::fail("ldp/stp offset " + dec(offset) + " unaligned for scale " + dec(scale));
  }
  const int64_t scaled = offset >> scale;
  if (scaled < -64 || scaled > 63) {
    return platform::fail("ldp/stp offset " + dec(offset) + " out of range");
  }
  return kLdpStp | opc_30(opc) | v_bit(v) | (mode & 7) << 23 | uint32_t{load} << 22 |
         (static_cast<uint32_t>(scaled) & 0x7F) << 15 | rt2_field(rt2) | rn_field(rn) | rd_field(rt);
}

Word enc_ldst_uimm(uint32_t size, bool v, uint32_t opc, uint32_t rt, uint32_t rn, int64_t offset) {
  // The size field has only two bits, so 16-byte vector registers are encoded as size 0 with the
  // upper opc bit set; their offsets count in units of 16.
  const uint32_t scale = (v && size == 0 && (opc & 2)) ? 4 : size;
  // A negative offset is refused here as well, with the same message, so the shift below only sees
  // values from zero up.
  if (offset < 0 || (offset & ((int64_t{1} << scale) - 1))) {
    return platform::fail("unsigned load/store offset " + dec(offset) + " unaligned for scale " +
                          dec(scale));
  }
  const int64_t scaled = offset >> scale;
  // The limit applies to the scaled value: 8-byte accesses reach 4095 * 8 = 32760.
  if (scaled > 4095) {
    return platform::fail("unsigned load/store offset " + dec(offset) + " out of range");
  }
  return kLdstUimm | size_field(size) | v_bit(v) | opc_22(opc) | static_cast<uint32_t>(scaled) << 10 |
         rn_field(rn) | rd_field(rt);
}

Word enc_move_wide(uint32_t sf, uint32_t opc, uint32_t rd, uint64_t imm16, uint32_t shift) {
  if (imm16 > 0xFFFF) return platform::fail("move-wide imm16 out of range: " + hex(imm16));
  if (shift % 16 != 0 || shift >= (sf == 1 ? 64u : 32u)) {
    return platform::fail("move-wide shift out of range: " + dec(shift));
  }
  // The field at bit 21 holds shift / 16. As shift is a multiple of 16, shifting it left by 17
  // gives the same bits: 48 becomes 3 at bit 21.
  return kMoveWide | sf_bit(sf) | opc_29(opc) | shift << 17 | static_cast<uint32_t>(imm16) << 5 |
         rd_field(rd);
}

// This offset counts bytes and is not scaled, so no alignment check is needed. The mask keeps the
// low 9 bits of the two's complement value: -1 is stored as 0x1FF.
Word enc_ldst_simm9(uint32_t size, bool v, uint32_t opc, uint32_t mode, uint32_t rt, uint32_t rn,
                    int64_t offset) {
  if (offset < -256 || offset > 255) return platform::fail("ldst simm9 out of range: " + dec(offset));
  return kLdstSimm9 | size_field(size) | v_bit(v) | opc_22(opc) |
         (static_cast<uint32_t>(offset) & 0x1FF) << 12 | (mode & 3) << 10 | rn_field(rn) |
         rd_field(rt);
}

Word enc_add_sub_imm(uint32_t sf, uint32_t op, uint32_t s, uint32_t rd, uint32_t rn, uint64_t imm,
                     bool lsl12) {
  uint32_t imm12;
  uint32_t sh;
  // With lsl12 the caller passes the value before the shift, and it must fit in 12 bits. Without
  // it, a larger value is still accepted if only bits 12 to 23 are set: 0x5000 becomes 5 with sh =
  // 1, while 0x1001 fails.
  if (lsl12 && imm < 4096) {
    imm12 = static_cast<uint32_t>(imm);
    sh = 1;
  } else if (!lsl12 && imm < 4096) {
    imm12 = static_cast<uint32_t>(imm);
    sh = 0;
  } else if (!lsl12 && (imm & ~uint64_t{0xFFF000}) == 0) {
    imm12 = static_cast<uint32_t>(imm >> 12);
    sh = 1;
  } else {
    return platform::fail("add/sub immediate out of range: " + hex(imm));
  }
  return kAddSubImm | sf_bit(sf) | (op & 1) << 30 | (s & 1) << 29 | sh << 22 | imm12 << 10 |
         rn_field(rn) | rd_field(rd);
}

// Finds the fields for a bitmask immediate: a run of ones, rotated within an element that repeats
// across the register. Returns nullopt if the value has no such form, as with all zeros or all
// ones. For 32 bits the upper half of value is ignored.
std::optional<LogicalImm> encode_logical_imm(uint64_t value, bool is64) {
  uint32_t size = is64 ? 64 : 32;
  uint64_t elem = is64 ? value : (value & 0xFFFFFFFF);
  const uint64_t all = is64 ? ~uint64_t{0} : 0xFFFFFFFF;
  if (elem == 0 || elem == all) return std::nullopt;

  // Smallest repeating element, down to two bits.
  while (size > 2) {
    // Halve while both halves agree: 0x00FF00FF00FF00FF shrinks to the 16-bit element 0x00FF and
    // stops there, since its bytes differ.
    const uint32_t half = size / 2;
    const uint64_t mask = (uint64_t{1} << half) - 1;
    if ((elem & mask) != ((elem >> half) & mask)) break;
    elem &= mask;
    size = half;
  }
  const uint64_t elem_mask = size == 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
  const uint32_t ones = static_cast<uint32_t>(std::popcount(elem));
  if (ones == 0 || ones == size) return std::nullopt;

  // The element must be one run of ones, possibly wrapping: a rotation of the pattern.
  const uint64_t pattern = (uint64_t{1} << ones) - 1;
  for (uint32_t r = 0; r < size; ++r) {
    // Rotation by zero is handled apart because elem << 64 would be undefined for a 64-bit
    // element.
    const uint64_t rotated =
        r == 0 ? elem : ((elem >> r) | (elem << (size - r))) & elem_mask;
    if (rotated == pattern) {
      // r rotates the element right to the plain run; immr must undo that, hence size - r, wrapped
      // to 0 when r is 0. The upper bits of imms mark the element size and the lower ones hold the
      // run length minus one: 0x00FF in 16 bits gives 0x20 | 7 = 0x27.
      return LogicalImm{size == 64 ? 1u : 0u, (size - r) & (size - 1),
                        ((ones - 1) | ((0u - 2 * size) & 0x3E))};
    }
  }
  return std::nullopt;
}

Word enc_logical_imm(uint32_t sf, uint32_t opc, uint32_t rd, uint32_t rn, uint64_t value) {
  const auto fields = encode_logical_imm(value, sf == 1);
  if (!fields) {
    return platform::fail("unencodable logical immediate: " + hex(value) + " (sf=" + dec(sf) + ")");
  }
  // The n field is 1 only for a 64-bit element, which the lookup can return only when sf is 1.
  return kLogicalImm | sf_bit(sf == 1 ? 1 : 0) | opc_29(opc) | fields->n << 22 | fields->immr << 16 |
         fields->imms << 10 | rn_field(rn) | rd_field(rd);
}

Word enc_add_sub_shifted(uint32_t sf, uint32_t op, uint32_t s, uint32_t rd, uint32_t rn, uint32_t rm,
                         A64Shift shift, uint32_t amount) {
  // Add and subtract have no rotated operand form, so Ror is refused even with amount 0; the
  // logical encoder below accepts it.
  if (amount > (sf == 1 ? 63u : 31u) || shift == A64Shift::Ror) {
    return platform::fail("invalid add/sub shift " + std::string(to_string(shift)) + " #" +
                          dec(amount));
  }
  return kAddSubShifted | sf_bit(sf) | (op & 1) << 30 | (s & 1) << 29 |
         static_cast<uint32_t>(shift) << 22 | rm_field(rm) | amount << 10 | rn_field(rn) |
         rd_field(rd);
}

Word enc_logical_shifted(uint32_t sf, uint32_t opc, uint32_t n, uint32_t rd, uint32_t rn, uint32_t rm,
                         A64Shift shift, uint32_t amount) {
  if (amount > (sf == 1 ? 63u : 31u)) return platform::fail("logical shift out of range: #" + dec(amount));
  // The numeric value of the shift kind goes straight into the two-bit field. Setting n inverts
  // the second operand, which turns and into bic.
  return kLogicalShifted | sf_bit(sf) | opc_29(opc) | static_cast<uint32_t>(shift) << 22 |
         (n & 1) << 21 | rm_field(rm) | amount << 10 | rn_field(rn) | rd_field(rd);
}

std::optional<uint32_t> parse_sysreg(std::string_view name) {
  // o0:op1:CRn:CRm:op2 of the registers generated code reads and writes.
  struct Entry {
    std::string_view name;
    uint32_t operand;
  };
  // The operand packs the parts into 15 bits, with o0 being the first number minus 2. For nzcv
  // that is 1 << 14 | 3 << 11 | 4 << 7 | 2 << 3 | 0 = 0x5A10.
  static constexpr Entry kSysregs[] = {
      {"nzcv", 0x5A10},  // S3_3_C4_C2_0
      {"fpcr", 0x5A20},  // S3_3_C4_C4_0
      {"fpsr", 0x5A21},  // S3_3_C4_C4_1
  };
  std::string lower(name);
  // Only ASCII letters are folded, so the match ignores case and does not depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Entry& e : kSysregs) {
    if (lower == e.name) return e.operand;
  }
  return std::nullopt;
}

// For callers that treat an encoding failure as fatal: it ends in platform::die with the encoder's
// own message.
uint32_t take(Word word) {
  if (!word.ok()) platform::die(word.error());
  return word.value();
}

}  // namespace a64_elf::encode

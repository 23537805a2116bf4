// Non-generic parts of the instruction forms: the MRS word and the choice of words
// for a 32-bit constant.
#include "arm32_to_a64/emit_ops.hpp"

#include "platform/result.hpp"

namespace arm32_to_a64::emit_ops {

uint32_t mrs_x24_nzcv_word() {
  const auto nzcv = a64_elf::encode::parse_sysreg("nzcv");
  if (!nzcv) platform::die("system register nzcv unknown");
  return 0xD5300018u | *nzcv << 5;
}

Imm32Words mov_w_imm32_words(uint32_t rd, uint32_t value) {
  const uint32_t lo = value & 0xFFFF;
  const uint32_t hi = value >> 16;
  if (value == 0) return {{0x2A1F03E0u | rd}, 1};                      // MOV Wd, WZR
  if (value <= 0xFFFF) return {{0x52800000u | value << 5 | rd}, 1};    // MOVZ Wd, #value
  if (lo == 0) return {{0x52A00000u | hi << 5 | rd}, 1};               // MOVZ Wd, #hi, LSL #16
  if (hi == 0xFFFF) return {{0x12800000u | (lo ^ 0xFFFF) << 5 | rd}, 1};  // MOVN Wd, #~lo
  if (lo == 0xFFFF) return {{0x12A00000u | (hi ^ 0xFFFF) << 5 | rd}, 1};  // MOVN Wd, #~hi, LSL #16
  if (rd < 31 && a64_elf::encode::encode_logical_imm(value, false)) {
    return {{a64_elf::encode::take(a64_elf::encode::enc_logical_imm(0, 1, rd, 31, value))}, 1};  // ORR
  }
  return {{0x52800000u | lo << 5 | rd, 0x72A00000u | hi << 5 | rd}, 2};  // MOVZ + MOVK
}

}  // namespace arm32_to_a64::emit_ops

// Instruction words the memory paths share: register-offset loads and stores by
// size and kind, their unsigned-offset and unscaled forms, and small moves.
#pragma once

#include <cstdint>
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter::memory_words {

constexpr std::uint32_t kMsrNzcvX24 = 0xD51B4218;  // MSR NZCV, X24

// Register-offset loads and stores [Xn, Wm, UXTW] by size and kind.
constexpr std::uint32_t kLdrbUxtw = 0x38604800, kLdrsbUxtw = 0x38E04800;
constexpr std::uint32_t kLdrhUxtw = 0x78604800, kLdrshUxtw = 0x78E04800;
constexpr std::uint32_t kLdrWUxtw = 0xB8604800, kLdrXUxtw = 0xF8604800, kLdrSUxtw = 0xBC604800;
constexpr std::uint32_t kStrbUxtw = 0x38204800, kStrhUxtw = 0x78204800;
constexpr std::uint32_t kStrWUxtw = 0xB8204800, kStrXUxtw = 0xF8204800, kStrSUxtw = 0xBC204800;
constexpr std::uint32_t kLdrXLsl3 = 0xF8607800;  // LDR Xt, [Xn, Xm, LSL #3]

inline std::uint32_t rrr(std::uint32_t base, std::uint32_t t, std::uint32_t n, std::uint32_t m) {
  return base | m << 16 | n << 5 | t;
}
inline std::uint32_t sxtb(std::uint32_t d, std::uint32_t n) { return 0x13001C00u | n << 5 | d; }
inline std::uint32_t sxth(std::uint32_t d, std::uint32_t n) { return 0x13003C00u | n << 5 | d; }
inline std::uint32_t lsr_x32(std::uint32_t d, std::uint32_t n) { return 0xD360FC00u | n << 5 | d; }  // LSR Xd, Xn, #32
inline std::uint32_t ubfx_page(std::uint32_t d, std::uint32_t n) { return 0xD34C4C00u | n << 5 | d; }  // UBFX Xd, Xn, #12, #8

inline std::uint32_t load_word(std::uint32_t size, bool is_signed, bool to_s) {
  if (to_s) return kLdrSUxtw;
  if (size == 1) return is_signed ? kLdrsbUxtw : kLdrbUxtw;
  if (size == 2) return is_signed ? kLdrshUxtw : kLdrhUxtw;
  return kLdrWUxtw;
}
inline std::uint32_t store_word(std::uint32_t size, bool from_s) {
  if (from_s) return kStrSUxtw;
  return size == 1 ? kStrbUxtw : size == 2 ? kStrhUxtw : kStrWUxtw;
}
// The unsigned-offset form of a load or store word (register-offset form with bit 24 set).
template <class S>
void at_offset(S&& s, std::uint32_t reg_form, std::uint32_t t, std::uint32_t n, std::uint32_t off) {
  const std::uint32_t size = reg_form >> 30;
  const std::uint32_t opc = (reg_form >> 22) & 3;
  if (off & ((1u << size) - 1)) platform::die("unsigned load/store offset " + std::to_string(off) + " unaligned for scale " + std::to_string(1u << size));
  if ((off >> size) > 0xFFF) platform::die("unsigned load/store offset " + std::to_string(off) + " out of range");
  emit_ops::emit_word(s, (reg_form & 0xFFC00000u & ~(3u << 22)) | 0x01000000u | opc << 22 | (off >> size) << 10 | n << 5 | t);
}

// The unscaled form (LDUR/STUR family) of a register-offset word, -256 <= off < 256.
template <class S>
void at_unscaled(S&& s, std::uint32_t reg_form, std::uint32_t t, std::uint32_t n, std::int32_t off) {
  if (off < -256 || off > 255) platform::die("ldst simm9 out of range: " + std::to_string(off));
  emit_ops::emit_word(s, (reg_form & 0xFFC00000u) | (static_cast<std::uint32_t>(off) & 0x1FF) << 12 | n << 5 | t);
}
// The scaled form when the offset is a non-negative multiple of the access size, else the unscaled one.
template <class S>
void at_any_offset(S&& s, std::uint32_t reg_form, std::uint32_t t, std::uint32_t n, std::int32_t off) {
  const std::int32_t size = 1 << (reg_form >> 30);
  if (off >= 0 && off % size == 0) return at_offset(s, reg_form, t, n, static_cast<std::uint32_t>(off));
  at_unscaled(s, reg_form, t, n, off);
}

// STUR/STR of T at [xN, #off] by size (the FP forms for S and D); nothing when
// no form reaches the offset.
template <class S>
void emit_stur_by_size(S&& s, std::uint32_t t, std::uint32_t n, std::uint32_t size, std::int32_t off, bool fp) {
  if (static_cast<std::int64_t>(size) + off > 4095) return;
  std::uint32_t form = 0;
  if (fp) {
    form = size == 4 ? kStrSUxtw : size == 8 ? 0xFC204800u : 0;  // STR S / STR D [Xn, Wm, UXTW]
  } else {
    form = size == 1 ? kStrbUxtw : size == 2 ? kStrhUxtw : size == 4 ? kStrWUxtw : size == 8 ? kStrXUxtw : 0;
  }
  if (form == 0) return;
  if (off >= 0 && off % static_cast<std::int32_t>(size) == 0) return at_offset(s, form, t, n, static_cast<std::uint32_t>(off));
  if (off < 256) at_unscaled(s, form, t, n, off);
}

constexpr std::uint8_t kNoReg = 255;

inline std::uint8_t first_cached_in(const GprCache& cache, std::uint8_t host) {
  for (std::uint8_t g = 0; g < 15; ++g)
    if (cache[g] == host) return g;
  return kNoReg;
}


}  // namespace arm32_to_a64::emitter::memory_words

// Cache upkeep: first the exact loads and stores of the guest register file (x21)
// and S registers (x23), which record copies; then coarse rules by instruction
// class, which only ever forget.
#include "arm32_to_a64/code/reg_cache.hpp"

#include <span>

namespace arm32_to_a64 {
namespace {

uint32_t rt_of(uint32_t w) { return w & 31; }
uint32_t rn_of(uint32_t w) { return (w >> 5) & 31; }
uint32_t rt2_of(uint32_t w) { return (w >> 10) & 31; }
uint32_t imm12_of(uint32_t w) { return (w >> 10) & 0xFFF; }
uint32_t imm7_of(uint32_t w) { return (w >> 15) & 0x7F; }
bool bit(uint32_t w, int b) { return (w >> b) & 1; }

// Every entry equal to host becomes "none". Kept out of line: inlined into the
// callers, g++ 12 reports a false out-of-bounds write on the 15-entry array.
[[gnu::noinline]] void forget_host(std::span<uint8_t> cache, uint32_t host) {
  for (uint8_t& e : cache) {
    if (e == host) e = kNoHost;
  }
}

// What a core cache entry records for host register r (x29 and x30 are never copies).
uint8_t rec(uint32_t r) { return r < 29 ? static_cast<uint8_t>(r) : r == 31 ? 31 : kNoHost; }

// Guest-file forms, matched on word AND 0xFFC003E0 (Rt, Rt2 and immediate masked out).
constexpr uint32_t kGuestFormMask = 0xFFC003E0;
constexpr uint32_t kStrWX21 = 0xB90002A0;   // STR Wt, [x21, #off]
constexpr uint32_t kLdrWX21 = 0xB94002A0;   // LDR Wt, [x21, #off]
constexpr uint32_t kStpWX21 = 0x290002A0;   // STP Wt, Wt2, [x21, #off]
constexpr uint32_t kLdpWX21 = 0x294002A0;   // LDP Wt, Wt2, [x21, #off]
constexpr uint32_t kStrWX23 = 0xB90002E0;   // STR Wt, [x23, #off]
constexpr uint32_t kStrSX23 = 0xBD0002E0;   // STR St, [x23, #off]
constexpr uint32_t kLdrSX23 = 0xBD4002E0;   // LDR St, [x23, #off]
constexpr uint32_t kStpSX23 = 0x2D0002E0;   // STP St, St2, [x23, #off]
constexpr uint32_t kLdpSX23 = 0x2D4002E0;   // LDP St, St2, [x23, #off]
constexpr uint32_t kSregBase = 0x4C;        // S0 in the VFP state
constexpr uint32_t kSregEnd = 0xCC;

void set_sreg_slot(VfpCache& vfp, uint32_t off, uint8_t value) {
  if (off >= kSregBase && off < kSregEnd) vfp[(off - kSregBase) / 4] = value;
}

void set_gpr_pair(GprCache& gpr, uint32_t w) {
  const uint32_t n = imm7_of(w);
  if (n <= 14) gpr[n] = rec(rt_of(w));
  if (n <= 13) gpr[n + 1] = rec(rt2_of(w));
}

void set_sreg_pair(VfpCache& vfp, uint32_t w) {
  const int32_t n = static_cast<int32_t>(imm7_of(w)) - 19;
  if (n >= 0 && n <= 31) vfp[n] = static_cast<uint8_t>(rt_of(w));
  if (n >= 0 && n <= 30) vfp[n + 1] = static_cast<uint8_t>(rt2_of(w));
}

bool guest_form(uint32_t w, GprCache& gpr, VfpCache& vfp) {
  const uint32_t off = imm12_of(w) * 4;
  switch (w & kGuestFormMask) {
    case kStrWX21:
      if (off <= 56) gpr[off / 4] = rec(rt_of(w));
      return true;
    case kLdrWX21:
      drop_gpr_cache_host_reg(gpr, rt_of(w));
      if (off <= 56 && rt_of(w) < 29) gpr[off / 4] = static_cast<uint8_t>(rt_of(w));
      return true;
    case kStpWX21:
      set_gpr_pair(gpr, w);
      return true;
    case kLdpWX21:
      drop_gpr_cache_host_reg(gpr, rt_of(w));
      drop_gpr_cache_host_reg(gpr, rt2_of(w));
      set_gpr_pair(gpr, w);
      return true;
    case kStrWX23:
      set_sreg_slot(vfp, off, kNoHost);
      return true;
    case kStrSX23:
      set_sreg_slot(vfp, off, static_cast<uint8_t>(rt_of(w)));
      return true;
    case kLdrSX23:
      drop_vfp_cache_host_reg(vfp, rt_of(w));
      set_sreg_slot(vfp, off, static_cast<uint8_t>(rt_of(w)));
      return true;
    case kStpSX23:
      set_sreg_pair(vfp, w);
      return true;
    case kLdpSX23:
      drop_vfp_cache_host_reg(vfp, rt_of(w));
      drop_vfp_cache_host_reg(vfp, rt2_of(w));
      set_sreg_pair(vfp, w);
      return true;
  }
  return false;
}

// Words that leave every register untouched.
bool no_register_effect(uint32_t w) {
  return w == 0xD503201F                      // NOP
         || (w & 0xFFFFF0FF) == 0xD50330BF    // DMB
         || (w & 0xFFF00000) == 0xD5100000    // MSR to a system register
         || (w & 0x3FE00410) == 0x3A400000    // CCMP, CCMN
         || (w & 0xFF20FC00) == 0x1E202000;   // FCMP, FCMPE
}

// A store through the guest file or the VFP state base may overwrite any slot.
void store_through_base(uint32_t w, GprCache& gpr, VfpCache& vfp) {
  if (rn_of(w) == 21) gpr.fill(kNoHost);
  if (rn_of(w) == 23) vfp.fill(kNoHost);
}

void load_store(uint32_t w, GprCache& gpr, VfpCache& vfp) {
  const bool simd = bit(w, 26);
  if ((w & 0x38000000) == 0x28000000) {  // register pairs
    if (bit(w, 23)) drop_gpr_cache_host_reg(gpr, rn_of(w));
    if (bit(w, 22)) {
      if (simd) {
        drop_vfp_cache_host_reg(vfp, rt_of(w));
        drop_vfp_cache_host_reg(vfp, rt2_of(w));
      } else {
        drop_gpr_cache_host_reg(gpr, rt_of(w));
        drop_gpr_cache_host_reg(gpr, rt2_of(w));
      }
    } else {
      store_through_base(w, gpr, vfp);
    }
    return;
  }
  const bool load = simd ? bit(w, 22) : ((w >> 22) & 3) != 0;
  if (load) {
    if (simd) {
      drop_vfp_cache_host_reg(vfp, rt_of(w));
    } else {
      drop_gpr_cache_host_reg(gpr, rt_of(w));
    }
  } else {
    store_through_base(w, gpr, vfp);
  }
  if ((w & 0x39200400) == 0x38000400) drop_gpr_cache_host_reg(gpr, rn_of(w));  // writeback
}

// Scalar FP and SIMD words that write a general register: the conversions to an
// integer (also fixed-point) and FMOV to a general register, and UMOV/SMOV.
bool fp_simd_writes_general(uint32_t w) {
  const uint32_t opcode = (w >> 16) & 7;
  if ((w & 0x7F20FC00) == 0x1E200000) return opcode <= 1 || opcode == 4 || opcode == 5 || opcode == 6;
  if ((w & 0x7F200000) == 0x1E000000) return opcode <= 1;
  return (w & 0xBFE0FC00) == 0x0E003C00 || (w & 0xBFE0FC00) == 0x0E002C00;
}

void fp_simd(uint32_t w, GprCache& gpr, VfpCache& vfp) {
  if (fp_simd_writes_general(w)) {
    drop_gpr_cache_host_reg(gpr, rt_of(w));
  } else {
    drop_vfp_cache_host_reg(vfp, rt_of(w));
  }
}

}  // namespace

void drop_gpr_cache_host_reg(GprCache& gpr_cache, uint32_t r) {
  if (r != 31) forget_host(gpr_cache, r);
}

void drop_vfp_cache_host_reg(VfpCache& vfp_cache, uint32_t v) { forget_host(vfp_cache, v); }

void track_emitted_word(uint32_t word, GprCache& gpr_cache, VfpCache& vfp_cache) {
  if (guest_form(word, gpr_cache, vfp_cache)) return;
  if (no_register_effect(word)) return;
  if ((word & 0xFE1FFC1F) == 0xD61F0000) {  // BR, BLR, RET
    gpr_cache.fill(kNoHost);
    vfp_cache.fill(kNoHost);
    return;
  }
  if ((word & 0x0A000000) == 0x08000000) {
    load_store(word, gpr_cache, vfp_cache);
    return;
  }
  if (((word >> 25) & 7) == 7) {
    fp_simd(word, gpr_cache, vfp_cache);
    return;
  }
  drop_gpr_cache_host_reg(gpr_cache, rt_of(word));
}

}  // namespace arm32_to_a64

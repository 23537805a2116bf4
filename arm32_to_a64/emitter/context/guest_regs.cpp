// Guest register state: pinned registers live in their host register, the others
// in the guest state block with write-through host copies that the sink tracks.
// The read helpers differ only in which cached copies they may hand out in place.
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Copies that a read helper may return in place (bit h = host register h).
constexpr std::uint32_t kW0 = 1u << 0, kW12 = 1u << 12, kW14 = 1u << 14, kWzr = 1u << 31;
constexpr std::uint32_t kInPlaceRo = kW0 | kW14;
// This marker shares the mask with host register numbers, so read_core has to keep host 30 out of
// its plain bit test.
constexpr std::uint32_t kPinnedHosts = 1u << 30;  // marker: also the pinned hosts

constexpr std::uint32_t kLdrWX21 = 0xB94002A0;  // LDR Wt, [x21, #4n]
constexpr std::uint32_t kStrWX21 = 0xB90002A0;  // STR Wt, [x21, #4n]
// The offset field counts words, which is why users add 19 to n: for n = 3 the field is 22, byte
// 0x58, or 0x4C + 12.
constexpr std::uint32_t kLdrSX23 = 0xBD4002E0;  // LDR St, [x23, #0x4C + 4n]

void bounds(std::uint32_t n, std::uint32_t len) {
  if (n >= len)
    platform::die("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(n));
}

}  // namespace

// Reading r15 gives the instruction's address plus 8 as a constant, as ARM state defines it. An
// unpinned register is loaded from the state block without a look at gpr_cache; read_core deals
// with cached copies before it falls back to this.
void FnEmitter::emit_load_guest_reg(std::uint8_t dst, std::uint8_t n, std::uint32_t pc) {
  auto s = sink();
  if (n == 15) return emit_ops::emit_mov_w_imm32(s, dst, pc + 8);
  bounds(n, 16);
  const auto& pin = plan.gpr_pins[n];
  if (pin.pinned) {
    if (pin.host != dst) emit_ops::emit_mov_w(s, dst, pin.host);
    return;
  }
  s.emit_list_push(kLdrWX21 | std::uint32_t{n} << 10 | dst);
}

// Remembered access addresses based on n are dropped first, since their base value is about to
// change. The bound is 15, not 16, so an attempt to store r15 dies here.
void FnEmitter::emit_store_guest_reg(std::uint8_t src, std::uint8_t n) {
  if (last_read_addr && last_read_addr->base == n) last_read_addr.reset();
  if (last_write_addr && last_write_addr->base == n) {
    last_write_addr.reset();
    last_write_gen_stamped = false;
  }
  bounds(n, 15);
  const auto& pin = plan.gpr_pins[n];
  auto s = sink();
  if (pin.pinned) {
    if (pin.host != src) emit_ops::emit_mov_w(s, pin.host, src);
    return;
  }
  s.emit_list_push(kStrWX21 | std::uint32_t{n} << 10 | src);
}

// Updates the state block slot alone. For a pinned register, or for n above 14, no word is emitted
// and nothing dies, so the pinned host keeps what it holds; remembered addresses based on n are
// dropped in either case.
void FnEmitter::store_guest_reg_raw(std::uint8_t src, std::uint8_t n) {
  if (last_read_addr && last_read_addr->base == n) last_read_addr.reset();
  if (last_write_addr && last_write_addr->base == n) {
    last_write_addr.reset();
    last_write_gen_stamped = false;
  }
  if (n <= 14 && !plan.gpr_pins[n].pinned) sink().emit_list_push(kStrWX21 | std::uint32_t{n} << 10 | src);
}

// Tries the cheapest source first: the pinned host, then a cached copy that in_place permits, then
// a move from a copy elsewhere, and a load when there is no copy. The result may therefore differ
// from temp, and callers must use the returned number.
std::uint8_t FnEmitter::read_core(std::uint8_t temp, std::uint8_t n, std::uint32_t pc, std::uint32_t in_place) {
  if (n == 15) {
    emit_load_guest_reg(temp, 15, pc);
    return temp;
  }
  bounds(n, 16);
  if (plan.gpr_pins[n].pinned) return plan.gpr_pins[n].host;
  const std::uint8_t c = gpr_cache[n];
  if (c == kNoHost) {
    emit_load_guest_reg(temp, n, pc);
    return temp;
  }
  if ((in_place >> c) & 1 && c != 30) return c;
  // The copy may sit in a host register pinned to another guest register that holds the same
  // value; it can be read there but must not be overwritten.
  if ((in_place & kPinnedHosts) && c < 29 && ((pinned_host_mask >> c) & 1)) return c;
  if (c == temp) return temp;
  auto s = sink();
  emit_ops::emit_mov_w(s, temp, c);
  return temp;
}

// With an empty mask an unpinned register always ends up in temp. A pinned one still comes back as
// its own host register, so writing to the result would change guest state.
std::uint8_t FnEmitter::reg_or_load(std::uint8_t temp, std::uint8_t n, std::uint32_t pc) {
  return read_core(temp, n, pc, 0);
}
std::uint8_t FnEmitter::reg_or_load_ro(std::uint8_t temp, std::uint8_t n, std::uint32_t pc) {
  return read_core(temp, n, pc, kInPlaceRo | kPinnedHosts);
}
std::uint8_t FnEmitter::reg_or_load_ro_w12(std::uint8_t temp, std::uint8_t n, std::uint32_t pc) {
  return read_core(temp, n, pc, kInPlaceRo | kW12 | kPinnedHosts);
}
// W0 is left out of the mask, so a copy held there is moved to temp unless temp is W0 itself.
std::uint8_t FnEmitter::reg_or_load_ro_w14(std::uint8_t temp, std::uint8_t n, std::uint32_t pc) {
  return read_core(temp, n, pc, kW14 | kPinnedHosts);
}
// Register 31 is accepted here because the data field of a store reads it as zero, whereas a base
// address field would read it as SP. A cached zero can thus be stored without a move.
std::uint8_t FnEmitter::reg_or_load_store_src(std::uint8_t temp, std::uint8_t n, std::uint32_t pc, bool allow_w0,
                                              bool allow_w12, bool allow_w14) {
  const std::uint32_t set = kWzr | kPinnedHosts | (allow_w0 ? kW0 : 0) | (allow_w12 ? kW12 : 0) |
                            (allow_w14 ? kW14 : 0);
  return read_core(temp, n, pc, set);
}

std::pair<std::uint8_t, std::uint8_t> FnEmitter::reg_or_load_ro2(std::uint8_t temp_a, std::uint8_t a,
                                                                 std::uint8_t temp_b, std::uint8_t b, bool allow_w12,
                                                                 std::uint32_t pc) {
  const std::uint32_t set = kInPlaceRo | kPinnedHosts | (allow_w12 ? kW12 : 0);
  auto cached_in = [&](std::uint8_t n, std::uint8_t t) { return n < 15 && !plan.gpr_pins[n].pinned && gpr_cache[n] == t; };
  // Reading a first could overwrite b's only copy. With temp_a = W9, temp_b = W10 and b cached in
  // W9, reading b first moves it to W10 and frees W9 for a. If the copies are crossed, neither
  // order spares both, and a goes first.
  if (cached_in(b, temp_a) && !cached_in(a, temp_b)) {
    const std::uint8_t hb = read_core(temp_b, b, pc, set);
    return {read_core(temp_a, a, pc, set), hb};
  }
  const std::uint8_t ha = read_core(temp_a, a, pc, set);
  return {ha, read_core(temp_b, b, pc, set)};
}

std::array<std::uint8_t, 3> FnEmitter::reg_or_load_ro3(std::uint8_t temp_a, std::uint8_t a, std::uint8_t temp_b,
                                                       std::uint8_t b, std::uint8_t temp_c, std::uint8_t c,
                                                       bool allow_w12, std::uint32_t pc) {
  const std::uint32_t ab_set = kInPlaceRo | kPinnedHosts;
  const std::uint32_t c_set = ab_set | (allow_w12 ? kW12 : 0);
  auto cached_in = [&](std::uint8_t n, std::uint8_t t) { return n < 15 && !plan.gpr_pins[n].pinned && gpr_cache[n] == t; };
  // c is read early when its copy sits in a temp that a or b may fill, but only if neither of them
  // is cached in temp_c, which that early read could overwrite.
  const bool c_first = (cached_in(c, temp_a) || cached_in(c, temp_b)) && !cached_in(a, temp_c) && !cached_in(b, temp_c);
  std::array<std::uint8_t, 3> out{};
  if (c_first) out[2] = read_core(temp_c, c, pc, c_set);
  if (cached_in(b, temp_a) && !cached_in(a, temp_b)) {
    out[1] = read_core(temp_b, b, pc, ab_set);
    out[0] = read_core(temp_a, a, pc, ab_set);
  } else {
    out[0] = read_core(temp_a, a, pc, ab_set);
    out[1] = read_core(temp_b, b, pc, ab_set);
  }
  if (!c_first) out[2] = read_core(temp_c, c, pc, c_set);
  return out;
}

// Prefers W14 but falls back to W0 when W14 holds the copy of a different guest register, so that
// copy survives the load. A copy of n itself in W14 does not matter, as its value is being
// replaced.
std::uint8_t FnEmitter::load_result_reg(std::uint8_t n) const {
  if (n < 15 && plan.gpr_pins[n].pinned) return plan.gpr_pins[n].host;
  for (std::uint32_t g = 0; g < 15; ++g)
    if (g != n && gpr_cache[g] == 14) return 0;
  return 14;
}

std::uint8_t FnEmitter::vfp_or_load(std::uint8_t temp, std::uint8_t n) {
  bounds(n, 32);
  if (plan.vfp_pins[n].pinned) return plan.vfp_pins[n].host;
  const std::uint8_t c = vfp_cache[n];
  auto s = sink();
  if (c == kNoHost) {
    s.emit_list_push(kLdrSX23 | (19u + n) << 10 | temp);
    return temp;
  }
  if (c == temp) return temp;
  emit_ops::emit_fmov_s(s, temp, c);
  return temp;
}

// Unlike vfp_or_load, this returns a cached copy wherever it lives, so the result must be treated
// as read-only.
std::uint8_t FnEmitter::vfp_or_load_ro(std::uint8_t temp, std::uint8_t n) {
  bounds(n, 32);
  if (plan.vfp_pins[n].pinned) return plan.vfp_pins[n].host;
  if (vfp_cache[n] != kNoHost) return vfp_cache[n];
  sink().emit_list_push(kLdrSX23 | (19u + n) << 10 | temp);
  return temp;
}

// Gets two guest S registers into host registers with S0 and S1 as the temps, and returns where
// they ended up; the order may be swapped, so callers must not assume {0, 1}.
std::pair<std::uint8_t, std::uint8_t> FnEmitter::vfp_load_pair(std::uint8_t a, std::uint8_t b) {
  bounds(a, 32);
  bounds(b, 32);
  const auto& pa = plan.vfp_pins[a];
  const auto& pb = plan.vfp_pins[b];
  if (pa.pinned) return {pa.host, pb.pinned ? pb.host : vfp_or_load(1, b)};
  if (pb.pinned) return {vfp_or_load(0, a), pb.host};
  if (a == b) {
    const std::uint8_t r = vfp_or_load(0, a);
    return {r, r};
  }
  const std::uint8_t d = vfp_cache[a], e = vfp_cache[b];
  auto s = sink();
  auto ldr = [&](std::uint8_t dst, std::uint8_t n) { s.emit_list_push(kLdrSX23 | (19u + n) << 10 | dst); };
  if (d == kNoHost && e == kNoHost) {
    if (b == a + 1) {
      emit_ops::emit_ldp_s(s, 0, 1, emit_ops::kVfpStateReg, emit_ops::kSregOffset + 4 * a);
    } else if (a == b + 1) {
      // The pair is adjacent but reversed, so the load starts at b's slot with swapped
      // destinations: for a = 7 and b = 6, S6 goes to host S1's partner S0 and S7 to S1.
      emit_ops::emit_ldp_s(s, 1, 0, emit_ops::kVfpStateReg, emit_ops::kSregOffset + 4 * b);
    } else {
      ldr(0, a);
      ldr(1, b);
    }
    return {0, 1};
  }
  // b already occupies S0, so a goes to S1 instead of pushing b out. If both are cached in S0, a
  // still gets its own copy in S1.
  if (e == 0) {
    if (d == kNoHost) {
      ldr(1, a);
    } else if (d != 1) {
      emit_ops::emit_fmov_s(s, 1, d);
    }
    return {1, 0};
  }
  std::uint8_t ra = d;
  if (d == kNoHost) {
    ldr(0, a);
    ra = 0;
  } else if (d >= 2 && d <= 4) {
    emit_ops::emit_fmov_s(s, 0, d);
    ra = 0;
  }
  // b takes whichever temp a does not use: with a in S1 and b in S2, b is moved to S0 and the
  // result is {1, 0}.
  const std::uint8_t tb = ra == 1 ? 0 : 1;
  const std::uint8_t ec = vfp_cache[b];  // a's copy may have replaced b's
  std::uint8_t rb = tb;
  if (ec == kNoHost) {
    ldr(tb, b);
  } else if (ec == tb) {
  } else if (ec >= 5 && ec != ra) {
    // A copy in S5 or above is used in place unless a was given the same register; then the branch
    // below makes a separate copy, so the two results always differ.
    rb = ec;
  } else {
    emit_ops::emit_fmov_s(s, tb, ec);
  }
  return {ra, rb};
}

}  // namespace arm32_to_a64::emitter

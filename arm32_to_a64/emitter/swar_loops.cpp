// The scan fast path: limit = min(bytes left in the page, budget, 4096), whole
// words only, (x - 0x01..) & ~x & 0x80.. non-zero exactly when a byte of x is
// zero. One budget unit per byte passed keeps the accounting of the byte loop.
#include "arm32_to_a64/emitter/swar_loops.hpp"

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/emit_ops.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::encode::enc_add_sub_imm;
using a64_elf::encode::enc_logical_imm;
using a64_elf::encode::take;

// Stream-read registers per slot: host pointer of the next byte, negated bytes left in its page.
constexpr std::uint32_t kPointer[2] = {15, 5};
constexpr std::uint32_t kCount[2] = {16, 17};

constexpr std::uint32_t kCondLo = 3, kCondLt = 11;
constexpr std::uint32_t kMovW11Page = 0x5282000B;    // MOVZ W11, #0x1000
constexpr std::uint32_t kCselW11 = 0x1A8B308B;       // CSEL W11, W4, W11, LO
constexpr std::uint32_t kCmpW9W11 = 0x6B0B013F;      // CMP W9, W11
constexpr std::uint32_t kCselW9 = 0x1A8BB129;        // CSEL W9, W9, W11, LT
constexpr std::uint32_t kCmpW9Eight = 0x7100213F;    // CMP W9, #8
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;     // MOV X1, XZR
constexpr std::uint32_t kSubX11 = 0xCB0D012B;        // SUB X11, X9, X13
constexpr std::uint32_t kBicX11 = 0x8A29016B;        // BIC X11, X11, X9
constexpr std::uint32_t kAndX11 = 0x8A0E016B;        // AND X11, X11, X14
constexpr std::uint32_t kAddX1Eight = 0x91002021;    // ADD X1, X1, #8
constexpr std::uint32_t kCmpX1X0 = 0xEB00003F;       // CMP X1, X0
constexpr std::uint32_t kRbitX11 = 0xDAC0016B;       // RBIT X11, X11
constexpr std::uint32_t kClzX11 = 0xDAC0116B;        // CLZ X11, X11
constexpr std::uint32_t kAddX1ByteOff = 0x8B4B0C21;  // ADD X1, X1, X11, LSR #3
constexpr std::uint32_t kSubW4W1 = 0x4B010084;       // SUB W4, W4, W1
constexpr std::uint32_t kAddX1One = 0x91000421;      // ADD X1, X1, #1
constexpr std::uint32_t kCmpW1W1 = 0x6B01003F;       // CMP W1, W1: the flags of CMP #0 on a zero byte
constexpr std::uint32_t kLdrX9Index = 0xF8616809;    // LDR X9, [Xn, X1] (Xn at bit 5)
constexpr std::uint32_t kAddX = 0x8B010000;          // ADD Xd, Xn, X1
constexpr std::uint32_t kAddW = 0x0B010000;          // ADD Wd, Wn, W1
constexpr std::uint32_t kNegW9 = 0x4B0003E9;         // NEG W9, Wm (Wm at bit 16)
constexpr std::uint32_t kMovWzr = 0x2A1F03E0;        // MOV Wd, WZR
constexpr std::uint32_t kStrWzrX21 = 0xB90002BF;     // STR WZR, [X21, #4n] (n at bit 10)
constexpr std::uint32_t kStrWX21 = 0xB90002A0;       // STR Wt, [X21, #4n]
constexpr std::uint32_t kLdurbLast = 0x385FF000;     // LDURB Wt, [Xn, #-1]
constexpr std::uint32_t kLdursbLast = 0x38DFF000;    // LDURSB Wt, [Xn, #-1]

std::uint32_t add_x(std::uint32_t r) { return kAddX | r << 5 | r; }
std::uint32_t add_w(std::uint32_t r) { return kAddW | r << 5 | r; }

void forget(FnEmitter& e) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.cond_cache.reset();
}

}  // namespace

void emit_swar_scan_loop(FnEmitter& e, const SwarReadLoop& plan) {
  const planner::OptReg& base = plan.slot == 0 ? e.plan.stream_base : e.plan.stream_base2;
  if (plan.kind != 1 || plan.slot > 1 || !base.present || base.reg >= 15 || !e.plan.gpr_pins[base.reg].pinned)
    platform::die("byte-scan fast path without a pinned stream pointer");
  const std::uint32_t p = kPointer[plan.slot], c = kCount[plan.slot], b = e.plan.gpr_pins[base.reg].host;
  const auto& r_pin = e.plan.gpr_pins[plan.reg];
  forget(e);
  e.flags_in_nzcv = e.nz_in_nzcv = e.park_pending = false;

  ColdBuf& m = e.main_stream();
  const auto labels = new_labels(e.builder, 4);
  const LabelId head = labels[0], found = labels[1], advance = labels[2], slow = labels[3];
  m.emit_word(kNegW9 | c << 16);
  m.emit_word(kMovW11Page);
  m.emit_word(take(enc_add_sub_imm(0, 1, 1, 31, 4, 0x1000, false)));  // CMP W4, #0x1000
  m.emit_word(kCselW11);
  m.emit_word(kCmpW9W11);
  m.emit_word(kCselW9);
  m.emit_word(kCmpW9Eight);
  m.push({ColdKind::BCondLabel, kCondLt, slow.index});
  m.emit_word(take(enc_logical_imm(0, 0, 0, 9, 0xFFFFFFF8)));              // AND W0, W9, #~7
  m.emit_word(take(enc_logical_imm(1, 1, 13, 31, 0x0101010101010101ull)));  // MOV X13, #0x0101..
  m.emit_word(take(enc_logical_imm(1, 1, 14, 31, 0x8080808080808080ull)));  // MOV X14, #0x8080..
  m.emit_word(kMovX1Zero);

  m.push({ColdKind::BindLabel, head.index});
  m.emit_word(kLdrX9Index | p << 5);
  m.emit_word(kSubX11);
  m.emit_word(kBicX11);
  m.emit_word(kAndX11);
  m.push({ColdKind::CbnzLabel, 1, pack(11, found.index)});
  m.emit_word(kAddX1Eight);
  m.emit_word(kCmpX1X0);
  m.push({ColdKind::BCondLabel, kCondLo, head.index});
  m.push({ColdKind::BLabel, advance.index});

  m.push({ColdKind::BindLabel, found.index});
  m.emit_word(kRbitX11);
  m.emit_word(kClzX11);
  m.emit_word(kAddX1ByteOff);
  m.emit_word(kSubW4W1);
  m.emit_word(kAddX1One);
  m.emit_word(add_w(b));
  if (plan.pointer_reused) {
    m.emit_word(add_x(p));
    m.emit_word(add_w(c));
  }
  m.emit_word(r_pin.pinned ? kMovWzr | r_pin.host : kStrWzrX21 | std::uint32_t{plan.reg} << 10);
  auto live = e.block_flags_entry.find(plan.exit);
  if (live == e.block_flags_entry.end() || live->second != 0) {
    m.emit_word(kCmpW1W1);
    m.emit_word(emit_ops::mrs_x24_nzcv_word());
    e.x24_flags_used = true;
  }
  m.push({ColdKind::BLabel, e.branch_target_label(plan.exit).index});

  m.push({ColdKind::BindLabel, advance.index});
  m.emit_word(add_x(p));
  m.emit_word(add_w(c));
  m.emit_word(add_w(b));
  m.emit_word(kSubW4W1);
  const std::uint32_t rt = r_pin.pinned ? r_pin.host : 9;
  m.emit_word((plan.signed_load ? kLdursbLast : kLdurbLast) | p << 5 | rt);
  if (!r_pin.pinned) m.emit_word(kStrWX21 | std::uint32_t{plan.reg} << 10 | rt);
  if (e.last_read_addr && e.last_read_addr->base == plan.reg) e.last_read_addr.reset();
  if (e.last_write_addr && e.last_write_addr->base == plan.reg) {
    e.last_write_addr.reset();
    e.last_write_gen_stamped = false;
  }
  m.push({ColdKind::BindLabel, slow.index});
  forget(e);
}

}  // namespace arm32_to_a64::emitter

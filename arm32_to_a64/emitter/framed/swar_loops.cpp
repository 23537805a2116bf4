// The fast paths. Scan: limit = min(bytes left in the page, budget, 4096),
// whole words only, (x - 0x01..) & ~x & 0x80.. non-zero exactly when a byte of
// x is zero; one budget unit per byte passed. Compare: the same test OR the
// difference of the two words, limited by the shorter page and the budget
// over the units each byte pair costs (one or two, by the counted blocks).
#include "arm32_to_a64/emitter/framed/swar_loops.hpp"

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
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

constexpr std::uint32_t kCondHs = 2, kCondEq = 0, kCondNe = 1;
constexpr std::uint32_t kCcmnW17Eight = 0x3A48DA20;   // CCMN W17, #8, #0, LE
constexpr std::uint32_t kCcmpW4Sixteen = 0x7A50D880;  // CCMP W4, #16, #0, LE
constexpr std::uint32_t kCcmpW4Eight = 0x7A48D880;    // CCMP W4, #8, #0, LE
constexpr std::uint32_t kLdrX10Index = 0xF861680A;    // LDR X10, [Xn, X1]
constexpr std::uint32_t kEorX11 = 0xCA0A012B;         // EOR X11, X9, X10
constexpr std::uint32_t kSubX12 = 0xCB0D012C;         // SUB X12, X9, X13
constexpr std::uint32_t kBicX12 = 0x8A29018C;         // BIC X12, X12, X9
constexpr std::uint32_t kAndX12 = 0x8A0E018C;         // AND X12, X12, X14
constexpr std::uint32_t kOrrX11 = 0xAA0C016B;         // ORR X11, X11, X12
constexpr std::uint32_t kCmpW16W17 = 0x6B11021F;      // CMP W16, W17
constexpr std::uint32_t kCselW9Shorter = 0x1A91C209;  // CSEL W9, W16, W17, GT
constexpr std::uint32_t kLsrW11Half = 0x53017C8B;     // LSR W11, W4, #1
constexpr std::uint32_t kMovW11W4 = 0x2A0403EB;       // MOV W11, W4
constexpr std::uint32_t kNegW9W9 = 0x4B0903E9;        // NEG W9, W9
constexpr std::uint32_t kMovX1Eight = 0xD2800101;     // MOV X1, #8
constexpr std::uint32_t kLsrX9 = 0x9ACC2529;          // LSR X9, X9, X12
constexpr std::uint32_t kLsrX10 = 0x9ACC254A;         // LSR X10, X10, X12
constexpr std::uint32_t kSubW4Pairs = 0x4B010484;     // SUB W4, W4, W1, LSL #1
constexpr std::uint32_t kSxtb = 0x13001C00;           // SXTB Wd, Wn
constexpr std::uint32_t kCmpW = 0x6B00001F;           // CMP Wn, Wm
constexpr std::uint32_t kMovW = 0x2A0003E0;           // MOV Wd, Wm
constexpr std::uint32_t kSubW4One = 0x51000484;       // SUB W4, W4, #1

std::uint32_t add_x(std::uint32_t r) { return kAddX | r << 5 | r; }
std::uint32_t add_w(std::uint32_t r) { return kAddW | r << 5 | r; }

// Wt := the byte just below the pointer in Xp, the last one the loop passed.
void load_last_byte(ColdBuf& m, bool signed_load, std::uint32_t rt, std::uint32_t p) {
  if (signed_load) {
    emit_ops::emit_ldursb_w(m, rt, p, -1);
  } else {
    emit_ops::emit_ldurb_w(m, rt, p, -1);
  }
}

void forget(FnEmitter& e) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.cond_cache.reset();
}

void drop_base_caches_of(FnEmitter& e, std::uint8_t r) {
  if (e.last_read_addr && e.last_read_addr->base == r) e.last_read_addr.reset();
  if (e.last_write_addr && e.last_write_addr->base == r) {
    e.last_write_addr.reset();
    e.last_write_gen_stamped = false;
  }
}

// The host register of a stream slot's guest pointer.
std::uint32_t pointer_host(const FnEmitter& e, std::uint64_t slot) {
  const planner::OptReg& base = slot == 0 ? e.plan.stream_base : e.plan.stream_base2;
  if (slot > 1 || !base.present || base.reg >= 15 || !e.plan.gpr_pins[base.reg].pinned)
    platform::die("byte-loop fast path without a pinned stream pointer");
  return e.plan.gpr_pins[base.reg].host;
}

bool flags_live_in(const FnEmitter& e, std::uint32_t block) {
  auto it = e.block_flags_entry.find(block);
  return it == e.block_flags_entry.end() || it->second != 0;
}

// Guest register r := the value in host register v (pinned register or its slot).
void set_guest(ColdBuf& m, const FnEmitter& e, std::uint8_t r, std::uint32_t v) {
  const auto& pin = e.plan.gpr_pins[r];
  if (pin.pinned) {
    if (pin.host != v) m.emit_word(kMovW | v << 16 | pin.host);
  } else {
    m.emit_word(kStrWX21 | std::uint32_t{r} << 10 | v);
  }
}

// The zero-byte constants and the word test of X9 (and X10) into X11.
void emit_constants(ColdBuf& m) {
  m.emit_word(take(enc_logical_imm(1, 1, 13, 31, 0x0101010101010101ull)));  // MOV X13, #0x0101..
  m.emit_word(take(enc_logical_imm(1, 1, 14, 31, 0x8080808080808080ull)));  // MOV X14, #0x8080..
}
void emit_pair_test(ColdBuf& m) {
  for (std::uint32_t w : {kEorX11, kSubX12, kBicX12, kAndX12, kOrrX11}) m.emit_word(w);
}

}  // namespace

void emit_swar_scan_loop(FnEmitter& e, const SwarReadLoop& plan) {
  if (plan.kind != 1) platform::die("byte-scan fast path for a compare plan");
  const std::uint32_t b = pointer_host(e, plan.slot);
  const std::uint32_t p = kPointer[plan.slot], c = kCount[plan.slot];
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
  m.emit_word(take(enc_logical_imm(0, 0, 0, 9, 0xFFFFFFF8)));  // AND W0, W9, #~7
  emit_constants(m);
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
  load_last_byte(m, plan.signed_load, rt, p);
  set_guest(m, e, plan.reg, rt);
  drop_base_caches_of(e, plan.reg);
  m.push({ColdKind::BindLabel, slow.index});
  forget(e);
}

void emit_swar_compare_loop(FnEmitter& e, const SwarReadLoop& plan) {
  if (plan.kind != 0) platform::die("byte-compare fast path for a scan plan");
  const std::uint32_t a = pointer_host(e, 0), b = pointer_host(e, 1);
  const bool swap = plan.slot == 1;  // R1 reads the second slot's string
  // The loop block counts the budget; the zero-test block only where a later
  // block branches back to it: one or two units per byte pair.
  const bool next_counted = e.budget_check_blocks.count(plan.next_block) != 0;
  const std::uint32_t charge = next_counted ? kSubW4Pairs : kSubW4W1;
  forget(e);
  ColdBuf& m = e.main_stream();
  // The flags are dead on entry to the loop block, but parking costs nothing here.
  if (e.park_pending) e.emit_park_flags();
  e.flags_in_nzcv = e.nz_in_nzcv = e.park_pending = false;
  const auto labels = new_labels(e.builder, 4);
  const LabelId head = labels[0], found = labels[1], advance = labels[2], slow = labels[3];

  // Both pages hold 8 more bytes and the budget 16 more loads; a failed step
  // leaves NZCV 0, so carry clear is the one test that catches every failure.
  m.emit_word(take(enc_add_sub_imm(0, 0, 1, 31, 16, 8, false)));  // CMN W16, #8
  m.emit_word(kCcmnW17Eight);
  m.emit_word(next_counted ? kCcmpW4Sixteen : kCcmpW4Eight);
  m.push({ColdKind::BCondLabel, kCondLo, slow.index});

  emit_constants(m);
  m.emit_word(take(a64_elf::encode::enc_ldst_uimm(3, false, 1, 9, 15, 0)));   // LDR X9, [X15]
  m.emit_word(take(a64_elf::encode::enc_ldst_uimm(3, false, 1, 10, 5, 0)));   // LDR X10, [X5]
  emit_pair_test(m);
  m.emit_word(kMovX1Zero);
  m.push({ColdKind::CbnzLabel, 1, pack(11, found.index)});
  const std::uint32_t budget_limit = next_counted ? kLsrW11Half : kMovW11W4;
  for (std::uint32_t w : {kCmpW16W17, kCselW9Shorter, budget_limit, kNegW9W9, kCmpW9W11, kCselW9}) m.emit_word(w);
  m.emit_word(take(enc_logical_imm(0, 0, 0, 9, 0xFFFFFFF8)));  // AND W0, W9, #~7
  m.emit_word(kMovX1Eight);
  m.emit_word(kCmpX1X0);
  m.push({ColdKind::BCondLabel, kCondHs, advance.index});

  m.push({ColdKind::BindLabel, head.index});
  m.emit_word(kLdrX9Index | 15u << 5);
  m.emit_word(kLdrX10Index | 5u << 5);
  emit_pair_test(m);
  m.push({ColdKind::CbnzLabel, 1, pack(11, found.index)});
  m.emit_word(kAddX1Eight);
  m.emit_word(kCmpX1X0);
  m.push({ColdKind::BCondLabel, kCondLo, head.index});
  m.push({ColdKind::BLabel, advance.index});

  auto advance_streams = [&] {
    for (std::uint32_t w : {add_x(15), add_x(5), add_w(16), add_w(17), add_w(a), add_w(b)}) m.emit_word(w);
  };
  m.push({ColdKind::BindLabel, found.index});
  m.emit_word(kRbitX11);
  m.emit_word(kClzX11);
  m.emit_word(take(enc_logical_imm(1, 0, 12, 11, ~std::uint64_t{7})));  // AND X12, X11, #~7
  m.emit_word(kLsrX9);
  m.emit_word(kLsrX10);
  m.emit_word(kAddX1ByteOff);
  m.emit_word(charge);
  m.emit_word(kAddX1One);
  advance_streams();
  const std::uint8_t regs[2] = {plan.reg_a, plan.reg_b};
  std::uint32_t hosts[2] = {};
  for (int k = 0; k < 2; ++k) {
    const auto& pin = e.plan.gpr_pins[regs[k]];
    const std::uint32_t src = (k == 0) != swap ? 9 : 10;
    hosts[k] = pin.pinned ? pin.host : 11 + k;
    m.emit_word(plan.signed_load ? kSxtb | src << 5 | hosts[k] : take(enc_logical_imm(0, 0, hosts[k], src, 0xFF)));
    set_guest(m, e, regs[k], hosts[k]);
    drop_base_caches_of(e, regs[k]);
  }
  const std::uint32_t first = plan.cmp_b_first ? hosts[1] : hosts[0], second = plan.cmp_b_first ? hosts[0] : hosts[1];
  m.emit_word(kCmpW | second << 16 | first << 5);
  const bool flags_live = e.flags_tracked && flags_live_in(e, plan.exit1);
  auto park = [&] {
    m.emit_word(emit_ops::mrs_x24_nzcv_word());
    e.x24_flags_used = true;
  };
  const LabelId ne_exit = e.branch_target_label(plan.exit1), eq_exit = e.branch_target_label(plan.next_block);
  if (e.local_targets.count(plan.exit2) && (!e.flags_tracked || !flags_live_in(e, plan.exit2))) {
    // Equal bytes here are both zero: t's test is known, so go on to its zero exit, charging t.
    if (flags_live) {
      const LabelId equal = e.builder.new_label();
      m.push({ColdKind::BCondLabel, kCondEq, equal.index});
      park();
      m.push({ColdKind::BLabel, ne_exit.index});
      m.push({ColdKind::BindLabel, equal.index});
    } else {
      m.push({ColdKind::BCondLabel, kCondNe, ne_exit.index});
    }
    if (next_counted) {
      m.push({ColdKind::CbzLabel, 0, pack(4, eq_exit.index)});
      m.emit_word(kSubW4One);
    }
    m.push({ColdKind::BLabel, e.branch_target_label(plan.exit2).index});
  } else {
    m.push({ColdKind::BCondLabel, kCondEq, eq_exit.index});
    if (flags_live) park();
    m.push({ColdKind::BLabel, ne_exit.index});
  }

  m.push({ColdKind::BindLabel, advance.index});
  advance_streams();
  m.emit_word(charge);
  // The bytes passed were equal: both registers hold the last one.
  const auto& pin1 = e.plan.gpr_pins[plan.reg_a];
  const std::uint32_t r1 = pin1.pinned ? pin1.host : 9;
  load_last_byte(m, plan.signed_load, r1, swap ? 5u : 15u);
  set_guest(m, e, plan.reg_a, r1);
  set_guest(m, e, plan.reg_b, r1);
  drop_base_caches_of(e, plan.reg_a);
  m.push({ColdKind::BindLabel, slow.index});
  forget(e);
}

const SwarReadLoop* swar_read_loop_at(const FnEmitter& e, std::uint32_t block) {
  auto it = e.swar_read_loops.find(block);
  if (it == e.swar_read_loops.end() || !e.cfg.branch_light || e.cond_depth != 0 ||
      e.parked_entry_blocks.count(block) || e.pipelined_copy_loops.count(block) || !e.budget_check_blocks.count(block))
    return nullptr;
  return &it->second;
}

void emit_swar_read_loop(FnEmitter& e, const SwarReadLoop& plan) {
  if (plan.kind == 1) return emit_swar_scan_loop(e, plan);
  emit_swar_compare_loop(e, plan);
}

}  // namespace arm32_to_a64::emitter

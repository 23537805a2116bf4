// One probe (loads) or one write-page resolve (stores) covers a whole list,
// which then moves in 32- and 16-byte groups through x10 (the list's place in
// the guest file) where no register of the group is pinned, else in S pairs
// with pinned registers loaded and stored in place. A list the fast path
// refuses goes to the shard's vldm or vstm stub; when the stub refuses too (a
// page only the runtime reaches, a fault) the runtime runs the instruction,
// writeback included, before anything was moved.
#include "arm32_to_a64/emitter/vfp/vfp_memory.hpp"

#include <optional>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_words.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

namespace ops = emit_ops;

constexpr std::uint32_t kCoreFile = 21;  // guest r0-r14
constexpr std::uint32_t kListReg = 10;   // x10: the list in the guest file
constexpr std::uint32_t kHostAddr = 12;  // x12: host address of the accessed bytes

bool bit(std::uint32_t w, unsigned b) { return (w >> b) & 1; }

std::optional<std::uint8_t> pin_of(const FnEmitter& e, std::uint32_t s) {
  const auto& p = e.plan.vfp_pins[s];
  return p.pinned ? std::optional<std::uint8_t>(p.host) : std::nullopt;
}

// VLDR / VSTR: one S register (sz = 0) or D0-D15 (sz = 1), base +/- imm8 * 4.
struct Single {
  bool dbl, load, up;
  std::uint32_t reg;  // S or D number
  std::uint8_t rn;
  std::uint32_t offset;
};

std::optional<Single> decode_single(std::uint32_t w) {
  if ((w & 0x0F200E00) != 0x0D000A00) return std::nullopt;
  Single t{bit(w, 8), bit(w, 20), bit(w, 23), 0, static_cast<std::uint8_t>(w >> 16 & 15), (w & 0xFF) * 4};
  t.reg = t.dbl ? (w >> 12 & 15) : (w >> 11 & 0x1E) | (w >> 22 & 1);
  if (t.dbl && bit(w, 22)) return std::nullopt;       // D16-D31
  if (t.rn == 15 && !t.load) return std::nullopt;     // a store to the code is the runtime's
  return t;
}

// VLDMIA, VSTMIA (VPOP and other write-back forms included) and VPUSH of the
// S registers first .. first + count - 1.
struct List {
  bool load, push, writeback;
  std::uint8_t base;
  std::uint32_t first, count;
  std::uint32_t bytes() const { return 4 * count; }
};

std::optional<List> decode_list(std::uint32_t w) {
  const bool push = (w & 0x0FBF0E00) == 0x0D2D0A00;
  const bool increment = (w & 0x0F800E00) == 0x0C800A00;
  if (!push && !increment) return std::nullopt;
  const std::uint32_t count = w & 0xFF, vd = w >> 12 & 15;
  const auto rn = static_cast<std::uint8_t>(w >> 16 & 15);
  if (count == 0 || rn == 15) return std::nullopt;
  const bool dbl = bit(w, 8);
  if (dbl && (bit(w, 22) || count % 2 != 0)) return std::nullopt;  // D16-D31, FLDMX
  const std::uint32_t first = dbl ? 2 * vd : 2 * vd + bit(w, 22);
  if (first + count > 32) return std::nullopt;
  return List{bit(w, 20), push, push || bit(w, 21), rn, first, count};
}

// ---- VLDR and VSTR ----------------------------------------------------------

// The address register: Rn itself for offset 0, else w13 = Rn +/- offset.
std::uint8_t single_address(FnEmitter& e, const Single& t, std::uint32_t pc) {
  if (t.offset != 0) {
    const std::uint8_t b = e.reg_or_load_ro(9, t.rn, pc);
    if (t.up) {
      ops::emit_add_w_imm(e.sink(), 13, b, t.offset);
    } else {
      ops::emit_sub_w_imm(e.sink(), 13, b, t.offset);
    }
    return 13;
  }
  if (t.load) return e.reg_or_load_ro(13, t.rn, pc);
  const std::uint8_t a = e.reg_or_load_ro_w14(13, t.rn, pc);
  if (a != 0 && a != 2) return a;
  // The write path takes x0 for the page record and x2 for the value.
  ops::emit_mov_w(e.sink(), 13, a);
  return 13;
}

void load_single(FnEmitter& e, MemoryEmitter& m, const Single& t, std::uint8_t a, std::uint32_t pc) {
  if (t.dbl) {
    m.emit_fast_read64(pc, a, {});
    ops::emit_stur_x(e.sink(), 0, kStateReg, dreg_off(t.reg));
    return;
  }
  const auto p = pin_of(e, t.reg);
  m.emit_fast_read(4, pc, a, 0, true, p.value_or(0), {}, false);
  if (p) return;
  e.sink().emit_list_push(str_s(0, kStateReg, sreg_off(t.reg)));
  if (e.cond_depth == 0) e.vfp_cache[t.reg] = 0;
}

void store_single(FnEmitter& e, MemoryEmitter& m, const Single& t, std::uint8_t a, std::uint32_t pc) {
  if (t.dbl) {
    ops::emit_ldur_x(e.sink(), 2, kStateReg, dreg_off(t.reg));
    m.emit_fast_write64(pc, a, {});
    return;
  }
  std::uint8_t v = 0;
  if (const auto p = pin_of(e, t.reg)) {
    v = *p;
  } else if (e.vfp_cache[t.reg] != kNoHost) {
    v = e.vfp_cache[t.reg];
  } else {
    e.sink().emit_list_push(ldr_s(0, kStateReg, sreg_off(t.reg)));
  }
  m.emit_fast_write(4, pc, a, 0, true, v, {});
}

// A literal of the code image becomes a constant; false when it is not there.
bool fold_literal(FnEmitter& e, const Single& t, std::uint32_t word, std::uint32_t pc, std::uint32_t lit) {
  if (!literal_load_target(e.cfg, word, pc)) return false;
  const auto value = ir::read_image_constant(*e.cfg.code_image, lit, t.dbl ? 8 : 4);
  if (!value) return false;
  e.scratch.literal_addresses.insert(lit);
  auto s = e.sink();
  if (t.dbl) {
    const auto lo = static_cast<std::uint32_t>(*value), hi = static_cast<std::uint32_t>(*value >> 32);
    if (lo != 0) ops::emit_mov_w_imm32(s, 9, lo);
    if (hi != 0) ops::emit_mov_w_imm32(s, 10, hi);
    ops::emit_stp_w(s, lo != 0 ? 9 : 31, hi != 0 ? 10 : 31, kStateReg, dreg_off(t.reg));
    return true;
  }
  const auto v = static_cast<std::uint32_t>(*value);
  const int imm8 = v != 0 ? vfp_imm8_expand(v) : -1;
  const auto into_s = [&](std::uint32_t h) {
    if (v == 0) {
      ops::emit_fmov_s_from_w(s, h, 31);
    } else if (imm8 >= 0) {
      ops::emit_fmov_s_imm(s, h, static_cast<std::uint32_t>(imm8));
    } else {
      ops::emit_mov_w_imm32(s, 9, v);
      ops::emit_fmov_s_from_w(s, h, 9);
    }
  };
  if (const auto p = pin_of(e, t.reg)) {
    into_s(*p);
  } else if (e.cond_depth == 0 && e.vfp_state.keep_result_pcs.count(pc) && (v == 0 || imm8 >= 0)) {
    // The constant stays behind in a host S register for the next reader.
    const std::uint32_t h = keep_host(e);
    into_s(h);
    s.emit_list_push(str_s(h, kStateReg, sreg_off(t.reg)));
  } else {
    if (v != 0) ops::emit_mov_w_imm32(s, 9, v);
    s.emit_list_push(str_w(v != 0 ? 9 : 31, kStateReg, sreg_off(t.reg)));
  }
  return true;
}

void emit_single(FnEmitter& e, MemoryEmitter& m, const Single& t, std::uint32_t word, std::uint32_t pc) {
  if (t.rn == 15) {
    const std::uint32_t lit = (pc & ~3u) + 8 + (t.up ? t.offset : 0u - t.offset);
    if (fold_literal(e, t, word, pc, lit)) return;
    ops::emit_mov_w_imm32(e.sink(), 13, lit);
    return load_single(e, m, t, 13, pc);
  }
  const std::uint8_t a = single_address(e, t, pc);
  if (t.load) return load_single(e, m, t, a, pc);
  store_single(e, m, t, a, pc);
}

// ---- block transfers ----------------------------------------------------------

// Whether S registers first+i .. first+i+n-1 are all unpinned.
bool unpinned(const FnEmitter& e, const List& t, std::uint32_t i, std::uint32_t n) {
  for (std::uint32_t k = i; k < i + n; ++k)
    if (e.plan.vfp_pins[t.first + k].pinned) return false;
  return true;
}

// Group of the list from index i: 8 or 4 unpinned registers at an index that
// keeps the 16-byte moves' offsets aligned, else a pair, else one.
std::uint32_t group_at(const FnEmitter& e, const List& t, std::uint32_t i, bool quads) {
  if (quads && i % 4 == 0 && i + 8 <= t.count && unpinned(e, t, i, 8)) return 8;
  if (quads && i % 4 == 0 && i + 4 <= t.count && unpinned(e, t, i, 4)) return 4;
  return i + 1 < t.count ? 2 : 1;
}

bool any_quad(const FnEmitter& e, const List& t) {
  for (std::uint32_t i = 0; i + 4 <= t.count; i += 4)
    if (unpinned(e, t, i, 4)) return true;
  return false;
}

void move_list(FnEmitter& e, const List& t) {
  const bool quads = any_quad(e, t);
  auto s = e.sink();
  if (quads) ops::emit_add_x_imm(s, kListReg, kStateReg, sreg_off(t.first));
  const auto host = [&](std::uint32_t k, std::uint8_t temp) { return pin_of(e, t.first + k).value_or(temp); };
  for (std::uint32_t i = 0; i < t.count;) {
    const std::uint32_t n = group_at(e, t, i, quads), o = 4 * i;
    const std::uint32_t from = t.load ? kHostAddr : kListReg, to = t.load ? kListReg : kHostAddr;
    if (n == 8) {
      ops::emit_ldp_q(s, 0, 1, from, o);
      ops::emit_stp_q(s, 0, 1, to, o);
    } else if (n == 4) {
      ops::emit_ldr_q_uimm(s, 0, from, o);
      ops::emit_str_q_uimm(s, 0, to, o);
    } else {
      const std::uint32_t p = t.first + i, q = p + 1;
      const bool up = !pin_of(e, p), uq = n == 2 && !pin_of(e, q);
      const std::uint8_t x = host(i, 0), y = n == 2 ? host(i + 1, 1) : 0;
      if (t.load) {
        if (n == 2) {
          ops::emit_ldp_s(s, x, y, kHostAddr, o);
        } else {
          ops::emit_ldr_s_uimm(s, x, kHostAddr, o);
        }
        if (up && uq) {
          ops::emit_stp_s(s, 0, 1, kStateReg, sreg_off(p));
        } else {
          if (up) s.emit_list_push(str_s(0, kStateReg, sreg_off(p)));
          if (uq) s.emit_list_push(str_s(1, kStateReg, sreg_off(q)));
        }
      } else {
        if (up && uq) {
          ops::emit_ldp_s(s, 0, 1, kStateReg, sreg_off(p));
        } else {
          if (up) s.emit_list_push(ldr_s(0, kStateReg, sreg_off(p)));
          if (uq) s.emit_list_push(ldr_s(1, kStateReg, sreg_off(q)));
        }
        if (n == 2) {
          ops::emit_stp_s(s, x, y, kHostAddr, o);
        } else {
          ops::emit_str_s_uimm(s, x, kHostAddr, o);
        }
      }
    }
    i += n;
  }
}

void writeback_cold(FnEmitter& e, const List& t) {
  if (!t.writeback) return;
  auto& c = e.cold_stream();
  const auto& p = e.plan.gpr_pins[t.base];
  if (p.pinned) {
    ops::emit_mov_w(c, p.host, 14);
  } else {
    ops::emit_str_w_uimm(c, 14, kCoreFile, 4 * t.base);
  }
}

void emit_list(FnEmitter& e, MemoryEmitter& m, const List& t, std::uint32_t word, std::uint32_t pc) {
  const LabelId slow = e.builder.new_label(), resume = e.builder.new_label();
  std::uint8_t a = 14;
  if (t.push) {
    ops::emit_sub_w_imm(e.sink(), 14, e.reg_or_load(9, 13, pc), t.bytes());
  } else {
    a = e.reg_or_load(13, t.base, pc);
    if (t.writeback) ops::emit_add_w_imm(e.sink(), 14, a, t.bytes());
  }
  if (t.load) {
    m.emit_fast_read_check_ex(a, t.bytes(), slow, 12, false);
    ops::emit_add_x_uxtw(e.sink(), kHostAddr, 11, a);
  } else {
    m.emit_write_page_resolve_into_ex(a, t.bytes(), slow, 0, 10, false);
    ops::emit_add_x_uxtw(e.sink(), kHostAddr, 12, 10);
  }
  move_list(e, t);
  if (t.writeback) e.emit_store_guest_reg(14, t.base);
  if (t.load) {
    // The 16-byte groups wrote the guest file behind the caches' back.
    e.sink().emit_sink_park_then_bind(resume);
  } else {
    m.emit_write_gen_update(0, t.count, resume, true);
  }
  if (e.cond_depth != 0) {
    e.last_read_addr.reset();
    e.last_write_addr.reset();
    e.last_write_gen_stamped = false;
  } else if (t.writeback) {
    e.shift_caches_on_rn_delta(t.base, t.push ? -static_cast<std::int32_t>(t.bytes())
                                              : static_cast<std::int32_t>(t.bytes()));
  }

  // Cold: the stub moves the list between guest memory and the guest file, so
  // pinned registers of the list go there first (stores) or come back after (loads).
  auto& c = e.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  const std::uint32_t mask = t.count == 32 ? ~0u : ((1u << t.count) - 1) << t.first;
  const GuestHostList pinned = e.flush_promoted_vfp_items(mask);
  if (!t.load) ops::spill_guest_sregs(c, pinned, false);
  if (a != 1) ops::emit_mov_w(c, 1, a);
  ops::emit_movz_w_imm16(c, 2, static_cast<std::uint16_t>(t.count));
  ops::emit_movz_w_imm16(c, 10, static_cast<std::uint16_t>(sreg_off(t.first)));
  m.append_shard_mem_call(t.load ? HelperKind::Vldm : HelperKind::Vstm, pc, true);
  emit_reload_fpscr_cache_reg(e, true);
  const LabelId runtime = e.builder.new_label();
  ops::emit_cbnz_far(c, e.builder, e.near_branches, 0, 12, runtime);
  if (t.load) ops::spill_guest_sregs(c, pinned, true);
  writeback_cold(e, t);
  c.push({ColdKind::BLabel, resume.index});
  // The stub refused: the runtime runs the whole instruction (a fault leaves the function).
  c.push({ColdKind::BindLabel, runtime.index});
  emit_vfp_slow_call(e, word, pc);
  // A store's resume takes x3 for the write generation; the refusal and the runtime call left it other.
  if (!t.load) ops::emit_load_write_gen_x3(c);
  c.push({ColdKind::BLabel, resume.index});
}

}  // namespace

int vfp_imm8_expand(std::uint32_t v) {
  const std::uint32_t exp = v >> 23 & 0xFF;
  if (exp < 124 || exp > 131 || (v & 0x7FFFF) != 0) return -1;
  const std::uint32_t b = exp >> 7 ? 0 : 1;
  return static_cast<int>((v >> 31) << 7 | b << 6 | (exp & 3) << 4 | (v >> 19 & 15));
}

bool emit_vfp_memory(FnEmitter& e, MemoryEmitter& m, std::uint32_t word, std::uint32_t pc) {
  if ((word >> 28) == 15) return false;
  if (const auto t = decode_single(word)) return emit_single(e, m, *t, word, pc), true;
  if (const auto t = decode_list(word)) return emit_list(e, m, *t, word, pc), true;
  return false;
}

}  // namespace arm32_to_a64::emitter::vfp

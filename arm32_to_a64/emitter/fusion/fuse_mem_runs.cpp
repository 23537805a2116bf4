// Coalesced memory runs. Recognition is a pure scan of the words; emission
// translates Rn + min once for the whole span (read probe for loads, region
// and page record for stores) and addresses every member from x12.
#include "arm32_to_a64/emitter/fusion/fuse_mem_runs.hpp"

#include <algorithm>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_replay.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using memory_words::first_cached_in;
using memory_words::kNoReg;
using insn_bits::bit;
using insn_bits::field;

// | kind     | (word & mask) == value    | bytes |
struct KindRow {
  MemRunKind kind;
  std::uint32_t mask, value, bytes;
};
constexpr KindRow kKinds[] = {
    {MemRunKind::vldr_s, 0xFF300F00, 0xED100A00, 4},    // VLDR Sd, [Rn, #+/-imm8*4]
    {MemRunKind::vstr_s, 0xFF300F00, 0xED000A00, 4},    // VSTR Sd, ...
    {MemRunKind::vldr_d, 0xFF700F00, 0xED100B00, 8},    // VLDR Dd (D0-D15), ...
    {MemRunKind::vstr_d, 0xFF700F00, 0xED000B00, 8},    // VSTR Dd (D0-D15), ...
    {MemRunKind::ldr, 0xFF700000, 0xE5100000, 4},       // LDR Rt, [Rn, #+/-imm12]
    {MemRunKind::str, 0xFF700000, 0xE5000000, 4},       // STR Rt, [Rn, #+/-imm12]
    {MemRunKind::str_post, 0xFFF00FFF, 0xE4800004, 4},  // STR Rt, [Rn], #4
    {MemRunKind::ldr_post, 0xFFF00FFF, 0xE4900004, 4},  // LDR Rt, [Rn], #4
};

constexpr std::uint8_t kFile = ops::kGuestStateReg;  // guest core registers, rn at 4n
constexpr std::uint8_t kVfp = ops::kVfpStateReg;
constexpr std::uint8_t kAddr = 12;             // host address of Rn + min

std::int32_t imm_offset(const KindRow& k, std::uint32_t w) {
  const std::uint32_t magnitude = k.kind >= MemRunKind::ldr ? w & 0xFFF : (w & 0xFF) * 4;
  return bit(w, 23) ? std::int32_t(magnitude) : -std::int32_t(magnitude);
}

std::uint8_t transfer_reg(MemRunKind kind, std::uint32_t w) {
  if (kind == MemRunKind::vldr_s || kind == MemRunKind::vstr_s) return field(w, 12) * 2 + bit(w, 22);
  return field(w, 12);
}

// Two adjacent members as a pair: q at the lower address, p at the higher.
struct Pair {
  const MemRunAccess *q, *p;
};
std::optional<Pair> pair_at(const MemRun& run, std::size_t k) {
  if (k + 1 >= run.members.size()) return std::nullopt;
  const MemRunAccess &a = run.members[k], &b = run.members[k + 1];
  if (b.offset == a.offset + 4) return Pair{&a, &b};
  // Falling loads of one register would leave the earlier value: those go singly.
  if (b.offset == a.offset - 4 && (!run.load() || a.reg != b.reg)) return Pair{&b, &a};
  return std::nullopt;
}

// The translation a load run reuses: the read cache (x15/w16) on its cache
// base, else the write cache's host pointer (xH/w17), with the window at
// most 512 bytes from the cached origin o.
struct Reuse {
  std::uint8_t pointer, offset_reg;
  std::int32_t origin;
  bool write;
};
std::optional<Reuse> load_reuse(const FnEmitter& e, const MemoryEmitter& mem, const MemRun& run) {
  if (!run.load() || e.cond_depth != 0) return std::nullopt;
  const std::int64_t end = std::int64_t{run.max} + run.bytes;
  auto fits = [&](std::int64_t o, bool at_origin) {
    const std::int64_t d = run.min - o;
    if (d == 0) return at_origin && end - o <= 4096;
    if (d > 0) return d <= 512 && end - o <= 4096;
    return d >= -512 && run.span() <= 4096;
  };
  if (const auto& c = e.last_read_addr; c && c->base == run.cache_base) {
    if (fits(c->offset, true)) return Reuse{15, 16, c->offset, false};
    if (run.post()) return std::nullopt;
  }
  const auto& w = e.last_write_addr;
  if (run.post() || !mem.wcache_host_reg || !w || w->base != run.cache_base) return std::nullopt;
  // At the origin itself only through the host pointer directly (no D run, in STP reach).
  if (!fits(w->offset, !run.dregs() && run.max - w->offset <= 252)) return std::nullopt;
  return Reuse{*mem.wcache_host_reg, 17, w->offset, true};
}

// The origin o of the write cache on the run's cache base for a store run
// whose window lies in the cached page's reach: d = min - o.
std::optional<std::int32_t> write_cache_origin(const FnEmitter& e, const MemRun& run) {
  const auto& c = e.last_write_addr;
  if (run.load() || e.cond_depth != 0 || !c || c->base != run.cache_base || !e.deferred_gen_reg) return std::nullopt;
  const std::int64_t o = c->offset, d = run.min - o, end = std::int64_t{run.max} + run.bytes;
  const bool above = d >= 0 && d <= 512 && d % 4 == 0 && end - o <= 4096;
  const bool below = d < 0 && d >= -512 && run.span() <= 4096;
  if (!above && !below) return std::nullopt;
  return c->offset;
}

bool run_touches_seed_set(const MemRun& run, const AddressSet32& seeds) {
  return std::any_of(run.members.begin(), run.members.end(), [&](const MemRunAccess& m) { return seeds.count(m.pc); });
}

// Where a seeding run leaves its cache, as an offset from its base after
// the run: min, or -span behind a post-increment run.
std::int32_t seed_origin(const MemRun& run) { return run.post() ? -std::int32_t(run.span()) : run.min; }

// A load run that establishes the read cache on its cache base, where a
// member is a planned seed: no member reloads that base, and x15 is not the
// write cache's host pointer.
bool seeds_read_cache(const FnEmitter& e, const MemoryEmitter& mem, const MemRun& run) {
  // A store-stream loop may carry its host pointer in x15.
  if (!run.load() || e.cond_depth != 0 || mem.wcache_host_reg == 15 || mem.gen_stamp_deferred) return false;
  if (seed_origin(run) < -4095 || seed_origin(run) > 4095) return false;
  const bool words = !run.sregs() && !run.dregs();
  if (words && std::any_of(run.members.begin(), run.members.end(),
                           [&](const MemRunAccess& m) { return m.reg == run.cache_base; }))
    return false;
  return run_touches_seed_set(run, mem.rcache_seeds);
}

// A store run that establishes the write cache on its cache base where a
// member is a planned seed.
bool seeds_write_cache(const FnEmitter& e, const MemoryEmitter& mem, const MemRun& run) {
  if (run.load() || e.cond_depth != 0 || !e.deferred_gen_reg || mem.stream_store) return false;
  const std::int32_t origin = seed_origin(run);
  return origin >= -4095 && origin <= 4095 && run_touches_seed_set(run, mem.wcache_seeds);
}

class RunEmitter {
 public:
  RunEmitter(FnEmitter& e, MemoryEmitter& mem, const MemRun& run) : e_(e), mem_(mem), run_(run), origin_(run.min) {}
  std::size_t emit();

 private:
  const planner::Pin& core_pin(std::uint8_t r) const { return e_.plan.gpr_pins[r]; }
  const planner::Pin& vfp_pin(std::uint8_t s) const { return e_.plan.vfp_pins[s]; }
  std::int32_t disp(const MemRunAccess& m) const { return m.offset - origin_; }
  std::uint8_t start_register();
  std::optional<std::uint32_t> constant_start() const;
  std::optional<std::uint8_t> free_source(std::uint8_t r) const;
  std::uint8_t store_value(std::uint8_t temp, std::uint8_t r, std::uint32_t pc);
  bool sreg_held(std::uint8_t n) const { return vfp_pin(n).pinned || e_.vfp_cache[n] != kNoHost; }
  std::uint8_t sreg_value(std::uint8_t temp, std::uint8_t n);
  void emit_sreg_pair(std::uint8_t q, std::uint8_t p, std::int32_t d);
  void emit_stores();
  template <class S>
  void emit_loads(S&& s);
  void emit_writeback(std::uint8_t start);
  bool emit_cached_translation(const Reuse& r, LabelId slow, LabelId join);
  void keep_loaded_registers();
  bool kept_base_in_w14() const { return run_.post() && !core_pin(run_.rn).pinned && e_.cond_depth == 0; }
  void emit_store_run(LabelId slow, LabelId join, std::optional<std::int32_t> hit, bool seed);
  struct Refill {
    LabelId refill, back;
    bool stamp;
  };
  std::optional<Refill> emit_write_cache_hit(std::int32_t o, LabelId slow);
  HelperKind slow_helper() const;
  void emit_slow_path(LabelId slow, LabelId join, bool drop_write_cache = false, bool drop_read_cache = false);
  CacheSnapshot snapshot_without_written() const;

  FnEmitter& e_;
  MemoryEmitter& mem_;
  const MemRun& run_;
  std::uint8_t addr_ = kAddr;  // where the accesses address the window
  std::int32_t origin_ = 0;    // the offset from Rn that addr_ stands for
  FreeScratch free_;           // what a store run's values may be read from
  // Word loads whose values stay cached behind the run: K1 in w0, K2 in w14.
  std::uint8_t k1_ = kNoReg, k2_ = kNoReg;
};

// The run's start when the block knows its base's value there (no
// write-back form) and the run stays in one page.
std::optional<std::uint32_t> RunEmitter::constant_start() const {
  if (e_.cond_depth != 0 || run_.post()) return std::nullopt;
  auto it = mem_.const_addrs.find(run_.members[0].pc);
  if (it == mem_.const_addrs.end()) return std::nullopt;
  const std::uint32_t k = it->second + static_cast<std::uint32_t>(run_.min - run_.members[0].offset);
  if ((k & 0xFFF) > 4096 - run_.span()) return std::nullopt;
  return k;
}

std::uint8_t RunEmitter::start_register() {
  const std::uint32_t pc = run_.members[0].pc;
  auto s = e_.sink();
  if (run_.min != 0) {
    const std::uint8_t t = e_.reg_or_load(9, run_.rn, pc);
    if (run_.min > 0) ops::emit_add_w_imm(s, 13, t, run_.min);
    if (run_.min < 0) ops::emit_sub_w_imm(s, 13, t, -run_.min);
    return 13;
  }
  // Unpinned, reg_or_load copies into w13, which the post-increment write-back reads.
  return e_.reg_or_load(13, run_.rn, pc);
}

// A host register that already holds core register r for the stores, or none.
std::optional<std::uint8_t> RunEmitter::free_source(std::uint8_t r) const {
  return pick_free_scratch(e_.plan.gpr_pins, e_.gpr_cache, free_, r);
}
std::uint8_t RunEmitter::store_value(std::uint8_t temp, std::uint8_t r, std::uint32_t pc) {
  if (const auto h = free_source(r)) return *h;
  return e_.reg_or_load(temp, r, pc);
}

// S values are read where they already live (pin or VFP cache), else from
// the VFP file into s0/s1; the sink records the loads, so later members of
// the run find them there.
std::uint8_t RunEmitter::sreg_value(std::uint8_t temp, std::uint8_t n) {
  if (vfp_pin(n).pinned) return vfp_pin(n).host;
  if (e_.vfp_cache[n] != kNoHost) return e_.vfp_cache[n];
  ops::emit_ldr_s_uimm(e_.sink(), temp, kVfp, sreg_slot(n));
  return temp;
}

// q at the lower address, p at the higher, stored at displacement d.
void RunEmitter::emit_sreg_pair(std::uint8_t q, std::uint8_t p, std::int32_t d) {
  auto s = e_.sink();
  if (!sreg_held(q) && !sreg_held(p) && (p == q + 1 || q == p + 1)) {
    // Neighbours in the VFP file: one LDP reads both values.
    if (p == q + 1) {
      ops::emit_ldp_s(s, 0, 1, kVfp, sreg_slot(q));
    } else {
      ops::emit_ldp_s(s, 1, 0, kVfp, sreg_slot(p));
    }
    ops::emit_stp_s(s, 0, 1, addr_, d);
    return;
  }
  // Neither load may overwrite the other value.
  const std::uint8_t vq = sreg_value(!vfp_pin(p).pinned && e_.vfp_cache[p] == 0 ? 1 : 0, q);
  const std::uint8_t vp = p == q ? vq : sreg_value(vq == 1 ? 0 : 1, p);
  ops::emit_stp_s(s, vq, vp, addr_, d);
}

void RunEmitter::emit_stores() {
  auto s = e_.sink();
  const auto& m = run_.members;
  const std::uint8_t a = addr_;
  for (std::size_t k = 0; k < m.size();) {
    if (run_.dregs()) {
      ops::emit_ldur_x(s, 9, kVfp, dreg_slot(m[k].reg));
      const bool pair = k + 1 < m.size() && disp(m[k]) % 8 == 0 && m[k + 1].offset == m[k].offset + 8;
      if (pair) {
        std::uint8_t v2 = 9;
        if (m[k + 1].reg != m[k].reg) ops::emit_ldur_x(s, v2 = 10, kVfp, dreg_slot(m[k + 1].reg));
        ops::emit_stp_x(s, 9, v2, a, disp(m[k]));
      } else if (disp(m[k]) % 8 == 0 && disp(m[k]) >= 0) {
        ops::emit_str_x_uimm(s, 9, a, disp(m[k]));
      } else {
        ops::emit_stur_x(s, 9, a, disp(m[k]));
      }
      k += pair ? 2 : 1;
      continue;
    }
    const auto pair = pair_at(run_, k);
    if (!pair) {
      if (run_.sregs()) {
        ops::emit_str_s_uimm(s, sreg_value(0, m[k].reg), a, disp(m[k]));
      } else {
        ops::emit_str_w_uimm(s, store_value(9, m[k].reg, m[k].pc), a, disp(m[k]));
      }
      ++k;
      continue;
    }
    const std::uint8_t q = pair->q->reg, p = pair->p->reg;
    if (run_.sregs()) {
      emit_sreg_pair(q, p, disp(*pair->q));
    } else if (!core_pin(q).pinned && !core_pin(p).pinned && (p == q + 1 || q == p + 1) && !free_source(q) &&
               !free_source(p)) {
      // Neighbours in the register file: one LDP reads both values.
      if (p == q + 1) {
        ops::emit_ldp_w(s, 9, 10, kFile, 4 * q);
      } else {
        ops::emit_ldp_w(s, 10, 9, kFile, 4 * p);
      }
      ops::emit_stp_w(s, 9, 10, a, disp(*pair->q));
    } else {
      const std::uint8_t vq = store_value(9, q, pair->q->pc);
      const std::uint8_t vp = p == q ? vq : store_value(vq == 10 ? 9 : 10, p, pair->p->pc);
      ops::emit_stp_w(s, vq, vp, a, disp(*pair->q));
    }
    k += 2;
  }
}

template <class S>
void RunEmitter::emit_loads(S&& s) {
  const auto& m = run_.members;
  // A pinned register loads straight into its host, a kept one into w0 or
  // w14; others through w9/w10 (s0/s1) into the state.
  auto core_dest = [&](std::uint8_t r, std::uint8_t temp) -> std::uint8_t {
    if (core_pin(r).pinned) return core_pin(r).host;
    return r == k1_ ? 0 : r == k2_ ? 14 : temp;
  };
  auto vfp_dest = [&](std::uint8_t r, std::uint8_t temp) { return vfp_pin(r).pinned ? vfp_pin(r).host : temp; };
  auto write_core = [&](std::uint8_t r, std::uint8_t v) {
    if (!core_pin(r).pinned) ops::emit_str_w_uimm(s, v, kFile, 4 * r);
  };
  auto write_vfp = [&](std::uint8_t r, std::uint8_t v) {
    if (!vfp_pin(r).pinned) ops::emit_str_s_uimm(s, v, kVfp, sreg_slot(r));
  };
  for (std::size_t k = 0; k < m.size();) {
    if (run_.dregs()) {
      const bool pair = k + 1 < m.size() && m[k + 1].offset == m[k].offset + 8 && disp(m[k]) % 8 == 0 &&
                        m[k + 1].reg != m[k].reg;
      if (pair) {
        ops::emit_ldp_x(s, 9, 10, addr_, disp(m[k]));
        ops::emit_stur_x(s, 9, kVfp, dreg_slot(m[k].reg));
        ops::emit_stur_x(s, 10, kVfp, dreg_slot(m[k + 1].reg));
      } else {
        if (disp(m[k]) % 8 == 0) {
          ops::emit_ldr_x_uimm(s, 9, addr_, disp(m[k]));
        } else {
          ops::emit_ldur_x(s, 9, addr_, disp(m[k]));
        }
        ops::emit_stur_x(s, 9, kVfp, dreg_slot(m[k].reg));
      }
      k += pair ? 2 : 1;
      continue;
    }
    const auto pair = pair_at(run_, k);
    const std::uint8_t q = pair ? pair->q->reg : m[k].reg, p = pair ? pair->p->reg : 0;
    const bool sregs = run_.sregs();
    const std::uint8_t hq = sregs ? vfp_dest(q, 0) : core_dest(q, 9);
    const std::uint8_t hp = !pair ? 0 : sregs ? vfp_dest(p, 1) : core_dest(p, 10);
    if (!pair || hq == hp) {
      // One pinned register twice: in program order, one by one.
      if (sregs) {
        ops::emit_ldr_s_uimm(s, hq, addr_, disp(m[k]));
        write_vfp(q, hq);
      } else {
        ops::emit_ldr_w_uimm(s, hq, addr_, disp(m[k]));
        write_core(q, hq);
      }
      ++k;
      continue;
    }
    const bool both_unpinned = sregs ? !vfp_pin(q).pinned && !vfp_pin(p).pinned
                                     : !core_pin(q).pinned && !core_pin(p).pinned;
    if (sregs) {
      ops::emit_ldp_s(s, hq, hp, addr_, disp(*pair->q));
      if (both_unpinned && p == q + 1) {
        ops::emit_stp_s(s, hq, hp, kVfp, sreg_slot(q));
      } else {
        write_vfp(q, hq);
        write_vfp(p, hp);
      }
    } else {
      ops::emit_ldp_w(s, hq, hp, addr_, disp(*pair->q));
      if (both_unpinned && p == q + 1) {
        ops::emit_stp_w(s, hq, hp, kFile, 4 * q);
      } else if (both_unpinned && q == p + 1) {
        ops::emit_stp_w(s, hp, hq, kFile, 4 * p);
      } else {
        // q first: with one register twice the later member (p) is the one that stays.
        write_core(q, hq);
        write_core(p, hp);
      }
    }
    k += 2;
  }
}

// The window through a cached translation (pointer xC, page offset wP,
// origin o) when it lies in the cached page (a miss marker never does).
// Simple form: the loads address xC itself and the miss block probes the
// page table and replays them from x12 (true returned). Otherwise x12 (x15
// for the read cache at its origin) is the window's host address and the
// miss block probes into it and comes back.
bool RunEmitter::emit_cached_translation(const Reuse& r, LabelId slow, LabelId join) {
  constexpr std::uint32_t kCondHi = 8, kCondEq = 0;
  constexpr std::uint32_t kCcmpLsZeroX11 = 0xFA409964;  // CCMP X11, #0, #4, LS
  const std::int32_t o = r.origin, d = run_.min - o;
  const std::uint32_t span = run_.span();
  const bool word_members = !run_.dregs() && !run_.post() && run_.max - o <= 252 && d % 4 == 0;
  const bool simple = word_members && ((d >= 1 && run_.members.size() <= 4) || (r.write && d == 0));
  const LabelId miss = e_.builder.new_label(), back = e_.builder.new_label();
  auto s = e_.sink();
  if (d < 0) {
    ops::emit_sub_w_imm(s, 9, r.offset_reg, -d);
    ops::emit_cmp_w_imm(s, 9, 4096 - span);
  } else {
    ops::emit_cmp_w_imm(s, r.offset_reg,
                        4096 - static_cast<std::uint32_t>(run_.max + std::int32_t(run_.bytes) - o));
  }
  e_.emit_cold_b(kCondHi, miss);
  if (simple) {
    addr_ = r.pointer;
    origin_ = o;
  } else if (d < 0) {
    ops::emit_sub_x_imm(e_.sink(), kAddr, r.pointer, -d);
  } else if (d == 0 && !r.write) {
    addr_ = 15;
  } else {
    ops::emit_add_x_imm(e_.sink(), kAddr, r.pointer, d);
  }
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, miss.index});
  const auto& pin = core_pin(run_.rn);
  const std::uint8_t rn = pin.pinned ? pin.host : 13;
  if (!pin.pinned) ops::emit_ldr_w_uimm(c, 13, kFile, 4 * run_.rn);
  if (run_.min > 0) ops::emit_add_w_imm(c, 13, rn, run_.min);
  if (run_.min < 0) ops::emit_sub_w_imm(c, 13, rn, -run_.min);
  if (run_.min == 0 && rn != 13) ops::emit_mov_w(c, 13, rn);
  std::uint8_t table = 9;
  if (mem_.page_table_reg) {
    table = *mem_.page_table_reg;
  } else {
    ops::emit_ldur_x(c, 9, 22, -8);
  }
  ops::emit_lsr_w_imm(c, 10, 13, 12);
  ops::emit_and_w_imm(c, 12, 13, 0xFFF);
  c.emit_word(0xF8607800u | 10u << 16 | std::uint32_t{table} << 5 | 11);  // LDR X11, [Xt, X10, LSL #3]
  ops::emit_cmp_w_imm(c, 12, 4096 - span);
  c.emit_word(kCcmpLsZeroX11);
  ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondEq, slow);
  if (simple) {
    // The loads again, from the probed page.
    ops::emit_add_x_uxtw(c, kAddr, 11, 13);
    const std::uint8_t a = addr_;
    const std::int32_t at = origin_;
    addr_ = kAddr, origin_ = run_.min;
    emit_loads(c);
    addr_ = a, origin_ = at;
    c.push({ColdKind::BLabel, join.index});
    return true;
  }
  if (addr_ == 15) ops::emit_mov_w(c, 16, 12);  // the read cache follows the window
  ops::emit_add_x_uxtw(c, addr_, 11, 13);
  c.push({ColdKind::BLabel, back.index});
  e_.main_stream().push({ColdKind::BindLabel, back.index});
  for (std::uint8_t h = 9; h <= 13; ++h) drop_gpr_cache_host_reg(e_.gpr_cache, h);
  return false;
}

// K1 and K2: the last two loaded unpinned core registers (only K1 behind a
// post-increment run whose base is not pinned: w14 takes the base).
void RunEmitter::keep_loaded_registers() {
  if (run_.sregs() || run_.dregs() || e_.cond_depth != 0) return;
  const bool base_in_w14 = run_.post() && !core_pin(run_.rn).pinned;
  for (auto m = run_.members.rbegin(); m != run_.members.rend(); ++m) {
    if (m->reg > 14 || core_pin(m->reg).pinned || m->reg == k1_) continue;
    if (k1_ == kNoReg) {
      k1_ = m->reg;
      if (base_in_w14) return;
    } else {
      k2_ = m->reg;
      return;
    }
  }
}

void RunEmitter::emit_writeback(std::uint8_t start) {
  if (!run_.post()) return;
  const auto span = run_.span();
  auto s = e_.sink();
  if (core_pin(run_.rn).pinned) {
    const std::uint8_t h = core_pin(run_.rn).host;
    ops::emit_add_w_imm(s, h, h, span);
    return;
  }
  if (start == kNoReg) {
    ops::emit_ldr_w_uimm(s, 14, kFile, 4 * run_.rn);
    start = 14;
  }
  ops::emit_add_w_imm(s, 14, start, span);
  ops::emit_str_w_uimm(s, 14, kFile, 4 * run_.rn);
}

// The window through the write cache on Rn at origin o (page record in xR,
// page offset in w17, host address in xH when the function has one): one
// page check of w17, then addr_/origin_ from xH or the host page. With the
// window at the origin itself a failed check first moves the cache to the
// window's page (the refill block, emitted after the run).
std::optional<RunEmitter::Refill> RunEmitter::emit_write_cache_hit(std::int32_t o, LabelId slow) {
  constexpr std::uint32_t kCondHi = 8;
  const std::int32_t d = run_.min - o;
  const std::uint32_t span = run_.span();
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const auto host = mem_.wcache_host_reg;
  auto host_page_plus = [&](std::uint8_t off) {
    ops::emit_ldr_x_uimm(e_.sink(), kAddr, rec, 8);
    ops::emit_add_x_uxtw(e_.sink(), kAddr, kAddr, off);
  };
  if (d < 0) {
    ops::emit_sub_w_imm(e_.sink(), 9, 17, -d);
    ops::emit_cmp_w_imm(e_.sink(), 9, 4096 - span);
    e_.emit_cold_b(kCondHi, slow);
    if (host) {
      ops::emit_sub_x_imm(e_.sink(), kAddr, *host, -d);
    } else {
      host_page_plus(9);
    }
    return std::nullopt;
  }
  const auto end = static_cast<std::uint32_t>(run_.max + std::int32_t(run_.bytes) - o);
  ops::emit_cmp_w_imm(e_.sink(), 17, 4096 - end);
  if (d == 0 && mem_.cache_refill && !mem_.stream_store) {
    const Refill r{e_.builder.new_label(), e_.builder.new_label(), e_.last_write_gen_stamped};
    e_.emit_cold_b(kCondHi, r.refill);
    if (host) {
      addr_ = *host;
    } else {
      host_page_plus(17);
    }
    e_.sink().emit_sink_park_then_bind(r.back);
    return r;
  }
  e_.emit_cold_b(kCondHi, slow);
  if (host && run_.max - o <= 252 && (d % 4 == 0 || run_.dregs())) {
    addr_ = *host;
    origin_ = o;
  } else if (host) {
    ops::emit_add_x_imm(e_.sink(), kAddr, *host, d);
  } else if (d == 0) {
    host_page_plus(17);
  } else {
    ops::emit_add_w_imm(e_.sink(), 9, 17, d);
    host_page_plus(9);
  }
  return std::nullopt;
}

// A store run: through the write cache (hit), a resolve that seeds it, or a
// plain resolve into x0/x12; one stamp for all members.
void RunEmitter::emit_store_run(LabelId slow, LabelId join, std::optional<std::int32_t> hit, bool seed) {
  const std::optional<std::uint32_t> constant = constant_start();
  const std::uint8_t t14 = e_.cond_depth == 0 && !run_.post() ? first_cached_in(e_.gpr_cache, 14) : kNoReg;
  std::optional<Refill> refill;
  std::uint8_t rec = 0, start = kNoReg;
  if (hit) {
    rec = *e_.deferred_gen_reg;
    refill = emit_write_cache_hit(*hit, slow);
    free_ = {true, true, addr_ != kAddr && !refill};
  } else if (seed) {
    rec = *e_.deferred_gen_reg;
    if (constant) {
      mem_.emit_write_page_resolve_const_ex(*constant, slow, rec, true, 17, false);
    } else {
      start = start_register();
      mem_.emit_write_page_resolve_into_ex(start, run_.span(), slow, rec, 17, false);
    }
    if (mem_.wcache_host_reg) addr_ = *mem_.wcache_host_reg;
    ops::emit_add_x_uxtw(e_.sink(), addr_, kAddr, 17);
    free_ = {start != 14, true, false};
  } else if (constant) {
    // The page from the region table's immediate slots; the start's page offset an immediate.
    mem_.emit_write_page_resolve_const_ex(*constant, slow, 0, false, 10, false);
    if (*constant & 0xFFF) ops::emit_add_x_imm(e_.sink(), kAddr, 12, *constant & 0xFFF);
    free_ = {true, false, false};
  } else {
    start = start_register();
    mem_.emit_write_page_resolve_into_ex(start, run_.span(), slow, 0, 10, false);
    ops::emit_add_x_uxtw(e_.sink(), kAddr, 12, 10);
    free_ = {start != 14, false, false};
  }
  emit_stores();
  emit_writeback(hit ? kNoReg : start);
  const CacheSnapshot snap = snapshot_without_written();
  const std::uint32_t n = static_cast<std::uint32_t>(run_.members.size());
  if (hit) {
    mem_.emit_wcache_hit_write_gen_update(rec, n, join, true);
  } else {
    mem_.emit_write_gen_update(rec, n, join, true);
  }
  e_.restore_cache_snapshot(snap);
  e_.cond_cache.reset();
  if (t14 != kNoReg && start != 14 && e_.gpr_cache[t14] == kNoHost) e_.gpr_cache[t14] = 14;
  if (seed) {
    e_.last_write_addr = LastAddr{run_.cache_base, seed_origin(run_)};
    e_.last_write_gen_stamped = true;
  }
  if (refill)
    emit_run_base_address(e_, refill->refill, refill->back, slow, run_.rn, run_.min, run_.span(), rec, addr_,
                          refill->stamp);
  emit_slow_path(slow, join, hit || seed);
}

// The stub of a member on the slow path. Words try the direct access
// first: a window that crosses a page or has no direct page of its own may
// still hold members that one.
HelperKind RunEmitter::slow_helper() const {
  if (run_.dregs()) return run_.load() ? HelperKind::Rd64 : HelperKind::Wr64;
  if (!run_.load()) return HelperKind::TryWr32;
  return run_word_read_helper(e_, mem_);
}

void RunEmitter::emit_slow_path(LabelId slow, LabelId join, bool drop_write_cache, bool drop_read_cache) {
  const HelperKind kind = slow_helper();
  const RegFile file = run_.dregs() ? RegFile::dreg : run_.sregs() ? RegFile::sreg : RegFile::core;
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  for (const MemRunAccess& m : run_.members) {
    if (!run_.load()) cold_value_to_arg(e_, file, m.reg);
    cold_guest_address(e_, run_.rn, run_.post() ? 0 : m.offset);
    mem_.append_shard_mem_call(kind, m.pc, true);
    ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
    if (run_.load()) cold_result_to_reg(e_, file, m.reg);
    if (run_.post()) cold_bump_base(e_, run_.rn, 4);
  }
  if (drop_write_cache) ops::emit_movz_w_imm16(c, 17, 0x2000);
  if (drop_read_cache) ops::emit_movz_w_imm16(c, 16, 0x2000);
  if (mem_.fpscr_cache_slot) ops::emit_ldr_w_uimm(c, 8, 31, *mem_.fpscr_cache_slot);
  // x0 and x14 hold what the fast path leaves cached in them.
  if (k2_ != kNoReg) {
    ops::emit_ldr_w_uimm(c, 14, kFile, 4 * k2_);
  } else if (run_.load() && kept_base_in_w14()) {
    ops::emit_ldr_w_uimm(c, 14, kFile, 4 * run_.rn);
  }
  if (k1_ != kNoReg) ops::emit_ldr_w_uimm(c, 0, kFile, 4 * k1_);
  c.push({ColdKind::BLabel, join.index});
}

// The caches that survive the join, less every register the run writes (and
// every copy in the pinned host of one).
CacheSnapshot RunEmitter::snapshot_without_written() const {
  CacheSnapshot snap = e_.snapshot_call_safe_caches();
  auto forget_core = [&](std::uint8_t r) {
    snap.gpr[r] = kNoHost;
    if (core_pin(r).pinned) drop_gpr_cache_host_reg(snap.gpr, core_pin(r).host);
  };
  if (run_.post()) forget_core(run_.rn);
  if (!run_.load()) return snap;
  for (const MemRunAccess& m : run_.members) {
    if (run_.sregs()) {
      forget_cached_guest_reg(e_.plan.vfp_pins, snap.vfp, m.reg);
    } else if (run_.dregs()) {
      forget_cached_guest_reg(e_.plan.vfp_pins, snap.vfp, 2 * m.reg);
      forget_cached_guest_reg(e_.plan.vfp_pins, snap.vfp, 2 * m.reg + 1);
    } else {
      forget_core(m.reg);
    }
  }
  return snap;
}

std::size_t RunEmitter::emit() {
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  const auto reuse = load_reuse(e_, mem_, run_);
  const auto write_origin = write_cache_origin(e_, run_);
  const bool seed = !reuse && seeds_read_cache(e_, mem_, run_);
  const bool write_seed = !write_origin && seeds_write_cache(e_, mem_, run_);
  // Loaded core registers are no cache base any more; the caches on a
  // post-incremented base move with it.
  auto drop_caches_of = [&](std::uint8_t r) {
    if (e_.last_read_addr && e_.last_read_addr->base == r) e_.last_read_addr.reset();
    if (e_.last_write_addr && e_.last_write_addr->base == r) {
      e_.last_write_addr.reset();
      e_.last_write_gen_stamped = false;
    }
  };
  if (run_.post()) e_.shift_caches_on_rn_delta(run_.rn, static_cast<std::int32_t>(run_.span()));
  if (run_.load() && !run_.sregs() && !run_.dregs())
    for (const MemRunAccess& m : run_.members) drop_caches_of(m.reg);
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  if (!run_.load()) {
    emit_store_run(slow, join, write_origin, write_seed);
    return run_.members.size();
  }
  keep_loaded_registers();
  auto join_loads = [&] {
    const CacheSnapshot snap = snapshot_without_written();
    e_.sink().emit_sink_park_then_bind(join);
    e_.restore_cache_snapshot(snap);
    e_.cond_cache.reset();
    if (k1_ != kNoReg) e_.gpr_cache[k1_] = 0;
    if (k2_ != kNoReg) {
      e_.gpr_cache[k2_] = 14;
    } else if (kept_base_in_w14()) {
      e_.gpr_cache[run_.rn] = 14;
    }
  };
  if (reuse) {
    emit_cached_translation(*reuse, slow, join);
    emit_loads(e_.sink());
    emit_writeback(kNoReg);
    join_loads();
    emit_slow_path(slow, join);
    return run_.members.size();
  }
  const std::optional<std::uint32_t> constant = constant_start();
  const std::uint8_t start = start_register();
  // A seed leaves the window's host address in x15 and its page offset in w16.
  if (seed) addr_ = 15;
  if (!constant ||
      !mem_.emit_fast_read_check_const_addr_ex(*constant, run_.span(), slow, seed ? 16 : 12, seed, false))
    mem_.emit_fast_read_check_ex(start, run_.span(), slow, seed ? 16 : 12, false);
  ops::emit_add_x_uxtw(e_.sink(), addr_, 11, start);
  emit_loads(e_.sink());
  emit_writeback(start);
  join_loads();
  if (seed) e_.last_read_addr = LastAddr{run_.cache_base, seed_origin(run_)};
  emit_slow_path(slow, join, false, seed);
  return run_.members.size();
}

}  // namespace

std::optional<MemRun> recognise_mem_run(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end) {
  if (i + 1 >= end || end > insns.size()) return std::nullopt;
  const std::uint32_t w0 = insns[i].word;
  const KindRow* k = nullptr;
  for (const KindRow& row : kKinds)
    if ((w0 & row.mask) == row.value) k = &row;
  if (!k) return std::nullopt;
  MemRun run;
  run.kind = k->kind;
  run.rn = run.cache_base = field(w0, 16);
  run.bytes = k->bytes;
  const bool word_kind = k->kind >= MemRunKind::ldr;
  if (run.rn == 15 || (word_kind && field(w0, 12) == 15)) return std::nullopt;
  if (run.post()) {
    for (std::size_t j = i; j < end && run.members.size() < 16; ++j) {
      const std::uint32_t w = insns[j].word, rt = field(w, 12);
      if ((w & ~0xF000u) != (w0 & ~0xF000u) || rt == 15 || rt == run.rn) break;
      run.members.push_back({insns[j].address, std::int32_t(4 * run.members.size()), std::uint8_t(rt)});
    }
    run.max = 4 * (std::int32_t(run.members.size()) - 1);
    if (run.members.size() < 2) return std::nullopt;
    return run;
  }
  const std::int32_t first = imm_offset(*k, w0);
  run.min = run.max = first;
  for (std::size_t j = i; j < end && run.members.size() < 16; ++j) {
    const std::uint32_t w = insns[j].word;
    if ((w & k->mask) != k->value || field(w, 16) != run.rn || (word_kind && field(w, 12) == 15)) break;
    const std::int32_t off = imm_offset(*k, w);
    if ((off - first) % 4 != 0) break;
    const std::int32_t lo = std::min(run.min, off), hi = std::max(run.max, off);
    if (std::int32_t(k->bytes) + hi - lo > 256) break;
    run.min = lo, run.max = hi;
    run.members.push_back({insns[j].address, off, transfer_reg(k->kind, w)});
    // A load of its own base ends the run.
    if (k->kind == MemRunKind::ldr && field(w, 12) == run.rn) break;
  }
  if (run.members.size() < 2) return std::nullopt;
  return run;
}

std::size_t try_emit_coalesced_mem_run(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                       std::size_t i, std::size_t end) {
  auto run = recognise_mem_run(insns, i, end);
  if (!run) return 0;
  // A word run at immediate offsets through a copy of another register
  // uses that register's caches: the single accesses around it do.
  if (run->kind == MemRunKind::ldr || run->kind == MemRunKind::str)
    if (const AddressAlias* a = mem.base_alias(run->members[0].pc, run->rn); a && a->offset == 0)
      run->cache_base = a->root;
  // Inside a conditional region a post-increment run would move the origins
  // of the caches on its base on one path only: a cache on the base there
  // leaves the words to the single forms, which forget it.
  auto on_base = [&](const std::optional<LastAddr>& c) { return c && c->base == run->rn; };
  if (e.cond_depth != 0 && run->post() && (on_base(e.last_read_addr) || on_base(e.last_write_addr))) return 0;
  // s0 and s1 may hold write-TLB keys. Deferred stamps are owed to the page
  // the next store resolves, so a store run there would stamp out of turn;
  // a load run leaves the loop's registers alone.
  if ((run->sregs() || run->dregs()) && mem.wtlb_slot_mask) return 0;
  if (mem.gen_stamp_deferred && !run->load()) return 0;
  // D values move through the VFP state in memory: none of their S halves may live in a V register.
  if (run->dregs())
    for (const MemRunAccess& m : run->members)
      if (any_vfp_reg_pinned(2u * m.reg, 2u * m.reg + 2, e.plan.vfp_pins)) return 0;
  return RunEmitter(e, mem, *run).emit();
}

}  // namespace arm32_to_a64::emitter

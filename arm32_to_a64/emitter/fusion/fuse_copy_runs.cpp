// Coalesced copy runs. The vector copy loads every byte before it stores
// any, so it only differs from the guest's pair-by-pair forward copy when
// the destination starts inside the source (0 <= wB - wA < N): that case
// goes to the slow path. The chunked copy interleaves its loads and stores
// and so takes the slow path for any overlap.
#include "arm32_to_a64/emitter/fusion/fuse_copy_runs.hpp"

#include <algorithm>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_replay.hpp"
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using insn_bits::bit;
using insn_bits::field;

// | kind      | load (mask, value)      | store (mask, value)     |
struct ShapeRow {
  CopyKind kind;
  std::uint32_t load_mask, load_value, store_mask, store_value;
};
constexpr ShapeRow kShapes[] = {
    {CopyKind::word, 0xFFF00000, 0xE5900000, 0xFFF00000, 0xE5800000},       // LDR/STR Rt, [Rn, #+imm12]
    {CopyKind::word_post, 0xFFF00FFF, 0xE4900004, 0xFFF00FFF, 0xE4800004},  // LDR/STR Rt, [Rn], #4
    {CopyKind::sreg, 0xFFB00F00, 0xED900A00, 0xFFB00F00, 0xED800A00},       // VLDR/VSTR Sd, [Rn, #+imm8*4]
    {CopyKind::dreg, 0xFFF00F00, 0xED900B00, 0xFFF00F00, 0xED800B00},       // VLDR/VSTR Dd (D0-D15)
};

constexpr std::uint32_t kCondLo = 3, kCondHi = 8, kCondLs = 9;
constexpr std::uint8_t kSrc = 9, kDst = 12;  // host pointers of the two areas

std::uint8_t moved_reg(CopyKind kind, std::uint32_t w) {
  return kind == CopyKind::sreg ? field(w, 12) * 2 + bit(w, 22) : field(w, 12);
}
std::uint32_t offset_of(CopyKind kind, std::uint32_t w) {
  switch (kind) {
    case CopyKind::word: return w & 0xFFF;
    case CopyKind::word_post: return 0;
    default: return (w & 0xFF) * 4;
  }
}

struct Moved {
  std::uint8_t reg;
  std::size_t last;  // the pair whose element the register ends with
};

class CopyEmitter {
 public:
  CopyEmitter(FnEmitter& e, MemoryEmitter& mem, const CopyRun& run) : e_(e), mem_(mem), run_(run) {}
  std::size_t emit(std::span<const ir::IrInsn> insns, std::size_t end_of_run);

 private:
  RegFile file() const {
    return run_.kind == CopyKind::dreg ? RegFile::dreg : run_.kind == CopyKind::sreg ? RegFile::sreg : RegFile::core;
  }
  const planner::Pin& pin(std::uint8_t reg) const {
    return file() == RegFile::sreg ? e_.plan.vfp_pins[reg] : e_.plan.gpr_pins[reg];
  }
  std::uint8_t base_address(std::uint8_t temp, std::uint8_t out, std::uint8_t base, std::uint32_t offset);
  // The distance of the run's first access from a cache's address, when the
  // cache holds its (substituted) base with the whole area in its window.
  std::optional<std::int32_t> cache_hit(const std::optional<LastAddr>& c, bool source);
  void copy_vector(const std::vector<std::uint8_t>& v, std::uint8_t tail);
  void copy_chunked(std::uint8_t tail);
  std::uint8_t src_ = kSrc, dst_ = kDst;  // host pointers of the two areas
  void write_back(const std::vector<Moved>& moved, std::uint8_t from);
  HelperKind read_kind() const;
  HelperKind write_kind() const;
  void emit_slow_path(LabelId slow, LabelId resume, bool drop_read, bool drop_write);
  bool ends_before_return(std::span<const ir::IrInsn> insns, std::size_t end_of_run) const;

  FnEmitter& e_;
  MemoryEmitter& mem_;
  const CopyRun& run_;
};

// W`out` = base + offset (a pinned base or a cached copy with offset 0 in place).
std::uint8_t CopyEmitter::base_address(std::uint8_t temp, std::uint8_t out, std::uint8_t base, std::uint32_t offset) {
  const std::uint32_t pc = run_.pairs[0].load_pc;
  if (offset == 0) return e_.reg_or_load(out, base, pc);
  ops::emit_add_w_imm(e_.sink(), out, e_.reg_or_load(temp, base, pc), offset);
  return out;
}

std::optional<std::int32_t> CopyEmitter::cache_hit(const std::optional<LastAddr>& c, bool source) {
  const CopyPair& p = run_.pairs[0];
  const auto [base, at] = source ? mem_.substituted_base(p.load_pc, run_.rs, std::int32_t(p.load_offset))
                                 : mem_.substituted_base(p.store_pc, run_.rd, std::int32_t(p.store_offset));
  if (!c || c->base != base) return std::nullopt;
  const std::int64_t rel = std::int64_t{at} - c->offset, n = run_.bytes();
  if ((rel >= 0 && rel <= 512 && rel + n <= 4096) || (rel < 0 && rel >= -512 && n <= 4096))
    return static_cast<std::int32_t>(rel);
  return std::nullopt;
}

// The run is the block's last word but a return through lr.
bool CopyEmitter::ends_before_return(std::span<const ir::IrInsn> insns, std::size_t end_of_run) const {
  if (!e_.fast_abi_body || e_.cfg.block_entry_hooks || end_of_run + 1 != insns.size()) return false;
  const std::uint32_t w = insns[end_of_run].word;
  return w == 0xE12FFF1E || w == 0xE1A0F00E;
}

void CopyEmitter::copy_vector(const std::vector<std::uint8_t>& v, std::uint8_t tail) {
  const std::uint32_t n = run_.bytes(), chunks = n / 32, quads = n / 16;
  for (const bool store : {false, true}) {
    auto s = e_.sink();
    const std::uint8_t p = store ? dst_ : src_;
    for (std::uint32_t c = 0; c < chunks; ++c) {
      if (store) {
        ops::emit_stp_q(s, v[2 * c], v[2 * c + 1], p, 32 * c);
      } else {
        ops::emit_ldp_q(s, v[2 * c], v[2 * c + 1], p, 32 * c);
      }
    }
    std::uint32_t d = 32 * chunks;
    if (2 * chunks < quads) {
      store ? ops::emit_str_q_uimm(s, v[2 * chunks], p, d) : ops::emit_ldr_q_uimm(s, v[2 * chunks], p, d);
      d += 16;
    }
    if (d + 8 <= n) {
      store ? ops::emit_str_x_uimm(s, 10, p, d) : ops::emit_ldr_x_uimm(s, 10, p, d);
      d += 8;
    }
    if (d + 4 <= n) store ? ops::emit_str_w_uimm(s, tail, p, d) : ops::emit_ldr_w_uimm(s, tail, p, d);
  }
}

void CopyEmitter::copy_chunked(std::uint8_t tail) {
  const std::uint32_t n = run_.bytes();
  auto s = e_.sink();
  std::uint32_t o = 0;
  for (; o + 32 <= n; o += 32) {
    ops::emit_ldp_q(s, 0, 1, src_, o);
    ops::emit_stp_q(s, 0, 1, dst_, o);
  }
  if (o + 16 <= n) {
    ops::emit_ldr_q_uimm(s, 0, src_, o);
    ops::emit_str_q_uimm(s, 0, dst_, o);
    o += 16;
  }
  if (o + 8 <= n) {
    ops::emit_ldr_x_uimm(s, 10, src_, o);
    ops::emit_str_x_uimm(s, 10, dst_, o);
    o += 8;
  }
  if (o + 4 <= n) {
    ops::emit_ldr_w_uimm(s, tail, src_, o);
    ops::emit_str_w_uimm(s, tail, dst_, o);
  }
}

// Each live moved register from its last element, read back at xfrom.
void CopyEmitter::write_back(const std::vector<Moved>& moved, std::uint8_t from) {
  auto s = e_.sink();
  for (const Moved& m : moved) {
    const std::uint32_t o = static_cast<std::uint32_t>(m.last) * run_.element();
    const auto& p = pin(m.reg);
    switch (file()) {
      case RegFile::dreg:
        ops::emit_ldr_x_uimm(s, 10, from, o);
        ops::emit_stur_x(s, 10, ops::kVfpStateReg, dreg_slot(m.reg));
        break;
      case RegFile::sreg:
        ops::emit_ldr_s_uimm(s, p.pinned ? p.host : 0, from, o);
        if (!p.pinned) ops::emit_str_s_uimm(s, 0, ops::kVfpStateReg, sreg_slot(m.reg));
        break;
      case RegFile::core:
        ops::emit_ldr_w_uimm(s, p.pinned ? p.host : 10, from, o);
        if (!p.pinned) ops::emit_str_w_uimm(s, 10, ops::kGuestStateReg, 4 * m.reg);
        break;
    }
  }
}

// Words try the direct access first: a copy that crosses a page or overlaps
// may still find each word in a direct page.
HelperKind CopyEmitter::read_kind() const {
  if (run_.kind == CopyKind::dreg) return HelperKind::Rd64;
  return run_word_read_helper(e_, mem_);
}
HelperKind CopyEmitter::write_kind() const {
  return run_.kind == CopyKind::dreg ? HelperKind::Wr64 : HelperKind::TryWr32;
}

void CopyEmitter::emit_slow_path(LabelId slow, LabelId resume, bool drop_read, bool drop_write) {
  const bool d = run_.kind == CopyKind::dreg, post = run_.kind == CopyKind::word_post;
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  for (const CopyPair& p : run_.pairs) {
    cold_guest_address(e_, run_.rs, std::int32_t(p.load_offset));
    mem_.append_shard_mem_call(read_kind(), p.load_pc, true);
    ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
    cold_result_to_reg(e_, file(), p.reg);
    if (post) cold_bump_base(e_, run_.rs, 4);
    d ? ops::emit_mov_x(c, 2, 0) : ops::emit_mov_w(c, 2, 0);
    cold_guest_address(e_, run_.rd, std::int32_t(p.store_offset));
    mem_.append_shard_mem_call(write_kind(), p.store_pc, true);
    ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
    if (post) cold_bump_base(e_, run_.rd, 4);
  }
  if (drop_read) ops::emit_movz_w_imm16(c, 16, 0x2000);
  if (drop_write) ops::emit_movz_w_imm16(c, 17, 0x2000);
  if (mem_.fpscr_cache_slot) ops::emit_ldr_w_uimm(c, 8, 31, *mem_.fpscr_cache_slot);
  c.push({ColdKind::BLabel, resume.index});
}

std::size_t CopyEmitter::emit(std::span<const ir::IrInsn> insns, std::size_t end_of_run) {
  const std::uint32_t n = run_.bytes();
  const bool post = run_.kind == CopyKind::word_post, words = file() == RegFile::core;
  // Vector registers free of pinned S registers, in the order the copy takes them.
  std::vector<std::uint8_t> free;
  for (std::uint8_t v = 0; v < 8; ++v)
    if (std::none_of(e_.plan.vfp_pins.begin(), e_.plan.vfp_pins.end(),
                     [&](const planner::Pin& p) { return p.pinned && p.host == v; }))
      free.push_back(v);
  const bool vector = !post && free.size() >= n / 16;
  if (!vector && (free.size() < 2 || free[0] != 0 || free[1] != 1)) return 0;

  // The caches the run reads through or seeds, taken before the moved registers drop theirs.
  const bool wcache_regs = mem_.wcache_host_reg && e_.deferred_gen_reg;
  std::optional<std::int32_t> read_hit, wread_hit, write_hit;
  if (!post) {
    read_hit = cache_hit(e_.last_read_addr, true);
    if (!read_hit && wcache_regs) wread_hit = cache_hit(e_.last_write_addr, true);
    if (wcache_regs) write_hit = cache_hit(e_.last_write_addr, false);
  }
  const bool read_valid = e_.last_read_addr.has_value(), write_valid = e_.last_write_addr.has_value();

  auto drop_caches_of = [&](std::uint8_t r) {
    if (e_.last_read_addr && e_.last_read_addr->base == r) e_.last_read_addr.reset();
    if (e_.last_write_addr && e_.last_write_addr->base == r) {
      e_.last_write_addr.reset();
      e_.last_write_gen_stamped = false;
    }
  };
  std::vector<Moved> moved;
  for (std::size_t k = 0; k < run_.pairs.size(); ++k) {
    const std::uint8_t r = run_.pairs[k].reg;
    auto it = std::find_if(moved.begin(), moved.end(), [&](const Moved& m) { return m.reg == r; });
    if (it == moved.end()) {
      moved.push_back({r, k});
    } else {
      it->last = k;
    }
    if (words) drop_caches_of(r);
  }
  // A post-incremented run ends with neither base cache, whichever base it held.
  if (post) {
    e_.last_read_addr.reset();
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
  }
  // A seed serves the rest of the block: the destination when it is a base
  // again, the source when it is loaded through again first. Blocks that
  // carry the cache registers through a loop (a stream-store loop, a read
  // cache the loop keeps, a planned split copy) leave them alone.
  // The rest of the block includes its last word, which the run may not
  // take: a return that pops or loads the pc through a base reads through
  // the seeded cache too.
  const bool carried = block_carries_cache_regs(e_, mem_);
  const std::size_t rest = insns.size();
  const bool seed_write = !post && !carried && e_.deferred_gen_reg && !write_valid && !wread_hit && !write_hit &&
                          !mem_.wcache_seeds.empty() && reg_used_as_base(insns, end_of_run, rest, run_.rd);
  const auto& rc = e_.last_read_addr;
  const bool seed_read = !post && !carried && !mem_.loop_read_cache && !read_hit && !wread_hit &&
                         mem_.read_cache_on && mem_.wcache_host_reg != std::uint8_t{15} &&
                         reg_read_before_write(insns, end_of_run, rest, run_.rs, rc.has_value(), rc ? rc->base : 0);
  const std::uint64_t live = live_regs_before(e_, insns, end_of_run);
  // Right before a return only what the callers read counts (lr always).
  const bool at_return = ends_before_return(insns, end_of_run);
  std::erase_if(moved, [&](const Moved& m) {
    switch (file()) {
      case RegFile::dreg:
        return !(live >> (16 + 2 * m.reg) & 3) || (at_return && !(e_.ret_live_sregs >> (2 * m.reg) & 3));
      case RegFile::sreg: return !(live >> (16 + m.reg) & 1) || (at_return && !(e_.ret_live_sregs >> m.reg & 1));
      case RegFile::core:
        return !(live >> m.reg & 1) || (at_return && m.reg != 14 && !(e_.ret_live_gprs >> m.reg & 1));
    }
    return false;
  });
  // One live register whose value is the copy's last word: it takes that word on the way.
  const bool single_tail = words && n % 8 == 4 && moved.size() == 1 && moved[0].last + 1 == run_.pairs.size();
  const std::uint8_t tail =
      single_tail && pin(moved[0].reg).pinned ? pin(moved[0].reg).host : vector ? std::uint8_t{11} : std::uint8_t{10};

  e_.scratch.helpers.get_or_alloc(e_.builder, read_kind());
  e_.scratch.helpers.get_or_alloc(e_.builder, write_kind());
  const LabelId slow = e_.builder.new_label(), resume = e_.builder.new_label();
  const std::uint8_t a = base_address(9, 13, run_.rs, run_.pairs[0].load_offset);
  const std::uint8_t b = base_address(10, 14, run_.rd, run_.pairs[0].store_offset);
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  {
    auto s = e_.sink();
    ops::emit_sub_w(s, 9, b, a);
    if (vector) {
      ops::emit_cmp_w_imm(s, 9, n);
    } else {
      ops::emit_add_w_imm(s, 9, 9, n - 1);
      ops::emit_cmp_w_imm(s, 9, 2 * n - 2);
    }
  }
  e_.emit_cold_b(vector ? kCondLo : kCondLs, slow);
  if (read_hit) {
    src_ = emit_cached_window_pointer(e_, 15, 16, *read_hit, run_.bytes(), kSrc, slow);
  } else if (wread_hit) {
    src_ = emit_cached_window_pointer(e_, *mem_.wcache_host_reg, 17, *wread_hit, run_.bytes(), kSrc, slow);
  } else {
    src_ = seed_read ? 15 : kSrc;
    mem_.emit_fast_read_check_ex(a, n, slow, seed_read ? 16 : 12, false);
    ops::emit_add_x_uxtw(e_.sink(), src_, 11, a);
  }
  std::uint8_t rec = 0;
  if (write_hit) {
    rec = *e_.deferred_gen_reg;
    dst_ = emit_cached_window_pointer(e_, *mem_.wcache_host_reg, 17, *write_hit, run_.bytes(), kDst, slow);
  } else if (seed_write) {
    rec = *e_.deferred_gen_reg;
    mem_.emit_write_page_resolve_into_ex(b, n, slow, rec, 17, false);
    dst_ = mem_.wcache_host_reg.value_or(kDst);
    ops::emit_add_x_uxtw(e_.sink(), dst_, 12, 17);
  } else {
    mem_.emit_write_page_resolve_into_ex(b, n, slow, 0, 10, false);
    ops::emit_add_x_uxtw(e_.sink(), kDst, 12, 10);
  }
  if (vector) {
    copy_vector(free, tail);
  } else {
    copy_chunked(tail);
  }
  for (std::uint8_t v : free) drop_vfp_cache_host_reg(e_.vfp_cache, v);
  if (single_tail) {
    if (!pin(moved[0].reg).pinned) ops::emit_str_w_uimm(e_.sink(), tail, ops::kGuestStateReg, 4 * moved[0].reg);
  } else {
    write_back(moved, vector ? dst_ : src_);
  }
  if (post) {
    for (const auto& [base, host] : {std::pair{run_.rs, a}, std::pair{run_.rd, b}}) {
      auto s = e_.sink();
      if (e_.plan.gpr_pins[base].pinned) {
        ops::emit_add_w_imm(s, host, host, n);
      } else {
        ops::emit_add_w_imm(s, 10, host, n);
        ops::emit_str_w_uimm(s, 10, ops::kGuestStateReg, 4 * base);
      }
    }
  }
  const auto stores = static_cast<std::uint32_t>(run_.pairs.size());
  if (write_hit) {
    mem_.emit_wcache_hit_write_gen_update(rec, stores, resume, true);
  } else {
    mem_.emit_write_gen_update(rec, stores, resume, true);
  }
  if (seed_write) {
    e_.last_write_addr = LastAddr{run_.rd, std::int32_t(run_.pairs[0].store_offset)};
    e_.last_write_gen_stamped = true;
  }
  if (seed_read) e_.last_read_addr = LastAddr{run_.rs, std::int32_t(run_.pairs[0].load_offset)};
  e_.cond_cache.reset();
  emit_slow_path(slow, resume, read_valid || seed_read, e_.deferred_gen_reg && (write_valid || seed_write));
  return 2 * run_.pairs.size();
}

}  // namespace

std::optional<CopyRun> recognise_copy_run(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end) {
  if (end > insns.size() || i + 3 >= end) return std::nullopt;
  const std::uint32_t l0 = insns[i].word, s0 = insns[i + 1].word;
  const ShapeRow* shape = nullptr;
  for (const ShapeRow& row : kShapes)
    if ((l0 & row.load_mask) == row.load_value && (s0 & row.store_mask) == row.store_value) shape = &row;
  if (!shape) return std::nullopt;
  CopyRun run;
  run.kind = shape->kind;
  run.rs = field(l0, 16);
  run.rd = field(s0, 16);
  if (run.rs == 15 || run.rd == 15 || run.rs == run.rd) return std::nullopt;
  const bool words = run.kind == CopyKind::word || run.kind == CopyKind::word_post;
  const std::uint32_t a = offset_of(run.kind, l0), b = offset_of(run.kind, s0);
  for (std::size_t j = i; j + 1 < end && run.pairs.size() < 16; j += 2) {
    const std::uint32_t lw = insns[j].word, sw = insns[j + 1].word;
    if ((lw & shape->load_mask) != shape->load_value || (sw & shape->store_mask) != shape->store_value) break;
    if (field(lw, 16) != run.rs || field(sw, 16) != run.rd) break;
    const std::uint8_t r = moved_reg(run.kind, lw);
    if (moved_reg(run.kind, sw) != r) break;
    if (words && (r == run.rs || r == run.rd || r == 15)) break;
    const std::uint32_t k = static_cast<std::uint32_t>(run.pairs.size()), step = k * run.element();
    if (offset_of(run.kind, lw) != a + (run.kind == CopyKind::word_post ? 0 : step) ||
        offset_of(run.kind, sw) != b + (run.kind == CopyKind::word_post ? 0 : step))
      break;
    run.pairs.push_back({insns[j].address, insns[j + 1].address, a + step, r, b + step});
  }
  if (run.pairs.size() < 2) return std::nullopt;
  if (run.kind == CopyKind::word_post)
    for (auto& p : run.pairs) p.load_offset = p.store_offset = 0;
  return run;
}

std::size_t try_emit_coalesced_copy_run(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                        std::size_t i, std::size_t end) {
  if (e.cond_depth) return 0;
  const auto run = recognise_copy_run(insns, i, end);
  if (!run) return 0;
  // The copy's vector registers and x1/x2 may hold write-TLB keys; deferred
  // stamps are owed to the page the next store resolves.
  if (mem.wtlb_slot_mask || mem.gen_stamp_deferred) return 0;
  // D values move through the VFP state in memory: none of their S halves may live in a V register.
  if (run->kind == CopyKind::dreg)
    for (const CopyPair& p : run->pairs)
      if (any_vfp_reg_pinned(2u * p.reg, 2u * p.reg + 2, e.plan.vfp_pins)) return 0;
  return CopyEmitter(e, mem, *run).emit(insns, i + 2 * run->pairs.size());
}

namespace {

// One live element of a copied list: its position and guest register.
struct LiveElement {
  std::uint32_t pos;
  std::uint8_t reg;
};

// Loads the elements at [xP + b + 4 pos] into their pins, else through the
// two temporaries into the register file; an element and the next position
// share an LDP (and an STP when both go to neighbouring slots).
void load_live_elements(FnEmitter& e, bool sregs, std::uint8_t p, std::int32_t b,
                        const std::vector<LiveElement>& elems) {
  const std::uint8_t file = sregs ? ops::kVfpStateReg : ops::kGuestStateReg, t0 = sregs ? 0 : 10,
                     t1 = sregs ? 1 : 11;
  auto pin = [&](std::uint8_t r) -> const planner::Pin& { return sregs ? e.plan.vfp_pins[r] : e.plan.gpr_pins[r]; };
  auto slot = [&](std::uint8_t r) { return sregs ? sreg_slot(r) : 4u * r; };
  auto s = e.sink();
  auto store = [&](std::uint8_t t, std::uint8_t r) {
    sregs ? ops::emit_str_s_uimm(s, t, file, slot(r)) : ops::emit_str_w_uimm(s, t, file, slot(r));
  };
  for (std::size_t k = 0; k < elems.size();) {
    const LiveElement& x = elems[k];
    const std::int64_t o = std::int64_t{b} + 4 * x.pos;
    const std::uint8_t hx = pin(x.reg).pinned ? pin(x.reg).host : t0;
    if (k + 1 < elems.size() && elems[k + 1].pos == x.pos + 1 && o >= -256 && o <= 252 && b % 4 == 0) {
      const LiveElement& y = elems[k + 1];
      const std::uint8_t hy = pin(y.reg).pinned ? pin(y.reg).host : t1;
      sregs ? ops::emit_ldp_s(s, hx, hy, p, o) : ops::emit_ldp_w(s, hx, hy, p, o);
      const bool both = !pin(x.reg).pinned && !pin(y.reg).pinned && y.reg == x.reg + 1;
      if (both) {
        sregs ? ops::emit_stp_s(s, t0, t1, file, slot(x.reg)) : ops::emit_stp_w(s, t0, t1, file, slot(x.reg));
      } else {
        if (!pin(x.reg).pinned) store(t0, x.reg);
        if (!pin(y.reg).pinned) store(t1, y.reg);
      }
      k += 2;
      continue;
    }
    sregs ? ops::emit_ldr_s_uimm(s, hx, p, static_cast<std::uint32_t>(o))
          : ops::emit_ldr_w_uimm(s, hx, p, static_cast<std::uint32_t>(o));
    if (!pin(x.reg).pinned) store(t0, x.reg);
    ++k;
  }
  if (sregs) {
    drop_vfp_cache_host_reg(e.vfp_cache, 0);
    drop_vfp_cache_host_reg(e.vfp_cache, 1);
  }
}

}  // namespace

void emit_load_live_core_list(FnEmitter& e, std::uint8_t p, std::int32_t b, std::span<const std::uint8_t> regs,
                              std::uint64_t live) {
  std::vector<LiveElement> elems;
  for (std::size_t j = 0; j < regs.size(); ++j)
    if (live >> regs[j] & 1) elems.push_back({static_cast<std::uint32_t>(j), regs[j]});
  load_live_elements(e, false, p, b, elems);
}

void emit_load_live_sreg_run(FnEmitter& e, std::uint8_t p, std::int32_t b, std::uint8_t f, std::uint32_t n,
                             std::uint64_t live) {
  std::vector<LiveElement> elems;
  for (std::uint32_t i = 0; i < n; ++i)
    if (live >> (16 + f + i) & 1) elems.push_back({i, static_cast<std::uint8_t>(f + i)});
  load_live_elements(e, true, p, b, elems);
}

}  // namespace arm32_to_a64::emitter

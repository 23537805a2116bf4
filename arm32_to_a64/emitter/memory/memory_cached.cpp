// Accesses through a translation cache: a page-bound check on the cached page
// offset and one load at an immediate distance from the cached host address.
// The check keeps guest flags in host NZCV when a shift-and-test form exists
// for the distance, else it parks them and compares. The cold path asks the
// read-check stub (which also returns the page-table entry, so the cache can
// be refilled for the new base value) and falls back to the runtime read.
#include <algorithm>
#include <string>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;

constexpr std::uint32_t kCondHi = 8, kCondLo = 3;

HelperKind rc_kind(std::uint32_t size, bool table_in_x19) {
  const std::uint32_t log2 = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  return static_cast<HelperKind>(static_cast<std::uint32_t>(HelperKind::RcRd8) + log2 + (table_in_x19 ? 4 : 0));
}
HelperKind rd_kind(std::uint32_t size) {
  const std::uint32_t log2 = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
  return static_cast<HelperKind>(static_cast<std::uint32_t>(HelperKind::Rd8) + log2);
}

}  // namespace

MemoryEmitter::FlagForm MemoryEmitter::cached_flag_form(std::int32_t d, std::uint32_t size) {
  if (host_flags_mode && e_.flags_in_nzcv) {
    const FlagForm kept = e_.park_pending ? FlagForm::SaveRestore : FlagForm::Restore;
    const std::int64_t last = std::int64_t{d} + size - 1;
    if (d < 0 && -d < 4096 && -std::int64_t{d} >= std::int64_t{size} - 1) return kept;
    if (d >= 0 && last == 0) return kept;
    if (d >= 0 && last > 0 && last < 4096 && e_.park_pending) return FlagForm::SaveRestore;
  }
  park_owed_and_forget_flags();
  return FlagForm::None;
}

// A register-offset access keeps the flags in NZCV where its page check can:
// a byte always, a word only when it must save them on the cold path anyway.
MemoryEmitter::FlagForm MemoryEmitter::cached_index_flag_form(std::uint32_t size) {
  if (host_flags_mode && e_.flags_in_nzcv && (size == 1 || e_.park_pending))
    return e_.park_pending ? FlagForm::SaveRestore : FlagForm::Restore;
  park_owed_and_forget_flags();
  return FlagForm::None;
}

// The 0x2000 marker, a stale offset and an access leaving the page all fail.
void MemoryEmitter::emit_cached_page_check(std::int32_t d, std::uint32_t size, std::uint8_t page, FlagForm form,
                                           LabelId slow, bool store) {
  auto s = e_.sink();
  auto& m = e_.main_stream();
  if (form != FlagForm::None) {
    std::uint8_t t = 9, src = page;
    if (d < 0) {
      ops::emit_sub_w_imm(s, 9, page, static_cast<std::uint64_t>(-d));
      t = 10;
      src = 9;
    } else if (d + static_cast<std::int32_t>(size) - 1 > 0) {
      ops::emit_add_w_imm(s, 9, page, static_cast<std::uint64_t>(d) + size - 1);
      src = 9;
    }
    // The shift bypasses the sink, which would park the flags first.
    drop_gpr_cache_host_reg(e_.gpr_cache, t);
    ops::emit_lsr_w_imm(m, t, src, 12);
    ops::emit_cbnz_far(m, e_.builder, e_.near_branches, 0, t, slow);
    return;
  }
  if (d < 0) {
    ops::emit_sub_w_imm(s, 9, page, static_cast<std::uint64_t>(-d));
    // A load may start before the page offset range that a store must stay in.
    const std::int32_t limit = store ? 4096 - static_cast<std::int32_t>(size)
                                     : d + std::min<std::int32_t>(4096 - static_cast<std::int32_t>(size) - d, 4095);
    ops::emit_cmp_w_imm(s, 9, static_cast<std::uint64_t>(limit));
  } else {
    ops::emit_cmp_w_imm(s, page, 4096 - size - static_cast<std::uint32_t>(d));
  }
  ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondHi, slow);
  e_.cond_cache.reset();
}

// X9 = page offset + scaled index: an access leaving the page fails. The
// flag-keeping form shifts its last byte's offset into `scratch` instead of
// comparing.
void MemoryEmitter::emit_cached_index_page_check(std::uint32_t size, FlagForm form, std::uint8_t scratch,
                                                 LabelId slow) {
  auto s = e_.sink();
  auto& m = e_.main_stream();
  if (form != FlagForm::None) {
    drop_gpr_cache_host_reg(e_.gpr_cache, scratch);
    std::uint8_t src = 9;
    if (size == 4) {
      ops::emit_add_x_imm(s, scratch, 9, 3);
      src = scratch;
    }
    ops::emit_word(m, 0xD34CFC00u | std::uint32_t{src} << 5 | scratch);  // LSR Xscratch, Xsrc, #12
    ops::emit_cbnz_far(m, e_.builder, e_.near_branches, 1, scratch, slow);
    return;
  }
  ops::emit_word(s, a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(1, 1, 1, 31, 9, 4096 - size, false)));
  ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondHi, slow);
  e_.cond_cache.reset();
}

// Behind the access: the clobbering form parks owed flags; the preserving one
// leaves the guest flags in host NZCV, still owed when they were.
void MemoryEmitter::bind_cached_join(LabelId join, FlagForm form) {
  if (form == FlagForm::None) return bind_join(join);
  e_.main_stream().push({ColdKind::BindLabel, join.index});
  gen_joins_.insert(join.index);
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.flags_in_nzcv = true;
  e_.nz_in_nzcv = false;
  e_.park_pending = form == FlagForm::SaveRestore;
  e_.cond_cache.reset();
}

// w1 = the guest address base + offset, on the cold path.
void MemoryEmitter::emit_cold_base_address(std::uint8_t base, std::int32_t offset) {
  auto& c = e_.cold_stream();
  const auto& pin = e_.plan.gpr_pins[base];
  if (pin.pinned) {
    ops::emit_mov_w(c, 1, pin.host);
  } else {
    ops::emit_ldr_w_uimm(c, 1, 21, 4u * base);
  }
  if (offset > 0) ops::emit_add_w_imm(c, 1, 1, static_cast<std::uint64_t>(offset));
  if (offset < 0) ops::emit_sub_w_imm(c, 1, 1, -static_cast<std::int64_t>(offset));
}

void MemoryEmitter::emit_cold_index_address(std::uint8_t rn, std::uint8_t rm, std::uint32_t shift_type,
                                            std::uint32_t amount) {
  auto& c = e_.cold_stream();
  emit_cold_base_address(rn, 0);
  const auto shift = static_cast<a64_elf::encode::A64Shift>(shift_type);
  const auto& pin = e_.plan.gpr_pins[rm];
  if (pin.pinned) {
    ops::emit_add_w_shifted(c, 1, 1, pin.host, shift, amount);
  } else {
    ops::emit_ldr_w_uimm(c, 9, 21, 4u * rm);
    ops::emit_add_w_shifted(c, 1, 1, 9, shift, amount);
  }
}

// After the read-check stub found a direct page (x11 its entry): the cached
// location base + cache offset moves with the base when it stays in the page.
void MemoryEmitter::emit_cold_rcache_refill(std::int32_t d, LabelId done) {
  auto& c = e_.cold_stream();
  const LabelId skip = e_.builder.new_label();
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, skip);
  if (d == 0) {
    ops::emit_and_w_imm(c, 16, 1, 0xFFF);
    ops::emit_add_x_uxtw(c, 15, 11, 1);
  } else {
    ops::emit_and_w_imm(c, 9, 1, 0xFFF);
    if (d < 0) {
      ops::emit_add_w_imm(c, 9, 9, static_cast<std::uint64_t>(-d));
      ops::emit_cmp_w_imm(c, 9, 0xFFF);
      ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondHi, skip);
    } else {
      // SUBS w9, w9, #d
      ops::emit_word(c, a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 1, 1, 9, 9, d, false)));
      ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondLo, skip);
    }
    ops::emit_mov_w(c, 16, 9);
    if (d > 0) ops::emit_sub_w_imm(c, 9, 1, static_cast<std::uint64_t>(d));
    if (d < 0) ops::emit_add_w_imm(c, 9, 1, static_cast<std::uint64_t>(-d));
    ops::emit_add_x_uxtw(c, 15, 11, 9);
  }
  c.push({ColdKind::BLabel, done.index});
  c.push({ColdKind::BindLabel, skip.index});
}

// The cache a load at `offset` from `base` reads through: the read cache when
// it holds the base in its window, else the write cache when it does and
// there is a host pointer for it (register-offset loads need offset 0).
std::optional<MemoryEmitter::CachedPage> MemoryEmitter::cached_read_page(std::uint8_t base, std::int32_t offset,
                                                                         std::uint32_t size, bool indexed) const {
  auto fits = [&](const std::optional<LastAddr>& c) -> std::optional<std::int32_t> {
    if (!c || c->base != base) return std::nullopt;
    const std::int64_t dist = std::int64_t{offset} - c->offset;
    if (indexed ? dist != 0 : !single_access_window(dist, size)) return std::nullopt;
    return static_cast<std::int32_t>(dist);
  };
  if (auto d = fits(e_.last_read_addr)) return CachedPage{15, 16, *d};
  if (!wcache_host_reg || !e_.deferred_gen_reg) return std::nullopt;
  if (auto d = fits(e_.last_write_addr)) return CachedPage{*wcache_host_reg, 17, *d};
  return std::nullopt;
}

// A write-cache refill moves x5/w17 (and xH) to another page: never while a
// stamp is owed to the page they hold.
bool MemoryEmitter::write_cache_refill_allowed() const {
  return e_.cond_depth == 0 && cache_refill && seeds_allowed();
}

// After the read-check stub loaded the value (w1 the guest address): the
// write cache follows the base to the accessed page when that page takes
// direct writes and the cached location stays in it. A page the cache
// counts as stamped is stamped at once.
void MemoryEmitter::emit_cold_wcache_load_refill(std::int32_t d, LabelId done) {
  auto& c = e_.cold_stream();
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const LabelId skip = e_.builder.new_label();
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, skip);
  ops::emit_lsr_w_imm(c, 11, 1, 20);
  c.emit_word(rrr(kLdrXLsl3, 9, 22, 11));
  ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 9, skip);
  c.emit_word(ubfx_page(11, 1));
  ops::emit_add_x_lsl(c, 9, 9, 11, 5);
  ops::emit_ldr_x_uimm(c, 11, 9, 8);
  ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 11, skip);
  ops::emit_and_w_imm(c, 10, 1, 0xFFF);
  if (d < 0) {
    ops::emit_add_w_imm(c, 10, 10, static_cast<std::uint64_t>(-d));
    ops::emit_cmp_w_imm(c, 10, 0xFFF);
    ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondHi, skip);
  } else if (d > 0) {
    // SUBS w10, w10, #d
    ops::emit_word(c, a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 1, 1, 10, 10, d, false)));
    ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondLo, skip);
  }
  ops::emit_mov_x(c, rec, 9);
  ops::emit_mov_w(c, 17, 10);
  ops::emit_add_x_uxtw(c, *wcache_host_reg, 11, 10);
  if (e_.last_write_gen_stamped) {
    ops::emit_ldur_x(c, 3, 22, -0x20);
    ops::emit_add_x_imm(c, 3, 3, 1);
    ops::emit_stur_x(c, 3, 22, -0x20);
    ops::emit_str_x_uimm(c, 3, rec, 0x10);
  }
  c.push({ColdKind::BLabel, done.index});
  c.push({ColdKind::BindLabel, skip.index});
}

bool MemoryEmitter::try_emit_cached_read(std::uint32_t size, std::uint32_t pc, std::uint8_t base,
                                         std::int32_t offset, std::uint8_t d_reg, bool to_s, std::uint8_t sreg,
                                         bool is_signed) {
  if (size != 1 && size != 2 && size != 4 && size != 8) platform::die("internal error: entered unreachable code");
  const std::optional<CachedPage> page = cached_read_page(base, offset, size, false);
  if (!page) return false;
  const auto d = page->d;
  const HelperKind rc = rc_kind(size, page_table_reg == 19);
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  const bool writes_x0 = size == 8 || (!to_s && d_reg == 0);
  std::uint8_t t14 = kNoReg, t0 = kNoReg;
  if (e_.cond_depth == 0) {
    if (to_s || d_reg != 14) t14 = first_cached_in(e_.gpr_cache, 14);
    if (!writes_x0) {
      t0 = first_cached_in(e_.gpr_cache, 0);
      if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
    }
  }
  const FlagForm form = cached_flag_form(d, size);
  emit_cached_page_check(d, size, page->offset_reg, form, slow, false);
  const std::uint32_t word = size == 8 ? kLdrXUxtw : load_word(size, is_signed, to_s);
  at_any_offset(e_.sink(), word, size == 8 ? 0 : to_s ? sreg : d_reg, page->pointer, d);

  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  bind_cached_join(join, form);
  e_.restore_cache_snapshot(snap);
  remember_cached_in(t14, t0);
  auto& c = e_.cold_stream();
  open_cold_path(slow, form == FlagForm::SaveRestore);
  emit_cold_base_address(base, offset);
  c.push({ColdKind::BlLabel, e_.scratch.helpers.get_or_alloc(e_.builder, rc).index});
  emit_cold_wtlb_poison();
  const LabelId done = e_.builder.new_label();
  if (page->offset_reg == 16 && e_.cond_depth == 0 && cache_refill) {
    emit_cold_rcache_refill(d, done);
  } else if (page->offset_reg == 17 && write_cache_refill_allowed()) {
    emit_cold_wcache_load_refill(d, done);
  } else {
    ops::emit_cbz_far(c, e_.builder, e_.near_branches, 0, 12, done);
  }
  append_shard_mem_call(rd_kind(size), pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  c.push({ColdKind::BindLabel, done.index});
  if (to_s) {
    ops::emit_fmov_s_from_w(c, sreg, 0);
  } else if (is_signed && size <= 2) {
    c.emit_word(size == 1 ? sxtb(d_reg, 0) : sxth(d_reg, 0));
  } else if (size <= 4 && d_reg != 0) {
    ops::emit_mov_w(c, d_reg, 0);
  }
  reload_fpscr_cache();
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
  return true;
}

// After the write-check stub stored (x0 its page record, x11 the host page or 0,
// w10 the page offset): the write cache follows the base when the cached
// location stays in the new page.
void MemoryEmitter::emit_cold_wcache_refill(std::int32_t d, LabelId refilled) {
  auto& c = e_.cold_stream();
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const LabelId skip = e_.builder.new_label();
  ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 11, skip);
  std::uint8_t off = 10;
  if (d < 0) {
    ops::emit_add_w_imm(c, 9, 10, static_cast<std::uint64_t>(-d));
    ops::emit_cmp_w_imm(c, 9, 0xFFF);
    ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondHi, skip);
    off = 9;
  } else if (d > 0) {
    // SUBS w9, w10, #d
    ops::emit_word(c, a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 1, 1, 9, 10, d, false)));
    ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondLo, skip);
    off = 9;
  }
  ops::emit_mov_x(c, rec, 0);
  ops::emit_mov_w(c, 17, off);
  if (wcache_host_reg) ops::emit_add_x_uxtw(c, *wcache_host_reg, 11, off);
  c.push({ColdKind::BLabel, refilled.index});
  c.push({ColdKind::BindLabel, skip.index});
}

void MemoryEmitter::check_cached_index_args(std::uint32_t size, std::uint32_t shift_type, std::uint32_t amount,
                                            std::uint8_t rm) {
  if (size != 1 && size != 4) platform::die("internal error: entered unreachable code");
  if (shift_type > 2) platform::die("internal error: entered unreachable code");
  if (amount >= 32) platform::die("invalid add/sub shift " + std::to_string(shift_type) + " #" + std::to_string(amount));
  if (rm >= 15) platform::die("internal error: entered unreachable code");
}

std::uint8_t MemoryEmitter::cached_index_reg(std::uint8_t rm, std::uint32_t pc, bool avoid_w11) {
  const auto& pin = e_.plan.gpr_pins[rm];
  if (pin.pinned && pin.host != 9 && !(avoid_w11 && pin.host == 11)) return pin.host;
  if (pin.pinned || e_.gpr_cache[rm] != kNoHost) {
    const std::uint8_t held = pin.pinned ? pin.host : e_.gpr_cache[rm];
    if (held != 10) ops::emit_mov_w(e_.sink(), 10, held);
  } else {
    e_.emit_load_guest_reg(10, rm, pc);
  }
  return 10;
}

// Word indexes shifted by 2 and plain indexes fold into the ADD's extend;
// any other shift goes through w10 first.
MemoryEmitter::CachedIndex MemoryEmitter::emit_cached_index_add(std::uint8_t index, std::uint32_t shift_type,
                                                                std::uint32_t amount, std::uint32_t size,
                                                                std::uint8_t base) {
  auto s = e_.sink();
  const bool extend = shift_type == 0 && (amount == 0 || (amount == 2 && size == 4));
  std::uint8_t at = index;
  if (!extend) {
    if (shift_type == 0) ops::emit_lsl_w_imm(s, 10, index, amount);
    if (shift_type == 1) ops::emit_lsr_w_imm(s, 10, index, amount);
    if (shift_type == 2) ops::emit_asr_w_imm(s, 10, index, amount);
    at = 10;
  }
  const std::uint32_t scale = extend ? amount : 0;
  // ADD X9, Xbase, Wat, UXTW #scale
  ops::emit_word(s, 0x8B204000u | std::uint32_t{at} << 16 | scale << 10 | std::uint32_t{base} << 5 | 9);
  return {at, extend && amount == 2};
}

bool MemoryEmitter::try_emit_cached_reg_read(std::uint32_t size, std::uint32_t pc, std::uint8_t rn, std::uint8_t rm,
                                             std::uint32_t shift_type, std::uint32_t amount, std::uint8_t d_reg) {
  check_cached_index_args(size, shift_type, amount, rm);
  if (e_.cond_depth != 0 || (cache_refill && amount != 0 && page_table_reg)) return false;
  const std::optional<CachedPage> page = cached_read_page(rn, 0, size, true);
  if (!page) return false;
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  const std::uint8_t t14 = d_reg != 14 ? first_cached_in(e_.gpr_cache, 14) : kNoReg;
  const FlagForm form = cached_index_flag_form(size);
  auto s = e_.sink();
  const std::uint8_t index = cached_index_reg(rm, pc, false);
  const CachedIndex at = emit_cached_index_add(index, shift_type, amount, size, page->offset_reg);
  emit_cached_index_page_check(size, form, 9, slow);
  const std::uint32_t load = size == 1 ? kLdrbUxtw : kLdrWUxtw;
  ops::emit_word(s, rrr(load, d_reg, page->pointer, at.reg) | (at.lsl2 ? 1u << 12 : 0));

  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  bind_cached_join(join, form);
  e_.restore_cache_snapshot(snap);
  remember_cached_in(t14, kNoReg);

  auto& c = e_.cold_stream();
  open_cold_path(slow, form == FlagForm::SaveRestore);
  emit_cold_index_address(rn, rm, shift_type, amount);
  const LabelId done = e_.builder.new_label();
  if (page_table_reg) {
    const LabelId miss = e_.builder.new_label();
    ops::emit_lsr_w_imm(c, 10, 1, 12);
    c.emit_word(rrr(kLdrXLsl3, 11, *page_table_reg, 10));
    if (size == 1) {
      ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 11, miss);
    } else {
      ops::emit_and_w_imm(c, 12, 1, 0xFFF);
      ops::emit_cmp_w_imm(c, 12, 4092);
      c.emit_word(0xFA409964);  // CCMP X11, #0, #4, LS
      ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, 0, miss);
    }
    c.emit_word(rrr(load, d_reg, 11, 1));
    emit_cold_wtlb_poison();
    if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
    c.push({ColdKind::BLabel, join.index});
    c.push({ColdKind::BindLabel, miss.index});
  } else {
    c.push({ColdKind::BlLabel, e_.scratch.helpers.get_or_alloc(e_.builder, rc_kind(size, false)).index});
    emit_cold_wtlb_poison();
    ops::emit_cbz_far(c, e_.builder, e_.near_branches, 0, 12, done);
  }
  append_shard_mem_call(rd_kind(size), pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  c.push({ColdKind::BindLabel, done.index});
  if (d_reg != 0) ops::emit_mov_w(c, d_reg, 0);
  reload_fpscr_cache();
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
  return true;
}

void MemoryEmitter::emit_fast_read_seed_wcache(std::uint32_t size, std::uint32_t pc, std::uint8_t a,
                                               std::uint8_t d_reg, bool to_s, std::uint8_t sreg,
                                               std::uint8_t seed_base, std::int32_t seed_offset, bool is_signed) {
  if (size != 1 && size != 2 && size != 4) platform::die("internal error: entered unreachable code");
  if (!e_.deferred_gen_reg) platform::die("write-cache seeding load without a page record register");
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const HelperKind kind = rd_kind(size);
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  std::uint8_t t14 = kNoReg, t0 = kNoReg;
  if (e_.cond_depth == 0) {
    if (a != 14 && (to_s || d_reg != 14)) t14 = first_cached_in(e_.gpr_cache, 14);
    if (a != 0 && (to_s || d_reg != 0)) {
      t0 = first_cached_in(e_.gpr_cache, 0);
      if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
    }
  }
  std::optional<std::uint32_t> constant;
  if (e_.cond_depth == 0)
    if (auto it = const_addrs.find(pc); it != const_addrs.end() && (it->second & 0xFFF) <= 4096 - size)
      constant = it->second;
  FlagForm form = FlagForm::None;
  if (host_flags_mode && e_.flags_in_nzcv && (size == 1 || constant || e_.park_pending))
    form = e_.park_pending ? FlagForm::SaveRestore : FlagForm::Restore;
  if (constant) {
    emit_write_page_resolve_const_ex(*constant, slow, rec, true, 17, form != FlagForm::None);
  } else {
    emit_write_page_resolve_into_ex(a, size, slow, rec, 17, form != FlagForm::None);
  }
  const std::uint32_t word = load_word(size, is_signed, to_s);
  const std::uint8_t dst = to_s ? sreg : d_reg;
  {
    auto s = e_.sink();
    if (wcache_host_reg) {
      ops::emit_add_x_uxtw(s, *wcache_host_reg, 12, 17);
      at_offset(s, word, dst, *wcache_host_reg, 0);
    } else {
      s.emit_list_push(rrr(word, dst, 12, 17));
    }
  }
  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  bind_cached_join(join, form);
  e_.restore_cache_snapshot(snap);
  if (e_.cond_depth == 0) {
    e_.last_write_addr = LastAddr{seed_base, seed_offset};
    e_.last_write_gen_stamped = false;
  }
  remember_cached_in(t14, t0);
  // The runtime read leaves the miss marker in w17: the cache holds no page then.
  auto& c = e_.cold_stream();
  open_cold_path(slow, form == FlagForm::SaveRestore);
  if (a != 1) ops::emit_mov_w(c, 1, a);
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  if (to_s) {
    ops::emit_fmov_s_from_w(c, sreg, 0);
  } else if (is_signed && size <= 2) {
    c.emit_word(size == 1 ? sxtb(d_reg, 0) : sxth(d_reg, 0));
  } else if (d_reg != 0) {
    ops::emit_mov_w(c, d_reg, 0);
  }
  reload_fpscr_cache();
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
}

bool MemoryEmitter::cached_base_offset_fits(std::uint32_t size, std::uint8_t base, std::int32_t offset) const {
  if (!e_.last_write_addr || e_.last_write_addr->base != base || !e_.deferred_gen_reg) return false;
  return single_access_window(std::int64_t{offset} - e_.last_write_addr->offset, size);
}

bool MemoryEmitter::try_emit_cached_write(std::uint32_t size, std::uint32_t pc, std::uint8_t base,
                                          std::int32_t offset, std::uint8_t v, bool from_s, std::uint8_t sreg) {
  if (size != 1 && size != 2 && size != 4 && size != 8) platform::die("internal error: entered unreachable code");
  if (!cached_base_offset_fits(size, base, offset)) return false;
  const auto d = static_cast<std::int32_t>(offset - e_.last_write_addr->offset);
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const HelperKind kind = size == 1 ? HelperKind::TryWr8 : size == 2 ? HelperKind::TryWr16
                        : size == 4 ? HelperKind::TryWr32 : HelperKind::Wr64;
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  std::uint8_t t14 = kNoReg, t0 = kNoReg;
  if (e_.cond_depth == 0) {
    t14 = first_cached_in(e_.gpr_cache, 14);
    t0 = first_cached_in(e_.gpr_cache, 0);
    if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
  }
  const bool was_stamped = e_.last_write_gen_stamped;
  const FlagForm form = cached_flag_form(d, size);
  emit_cached_page_check(d, size, 17, form, slow, true);
  const std::uint32_t src = size == 8 ? 2 : from_s ? sreg : v;
  {
    auto s = e_.sink();
    if (wcache_host_reg) {
      emit_stur_by_size(s, src, *wcache_host_reg, size, d, from_s);
    } else {
      ops::emit_ldr_x_uimm(s, 12, rec, 8);
      std::uint8_t x = 17;
      if (d > 0) ops::emit_add_w_imm(s, 9, 17, static_cast<std::uint64_t>(d));
      if (d != 0) x = 9;
      const std::uint32_t word = size == 8 ? kStrXUxtw : store_word(size, from_s);
      s.emit_list_push(rrr(word, src, 12, x));
    }
  }
  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  if (form == FlagForm::None) {
    emit_wcache_hit_write_gen_update(rec, 1, join, true);
  } else {
    emit_wcache_hit_stamp_keeping_nzcv(rec);
    bind_cached_join(join, form);
  }
  e_.restore_cache_snapshot(snap);
  remember_cached_in(t14, t0);
  auto& c = e_.cold_stream();
  open_cold_path(slow, form == FlagForm::SaveRestore);
  if (from_s) {
    ops::emit_fmov_w_from_s(c, 2, sreg);
  } else if (size <= 4 && v != 2) {
    ops::emit_mov_w(c, 2, v);
  }
  emit_cold_base_address(base, offset);
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  // The hot path stamps the cached page here for the first time; a store that
  // went to another page did not, so unless the cache moved there it must not
  // be trusted any more.
  const LabelId refilled = e_.builder.new_label();
  if (size <= 4 && e_.cond_depth == 0 && cache_refill) emit_cold_wcache_refill(d, refilled);
  if (!was_stamped) ops::emit_movz_w_imm16(c, 17, 0x2000);
  c.push({ColdKind::BindLabel, refilled.index});
  reload_fpscr_cache();
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
  return true;
}

}  // namespace arm32_to_a64::emitter

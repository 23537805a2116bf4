// Load and store multiple through the base-register translation caches. A
// transfer whose whole byte range lies in the page a cache holds (within 512
// bytes of the cached address) checks the cached page offset once and
// addresses the cached host pointer; a transfer the plan names as a seed
// keeps its own translation in the cache registers for the accesses that
// follow. The cache may be the one of another register whose value differs
// from the base by a known amount at this instruction (the block's address
// aliases). Cold paths go through the ldm/stm stubs, which leave the miss
// marker in the page offset registers, so a cache the hot path would have
// set is never trusted after them.
#include <optional>
#include <utility>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/cache_scan.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;

constexpr std::uint32_t kCondHi = 8;
constexpr std::int32_t kWindow = 512;  // reach of a cached address over a transfer's start

std::int32_t signed_bytes(const BlockTransfer& t) { return static_cast<std::int32_t>(t.bytes); }

// Start of the transfer relative to the base register's value: the mode's
// offset, plus the increment a fused VPOP still owes the stack pointer.
std::int32_t start_offset(const BlockTransfer& t) {
  const std::int32_t mode = !t.p ? (t.u ? 0 : 4 - signed_bytes(t)) : (t.u ? 4 : -signed_bytes(t));
  return mode + static_cast<std::int32_t>(t.start_adj);
}

// The base register's move by the write-back of the plain modes.
std::int32_t mode_delta(const BlockTransfer& t) {
  if (!t.w) return 0;
  return t.u ? signed_bytes(t) : -signed_bytes(t);
}

bool in_list(const BlockTransfer& t, std::uint32_t r) { return (t.list >> r) & 1; }

// Start of the transfer relative to the address a cache on `base` holds, when
// the base register is `base` + d and the cache covers the whole range.
std::optional<std::int32_t> covered_at(const std::optional<LastAddr>& cache, std::uint8_t base, std::int32_t d,
                                       std::int32_t start, std::uint32_t bytes) {
  if (!cache || cache->base != base) return std::nullopt;
  const std::int64_t m = std::int64_t{start} - (std::int64_t{cache->offset} - d);
  if (m >= 0 && m <= kWindow && m + bytes <= 4096) return static_cast<std::int32_t>(m);
  if (m < 0 && m >= -kWindow) return static_cast<std::int32_t>(m);
  return std::nullopt;
}

// Whether the groups of the list at offset 0 hold 8- or 4-register groups,
// whose q or x pairs need an aligned offset.
std::pair<bool, bool> wide_groups(const BlockTransfer& t, const planner::FunctionResourcePlan& plan) {
  const std::vector<std::uint8_t> regs = block_list_regs(t);
  bool has8 = false, has4 = false;
  for (std::size_t i = 0; i < regs.size();) {
    const std::uint32_t n = block_group_size(regs, i, 4 * static_cast<std::uint32_t>(i), plan);
    has8 |= n == 8;
    has4 |= n == 4;
    i += n;
  }
  return {has8, has4};
}

}  // namespace

// The register a block transfer's cache test goes through: the one its
// address alias derives the base from, else the base itself.
std::pair<std::uint8_t, std::int32_t> MemoryEmitter::block_cache_base(const BlockTransfer& t) {
  if (!t.w && t.start_adj == 0 && t.wb_adj == 0)
    if (const AddressAlias* a = base_alias(t.pc, t.rn)) return {a->root, a->offset};
  return {t.rn, 0};
}

bool MemoryEmitter::read_cache_free() const { return !wcache_host_reg || *wcache_host_reg != 15; }

// A carried write region keeps its stream base's page in the write-cache
// registers (and maybe x15) throughout: no seed may take them.
bool MemoryEmitter::seeds_allowed() const { return !gen_stamp_deferred && !stream_store; }

MemoryEmitter::BlockCacheUse MemoryEmitter::block_load_cache_use(const BlockTransfer& t) {
  if (e_.cond_depth != 0 || t.rn == 15 || in_list(t, t.rn)) return {};
  const std::int32_t a = start_offset(t);
  const auto [r, d] = block_cache_base(t);
  if (auto m = covered_at(e_.last_read_addr, r, d, a, t.bytes)) return {BlockCacheForm::ReadHit, *m, false};
  if (wcache_host_reg)
    if (auto m = covered_at(e_.last_write_addr, r, d, a, t.bytes)) return {BlockCacheForm::WriteHit, *m, false};
  if (in_list(t, 15) || t.start_adj != 0 || !seeds_allowed()) return {};
  if (!t.w && e_.deferred_gen_reg && wcache_seeds.count(t.pc)) return {BlockCacheForm::WriteSeed, a, false};
  if (rcache_seeds.count(t.pc) && read_cache_free()) return {BlockCacheForm::ReadSeed, a - mode_delta(t), false};
  return {};
}

MemoryEmitter::BlockCacheUse MemoryEmitter::block_store_cache_use(const BlockTransfer& t) {
  const bool regs_ok = t.rn != 15 && !in_list(t, 15) && !(t.w && in_list(t, t.rn));
  if (e_.cond_depth != 0 || !regs_ok) return {};
  const bool cm = e_.deferred_gen_reg.has_value();
  if (cm && t.wb_adj == 0) {
    const auto [r, d] = block_cache_base(t);
    if (auto m = covered_at(e_.last_write_addr, r, d, start_offset(t), t.bytes)) return {BlockCacheForm::WriteHit, *m, false};
  }
  if (t.wb_adj > 4095 || !seeds_allowed()) return {};
  BlockCacheUse use;
  if (cm && wcache_seeds.count(t.pc)) {
    use.form = BlockCacheForm::WriteSeed;
  } else if (read_cache_free() && rcache_seeds.count(t.pc)) {
    use.form = BlockCacheForm::ReadSeed;
  } else {
    return {};
  }
  // A push fused with a small SUB SP translates the whole new stack area.
  use.region = t.wb_adj >= 1 && t.wb_adj <= kWindow;
  if (!use.region)
    use.at = t.wb_adj != 0 ? static_cast<std::int32_t>(t.wb_adj) : start_offset(t) - mode_delta(t);
  return use;
}

// The cached host pointer X itself when the groups keep their alignment at
// offset m from it, else x12 = X + m.
MemoryEmitter::BlockBase MemoryEmitter::block_base_at(const BlockTransfer& t, std::uint8_t x, std::int32_t m) {
  const auto [has8, has4] = wide_groups(t, e_.plan);
  const bool aligned = m % 4 == 0 && m + signed_bytes(t) <= 256 && (!has4 || m % 8 == 0) && (!has8 || m % 16 == 0);
  if (m == 0 || (m > 0 && aligned)) return {x, static_cast<std::uint32_t>(m)};
  if (m > 0) ops::emit_add_x_imm(e_.sink(), 12, x, static_cast<std::uint64_t>(m));
  if (m < 0) ops::emit_sub_x_imm(e_.sink(), 12, x, static_cast<std::uint64_t>(-m));
  return {12, 0};
}

MemoryEmitter::BlockBase MemoryEmitter::emit_block_cache_hit(const BlockTransfer& t, const BlockCacheUse& use,
                                                             bool inplace, LabelId slow) {
  const bool read = use.form == BlockCacheForm::ReadHit;
  if (!read && !e_.deferred_gen_reg) platform::die("write-cache block transfer without a page record register");
  if (!read && t.l && !wcache_host_reg) platform::die("write-cache block load without a host pointer register");
  auto s = e_.sink();
  if (t.w && !inplace) {
    const std::uint8_t from = e_.reg_or_load(14, t.rn, t.pc);
    const std::uint32_t n = t.bytes + t.start_adj;
    if (t.u) {
      ops::emit_add_w_imm(s, 14, from, n);
    } else {
      ops::emit_sub_w_imm(s, 14, from, n);
    }
  }
  park_owed_and_forget_flags();
  const std::uint8_t page = read ? 16 : 17;
  const std::int32_t m = use.at;
  if (m < 0) {
    ops::emit_sub_w_imm(s, 9, page, static_cast<std::uint64_t>(-m));
    ops::emit_cmp_w_imm(s, 9, 4096 - t.bytes);
  } else {
    ops::emit_cmp_w_imm(s, page, 4096 - t.bytes - static_cast<std::uint32_t>(m));
  }
  ops::emit_branch_cond_far(e_.main_stream(), e_.builder, e_.near_branches, kCondHi, slow);
  e_.cond_cache.reset();
  if (read || wcache_host_reg) return block_base_at(t, read ? 15 : *wcache_host_reg, m);
  // A store through the page record: its host page plus the start's page offset.
  ops::emit_ldr_x_uimm(s, 12, *e_.deferred_gen_reg, 8);
  std::uint8_t offset = m < 0 ? 9 : 17;
  if (m > 0) {
    ops::emit_add_w_imm(s, 9, 17, static_cast<std::uint64_t>(m));
    offset = 9;
  }
  ops::emit_add_x_uxtw(s, 12, 12, offset);
  return {12, 0};
}

MemoryEmitter::BlockBase MemoryEmitter::emit_block_load_seed(const BlockTransfer& t, const BlockCacheUse& use,
                                                             std::uint8_t start, LabelId slow) {
  auto s = e_.sink();
  if (use.form == BlockCacheForm::WriteSeed) {
    emit_write_page_resolve_into_ex(start, t.bytes, slow, *e_.deferred_gen_reg, 17, false);
    const std::uint8_t host = wcache_host_reg.value_or(12);
    ops::emit_add_x_uxtw(s, host, 12, 17);
    return {host, 0};
  }
  const bool seed = use.form == BlockCacheForm::ReadSeed;
  emit_fast_read_check_ex(start, t.bytes, slow, seed ? 16 : 12, false);
  const std::uint8_t host = seed ? 15 : 12;
  ops::emit_add_x_uxtw(s, host, 11, start);
  return {host, 0};
}

std::pair<MemoryEmitter::BlockBase, std::uint8_t> MemoryEmitter::emit_block_store_seed(const BlockTransfer& t,
                                                                                      const BlockCacheUse& use,
                                                                                      std::uint8_t start,
                                                                                      LabelId slow) {
  auto s = e_.sink();
  const std::uint32_t span = use.region ? t.bytes + t.wb_adj : t.bytes;
  std::uint8_t rec = 0, page = 10, host = 12;
  if (use.form == BlockCacheForm::WriteSeed) {
    rec = *e_.deferred_gen_reg;
    page = 17;
    host = wcache_host_reg.value_or(12);
  } else if (use.form == BlockCacheForm::ReadSeed) {
    page = 16;
    host = 15;
  }
  emit_write_page_resolve_into_ex(start, span, slow, rec, page, false);
  ops::emit_add_x_uxtw(s, host, 12, page);
  if (use.region) return {block_base_at(t, host, static_cast<std::int32_t>(t.wb_adj)), rec};
  return {{host, 0}, rec};
}

std::uint8_t MemoryEmitter::emit_block_region_start(const BlockTransfer& t) {
  const std::uint8_t sp = e_.reg_or_load(9, 13, t.pc);
  ops::emit_sub_w_imm(e_.sink(), 14, sp, t.bytes + t.wb_adj);
  return 14;
}

// The base register's value into w9 on a cold path (pinned registers stay
// valid across the spill), for the addresses a cache hit did not compute.
void MemoryEmitter::emit_cold_block_base(const BlockTransfer& t, std::uint8_t to) {
  auto& c = e_.cold_stream();
  const auto& pin = e_.plan.gpr_pins[t.rn];
  if (pin.pinned) {
    ops::emit_mov_w(c, to, pin.host);
  } else {
    ops::emit_ldr_w_uimm(c, to, 21, 4u * t.rn);
  }
}

std::uint8_t MemoryEmitter::emit_cold_block_load_start(const BlockTransfer& t) {
  auto& c = e_.cold_stream();
  emit_cold_block_base(t, 9);
  if (t.start_adj != 0) {
    ops::emit_add_w_imm(c, 13, 9, t.start_adj);
    ops::emit_add_w_imm(c, 14, 9, t.start_adj + t.bytes);
    return 13;
  }
  const std::int32_t a = start_offset(t);
  if (a > 0) ops::emit_add_w_imm(c, 13, 9, static_cast<std::uint64_t>(a));
  if (a < 0) ops::emit_sub_w_imm(c, 13, 9, static_cast<std::uint64_t>(-a));
  if (a == 0) ops::emit_mov_w(c, 13, 9);
  if (t.w && t.u) ops::emit_add_w_imm(c, 14, 9, t.bytes);
  if (t.w && !t.u) ops::emit_sub_w_imm(c, 14, 9, t.bytes);
  return 13;
}

void MemoryEmitter::emit_cold_block_store_start(const BlockTransfer& t) {
  auto& c = e_.cold_stream();
  emit_cold_block_base(t, 1);
  const std::int32_t a = start_offset(t);
  if (a > 0) ops::emit_add_w_imm(c, 1, 1, static_cast<std::uint64_t>(a));
  if (a < 0) ops::emit_sub_w_imm(c, 1, 1, static_cast<std::uint64_t>(-a));
}

void MemoryEmitter::emit_cold_block_cache_reset(const BlockCacheUse& use) {
  const bool write = use.form == BlockCacheForm::WriteHit || use.form == BlockCacheForm::WriteSeed;
  // The stub call already reset it when the write cache has a host pointer in x15.
  if (write && wcache_host_reg != 15) ops::emit_movz_w_imm16(e_.cold_stream(), 17, 0x2000);
}

void MemoryEmitter::set_block_cache_state(const BlockTransfer& t, const BlockCacheUse& use) {
  if (use.form == BlockCacheForm::ReadSeed) e_.last_read_addr = LastAddr{t.rn, use.at};
  if (use.form == BlockCacheForm::WriteSeed) {
    e_.last_write_addr = LastAddr{t.rn, use.at};
    // A store multiple stamped the page it seeded; a load multiple wrote nothing.
    e_.last_write_gen_stamped = !t.l;
  }
}

}  // namespace arm32_to_a64::emitter

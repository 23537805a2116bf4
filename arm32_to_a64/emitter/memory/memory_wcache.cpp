// Stores through the write cache beyond the plain cached forms. Stream
// stores: the post-indexed stores of a carried store-stream loop write through
// the host address in xH and advance it with the page offset in w17, so a
// store costs a compare, the store and two adds (and a load of the host page
// from the record where no register is free for xH). The stamp is owed to the
// page until the loop is left; a store that would leave the page pays it,
// re-resolves the page from the base's current value and retries, and one the
// direct path cannot take goes through the runtime. Register-offset stores go
// through a block's write cache on their base at offset 0.
#include <string>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kCondEq = 0, kCondHi = 8;
constexpr std::uint32_t kCcmpX5LsZero = 0xFA4098A4;  // CCMP X5, #0, #4, LS
constexpr std::uint32_t kStrWPost = 0xB8000400;      // STR Wt, [Xn], #imm9
constexpr std::uint32_t kStrbWPost = 0x38000400;     // STRB Wt, [Xn], #imm9

std::uint32_t str_post(bool byte, std::uint32_t t, std::uint32_t n, std::uint32_t imm) {
  return (byte ? kStrbWPost : kStrWPost) | imm << 12 | n << 5 | t;
}

}  // namespace

bool MemoryEmitter::try_emit_stream_store(std::uint32_t word, std::uint32_t pc) {
  // AL STR or STRB Rt, [Rn], #+imm12.
  if (!stream_store || e_.cond_depth != 0 || (word & 0xFFB00000) != 0xE4800000) return false;
  const auto rn = static_cast<std::uint8_t>(field(word, 16)), rt = static_cast<std::uint8_t>(field(word, 12));
  const std::uint32_t imm = word & 0xFFF;
  if (rn != stream_store->rn || rt == rn || rt == 15 || imm < 1 || imm > 255 || !e_.store_stream_sites.count(pc))
    return false;
  if (!gen_stamp_deferred || !e_.wcache_on) platform::die("stream store outside a carried write region");
  const bool byte = bit(word, 22);
  const std::uint32_t limit = byte ? 4095 : 4092;
  const HelperKind kind = byte ? HelperKind::Wr8 : HelperKind::Wr32;
  const std::optional<std::uint8_t> h = stream_store->host;
  const std::uint8_t rec = e_.wcache_rec_reg;
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  if (e_.last_read_addr && e_.last_read_addr->base == rn) e_.last_read_addr.reset();
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
  park_owed_and_forget_flags();
  const std::uint8_t v = store_value(rt, pc, 13);
  const auto& pin = e_.plan.gpr_pins[rn];
  const LabelId cold = e_.builder.new_label(), retry = e_.builder.new_label(), resume = e_.builder.new_label(),
                runtime = e_.builder.new_label();
  auto& m = e_.main_stream();
  ops::emit_cmp_w_imm(e_.sink(), 17, limit);
  ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondHi, cold);
  e_.cond_cache.reset();
  m.push({ColdKind::BindLabel, retry.index});
  // The page walk behind `cold` comes back here with these written.
  for (std::uint32_t r : {3u, 9u, 11u, 12u, 17u, std::uint32_t{rec}, h ? std::uint32_t{*h} : 31u})
    drop_gpr_cache_host_reg(e_.gpr_cache, r);
  if (h) {
    stream_store_words.insert(m.size());
    e_.sink().emit_list_push(str_post(byte, v, *h, imm));
  } else {
    ops::emit_ldr_x_uimm(e_.sink(), 12, rec, 8);
    e_.sink().emit_list_push(rrr(store_word(byte ? 1 : 4, false), v, 12, 17));
  }
  stream_store_words.insert(m.size());
  ops::emit_add_w_imm(e_.sink(), 17, 17, imm);
  if (pin.pinned) {
    ops::emit_add_w_imm(e_.sink(), pin.host, pin.host, imm);
  } else {
    const std::uint8_t from = e_.reg_or_load(9, rn, pc);
    ops::emit_add_w_imm(e_.sink(), 9, from, imm);
    e_.emit_store_guest_reg(9, rn);
  }
  m.push({ColdKind::BindLabel, resume.index});
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.cond_cache.reset();

  // Leaving the page: pay the stamp, resolve the base's page again and retry.
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, cold.index});
  emit_cold_deferred_flush(c, e_.builder, rec);
  std::uint8_t x = pin.host;
  if (!pin.pinned) {
    ops::emit_ldr_w_uimm(c, 9, 21, 4u * rn);
    x = 9;
  }
  ops::emit_lsr_w_imm(c, 11, x, 20);
  c.emit_word(rrr(kLdrXLsl3, rec, 22, 11));
  ops::emit_and_w_imm(c, 17, x, 0xFFF);
  ops::emit_cmp_w_imm(c, 17, limit);
  c.emit_word(kCcmpX5LsZero);
  ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondEq, runtime);
  c.emit_word(ubfx_page(11, x));
  ops::emit_add_x_lsl(c, rec, rec, 11, 5);
  ops::emit_ldr_x_uimm(c, 12, rec, 8);
  ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 12, runtime);
  if (h) ops::emit_add_x_uxtw(c, *h, 12, 17);
  c.push({ColdKind::BLabel, retry.index});

  // No direct page: the runtime stores, and no page is owed a stamp.
  c.push({ColdKind::BindLabel, runtime.index});
  ops::emit_movz_w_imm16(c, 17, 0x2000);
  if (pin.pinned) {
    ops::emit_mov_w(c, 1, pin.host);
  } else {
    ops::emit_ldr_w_uimm(c, 1, 21, 4u * rn);
  }
  if (v != 2) ops::emit_mov_w(c, 2, v);
  if (byte) ops::emit_and_w_imm(c, 2, 2, 0xFF);
  deferred_flush_skip = true;
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  ops::emit_movz_w_imm16(c, 17, 0x2000);
  if (pin.pinned) {
    ops::emit_add_w_imm(c, pin.host, pin.host, imm);
  } else {
    ops::emit_ldr_w_uimm(c, 9, 21, 4u * rn);
    ops::emit_add_w_imm(c, 9, 9, imm);
    ops::emit_str_w_uimm(c, 9, 21, 4u * rn);
  }
  reload_fpscr_cache();
  c.push({ColdKind::BLabel, resume.index});
  return true;
}

// Register-offset stores through the write cache: the index added to the
// cached page offset (as a 64-bit sum, so the miss marker and large indexes
// fail the check) and one store through the host pointer, or into the host
// page of the page record. Where guest flags are owed in host NZCV the check
// shifts instead of comparing.
bool MemoryEmitter::try_emit_cached_reg_write(std::uint32_t size, std::uint32_t pc, std::uint8_t rn, std::uint8_t rm,
                                              std::uint8_t rt, std::uint32_t shift_type, std::uint32_t amount) {
  check_cached_index_args(size, shift_type, amount, rm);
  if (e_.cond_depth != 0 || gen_stamp_deferred || !e_.deferred_gen_reg) return false;
  if (!e_.last_write_addr || e_.last_write_addr->base != rn || e_.last_write_addr->offset != 0) return false;
  const std::uint8_t rec = *e_.deferred_gen_reg;
  const HelperKind kind = size == 1 ? HelperKind::TryWr8 : HelperKind::TryWr32;
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();
  const std::uint8_t t14 = first_cached_in(e_.gpr_cache, 14);
  std::uint8_t t0 = first_cached_in(e_.gpr_cache, 0);
  if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
  const bool was_stamped = e_.last_write_gen_stamped;
  const FlagForm form = cached_index_flag_form(size);
  auto s = e_.sink();
  const std::uint8_t index = cached_index_reg(rm, pc, true);
  const std::uint8_t v = store_value(rt, pc, 13);
  const CachedIndex at = emit_cached_index_add(index, shift_type, amount, size, 17);
  emit_cached_index_page_check(size, form, 11, slow);
  if (wcache_host_reg) {
    s.emit_list_push(rrr(store_word(size, false), v, *wcache_host_reg, at.reg) | (at.lsl2 ? 1u << 12 : 0));
  } else {
    ops::emit_ldr_x_uimm(s, 12, rec, 8);
    s.emit_list_push(rrr(store_word(size, false), v, 12, 9));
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
  if (v != 2) ops::emit_mov_w(c, 2, v);
  emit_cold_index_address(rn, rm, shift_type, amount);
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  // The hot path stamps the cached page here for the first time: skipped,
  // the cache must not be trusted any more.
  if (!was_stamped) ops::emit_movz_w_imm16(c, 17, 0x2000);
  reload_fpscr_cache();
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
  return true;
}

bool MemoryEmitter::try_emit_cached_reg_store(std::uint32_t word, std::uint32_t pc) {
  // P=1 U=1 W=0 L=0 with a register offset shifted by an immediate, AL.
  if ((word & 0x0FB00010) != 0x07800000 || insn_bits::cond(word) != 14) return false;
  const auto rn = static_cast<std::uint8_t>(field(word, 16)), rt = static_cast<std::uint8_t>(field(word, 12));
  const std::uint32_t rm = field(word, 0), type = field(word, 5, 2), amount = field(word, 7, 5);
  // ROR, RRX and the shifts by 32 have no extended-register form.
  if (rn == 15 || rt == 15 || rm == 15 || type == 3 || (type != 0 && amount == 0)) return false;
  return try_emit_cached_reg_write(bit(word, 22) ? 1 : 4, pc, rn, static_cast<std::uint8_t>(rm), rt, type, amount);
}

}  // namespace arm32_to_a64::emitter

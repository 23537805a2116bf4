// Accesses through a write-TLB slot: the key in s<k> names the guest page whose
// host page for direct writes the slot's page register holds (x2, x1, d0, d1),
// so a repeated access costs a page-number compare and one host access. A load
// refill marks its key with bit 30 so that stores, which compare the whole key,
// still miss once and refill through the stamping stub. Refills and the runtime
// path live in the cold stream.
#include <string>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;

constexpr std::uint32_t kCondNe = 1, kCondHi = 8;
constexpr std::uint32_t kLoadKeyBit = 0x40000000;
constexpr std::uint32_t kMovnW9Zero = 0x12800009;  // MOVN W9, #0 (the poisoned key)

// CCMP W11, W9, #0, LS: a page-crossing access reads as not equal.
constexpr std::uint32_t kCcmpW11W9Ls = 0x7A499160;
inline std::uint32_t fmov_x_d(std::uint32_t d, std::uint32_t n) { return 0x9E660000u | n << 5 | d; }  // FMOV Xd, Dn
inline std::uint32_t fmov_d_x(std::uint32_t d, std::uint32_t n) { return 0x9E670000u | n << 5 | d; }  // FMOV Dd, Xn

// Per slot: the host register the hit access uses as its base.
constexpr std::uint8_t kHitBase[4] = {2, 1, 12, 12};

HelperKind slow_kind(bool write, std::uint32_t size) {
  if (write) return size == 1 ? HelperKind::Wr8 : size == 2 ? HelperKind::Wr16 : HelperKind::Wr32;
  return size == 1 ? HelperKind::Rd8 : HelperKind::Rd32;
}

}  // namespace

void MemoryEmitter::emit_wtlb_read(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t d, WtlbSlot k) {
  if (size != 1 && size != 4) platform::die("internal error: entered unreachable code");
  emit_wtlb_access(false, size, pc, a, d, k);
}

void MemoryEmitter::emit_wtlb_write(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t v, WtlbSlot k) {
  if (size != 1 && size != 2 && size != 4) platform::die("internal error: entered unreachable code");
  emit_wtlb_access(true, size, pc, a, v, k);
}

void MemoryEmitter::emit_wtlb_access(bool write, std::uint32_t size, std::uint32_t pc, std::uint8_t a,
                                     std::uint8_t r, WtlbSlot k) {
  if (k > 3 || a == 0 || a == 1 || a == 2 || (a >= 9 && a <= 12))
    platform::die("internal error: write-TLB access with slot " + std::to_string(k) + " address w" + std::to_string(a));
  const LabelId refill = e_.scratch.helpers.get_or_alloc(e_.builder, write ? HelperKind::WtlbSt : HelperKind::Wtlb);
  const HelperKind kind = slow_kind(write, size);
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  park_owed_and_forget_flags();
  drop_gpr_cache_host_reg(e_.gpr_cache, 0);
  const LabelId miss = e_.builder.new_label(), hit = e_.builder.new_label();
  const LabelId slow = e_.builder.new_label(), join = e_.builder.new_label();

  {
    auto s = e_.sink();
    ops::emit_and_w_imm(s, 10, a, 0xFFF);
    ops::emit_lsr_w_imm(s, 11, a, 12);
    ops::emit_fmov_w_from_s(s, 9, k);
    if (!write) ops::emit_and_w_imm(s, 9, 9, ~kLoadKeyBit);
    if (size == 1) {
      s.emit_list_push(0x6B09017F);  // CMP W11, W9
    } else {
      ops::emit_cmp_w_imm(s, 10, 4096 - size);
      s.emit_list_push(kCcmpW11W9Ls);
    }
  }
  e_.cond_cache.reset();
  ops::emit_branch_cond_far(e_.main_stream(), e_.builder, e_.near_branches, kCondNe, miss);
  if (k >= 2) e_.sink().emit_list_push(fmov_x_d(12, k - 2u));
  CacheSnapshot snap = e_.snapshot_call_safe_caches();
  if (!write)
    for (auto& held : snap.gpr)
      if (held == r) held = kNoHost;
  bind_join(hit);
  {
    auto s = e_.sink();
    const std::uint32_t word = write ? store_word(size, false) : load_word(size, false, false);
    s.emit_list_push(rrr(word, r, kHitBase[k], 10));
  }
  bind_join(join);
  e_.restore_cache_snapshot(snap);
  const LabelId fault = e_.fault_epilogue_label();

  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, miss.index});
  if (size != 1) {
    // A page-crossing access never refills.
    ops::emit_cmp_w_imm(c, 10, 4096 - size);
    ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, kCondHi, slow);
  }
  if (a != 13) ops::emit_mov_w(c, 13, a);
  c.push({ColdKind::BlLabel, refill.index});
  ops::emit_cbz_far(c, e_.builder, e_.near_branches, 1, 12, slow);
  if (!write) ops::emit_orr_w_imm(c, 11, 11, kLoadKeyBit);
  if (k < 2) {
    ops::emit_mov_x(c, kHitBase[k], 12);
  } else {
    c.emit_word(fmov_d_x(k - 2u, 12));
  }
  ops::emit_fmov_s_from_w(c, k, 11);
  c.push({ColdKind::BLabel, hit.index});
  c.push({ColdKind::BindLabel, slow.index});
  if (write) {
    ops::emit_mov_w(c, 1, a);
    ops::emit_mov_w(c, 2, r);
  } else if (a != 1) {
    ops::emit_mov_w(c, 1, a);
  }
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, fault);
  if (!write && r != 0) ops::emit_mov_w(c, r, 0);
  reload_fpscr_cache();
  c.push({ColdKind::BLabel, join.index});
}

void MemoryEmitter::emit_wtlb_poison(std::uint8_t mask) {
  if (mask == 0) return;
  auto s = e_.sink();
  s.emit_list_push(kMovnW9Zero);
  for (std::uint32_t k = 0; k < 4; ++k)
    if ((mask >> k) & 1) ops::emit_fmov_s_from_w(s, k, 9);
}

bool MemoryEmitter::try_emit_wtlb_transfer(bool load, std::uint32_t size, std::uint32_t pc, std::uint8_t a,
                                           std::uint8_t rt) {
  if (e_.cond_depth != 0 || rt > 14) return false;
  const auto it = e_.wtlb.slot_of_pc.find(pc);
  if (it == e_.wtlb.slot_of_pc.end() || !((wtlb_slot_mask >> it->second) & 1)) return false;
  const WtlbSlot k = it->second;
  auto s = e_.sink();
  // The address stays out of the registers the sequence writes.
  if (a <= 2 || (a >= 9 && a <= 12)) {
    ops::emit_mov_w(s, 13, a);
    a = 13;
  }
  const auto& pin = e_.plan.gpr_pins[rt];
  if (load) {
    const std::uint8_t d = pin.pinned ? pin.host : 0;
    emit_wtlb_read(size, pc, a, d, k);
    finish_load(rt, d);
    return true;
  }
  std::uint8_t v = pin.pinned ? pin.host : e_.gpr_cache[rt];
  if (v <= 3 || (v >= 9 && v <= 13) || v == kNoHost) {
    if (a == 14) {
      ops::emit_mov_w(s, 13, 14);
      a = 13;
    }
    e_.emit_load_guest_reg(14, rt, pc);
    v = 14;
  }
  emit_wtlb_write(size, pc, a, v, k);
  return true;
}

}  // namespace arm32_to_a64::emitter

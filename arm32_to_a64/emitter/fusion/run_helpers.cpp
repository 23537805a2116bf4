// The refill block is appended raw to the cold stream: it runs after the
// main path's page check failed, with the guest flags already parked.
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using memory_words::kLdrXLsl3;

constexpr std::uint32_t kCondEq = 0, kCondHi = 8;
// Yields EQ in two cases: the preceding compare failed LS, which forces Z through the #4, or X9 is
// zero. One far branch on EQ then covers both.
constexpr std::uint32_t kCcmpLsZeroX9 = 0xFA409924;  // CCMP X9, #0, #4, LS
constexpr std::uint8_t kZr = 31;

// Looks in the pin first, then w9, then the known zeros, and loads from the guest state only as a
// last resort. The value can be in a register other than scratch, so the caller must use the
// returned number. Both records come by value: a load into w9 is not entered in the caller's
// record.
template <class S>
std::uint8_t reg_or_load(S&& s, const CorePins& pins, std::uint8_t scratch, std::uint8_t r, W9Record w9,
                         std::uint16_t zero) {
  if (r > 14) platform::die("store run: guest register " + std::to_string(r));
  if (pins[r].pinned) return pins[r].host;
  if (w9.names(r)) return 9;
  if ((zero >> r) & 1) return kZr;
  ops::emit_ldr_w_uimm(s, scratch, ops::kGuestStateReg, 4u * r);
  return scratch;
}

// With skip set the store is left out but the records still change. A pinned register gets neither
// a store nor a move here, only its stale records dropped. Storing w9 to r4, for example, makes w9
// name r4 and clears bit 4 of zero.
template <class S>
void store_reg(S&& s, const CorePins& pins, bool skip, std::uint8_t v, std::uint8_t r, W9Record& w9,
               std::uint16_t& zero) {
  if (r > 14) platform::die("store run: guest register " + std::to_string(r));
  const auto bit = static_cast<std::uint16_t>(1u << r);
  if (pins[r].pinned) {
    if (w9.names(r)) w9.valid = false;
    zero &= static_cast<std::uint16_t>(~bit);
    return;
  }
  if (!skip) ops::emit_str_w_uimm(s, v, ops::kGuestStateReg, 4u * r);
  if (v == kZr) {
    zero |= bit;
    if (w9.names(r)) w9.valid = false;
    return;
  }
  if (v == 9) {
    w9 = {true, r};
  } else if (w9.names(r)) {
    w9.valid = false;
  }
  zero &= static_cast<std::uint16_t>(~bit);
}

}  // namespace

// Clobbers NZCV, and w10 when rel is negative. The result is pointer itself for rel 0 and out
// otherwise.
std::uint8_t emit_cached_window_pointer(FnEmitter& e, std::uint8_t pointer, std::uint8_t offset_reg, std::int32_t rel,
                                        std::uint32_t bytes, std::uint8_t out, LabelId slow) {
  {
    auto s = e.sink();
    if (rel < 0) {
      // An offset below -rel wraps to a huge unsigned value, so the one HI test catches both page
      // ends: offset 4 with rel -8 gives 0xFFFFFFFC.
      ops::emit_sub_w_imm(s, 10, offset_reg, static_cast<std::uint32_t>(-rel));
      ops::emit_cmp_w_imm(s, 10, 4096 - bytes);
    } else {
      // Needs rel + bytes to be at most 4096, or the limit wraps. For rel 4 and 4 bytes it is
      // 4088.
      ops::emit_cmp_w_imm(s, offset_reg, 4096 - static_cast<std::uint32_t>(rel) - bytes);
    }
  }
  e.emit_cold_b(kCondHi, slow);
  if (rel == 0) return pointer;
  auto s = e.sink();
  if (rel < 0) {
    ops::emit_sub_x_imm(s, out, pointer, static_cast<std::uint32_t>(-rel));
  } else {
    ops::emit_add_x_imm(s, out, pointer, static_cast<std::uint32_t>(rel));
  }
  return out;
}

// Resolves guest address b + k through the table at x22, then returns to back. For 0x12346010 the
// region index is 0x123, the page index 0x46 and the offset 0x010. Overwrites x9, x10, x11, x13
// and x17, and x3 when stamping.
void emit_run_base_address(FnEmitter& e, LabelId refill, LabelId back, LabelId slow, std::uint8_t b, std::int32_t k,
                           std::uint32_t span, std::uint8_t rec, std::uint8_t host, bool stamp) {
  if (b > 14) platform::die("run refill: guest register " + std::to_string(b));
  auto& c = e.cold_stream();
  c.push({ColdKind::BindLabel, refill.index});
  const planner::Pin& pin = e.plan.gpr_pins[b];
  std::uint8_t from = 13;
  if (pin.pinned) {
    from = pin.host;
  } else {
    ops::emit_ldr_w_uimm(c, 13, ops::kGuestStateReg, 4u * b);
  }
  if (k > 0) {
    ops::emit_add_w_imm(c, 13, from, static_cast<std::uint64_t>(k));
  } else if (k < 0) {
    // Widened before the negation, since negating the smallest int32 would overflow.
    ops::emit_sub_w_imm(c, 13, from, static_cast<std::uint64_t>(-static_cast<std::int64_t>(k)));
  } else if (from != 13) {
    ops::emit_mov_w(c, 13, from);
  }
  ops::emit_lsr_w_imm(c, 11, 13, 20);
  c.emit_word(memory_words::rrr(kLdrXLsl3, 9, 22, 11));  // region entry
  ops::emit_and_w_imm(c, 10, 13, 0xFFF);
  ops::emit_cmp_w_imm(c, 10, 4096 - span);
  c.emit_word(kCcmpLsZeroX9);
  ops::emit_branch_cond_far(c, e.builder, true, kCondEq, slow);
  c.emit_word(memory_words::ubfx_page(11, 13));
  // Page records are 32 bytes apart, so page 0x46 is at byte 0x8C0.
  ops::emit_add_x_lsl(c, 9, 9, 11, 5);  // page record
  ops::emit_ldr_x_uimm(c, 11, 9, 8);
  ops::emit_cbz_far(c, e.builder, true, 1, 11, slow);
  // Record, offset and host pointer are set together, only after every branch to slow has been
  // passed.
  ops::emit_mov_x(c, rec, 9);
  ops::emit_mov_w(c, 17, 10);
  ops::emit_add_x_uxtw(c, host, 11, 10);
  // Advances the counter below x22 and writes its new value into the page record.
  if (stamp) {
    ops::emit_ldur_x(c, 3, 22, -0x20);
    ops::emit_add_x_imm(c, 3, 3, 1);
    ops::emit_stur_x(c, 3, 22, -0x20);
    ops::emit_str_x_uimm(c, 3, rec, 0x10);
  }
  c.push({ColdKind::BLabel, back.index});
}

// Gives the host register the cache lists for r if it may be read as it stands, and nothing when r
// is pinned or out of range.
std::optional<std::uint8_t> pick_free_scratch(const CorePins& pins, const GprCache& cache, FreeScratch free,
                                              std::uint8_t r) {
  if (r > 14 || pins[r].pinned) return std::nullopt;
  const std::uint8_t h = cache[r];
  if (h == kZr) return h;
  if ((h == 0 && free.x0) || (h == 12 && free.x12) || (h == 14 && free.x14)) return h;
  // As r itself is unpinned, a match here is the pin of another guest register.
  if (h == 19 || (h >= 25 && h <= 28))
    for (const planner::Pin& p : pins)
      if (p.pinned && p.host == h) return h;
  return std::nullopt;
}

std::uint8_t init_run_reg_or_load(FnEmitter& e, std::uint8_t scratch, std::uint8_t r, W9Record w9,
                                  std::uint16_t zero) {
  return reg_or_load(e.sink(), e.plan.gpr_pins, scratch, r, w9, zero);
}
std::uint8_t init_run_reg_or_load_direct(ColdBuf& c, const CorePins& pins, std::uint8_t scratch, std::uint8_t r,
                                         W9Record w9, std::uint16_t zero) {
  return reg_or_load(c, pins, scratch, r, w9, zero);
}
void init_run_store_reg(FnEmitter& e, bool skip, std::uint8_t v, std::uint8_t r, W9Record& w9, std::uint16_t& zero) {
  store_reg(e.sink(), e.plan.gpr_pins, skip, v, r, w9, zero);
}
void init_run_store_reg_direct(ColdBuf& c, const CorePins& pins, bool skip, std::uint8_t v, std::uint8_t r,
                               W9Record& w9, std::uint16_t& zero) {
  store_reg(c, pins, skip, v, r, w9, zero);
}

HelperKind run_word_read_helper(const FnEmitter& e, const MemoryEmitter& mem) {
  const bool x19_form = e.fast_abi_body && mem.page_table_reg == std::uint8_t{19} && e.plan.fast_read_helper;
  return x19_form ? HelperKind::TryRd32f : HelperKind::TryRd32;
}

// The second test depends on the block being emitted, so the answer can change from block to
// block.
bool block_carries_cache_regs(const FnEmitter& e, const MemoryEmitter& mem) {
  return mem.stream_store || mem.copy_loop_blocks.count(e.cur_block_start) != 0;
}

}  // namespace arm32_to_a64::emitter

// Load and store multiple: one probe (loads) or one write-page resolve (stores)
// covers the whole byte range, then the registers move in groups of 8 (q0/q1),
// 4 (x9/x10), 2 and 1 between guest memory and the guest file or their pinned
// registers; one stamp counts every stored register. A range crossing a page end
// or on a page without direct access goes to the shard's ldm/stm stub. A PC in
// an LDM's list makes it a return. Where a translation cache covers the range
// or the plan names the transfer a seed, the cache forms
// (memory_block_cached.cpp) replace the probe or resolve.
#include <bit>
#include <string>
#include <tuple>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kLslX0X0 = 0xD3607C00;  // LSL X0, X0, #32
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;  // LSL X0, X9, #32
constexpr std::uint32_t kOrrX0One = 0xB2400000;  // ORR X0, X0, #1 (continue)
// It lies outside the register numbers 0 to 15, so a kept slot with this value matches no register
// when the load picks its destinations.
constexpr std::uint8_t kNoGuest = 255;

}  // namespace

// Registers come out in ascending order, so element i belongs at byte 4 * i of the transfer, and a
// PC is the last element. A list of 0x8011 gives 0, 4, 15.
std::vector<std::uint8_t> block_list_regs(const BlockTransfer& t) {
  std::vector<std::uint8_t> regs;
  for (std::uint8_t r = 0; r < 16; ++r)
    if ((t.list >> r) & 1) regs.push_back(r);
  return regs;
}

// Picks how many list entries, starting at i, move together when entry i sits at byte offset o
// from the host base. The load, the store and block_load_kept_regs all step through the list with
// it, so they must pass the same offsets to get the same groups. With r0 to r7 unpinned, offset 0
// gives one group of 8, offset 8 two groups of 4, and offset 4 four pairs.
std::uint32_t block_group_size(const std::vector<std::uint8_t>& regs, std::size_t i, std::uint32_t o,
                               const planner::FunctionResourcePlan& plan) {
  // The wide groups copy straight between guest memory and the guest file, so they need
  // consecutive registers with no pinned one, whose live value is in a host register, and no PC.
  auto run_of = [&](std::size_t n) {
    if (i + n > regs.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (regs[i + k] != regs[i] + k || regs[i + k] >= 15 || plan.gpr_pins[regs[i + k]].pinned) return false;
    return true;
  };
  // A Q-register pair encodes its offset in units of 16 bytes. Both o and the guest file offset 4
  // * r must be multiples of 16, which r0 and r4 satisfy.
  if ((regs[i] == 0 || regs[i] == 4) && o % 16 == 0 && run_of(8)) return 8;
  // The X-register pair scales by 8, hence an even first register and an o divisible by 8.
  // Starting at r10 the group ends at r13, below the PC.
  if (regs[i] % 2 == 0 && regs[i] <= 10 && o % 8 == 0 && run_of(4)) return 4;
  // A pair needs no neighbouring numbers, and its second member may be pinned or the PC, so the
  // callers sort those cases out.
  return i + 1 < regs.size() ? 2 : 1;
}

BlockTransfer decode_block_transfer(std::uint32_t word, std::uint32_t pc, std::uint32_t start_adj,
                                    std::uint32_t wb_adj) {
  BlockTransfer t;
  t.p = bit(word, 24);
  t.u = bit(word, 23);
  t.w = bit(word, 21);
  t.l = bit(word, 20);
  t.rn = static_cast<std::uint8_t>(field(word, 16));
  t.list = static_cast<std::uint16_t>(word & 0xFFFF);
  t.count = static_cast<std::uint32_t>(std::popcount(t.list));
  t.bytes = 4 * t.count;
  t.pc = pc;
  // Both adjustments are byte counts on sp: start_adj is added before the first address, and
  // wb_adj is subtracted in addition to the transfer size when the base is written back.
  t.start_adj = start_adj;
  t.wb_adj = wb_adj;
  return t;
}

// Returns the host register that holds the lowest guest address of the transfer, and leaves the
// new base in w14 when it computes one. For three registers and a base of 0x1000, the start is
// 0x1000 (IA), 0x1004 (IB), 0xFF4 (DB) or 0xFF8 (DA); the new base is 0x100C going up and 0xFF4
// going down.
std::uint8_t MemoryEmitter::emit_block_transfer_address(const BlockTransfer& t, bool skip_writeback) {
  auto s = e_.sink();
  if (t.start_adj != 0) {
    const std::uint8_t sp = e_.reg_or_load(9, 13, t.pc);
    ops::emit_add_w_imm(s, 13, sp, t.start_adj);
    ops::emit_add_w_imm(s, 14, sp, t.start_adj + t.bytes);
    return 13;
  }
  if (t.wb_adj != 0) {
    const std::uint8_t sp = e_.reg_or_load(9, 13, t.pc);
    ops::emit_sub_w_imm(s, 13, sp, t.bytes);
    ops::emit_sub_w_imm(s, 14, sp, t.bytes + t.wb_adj);
    return 13;
  }
  // Increment-after starts at the base itself, so a pinned base is returned in place without a
  // copy. With skip_writeback set, w14 is left alone and the caller adjusts the pinned register
  // later.
  if (!t.p && t.u) {
    const std::uint8_t start = e_.reg_or_load(13, t.rn, t.pc);
    if (t.w && !skip_writeback) ops::emit_add_w_imm(s, 14, start, t.bytes);
    return start;
  }
  const std::uint8_t base = e_.reg_or_load(9, t.rn, t.pc);
  if (t.p && t.u) {
    ops::emit_add_w_imm(s, 13, base, 4);
    if (t.w) ops::emit_add_w_imm(s, 14, base, t.bytes);
    return 13;
  }
  // For decrement-before the start and the new base are the same address, so with write-back one
  // subtraction into w14 serves as both.
  if (t.p) {
    ops::emit_sub_w_imm(s, t.w ? 14 : 13, base, t.bytes);
    return t.w ? 14 : 13;
  }
  ops::emit_sub_w_imm(s, 13, base, t.bytes - 4);
  if (t.w) ops::emit_sub_w_imm(s, 14, base, t.bytes);
  return 13;
}

void MemoryEmitter::emit_block_transfer_with_sp_adj(std::uint32_t word, std::uint32_t pc, std::uint32_t start_adj,
                                                    std::uint32_t wb_adj) {
  const BlockTransfer t = decode_block_transfer(word, pc, start_adj, wb_adj);
  if (t.count == 0 || t.rn == 15) {
    // No registers (or a PC base): unpredictable on this architecture, left to the runtime.
    e_.last_read_addr.reset();
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
    return e_.emit_return_flow_imm(5, pc, 0);
  }
  if (t.l) return emit_block_load(t);
  emit_block_store(t);
}

// `update` emits the actual change of the base; d tells the address caches how far the base moved,
// so the two must agree. Twelve bytes give +12 or -12, a start_adj of 8 makes it +20, and a wb_adj
// of 8 makes it -20.
void MemoryEmitter::emit_block_writeback(const BlockTransfer& t, const std::function<void()>& update) {
  if (t.w) {
    std::int32_t d = t.u ? static_cast<std::int32_t>(t.bytes) : -static_cast<std::int32_t>(t.bytes);
    if (t.start_adj != 0) d = static_cast<std::int32_t>(t.start_adj + t.bytes);
    if (t.wb_adj != 0) d = -static_cast<std::int32_t>(t.bytes + t.wb_adj);
    writeback_moving_caches(t.rn, d, update);
  }
  // Inside a conditional region the transfer may be skipped at run time, so the code after it
  // cannot rely on either cache describing the base.
  if (e_.cond_depth != 0) {
    e_.last_read_addr.reset();
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
  }
}

// The hot path runs probe, transfer, write-back and then the join, while the cold path calls the
// stub and repeats the write-back itself. Both must reach the join with the same host registers
// filled. With a PC in the list there is no join, and both paths leave through the same exit
// label.
void MemoryEmitter::emit_block_load(const BlockTransfer& t) {
  const LabelId slow = e_.builder.new_label();
  const LabelId join = e_.builder.new_label();
  const std::vector<std::uint8_t> regs = block_list_regs(t);
  const bool has_pc = (t.list >> 15) & 1;
  std::optional<LabelId> ret;
  if (has_pc) {
    ret = e_.pick_exit_label();
    const bool no_flag_save = ret->index == e_.exit_labels[1].index || ret->index == e_.exit_labels[3].index;
    // The flag states are dropped only outside a conditional region, because code that runs when
    // the load is skipped still depends on them.
    if (no_flag_save && e_.cond_depth == 0) e_.flags_in_nzcv = e_.nz_in_nzcv = e_.park_pending = false;
  }
  const auto& pins = e_.plan.gpr_pins;
  const bool rn_pinned = t.rn < 15 && pins[t.rn].pinned;
  const BlockCacheUse use = block_load_cache_use(t);
  const bool ia = !t.p && t.u && t.start_adj == 0;
  // In this form the pinned base is adjusted directly after the transfer and w14 stays free. A
  // base that is also in the list is excluded, since the load would overwrite the value to be
  // adjusted.
  const bool inplace = rn_pinned && !((t.list >> t.rn) & 1) && (use.form != BlockCacheForm::Plain || ia);
  std::uint8_t start = 13;
  BlockBase base{12, 0};
  if (use.hit()) {
    base = emit_block_cache_hit(t, use, inplace, slow);
  } else {
    start = emit_block_transfer_address(t, inplace);
    base = emit_block_load_seed(t, use, start, slow);
  }
  auto s = e_.sink();
  const bool w14_busy = t.w && !inplace;
  // Nothing is kept when the PC is loaded, as w0 then carries the target, nor in a conditional
  // region, where a skipped load would leave w14 and w0 unfilled.
  const KeptRegs kept = has_pc || e_.cond_depth != 0 ? KeptRegs{} : block_load_kept_regs(t, regs, base, w14_busy);
  auto host_of = [&](std::uint8_t r, std::uint8_t temp) -> std::uint8_t {
    if (r == 15) return 0;
    if (r == kept.in_w14) return 14;
    if (r == kept.in_w0) return 0;
    return pins[r].pinned ? pins[r].host : temp;
  };
  for (std::size_t i = 0; i < regs.size();) {
    const std::uint32_t o = base.offset + 4 * static_cast<std::uint32_t>(i);
    const std::uint32_t n = block_group_size(regs, i, o, e_.plan);
    const std::uint8_t r = regs[i];
    const std::uint32_t b = base.reg;
    if (n == 8) {
      ops::emit_ldp_q(s, 0, 1, b, o);
      ops::emit_stp_q(s, 0, 1, 21, 4 * r);
    } else if (n == 4) {
      s.emit_list_push(0xA9400000u | 10u << 10 | b << 5 | 9u | (o / 8) << 15);  // LDP X9, X10, [Xb, #o]
      s.emit_list_push(0xA9000000u | 10u << 10 | 21u << 5 | 9u | (r / 2) << 15);  // STP X9, X10, [X21, #4r]
    } else if (n == 2) {
      const std::uint8_t q = regs[i + 1];
      const std::uint8_t x = host_of(r, 9), y = host_of(q, 10);
      ops::emit_ldp_w(s, x, y, b, o);
      // A loaded PC has no guest file store here: it stays in w0 for the exit. A pinned register
      // was loaded directly into its host register and needs none either.
      const bool ur = !pins[r].pinned, uq = q != 15 && !pins[q].pinned;
      if (ur && uq && q == r + 1) {
        ops::emit_stp_w(s, x, y, 21, 4 * r);
      } else {
        if (ur) ops::emit_str_w_uimm(s, x, 21, 4 * r);
        if (uq) ops::emit_str_w_uimm(s, y, 21, 4 * q);
      }
    } else {
      const std::uint8_t x = host_of(r, 9);
      ops::emit_ldr_w_uimm(s, x, b, o);
      if (r != 15 && !pins[r].pinned) ops::emit_str_w_uimm(s, x, 21, 4 * r);
    }
    i += n;
  }
  // The wide groups wrote the guest file behind the caches' back.
  e_.gpr_cache.fill(kNoHost);
  for (auto r : regs) drop_caches_of(r);
  // The write-back follows the loads, so when an unadjusted base is also in the list, the new base
  // from w14 replaces the value just loaded.
  emit_block_writeback(t, [&] {
    if (!inplace) return e_.emit_store_guest_reg(14, t.rn);
    const std::uint8_t p = pins[t.rn].host;
    if (t.u) {
      ops::emit_add_w_imm(s, p, p, t.bytes + t.start_adj);
    } else {
      ops::emit_sub_w_imm(s, p, p, t.bytes + t.start_adj);
    }
  });
  // The exit value has the target in the upper half of x0 and zero or the continue bit below. A
  // loaded PC of 0x00010120 gives 0x0001012000000000, ending in 1 when return_as_continue is set.
  auto return_exit = [&](ColdBuf& stream, std::uint32_t lsl_word) {
    stream.emit_word(lsl_word);
    if (e_.return_as_continue) stream.emit_word(kOrrX0One);
  };
  if (has_pc) {
    e_.last_read_addr.reset();
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
    drop_gpr_cache_host_reg(e_.gpr_cache, 0);
    // The word goes to the main stream directly because the sink would park owed flags first.
    return_exit(e_.main_stream(), kLslX0X0);
    e_.sink().emit_sink_park_then_b(*ret);
  } else {
    set_block_cache_state(t, use);
    bind_join(join);
    // Both paths leave the kept registers (and a written-back base) in w14 and w0.
    if (kept.in_w14 != kNoGuest) {
      e_.gpr_cache[kept.in_w14] = 14;
    } else if (w14_busy && !rn_pinned && e_.cond_depth == 0) {
      e_.gpr_cache[t.rn] = 14;
    }
    if (kept.in_w0 != kNoGuest) e_.gpr_cache[kept.in_w0] = 0;
  }

  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  // The stub works on the guest file, so promoted registers are written out before the call and
  // read back after it.
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(0x7FFF), false);
  if (use.hit()) start = emit_cold_block_load_start(t);
  // The guest sp takes the owed increment before the call, so only the transfer size is left to
  // add afterwards. With sp 0x2000, an adjustment of 8 and three registers, 0x2008 is stored here
  // and the write-back makes it 0x2014, the same as the hot path's single addition of 20.
  if (t.start_adj != 0) {
    if (pins[13].pinned) ops::emit_mov_w(c, pins[13].host, 13);
    ops::emit_str_w_uimm(c, 13, 21, 0x34);
  }
  if (start != 1) ops::emit_mov_w(c, 1, start);
  ops::emit_mov_w_imm32(c, 2, t.list);
  append_shard_mem_call(HelperKind::Ldm, t.pc, true);
  ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(0x7FFF), true);
  // A nonzero w12 reports a fault. The check precedes the write-back, so a faulting load does not
  // advance the base by the transfer size.
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  emit_cold_block_cache_reset(use);
  if (t.w) {
    if (inplace) {
      // The stub reloaded the pinned base; an owed VPOP increment is in it already.
      if (t.u) {
        ops::emit_add_w_imm(c, pins[t.rn].host, pins[t.rn].host, t.bytes);
      } else {
        ops::emit_sub_w_imm(c, pins[t.rn].host, pins[t.rn].host, t.bytes);
      }
    } else if (rn_pinned) {
      ops::emit_mov_w(c, pins[t.rn].host, 14);
    } else {
      ops::emit_str_w_uimm(c, 14, 21, 4u * t.rn);
    }
  }
  if (has_pc) {
    ops::emit_mov_w(c, 9, 0);
    return_exit(c, kLslX0X9);
    c.push({ColdKind::BLabel, ret->index});
    return;
  }
  reload_fpscr_cache();
  // The join expects these values in w14 and w0, so they are fetched from the guest file, which
  // the stub has filled.
  if (kept.in_w14 != kNoGuest) ops::emit_ldr_w_uimm(c, 14, 21, 4u * kept.in_w14);
  if (kept.in_w0 != kNoGuest) ops::emit_ldr_w_uimm(c, 0, 21, 4u * kept.in_w0);
  c.push({ColdKind::BLabel, join.index});
}

// The last group of an LDM (a pair or one register) leaves its unpinned
// registers, other than a written-back base, in w14 and w0 for the words
// after it: the first in w14 unless w14 holds the new base, the second in w0.
MemoryEmitter::KeptRegs MemoryEmitter::block_load_kept_regs(const BlockTransfer& t,
                                                            const std::vector<std::uint8_t>& regs, BlockBase base,
                                                            bool w14_busy) const {
  // Replays the grouping of the load loop to find its last group, so the offsets must match those
  // used there. The list is not empty, which leaves n at 1 or more.
  std::size_t last = 0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < regs.size(); i += n) {
    n = block_group_size(regs, i, base.offset + 4 * static_cast<std::uint32_t>(i), e_.plan);
    last = i;
  }
  KeptRegs kept;
  // Groups of 4 and 8 pass through x9/x10 or q0/q1, so none of their values is left in w14 or w0.
  if (n > 2) return kept;
  std::vector<std::uint8_t> free;
  for (std::size_t i = last; i < last + n; ++i)
    if (!e_.plan.gpr_pins[regs[i]].pinned && !(t.w && regs[i] == t.rn)) free.push_back(regs[i]);
  // With r4 and r5 unpinned, r4 stays in w14 and r5 in w0. If w14 holds the new base, only r5 is
  // kept and r4 passes through w9.
  if (free.size() == 2 && !w14_busy) {
    kept.in_w14 = free[0];
    kept.in_w0 = free[1];
  } else if (free.size() == 2) {
    kept.in_w0 = free[1];
  } else if (free.size() == 1) {
    (w14_busy ? kept.in_w0 : kept.in_w14) = free[0];
  }
  return kept;
}

// Unlike the load, the join is handed to the stamp code, ahead of the write-back. The cold path
// therefore returns to the shared write-back and must not do one of its own.
void MemoryEmitter::emit_block_store(const BlockTransfer& t) {
  const LabelId slow = e_.builder.new_label();
  const LabelId join = e_.builder.new_label();
  const std::vector<std::uint8_t> regs = block_list_regs(t);
  const auto& pins = e_.plan.gpr_pins;
  const bool rn_pinned = t.rn < 15 && pins[t.rn].pinned;
  const BlockCacheUse use = block_store_cache_use(t);
  const bool ia = !t.p && t.u && t.wb_adj == 0;
  const bool inplace = rn_pinned && !((t.list >> t.rn) & 1) && (use.hit() || ia);
  std::uint8_t start = 13, rec = 0;
  BlockBase base{12, 0};
  if (use.hit()) {
    base = emit_block_cache_hit(t, use, inplace, slow);
    rec = *e_.deferred_gen_reg;
  } else {
    start = use.region ? emit_block_region_start(t) : emit_block_transfer_address(t, inplace);
    std::tie(base, rec) = emit_block_store_seed(t, use, start, slow);
  }
  auto s = e_.sink();
  auto value = [&](std::uint8_t r, std::uint8_t temp) -> std::uint8_t {
    // A stored PC reads as the instruction's address plus 8, so an STM at 0x8000 stores 0x8008.
    if (r == 15) {
      ops::emit_mov_w_imm32(s, temp, t.pc + 8);
      return temp;
    }
    if (pins[r].pinned) return pins[r].host;
    ops::emit_ldr_w_uimm(s, temp, 21, 4 * r);
    return temp;
  };
  for (std::size_t i = 0; i < regs.size();) {
    const std::uint32_t o = base.offset + 4 * static_cast<std::uint32_t>(i);
    const std::uint32_t n = block_group_size(regs, i, o, e_.plan);
    const std::uint8_t r = regs[i];
    const std::uint32_t b = base.reg;
    if (n == 8) {
      ops::emit_ldp_q(s, 0, 1, 21, 4 * r);
      ops::emit_stp_q(s, 0, 1, b, o);
    } else if (n == 4) {
      s.emit_list_push(0xA9400000u | 10u << 10 | 21u << 5 | 9u | (r / 2) << 15);  // LDP X9, X10, [X21, #4r]
      s.emit_list_push(0xA9000000u | 10u << 10 | b << 5 | 9u | (o / 8) << 15);   // STP X9, X10, [Xb, #o]
    } else if (n == 2) {
      const std::uint8_t q = regs[i + 1];
      std::uint8_t x = 9, y = 10;
      if (!pins[r].pinned && q == r + 1 && q != 15 && !pins[q].pinned) {
        ops::emit_ldp_w(s, 9, 10, 21, 4 * r);
      } else {
        x = value(r, 9);
        y = value(q, 10);
      }
      ops::emit_stp_w(s, x, y, b, o);
    } else {
      ops::emit_str_w_uimm(s, value(r, 9), b, o);
    }
    i += n;
  }
  if (use.hit()) {
    emit_wcache_hit_write_gen_update(rec, t.count, join, true);
  } else {
    emit_write_gen_update(rec, t.count, join, true);
  }
  e_.cond_cache.reset();
  // The base changes only after the values have been stored, so a base in the list is stored with
  // its old value.
  emit_block_writeback(t, [&] {
    if (!inplace) return e_.emit_store_guest_reg(14, t.rn);
    const std::uint8_t p = pins[t.rn].host;
    if (t.u) {
      ops::emit_add_w_imm(e_.sink(), p, p, t.bytes);
    } else {
      ops::emit_sub_w_imm(e_.sink(), p, p, t.bytes);
    }
  });
  set_block_cache_state(t, use);

  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(0x7FFF), false);
  if (use.hit()) {
    emit_cold_block_store_start(t);
  } else if (use.region) {
    // Here w14 holds the final base, and the lowest stored address lies wb_adj above it. With sp
    // 0x2000, three registers and an adjustment of 8, w14 is 0x1FEC and the start is 0x1FF4.
    ops::emit_add_w_imm(c, 1, 14, t.wb_adj);
  } else if (start != 1) {
    ops::emit_mov_w(c, 1, start);
  }
  ops::emit_mov_w_imm32(c, 2, t.list);
  append_shard_mem_call(HelperKind::Stm, t.pc, true);
  // A fault leaves before the join, so the base is not written back.
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  emit_cold_block_cache_reset(use);
  reload_fpscr_cache();
  c.push({ColdKind::BLabel, join.index});
}

}  // namespace arm32_to_a64::emitter

// The base caches across blocks. A block assumes the read cache that every
// forward predecessor recorded at its end, with no set-up since no other way
// in lacks it, or the one its loop holds; loop
// members need a base register no word of the loop writes. A loop seeds its
// cache at its header's set-up, or carries it in from its entry predecessors
// when each of them left it, known once the walk reaches the header. Forward
// branches into such a loop and every entry from outside (dispatch,
// fall-through from a block without the cache, local branches) pass the
// set-up; back edges and branches from carrying blocks land after it. The
// write cache (page record in x5, offset in w17) flows into joins the same
// way, its page counted as stamped only where every way in stamped it.
#include "arm32_to_a64/emitter/memory/block_caches.hpp"

#include <algorithm>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/const_addrs.hpp"
#include "arm32_to_a64/emitter/memory/imm_loads.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint16_t kMissOffset = 0x2000;
constexpr std::uint32_t kCondAl = 14;

bool same(const std::optional<LastAddr>& a, const std::optional<LastAddr>& b) {
  if (!a || !b) return !a && !b;
  return a->base == b->base && a->offset == b->offset;
}

// Transfers whose translation keeps the cache facts itself (write-backs move
// or drop them): single, extra and block transfers, coprocessor transfers.
bool keeps_own_cache_facts(std::uint32_t w) {
  if (insn_bits::cond(w) == 0xF) return false;
  return (w & 0x0C000000) == 0x04000000 || (w & 0x0E000000) == 0x08000000 || (w & 0x0E000000) == 0x0C000000 ||
         ((w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0);
}

// ADD or SUB Rd, Rd, #imm (either S), unconditional: the register moves by the result.
std::optional<std::int32_t> base_step(std::uint32_t w, std::uint8_t reg) {
  if (insn_bits::cond(w) != kCondAl || (w & 0x0E000000) != 0x02000000) return std::nullopt;
  const std::uint32_t op = insn_bits::field(w, 21, 4);
  if ((op != 4 && op != 2) || insn_bits::field(w, 16) != reg || insn_bits::field(w, 12) != reg) return std::nullopt;
  const std::uint32_t v = insn_bits::dp_imm(w);
  if (v > 4095) return std::nullopt;
  return op == 4 ? static_cast<std::int32_t>(v) : -static_cast<std::int32_t>(v);
}

bool writes_reg(std::uint32_t w, std::uint8_t reg) {
  const auto rw = program_info::insn_gpr_vfp_rw(w);
  return rw.unknown || ((rw.gpr_write >> reg) & 1);
}

// Whether an access the cache of its base would serve (a load, or with
// `stores` a store) follows the seed at `i` in its block before anything else
// writes the base: a seed costs words.
bool seed_used_in_block(const ir::IrBlock& b, std::size_t i, bool stores) {
  const std::uint8_t base = static_cast<std::uint8_t>(insn_bits::field(b.insns[i].word, 16));
  for (std::size_t j = i + 1; j < b.insns.size(); ++j) {
    const std::uint32_t w = b.insns[j].word;
    // STR/STRB Rt, [Rn, +Rm, shift #n] goes through a write cache at offset 0.
    const bool reg_store = stores && (w & 0x0FB00010) == 0x07800000;
    const bool single = (reg_store || (stores ? imm_store(w) : imm_load(w))) && insn_bits::field(w, 12) != base;
    const bool multiple = (w & 0x0E000000) == 0x08000000 && insn_bits::bit(w, 20) != stores && !((w >> base) & 1);
    const bool served = (single || multiple) && insn_bits::cond(w) == kCondAl;
    if (served && insn_bits::field(w, 16) == base) return true;
    // A VPUSH right behind a PUSH is stored with it, as one frame.
    const bool pair = j == i + 1 && base == 13 && (w & 0xFFBF0E00) == 0xED2D0A00;
    if (writes_reg(w, base) && !imm_store(w) && !base_step(w, base) && !pair) return false;
  }
  return false;
}

// A load into the pc other than a pop may continue through the pc switch over
// the function's blocks, which enters them after their set-ups.
bool has_pc_load_dispatch(const ir::IrFunction& f) {
  for (const auto& b : f.blocks)
    for (const auto& insn : b.insns) {
      const std::uint32_t w = insn.word;
      const bool pop = (w & 0x0FFFF000u) == 0x049DF000u && (w & 0xFFF) == 4;
      if (insn_bits::cond(w) != 0xF && (w & 0x0C100000) == 0x04100000 && insn_bits::field(w, 12) == 15 && !pop)
        return true;
    }
  return false;
}

// The write cache keeps the page record in x5 and the offset in w17.
bool write_cache_registers_free(const planner::FunctionResourcePlan& plan) {
  for (const auto& pin : plan.gpr_pins)
    if (pin.pinned && (pin.host == 5 || pin.host == 17)) return false;
  const bool spare = plan.spare_reg.present && (plan.spare_reg.reg == 5 || plan.spare_reg.reg == 17);
  return !spare && !plan.stream_base2.present;
}

}  // namespace

void BlockCaches::plan_write_loop_bases(std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels) {
  wbases_ = {};
  if (!write_on_) return;
  AddressSet32 copies, labelled;
  for (const auto& [b, at] : e_.split_copy_starts) copies.insert(b);
  for (const auto& [b, plan] : e_.pipelined_copy_loops) copies.insert(b);
  for (const auto& [b, label] : setup_labels) labelled.insert(b);
  wbases_ = plan_wcache_loop_bases({e_.func.blocks, e_.func.entry, &e_.write_plan.loop_bases, &e_.loop_carry_headers,
                                    &wloops_.loops().loop_of, &copies, &labelled});
  // Inside the loop nothing else may point x5/w17 elsewhere.
  for (const auto& b : e_.func.blocks)
    if (wbases_.entry_in.count(b.start))
      for (const auto& insn : b.insns) m_.wcache_seeds.erase(insn.address);
  for (const WcacheLoopHeader& h : wbases_.headers) {
    auto label = std::find_if(setup_labels.begin(), setup_labels.end(), [&](const auto& p) { return p.first == h.header; });
    e_.forward_alt_labels[h.header] = label->second;
  }
}

bool BlockCaches::loop_may_hold_read(const LoopCarryHeader& loop, std::uint8_t base) const {
  for (const auto& b : e_.func.blocks) {
    if (!loop.body.count(b.start)) continue;
    if (read_loop_in_.count(b.start) || e_.split_copy_starts.count(b.start) || e_.pipelined_copy_loops.count(b.start))
      return false;
    for (const auto& insn : b.insns)
      if (writes_reg(insn.word, base)) return false;
  }
  return true;
}

void BlockCaches::take_carried_read_loop(std::uint32_t header) {
  auto lb = e_.read_plan.loop_bases.find(header);
  if (lb == e_.read_plan.loop_bases.end() || lb->second.seeded || read_loop_in_.count(header)) return;
  auto loop = e_.loop_carry_headers.find(header);
  if (loop == e_.loop_carry_headers.end()) platform::die("loop cache base without its loop");
  // A member laid out before the header was emitted without the cache.
  const auto order = [&](std::uint32_t b) {
    auto it = e_.block_order.find(b);
    return it == e_.block_order.end() ? std::optional<std::uint64_t>() : std::optional(it->second);
  };
  for (std::uint32_t m : loop->second.body)
    if (!order(m) || !order(header) || *order(m) < *order(header)) return;
  if (!loop_may_hold_read(loop->second, lb->second.base)) return;
  const std::optional<LastAddr> carried = LastAddr{lb->second.base, lb->second.offset};
  // The function's entry is also entered from its caller, which leaves no
  // cache. Where a way in did not leave it after all, the header's set-up
  // makes it, as for a seeded loop: forward branches enter above it.
  const auto& preds = loop->second.entry_preds;
  bool carried_in = header != e_.func.entry && !preds.empty() && !read_exit_.empty();
  for (std::uint32_t p : preds) {
    auto exit = read_exit_.find(p);
    carried_in = carried_in && exit != read_exit_.end() && same(exit->second, carried);
  }
  for (std::uint32_t m : loop->second.body) read_loop_in_[m] = *carried;
  if (!carried_in) read_loop_setups_.insert(header);
  for (const auto& b : e_.func.blocks)
    if (loop->second.body.count(b.start))
      for (const auto& insn : b.insns) m_.rcache_seeds.erase(insn.address);
}

void BlockCaches::plan_copy_loops(std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels) {
  m_.copy_loop_blocks.clear();
  m_.seeded_copy_loops.clear();
  const auto& p = e_.plan;
  bool taken = p.stream_base.present || p.stream_base2.present;
  for (const auto& pin : p.gpr_pins) taken |= pin.pinned && (pin.host == 15 || pin.host == 16);
  if (!write_on_ || !m_.wcache_host_reg || taken) return;
  auto claim = [&](std::uint32_t b, AddressSet32& into) {
    auto label = std::find_if(setup_labels.begin(), setup_labels.end(), [&](const auto& l) { return l.first == b; });
    if (label == setup_labels.end()) return;
    into.insert(b);
    e_.forward_alt_labels[b] = label->second;
  };
  if (e_.cfg.store_copy_fusion)
    for (const auto& [b, at] : e_.split_copy_starts) claim(b, m_.copy_loop_blocks);
  if (e_.cfg.fusers)
    for (const auto& [b, loop] : e_.pipelined_copy_loops) claim(b, m_.seeded_copy_loops);
}

void BlockCaches::plan(bool enabled, std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels,
                       bool copy_candidates) {
  read_exit_.clear();
  write_exit_.clear();
  read_loop_in_.clear();
  read_loop_setups_.clear();
  block_read_.reset();
  read_setup_ = false;
  last_exit_.reset();
  in_read_loop_ = false;
  m_.rcache_seeds.clear();
  m_.wcache_seeds.clear();
  m_.const_addrs.clear();
  const shard::CodeImageView* image = e_.cfg.literal_folding ? e_.cfg.code_image : nullptr;
  for (const auto& b : e_.func.blocks)
    for (const auto& [pc, addr] : scan_block_const_addrs(b.insns, image)) m_.const_addrs[pc] = addr;
  const bool dispatch = has_pc_load_dispatch(e_.func);
  enabled = enabled && !dispatch;
  write_on_ = enabled && e_.cfg.write_cache && !e_.cfg.block_entry_hooks && e_.plan.has_guest_stores &&
              write_cache_registers_free(e_.plan);
  e_.wcache_on = write_on_;
  e_.deferred_gen_reg.reset();
  if (write_on_) e_.deferred_gen_reg = e_.wcache_rec_reg;
  e_.build_memory_plans(dispatch);
  read_on_ = enabled && e_.plan.has_guest_loads && !e_.plan.stream_base.present && !e_.plan.stream_base2.present;
  m_.cache_refill = read_on_ || write_on_;
  m_.read_cache_on = read_on_;
  // Entries into a write-TLB loop from outside poison its keys in the set-up.
  for (const auto& entry : e_.wtlb.poison_at_entry) {
    const std::uint32_t h = entry.first;
    auto label = std::find_if(setup_labels.begin(), setup_labels.end(), [&](const auto& p) { return p.first == h; });
    if (label == setup_labels.end()) platform::die("write-TLB loop header without a block label");
    e_.forward_alt_labels[h] = label->second;
  }
  // Write seeds, for the stores of their own block.
  for (const auto& b : e_.func.blocks)
    for (std::size_t i = 0; write_on_ && i < b.insns.size(); ++i)
      if (e_.write_plan.seed_pcs.count(b.insns[i].address) && insn_bits::cond(b.insns[i].word) == kCondAl &&
          seed_used_in_block(b, i, true))
        m_.wcache_seeds.insert(b.insns[i].address);
  wloops_.plan(write_on_, setup_labels);
  // The host pointer of the write cache, for loads through it and stores
  // without the page record's load: x15 when only the write plan keeps a
  // cache and nothing else of the function may take x15 (read caches,
  // stream slots, copies, carried write regions), else the scratch beside x5
  // (x8 may hold the FPSCR-mode cache).
  auto host = wloops_.host();
  bool x15_pinned = false;
  for (const auto& pin : e_.plan.gpr_pins) x15_pinned |= pin.pinned && pin.host == 15;
  const bool write_plan_used = !e_.write_plan.seed_pcs.empty() || !e_.write_plan.loop_bases.empty();
  const bool read_plan_used = !e_.read_plan.seed_pcs.empty() || !e_.read_plan.loop_bases.empty();
  if (write_on_ && !x15_pinned && write_plan_used && !read_plan_used && !e_.plan.stream_base.present &&
      !e_.plan.stream_base2.present && e_.split_copy_starts.empty() && e_.pipelined_copy_loops.empty() &&
      e_.swar_read_loops.empty() && !copy_candidates && wloops_.loops().loop_of.empty())
    host = 15;
  const bool direct = write_on_ && host && (*host == 6 || *host == 7 || *host == 15);
  m_.wcache_host_reg = direct ? host : std::nullopt;
  e_.wcache_direct_on = direct;
  if (direct) e_.wcache_direct_reg = *host;
  plan_write_loop_bases(setup_labels);
  plan_copy_loops(setup_labels);
  if (!read_on_) return;
  std::vector<std::uint32_t> headers;
  for (const auto& [h, base] : e_.read_plan.loop_bases) headers.push_back(h);
  std::sort(headers.begin(), headers.end());
  // Seeded loops are taken here; a cache carried in from the entry
  // predecessors is taken at the header, once their exits are known
  // (take_carried_read_loop). Forward branches into both enter above the
  // header's set-up, which the carried cache does without.
  AddrMap<std::uint16_t> feeds;  // entry predecessor -> the bases such loops carry in
  for (std::uint32_t h : headers) {
    const LoopCacheBase& base = e_.read_plan.loop_bases.at(h);
    auto loop = e_.loop_carry_headers.find(h);
    if (loop == e_.loop_carry_headers.end()) platform::die("loop cache base without its loop");
    auto label = std::find_if(setup_labels.begin(), setup_labels.end(), [&](const auto& p) { return p.first == h; });
    if (label == setup_labels.end()) continue;
    if (!base.seeded) {
      for (std::uint32_t p : loop->second.entry_preds) feeds[p] |= static_cast<std::uint16_t>(1u << base.base);
      e_.forward_alt_labels[h] = label->second;
      continue;
    }
    if (!loop_may_hold_read(loop->second, base.base)) continue;
    for (std::uint32_t m : loop->second.body) read_loop_in_[m] = LastAddr{base.base, base.offset};
    read_loop_setups_.insert(h);
    e_.forward_alt_labels[h] = label->second;
  }
  // Seeds of unconditional loads outside the loops that hold a cache, where
  // the block itself uses them or passes them on to a loop that carries
  // them in.
  for (const auto& b : e_.func.blocks) {
    if (read_loop_in_.count(b.start)) continue;
    auto fed = feeds.find(b.start);
    for (std::size_t i = 0; i < b.insns.size(); ++i) {
      const ir::IrInsn& insn = b.insns[i];
      const bool feeds_loop = fed != feeds.end() && ((fed->second >> insn_bits::field(insn.word, 16)) & 1);
      if (e_.read_plan.seed_pcs.count(insn.address) && insn_bits::cond(insn.word) == kCondAl &&
          (feeds_loop || seed_used_in_block(b, i, false)))
        m_.rcache_seeds.insert(insn.address);
    }
  }
}

std::optional<LastAddr> BlockCaches::assumed_read(const ir::IrBlock& b) {
  if (auto it = read_loop_in_.find(b.start); it != read_loop_in_.end()) return it->second;
  auto preds = e_.forward_join_preds.find(b.start);
  if (preds == e_.forward_join_preds.end()) return std::nullopt;
  if (preds->second.empty()) platform::die("forward join without predecessors");
  std::optional<LastAddr> common;
  for (std::uint32_t p : preds->second) {
    auto it = read_exit_.find(p);
    if (it == read_exit_.end() || !it->second || (common && !same(common, it->second))) return std::nullopt;
    common = it->second;
  }
  return common;
}

std::optional<std::pair<LastAddr, bool>> BlockCaches::assumed_write(const ir::IrBlock& b) const {
  if (wbase_ || wbase_head_ || wloops_.loops().loop_of.count(b.start)) return std::nullopt;
  auto preds = e_.forward_join_preds.find(b.start);
  if (preds == e_.forward_join_preds.end()) return std::nullopt;
  if (preds->second.empty()) platform::die("forward join without predecessors");
  std::optional<std::pair<LastAddr, bool>> common;
  for (std::uint32_t p : preds->second) {
    auto it = write_exit_.find(p);
    if (it == write_exit_.end() || !it->second) return std::nullopt;
    const auto& [cache, stamped] = *it->second;
    if (common && !same(common->first, cache)) return std::nullopt;
    common = std::pair{cache, stamped && (!common || common->second)};
  }
  return common;
}

void BlockCaches::begin_block(const ir::IrBlock& b) {
  copy_loop_ = m_.copy_loop_blocks.count(b.start) != 0;
  seeded_loop_ = m_.seeded_copy_loops.count(b.start) ? &e_.pipelined_copy_loops.at(b.start) : nullptr;
  if (read_on_) take_carried_read_loop(b.start);
  block_read_ = read_on_ && !copy_loop_ && !seeded_loop_ ? assumed_read(b) : std::nullopt;
  in_read_loop_ = read_loop_in_.count(b.start) != 0;
  // Only a loop header that sets its cache up has set-up code. Every other
  // block assumes a cache only when each way in left it: a block of its
  // loop, a forward predecessor that recorded it (a join is never the
  // function's entry nor a table or call target), or the resume switch,
  // which leaves the miss marker.
  read_setup_ = block_read_ && in_read_loop_ && read_loop_setups_.count(b.start);
  auto poison = e_.wtlb.poison_at_entry.find(b.start);
  wtlb_poison_ = poison == e_.wtlb.poison_at_entry.end() ? 0 : poison->second;
  auto live = e_.wtlb.loop_slots_map.find(b.start);
  m_.wtlb_slot_mask = live == e_.wtlb.loop_slots_map.end() ? 0 : live->second;
  wloop_head_ = wloops_.begin_block(b);
  wbase_.reset();
  wbase_head_ = nullptr;
  if (auto it = wbases_.entry_in.find(b.start); it != wbases_.entry_in.end()) wbase_ = it->second;
  wbase_uncond_ = wbases_.uncond_members.count(b.start) != 0;
  for (const WcacheLoopHeader& h : wbases_.headers)
    if (h.header == b.start) wbase_head_ = &h;
  // A copy loop's set-up puts its own write cache, or the miss marker, in place.
  block_write_ = write_on_ && !copy_loop_ && !seeded_loop_ ? assumed_write(b) : std::nullopt;
  if (read_setup_ && same(block_read_, last_exit_) && !wtlb_poison_ && !wloop_head_ && !wbase_head_)
    e_.sink().emit_sink_park_then_b(e_.block_labels.at(b.start));
}

void BlockCaches::emit_entry_setup() {
  if (copy_loop_) {
    emit_ops::emit_movz_w_imm16(e_.sink(), 16, kMissOffset);
    emit_ops::emit_movz_w_imm16(e_.sink(), 17, kMissOffset);
  }
  if (seeded_loop_) {
    e_.emit_rcache_setup(seeded_loop_->source_base, 0);
    e_.emit_wcache_setup(seeded_loop_->destination_base, 0, true);
  }
  if (read_setup_) e_.emit_rcache_setup(block_read_->base, block_read_->offset);
  m_.emit_wtlb_poison(wtlb_poison_);
  wloops_.emit_entry_setup();
  if (wbase_head_) e_.emit_wcache_setup(wbase_head_->base.base, wbase_head_->base.offset, wbase_head_->stamps);
}

void BlockCaches::assume_write_base() {
  e_.last_write_addr = LastAddr{wbase_->base, wbase_->offset};
  e_.last_write_gen_stamped = wbase_uncond_;
}

void BlockCaches::enter_block() {
  m_.loop_read_cache = in_read_loop_ && block_read_;
  e_.last_read_addr = block_read_;
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
  if (wbase_) assume_write_base();
  if (block_write_) {
    e_.last_write_addr = block_write_->first;
    e_.last_write_gen_stamped = block_write_->second;
  }
  wbase_mark_ = word_mark_ = e_.main_stream().size();
  wbase_own_.clear();
  wloops_.enter_block();
}

void BlockCaches::before_word(std::uint32_t) {
  if (in_read_loop_) e_.last_read_addr = block_read_;
  // A word that forgot the loop's write cache left x5/w17 on it or the marker.
  const auto& w = e_.last_write_addr;
  if (wbase_ && (!w || w->base != wbase_->base || w->offset != wbase_->offset)) assume_write_base();
  word_mark_ = e_.main_stream().size();
  m_.last_word_streamed = false;
}

void BlockCaches::after_word(std::uint32_t word, const std::optional<LastAddr>& before) {
  // A stream base moved by anything but its own stream read loses its slot.
  for (const planner::OptReg& b : {e_.plan.stream_base, e_.plan.stream_base2}) {
    const bool own_read = m_.last_word_streamed && insn_bits::field(word, 16) == b.reg;
    if (b.present && !own_read && writes_reg(word, b.reg)) m_.emit_stream_slot_lost(b.reg);
  }
  if (!read_on_ || !before || keeps_own_cache_facts(word)) return;
  if (!writes_reg(word, before->base)) return;
  const auto step = base_step(word, before->base);
  if (!step || e_.cond_depth != 0) {
    e_.last_read_addr.reset();
    return;
  }
  e_.last_read_addr = before;
  e_.shift_caches_on_rn_delta(before->base, *step);
}

void BlockCaches::leave_block(const ir::IrBlock& b) {
  last_exit_ = block_passes_cache(b) ? e_.last_read_addr : std::nullopt;
  read_exit_[b.start] = last_exit_;
  // A carried write region leaves through landing pads that pay its stamp.
  const bool passes_write = block_passes_cache(b) && !wloops_.loops().loop_of.count(b.start) && e_.last_write_addr;
  if (write_on_)
    write_exit_[b.start] =
        passes_write ? std::optional(std::pair{*e_.last_write_addr, e_.last_write_gen_stamped}) : std::nullopt;
  if (wbase_ && kWcacheChecks) {
    const std::uint8_t hosts[] = {e_.wcache_rec_reg, 17};
    check_region_registers(e_.main_stream().ops(), wbase_mark_, wbase_own_, hosts, b.start);
  }
  wloops_.leave_block();
}

void BlockCaches::emit_reset_after_call(bool cold) {
  // The runtime keeps none of the stream slots' registers, nor the write-TLB
  // keys and host pages (s0-s3, x1, x2, d0, d1): a key it left equal would
  // send the next hit through a stale page. The cold call is shared by every
  // block, so it poisons every slot of the function.
  for (const planner::OptReg& b : {e_.plan.stream_base, e_.plan.stream_base2})
    if (auto r = b.present ? m_.stream_slot_regs(b.reg) : std::nullopt)
      emit_ops::emit_movz_w_imm16(cold ? e_.cold_stream() : e_.main_stream(), r->distance, kMissOffset);
  if (cold) {
    if (read_on_) emit_ops::emit_movz_w_imm16(e_.cold_stream(), 16, kMissOffset);
    if (write_on_) emit_ops::emit_movz_w_imm16(e_.cold_stream(), 17, kMissOffset);
    m_.emit_cold_wtlb_poison(e_.wtlb.slots_used);
    return;
  }
  m_.emit_wtlb_poison(m_.wtlb_slot_mask);
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
  if (wbase_) {
    // Right behind the call, which parked the sink.
    emit_ops::emit_movz_w_imm16(e_.main_stream(), 17, kMissOffset);
    for (std::size_t i = word_mark_; i < e_.main_stream().size(); ++i) wbase_own_.insert(i);
  }
  if (!m_.loop_read_cache) return e_.last_read_addr.reset();
  emit_ops::emit_movz_w_imm16(e_.sink(), 16, kMissOffset);
}

}  // namespace arm32_to_a64::emitter

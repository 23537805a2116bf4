// Carry loops of the write cache and their upkeep in the walk. The header's
// set-up entry resolves the stream base's page (x5 the page record, w17 the
// offset, xH the host address) and loads the generation into x3; every other
// way into the loop is a back edge or a resume, which reloads x3 and leaves
// the miss marker in w17, so the first store re-resolves.
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"

#include <algorithm>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using ir::EdgeKind;

constexpr std::uint32_t kAddX3One = 0x91000463;    // ADD X3, X3, #1

// B or B<cond>, or a plain word that falls through on its single edge.
bool clean_end(const ir::IrBlock& b) {
  if (b.insns.empty()) return false;
  const std::uint32_t w = b.insns.back().word;
  if (insn_bits::field(w, 24) == 0xA && insn_bits::cond(w) != 0xF) return true;
  if (b.edges.size() != 1 || b.edges[0].kind != EdgeKind::fallthrough) return false;
  const bool bl = insn_bits::field(w, 24) == 0xB || insn_bits::cond(w) == 0xF;
  const bool svc = insn_bits::field(w, 24) == 0xF;
  const bool blx_reg = (w & 0x0FFFFFF0) == 0x012FFF30;
  const bool block_transfer = insn_bits::field(w, 25, 3) == 4;
  return !bl && !svc && !blx_reg && !block_transfer;
}

bool writes_host(std::uint32_t word, std::uint8_t host) {
  GprCache probe;
  probe.fill(host);
  VfpCache none;
  none.fill(kNoHost);
  track_emitted_word(word, probe, none);
  return std::any_of(probe.begin(), probe.end(), [](std::uint8_t h) { return h == kNoHost; });
}

}  // namespace

CarryLoops plan_carry_loops(const CarryLoopInputs& in) {
  CarryLoops out;
  AddrMap<std::size_t> index;
  for (std::size_t i = 0; i < in.blocks.size(); ++i) index[in.blocks[i].start] = i;
  std::vector<std::uint32_t> headers(in.stream_headers->begin(), in.stream_headers->end());
  std::sort(headers.begin(), headers.end());
  for (std::uint32_t h : headers) {
    AddressSet32 members{h};
    if (auto loop = in.loops->find(h); loop != in.loops->end()) members = loop->second.body;
    auto hi = index.find(h);
    if (hi == index.end()) platform::die("carry loop header without a block");
    std::size_t last = hi->second;
    for (std::uint32_t m : members) {
      auto mi = index.find(m);
      if (mi == index.end()) platform::die("carry loop member without a block");
      last = std::max(last, mi->second);
    }
    bool ok = true;
    std::optional<std::uint8_t> base;
    std::set<std::uint32_t> exits;
    for (std::uint32_t m : members) {
      const ir::IrBlock& b = in.blocks[index.at(m)];
      ok &= m != in.entry && !in.outside_entries->count(m) && !out.loop_of.count(m) && clean_end(b);
      for (const auto& edge : b.edges) {
        const bool local = edge.target && index.count(*edge.target);
        ok &= (edge.kind == EdgeKind::branch || edge.kind == EdgeKind::fallthrough) && local;
        if (!ok) break;
        if (members.count(*edge.target)) continue;
        const std::size_t t = index.at(*edge.target);
        ok &= !(in.setup_labels->count(*edge.target) && t > hi->second && t <= last);
        exits.insert(*edge.target);
      }
      for (const auto& insn : b.insns) {
        // Coprocessor words may reach the runtime's VFP helper, which uses x3 and x5.
        ok &= insn_bits::field(insn.word, 26, 2) != 3 || insn_bits::cond(insn.word) == 0xF;
        if (in.stream_sites->count(insn.address)) {
          const auto rn = static_cast<std::uint8_t>(insn_bits::field(insn.word, 16));
          ok &= !base || *base == rn;
          base = rn;
        }
      }
    }
    if (!ok || !base) continue;
    for (std::uint32_t m : members) out.loop_of[m] = h;
    out.stream_base[h] = *base;
    for (std::uint32_t t : exits) out.pads.insert({h, t});
  }
  return out;
}

void emit_cold_deferred_flush(ColdBuf& c, a64_elf::A64ObjectBuilder& builder, std::uint8_t record_reg) {
  const LabelId skip = builder.new_label();
  // w17 bit 13: no write-cache page is established, nothing is owed.
  c.push({ColdKind::TbnzLabel, 17, pack(13, skip.index)});
  c.emit_word(kAddX3One);
  ops::emit_stur_x(c, 3, 22, -0x20);
  ops::emit_str_x_uimm(c, 3, record_reg, 0x10);
  c.push({ColdKind::BindLabel, skip.index});
}

std::optional<std::string> region_register_clobber(std::span<const ColdOp> ops_list, std::size_t from,
                                                   const std::set<std::size_t>& own,
                                                   std::span<const std::uint8_t> hosts) {
  for (std::size_t i = from; i < ops_list.size(); ++i) {
    const ColdOp& op = ops_list[i];
    if (own.count(i)) continue;
    // A call from the main stream may come back with any of them changed.
    if (op.kind == ColdKind::BlLabel || op.kind == ColdKind::BlSym) return "op " + std::to_string(i) + " calls out";
    if (op.kind != ColdKind::InsnWord) continue;
    // The stamp and the generation load keep x3 the generation.
    if (op.a == kAddX3One || op.a == ops::kLdurX3WriteGen) continue;
    for (std::uint8_t h : hosts)
      if (writes_host(static_cast<std::uint32_t>(op.a), h))
        return "word " + std::to_string(i) + " writes x" + std::to_string(h);
  }
  return std::nullopt;
}

void check_region_registers(std::span<const ColdOp> ops_list, std::size_t from, const std::set<std::size_t>& own,
                            std::span<const std::uint8_t> hosts, std::uint32_t block) {
  if (auto bad = region_register_clobber(ops_list, from, own, hosts))
    platform::die("write region of block " + std::to_string(block) + ": " + *bad);
}

void WcacheLoops::plan(bool write_on, std::span<const std::pair<std::uint32_t, LabelId>> setup_labels) {
  loops_ = {};
  host_.reset();
  header_.reset();
  const auto& p = e_.plan;
  // The host pointer takes the store scratch that is not the page record's x5.
  if (write_on && p.scratch1.present && p.scratch2.present && (p.scratch1.reg == 5 || p.scratch2.reg == 5))
    host_ = p.scratch1.reg == 5 ? p.scratch2.reg : p.scratch1.reg;
  if (!write_on || e_.store_stream_headers.empty()) return;
  AddrMap<LabelId> labels(setup_labels.begin(), setup_labels.end());
  // Jump tables and call returns enter behind the set-up; the entry dispatch
  // and resumes enter ahead of it.
  AddressSet32 outside = e_.table_or_call_targets;
  outside.insert(e_.dispatch_entries.begin(), e_.dispatch_entries.end());
  outside.insert(e_.func.resume_points.begin(), e_.func.resume_points.end());
  loops_ = plan_carry_loops({e_.func.blocks, e_.func.entry, &e_.loop_carry_headers, &e_.store_stream_headers,
                             &e_.store_stream_sites, &outside, &e_.forward_alt_labels});
  for (const auto& [h, base] : loops_.stream_base) {
    auto label = labels.find(h);
    if (label == labels.end()) platform::die("carry loop header without a block label");
    e_.forward_alt_labels[h] = label->second;
  }
  e_.block_entry_keys.clear();
  for (const auto& [m, h] : loops_.loop_of) e_.block_entry_keys[m] = h;
  e_.keyed_entry_labels.clear();
  for (const auto& key : loops_.pads) e_.keyed_entry_labels[key] = e_.builder.new_label();
}

bool WcacheLoops::begin_block(const ir::IrBlock& b) {
  auto it = loops_.loop_of.find(b.start);
  header_.reset();
  if (it != loops_.loop_of.end()) header_ = it->second;
  heads_ = header_ && *header_ == b.start;
  e_.entry_key_valid = header_.has_value();
  e_.entry_key = header_.value_or(0);
  m_.gen_stamp_deferred = header_ ? 1 : 0;
  m_.stream_store.reset();
  return heads_;
}

void WcacheLoops::emit_entry_setup() {
  if (!heads_) return;
  // The set-up's direct pointer goes to xH, for this loop only.
  const bool direct = e_.wcache_direct_on;
  const std::uint8_t direct_reg = e_.wcache_direct_reg;
  e_.wcache_direct_on = host_.has_value();
  e_.wcache_direct_reg = host_.value_or(direct_reg);
  e_.emit_wcache_setup(loops_.stream_base.at(*header_), 0, false);
  e_.wcache_direct_on = direct;
  e_.wcache_direct_reg = direct_reg;
  ops::emit_ldur_x(e_.sink(), 3, 22, -0x20);
}

void WcacheLoops::enter_block() {
  if (!header_) return;
  m_.stream_store = MemoryEmitter::StreamStore{loops_.stream_base.at(*header_), host_};
  m_.stream_store_words.clear();
  block_mark_ = e_.main_stream().size();
}

void WcacheLoops::leave_block() {
  if (!header_) return;
  if constexpr (kWcacheChecks) {
    std::vector<std::uint8_t> hosts{3, e_.wcache_rec_reg, 17};
    if (host_) hosts.push_back(*host_);
    check_region_registers(e_.main_stream().ops(), block_mark_, m_.stream_store_words, hosts, e_.cur_block_start);
  }
  m_.stream_store.reset();
  m_.gen_stamp_deferred = 0;
  e_.entry_key_valid = false;
}

void WcacheLoops::before_runtime_call() {
  if (!header_) return;
  e_.emit_hot_sw_deferred_flush(e_.wcache_rec_reg);
  call_mark_ = e_.main_stream().size();
}

void WcacheLoops::after_runtime_call() {
  if (!header_) return;
  ops::emit_ldur_x(e_.sink(), 3, 22, -0x20);
  ops::emit_movz_w_imm16(e_.sink(), 17, 0x2000);
  for (std::size_t i = call_mark_; i < e_.main_stream().size(); ++i) m_.stream_store_words.insert(i);
}

void WcacheLoops::add_resume_reloads(AddrSet& out) const {
  for (const auto& [m, h] : loops_.loop_of) out.insert(m);
}

void WcacheLoops::emit_landing_pads() {
  for (const auto& [key, label] : e_.keyed_entry_labels) {
    if (!e_.wcache_on) platform::die("landing pad without a write cache");
    ColdBuf& c = e_.cold_stream();
    c.push({ColdKind::BindLabel, label.index});
    emit_cold_deferred_flush(c, e_.builder, e_.wcache_rec_reg);
    c.push({ColdKind::BLabel, e_.local_block_label(key.first, key.second).index});
  }
}

}  // namespace arm32_to_a64::emitter

// The facts follow the block order the framed walk emits in: a predecessor
// later in that order has no exit record yet and counts as not keeping w8,
// except inside a loop the analysis proved, whose back edges skip the header's
// reload through the header's own label.
#include "arm32_to_a64/emitter/vfp/fpscr_blocks.hpp"

#include <algorithm>

#include "arm32_to_a64/ir/block_exits.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter::vfp {
using ir::EdgeKind;

bool keeps_mode_cache(std::uint32_t w) { return ir::keeps_host_state(w); }

FpscrBlockFacts::FpscrBlockFacts(FnEmitter& e) : e_(e) {
  const VfpState& v = e.vfp_state;
  if (!v.fpscr_cache_on || v.fpscr_cache_pinned || e.cfg.block_entry_hooks || e.any_block_entry) return;
  ran_ = true;
  AddrMap<const ir::IrBlock*> blocks;
  for (const auto& b : e.func.blocks) blocks.emplace(b.start, &b);
  for (const auto& b : e.func.blocks)
    for (const auto& edge : b.edges) {
      if (!edge.target || !blocks.count(*edge.target)) continue;
      preds_[*edge.target].push_back(b.start);
      if (edge.kind != EdgeKind::branch && edge.kind != EdgeKind::fallthrough) barriers_.insert(*edge.target);
    }
  std::vector<std::uint32_t> order;
  for (const auto& [h, loop] : e.loop_carry_headers) order.push_back(h);
  std::sort(order.begin(), order.end());
  for (std::uint32_t h : order) {
    const LoopCarryHeader& loop = e.loop_carry_headers.at(h);
    if (barriers_.count(h) || loop.body.empty() || (loop.entry_preds.empty() && h != e.func.entry)) continue;
    bool has_vfp = false, keeps = true;
    for (std::uint32_t m : loop.body) {
      auto it = blocks.find(m);
      if (it == blocks.end() || barriers_.count(m) || e.plan.inline_leaf_sites.count(m)) {
        keeps = false;
        break;
      }
      const ir::IrBlock& b = *it->second;
      const auto into = std::find_if(b.edges.begin(), b.edges.end(),
                                     [&](const ir::IrEdge& x) { return x.target && loop.body.count(*x.target); });
      if (into != b.edges.end() && !ir::leaves_plainly(b)) keeps = false;
      for (const auto& i : b.insns) {
        keeps = keeps && keeps_mode_cache(i.word);
        has_vfp = has_vfp || program_info::vfp_double_op_supported(i.word, e.cfg.vfp_mode);
      }
      if (!keeps) break;
    }
    // A forward entry label of another kind would bypass the reload.
    if (!keeps || !has_vfp || (!loop.entry_preds.empty() && e.forward_alt_labels.count(h))) continue;
    headers_.insert(h);
    // Entries from outside the loop come in above the reload; back edges below it.
    if (!loop.entry_preds.empty()) outside_labels_[h] = e.forward_alt_labels[h] = e.builder.new_label();
  }
}

FpscrBlockEntry FpscrBlockFacts::enter(std::uint32_t start) {
  FpscrBlockEntry in = state_at(start);
  // A header inside an outer loop of this kind is a member there; its label is bound all the same.
  if (auto outside = outside_labels_.find(start); outside != outside_labels_.end()) in.outside = outside->second;
  return in;
}

FpscrBlockEntry FpscrBlockFacts::state_at(std::uint32_t start) {
  if (!ran_ || barriers_.count(start)) return {};
  const bool member = members_.count(start) != 0;
  const auto exits_kept = [&](const std::vector<std::uint32_t>& list) {
    return !list.empty() && std::all_of(list.begin(), list.end(), [&](std::uint32_t p) {
      auto it = exits_.find(p);
      return it != exits_.end() && it->second;
    });
  };
  if (headers_.count(start)) {
    const LoopCarryHeader& loop = e_.loop_carry_headers.at(start);
    for (std::uint32_t m : loop.body) members_.insert(m);
    if (member) return {true, false, std::nullopt};
    const bool kept = loop.entry_preds.empty() ? start == e_.func.entry : exits_kept(loop.entry_preds);
    return {true, !kept, std::nullopt};
  }
  if (member) return {true, false, std::nullopt};
  auto it = preds_.find(start);
  if (it != preds_.end() && !it->second.empty()) return {exits_kept(it->second), false, std::nullopt};
  return {start == e_.func.entry, false, std::nullopt};
}

void FpscrBlockFacts::leave(const ir::IrBlock& block, bool checked) {
  if (ran_) exits_[block.start] = checked && ir::leaves_plainly(block);
}

}  // namespace arm32_to_a64::emitter::vfp

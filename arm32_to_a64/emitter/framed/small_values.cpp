// The small-value dataflow: outside entries, reachability, then passes of
// "entry = entry AND every local predecessor's exit" until nothing changes.
#include "arm32_to_a64/emitter/framed/small_values.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include "arm32_to_a64/emitter/context/predicates.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint16_t kAll = 0x7FFF;

bool local_flow(ir::EdgeKind k) { return k == ir::EdgeKind::branch || k == ir::EdgeKind::fallthrough; }

}  // namespace

std::unordered_map<std::uint32_t, std::uint16_t> small_value_regs_at_entry(const ir::IrFunction& func,
                                                                          const shard::EmitConfig& cfg) {
  // One block per start: the first discovered, as the walk emits it.
  std::unordered_map<std::uint32_t, const ir::IrBlock*> block_at;
  std::unordered_map<std::uint32_t, std::vector<const ir::IrBlock*>> preds;
  std::vector<const ir::IrBlock*> order;
  for (const auto& b : func.blocks)
    if (block_at.emplace(b.start, &b).second) order.push_back(&b);

  // The walk also flows into the block at a block's end, and a B goes to its
  // target, whether or not an edge says so: such flow counts as local too.
  auto add_pred = [&](std::uint32_t target, const ir::IrBlock* from) {
    if (!block_at.count(target)) return;
    auto& list = preds[target];
    if (std::find(list.begin(), list.end(), from) == list.end()) list.push_back(from);
  };
  std::unordered_set<std::uint32_t> outside = {func.entry};
  for (std::uint32_t a : func.block_starts) outside.insert(a);
  for (std::uint32_t a : func.resume_points) outside.insert(a);
  for (const ir::IrBlock* b : order) {
    if (cfg.compiled_entries.count(b->start) || cfg.entry_symbols.count(b->start)) outside.insert(b->start);
    for (const auto& e : b->edges) {
      if (!e.target || !block_at.count(*e.target)) continue;
      if (local_flow(e.kind)) {
        add_pred(*e.target, b);
      } else {
        outside.insert(*e.target);
      }
    }
    if (b->insns.empty()) continue;
    const ir::IrInsn& last = b->insns.back();
    const bool branch = (last.word & 0x0F000000) == 0x0A000000 && (last.word >> 28) != 0xF;
    if (branch) add_pred(branch_target(last.address, last.word), b);
    if (!branch || (last.word >> 28) != 0xE) add_pred(b->end, b);
  }

  std::unordered_set<std::uint32_t> reached;
  std::deque<std::uint32_t> work;
  for (const ir::IrBlock* b : order)
    if (outside.count(b->start) && reached.insert(b->start).second) work.push_back(b->start);
  while (!work.empty()) {
    const ir::IrBlock* b = block_at.at(work.front());
    work.pop_front();
    for (const auto& e : b->edges)
      if (e.target && block_at.count(*e.target) && reached.insert(*e.target).second) work.push_back(*e.target);
  }

  std::unordered_map<std::uint32_t, std::uint16_t> entry, exit;
  std::vector<const ir::IrBlock*> joining;
  for (const ir::IrBlock* b : order) {
    auto p = preds.find(b->start);
    const bool joins = !outside.count(b->start) && reached.count(b->start) && p != preds.end() && !p->second.empty();
    entry[b->start] = joins ? kAll : 0;
    if (joins) joining.push_back(b);
  }
  // Every pass can only clear bits, so this ends after at most 15 x blocks passes.
  for (bool changed = true; changed;) {
    changed = false;
    for (const ir::IrBlock* b : order) {
      std::uint16_t m = entry.at(b->start);
      for (const auto& insn : b->insns) m = advance_reg_mask(m, insn.word);
      exit[b->start] = m;
    }
    for (const ir::IrBlock* b : joining) {
      std::uint16_t m = entry.at(b->start);
      for (const ir::IrBlock* p : preds.at(b->start)) m &= exit.at(p->start);
      if (m != entry.at(b->start)) {
        entry[b->start] = m;
        changed = true;
      }
    }
  }
  return entry;
}

}  // namespace arm32_to_a64::emitter

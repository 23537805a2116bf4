// Store loops: predecessor lists and non-branch targets first, then each
// loop header in block order is a candidate when it stores or resets the
// write cache, and is taken when the carry check passes for its members.
#include "arm32_to_a64/emitter/context/store_loops.hpp"

#include <algorithm>

#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

// Condition 0xF is kept out because that space encodes BLX, not B: 0xEAFFFFFE passes, 0xFAFFFFFE
// does not.
bool is_branch_imm(std::uint32_t w) { return field(w, 24) == 0xA && insn_bits::cond(w) != 0xF; }

// The member enters the loop through a B/B<cond> end or a fall-through with nothing between.
bool clean_entry_edge(const ir::IrBlock& m, const AddrSet32& members) {
  // Edges between members and the back edge to the header count as entering too, not just edges
  // from outside the loop.
  const bool enters = std::any_of(m.edges.begin(), m.edges.end(),
                                  [&](const ir::IrEdge& e) { return e.target && members.count(*e.target); });
  if (!enters) return true;
  // With no last word there is nothing to prove how control leaves, so an empty block that leads
  // into the loop is refused.
  if (m.insns.empty()) return false;
  const std::uint32_t last = m.insns.back().word;
  if (is_branch_imm(last)) return true;
  const bool bl = field(last, 24) == 0xB && insn_bits::cond(last) != 0xF;
  const bool svc = field(last, 24) == 0xF && insn_bits::cond(last) != 0xF;
  const bool blx_imm = (last >> 25) == 0x7D;
  const bool blx_reg = (last & 0x0FFFFFF0) == 0x012FFF30;
  const bool block_transfer = field(last, 25, 3) == 4;
  // Short of a B, the one edge must be a fall-through. A block transfer is refused here whether it
  // loads or stores.
  return m.edges.size() == 1 && m.edges[0].kind == EdgeKind::fallthrough && !bl && !svc && !blx_imm && !blx_reg &&
         !block_transfer;
}

// Tested on every edge of a member, so a call or resume that leaves the loop refuses it as well.
bool breaks_carry(const ir::IrEdge& e) {
  return e.kind == EdgeKind::direct_call || e.kind == EdgeKind::call || e.kind == EdgeKind::indirect_call ||
         e.kind == EdgeKind::resume || e.kind == EdgeKind::unknown;
}

}  // namespace

bool is_store_word(std::uint32_t w) {
  if (insn_bits::cond(w) == 0xF) return false;
  const std::uint32_t top = field(w, 25, 3);
  if (field(w, 26, 2) == 1) return !bit(w, 20) && !(bit(w, 25) && bit(w, 4));  // single, not media
  // A clear bit 20 does not prove a store in this space. LDRD has it clear too, but with bits 6-5
  // = 10 it fails both tests; MUL has 00 there with bit 24 clear, while SWP has 00 with bit 24
  // set.
  if (top == 0 && !bit(w, 20) && bit(w, 7) && bit(w, 4))
    return bit(w, 5) || (bit(w, 24) && !bit(w, 6));  // STRH, STRD; SWP, SWPB
  if (top == 4) return !bit(w, 20);                    // STM
  return top == 6 && !bit(w, 20) && (field(w, 8) == 10 || field(w, 8) == 11);  // VSTR, VSTM
}

bool carry_loop_check(std::span<const ir::IrBlock> blocks,
                      const std::unordered_map<std::uint32_t, std::size_t>& block_index, const AddrSet32& members,
                      const AddrSet32& barrier, const AddrSet32& block_leaf_call) {
  // Decided before the index is looked at, so an empty member set passes even with an empty index.
  if (members.empty()) return true;
  if (block_index.empty()) return false;
  for (std::uint32_t start : members) {
    auto it = block_index.find(start);
    if (it == block_index.end() || barrier.count(start) || block_leaf_call.count(start)) return false;
    const ir::IrBlock& m = blocks[it->second];
    if (!clean_entry_edge(m, members)) return false;
    if (std::any_of(m.edges.begin(), m.edges.end(), breaks_carry)) return false;
    // Every word is scanned, not just the last, since an SVC or UNPREDICTABLE word in mid-block
    // also refuses the loop.
    for (const auto& insn : m.insns)
      if (field(insn.word, 24) == 0xF || alu::has_unpredictable_operands(insn.word)) return false;
  }
  return true;
}

StoreLoops analyse_store_loops(const StoreLoopInputs& in) {
  StoreLoops out;
  std::unordered_map<std::uint32_t, std::size_t> index;
  for (std::size_t i = 0; i < in.blocks.size(); ++i) index.emplace(in.blocks[i].start, i);
  for (const auto& b : in.blocks)
    for (const auto& e : b.edges) {
      if (!e.target || !in.local_block_starts->count(*e.target)) continue;
      out.preds[*e.target].push_back(b.start);
      // The whole edge pass must finish before headers are judged: a later block can still mark an
      // earlier header, or a member of its loop, through a back edge.
      if (e.kind != EdgeKind::branch && e.kind != EdgeKind::fallthrough) out.no_carry_blocks.insert(*e.target);
    }
  for (const auto& h : in.blocks) {
    auto loop = in.loops->find(h.start);
    if (h.start == in.entry || out.no_carry_blocks.count(h.start) || loop == in.loops->end() ||
        loop->second.entry_preds.empty())
      continue;
    const AddrSet32& members = loop->second.body;
    bool candidate = in.wcache_reset_blocks->count(h.start) != 0;
    for (std::uint32_t m : members) {
      auto it = index.find(m);
      // Once a store is found the rest are skipped, or a later member without one would overwrite
      // the true result. A member missing from the index is passed over here and refused by
      // carry_loop_check.
      if (candidate || it == index.end()) continue;
      const auto& insns = in.blocks[it->second].insns;
      candidate = std::any_of(insns.begin(), insns.end(), [](const ir::IrInsn& i) { return is_store_word(i.word); });
    }
    if (!candidate || !carry_loop_check(in.blocks, index, members, out.no_carry_blocks, *in.block_leaf_call))
      continue;
    out.headers.insert(h.start);
    // The set has no order, so the same headers are also listed here in block order.
    out.setup_entries.push_back(h.start);
  }
  return out;
}

}  // namespace arm32_to_a64::emitter

// Control-flow maps of the emission context: call-resume blocks, branch targets,
// predecessors and outside entries, block positions, forward joins, natural loops
// of at most 32 blocks, pc-switch targets, the any-block-entry decision and the
// store-region analysis. Results never depend on hash-map iteration order.
#include <algorithm>

#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

bool has_kind(const ir::IrBlock& b, EdgeKind k) {
  for (const auto& e : b.edges)
    if (e.kind == k) return true;
  return false;
}
// The first resume edge decides alone: if it has no target the answer is false, even when a later
// one has. Without a resume edge the answer is false as well.
bool first_resume_has_target(const ir::IrBlock& b) {
  for (const auto& e : b.edges)
    if (e.kind == EdgeKind::resume) return e.target.has_value();
  return false;
}
// Matches the single load/store class with the load bit set and PC as destination. Words with both
// bits 25 and 4 set belong to the media instructions and are excluded. The condition field is not
// looked at, so callers test it themselves.
bool single_load_of_pc(std::uint32_t w) {
  return field(w, 26, 2) == 1 && bit(w, 20) && field(w, 12) == 15 && (w & 0x02000010) != 0x02000010;
}
// LDR PC, [SP], #imm post-indexed upwards with imm at least 4.
bool pop_return(std::uint32_t w) { return (((w >> 2) + 0x00D883FFu) & 0x1FFFFFFu) < 1023; }

// A single load of PC that is not a pop-return and that the emitter cannot treat
// as a plain return or indirect call.
bool refused_pc_load(const ir::IrBlock& b, std::uint32_t w) {
  if (pop_return(w)) return false;
  // Byte loads are refused, and so are switches and bases SP or PC. With pop-returns already gone,
  // the masked comparison still catches the upward post-indexed SP form with an immediate of 0 to
  // 3.
  if (bit(w, 22) || (w & 0x07BFF000) == 0x049DF000 || has_kind(b, EdgeKind::switch_case) || field(w, 16) == 13 ||
      field(w, 16) == 15)
    return true;
  // The same shape that find_call_resume_blocks accepts as a call with a known resume address.
  if (has_kind(b, EdgeKind::indirect_call) && first_resume_has_target(b)) return false;
  return has_kind(b, EdgeKind::resume);
}

// Recognises ADD PC, PC, Rm, LSL #2 under any condition, with Rm from r0 to r14. The subtraction
// is unsigned, so smaller words wrap to large values and fail: 0x908FF102 leaves 2 and matches.
bool is_jump_table_add(std::uint32_t w) { return (w & 0x0FFFFFFF) - 0x008FF100u < 15; }

// Sorts by bits 27 and 26. In class 0 the multiplies share the pattern of bits 7 and 4, so bit 5
// selects STRH and STRD, and bit 24 with bit 6 clear selects SWP and the exclusive stores; LDRD,
// which has the load bit clear, fails both tests. Class 2 is STM without the branches, and class 3
// the floating-point stores.
bool guest_store_word(std::uint32_t w) {
  switch (field(w, 26, 2)) {
    case 1: return !bit(w, 20) && (w & 0x02000010) != 0x02000010;
    case 0: return (w & 0x02100090) == 0x00000090 && (bit(w, 5) || (w & 0x01000040) == 0x01000000);
    case 2: return !bit(w, 25) && !bit(w, 20);
    default: return (w & 0x02100E00) == 0x00000A00;
  }
}

}  // namespace

// Works in two passes: first the blocks that end in an unconditional call and resume behind it,
// then the addresses reached by a real branch. Both results are needed later, as
// build_store_regions also cuts the graph at these resume edges.
void FnEmitter::find_call_resume_blocks() {
  for (const auto& b : func.blocks) {
    if (b.insns.empty() || plan.inline_leaf_sites.count(b.start)) continue;
    const std::uint32_t w = b.insns.back().word;
    // Condition 14 is AL. A call under any other condition may not happen, so its block is not
    // taken as a call-resume block.
    if ((w >> 28) != 14) continue;
    bool resume = false;
    // BL, or BLX through a register. The branches below cover calls made by writing PC with MOV or
    // ADD and by loading it, which count just when the edges say they are calls with a known
    // resume target.
    if (field(w, 24) == 0xB || ((w >> 4) & 0xFFFFFF) == 0x12FFF3) {
      resume = true;
    } else if (field(w, 26, 2) == 0 && (insn_bits::dp_op(w) == 13 || insn_bits::dp_op(w) == 4) &&
               (w & 0x0010F000) == 0x0000F000 && has_kind(b, EdgeKind::indirect_call)) {
      for (const auto& e : b.edges) resume |= e.kind == EdgeKind::resume && e.target.has_value();
    } else if (single_load_of_pc(w)) {
      resume = !bit(w, 22) && !has_kind(b, EdgeKind::switch_case) && field(w, 16) != 13 && field(w, 16) != 15 &&
               has_kind(b, EdgeKind::indirect_call) && first_resume_has_target(b);
    }
    if (resume) call_resume_blocks.insert(b.start);
  }
  for (const auto& b : func.blocks) {
    const bool resume_block = call_resume_blocks.count(b.start) != 0;
    for (const auto& e : b.edges) {
      if (!e.target || !local_targets.count(*e.target) || e.kind == EdgeKind::direct_call) continue;
      // This address is reached by returning from the call, not by a branch, so this edge alone
      // does not make it a branch target.
      if (e.kind == EdgeKind::resume && resume_block) continue;
      branch_targets.insert(*e.target);
    }
    // A conditional last word that fails goes on at the next word, also where
    // discovery recorded no edge for that (a conditional call through a register).
    const std::uint32_t c = b.insns.empty() ? 14 : b.insns.back().word >> 28;
    if (c < 14 && local_targets.count(b.end)) branch_targets.insert(b.end);
  }
  entry_not_branch_target = !branch_targets.count(func.entry);
}

// Collects the addresses behind calls that cannot change the guest flags. A BL at 0x2010 to a
// compiled function whose summary is neither opaque nor flag-writing adds 0x2014. A target without
// a summary adds nothing.
void FnEmitter::build_flag_reload_skip() {
  if (cfg.block_entry_hooks) return;
  const bool indirect_keeps = !cfg.program_info.indirect_may_write_flags;
  for (const auto& b : func.blocks) {
    if (b.insns.empty() || plan.inline_leaf_sites.count(b.start)) continue;
    const std::uint32_t w = b.insns.back().word;
    // An indirect call resumes at the target of the block's first resume edge.
    if (indirect_keeps && (w >> 28) == 14 && has_kind(b, EdgeKind::indirect_call)) {
      for (const auto& e : b.edges)
        if (e.kind == EdgeKind::resume) {
          if (e.target) flag_reload_skip.insert(*e.target);
          break;
        }
      // A block that makes an indirect call is finished here, also when its first resume edge has
      // no target.
      continue;
    }
    if ((w & 0xFF000000) != 0xEB000000) continue;  // BL, condition AL
    const std::uint32_t t = branch_target(b.insns.back().address, w);
    if (!cfg.compiled_entries.count(t)) continue;
    auto sum = cfg.program_info.callee_summaries.find(t);
    if (sum != cfg.program_info.callee_summaries.end() && !sum->second.opaque && !sum->second.may_write_flags)
      flag_reload_skip.insert(b.insns.back().address + 4);
  }
}

// Builds the predecessor and entry maps first, then the emission positions, and last the join and
// loop classification that reads them all.
void FnEmitter::build_control_flow_maps() {
  AddrMap<std::uint32_t> pred_count;
  for (const auto& b : func.blocks) pred_count[b.start] = 0;
  outside_entries.insert(func.entry);
  outside_entries.insert(func.block_starts.begin(), func.block_starts.end());
  outside_entries.insert(func.resume_points.begin(), func.resume_points.end());
  dispatch_entries.insert(func.entry);
  for (const auto& b : func.blocks) {
    if (b.insns.empty() || !is_jump_table_add(b.insns.back().word)) continue;
    // PC reads as the address of the ADD plus 8, so an ADD at 0x2000 has its slots at 0x2008,
    // 0x200C and so on. The walk ends at the first slot that is not a local target, or after 512.
    // The 64-bit address keeps a table near the top of memory from wrapping to zero.
    for (std::uint64_t i = 0; i < 512; ++i) {
      const std::uint64_t a = std::uint64_t{b.insns.back().address} + 8 + 4 * i;
      if (a > 0xFFFFFFFFu || !local_targets.count(static_cast<std::uint32_t>(a))) break;
      dispatch_entries.insert(static_cast<std::uint32_t>(a));
      table_or_call_targets.insert(static_cast<std::uint32_t>(a));
    }
  }
  for (const auto& b : func.blocks)
    for (const auto& e : b.edges) {
      if (e.kind == EdgeKind::direct_call || !e.target || !pred_count.count(*e.target)) continue;
      const std::uint32_t t = *e.target;
      // Counts edges, while preds lists each block once. Two edges from one block to the same
      // target count as 2, so that target does not qualify as having a sole predecessor.
      pred_count[t] += 1;
      // Depends on the order of EdgeKind: the two lowest kinds feed preds, and the rest mark their
      // target as entered in some other way.
      if (static_cast<std::uint8_t>(e.kind) >= 2) {
        outside_entries.insert(t);
        dispatch_entries.insert(t);
        table_or_call_targets.insert(t);
      } else {
        auto& list = preds[t];
        if (std::find(list.begin(), list.end(), b.start) == list.end()) list.push_back(b.start);
      }
    }
  const AddrSet resume(func.resume_points.begin(), func.resume_points.end());
  for (auto [s, n] : pred_count) {
    if (n != 1) continue;
    // The two sets differ in what rules a block out: the first refuses any outside entry,
    // including func.block_starts, while the local one disregards block_starts and refuses the
    // entry, table or call targets and resume points.
    if (!outside_entries.count(s)) sole_pred_blocks.insert(s);
    if (s != func.entry && !table_or_call_targets.count(s) && !resume.count(s)) sole_pred_blocks_local.insert(s);
  }
  for (std::size_t i = 0; i < func.blocks.size(); ++i) emit_positions[func.blocks[i].start] = i;
  for (const auto& [b, list] : preds) {
    if (list.empty() || dispatch_entries.count(b)) continue;
    const std::uint64_t h = emit_positions.at(b);
    std::vector<std::uint32_t> fwd, back;
    // A predecessor at the header's own position is the header itself, so a block that branches to
    // itself counts as a back edge.
    for (std::uint32_t p : list) (emit_positions.at(p) < h ? fwd : back).push_back(p);
    if (fwd.empty()) continue;
    if (back.empty()) {
      forward_join_preds[b] = fwd;
      continue;
    }
    // Collects the loop by walking predecessors backwards from the latches. The header is in the
    // body from the start, so the walk stops there. With a header at position 3 and a latch at 5
    // reached through 4, the body is those three blocks.
    AddrSet body{b};
    std::vector<std::uint32_t> stack;
    for (std::uint32_t p : back)
      if (body.insert(p).second) stack.push_back(p);
    bool ok = true;
    while (!stack.empty()) {
      if (body.size() >= 33) {
        ok = false;
        break;
      }
      const std::uint32_t n = stack.back();
      stack.pop_back();
      auto pn = preds.find(n);
      // The header must be the sole way in. A body block that can be dispatched to, lies before
      // the header or has no recorded predecessors breaks this, and the loop is given up.
      if (dispatch_entries.count(n) || emit_positions.at(n) < h || pn == preds.end()) {
        ok = false;
        break;
      }
      for (std::uint32_t p : pn->second)
        if (body.insert(p).second) stack.push_back(p);
    }
    if (ok && body.size() <= 32) loop_carry_headers[b] = LoopCarryHeader{fwd, back, std::move(body)};
  }
}

// One refused load of PC is enough to make any block a possible entry. build_pc_switch_targets and
// build_store_regions read this flag, so it has to be settled before they run.
void FnEmitter::find_any_block_entry() {
  for (const auto& b : func.blocks) {
    if (b.insns.empty()) continue;
    const std::uint32_t w = b.insns.back().word;
    // Unlike the call test, this takes conditional loads too; condition 15 is not a condition but
    // a separate encoding space.
    if ((w >> 28) != 15 && single_load_of_pc(w) && refused_pc_load(b, w)) any_block_entry = true;
  }
}

// Gathers the addresses the PC switch must be able to reach. It looks up emit_positions with at(),
// so build_control_flow_maps has to come first.
void FnEmitter::build_pc_switch_targets() {
  if (cfg.block_entry_hooks || any_block_entry) {
    pc_switch_targets = local_targets;
    return;
  }
  pc_switch_targets.insert(func.entry);
  pc_switch_targets.insert(func.resume_points.begin(), func.resume_points.end());
  for (const auto& b : func.blocks) {
    // The block's own start is added here, not the place the indirect transfer goes to.
    if (has_kind(b, EdgeKind::indirect_call) || has_kind(b, EdgeKind::indirect_branch))
      pc_switch_targets.insert(b.start);
    for (const auto& e : b.edges) {
      if (e.kind == EdgeKind::direct_call || e.kind == EdgeKind::return_ || !e.target) continue;
      const std::uint32_t t = *e.target;
      if (!local_targets.count(t)) continue;
      // An edge is backward if it goes back in emission order or in guest address, equality
      // included, so a self-loop qualifies. The two orders may differ, and either one suffices.
      if (emit_positions.at(b.start) >= emit_positions.at(t) || b.start >= t) pc_switch_targets.insert(t);
    }
  }
}

// Splits the store blocks by whether they can follow a store-free path from an entry or resume
// point to a call. S holds the blocks with stores, K those with calls and R the resume targets.
// Those outside the region go into store_gen_blocks, which then spreads backwards.
void FnEmitter::build_store_regions() {
  AddrSet S, K, R;
  AddrMap<std::vector<std::uint32_t>> succ, pred;
  for (const auto& b : func.blocks) {
    bool store = false;
    for (const auto& i : b.insns) store |= guest_store_word(i.word);
    // The stores of an inlined leaf run as part of the calling block, so they are charged to it.
    if (auto site = plan.inline_leaf_sites.find(b.start); site != plan.inline_leaf_sites.end()) {
      auto leaf = cfg.program_info.inline_leaves.find(site->second);
      if (leaf != cfg.program_info.inline_leaves.end())
        for (const auto& lb : leaf->second.blocks)
          for (const auto& i : lb.insns) store |= guest_store_word(i.word);
    }
    if (!b.insns.empty()) {
      const std::uint32_t w = b.insns.back().word;
      // Loads of PC other than pop-returns, and ADDs into PC that are not indirect calls, are
      // counted as stores although the words themselves write no memory.
      if ((w & 0x0C10F000) == 0x0410F000 && (w >> 28) != 15 && !pop_return(w)) store = true;
      if ((w & 0x0DE0F000) == 0x0080F000 && !has_kind(b, EdgeKind::indirect_call)) store = true;
    }
    if (store) S.insert(b.start);
    bool call = has_kind(b, EdgeKind::direct_call) || has_kind(b, EdgeKind::call) ||
                has_kind(b, EdgeKind::indirect_call);
    // Words with unpredictable operands and SVC count as calls, wherever they stand in the block.
    for (const auto& i : b.insns) call |= alu::has_unpredictable_operands(i.word) || field(i.word, 24) == 0xF;
    if (call) K.insert(b.start);
    const bool resume_block = call_resume_blocks.count(b.start) != 0;
    for (const auto& e : b.edges) {
      if (!e.target || !local_targets.count(*e.target)) continue;
      if (e.kind == EdgeKind::resume) R.insert(*e.target);
      // Paths are cut at calls. The code behind a call is not lost, because its address went into
      // R just above and starts a walk of its own.
      if (e.kind == EdgeKind::direct_call || (e.kind == EdgeKind::resume && resume_block)) continue;
      succ[b.start].push_back(*e.target);
      pred[*e.target].push_back(b.start);
    }
  }
  // Returns the blocks reachable from the starts. A block in avoid is neither recorded nor passed
  // through, even if it is a start, and seen makes cycles end.
  auto walk = [&](std::vector<std::uint32_t> starts, const AddrMap<std::vector<std::uint32_t>>& next,
                  const AddrSet& avoid) {
    AddrSet seen;
    while (!starts.empty()) {
      const std::uint32_t n = starts.back();
      starts.pop_back();
      if (avoid.count(n) || !seen.insert(n).second) continue;
      if (auto it = next.find(n); it != next.end())
        for (std::uint32_t m : it->second) starts.push_back(m);
    }
    return seen;
  };
  std::vector<std::uint32_t> f_starts{func.entry};
  f_starts.insert(f_starts.end(), R.begin(), R.end());
  // F holds blocks reached from an entry or resume point before any store, B those from which a
  // call is reached without one. If the entry block has no store and branches to a storeless
  // calling block, both are in F and B; if the entry block stored, the walk would end there at
  // once.
  const AddrSet F = walk(f_starts, succ, S);
  const AddrSet B = walk(std::vector<std::uint32_t>(K.begin(), K.end()), pred, S);
  AddrSet non_branch;
  for (const auto& b : func.blocks)
    for (const auto& e : b.edges)
      if (e.target && static_cast<std::uint8_t>(e.kind) >= 2) non_branch.insert(*e.target);
  AddrSet L;
  if (!any_block_entry)
    for (const auto& [h, loop] : loop_carry_headers) {
      if (h == func.entry || non_branch.count(h) || loop.latch_preds.empty()) continue;
      bool has_store = false;
      for (std::uint32_t m : loop.body) has_store |= S.count(m) != 0;
      // A loop with stores is set apart only if it is closed and its header is not entered by
      // other edge kinds. With any_block_entry set, no loop qualifies.
      if (has_store && loop_is_closed(func.blocks, emit_positions, loop.body, non_branch, plan.inline_leaf_sites))
        L.insert(h);
    }
  std::vector<std::uint32_t> region_starts;
  for (std::uint32_t f : F)
    if (B.count(f) && !L.count(f)) region_starts.push_back(f);
  // This walk passes through store blocks and halts at the headers in L, so a loop set apart stays
  // outside unless another path leads into it.
  const AddrSet region = walk(region_starts, succ, L);
  for (std::uint32_t s : S)
    if (!region.count(s)) store_gen_blocks.insert(s);
  // Repeats until a pass adds nothing: a block outside the region joins when one of its successors
  // is in the set. Region blocks never join. The set can only grow, so this ends, and the visiting
  // order affects the number of passes but not the result.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& b : func.blocks) {
      if (region.count(b.start) || store_gen_blocks.count(b.start)) continue;
      auto it = succ.find(b.start);
      if (it == succ.end()) continue;
      for (std::uint32_t t : it->second)
        if (store_gen_blocks.count(t)) {
          store_gen_blocks.insert(b.start);
          changed = true;
          break;
        }
    }
  }
}

}  // namespace arm32_to_a64::emitter

// Flag liveness by whole backward sweeps over flat per-block arrays (no
// worklist): block summaries gen/trans, per-block exit sets from the edges
// and the interprocedural facts, then a fixpoint and one recording sweep.
#include "arm32_to_a64/analysis/liveness.hpp"

#include <algorithm>

#include "arm32_to_a64/analysis/ip_summary.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::liveness {

using ir::EdgeKind;
using ir::IrBlock;
using ir::IrFunction;
using namespace insn_bits;

namespace {

// base holds flags live because of edges that leave the function. callee_kill removes flags from
// what the successors need, because the called function overwrites them before control gets there.
struct BlockState {
  std::vector<InsnEffects> effects;
  std::uint8_t gen = 0, trans = 15, base = 0, callee_kill = 0, live_in = 0;
  std::vector<int> succ;
};

// Folds the block into gen, flags read before a sure overwrite, and trans, flags that pass
// through. A conditional instruction adds to gen but never to kill, since it may not execute.
void summarise(const IrBlock& b, BlockState& st) {
  st.effects.reserve(b.insns.size());
  for (const auto& insn : b.insns) st.effects.push_back(instruction_effects_raw(insn.word));
  std::uint8_t gen = 0, kill = 0;
  for (std::size_t i = st.effects.size(); i-- > 0;) {
    const InsnEffects& e = st.effects[i];
    if (e.conditional) {
      gen |= e.flags_read;
    } else {
      gen = e.flags_read | (gen & ~e.aux);
      kill |= e.aux;
    }
  }
  st.gen = gen & 15;
  st.trans = ~kill & 15;
}

// Steps 6 and 7: fixpoint over the summaries, then the recorded results.
FunctionLiveness solve(const std::vector<IrBlock>& blocks, std::vector<BlockState>& st) {
  // live_in starts at zero and only gains bits, so with four flags per block the loop must end.
  // Blocks are visited last to first because liveness flows backward, which usually takes fewer
  // rounds.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = st.size(); b-- > 0;) {
      std::uint8_t out = st[b].base;
      // The callee's kills apply only to successor needs. Flags in base, such as those the callee
      // itself reads, must stay live.
      for (int s : st[b].succ) out |= st[s].live_in & ~st[b].callee_kill;
      std::uint8_t in = (st[b].gen | (out & st[b].trans)) & 15;
      if (in != st[b].live_in) {
        st[b].live_in = in;
        changed = true;
      }
    }
  }
  FunctionLiveness r;
  // With live_in settled, each block is walked once more to record per-instruction results. st
  // must match blocks index for index.
  for (std::size_t b = 0; b < st.size(); ++b) {
    std::uint8_t out = st[b].base;
    for (int s : st[b].succ) out |= st[s].live_in & ~st[b].callee_kill;
    out &= 15;
    r.block_flags_live_out[blocks[b].start] = out;
    std::uint8_t l = out;
    for (std::size_t i = st[b].effects.size(); i-- > 0;) {
      const InsnEffects& e = st[b].effects[i];
      std::uint32_t a = blocks[b].insns[i].address;
      // l still describes the point after the instruction here, so the mask gives the written
      // flags that someone later reads. Stepping over the instruction first would give the wrong
      // side.
      r.insn_flags_needed[a] = l & e.flags_write;
      r.insn_flags_live_after[a] = l;
      l = e.conditional ? (l | e.flags_read) : (e.flags_read | (l & ~e.aux));
      l &= 15;
      r.gprs_touched |= e.gpr_read | e.gpr_write;
      r.flags_touched |= e.flags_read | e.flags_write;
    }
  }
  for (std::size_t b = 0; b < st.size(); ++b) r.block_flags_live_in[blocks[b].start] = st[b].live_in;
  return r;
}

std::unordered_map<std::uint32_t, int> block_index(const std::vector<IrBlock>& blocks) {
  std::unordered_map<std::uint32_t, int> m;
  m.reserve(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) m[blocks[b].start] = int(b);
  return m;
}

// An absent entry differs from a stored zero: absent means nothing is known, while zero means no
// flags.
template <class Map>
std::optional<std::uint8_t> lookup(const Map& m, std::uint32_t k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

FunctionLiveness analyze_function_liveness(const IrFunction& fn, const InterproceduralFlags* ip,
                                           bool precise) {
  const auto& blocks = fn.blocks;
  auto index = block_index(blocks);
  std::uint8_t exit_live = 15;
  if (ip)
    if (auto v = lookup(ip->exit_flags, fn.entry)) exit_live = *v;
  // A branch that links by hand (MOV LR, PC before it) enters code whose
  // returns come back inside this function, at its resume point, and not
  // only to the callers: any flag may be read there.
  for (const IrBlock& blk : blocks) {
    bool branch = false, resume = false;
    for (const auto& e : blk.edges) {
      branch = branch || e.kind == EdgeKind::branch;
      resume = resume || e.kind == EdgeKind::resume;
    }
    if (branch && resume) exit_live = 15;
  }
  std::vector<BlockState> st(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const IrBlock& blk = blocks[b];
    BlockState& s = st[b];
    summarise(blk, s);
    // A block without edges has an unknown continuation, so every flag is live at its end.
    if (blk.edges.empty()) {
      s.base = 15;
      continue;
    }
    bool pop_return = false, lr_return = false, return_like = false, noreturn_svc = false,
         local_cont = false;
    if (!blk.insns.empty()) {
      std::uint32_t w = blk.insns.back().word;
      pop_return = is_pop_return(w);
      lr_return = is_lr_relative_return(blk);
      // BX Rm and MOV pc, Rm may be a return or a jump to another function, so their edges later
      // take the needs of both instead of all flags.
      return_like = precise && ((w & 0x0FFFFFF0) == 0x012FFF10 ||
                                ((w & 0x0FFFFFF0) == 0x01A0F000 && (w & 15) != 15));
      std::uint32_t svc = w & 0xFF;
      noreturn_svc = ip && precise && !ip->conservative && (w >> 24) == 0xEF &&
                     (svc == 3 || svc == 9 || svc == 60);
    }
    if (ip && precise)
      for (const auto& e : blk.edges)
        if ((e.kind == EdgeKind::resume || e.kind == EdgeKind::fallthrough) && e.target &&
            index.count(*e.target))
          local_cont = true;

    std::uint8_t base = 0;
    int leaving = 0;
    std::optional<std::uint32_t> known_callee;
    for (const auto& e : blk.edges) {
      EdgeKind kind = e.kind;
      if (kind == EdgeKind::indirect_branch && (pop_return || lr_return)) kind = EdgeKind::return_;
      // Stops at the resume edge because the svc does not come back, so neither that edge nor the
      // ones after it count.
      if (noreturn_svc && kind == EdgeKind::resume) break;
      if (e.target)
        if (auto it = index.find(*e.target); it != index.end()) {
          ir::add_unique(s.succ, it->second);
          continue;
        }
      ++leaving;
      if (base == 15) break;
      if (!ip) {
        base = 15;
        continue;
      }
      switch (kind) {
        case EdgeKind::return_: base |= exit_live; break;
        case EdgeKind::indirect_branch:
          base = return_like ? (base | exit_live | ip->ind_tail_flags) : 15;
          break;
        case EdgeKind::svc:
          if (!precise || ip->conservative) base = 15;
          break;
        case EdgeKind::indirect_call:
          base = precise && local_cont ? (base | ip->ind_call_flags) : 15;
          break;
        case EdgeKind::branch: case EdgeKind::direct_call: case EdgeKind::call: {
          if (!e.target) {
            base = 15;
            break;
          }
          std::uint32_t u = *e.target;
          auto clobbered = lookup(ip->clobbered_flags, u);
          auto reads = lookup(ip->reads_flags, u);
          if (kind == EdgeKind::branch && precise && clobbered) {
            // After a tail branch, the target's own reads are live, plus the caller's needs that
            // the target does not overwrite. With exit_live 15, clobbered 12 and reads 2, this
            // gives 3 | 2 = 3.
            base = reads ? (base | (exit_live & ~*clobbered) | *reads) : 15;
          } else if (kind != EdgeKind::branch && local_cont && clobbered) {
            if (reads) {
              // Only the callee's reads belong in base, because flags needed after the call arrive
              // through the local successor. The callee is remembered so that its kills can be
              // applied to that successor.
              base |= *reads;
              known_callee = u;
            } else {
              base = 15;
            }
          } else if (auto needs = lookup(ip->needs_flags, u)) {
            base |= *needs;
          } else {
            base = 15;
          }
          break;
        }
        default: base = 15;
      }
      base &= 15;
    }
    s.base = base;
    // Subtracting the callee's clobbers is valid only if every path to the successor runs through
    // it: an unconditional BL, one edge leaving and one successor. The at call cannot fail, as
    // known_callee is set only after a lookup in the same map succeeded.
    if (precise && leaving == 1 && s.succ.size() == 1 && !blk.insns.empty() &&
        (blk.insns.back().word >> 24) == 0xEB && known_callee)
      s.callee_kill = ip->clobbered_flags.at(*known_callee);
  }
  return solve(blocks, st);
}

// Uses the caller's exit_live at return edges instead of interprocedural facts. Any other edge
// that leaves the given blocks, or a block without edges, makes all four flags live.
FunctionLiveness compute_inline_leaf_liveness(const std::vector<IrBlock>& blocks,
                                              std::uint8_t exit_live) {
  auto index = block_index(blocks);
  std::vector<BlockState> st(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    summarise(blocks[b], st[b]);
    std::uint8_t base = 0;
    for (const auto& e : blocks[b].edges) {
      if (e.kind == EdgeKind::return_) {
        base |= exit_live;
      } else if (auto it = e.target ? index.find(*e.target) : index.end(); it != index.end()) {
        st[b].succ.push_back(it->second);
      } else {
        base = 15;
      }
    }
    st[b].base = blocks[b].edges.empty() ? 15 : base & 15;
  }
  return solve(blocks, st);
}

// Collects blocks that overwrite all four flags unconditionally before any instruction reads them,
// so incoming flag values do not matter there. A status register write by MSR also ends the
// search.
std::unordered_set<std::uint32_t> find_self_killing_flag_blocks(const IrFunction& fn,
                                                                const FunctionLiveness& live) {
  std::unordered_set<std::uint32_t> out;
  for (const auto& b : fn.blocks) {
    for (const auto& insn : b.insns) {
      std::uint32_t w = insn.word;
      InsnEffects e = instruction_effects_raw(w);
      if ((w & 0x0FB0FFF0) == 0x0120F000 || e.flags_read) break;
      if (!e.conditional && e.aux == 15) {
        auto it = live.insn_flags_needed.find(insn.address);
        // An overwrite recorded as needed by nobody is passed over and the scan goes on. An empty
        // map or an address without an entry counts as needed.
        if (live.insn_flags_needed.empty() || it == live.insn_flags_needed.end() || it->second) {
          out.insert(b.start);
          break;
        }
      }
    }
  }
  return out;
}

namespace {

bool is_apsr_transfer(std::uint32_t w) { return (w & 0x0FFFFFFF) == 0x0EF1FA10 && cond(w) < 15; }
bool is_vmrs(std::uint32_t w) { return (w & 0x0FFF0FFF) == 0x0EF10A10 && cond(w) < 15; }
// Covers VMSR to FPSCR and the VCMP family, in single and double precision, both of which replace
// the FPSCR flags.
bool is_fpscr_redefinition(std::uint32_t w) {
  return cond(w) < 15 && ((w & 0x0FFF0FFF) == 0x0EE10A10 || (w & 0x0FBE0E50) == 0x0EB40A40);
}

// Used while walking backward. live means the FPSCR flags are surely wanted below; pending holds
// conditional reads that a write under the same condition may still satisfy.
struct FpState {
  bool live = false;
  std::uint16_t pending = 0;  // one bit per condition 0-13
};

void fp_transfer(FpState& s, std::uint32_t w) {
  std::uint32_t c = cond(w);
  if (is_vmrs(w)) {
    bool to_flags = field(w, 12) == 15;
    if (c == 14) {
      s.live = true;
      if (to_flags) s.pending = 0;
    } else {
      // A conditional transfer into the flags changes what earlier conditions test, so reads
      // already pending can no longer be paired with a write above and become live.
      s.live = s.live || (to_flags && s.pending);
      s.pending = (to_flags ? 0 : s.pending) | (1u << c);
    }
  } else if (is_fpscr_redefinition(w)) {
    if (c == 14) {
      s.live = false;
      s.pending = 0;
    } else {
      // A conditional write satisfies only reads under the same condition. VCMPEQ followed by
      // VMRSEQ sets bit 0 at the VMRS and clears it at the VCMP, so nothing above is needed.
      s.pending &= ~(1u << c);
    }
  } else if (s.pending && instruction_effects_raw(w).flags_write) {
    s.live = true;
    s.pending = 0;
  }
}

}  // namespace

// Returns addresses of flag transfers after which no path reads the FPSCR flags again. It solves
// backward liveness over blocks first, then repeats the scan inside each block from the settled
// state.
std::unordered_set<std::uint32_t> compute_dead_fpscr_nzcv_after_vmrs(const IrFunction& fn,
                                                                     bool escape_live) {
  std::unordered_set<std::uint32_t> out;
  bool any = false;
  for (const auto& b : fn.blocks)
    for (const auto& insn : b.insns) any |= is_apsr_transfer(insn.word);
  if (!any) return out;
  auto index = block_index(fn.blocks);
  std::size_t nb = fn.blocks.size();
  std::vector<std::uint8_t> needs(nb), kills(nb), escape(nb), live_in(nb);
  std::vector<std::vector<int>> succ(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    const IrBlock& blk = fn.blocks[b];
    FpState s;
    for (std::size_t i = blk.insns.size(); i-- > 0;) {
      std::uint32_t w = blk.insns[i].word;
      fp_transfer(s, w);
      if (is_fpscr_redefinition(w) && cond(w) == 14) kills[b] = 1;
    }
    // A read still pending at the top of the block found no matching write inside it, so it counts
    // as a need on entry.
    needs[b] = s.live || s.pending;
    bool esc = blk.edges.empty() && escape_live;
    for (const auto& e : blk.edges) {
      auto it = e.target ? index.find(*e.target) : index.end();
      if (it != index.end()) {
        ir::add_unique(succ[b], it->second);
      } else {
        // An unknown edge always keeps the flags live, whereas other edges leaving the function do
        // so only when escape_live is set.
        if (e.kind == EdgeKind::unknown || escape_live) esc = true;
      }
    }
    escape[b] = esc;
    live_in[b] = needs[b];
  }
  auto out_of = [&](std::size_t b) {
    bool o = escape[b];
    for (int s : succ[b]) o = o || live_in[s];
    return o;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = nb; b-- > 0;) {
      std::uint8_t v = needs[b] || (out_of(b) && !kills[b]);
      if (v != live_in[b]) {
        live_in[b] = v;
        changed = true;
      }
    }
  }
  for (std::size_t b = 0; b < nb; ++b) {
    const IrBlock& blk = fn.blocks[b];
    FpState s;
    s.live = out_of(b);
    for (std::size_t i = blk.insns.size(); i-- > 0;) {
      std::uint32_t w = blk.insns[i].word;
      // The test precedes fp_transfer because the state must describe what follows this transfer.
      // Stepping over it first would mark its own read as live.
      if (is_apsr_transfer(w) && !s.live && !s.pending) out.insert(blk.insns[i].address);
      fp_transfer(s, w);
    }
  }
  return out;
}

}  // namespace arm32_to_a64::liveness

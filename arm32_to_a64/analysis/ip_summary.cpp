// Summaries for the interprocedural passes, built function by function in
// list order. Function groups are a union-find over function indices keyed by
// shared block starts; lists keep edge order, callers and members ascend.
#include "arm32_to_a64/analysis/ip_summary.hpp"

#include <algorithm>
#include <unordered_map>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::liveness {

using ir::add_unique;
using ir::EdgeKind;
using ir::IrBlock;
using ir::IrFunction;
using namespace insn_bits;

namespace {

// Follows parent links until an index is its own parent. The halving writes to parent even though
// this is a lookup, so two threads must not call it on the same vector at once.
int find_root(std::vector<int>& parent, int x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

// True only when no edge is conditional or an svc, and the block has both a resume edge and a
// branch or indirect transfer. In such a block a write to lr sets up the call's own return
// address, so the lr checks below skip it.
bool is_manual_call_block(const IrBlock& b) {
  if (b.edges.empty()) return false;
  bool resume = false, transfer = false;
  for (const auto& e : b.edges) {
    if (e.kind == EdgeKind::svc || e.conditional) return false;
    if (e.kind == EdgeKind::resume) resume = true;
    if (e.kind == EdgeKind::branch || e.kind == EdgeKind::indirect_call ||
        e.kind == EdgeKind::indirect_branch)
      transfer = true;
  }
  return resume && transfer;
}

// LDR pc, [sp], #imm with any offset; is_pop_return adds the offset check.
bool is_ldr_pc_sp_post(std::uint32_t w) { return ((w >> 12) & 0xFFFF) == 0x49DF; }
// The second test matches LDMIA sp! with pc in the list, such as 0xE8BD8010 for POP {r4, pc}. Both
// tests ignore the condition field, so a conditional pop counts too.
bool is_pop_of_pc(std::uint32_t w) { return is_ldr_pc_sp_post(w) || ((w >> 15) & 0x1FFF) == 0x117B; }

// Matches BX Rm and a plain MOV pc, Rm under any condition. MOV pc, pc is left out because it only
// moves to a nearby address and does not leave through a register value.
bool is_register_exit(std::uint32_t w) {
  return ((w >> 4) & 0xFFFFFF) == 0x12FFF1 || ((w & 0x0FFFFFF0) == 0x01A0F000 && (w & 15) != 15);
}

// Only an unconditional SVC qualifies, since a conditional one can fall through. A true result
// makes the edge loop drop the resume edge, so code after the call adds nothing live.
// analyze_function_liveness tests the same three numbers and must agree with this list.
bool is_noreturn_svc(std::uint32_t w, bool conservative) {
  if ((w >> 24) != 0xEF || conservative) return false;
  std::uint32_t n = w & 0xFF;
  return n == 0x03 || n == 0x09 || n == 0x3C;
}

// The initial values describe an empty block: it reads nothing and lets every flag and register
// through.
struct BlockScan {
  std::uint8_t flags_use = 0, flags_pass = 0xFF;
  RegSet regs_use = 0, regs_pass = kAllRegs;
  std::uint32_t marks = 0;  // OR of insn_read_write_mask
};

// Walks the block backward, so that at the top the live sets hold what is read before being surely
// overwritten. For CMP then MOVEQ, the MOVEQ makes Z live and the CMP above it removes Z again,
// leaving flags_use without it.
BlockScan scan_block(const IrBlock& b) {
  BlockScan s;
  std::uint8_t live = 0, written = 0;
  RegSet rlive = 0, rwritten = 0;
  for (std::size_t i = b.insns.size(); i-- > 0;) {
    std::uint32_t w = b.insns[i].word;
    std::uint32_t m = insn_read_write_mask(w);
    s.marks |= m;
    std::uint8_t read = m & 15, aux = (m >> 4) & 15;
    bool cond_insn = m & kMaskConditional;
    // A conditional instruction may not execute, so it adds its reads but removes nothing.
    // Removing flags here would hide a later reader on the path where the condition fails.
    live = read | (live & (cond_insn ? 0xFF : ~aux & 0xFF));
    if (!cond_insn) written |= aux;

    RegSet reads = 0, writes = 0;
    std::uint32_t c = cond(w);
    if (c != 15 && (w & 0x0FFFFFF0) == 0x012FFF30) {
      // BLX Rm counts only as a read of Rm. What the callee reads or writes enters through the
      // block's edges, not through this scan.
      reads = reg_mask(w & 15);
    } else if (c != 15 && (w & 0x0F000000) == 0x0F000000) {
      // An SVC is taken to read r0 to r14 and to overwrite nothing, so everything live after it
      // stays live before it.
      reads = 0x7FFF;
    } else {
      program_info::GprVfpRw rw = program_info::insn_gpr_vfp_rw(w);
      if (rw.unknown) {
        // An instruction that cannot be classified reads every register and kills none, which
        // makes all registers live above it.
        reads = kAllRegs;
      } else {
        reads = (RegSet(rw.vfp_read) << 16) | rw.gpr_read;
        // Only condition 14, always, may kill registers. VFP registers sit from bit 16 up, above
        // the sixteen core registers.
        if (c == 14) {
          if (rw.vfp_write != 0xFFFFFFFF) writes |= RegSet(rw.vfp_write) << 16;
          // An instruction reported as both reading and writing all of r0 to r14 kills nothing,
          // just as an all-ones VFP write mask does above, so these broad masks never shorten a
          // live range.
          if (!(rw.gpr_read == 0x7FFF && rw.gpr_write == 0x7FFF)) writes |= rw.gpr_write;
        }
      }
    }
    // Reads are added after writes are removed because an instruction reads its operands first:
    // ADD r0, r0, #1 leaves r0 live above it.
    rlive = reads | (rlive & ~writes);
    rwritten |= writes;
  }
  s.flags_use = live;
  s.flags_pass = ~written & 0xFF;
  s.regs_use = rlive;
  s.regs_pass = kAllRegs & ~rwritten;
  return s;
}

}  // namespace

// Looks upward from the final BX for the instruction that set Rm. For ADD r12, lr, #4; POP {r4,
// r5}; BX r12, the pop is skipped because bit 12 is clear in its list, and the ADD then matches
// with base 14 and destination 12.
bool is_lr_relative_return(const IrBlock& b) {
  if (b.insns.size() < 2) return false;
  std::uint32_t w = b.insns.back().word;
  if (w < 0xE12FFF10 || w > 0xE12FFF1F) return false;
  std::uint32_t m = w & 15;
  if (m >= 14) return false;
  for (std::size_t i = b.insns.size() - 1; i-- > 0;) {
    std::uint32_t p = b.insns[i].word;
    // A pop that loads Rm is not skipped. It fails the data-processing test below and the answer
    // is false, since the branch then goes to a value from the stack.
    if ((p & 0xFFFF0000) == 0xE8BD0000 && !((p >> m) & 1)) continue;
    std::uint32_t op = dp_op(p);
    return (p >> 26) == 0x38 && field(p, 16) == 14 && field(p, 12) == m && (op == 2 || op == 4);
  }
  return false;
}

// Tracks whether the return address is on the stack and whether lr has lost it. From (0, 0), PUSH
// {r4, lr} gives (1, 0), a later write to lr gives (1, 1), and POP {r4, lr} brings it back to (0,
// 0).
std::pair<int, int> lr_spill_pattern(const IrBlock& b, std::pair<int, int> state) {
  auto [saved, clobbered] = state;
  bool manual = is_manual_call_block(b);
  for (const auto& insn : b.insns) {
    std::uint32_t w = insn.word;
    bool push_lr = w == 0xE52DE004 || (w & 0xFFFF4000) == 0xE92D4000;
    bool pop_lr = (w & 0xFFFF4000) == 0xE8BD4000 || ((w | 0x01000000) >> 12) == 0xE59DE;
    if (push_lr) {
      // Pushing an lr that has already been overwritten stores some other value, so it does not
      // count as a save.
      if (!clobbered) saved = 1;
    } else if (pop_lr) {
      // Loading lr from the stack restores the return address only if it was saved. Without a save
      // the loaded value is unknown and lr counts as clobbered.
      clobbered = !saved;
      // LDR lr, [sp, #imm] leaves the stack pointer alone, so the saved copy remains usable. The
      // popping forms release the slot and end the save.
      saved = saved && (w & 0xFFFFF000) == 0xE59DE000;
    }
    if (manual) continue;
    if (insn_read_write_mask(w) & kMaskLrWritten) {
      // Writing lr with no saved copy loses the return address for good, so the scan stops with
      // the failure value 2.
      if (!saved) return {2, clobbered};
      clobbered = 1;
    }
  }
  return {saved, clobbered};
}

namespace {

// The return-address walk: false when lr may not be intact at an exit.
bool lr_walk_ok(const IrFunction& f, const CompiledFn& s,
                const std::unordered_map<std::uint32_t, int>& block_of) {
  // Without an entry block there is no starting state for the walk, so the function cannot be
  // shown to keep lr.
  if (s.entry_block < 0) return false;
  std::size_t nb = f.blocks.size();
  std::vector<std::vector<int>> succ(nb);
  for (std::size_t b = 0; b < nb; ++b)
    for (const auto& e : f.blocks[b].edges)
      if (e.target)
        if (auto it = block_of.find(*e.target); it != block_of.end()) add_unique(succ[b], it->second);
  std::vector<int> saved(nb, 1), clobbered(nb, 0);
  std::vector<std::uint8_t> reached(nb, 0);
  // At entry lr holds the return address and nothing is on the stack yet. The other initial values
  // are never used, because the first arrival at a block overwrites them.
  saved[s.entry_block] = 0;
  reached[s.entry_block] = 1;
  // Repeats until no block's incoming pair changes. After the first arrival saved can only fall
  // and clobbered can only rise, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = 0; b < nb; ++b) {
      if (!reached[b]) continue;
      auto [rs, rc] = lr_spill_pattern(f.blocks[b], {saved[b], clobbered[b]});
      if (rs == 2) return false;
      for (int t : succ[b]) {
        if (!reached[t]) {
          reached[t] = 1;
          saved[t] = rs;
          clobbered[t] = rc;
          changed = true;
        } else {
          // Where paths meet, the address counts as saved only if every path saved it, and as
          // clobbered if any path clobbered it. Pairs (1, 0) and (0, 1) join to (0, 1).
          int ns = saved[t] & rs, nc = clobbered[t] | rc;
          if (ns != saved[t] || nc != clobbered[t]) changed = true;
          saved[t] = ns;
          clobbered[t] = nc;
        }
      }
    }
  }
  // With the incoming states settled, each reached block that leaves the function through lr is
  // scanned again to see whether lr is still intact at its end.
  for (std::size_t b = 0; b < nb; ++b) {
    if (!reached[b]) continue;
    const IrBlock& blk = f.blocks[b];
    bool has_return = false, has_ib = false, has_branch = false, has_resume = false;
    for (const auto& e : blk.edges) {
      if (e.target && block_of.count(*e.target)) continue;
      has_return |= e.kind == EdgeKind::return_;
      has_ib |= e.kind == EdgeKind::indirect_branch;
      has_branch |= e.kind == EdgeKind::branch || e.kind == EdgeKind::indirect_branch;
      has_resume |= e.kind == EdgeKind::resume;
    }
    bool needs;
    if (blk.insns.empty()) {
      needs = has_return || has_ib;
    } else {
      std::uint32_t last = blk.insns.back().word;
      // A return that pops pc takes its address from the stack, so the state of lr does not matter
      // to it.
      needs = (has_return || (has_ib && is_ldr_pc_sp_post(last))) && !is_pop_of_pc(last);
    }
    // A branch out of the function with no resume edge hands lr to its target as the return
    // address, so lr must be intact there just as for BX lr.
    needs |= has_branch && !has_resume;
    if (!needs) continue;
    auto [rs, rc] = lr_spill_pattern(blk, {saved[b], clobbered[b]});
    if (rs == 2 || rc == 1) return false;
  }
  return true;
}

// Functions a worker takes at a time: summaries vary in size, so runs stay short.
constexpr std::size_t kFunctionsPerRun = 32;

// The summary of function fi, which depends on that function alone: its
// slots of p, and in `called` every function it calls or branches to.
void summarize_function(const std::vector<IrFunction>& fns, int fi,
                        const std::unordered_map<std::uint32_t, int>& fn_of_entry,
                        const abi::ExternalAccessMap& ext, bool conservative, IpProgram& p,
                        std::vector<int>& called) {
  // May run on several threads at once: it writes only the slots of fi, and the outer vectors of p
  // must already have their full size. The called list can hold duplicates, which build_ip_program
  // removes.
  const IrFunction& f = fns[fi];
  CompiledFn& s = p.fns[fi];
  const std::size_t nb = f.blocks.size();
  std::unordered_map<std::uint32_t, int> block_of;
  block_of.reserve(nb);
  for (std::size_t b = 0; b < nb; ++b) block_of[f.blocks[b].start] = static_cast<int>(b);
  s.block_count = nb;
  s.block_flags_use.resize(nb);
  s.block_flags_pass.resize(nb);
  s.succs.resize(nb);
  s.block_flags_out.resize(nb);
  s.flags_in.assign(nb, 0);
  s.block_regs_use.resize(nb);
  s.block_regs_pass.resize(nb);
  s.block_regs_out.resize(nb);
  s.block_call.assign(nb, -1);
  s.block_exit.assign(nb, 0);
  s.block_tail_callees.resize(nb);
  s.regs_in.assign(nb, 0);

  bool irregular_sp = false, lr_written = false;
  for (std::size_t b = 0; b < nb; ++b) {
    BlockScan scan = scan_block(f.blocks[b]);
    s.block_flags_use[b] = scan.flags_use;
    s.block_flags_pass[b] = scan.flags_pass;
    s.block_regs_use[b] = scan.regs_use;
    s.block_regs_pass[b] = scan.regs_pass;
    irregular_sp |= (scan.marks & kMaskIrregularSp) != 0;
    // Manual call blocks are exempt here for the same reason as in lr_spill_pattern: their write
    // to lr is the link of the call.
    if ((scan.marks & kMaskLrWritten) && !is_manual_call_block(f.blocks[b])) lr_written = true;
  }
  if (auto it = block_of.find(f.entry); it != block_of.end()) s.entry_block = it->second;
  // The walk is needed only when some ordinary block writes lr. If the entry is not a block start,
  // entry_block stays -1 and such a function is marked unsafe.
  p.return_unsafe[fi] = irregular_sp || (lr_written && !lr_walk_ok(f, s, block_of));

  for (std::size_t b = 0; b < nb; ++b) {
    const IrBlock& blk = f.blocks[b];
    std::uint32_t last = blk.insns.empty() ? 0 : blk.insns.back().word;
    bool has_last = !blk.insns.empty();
    bool returns_via_ib = has_last && (is_pop_return(last) || is_lr_relative_return(blk));
    bool reg_exit = has_last && is_register_exit(last);
    bool noreturn = has_last && is_noreturn_svc(last, conservative);

    auto index_of = [&](std::uint32_t t) {
      auto it = block_of.find(t);
      return it == block_of.end() ? -1 : it->second;
    };
    // Collects where control comes back after a call. Resume edges are preferred, and a
    // fallthrough edge stands in only when the block calls and has no resume edge. A target
    // outside the function becomes -1.
    std::vector<int> conts;
    for (const auto& e : blk.edges)
      if (e.kind == EdgeKind::resume && e.target) conts.push_back(index_of(*e.target));
    bool calls = false;
    for (const auto& e : blk.edges)
      calls |= e.kind == EdgeKind::direct_call || e.kind == EdgeKind::call ||
               e.kind == EdgeKind::indirect_call;
    if (conts.empty() && calls)
      for (const auto& e : blk.edges)
        if (e.kind == EdgeKind::fallthrough && e.target) conts.push_back(index_of(*e.target));
    bool has_cont = !conts.empty();
    // The placeholder -1 makes a call without a continuation still produce one call record. It
    // also makes all_known false, which sends the call to the open lists.
    if (!has_cont) conts.push_back(-1);
    bool all_known = std::all_of(conts.begin(), conts.end(), [](int k) { return k >= 0; });

    // fout and rout gather what is live beyond the block regardless of other functions. Effects
    // that depend on the caller or a callee are kept apart in the booleans and records. Both
    // values only grow, and 15 or kAllRegs is final.
    std::uint8_t fout = 0;
    RegSet rout = 0;
    bool f_ret = false, f_ind_call = false, f_ind_tail = false;
    bool r_ret = false, r_ind_call = false, r_ind_tail = false;
    BlockRecord fcall{int(b), {}}, fopen{int(b), {}}, ftail{int(b), {}};
    BlockRecord rcall{int(b), {}}, ropen{int(b), {}}, rtail{int(b), {}};
    bool exit = false;

    for (const auto& e : blk.edges) {
      EdgeKind kind = e.kind;
      if (kind == EdgeKind::indirect_branch && returns_via_ib) kind = EdgeKind::return_;
      // Execution never reaches the code after such an svc, so its resume edge adds neither a
      // successor nor an exit effect.
      if (kind == EdgeKind::resume && noreturn) continue;
      int internal = e.target ? index_of(*e.target) : -1;
      int callee = -1;
      if (e.target)
        if (auto it = fn_of_entry.find(*e.target); it != fn_of_entry.end()) callee = it->second;
      const abi::ExternalAccess* ea = nullptr;
      if (e.target && callee < 0)
        if (auto it = ext.find(*e.target); it != ext.end()) ea = &it->second;

      bool call_kind = kind == EdgeKind::direct_call || kind == EdgeKind::call ||
                       kind == EdgeKind::indirect_call;
      // A branch with a continuation acts as a call, as in MOV lr, pc followed by BX r3, so it
      // gets call records instead of being treated as a way out of the function.
      bool call_like = call_kind || ((kind == EdgeKind::branch || kind == EdgeKind::indirect_branch ||
                                      kind == EdgeKind::unknown) && has_cont);
      if (call_like) {
        if (callee >= 0) {
          called.push_back(callee);
          for (int k : conts) p.call_recs[fi].push_back({true, callee, k});
        } else if (!ea) {
          for (int k : conts) p.call_recs[fi].push_back({false, -1, k});
        }
      }
      // A target inside the function needs no exit effect, because its needs arrive through succs.
      // Call records come first so that a recursive BL to the function's own entry is still
      // recorded as a call.
      if (internal >= 0) {
        add_unique(s.succs[b], internal);
        continue;
      }
      if (!call_like) {
        switch (kind) {
          case EdgeKind::branch:
            if (callee >= 0) {
              called.push_back(callee);
              add_unique(p.tail_callees[fi], callee);
              add_unique(s.block_tail_callees[b], callee);
            } else if (!ea || ea->in_flags || ea->out_flags) {
              p.escapes[fi] = 1;
            }
            break;
          case EdgeKind::fallthrough: case EdgeKind::indirect_branch: case EdgeKind::switch_case:
          case EdgeKind::unknown:
            p.escapes[fi] = 1;
            break;
          default:  // resume, return and svc leave without escaping
            break;
        }
      }
      bool is_call = kind == EdgeKind::direct_call || kind == EdgeKind::call;
      bool direct = kind == EdgeKind::branch || is_call;
      // Flag effect.
      if (fout != 15) {
        switch (kind) {
          case EdgeKind::return_: f_ret = true; break;
          case EdgeKind::svc: if (conservative) fout = 15; break;
          case EdgeKind::indirect_branch:
            if (conservative || !reg_exit) fout = 15;
            else f_ind_tail = true;
            break;
          case EdgeKind::indirect_call:
            // With every continuation known, the successors carry what is needed after the call.
            // Otherwise the code after it cannot be followed, so it is treated like an indirect
            // tail branch.
            if (conservative) fout = 15;
            else if (all_known) f_ind_call = true;
            else f_ind_tail = true;
            break;
          default:
            if (direct && callee >= 0) {
              if (kind == EdgeKind::branch) add_unique(ftail.callees, callee);
              else add_unique(all_known ? fcall.callees : fopen.callees, callee);
            } else if (direct && ea) {
              // An external routine that reads flags makes all four live. A tail branch to one
              // that leaves flags alone behaves as a return, since the caller's flags pass through
              // it.
              if (ea->in_flags) fout = 15;
              else if (kind == EdgeKind::branch) {
                if (ea->out_flags) fout = 15;
                else f_ret = true;
              }
            } else {
              fout = 15;
            }
        }
      }
      // Register effect.
      if (rout == kAllRegs) {
        // No later edge can add a register once all are live, but the block must still be marked
        // as an exit.
        exit = true;
        continue;
      }
      switch (kind) {
        case EdgeKind::return_: r_ret = true; break;
        case EdgeKind::svc:
          if (conservative) rout = kAllRegs;
          else rout |= 0x7FFF;
          exit = true;
          break;
        case EdgeKind::indirect_branch:
          if (!conservative && reg_exit) r_ind_tail = true;
          else rout = kAllRegs;
          exit = true;
          break;
        case EdgeKind::indirect_call:
          if (conservative) {
            rout = kAllRegs;
            exit = true;
          } else if (all_known) {
            r_ind_call = true;
          } else {
            r_ind_tail = true;
            exit = true;
          }
          break;
        default:
          if (direct && callee >= 0) {
            if (kind == EdgeKind::branch) add_unique(rtail.callees, callee);
            else add_unique(all_known ? rcall.callees : ropen.callees, callee);
          } else if (direct && ea) {
            // Only the core registers the external routine takes as inputs become live. If it
            // touches VFP at all, every bit above the sixteen core registers is added.
            rout |= ea->in_gpr_mask;
            if (ea->touches_vfp) rout |= kAllRegs & ~RegSet(0xFFFF);
            if (kind == EdgeKind::branch) {
              r_ret = true;
              exit = true;
            }
          } else {
            rout = kAllRegs;
            exit = true;
          }
      }
    }
    s.block_exit[b] = exit;
    s.block_flags_out[b] = fout;
    int bi = int(b);
    // When all flags are already live the lists would add nothing, so the block stays off them.
    // This also drops a return noted before a later edge raised fout to 15.
    if (fout != 15) {
      if (f_ret) s.flags_return_blocks.push_back(bi);
      if (f_ind_call) s.flags_ind_call_blocks.push_back(bi);
      if (f_ind_tail) s.flags_ind_tail_blocks.push_back(bi);
      if (!fcall.callees.empty()) s.flags_call_recs.push_back(fcall);
      if (!fopen.callees.empty()) s.flags_open_call_recs.push_back(fopen);
      if (!ftail.callees.empty()) s.flags_tail_recs.push_back(ftail);
    }
    s.block_regs_out[b] = rout;
    if (rout != kAllRegs) {
      if (r_ret) s.regs_return_blocks.push_back(bi);
      if (r_ind_call) s.regs_ind_call_blocks.push_back(bi);
      if (r_ind_tail) s.regs_ind_tail_blocks.push_back(bi);
      if (!rcall.callees.empty()) s.regs_call_recs.push_back(rcall);
      if (!ropen.callees.empty()) s.regs_open_call_recs.push_back(ropen);
      if (!rtail.callees.empty()) s.regs_tail_recs.push_back(rtail);
    }
    bool plain_bl = has_last && (last >> 24) == 0xEB;
    // The callee is recorded only if the BL is the block's sole way out. A second callee, an
    // indirect path or a return would mean some path does not run through that callee.
    if (plain_bl && s.succs[b].size() == 1 && rout == 0 && rcall.callees.size() == 1 &&
        ropen.callees.empty() && rtail.callees.empty() && !r_ret && !r_ind_call && !r_ind_tail)
      s.block_call[b] = rcall.callees[0];
  }
}

// The groups: a block start that several functions hold joins each later
// holder to the first, the lowest function with that start. The joins are
// found on one sorted list of every block rather than a map, which keeps the
// step free of per-block allocations, and are then made in the order of a
// walk over the functions and their blocks, so the union-find ends in the
// same state as that walk's would.
void join_shared_blocks(const std::vector<IrFunction>& fns, std::vector<int>& parent) {
  const int n = static_cast<int>(fns.size());
  for (int i = 0; i < n; ++i) parent[i] = i;
  struct Held {
    // Field order is sort order: equal starts become neighbours, and the lowest function comes
    // first within each run.
    std::uint32_t start, fn, at;  // block start, function, position in its blocks
    auto operator<=>(const Held&) const = default;
  };
  std::size_t count = 0;
  for (const IrFunction& f : fns) count += f.blocks.size();
  std::vector<Held> held;
  held.reserve(count);
  for (int fi = 0; fi < n; ++fi)
    for (std::size_t b = 0; b < fns[fi].blocks.size(); ++b)
      held.push_back({fns[fi].blocks[b].start, std::uint32_t(fi), std::uint32_t(b)});
  std::sort(held.begin(), held.end());
  struct Join {
    std::uint32_t fn, at, first;
    auto operator<=>(const Join&) const = default;
  };
  std::vector<Join> joins;
  // first marks the beginning of the current run of equal starts. If functions 2, 5 and 7 hold one
  // start, the joins are 5 to 2 and 7 to 2. A start repeated within function 2 itself adds none.
  for (std::size_t i = 1, first = 0; i < held.size(); ++i) {
    if (held[i].start != held[first].start) first = i;
    else if (held[i].fn != held[first].fn) joins.push_back({held[i].fn, held[i].at, held[first].fn});
  }
  // Join order decides which index becomes root. If function 2 joins 1 and then 0, the root is 0;
  // if it joins 0 and then 1, the root is 1. A root is therefore not always the lowest member.
  std::sort(joins.begin(), joins.end());
  for (const Join& j : joins) {
    int rf = find_root(parent, int(j.fn)), rj = find_root(parent, int(j.first));
    if (rf != rj) parent[rf] = rj;
  }
}

}  // namespace

IpProgram build_ip_program(const std::vector<IrFunction>& fns, const abi::ExternalAccessMap& ext,
                           bool conservative, std::size_t threads) {
  const int n = static_cast<int>(fns.size());
  IpProgram p;
  // Every outer vector gets its final size before threads start, so workers write to separate
  // elements and nothing reallocates under them. The marks are bytes rather than vector<bool>,
  // whose neighbouring bits share storage.
  p.fns.resize(n);
  p.call_recs.resize(n);
  p.callers.resize(n);
  p.tail_callees.resize(n);
  p.return_unsafe.assign(n, 0);
  p.escapes.assign(n, 0);
  std::unordered_map<std::uint32_t, int> fn_of_entry;
  fn_of_entry.reserve(n);
  for (int i = 0; i < n; ++i) fn_of_entry[fns[i].entry] = i;

  // The groups need no summary: with threads they form on one of them while
  // the others build the summaries.
  std::vector<int> parent(n);
  auto form_groups = [&] { join_shared_blocks(fns, parent); };
  // Workers note callees per caller, because adding directly to p.callers would let several
  // threads append to one list.
  std::vector<std::vector<int>> called(n);
  auto summarize = [&] {
    // One thread is held back for form_groups when more than one is allowed.
    platform::parallel_for(std::size_t(n), threads > 1 ? threads - 1 : 1, kFunctionsPerRun, [&](std::size_t fi) {
      summarize_function(fns, int(fi), fn_of_entry, ext, conservative, p, called[fi]);
    });
  };
  platform::run_pair(threads > 1, summarize, form_groups);
  for (int fi = 0; fi < n; ++fi)
    for (int c : called[fi]) p.callers[c].push_back(fi);
  // A function that calls another twice appears twice in its list, so duplicates are removed after
  // sorting.
  for (auto& c : p.callers) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  p.group_root.resize(n);
  p.group_members.assign(n, {});
  p.group_indirect.assign(n, 0);
  // Visiting functions in ascending order is what keeps each member list ascending. One indirectly
  // entered member marks the whole group.
  for (int i = 0; i < n; ++i) {
    int r = find_root(parent, i);
    p.group_root[i] = r;
    p.group_members[r].push_back(i);
    if (fns[i].indirect_entry) p.group_indirect[r] = 1;
  }
  return p;
}

namespace {

// The lists argument is a predicate over one summary. Setting any skips the group test, but a
// function must still have a listed exit, a tail callee or an escape to be selected.
template <class Lists>
std::vector<int> select_dependents(const IpProgram& p, int from, int to, bool any, Lists lists) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) {
    if (!any && !p.group_indirect[p.group_root[i]]) continue;
    if (lists(p.fns[i]) || !p.tail_callees[i].empty() || p.escapes[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

// Indirect call blocks are not tested, since control returns to the function after them and they
// do not depend on what its callers need.
std::vector<int> select_flag_exit_dependents(const IpProgram& p, int from, int to, bool conservative) {
  return select_dependents(p, from, to, conservative, [](const CompiledFn& s) {
    return !s.flags_return_blocks.empty() || !s.flags_ind_tail_blocks.empty() ||
           !s.flags_tail_recs.empty();
  });
}

std::vector<int> select_reg_exit_dependents(const IpProgram& p, int from, int to) {
  return select_dependents(p, from, to, false, [](const CompiledFn& s) {
    return !s.regs_return_blocks.empty() || !s.regs_ind_tail_blocks.empty() ||
           !s.regs_tail_recs.empty();
  });
}

}  // namespace arm32_to_a64::liveness

// The whole-program passes over the per-function summaries: forward "always
// written" (W, WR), backward "read before written" (R, RR) and "needed in the
// callers' context" (N, NR) with the group exit contexts (E, ER) and the
// unknown-callee contexts (X, Y). One pass template serves flags (4-bit sets)
// and registers (48-bit sets); every update only adds bits, so each worklist
// terminates and the result does not depend on the visiting order.
#include "arm32_to_a64/analysis/interprocedural_flags.hpp"

#include "arm32_to_a64/analysis/ip_summary.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::liveness {

using ir::IrFunction;

namespace {

// Stack of function indices with one queued mark each; starts with every index.
class Worklist {
 public:
  // The marks start at 1 because each index is already on the stack. Indices come off the top, so
  // the first visit goes to n - 1, and n = 0 makes the first pop fail at once.
  explicit Worklist(int n) : marked_(n, 1) {
    for (int i = 0; i < n; ++i) stack_.push_back(i);
  }
  bool pop(int& f) {
    if (stack_.empty()) return false;
    f = stack_.back();
    stack_.pop_back();
    // The mark is cleared before the caller works on f, so a function that changes something it
    // depends on itself, as with recursion, can be queued again during its own visit.
    marked_[f] = 0;
    return true;
  }
  void push(int f) {
    if (marked_[f]) return;
    marked_[f] = 1;
    stack_.push_back(f);
  }
  void push_all(const std::vector<int>& v) {
    for (int f : v) push(f);
  }

 private:
  std::vector<int> stack_;
  std::vector<std::uint8_t> marked_;
};

// The flag view or the register view of a summary.
struct FlagView {
  using Set = std::uint8_t;
  static constexpr Set kAll = 15;
  static const std::vector<Set>& use(const CompiledFn& s) { return s.block_flags_use; }
  static const std::vector<Set>& pass(const CompiledFn& s) { return s.block_flags_pass; }
  static const std::vector<Set>& out(const CompiledFn& s) { return s.block_flags_out; }
  static std::vector<Set>& in(CompiledFn& s) { return s.flags_in; }
  static const std::vector<int>& returns(const CompiledFn& s) { return s.flags_return_blocks; }
  static const std::vector<int>& ind_calls(const CompiledFn& s) { return s.flags_ind_call_blocks; }
  static const std::vector<int>& ind_tails(const CompiledFn& s) { return s.flags_ind_tail_blocks; }
  static const std::vector<BlockRecord>& calls(const CompiledFn& s) { return s.flags_call_recs; }
  static const std::vector<BlockRecord>& open_calls(const CompiledFn& s) { return s.flags_open_call_recs; }
  static const std::vector<BlockRecord>& tails(const CompiledFn& s) { return s.flags_tail_recs; }
  // The flags a block always writes (pass holds 8 bits).
  static Set always(const CompiledFn& s, int b) { return ~s.block_flags_pass[b] & kAll; }
  // Used as a mask on live sets: for v = 0b0011 it gives 0xFC, so a flag in v is dropped and the
  // other bits go through.
  static Set complement(Set v) { return ~v & 0xFF; }
};

// Has the same member names as FlagView, so Passes compiles against either. Only in() gives write
// access, and it reaches a different field in each view; running both views at once on one program
// relies on that.
struct RegView {
  using Set = RegSet;
  static constexpr Set kAll = kAllRegs;
  static const std::vector<Set>& use(const CompiledFn& s) { return s.block_regs_use; }
  static const std::vector<Set>& pass(const CompiledFn& s) { return s.block_regs_pass; }
  static const std::vector<Set>& out(const CompiledFn& s) { return s.block_regs_out; }
  static std::vector<Set>& in(CompiledFn& s) { return s.regs_in; }
  static const std::vector<int>& returns(const CompiledFn& s) { return s.regs_return_blocks; }
  static const std::vector<int>& ind_calls(const CompiledFn& s) { return s.regs_ind_call_blocks; }
  static const std::vector<int>& ind_tails(const CompiledFn& s) { return s.regs_ind_tail_blocks; }
  static const std::vector<BlockRecord>& calls(const CompiledFn& s) { return s.regs_call_recs; }
  static const std::vector<BlockRecord>& open_calls(const CompiledFn& s) { return s.regs_open_call_recs; }
  static const std::vector<BlockRecord>& tails(const CompiledFn& s) { return s.regs_tail_recs; }
  static Set always(const CompiledFn& s, int b) { return ~s.block_regs_pass[b] & kAll; }
  static Set complement(Set v) { return ~v & kAll; }
};

// The calls build on one another: written() gives W, reads() needs W, and needs() takes both
// results. V picks the fields of the summaries; the sets W, R and N are indexed by function, while
// E is indexed by group root.
template <class V>
class Passes {
  using Set = typename V::Set;

 public:
  Passes(IpProgram& p, const std::vector<IrFunction>& fns) : p_(p), fns_(fns), n_(int(fns.size())) {}

  // Forward pass: the sets written on every path to an exit.
  std::vector<Set> written() {
    // Starting from the empty set makes W grow towards its answer, so members of a recursive cycle
    // claim only writes that have been established by some path through the code.
    std::vector<Set> W(n_, 0);
    Worklist wl(n_);
    for (int f; wl.pop(f);) {
      const CompiledFn& s = p_.fns[f];
      // A skipped function keeps W = 0, which claims nothing about it. That covers return-unsafe
      // functions and those without blocks or an entry block.
      if (p_.return_unsafe[f] || s.block_count == 0 || s.entry_block < 0) continue;
      // A block that ends in a call to a known callee also gets what that callee always writes. A
      // negative block_call or a return-unsafe callee adds nothing.
      auto call_w = [&](int b) -> Set {
        int c = s.block_call[b];
        return c >= 0 && !p_.return_unsafe[c] ? W[c] : 0;
      };
      auto tail_w = [&](int c) -> Set { return p_.return_unsafe[c] ? 0 : W[c]; };
      Set result;
      if (s.block_count == 1) {
        Set v = V::always(s, 0) | call_w(0);
        // With neither a return nor another exit, control leaves only through the tail callees, so
        // the answer is what they have in common on top of v. Otherwise v alone is one of the
        // paths, and intersecting with v | W[c] could not make it smaller.
        if (V::returns(s).empty() && !s.block_exit[0]) {
          bool any = false;
          result = V::kAll;
          for (int c : s.block_tail_callees[0]) {
            result &= v | tail_w(c);
            any = true;
          }
          if (!any) result = 0;
        } else {
          result = v;
        }
      } else {
        std::size_t nb = s.block_count;
        std::vector<Set>& state = state_;
        std::vector<Set>& out = out_;
        std::vector<std::uint8_t>& seen = seen_;
        state.assign(nb, V::kAll);
        out.assign(nb, 0);
        seen.assign(nb, 0);
        // Nothing is written yet on entry. Because the entry counts as seen, a back edge to it
        // intersects with 0 and leaves it at 0.
        state[s.entry_block] = 0;
        seen[s.entry_block] = 1;
        for (bool changed = true; changed;) {
          changed = false;
          for (std::size_t b = 0; b < nb; ++b) {
            if (!seen[b]) continue;
            out[b] = state[b] | V::always(s, int(b)) | call_w(int(b));
            for (int t : s.succs[b]) {
              // The first edge to reach t sets its state and later ones intersect with it.
              // Predecessors with 0b0110 and 0b0011 leave 0b0010, the one flag written on both
              // paths. Blocks not yet reached take no part in the meet.
              Set next = seen[t] ? Set(state[t] & out[b]) : out[b];
              if (!seen[t] || next != state[t]) changed = true;
              seen[t] = 1;
              state[t] = next;
            }
          }
        }
        Set exitv = V::kAll;
        bool any = false;
        for (int b : V::returns(s))
          if (seen[b]) {
            exitv &= out[b];
            any = true;
          }
        for (std::size_t b = 0; b < nb; ++b) {
          if (!seen[b]) continue;
          if (s.block_exit[b]) {
            exitv &= out[b];
            any = true;
          }
          for (int c : s.block_tail_callees[b]) {
            exitv &= out[b] | tail_w(c);
            any = true;
          }
        }
        // Without a reachable exit the intersection would still be kAll, a claim that rests on no
        // path at all, so the answer falls back to 0.
        result = any ? exitv : 0;
      }
      // Callers are queued again only when W[f] gains bits, since their own results depend on it.
      if (result & ~W[f]) {
        W[f] |= result;
        wl.push_all(p_.callers[f]);
      }
    }
    return W;
  }

  // Backward sweep of f from the start values out0; the answer at the entry.
  Set sweep(int f, const std::vector<Set>& out0, const std::vector<Set>& W) {
    CompiledFn& s = p_.fns[f];
    std::vector<Set>& in = V::in(s);
    const auto& use = V::use(s);
    const auto& pass = V::pass(s);
    if (s.block_count == 0) return V::kAll;
    if (s.block_count == 1) {
      // One block needs no iteration: even an edge back to itself could bring in only bits that
      // are already in this value. It is still stored in in[0], where needs() looks up call
      // continuations.
      Set v = use[0] | (out0[0] & pass[0]);
      in[0] = v;
      return s.entry_block == 0 ? v : V::kAll;
    }
    // The sweep continues from the values in already holds. Within one pass the start values only
    // grow, so a repeated visit of f resumes from its last result and reaches the same answer.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t b = s.block_count; b-- > 0;) {
        int c = s.block_call[b];
        // What is live after a known call is live before it only if the callee does not always
        // write it. With W[c] = 0b0011 the mask is 0xFC, so a successor needing 0b0111 passes on
        // 0b0100. The callee's own reads come in through out0, which is not masked.
        Set gx = c >= 0 && !p_.return_unsafe[c] ? V::complement(W[c]) : Set(~Set(0));
        Set out = out0[b];
        for (int t : s.succs[b]) out |= gx & in[t];
        Set next = use[b] | (out & pass[b]);
        if (next != in[b]) {
          in[b] = next;
          changed = true;
        }
      }
    }
    return s.entry_block < 0 ? V::kAll : in[s.entry_block];
  }

  // Must run before each backward pass. Bits left over from an earlier pass could otherwise keep
  // each other alive around a loop in sweep().
  void reset_scratch() {
    for (auto& s : p_.fns) std::fill(V::in(s).begin(), V::in(s).end(), Set(0));
  }

  // Lists the functions with an indirect call or indirect tail branch. Their start values use the
  // sets gathered from indirectly enterable functions, so they are visited again when those sets
  // grow.
  static std::vector<int> indirect_users(const IpProgram& p) {
    std::vector<int> l;
    for (int i = 0; i < int(p.fns.size()); ++i)
      if (!V::ind_calls(p.fns[i]).empty() || !V::ind_tails(p.fns[i]).empty()) l.push_back(i);
    return l;
  }

  // Backward pass: read before written; R_ind gathers indirectly enterable ones.
  std::vector<Set> reads(const std::vector<Set>& W, Set& r_ind) {
    // Return blocks get no extra start value in this pass, so R[f] leaves out what callers want
    // after the return; needs() adds that.
    reset_scratch();
    std::vector<Set> R(n_, 0);
    std::vector<int> l1 = indirect_users(p_);
    Worklist wl(n_);
    for (int f; wl.pop(f);) {
      const CompiledFn& s = p_.fns[f];
      std::vector<Set>& out0 = out_;
      out0.assign(V::out(s).begin(), V::out(s).end());
      if (r_ind) {
        for (int b : V::ind_calls(s)) out0[b] |= r_ind;
        for (int b : V::ind_tails(s)) out0[b] |= r_ind;
      }
      for (const auto* recs : {&V::calls(s), &V::open_calls(s), &V::tails(s)})
        for (const auto& rec : *recs)
          for (int c : rec.callees) out0[rec.block] |= R[c];
      // sweep() takes its start values by reference to out_, so that scratch vector must stay
      // untouched until it returns.
      Set cand = sweep(f, out0, W);
      if (cand & ~R[f]) {
        R[f] |= cand;
        wl.push_all(p_.callers[f]);
        // Any indirect site might reach this function, so its reads join the shared set, and the
        // functions that contain such sites are queued again.
        if (fns_[f].indirect_entry && (cand & ~r_ind)) {
          r_ind |= cand;
          wl.push_all(l1);
        }
      }
    }
    return R;
  }

  // Backward pass in the callers' context; pushes exit contexts down to callees.
  std::vector<Set> needs(const std::vector<Set>& W, const std::vector<Set>& R, Set r_ind,
                         std::vector<Set>& E, Set& x, Set& n_ind, const std::vector<int>& deps,
                         bool conservative) {
    reset_scratch();
    std::vector<Set> N(n_, 0);
    std::vector<int> l1 = indirect_users(p_);
    Worklist wl(n_);
    for (int f; wl.pop(f);) {
      const CompiledFn& s = p_.fns[f];
      int g = p_.group_root[f];
      bool enterable = p_.group_indirect[g];
      // What is live when f returns: the context of its whole group, plus the unknown-callee
      // context x if the group can be entered indirectly.
      Set aq = conservative ? V::kAll : Set(E[g] | (enterable ? x : 0));
      // ap is what an indirectly reached target may need. An indirect tail branch uses aj, which
      // adds aq, because its target returns to f's caller.
      Set ap = r_ind | n_ind, aj = aq | ap;
      std::vector<Set>& out0 = out_;
      out0.assign(V::out(s).begin(), V::out(s).end());
      for (int b : V::returns(s)) out0[b] |= aq;
      for (int b : V::ind_calls(s)) out0[b] |= ap;
      for (int b : V::ind_tails(s)) out0[b] |= aj;
      // For an ordinary callee R is enough, since needs after the call arrive over the successor
      // edge in sweep(). A return-unsafe callee contributes its full N instead.
      for (const auto& rec : V::calls(s))
        for (int c : rec.callees) out0[rec.block] |= p_.return_unsafe[c] ? N[c] : R[c];
      for (const auto& rec : V::open_calls(s))
        for (int c : rec.callees) out0[rec.block] |= N[c];
      // A tail callee returns to f's caller, so aq counts as well, less what the callee always
      // writes. With R = 0b0100, W = 0b0011 and aq = 0b1111 the result is 0b0100 | 0b1100 =
      // 0b1100.
      for (const auto& rec : V::tails(s))
        for (int c : rec.callees)
          out0[rec.block] |= p_.return_unsafe[c] ? N[c] : Set(R[c] | (aq & V::complement(W[c])));
      Set cand = sweep(f, out0, W);
      if (cand & ~N[f]) {
        N[f] |= cand;
        wl.push_all(p_.callers[f]);
        if (fns_[f].indirect_entry && p_.return_unsafe[f] && (cand & ~n_ind)) {
          n_ind |= cand;
          wl.push_all(l1);
        }
      }
      // Must follow the sweep: the live-in sets of the continuation blocks are what the callees
      // will see as their exit context.
      const auto& in = V::in(p_.fns[f]);
      Set ao = 0;
      for (const CallRec& rec : p_.call_recs[f]) {
        int k = rec.continuation;
        // A call without a valid continuation block has nothing to look up, so everything counts
        // as live after it.
        Set ac = k < 0 || std::size_t(k) >= s.block_count ? V::kAll : in[k];
        if (rec.known) {
          add_to_group(E, rec.callee, ac, wl);
        } else {
          // With an unknown callee the context goes to x, from where every indirectly enterable
          // group picks it up. Only bits new to x are kept, so grow is nonzero just when x must
          // change.
          ao |= ac & V::complement(x);
        }
      }
      for (int t : p_.tail_callees[f]) add_to_group(E, t, aq, wl);
      // If f escapes, its own exit context also joins x, since the code it leaves for may return
      // to f's caller.
      Set grow = ao | (p_.escapes[f] ? Set(aq & V::complement(x)) : Set(0));
      if (grow) {
        x |= grow;
        wl.push_all(deps);
      }
    }
    return N;
  }

 private:
  // Contexts are stored under the group root, so a new bit affects aq for the whole group and its
  // members are queued again.
  void add_to_group(std::vector<Set>& E, int fn, Set v, Worklist& wl) {
    int g = p_.group_root[fn];
    if (v & ~E[g]) {
      E[g] |= v;
      wl.push_all(p_.group_members[g]);
    }
  }

  IpProgram& p_;
  const std::vector<IrFunction>& fns_;
  int n_;
  // Per-function scratch of the passes, kept across the worklist's visits.
  std::vector<Set> state_, out_;
  // Marks the blocks written() has reached from the entry of the function being visited.
  std::vector<std::uint8_t> seen_;
};

// f may be entered by code outside the analysed functions: it is indirectly
// enterable, or no analysed function but f itself calls or branches to it.
bool entered_from_outside(const IpProgram& p, const std::vector<IrFunction>& fns, int f) {
  const auto& callers = p.callers[f];
  return fns[f].indirect_entry || callers.empty() || (callers.size() == 1 && callers[0] == f);
}

}  // namespace

InterproceduralFlags compute_interprocedural_flags_with_ext(const std::vector<IrFunction>& fns,
                                                            const ir::AddressSet& extra_entries,
                                                            const abi::ExternalAccessMap& ext,
                                                            bool conservative, std::size_t threads,
                                                            IpProgram* keep) {
  const int n = static_cast<int>(fns.size());
  IpProgram p = build_ip_program(fns, ext, conservative, threads);

  // The flag passes and the register passes share only what they read: each
  // writes its own sweep scratch, so the two may run side by side.
  std::vector<std::uint8_t> W, R, E(n, 0), N;
  // In conservative mode these sets start full, so the passes can add nothing to them.
  std::uint8_t r_ind = conservative ? 15 : 0, n_ind = r_ind, x = r_ind;
  auto flag_passes = [&] {
    Passes<FlagView> flags(p, fns);
    // With W all zero no call masks anything, so what is live after a call stays live before it.
    W = conservative ? std::vector<std::uint8_t>(n, 0) : flags.written();
    R = flags.reads(W, r_ind);
    // Code the analysis does not see (interpreted code, the runtime, indirect
    // callers) may read the flags after any function it can enter returns:
    // only a function reached solely from analysed call sites may drop them.
    for (int f = 0; f < n; ++f)
      if (extra_entries.count(fns[f].entry) || p.return_unsafe[f] || entered_from_outside(p, fns, f))
        E[p.group_root[f]] = 15;
    std::vector<int> deps = select_flag_exit_dependents(p, 0, n, conservative);
    // E must be seeded before this call, because needs() only adds to the contexts it is given and
    // spreads them to callees.
    N = flags.needs(W, R, r_ind, E, x, n_ind, deps, conservative);
  };

  std::vector<RegSet> ER(n, 0);
  RegSet y = 0;
  auto reg_passes = [&] {
    Passes<RegView> regs(p, fns);
    std::vector<RegSet> WR = regs.written();
    RegSet rr_ind = 0;
    std::vector<RegSet> RR = regs.reads(WR, rr_ind);
    bool l2_nonempty = !Passes<RegView>::indirect_users(p).empty();
    for (int f = 0; f < n; ++f)
      if (extra_entries.count(fns[f].entry)) ER[p.group_root[f]] = kAllRegs;
    for (int f = 0; f < n; ++f) {
      int g = p.group_root[f];
      // A function without callers normally gets everything live at its exit. The exception is an
      // indirectly enterable group in a program with an indirect site, whose needs arrive through
      // y. If that site's continuation reads only lr, the function ends with 0x4000 | 0x2000 =
      // 0x6000 in ret_gpr.
      if (p.return_unsafe[f] || (p.callers[f].empty() && !(l2_nonempty && p.group_indirect[g])))
        ER[g] = kAllRegs;
    }
    RegSet nr_ind = 0;
    std::vector<int> l3 = select_reg_exit_dependents(p, 0, n);
    regs.needs(WR, RR, rr_ind, ER, y, nr_ind, l3, false);
  };
  // Conservative mode skips the register passes, because the loop below then answers kAllRegs
  // without looking at ER or y.
  if (conservative) flag_passes();
  else platform::run_pair(threads > 1, flag_passes, reg_passes);
  InterproceduralFlags out;
  out.conservative = conservative;
  out.needs_flags.reserve(n);
  out.exit_flags.reserve(n);
  out.reads_flags.reserve(n + ext.size());
  out.ret_gpr.reserve(n);
  out.ret_vfp.reserve(n);
  out.clobbered_flags.reserve(n);
  for (int f = 0; f < n; ++f) {
    std::uint32_t entry = fns[f].entry;
    int g = p.group_root[f];
    bool enterable = p.group_indirect[g];
    out.needs_flags[entry] = N[f];
    // Same rule as aq in needs(), applied to the final E and x.
    out.exit_flags[entry] = conservative ? 15 : std::uint8_t(E[g] | (enterable ? x : 0));
    out.reads_flags[entry] = R[f];
    RegSet live = conservative ? kAllRegs : (ER[g] | (enterable ? y : 0));
    // 0x2000 is bit 13, sp, which is reported live at return even when no caller reads it.
    out.ret_gpr[entry] = static_cast<std::uint16_t>((live & 0x7FFF) | 0x2000);
    // Shifting by 16 moves s0 from bit 16 to bit 0 and drops the core registers.
    out.ret_vfp[entry] = static_cast<std::uint32_t>(live >> 16);
    // A missing key means nothing is known to be overwritten, so conservative mode and
    // return-unsafe functions add no entry.
    if (!conservative && !p.return_unsafe[f]) out.clobbered_flags[entry] = W[f];
  }
  // try_emplace leaves an existing key alone, so an external routine that is also an analysed
  // function keeps its computed R.
  for (const auto& [address, access] : ext)
    out.reads_flags.try_emplace(address, access.in_flags ? 15 : 0);
  out.ind_call_flags = out.ind_tail_flags = conservative ? 15 : std::uint8_t(r_ind | n_ind);
  // Comes last because the loop above still reads p, which is empty or unspecified after the move.
  if (keep) *keep = std::move(p);
  return out;
}

}  // namespace arm32_to_a64::liveness

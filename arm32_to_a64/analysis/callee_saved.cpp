// Callee-saved preservation: a forward value lattice (SavedRegState) per
// function classifies its exits into strict and loose masks; the unwritten
// registers add what no path touches; sweeps over all functions then take
// the callees and the indirect-call assumption (A, B) into account until
// nothing changes. Masks only shrink, so every sweep loop terminates.
#include <algorithm>
#include <optional>

#include "arm32_to_a64/analysis/frame_lattice.hpp"
#include "arm32_to_a64/analysis/program_records.hpp"
#include "arm32_to_a64/ir/block_paths.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::program_info {

using namespace insn_bits;

namespace {

// Marks a block no path has reached yet. Bit 0 is clear, so tests of sp_known & 1 read it as
// unknown, while the value still differs from the 0 of a reached block whose sp was lost.
constexpr std::uint32_t kNotReached = 2;

// Maps a lattice slot to its mask bit: slot 0 is r4 and gives gpr 0x0010, slot kCoreSlots is s16
// and gives vfp bit 16.
RegPair slot_bit(int i) {
  if (i < kCoreSlots) return {std::uint16_t(1u << (i + 4)), 0};
  return {0, 1u << (i - kCoreSlots + 16)};
}

RegPair without(RegPair m, RegPair x) { return {std::uint16_t(m.gpr & ~x.gpr), m.vfp & ~x.vfp}; }

// Collects all exits of one function. Both masks start full and each exit only clears bits, so a
// surviving bit holds at every exit. Strict means the entry value is back without help from a
// callee; loose means it is back if the callees on the way preserve it.
struct ExitMasks {
  RegPair strict{0x0FF0, 0xFFFF0000}, loose{0x0FF0, 0xFFFF0000};
  bool stack_ok = true, classified = false;

  void classify_slot(const SavedRegSlot& s, int i) {
    RegPair b = slot_bit(i);
    // reg_state is 0 for an untouched value, 1 for one that went through calls trusted to preserve
    // it and 2 for a lost one. kind is 0 for no stack copy, 1 for a copy on the stack and 2 for a
    // lost value. State 1 therefore costs the strict bit but keeps the loose one.
    if ((s.kind == 0 && (s.reg_state & 1)) || (s.kind == 1 && s.reg_state != 0) || s.kind == 2)
      strict = without(strict, b);
    if ((s.kind == 1 && s.reg_state == 2) || s.kind == 2) loose = without(loose, b);
  }
  void classify(const SavedRegState& st) {
    classified = true;
    for (int i = 0; i < kSavedSlots; ++i) classify_slot(st.slots[i], i);
    // One exit with sp unknown or away from its entry value is enough to withdraw the claim that
    // sp is preserved.
    if (!(st.sp_known & 1) || st.sp_offset != 0) stack_ok = false;
  }
  // A return that reloads pc (and the listed registers) from the stack.
  void classify_pop(const SavedRegState& st, std::uint32_t w, bool ldm) {
    classified = true;
    bool sp_known = st.sp_known & 1;
    std::int64_t sp = st.sp_offset;
    // The pop must end at the entry sp: with sp at -12, a pop of r4, r5 and pc loads three words
    // and gives -12 + 12 = 0.
    std::int64_t after = sp + (ldm ? 4 * popcount16(w) : std::int64_t(w & 0xFFF));
    if (!sp_known || after != 0) stack_ok = false;
    std::uint32_t list = ldm ? (w & 0xFFFF) : 0;
    // Registers load in ascending order from ascending addresses. In the example with sp at -12,
    // r4 comes from -12, r5 from -8 and pc from -4.
    std::int64_t place = sp;
    std::array<std::optional<std::int64_t>, 16> from{};
    for (int r = 0; r < 16; ++r)
      if ((list >> r) & 1) {
        from[r] = place;
        place += 4;
      }
    for (int i = 0; i < kSavedSlots; ++i) {
      const SavedRegSlot& s = st.slots[i];
      int r = i + 4;
      // The slot test comes first because r runs past the 16 entries of `from` for VFP slots.
      // Registers the pop does not load are judged as at a plain return.
      if (i >= kCoreSlots || !from[r]) {
        classify_slot(s, i);
        continue;
      }
      RegPair b = slot_bit(i);
      // A load from the register's own slot brings back the saved copy, so the copy's state
      // decides and the register's current state no longer matters. A load from elsewhere brings
      // an unknown value and clears both masks.
      if (sp_known && s.kind == 1 && s.slot_offset == *from[r]) {
        if (s.copy_state != 0) strict = without(strict, b);
      } else {
        strict = without(strict, b);
        loose = without(loose, b);
      }
    }
  }
};

// Applies the declared outputs of an external function. A written register that has a stack copy
// stays kind 1, so a later reload can still recover it; without a copy it is lost.
SavedRegState apply_contract(SavedRegState st, const abi::ExternalAccess& ea) {
  if (ea.out_gpr_mask & (1u << 13)) st = forget_stack_slots(st);
  for (int i = 0; i < kSavedSlots; ++i) {
    bool hit = i < kCoreSlots ? (ea.out_gpr_mask >> (i + 4)) & 1 : ea.touches_vfp;
    if (!hit) continue;
    if (st.slots[i].kind != 1) st.slots[i].kind = 2;
    st.slots[i].reg_state = 2;
  }
  return st;
}

// Solves one function. The state vector holds the joined state at the start of each block, and
// paths_of derives the states at the block's end from it, both while solving and when the exits
// are judged.
struct LatticeRun {
  const ProgramContext& ctx;
  const std::vector<FnRecord>& recs;
  int fi;
  const IrFunction& f;
  std::unordered_map<std::uint32_t, int> index;
  std::vector<SavedRegState> state;

  // In this mode, a fast entry without status_return is treated as not coming back to its caller:
  // paths_of gives an unconditional call to it no valid fall path, and a tail branch to it counts
  // as no exit.
  bool passed_over(int c) const {
    return ctx.mode && ctx.fast_entries.count(ctx.functions[c].entry) && !recs[c].status_return;
  }

  struct Paths {
    SavedRegState taken, fall;
    bool fall_valid = true;
  };

  Paths paths_of(int b) const {
    const IrBlock& blk = f.blocks[b];
    BlockShape shape = block_shape(blk, true);
    BlockPaths<SavedRegState> p = run_block_paths(blk, shape, state[b], saved_reg_transfer);
    Paths out{p.taken, p.fall, true};
    if (blk.insns.empty()) return out;
    std::uint32_t w = blk.insns.back().word;
    if (shape.group3) {
      // The supervisor call returns to the next instruction: carry its effect.
      out.fall = saved_reg_transfer(p.fall, w);
      return out;
    }
    if (!shape.group2) return out;
    // The state ahead of the call, which is also the result when a conditional call is not taken.
    SavedRegState before = p.fall;
    std::optional<SavedRegState> after;
    bool indirect = false;
    const ir::IrEdge* call = nullptr;
    for (const auto& e : blk.edges) {
      if (e.kind == EdgeKind::indirect_call) indirect = true;
      if (e.kind == EdgeKind::direct_call) call = &e;
    }
    if (indirect) {
      // Assumes the unknown target preserves everything but records it as state 1. The
      // indirect_calls flag makes evaluate weigh that assumption later.
      after = mark_callee_preserved(before);
    } else if (!call || !call->target) {
      after = clobber_for_unknown_call(before);
    } else {
      int c = ctx.compiled_at(*call->target);
      if (c < 0) {
        auto it = ctx.external_access.find(*call->target);
        after = it == ctx.external_access.end() ? clobber_for_unknown_call(before)
                                                : apply_contract(before, it->second);
      } else if (!passed_over(c)) {
        // The direct callee is trusted here in the same way; examine lists it in calls so that its
        // real mask is applied in the sweeps.
        after = mark_callee_preserved(before);
      }
    }
    bool conditional = cond(w) < 14;
    if (!after) {
      out.fall = before;
      out.fall_valid = conditional;
    } else {
      // A conditional call may be skipped, so the state after it has to cover both outcomes.
      out.fall = conditional ? saved_reg_join(*after, before) : *after;
    }
    return out;
  }

  // Gives the index of the block an edge leads to, or -1 when it has no target or the target is
  // not a block start of this function.
  int internal(const ir::IrEdge& e) const {
    if (!e.target) return -1;
    auto it = index.find(*e.target);
    return it == index.end() ? -1 : it->second;
  }

  void run(FnRecord& r) {
    // Empty masks claim nothing. They are the result of every early return below, since the
    // collected values are stored only at the very end.
    r.strict = r.loose = {};
    r.lattice_tail.clear();
    r.lattice_call.clear();
    r.indirect_exit = r.indirect_calls = false;
    if (f.blocks.empty() || ctx.extra_entries.count(f.entry)) return;
    for (std::size_t b = 0; b < f.blocks.size(); ++b) index[f.blocks[b].start] = int(b);
    auto entry = index.find(f.entry);
    if (entry == index.end()) return;
    const std::size_t nb = f.blocks.size();
    SavedRegState unreached;
    // Unreached blocks must not take part in joins, or their default contents would count as a
    // path of their own.
    unreached.sp_known = kNotReached;
    state.assign(nb, unreached);
    state[entry->second] = SavedRegState{};
    std::vector<int> stack{entry->second};
    std::vector<std::uint8_t> queued(nb, 0);
    queued[entry->second] = 1;
    while (!stack.empty()) {
      int b = stack.back();
      stack.pop_back();
      // Cleared before the edges are followed, so a block that loops to itself with a changed
      // state is queued again.
      queued[b] = 0;
      Paths p = paths_of(b);
      for (const auto& e : f.blocks[b].edges) {
        int t = internal(e);
        if (t < 0) continue;
        const SavedRegState* in = nullptr;
        if (e.kind == EdgeKind::branch || e.kind == EdgeKind::switch_case) in = &p.taken;
        else if ((e.kind == EdgeKind::fallthrough || e.kind == EdgeKind::resume) && p.fall_valid) in = &p.fall;
        if (!in) continue;
        // The first arrival is copied and later ones are joined, so the result covers every path
        // found so far.
        SavedRegState next = state[t].sp_known == kNotReached ? *in : saved_reg_join(state[t], *in);
        if (state[t].sp_known == kNotReached || !saved_reg_equal(state[t], next)) {
          state[t] = next;
          if (!queued[t]) {
            queued[t] = 1;
            stack.push_back(t);
          }
        }
      }
    }
    // Exits are judged only after the states have settled: the masks cannot regain a bit, and an
    // early state could still be too hopeful or too narrow.
    ExitMasks m;
    std::vector<int> tails, calls;
    bool indirect_exit = false, indirect_calls = false;
    for (std::size_t b = 0; b < nb; ++b) {
      if (state[b].sp_known == kNotReached) continue;
      if (!examine(int(b), m, tails, calls, indirect_exit, indirect_calls)) return;
    }
    // No reached path hands control back to a caller, so no caller can see a changed register and
    // full preservation holds trivially.
    if (!m.classified) {
      r.strict = r.loose = kCalleeSaved;
      return;
    }
    std::uint16_t sp = m.stack_ok ? 0x2000 : 0;
    r.strict = {std::uint16_t(m.strict.gpr | sp), m.strict.vfp};
    r.loose = {std::uint16_t(m.loose.gpr | sp), m.loose.vfp};
    r.lattice_tail = tails;
    r.lattice_call = calls;
    r.indirect_exit = indirect_exit;
    r.indirect_calls = indirect_calls;
  }

  // One reached block's ways out; false ends the analysis of the function.
  bool examine(int b, ExitMasks& m, std::vector<int>& tails, std::vector<int>& calls,
               bool& indirect_exit, bool& indirect_calls) {
    const IrBlock& blk = f.blocks[b];
    Paths p = paths_of(b);
    std::optional<std::uint32_t> last;
    if (!blk.insns.empty()) last = blk.insns.back().word;
    bool last_ok = last && cond(*last) <= 14;
    BlockShape shape = block_shape(blk, true);
    bool has_resume = false;
    for (const auto& e : blk.edges) has_resume |= e.kind == EdgeKind::resume;
    // Control can come back from this call or supervisor call and known code follows it, yet no
    // resume edge leads there. That path was not followed, so no claim is made for the function.
    if ((shape.group2 || shape.group3) && p.fall_valid && !has_resume &&
        (index.count(blk.end) || ctx.compiled_at(blk.end) >= 0))
      return false;
    for (const auto& e : blk.edges) {
      // Only fallthrough and resume edges depend on the call coming back. The other kinds leave
      // from the taken state and always count.
      bool continued = e.kind != EdgeKind::fallthrough && e.kind != EdgeKind::resume ? true : p.fall_valid;
      const SavedRegState& s =
          (e.kind == EdgeKind::fallthrough || e.kind == EdgeKind::resume) ? p.fall : p.taken;
      switch (e.kind) {
        case EdgeKind::return_: case EdgeKind::indirect_branch: {
          if (!last_ok) return false;
          std::uint32_t w = *last;
          bool ret = e.kind == EdgeKind::return_;
          // BX lr and MOV pc, lr under any condition. They move neither sp nor a saved register,
          // so the state is judged as it stands.
          if (ret && ((w & 0x0FFFFFFF) == 0x012FFF1E || (w & 0x0FFFFFFF) == 0x01A0F00E)) {
            // Whether lr still holds the return address is not checked here; this lattice follows
            // only sp and the callee-saved registers.
            m.classify(s);
          } else if ((w & 0x0FFFF000) == 0x059DF000) {
            m.classify(s);
          } else if (ret && (w & 0x0FFF8000) == 0x08BD8000 && !bit(w, 13)) {
            m.classify_pop(s, w, true);
          } else if ((w & 0x0FFFF000) == 0x049DF000 && (w & 0xFFF) >= 4) {
            // LDR pc, [sp], #imm reloads no other register, so only the step of sp matters. A step
            // below 4 is not accepted as a pop.
            m.classify_pop(s, w, false);
          } else if (!ret && ((w & 0x0FFFFFF0) == 0x012FFF10 ||
                              ((w & 0x0DF0F000) == 0x01A0F000 && !(!bit(w, 25) && bit(w, 4) && bit(w, 7))) ||
                              ((w & 0x0D70F000) == 0x0510F000 && field(w, 16) != 13))) {
            m.classify(s);
            // The unknown target runs before the caller gets control back, so evaluate also limits
            // the masks by the indirect assumption.
            indirect_exit = true;
          } else {
            return false;
          }
          break;
        }
        case EdgeKind::branch: case EdgeKind::fallthrough: {
          if (!continued || internal(e) >= 0) break;
          if (!e.target) return false;
          int c = ctx.compiled_at(*e.target);
          if (c < 0) return false;
          if (passed_over(c)) break;
          m.classify(s);
          // A branch to another function is an exit whose registers still pass through that
          // function, so the sweeps intersect with its mask.
          add_unique(tails, c);
          break;
        }
        case EdgeKind::switch_case: case EdgeKind::resume:
          if (!continued || internal(e) >= 0) break;
          return false;
        case EdgeKind::direct_call:
          if (e.target) {
            int c = ctx.compiled_at(*e.target);
            if (c >= 0 && !passed_over(c)) add_unique(calls, c);
          }
          break;
        case EdgeKind::indirect_call: indirect_calls = true; break;
        case EdgeKind::call: case EdgeKind::unknown: return false;
        case EdgeKind::svc: break;
      }
    }
    return true;
  }
};

// Decides whether the absence of writes proves anything: with an unknown way out, or an opaque
// body outside this mode, the list of written registers may not tell the whole story.
bool may_count_unwritten(const ProgramContext& ctx, const IrFunction& f, const FnRecord& r) {
  if (f.blocks.empty()) return false;
  return ctx.mode ? !r.unknown_exit : !r.opaque;
}

RegPair unwritten(const FnRecord& r) {
  return without(without(kCalleeSaved, r.own_written), r.external_written);
}

}  // namespace

// Runs the lattice once per function, then iterates masks from an optimistic start down to a fixed
// point. It needs the records' callees, written sets and status marks filled in beforehand, and
// stores the result in each record's preserved field.
Preservation compute_preservation(const ProgramContext& ctx, std::vector<FnRecord>& recs, std::size_t threads) {
  const int n = int(recs.size());
  // A run writes only its own record and reads the others' status marks.
  platform::parallel_for(std::size_t(n), threads, kFunctionsPerRun, [&](std::size_t f) {
    LatticeRun run{ctx, recs, int(f), ctx.functions[f], {}, {}};
    run.run(recs[f]);
  });
  std::vector<std::uint8_t> counts(n);
  std::vector<RegPair> unwritten_set(n);
  for (int f = 0; f < n; ++f) {
    counts[f] = may_count_unwritten(ctx, ctx.functions[f], recs[f]);
    unwritten_set[f] = unwritten(recs[f]);
  }
  // Has to agree with LatticeRun::passed_over, so that the lattice and the sweeps ignore the same
  // callees.
  auto skip_callee = [&](int c) {
    return ctx.mode && ctx.fast_entries.count(ctx.functions[c].entry) && !recs[c].status_return;
  };
  // Recomputes one mask as the union of three independent proofs: R from strict exits, L from
  // loose exits whose callees all preserve the register, and U from registers nobody on the call
  // tree writes. Taking the masks as a parameter lets the trial run below work on a copy.
  auto evaluate = [&](int f, RegPair ab, const std::vector<RegPair>& pres) {
    const FnRecord& r = recs[f];
    RegPair R = r.strict;
    // After an indirect exit the target's behaviour counts too: it is bounded by ab in this mode,
    // and nothing is claimed outside it.
    if (r.indirect_exit) R = ctx.mode ? (ab & r.strict) : RegPair{};
    for (int t : r.lattice_tail) R = R & pres[t];
    RegPair L;
    if (!r.indirect_exit && !r.indirect_calls) L = r.loose;
    else if (ctx.mode) L = ab & r.loose;
    if (!L.empty()) {
      // Loose bits rest on every callee, so both tail targets and ordinary calls must preserve
      // them; strict bits above depend on the tail targets alone.
      for (const auto* list : {&r.lattice_tail, &r.lattice_call})
        for (int t : *list) {
          if (L.empty()) break;
          L = L & pres[t];
        }
      R = R | L;
    }
    RegPair U;
    if (counts[f]) {
      U = unwritten_set[f];
      if (r.has_indirect_edge) U = U & ab;
      for (int c : r.callees) {
        if (U.empty()) break;
        if (skip_callee(c)) continue;
        U = U & pres[c];
      }
    }
    return R | U;
  };
  // Starting masks are upper bounds taken before any callee is considered. Functions without
  // blocks and extra entries stay empty.
  std::vector<RegPair> pres(n);
  for (int f = 0; f < n; ++f) {
    const IrFunction& fn = ctx.functions[f];
    if (fn.blocks.empty() || ctx.extra_entries.count(fn.entry)) continue;
    const FnRecord& r = recs[f];
    RegPair v = counts[f] ? unwritten_set[f] : RegPair{};
    if (ctx.mode) v = v | r.strict | r.loose;
    else if (r.indirect_exit) {}
    else if (r.indirect_calls) v = v | r.strict;
    else v = v | r.strict | r.loose;
    pres[f] = v;
  }
  auto sweep_until_stable = [&](std::vector<RegPair>& masks, RegPair ab) {
    for (bool changed = true; changed;) {
      changed = false;
      for (int f = 0; f < n; ++f) {
        // An empty mask cannot shrink. The skip also keeps extra entries at zero, for which
        // evaluate could still return their unwritten registers.
        if (masks[f].empty()) continue;
        RegPair v = evaluate(f, ab, masks);
        if (v != masks[f]) {
          masks[f] = v;
          changed = true;
        }
      }
    }
  };

  // Status-returning fast entries stand for the possible targets of indirect calls. Outside this
  // mode the list is empty, and so is the indirect assumption.
  std::vector<int> candidates;
  if (ctx.mode)
    for (int f = 0; f < n; ++f) {
      std::uint32_t e = ctx.functions[f].entry;
      if (ctx.fast_entries.count(e) && recs[f].status_return) candidates.push_back(f);
    }
  Preservation out;
  if (ctx.mode && !candidates.empty()) {
    std::vector<RegPair> copy = pres;
    // A trial under the best assumption: a candidate that falls short even here would pull the
    // shared mask down for every indirect call.
    sweep_until_stable(copy, kCalleeSaved);
    std::vector<int> exceptions;
    for (int c : candidates)
      if (copy[c] != kCalleeSaved) exceptions.push_back(c);
    // A few such functions are named as exceptions instead of weakening ab. The limit is 8 for 40
    // candidates and 20 for 200, and at least one candidate must remain.
    std::size_t limit = std::max<std::size_t>(8, candidates.size() / 10);
    if (!exceptions.empty() && exceptions.size() <= limit && exceptions.size() < candidates.size()) {
      for (int e : exceptions) out.exceptions.insert(ctx.functions[e].entry);
      std::vector<int> rest;
      for (int c : candidates)
        if (std::find(exceptions.begin(), exceptions.end(), c) == exceptions.end()) rest.push_back(c);
      candidates = rest;
    }
  }
  RegPair ab;
  for (;;) {
    // Recomputed each round from the current masks, so a candidate that lost a register weakens
    // the assumption for the next sweep.
    ab = candidates.empty() ? RegPair{} : kCalleeSaved;
    for (int c : candidates) {
      if (ab.empty()) break;
      ab = ab & pres[c];
    }
    bool changed = false;
    for (int f = 0; f < n; ++f) {
      if (pres[f].empty()) continue;
      RegPair v = evaluate(f, ab, pres);
      if (v != pres[f]) {
        pres[f] = v;
        changed = true;
      }
    }
    // No mask changed under this ab, and ab depends only on those masks, so the returned
    // assumption and the stored masks agree.
    if (!changed) break;
  }
  for (int f = 0; f < n; ++f) recs[f].preserved = pres[f];
  out.indirect = ab;
  return out;
}

}  // namespace arm32_to_a64::program_info

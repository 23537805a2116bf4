// Return-address check over FrameRecord states (a worklist over the
// function's blocks, then one examination of every reached block's exits),
// the two simpler status forms (plain leaf, push pattern), and the
// status-return marks with their dependency withdrawal.
#include <optional>

#include "arm32_to_a64/analysis/frame_lattice.hpp"
#include "arm32_to_a64/analysis/program_records.hpp"
#include "arm32_to_a64/ir/block_paths.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::program_info {

using namespace insn_bits;

namespace {

// States only move downward here: equal 0s stay 0, two 1s must agree on stack offset and slot, and
// anything else, including 0 meeting 1, becomes 2. State 2 matches neither test, so it absorbs
// later joins and the worklist must settle.
FrameRecord join_frames(const FrameRecord& a, const FrameRecord& b) {
  if (a.frame_state == 0 && b.frame_state == 0 && a.sp_offset == b.sp_offset) return a;
  if (a.frame_state == 1 && b.frame_state == 1 && a.sp_offset == b.sp_offset && a.lr_slot == b.lr_slot) {
    FrameRecord r = a;
    // The link register counts as live after the merge only if it was live on both incoming paths;
    // the saved slot stays usable either way.
    r.lr_live = a.lr_live & b.lr_live;
    return r;
  }
  FrameRecord r;
  r.frame_state = 2;
  return r;
}

bool same_frame(const FrameRecord& a, const FrameRecord& b) {
  if (a.frame_state != b.frame_state) return false;
  // Offsets carry no meaning in state 2, so comparing them could report a change where there is
  // none and requeue the block.
  if (a.frame_state == 2) return true;
  if (a.sp_offset != b.sp_offset) return false;
  return a.frame_state == 0 || (a.lr_slot == b.lr_slot && a.lr_live == b.lr_live);
}

// A call overwrites LR. Without a saved copy (state 0), or with the copy below the stack pointer
// where the callee may write, the return address is lost. With sp_offset -8 and lr_slot -4 the
// copy survives and just lr_live is cleared.
FrameRecord after_call(FrameRecord s) {
  if (s.frame_state == 0 || (s.frame_state == 1 && s.lr_slot < s.sp_offset)) {
    s.frame_state = 2;
  } else if (s.frame_state == 1) {
    s.lr_live = 0;
  }
  return s;
}

bool lr_intact(const FrameRecord& s) { return s.frame_state == 0 || (s.frame_state == 1 && s.lr_live); }

std::unordered_map<std::uint32_t, int> block_index(const IrFunction& f) {
  std::unordered_map<std::uint32_t, int> m;
  for (std::size_t b = 0; b < f.blocks.size(); ++b) m[f.blocks[b].start] = int(b);
  return m;
}

// BX LR and MOV PC, LR. The mask drops the condition bits, so a caller that cares about condition
// 15 must test it separately.
bool is_bx_lr_return(std::uint32_t w) {
  return (w & 0x0FFFFFFF) == 0x012FFF1E || (w & 0x0FFFFFFF) == 0x01A0F00E;
}
// Single-register loads whose destination is PC, then load-multiples with PC in the register list.
bool is_pc_load(std::uint32_t w) {
  return (w & 0x0C10F000) == 0x0410F000 || (w & 0x0E108000) == 0x08108000;
}

}  // namespace

// Every early return leaves frame_ok false, so one exit that can't be proved rejects the function.
// rc_tail may then hold a partial list, which matters to no one while frame_ok is false.
void check_return_address(const ProgramContext& ctx, int fi, FnRecord& r) {
  const IrFunction& f = ctx.functions[fi];
  r.frame_ok = false;
  if (f.blocks.empty() || ctx.extra_entries.count(f.entry)) return;
  auto index = block_index(f);
  auto entry = index.find(f.entry);
  if (entry == index.end()) return;
  const std::size_t nb = f.blocks.size();
  // An empty optional means no path has reached the block yet; such blocks are skipped in the exit
  // examination.
  std::vector<std::optional<FrameRecord>> state(nb);
  std::vector<int> stack{entry->second};
  std::vector<std::uint8_t> queued(nb, 0);
  state[entry->second] = FrameRecord{};
  queued[entry->second] = 1;

  auto paths_of = [&](int b) {
    const IrBlock& blk = f.blocks[b];
    BlockShape shape = block_shape(blk, false);
    BlockPaths<FrameRecord> p = run_block_paths(blk, shape, *state[b], frame_record_transfer);
    // The call effect belongs to the fall path alone, because the taken path leaves the block
    // without coming back from the callee.
    if (shape.group2) p.fall = after_call(p.fall);
    return p;
  };
  auto internal = [&](const ir::IrEdge& e) -> int {
    if (!e.target) return -1;
    auto it = index.find(*e.target);
    return it == index.end() ? -1 : it->second;
  };
  while (!stack.empty()) {
    int b = stack.back();
    stack.pop_back();
    queued[b] = 0;
    BlockPaths<FrameRecord> p = paths_of(b);
    for (const auto& e : f.blocks[b].edges) {
      if (e.kind != EdgeKind::branch && e.kind != EdgeKind::fallthrough && e.kind != EdgeKind::resume &&
          e.kind != EdgeKind::switch_case)
        continue;
      int t = internal(e);
      if (t < 0) continue;
      const FrameRecord& in = (e.kind == EdgeKind::fallthrough || e.kind == EdgeKind::resume) ? p.fall : p.taken;
      // The first arrival is copied as is; later ones are joined. The block is queued again only
      // when its stored state changes, and queued keeps it from being on the stack twice.
      FrameRecord next = state[t] ? join_frames(*state[t], in) : in;
      if (!state[t] || !same_frame(*state[t], next)) {
        state[t] = next;
        if (!queued[t]) {
          queued[t] = 1;
          stack.push_back(t);
        }
      }
    }
  }

  bool exit_seen = false;
  for (std::size_t b = 0; b < nb; ++b) {
    if (!state[b]) continue;
    const IrBlock& blk = f.blocks[b];
    BlockPaths<FrameRecord> p = paths_of(int(b));
    std::optional<std::uint32_t> last;
    if (!blk.insns.empty()) last = blk.insns.back().word;
    for (const auto& e : blk.edges) {
      const FrameRecord& s = (e.kind == EdgeKind::fallthrough || e.kind == EdgeKind::resume) ? p.fall : p.taken;
      std::int64_t sp = s.sp_offset, slot = s.lr_slot;
      bool st1 = s.frame_state == 1;
      switch (e.kind) {
        case EdgeKind::branch: case EdgeKind::fallthrough: {
          if (internal(e) >= 0 || !e.target || ctx.extra_entries.count(*e.target)) break;
          int c = ctx.compiled_at(*e.target);
          if (c < 0) break;
          // The tail target will return through LR, so LR must still hold this function's return
          // address. The target is recorded because this result also depends on how that function
          // returns.
          if (!lr_intact(s)) return;
          add_unique(r.rc_tail, c);
          exit_seen = true;
          break;
        }
        case EdgeKind::call: return;
        case EdgeKind::return_: {
          // With condition 15 the same bit patterns encode other instructions, so the tests below
          // would misread them.
          if (!last || cond(*last) == 15) return;
          std::uint32_t w = *last;
          bool ok;
          // The accepted loads must read PC from the saved slot. A pop loads PC last, above the
          // other registers: for pop {r4, r5, pc}, the mask counts 2, so sp_offset -12 gives -12 +
          // 8 = -4, which must equal lr_slot. The single loads read at sp plus the immediate, or
          // at sp itself when post-indexed.
          if (is_bx_lr_return(w)) ok = lr_intact(s);
          else if ((w & 0x0FFFA000) == 0x08BD8000) ok = st1 && sp + 4 * popcount16(w & 0x5FFF) == slot;
          else if ((w & 0x0FFFF000) == 0x059DF000) ok = st1 && slot == sp + (w & 0xFFF);
          else if ((w & 0x0FFFF000) == 0x049DF000) ok = st1 && slot == sp && (w & 0xFFF) >= 4;
          else ok = false;
          if (!ok) return;
          exit_seen = true;
          break;
        }
        case EdgeKind::indirect_branch: {
          if (!last) return;
          std::uint32_t w = *last;
          bool ok;
          // A post-indexed load of PC from the stack is judged as a return. BX or MOV PC through a
          // register passes if LR is intact, since the destination can then return straight to the
          // caller.
          if ((w & 0x0FFFF000) == 0x049DF000 && (w & 0xFFF) >= 4) ok = st1 && slot == sp;
          else if (((w & 0x0FFFFFF0) == 0x012FFF10 || (w & 0x0FFFFFF0) == 0x01A0F000) && cond(w) != 15)
            ok = lr_intact(s);
          else ok = false;
          if (!ok) return;
          exit_seen = true;
          break;
        }
        default: break;
      }
    }
  }
  // A function with no accepted exit, such as an endless loop, stays false.
  r.frame_ok = exit_seen;
}

void mark_status_forms(const ProgramContext& ctx, int fi, FnRecord& r) {
  const IrFunction& f = ctx.functions[fi];
  auto index = block_index(f);
  bool extra = ctx.extra_entries.count(f.entry);
  auto in_f = [&](const ir::IrEdge& e) { return e.target && index.count(*e.target); };

  // Plain leaf.
  bool leaf = !f.blocks.empty() && !extra;
  for (const auto& b : f.blocks) {
    if (!leaf) break;
    if (b.edges.empty()) leaf = false;
    for (const auto& insn : b.insns) {
      std::uint32_t w = insn.word;
      if ((insn_gpr_vfp_rw(w).gpr_write & (1u << 14)) || (cond(w) < 15 && is_pc_load(w))) leaf = false;
    }
    for (const auto& e : b.edges) {
      switch (e.kind) {
        case EdgeKind::return_:
          if (b.insns.empty() || !is_bx_lr_return(b.insns.back().word)) leaf = false;
          break;
        case EdgeKind::direct_call: case EdgeKind::call: case EdgeKind::indirect_call:
        case EdgeKind::indirect_branch: case EdgeKind::unknown:
          leaf = false;
          break;
        case EdgeKind::branch:
          // Branches may leave the function if they reach a compiled one; status_return_functions
          // later makes the leaf depend on its tail_targets. Fallthrough, resume and switch edges
          // must stay inside.
          if (!in_f(e) && !(e.target && ctx.compiled_at(*e.target) >= 0)) leaf = false;
          break;
        case EdgeKind::fallthrough: case EdgeKind::resume: case EdgeKind::switch_case:
          if (!in_f(e)) leaf = false;
          break;
        default: break;
      }
    }
  }
  r.plain_leaf = leaf;

  // Push pattern.
  r.push_pattern = false;
  if (extra) return;
  const IrBlock* first = nullptr;
  for (const auto& b : f.blocks)
    if (b.start == f.entry) {
      first = &b;
      break;
    }
  if (!first || first->insns.empty()) return;
  std::uint32_t push = first->insns[0].word;
  // Requires an unconditional push with LR, without SP or PC, and with at least one of r0 to r12.
  if ((push & 0xFFFFE000) != 0xE92D4000 || (push & 0x1FFF) == 0) return;
  int count = popcount16(push & 0x5FFF);
  for (const auto& b : f.blocks) {
    if (b.edges.empty()) return;
    bool has_return = false;
    for (const auto& e : b.edges) {
      // Re-entering the first block would push a second time and unbalance the single pop.
      if (e.target && *e.target == f.entry) return;
      switch (e.kind) {
        case EdgeKind::direct_call: case EdgeKind::call: case EdgeKind::indirect_call:
        case EdgeKind::indirect_branch: case EdgeKind::resume: case EdgeKind::svc: case EdgeKind::unknown:
          return;
        case EdgeKind::branch: case EdgeKind::fallthrough: case EdgeKind::switch_case:
          if (!in_f(e)) return;
          break;
        case EdgeKind::return_: has_return = true; break;
        default: break;
      }
    }
    if (has_return) {
      if (b.insns.empty()) return;
      std::uint32_t w = b.insns.back().word;
      // The pop must take as many words as the push stored, so PC receives the LR word, the
      // highest one. Push {r4, r5, lr} counts 3 and pop {r4, r5, pc} also counts 3.
      if ((w & 0x0FFFA000) != 0x08BD8000 || cond(w) > 14 || popcount16(w & 0xDFFF) != count) return;
    }
    // Between push and pop, SP must not move and memory must not be written, since a store could
    // hit the saved LR. PC writes are refused too.
    for (std::size_t i = 0; i < b.insns.size(); ++i) {
      if (i == 0 && b.start == f.entry) continue;
      if (i + 1 == b.insns.size() && has_return) continue;
      std::uint32_t w = b.insns[i].word;
      if (cond(w) > 14 || is_pc_load(w)) return;
      GprVfpRw rw = insn_gpr_vfp_rw(w);
      if ((rw.gpr_write & (1u << 13)) || rw.unknown) return;
      std::uint32_t space = field(w, 25, 3);
      // Compare and test instructions have no destination, so 15 in that field doesn't mean a
      // write to PC.
      if (field(w, 26, 2) == 0 && field(w, 12) == 15 && !dp_is_test(dp_op(w))) return;
      bool store = !bit(w, 20);
      if ((w & 0x0F0000F0) == 0x01000090) return;  // SWP SWPB
      // LDRD also has the load bit clear; the low bit of this two-bit field separates it from STRH
      // and STRD.
      if (space == 0 && bit(w, 4) && bit(w, 7) && store && field(w, 5, 2) % 2 == 1) return;  // STRH STRD
      // With bits 25 and 4 both set this is the media space, which doesn't store.
      if (field(w, 26, 2) == 1 && store && !(bit(w, 25) && bit(w, 4))) return;               // STR STRB
      if (space == 4 && store) return;                                                       // STM
      // The exempted form is the VMOV between two core registers and a double register, which
      // touches no memory.
      if (space == 6 && store && ((w & 0x0DF00FD0) | 0x00100000) != 0x0C500B10) return;     // coprocessor
    }
  }
  r.push_pattern = true;
}

// Starts from optimistic marks and withdraws them until nothing changes, so functions that
// tail-branch to each other in a cycle keep their marks unless one of them reaches an unmarked
// function.
ir::AddressSet status_return_functions(const ProgramContext& ctx, std::vector<FnRecord>& recs) {
  const int n = int(recs.size());
  std::vector<std::uint8_t> marked(n);
  std::vector<std::vector<int>> dependants(n);
  for (int f = 0; f < n; ++f) {
    FnRecord& r = recs[f];
    marked[f] = r.frame_ok || r.plain_leaf || r.push_pattern;
    const std::vector<int>* on = nullptr;
    // A plain leaf relies on tail_targets even if frame_ok also holds. A push pattern has no exits
    // to other functions and so no dependencies.
    if (r.plain_leaf) on = &r.tail_targets;
    else if (!r.push_pattern) on = &r.rc_tail;
    if (marked[f] && on)
      for (int d : *on) dependants[d].push_back(f);
  }
  std::vector<int> work;
  std::vector<std::uint8_t> taken(n, 0);
  for (int f = 0; f < n; ++f)
    if (!marked[f] && !ctx.fast_entries.count(ctx.functions[f].entry)) {
      work.push_back(f);
      taken[f] = 1;
    }
  while (!work.empty()) {
    int u = work.back();
    work.pop_back();
    for (int d : dependants[u])
      if (marked[d]) {
        marked[d] = 0;
        // Each function enters the worklist at most once, which bounds the loop.
        if (!taken[d]) {
          taken[d] = 1;
          work.push_back(d);
        }
      }
  }
  ir::AddressSet entries;
  for (int f = 0; f < n; ++f) {
    recs[f].status_return = marked[f];
    if (marked[f]) entries.insert(ctx.functions[f].entry);
  }
  return entries;
}

}  // namespace arm32_to_a64::program_info

// Program information in the order its steps depend on each other: per
// function the inline leaf, w0 entries, return-address check and register
// summary; then effects through calls, FPSCR escape, status returns and
// preservation, FPSCR flag liveness, and the assembly of the result.
#include "arm32_to_a64/analysis/program_info.hpp"

#include <algorithm>
#include <optional>

#include "arm32_to_a64/analysis/program_records.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::program_info {

using namespace insn_bits;

namespace {

constexpr std::uint16_t kAllGpr = 0x7FFF, kLr = 1u << 14;
constexpr std::uint32_t kAllVfp = 0xFFFFFFFF;

void make_opaque(FnRecord& r) {
  r.opaque = true;
  r.gpr_in = r.gpr_out = kAllGpr;
  r.vfp_in = r.vfp_out = kAllVfp;
}

// VMSR FPSCR, Rt right after MOV Rt, #imm setting flush-to-zero with
// nearest rounding and no vector length or stride: a mode write that cannot
// change anything a caller relies on.
bool is_benign_fpscr_write(const IrBlock& b, std::size_t i) {
  if (i == 0) return false;
  std::uint32_t w = b.insns[i].word, prev = b.insns[i - 1].word, rt = field(w, 12);
  return (prev & 0xFFFFF000) == 0xE3A00000 + rt * 0x1000 && (dp_imm(prev) & 0x01FFFF00) == 0x01000000;
}

void contract_effect(FnRecord& r, const abi::ExternalAccess& ea, bool call) {
  r.gpr_in |= ea.in_gpr_mask | kLr;
  r.gpr_out |= ea.out_gpr_mask | (call ? kLr : 0);
  r.external_written.gpr |= ea.out_gpr_mask;
  r.may_write_flags |= ea.out_flags;
  if (ea.touches_vfp) {
    r.may_write_fpscr = true;
    r.vfp_in = r.vfp_out = kAllVfp;
    r.external_written.vfp = kAllVfp;
  }
}

void unknown_target(FnRecord& r) {
  make_opaque(r);
  r.may_write_fpscr = true;
  r.unknown_exit = true;
}

void register_summary(const ProgramContext& ctx, int fi, FnRecord& r) {
  const IrFunction& f = ctx.functions[fi];
  if (ctx.extra_entries.count(f.entry)) {
    make_opaque(r);
    r.unknown_exit = true;
    auto it = ctx.external_access.find(f.entry);
    if (it == ctx.external_access.end() || it->second.touches_vfp) r.may_write_fpscr = true;
  }
  ir::AddressSet own;
  for (const auto& b : f.blocks) own.insert(b.start);
  for (const auto& b : f.blocks) {
    for (std::size_t i = 0; i < b.insns.size(); ++i) {
      std::uint32_t w = b.insns[i].word;
      GprVfpRw rw = insn_gpr_vfp_rw(w);
      r.gpr_in |= rw.gpr_read;
      r.vfp_in |= rw.vfp_read;
      r.gpr_out |= rw.gpr_write;
      r.vfp_out |= rw.vfp_write;
      if (liveness::instruction_effects_raw(w).flags_write) r.may_write_flags = true;
      bool svc = field(w, 24) == 0xF;
      if (!svc) {
        r.own_written.gpr |= rw.gpr_write;
        r.own_written.vfp |= rw.vfp_write;
      }
      if (rw.unknown) {
        r.opaque = true;
        if (!svc && (w & 0x0FFFFFF0) != 0x012FFF30) {
          r.may_write_fpscr = true;
          r.unknown_exit = true;
        }
      }
      if ((w & 0x0FFF0FFF) == 0x0EE10A10 && cond(w) <= 14 && !is_benign_fpscr_write(b, i))
        r.may_write_fpscr = true;
    }
    if (b.edges.empty()) {
      make_opaque(r);
      r.may_write_fpscr = true;
      r.unknown_exit = true;
    }
    for (const auto& e : b.edges) {
      switch (e.kind) {
        case EdgeKind::direct_call: {
          if (!e.target) {
            unknown_target(r);
            break;
          }
          int c = ctx.compiled_at(*e.target);
          auto ea = ctx.external_access.find(*e.target);
          if (c >= 0) add_unique(r.callees, c);
          else if (ea != ctx.external_access.end()) contract_effect(r, ea->second, true);
          else unknown_target(r);
          break;
        }
        case EdgeKind::branch: case EdgeKind::fallthrough: case EdgeKind::resume:
        case EdgeKind::switch_case: {
          if (!e.target) {
            unknown_target(r);
            break;
          }
          if (own.count(*e.target)) break;
          int c = ctx.compiled_at(*e.target);
          if (c >= 0) {
            add_unique(r.callees, c);
            if (e.kind == EdgeKind::branch) add_unique(r.tail_targets, c);
            break;
          }
          auto ea = ctx.external_access.find(*e.target);
          if (e.kind == EdgeKind::branch && ea != ctx.external_access.end()) contract_effect(r, ea->second, false);
          else unknown_target(r);
          break;
        }
        case EdgeKind::call: unknown_target(r); break;
        case EdgeKind::indirect_call: case EdgeKind::indirect_branch:
          r.opaque = true;
          r.has_indirect_edge = true;
          break;
        case EdgeKind::svc: r.opaque = true; break;
        case EdgeKind::unknown:
          r.opaque = true;
          r.unknown_exit = true;
          break;
        case EdgeKind::return_: break;
      }
    }
  }
  if (r.opaque) make_opaque(r);
}

bool extra_entries_escape(const ProgramContext& ctx) {
  if (ctx.external_access.empty() && !ctx.extra_entries.empty()) return true;
  for (std::uint32_t a : ctx.extra_entries) {
    auto it = ctx.external_access.find(a);
    if (it == ctx.external_access.end() || it->second.touches_vfp) return true;
  }
  return false;
}

// Code outside the compiled functions may change the flags: an extra entry
// without a contract or with one that says so.
bool extra_entries_write_flags(const ProgramContext& ctx) {
  for (std::uint32_t a : ctx.extra_entries) {
    auto it = ctx.external_access.find(a);
    if (it == ctx.external_access.end() || it->second.out_flags) return true;
  }
  return false;
}

void spread_fpscr_writer(std::vector<FnRecord>& recs, int f) {
  std::vector<int> work{f};
  while (!work.empty()) {
    int g = work.back();
    work.pop_back();
    for (int h : recs[g].callers)
      if (!recs[h].may_write_fpscr) {
        recs[h].may_write_fpscr = true;
        work.push_back(h);
      }
  }
}

bool is_vmrs(std::uint32_t w) { return (w & 0x0FFF0FFF) == 0x0EF10A10 && cond(w) <= 14; }

// The FPSCR condition flags may be live at the function's entry, at a resume
// point, or anywhere when it leaves to unknown code.
bool fpscr_flags_live_in(const IrFunction& f) {
  std::unordered_map<std::uint32_t, int> index;
  for (std::size_t b = 0; b < f.blocks.size(); ++b) index[f.blocks[b].start] = int(b);
  const std::size_t nb = f.blocks.size();
  std::vector<std::uint8_t> own(nb), defined(nb), live(nb), resume_point(nb);
  std::vector<std::vector<int>> succ(nb);
  bool leaves_unknown = false;
  for (std::size_t b = 0; b < nb; ++b) {
    const IrBlock& blk = f.blocks[b];
    bool l = false, def = false;
    std::uint16_t pending = 0;
    for (std::size_t i = blk.insns.size(); i-- > 0;) {
      std::uint32_t w = blk.insns[i].word, c = cond(w);
      if (is_vmrs(w)) {
        bool to_flags = field(w, 12) == 15;
        if (c == 14) {
          l = true;
          if (to_flags) pending = 0;
        } else if (to_flags) {
          l = l || pending;
          pending = 1u << c;
        } else {
          pending |= 1u << c;
        }
      } else if (c <= 14 && ((w & 0x0FBE0E50) == 0x0EB40A40 || (w & 0x0FFF0FFF) == 0x0EE10A10)) {
        if (c == 14) {
          pending = 0;
          l = false;
          def = true;
        } else {
          pending &= ~(1u << c);
        }
      } else if (pending && liveness::instruction_effects_raw(w).flags_write) {
        pending = 0;
        l = true;
      }
    }
    own[b] = l || pending;
    defined[b] = def;
    for (const auto& e : blk.edges) {
      if (e.target)
        if (auto it = index.find(*e.target); it != index.end()) {
          succ[b].push_back(it->second);
          if (e.kind == EdgeKind::resume) resume_point[it->second] = 1;
        }
      if (!e.target && (e.kind == EdgeKind::indirect_branch || e.kind == EdgeKind::unknown))
        leaves_unknown = true;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = nb; b-- > 0;) {
      bool v = own[b];
      if (!v && !defined[b])
        for (int s : succ[b]) v = v || live[s];
      if (v != bool(live[b])) {
        live[b] = v;
        changed = true;
      }
    }
  }
  bool any = false;
  for (std::size_t b = 0; b < nb; ++b) {
    any = any || live[b];
    if (live[b] && (f.blocks[b].start == f.entry || resume_point[b])) return true;
  }
  return leaves_unknown && any;
}

}  // namespace

AsmProgramInfo compute_asm_program_info_ex(const std::vector<IrFunction>& functions,
                                           const ir::AddressSet& extra_entries,
                                           const abi::ExternalAccessMap& external_access,
                                           ir::AddressSet fast_entries, bool fast_abi, std::size_t threads) {
  const int n = int(functions.size());
  ProgramContext ctx{functions, extra_entries, external_access, fast_entries,
                     fast_abi && !fast_entries.empty(), {}};
  ctx.index_of_entry.reserve(n);
  for (int i = 0; i < n; ++i) ctx.index_of_entry[functions[i].entry] = i;

  AsmProgramInfo info;
  std::vector<FnRecord> recs(n);
  // Each function on its own, into its own slots; gathered in index order.
  std::vector<std::optional<InlineLeafInfo>> leaves(n);
  std::vector<std::uint8_t> w0(n, 0);
  platform::parallel_for(std::size_t(n), threads, kFunctionsPerRun, [&](std::size_t i) {
    const int f = int(i);
    const IrFunction& fn = functions[f];
    leaves[f] = classify_inline_leaf(fn, extra_entries);
    const auto& starts = fn.block_starts.empty() ? fn.resume_points : fn.block_starts;
    w0[f] = std::any_of(starts.begin(), starts.end(), [&](std::uint32_t a) { return a != fn.entry; });
    check_return_address(ctx, f, recs[f]);
    register_summary(ctx, f, recs[f]);
    mark_status_forms(ctx, f, recs[f]);
  });
  for (int f = 0; f < n; ++f) {
    if (leaves[f]) info.inline_leaves[functions[f].entry] = std::move(*leaves[f]);
    if (w0[f]) info.w0_entries.insert(functions[f].entry);
  }
  for (int f = 0; f < n; ++f)
    for (int c : recs[f].callees) add_unique(recs[c].callers, f);

  // Effects through calls.
  std::vector<int> stack;
  std::vector<std::uint8_t> queued(n, 1);
  for (int f = 0; f < n; ++f) stack.push_back(f);
  while (!stack.empty()) {
    int g = stack.back();
    stack.pop_back();
    queued[g] = 0;
    const FnRecord& rg = recs[g];
    for (int h : rg.callers) {
      FnRecord& rh = recs[h];
      FnRecord before = rh;
      rh.gpr_in |= rg.gpr_in;
      rh.gpr_out |= rg.gpr_out;
      rh.vfp_in |= rg.vfp_in;
      rh.vfp_out |= rg.vfp_out;
      rh.opaque |= rg.opaque;
      rh.may_write_fpscr |= rg.may_write_fpscr;
      rh.may_write_flags |= rg.may_write_flags;
      if (rh.opaque) make_opaque(rh);
      bool changed = rh.gpr_in != before.gpr_in || rh.gpr_out != before.gpr_out ||
                     rh.vfp_in != before.vfp_in || rh.vfp_out != before.vfp_out ||
                     rh.opaque != before.opaque || rh.may_write_fpscr != before.may_write_fpscr ||
                     rh.may_write_flags != before.may_write_flags;
      if (changed && !queued[h]) {
        queued[h] = 1;
        stack.push_back(h);
      }
    }
  }

  bool escapes_outside = extra_entries_escape(ctx);
  info.fpscr_escapes = escapes_outside;
  for (int f = 0; f < n; ++f)
    if (functions[f].indirect_entry && recs[f].may_write_fpscr) info.fpscr_escapes = true;
  if (info.fpscr_escapes)
    for (int f = 0; f < n; ++f)
      if (recs[f].has_indirect_edge) {
        recs[f].may_write_fpscr = true;
        spread_fpscr_writer(recs, f);
      }

  info.status_return_entries = status_return_functions(ctx, recs);
  Preservation pres = compute_preservation(ctx, recs, threads);
  info.preserve_exceptions = std::move(pres.exceptions);
  info.indirect_preserved_gpr = pres.indirect.gpr;
  info.indirect_preserved_vfp = pres.indirect.vfp;
  info.indirect_preserved_valid = fast_abi && !fast_entries.empty();
  // Indirect calls reach the indirectly enterable functions, or code outside
  // the compiled ones as far as the contracts of the extra entries tell.
  info.indirect_may_touch_vfp = escapes_outside;
  info.indirect_may_write_flags = extra_entries_write_flags(ctx);
  for (int f = 0; f < n; ++f) {
    const FnRecord& r = recs[f];
    if (!functions[f].indirect_entry) continue;
    if (r.opaque || r.vfp_in || r.vfp_out || r.may_write_fpscr) info.indirect_may_touch_vfp = true;
    if (r.opaque || r.may_write_flags) info.indirect_may_write_flags = true;
  }

  info.fpscr_nzcv_live_in = escapes_outside;
  for (int f = 0; f < n && !info.fpscr_nzcv_live_in; ++f) {
    bool has_vmrs = false;
    for (const auto& b : functions[f].blocks)
      for (const auto& insn : b.insns) has_vmrs = has_vmrs || is_vmrs(insn.word);
    if (has_vmrs && fpscr_flags_live_in(functions[f])) info.fpscr_nzcv_live_in = true;
  }

  info.callee_summaries.reserve(n);
  for (int f = 0; f < n; ++f) {
    const FnRecord& r = recs[f];
    info.callee_summaries[functions[f].entry] =
        CalleeSummary{r.vfp_in,    r.vfp_out,          r.preserved.vfp,
                      r.gpr_in,    r.gpr_out,          r.preserved.gpr,
                      r.opaque,    r.may_write_fpscr,  r.opaque || r.may_write_flags};
  }
  info.all_status_return = !fast_entries.empty();
  info.fast_entries = std::move(fast_entries);
  return info;
}

}  // namespace arm32_to_a64::program_info

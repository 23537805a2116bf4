// One line per field group; unordered containers are copied into sorted vectors
// before printing. Block-level cache seeds come from the block scans, so the
// dump shows what the memory emitters will be offered.
#include "arm32_to_a64/emitter/context/dump.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "arm32_to_a64/emitter/context/cache_scan.hpp"

namespace arm32_to_a64::emitter {
namespace {

// The width is a minimum, zero-padded: 0x1f prints as 0x001f at width 4, and a value with more
// digits prints in full rather than being cut. The 32-byte buffer holds "0x", 16 digits and the
// terminator, which covers the widths 4, 8 and 12 used below.
std::string hex(std::uint64_t v, int width = 8) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// Copies the elements before ordering them, so the container's own iteration order, which may
// follow its hash, does not reach the text.
template <class C>
std::vector<std::uint32_t> sorted(const C& set) {
  std::vector<std::uint32_t> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Returns keys only; callers fetch each value with at(). Where the value comes from a different
// map than the keys, that map must hold the same keys.
template <class M>
std::vector<std::uint32_t> sorted_keys(const M& map) {
  std::vector<std::uint32_t> v;
  for (const auto& kv : map) v.push_back(kv.first);
  std::sort(v.begin(), v.end());
  return v;
}

// Prints in the order given and does no sorting of its own, so set contents go through sorted()
// first. Lists passed straight in, such as predecessor lists, show their stored order. An empty
// list gives "-", which keeps every field visible in a golden file.
std::string addrs(const std::vector<std::uint32_t>& v) {
  if (v.empty()) return "-";
  std::string s;
  for (std::uint32_t a : v) s += (s.empty() ? "" : " ") + hex(a);
  return s;
}

// An absent register prints "-" whatever its number field holds; a present one prints prefix and
// number, such as x19.
std::string opt_reg(const planner::OptReg& r, char prefix) {
  return r.present ? std::string(1, prefix) + std::to_string(r.reg) : std::string("-");
}

// Names only the flags that are on, in the order of the list, so the callers' list order is part
// of the output format. A flag that is off leaves no trace, and "-" means that none is on.
std::string bools(std::initializer_list<std::pair<const char*, bool>> flags) {
  std::string s;
  for (auto [name, on] : flags)
    if (on) s += (s.empty() ? "" : " ") + std::string(name);
  return s.empty() ? "-" : s;
}

// Makes label names relative, so they don't shift when labels are allocated earlier in the
// builder: with first = 50, index 57 prints as L7. The subtraction needs first to be no larger
// than the index.
struct LabelNamer {
  std::uint32_t first;
  std::string operator()(LabelId l) const { return "L" + std::to_string(l.index - first); }
};

}  // namespace

// Uses nothing but the plan, so a plan can be dumped before any emitter exists. Absent values
// print as "-" rather than being left out, which keeps the line layout the same for every
// function.
std::string dump_plan(const planner::FunctionResourcePlan& p) {
  std::ostringstream o;
  o << "plan\n";
  o << "  loops: " << addrs(sorted(p.loop_blocks)) << "\n";
  o << "  gpr pins:";
  bool any = false;
  // Stops at r14, since r15 is the program counter. The int() cast matters because an 8-bit
  // register number would otherwise be streamed as a character.
  for (std::size_t r = 0; r < 15; ++r)
    if (p.gpr_pins[r].pinned) {
      o << " r" << r << "=x" << int(p.gpr_pins[r].host);
      any = true;
    }
  o << (any ? "" : " -") << "\n  vfp pins:";
  any = false;
  for (std::size_t s = 0; s < 32; ++s)
    if (p.vfp_pins[s].pinned) {
      o << " s" << s << "=v" << int(p.vfp_pins[s].host);
      any = true;
    }
  o << (any ? "" : " -") << "\n  inline leaves:";
  if (p.inline_leaf_sites.empty()) o << " -";
  // Each pair is printed as call site, then the mapped address, in ascending order of site.
  for (std::uint32_t site : sorted_keys(p.inline_leaf_sites)) o << " " << hex(site) << "->" << hex(p.inline_leaf_sites.at(site));
  o << "\n  stream bases: " << opt_reg(p.stream_base, 'r') << " " << opt_reg(p.stream_base2, 'r') << "\n";
  o << "  page table: x" << int(p.page_table_reg) << (p.page_table_pinned ? " pinned" : " unpinned") << "\n";
  // The register and the need for it are independent facts, so "- (needed)" is a possible line: a
  // spare was wanted but none is present.
  o << "  spare: " << opt_reg(p.spare_reg, 'x') << (p.needs_spare_reg ? " (needed)" : "") << "\n";
  o << "  scratch: " << opt_reg(p.scratch1, 'x') << " " << opt_reg(p.scratch2, 'x') << "\n";
  // Four digits cover a 16-bit mask of core registers, and eight cover the 32 single-precision
  // registers, one bit each.
  o << "  written: gpr " << hex(p.gpr_written, 4) << " vfp " << hex(p.vfp_written) << "\n";
  o << "  facts: "
    << bools({{"loads", p.has_guest_loads}, {"stores", p.has_guest_stores}, {"ext-state", p.needs_ext_state}})
    << "\n";
  return o.str();
}

// Takes the emitter as const and reads its label maps directly with find and at. The emitter's
// get-or-create accessors would add labels, and a dump must not change the function it describes.
std::string dump_emission_context(const FnEmitter& e) {
  std::ostringstream o;
  const auto& f = e.func;
  o << "function " << hex(f.entry) << " " << f.symbol << " blocks " << f.blocks.size() << "\n";
  o << dump_plan(e.plan);
  o << "context\n";
  // These strings and their order go into the golden text, so renaming or moving an entry changes
  // the expected output of each function that has the flag on.
  o << "  options: "
    << bools({{"fast-abi-body", e.fast_abi_body},
              {"fast-abi-mode", e.fast_abi_mode},
              {"return-as-continue", e.return_as_continue},
              {"fast-return-ok", e.fast_return_ok},
              {"near-branches", e.near_branches},
              {"primary-mode", e.primary_mode},
              {"any-block-entry", e.any_block_entry},
              {"flags-tracked", e.flags_tracked},
              {"x24-allowed", e.x24_allowed},
              {"x24-pinned", e.x24_pinned},
              {"flags-dead-at-return", e.flags_dead_at_return},
              {"store-plan-on", e.store_plan_on},
              {"flags-dead-at-entries", e.flags_dead_at_entries},
              {"flags-dead-at-entry", e.flags_dead_at_entry},
              {"entry-not-branch-target", e.entry_not_branch_target},
              {"entry-loop-planned", e.entry_loop_planned},
              {"has-guest-memory", e.has_guest_memory},
              {"cs-pins-written", e.cs_pins_written},
              {"table-unreadable", e.table_unreadable}})
    << "\n";
  o << "  saved gprs:";
  for (auto r : e.saved_gprs) o << " x" << int(r);
  o << (e.saved_gprs.empty() ? " -" : "") << "  saved vregs:";
  for (auto v : e.saved_vregs) o << " v" << int(v);
  o << (e.saved_vregs.empty() ? " -" : "") << "\n";
  // Shared by both pin lists. The pairs are printed as stored, guest register first, with no
  // sorting, so the list order itself is visible in the dump.
  auto pins = [&](const char* name, const GuestHostList& l, char g, char h) {
    o << "  " << name << ":";
    for (auto [a, b] : l) o << " " << g << int(a) << "=" << h << int(b);
    o << (l.empty() ? " -" : "") << "\n";
  };
  pins("cs gpr pins", e.cs_gpr_pins, 'r', 'x');
  pins("cs vfp pins", e.cs_vfp_pins, 's', 'v');
  o << "  written pins: gpr " << hex(e.written_gpr_pins, 4) << " vfp " << hex(e.written_vfp_pins)
    << "  entry written: gpr " << hex(e.entry_gpr_written, 4) << " vfp " << hex(e.entry_vfp_written) << "\n";
  o << "  ret live: gprs " << hex(e.ret_live_gprs, 4) << " sregs " << hex(e.ret_live_sregs)
    << "  pinned hosts " << hex(e.pinned_host_mask) << "\n";
  // The frame word lives either in a stack slot or in x23, so the last field prints a slot number
  // or the register name.
  o << "  frame: entry " << e.entry_frame_slot << " fast " << e.fast_frame_slot << "/" << e.fast_frame_slot2
    << " spare " << e.spare_slot << " sample " << e.sample_slot << " end " << e.frame_slot_end << " word "
    << (e.frame_word_in_slot ? std::to_string(e.frame_word_slot) : std::string("x23")) << "\n";
  // Finds the lowest index among the first exit label and the block labels. A minimum does not
  // depend on map order, and starting from the exit label gives a result even without blocks.
  // Other label maps are not consulted, so their labels must not have lower indexes.
  std::uint32_t first = e.exit_labels[0].index;
  for (const auto& kv : e.block_labels) first = std::min(first, kv.second.index);
  const LabelNamer name{first};
  o << "  labels:";
  // Prints block, backedge and extra label for each block, so the last two maps need an entry for
  // every key of block_labels. A hook label is optional and appears as a fourth part only where
  // one exists.
  for (std::uint32_t s : sorted_keys(e.block_labels)) {
    o << " " << hex(s) << "=" << name(e.block_labels.at(s)) << "/" << name(e.backedge_labels.at(s)) << "/"
      << name(e.block_extra_labels.at(s));
    if (auto h = e.hook_block_labels.find(s); h != e.hook_block_labels.end()) o << "/" << name(h->second);
  }
  o << "\n  shared labels:";
  for (LabelId l : e.exit_labels) o << " " << name(l);
  for (LabelId l : {e.call_resume_label, e.exit_common_label, e.resume_fallback_label, e.vfp_helper_label,
                    e.vfp_helper_far_label, e.csf_label, e.csgf_label, e.csvf_label, e.csr_label, e.csgr_label,
                    e.csvr_label})
    o << " " << name(l);
  o << "\n  block flags (entry exit live-in):";
  // A missing entry prints "-", which keeps "not computed" apart from a real zero. A block with no
  // entry value, exit value 3 and flags not live on entry prints as -,3,0.
  for (std::uint32_t s : sorted_keys(e.block_labels)) {
    auto en = e.block_flags_entry.find(s);
    auto ex = e.block_flags_exit.find(s);
    auto li = e.flags_live_in.find(s);
    o << " " << hex(s) << "=" << (en == e.block_flags_entry.end() ? "-" : std::to_string(en->second)) << ","
      << (ex == e.block_flags_exit.end() ? "-" : std::to_string(ex->second)) << ","
      << (li == e.flags_live_in.end() ? "-" : li->second ? "1" : "0");
  }
  o << "\n  insn flags (needed after):";
  // The rows come from the "after" map alone. A missing "needed" entry prints 0 here, so it looks
  // the same as a stored zero, and an address found only in the "needed" map has no row.
  for (std::uint32_t a : sorted_keys(e.insn_flags_after)) {
    auto nd = e.insn_flags_needed.find(a);
    o << " " << hex(a) << "=" << (nd == e.insn_flags_needed.end() ? 0 : int(nd->second)) << ","
      << int(e.insn_flags_after.at(a));
  }
  o << "\n  self-killing: " << addrs(sorted(e.self_killing_blocks)) << "\n";
  o << "  flags-dead blocks: " << addrs(sorted(e.flags_dead_blocks)) << "\n";
  o << "  flag-free blocks: " << addrs(sorted(e.flag_free_blocks)) << "\n";
  o << "  dead vmrs flags: " << addrs(sorted(e.dead_vmrs_flags)) << "\n";
  o << "  cache seeds (read | write | claimed):";
  // The seeds are computed again from each block's instructions instead of being read from emitter
  // state. Blocks appear in function order, and one with neither read nor write seeds is skipped
  // even if its claimed set has entries.
  for (const auto& b : f.blocks) {
    const auto rs = scan_block_rcache_seeds_with_excl(b.insns, nullptr);
    const auto [ws, claimed] = scan_block_wcache_seeds_and_claimed(b.insns);
    if (rs.empty() && ws.empty()) continue;
    o << "\n    " << hex(b.start) << ": " << addrs(sorted(rs)) << " | " << addrs(sorted(ws)) << " | "
      << addrs(sorted(claimed));
  }
  o << "\n  pc-switch targets: " << addrs(sorted(e.pc_switch_targets)) << "\n";
  o << "  sole-pred blocks: " << addrs(sorted(e.sole_pred_blocks)) << "  local: "
    << addrs(sorted(e.sole_pred_blocks_local)) << "\n";
  o << "  forward joins:";
  for (std::uint32_t b : sorted_keys(e.forward_join_preds)) o << " " << hex(b) << "<-[" << addrs(e.forward_join_preds.at(b)) << "]";
  o << "\n  loop headers:";
  // Entry and latch predecessors keep their stored order, while the loop body is a set and is
  // sorted first.
  for (std::uint32_t h : sorted_keys(e.loop_carry_headers)) {
    const auto& l = e.loop_carry_headers.at(h);
    o << "\n    " << hex(h) << " entry [" << addrs(l.entry_preds) << "] latches [" << addrs(l.latch_preds) << "] body ["
      << addrs(sorted(l.body)) << "]";
  }
  o << "\n  store-gen blocks: " << addrs(sorted(e.store_gen_blocks)) << "\n";
  o << "  call dirty masks:";
  for (std::uint32_t a : sorted_keys(e.call_dirty_masks))
    o << " " << hex(a) << "=" << hex(e.call_dirty_masks.at(a).first, 4) << "/" << hex(e.call_dirty_masks.at(a).second);
  o << "\n  block live (in out):";
  // Twelve digits show 48 bits of each live mask. Keys come from the live-in map, so live-out must
  // have an entry for the same blocks.
  for (std::uint32_t s : sorted_keys(e.block_live_in))
    o << "\n    " << hex(s) << " " << hex(e.block_live_in.at(s), 12) << " " << hex(e.block_live_out.at(s), 12);
  o << "\n  split copies:";
  for (std::uint32_t b : sorted_keys(e.split_copy_starts)) o << " " << hex(b) << "@" << e.split_copy_starts.at(b);
  o << "\n  pipelined copies: " << addrs(sorted_keys(e.pipelined_copy_loops)) << "\n";
  o << "  store streams: headers " << addrs(sorted(e.store_stream_headers)) << " blocks "
    << addrs(sorted(e.store_stream_blocks)) << " sites " << addrs(sorted(e.store_stream_sites)) << "\n";
  o << "  byte scans:";
  for (std::uint32_t b : sorted_keys(e.swar_read_loops)) {
    const auto& s = e.swar_read_loops.at(b);
    o << " " << hex(b) << "{kind " << int(s.kind);
    // Kind 1 has one register and one exit; any other kind is printed through the two-register
    // fields. A new kind with different fields needs its own branch here.
    if (s.kind == 1) {
      o << " r" << int(s.reg) << " exit " << hex(s.exit);
    } else {
      o << " r" << int(s.reg_a) << " r" << int(s.reg_b) << " next " << hex(s.next_block) << " exits " << hex(s.exit1)
        << " " << hex(s.exit2) << (s.cmp_b_first ? " b-first" : "");
    }
    o << (s.signed_load ? " signed" : "") << (s.pointer_reused ? " reused" : "") << " slot " << s.slot << "}";
  }
  o << "\n";
  return o.str();
}

}  // namespace arm32_to_a64::emitter

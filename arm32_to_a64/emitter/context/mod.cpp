// Building the emission context: the phases run in a fixed order, each reading
// the results of the earlier ones. This file holds the order, the option bytes,
// the flag pre-analyses and the labels; the control-flow maps, loop plans and
// register-plan derivations live in their own files.
#include "arm32_to_a64/emitter/context/mod.hpp"

#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Looks up a key that must already be present. A missing key ends in platform::die, whereas
// operator[] would quietly insert a default value and hide a gap in an earlier phase.
template <class M, class K>
const auto& at(const M& map, const K& key) {
  auto it = map.find(key);
  if (it == map.end()) platform::die("no entry found for key");
  return it->second;
}

// A block counts as flag-dead when its live-in mask is known to be 0 or when it is in the
// flag-free set. A missing mask proves nothing, so it counts as live.
bool dead_in(const AddrMap<std::uint8_t>& entry, const AddrSet& free_blocks, std::uint32_t a) {
  auto it = entry.find(a);
  return (it != entry.end() && it->second == 0) || free_blocks.count(a) != 0;
}

// The non-plain words the entry-flag scan walks over: they neither read flags nor write PC.
bool flag_neutral_word(std::uint32_t w) {
  const bool rd_ok = field(w, 12) != 15;
  if ((w & 0x0FB00000) == 0x03000000) return rd_ok;              // MOVW, MOVT
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return true;               // CLZ
  // Multiplies keep their destination in bits 16-19, not 12-15, so the PC test uses the other
  // field.
  if ((w & 0x0FC000F0) == 0x00000090) return field(w, 16) != 15;  // MUL, MLA
  const std::uint32_t rev = w & 0x0FFF0FF0;
  if (rev == 0x06BF0F30 || rev == 0x06BF0FB0 || rev == 0x06FF0FB0) return rd_ok;
  // Rn is left out of the mask, so the extend-and-add forms match together with the plain sign and
  // zero extends.
  const std::uint32_t ext = w & 0x0FF000F0;
  if (ext == 0x06A00070 || ext == 0x06B00070 || ext == 0x06E00070 || ext == 0x06F00070) return rd_ok;
  return false;
}

}  // namespace

FnEmitter::FnEmitter(const ir::IrFunction& f, const shard::EmitConfig& c, a64_elf::A64ObjectBuilder& b,
                     shard::ShardScratch& s)
    : func(f), cfg(c), builder(b), scratch(s) {
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
}

FnEmitter FnEmitter::new_with_options(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                                      a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                                      std::uint8_t mode, bool allow) {
  FnEmitter e(func, cfg, builder, scratch);
  // 1. option bytes, block starts and calls
  e.fast_abi_body = !cfg.block_entry_hooks;
  e.fast_abi_mode = e.fast_abi_body && cfg.fast_indirect && cfg.lean_stats;
  e.fast_return_ok = e.fast_abi_body && cfg.fast_abi;
  e.primary_mode = mode == 0;
  for (const auto& b : func.blocks) e.local_targets.insert(b.start);
  for (auto [site, target] : func.calls) e.call_targets[site] = target;
  // 2-3. flag liveness, then the host-register plan
  e.analyse_flag_liveness(allow);
  // The plan has to exist before the two flag-map phases below, because both look up
  // plan.inline_leaf_sites to account for blocks that end in an inlined callee.
  e.build_register_plan();
  // 4-5. call-resume blocks and branch targets, then the flag maps
  e.find_call_resume_blocks();
  // Reads call_resume_blocks, so it must follow the search above. When skipped, flags_live_in and
  // flag_free_blocks stay empty and the dead-at-entry options stay false.
  if (e.flags_tracked && !cfg.block_entry_hooks) e.build_flag_summaries();
  // Runs even with flags untracked or with hooks on; it then only copies self_killing_blocks.
  e.build_flags_dead_blocks();
  // 6-8. control-flow maps, register lists and frame, any block entry
  e.build_control_flow_maps();
  e.build_register_lists_and_frame();
  e.find_any_block_entry();
  e.near_branches = mode != 2;
  // 9-13. store regions, pc-switch targets, loop plans, dirty masks, byte scans
  if (e.store_plan_on) e.build_store_regions();
  e.build_pc_switch_targets();
  e.build_loop_plans();
  e.build_call_dirty_masks();
  e.build_flag_reload_skip();
  if (mode != 2) e.build_swar_read_loops();
  e.build_cond_skip_sets();
  // 14-16. labels, block liveness, dead VMRS flags and the return mode
  e.create_labels();
  e.build_block_live_masks();
  e.build_dead_vmrs_and_return_mode();
  return e;
}

EmitSink FnEmitter::sink(bool suppress_park) {
  return EmitSink{scratch.main_stream, flags_in_nzcv, nz_in_nzcv, park_pending, cond_cache,
                  x24_flags_used,      gpr_cache,     vfp_cache,  suppress_park};
}

void FnEmitter::analyse_flag_liveness(bool allow) {
  const bool hooks = cfg.block_entry_hooks;
  auto live = liveness::analyze_function_liveness(func, &cfg.interprocedural, !hooks);
  flags_tracked = live.flags_touched != 0;
  // This needs the complete liveness result, so it must run before the maps are moved out of it
  // below.
  if (flags_tracked) self_killing_blocks = liveness::find_self_killing_flag_blocks(func, live);
  insn_flags_needed = std::move(live.insn_flags_needed);
  insn_flags_after = std::move(live.insn_flags_live_after);
  block_flags_entry = std::move(live.block_flags_live_in);
  block_flags_exit = std::move(live.block_flags_live_out);
  // With block-entry hooks the interprocedural summaries are not used, and the defaults stand:
  // flags live at return, and every core and S register live.
  if (!hooks) {
    const auto& ip = cfg.interprocedural;
    auto rf = ip.exit_flags.find(func.entry);
    flags_dead_at_return = rf != ip.exit_flags.end() && rf->second == 0;
    auto rg = ip.ret_gpr.find(func.entry);
    // Bit 13 (SP) is forced into a known summary, so a mask of 0x0001 becomes 0x2001. Without a
    // summary, r0-r14 are all treated as live.
    ret_live_gprs = rg != ip.ret_gpr.end() ? static_cast<std::uint16_t>(rg->second | 0x2000) : 0x7FFF;
    auto rv = ip.ret_vfp.find(func.entry);
    ret_live_sregs = rv != ip.ret_vfp.end() ? rv->second : 0xFFFFFFFF;
  }
  // A block missing from the map counts as having live flags, so a single unknown block is enough
  // to clear x24_allowed.
  bool all_dead = true;
  for (const auto& b : func.blocks) {
    auto it = block_flags_entry.find(b.start);
    all_dead &= it != block_flags_entry.end() && it->second == 0;
  }
  x24_allowed = flags_tracked && flags_dead_at_return && allow && all_dead;
}

// Works in three steps: summarise each block's flag reads and writes, push written flags forward
// to the successors that may need them, then shrink a set of blocks from which no flag use can be
// reached.
void FnEmitter::build_flag_summaries() {
  const std::size_t n = func.blocks.size();
  std::vector<bool> reads(n), writes(n);
  std::vector<std::vector<std::uint32_t>> succ(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = func.blocks[i];
    // r records a read anywhere in the block, even of flags the block set itself, and w records a
    // write. Once both are true nothing further can change, so the scan stops early.
    bool r = false, w = false;
    for (const auto& insn : b.insns) {
      const auto fx = liveness::instruction_effects_raw(insn.word);
      if (fx.flags_read) {
        if (fx.flags_write || w) {
          r = w = true;
          break;
        }
        r = true;
        w = false;
      } else if (fx.flags_write) {
        if (r) {
          r = w = true;
          break;
        }
        r = false;
        w = true;
      }
    }
    // An inlined callee's instructions are not in b.insns, so its flag effects are merged in from
    // its own summary.
    if (auto site = plan.inline_leaf_sites.find(b.start); site != plan.inline_leaf_sites.end()) {
      auto leaf = cfg.program_info.inline_leaves.find(site->second);
      if (leaf != cfg.program_info.inline_leaves.end()) {
        r = r || leaf->second.reads_incoming_flags;
        w = w || leaf->second.writes_flags;
      }
    }
    reads[i] = r;
    writes[i] = w;
    const bool resume_block = call_resume_blocks.count(b.start) != 0;
    for (const auto& e : b.edges) {
      // Keeps edges to blocks of this function only. Call edges are dropped, because the callee is
      // not a continuation of this block.
      if (!e.target || !local_targets.count(*e.target) || e.kind == ir::EdgeKind::direct_call) continue;
      if (e.kind == ir::EdgeKind::resume && resume_block) continue;
      succ[i].push_back(*e.target);
    }
  }
  for (const auto& b : func.blocks) flags_live_in[b.start] = false;
  // Forward fixpoint: a block that receives or writes flags passes them to each successor whose
  // live-in mask is nonzero or unknown. If a block ends in CMP and its successor has mask 0, the
  // successor stays false. Entries only change from false to true, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t s = func.blocks[i].start;
      if (!flags_live_in[s] && !writes[i]) continue;
      auto ex = block_flags_exit.find(s);
      // A zero exit mask stops the flow, except at an inline-leaf site, where the callee's own
      // flag effects have to be considered as well.
      if (ex != block_flags_exit.end() && ex->second == 0 && !plan.inline_leaf_sites.count(s)) continue;
      for (std::uint32_t t : succ[i]) {
        if (at(flags_live_in, t)) continue;
        auto en = block_flags_entry.find(t);
        if (en == block_flags_entry.end() || en->second != 0) {
          flags_live_in[t] = true;
          changed = true;
        }
      }
    }
  }
  AddrMap<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index[func.blocks[i].start] = i;
  for (std::size_t i = 0; i < n; ++i)
    if (!reads[i] && !writes[i] && !flags_live_in[func.blocks[i].start]) flag_free_blocks.insert(func.blocks[i].start);
  // Starts from every candidate and removes any block with a successor outside the set, until
  // nothing changes. A loop made only of flag-free blocks therefore survives, as does a candidate
  // with no kept successors.
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t s = func.blocks[i].start;
      if (!flag_free_blocks.count(s)) continue;
      for (std::uint32_t t : succ[i])
        if (!flag_free_blocks.count(t)) {
          flag_free_blocks.erase(s);
          removed = true;
          break;
        }
    }
  }
  // Every address in this list must be flag-dead as well as the function entry for
  // flags_dead_at_entries to hold. If the list is empty, the entry alone decides.
  const auto& points = func.block_starts.empty() ? func.resume_points : func.block_starts;
  const bool entry_dead = dead_in(block_flags_entry, flag_free_blocks, func.entry);
  bool all = entry_dead;
  for (std::uint32_t a : points) all = all && dead_in(block_flags_entry, flag_free_blocks, a);
  if (all) {
    flags_dead_at_entries = flags_dead_at_entry = true;
  } else {
    // When some other point needs flags, the function entry can still qualify alone, but only if
    // no written flags flow into it from inside the function.
    auto li = flags_live_in.find(func.entry);
    flags_dead_at_entry = li != flags_live_in.end() && !li->second && entry_dead;
  }
}

// Collects blocks whose incoming flags are not needed. Each block is scanned from its top until a
// full flag setter or a qualifying return accepts it, or an unsuitable word ends the scan. Blocks
// with an inlined callee are skipped.
void FnEmitter::build_flags_dead_blocks() {
  flags_dead_blocks = self_killing_blocks;
  if (!flags_tracked || cfg.block_entry_hooks) return;
  for (const auto& b : func.blocks) {
    if (flags_dead_blocks.count(b.start) || plan.inline_leaf_sites.count(b.start)) continue;
    bool nz_set = false, accepted = false;
    for (const auto& insn : b.insns) {
      const std::uint32_t w = insn.word;
      // Register forms with bits 4 and 7 both set are multiplies or extra loads and stores, not
      // data processing. The next test also removes the compare opcodes with S clear, which encode
      // miscellaneous instructions.
      const bool dp = field(w, 26, 2) == 0 && (w & 0x02000090) != 0x00000090;
      const bool plain = dp && (w & 0x01900000) != 0x01000000;
      const bool al = (w >> 28) == 14;
      const std::uint32_t op = insn_bits::dp_op(w), rd = field(w, 12);
      // The value 0x06 in bits 4-11 is RRX, which reads the carry. A shift by register may leave
      // the carry unchanged when the amount is zero, so such a flag setter does not fully replace
      // the old flags.
      if (plain && !bit(w, 25) && (field(w, 4, 8) == 0x06 || (bit(w, 4) && (bit(w, 20) || !al)))) break;
      // This word is BX LR. With flags dead at return, reaching it before any N/Z setter means
      // nobody needs the incoming flags.
      if (w == 0xE12FFF1E && flags_dead_at_return && !nz_set) {
        accepted = true;
        break;
      }
      if (plain && al && bit(w, 20)) {
        // TST and TEQ replace N and Z but leave V alone, so the scan notes that and goes on
        // looking for a full setter.
        if (op == 8 || op == 9) {
          nz_set = true;
          continue;
        }
        // CMP, CMN, SUB, RSB and ADD with S replace all four flags, which settles the block. It is
        // accepted unless the liveness map says that none of this setter's flags are needed.
        if (op == 10 || op == 11 || ((op == 2 || op == 3 || op == 4) && rd != 15)) {
          auto it = insn_flags_needed.find(insn.address);
          accepted = insn_flags_needed.empty() || it == insn_flags_needed.end() || it->second != 0;
          break;
        }
        if ((op <= 1 || op >= 12) && rd != 15) {
          nz_set = true;
          continue;
        }
      }
      if (!al) {
        const std::uint32_t c = w >> 28;
        // EQ, NE, MI and PL read only N and Z, so they are harmless once the block has set those
        // itself. TST, then MOVNE, then CMP passes; MOVCS in the middle ends the scan because it
        // reads the old carry.
        if (!(nz_set && (c == 0 || c == 1 || c == 4 || c == 5))) break;
      }
      if (plain) {
        // ADC, SBC and RSC read the carry, and a write to PC leaves the block. The compare opcodes
        // 8-11 have no destination, so their bits 12-15 are not checked.
        if ((op >= 5 && op <= 7) || (rd == 15 && field(w, 23, 2) != 2)) break;
      } else if (!flag_neutral_word(w)) {
        break;
      }
    }
    // Second chance for a block ending in an unconditional BL. The masks at the block and at the
    // return address must both be 0, and the callee must be a known entry with a summary saying it
    // reads no flags. Missing data refuses the block.
    if (!accepted && !b.insns.empty()) {
      auto fe = block_flags_entry.find(b.start);
      const std::uint32_t last = b.insns.back().word;
      if (fe != block_flags_entry.end() && fe->second == 0 && (last & 0xFF000000) == 0xEB000000) {
        const std::uint32_t bl_at = b.insns.back().address;
        const std::uint32_t target = branch_target(bl_at, last);
        auto reads = cfg.interprocedural.reads_flags.find(target);
        auto ret = block_flags_entry.find(bl_at + 4);
        if (cfg.entry_symbols.count(target) && reads != cfg.interprocedural.reads_flags.end() && reads->second == 0 &&
            ret != block_flags_entry.end() && ret->second == 0) {
          accepted = true;
          // Every word before the BL must be unconditional data processing; MRS, multiplies and
          // extra loads and stores are refused.
          for (std::size_t i = 0; i + 1 < b.insns.size(); ++i) {
            const std::uint32_t w = b.insns[i].word;
            if ((w & 0xFC000000) != 0xE0000000 || (w & 0x03B00010) == 0x01000000 || (w & 0x02000090) == 0x90) {
              accepted = false;
              break;
            }
          }
        }
      }
    }
    if (accepted) flags_dead_blocks.insert(b.start);
  }
}

void FnEmitter::create_labels() {
  const bool hooks = cfg.block_entry_hooks;
  for (const auto& b : func.blocks) {
    block_labels[b.start] = builder.new_label();
    backedge_labels[b.start] = builder.new_label();
    block_extra_labels[b.start] = builder.new_label();
    // Hook labels exist only with hooks on, so a lookup in hook_block_labels is valid only in that
    // configuration.
    if (hooks) hook_block_labels[b.start] = builder.new_label();
  }
  for (auto& l : exit_labels) l = builder.new_label();
  for (LabelId* l : {&call_resume_label, &exit_common_label, &resume_fallback_label, &vfp_helper_label,
                     &vfp_helper_far_label, &csf_label, &csgf_label, &csvf_label, &csr_label, &csgr_label,
                     &csvr_label})
    *l = builder.new_label();
}

void FnEmitter::build_dead_vmrs_and_return_mode() {
  if (!cfg.block_entry_hooks) {
    // In conservative mode the FPSCR condition flags are assumed live on entry, whatever the
    // program-wide fact says.
    const bool s = cfg.interprocedural.conservative ? true : cfg.program_info.fpscr_nzcv_live_in;
    dead_vmrs_flags = liveness::compute_dead_fpscr_nzcv_after_vmrs(func, s);
  }
  return_as_continue = !cfg.block_entry_hooks && !cfg.program_info.status_return_entries.count(func.entry);
}

std::vector<LabelId> new_labels(a64_elf::A64ObjectBuilder& builder, std::size_t n) {
  std::vector<LabelId> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(builder.new_label());
  return out;
}

}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::ir {
std::optional<std::uint64_t> read_image_constant(const shard::CodeImageView& view, std::uint32_t address,
                                                 std::uint32_t size) {
  return view.read(address, size);
}
}  // namespace arm32_to_a64::ir

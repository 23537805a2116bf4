// Block flag and copy scans. Live flags run backwards from the live-out,
// which joins what each edge's target needs: a local block's live-in, a
// callee's entry summary, or every flag for an edge nothing is known about.
// The N/Z scan walks backwards with two facts: whether the N and Z present at
// this point are never needed in x24 ("free"), and whether a later reader is
// still to be checked ("open").
#include "arm32_to_a64/emitter/framed/block_flag_scans.hpp"

#include <optional>

#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

constexpr std::uint8_t kAllFlags = 15, kNz = liveness::kFlagN | liveness::kFlagZ;
constexpr std::uint32_t kAl = 14;
constexpr std::uint32_t kVmrsApsr = 0xEEF1FA10;

// What code entered at `target` needs of the flags, when the summary knows.
std::optional<std::uint8_t> entry_flags(const liveness::InterproceduralFlags* summary, std::uint32_t target) {
  if (!summary) return std::nullopt;
  auto it = summary->needs_flags.find(target);
  if (it == summary->needs_flags.end()) return std::nullopt;
  return it->second;
}

std::uint8_t live_out(const ir::IrBlock& block, const BlockFlagInputs& in) {
  if (block.edges.empty()) return kAllFlags;
  const bool c = !in.fast_abi_without_hooks;
  const std::uint8_t base = in.precise_exit_flags ? 0 : kAllFlags;
  bool local_resume = false;
  for (const auto& e : block.edges)
    local_resume |= e.kind == EdgeKind::resume && e.target && in.local_block_starts->count(*e.target);
  const std::uint32_t last = block.insns.empty() ? 0 : block.insns.back().word;
  const bool last_bx = !block.insns.empty() && (last & 0x0FFFFFF0) == 0x012FFF10 && insn_bits::cond(last) != 0xF;
  const bool g = c || !in.summary || !local_resume;
  const bool h = c || !in.summary || !last_bx;
  std::uint8_t acc = 0;
  for (const auto& e : block.edges) {
    if (e.target && in.local_block_starts->count(*e.target)) {
      auto it = in.block_flags_live_in->find(*e.target);
      acc |= it == in.block_flags_live_in->end() ? kAllFlags : it->second;
      continue;
    }
    switch (e.kind) {
      case EdgeKind::branch:
      case EdgeKind::fallthrough:
      case EdgeKind::direct_call:
      case EdgeKind::call: {
        if (!e.target) return kAllFlags;
        const auto need = entry_flags(in.summary, *e.target);
        if (!need) return kAllFlags;
        const bool with_base = e.kind == EdgeKind::branch || e.kind == EdgeKind::fallthrough;
        acc |= *need | (with_base ? base : 0);
        break;
      }
      case EdgeKind::indirect_call:
        if (g) return kAllFlags;
        acc |= in.summary->ind_call_flags;
        break;
      case EdgeKind::indirect_branch:
        if (h) return kAllFlags;
        acc |= base | in.summary->ind_tail_flags;
        break;
      case EdgeKind::return_: acc |= base; break;
      default: return kAllFlags;
    }
  }
  return acc;
}

std::uint8_t step_back(std::uint32_t w, std::uint8_t after) {
  const auto e = liveness::instruction_effects_raw(w);
  return e.conditional ? (after | e.flags_read) : (e.flags_read | (after & ~e.aux));
}

bool is_al(std::uint32_t w) { return insn_bits::cond(w) == kAl; }

// Logical S forms and their tests (not RRX), and MULS/MLAS.
bool is_nz_setter(std::uint32_t w) {
  if (!is_al(w)) return false;
  if ((w & 0x0FD000F0) == 0x00100090) return field(w, 16) != 15;
  if (!alu::is_data_processing_word(w) || !bit(w, 20)) return false;
  if (!bit(w, 25) && !bit(w, 4) && field(w, 5, 2) == 3 && field(w, 7, 5) == 0) return false;  // RRX
  const std::uint32_t op = insn_bits::dp_op(w);
  if (op == 8 || op == 9) return true;
  return (op == 0 || op == 1 || op >= 12) && field(w, 12) != 15;
}

bool redefines_flags(std::uint32_t w) {
  if (is_nz_setter(w) || w == kVmrsApsr) return true;
  if (!is_al(w) || !alu::is_data_processing_word(w) || !bit(w, 20)) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  return op == 10 || op == 11 || (op >= 2 && op <= 7 && field(w, 12) != 15);
}

// The word's code leaves host NZCV alone (checked for the conditions that
// read only N and Z when conditional).
bool keeps_host_nz(std::uint32_t w) {
  const std::uint32_t cond = insn_bits::cond(w);
  const bool plain = alu::is_selectable_dp(w) || is_unary_media(w) || (is_movw_movt(w) && field(w, 12) != 15);
  if (cond == kAl) return plain || ((w & 0x0FD000F0) == 0x00000090 && field(w, 16) != 15);
  return cond <= 5 && cond != 2 && cond != 3 && plain;
}

bool is_mrs(std::uint32_t w) { return (w & 0x0FBF0FFF) == 0x010F0000; }

// A reader of host N and Z whose condition is tested in the code alone: the
// runtime, which would test it again on w24 (a VFP slow path, the execution
// helper, a faulting access), never runs it.
bool reader_stays_in_code(std::uint32_t w) {
  if (alu::has_unpredictable_operands(w)) return false;
  if ((w & 0x0F000000) == 0x0A000000 || keeps_host_nz(w)) return true;
  // Data processing, flag setters too, short of the pc anywhere.
  if (!alu::is_data_processing_word(w)) return false;
  const bool pc_operand = field(w, 16) == 15 || (!bit(w, 25) && (field(w, 0) == 15 || (bit(w, 4) && field(w, 8) == 15)));
  return !pc_operand && (field(w, 12) != 15 || insn_bits::dp_is_test(insn_bits::dp_op(w)));
}

}  // namespace

BlockFlagsLive compute_block_flags_live_before(const ir::IrBlock& block, const BlockFlagInputs& in) {
  BlockFlagsLive r;
  r.out = live_out(block, in);
  r.before.resize(block.insns.size());
  if (block.insns.empty()) return r;
  std::size_t i = block.insns.size() - 1;
  using LeafCall = BlockFlagInputs::LeafCall;
  switch (in.leaf_call) {
    case LeafCall::none: r.before[i] = step_back(block.insns[i].word, r.out); break;
    case LeafCall::reads_flags: r.before[i] = kAllFlags; break;
    case LeafCall::overwrites_flags: r.before[i] = 0; break;
    case LeafCall::neither: r.before[i] = r.out; break;
  }
  while (i-- > 0) r.before[i] = step_back(block.insns[i].word, r.before[i + 1]);
  return r;
}

BlockFlagInputs block_flag_inputs(const FnEmitter& e, const ir::IrBlock& block) {
  BlockFlagInputs in;
  in.local_block_starts = &e.local_targets;
  in.block_flags_live_in = &e.block_flags_entry;
  if (!e.cfg.interprocedural.conservative) in.summary = &e.cfg.interprocedural;
  in.precise_exit_flags = e.flags_dead_at_return;
  in.fast_abi_without_hooks = e.fast_abi_body && !e.cfg.block_entry_hooks;
  auto site = e.plan.inline_leaf_sites.find(block.start);
  if (site != e.plan.inline_leaf_sites.end()) {
    auto leaf = e.cfg.program_info.inline_leaves.find(site->second);
    // Only a leaf that reads no incoming flag is known not to; none is known to overwrite all four first.
    if (leaf != e.cfg.program_info.inline_leaves.end())
      in.leaf_call = leaf->second.reads_incoming_flags ? BlockFlagInputs::LeafCall::reads_flags
                                                       : BlockFlagInputs::LeafCall::neither;
  }
  return in;
}

std::unordered_set<std::uint32_t> scan_block_nz_ephemeral_hw_pcs(
    const ir::IrBlock& block, const std::unordered_map<std::uint32_t, std::uint8_t>& block_flags_live_out,
    bool block_entry_hooks) {
  std::unordered_set<std::uint32_t> out;
  if (block.insns.empty() || block_entry_hooks) return out;
  auto it = block_flags_live_out.find(block.start);
  bool free = it != block_flags_live_out.end() && (it->second & kNz) == 0;
  bool open = !free;
  for (std::size_t i = block.insns.size(); i-- > 0;) {
    const std::uint32_t u = block.insns[i].word;
    if (is_nz_setter(u) && free) out.insert(block.insns[i].address);
    if (redefines_flags(u)) {
      free = true, open = false;
      continue;
    }
    if (open) {
      free = free && keeps_host_nz(u) && !alu::has_unpredictable_operands(u);
    } else if (free && (liveness::instruction_effects_raw(u).flags_read & kNz)) {
      const std::uint32_t cond = insn_bits::cond(u);
      free = (cond == 0 || cond == 1 || cond == 4 || cond == 5) && !is_mrs(u) && reader_stays_in_code(u);
      open = true;
    }
  }
  return out;
}

bool insns_keep_reg(std::span<const ir::IrInsn> insns, std::uint32_t r) {
  for (const auto& insn : insns) {
    const auto rw = program_info::insn_gpr_vfp_rw(insn.word);
    if (rw.unknown || ((rw.gpr_write >> r) & 1)) return false;
  }
  return true;
}

std::pair<bool, bool> insns_keep_compare_inputs(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                                std::uint16_t mask) {
  bool clobbers = false;
  for (const auto& insn : insns) {
    const std::uint32_t w = insn.word;
    if (!abi::cond_body_preserves_nzcv(w) && !literal_load_target(cfg, w, insn.address)) clobbers = true;
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    if (field(w, 24) == 0xF || rw.unknown || (rw.gpr_write & mask)) return {false, clobbers};
  }
  return {true, clobbers};
}

bool fn_has_copy_candidates(std::span<const ir::IrBlock> blocks) {
  auto pair = [](std::uint32_t b, std::uint32_t c) {
    return (b >= 0xE5900000 && b < 0xE5A00000 && c >= 0xE5800000 && c < 0xE5900000) ||
           ((b & 0xFFF00FFF) == 0xE4900004 && (c & 0xFFF00FFF) == 0xE4800004) ||
           ((b & 0xFFB00F00) == 0xED900A00 && (c & 0xFFB00F00) == 0xED800A00) ||
           ((b & 0xFFF00F00) == 0xED900B00 && (c & 0xFFF00F00) == 0xED800B00);
  };
  for (const auto& block : blocks) {
    const auto& insns = block.insns;
    const std::size_t count = insns.size();
    if (count > 3)
      for (std::size_t j = 0; j + 1 < count; ++j)
        if (pair(insns[j].word, insns[j + 1].word)) return true;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      const std::uint32_t w = insns[i].word;
      if (((w & 0xFF900E00) == 0xEC900A00 || (w & 0xFFD00000) == 0xE8900000) &&
          find_split_copy_group(insns, i, count))
        return true;
    }
  }
  return false;
}

}  // namespace arm32_to_a64::emitter

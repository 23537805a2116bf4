// Budget-limit exits. A stub per block stays at a word and a branch: blocks
// in the entry's 64 KiB half load only the low half of their address, and the
// shared exit completes W3 once for all of them (the low-half entry), while a
// block elsewhere loads all 32 bits and enters after that (the full entry).
#include "arm32_to_a64/emitter/framed/budget_exits.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/sample_pc.hpp"
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kMovkW3Hi = 0x72A00003;  // MOVK W3, #imm16, LSL #16 (imm16 at bit 5)

// No edge but calls, no table and no branch word of the function leads to the
// entry, and no dispatch inside it may either (an indirect branch, or a load
// into pc from anywhere but the stack switches over every block): its block
// runs once per call, before any guest word has run.
bool entry_runs_once(const FnEmitter& e) {
  const std::uint32_t entry = e.func.entry;
  if (!e.entry_not_branch_target || e.cfg.block_entry_hooks || e.jump_table_targets.count(entry)) return false;
  for (const auto& b : e.func.blocks) {
    for (const auto& edge : b.edges)
      if ((edge.target == entry && edge.kind != ir::EdgeKind::direct_call) ||
          edge.kind == ir::EdgeKind::indirect_branch || edge.kind == ir::EdgeKind::unknown)
        return false;
    for (const auto& insn : b.insns) {
      const std::uint32_t w = insn.word;
      if (insn_bits::cond(w) == 0xF) continue;
      if ((w & 0x0F000000) == 0x0A000000 && branch_target(insn.address, w) == entry) return false;
      if ((w & 0x0C10F000) == 0x0410F000 && ((w >> 16) & 15) != 13) return false;  // LDR pc, [Rn != sp]
    }
  }
  return true;
}

}  // namespace

std::optional<a64_elf::LabelId> entry_budget_exit_label(FnEmitter& e, std::uint32_t block_start) {
  if (block_start != e.func.entry || e.block_entry_keys.count(block_start) || !entry_runs_once(e)) return std::nullopt;
  if (!e.entry_blim_label) e.entry_blim_label = e.builder.new_label();
  return e.entry_blim_label;
}

void emit_entry_budget_exit(FnEmitter& e, const FramePlan& frame) {
  if (!e.entry_blim_label) return;
  ColdBuf& c = e.cold_stream();
  c.push({ColdKind::BindLabel, e.entry_blim_label->index});
  emit_ops::emit_mov_w_imm32(c, runtime_abi::reg::kEntryPc, e.func.entry);
  emit_sample_pc_restore(e, c);
  c.push_cfi_remember_state();
  emit_frame_restore(c, frame);
  c.push({ColdKind::CfaOffset, 0});
  c.push({ColdKind::BLabel, e.scratch.helpers.get_or_alloc(e.builder, helpers::HelperKind::Blim).index});
  c.push_cfi_restore_state();
}

namespace {

void emit_exit_group(FnEmitter& e, std::vector<std::pair<std::uint32_t, a64_elf::LabelId>> stubs,
                     a64_elf::LabelId exit) {
  if (stubs.empty()) return;
  std::sort(stubs.begin(), stubs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint32_t entry_hi = e.func.entry >> 16;
  const std::uint32_t w3 = runtime_abi::reg::kEntryPc;
  const a64_elf::LabelId low = e.builder.new_label(), full = e.builder.new_label();
  const auto same_half = [&](std::uint32_t start) { return start >> 16 == entry_hi; };
  const bool low_used = std::any_of(stubs.begin(), stubs.end(), [&](const auto& s) { return same_half(s.first); });
  ColdBuf& c = e.cold_stream();
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    const auto [start, label] = stubs[i];
    c.push({ColdKind::BindLabel, label.index});
    // A block of a carried write-cache loop owes its page a stamp.
    if (e.block_entry_keys.count(start)) emit_cold_deferred_flush(c, e.builder, e.wcache_rec_reg);
    if (same_half(start))
      emit_ops::emit_movz_w_imm16(c, w3, static_cast<std::uint16_t>(start));
    else
      emit_ops::emit_mov_w_imm32(c, w3, start);
    // The last stub falls into its entry when that comes next.
    if (i + 1 < stubs.size() || (!same_half(start) && low_used))
      c.push({ColdKind::BLabel, (same_half(start) ? low : full).index});
  }
  if (low_used) {
    c.push({ColdKind::BindLabel, low.index});
    if (entry_hi) c.emit_word(kMovkW3Hi | entry_hi << 5);
  }
  c.push({ColdKind::BindLabel, full.index});
  // Without a frame record the cold lowering gives the call its own.
  c.push({ColdKind::BlLabel, e.scratch.helpers.get_or_alloc(e.builder, helpers::HelperKind::Blim).index});
  c.push({ColdKind::BLabel, exit.index});
}

}  // namespace

void emit_budget_loop_stubs(FnEmitter& e) {
  ColdBuf& c = e.cold_stream();
  for (std::uint32_t b : e.budget_loop_blocks) {
    auto blim = e.blim_labels.find(b);
    if (blim == e.blim_labels.end()) continue;
    // The same exit as the block's own budget test.
    const auto entry_exit = entry_budget_exit_label(e, b);
    const a64_elf::LabelId exit = entry_exit ? *entry_exit : e.budget_exit_label(b);
    c.push({ColdKind::BindLabel, blim->second.index});
    c.emit_word(emit_ops::mrs_x24_nzcv_word());
    e.x24_flags_used = true;
    c.push({ColdKind::BLabel, exit.index});
  }
}

void emit_budget_exits(FnEmitter& e, a64_elf::LabelId exit, a64_elf::LabelId plain_exit, const AddrSet& plain) {
  std::vector<std::pair<std::uint32_t, a64_elf::LabelId>> storing, plain_stubs;
  for (const auto& s : e.budget_exit_labels) (plain.count(s.first) ? plain_stubs : storing).push_back(s);
  emit_exit_group(e, std::move(storing), exit);
  emit_exit_group(e, std::move(plain_stubs), plain_exit);
}

}  // namespace arm32_to_a64::emitter

// Inline leaf calls: a small leaf is expanded at its BL. The leaf's blocks are
// emitted in place with the leaf's own flag liveness swapped in, its returns
// become jumps to one join point and its branches jumps between its block
// labels; a backward edge charges the block budget like a loop of the body.
// Every block label is bound, the entry's too, so a branch back to the entry
// has a target. The words of a block meet the walk's forms of several words
// (runs, pairs, chains, diamonds) before they are translated one by one.
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

constexpr std::uint32_t kAl = 14;
// Budget exhausted inside the leaf: count it, leave with code 3 at the block.
constexpr std::uint32_t kSubBudget = 0x51000484;   // SUB W4, W4, #1
constexpr std::uint32_t kStrBudgetZero = 0xB9004E9F;  // STR WZR, [X20, #0x4C]
constexpr std::uint32_t kLdrCounters = 0xF9400A89;  // LDR X9, [X20, #0x10]
constexpr std::uint32_t kLdrLimitCount = 0xF940192A;  // LDR X10, [X9, #0x30]
constexpr std::uint32_t kAddX10One = 0x9100054A;      // ADD X10, X10, #1
constexpr std::uint32_t kStrLimitCount = 0xF900192A;  // STR X10, [X9, #0x30]
constexpr std::uint32_t kMovX0Budget = 0xD2800060;    // MOV X0, #3
constexpr std::uint32_t kOrrX0X10 = 0xAA0A8000;       // ORR X0, X0, X10, LSL #32
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;      // MOV X1, XZR

bool is_return(std::uint32_t w) {
  const std::uint32_t body = w & 0x0FFFFFFF;
  return body == 0x012FFF1E || body == 0x01A0F00E;  // BX LR, MOV PC, LR
}
bool is_b(std::uint32_t w) { return (w & 0x0F000000) == 0x0A000000; }

bool writes_flags(std::uint32_t w) {
  return liveness::instruction_effects_raw(w).flags_write != 0 || (w & 0x0C100000) == 0x00100000;
}

}  // namespace

void ControlEmitter::emit_inline_leaf_call(const std::vector<ir::IrBlock>& blocks, std::uint32_t return_address) {
  if (blocks.empty()) platform::die("inline leaf without blocks");
  // LR as the BL would set it.
  emit_ops::emit_mov_w_imm32(e_.sink(), 9, return_address);
  e_.emit_store_guest_reg(9, 14);

  auto exit_in = e_.block_flags_entry.find(return_address);
  const std::uint8_t exit_live = exit_in == e_.block_flags_entry.end() ? 15 : exit_in->second;
  liveness::FunctionLiveness leaf = liveness::compute_inline_leaf_liveness(blocks, exit_live);
  auto needed_at = [&](std::uint32_t a) {
    auto it = leaf.block_flags_live_in.find(a);
    return it == leaf.block_flags_live_in.end() || it->second != 0;
  };
  if (needed_at(blocks[0].start)) {
    e_.emit_park_flags();
  } else {
    e_.park_pending = false;
  }
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.cond_cache.reset();
  drop_base_caches();
  e_.shift_safe_regs = 0;

  // Per block: label, and the flags-to-store value of one forward pass.
  const std::size_t n = blocks.size();
  AddrMap<std::size_t> index;
  std::vector<LabelId> labels;
  for (std::size_t i = 0; i < n; ++i) {
    index[blocks[i].start] = i;
    labels.push_back(e_.builder.new_label());
  }
  auto label_of = [&](std::uint32_t a) {
    auto it = index.find(a);
    if (it == index.end()) platform::die("no entry found for key");
    return labels[it->second];
  };
  std::vector<bool> store(n, false), budget(n, false);
  store[0] = e_.block_flags_live;
  bool result = false;
  for (std::size_t i = 0; i < n; ++i) {
    bool writes = false;
    for (const auto& insn : blocks[i].insns) writes |= writes_flags(insn.word);
    for (const auto& edge : blocks[i].edges) {
      if (edge.kind == ir::EdgeKind::return_) {
        result |= store[i] || writes;
      } else if (edge.target) {
        auto t = index.find(*edge.target);
        if (t == index.end()) continue;
        store[t->second] = store[t->second] || store[i] || writes;
        if (t->second <= i || *edge.target <= blocks[i].start) budget[t->second] = true;
      }
    }
  }

  // The leaf's liveness stands in for the function's while its blocks are emitted.
  AddrMap<bool> leaf_live_in;
  for (auto [a, f] : leaf.block_flags_live_in) leaf_live_in[a] = f != 0;
  std::swap(e_.insn_flags_needed, leaf.insn_flags_needed);
  std::swap(e_.insn_flags_after, leaf.insn_flags_live_after);
  std::swap(e_.block_flags_entry, leaf.block_flags_live_in);
  std::swap(e_.block_flags_exit, leaf.block_flags_live_out);
  std::swap(e_.flags_live_in, leaf_live_in);
  const std::uint32_t saved_block = e_.cur_block_start;
  const bool saved_next_valid = e_.next_block_valid;
  const std::uint32_t saved_next = e_.next_block_start;
  auto needed = [&](std::uint32_t a) {
    auto it = e_.block_flags_entry.find(a);
    return it == e_.block_flags_entry.end() || it->second != 0;
  };
  auto mark_dead = [&] { forget_flags(); };
  auto park = [&] {
    e_.emit_park_flags();
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  };

  const LabelId join = e_.builder.new_label();
  bool join_used = false;
  for (std::size_t i = 0; i < n; ++i) {
    const ir::IrBlock& b = blocks[i];
    if (b.insns.empty()) platform::die("inline leaf block without instructions");
    const bool last_block = i + 1 == n;
    const std::optional<std::uint32_t> next = last_block ? std::nullopt : std::optional(blocks[i + 1].start);
    e_.cur_block_start = b.start;
    e_.next_block_valid = false;
    e_.block_flags_live = store[i];
    forget_flags();
    e_.cond_cache.reset();
    drop_base_caches();
    e_.shift_safe_regs = 0;
    if (!m_.gen_reuse_in_cond) m_.gen_in_x3 = false;
    drop_caches();
    e_.sink().emit_sink_park_then_bind(labels[i]);
    if (budget[i]) {
      const LabelId out = e_.builder.new_label();
      emit_ops::emit_cbz_far(e_.main_stream(), e_.builder, e_.near_branches, 0, 4, out);
      e_.sink().emit_list_push(kSubBudget);
      ColdBuf& cold = e_.cold_stream();
      cold.push({ColdKind::BindLabel, out.index});
      for (std::uint32_t w : {kStrBudgetZero, kLdrCounters, kLdrLimitCount, kAddX10One, kStrLimitCount})
        cold.emit_word(w);
      emit_ops::emit_mov_w_imm32(cold, 10, b.start);
      for (std::uint32_t w : {kMovX0Budget, kOrrX0X10, kMovX1Zero}) cold.emit_word(w);
      cold.push({ColdKind::BLabel, e_.fault_epilogue_label().index});
    }
    const auto& term = b.insns.back();
    const bool own_terminator = is_return(term.word) || is_b(term.word);
    const std::size_t body = b.insns.size() - (own_terminator ? 1 : 0);
    // The walk's forms of several words first, then the single word.
    const std::span<const ir::IrInsn> words(b.insns.data(), body);
    for (std::size_t k = 0; k < body;) {
      std::size_t v = t_.offer_leaf_words(words, k);
      if (!v) {
        t_.emit_non_control(words[k].word, words[k].address);
        v = 1;
      }
      for (std::size_t j = k; j < k + v; ++j) {
        e_.shift_safe_regs = advance_reg_mask(e_.shift_safe_regs, words[j].word);
        if (m_.host_flags_mode && !e_.block_flags_live && writes_flags(words[j].word)) e_.block_flags_live = true;
      }
      k += v;
    }
    const std::uint32_t cond = field(term.word, 28), after = term.address + 4;
    auto branch_unless_next = [&](std::uint32_t t) {
      if (next != t) e_.sink().emit_sink_park_then_b(label_of(t));
    };
    if (is_return(term.word) && cond == kAl) {
      if (exit_live != 0) {
        park();
      } else {
        mark_dead();
      }
      if (!last_block) {
        e_.sink().emit_sink_park_then_b(join);
        join_used = true;
      }
    } else if (is_return(term.word)) {
      e_.emit_cond_branch(cond, join, exit_live != 0 || needed(after));
      join_used = true;
      branch_unless_next(after);
    } else if (is_b(term.word) && cond == kAl) {
      const std::uint32_t t = branch_target(term.address, term.word);
      if (needed(t)) {
        park();
      } else {
        mark_dead();
      }
      branch_unless_next(t);
    } else if (is_b(term.word)) {
      const std::uint32_t t = branch_target(term.address, term.word);
      e_.emit_cond_branch(cond, label_of(t), needed(t) || needed(after));
      branch_unless_next(after);
    } else {
      std::optional<std::uint32_t> t;
      for (const auto& edge : b.edges)
        if (edge.kind == ir::EdgeKind::fallthrough && !t) t = edge.target;
      if (!t) platform::die("inline leaf block without a fall-through target");
      if (needed(*t)) {
        park();
      } else {
        mark_dead();
      }
      branch_unless_next(*t);
    }
  }

  std::swap(e_.insn_flags_needed, leaf.insn_flags_needed);
  std::swap(e_.insn_flags_after, leaf.insn_flags_live_after);
  std::swap(e_.block_flags_entry, leaf.block_flags_live_in);
  std::swap(e_.block_flags_exit, leaf.block_flags_live_out);
  std::swap(e_.flags_live_in, leaf_live_in);
  e_.cur_block_start = saved_block;
  e_.next_block_valid = saved_next_valid;
  e_.next_block_start = saved_next;
  if (join_used) e_.sink().emit_sink_park_then_bind(join);
  e_.block_flags_live = result;
  forget_flags();
  drop_base_caches();
  if (!m_.gen_reuse_in_cond) m_.gen_in_x3 = false;
  e_.emit_goto_or_branch(return_address);
}

}  // namespace arm32_to_a64::emitter

// The walk plans. The zero test keeps the setter's result and tests it with
// CBZ/CBNZ instead of computing flags nobody reads: the scan back from the
// branch only passes words that neither read nor write flags, leave the
// register alone and cannot hand the block to the runtime, and both
// successors must ignore the flags. The frame fusions fold the SP adjustment
// into the block transfer's address arithmetic; the words moved over touch no
// memory, flags, SP or PC, so the order change is invisible. Moving the arms
// of a fused diamond behind the other blocks changes only where they lie: they
// keep their labels and every branch into them.
#include "arm32_to_a64/emitter/framed/walk_plans.hpp"

#include <algorithm>
#include <bit>

#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/block_flag_scans.hpp"
#include "arm32_to_a64/emitter/framed/branch_shapes.hpp"
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/manifest/abi.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Word classes (word AND mask = value, condition AL).
constexpr std::uint32_t kPushMask = 0xFFFF0000, kPush = 0xE92D0000;       // STMDB SP!, list
constexpr std::uint32_t kPopMask = 0xFFFF8000, kPop = 0xE8BD0000;         // LDMIA SP!, list without pc
constexpr std::uint32_t kPopPc = 0xE8BD8000;                              // the same with pc
constexpr std::uint32_t kSpImmMask = 0xFFFFF000;
constexpr std::uint32_t kSubSp = 0xE24DD000, kAddSp = 0xE28DD000;         // SUB/ADD SP, SP, #imm
constexpr std::uint32_t kMulMask = 0x03C000F0, kMul = 0x00000090;         // MUL/MLA
constexpr std::uint32_t kBeqBneMask = 0xEF000000, kBeqBne = 0x0A000000;   // BEQ or BNE
constexpr std::uint32_t kOpEor = 1, kOpOrr = 12, kOpMov = 13, kOpMvn = 15;
constexpr std::uint16_t kSp = 1u << 13, kPc = 1u << 15;

bool is_s_data_processing(std::uint32_t w) { return (w & 0x0C000000) == 0 && bit(w, 20); }
bool is_rrx(std::uint32_t w) { return !bit(w, 25) && (w & 0xFF0) == 0x060; }
// A multiply or extra load/store in the data-processing space.
bool is_mul_or_extra(std::uint32_t w) { return !bit(w, 25) && bit(w, 7) && bit(w, 4); }

// The register whose zero-ness the setter's Z reports, when it qualifies.
// Right before the branch only the setters the walk has no cheaper form for
// are taken (EORS, ORRS, MVNS, and MOVS of an immediate or a shifted register).
std::optional<std::uint8_t> zero_test_register(std::uint32_t w, std::size_t skipped) {
  if (!is_s_data_processing(w)) return std::nullopt;
  if ((w & kMulMask) == kMul) {
    const std::uint32_t rd = field(w, 16), rs = field(w, 8), rm = field(w, 0), ra = field(w, 12);
    if (rd == 15 || rs == 15 || rm == 15 || (bit(w, 21) && ra == 15)) return std::nullopt;
    return static_cast<std::uint8_t>(rd);
  }
  if (is_mul_or_extra(w) || field(w, 12) == 15 || is_rrx(w)) return std::nullopt;
  const std::uint32_t op = field(w, 21) & 0xF;
  if (op >= 5 && op <= 11) return std::nullopt;
  if (skipped == 0 && op != kOpEor && op != kOpOrr && op != kOpMvn) {
    const bool shifted = bit(w, 25) || (w & 0xFF0) != 0;
    if (op != kOpMov || !shifted) return std::nullopt;
  }
  return static_cast<std::uint8_t>(field(w, 12));
}

// A word the walk translates in place without leaving for the runtime.
bool stays_in_place(std::uint32_t w) {
  return !liveness::instruction_effects_raw(w).unknown && field(w, 24) != 0xF;
}

bool has_fallthrough(const ir::IrBlock& b) {
  for (const auto& edge : b.edges)
    if (edge.kind == ir::EdgeKind::fallthrough) return true;
  return false;
}

std::uint32_t list_count(std::uint32_t w) { return static_cast<std::uint32_t>(std::popcount(w & 0xFFFF)); }

// The first index in from .. from + 3 whose word is not stack-neutral (from + 4
// when all four are), stopping at the limit.
std::size_t first_not_neutral(std::span<const ir::IrInsn> items, std::size_t from, std::size_t limit) {
  std::size_t s = from;
  while (s < from + 4 && s < limit && is_stack_neutral(items[s].word)) ++s;
  return s;
}

bool is_sub_sp(std::span<const ir::IrInsn> items, std::size_t s, std::size_t limit) {
  return s < limit && (items[s].word & kSpImmMask) == kSubSp && (items[s].word & 0xFF) != 0;
}

void emit_moved(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t from, std::size_t to,
                const WordTranslator& translate) {
  for (std::size_t k = from; k < to; ++k) translate(e, items[k].word, items[k].address);
}

}  // namespace

std::optional<std::uint16_t> compare_sources(std::uint32_t w) {
  const std::uint32_t op = field(w, 21) & 0xF;
  if (field(w, 28) != 14 || !is_s_data_processing(w) || op < 8 || op > 11 || is_mul_or_extra(w) || is_rrx(w))
    return std::nullopt;
  const std::uint32_t rn = field(w, 16), rm = field(w, 0), rs = field(w, 8);
  if (rn == 15) return std::nullopt;
  std::uint16_t mask = static_cast<std::uint16_t>(1u << rn);
  if (!bit(w, 25)) {
    if (rm == 15 || (bit(w, 4) && rs == 15)) return std::nullopt;
    mask |= static_cast<std::uint16_t>(1u << rm);
    if (bit(w, 4)) mask |= static_cast<std::uint16_t>(1u << rs);
  }
  return mask;
}

std::optional<ZeroTestBranch> plan_zero_test_branch(const FnEmitter& e, const ir::IrBlock& b, std::uint8_t mode) {
  const auto& items = b.insns;
  if (!e.cfg.branch_light || !e.cfg.lazy_flags || !e.flags_tracked || e.cfg.block_entry_hooks || mode == 2 ||
      items.size() < 2)
    return std::nullopt;
  if (e.pipelined_copy_loops.count(b.start) || e.swar_read_loops.count(b.start)) return std::nullopt;
  const ir::IrInsn& br = items.back();
  if ((br.word & kBeqBneMask) != kBeqBne || !has_fallthrough(b)) return std::nullopt;
  const std::uint32_t target = branch_target(br.address, br.word), fall = br.address + 4;
  if (!e.local_targets.count(target) || !dead_entry(e, target) || !dead_entry(e, fall)) return std::nullopt;
  std::size_t skipped = 0;
  for (std::size_t j = items.size() - 1; j-- > 0;) {
    const std::uint32_t w = items[j].word;
    if (field(w, 28) != 14) return std::nullopt;
    const auto fx = liveness::instruction_effects_raw(w);
    if (fx.flags_read) return std::nullopt;
    if (!fx.flags_write) {
      ++skipped;
      continue;
    }
    const auto reg = zero_test_register(w, skipped);
    if (!reg) return std::nullopt;
    const auto between = std::span(items).subspan(j + 1, items.size() - j - 2);
    if (!std::all_of(between.begin(), between.end(), [](const ir::IrInsn& x) { return stays_in_place(x.word); }) ||
        !insns_keep_reg(between, *reg))
      return std::nullopt;
    return ZeroTestBranch{j, *reg, target, fall, ((br.word >> 28) & 1) != 0};
  }
  return std::nullopt;
}

std::vector<SunkCompare> plan_sunk_compares(const FnEmitter& e, const ir::IrBlock& b, std::uint8_t mode,
                                            std::optional<std::size_t> skip) {
  std::vector<SunkCompare> out;
  const auto& items = b.insns;
  if (!e.cfg.branch_light || !e.cfg.lazy_flags || !e.flags_tracked || e.cfg.block_entry_hooks || mode == 2 ||
      items.size() < 4 || e.pipelined_copy_loops.count(b.start) || e.swar_read_loops.count(b.start))
    return out;
  const std::size_t last = items.size() - 1;
  const auto dead_before = [&](std::size_t i) { return flags_dead_before(e, items[i]); };
  for (std::size_t i = 0; i + 3 <= last; ++i) {
    const auto sources = compare_sources(items[i].word);
    if (skip == i || !sources || !dead_before(i)) continue;
    bool clobbers = false;
    std::size_t j = i + 1;
    for (; j < last; ++j) {
      const std::uint32_t w = items[j].word;
      const auto fx = liveness::instruction_effects_raw(w);
      if (field(w, 28) != 14 || fx.flags_read) break;
      const auto rw = program_info::insn_gpr_vfp_rw(w);
      if (fx.flags_write || fx.unknown || rw.unknown || field(w, 24) == 0xF || (rw.gpr_write & *sources)) {
        j = last;  // the compare cannot pass this word
        break;
      }
      clobbers |= !abi::cond_body_preserves_nzcv(w) && !literal_load_target(e.cfg, w, items[j].address);
    }
    if (j < last && clobbers && j > i + 1) {
      out.push_back({i, j});
      i = j - 1;
    }
  }
  return out;
}

bool flags_dead_before(const FnEmitter& e, const ir::IrInsn& insn) {
  auto it = e.insn_flags_after.find(insn.address);
  const auto fx = liveness::instruction_effects_raw(insn.word);
  return it != e.insn_flags_after.end() && ((fx.flags_read | (it->second & ~fx.aux)) & 15) == 0;
}

bool CompareSinker::step(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t i,
                         const WordTranslator& translate) {
  if (pending_ && i == pending_->end) {
    translate(e, items[pending_->start].word, items[pending_->start].address);
    pending_.reset();
  }
  while (next_ < plan_.size() && plan_[next_].start < i) ++next_;
  if (next_ == plan_.size() || plan_[next_].start != i) return false;
  // The flags before the compare are dead: nothing needs them saved.
  pending_ = plan_[next_++];
  drop_flag_state(e);
  return true;
}

void emit_zero_test_branch(FnEmitter& e, const ZeroTestBranch& z, std::uint32_t branch_pc) {
  drop_flag_state(e);
  const std::uint8_t r = e.reg_or_load(9, z.reg, branch_pc);
  const LabelId label = e.branch_target_label(z.target);
  emit_sink_park_and_drop_caches(e.sink());
  e.main_stream().push({z.is_ne ? ColdKind::CbnzLabel : ColdKind::CbzLabel, 0, pack(r, label.index)});
  e.emit_goto_or_branch(z.fall);
}

std::size_t try_emit_fused_prologue(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> items,
                                    std::size_t i, std::size_t limit, const WordTranslator& translate) {
  const std::uint32_t push = items[i].word;
  if (!e.has_guest_memory || (push & kPushMask) != kPush) return 0;
  const std::uint32_t bytes = 4 * list_count(push);
  if (bytes == 0 || (push & (kSp | kPc))) return 0;
  const std::size_t s1 = first_not_neutral(items, i + 1, limit);
  if (!is_sub_sp(items, s1, limit)) return 0;
  const std::uint32_t a = insn_bits::dp_imm(items[s1].word);
  if (a + bytes > 4095) return 0;
  const std::size_t s2 = first_not_neutral(items, s1 + 1, limit);
  if (is_sub_sp(items, s2, limit)) {
    const std::uint32_t b = insn_bits::dp_imm(items[s2].word);
    if (a + bytes + b <= 4095) {
      mem.emit_block_transfer_with_sp_adj(push, items[i].address, 0, a + b);
      emit_moved(e, items, i + 1, s1, translate);
      emit_moved(e, items, s1 + 1, s2, translate);
      return s2 + 1 - i;
    }
  }
  mem.emit_block_transfer_with_sp_adj(push, items[i].address, 0, a);
  emit_moved(e, items, i + 1, s1, translate);
  return s1 + 1 - i;
}

std::size_t try_emit_fused_epilogue(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> items,
                                    std::size_t i, std::size_t limit) {
  const std::uint32_t add = items[i].word;
  if (!e.has_guest_memory || (add & kSpImmMask) != kAddSp) return 0;
  std::uint32_t a = insn_bits::dp_imm(add);
  if (a == 0 || a > 4095) return 0;
  std::size_t o = i + 1;
  if (o < limit && (items[o].word & kSpImmMask) == kAddSp) {
    const std::uint32_t b = insn_bits::dp_imm(items[o].word);
    if (a + b < 4096) {
      a += b;
      if (items[o].word & 0xFF) ++o;
    }
  }
  const std::size_t last = items.size() - 1;
  if (o >= items.size()) return 0;
  const std::uint32_t pop = items[o].word;
  const bool returning = o == last && (pop & kPopMask) == kPopPc;
  const bool plain = o < limit && (pop & kPopMask) == kPop && (pop & 0xFFFF) != 0;
  if ((!returning && !plain) || (pop & kSp) || a + 4 * list_count(pop) >= 4096) return 0;
  mem.emit_block_transfer_with_sp_adj(pop, items[o].address, a, 0);
  return o + 1 - i;
}

std::vector<const ir::IrBlock*> block_emission_order(const FnEmitter& e, std::uint8_t mode) {
  const auto& blocks = e.func.blocks;
  std::vector<const ir::IrBlock*> order;
  for (const auto& b : blocks) order.push_back(&b);
  const auto by_start = [](const ir::IrBlock* a, const ir::IrBlock* b) { return a->start < b->start; };
  const bool ascending = std::adjacent_find(order.begin(), order.end(), [](auto* a, auto* b) {
                           return a->start >= b->start;
                         }) == order.end();
  if (!ascending || !e.cfg.branch_light || e.cfg.block_entry_hooks || mode == 2) {
    std::stable_sort(order.begin(), order.end(), by_start);
    // A block discovered twice at one start is emitted once.
    order.erase(std::unique(order.begin(), order.end(), [](auto* a, auto* b) { return a->start == b->start; }),
                order.end());
    return order;
  }
  BranchShapeFacts facts;
  facts.entry = e.func.entry;
  facts.block_flags_live_in.insert(e.block_flags_entry.begin(), e.block_flags_entry.end());
  add_compare_loop_facts(e, mode, facts);
  const BranchShapes shapes(blocks, facts);
  order.clear();
  for (std::size_t i : shapes.plan_block_order(false).order) order.push_back(&blocks[i]);
  return order;
}

}  // namespace arm32_to_a64::emitter

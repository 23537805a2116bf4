// Copy recognisers as short scans over a block's words; preload hints are
// skipped wherever they stand, and any other doubt gives no plan.
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kPc = 1u << 15;

bool hint(std::uint32_t w) {
  return (w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000 || (w & 0xFF70F000) == 0xF450F000 ||
         (w & 0xFF70F010) == 0xF650F000;
}
bool ldmia(std::uint32_t w) { return (w & 0xFFD00000) == 0xE8900000; }
bool stmia(std::uint32_t w) { return (w & 0xFFD00000) == 0xE8800000; }
std::uint32_t list_of(std::uint32_t w) { return w & 0xFFFF; }
std::uint32_t bytes_of(std::uint32_t list) { return 4 * static_cast<std::uint32_t>(__builtin_popcount(list)); }
std::uint32_t bit_of(std::uint32_t r) { return 1u << r; }

// An AL ADD or SUB immediate whose value an A64 ADD/SUB immediate holds.
bool add_sub_imm(std::uint32_t w) {
  if ((w & 0xFE000000) != 0xE2000000) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  const std::uint32_t imm = insn_bits::dp_imm(w);
  return (op == 4 || op == 2) && field(w, 16) != 15 && field(w, 12) != 15 && (imm < 4096 || (imm & ~0xFFF000u) == 0);
}

std::size_t skip_hints(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end) {
  while (i < end && hint(insns[i].word)) ++i;
  return i;
}

bool writes_back_fully(const SplitCopyGroup& g) {
  return !g.has_alu && g.source_advance == g.total && g.destination_advance == g.total;
}

}  // namespace

std::optional<SplitCopyGroup> scan_split_copy_items(std::span<const ir::IrInsn> insns, std::size_t start,
                                                    std::size_t end) {
  if (!(start + 3 < end) || end > insns.size()) return std::nullopt;
  const std::uint32_t first = insns[start].word;
  const std::uint32_t b = field(first, 16);
  if ((first >> 20) != 0xE8B || b == 15 || list_of(first) == 0 || (list_of(first) & (bit_of(b) | kPc)))
    return std::nullopt;
  SplitCopyGroup g;
  g.source_base = static_cast<std::uint8_t>(b);
  g.loads.push_back({first, insns[start].address, list_of(first), true});
  g.regs = list_of(first);
  g.total = g.source_advance = bytes_of(g.regs);
  std::size_t i = start + 1;
  while (g.loads.size() < 4) {
    i = skip_hints(insns, i, end);
    if (i >= end) break;
    const std::uint32_t w = insns[i].word;
    const std::uint32_t list = list_of(w);
    if (!ldmia(w) || field(w, 16) != b || list == 0 || (list & (g.regs | bit_of(b) | kPc))) break;
    const bool wb = bit(w, 21);
    g.loads.push_back({w, insns[i].address, list, wb});
    g.regs |= list;
    g.total += bytes_of(list);
    if (wb) g.source_advance += bytes_of(list);
    ++i;
    if (!wb) break;
  }
  if (g.loads.size() < 2) return std::nullopt;
  i = skip_hints(insns, i, end);
  if (i < end) {
    const std::uint32_t w = insns[i].word;
    const std::uint32_t rd = field(w, 12), rn = field(w, 16);
    if (add_sub_imm(w) && rd != b && rn != b && !(g.regs & (bit_of(rd) | bit_of(rn)))) {
      g.has_alu = true;
      g.alu_word = w;
      g.alu_address = insns[i].address;
      ++i;
    }
  }
  for (std::size_t k = 0; k < g.loads.size(); ++k) {
    i = skip_hints(insns, i, end);
    if (i >= end) return std::nullopt;
    const std::uint32_t w = insns[i].word;
    const std::uint32_t d = field(w, 16);
    const bool wb = bit(w, 21);
    if (!stmia(w) || list_of(w) != g.loads[k].list || (k + 1 < g.loads.size() && !wb)) return std::nullopt;
    if (k == 0) {
      const bool alu_reg = g.has_alu && (d == field(g.alu_word, 12) || d == field(g.alu_word, 16));
      if (d == 15 || d == b || (g.regs & bit_of(d)) || alu_reg) return std::nullopt;
      g.destination_base = static_cast<std::uint8_t>(d);
    } else if (d != g.destination_base) {
      return std::nullopt;
    }
    g.stores.push_back({w, insns[i].address, list_of(w), wb});
    if (wb) g.destination_advance += bytes_of(list_of(w));
    ++i;
  }
  g.consumed = i - start;
  return g;
}

std::optional<SplitCopyPlan> build_split_copy_groups(std::span<const ir::IrInsn> insns, std::size_t start,
                                                     std::size_t end) {
  auto g1 = scan_split_copy_items(insns, start, end);
  if (!g1) return std::nullopt;
  SplitCopyPlan plan;
  plan.consumed = g1->consumed;
  plan.total = g1->total;
  plan.source_advance = g1->source_advance;
  plan.destination_advance = g1->destination_advance;
  plan.source_base = g1->source_base;
  plan.destination_base = g1->destination_base;
  const bool chain = writes_back_fully(*g1);
  const std::uint32_t regs = g1->regs;
  plan.groups.push_back(std::move(*g1));
  while (chain && start + plan.consumed < end && plan.groups.size() < 8) {
    auto g = scan_split_copy_items(insns, start + plan.consumed, end);
    if (!g || g->source_base != plan.source_base || g->destination_base != plan.destination_base || g->regs != regs ||
        g->has_alu || plan.total + g->total > 256)
      break;
    plan.consumed += g->consumed;
    plan.total += g->total;
    plan.source_advance += g->source_advance;
    plan.destination_advance += g->destination_advance;
    const bool full = writes_back_fully(*g);
    plan.groups.push_back(std::move(*g));
    if (!full) break;
  }
  return plan;
}

std::optional<BlockCopySummary> find_split_copy_group(std::span<const ir::IrInsn> insns, std::size_t start,
                                                      std::size_t end) {
  const auto plan = build_split_copy_groups(insns, start, end);
  if (!plan) return std::nullopt;
  return BlockCopySummary{plan->consumed,           plan->total,       plan->source_advance,
                          plan->destination_advance, plan->source_base, plan->destination_base};
}

std::optional<PipelinedCopyLoop> detect_pipelined_copy_loop(std::span<const ir::IrInsn> insns,
                                                            std::uint32_t block_start) {
  const std::size_t n = insns.size();
  if (n <= 3) return std::nullopt;
  const auto& br = insns[n - 1];
  const std::uint32_t cond = br.word >> 28;
  const std::int32_t off = static_cast<std::int32_t>(br.word << 8) >> 6;
  if (field(br.word, 24) != 0xA || cond > 13 || br.address + 8 + static_cast<std::uint32_t>(off) != block_start)
    return std::nullopt;
  std::size_t i = skip_hints(insns, 0, n - 1);
  if (i >= n - 1) return std::nullopt;
  PipelinedCopyLoop p;
  p.cond = cond;
  std::vector<std::uint32_t> stored, loaded;
  std::uint32_t store_lists = 0, counter_regs = 0;
  bool counter = false;
  for (;; ++i) {
    if (i >= n - 1) return std::nullopt;  // no loads
    const std::uint32_t w = insns[i].word;
    if (hint(w)) continue;
    const std::uint32_t rn = field(w, 16), list = list_of(w);
    if ((w >> 20) == 0xE8A && p.stores.size() < 4) {
      if (list == 0 || (list & (store_lists | bit_of(rn) | kPc | counter_regs)) || rn == 15 ||
          (!p.stores.empty() && rn != p.destination_base))
        return std::nullopt;
      p.destination_base = static_cast<std::uint8_t>(rn);
      p.stores.push_back({w, insns[i].address, list, true});
      store_lists |= list;
      for (std::uint32_t r = 0; r < 16; ++r)
        if ((list >> r) & 1) stored.push_back(r);
      continue;
    }
    if (counter) break;
    if (p.stores.empty()) return std::nullopt;
    const std::uint32_t rd = field(w, 12);
    if (!add_sub_imm(w) || !bit(w, 20) || rn == p.destination_base || rd == p.destination_base ||
        (store_lists & (bit_of(rn) | bit_of(rd))))
      return std::nullopt;
    counter = true;
    counter_regs = bit_of(rn) | bit_of(rd);
    p.counter_word = w;
    p.counter_address = insns[i].address;
    p.stores_before_counter = p.stores.size();
  }
  if (!counter || p.stores.empty() || (stored.size() != 4 && stored.size() != 8)) return std::nullopt;
  for (std::size_t j = 0; j < stored.size(); ++j)
    if (stored[j] != stored[0] + j) return std::nullopt;
  if (stored[0] + stored.size() > 15) return std::nullopt;
  p.first_register = static_cast<std::uint8_t>(stored[0]);
  p.bytes = static_cast<std::uint32_t>(4 * stored.size());
  std::uint32_t load_lists = 0;
  for (; i < n - 1; ++i) {
    const std::uint32_t w = insns[i].word;
    if (hint(w)) continue;
    const std::uint32_t rn = field(w, 16), list = list_of(w);
    const bool ok = (w & 0x0FF00000) == 0x08B00000 && (w >> 28) == cond && p.loads.size() < 4 && list != 0 &&
                    !(list & (load_lists | bit_of(rn) | kPc)) && rn != 15 && rn != p.destination_base &&
                    !(counter_regs & bit_of(rn)) && (p.loads.empty() || rn == p.source_base);
    if (!ok) return std::nullopt;
    p.source_base = static_cast<std::uint8_t>(rn);
    p.loads.push_back({w, insns[i].address, list, true});
    load_lists |= list;
    for (std::uint32_t r = 0; r < 16; ++r)
      if ((list >> r) & 1) loaded.push_back(r);
  }
  if (p.loads.empty() || loaded != stored) return std::nullopt;
  return p;
}

}  // namespace arm32_to_a64::emitter

// Copy recognisers as short scans over a block's words; preload hints are
// skipped wherever they stand, and any other doubt gives no plan.
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"

#include <algorithm>
#include <bit>

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kPc = 1u << 15;

// Matches PLD, PLDW and PLI in their immediate and register forms. The masks leave the
// add/subtract bit free, and the register forms also need bit 4 clear.
bool hint(std::uint32_t w) {
  return (w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000 || (w & 0xFF70F000) == 0xF450F000 ||
         (w & 0xFF70F010) == 0xF650F000;
}
// The mask leaves only the writeback bit open above the base field, so a conditional load, another
// addressing mode or the user-bank form does not match.
bool ldmia(std::uint32_t w) { return (w & 0xFFD00000) == 0xE8900000; }
bool stmia(std::uint32_t w) { return (w & 0xFFD00000) == 0xE8800000; }
std::uint32_t list_of(std::uint32_t w) { return w & 0xFFFF; }
std::uint32_t bytes_of(std::uint32_t list) { return 4 * static_cast<std::uint32_t>(__builtin_popcount(list)); }
std::uint32_t bit_of(std::uint32_t r) { return 1u << r; }

// An AL ADD or SUB immediate whose value an A64 ADD/SUB immediate holds.
bool add_sub_imm(std::uint32_t w) {
  // The S bit is not tested, so ADDS and SUBS pass as well; a caller that cares about flags has to
  // check bit 20 itself.
  if ((w & 0xFE000000) != 0xE2000000) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  const std::uint32_t imm = insn_bits::dp_imm(w);
  // An A64 immediate is 12 bits, optionally shifted left by 12: 0xFF000 passes, while 0x3FC00 has
  // bits in both halves and fails. r15 is refused as source and destination.
  return (op == 4 || op == 2) && field(w, 16) != 15 && field(w, 12) != 15 && (imm < 4096 || (imm & ~0xFFF000u) == 0);
}

std::size_t skip_hints(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end) {
  while (i < end && hint(insns[i].word)) ++i;
  return i;
}

// True when both bases have moved by exactly the bytes copied, so a following group carries on
// where this one stopped. A group with an ADD or SUB inside it never qualifies.
bool writes_back_fully(const SplitCopyGroup& g) {
  return !g.has_alu && g.source_advance == g.total && g.destination_advance == g.total;
}

constexpr std::uint32_t kWritebackBit = 1u << 21;
constexpr std::uint32_t kMaxChainWords = 64;
constexpr std::size_t kMaxPairs = 8;

// VLDMIA/VSTMIA: the register range must agree and fit S0-S31.
bool vfp_pair_ok(std::uint32_t a, std::uint32_t b, BlockCopyChain& c) {
  const bool dbl = bit(a, 8);
  const std::uint32_t imm8 = a & 0xFF, d = bit(a, 22) ? 1 : 0, vd = field(a, 12);
  // For doubles, a set D bit would name D16 to D31, which have no S names, and an odd word count
  // is not a whole number of doubles.
  if (bit(b, 8) != dbl || (dbl && (d || (imm8 & 1)))) return false;
  if ((a & 0x4000FF) != (b & 0x4000FF) || field(a, 12) != field(b, 12)) return false;
  c.count = imm8;
  // Doubles and singles are both expressed as S numbers: a transfer of D8 and D9 has vd = 8 and
  // imm8 = 4, giving first = 16 and count = 4, that is S16 to S19.
  c.first = static_cast<std::uint8_t>(dbl ? 2 * vd : 2 * vd + d);
  return c.count >= 2 && c.first + c.count <= 32;
}

// Reads the two base fields of c, so the caller must fill them in first. A base inside the list is
// refused because the load would change an address the copy still uses.
bool core_pair_ok(std::uint32_t a, std::uint32_t b, BlockCopyChain& c) {
  c.list = static_cast<std::uint16_t>(list_of(a));
  c.count = static_cast<std::uint32_t>(std::popcount(c.list));
  // The extra bit 16 bounds the scan for an empty list, which then fails the count test below.
  c.first = static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(c.list) | 0x10000));
  const std::uint32_t bases = bit_of(c.source_base) | bit_of(c.destination_base);
  return !(c.list & kPc) && c.count >= 2 && list_of(b) == c.list && !(c.list & bases);
}

}  // namespace

// Counts only the pairs whose load writes back. Three pairs of 16 bytes whose last load leaves its
// base alone advance the source by 32, although 48 bytes are copied.
std::uint32_t BlockCopyChain::source_advance() const {
  return bytes() * static_cast<std::uint32_t>(std::count_if(pairs.begin(), pairs.end(),
                                                            [](const BlockCopyPair& p) { return p.load_writeback; }));
}
std::uint32_t BlockCopyChain::destination_advance() const {
  return bytes() * static_cast<std::uint32_t>(std::count_if(pairs.begin(), pairs.end(),
                                                            [](const BlockCopyPair& p) { return p.store_writeback; }));
}

// The VFP masks leave the D bit, writeback bit and precision bit open; vfp_pair_ok then checks
// that D and precision agree between the two words.
CopyPairShape copy_pair_shape(std::uint32_t load, std::uint32_t store) {
  if (ldmia(load) && stmia(store)) return CopyPairShape::core;
  if ((load & 0xFF900E00) == 0xEC900A00 && (store & 0xFF900E00) == 0xEC800A00) return CopyPairShape::vfp;
  return CopyPairShape::none;
}

// Collects directly adjacent load/store pairs that repeat the first one. Failure of the first pair
// gives no plan, while a later mismatch just ends the chain with the pairs found so far. A hint
// between pairs also ends it.
std::optional<BlockCopyChain> find_block_copy_chain(std::span<const ir::IrInsn> insns, std::size_t index,
                                                    std::size_t end) {
  end = std::min(end, insns.size());
  if (index + 1 >= end) return std::nullopt;
  const std::uint32_t a = insns[index].word, b = insns[index + 1].word;
  const CopyPairShape shape = copy_pair_shape(a, b);
  if (shape == CopyPairShape::none) return std::nullopt;
  BlockCopyChain c;
  c.vfp = shape == CopyPairShape::vfp;
  c.source_base = static_cast<std::uint8_t>(field(a, 16));
  c.destination_base = static_cast<std::uint8_t>(field(b, 16));
  if (c.source_base == 15 || c.destination_base == 15 || c.source_base == c.destination_base) return std::nullopt;
  if (!(c.vfp ? vfp_pair_ok(a, b, c) : core_pair_ok(a, b, c))) return std::nullopt;
  for (std::size_t k = 0; k < kMaxPairs; ++k) {
    const std::size_t i = index + 2 * k;
    if (k > 0) {
      const BlockCopyPair& last = c.pairs.back();
      // The next pair continues the copy only if the previous one moved both bases, so a pair
      // without full writeback can only be the last.
      if (!last.load_writeback || !last.store_writeback || i + 1 >= end) break;
      // The words must equal the first pair in everything but writeback, which keeps the bases and
      // the register list the same along the chain.
      if (((insns[i].word ^ a) & ~kWritebackBit) || ((insns[i + 1].word ^ b) & ~kWritebackBit)) break;
      // Limits the chain to 256 bytes: with 16 words per pair it stops after four pairs, before
      // kMaxPairs is reached.
      if (c.count * (k + 1) > kMaxChainWords) break;
    }
    c.pairs.push_back({insns[i].word, insns[i].address, insns[i + 1].word, insns[i + 1].address,
                       bit(insns[i].word, 21), bit(insns[i + 1].word, 21)});
  }
  return c;
}

// Recognises two to four loads from one base, at most one ADD or SUB, then stores that mirror the
// loads. For LDMIA r1!, {r3, r4}; LDMIA r1!, {r5, r6} and the matching STMIA r0! words, regs is
// 0x78, total is 16 and consumed is 4.
std::optional<SplitCopyGroup> scan_split_copy_items(std::span<const ir::IrInsn> insns, std::size_t start,
                                                    std::size_t end) {
  if (!(start + 3 < end) || end > insns.size()) return std::nullopt;
  const std::uint32_t first = insns[start].word;
  const std::uint32_t b = field(first, 16);
  // The first load must write back, since otherwise the second would read the same address again.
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
    // A list that overlaps earlier ones would overwrite a value not yet stored, so such a load
    // ends the run; the store checks below then decide whether the group stands.
    if (!ldmia(w) || field(w, 16) != b || list == 0 || (list & (g.regs | bit_of(b) | kPc))) break;
    const bool wb = bit(w, 21);
    g.loads.push_back({w, insns[i].address, list, wb});
    g.regs |= list;
    g.total += bytes_of(list);
    if (wb) g.source_advance += bytes_of(list);
    ++i;
    // Without writeback the base no longer tracks the bytes read, so this must be the last load.
    if (!wb) break;
  }
  if (g.loads.size() < 2) return std::nullopt;
  i = skip_hints(insns, i, end);
  if (i < end) {
    const std::uint32_t w = insns[i].word;
    const std::uint32_t rd = field(w, 12), rn = field(w, 16);
    // The ADD or SUB may stand between the loads and stores only because it touches neither the
    // source base nor a copied register. The destination base is checked against it once the first
    // store is known.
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
    // Each store needs the same list as the load at its position, which keeps the byte order of
    // the copy, and every store but the last must write back.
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
  // The length includes hints passed over inside the group, so callers can step over the whole
  // run, but not hints after the last store.
  g.consumed = i - start;
  return g;
}

// Joins up to eight groups of at most 256 bytes in total. Since the scan expects a load at its
// first word, a hint between two groups ends the plan.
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
  // Both facts are taken from the group before the move below empties it.
  const bool chain = writes_back_fully(*g1);
  const std::uint32_t regs = g1->regs;
  plan.groups.push_back(std::move(*g1));
  while (chain && start + plan.consumed < end && plan.groups.size() < 8) {
    auto g = scan_split_copy_items(insns, start + plan.consumed, end);
    // Later groups must use the same register set, so the last group alone determines what those
    // registers hold at the end.
    if (!g || g->source_base != plan.source_base || g->destination_base != plan.destination_base || g->regs != regs ||
        g->has_alu || plan.total + g->total > 256)
      break;
    plan.consumed += g->consumed;
    plan.total += g->total;
    plan.source_advance += g->source_advance;
    plan.destination_advance += g->destination_advance;
    const bool full = writes_back_fully(*g);
    plan.groups.push_back(std::move(*g));
    // A group that leaves a base short of its end is still part of the plan, but nothing can
    // follow it.
    if (!full) break;
  }
  return plan;
}

std::optional<BlockCopySummary> find_split_copy_group(std::span<const ir::IrInsn> insns, std::size_t start,
                                                      std::size_t end) {
  // The simple chain is tried first; its pairs are adjacent, so it covers exactly two words per
  // pair.
  if (const auto chain = find_block_copy_chain(insns, start, end))
    return BlockCopySummary{2 * chain->pairs.size(),      chain->total(),      chain->source_advance(),
                            chain->destination_advance(), chain->source_base, chain->destination_base};
  const auto plan = build_split_copy_groups(insns, start, end);
  if (!plan) return std::nullopt;
  return BlockCopySummary{plan->consumed,           plan->total,       plan->source_advance,
                          plan->destination_advance, plan->source_base, plan->destination_base};
}

// Recognises a loop that stores the registers filled by the previous pass, steps a counter and
// reloads the same registers under the loop condition. The order is stores, counter, optional
// further stores, loads, then the branch back to block_start.
std::optional<PipelinedCopyLoop> detect_pipelined_copy_loop(std::span<const ir::IrInsn> insns,
                                                            std::uint32_t block_start) {
  const std::size_t n = insns.size();
  if (n <= 3) return std::nullopt;
  const auto& br = insns[n - 1];
  const std::uint32_t cond = br.word >> 28;
  // Sign-extends the 24-bit word offset and multiplies it by 4. A field of 0xFFFFF9 gives -28, and
  // with the PC 8 bytes ahead the branch must stand at block_start + 20.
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
      // Stores after the counter must not include its registers, because they would store the
      // stepped value; before the counter counter_regs is zero and this part has no effect.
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
    // The S bit is required because the loads and the branch depend on the flags set here. The
    // counter must also keep clear of the destination base and the registers stored so far.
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
  // The registers must be consecutive across all stores: {r3-r6} then {r7-r10} gives
  // first_register = 3 and bytes = 32. The next check keeps r15 out of the run.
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
    // The loads must carry the branch's own condition, so they run exactly when the loop goes
    // round again, and their base must differ from the destination and counter registers.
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
  // Comparing the flattened sequences lets loads and stores split the registers differently, as
  // long as each register keeps its place in the block.
  if (p.loads.empty() || loaded != stored) return std::nullopt;
  return p;
}

}  // namespace arm32_to_a64::emitter

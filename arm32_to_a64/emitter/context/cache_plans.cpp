// The plan builder walks blocks once in block order with the states that
// earlier blocks left (back edges never carry one), so a cache crosses a join
// only when every forward predecessor ends with it at the same anchor. Loops
// are scored as a whole: a base that no member moves or clobbers is kept from
// the entry or chosen afresh, and members are then walked without new seeds.
#include "arm32_to_a64/emitter/context/cache_plans.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <tuple>

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;
using K = CacheEventKind;

// Load then store of one copy kind: (mask, load, store).
constexpr std::uint32_t kCopyPairs[][3] = {
    {0xFFF00000, 0xE5900000, 0xE5800000},  // LDR then STR, immediate offset
    {0xFFF00FFF, 0xE4900004, 0xE4800004},  // LDR then STR, post-indexed #4
    {0xFFB00F00, 0xED900A00, 0xED800A00},  // VLDR then VSTR, S
    {0xFFF00F00, 0xED900B00, 0xED800B00},  // VLDR then VSTR, D with U set
};

// Both ends are inclusive and match the reach of a signed 12-bit ARM load or store offset: -4095
// and 4095 pass, 4096 does not.
bool in_anchor_range(std::int64_t v) { return v >= -4095 && v <= 4095; }

const ir::IrBlock* block_at(std::span<const ir::IrBlock> blocks, const AddrMap<std::uint64_t>& positions,
                            std::uint32_t start, std::size_t& pos) {
  auto it = positions.find(start);
  // An unknown start is an ordinary result and leaves `pos` as it was, so callers must test the
  // pointer before they index events with `pos`. A position past the end means the map and the
  // span disagree, which stops the program.
  if (it == positions.end()) return nullptr;
  if (it->second >= blocks.size())
    platform::die("block position " + std::to_string(it->second) + " beyond " + std::to_string(blocks.size()) +
                  " blocks");
  pos = it->second;
  return &blocks[pos];
}

// Whether an event of the loop moves or kills a cache on `base`.
bool disturbs(const CacheEvent& e, std::uint8_t base) {
  switch (e.kind) {
    // A load can overwrite its own base without writeback: LDR r2, [r2] sets bit 2 of `written`,
    // and base 2 is then disturbed.
    case K::Access: return ((e.written >> base) & 1) || (e.base == base && e.writeback != 0);
    case K::Adjust: return e.base == base;
    case K::SeedPoint: return e.base == base && e.delta != 0;
    case K::Clobber: return (e.mask >> base) & 1;
    case K::Barrier: return true;
  }
  // A kind outside the switch counts as disturbing, so the loop gives up its cache rather than
  // keep one across an unknown effect.
  return true;
}

// Candidate anchors per register: the smallest offset of a plain access.
using Candidates = std::array<std::optional<std::int32_t>, 15>;
void add_candidates(std::span<const CacheEvent> events, bool write_plan, Candidates& out) {
  for (const auto& e : events) {
    // Base 15 has no slot in the 15-entry array, and a register offset has no constant that could
    // serve as an anchor.
    if (e.kind != K::Access || e.base >= 15 || e.offset == kRegisterOffset || !in_anchor_range(e.offset)) continue;
    if (e.writeback != 0 || e.wide || ((e.written >> e.base) & 1) || (write_plan && e.size > 7)) continue;
    auto& c = out[e.base];
    // The minimum is signed, not nearest to zero: offsets 8, then -4, leave -4. `out` is not
    // reset, so calls for several blocks gather the smallest offset over all of them.
    c = c ? std::min(*c, e.offset) : e.offset;
  }
}

}  // namespace

bool block_passes_cache(const ir::IrBlock& b) {
  if (b.insns.empty()) return false;
  const std::uint32_t c = b.insns.back().word;
  // A plain B passes whatever its edges are. Condition 15 is excluded because the same bits 27-24
  // then encode BLX immediate, which is a call.
  if (field(c, 24) == 0xA && (c >> 28) != 0xF) return true;
  if (b.edges.size() != 1 || b.edges[0].kind != ir::EdgeKind::fallthrough) return false;
  const bool bl_or_svc = field(c, 24) == 0xB || field(c, 24) == 0xF;
  const bool blx = (c & 0xFE000000) == 0xFA000000 || (c & 0x0FFFFFF0) == 0x012FFF30;
  // Calls, SVC and block transfers (bits 27-25 equal to 4) stop the cache even though control
  // falls through to the next block.
  return !bl_or_svc && !blx && field(c, 25, 3) != 4;
}

bool has_copy_pair(const ir::IrBlock& b) {
  if (b.insns.size() <= 3) return false;
  // Each mask keeps the condition and opcode bits and drops the base and data registers, so
  // 0xE5910000 followed by 0xE5820000 matches the first row. The loaded and stored registers are
  // not compared.
  for (std::size_t i = 0; i + 1 < b.insns.size(); ++i)
    for (const auto& [mask, load, store] : kCopyPairs)
      if ((b.insns[i].word & mask) == load && (b.insns[i + 1].word & mask) == store) return true;
  return false;
}

CacheCursor merge_pred_cache_states(std::span<const std::uint32_t> starts, const AddrMap<CacheCursor>& outgoing) {
  if (starts.empty()) platform::die("cache state merge over no predecessors");
  CacheCursor merged;
  for (std::uint32_t s : starts) {
    auto it = outgoing.find(s);
    // A predecessor with no recorded state, for instance one that has not been walked yet, makes
    // the result absent. A present but empty seed list is different: it is a live cache that no
    // listed instruction established.
    if (it == outgoing.end() || !it->second.seeds) return {};
    const CacheCursor& k = it->second;
    if (!merged.seeds) {
      merged = k;
      continue;
    }
    if (k.base != merged.base || k.offset != merged.offset) return {};
    // Agreement needs the same base and offset only; the seeds are united without repeats, so
    // {0x100} and {0x100, 0x140} give {0x100, 0x140}.
    for (std::uint32_t pc : *k.seeds)
      if (std::find(merged.seeds->begin(), merged.seeds->end(), pc) == merged.seeds->end()) merged.seeds->push_back(pc);
  }
  return merged;
}

std::vector<std::uint32_t> cache_flow_successors(const ir::IrBlock& b,
                                                 const AddrMap<std::vector<std::uint32_t>>& fwd_preds,
                                                 const AddrMap<LoopCarryHeader>& loops) {
  std::vector<std::uint32_t> out;
  auto lists = [&](const std::vector<std::uint32_t>& v) { return std::find(v.begin(), v.end(), b.start) != v.end(); };
  for (const auto& e : b.edges) {
    if (!e.target || (e.kind != ir::EdgeKind::branch && e.kind != ir::EdgeKind::fallthrough)) continue;
    auto f = fwd_preds.find(*e.target);
    auto l = loops.find(*e.target);
    // The target must itself list this block as a forward or loop-entry predecessor, so an edge
    // from a latch is not accepted through the loop table. Two edges to one target put it in the
    // result twice.
    if ((f != fwd_preds.end() && lists(f->second)) || (l != loops.end() && lists(l->second.entry_preds)))
      out.push_back(*e.target);
  }
  return out;
}

std::pair<std::size_t, bool> score_loop_cache_base(std::span<const ir::IrBlock> blocks,
                                                   const AddrMap<std::uint64_t>& positions,
                                                   const BlockEvents& events, const AddressSet32& members,
                                                   std::uint8_t base, std::int32_t anchor,
                                                   std::uint8_t vfp_fast_level) {
  std::size_t count = 0;
  bool exact = false;
  for (std::uint32_t m : members) {
    std::size_t pos = 0;
    const ir::IrBlock* b = block_at(blocks, positions, m, pos);
    if (!b || has_copy_pair(*b)) return {0, false};
    // Only a block with an edge to another member or itself has to let the cache through; a block
    // that just leaves the loop may end in a call. One such edge settles it, hence the break.
    for (const auto& e : b->edges)
      if (e.target && members.count(*e.target)) {
        if (!block_passes_cache(*b)) return {0, false};
        break;
      }
    for (const auto& insn : b->insns) {
      // No value from is_inline_insn rejects the whole loop, as does a written mask that includes
      // the base. A score of 0 thus covers both a refused loop and one without served accesses.
      const auto written = is_inline_insn(insn.word, vfp_fast_level);
      if (!written || ((*written >> base) & 1)) return {0, false};
    }
    for (const auto& e : events[pos]) {
      if (disturbs(e, base)) return {0, false};
      if (e.kind == K::Access && e.base == base && cache_window_hit(e, anchor)) {
        ++count;
        // With anchor 8 and served accesses at 8 and 12 the result is (2, true); with the one at
        // 12 alone it is (1, false).
        exact |= e.offset == anchor || e.offset == kRegisterOffset;
      }
    }
  }
  return {count, exact};
}

std::optional<LoopCacheChoice> choose_loop_cache_base(std::span<const ir::IrBlock> blocks,
                                                      const AddrMap<std::uint64_t>& positions,
                                                      const BlockEvents& events, std::uint32_t header,
                                                      const AddressSet32& members, bool write_plan,
                                                      std::uint8_t vfp_fast_level) {
  Candidates at_header{}, in_members{};
  std::size_t pos = 0;
  if (block_at(blocks, positions, header, pos)) add_candidates(events[pos], write_plan, at_header);
  for (std::uint32_t m : members)
    if (block_at(blocks, positions, m, pos)) add_candidates(events[pos], write_plan, in_members);
  std::optional<LoopCacheChoice> best;
  bool best_at_header = false;
  for (std::uint8_t r = 0; r < 15; ++r) {
    const bool from_header = at_header[r].has_value();
    // An offset seen in the header wins over a smaller one elsewhere in the loop, so only one
    // anchor per register is ever scored.
    const auto offset = from_header ? at_header[r] : in_members[r];
    if (!offset) continue;
    const auto [count, exact] =
        score_loop_cache_base(blocks, positions, events, members, r, *offset, vfp_fast_level);
    if (count == 0) continue;
    // Header candidates first, then more uses, a nearer anchor, a lower register.
    const auto key = [](bool h, std::size_t n, std::int32_t off) { return std::tuple(!h, ~n, std::abs(off)); };
    // `~n` reverses the order of counts, so 5 uses sort before 3. A header candidate with 3 uses
    // still beats another with 9, and the strict comparison leaves a full tie with the lower
    // register, which was tried first.
    if (!best || key(from_header, count, *offset) < key(best_at_header, best->score, best->offset)) {
      best = LoopCacheChoice{r, *offset, count};
      best_at_header = from_header;
    }
  }
  return best;
}

BlockCachePlan plan_block_caches(std::span<const ir::IrBlock> blocks,
                                 const AddrMap<std::vector<std::uint32_t>>& fwd_preds,
                                 const AddrMap<LoopCarryHeader>& loops, bool write_plan, std::uint8_t vfp_fast_level,
                                 const AddressSet32* write_uses) {
  BlockCachePlan plan;
  AddrMap<std::uint64_t> positions;
  BlockEvents events;
  events.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    positions[blocks[i].start] = i;
    events.push_back(collect_cache_events(blocks[i].insns, write_plan, write_uses));
  }
  // `pending` holds the cache each member of a decided loop must enter with; `outgoing` holds end
  // states by block start. Because `outgoing` fills in block order, a merge can see only blocks
  // already walked.
  AddrMap<CacheCursor> pending, outgoing;
  AddressSet32* uses = write_plan ? &plan.use_pcs : nullptr;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ir::IrBlock& b = blocks[i];
    const std::uint32_t s = b.start;
    CacheCursor entry;
    bool inherited = false;
    auto take = [&](const LoopCarryHeader& loop, const CacheCursor& k, bool seeded) {
      plan.loop_bases[s] = LoopCacheBase{k.base, k.offset, seeded};
      // The body includes the header, and every member gets the same cursor, so later members take
      // the first branch below and never merge or choose for themselves.
      for (std::uint32_t m : loop.body) pending[m] = k;
      entry = k;
      inherited = true;
    };
    auto take_choice = [&](const LoopCarryHeader& loop, const LoopCacheChoice& c) {
      // The seed list is present but empty: the cache counts as live on entry while no instruction
      // in a block is credited with seeding it.
      take(loop, CacheCursor{c.offset, c.base, std::vector<std::uint32_t>{}}, true);
    };
    if (auto p = pending.find(s); p != pending.end()) {
      entry = p->second;
      inherited = true;
    } else if (auto l = loops.find(s); l != loops.end()) {
      const LoopCarryHeader& loop = l->second;
      // If another loop has already fixed the cache of some member, this loop takes none, since
      // `take` would overwrite that member's state. The header then starts with no cache, because
      // the forward merge is an alternative branch.
      const bool claimed = std::any_of(loop.body.begin(), loop.body.end(), [&](std::uint32_t m) { return pending.count(m); });
      if (!claimed) {
        const CacheCursor st = merge_pred_cache_states(loop.entry_preds, outgoing);
        std::size_t count = 0;
        bool exact = false;
        if (st.seeds)
          std::tie(count, exact) =
              score_loop_cache_base(blocks, positions, events, loop.body, st.base, st.offset, vfp_fast_level);
        // A carried-in cache that some access hits exactly is kept without a search. Otherwise a
        // fresh base wins ties: with 2 uses each, the fresh one is taken and marked as seeded.
        const auto c = count > 0 && exact
                           ? std::nullopt
                           : choose_loop_cache_base(blocks, positions, events, s, loop.body, write_plan, vfp_fast_level);
        if (c && c->score >= count) {
          take_choice(loop, *c);
        } else if (count > 0) {
          take(loop, st, false);
        }
      }
    } else if (auto f = fwd_preds.find(s); f != fwd_preds.end()) {
      entry = merge_pred_cache_states(f->second, outgoing);
    }

    const bool flow = block_passes_cache(b);
    const auto succ = flow ? cache_flow_successors(b, fwd_preds, loops) : std::vector<std::uint32_t>{};
    std::span<const CacheEvent> lookahead;
    auto events_of = [&](std::uint32_t t) -> std::span<const CacheEvent> {
      auto p = positions.find(t);
      return p == positions.end() ? std::span<const CacheEvent>{} : std::span<const CacheEvent>(events[p->second]);
    };
    // The lookahead prefers a successor that has this block as its sole forward predecessor, as no
    // other path decides what enters it. Failing that, the next loop takes the first successor
    // with any events.
    for (std::uint32_t t : succ) {
      auto f = fwd_preds.find(t);
      if (f != fwd_preds.end() && f->second.size() == 1 && f->second[0] == s && !events_of(t).empty()) {
        lookahead = events_of(t);
        break;
      }
    }
    for (std::size_t k = 0; lookahead.empty() && k < succ.size(); ++k) lookahead = events_of(succ[k]);

    plan_block_cache(events[i], lookahead, !succ.empty(), inherited, entry, plan.seed_pcs, uses);
    // `entry` now serves as the end state. A block that stops the cache records nothing, which
    // makes every later merge that lists it come out absent.
    if (flow && entry.seeds) outgoing[s] = std::move(entry);
  }
  if (write_plan) plan.use_pcs.insert(plan.seed_pcs.begin(), plan.seed_pcs.end());
  return plan;
}

}  // namespace arm32_to_a64::emitter

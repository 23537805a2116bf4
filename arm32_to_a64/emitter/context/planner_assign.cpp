// Host-register assignment: the callee-saved pool C, the caller-saved pool K and
// the vector pools, the thresholds that weigh call-site costs against weighted
// uses, and the stable orders that hand registers out. Every order ends in a
// full tie-break, so the plan never depends on the sort's stability.
#include <algorithm>
#include <tuple>
#include <vector>

#include "arm32_to_a64/emitter/context/planner.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::planner {
namespace {

// Bundle of references, valid only during assign_host_registers. has_calls is false when each BL
// was inlined and no indirect call exists.
struct Ctx {
  const PlanInputs& in;
  RegisterUsageProfile& p;
  FunctionResourcePlan& plan;
  bool has_calls;
};

bool written_r(const Ctx& c, std::uint32_t r) { return (c.plan.gpr_written >> r) & 1; }
bool written_s(const Ctx& c, std::uint32_t s) { return (c.plan.vfp_written >> s) & 1; }

// Price of keeping r pinned across calls in a callee-saved host: a reload where the callee
// clobbers the guest register, plus a flush where r is written. One call of weight 4 that does
// both costs 8 for a written register and 4 for one that is only read.
std::uint32_t cost_r(const Ctx& c, std::uint32_t r) {
  return c.p.call_clobber_count[r] + (written_r(c, r) ? c.p.call_flush_count[r] : 0);
}
std::uint32_t cost_s(const Ctx& c, std::uint32_t s) {
  return c.p.vfp_call_clobber_count[s] + (written_s(c, s) ? c.p.vfp_call_flush_count[s] : 0);
}
// Least use count that earns a callee-saved host. At cost 4 a written register needs 7 uses, a
// read-only one 5 if it has uses in loops and 6 otherwise; at cost 0 it is 3.
std::uint32_t cs_threshold_r(const Ctx& c, std::uint32_t r) {
  const std::uint32_t k = cost_r(c, r);
  if (k == 0) return 3;
  if (written_r(c, r)) return k + 3;
  if (c.p.loop_use_count[r] != 0) return std::max(k + 1, 3u);
  return std::max(k + 2, 3u);
}
std::uint32_t cs_threshold_s(const Ctx& c, std::uint32_t s) {
  const std::uint32_t k = cost_s(c, s);
  if (k == 0) return 3;
  if (written_s(c, s)) return k + 3;
  return std::max(k + 1, 3u);
}
// Same question for a caller-saved host, which any call may destroy, so the full call_weight is
// charged instead of the per-register cost, twice if the value must also be written back. At
// weight 4 that means 11 for a written register, 5 for a read-only one used in loops and 6 for
// others.
std::uint32_t xs_threshold_r(const Ctx& c, std::uint32_t r) {
  const std::uint32_t w = c.p.call_weight;
  if (c.p.loop_use_count[r] != 0) {
    if (w == 0) return 2;
    return written_r(c, r) ? 2 * w + 3 : std::max(w + 1, 3u);
  }
  return written_r(c, r) ? 2 * w + 3 : std::max(w + 2, 3u);
}
std::uint32_t xs_threshold_s(const Ctx& c, std::uint32_t s) {
  const std::uint32_t w = c.p.call_weight;
  if (written_s(c, s)) return 2 * w + 3;
  return c.plan.loop_blocks.empty() ? std::max(w + 2, 3u) : std::max(w + 1, 3u);
}
// What a callee-saved host saves over a caller-saved one. With call weight 8, a written register
// and cost 4 the result is 16 - 4 = 12; it is held at 0 where the unsigned subtraction would wrap.
std::uint32_t benefit(std::uint32_t w, bool written, std::uint32_t cost) {
  const std::uint32_t gain = w << (written ? 1 : 0);
  return gain > cost ? gain - cost : 0;
}
// True for a register that is accessed in a single block, defined there first and used by a call.
// Its value lives too briefly for a pin to pay off.
bool call_local(const Ctx& c, std::uint32_t r) {
  return c.p.call_use_count[r] != 0 && c.p.block_count[r] == 1 && c.p.def_first_in_call_block[r];
}

using Pool = std::vector<std::uint8_t>;

// The order matters, since better-ranked registers take earlier entries. x19, x22 and x23 appear
// only when the plan's load, store and extended-state flags leave them free. x24 comes early when
// flags are not tracked and last when they are, so it is never listed twice.
Pool pool_c(const Ctx& c) {
  const auto& plan = c.plan;
  const bool loops = !plan.loop_blocks.empty();
  const bool x24_late = c.in.flags_tracked && c.in.x24_allowed && loops;
  Pool pool;
  if (c.in.block_entry_hooks) {
    pool.push_back(19);
    if (!plan.needs_ext_state) pool.push_back(23);
    if (!c.in.flags_tracked) pool.push_back(24);
    for (std::uint8_t r : {25, 26, 27, 28}) pool.push_back(r);
    if (!plan.has_guest_loads && !plan.has_guest_stores) pool.push_back(22);
    if (!c.has_calls && x24_late) pool.push_back(24);
    return pool;
  }
  if (!c.in.flags_tracked) pool.push_back(24);
  for (std::uint8_t r : {25, 26, 27, 28}) pool.push_back(r);
  if (!c.has_calls) {
    if (!plan.has_guest_loads) pool.push_back(19);
    if (!plan.needs_ext_state) pool.push_back(23);
    if (!plan.has_guest_stores) pool.push_back(22);
    if (x24_late) pool.push_back(24);
  }
  return pool;
}

// A VFP store-multiple that decrements with write-back or increments.
bool vfp_store_multiple(std::uint32_t w) {
  // P and U sit in bits 24-23: 2 is decrement-before, accepted only with write-back, and 1 is
  // increment-after. Single stores have P set and no write-back, so they do not match.
  if ((w & 0x0E100E00) != 0x0C000A00 || (w >> 28) == 15) return false;
  const std::uint32_t pu = (w >> 23) & 3;
  return (pu == 2 && ((w >> 21) & 1)) || pu == 1;
}

template <class F>
bool any_word(const Ctx& c, bool with_leaves, F pred) {
  for (const auto& b : c.in.func.blocks)
    for (const auto& i : b.insns)
      if (pred(i.word)) return true;
  if (!with_leaves || !c.in.program_info) return false;
  for (auto [site, entry] : c.plan.inline_leaf_sites) {
    auto it = c.in.program_info->inline_leaves.find(entry);
    if (it == c.in.program_info->inline_leaves.end()) continue;
    for (const auto& b : it->second.blocks)
      for (const auto& i : b.insns)
        if (pred(i.word)) return true;
  }
  return false;
}

Pool pool_k(const Ctx& c, bool second_base) {
  // Caller-saved hosts are not handed out under block-entry hooks. This empty pool is also what
  // sends assign_host_registers to gpr_case_a even without calls.
  if (c.in.block_entry_hooks) return {};
  const auto& plan = c.plan;
  Pool pool;
  if (!plan.needs_spare_reg) pool.push_back(8);
  pool.push_back(6);
  // x7, x5 and x17 also serve bases_and_scratch: x5 and x7 as scratch registers, x17 as a
  // condition for having any. They are pinned only where stores are few, and a second stream base
  // keeps x5 and x17 out as well.
  if (c.p.loop_store_count <= 1 && !(c.has_calls && c.p.repeat_store_count > 1)) {
    pool.push_back(7);
    if (!second_base) {
      pool.push_back(5);
      pool.push_back(17);
    }
  }
  if (!plan.has_guest_loads && !any_word(c, true, vfp_store_multiple)) {
    pool.push_back(15);
    pool.push_back(16);
  }
  const bool ldm = any_word(c, false, [](std::uint32_t w) { return (w & 0x0E100000) == 0x08100000 && (w >> 28) != 15; });
  if (!ldm && !c.has_calls && !plan.has_guest_stores && !plan.needs_ext_state) pool.push_back(2);
  return pool;
}

// (score, kind, id): score descending, kind ascending, id ascending.
using Scored = std::tuple<std::uint32_t, std::uint8_t, std::int8_t>;
void sort_score(std::vector<Scored>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Scored& a, const Scored& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
}
// (count, index): count descending, index ascending.
using Counted = std::pair<std::uint32_t, std::uint32_t>;
void sort_count(std::vector<Counted>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Counted& a, const Counted& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
}

void pin_gpr(FunctionResourcePlan& plan, std::uint32_t r, std::uint8_t host) {
  if (r >= 15) platform::die("index out of bounds: the len is 15 but the index is " + std::to_string(r));
  plan.gpr_pins[r] = {true, host};
}
void pin_vfp(FunctionResourcePlan& plan, std::uint32_t s, std::uint8_t host) {
  if (s >= 32) platform::die("index out of bounds: the len is 32 but the index is " + std::to_string(s));
  plan.vfp_pins[s] = {true, host};
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Assignment for functions with calls or without a caller-saved pool. Registers over the
// callee-saved threshold are ranked for C, the remaining ones may qualify for K, and if none does,
// leftover C hosts are filled with pair partners.
void gpr_case_a(Ctx& c, const Pool& C, const Pool& K) {
  auto& plan = c.plan;
  std::vector<Scored> cs;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (c.p.use_count[r] >= cs_threshold_r(c, r) && !call_local(c, r))
      cs.emplace_back(c.p.use_count[r], 0, static_cast<std::int8_t>(r));
  // The page table competes for a host with load_weight as its score. Kind 1 sorts behind kind 0,
  // so a guest register with an equal score goes first.
  if (c.in.block_entry_hooks && plan.has_guest_loads && plan.has_guest_stores && c.p.load_weight > 1)
    cs.emplace_back(c.p.load_weight, 1, -1);
  sort_score(cs);
  std::vector<std::uint32_t> chosen;
  for (std::size_t p = 0; p < std::min(cs.size(), C.size()); ++p) {
    if (std::get<1>(cs[p]) == 0) {
      chosen.push_back(static_cast<std::uint32_t>(std::get<2>(cs[p])));
    } else {
      plan.page_table_reg = C[p];
      plan.page_table_pinned = true;
    }
  }
  bool found_xs = false;
  if (!K.empty()) {
    std::vector<Counted> xs;
    for (std::uint32_t r = 0; r < 15; ++r)
      if (!contains(chosen, r) && !call_local(c, r) && c.p.use_count[r] >= xs_threshold_r(c, r))
        xs.emplace_back(c.p.use_count[r], r);
    sort_count(xs);
    found_xs = !xs.empty();
    for (std::size_t i = 0; i < std::min(xs.size(), K.size()); ++i) chosen.push_back(xs[i].second);
  }
  Pool hosts;
  for (std::uint8_t h : C)
    if (!(plan.page_table_pinned && h == plan.page_table_reg)) hosts.push_back(h);
  if (!found_xs) {
    // One host stays back for spare_register; the empty case is tested because size() - 1 would
    // wrap.
    const std::size_t slots = plan.needs_spare_reg ? (hosts.empty() ? 0 : hosts.size() - 1) : hosts.size();
    if (chosen.size() < slots) {
      std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> pairs;
      for (std::uint32_t r = 0; r < 15; ++r) {
        const std::uint32_t partner = r ^ 1;
        // A register that missed the threshold may still join its even/odd partner, r4 with r5 for
        // example, if it has loop uses of 8 or more, such as two uses at depth 1. The clobber
        // counts must match, and a written register needs a written partner with equal flush
        // counts, so the pair behaves alike at calls.
        if (contains(chosen, r) || call_local(c, r) || c.p.loop_use_count[r] < 8 || partner > 14 ||
            !contains(chosen, partner) || c.p.call_clobber_count[r] != c.p.call_clobber_count[partner])
          continue;
        if (written_r(c, r) && !(written_r(c, partner) && c.p.call_flush_count[r] == c.p.call_flush_count[partner]))
          continue;
        pairs.emplace_back(c.p.loop_use_count[r], c.p.use_count[r], r);
      }
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        return std::get<2>(a) < std::get<2>(b);
      });
      for (const auto& pr : pairs) {
        if (chosen.size() >= slots) break;
        chosen.push_back(std::get<2>(pr));
      }
    }
    for (std::size_t k = 0; k < std::min(chosen.size(), hosts.size()); ++k) pin_gpr(plan, chosen[k], hosts[k]);
    return;
  }
  // Puts first the registers that do not meet the caller-saved threshold, then those that gain
  // most from a callee-saved host. The front of the list takes C and the rest K, so this order
  // decides who is exposed to calls.
  std::stable_sort(chosen.begin(), chosen.end(), [&](std::uint32_t a, std::uint32_t b) {
    auto key = [&](std::uint32_t r) {
      return std::tuple{c.p.use_count[r] < xs_threshold_r(c, r),
                        benefit(c.p.call_weight, written_r(c, r), cost_r(c, r)), c.p.use_count[r]};
    };
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka > kb : a < b;
  });
  const std::size_t nc = std::min(chosen.size(), hosts.size());
  for (std::size_t k = 0; k < nc; ++k) pin_gpr(plan, chosen[k], hosts[k]);
  for (std::size_t j = 0; j < K.size() && nc + j < chosen.size(); ++j) pin_gpr(plan, chosen[nc + j], K[j]);
}

// Without calls a caller-saved host has no call cost, so the most used registers fill K first from
// 2 uses on. The rest need 3 uses for a callee-saved host.
void gpr_case_b(Ctx& c, const Pool& C, const Pool& K) {
  auto& plan = c.plan;
  std::vector<Counted> first;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (c.p.use_count[r] >= 2) first.emplace_back(c.p.use_count[r], r);
  sort_count(first);
  std::vector<std::uint32_t> in_k;
  for (std::size_t i = 0; i < std::min(first.size(), K.size()); ++i) {
    pin_gpr(plan, first[i].second, K[i]);
    in_k.push_back(first[i].second);
  }
  std::vector<Scored> second;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (!contains(in_k, r) && c.p.use_count[r] >= 3) second.emplace_back(c.p.use_count[r], 0, static_cast<std::int8_t>(r));
  sort_score(second);
  for (std::size_t k = 0; k < std::min(second.size(), C.size()); ++k)
    pin_gpr(plan, static_cast<std::uint32_t>(std::get<2>(second[k])), C[k]);
  // The best register left without a host may take x19 from the page table if its count exceeds
  // load_weight + 2; with load_weight 4 it needs at least 7. The pinned flag must then be cleared,
  // or x19 would have two owners.
  if (plan.has_guest_loads && plan.has_guest_stores && second.size() > C.size()) {
    const auto& extra = second[C.size()];
    // Saturates, since adding 2 near the top of the range would wrap to a tiny limit.
    const std::uint32_t limit = c.p.load_weight > 0xFFFFFFFDu ? 0xFFFFFFFFu : c.p.load_weight + 2;
    if (std::get<0>(extra) > limit) {
      pin_gpr(plan, static_cast<std::uint32_t>(std::get<2>(extra)), 19);
      plan.page_table_pinned = false;
    }
  }
}

// Takes the first host of C that no pin and no page table occupies, so it must run after the core
// pins are final. If none is free, spare_reg stays absent and bases_and_scratch keeps x8 out of
// the scratch registers.
void spare_register(Ctx& c, const Pool& C) {
  auto& plan = c.plan;
  if (!plan.needs_spare_reg) return;
  std::uint32_t used = 0;
  for (const auto& pin : plan.gpr_pins)
    if (pin.pinned) used |= 1u << pin.host;
  if (plan.page_table_pinned && plan.page_table_reg != 22) used |= 1u << plan.page_table_reg;
  for (std::uint8_t h : C)
    if (!((used >> h) & 1)) {
      plan.spare_reg = {true, h};
      return;
    }
}

void vfp_assignment(Ctx& c) {
  auto& plan = c.plan;
  auto& p = c.p;
  // With calls, v8 to v15 go to the front of the list, because AAPCS64 callees preserve their low
  // 64 bits and an S value fits there. Under hooks these eight are the only choice. At most 8 + 19
  // registers are chosen, so each one finds a host.
  if (c.has_calls || c.in.block_entry_hooks) {
    std::vector<Counted> cs;
    for (std::uint32_t s = 0; s < 32; ++s)
      if (!p.vfp_excluded[s] && p.vfp_use_count[s] >= cs_threshold_s(c, s)) cs.emplace_back(p.vfp_use_count[s], s);
    sort_count(cs);
    std::vector<std::uint32_t> chosen;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, cs.size()); ++i) chosen.push_back(cs[i].second);
    if (!c.in.block_entry_hooks) {
      std::vector<Counted> xs;
      for (std::uint32_t s = 0; s < 32; ++s)
        if (!contains(chosen, s) && !p.vfp_excluded[s] && p.vfp_use_count[s] >= xs_threshold_s(c, s))
          xs.emplace_back(p.vfp_use_count[s], s);
      sort_count(xs);
      if (!xs.empty()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(19, xs.size()); ++i) chosen.push_back(xs[i].second);
        std::stable_sort(chosen.begin(), chosen.end(), [&](std::uint32_t a, std::uint32_t b) {
          auto key = [&](std::uint32_t s) {
            return std::tuple{p.vfp_use_count[s] < xs_threshold_s(c, s),
                              benefit(p.call_weight, written_s(c, s), cost_s(c, s)), p.vfp_use_count[s]};
          };
          const auto ka = key(a), kb = key(b);
          return ka != kb ? ka > kb : a < b;
        });
      }
    }
    static constexpr std::uint8_t kPoolV2[19] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                                 26, 27, 28, 29, 30, 31, 5,  6,  7};
    for (std::size_t k = 0; k < std::min<std::size_t>(8, chosen.size()); ++k)
      pin_vfp(plan, chosen[k], static_cast<std::uint8_t>(8 + k));
    for (std::size_t j = 0; chosen.size() > 8 && j < std::min<std::size_t>(chosen.size() - 8, 19); ++j)
      pin_vfp(plan, chosen[8 + j], kPoolV2[j]);
    return;
  }
  // Multiple-transfer weight counts only for registers that also have individual uses; a register
  // seen just in such transfers gets no pin from it.
  for (std::uint32_t s = 0; s < 32; ++s)
    if (p.vfp_use_count[s] != 0 && p.vfp_multi_count[s] != 0) p.vfp_use_count[s] += p.vfp_multi_count[s];
  std::vector<Counted> cands;
  for (std::uint32_t s = 0; s < 32; ++s)
    if (!p.vfp_excluded[s] && p.vfp_use_count[s] >= 2) cands.emplace_back(p.vfp_use_count[s], s);
  sort_count(cands);
  static constexpr std::uint8_t kPoolV3[27] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                               30, 31, 5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
  for (std::size_t k = 0; k < std::min<std::size_t>(27, cands.size()); ++k) {
    const std::uint8_t host = kPoolV3[k];
    // v8 to v15 belong to the caller and need more than 2 uses. A candidate with count 2 at index
    // 18 still gets v7, while at index 19 it would get v8 and stays unpinned.
    if (cands[k].first > 2 || host < 8 || host > 15) pin_vfp(plan, cands[k].second, host);
  }
}

// The incoming bases are guest register numbers and are confirmed only if that register got a pin;
// a confirmed second base moves up when the first was not pinned. Scratch registers are chosen
// only if neither base holds.
void bases_and_scratch(Ctx& c, std::pair<OptReg, OptReg> bases) {
  auto& plan = c.plan;
  auto pinned = [&](const OptReg& b) { return b.present && plan.gpr_pins[b.reg].pinned; };
  if (pinned(bases.first)) {
    plan.stream_base = bases.first;
    if (pinned(bases.second)) plan.stream_base2 = bases.second;
    return;
  }
  if (pinned(bases.second)) {
    plan.stream_base = bases.second;
    return;
  }
  if (c.in.block_entry_hooks || !plan.has_guest_stores) return;
  std::uint32_t used = 0;
  for (const auto& pin : plan.gpr_pins)
    if (pin.pinned) used |= 1u << pin.host;
  if (plan.needs_spare_reg && !plan.spare_reg.present) used |= 1u << 8;
  auto is_used = [&](std::uint32_t r) { return ((used >> r) & 1) != 0; };
  auto reg = [](std::uint32_t r) { return OptReg{true, static_cast<std::uint8_t>(r)}; };
  if (is_used(17)) return;
  if (!is_used(5) && !is_used(7)) {
    plan.scratch1 = reg(5);
    plan.scratch2 = reg(7);
    return;
  }
  const std::uint32_t free57 = is_used(5) ? 7 : 5;  // meaningful when one of them is free
  const bool one_of_57_free = !is_used(5) || !is_used(7);
  if (one_of_57_free && !is_used(6)) {
    plan.scratch1 = reg(free57);
    plan.scratch2 = reg(6);
    return;
  }
  // At most one of x5, x6 and x7 is free by now. With x5 and x6 pinned and x7 and x8 free, f is 7
  // and the pair becomes x7 and x8; with x8 taken as well, x7 stands alone.
  const bool any_free = !is_used(6) || one_of_57_free;
  const std::uint32_t f = !is_used(6) ? 6 : free57;
  if (is_used(8)) {
    if (any_free) plan.scratch1 = reg(f);
  } else if (!any_free) {
    plan.scratch1 = reg(8);
  } else {
    plan.scratch1 = reg(f);
    plan.scratch2 = reg(8);
  }
}

}  // namespace

void assign_host_registers(const PlanInputs& in, RegisterUsageProfile& p, FunctionResourcePlan& plan,
                           std::pair<OptReg, OptReg> stream_bases) {
  Ctx c{in, p, plan, p.call_count != 0};
  // Provisional choice that the core assignment may still change: gpr_case_a can give the page
  // table a host from C, and gpr_case_b can take x19 away.
  if (in.block_entry_hooks) {
    plan.page_table_reg = 22;
    plan.page_table_pinned = plan.has_guest_loads && !plan.has_guest_stores;
  } else {
    plan.page_table_reg = 19;
    plan.page_table_pinned = plan.has_guest_loads;
  }
  const Pool C = pool_c(c);
  const Pool K = pool_k(c, stream_bases.second.present);
  if (c.has_calls || K.empty()) {
    gpr_case_a(c, C, K);
  } else {
    gpr_case_b(c, C, K);
  }
  // The order is fixed: the spare needs the final core pins, and the scratch choice reads both the
  // pins and spare_reg.
  spare_register(c, C);
  vfp_assignment(c);
  bases_and_scratch(c, stream_bases);
  // With guest stores neither pool offers x22.
  plan.fast_read_helper = plan.has_guest_stores;
}

}  // namespace arm32_to_a64::planner

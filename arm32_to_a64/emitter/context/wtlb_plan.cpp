// The choice runs per loop on the raw words: every instruction must stay in
// the loop's own code (no runtime call, no conditional non-branch, no block
// transfer or STRD, nothing whose translation uses s0-s3), stores whose page the write base cache already serves are
// left to it, and the first two address expressions (index keys before offset
// keys) get the slots. Slots 0 and 1 keep their host pages in x1 and x2, which
// the store value may need, so they are used only when every stored register
// is pinned.
#include "arm32_to_a64/emitter/context/wtlb_plan.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kPc = 15;

bool is_branch(std::uint32_t w) { return field(w, 24) == 0xA && (w >> 28) != 0xF; }
bool is_strd(std::uint32_t w) { return (w & 0x061000F0) == 0x000000F0; }
bool is_strh(std::uint32_t w) { return (w & 0x061000F0) == 0x000000B0; }
// Parallel add/subtract and USAD8/USADA8, whose translations use s0-s3.
bool uses_key_registers(std::uint32_t w) {
  return (w & 0x0F800010) == 0x06000010 || (w & 0x0FF000F0) == 0x07800010;
}
// Words the translators hand to the runtime without poisoning the keys.
bool reaches_runtime(std::uint32_t w) {
  return ((w | 0x20) & 0x0FFFFFF0) == 0x012FFF30 || (w & 0x0FB00FF0) == 0x01000090;  // BX/BLX Rm, SWP/SWPB
}

// The [Rn, Rm, shift] key of a register-offset LDR/STR(B) with P=1 U=1 W=0
// (`form` the word's class under mask 0x07B00010), when the shift is usable.
std::optional<WtlbKey> index_key(std::uint32_t w, std::uint32_t form) {
  if ((w & 0x07B00010) != form) return std::nullopt;
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  if (type == 3 || (type != 0 && amount == 0)) return std::nullopt;
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rm = field(w, 0);
  if (rn == kPc || rd == kPc || rm == kPc) return std::nullopt;
  return WtlbKey{0, static_cast<std::uint8_t>(rn), static_cast<std::uint8_t>(rm), static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(amount)};
}

std::size_t position_of(const WtlbInputs& in, std::uint32_t start) {
  auto it = in.positions.find(start);
  if (it == in.positions.end()) platform::die("write-TLB choice: block " + std::to_string(start) + " has no position");
  return it->second;
}

struct LoopKeys {
  std::vector<WtlbKey> index_keys, offset_keys;
  std::vector<std::pair<std::uint32_t, WtlbKey>> stores, loads;
  bool all_data_pinned = true;
};

void add_key(std::vector<WtlbKey>& keys, const WtlbKey& k) {
  if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
}

// The loop's keys and records, or none when an instruction rules the loop out.
std::optional<LoopKeys> scan_loop(const WtlbInputs& in, const std::vector<std::size_t>& members,
                                  std::optional<std::uint8_t> wcache_reg) {
  LoopKeys out;
  for (std::size_t pos : members) {
    const ir::IrBlock& b = in.blocks[pos];
    if (has_copy_pair(b)) return std::nullopt;
    for (const auto& insn : b.insns) {
      const std::uint32_t w = insn.word;
      if (in.leaf_calls.count(insn.address)) return std::nullopt;
      if (is_branch(w)) continue;
      if ((w >> 28) != 0xE || bit(w, 27) || is_strd(w) || reaches_runtime(w) || uses_key_registers(w) ||
          !is_inline_insn(w, in.vfp_fast_level))
        return std::nullopt;
      const bool single = field(w, 26, 2) == 1 && !(bit(w, 25) && bit(w, 4));
      if (single && bit(w, 20)) {
        const std::uint32_t rd = field(w, 12);
        if (auto k = index_key(w, 0x07900000); k && rd != k->index && rd != k->base) out.loads.emplace_back(insn.address, *k);
        continue;
      }
      if (!(single || is_strh(w))) continue;
      const std::uint32_t rd = field(w, 12), rn = field(w, 16);
      if (rd == kPc || !in.gpr_pins[rd].pinned) out.all_data_pinned = false;
      if (in.write_plan.use_pcs.count(insn.address)) continue;
      if (auto k = single ? index_key(w, 0x07800000) : std::nullopt) {
        add_key(out.index_keys, *k);
        out.stores.emplace_back(insn.address, *k);
        continue;
      }
      const bool imm_offset = single ? (w & 0x07300000) == 0x05000000 : (w & 0x077000F0) == 0x014000B0;
      if (imm_offset && rd != kPc && rn != kPc && rn != wcache_reg) {
        const WtlbKey k{1, static_cast<std::uint8_t>(rn)};
        add_key(out.offset_keys, k);
        out.stores.emplace_back(insn.address, k);
      }
    }
  }
  return out;
}

}  // namespace

WtlbChoice choose_write_tlb_slots(const WtlbInputs& in) {
  WtlbChoice out;
  if (!in.enabled) return out;
  for (const auto& pin : in.gpr_pins)
    if (pin.pinned && (pin.host == 1 || pin.host == 2)) return out;
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  for (const auto& [h, loop] : in.loops) order.emplace_back(loop.body.size(), h);
  std::sort(order.begin(), order.end());
  for (const auto& [size, h] : order) {
    const LoopCarryHeader& loop = in.loops.at(h);
    if (h == in.entry) continue;
    const std::size_t hpos = position_of(in, h);
    if (std::any_of(loop.entry_preds.begin(), loop.entry_preds.end(),
                    [&](std::uint32_t p) { return position_of(in, p) >= hpos; }))
      continue;
    std::vector<std::size_t> members;
    bool refused = false;
    for (std::uint32_t m : loop.body) {
      const std::size_t pos = position_of(in, m);
      refused |= pos < hpos || m == in.entry || in.claimed_blocks.count(m) || out.loop_slots_map.count(m);
      members.push_back(pos);
    }
    if (refused) continue;
    std::sort(members.begin(), members.end());
    std::optional<std::uint8_t> wcache_reg;
    if (auto lb = in.write_plan.loop_bases.find(h); lb != in.write_plan.loop_bases.end()) wcache_reg = lb->second.base;
    const auto keys = scan_loop(in, members, wcache_reg);
    if (!keys || keys->stores.empty()) continue;

    std::vector<WtlbKey> chosen = keys->index_keys;
    chosen.insert(chosen.end(), keys->offset_keys.begin(), keys->offset_keys.end());
    if (chosen.size() > 2) chosen.resize(2);
    const WtlbSlot first = keys->all_data_pinned ? 0 : 2;
    auto slot_of = [&](const WtlbKey& k) -> std::optional<WtlbSlot> {
      for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i] == k) return static_cast<WtlbSlot>(first + i);
      return std::nullopt;
    };
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) mask |= static_cast<std::uint8_t>(1u << (first + i));
    for (const auto& [pc, k] : keys->stores)
      if (auto s = slot_of(k)) out.slot_of_pc[pc] = *s;
    for (const auto& [pc, k] : keys->loads)
      if (auto s = slot_of(k); s && !in.read_seeds.count(pc)) out.slot_of_pc[pc] = *s;
    out.poison_at_entry[h] = mask;
    for (std::uint32_t m : loop.body) out.loop_slots_map[m] = mask;
    out.slots_used |= mask;
  }
  return out;
}

}  // namespace arm32_to_a64::emitter

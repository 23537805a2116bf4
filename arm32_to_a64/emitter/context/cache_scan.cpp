// Cache events by instruction form (store mode: stores are accesses; load mode:
// loads are), the hit window of a cached translation, the greedy planner that
// keeps the candidate with the most later hits, and the region check of the
// emission context. Unknown words end plans with a barrier or a clobber.
#include "arm32_to_a64/emitter/context/cache_scan.hpp"


#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using K = CacheEventKind;

constexpr std::uint8_t kSp = 13;

// The limit is inclusive on both sides. Callers add in 64 bits before the test, so a sum of two
// 32-bit offsets can't wrap into range.
bool within(std::int64_t v, std::int64_t lim) { return v >= -lim && v <= lim; }

// The offset counts from the base's value before the instruction, and the writeback is applied
// afterwards. For `str r1, [r0], #8` the offset is 0 and the writeback 8, so an anchor on that
// address reads -8 from the new r0.
CacheEvent access(std::uint8_t base, bool seedable, bool wide, std::uint16_t written, std::uint32_t pc,
                  std::int32_t offset, std::uint32_t size, std::int32_t writeback) {
  CacheEvent e;
  e.kind = K::Access;
  e.base = base;
  e.seedable = seedable;
  e.wide = wide;
  e.written = written;
  e.pc = pc;
  e.offset = offset;
  e.size = size;
  e.writeback = writeback;
  return e;
}
CacheEvent adjust(std::uint8_t base, std::int32_t delta) {
  CacheEvent e;
  e.kind = K::Adjust;
  e.base = base;
  e.delta = delta;
  return e;
}
// A place where a cache may start although the instruction is no access in this mode. The seed
// offset counts from the base after delta has been applied, so consumers must apply delta first.
CacheEvent seed_point(std::uint8_t base, std::uint32_t pc, std::int32_t seed_offset, std::int32_t delta) {
  CacheEvent e;
  e.kind = K::SeedPoint;
  e.base = base;
  e.pc = pc;
  e.seed_offset = seed_offset;
  e.delta = delta;
  return e;
}
CacheEvent clobber(std::uint16_t mask) {
  CacheEvent e;
  e.kind = K::Clobber;
  e.mask = mask;
  return e;
}
CacheEvent barrier() { return CacheEvent{}; }

std::uint16_t bitof(std::uint32_t r) { return static_cast<std::uint16_t>(1u << r); }

// ---- address aliases -----------------------------------------------------------
struct AliasState {
  // Copies linked in pairs: after `mov r4, r0`, entry 4 holds 0 and entry 0 holds 4. Both sides
  // must be set and cleared together. There are 15 entries because PC is not tracked.
  std::optional<std::uint8_t> partner[15];
  // The register equals root plus offset for as long as neither of the two is rewritten.
  struct Deriv {
    bool valid = false;
    std::uint8_t root = 0;
    std::int32_t offset = 0;
  } deriv[15];
  // Registers that already served as the base of a load or a store since the last clear. The scan
  // uses them to avoid switching a base that is in use over to its alias.
  std::uint16_t load_bases = 0, store_bases = 0;

  void break_link(std::uint32_t x) {
    if (x >= 15) return;
    if (partner[x]) partner[*partner[x]].reset();
    partner[x].reset();
  }
  // A new value in x breaks two things: what x was derived from, and each register derived from x.
  // After `add r2, r1, #16`, writing r1 also invalidates the entry of r2.
  void forget(std::uint32_t x) {
    if (x >= 15) return;
    deriv[x].valid = false;
    for (auto& d : deriv)
      if (d.valid && d.root == x) d.valid = false;
  }
  void clear() { *this = AliasState{}; }
  // Accepts a copy only when Rn is one of r0-r3 and its partner one of r4-r11. Under the ARM
  // calling convention the first group is scratch and the second is preserved.
  std::optional<std::uint8_t> high_partner_of_low(std::uint32_t rn) const {
    if (rn <= 3 && partner[rn] && *partner[rn] >= 4 && *partner[rn] <= 11) return partner[rn];
    return std::nullopt;
  }
};

}  // namespace

// Maps an instruction's address to the register and offset that should stand for its Rn; no entry
// means Rn itself. For each instruction the alias is recorded before the register state is
// updated, so `ldr r0, [r0]` is still judged by the old r0.
std::unordered_map<std::uint32_t, AddressAlias> scan_block_address_aliases(std::span<const ir::IrInsn> insns) {
  std::unordered_map<std::uint32_t, AddressAlias> out;
  AliasState st;
  for (const auto& insn : insns) {
    const std::uint32_t w = insn.word;
    const bool al = (w >> 28) == 14;
    const std::uint32_t rn = field(w, 16), rt = field(w, 12), rm = field(w, 0);
    if (al && rn != 15) {
      auto record_deriv = [&] {
        if (st.deriv[rn].valid) out[insn.address] = {st.deriv[rn].root, st.deriv[rn].offset};
      };
      const bool class01 = field(w, 26, 2) == 1 && !(bit(w, 25) && bit(w, 4));
      if ((w & 0x0F200E00) == 0x0D000A00) {
        record_deriv();
      } else if ((w & 0x0FA00E00) == 0x0C800A00 || (field(w, 25, 3) == 4 && !bit(w, 21))) {
        if (st.deriv[rn].valid) {
          record_deriv();
        } else if (auto p = st.high_partner_of_low(rn)) {
          out[insn.address] = {*p, 0};
        }
      } else if (class01 && bit(w, 24) && !bit(w, 21) && bit(w, 20) && !bit(w, 25) && rt != 15) {
        std::uint32_t used = rn;
        const auto p = st.partner[rn];
        // With rt == rn the load destroys its own base, so the access goes to the surviving copy
        // whether or not Rn was used before: after `mov r4, r0`, `ldr r0, [r0, #8]` counts as
        // r4+8. Otherwise the copy is taken only while no load has gone through Rn directly.
        const bool fresh = !((st.load_bases >> rn) & 1);
        if (p && *p < 15 && *p != rt && (rt == rn || (rn <= 3 && *p >= 4 && *p <= 11 && fresh))) {
          out[insn.address] = {*p, 0};
          used = *p;
        } else if (fresh) {
          record_deriv();
        }
        // Marks the register the access was credited to. If that is the partner, Rn stays fresh
        // and its next load goes to the partner too; if it is Rn, later loads stay on Rn unless
        // they overwrite it.
        st.load_bases |= bitof(used);
      } else if (class01 && bit(w, 24) && !bit(w, 21) && !bit(w, 20) && !bit(w, 25) && rt != 15) {
        std::uint32_t used = rn;
        // Same choice as for loads, with a separate mask. A store leaves its base intact, so the
        // case rt == rn needs no special treatment.
        const auto p = st.high_partner_of_low(rn);
        if (p && !((st.store_bases >> rn) & 1)) {
          out[insn.address] = {*p, 0};
          used = *p;
        } else if (!((st.store_bases >> rn) & 1)) {
          record_deriv();
        }
        st.store_bases |= bitof(used);
      } else if (class01) {
        (bit(w, 20) ? st.load_bases : st.store_bases) |= bitof(rn);
      } else if ((w & 0x0F700090) == 0x01400090) {
        record_deriv();
      }
    }
    // A plain branch writes no register, so the state survives it. This has to come before the
    // next test, which would clear everything for a conditional one.
    if ((w & 0x0F000000) == 0x0A000000 && (w >> 28) < 15) continue;
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    const bool call_like = field(w, 24) == 0xB || field(w, 24) == 0xF || (w & 0x0FFFFFF0) == 0x012FFF30 || rw.unknown;
    // A conditional write may or may not happen, and a call or unknown word may change registers,
    // so no link or derivation can be relied on afterwards.
    if (!al || call_like) {
      st.clear();
      continue;
    }
    const std::uint32_t rd = rt;
    if ((w & 0xEFEF0FF0) == 0xE1A00000 && rd <= 14 && rm <= 14 && rd != rm) {
      // Copied before rd is forgotten, because rm's own derivation may be rooted at rd and would
      // be invalidated by that step.
      const auto src = st.deriv[rm];
      st.break_link(rd);
      st.forget(rd);
      // A register has one partner at most. After `mov r4, r0` and `mov r5, r0`, r5 gets no link
      // and the pair r0/r4 stays intact.
      if (!st.partner[rm]) {
        st.partner[rd] = static_cast<std::uint8_t>(rm);
        st.partner[rm] = static_cast<std::uint8_t>(rd);
      }
      if (src.valid && src.root != rd) st.deriv[rd] = src;
      continue;
    }
    const bool add = (w & 0xEFE00000) == 0xE2800000, sub = (w & 0xEFE00000) == 0xE2400000;
    const std::uint32_t imm = insn_bits::dp_imm(w);
    if ((add || sub) && imm >= 1 && imm <= 2048 && rd != rn && rd != 15 && rn != 15) {
      const std::int32_t v = add ? static_cast<std::int32_t>(imm) : -static_cast<std::int32_t>(imm);
      const auto src = st.deriv[rn];
      const auto p = st.high_partner_of_low(rn);
      st.break_link(rd);
      st.forget(rd);
      // Chains are flattened to the oldest root: `add r1, r0, #16` then `add r2, r1, #8` gives r2
      // = r0 + 24. If the sum leaves ±2048, or the root is the register being written, Rn itself
      // becomes the root.
      AliasState::Deriv d{true, static_cast<std::uint8_t>(rn), v};
      if (src.valid) {
        if (src.root != rd && within(std::int64_t{v} + src.offset, 2048)) d = {true, src.root, v + src.offset};
      } else if (p && *p != rd) {
        d = {true, *p, v};
      }
      st.deriv[rd] = d;
      continue;
    }
    for (std::uint32_t r = 0; r < 15; ++r)
      if ((rw.gpr_write >> r) & 1) {
        st.break_link(r);
        st.forget(r);
      }
  }
  return out;
}

namespace {

// Whether a predicated-tail member at index i may stay in the run before the branch.
bool tail_member(std::uint32_t w, std::uint32_t cond) {
  if (!is_predicable_in_run(w, cond)) return false;
  // The tail shares the branch's condition, so a member that changes the flags, including a VMRS
  // into them, would alter the outcome of the branch.
  if (liveness::instruction_effects_raw(w).flags_write != 0 || (w & 0x0FFFFFFF) == 0x0EF1FA10) return false;
  // Bit 20 is the S bit in data processing but the load bit in the halfword forms, which is why
  // those are exempted.
  if ((w & 0x0C100000) == 0x00100000 && !is_movw_movt(w) && !(is_extra_space(w) && field(w, 5, 2) != 0)) return false;
  return !reads_carry_in(w);
}

struct Prologue {
  std::size_t last = 0;  // index of the group's last member
  std::vector<std::size_t> members;
  std::int32_t total = 0;
};

// Recognises a push, an optional vpush and one or two `sub sp` as a single stack drop. `push
// {r4-r7, lr}`, `vpush {d8-d9}` and `sub sp, sp, #24` give 20 + 16 + 24 = 60. The push list must
// hold neither SP nor PC, and without a sub there is no group.
std::optional<Prologue> prologue_group(std::span<const ir::IrInsn> insns, std::size_t i) {
  const std::uint32_t push = insns[i].word;
  const std::uint32_t list = push & 0xFFFF;
  if ((push >> 16) != 0xE92D || list == 0 || (list & 0xA000)) return std::nullopt;
  Prologue g;
  std::int32_t vpush_bytes = 0, sub_total = 0;
  int subs = 0;
  bool vpush = false;
  std::size_t j = i + 1;
  // Looks at five instructions after the push at most, and plain ALU words in between use up that
  // allowance.
  for (std::size_t seen = 0; j < insns.size() && seen < 5; ++j, ++seen) {
    const std::uint32_t w = insns[j].word;
    if (!vpush && subs == 0 && (w & 0xFFBF0E00) == 0xED2D0A00) {
      const std::uint32_t n = w & 0xFF;
      const std::uint32_t first = bit(w, 8) ? field(w, 12) * 2 : field(w, 12) * 2 + bit(w, 22);
      // Register numbers are counted in single-precision units, so the range must end within 64
      // for doubles and 32 for singles. Stopping here leaves no sub counted, and so no group.
      if (n == 0 || first + n > (bit(w, 8) ? 64u : 32u) || (bit(w, 8) && (n & 1))) break;
      vpush = true;
      vpush_bytes = static_cast<std::int32_t>(4 * n);
      g.members.push_back(j);
      continue;
    }
    if ((w >> 12) == 0xE24DD && subs < 2) {
      const std::uint32_t imm = insn_bits::dp_imm(w);
      if (imm < 1 || imm > 4095 || sub_total + static_cast<std::int32_t>(imm) >= 4096) break;
      sub_total += static_cast<std::int32_t>(imm);
      ++subs;
      g.members.push_back(j);
      continue;
    }
    // Any other instruction ends the search, but what has been collected up to here can still form
    // the group.
    if (!is_plain_alu_insn(w)) break;
  }
  if (subs == 0 || sub_total > 512) return std::nullopt;
  const std::int32_t push_bytes = 4 * __builtin_popcount(list);
  if (!vpush && push_bytes + sub_total > 4095) return std::nullopt;
  g.total = push_bytes + vpush_bytes + sub_total;
  g.last = g.members.back();
  return g;
}

// Turns one block into events in program order. The aliases are computed for the whole block up
// front; build() then sends each instruction to al() or conditional(), which append to out_. An
// instruction that adds no event leaves a running cache untouched.
class EventBuilder {
 public:
  EventBuilder(std::span<const ir::IrInsn> insns, bool store, const AddressSet32* excl)
      : insns_(insns), store_(store), excl_(excl), aliases_(scan_block_address_aliases(insns)) {}

  std::vector<CacheEvent> build() {
    const std::size_t n = insns_.size();
    std::size_t t = n;
    if (n > 0) {
      const std::uint32_t last = insns_[n - 1].word;
      // When the block ends in a conditional branch, the run of up to four instructions before it
      // that tail_member accepts forms the tail. Preloads and nops are passed over without being
      // counted, and t ends up at the earliest member.
      if (field(last, 24) == 0xA && (last >> 28) < 14) {
        std::size_t members = 0;
        for (std::size_t k = n - 1; k-- > 0 && members < 4;) {
          const std::uint32_t w = insns_[k].word;
          if (is_preload_or_nop(w)) continue;
          if (!tail_member(w, last >> 28)) break;
          t = k;
          ++members;
        }
      }
    }
    out_.reserve(n);
    std::vector<bool> skip(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      if (skip[i]) continue;
      const auto& insn = insns_[i];
      if (auto g = prologue_group(insns_, i)) {
        // The members are folded into the push's event. Handling them again would move SP twice.
        for (std::size_t m : g->members) skip[m] = true;
        // Ends any cache that was based on the old SP before the new frame's event follows.
        out_.push_back(clobber(bitof(kSp)));
        if (store_) {
          // Offset and writeback are both -total, so the resulting anchor is 0: the cache starts
          // at the new SP. The load mode seeds the same place below.
          out_.push_back(access(kSp, true, true, 0, insn.address, -g->total, static_cast<std::uint32_t>(g->total),
                                -g->total));
        } else if (excluded(insn.address)) {
          out_.push_back(adjust(kSp, -g->total));
        } else {
          out_.push_back(seed_point(kSp, insn.address, 0, -g->total));
        }
        continue;
      }
      if ((insn.word >> 28) == 14) {
        al(insn);
      } else {
        conditional(insn, i >= t && i + 1 != n);
      }
    }
    // Moves the result out, so a builder can be used for one build() only.
    return std::move(out_);
  }

 private:
  bool excluded(std::uint32_t pc) const { return excl_ && excl_->count(pc); }
  const AddressAlias* alias(std::uint32_t pc) const {
    auto it = aliases_.find(pc);
    return it == aliases_.end() ? nullptr : &it->second;
  }

  // Single-register access through Rn with its alias applied.
  void single(std::uint32_t pc, std::uint8_t rn, std::int32_t offset, std::uint32_t size, std::int32_t wb,
              std::uint16_t written, bool seedable, bool use_alias) {
    std::uint8_t base = rn;
    if (use_alias)
      if (const auto* a = alias(pc); a && within(std::int64_t{a->offset} + offset, 4095)) {
        base = a->root;
        offset += a->offset;
        // An alias with an offset can hit but not seed. With Rn = r4 + 16, `[Rn, #8]` is tested as
        // r4 + 24, while the register in the instruction is not r4.
        seedable = seedable && a->offset == 0;
      }
    out_.push_back(access(base, seedable, false, written, pc, offset, size, wb));
  }
  void multi(std::uint32_t pc, std::uint8_t rn, std::int32_t offset, std::uint32_t size, std::int32_t wb,
             std::uint16_t written, bool seedable, bool use_alias) {
    std::uint8_t base = rn;
    if (use_alias)
      if (const auto* a = alias(pc)) {
        // Seeding needs Rn itself as the root; an access credited to another register can only
        // hit.
        seedable = seedable && a->offset == 0 && a->root == rn;
        base = a->root;
        offset += a->offset;
      }
    out_.push_back(access(base, seedable, true, written, pc, offset, size, wb));
  }

  // Tests the encodings from specific to general and appends the events of the first that fits, so
  // the order of the blocks matters. Transfers in the mode's direction become accesses. The others
  // can at most offer a seed point, move the base or clobber what they load.
  void al(const ir::IrInsn& insn) {
    const std::uint32_t w = insn.word, pc = insn.address;
    const std::uint8_t rn = static_cast<std::uint8_t>(field(w, 16)), rt = static_cast<std::uint8_t>(field(w, 12));
    const bool L = bit(w, 20), P = bit(w, 24), U = bit(w, 23), W = bit(w, 21);
    if ((w & 0x0F000000) == 0x0A000000) return;
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    // VLDR, VSTR
    if ((w & 0x0F200E00) == 0x0D000A00) {
      if (rn != 15 && !(bit(w, 8) && bit(w, 22))) {
        // True for a load in load mode and a store in store mode. The opposite direction writes no
        // core register here, so it needs no event.
        if (L != store_) {
          const std::int32_t off = static_cast<std::int32_t>((w & 0xFF) * 4) * (U ? 1 : -1);
          single(pc, rn, off, bit(w, 8) ? 8 : 4, 0, 0, true, true);
        }
        return;
      }
      return out_.push_back(barrier());
    }
    // VPUSH, VPOP, VSTMIA, VLDMIA
    const bool vpush = (w & 0xFFBF0E00) == 0xED2D0A00, vpop = (w & 0xFFBF0E00) == 0xECBD0A00;
    const bool vstmia = (w & 0x0FB00E00) == 0x0C800A00, vldmia = (w & 0x0FB00E00) == 0x0C900A00;
    if (vpush || vpop || ((vstmia || vldmia) && rn != 15)) {
      const std::uint32_t n = w & 0xFF;
      const bool dbl = bit(w, 8);
      const std::uint32_t first = dbl ? field(w, 12) * 2 : field(w, 12) * 2 + bit(w, 22);
      const std::uint32_t regs = dbl ? n / 2 : n;
      // The register range must stay inside 16 doubles or 32 singles. d14 with four words ends at
      // 16 and passes; with six words it would end at 17 and becomes a barrier.
      const bool valid = n != 0 && (!dbl || (!bit(w, 22) && !(n & 1))) && (dbl ? first / 2 + regs <= 16 : first + regs <= 32);
      if (!valid) return out_.push_back(barrier());
      const std::int32_t bytes = static_cast<std::int32_t>(4 * n);
      const std::uint8_t base = vpush || vpop ? kSp : rn;
      if (vpush || vstmia) {
        const std::int32_t wb = vpush ? -bytes : (W ? bytes : 0);
        const std::int32_t off = vpush ? -bytes : 0;
        // With writeback the alias is not applied, because the instruction moves Rn and not the
        // register Rn was derived from.
        if (store_) return multi(pc, base, off, static_cast<std::uint32_t>(bytes), wb, 0, true, !vpush && !W);
        if (excluded(pc)) {
          if (wb != 0) out_.push_back(adjust(base, wb));
          return;
        }
        // A store can start the load cache too. For a vpush of 16 bytes the seed offset is -16 +
        // 16 = 0, the new SP. An excluded pc keeps only the movement of the base.
        return out_.push_back(seed_point(base, pc, off - wb, wb));
      }
      const std::int32_t wb = (vpop || W) ? bytes : 0;
      if (store_) {
        if (wb != 0) out_.push_back(adjust(base, wb));
        return;
      }
      return multi(pc, base, 0, static_cast<std::uint32_t>(bytes), wb, 0, true, !vpop && !W);
    }
    // STM, LDM
    if (field(w, 25, 3) == 4) {
      const std::uint16_t list = static_cast<std::uint16_t>(w & 0xFFFF);
      const std::int32_t size = 4 * __builtin_popcount(list);
      // Lowest address touched, relative to Rn, for the four addressing modes. `stmdb r0!, {r1,
      // r2}` has size 8, first -8 and writeback -8, so the anchor is 0 from the new r0.
      const std::int32_t first = !P ? (U ? 0 : 4 - size) : (U ? 4 : -size);
      const std::int32_t wb = W ? (U ? size : -size) : 0;
      const bool in_list = (list >> rn) & 1;
      if (!L && !bit(w, 15) && list != 0 && rn != 15 && !(W && in_list)) {
        if (store_) return multi(pc, rn, first, static_cast<std::uint32_t>(size), wb, 0, true, !W);
        if (excluded(pc)) {
          if (wb != 0) out_.push_back(adjust(rn, wb));
          return;
        }
        return out_.push_back(seed_point(rn, pc, first - wb, wb));
      }
      if (L && list != 0 && rn != 15 && !in_list) {
        if (store_) {
          // The clobber comes first: loaded registers lose their caches before Rn is offered as a
          // seed. With writeback Rn itself is in the mask and no seed is offered.
          out_.push_back(clobber(static_cast<std::uint16_t>(list | (W ? bitof(rn) : 0))));
          if (!W) out_.push_back(seed_point(rn, pc, first, 0));
          return;
        }
        const bool pc_in = bit(w, 15);
        multi(pc, rn, first, static_cast<std::uint32_t>(size), wb, list, !pc_in, !W);
        // Loading PC leaves the block. The access may still hit an earlier cache, but nothing
        // after it may build on one.
        if (pc_in) out_.push_back(barrier());
        return;
      }
      if (list == 0 || bit(w, 15)) return out_.push_back(barrier());
      return out_.push_back(clobber(static_cast<std::uint16_t>((L ? list : 0) | (W ? bitof(rn) : 0))));
    }
    // STR, STRB, LDR, LDRB (immediate and register offset)
    if (field(w, 26, 2) == 1 && !(bit(w, 25) && bit(w, 4))) {
      const std::uint32_t size = bit(w, 22) ? 1 : 4;
      if (!bit(w, 25)) {
        const std::int32_t imm = static_cast<std::int32_t>(w & 0xFFF) * (U ? 1 : -1);
        // P = 0 with W = 1 matches none of the three forms and drops to the fallback below.
        const bool post = !P && !W, pre = P && W, offset_form = P && !W;
        const bool regs_ok = rt != 15 && rn != 15 && (!pre || rt != rn);
        if ((post || pre || offset_form) && regs_ok) {
          const std::int32_t off = post ? 0 : imm, wb = offset_form ? 0 : imm;
          if (!L) {
            if (store_) return single(pc, rn, off, size, wb, 0, true, offset_form);
            if (!offset_form) out_.push_back(clobber(bitof(rn)));
            return;
          }
          // An offset load can't seed when its destination is the base it is credited to, because
          // the register holds another value afterwards.
          if (!store_) return single(pc, rn, off, size, wb, bitof(rt), !offset_form || !alias_base_is(pc, rn, rt, off), offset_form);
          out_.push_back(clobber(static_cast<std::uint16_t>(bitof(rt) | (offset_form ? 0 : bitof(rn)))));
          if (offset_form && rt != rn) load_seed_point(pc, rn, rt, off);
          return;
        }
        // A literal load (Rn = PC) matches no row but keeps the offset load's
        // seed point, which no store can hit: none goes through PC.
        if (store_ && L && offset_form && rt != 15) {
          out_.push_back(clobber(bitof(rt)));
          return load_seed_point(pc, rn, rt, imm);
        }
      } else if (P && U && !W && !bit(w, 4)) {
        // The accepted index forms have no known offset, so they carry kRegisterOffset: they can't
        // seed, and they hit only a cache anchored at exactly 0.
        const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
        const bool shift_ok = type == 0 || ((type == 1 || type == 2) && amount != 0);
        if (shift_ok && field(w, 0) != 15 && rn != 15 && rt != 15) {
          if (!L) {
            if (store_) out_.push_back(access(rn, false, false, 0, pc, kRegisterOffset, size, 0));
            return;
          }
          if (store_) return out_.push_back(clobber(bitof(rt)));
          return out_.push_back(access(rn, false, false, bitof(rt), pc, kRegisterOffset, size, 0));
        }
      }
      return fallback_transfer(rw.gpr_write);
    }
    // STRH, STRD, LDRH, LDRSB, LDRSH, LDRD immediate
    if (field(w, 26, 2) == 0 && is_extra_space(w) && field(w, 5, 2) != 0 && bit(w, 22)) {
      const std::uint32_t sh = field(w, 5, 2);
      const std::int32_t imm = static_cast<std::int32_t>(field(w, 8) << 4 | field(w, 0)) * (U ? 1 : -1);
      const bool post = !P && !W, pre = P && W, offset_form = P && !W;
      const std::int32_t off = post ? 0 : imm, wb = offset_form ? 0 : imm;
      // In this encoding space LDRD has the load bit clear, so the direction comes from bits 5 and
      // 6 and not from L alone.
      const bool strh = !L && sh == 1, strd = !L && sh == 3, ldrd = !L && sh == 2;
      if ((post || pre || offset_form) && rn != 15 && rt != 15) {
        if (strh || strd) {
          const bool ok = strh ? (!pre || rt != rn) : ((rt & 1) == 0 && rt < 14 && (!pre || (rt != rn && rt + 1 != rn)));
          if (ok) {
            if (store_) out_.push_back(access(rn, true, false, 0, pc, off, strh ? 2 : 8, wb));
            return;
          }
        } else if (!ldrd || ((rt & 1) == 0 && rt < 14)) {
          const std::uint16_t dest = ldrd ? insn_bits::reg_pair(rt) : bitof(rt);
          const std::uint32_t size = ldrd ? 8 : sh == 2 ? 1 : 2;
          if (store_) {
            out_.push_back(clobber(static_cast<std::uint16_t>(dest | (offset_form ? 0 : bitof(rn)))));
            if (offset_form && !ldrd && rt != rn) out_.push_back(seed_point(rn, pc, off, 0));
            return;
          }
          return out_.push_back(access(rn, !((dest >> rn) & 1), false, dest, pc, off, size, wb));
        }
      }
      return fallback_transfer(rw.gpr_write);
    }
    if (field(w, 24) == 0xF || (w & 0x0FFFFFF0) == 0x012FFF30) return out_.push_back(barrier());
    if (field(w, 26, 2) == 0) {
      if (is_extra_space(w) && field(w, 5, 2) != 0) return fallback_transfer(rw.gpr_write);
      const std::uint32_t op = insn_bits::dp_op(w);
      const std::uint32_t imm = insn_bits::dp_imm(w);
      // Adding a constant to a register in place only shifts the anchor: an anchor of 4 becomes -4
      // after `add r0, r0, #8`. Other writes lose the base.
      if (bit(w, 25) && (op == 4 || op == 2) && rn == rt && rt != 15 && imm <= 4095)
        return out_.push_back(adjust(rn, op == 4 ? static_cast<std::int32_t>(imm) : -static_cast<std::int32_t>(imm)));
      if (rw.unknown) return out_.push_back(barrier());
      if (rw.gpr_write) out_.push_back(clobber(rw.gpr_write));
      return;
    }
    if (is_media(w)) {
      if (!is_supported_media_insn(w)) return out_.push_back(barrier());
      if (rw.gpr_write) out_.push_back(clobber(rw.gpr_write));
      return;
    }
    if (field(w, 26, 2) == 3) {
      const bool vmrs = (w & 0x0FFF0FFF) == 0x0EF10A10 && rt != 15;
      const bool to_core = (w & 0x0FF00F7F) == 0x0E100A10 && rt != 15;
      const bool to_core_pair = (w & 0x0FF00FD0) == 0x0C500B10 && rt != 15;
      if (vmrs || to_core || to_core_pair) {
        if (rw.gpr_write) out_.push_back(clobber(rw.gpr_write));
        return;
      }
      // VFP arithmetic and moves from core registers write no core register, so the cache runs on
      // without an event.
      if ((w & 0x0F000E10) == 0x0E000A00 || (w & 0x0F100E10) == 0x0E000A10 || (w & 0x0FF00FD0) == 0x0C400B10 ||
          (w & 0x0FF00FD0) == 0x0C400A10)
        return;
      return out_.push_back(barrier());
    }
    out_.push_back(barrier());
  }

  // The offset LDR's alias makes its base the destination register.
  bool alias_base_is(std::uint32_t pc, std::uint8_t rn, std::uint8_t rt, std::int32_t off) const {
    std::uint8_t base = rn;
    if (const auto* a = alias(pc); a && within(std::int64_t{a->offset} + off, 4095)) base = a->root;
    return base == rt;
  }

  void load_seed_point(std::uint32_t pc, std::uint8_t rn, std::uint8_t rt, std::int32_t off) {
    std::uint8_t b = rn;
    if (const auto* a = alias(pc); a && within(std::int64_t{a->offset} + off, 4095)) {
      // Same rule as for accesses: an aliased base with a nonzero offset can't seed.
      if (a->offset != 0) return;
      b = a->root;
    }
    // The load has just overwritten this base, so there is nothing left to anchor to.
    if (rt == b) return;
    out_.push_back(seed_point(b, pc, off, 0));
  }

  // A transfer no row takes: its loaded destinations and written-back base are lost.
  void fallback_transfer(std::uint16_t written) {
    if (written) out_.push_back(clobber(written));
  }

  void conditional(const ir::IrInsn& insn, bool in_tail) {
    const std::uint32_t w = insn.word;
    // A conditional branch touches no register: the cache flows on to its targets.
    if ((w & 0x0F000000) == 0x0A000000 && (w >> 28) < 15) return;
    const std::uint8_t rn = static_cast<std::uint8_t>(field(w, 16)), rt = static_cast<std::uint8_t>(field(w, 12));
    const bool U = bit(w, 23);
    const bool vfp = (w & 0x0F200E00) == 0x0D000A00 && !(bit(w, 8) && bit(w, 22));
    const bool core = (w & 0x0E200000) == 0x04000000 && bit(w, 24) && !bit(w, 21) && rt != 15;
    if ((vfp || core) && rn != 15 && (w >> 28) != 15) {
      const bool load = bit(w, 20);
      if (load != store_) {
        const std::int32_t off = vfp ? static_cast<std::int32_t>((w & 0xFF) * 4) * (U ? 1 : -1)
                                     : static_cast<std::int32_t>(w & 0xFFF) * (U ? 1 : -1);
        const std::uint32_t size = vfp ? (bit(w, 8) ? 8 : 4) : (bit(w, 22) ? 1 : 4);
        out_.push_back(access(rn, false, false, load && core ? bitof(rt) : 0, insn.address, off, size, 0));
        // Inside the tail the cache lives on. Elsewhere the access may use a cache that exists,
        // but the barrier stops anything after it from relying on one.
        if (!in_tail) out_.push_back(barrier());
        return;
      }
    }
    // Without a select form the effect on a running cache is not modelled, so it ends. With one,
    // the destination counts as written whatever the condition.
    if (!is_csel_convertible(w)) return out_.push_back(barrier());
    const std::uint16_t written = program_info::insn_gpr_vfp_rw(w).gpr_write;
    if (written) out_.push_back(clobber(written));
  }

  std::span<const ir::IrInsn> insns_;
  bool store_;
  // Null means nothing is excluded. The set belongs to the caller and must outlive the builder.
  const AddressSet32* excl_;
  std::unordered_map<std::uint32_t, AddressAlias> aliases_;
  std::vector<CacheEvent> out_;
};

// The hit window of a cached translation at distance d.
bool hit_window(std::int64_t d, std::uint32_t size, bool wide) {
  // Wide transfers reach 512 bytes either way from the anchor. Forwards the end must also stay
  // within 4096; backwards only the size is limited to that.
  if (!wide) return single_access_window(d, size);
  if (d < 0) return size <= 4096 && d >= -512;
  return d + size <= 4096 && d <= 512;
}

}  // namespace

bool single_access_window(std::int64_t d, std::uint32_t size) {
  // Distances down to -256 and below 256 fit AArch64's unscaled 9-bit offset. From 256 on the
  // scaled form is needed, so the distance must be a multiple of the size: a word at 508 passes,
  // at 258 it fails. The mask test needs a power-of-two size.
  if (d < -256 || d + size > 512) return false;
  return !(d >= 256 && size != 1 && (d & (size - 1)) != 0);
}

bool cache_window_hit(const CacheEvent& e, std::int32_t anchor) {
  // The index is added to the base itself, so the cached address must equal the base with no
  // offset between them.
  if (e.offset == kRegisterOffset) return anchor == 0;
  return hit_window(std::int64_t{e.offset} - anchor, e.size, e.wide);
}

std::vector<CacheEvent> collect_cache_events(std::span<const ir::IrInsn> insns, bool store_mode,
                                             const AddressSet32* exclusion) {
  return EventBuilder(insns, store_mode, exclusion).build();
}

// Replays a cache on base, anchored at offset, adds its hits to counter and returns whether it is
// still alive after the last event. The counter is not reset, so a caller can sum over several
// event lists.
bool count_cache_hits(std::uint8_t base, std::int32_t offset, std::uint32_t& counter,
                      std::span<const CacheEvent> events) {
  std::int64_t c = offset;
  for (const auto& e : events) {
    switch (e.kind) {
      case K::Access:
        if (e.base == base) {
          if (cache_window_hit(e, static_cast<std::int32_t>(c))) {
            ++counter;
            c -= e.writeback;
            if (!within(c, 4095)) return false;
          } else if (e.writeback != 0) {
            // A miss that also moves the base ends the cache. plan_block_cache drops its cache in
            // the same case, and the two must agree or the scores stop matching the plan.
            return false;
          }
        }
        // Tested after the hit was counted: a load into its own base still uses the cache once.
        if ((e.written >> base) & 1) return false;
        break;
      case K::Adjust:
      case K::SeedPoint:
        if (e.base == base && e.delta != 0) {
          c -= e.delta;
          if (!within(c, 4095)) return false;
        }
        break;
      case K::Clobber:
        if ((e.mask >> base) & 1) return false;
        break;
      case K::Barrier:
        return false;
    }
  }
  return true;
}

// Keeps at most one cache alive, held in the cursor, which the caller may pass in with a live
// cache and read back afterwards. A seed is put into seeds_used only once some access hits it, so
// seeds that were tried and replaced without a hit are not reported.
void plan_block_cache(std::span<const CacheEvent> events, std::span<const CacheEvent> successor_events,
                      bool always_seed, bool no_new_seeds, CacheCursor& k, AddressSet32& seeds_used,
                      AddressSet32* hit_pcs) {
  auto score = [&](std::uint8_t base, std::int32_t off, std::size_t i) {
    std::uint32_t hits = 0;
    // The successor's hits count only if the cache survives the rest of this block.
    if (count_cache_hits(base, off, hits, events.subspan(i + 1))) count_cache_hits(base, off, hits, successor_events);
    return hits;
  };
  auto consider = [&](std::uint8_t base, std::int32_t off, std::uint32_t pc, std::size_t i) {
    const std::uint32_t s_new = score(base, off, i);
    if (k.seeds) {
      const std::uint32_t s_old = score(k.base, k.offset, i);
      // A challenger must score strictly more, so at 2 against 2 the running cache stays. The
      // exception is always_seed with a running score of 0, where the newer candidate takes over.
      if (s_old >= s_new && !(s_old == 0 && always_seed)) return;
    } else if (s_new == 0 && !always_seed) {
      return;
    }
    k.base = base;
    k.offset = off;
    k.seeds = std::vector<std::uint32_t>{pc};
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    switch (e.kind) {
      case K::Access: {
        if (k.seeds && e.base == k.base && cache_window_hit(e, k.offset)) {
          // The cursor can hold several seeds for one cache, and a hit needs all of them.
          for (std::uint32_t s : *k.seeds) seeds_used.insert(s);
          if (hit_pcs) hit_pcs->insert(e.pc);
          const std::int64_t next = std::int64_t{k.offset} - e.writeback;
          // The hit counts first, and only then does the cache end, if the load overwrote the base
          // or the anchor drifted beyond 4095.
          if (((e.written >> k.base) & 1) || !within(next, 4095)) {
            k.seeds.reset();
          } else {
            k.offset = static_cast<std::int32_t>(next);
          }
          break;
        }
        // The access missed. If it also wrote or moved the base, the cache is gone before its own
        // address is considered as a new seed.
        if (k.seeds && (((e.written >> k.base) & 1) || (e.base == k.base && e.writeback != 0))) k.seeds.reset();
        const std::int64_t cand = std::int64_t{e.offset} - e.writeback;
        if (!no_new_seeds && e.seedable && e.offset != kRegisterOffset && within(cand, 4095))
          consider(e.base, static_cast<std::int32_t>(cand), e.pc, i);
        break;
      }
      case K::Adjust:
        if (k.seeds && e.base == k.base) {
          const std::int64_t next = std::int64_t{k.offset} - e.delta;
          if (within(next, 4095)) {
            k.offset = static_cast<std::int32_t>(next);
          } else {
            k.seeds.reset();
          }
        }
        break;
      case K::SeedPoint:
        if (k.seeds && e.base == k.base && e.delta != 0) {
          const std::int64_t next = std::int64_t{k.offset} - e.delta;
          if (within(next, 4095)) {
            k.offset = static_cast<std::int32_t>(next);
          } else {
            k.seeds.reset();
          }
        }
        // The anchor was shifted first, so the running cache and the new candidate are both
        // measured from the moved base when they are scored.
        if (!no_new_seeds && within(e.seed_offset, 4095)) consider(e.base, e.seed_offset, e.pc, i);
        break;
      case K::Clobber:
        if (k.seeds && ((e.mask >> k.base) & 1)) k.seeds.reset();
        break;
      case K::Barrier:
        k.seeds.reset();
        break;
    }
  }
}

AddressSet32 scan_block_rcache_seeds_with_excl(std::span<const ir::IrInsn> insns, const AddressSet32* exclusion) {
  AddressSet32 used;
  // A seed pays only through a later hit, so fewer than two instructions can't produce one.
  if (insns.size() < 2) return used;
  const auto events = collect_cache_events(insns, false, exclusion);
  CacheCursor k;
  plan_block_cache(events, {}, false, false, k, used, nullptr);
  return used;
}

std::pair<AddressSet32, AddressSet32> scan_block_wcache_seeds_and_claimed(std::span<const ir::IrInsn> insns) {
  AddressSet32 used, hits;
  if (insns.size() < 2) return {used, hits};
  const auto events = collect_cache_events(insns, true, nullptr);
  CacheCursor k;
  plan_block_cache(events, {}, false, false, k, used, &hits);
  // Claimed pcs are the hits plus the seeds they depend on; the planner reports the two
  // separately.
  hits.insert(used.begin(), used.end());
  return {used, hits};
}

AddressSet32 scan_block_wcache_seeds(std::span<const ir::IrInsn> insns) {
  return scan_block_wcache_seeds_and_claimed(insns).first;
}

// Checks that each block of the region is known, makes no call, returns into the region by a
// branch or a plain fall-through, and holds no SVC or unpredictable operands. An empty region
// passes.
bool FnEmitter::loop_is_closed(std::span<const ir::IrBlock> blocks, const AddrMap<std::uint64_t>& positions,
                               const AddrSet& region, const AddrSet& excluded,
                               const std::unordered_map<std::uint32_t, std::uint32_t>& inline_sites) {
  if (region.empty()) return true;
  for (std::uint32_t s : region) {
    if (excluded.count(s) || inline_sites.count(s)) return false;
    auto pos = positions.find(s);
    if (pos == positions.end()) return false;
    // The position map must have been built from this same block list; an index beyond it stops
    // the program instead of reading past the span.
    if (pos->second >= blocks.size())
      platform::die("index out of bounds: the len is " + std::to_string(blocks.size()) + " but the index is " +
                    std::to_string(pos->second));
    const ir::IrBlock& b = blocks[pos->second];
    for (const auto& e : b.edges) {
      if (e.kind == ir::EdgeKind::direct_call || e.kind == ir::EdgeKind::call ||
          e.kind == ir::EdgeKind::indirect_call || e.kind == ir::EdgeKind::resume || e.kind == ir::EdgeKind::unknown)
        return false;
    }
    for (const auto& e : b.edges) {
      if (!e.target || !region.count(*e.target)) continue;
      // An empty block has no last word. Zero stands in for it and matches none of the encodings
      // tested below, so a lone fall-through edge is accepted.
      const std::uint32_t last = b.insns.empty() ? 0 : b.insns.back().word;
      const bool is_b = !b.insns.empty() && field(last, 24) == 0xA && (last >> 28) < 15;
      // Falling through into the region is accepted only as the sole edge, and not after a BL, BLX
      // or block transfer.
      const bool plain_fall = b.edges.size() == 1 && e.kind == ir::EdgeKind::fallthrough &&
                              !(field(last, 24) == 0xB || field(last, 25, 3) == 4 || (last & 0x0FFFFFF0) == 0x012FFF30 ||
                                (last & 0xFE000000) == 0xFA000000);
      if (!is_b && !plain_fall) return false;
      // Only the first edge that leads into the region is examined.
      break;
    }
    for (const auto& i : b.insns)
      if (field(i.word, 24) == 0xF || alu::has_unpredictable_operands(i.word)) return false;
  }
  return true;
}

}  // namespace arm32_to_a64::emitter

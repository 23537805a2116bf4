// Recognisers of conditional shapes. Each scans forward over the block's list
// once, skipping transparent words, and stops at the first word its shape
// cannot take; a word it stops at is left to the walk.
#include "arm32_to_a64/emitter/framed/cond_shapes.hpp"

#include <initializer_list>

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::cond;
using insn_bits::field;

// Words skipped inside runs (mask, value).
constexpr std::uint32_t kTransparent[][2] = {
    {0x0FFFFFFF, 0x0320F000},  // NOP, any condition
    {0xFF30F000, 0xF510F000},  // PLD, PLDW immediate
    {0xFF30F010, 0xF710F000},  // PLD, PLDW register
    {0xFF70F000, 0xF450F000},  // PLI immediate
    {0xFF70F010, 0xF650F000},  // PLI register
};

// nzcv (N 8, Z 4, C 2, V 1) that makes each condition 0-13 false.
constexpr std::uint8_t kCondFalse[14] = {0, 4, 0, 2, 0, 8, 0, 1, 0, 2, 8, 0, 4, 0};

// The low bit of a condition code negates it, so `c ^ 1` is the opposite condition: kHi 8 and kLs
// 9, kGt 12 and kLe 13.
constexpr std::uint32_t kEq = 0, kNe = 1, kCs = 2, kCc = 3, kHi = 8, kLs = 9, kGe = 10,
                        kGt = 12, kLe = 13;

// Rows of the known-flags tables: X, K, and the accepted Y with their truth.
struct KnownRow {
  // `x` is false under the flags `k`, and each truth in `ys` has to hold for every flag state in
  // which `x` fails, not for `k` alone. In the kGe row a failed GE after a compare means signed
  // less-than, so EQ and GT are false and NE and LE true, and 8 (N set, V clear) is one such
  // state.
  std::uint32_t x, k;
  std::initializer_list<std::pair<std::uint32_t, bool>> ys;
};
// After an unconditional CMP or SUBS.
const KnownRow kAfterCompare[] = {
    {kCs, 0, {{kEq, false}, {kHi, false}, {kNe, true}, {kLs, true}}},
    {kLs, 2, {{kNe, true}, {kCs, true}, {kHi, true}, {kEq, false}, {kCc, false}, {kLs, false}}},
    {kGe, 8, {{kEq, false}, {kGt, false}, {kNe, true}, {kLe, true}}},
    {kLe, 0, {{kEq, false}, {kNe, true}}},
};
// Here the flags may be any of the 16 combinations, so a row holds only what the failed condition
// itself settles. NE false means Z set, which makes HI and GT false and LS and LE true.
const KnownRow kNoCompare[] = {
    {kNe, 4, {{kHi, false}, {kGt, false}, {kLs, true}, {kLe, true}}},
    {kLs, 2, {{kNe, true}, {kCs, true}, {kHi, true}, {kEq, false}, {kCc, false}, {kLs, false}}},
    {kLe, 0, {{kEq, false}, {kNe, true}}},
};

// Bits 27:26 clear also cover the miscellaneous and extra load/store encodings, so both are taken
// out before an opcode field is trusted.
bool is_dp(std::uint32_t w) { return field(w, 26, 2) == 0 && !is_misc_space(w) && !is_extra_space(w); }
bool is_rrx(std::uint32_t w) { return !bit(w, 25) && (w & 0xFF0) == 0x060; }


// A member of a diamond arm or a short tail under c.
bool plain_member(std::uint32_t w, std::uint32_t c) {
  // No member may write flags, so one test of the condition stays valid for the whole group. Carry
  // readers are refused too.
  return is_predicable_in_run(w, c) && !is_vmrs_nzcv(w) && !writes_guest_flags(w) && !reads_carry_in(w);
}

}  // namespace

bool is_transparent(std::uint32_t w) {
  for (const auto& [mask, value] : kTransparent)
    if ((w & mask) == value) return true;
  return false;
}

bool is_vmrs_nzcv(std::uint32_t w) { return (w & 0x0FFFFFFF) == 0x0EF1FA10; }

bool is_vcmp_regs(std::uint32_t w, bool* is_double) {
  *is_double = false;
  // The mask leaves out bit 7, so VCMP and VCMPE both match, and bits 22 and 5, which belong to
  // the register numbers. In the double form those two bits select D16-D31 and must be clear.
  if ((w & 0x0FBF0F50) == 0x0EB40A40) return true;
  if ((w & 0x0FBF0F50) == 0x0EB40B40 && (w & 0x00400020) == 0) return *is_double = true;
  return false;
}

bool is_cheap_register_op(std::uint32_t w) {
  if ((w & 0x0FE00F7F) == 0x0E000A10) return true;                              // VMOV core <-> single
  // Has to come before the two VMOV patterns below, which would otherwise accept a move such as
  // VMOV.F64 D4, D2.
  if (vfp_move_obeys_vector_length(w)) return false;                         // guarded
  if ((w & 0x0FBF0FD0) == 0x0EB00A40) return true;                              // VMOV.F32
  if ((w & 0x0FBF0FD0) == 0x0EB00B40 && (w & 0x00400020) == 0) return true;     // VMOV.F64 D0-D15
  for (std::uint32_t v : {0x06BF0F30u, 0x06BF0FB0u, 0x06FF0FB0u, 0x016F0F10u})  // REV, REV16, REVSH, CLZ
    if ((w & 0x0FFF0FF0) == v) return true;
  // The rotation bits are outside the mask, but the Rn field must be 15, so UXTAB with a real Rn
  // does not match.
  for (std::uint32_t v : {0x06AF0070u, 0x06BF0070u, 0x06EF0070u, 0x06FF0070u})  // SXTB, SXTH, UXTB, UXTH
    if ((w & 0x0FFF03F0) == v) return true;
  if (is_movw_movt(w)) return true;
  if (!is_dp(w) || bit(w, 20)) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  // Opcodes 5-7 are ADC, SBC and RSC, which read the carry; the tests produce no register result
  // to select.
  if ((op >= 5 && op <= 7) || insn_bits::dp_is_test(op)) return false;
  if (bit(w, 25)) return true;
  if (bit(w, 4)) return false;  // register-shifted
  const std::uint32_t type = field(w, 5, 2), amount = field(w, 7, 5);
  if (amount == 0) return type == 0;  // LSL #0; otherwise LSR/ASR #32 or RRX
  // A64 takes a ROR-shifted operand only in its logical instructions, so MOV with ROR #3 is cheap
  // and ADD with ROR #3 is not.
  if (type == 3) return insn_bits::dp_is_logical(op) && !insn_bits::dp_is_test(op);
  return true;
}

bool is_compare_like(std::uint32_t w) {
  if (cond(w) != 14 || !is_dp(w) || !bit(w, 20) || is_rrx(w)) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  // SUBS with Rd PC is an exception return that loads the flags from SPSR, so they would not
  // describe the subtraction.
  return op == 10 || (op == 2 && field(w, 12) != 15);
}

bool is_chain_compare(std::uint32_t w) {
  if (!is_dp(w) || !bit(w, 20)) return false;
  const std::uint32_t op = insn_bits::dp_op(w);
  if ((op != 10 && op != 11) || field(w, 16) == 15) return false;
  // Below 15 means the shift bits 11:4 are all zero and Rm is not PC. R1, LSL #2 gives 0x101 and
  // fails; PC gives exactly 15 and fails.
  return bit(w, 25) || (w & 0xFFF) < 15;
}

// `c` must be at most 13, the last index of the table; known_flags_pair checks that range before
// calling.
std::uint32_t condition_false_nzcv(std::uint32_t c) { return kCondFalse[c]; }

bool cond_holds(std::uint32_t c, std::uint32_t nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, cf = nzcv & 2, v = nzcv & 1;
  bool r = false;
  // Each pair of codes shares a case, and the low bit inverts the result at the end. With nzcv 6
  // (Z and C), HI takes case 4 and is false, so LS is true. Codes 14 and 15 return early and are
  // not inverted.
  switch (c >> 1) {
    case 0: r = z; break;
    case 1: r = cf; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = cf && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
  }
  return (c & 1) ? !r : r;
}

std::optional<std::pair<std::uint32_t, bool>> known_flags_pair(std::uint32_t x, std::uint32_t y,
                                                               bool preceding_compare) {
  if (x > 13 || y > 13) return std::nullopt;
  // When X is false, Y is false if it is the same condition and true if it is the opposite,
  // whatever wrote the flags. X NE with Y EQ gives (4, true).
  if (y == x || y == (x ^ 1)) return std::pair{condition_false_nzcv(x), y != x};
  if (preceding_compare && x == kNe) {
    // Z set by a compare: equal operands, so C set and N, V clear.
    return std::pair{6u, cond_holds(y, 6)};
  }
  for (const KnownRow& row : preceding_compare ? std::span<const KnownRow>(kAfterCompare)
                                               : std::span<const KnownRow>(kNoCompare)) {
    if (row.x != x) continue;
    for (auto [cy, truth] : row.ys)
      if (cy == y) return std::pair{row.k, truth};
  }
  return std::nullopt;
}

bool has_preceding_compare(std::span<const ir::IrInsn> items, std::size_t i) {
  while (i-- > 0) {
    const std::uint32_t w = items[i].word;
    // The nearest flag writer decides alone. A conditional compare fails here, because
    // is_compare_like accepts only condition 14.
    if (writes_guest_flags(w)) return is_compare_like(w);
    if (cond(w) != 14) return false;
  }
  return false;
}

std::size_t next_real(std::span<const ir::IrInsn> items, std::size_t i, std::size_t end) {
  while (i < end && is_transparent(items[i].word)) ++i;
  return i;
}

std::optional<PredicatedRunShape> scan_predicated_run(std::span<const ir::IrInsn> items, std::size_t start,
                                                      std::size_t end, bool fused_vcmp_allowed) {
  if (start >= end || end > items.size()) return std::nullopt;
  PredicatedRunShape run;
  const std::uint32_t c = run.cond = cond(items[start].word);
  if (c >= 14 || !is_predicable_in_run(items[start].word, c)) return std::nullopt;
  // Tells whether another member follows a flag point. A carry reader does not count, since none
  // may come after a point.
  auto continues = [&](std::size_t k) {
    return k < end && is_predicable_in_run(items[k].word, c) && !reads_carry_in(items[k].word);
  };
  std::size_t real = 0, i = start;
  bool worth = false;
  run.end = start;
  while (i < end) {
    const std::uint32_t w = items[i].word;
    if (is_transparent(w)) {
      // `run.end` is not moved, so transparent words at the tail stay outside: LDRNE, NOP, STRNE,
      // NOP ends at 3.
      ++i;
      continue;
    }
    if (!is_predicable_in_run(w, c) || (!run.points.empty() && reads_carry_in(w))) break;
    bool dbl = false;
    if (fused_vcmp_allowed && is_vcmp_regs(w, &dbl)) {
      const std::size_t j = next_real(items, i + 1, end);
      if (j < end && is_vmrs_nzcv(items[j].word) && cond(items[j].word) == c) {
        real += 2;
        worth = true;
        run.end = j + 1;
        // With nothing left to guard after the VMRS, the pair becomes the run's end instead of a
        // point. `run.end` already lies past the VMRS.
        if (!continues(next_real(items, j + 1, end))) {
          run.trailing_fused = i;
          run.ended_cleanly = false;
          break;
        }
        run.points.push_back({i, true, true, dbl});
        i = j + 1;
        continue;
      }
    }
    ++real;
    worth = worth || !is_cheap_register_op(w);
    run.end = i + 1;
    if (writes_guest_flags(w)) {
      const std::uint8_t fw = liveness::instruction_effects_raw(unconditional_form(w)).flags_write;
      const bool all = fw == liveness::kFlagsAll;
      // A member that writes N and Z but not all four flags can refine only a condition that reads
      // nothing else. LSLSMI lets the run go on, while LSLSHI ends it.
      const bool nz = (fw & 3) == 3 && is_nz_cond(c);
      // The writer itself stays in the run, as `run.end` has already passed it; only what follows
      // is cut off, and the run is marked as not ended cleanly.
      if (reads_carry_in(w) || is_vmrs_nzcv(w) || !(all || nz) || !continues(next_real(items, i + 1, end))) {
        run.ended_cleanly = false;
        break;
      }
      run.points.push_back({i, all, false, false});
    }
    ++i;
  }
  // A lone instruction gains nothing from a shared test, and a run of cheap register operations
  // only is declined as well.
  if (real < 2 || !worth) return std::nullopt;
  return run;
}

std::optional<DiamondShape> scan_cond_diamond(std::span<const ir::IrInsn> items, std::size_t start,
                                              std::size_t end,
                                              const std::unordered_map<std::uint32_t, std::uint8_t>& flags_live_after) {
  if (start >= end || end > items.size()) return std::nullopt;
  DiamondShape d;
  const std::uint32_t w0 = items[start].word, c = d.cond = cond(w0);
  if (c >= 14 || !plain_member(w0, c)) return std::nullopt;
  bool worth = false;
  // Collects members under cc from i; returns where the arm stopped.
  auto collect = [&](std::size_t i, std::uint32_t cc, std::vector<RunEntry>& arm) {
    while (true) {
      i = next_real(items, i, end);
      if (i >= end || !plain_member(items[i].word, cc)) return i;
      worth = worth || !is_cheap_register_op(items[i].word);
      arm.push_back({i, items[i].address, unconditional_form(items[i].word)});
      ++i;
    }
  };
  const std::size_t stop = collect(start, c, d.then_arm);
  if (stop >= end) return std::nullopt;
  // The stop index is not needed: `d.end` comes from the last member, which leaves trailing
  // transparent words outside the diamond.
  collect(stop, c ^ 1, d.else_arm);
  if (d.else_arm.empty() || !worth) return std::nullopt;
  d.end = d.else_arm.back().index + 1;
  auto live = flags_live_after.find(d.else_arm.back().address);
  // An address absent from the map counts as live, so the diamond is declined unless the flags are
  // recorded as dead after its last member.
  if (live == flags_live_after.end() || live->second != 0) return std::nullopt;
  return d;
}

std::size_t scan_ccmp_chain(std::span<const ir::IrInsn> items, std::size_t start, std::size_t end) {
  if (start >= end || end > items.size()) return 0;
  const std::uint32_t c = cond(items[start].word);
  if ((c != kEq && c != kNe) || !is_chain_compare(items[start].word)) return 0;
  // Transparent words are not skipped here, so CMPNE, NOP, CMPNE is a chain of length 1.
  std::size_t i = start + 1;
  while (i < end && cond(items[i].word) == c && is_chain_compare(items[i].word)) ++i;
  return i - start;
}

std::optional<ShortTailShape> scan_short_tail(std::span<const ir::IrInsn> items, std::size_t i, std::size_t last,
                                              std::uint32_t y) {
  if (y > 13 || last > items.size()) return std::nullopt;
  ShortTailShape t;
  for (; i < last; ++i) {
    const std::uint32_t w = items[i].word;
    if (is_transparent(w)) continue;
    const std::uint32_t c = cond(w);
    // One unsuitable word declines the whole tail, since all words up to the branch must be
    // covered. Members under Y and Y ^ 1 may interleave: only one group executes, and no member
    // changes the flags.
    if ((c != y && c != (y ^ 1)) || !plain_member(w, c)) return std::nullopt;
    t.any_not_cheap = t.any_not_cheap || !is_cheap_register_op(w);
    (c == y ? t.taken : t.fall).push_back({w, items[i].address, unconditional_form(w)});
  }
  if (t.taken.empty() && t.fall.empty()) return std::nullopt;
  return t;
}

std::optional<std::vector<RunEntry>> scan_long_tail(std::span<const ir::IrInsn> items, std::size_t i,
                                                    std::size_t last, std::uint32_t x) {
  if (x > 13 || last > items.size()) return std::nullopt;
  std::vector<RunEntry> entries;
  for (; i < last; ++i) {
    const std::uint32_t w = items[i].word;
    if (is_transparent(w)) continue;
    // VMRS is tested separately because is_predicable_in_run does not accept it.
    const bool vmrs = is_vmrs_nzcv(w) && cond(w) == x;
    if ((!vmrs && !is_predicable_in_run(w, x)) || reads_carry_in(w)) return std::nullopt;
    entries.push_back({i, items[i].address, unconditional_form(w)});
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

bool long_tail_is_chain(std::span<const RunEntry> entries, std::uint32_t x, std::uint32_t y) {
  for (const RunEntry& e : entries)
    if (!is_chain_compare(e.word)) return false;
  if (entries.size() == 1) return true;
  if (x == kEq) return y == kEq || y == kNe;
  // Once a compare in an NE chain finds equality, Z is set and the rest are skipped. Y must then
  // be settled by Z alone, which holds for these six conditions, the same ones known_flags_pair
  // knows for NE without a preceding compare.
  if (x == kNe) return y == kEq || y == kNe || y == kHi || y == kLs || y == kGt || y == kLe;
  return false;
}

}  // namespace arm32_to_a64::emitter

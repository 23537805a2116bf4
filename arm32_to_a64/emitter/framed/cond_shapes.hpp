// Shapes of conditional code inside a block that the block-end forms emit with
// one condition test instead of one per instruction: predicated runs (one
// condition, possibly refined by flag-setting members), if-then-else diamonds
// (a group under C, then one under C ^ 1), compare chains (CMPNE/CMPEQ
// refining Z), and conditional-branch tails (conditional instructions in front
// of the block's B<cond>). Recognition only, on the block's instruction list;
// the emitters decide from the flag state whether a recognised shape is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

constexpr std::uint32_t unconditional_form(std::uint32_t w) { return (w & 0x0FFFFFFF) | 0xE0000000; }
// EQ, NE, MI, PL: conditions on N and Z alone.
constexpr bool is_nz_cond(std::uint32_t c) { return c < 6 && ((0x33u >> c) & 1); }

// NOP (any condition), PLD/PLDW, PLI: skipped inside runs and arms, never their last member.
bool is_transparent(std::uint32_t w);
// VMRS APSR_nzcv, FPSCR, any condition.
bool is_vmrs_nzcv(std::uint32_t w);
// VCMP/VCMPE of two single registers, or of two of D0-D15 (`is_double` set).
bool is_vcmp_regs(std::uint32_t w, bool* is_double);
// The next non-transparent index in [i, end), or end.
std::size_t next_real(std::span<const ir::IrInsn> items, std::size_t i, std::size_t end);
// Register-only words cheaper as a conditional select than behind a branch.
bool is_cheap_register_op(std::uint32_t w);
// Unconditional CMP, or SUBS with Rd other than PC (no RRX): its flags follow from a comparison.
bool is_compare_like(std::uint32_t w);
// CMP or CMN, Rn not PC, immediate or unshifted register other than PC.
bool is_chain_compare(std::uint32_t w);

struct RunEntry {
  std::uint64_t index = 0;  // in the block's instruction list
  std::uint32_t address = 0;
  std::uint32_t word = 0;  // unconditional form
  bool operator==(const RunEntry&) const = default;
};

// A member of a conditional-branch tail: `cond_word` as found, `word` unconditional.
struct TailEntry {
  std::uint32_t cond_word = 0, address = 0, word = 0;
  bool operator==(const TailEntry&) const = default;
};

struct FlagPoint {
  std::uint64_t index = 0;
  bool writes_all_nzcv = false;
  bool fused_vcmp = false;  // VCMP at index, VMRS APSR_nzcv at the next real instruction
  bool vcmp_double = false;
  bool operator==(const FlagPoint&) const = default;
};

struct PredicatedRunShape {
  std::uint32_t cond = 0;
  std::size_t end = 0;  // exclusive, trailing transparent instructions trimmed
  bool ended_cleanly = true;
  std::vector<FlagPoint> points;
  std::optional<std::size_t> trailing_fused;  // a VCMP+VMRS pair that ends the run
};

struct DiamondShape {
  std::uint32_t cond = 0;  // of the then-arm
  std::vector<RunEntry> then_arm, else_arm;
  std::size_t end = 0;  // exclusive
};

struct ShortTailShape {
  std::vector<TailEntry> taken, fall;  // under the branch's condition Y, and under Y ^ 1
  bool any_not_cheap = false;
};

// The nzcv value (A64 layout N 8, Z 4, C 2, V 1) that makes condition c false.
std::uint32_t condition_false_nzcv(std::uint32_t c);
// Whether condition c holds for an nzcv value in the A64 layout.
bool cond_holds(std::uint32_t c, std::uint32_t nzcv);

// Known flags once the tail's condition X is false: (K, truth of Y under K),
// none when the tail cannot know Y. preceding_compare: the last flag writer
// before the tail is an unconditional CMP or SUBS.
std::optional<std::pair<std::uint32_t, bool>> known_flags_pair(std::uint32_t x, std::uint32_t y,
                                                               bool preceding_compare);
// Walks back from i over unconditional non-writers to the last flag writer.
bool has_preceding_compare(std::span<const ir::IrInsn> items, std::size_t i);

std::optional<PredicatedRunShape> scan_predicated_run(std::span<const ir::IrInsn> items, std::size_t start,
                                                      std::size_t end, bool fused_vcmp_allowed);
// flags_live_after: guest flags live after each address (absent: live).
std::optional<DiamondShape> scan_cond_diamond(std::span<const ir::IrInsn> items, std::size_t start,
                                              std::size_t end,
                                              const std::unordered_map<std::uint32_t, std::uint8_t>& flags_live_after);
// Length of the compare chain at start (0: none).
std::size_t scan_ccmp_chain(std::span<const ir::IrInsn> items, std::size_t start, std::size_t end);
// The members i .. last - 1 in front of the branch with condition y.
std::optional<ShortTailShape> scan_short_tail(std::span<const ir::IrInsn> items, std::size_t i, std::size_t last,
                                              std::uint32_t y);
// The members i .. last - 1 all under x, for the long tail.
std::optional<std::vector<RunEntry>> scan_long_tail(std::span<const ir::IrInsn> items, std::size_t i,
                                                    std::size_t last, std::uint32_t x);
// A long tail made only of compares that CCMP can chain in front of B<y>.
bool long_tail_is_chain(std::span<const RunEntry> entries, std::uint32_t x, std::uint32_t y);

}  // namespace arm32_to_a64::emitter

// The end of one framed attempt: whether it stands, or which attempt comes
// next. Decided on the finished pending streams before anything reaches the
// builder: first a guest register pinned in x24 while the body kept guest
// flags there (the next attempt pins nothing in x24), then the size limits of
// the attempt's mode (a far estimate over its limit gives mode 2, a main
// stream over the short-branch limit mode 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"

namespace arm32_to_a64::emitter {

// Attempt modes: 0 first, 1 after a main stream over the mode-0 limit, 2 after
// a size estimate over the far limit (every conditional branch to a label is
// then an inverted short branch over a B).
struct AttemptLimits {
  std::uint64_t main_bytes = 28000;   // mode 0
  std::uint64_t total_bytes = 960000;  // modes 0 and 1
};

inline constexpr std::uint8_t kAttemptDone = 254;
inline constexpr std::uint8_t kAttemptWithoutX24Pin = 255;

// What the decision reads of an attempt.
struct AttemptFacts {
  std::uint8_t mode = 0;
  bool x24_pinned = false;  // a guest register lives in x24
  bool x24_flags = false;   // the body parks, loads, stores or tests guest flags in x24
  bool full_frame = true;   // without one every BL of the cold code gets a frame record pushed and popped
  std::size_t tail_exits = 0;
  bool vfp_subroutine = false;
  bool tail_indirect = false;
  bool size_limits = true;  // off for a forced attempt mode
};

// Bytes a pending stream lowers to: a word for every operation but label
// binds and call-frame records, b - 1 for an alignment to b.
std::uint64_t stream_code_bytes(std::span<const ColdOp> ops);

// Some word of the stream puts guest flags into x24 or NZCV from it: MRS/MSR
// between x24 and NZCV, the flag-byte load, the FPSCR flag copy and the
// zero-compare constants. Conservative: a pinned guest register's word that
// happens to match only costs a retry.
bool stream_moves_flags_through_x24(std::span<const ColdOp> ops);

// Some operation of the stream branches to (or takes the address of) `label`.
bool stream_refers_to(std::span<const ColdOp> ops, a64_elf::LabelId label);

// 254, 255, or the mode of the next attempt (1 or 2).
std::uint8_t attempt_result(const AttemptFacts& facts, std::span<const ColdOp> main, std::span<const ColdOp> cold,
                            const AttemptLimits& limits);

}  // namespace arm32_to_a64::emitter

// Attempt decisions. The far estimate counts the cold code as it will be
// lowered, plus a fixed allowance for every out-of-line item made after the
// body and for the frame and its tails, so that mode 2 is chosen before any
// branch could reach too far.
#include "arm32_to_a64/emitter/framed/attempt.hpp"

#include <algorithm>

namespace arm32_to_a64::emitter {
namespace {

// Words that only the flag machinery writes with x24. (Reads follow a write,
// or read flags that liveness found dead; the flag stores of exits are found
// by the branches to them.)
constexpr std::uint32_t kFlagWords[] = {
    0xD53B4218,  // MRS X24, NZCV
    0xD51B4218,  // MSR NZCV, X24
    0x1B0D7D78,  // MUL W24, W11, W13 (the flag bytes into w24)
    0x52AC0018,  // MOVZ W24, #0x6000, LSL #16 (flags of a compare with zero)
    0x52A80018,  // MOVZ W24, #0x4000, LSL #16
};
// AND W24, Wn, #0xF0000000: the FPSCR flags as parked flags.
constexpr std::uint32_t kAndW24TopMask = 0xFFFFFC1F, kAndW24Top = 0x12040C18;

constexpr std::uint64_t kItemAllowance = 256, kFixedAllowance = 512, kCallWrap = 8;

}  // namespace

std::uint64_t stream_code_bytes(std::span<const ColdOp> ops) {
  std::uint64_t n = 0;
  for (const ColdOp& op : ops) {
    switch (op.kind) {
      case ColdKind::BindLabel:
      case ColdKind::CfaOffset:
      case ColdKind::RegSaved:
      case ColdKind::RememberState:
      case ColdKind::RestoreState:
        break;
      case ColdKind::Align: n += op.b >= 2 ? op.b - 1 : 0; break;
      default: n += 4;
    }
  }
  return n;
}

bool stream_moves_flags_through_x24(std::span<const ColdOp> ops) {
  return std::any_of(ops.begin(), ops.end(), [](const ColdOp& op) {
    if (op.kind != ColdKind::InsnWord) return false;
    return std::find(std::begin(kFlagWords), std::end(kFlagWords), op.a) != std::end(kFlagWords) ||
           (op.a & kAndW24TopMask) == kAndW24Top;
  });
}

bool stream_refers_to(std::span<const ColdOp> ops, a64_elf::LabelId label) {
  return std::any_of(ops.begin(), ops.end(), [&](const ColdOp& op) {
    bool found = false;
    for_each_label_of(op, [&](std::uint32_t l) { found = found || l == label.index; });
    return found;
  });
}

std::uint8_t attempt_result(const AttemptFacts& f, std::span<const ColdOp> main, std::span<const ColdOp> cold,
                            const AttemptLimits& limits) {
  if (f.x24_pinned && (f.x24_flags || stream_moves_flags_through_x24(main) || stream_moves_flags_through_x24(cold)))
    return kAttemptWithoutX24Pin;
  if (!f.size_limits) return kAttemptDone;
  const std::uint64_t main_bytes = stream_code_bytes(main);
  std::uint64_t wraps = 0;
  if (!f.full_frame)
    wraps = kCallWrap * static_cast<std::uint64_t>(std::count_if(cold.begin(), cold.end(), [](const ColdOp& op) {
              return op.kind == ColdKind::BlLabel || op.kind == ColdKind::BlSym;
            }));
  const std::uint64_t items = f.tail_exits + (f.vfp_subroutine ? 1 : 0) + (f.tail_indirect ? 1 : 0);
  const std::uint64_t estimate = main_bytes + wraps + stream_code_bytes(cold) + kItemAllowance * items + kFixedAllowance;
  if (estimate > limits.total_bytes && f.mode != 2) return 2;
  if (main_bytes > limits.main_bytes && f.mode == 0) return 1;
  return kAttemptDone;
}

}  // namespace arm32_to_a64::emitter

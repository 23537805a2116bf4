// Stack frames of framed bodies, chosen once the body is complete in its two
// streams: a body that makes no call and never touches sp needs no frame
// record, only the callee-saved host registers it writes (register-only), and
// none at all when it writes none. Calls from the cold stream of such a body
// get a frame record of their own when the stream is lowered. The choice reads
// the finished streams, so it cannot miss a call or an sp access that an
// emitter made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"

namespace arm32_to_a64::emitter {

enum class FrameKind : std::uint8_t { none, registers_only, full };

// One save of the frame: an X (or D) register, or a pair, at an sp offset.
struct FrameSave {
  std::uint32_t offset = 0;
  bool fp = false;
  std::uint32_t a = 0;
  std::optional<std::uint32_t> b;
};

struct FramePlan {
  FrameKind kind = FrameKind::full;
  std::uint32_t size = 0;
  std::vector<FrameSave> saves;  // in emission order; the epilogue restores them last to first
};

// What the body needs of its frame besides the streams.
struct FrameRequest {
  // Register-only frames are allowed at all (fast register contract, no
  // hooks, no sample-PC slot, no frame slot).
  bool lean_allowed = false;
  // Full frames: the frame record, the VFP block slot and the body's slots.
  std::uint32_t frame_area = 24;
  std::vector<std::uint8_t> gprs, fprs;  // callee-saved host registers of the plan
  // The host register of the parked flags is saved only where a word writes it.
  bool drop_unwritten_x24 = false;
};

// The scans over a finished stream: any BL or BLR, or sp as a base, source or
// destination (main stream); the same without BL, which the cold stream of a
// frameless body wraps in a frame record of its own (cold stream).
bool stream_calls_or_uses_sp(std::span<const ColdOp> ops);
bool stream_uses_sp(std::span<const ColdOp> ops);
// Some word may write X`reg` (conservative: any word naming it as Rd/Rt,
// Rt2 of a pair, or a written-back base).
bool stream_may_write_x(std::span<const ColdOp> ops, std::uint32_t reg);

FramePlan plan_frame(const FrameRequest& request, const ColdBuf& main, const ColdBuf& cold);

// The frame set-up at the body symbol, with its call-frame records (full
// frames: the frame record, MOV X29, SP and the VFP block slot first).
void emit_frame_setup(a64_elf::A64ObjectBuilder& builder, const FramePlan& plan);
// The epilogue before the final RET (restores, then the stack back).
void emit_frame_restore(ColdBuf& stream, const FramePlan& plan);

}  // namespace arm32_to_a64::emitter

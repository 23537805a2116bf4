// The slow paths of the fused runs replay every guest access through the
// shard's helper stubs, in program order, in the cold stream: these pieces
// move the guest address into w1, a stored value into w2/x2, a loaded value
// from w0/x0 into its guest register, and step a post-increment base.
#pragma once

#include <cstdint>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

// Which register file a transferred register number names.
enum class RegFile : std::uint8_t { core, sreg, dreg };

// Offsets of S and D registers in the VFP state block (x23).
constexpr std::uint32_t sreg_slot(std::uint32_t s) { return emit_ops::kSregOffset + 4 * s; }
constexpr std::uint32_t dreg_slot(std::uint32_t d) { return emit_ops::kSregOffset + 8 * d; }

// w1 = guest register rn + offset.
void cold_guest_address(FnEmitter& e, std::uint8_t rn, std::int32_t offset);
// w2 (x2 for a D register) = the register's value.
void cold_value_to_arg(FnEmitter& e, RegFile file, std::uint8_t reg);
// The register = w0 (x0 for a D register), the helper's result.
void cold_result_to_reg(FnEmitter& e, RegFile file, std::uint8_t reg);
// Guest register rn += delta (w9 is scratch).
void cold_bump_base(FnEmitter& e, std::uint8_t rn, std::uint32_t delta);

}  // namespace arm32_to_a64::emitter

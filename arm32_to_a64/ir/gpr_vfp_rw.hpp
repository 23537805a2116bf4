// Core and VFP single registers that one ARM32 word reads and writes. Finer
// than instruction_effects_raw on core registers (media, halfword multiplies
// and extra loads/stores are resolved one by one) and blind to flags.
// VFP sets: bit i = si, dN = bits 2N and 2N+1; d16-d31 cannot be represented.
#pragma once

#include <cstdint>
#include <utility>

namespace arm32_to_a64::program_info {

struct GprVfpRw {
  std::uint32_t vfp_read = 0;
  std::uint32_t vfp_write = 0;
  std::uint16_t gpr_read = 0;
  std::uint16_t gpr_write = 0;
  // Supervisor call, register-indirect call, or a word outside the classes:
  // callers assume every register is read and none is reliably written.
  bool unknown = false;

  bool operator==(const GprVfpRw&) const = default;
};

GprVfpRw insn_gpr_vfp_rw(std::uint32_t w);

// (read, write) VFP sets of the VFP transfers and data processing;
// (all-ones, all-ones) for anything else.
std::pair<std::uint32_t, std::uint32_t> vfp_insn_rw_masks(std::uint32_t w);

// One of the listed double-precision data-processing words naming only d0-d15.
bool vfp_double_op_low_bank(std::uint32_t w);

// A VFP data-processing word the inline VFP path handles; only the low byte
// of `enabled` is looked at.
bool vfp_double_op_supported(std::uint32_t w, std::uint32_t enabled);

}  // namespace arm32_to_a64::program_info

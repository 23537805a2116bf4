// Classification of ARM32 words for the emitters: which words may join a
// predicated run, become a CSEL, stay inline, write or read guest flags, how
// a block ends in a load to PC, and the small list builders of the leaf
// emitter. Pure functions of the raw word (plus an IR block or a mask where
// named), so every emitter asks them freely and they never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// How a block that ends in a load to PC is translated: 1 through the runtime,
// 2 as an indirect call that resumes at `resume_target`, 3 as a table jump
// (`imm_offset`: immediate rather than register offset).
struct LdrPcMode {
  std::uint8_t mode = 1;
  std::uint32_t resume_target = 0;
  bool imm_offset = false;
  bool operator==(const LdrPcMode&) const = default;
};

// Shared instruction groups.
bool is_sysreg_or_hint(std::uint32_t w);
bool is_exclusive_access(std::uint32_t w);
bool is_movw_movt(std::uint32_t w);
bool is_misc_space(std::uint32_t w);
bool is_extra_space(std::uint32_t w);
bool is_media(std::uint32_t w);
bool is_preload_or_nop(std::uint32_t w);
bool is_setend_be(std::uint32_t w);

bool is_predicable_in_run(std::uint32_t w, std::uint32_t cond);
bool is_supported_media_insn(std::uint32_t w);
bool is_csel_convertible(std::uint32_t w);
// The core write mask of a branch or an inline AL word with modelled effects.
std::optional<std::uint16_t> is_inline_insn(std::uint32_t w, std::uint8_t vfp_mode);
// An AL post-indexed load with a positive offset (LDR/LDRB imm 1-255,
// LDRH/LDRSB/LDRSH imm8 non-zero), Rt neither Rn nor PC.
struct PostLoad {
  std::uint8_t base, dest;
  std::uint16_t offset;
};
std::optional<PostLoad> match_post_indexed_load(std::uint32_t w);
bool is_plain_alu_insn(std::uint32_t w);
bool is_simple_flagless_op(std::uint32_t w);
// VMOV.F32 Sd, Sm or VMOV.F64 Dd, Dm to a destination outside the first
// register bank: a short vector while FPSCR's LEN is not 0, so no scalar
// copy may stand in for it without the FPSCR mode guard.
bool vfp_move_obeys_vector_length(std::uint32_t w);
bool reads_carry_in(std::uint32_t w);
bool writes_guest_flags(std::uint32_t w);
// Guest registers known to hold a value below 32 after w, from those before it.
std::uint16_t advance_reg_mask(std::uint16_t m, std::uint32_t w);
LdrPcMode block_ldr_pc_mode(const ir::IrBlock& block, std::uint32_t w);
std::optional<std::uint32_t> fmov_imm8_from_f32(std::uint32_t v);

// (values[i], i) for lo <= i < hi with counts[i] > 1.
std::vector<std::pair<std::uint32_t, std::uint8_t>> collect_multi_use_regs(std::size_t lo, std::size_t hi,
                                                                           std::span<const std::uint32_t> counts,
                                                                           std::span<const std::uint32_t> values);
// From `index` on, the next function whose entry is in both sets (index is
// left after it); none, at the end or when `a` is empty.
std::optional<std::pair<std::size_t, const ir::IrFunction*>> next_fn_in_both_sets(
    std::span<const ir::IrFunction> fns, std::size_t& index, const ir::AddressSet& a, const ir::AddressSet& b);

// The branch target of a B or BL at `address`.
constexpr std::uint32_t branch_target(std::uint32_t address, std::uint32_t w) {
  const std::int32_t off = static_cast<std::int32_t>(w << 8) >> 6;
  return address + 8 + static_cast<std::uint32_t>(off);
}

}  // namespace arm32_to_a64::emitter

// Block shapes that the framed body emits as one sequence instead of block by
// block: the sign-test diamond of a truncating signed shift (the compiler's
// expansion of a signed division by a power of two, optionally after a
// multiply), the byte-compare loop at the function entry with its zero test
// and constant-return exit, and the emission order that moves the diamond
// arms out of the main path.
// Pure queries over the blocks and the sets the emission context keeps, so
// they are asked freely before and during the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct SignedShiftDiamond {
  bool shared_first = false;     // both arms began with first_insn, hoisted in front
  ir::IrInsn first_insn{};       // the negative arm's first instruction as found
  std::uint32_t neg_arm = 0;     // runs when Rn < 0
  std::uint32_t nonneg_arm = 0;  // runs when Rn >= 0
  std::uint32_t join = 0;
  std::uint32_t shift = 0;  // 1..31
  bool has_mul = false;
  std::uint8_t mul_reg = 0, src_reg = 0, dst_reg = 0;
  std::uint32_t second_addr = 0;  // the negative arm's MUL, or its shifting MOV
  bool operator==(const SignedShiftDiamond&) const = default;
};

// MOV Rd, #imm then a return, as one block.
struct ConstReturnBlock {
  bool present = false;
  ir::IrInsn mov{}, ret{};
  bool operator==(const ConstReturnBlock&) const = default;
};

// The block after the entry compare loop's head: CMP Rx, #0; BEQ zero_exit,
// falling through to `next`.
struct ZeroTestContinuation {
  bool present = false;
  std::uint8_t tested_host = 0;  // host register of the tested byte
  std::uint32_t zero_exit = 0, next = 0;
  bool operator==(const ZeroTestContinuation&) const = default;
};

// LDRB/LDRSB Rt0, [Rn0], #1; LDRB/LDRSB Rt1, [Rn1], #1; CMP; BNE at the
// function entry, both bases stream slots; registers are host registers.
struct CompareLoopPlan {
  ZeroTestContinuation cont;
  std::size_t base0_slot = 0, base1_slot = 0;
  ConstReturnBlock exit;  // the mismatch exit, when a constant return
  std::uint32_t pt_reg = 0;
  std::uint32_t base0_host = 0, base1_host = 0, byte0_host = 0, byte1_host = 0, cmp_n_host = 0, cmp_m_host = 0;
  std::uint32_t mismatch_exit = 0, next_block = 0;
  std::uint8_t kind0 = 0, kind1 = 0;  // 0 LDRB, 1 LDRSB
  bool operator==(const CompareLoopPlan&) const = default;
};

// The function's sets that decide which blocks may be fused or moved.
struct BranchShapeFacts {
  std::uint32_t entry = 0;
  std::unordered_set<std::uint32_t> parked_entry_blocks, special_entry_blocks, setup_entry_labels,
      budget_check_blocks;
  std::unordered_map<std::uint32_t, std::uint32_t> carry_loop_of;
  std::unordered_map<std::uint32_t, std::uint8_t> block_flags_live_in;  // absent: live
  // The entry compare loop: whether the attempt allows it at all, the guest
  // registers of the two stream slots, the host registers of the pinned guest
  // registers and of the page table, and the blocks with a byte-loop fast path.
  bool compare_loop_allowed = false;
  std::array<std::optional<std::uint8_t>, 2> stream_slots{};
  std::array<std::optional<std::uint8_t>, 15> gpr_hosts{};
  std::optional<std::uint8_t> page_table_host;
  std::unordered_set<std::uint32_t> swar_loop_blocks;
};

struct BlockOrder {
  std::vector<std::size_t> order;                 // block indices in emission order
  std::unordered_set<std::uint32_t> diamond_joins;  // joins entered only from a fused diamond
};

// kind << 16 | Rt << 8 | Rn: kind 0 LDRB Rt, [Rn], #1; 1 LDRSB Rt, [Rn], #1; 2 anything else.
std::uint32_t classify_post_inc_byte_load(std::uint32_t word);
ConstReturnBlock match_const_return_block(std::span<const ir::IrBlock> blocks, std::size_t index);

class BranchShapes {
 public:
  BranchShapes(std::span<const ir::IrBlock> blocks, const BranchShapeFacts& facts);

  const ir::IrBlock* block_at(std::uint32_t start) const;
  std::optional<std::size_t> index_of(std::uint32_t start) const;

  // The block ending in CMP Rn, #0 (cmp_word) and BGE/BLT (br_word at br_addr).
  std::optional<SignedShiftDiamond> match_signed_shift_diamond(std::uint32_t block_start, std::uint32_t cmp_word,
                                                               std::uint32_t br_addr, std::uint32_t br_word) const;
  // The compare loop of the entry block `b`.
  std::optional<CompareLoopPlan> match_entry_compare_loop(const ir::IrBlock& b) const;
  // (true, Rd) when the block at `address` is an uncounted constant return.
  std::pair<bool, std::uint8_t> const_return_dest(std::uint32_t address) const;

  // Diamond arms move behind every other block, and so does the zero-test
  // block of the entry compare loop, whose head falls into the loop after it;
  // with hooks on or in mode 2 the order is the block list's and nothing is fused.
  BlockOrder plan_block_order(bool hooks_or_mode2) const;

 private:
  std::optional<ZeroTestContinuation> match_zero_test_continuation(std::uint32_t at, const std::uint32_t loaded[2],
                                                                   const std::uint32_t hosts[2]) const;
  bool flags_dead_at(std::uint32_t block) const;

  std::span<const ir::IrBlock> blocks_;
  const BranchShapeFacts& facts_;
  std::unordered_map<std::uint32_t, std::size_t> index_;
};

}  // namespace arm32_to_a64::emitter

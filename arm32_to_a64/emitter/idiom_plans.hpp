// The two loop-plan detectors of the idiom fusers that the emission context runs
// once per attempt, and the plan record it keeps for them. The fusers themselves
// come later; until then both detectors find nothing, which only means that every
// loop is emitted instruction by instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "arm32_to_a64/ir.hpp"

namespace arm32_to_a64::emitter {

// One split copy group: the instructions it covers, three amounts the caller
// checks for agreement, and the copy's two base registers.
struct SplitCopyGroup {
  std::size_t covered = 0;
  std::uint32_t amount[3] = {};
  std::uint8_t reg_a = 0, reg_b = 0;
};

// The plan of a software-pipelined copy loop; opened only by its fuser.
struct PipelinedCopyLoop {
  std::uint32_t block_start = 0;
  bool operator==(const PipelinedCopyLoop&) const = default;
};

std::optional<SplitCopyGroup> find_split_copy_group(std::span<const ir::IrInsn> insns, std::size_t len,
                                                    std::size_t start, std::size_t end);
std::optional<PipelinedCopyLoop> detect_pipelined_copy_loop(std::span<const ir::IrInsn> insns, std::size_t len,
                                                            std::uint32_t block_start);

}  // namespace arm32_to_a64::emitter

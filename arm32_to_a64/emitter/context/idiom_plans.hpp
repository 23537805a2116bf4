// The copy-loop recognisers that the emission context runs once per attempt:
// split block copies (two to four LDMIA of one base, then the matching STMIA of
// another) and software-pipelined copy loops (store groups, one counter, loads
// conditional on the loop's branch back). Pure functions of the words; the
// fusers that emit the copies read the plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct CopyTransfer {
  std::uint32_t word = 0, address = 0, list = 0;
  bool writeback = false;
  bool operator==(const CopyTransfer&) const = default;
};

// One load/store multiple pair of a block copy chain.
struct BlockCopyPair {
  std::uint32_t load_word = 0, load_address = 0, store_word = 0, store_address = 0;
  bool load_writeback = false, store_writeback = false;
  bool operator==(const BlockCopyPair&) const = default;
};

// A chain of up to eight identical LDMIA/STMIA (or VLDMIA/VSTMIA) pairs.
struct BlockCopyChain {
  std::vector<BlockCopyPair> pairs;
  bool vfp = false;
  std::uint16_t list = 0;   // core chains: the common register list
  std::uint32_t count = 0;  // words per transfer
  std::uint8_t first = 0;   // lowest core register, or first S register
  std::uint8_t source_base = 0, destination_base = 0;
  std::uint32_t total() const { return 4 * count * static_cast<std::uint32_t>(pairs.size()); }
  std::uint32_t bytes() const { return 4 * count; }
  std::uint32_t source_advance() const;
  std::uint32_t destination_advance() const;
};

// How the two words at a position start a block copy pair.
enum class CopyPairShape : std::uint8_t { none, core, vfp };
CopyPairShape copy_pair_shape(std::uint32_t load, std::uint32_t store);

// The pair chain at insns[index] (never reaching end), or none when the two
// words there are no pair or fail the pair's checks.
std::optional<BlockCopyChain> find_block_copy_chain(std::span<const ir::IrInsn> insns, std::size_t index,
                                                    std::size_t end);

// One split copy group.
struct SplitCopyGroup {
  std::vector<CopyTransfer> loads, stores;
  std::uint64_t consumed = 0;
  bool has_alu = false;
  std::uint32_t alu_word = 0, alu_address = 0;
  std::uint32_t regs = 0, total = 0, source_advance = 0, destination_advance = 0;
  std::uint8_t source_base = 0, destination_base = 0;
};

struct SplitCopyPlan {
  std::vector<SplitCopyGroup> groups;
  std::uint64_t consumed = 0;
  std::uint32_t total = 0, source_advance = 0, destination_advance = 0;
  std::uint8_t source_base = 0, destination_base = 0;
};

struct BlockCopySummary {
  std::uint64_t consumed = 0;
  std::uint32_t total = 0, source_advance = 0, destination_advance = 0;
  std::uint8_t source_base = 0, destination_base = 0;
};

// The plan of a software-pipelined copy loop for one self-looping block.
struct PipelinedCopyLoop {
  std::vector<CopyTransfer> stores, loads;  // writeback unused: every group writes back
  std::uint32_t counter_word = 0, counter_address = 0;
  std::uint64_t stores_before_counter = 0;
  std::uint32_t cond = 0, bytes = 0;
  std::uint8_t destination_base = 0, source_base = 0, first_register = 0;
  bool operator==(const PipelinedCopyLoop&) const = default;
};

std::optional<SplitCopyGroup> scan_split_copy_items(std::span<const ir::IrInsn> insns, std::size_t start,
                                                    std::size_t end);
std::optional<SplitCopyPlan> build_split_copy_groups(std::span<const ir::IrInsn> insns, std::size_t start,
                                                     std::size_t end);
// A block copy starting at `start`: a pair chain as the block-copy fuser
// takes it, else a split plan.
std::optional<BlockCopySummary> find_split_copy_group(std::span<const ir::IrInsn> insns, std::size_t start,
                                                      std::size_t end);
std::optional<PipelinedCopyLoop> detect_pipelined_copy_loop(std::span<const ir::IrInsn> insns,
                                                            std::uint32_t block_start);

}  // namespace arm32_to_a64::emitter

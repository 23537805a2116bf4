// Constant addresses of a block: loads and stores without write-back whose
// base register holds a value known at compile time at that instruction, so
// the read probe and the write resolve can take the page's table entry from
// an immediate offset. The scan follows constants through MOVW/MOVT, MOV/MVN
// immediate, register moves, ADD/SUB immediate and PC-relative literal loads
// of the code image, from an empty table at the block start.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// Instruction address -> the guest address its access starts at. Literal
// loads set their register only when `image` is given (literal folding on).
std::unordered_map<std::uint32_t, std::uint32_t> scan_block_const_addrs(std::span<const ir::IrInsn> insns,
                                                                        const shard::CodeImageView* image);

}  // namespace arm32_to_a64::emitter

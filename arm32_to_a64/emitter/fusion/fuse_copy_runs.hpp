// Coalesced copy runs: 2 to 16 pairs of a load and a store of the same
// register (LDR/STR word immediate or post-increment, VLDR/VSTR S or D) from
// one source base to one destination base, emitted as one block copy: one
// read probe of the source, one write resolve of the destination (none for a
// side the read or write cache already holds; a planned seed leaves the
// cache for the accesses after the run), the bytes moved through vector
// registers (or 32-byte chunks), only the moved registers still live
// written back, one stamp, and a cold slow path that replays the pairs in
// order whenever a translation fails or the areas overlap in a way the
// forward copy would change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

enum class CopyKind : std::uint8_t { word, word_post, sreg, dreg };

struct CopyPair {
  std::uint32_t load_pc = 0, store_pc = 0;
  std::uint32_t load_offset = 0;
  std::uint8_t reg = 0;  // core, S or D register by kind
  std::uint32_t store_offset = 0;
  bool operator==(const CopyPair&) const = default;
};

struct CopyRun {
  CopyKind kind = CopyKind::word;
  std::uint8_t rs = 0, rd = 0;  // source and destination bases
  std::vector<CopyPair> pairs;
  std::uint32_t element() const { return kind == CopyKind::dreg ? 8 : 4; }
  std::uint32_t bytes() const { return element() * static_cast<std::uint32_t>(pairs.size()); }
};

// The run at insns[i] (pairs wholly below `end`); none for fewer than two pairs.
std::optional<CopyRun> recognise_copy_run(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end);

// The live registers of a copied list from their words at [xP + b + 4j]
// (element j the j-th register of `regs`, in transfer order): into their
// pins, else through w10/w11 to the register file; neighbours by LDP/STP.
void emit_load_live_core_list(FnEmitter& e, std::uint8_t p, std::int32_t b, std::span<const std::uint8_t> regs,
                              std::uint64_t live);
// The same for S registers f .. f + n - 1 at [xP + b + 4i], through s0/s1.
void emit_load_live_sreg_run(FnEmitter& e, std::uint8_t p, std::int32_t b, std::uint8_t f, std::uint32_t n,
                             std::uint64_t live);

// Instructions consumed (twice the pairs), or 0 with nothing emitted. `insns`
// is the whole block: `end` bounds the run, the seeds look at every word after it.
std::size_t try_emit_coalesced_copy_run(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                        std::size_t i, std::size_t end);

}  // namespace arm32_to_a64::emitter

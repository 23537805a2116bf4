// Initialising store runs: a short burst of loads and stores through one base
// register at small offsets, with the values they store computed just before
// or between them (immediates, literal-pool loads, ALU, bit fields,
// multiplies, VFP moves and float literals). The run becomes one address
// translation and one page check for its whole span, every access straight
// against host memory (adjacent words paired), the value computations inline and one write-generation update. A
// failed check sends the whole run, item by item, through the shard's helper
// stubs in the cold stream, so a run never executes partly on each path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct InitRun {
  bool post_increment = false;  // STR Rt,[base],#4 items, base advanced by the span at the end
  std::uint8_t base = 0;
  std::int32_t lowest = 0, end = 0;  // offsets: the span is end - lowest
  std::vector<InitItem> items;
  std::uint32_t stores = 0, loads = 0, values = 0;
};

// Around a fused form that writes the core registers `written` (bit n) and
// has a fast and a cold path: begin drops the base caches of those registers,
// parks the guest flags and returns the register caches that survive both
// paths; end, at the join, keeps only those.
CacheSnapshot begin_fused_form(FnEmitter& e, std::uint16_t written);
void end_fused_form(FnEmitter& e, const CacheSnapshot& survivors);

// The run starting at insns[first] and ending before insns[end] at the
// latest, or none when there is no run worth fusing there.
// With `vfp` VLDR/VSTR and the VFP moves may join; a D register with a
// pinned half ends the run (its items move the register file's eight bytes).
using VfpPins = std::array<planner::Pin, 32>;
std::optional<InitRun> plan_init_store_run(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end, bool vfp = false,
                                           const VfpPins& vfp_pins = {});

// Items i and i + 1 are one LDP/STP (adjacent word or S accesses of one
// kind, loads into different registers) when the run's host address stands
// for offset `base`.
bool init_items_pair(const std::vector<InitItem>& items, std::size_t i, std::int32_t base);

// The plans made before any code: pairs (at the first item of each), and the
// register-file stores of results that no later item reads back from the
// file and that are dead after the run or overwritten in it; keep_s0 keeps an
// S value in s0 for a later reader.
struct InitRunPlan {
  std::vector<bool> pair, core_skip, keep_s0, s_skip;
};
InitRunPlan plan_init_run(const InitRun& run, std::int32_t base, const CorePins& gpr_pins, const VfpPins& vfp_pins,
                          std::uint64_t live_after);

// Emits the run at insns[first] (never past end) and returns the
// instructions consumed; 0, with nothing emitted, when there is none.
std::size_t try_emit_coalesced_init_stores(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end);

}  // namespace arm32_to_a64::emitter

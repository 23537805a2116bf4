// Helpers the run fusers share beside the scans: the cold block that moves
// the write cache to a run's window when its page check fails, the value
// sources of a store run (a host register already holding a guest register),
// and the guest-register reads and writes of the initialising-store fuser,
// which remember that w9 holds a register and which registers hold zero so
// that later items read them without a load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"

namespace arm32_to_a64::emitter {

using CorePins = std::array<planner::Pin, 15>;

// Cold: bind `refill`; resolve guest register b + k for `span` bytes (1-4096)
// into the write cache (page record in x`rec`, page offset in w17, host
// address in x`host`), stamping the page with `stamp`; on to `slow` when the
// window has no direct page, else back to `back`.
void emit_run_base_address(FnEmitter& e, LabelId refill, LabelId back, LabelId slow, std::uint8_t b, std::int32_t k,
                           std::uint32_t span, std::uint8_t rec, std::uint8_t host, bool stamp);

// x`out` = a cache's host pointer moved by `rel`, behind the test that
// `bytes` bytes from there stay in the cached page (the miss marker and a
// stale offset in w`offset_reg` fail it, on to `slow`); `pointer` itself
// when rel is 0. w10 is scratch.
std::uint8_t emit_cached_window_pointer(FnEmitter& e, std::uint8_t pointer, std::uint8_t offset_reg, std::int32_t rel,
                                        std::uint32_t bytes, std::uint8_t out, LabelId slow);

// Which of x14, x0 and x12 a store run leaves untouched while it reads its values.
struct FreeScratch {
  bool x14 = false, x0 = false, x12 = false;
};
// The host register that already holds unpinned guest register r's value
// and that the run may read: wzr for a known zero, x0/x12/x14 when free, the
// pinned host of another register. None for a pinned r.
std::optional<std::uint8_t> pick_free_scratch(const CorePins& pins, const GprCache& cache, FreeScratch free,
                                              std::uint8_t r);

// w9 holds guest register `reg` when valid.
struct W9Record {
  bool valid = false;
  std::uint8_t reg = 0;
  bool names(std::uint8_t r) const { return valid && reg == r; }
};

// The host register holding guest register r: its pin, w9, wzr for a known
// zero, else `scratch` after a load from the register file (through the
// emit sink, or appended raw to a cold stream).
std::uint8_t init_run_reg_or_load(FnEmitter& e, std::uint8_t scratch, std::uint8_t r, W9Record w9,
                                  std::uint16_t zero);
std::uint8_t init_run_reg_or_load_direct(ColdBuf& c, const CorePins& pins, std::uint8_t scratch, std::uint8_t r,
                                         W9Record w9, std::uint16_t zero);
// Guest register r now holds host register v: stored to the register file
// unless skipped or pinned, and the w9 record and the zero mask follow.
void init_run_store_reg(FnEmitter& e, bool skip, std::uint8_t v, std::uint8_t r, W9Record& w9, std::uint16_t& zero);
void init_run_store_reg_direct(ColdBuf& c, const CorePins& pins, bool skip, std::uint8_t v, std::uint8_t r,
                               W9Record& w9, std::uint16_t& zero);

// The stub a run's slow path reads a word with: the direct access first. The
// x19 form also takes the write generation from x22, which the plan must keep.
HelperKind run_word_read_helper(const FnEmitter& e, const MemoryEmitter& mem);

// The block carries the cache registers from pass to pass (a stream-store
// loop, a planned split copy): the next word puts the loop's description back
// over them, so a fuser seeds no cache there.
bool block_carries_cache_regs(const FnEmitter& e, const MemoryEmitter& mem);

}  // namespace arm32_to_a64::emitter

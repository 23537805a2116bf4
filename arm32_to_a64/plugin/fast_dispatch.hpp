// The four routines through which control enters compiled code: the runtime's
// `ko2vr_afast_run_loop` and `ko2vr_afast_call_one`, and the indirect call
// and tail transfer of compiled code. They probe the plugin's fast entry
// cache, ask the runtime's `ko2vr_afast_find_entry` on a miss, and are
// emitted once per plugin into shard 0.
#pragma once

#include "a64_elf/builder.hpp"

namespace arm32_to_a64::helpers {

// Into section ".text.ko2vr_afast_dispatch" of the builder, each routine a
// hidden global function with its own call-frame record.
void emit_fast_dispatch_helpers(a64_elf::A64ObjectBuilder& b, bool sample_profile);

}  // namespace arm32_to_a64::helpers

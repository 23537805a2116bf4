// The sampled address of a framed body with sample-PC counters on: the entry
// keeps the previous word of gKo2vrAotSamplePc in its frame slot and names
// the function's entry there, and every way out of the function puts the
// previous word back, so that a sample taken anywhere in the body, or in a
// callee that named itself, credits the function that runs.
#pragma once

#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {

// Both clobber x9 and x10; nothing without sample-PC counters.
void emit_sample_pc_save(FnEmitter& e, ColdBuf& stream);
void emit_sample_pc_restore(FnEmitter& e, ColdBuf& stream);

}  // namespace arm32_to_a64::emitter

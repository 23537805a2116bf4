// Budget-limit exits of a framed body: the block that ran out names itself in
// W3 and branches to one exit shared by the whole function, which calls the
// shard's blim helper (budget zeroed, exit counted, X0 = code 3 at W3).
#pragma once

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/emitter/mod.hpp"

namespace arm32_to_a64::emitter {

// One stub per label of `blim_labels` (cold stream, ascending block starts):
// MOVZ W3 with the low half when the block shares the entry's upper half,
// else the whole address; then the shared exit, which leaves through `exit`.
void emit_budget_exits(FnEmitter& e, a64_elf::LabelId exit);

}  // namespace arm32_to_a64::emitter

// Budget-limit exits of a framed body: the block that ran out names itself in
// W3 and branches to one exit shared by the whole function, which calls the
// shard's blim helper (budget zeroed, exit counted, X0 = code 3 at W3); the
// entry block of a function that never comes back to it has an exit of its
// own straight to the helper.
#pragma once

#include <cstdint>
#include <optional>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/framed/frame_kinds.hpp"

namespace arm32_to_a64::emitter {

// After the walk, for every block of `budget_loop_blocks` whose budget test
// took its block-limit label (`blim_labels`, ascending block starts): MRS x24,
// NZCV, then the block's budget exit. Its budget test ran with the guest flags
// in host NZCV only.
void emit_budget_loop_stubs(FnEmitter& e);

// One stub per label of `budget_exit_labels` (cold stream, ascending block starts):
// MOVZ W3 with the low half when the block shares the entry's upper half,
// else the whole address; then the shared exit, which leaves through `exit`.
// Blocks in `plain` leave through `plain_exit`, the others through `exit`.
void emit_budget_exits(FnEmitter& e, a64_elf::LabelId exit, a64_elf::LabelId plain_exit, const AddrSet& plain);

// The entry block's own budget test, when nothing in the function comes back
// to the entry: the state block is still exact there, so its exit needs no
// stores. The label of that exit for the entry block, none for other blocks.
std::optional<a64_elf::LabelId> entry_budget_exit_label(FnEmitter& e, std::uint32_t block_start);

// After the epilogue, when the entry block's exit is in use: W3 = the entry,
// the frame given back, and a tail call of the blim helper, which returns
// code 3 at the entry to the function's caller.
void emit_entry_budget_exit(FnEmitter& e, const FramePlan& frame);

}  // namespace arm32_to_a64::emitter

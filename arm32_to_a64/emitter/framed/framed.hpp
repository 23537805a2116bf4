// Framed function bodies: one A64 function per guest function, with a frame
// record, an entry dispatch over the block starts the runtime may resume at,
// a budget test at the entry of every block a loop comes back to, and the
// blocks in ascending address order. The body runs on the emission context: pinned guest registers live in
// their host registers and the guest flags in host NZCV or parked in w24, so
// every exit, helper call and runtime call stores them to the guest state block
// first (and reloads them after a call), and the runtime always sees exact
// guest state. Instructions the translators decline run through
// ko2vr_asm_exec_misc (VFP words through ko2vr_asm_exec_vfp), which returns 0
// to continue after the word or an exit pair that the body passes on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/translator_sink.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "arm32_to_a64/emitter/framed/attempt.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/emitter/framed/entry_cmp_loop.hpp"
#include "arm32_to_a64/emitter/framed/frame_kinds.hpp"
#include "arm32_to_a64/emitter/memory/block_caches.hpp"
#include "arm32_to_a64/emitter/memory/gen_loops.hpp"
#include "arm32_to_a64/emitter/memory/helper_wrappers.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/vfp/fpscr_blocks.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// The framed walk over a function: the translators' sink (the emission
// context of the attempt and its two streams) and the body's own exits.
class FramedBody final : public TranslatorSink, public InsnTranslator {
 public:
  FramedBody(const ir::IrFunction& func, const shard::EmitConfig& cfg, a64_elf::A64ObjectBuilder& builder,
             shard::ShardScratch& scratch, std::uint8_t mode, bool allow_x24_pin = false);

  // What the block terminators use of the walk.
  using TranslatorSink::begin_cond;
  std::optional<a64_elf::LabelId> begin_cond(std::uint32_t word, bool dead_flags) override {
    return dead_flags ? begin_cond_dead_flags(word) : TranslatorSink::begin_cond(word);
  }
  // A block end after which no guest flag is read: the skip branch tests the
  // flags where they are and neither path saves them.
  std::optional<a64_elf::LabelId> begin_cond_dead_flags(std::uint32_t word);
  void end_cond(const std::optional<a64_elf::LabelId>& skip) override;
  void emit_non_control(std::uint32_t word, std::uint32_t pc) override;
  void emit_operand2(std::uint32_t word, std::uint32_t pc, std::uint8_t host) override;
  std::size_t offer_leaf_words(std::span<const ir::IrInsn> words, std::size_t k) override;

  // Emits the whole function into the streams (not yet into the builder).
  void emit_body();
  // The chosen frame's set-up into the builder, then both streams lowered.
  void lower_into(a64_elf::A64ObjectBuilder& builder) const;
  const FramePlan& frame() const { return frame_; }
  // After emit_body: what the retry decision reads of this attempt.
  AttemptFacts attempt_facts() const;
  const WrapperMap& helper_wrappers() const { return mem_.wrapper_labels; }

 private:
  void emit_prologue();
  bool skip_entry_flag_reload() const;
  void emit_entry_dispatch();
  void emit_block(const ir::IrBlock& block, const ir::IrBlock* next);
  void walk_block(const ir::IrBlock& block, const ir::IrBlock* next);
  // The block's labels, its flag state on entry and, where loops come back, the budget test.
  void emit_block_entry(const ir::IrBlock& block);
  // With block-entry hooks: the budget test, the hook filter and the cold hook call.
  void emit_block_hook(std::uint32_t start);
  void emit_block_limit_stubs();
  // The code after a block's last word: nothing when it ends in an
  // unconditional branch or falls into the next block, else a branch to the
  // block at its end or a continue exit there.
  void emit_block_end(const ir::IrBlock& block, const ir::IrBlock* next);
  void emit_insn(const ir::IrInsn& insn);
  void translate_word(const ir::IrInsn& insn, bool untracked_flags);
  void emit_insn_at(const ir::IrInsn& insn);
  // The block's last two words as one compare-and-branch; true ends the block.
  bool try_emit_fused_end(const ir::IrBlock& block, std::size_t index);
  bool try_emit_local_branch(const ir::IrInsn& insn);
  // The block copy and the memory run as the block-end forms offer them a
  // run's members, around the cache upkeep the walk does for a fuser.
  RunFusers run_fusers(const WordTranslator& translate);
  // Loads, stores and block transfers through the memory emitter.
  bool try_emit_memory(std::uint32_t word, std::uint32_t pc);
  // Hints, barriers, the thread register, the exclusive monitor, and the
  // coprocessor words that leave for the runtime (system_words.hpp).
  bool try_emit_system_word(std::uint32_t word, std::uint32_t pc);
  // VFP words inline (the runtime's when the translators decline), and the
  // forms that take more than one word: returns the words consumed.
  void emit_vfp(std::uint32_t word, std::uint32_t pc);
  std::size_t try_emit_vfp_group(const ir::IrBlock& block, std::size_t index);
  // The block lies on a loop of the planner's or of a carried loop plan.
  bool in_loop(std::uint32_t block_start) const;
  void emit_vfp_slow_subroutine();
  // ko2vr_asm_exec_misc, or for a VFP word ko2vr_asm_exec_vfp.
  void emit_exec_helper(std::uint32_t word, std::uint32_t pc);
  // Leaves through the runtime at pc with this code (main stream).
  void exit_at(std::uint32_t pc, std::uint32_t code);
  // W9 = pc and a branch to the shared exit with this code (cold stream).
  void cold_exit_at(std::uint32_t pc, std::uint32_t code);
  void branch_far(std::uint32_t cond, a64_elf::LabelId l);
  void emit_shared_exits();
  // Frameless bodies: a short exit copied over the branches that reach it.
  void inline_exits(std::span<const ColdOp> exit);
  // Tail-indirect exits through the fast entry cache.
  bool fast_tail_indirect() const;
  void emit_fast_tail_indirect();
  // Tail calls into a fast entry jump there once the state is exact and the frame gone.
  bool direct_tail(std::uint32_t target) const;
  void emit_direct_tails();
  // The context's tail paths and the resume exit of a call that came back elsewhere.
  void emit_tail_exits();
  std::uint32_t frame_size() const;
  const a64_elf::LabelId* block_label(std::uint32_t address) const;

  const ir::IrFunction& func_;
  shard::ShardScratch& scratch_;
  MemoryEmitter mem_;
  BlockCaches caches_{e_, mem_};
  ControlEmitter control_{e_, mem_, *this};
  vfp::FpscrBlockFacts fpscr_blocks_{e_};
  GenLoopFacts gen_loops_{e_, mem_};
  std::unordered_map<std::uint32_t, std::uint16_t> small_at_entry_;  // registers below 32 at block entry
  std::vector<std::pair<std::uint32_t, a64_elf::LabelId>> labels_;  // ascending block starts
  a64_elf::LabelId exit_tail_, exit_w9_[6]{}, tail_indirect_;
  bool exit_w9_used_[6]{};
  FramePlan frame_;
  // The block entry paid two budget units for the compare loop it starts.
  std::optional<FusedBudget> by_two_;
  bool dead_flags_region_ = false;
  AddrSet plain_budget_exits_;  // blocks whose budget exit stores no flags  // the open region parked nothing: x24 is stale in it
};

// The blocks that test the block budget on entry.
AddrSet find_budget_check_blocks(const FnEmitter& e);

// The driver: attempts in mode 0, 1 and 2, the first with a guest register
// allowed in x24, until one stands (attempt.hpp); then the fast entry symbol,
// the streams lowered into the builder with the frame's call-frame record,
// and the register stubs and helper wrappers behind the function.
void emit_function_with_retry(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                              a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                              const AttemptLimits& limits = {});

}  // namespace arm32_to_a64::emitter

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
#include "arm32_to_a64/cold_buf.hpp"
#include "arm32_to_a64/emitter/block_caches.hpp"
#include "arm32_to_a64/emitter/control_terminal.hpp"
#include "arm32_to_a64/emitter/fpscr_blocks.hpp"
#include "arm32_to_a64/emitter/frame_kinds.hpp"
#include "arm32_to_a64/emitter/helper_wrappers.hpp"
#include "arm32_to_a64/emitter/memory.hpp"
#include "arm32_to_a64/emitter/mod.hpp"
#include "arm32_to_a64/ir.hpp"
#include "arm32_to_a64/shard.hpp"
#include "arm32_to_a64/shard_work.hpp"

namespace arm32_to_a64::emitter {

// Attempt modes: 0 first, 1 after a main stream over the mode-0 limit, 2 after
// a size estimate over the far limit (every conditional branch to a label is
// then an inverted short branch over a B).
struct AttemptLimits {
  std::uint64_t main_bytes = 28000;   // mode 0
  std::uint64_t total_bytes = 960000;  // modes 0 and 1
};

// The instruction-level code sink the translators write through: the
// emission context of the attempt, its main and cold streams and the body's
// own exits.
class FramedBody final : public InsnTranslator {
 public:
  FramedBody(const ir::IrFunction& func, const shard::EmitConfig& cfg, a64_elf::A64ObjectBuilder& builder,
             shard::ShardScratch& scratch, std::uint8_t mode);

  // A word through the context's sink: pending flags are parked before a word
  // that destroys NZCV, and the register caches follow every write.
  void word(std::uint32_t w) { e_.sink().emit_word(w); }
  void imm32(std::uint32_t rd, std::uint32_t value);
  // The host register holding guest register n (r15 reads as pc + 8): its pin
  // or a cached copy in place, else W`temp` loaded. Never write the result.
  std::uint32_t read(std::uint32_t temp, std::uint32_t n, std::uint32_t pc);
  // W`host` = guest register n, always in `host`.
  void load_reg(std::uint32_t host, std::uint32_t n, std::uint32_t pc);
  // Where a result for guest register n is best computed: its pin, else `temp`.
  std::uint32_t dest(std::uint32_t temp, std::uint32_t n) const;
  void store_reg(std::uint32_t host, std::uint32_t n);
  // The guest carry as 0 or 1 in W`host`, and in host C for ADC, SBC, RSC.
  void carry_to(std::uint32_t host);
  void carry_to_nzcv();
  // The last word set host NZCV as the guest's: all four flags.
  void store_nzcv_flags();
  // `test` sets host N and Z from a result; C comes from W`carry` when given, V
  // and otherwise C stay the guest's. Clobbers w9 and w13. A setter whose C
  // and V nobody reads keeps the test's flags as they are.
  void store_nz_flags(std::uint32_t test, std::optional<std::uint32_t> carry = std::nullopt);

  // A conditional word: a branch over its code to the label end_cond binds;
  // an unconditional word emits nothing.
  std::optional<a64_elf::LabelId> begin_cond(std::uint32_t word);
  void end_cond(const std::optional<a64_elf::LabelId>& skip) override;

  // What the block terminators use of the walk.
  std::optional<a64_elf::LabelId> begin_cond(std::uint32_t word, bool) override { return begin_cond(word); }
  void emit_non_control(std::uint32_t word, std::uint32_t pc) override { emit_insn({pc, word}); }
  void emit_operand2(std::uint32_t word, std::uint32_t pc, std::uint8_t host) override;

  std::uint8_t mode() const { return mode_; }
  ColdBuf& main() { return e_.main_stream(); }
  ColdBuf& cold() { return e_.cold_stream(); }
  FnEmitter& context() { return e_; }

  // Emits the whole function into the streams (not yet into the builder).
  void emit_body();
  // The chosen frame's set-up into the builder, then both streams lowered.
  void lower_into(a64_elf::A64ObjectBuilder& builder) const;
  const FramePlan& frame() const { return frame_; }
  const WrapperMap& helper_wrappers() const { return mem_.wrapper_labels; }

 private:
  void emit_prologue();
  bool skip_entry_flag_reload() const;
  void emit_entry_dispatch();
  void emit_block(const ir::IrBlock& block, const ir::IrBlock* next);
  void walk_block(const ir::IrBlock& block, const ir::IrBlock* next);
  // The block's labels, its flag state on entry and, where loops come back, the budget test.
  void emit_block_entry(const ir::IrBlock& block);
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
  // Loads, stores and block transfers through the memory emitter.
  bool try_emit_memory(std::uint32_t word, std::uint32_t pc);
  // VFP words inline (the runtime's when the translators decline), and the
  // forms that take more than one word: returns the words consumed.
  void emit_vfp(std::uint32_t word, std::uint32_t pc);
  std::size_t try_emit_vfp_group(const ir::IrBlock& block, std::size_t index);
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
  const shard::EmitConfig& cfg_;
  a64_elf::A64ObjectBuilder& builder_;
  shard::ShardScratch& scratch_;
  FnEmitter e_;
  MemoryEmitter mem_;
  BlockCaches caches_{e_, mem_};
  ControlEmitter control_{e_, mem_, *this};
  vfp::FpscrBlockFacts fpscr_blocks_{e_};
  std::uint8_t mode_;
  std::unordered_map<std::uint32_t, std::uint16_t> small_at_entry_;  // registers below 32 at block entry
  std::vector<std::pair<std::uint32_t, a64_elf::LabelId>> labels_;  // ascending block starts
  a64_elf::LabelId exit_tail_, exit_w9_[6]{}, tail_indirect_;
  bool exit_w9_used_[6]{};
  bool cond_flags_written_ = false, cond_entry_in_nzcv_ = false;
  std::optional<std::uint32_t> insn_pc_;  // the word emit_insn translates
  // The guest flags in the state block are those in w24 (no flag write since
  // they were stored or loaded on this path).
  bool state_flags_current_ = false;
  FramePlan frame_;
};

// The blocks that test the block budget on entry.
AddrSet find_budget_check_blocks(const FnEmitter& e);

// The driver: attempts in mode 0, 1 and 2 until one fits its limits, then the
// fast entry symbol, the streams lowered into the builder and the frame's
// call-frame record.
void emit_function_with_retry(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                              a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
                              const AttemptLimits& limits = {});

// Translators of the instruction walk: each emits the word's code and returns
// true, or declines (false) having emitted nothing.
bool try_emit_data_processing(FramedBody& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_multiply(FramedBody& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_media(FramedBody& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_saturating(FramedBody& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_parallel(FramedBody& body, std::uint32_t word, std::uint32_t pc);
// A conditional word as a select of its value (alone, or two words with opposite conditions).
bool try_emit_predicated_dp_csel(FramedBody& body, std::uint32_t word, std::uint32_t pc);
// A conditional VMOV between VFP registers, or between an S and a core register, as a select.
bool try_emit_predicated_vfp_csel(FramedBody& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_complementary_pred_dp_pair(FramedBody& body, std::uint32_t word1, std::uint32_t pc1,
                                         std::uint32_t word2, std::uint32_t pc2);
// The value of a data-processing word without S into W`target`, or a register already holding it.
std::uint32_t emit_dp_value(FramedBody& body, std::uint32_t word, std::uint32_t pc, std::uint32_t target);
// CLZ, REV, REV16, REVSH and the single extends: the value into W`dst` (Rm read via w9, Rn via w10).
bool is_unary_media(std::uint32_t word);
bool emit_unary_media_value(FramedBody& body, std::uint32_t word, std::uint32_t pc, std::uint32_t dst);
// W`host` = the data-processing word's operand 2 (no carry-out).
void emit_operand2_into(FramedBody& body, std::uint32_t word, std::uint32_t pc, std::uint32_t host);

}  // namespace arm32_to_a64::emitter

// Framed function bodies: one A64 function per guest function, with a frame
// record, an entry dispatch over the block starts the runtime may resume at,
// a budget test at every block entry, and the blocks in ascending address
// order. Guest registers and flags stay in the guest state block between
// instructions (r0-r14 at x21 + 4n, the flag bytes at x21 + 0x3C), so every
// exit, helper call and resume sees the exact guest state without flushing.
// Instructions the translators decline run through ko2vr_asm_exec_misc (VFP
// words through ko2vr_asm_exec_vfp), which returns 0 to continue after the
// word or an exit pair that the body passes on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/cold_buf.hpp"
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

// The instruction-level code sink the translators write through: the main
// stream of the attempt and the labels and exits of the body.
class FramedBody {
 public:
  FramedBody(const ir::IrFunction& func, a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch,
             std::uint8_t mode, std::uint8_t vfp_level = 0);

  void word(std::uint32_t w) { main_.emit_word(w); }
  void imm32(std::uint32_t rd, std::uint32_t value);
  // W`host` = guest register n (r15 reads as pc + 8).
  void load_reg(std::uint32_t host, std::uint32_t n, std::uint32_t pc);
  void store_reg(std::uint32_t host, std::uint32_t n);
  // Guest flags into host NZCV, and host NZCV (all four) back into the guest flags.
  void load_flags_to_nzcv();
  void store_nzcv_flags();
  // The guest N and Z bytes from host N and Z.
  void store_nz_flags();
  // The guest flag byte at offset (0 N .. 3 V) from W`host` holding 0 or 1.
  void store_flag_byte(std::uint32_t host, std::uint32_t index);
  void load_flag_byte(std::uint32_t host, std::uint32_t index);

  // A conditional word: the guest flags into host NZCV and a branch over its
  // code to the label end_cond binds; an unconditional word emits nothing.
  std::optional<a64_elf::LabelId> begin_cond(std::uint32_t word);
  void end_cond(const std::optional<a64_elf::LabelId>& skip) {
    if (skip) bind(*skip);
  }

  a64_elf::LabelId new_label() { return builder_.new_label(); }
  void bind(a64_elf::LabelId l) { main_.push({ColdKind::BindLabel, l.index, 0}); }
  // B.cond to a label, in mode 2 the inverted branch over a B.
  void branch_cond(std::uint32_t cond, a64_elf::LabelId l);
  void branch(a64_elf::LabelId l) { main_.push({ColdKind::BLabel, l.index, 0}); }

  std::uint8_t mode() const { return mode_; }
  ColdBuf& main() { return main_; }
  ColdBuf& cold() { return cold_; }

  // Emits the whole function into the streams (not yet into the builder).
  void emit_body();

 private:
  void emit_entry_dispatch();
  void emit_block(const ir::IrBlock& block, const ir::IrBlock* next);
  void emit_insn(const ir::IrBlock& block, const ir::IrInsn& insn, bool last);
  bool try_emit_local_branch(const ir::IrInsn& insn);
  // ko2vr_asm_exec_misc, or for a VFP word ko2vr_asm_exec_vfp.
  void emit_exec_helper(std::uint32_t word, std::uint32_t pc);
  // W9 = pc and a branch to the shared exit with this code (cold stream).
  void cold_exit_at(std::uint32_t pc, std::uint32_t code);
  void emit_shared_exits();
  const a64_elf::LabelId* block_label(std::uint32_t address) const;

  const ir::IrFunction& func_;
  a64_elf::A64ObjectBuilder& builder_;
  shard::ShardScratch& scratch_;
  ColdBuf& main_;
  ColdBuf& cold_;
  std::uint8_t mode_, vfp_level_;
  std::vector<std::pair<std::uint32_t, a64_elf::LabelId>> labels_;  // ascending block starts
  a64_elf::LabelId exit_common_, exit_w9_[6]{};
  bool exit_w9_used_[6]{};
};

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

}  // namespace arm32_to_a64::emitter

// Test support: the least instruction walk the terminators need. A conditional
// region branches over its body on the inverted condition, read from wherever
// the guest flags are; MOV, SUB and CMP with an immediate or a plain register,
// hints and barriers are translated inline, LDM goes to the memory emitter and
// every other word to the execution helper.
#pragma once

#include <optional>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "platform/result.hpp"

namespace terminal_walk {

using arm32_to_a64::emitter::ControlEmitter;
using arm32_to_a64::emitter::FnEmitter;
using arm32_to_a64::emitter::LabelId;
using arm32_to_a64::emitter::MemoryEmitter;

// ARM modified immediate: imm8 rotated right by twice the rotation field.
inline std::uint32_t arm_imm(std::uint32_t w) {
  const std::uint32_t v = w & 0xFF, r = 2 * ((w >> 8) & 0xF);
  return r == 0 ? v : (v >> r | v << (32 - r));
}

class Walk final : public arm32_to_a64::emitter::InsnTranslator {
 public:
  Walk(FnEmitter& e, MemoryEmitter& m) : e_(e), m_(m), c_(e, m, *this) {}
  ControlEmitter& control() { return c_; }

  std::optional<LabelId> begin_cond(std::uint32_t w, bool dead_flags) override {
    const std::uint32_t cond = w >> 28;
    if (cond >= 14) return std::nullopt;
    const LabelId skip = e_.builder.new_label();
    e_.emit_cond_branch(cond ^ 1, skip, !dead_flags);
    ++e_.cond_depth;
    return skip;
  }
  // No form of several words: every leaf word goes to emit_non_control.
  std::size_t offer_leaf_words(std::span<const arm32_to_a64::ir::IrInsn>, std::size_t) override { return 0; }
  void end_cond(const std::optional<LabelId>& token) override {
    if (!token) return;
    --e_.cond_depth;
    e_.sink().emit_sink_park_then_bind(*token);
  }
  void emit_non_control(std::uint32_t w, std::uint32_t pc) override {
    if ((w & 0xF0000000) == 0xF0000000) return;  // hints and barriers: nothing the tests observe
    if ((w & 0x0E000000) == 0x08000000) return m_.emit_block_transfer_with_sp_adj(w, pc, 0, 0);
    const auto rd = static_cast<std::uint8_t>((w >> 12) & 0xF);
    const auto token = begin_cond(w, false);
    if ((w & 0x0FE00000) == 0x03A00000 || (w & 0x0FE00FF0) == 0x01A00000) {  // MOV Rd, #imm / Rm
      emit_operand2(w, pc, 9);
      e_.emit_store_guest_reg(9, rd);
    } else if ((w & 0x0FE00000) == 0x02400000) {  // SUB Rd, Rn, #imm
      e_.emit_load_guest_reg(9, static_cast<std::uint8_t>((w >> 16) & 0xF), pc);
      arm32_to_a64::emit_ops::emit_mov_w_imm32(e_.sink(), 10, arm_imm(w));
      e_.sink().emit_list_push(0x4B0A0129);  // SUB W9, W9, W10
      e_.emit_store_guest_reg(9, rd);
    } else if ((w & 0x0DF0F000) == 0x01500000 && ((w & 0x02000000) || (w & 0xFF0) == 0)) {  // CMP Rn, #imm / Rm
      e_.emit_load_guest_reg(9, static_cast<std::uint8_t>((w >> 16) & 0xF), pc);
      emit_operand2(w, pc, 10);
      e_.sink().emit_list_push(0x6B0A013F);  // CMP W9, W10: A64 C is ARM's not-borrow too
      e_.note_flags_set();
    } else {
      c_.emit_exec_helper("ko2vr_asm_exec_misc", w, pc, false, false, false);
    }
    end_cond(token);
  }
  void emit_operand2(std::uint32_t w, std::uint32_t pc, std::uint8_t host) override {
    if (w & 0x02000000) return arm32_to_a64::emit_ops::emit_mov_w_imm32(e_.sink(), host, arm_imm(w));
    if ((w & 0xFF0) != 0) platform::die("test walk: shifted operand");
    e_.emit_load_guest_reg(host, static_cast<std::uint8_t>(w & 0xF), pc);
  }

 private:
  FnEmitter& e_;
  MemoryEmitter& m_;
  ControlEmitter c_;
};

}  // namespace terminal_walk

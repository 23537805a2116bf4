// Block terminators: the last word of a block is classified once (first row
// that matches wins) and each form leaves the block its own way. Local targets
// become branches to block labels, other functions' entries their shared tail
// paths, and everything the body cannot do itself a leave with an exit word
// that names the guest address where the runtime continues.
#include "arm32_to_a64/emitter/control/control_terminal.hpp"

#include <algorithm>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/control/control_switch.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
using insn_bits::bit;
using insn_bits::field;

// The tests on kAl use >=, so condition field 15 opens no region either, just like AL.
constexpr std::uint32_t kAl = 14, kNe = 1;

// SVC: the budget back to the context, the runtime's SVC counter, the exit pair.
constexpr std::uint32_t kStrBudget = 0xB9004E84;  // STR W4, [X20, #0x4C]
constexpr std::uint32_t kLdrBudget = 0xB9404E84;  // LDR W4, [X20, #0x4C]
constexpr std::uint32_t kLdrCounters = 0xF9400A89;  // LDR X9, [X20, #0x10]
constexpr std::uint32_t kLdrSvcCount = 0xF940152A;  // LDR X10, [X9, #0x28]
constexpr std::uint32_t kAddX10One = 0x9100054A;    // ADD X10, X10, #1
constexpr std::uint32_t kStrSvcCount = 0xF900152A;  // STR X10, [X9, #0x28]
constexpr std::uint32_t kMovX0Svc = 0xD2800040;     // MOV X0, #2
// The exit word holds the exit code in its low half and a guest address in its high half: X0 = 2
// with W9 = 0x1000 gives 0x0000100000000002.
constexpr std::uint32_t kOrrX0X9 = 0xAA098000;      // ORR X0, X0, X9, LSL #32
constexpr std::uint32_t kAddW14Target = 0x0B0A012E;  // ADD W14, W9, W10
// Execution helper call: (word, pc, frame, context, guest state).
constexpr std::uint32_t kMovX3Ctx = 0xAA1403E3;  // MOV X3, X20
constexpr std::uint32_t kMovX4State = 0xAA1503E4;  // MOV X4, X21
// PC reads as the word's address plus 8, so at 0x1000 this leaves 0x1004 in LR.
constexpr std::uint32_t kSubLrPc4 = 0xE24FE004;   // ARM SUB LR, PC, #4
constexpr std::uint32_t kSampleExec = 9, kSampleExecVfp = 14;

bool is_hint_or_barrier(std::uint32_t w) {
  if (w == 0xF57FF01F) return true;  // CLREX
  if ((w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000) return true;  // PLD, PLDW
  if ((w & 0xFF70F000) == 0xF450F000 || (w & 0xFF70F010) == 0xF650F000) return true;  // PLI
  // The low four bits are the barrier's option field, so DMB SY, 0xF57FF05F, is compared as
  // 0xF57FF050.
  const std::uint32_t barrier = w & 0xFFFFFFF0;
  return barrier == 0xF57FF040 || barrier == 0xF57FF050 || barrier == 0xF57FF060;  // DSB, DMB, ISB
}

// Neither the condition, the S bit nor the immediate bit is tested, so register and immediate
// operands match alike; the handlers look at S themselves where it matters.
bool is_data_processing(std::uint32_t w, std::uint32_t opcode) {
  return (w & 0x0C000000) == 0 && field(w, 21) == opcode && field(w, 12) == 15;
}

}  // namespace

bool is_udf(std::uint32_t w) { return (w & 0x0FF000F0) == 0x07F000F0; }

// The first edge of the kind decides. An edge may carry no target, so an empty result does not
// prove that the edge is missing; has_edge answers that question.
std::optional<std::uint32_t> ControlEmitter::edge_target(EdgeKind kind) const {
  for (const auto& e : block_->edges)
    if (e.kind == kind) return e.target;
  return std::nullopt;
}

bool ControlEmitter::has_edge(EdgeKind kind) const {
  for (const auto& e : block_->edges)
    if (e.kind == kind) return true;
  return false;
}

// Emits nothing and cancels the owed save to x24, so it belongs where no later code reads the
// guest flags. Inside a conditional region the skipping path may still need them.
void ControlEmitter::forget_flags() { e_.park_pending = e_.flags_in_nzcv = e_.nz_in_nzcv = false; }

// Forgets which host registers mirror guest values, without writing anything back. A value that
// exists just in a host register has to be flushed before this call.
void ControlEmitter::drop_caches() {
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.cond_cache.reset();
}

void ControlEmitter::drop_base_caches() {
  e_.last_read_addr.reset();
  e_.last_write_addr.reset();
  e_.last_write_gen_stamped = false;
}

std::optional<LabelId> ControlEmitter::open_region(std::uint32_t w) {
  if (field(w, 28) >= kAl) return std::nullopt;
  return t_.begin_cond(w, e_.successors_ignore_flags(block_->edges));
}

// Asks for the flags to survive whatever the successors need, because the words using it hand over
// to the runtime.
std::optional<LabelId> ControlEmitter::flag_region(std::uint32_t w) {
  if (field(w, 28) >= kAl) return std::nullopt;
  return t_.begin_cond(w, false);
}

// Goes by the condition again and not by the token, which begin_cond may also return empty. For a
// conditional word the path that skipped the region continues at `next`; an unconditional word has
// no such path.
void ControlEmitter::close_region(const std::optional<LabelId>& token, std::uint32_t w, std::uint32_t next) {
  if (field(w, 28) >= kAl) return;
  t_.end_cond(token);
  e_.emit_goto_or_branch(next);
}

void ControlEmitter::emit_terminal(const ir::IrBlock& block, const ir::IrBlock* next) {
  if (block.insns.empty()) platform::die("block without instructions at " + std::to_string(block.start));
  block_ = &block;
  e_.cur_block_start = block.start;
  e_.next_block_valid = next != nullptr;
  // Zero is also a possible guest address, so next_block_valid and not this value tells whether a
  // block follows.
  e_.next_block_start = next ? next->start : 0;
  const auto& last = block.insns.back();
  const std::uint32_t w = last.word, a = last.address, cond = field(w, 28);
  // Has to come first, since later rows mask the condition away: PLD 0xF5D0F000 gives 0x0410F000
  // under the LDR PC mask and would be emitted as a load into PC.
  if (is_hint_or_barrier(w)) return emit_hint(w, a);
  if (alu::has_unpredictable_operands(w)) return emit_unpredictable(w, a);
  // Condition 15 here is BLX #imm, which matches none of the rows below and ends in
  // emit_plain_end.
  if (cond != 15 && (w & 0x0E000000) == 0x0A000000) return bit(w, 24) ? emit_bl(w, a) : emit_branch(w, a);
  if ((w & 0x0FFFFFF0) == 0x012FFF10) return emit_bx(w, a);
  if ((w & 0x0FFFFFF0) == 0x012FFF30) return emit_blx_reg(w, a);
  if (is_data_processing(w, 4)) return emit_add_pc(w, a);
  if (is_data_processing(w, 13)) return emit_mov_pc(w, a);
  if ((w & 0x0E108000) == 0x08108000) return emit_ldm_pc(w, a);
  // Bits 25 and 4 both set mean a media word, not a register-offset load. Without that test UDF
  // 0xE7F0F0F0 would match here, as its bits 12 to 15 are all set.
  if ((w & 0x0C10F000) == 0x0410F000 && (w & 0x02000010) != 0x02000010) return emit_ldr_pc(w, a);
  if ((w & 0x0F000000) == 0x0F000000) return emit_svc(w, a);
  if (cond == kAl && is_udf(w)) return emit_udf(w, a);
  emit_plain_end(w, a);
}

void ControlEmitter::emit_hint(std::uint32_t w, std::uint32_t a) {
  t_.emit_non_control(w, a);
  // Without a fall-through edge the block leaves with code 5 at the next address, as the word
  // itself has already been emitted.
  if (auto f = edge_target(EdgeKind::fallthrough)) return e_.emit_goto_or_branch(*f);
  e_.emit_return_flow_imm(5, a + 4, 0);
}

void ControlEmitter::emit_unpredictable(std::uint32_t w, std::uint32_t a) {
  const auto token = flag_region(w);
  emit_exec_helper("ko2vr_asm_exec_misc", w, a, true, true, false);
  // The runtime has executed the word: it continues after it.
  e_.emit_return_flow_imm(5, a + 4, 0);
  close_region(token, w, a + 4);
}

// The word's condition alone does not decide. When the first branch edge is unconditional, has
// this same target and the block has no fall-through, a BNE is emitted as a plain branch.
void ControlEmitter::emit_branch(std::uint32_t w, std::uint32_t a) {
  const std::uint32_t t = branch_target(a, w);
  bool proven = false;
  for (const auto& e : block_->edges) {
    if (e.kind != EdgeKind::branch) continue;
    proven = e.target == t && !e.conditional;
    break;
  }
  // Discovery proved a conditional-looking branch always taken.
  if ((proven && !has_edge(EdgeKind::fallthrough)) || field(w, 28) == kAl) return emit_direct_branch(t);
  emit_cond_direct_branch(w, a, t);
}

// A conditional return as one inverted B.cond around the return, with no flag save on either path.
// That needs flags that are dead both at the return and at the next block; a next block without a
// liveness record counts as reading them. Returns false before emitting anything, so the caller
// can go on with the general form.
bool ControlEmitter::try_fast_cond_return(std::uint32_t w, std::uint32_t a) {
  const std::uint32_t cond = field(w, 28), n = a + 4;
  auto live = e_.flags_live_in.find(n);
  if (cond >= kAl || !e_.near_branches || !e_.park_pending || !e_.flags_dead_at_return ||
      live == e_.flags_live_in.end() || live->second)
    return false;
  // The B.cond reads host NZCV as the guest flags: all four must be there.
  if (!e_.flags_in_nzcv) platform::die("guest flags owed to x24 but not all in host NZCV");
  const LabelId stay = e_.builder.new_label();
  // Flipping the low bit inverts a condition: EQ (0) becomes NE (1), which jumps over the return
  // when it is not taken.
  e_.main_stream().push({ColdKind::BCondLabel, cond ^ 1, stay.index});
  forget_flags();
  drop_caches();
  e_.emit_return_via_lr();
  e_.sink().emit_sink_park_then_bind(stay);
  // What was cached while emitting the return does not describe the path that jumped over it.
  drop_caches();
  e_.emit_goto_or_branch(n);
  return true;
}

void ControlEmitter::emit_bx(std::uint32_t w, std::uint32_t a) {
  const auto rm = static_cast<std::uint8_t>(field(w, 0));
  if (rm == 14 && try_fast_cond_return(w, a)) return;
  const auto token = open_region(w);
  if (rm == 14) {
    e_.emit_return_via_lr();
  } else {
    e_.emit_load_guest_reg(9, rm, a);
    emit_indirect_jump();
  }
  close_region(token, w, a + 4);
}

void ControlEmitter::emit_mov_pc(std::uint32_t w, std::uint32_t a) {
  // The mask covers the immediate bit and all twelve operand bits, so a shifted LR is not taken
  // for a return.
  const bool ret = (w & 0x02000FFF) == 0x0000000E;  // MOV PC, LR, with or without S
  const bool s = bit(w, 20);
  if (ret && !s && try_fast_cond_return(w, a)) return;
  const auto token = open_region(w);
  if (!s && has_edge(EdgeKind::indirect_call) && edge_target(EdgeKind::resume)) {
    emit_call_form(w, a, false);
  } else if (ret) {
    e_.emit_return_via_lr();
  } else {
    // emit_indirect_jump expects its target in w9.
    t_.emit_operand2(w, a, 9);
    emit_indirect_jump();
  }
  close_region(token, w, a + 4);
}

void ControlEmitter::emit_add_pc(std::uint32_t w, std::uint32_t a) {
  const auto token = open_region(w);
  if (has_edge(EdgeKind::indirect_call)) {
    emit_call_form(w, a, true);
  } else if (e_.emit_add_pc_jump_table(w, a)) {
    if (!m_.gen_reuse_in_cond) m_.gen_in_x3 = false;
  } else {
    // A computed ADD PC always leaves with code 1, whatever the return mode.
    t_.emit_operand2(w, a, 10);
    e_.emit_load_guest_reg(9, static_cast<std::uint8_t>(field(w, 16)), a);
    e_.sink().emit_list_push(kAddW14Target);
    e_.emit_return_flow_reg(1, 14);
  }
  close_region(token, w, a + 4);
}

// Opens no region of its own: emit_non_control receives the whole word with its condition, and
// what remains here is the way to the next address when the load was not executed.
void ControlEmitter::emit_ldm_pc(std::uint32_t w, std::uint32_t a) {
  const bool conditional = field(w, 28) < kAl;
  if (conditional && m_.host_flags_mode && e_.cond_depth == 0 && e_.flags_in_nzcv && e_.park_pending &&
      e_.successors_ignore_flags(block_->edges)) {
    e_.park_pending = false;  // no successor reads them: the owed save is dropped
    auto in = e_.block_flags_entry.find(e_.cur_block_start);
    if (in != e_.block_flags_entry.end() && in->second == 0 && !e_.x24_flags_used) e_.block_flags_live = false;
  }
  t_.emit_non_control(w, a);
  if (conditional) e_.emit_goto_or_branch(a + 4);
}

void ControlEmitter::emit_ldr_pc(std::uint32_t w, std::uint32_t a) {
  const auto token = open_region(w);
  if (!emit_ldr_pc_jump_table(w, a)) {
    const LdrPcMode mode = block_ldr_pc_mode(*block_, w);
    // Low byte the mode, bit 8 the immediate-offset mark, high half the resume address: mode 2
    // with an immediate offset resuming at 0x1004 packs to 0x0000100400000102. emit_loaded_pc
    // takes the mode and the resume address apart again.
    const std::uint64_t packed =
        std::uint64_t{mode.mode} | (mode.imm_offset ? 0x100u : 0u) | std::uint64_t{mode.resume_target} << 32;
    m_.emit_single_memory(w, a, packed);
  }
  close_region(token, w, a + 4);
}

void ControlEmitter::emit_loaded_pc(std::uint32_t w, std::uint32_t a, std::uint64_t mode) {
  if ((mode & 0xFF) == 2) {
    // The call sequence wants its target in w3, which overwrites the write generation held there,
    // so that is forgotten whatever gen_reuse_in_cond says.
    emit_ops::emit_mov_w(e_.sink(), 3, 0);
    m_.gen_in_x3 = false;
    return emit_indirect_call(a, field(w, 28), static_cast<std::uint32_t>(mode >> 32));
  }
  emit_ops::emit_mov_w(e_.sink(), 10, 0);
  if (!m_.gen_reuse_in_cond) m_.gen_in_x3 = false;
  // The switch enters past the target's cache set-up: no page stays cached.
  if (w16_caches_a_page(e_) || m_.loop_read_cache) emit_ops::emit_movz_w_imm16(e_.sink(), 16, 0x2000);
  if (w17_caches_a_page(e_)) emit_ops::emit_movz_w_imm16(e_.sink(), 17, 0x2000);
  std::vector<std::uint32_t> starts;
  for (const auto& b : e_.func.blocks) starts.push_back(b.start);
  // The table form of the pc switch is a binary search and needs ascending addresses; sorting also
  // brings duplicates together, which std::unique requires.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  e_.emit_pc_switch(10, starts, true);
}

void ControlEmitter::emit_svc(std::uint32_t w, std::uint32_t a) {
  const auto token = flag_region(w);
  const LabelId exit = e_.fault_epilogue_label();
  if (exit.index == e_.exit_labels[0].index) e_.emit_park_flags();
  auto s = e_.sink();
  // X9 is the counters pointer until the new count is stored; after that it is reused for the
  // SVC's address.
  for (std::uint32_t word : {kStrBudget, kLdrCounters, kLdrSvcCount, kAddX10One, kStrSvcCount}) s.emit_list_push(word);
  emit_ops::emit_mov_w_imm32(s, 9, a);  // the SVC's own address: the runtime resumes after it
  s.emit_list_push(kMovX0Svc);
  s.emit_list_push(kOrrX0X9);
  emit_ops::emit_mov_w_imm32(s, 1, w & 0xFFFFFF);
  s.emit_sink_park_then_b(exit);
  close_region(token, w, a + 4);
}

void ControlEmitter::emit_udf(std::uint32_t, std::uint32_t a) {
  // A trap: the runtime raises it at its own address.
  e_.emit_return_flow_imm(5, a, 0);
}

void ControlEmitter::emit_plain_end(std::uint32_t w, std::uint32_t a) {
  const auto f = edge_target(EdgeKind::fallthrough);
  if (!f) {
    if (w >> 25 == 0x7D) {
      // BLX #imm: LR = the next address, then leave for the Thumb target.
      t_.emit_non_control(kSubLrPc4, a);
      // Bit 24 of the word adds a halfword to the target, and bit 0 marks Thumb state: 0xFB000000
      // at 0x1000 gives 0x1008 + 2, left as 0x100B.
      const std::uint32_t target = branch_target(a, w) + ((w >> 23) & 2);
      return e_.emit_return_flow_imm(1, target | 1, 0);
    }
    t_.emit_non_control(w, a);
    return e_.emit_return_flow_imm(5, a + 4, 0);
  }
  t_.emit_non_control(w, a);
  auto live = e_.flags_live_in.find(*f);
  // A successor without a liveness record keeps the owed save.
  if (e_.park_pending && live != e_.flags_live_in.end() && !live->second) forget_flags();
  e_.emit_goto_or_branch(*f);
}

// Jumps to the guest address in w9. The flags are parked in x24 unless nothing behind the jump can
// read them; an empty needs_flags summary proves nothing and so counts as a reader.
void ControlEmitter::emit_indirect_jump() {
  if (e_.return_as_continue) return e_.emit_return_flow_reg(1, 9);
  const auto& ip = e_.cfg.interprocedural;
  const bool summary_dead = !ip.conservative && !ip.needs_flags.empty() && ip.ind_tail_flags == 0;
  const bool flag_free = m_.host_flags_mode && (!e_.block_flags_live || (e_.flags_dead_at_return && summary_dead));
  if (flag_free) {
    // Within a region the flag state stays as it is, since the path that skips the jump shares it.
    if (e_.cond_depth == 0) forget_flags();
  } else {
    e_.emit_park_flags();
  }
  e_.sink().emit_sink_park_then_b(e_.tail_ind_label(!flag_free));
}

void ControlEmitter::emit_direct_branch(std::uint32_t t) {
  if (e_.local_targets.count(t)) {
    auto live = e_.flags_live_in.find(t);
    if (e_.cond_depth == 0 && e_.park_pending && live != e_.flags_live_in.end() && !live->second) forget_flags();
    return e_.emit_goto_or_branch(t);
  }
  if (e_.return_as_continue || !e_.cfg.compiled_entries.count(t)) return e_.emit_return_flow_imm(1, t, 0);
  // A tail call through the callee's shared tail path.
  auto park = [&] {
    e_.emit_park_flags();
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  };
  bool flag_free = true;
  if (!m_.host_flags_mode) {
    // Without host flags mode the flags are parked for any callee; otherwise the callee is asked
    // when they are live in this block.
    flag_free = false;
  } else if (e_.block_flags_live) {
    flag_free = !e_.callee_needs_flags(t);
  }
  if (!flag_free) {
    park();
  } else if (e_.cond_depth == 0) {
    forget_flags();
  } else {
    park();
  }
  drop_caches();
  e_.main_stream().push({ColdKind::BLabel, e_.tail_label(t, !flag_free).index});
}

void ControlEmitter::emit_exec_helper(std::string_view symbol, std::uint32_t w, std::uint32_t pc, bool reads_flags,
                                      bool writes_flags, bool vfp) {
  // The helper works on the guest state in memory, so r0 to r14 go there first; PC is not among
  // them and travels as an argument.
  e_.emit_flush_gpr_subset_to(0x7FFF, false, false);
  if (vfp) e_.emit_flush_vfp_subset_to(0xFFFFFFFF, false, false);
  drop_caches();
  if (reads_flags && e_.block_flags_live) e_.emit_flush_flags(false);
  drop_base_caches();
  // x3 is about to carry the context argument, so keeping the generation means loading it again
  // after the call.
  const bool keep_x3 = m_.gen_in_x3 && m_.gen_reuse_in_cond;
  if (!keep_x3) m_.gen_in_x3 = false;
  {
    auto s = e_.sink();
    // The budget lives in w4, which becomes the fifth argument below, so it has to be stored
    // before the arguments are set up.
    s.emit_list_push(kStrBudget);
    emit_ops::emit_mov_w_imm32(s, 0, w);
    emit_ops::emit_mov_w_imm32(s, 1, pc);
  }
  e_.emit_load_frame_ptr(2, false);
  {
    auto s = e_.sink();
    s.emit_list_push(kMovX3Ctx);
    s.emit_list_push(kMovX4State);
    if (vfp) emit_ops::emit_movz_w_imm16(s, 5, e_.cfg.vfp_mode);
  }
  if (!vfp) e_.emit_csvfp_flush_call_to(false);
  e_.emit_sample_helper_enter(vfp ? kSampleExecVfp : kSampleExec);
  e_.sink().emit_sink_park_then_bl_sym(e_.scratch.intern_sym(e_.builder, std::string(symbol)));
  {
    auto s = e_.sink();
    // Bits 8 to 31 are cleared: 0x0000100400000305 becomes 0x0000100400000005, a well-formed exit
    // word if the block leaves.
    emit_ops::emit_and_x_imm(s, 0, 0, 0xFFFFFFFF000000FFull);  // the pc half and the exit code
  }
  e_.emit_sample_helper_leave();
  e_.sink().emit_list_push(kLdrBudget);
  // Registers are reloaded before the exit test, so the leaving path and the continuing path both
  // see what the helper changed.
  e_.emit_reload_gpr_subset(0x7FFF, false);
  if (vfp) {
    e_.emit_reload_vfp_subset(0xFFFFFFFF, false);
  } else {
    e_.emit_csvfp_reload_call_to(false);
  }
  drop_caches();
  LabelId exit;
  if (writes_flags) {
    e_.emit_reload_flags(false);
    e_.block_flags_live = true;
    e_.exit_label_used[0] = true;
    exit = e_.exit_labels[0];
  } else {
    exit = e_.fault_epilogue_label();
  }
  // A zero exit code continues in line; any other leaves through the cold branch with x0 as the
  // exit word.
  emit_ops::emit_tst_w_imm(e_.sink(), 0, 0xFF);
  e_.emit_cold_b(kNe, exit);
  if (keep_x3) {
    emit_ops::emit_load_write_gen_x3(e_.sink());
    m_.note_generation_loaded();
  }
  // The helper may have changed guest memory: no page stays cached.
  if (w16_caches_a_page(e_) || m_.loop_read_cache) emit_ops::emit_movz_w_imm16(e_.sink(), 16, 0x2000);
  if (m_.wcache_host_reg) emit_ops::emit_movz_w_imm16(e_.sink(), 17, 0x2000);
}

}  // namespace arm32_to_a64::emitter

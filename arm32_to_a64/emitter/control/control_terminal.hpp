// Block terminators: how control leaves each guest block of a framed function
// (fall-through, direct and conditional branches, returns, indirect jumps,
// jump tables, calls, SVC and other runtime exits). The terminators live beside
// the emission context and the memory emitter for one attempt, as the memory
// emitter does; what they need of the instruction walk (the conditional region
// of a word and the translation of a word that ends no block) comes through a
// small interface, so the walk hooks them in with one call per block end.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"

namespace arm32_to_a64::emitter {

// What the terminators use of the instruction walk.
class InsnTranslator {
 public:
  // The conditional region of a word with condition below 14; AL opens none.
  // dead_flags: no successor reads the guest flags, so they need not survive.
  virtual std::optional<LabelId> begin_cond(std::uint32_t word, bool dead_flags) = 0;
  virtual void end_cond(const std::optional<LabelId>& token) = 0;
  // A word that ends no block (also a hint, an LDM with PC, SUB LR, PC, #4).
  virtual void emit_non_control(std::uint32_t word, std::uint32_t pc) = 0;
  // W`host` = the data-processing word's operand 2.
  virtual void emit_operand2(std::uint32_t word, std::uint32_t pc, std::uint8_t host) = 0;
  // Words k on of an inline leaf's block (its own terminator left out), offered
  // to the forms of several words as the walk offers a block's: the words
  // consumed, 0 when every form declined (nothing emitted).
  virtual std::size_t offer_leaf_words(std::span<const ir::IrInsn> words, std::size_t k) = 0;

 protected:
  ~InsnTranslator() = default;
};

class ControlEmitter final : public LoadedPcSink {
 public:
  // Loads into PC that call or stay in the function come back here from the memory emitter.
  ControlEmitter(FnEmitter& e, MemoryEmitter& m, InsnTranslator& t) : e_(e), m_(m), t_(t) { m.control = this; }
  ControlEmitter(const ControlEmitter&) = delete;
  ControlEmitter& operator=(const ControlEmitter&) = delete;

  // The terminator of `block` (its last instruction), with `next` the block laid
  // out after it (null at the end of the function).
  void emit_terminal(const ir::IrBlock& block, const ir::IrBlock* next);
  // An unconditional transfer to a guest address: a local block, another
  // function's tail path, or a leave with exit code 1.
  void emit_direct_branch(std::uint32_t target);
  // One guest word through a runtime execution helper, leaving when it reports an exit.
  void emit_exec_helper(std::string_view symbol, std::uint32_t word, std::uint32_t pc, bool reads_flags,
                        bool writes_flags, bool vfp);
  // A call with the guest target in w3 and the guest LR already set; continues at `resume`.
  void emit_indirect_call(std::uint32_t site, std::uint32_t cond, std::uint32_t resume);
  // The rest of a load into PC whose target is in w0: with mode 2 a call
  // through the fast entry cache that resumes at mode >> 32, otherwise (modes
  // 0 and 1) a dispatch over this function's blocks that leaves with code 1
  // for any other address.
  void emit_loaded_pc(std::uint32_t word, std::uint32_t pc, std::uint64_t mode) override;
  // LDR PC, [PC, Rm, LSL #2] over a literal pool of this function's block starts.
  bool emit_ldr_pc_jump_table(std::uint32_t word, std::uint32_t address);
  // The leaf's blocks in place of a BL; continues at the return address.
  void emit_inline_leaf_call(const std::vector<ir::IrBlock>& blocks, std::uint32_t return_address);

 private:
  FnEmitter& e_;
  MemoryEmitter& m_;
  InsnTranslator& t_;
  const ir::IrBlock* block_ = nullptr;

  // The region of a conditional terminator: the flags survive it unless no
  // successor reads them (open_region), or always (flag_region).
  std::optional<LabelId> open_region(std::uint32_t word);
  std::optional<LabelId> flag_region(std::uint32_t word);
  void close_region(const std::optional<LabelId>& token, std::uint32_t word, std::uint32_t next);
  void forget_flags();
  void drop_caches();
  void drop_base_caches();
  std::optional<std::uint32_t> edge_target(ir::EdgeKind kind) const;
  bool has_edge(ir::EdgeKind kind) const;

  void emit_hint(std::uint32_t word, std::uint32_t pc);
  void emit_unpredictable(std::uint32_t word, std::uint32_t pc);
  void emit_branch(std::uint32_t word, std::uint32_t pc);
  bool try_fast_cond_return(std::uint32_t word, std::uint32_t pc);
  void emit_bx(std::uint32_t word, std::uint32_t pc);
  void emit_mov_pc(std::uint32_t word, std::uint32_t pc);
  void emit_add_pc(std::uint32_t word, std::uint32_t pc);
  void emit_ldm_pc(std::uint32_t word, std::uint32_t pc);
  void emit_ldr_pc(std::uint32_t word, std::uint32_t pc);
  void emit_svc(std::uint32_t word, std::uint32_t pc);
  void emit_udf(std::uint32_t word, std::uint32_t pc);
  void emit_plain_end(std::uint32_t word, std::uint32_t pc);
  void emit_indirect_jump();

  // Conditional direct branches (control_branches.cpp).
  void emit_cond_direct_branch(std::uint32_t word, std::uint32_t pc, std::uint32_t target);
  void emit_generic_cond_branch(std::uint32_t cond, LabelId label, std::uint32_t next);
  void emit_cond_tail_call(std::uint32_t word, std::uint32_t pc, std::uint32_t target);
  void emit_budgeted_back_branch(std::uint32_t cond, std::uint32_t target, std::uint32_t next, bool late_n,
                                 bool carry_n, bool dead_n);
  void emit_branch_keeping_nzcv(std::uint32_t cond, LabelId taken, std::uint32_t next, bool late_n, bool carry_n,
                                bool dead_n);
  void leave_for_next(std::uint32_t next, bool late_n, bool carry_n, bool dead_n);
  void enter_late(std::uint32_t block);
  void fall_into_late(std::uint32_t next);
  void carry_into_next(std::uint32_t next);

  // Guest calls (control_calls.cpp).
  void emit_bl(std::uint32_t word, std::uint32_t pc);
  void emit_blx_reg(std::uint32_t word, std::uint32_t pc);
  void emit_call_form(std::uint32_t word, std::uint32_t pc, bool add);
  void indirect_call_sequence(std::uint32_t site, std::uint32_t cond, std::uint32_t resume);
  void store_return_address(std::uint32_t return_address);
  void reload_generation_at(std::uint32_t return_address);
};

// A UDF word in either condition space: the compiler's trap.
bool is_udf(std::uint32_t word);

// Whether the block reads the guest flags in its first word, or in its
// second after a first that leaves them alone (null or empty: false).
bool block_reads_flags_early(const ir::IrBlock* block);

}  // namespace arm32_to_a64::emitter

// Block-end forms that replace per-instruction condition tests with one test
// or none: predicated runs, compare chains as CCMP/CCMN, the signed-shift diamond as CNEG
// around the shift, if-then-else diamonds and short conditional-branch tails
// as two straight-line arms behind one B.cond, and compare-chain tails that
// end in one B.cond. Each form decides first and emits only when it accepts;
// a decline returns 0 (or false) with nothing emitted and no state changed.
// The members of arms are translated by the walk's single-instruction
// translator, passed in, after the walk's fusers (also passed in) declined
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/translator_sink.hpp"
#include "arm32_to_a64/emitter/framed/branch_shapes.hpp"
#include "arm32_to_a64/emitter/framed/cond_shapes.hpp"

namespace arm32_to_a64::emitter {

// Flag and cache state that every form with two paths gives up: the host
// flag state, the register caches, and the memory emitter's base facts.
void drop_flag_state(FnEmitter& e);
void forget_caches(FnEmitter& e);
void drop_base_caches(FnEmitter& e);
// No guest flag is live on entry to the block (an unknown block counts as live).
bool dead_entry(const FnEmitter& e, std::uint32_t block);

// CMP a, b; CMPNE a, c ... with Z in host NZCV: conditional compares, or
// nothing when no flag is read afterwards. Returns the instructions consumed.
std::size_t try_emit_ccmp_chain(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                std::size_t end);

// Rd = sign(Rn) * ((|Rn| [* Rx]) >> shift) without a branch, then on to the join
// (falling into it when fall_into_join). The compare and branch are consumed.
// charge_arm: the arm blocks count a budget unit, charged here; with the
// budget out, a cold path enters the arm the guest would take, at its label.
// charge_join: the join's unit too, in one SUBS #2 (the walk falls into the
// join, whose entry then skips its own charge: FnEmitter::fall_in_paid).
void emit_signed_shift_diamond(FnEmitter& e, const SignedShiftDiamond& d, std::uint32_t cmp_pc,
                               const WordTranslator& translate, bool fall_into_join, bool charge_arm = false,
                               bool charge_join = false);

// The walk's fusers as the forms offer a run's members between two flag
// tests: `words` holds the members in unconditional form, `end` bounds what
// may be consumed. The block copy gets `in_run` inside a form's conditional
// region (the forms drop the base facts around it); the memory run always
// runs there. Each returns the words consumed, 0 with nothing emitted; an
// empty function offers nothing.
struct RunFusers {
  std::function<std::size_t(std::span<const ir::IrInsn> words, std::size_t i, std::size_t end, bool in_run)>
      block_copy;
  std::function<std::size_t(std::span<const ir::IrInsn> words, std::size_t i, std::size_t end)> mem_run;
};

// What the block-end forms did at one position of the walk.
struct FormStep {
  std::size_t consumed = 0;  // instructions taken; 0: every form declined
  bool block_done = false;   // the block's end, successors included, is emitted
};
// The forms offered at instruction i of the block, in their order: the long
// tail, the compare chain, the short tail, the diamond, the predicated run,
// and at the block's compare-and-branch end the signed-shift diamond.
FormStep offer_block_end_forms(FnEmitter& e, const ir::IrBlock& block, std::size_t i,
                               const WordTranslator& translate, const RunFusers& fusers = {});

// Consecutive members under one condition C behind one test, re-testing C
// after each member that sets the flags. Returns the instructions consumed.
std::size_t try_emit_predicated_run(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                    std::size_t end, const WordTranslator& translate,
                                    const RunFusers& fusers = {});

// Members under C, then under C ^ 1, with the flags dead afterwards.
std::size_t try_emit_cond_diamond(FnEmitter& e, std::span<const ir::IrInsn> items, std::size_t start,
                                  std::size_t end, const WordTranslator& translate, const RunFusers& fusers = {});

// The block's instructions i .. last - 1 and its terminal B<cond> at last, as
// the short tail or the compare-chain tail. True when the block is finished.
bool try_emit_short_tail(FnEmitter& e, const ir::IrBlock& block, std::size_t i, const WordTranslator& translate,
                         const RunFusers& fusers = {});
bool try_emit_chain_tail(FnEmitter& e, const ir::IrBlock& block, std::size_t i);
// Up to 32 members under X, at least one setting the flags, in front of B<Y>:
// the chain tail when the members are compares, else one test of X, a re-test
// after each flag setter, and, for a block that loops on itself under X, a
// back edge that charges the budget inline.
bool try_emit_long_tail(FnEmitter& e, const ir::IrBlock& block, std::size_t i, const WordTranslator& translate,
                        const RunFusers& fusers = {});

}  // namespace arm32_to_a64::emitter

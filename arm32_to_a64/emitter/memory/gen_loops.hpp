// Store loops that keep the write generation in x3 for their whole body, so
// that no store inside loads it again. Every word translated in such a loop
// leaves x3 the generation or reloads it (stamps only advance it; helper
// stubs return it; a runtime call in the walk is followed by a reload). The
// header reloads x3 for the ways in from outside, above its own label, unless
// every entry predecessor left with it; back edges skip the reload, and a
// resume into a member reloads it in the resume switch. What a member's code
// does to x3 is checked when the block ends.
//
// Outside the loops x3 also survives forward joins: a block whose listed
// predecessors, all emitted before it, left it holding the generation starts
// with it and no load. A block leaves it so only when the memory emitter
// still vouches for x3 at its plain end, and none of its cold code (nor main
// code before the last load) branches into the block that takes it; every
// other way in (a resume, a call's return, a dispatch) reloads or is refused;
// a resume into a join passes a load of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/store_loops.hpp"

namespace arm32_to_a64::emitter {

class MemoryEmitter;

// A loop word whose translation keeps x3 as this module needs: no coprocessor
// word (the runtime's VFP helper takes x3), no call, SVC or pc write.
bool keeps_write_generation(std::uint32_t word);

// The first main-stream operation from `from` on, outside `own`, that may
// leave x3 other than the generation: a word that writes x3 other than the
// stamp's ADD X3, X3, #n and the generation load, or a call.
std::optional<std::size_t> generation_clobber(std::span<const ColdOp> ops, std::size_t from,
                                              const std::set<std::size_t>& own);

class GenLoopFacts {
 public:
  GenLoopFacts(FnEmitter& e, MemoryEmitter& m) : e_(e), m_(m) {}

  // After the base caches' plan: `carried` are the blocks whose write region
  // keeps x3 its own way, `copies` the blocks a copy loop takes whole.
  void plan(const AddrMap<std::uint32_t>& carried, const AddressSet32& copies);
  const AddressSet32& members() const { return members_; }
  // The resume switch's way into each join (block start -> label) passes a
  // load of x3 first, out of line: other resumes pay nothing for it.
  void redirect_resumes(AddrMap<LabelId>& entry_labels);
  // The block about to be emitted heads a loop and reloads x3 in its set-up.
  bool reloads(std::uint32_t start) const;
  // In the set-up, right above the block's own label: the forward entries'
  // label, then the reload.
  void emit_header_reload(std::uint32_t start);
  // After the block's labels and budget test: a member, or a join all of
  // whose predecessors left x3 the generation, starts holding it.
  void enter_block(std::uint32_t start);
  // After the block's last word: checks the member's code and records what it
  // leaves to its successors.
  void leave_block(const ir::IrBlock& b);
  // Around a runtime call of the walk, which takes x3 for an argument.
  void before_runtime_call();
  void after_runtime_call();

 private:
  void plan_joins(const AddrMap<std::uint32_t>& carried, const AddressSet32& copies);
  bool enters_holding(std::uint32_t start) const;

  FnEmitter& e_;
  MemoryEmitter& m_;
  StoreLoops loops_;
  AddressSet32 members_;                  // of every loop taken
  AddrMap<std::uint32_t> header_of_;      // member -> its outermost taken loop's header
  AddrMap<LabelId> outside_;              // headers' forward entry labels of this module
  AddrMap<bool> exits_;                   // member -> x3 held the generation where it left plainly
  // What a block left to the joins after it: x3 the generation at its plain
  // end, and the labels its code reaches other than with x3 vouched for.
  struct Carry {
    bool kept = false;
    std::vector<std::uint32_t> escapes;
  };
  AddrMap<Carry> carries_;
  AddressSet32 joins_;                    // blocks that may start with x3 from their predecessors
  // Where the code of the block being emitted began in both streams, and
  // where the previous block's ended (the entry code lies in between).
  std::size_t block_main_ = 0, block_cold_ = 0;
  std::optional<std::size_t> entry_main_, entry_cold_;
  bool in_member_ = false;
  std::size_t mark_ = 0, call_mark_ = 0;
  std::set<std::size_t> own_;             // runtime calls and the reload behind them
};

}  // namespace arm32_to_a64::emitter

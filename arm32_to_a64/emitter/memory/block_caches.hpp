// Base-register translation caches across the blocks of a framed body: which
// cached translation a block may assume at its labels, the set-up that
// re-establishes it for the ways in that do not carry it, and the upkeep of
// the cache facts through the walk. The plans of the attempt decide where
// caches are worth it; this module keeps the emitted code honest about them.
//
// A block that assumes a cache binds its set-up entry (the label the entry
// dispatch, fall-through and local branches use) before the set-up code and
// its carrying labels after it. Inside a loop that holds one cache the base
// register never changes, and x15/w16 either translate it or hold the miss
// marker 0x2000 (every runtime stub and runtime call leaves the marker), so
// the fact holds at every instruction boundary of the loop's blocks and only
// the header may need set-up code: none when every way in left the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/wcache_bases.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

class BlockCaches {
 public:
  BlockCaches(FnEmitter& e, MemoryEmitter& m) : e_(e), m_(m), wloops_(e, m) {}

  // Builds the attempt's plans and seed tables; forward branches into a loop
  // header that holds a cache go to its set-up entry in `setup_labels`.
  // `copy_candidates`: the function has words a copy fuser may take (they
  // may keep a read cache in x15).
  void plan(bool enabled, std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels,
            bool copy_candidates);

  // Before the block's set-up entry label: decides what the block assumes;
  // a fall-through from a block that carries it skips the set-up.
  void begin_block(const ir::IrBlock& b);
  // Right after the set-up entry label, then after the carrying labels.
  void emit_entry_setup();
  void enter_block();
  // Around every translated word of the walk.
  void before_word(std::uint32_t word);
  void after_word(std::uint32_t word, const std::optional<LastAddr>& before);
  // After the block's last word: what its successors may assume.
  void leave_block(const ir::IrBlock& b);

  // Behind a call into the runtime, which may clobber the cache registers:
  // from the shared cold subroutine both offsets get the miss marker; after
  // an exec-helper call in the walk the caches are forgotten, but a loop's
  // read cache stays with the marker.
  void emit_reset_after_call(bool cold);
  bool read_on() const { return read_on_; }
  // Whether the block has set-up code that every entry from outside runs.
  bool has_entry_setup() const {
    return read_setup_ || wtlb_poison_ != 0 || wloop_head_ || wbase_head_ != nullptr || copy_loop_ || seeded_loop_;
  }
  // The write cache's carry loops.
  WcacheLoops& wcache_loops() { return wloops_; }

 private:
  std::optional<LastAddr> assumed_read(const ir::IrBlock& b);
  // The write cache, and whether its page was stamped, that every forward
  // predecessor left; none inside the write cache's loops.
  std::optional<std::pair<LastAddr, bool>> assumed_write(const ir::IrBlock& b) const;
  // Whether no member of the loop has another loop's read cache, is a copy
  // that resets the cache registers, or writes the base.
  bool loop_may_hold_read(const LoopCarryHeader& loop, std::uint8_t base) const;
  // At the header of a loop whose read cache comes in from its entry
  // predecessors: taken when every one of them left that cache.
  void take_carried_read_loop(std::uint32_t header);
  void plan_write_loop_bases(std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels);
  void assume_write_base();
  void plan_copy_loops(std::span<const std::pair<std::uint32_t, a64_elf::LabelId>> setup_labels);

  FnEmitter& e_;
  MemoryEmitter& m_;
  bool read_on_ = false, write_on_ = false;
  AddrMap<std::optional<LastAddr>> read_exit_;  // recorded at the end of blocks that pass a cache on
  AddrMap<LastAddr> read_loop_in_;              // members of a loop holding one read cache
  AddressSet32 read_loop_setups_;                // their headers that set the cache up
  std::optional<LastAddr> block_read_;          // the current block's assumption
  bool read_setup_ = false;                     // its set-up re-establishes it
  std::optional<LastAddr> last_exit_;           // of the block emitted last
  bool in_read_loop_ = false;
  bool copy_loop_ = false;                         // the block is in copy_loop_blocks
  const PipelinedCopyLoop* seeded_loop_ = nullptr;  // the block's plan, when in seeded_copy_loops
  std::uint8_t wtlb_poison_ = 0;  // keys of the loop this block heads
  WcacheLoops wloops_;
  bool wloop_head_ = false;  // the block heads a carried write-cache loop
  // Loops that hold one write cache: the current block's, and its header's
  // record when the block heads such a loop.
  WcacheBases wbases_;
  std::optional<LoopCacheBase> wbase_;
  AddrMap<std::optional<std::pair<LastAddr, bool>>> write_exit_;  // as read_exit_, with the stamp
  std::optional<std::pair<LastAddr, bool>> block_write_;         // a join's assumption
  bool wbase_uncond_ = false;
  const WcacheLoopHeader* wbase_head_ = nullptr;
  std::size_t wbase_mark_ = 0, word_mark_ = 0;
  std::set<std::size_t> wbase_own_;  // runtime calls and the marker behind them
};

}  // namespace arm32_to_a64::emitter

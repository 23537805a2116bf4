// Write-cache carry loops: store-stream loops whose write cache (page record
// in x5, page offset in w17, host pointer in a spare register) and write
// generation (x3) live across all their blocks. Stores inside defer the
// generation stamp; whatever leaves the loop pays it first: branches to
// other blocks through a landing pad, the fall-through by an inline flush,
// helper calls and faults by the flush on their cold paths, budget exits in
// their stubs. The analysis is pure; `WcacheLoops` applies it to one attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "arm32_to_a64/emitter/context/cache_plans.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

class MemoryEmitter;

struct CarryLoopInputs {
  std::span<const ir::IrBlock> blocks;  // in block order
  std::uint32_t entry = 0;
  const AddrMap<LoopCarryHeader>* loops = nullptr;
  const AddressSet32* stream_headers = nullptr;  // store-stream loop headers
  const AddressSet32* stream_sites = nullptr;    // their post-indexed stores
  const AddressSet32* outside_entries = nullptr; // entered other than by a local branch
  const AddrMap<LabelId>* setup_labels = nullptr;
};

struct CarryLoops {
  AddrMap<std::uint32_t> loop_of;                          // member -> header
  AddrMap<std::uint8_t> stream_base;                       // header -> the stored-through register
  std::set<std::pair<std::uint32_t, std::uint32_t>> pads;  // (header, exit target)
};

// A loop is carried when no member is the entry or entered from outside,
// every member ends in B, B<cond> or a plain fall-through, and every edge
// is a branch or fall-through to a block of the function, and no member
// holds a coprocessor word. An exit whose
// set-up entry lies between the header and the loop's last member, by
// block index, refuses the loop.
CarryLoops plan_carry_loops(const CarryLoopInputs& in);

// tbnz w17, #13, skip; add x3, x3, #1; stur x3, [x22, #-0x20]; str x3, [xR, #0x10]
void emit_cold_deferred_flush(ColdBuf& c, a64_elf::A64ObjectBuilder& builder, std::uint8_t record_reg);

// Checks of the invariants the deferred stamps rest on: between `from` and
// the end of `ops`, no op other than those at `own` positions (the region's
// own words and the runtime calls it accounts for) writes one
// of the `hosts` (x3 and the write-cache registers) and nothing calls out of
// the main stream. The first offender, or nothing. Debug builds abort on one.
std::optional<std::string> region_register_clobber(std::span<const ColdOp> ops, std::size_t from,
                                                   const std::set<std::size_t>& own,
                                                   std::span<const std::uint8_t> hosts);
void check_region_registers(std::span<const ColdOp> ops, std::size_t from, const std::set<std::size_t>& own,
                            std::span<const std::uint8_t> hosts, std::uint32_t block);
#ifdef NDEBUG
inline constexpr bool kWcacheChecks = false;
#else
inline constexpr bool kWcacheChecks = true;
#endif

// The carry loops of one attempt inside the framed walk.
class WcacheLoops {
 public:
  WcacheLoops(FnEmitter& e, MemoryEmitter& m) : e_(e), m_(m) {}

  void plan(bool write_on, std::span<const std::pair<std::uint32_t, LabelId>> setup_labels);
  // Whether the block heads a carried loop: its set-up entry establishes the
  // cache and loads x3, and no fall-through may skip that.
  bool begin_block(const ir::IrBlock& b);
  void emit_entry_setup();
  void enter_block();
  void leave_block();
  // Around a call of the runtime's execution helper from the walk, which
  // takes x3 and x5 for its arguments: the owed stamp is paid before it,
  // x3 reloaded and the page marked unresolved behind it.
  void before_runtime_call();
  void after_runtime_call();
  // Resumes into a carried block reload x3.
  void add_resume_reloads(AddrSet& out) const;
  // The cold landing pads of the loops' exits, after the walk.
  void emit_landing_pads();
  const CarryLoops& loops() const { return loops_; }
  // The store scratch beside the page record's x5, which holds the host
  // address of the write cache's page.
  std::optional<std::uint8_t> host() const { return host_; }

 private:
  FnEmitter& e_;
  MemoryEmitter& m_;
  CarryLoops loops_;
  std::optional<std::uint8_t> host_;    // the direct host pointer register
  std::optional<std::uint32_t> header_; // of the current block's loop
  bool heads_ = false;
  std::size_t block_mark_ = 0, call_mark_ = 0;
};

}  // namespace arm32_to_a64::emitter

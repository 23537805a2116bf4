// Scans and small predicates the idiom fusers share: which guest registers
// are live before a word of the current block (a backward walk from the
// block's live-out mask), forward scans for the next use of a register as a
// load or transfer base, the classifier of one immediate-offset access, and
// pin tests over register lists. All are pure functions of the words and the
// emitter's plans; an answer they cannot give is the conservative one (every
// register live, no use found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/planner.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// r0-r14 in bits 0-14, the pc in bit 15, S0-S31 in bits 16-47.
constexpr std::uint64_t kAllLiveRegs = 0x0000FFFFFFFF7FFFull;

// The registers live just before insns[i] of the current block (i may be the
// slice length: the block's live-out). Every register inside a conditional
// region, with block-entry hooks, outside a fast-ABI body or without a
// live-out entry for the block.
std::uint64_t live_regs_before(const FnEmitter& e, std::span<const ir::IrInsn> insns, std::size_t i);

// Forward over insns[start, end) while every word is unconditional and no
// word writes r (or has unknown effects): a load whose base is r; with `stop`,
// a load based on `other` first gives false.
bool reg_read_before_write(std::span<const ir::IrInsn> insns, std::size_t start, std::size_t end, std::uint8_t r,
                           bool stop, std::uint8_t other);
// The same scan for any memory transfer based on r.
bool reg_used_as_base(std::span<const ir::IrInsn> insns, std::size_t start, std::size_t end, std::uint8_t r);

// One unconditional pre-indexed access without writeback, as the
// initialising-store fuser sees it.
enum class InitKind : std::uint8_t {
  load = 0,     // LDR, LDRB, LDRH, LDRSB, LDRSH
  store = 1,    // STR, STRB, STRH
  load_d = 2,   // LDRD
  store_d = 3,  // STRD
  vldr_s = 4,
  vstr_s = 5,
  vldr_d = 6,
  vstr_d = 7,
};
struct InitItem {
  InitKind kind = InitKind::load;
  std::uint8_t reg = 0;   // Rt, the even Rt of a pair, or the S or D register
  std::uint8_t flag = 0;  // loads: signed; stores: halfword
  std::uint32_t pc = 0;
  std::uint8_t size = 0;  // kinds load and store only
  bool operator==(const InitItem&) const = default;
};
struct ClassifiedAccess {
  InitItem item;
  std::int32_t start = 0, end = 0;  // byte offsets from the base, end exclusive
  std::uint8_t base = 0;
  bool is_store = false;
  bool operator==(const ClassifiedAccess&) const = default;
};
std::optional<ClassifiedAccess> classify_single_load_store(bool vfp_ok, std::uint32_t word, std::uint32_t pc);

// No listed core register is pinned (numbers above 14 abort).
bool all_core_regs_unpinned(std::span<const std::uint8_t> regs, const std::array<planner::Pin, 15>& pins);
// Some S register of [start, end) is pinned (numbers of 32 or more abort).
bool any_vfp_reg_pinned(std::uint32_t start, std::uint32_t end, const std::array<planner::Pin, 32>& pins);
// After S register s is written: no cached copy of it, nor of its pinned V register, is kept.
void forget_cached_guest_reg(const std::array<planner::Pin, 32>& pins, VfpCache& cache, std::uint32_t s);

}  // namespace arm32_to_a64::emitter

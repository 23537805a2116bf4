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

// One guest instruction of an initialising store run: a memory item (kinds
// Ldr to VstrD) through the run's base, or a value item computing what a
// later item stores.
struct InitItem {
  enum class Kind : std::uint8_t {
    Ldr, Str, Ldrd, Strd, VldrS, VstrS, VldrD, VstrD,                                        // memory items
    LitWord, MovWide, AluImm, AluReg, BitExtract, BitInsert, MulAcc, VmovCore, VmovS, LitS,  // value items
  };
  Kind kind = Kind::Str;
  // Rt of a core memory item, the S or D number of a VFP one, the
  // destination of a value item (Rt of VmovCore, Sd of VmovS and LitS).
  std::uint8_t rd = 0;
  // The base of a memory item; Rn of ALU, bit-field and BFI items, Rs of
  // MulAcc, the S number of VmovCore, Sm of VmovS.
  std::uint8_t rn = 0, rm = 0, ra = 0;
  // Ldr, BitExtract: signed; Str: STRH; MovWide: MOVT; MulAcc: accumulate; VmovCore: to core.
  bool flag = false;
  std::uint32_t pc = 0;
  std::uint32_t size = 0;  // bytes of a memory item
  std::int32_t offset = 0; // from the base register
  std::uint32_t opcode = 0;              // ARM data-processing opcode (bits 24-21)
  std::uint32_t imm = 0;                 // immediate, MOVW/MOVT half or literal value
  std::uint32_t literal = 0;             // LitWord, LitS: the literal's address
  std::uint32_t shift = 0, amount = 0;   // AluReg: type (0 LSL .. 3 ROR) and amount
  std::uint32_t lsb = 0, width = 0;

  bool is_memory() const { return kind <= Kind::VstrD; }
  bool is_store() const { return kind == Kind::Str || kind == Kind::Strd || kind == Kind::VstrS || kind == Kind::VstrD; }
  bool operator==(const InitItem&) const = default;
};
// An accepted access: its item, the bytes it touches relative to the base
// (end exclusive) and the base.
struct ClassifiedAccess {
  InitItem item;
  std::int32_t start = 0, end = 0;
  std::uint8_t base = 0;
  bool is_store = false;
  bool operator==(const ClassifiedAccess&) const = default;
};
// An AL immediate-offset LDR/STR/LDRB/STRB (no writeback), LDRH, LDRSB,
// LDRSH, STRH, LDRD or STRD, and with `vfp_ok` a VLDR/VSTR of an S register
// or of D0-D15, that a run may take.
std::optional<ClassifiedAccess> classify_single_load_store(bool vfp_ok, std::uint32_t word, std::uint32_t pc);

// No listed core register is pinned (numbers above 14 abort).
bool all_core_regs_unpinned(std::span<const std::uint8_t> regs, const std::array<planner::Pin, 15>& pins);
// Some S register of [start, end) is pinned (numbers of 32 or more abort).
bool any_vfp_reg_pinned(std::uint32_t start, std::uint32_t end, const std::array<planner::Pin, 32>& pins);
// After S register s is written: no cached copy of it, nor of its pinned V register, is kept.
void forget_cached_guest_reg(const std::array<planner::Pin, 32>& pins, VfpCache& cache, std::uint32_t s);

}  // namespace arm32_to_a64::emitter

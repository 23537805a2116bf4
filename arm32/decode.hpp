// ARM32 (A32) instruction classes for code discovery. The decoder is a fixed
// decision procedure on bit fields: it classifies only as finely as the walk and
// the target scans need, knows nothing of addresses, and never allocates.
#pragma once

#include <cstdint>

namespace arm32::decode {

// The numeric values are part of the interface: callers test single values,
// the pairs Branch/BranchLink and Branch/BranchExchange and the range 10..13.
enum class ArmClass : std::uint8_t {
  SimpleAlu = 0,          // SUB, ADD, CMP, MOV with an immediate or unshifted register
  DataProcessing = 1,     // other data processing, compares, MOVW, MOVT
  LoadStoreImm = 2,       // LDR/STR word, immediate offset, no writeback
  LoadStore = 3,          // other single transfers, halfword/dual, preloads
  LoadStoreMultiple = 4,  // LDM/STM with a non-empty list, LDR Rt, [SP], #4
  Exclusive = 5,          // SWP, LDREX/STREX family
  Multiply = 6,
  Media = 7,
  Hint = 8,               // NOP, YIELD, WFE, WFI, SEV, CLREX, barriers
  ParallelArith = 9,      // parallel add-subtract; LDC/STC with the long bit
  Branch = 10,            // B
  BranchLink = 11,        // BL, BLX immediate
  BranchExchange = 12,    // BX Rm, BLX Rm
  Svc = 13,
  Vfp = 14,               // accepted coprocessor 10/11 instructions
  System = 15,            // MRS, MSR, CPS, SETEND, UDF
  Coprocessor = 16,
  Unknown = 17,
};

// Operation of a SimpleAlu record.
enum class AluOp : std::uint8_t { None = 0, Sub = 1, Add = 2, Cmp = 3, Mov = 4 };

inline constexpr std::uint8_t kNoReg = 0xFF;

struct DecodedArm {
  std::uint32_t word = 0;
  // Rotated immediate (SimpleAlu), signed byte offset (LoadStoreImm) or the
  // comment field (Svc); never a branch target.
  std::uint32_t value = 0;
  std::uint8_t cond = 0;
  std::uint8_t rd = kNoReg;
  std::uint8_t rn = kNoReg;
  std::uint8_t rm = kNoReg;
  ArmClass kind = ArmClass::Unknown;
  AluOp alu_op = AluOp::None;
  bool sets_flags = false;
  bool has_imm = false;
  bool is_load = false;
  bool control_transfer = false;
  bool vfp_pc_load = false;    // VLDR with base PC
  bool vfp_pc_double = false;  // that VLDR loads a D register
};

// Total: every word gives a record, the same word always the same record.
DecodedArm decode_arm_word(std::uint32_t word);

// UDF with condition AL (word AND 0xFFF000F0 = 0xE7F000F0): the trap compilers
// emit for __builtin_trap() and provable null dereferences. It ends its block
// with no successor; conditional UDF words are plain System records.
constexpr bool is_trap(std::uint32_t word) { return (word & 0xFFF000F0) == 0xE7F000F0; }

// Bits 7-0 rotated right by twice bits 11-8: the modified immediate of
// data-processing words.
constexpr std::uint32_t rotated_imm(std::uint32_t word) {
  std::uint32_t imm = word & 0xFF;
  std::uint32_t rot = ((word >> 8) & 0xF) * 2;
  return rot == 0 ? imm : (imm >> rot) | (imm << (32 - rot));
}

// Target of a B/BL word at address: address + 8 + sign-extended imm24 * 4.
constexpr std::uint32_t branch_target(std::uint32_t address, std::uint32_t word) {
  std::uint32_t off = (word & 0x00FFFFFF) << 2;
  if (off & 0x02000000) off |= 0xFC000000;
  return address + 8 + off;
}

}  // namespace arm32::decode

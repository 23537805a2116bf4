// Range-validating AArch64 encoders for the instruction classes whose operands can
// fall outside their fields. Each is a pure function: class fields and operands in,
// the finished word or an error text out. Registers are placed unchecked (0-31);
// every immediate, offset and shift is checked before it is placed. Branch and
// address words that refer to labels or symbols are built by the object builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace a64_elf::encode {

// The shift applied to the second register of a shifted-register instruction
// (the A64 shift field values).
enum class A64Shift : uint8_t { Lsl = 0, Lsr = 1, Asr = 2, Ror = 3 };

// "Lsl", "Lsr", "Asr" or "Ror".
std::string_view to_string(A64Shift shift);

// The (N, immr, imms) fields of a bitmask immediate.
struct LogicalImm {
  uint32_t n;
  uint32_t immr;
  uint32_t imms;
  bool operator==(const LogicalImm&) const = default;
};

using Word = platform::Result<uint32_t>;

// LDP/STP. opc 0 = W (S with v), 1 = D (v), 2 = X (Q with v); mode 1 post-index,
// 2 signed offset, 3 pre-index. offset is in bytes.
Word enc_ldp_stp(uint32_t opc, bool v, uint32_t mode, bool load, uint32_t rt, uint32_t rt2,
                 uint32_t rn, int64_t offset);

// LDR/STR with an unsigned scaled offset. size 0-3; opc 0 store, 1 load, 2/3 signed
// loads (with v: 0/1 store/load, 2/3 store/load Q when size is 0).
Word enc_ldst_uimm(uint32_t size, bool v, uint32_t opc, uint32_t rt, uint32_t rn, int64_t offset);

// MOVN (opc 0), MOVZ (2), MOVK (3); shift is the left shift in bits.
Word enc_move_wide(uint32_t sf, uint32_t opc, uint32_t rd, uint64_t imm16, uint32_t shift);

// LDUR/STUR (mode 0), post-index (1), pre-index (3) with a signed 9-bit byte offset.
Word enc_ldst_simm9(uint32_t size, bool v, uint32_t opc, uint32_t mode, uint32_t rt, uint32_t rn,
                    int64_t offset);

// ADD (op 0) / SUB (op 1) immediate, s = set flags. With lsl12 the immediate is
// already shifted (below 4096); without it a multiple of 4096 below 2^24 takes LSL #12.
Word enc_add_sub_imm(uint32_t sf, uint32_t op, uint32_t s, uint32_t rd, uint32_t rn, uint64_t imm,
                     bool lsl12);

// AND (opc 0), ORR (1), EOR (2), ANDS (3) with a bitmask immediate; sf == 1 is 64-bit.
Word enc_logical_imm(uint32_t sf, uint32_t opc, uint32_t rd, uint32_t rn, uint64_t value);

// The canonical bitmask-immediate fields of value, or nothing when it has none.
std::optional<LogicalImm> encode_logical_imm(uint64_t value, bool is64);

// ADD/SUB (shifted register); Ror is not allowed.
Word enc_add_sub_shifted(uint32_t sf, uint32_t op, uint32_t s, uint32_t rd, uint32_t rn, uint32_t rm,
                         A64Shift shift, uint32_t amount);

// AND/ORR/EOR/ANDS (shifted register); n 1 selects BIC/ORN/EON/BICS.
Word enc_logical_shifted(uint32_t sf, uint32_t opc, uint32_t n, uint32_t rd, uint32_t rn, uint32_t rm,
                         A64Shift shift, uint32_t amount);

// The 15-bit o0:op1:CRn:CRm:op2 operand of MRS/MSR for "nzcv", "fpcr" or "fpsr"
// (ASCII case ignored). MRS Xt is 0xD5300000 | operand << 5 | t, MSR 0xD5100000 | ...
std::optional<uint32_t> parse_sysreg(std::string_view name);

// The word of an encoder result; an error is a broken invariant and stops the program.
uint32_t take(Word word);

}  // namespace a64_elf::encode

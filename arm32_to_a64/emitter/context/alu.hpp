// ALU translator predicates the emission context shares: whether an ARM32 word
// names its registers in an UNPREDICTABLE way (the translators then leave it to
// the runtime, and the context treats its block like a call block), which words
// are data processing, and the one-word A64 form of a constant operand.
#pragma once

#include <cstdint>
#include <optional>

namespace arm32_to_a64::emitter::alu {

bool has_unpredictable_operands(std::uint32_t w);
// A data-processing word with a register result or flags (not a multiply, an
// extra load or store, or the miscellaneous space).
bool is_data_processing_word(std::uint32_t w);
// The one-word immediate form of ARM opcode `op` on W`a` with a constant
// (ADD, SUB and their compares with a 12-bit, optionally shifted, constant or
// its negation; the logical operations with a bitmask constant), or none. `a`
// is never 31, which these forms would read as SP.
// A data-processing word without S whose value needs no flags: no ADC, SBC,
// RSC or compare, no register-controlled shift, no LSR or ASR #32, RRX, or ROR
// with an arithmetic opcode; Rd is not the pc. Its code leaves NZCV alone.
bool is_selectable_dp(std::uint32_t w);
std::optional<std::uint32_t> immediate_word(std::uint32_t op, bool s, std::uint32_t d, std::uint32_t a,
                                            std::uint32_t value);

}  // namespace arm32_to_a64::emitter::alu

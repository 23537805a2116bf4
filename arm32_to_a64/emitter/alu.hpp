// ALU translator predicates the emission context shares: whether an ARM32 word
// names its registers in an UNPREDICTABLE way (the translators then leave it to
// the runtime, and the context treats its block like a call block).
#pragma once

#include <cstdint>

namespace arm32_to_a64::emitter::alu {

bool has_unpredictable_operands(std::uint32_t w);

}  // namespace arm32_to_a64::emitter::alu

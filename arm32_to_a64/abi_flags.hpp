// Whether the translated body of a guest instruction leaves the host NZCV
// flags alone, so a condition test around it may keep the guest flags in the
// host flags register.
#pragma once

#include <cstdint>

namespace arm32_to_a64::abi {

bool cond_body_preserves_nzcv(std::uint32_t w);

}  // namespace arm32_to_a64::abi

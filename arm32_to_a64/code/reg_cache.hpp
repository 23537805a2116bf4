// Register caches of the function emitter: which host register holds a copy of a
// guest core register (r0-r14) or S register (S0-S31). They are kept up to date by
// looking at every A64 word pushed through the emitter sink, so a translator never
// has to report what it overwrote; an unknown word only costs a reload later.
#pragma once

#include <array>
#include <cstdint>

namespace arm32_to_a64 {

// Host register per guest register; 255 = none; in the core cache 31 = the value is zero.
using GprCache = std::array<uint8_t, 15>;
using VfpCache = std::array<uint8_t, 32>;
constexpr uint8_t kNoHost = 255;

// Forget every copy held in host W register r (31 is the zero register: ignored).
void drop_gpr_cache_host_reg(GprCache& gpr_cache, uint32_t r);
// Forget every copy held in host V register v.
void drop_vfp_cache_host_reg(VfpCache& vfp_cache, uint32_t v);

// Cache upkeep for one emitted word.
void track_emitted_word(uint32_t word, GprCache& gpr_cache, VfpCache& vfp_cache);

}  // namespace arm32_to_a64

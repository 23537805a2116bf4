// The probe of the fast entry cache that compiled code runs before it leaves
// through the dispatch routine: W3 = the target, bucket
// ((a ^ a >> 11) >> 2) & 0x7FF of two 8-byte ways (address << 32 | offset of
// the fast code from the cache). The words are shared so that every emitter
// probes the cache exactly as the dispatch routine fills it; the ADRP of the
// cache into X10 goes between the bucket words and the way words.
#pragma once

#include <array>
#include <cstdint>

namespace arm32_to_a64::emitter::fast_entry_probe {

inline constexpr std::array<std::uint32_t, 2> kBucket = {
    0x4A432C69,  // EOR W9, W3, W3, LSR #11
    0x53023129,  // UBFX W9, W9, #2, #11
};
inline constexpr std::uint32_t kAddBucket = 0x8B09114D;   // ADD X13, X10, X9, LSL #4
inline constexpr std::uint32_t kLdpWays = 0xA94031AB;     // LDP X11, X12, [X13]
inline constexpr std::uint32_t kCmpWayAddr = 0xEB4B807F;  // CMP X3, X11, LSR #32
inline constexpr std::uint32_t kCselWay = 0x9A8C016B;     // CSEL X11, X11, X12, EQ
inline constexpr std::uint32_t kCcmpOffset = 0x7A400964;  // CCMP W11, #0, #4, EQ (Z: miss)

// The hit test of an exit that enters the target's fast code: the way holds
// the target with an even, non-zero offset (Z clear), else the routine's case.
inline constexpr std::array<std::uint32_t, 7> kExitHit = {
    kAddBucket, kLdpWays, kCmpWayAddr, kCselWay,
    0xCA4B8069,  // EOR X9, X3, X11, LSR #32
    0xAB0BFD29,  // ADDS X9, X9, X11, LSL #63 (Z: the address, even)
    kCcmpOffset,
};
inline constexpr std::uint32_t kAddTarget = 0x8B2BC150;  // ADD X16, X10, W11, SXTW

}  // namespace arm32_to_a64::emitter::fast_entry_probe

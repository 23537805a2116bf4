// The process-wide cycle flag record that tunes the generators. Only its
// effective flags matter: (flags AND NOT clear mask) XOR toggle. Nothing in
// this tool writes it, so they are 0 here; tests set it to reach the other
// modes.
#pragma once

#include <cstdint>

namespace Fast::PicaAbCycle {

struct State {
  std::uint32_t flags = 0;
  std::uint32_t toggle = 0;
  std::uint32_t clear_mask = 0;

  std::uint32_t EffectiveFlags() const { return (flags & ~clear_mask) ^ toggle; }
};

// Gives the fragment-lighting decode memo 32 slots instead of 4.
inline constexpr std::uint32_t kLightingDecode32Slots = 0x80000;

inline State gState;

}  // namespace Fast::PicaAbCycle

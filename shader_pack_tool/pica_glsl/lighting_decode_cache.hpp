// The per-thread memo behind DecodePicaFragmentLighting. A slot is found by
// its content through a hashed key in a 128-entry open-addressed table, and
// every hit is confirmed by comparing the stored words, so a collision costs
// a probe, never a wrong state. A paged view whose pooled block carries an
// identity token is looked up before that by its five page keys alone:
// pooled pages are written append-only, so the keys name the content without
// reading it. Four slots replaced least recently used, or 32 replaced
// round-robin when the cycle flags ask for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/result.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"
#include "shader_pack_tool/pica_glsl/lighting_registers.hpp"

namespace Fast::Ko2vr::lighting_cache {

// Registers 0x140-0x1D9 in five groups, the pages 10 to 14 of the paged
// file: lights 0-1, 2-3, 4-5, 6-7 and the global registers 0x1C0-0x1D9.
inline constexpr std::uint32_t kFirst = 0x140, kWords = 154;
inline constexpr unsigned kGroups = 5;
inline constexpr std::uint8_t kAllGroups = 0x1F;
using Words = std::array<std::uint32_t, kWords>;

// Decodes w into s in place; the lights of the groups in `skip` decode as
// zero. `present` has bit n set while light n's record holds values, so a
// reused slot clears only what it filled. Returns whether the decode is
// canonical. Enabled and light count are left to the caller (they depend on
// register 0x08F, which the memo does not store).
bool DecodeLightingWords(const Words& w, std::uint8_t skip, PicaFragmentLightingState& s, std::uint8_t& present);

// Slot numbers plus one (0 = empty), each homed at its key & 127.
class ContentTable {
 public:
  static constexpr unsigned kSize = 128;

  // The first slot from the key's home that `match` accepts, or -1.
  template <class Match>
  int Find(std::uint64_t key, Match match) const {
    for (unsigned i = key % kSize, n = 0; n < kSize && entries_[i] != 0; i = (i + 1) % kSize, ++n)
      if (match(std::uint8_t(entries_[i] - 1))) return entries_[i] - 1;
    return -1;
  }

  void Insert(std::uint64_t key, std::uint8_t slot) {
    for (unsigned i = key % kSize, n = 0; n < kSize; i = (i + 1) % kSize, ++n)
      if (entries_[i] == 0) {
        entries_[i] = std::uint8_t(slot + 1);
        return;
      }
    platform::die("lighting content table is full");
  }

  // Backward shift: each following entry moves into the hole when the hole
  // lies cyclically between its home and its position. key_of(slot) is the
  // key the slot was inserted with.
  template <class KeyOf>
  void Erase(std::uint64_t key, std::uint8_t slot, KeyOf key_of) {
    unsigned hole = key % kSize, n = 0;
    while (n < kSize && entries_[hole] != 0 && entries_[hole] != slot + 1) hole = (hole + 1) % kSize, ++n;
    if (n == kSize || entries_[hole] == 0) return;
    for (unsigned i = (hole + 1) % kSize, m = 0; m < kSize && entries_[i] != 0; i = (i + 1) % kSize, ++m) {
      const unsigned home = key_of(std::uint8_t(entries_[i] - 1)) % kSize;
      if ((i + kSize - home) % kSize >= (i + kSize - hole) % kSize) {
        entries_[hole] = entries_[i];
        hole = i;
      }
    }
    entries_[hole] = 0;
  }

  const std::array<std::uint8_t, kSize>& entries() const { return entries_; }

 private:
  std::array<std::uint8_t, kSize> entries_{};
};

struct Slot {
  std::uint8_t valid = 0;
  std::uint8_t zero_groups = kAllGroups;  // bit b: group b is all zero
  std::uint8_t present_lights = 0;
  std::uint8_t canonical = 1;
  std::uint64_t revision = 0;
  std::uint64_t content_key = 0;
  Words words{};
  PicaFragmentLightingState state;
};

struct PageKeyRecord {
  std::array<std::uint64_t, kGroups> keys{};
  std::uint64_t revision = 0;
  std::uint8_t slot = 0;
  std::uint8_t valid = 0;
};

class DecodeCache {
 public:
  // Every content key is ANDed with key_mask; tests narrow it to force
  // collisions.
  explicit DecodeCache(std::uint64_t key_mask = ~std::uint64_t{0}) : key_mask_(key_mask) {}

  // A span of at least 768 registers; a valid view. The slot holds the state
  // with enabled and light count from this call's register 0x08F.
  const Slot& Decode(std::span<const std::uint32_t> registers);
  const Slot& Decode(const Renderer3ds::PicaPagedRegisterView& view);

  std::uint64_t last_revision = 0;

 private:
  struct Input;
  std::uint8_t by_content(const Input& in, unsigned count, bool try_last);
  std::uint8_t fill(const Input& in, std::uint64_t key, unsigned count);
  std::uint8_t evict(unsigned count);
  void touch(std::uint8_t slot);
  const Slot& finish(std::uint8_t slot, unsigned count, std::uint32_t enable_register);

  PageKeyRecord last_page_keys_;
  std::array<std::uint8_t, 4> recency_{0, 1, 2, 3};  // most recently used first
  std::uint8_t last_slot_ = 255;
  std::array<PageKeyRecord, 64> buckets_{};
  ContentTable table_;
  std::uint8_t round_robin_ = 0;
  std::array<Slot, 32> slots_{};
  std::uint64_t key_mask_;
};

}  // namespace Fast::Ko2vr::lighting_cache

// Block scans for memory-cache seeds: a block's instructions become a list of
// cache events (accesses through a base register, base adjustments, seed points,
// clobbers, barriers); a planner walks the list and keeps a translated page where
// later accesses pay for it. On top: read-cache and write-cache seed sets and the
// address aliases that let an access through r1 = r0 + 8 count as one through r0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

constexpr std::int32_t kRegisterOffset = static_cast<std::int32_t>(0x80000000u);

enum class CacheEventKind : std::uint8_t { Access = 0, Adjust = 1, SeedPoint = 2, Clobber = 3, Barrier = 4 };

// One event; the fields a kind does not use stay zero.
struct CacheEvent {
  CacheEventKind kind = CacheEventKind::Barrier;
  std::uint8_t base = 0;
  bool seedable = false;
  bool wide = false;
  std::uint16_t written = 0;  // Access: core registers the instruction writes
  std::uint16_t mask = 0;     // Clobber
  std::uint32_t pc = 0;
  std::int32_t offset = 0;      // Access; kRegisterOffset for a register offset
  std::uint32_t size = 0;       // Access
  std::int32_t writeback = 0;   // Access
  std::int32_t delta = 0;       // Adjust, SeedPoint
  std::int32_t seed_offset = 0;  // SeedPoint
  bool operator==(const CacheEvent&) const = default;
};

struct CacheCursor {
  std::int32_t offset = 0;
  std::uint8_t base = 0;
  std::optional<std::vector<std::uint32_t>> seeds;  // empty cursor when absent
};

struct AddressAlias {
  std::uint8_t root = 0;
  std::int32_t offset = 0;
  bool operator==(const AddressAlias&) const = default;
};

using AddressSet32 = std::unordered_set<std::uint32_t>;

std::unordered_map<std::uint32_t, AddressAlias> scan_block_address_aliases(std::span<const ir::IrInsn> insns);
std::vector<CacheEvent> collect_cache_events(std::span<const ir::IrInsn> insns, bool store_mode,
                                             const AddressSet32* exclusion);
// Whether one access of `size` bytes at distance d from a cached address can use
// it: the unscaled form reaches -256..255, the scaled form multiples of the size.
bool single_access_window(std::int64_t d, std::uint32_t size);
// Whether a cache anchored at `anchor` on the access's base serves the access.
bool cache_window_hit(const CacheEvent& e, std::int32_t anchor);
// Hits of the candidate over `events`; false when it did not survive to the end.
bool count_cache_hits(std::uint8_t base, std::int32_t offset, std::uint32_t& counter,
                      std::span<const CacheEvent> events);
void plan_block_cache(std::span<const CacheEvent> events, std::span<const CacheEvent> successor_events,
                      bool always_seed, bool no_new_seeds, CacheCursor& cursor, AddressSet32& seeds_used,
                      AddressSet32* hit_pcs);
AddressSet32 scan_block_rcache_seeds_with_excl(std::span<const ir::IrInsn> insns, const AddressSet32* exclusion);
std::pair<AddressSet32, AddressSet32> scan_block_wcache_seeds_and_claimed(std::span<const ir::IrInsn> insns);
AddressSet32 scan_block_wcache_seeds(std::span<const ir::IrInsn> insns);

}  // namespace arm32_to_a64::emitter

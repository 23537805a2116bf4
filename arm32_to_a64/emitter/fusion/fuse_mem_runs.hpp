// Coalesced memory runs: 2 to 16 consecutive loads or stores of one kind
// through one base register (LDR/STR word immediate, VLDR/VSTR S and D,
// LDR/STR post-increment by 4) emitted as one translation of the whole
// window, paired LDP/STP accesses, one write-generation stamp for a store run
// and one cold slow path that replays every member in program order, each
// word trying its own page directly before the runtime. A run crossing a
// page or on a page without direct access takes the slow path whole; a fault
// at member k leaves through the fault exit with members 0..k-1 done.
//
// A run whose base a cache holds, with the window in the cached page's
// reach, translates through it: a load run through x15/w16 (a miss block
// probes the page table), a store run through the write cache's page record
// and w17 (one stamp of the page for the cache). A run with a planned seed
// among its members translates its window into the cache's registers and
// seeds it. Otherwise, where a cache holds the base or a member is a planned
// seed, the words go through the cached forms one by one. A word run at
// immediate offsets whose base the block copied from another register looks
// the caches up and seeds them under that register, as single accesses do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

enum class MemRunKind : std::uint8_t {
  vldr_s = 0,
  vstr_s = 1,
  vldr_d = 2,
  vstr_d = 3,
  ldr = 4,
  str = 5,
  str_post = 6,  // STR Rt, [Rn], #4
  ldr_post = 7,  // LDR Rt, [Rn], #4
};

struct MemRunAccess {
  std::uint32_t pc = 0;
  std::int32_t offset = 0;  // from the base register's value before the run
  std::uint8_t reg = 0;     // core, S or D register by kind
  bool operator==(const MemRunAccess&) const = default;
};

struct MemRun {
  MemRunKind kind = MemRunKind::ldr;
  std::uint8_t rn = 0;
  // The register the caches are looked up and seeded under: rn, or the
  // register rn was copied from when the block says so (same value).
  std::uint8_t cache_base = 0;
  std::vector<MemRunAccess> members;  // program order
  std::int32_t min = 0, max = 0;
  std::uint32_t bytes = 4;  // per access
  bool load() const { return (0x95 >> static_cast<unsigned>(kind)) & 1; }
  bool post() const { return kind == MemRunKind::str_post || kind == MemRunKind::ldr_post; }
  bool sregs() const { return kind == MemRunKind::vldr_s || kind == MemRunKind::vstr_s; }
  bool dregs() const { return kind == MemRunKind::vldr_d || kind == MemRunKind::vstr_d; }
  std::uint32_t span() const { return static_cast<std::uint32_t>(max - min) + bytes; }
};

// The run starting at insns[i], members below index `end`; none for fewer than two.
std::optional<MemRun> recognise_mem_run(std::span<const ir::IrInsn> insns, std::size_t i, std::size_t end);

// Members consumed (2-16), or 0 with nothing emitted.
std::size_t try_emit_coalesced_mem_run(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                       std::size_t i, std::size_t end);

}  // namespace arm32_to_a64::emitter

// Targets of computed jumps in reached code: constants moved into PC, ADD PC
// tables of branches, and tables of offsets relative to the table itself. Every
// search reads backwards over a fixed number of instructions, so each scan is one
// linear pass over the text; results are ordered by site address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ctr_discover/code_image.hpp"

namespace ctr_discover::flow {

// Register mask, bit r for core register r (bit 15 = PC); bits above 15 carry
// no meaning.
using RegMask = std::uint32_t;

// The core registers an instruction writes, when its decoding tells.
std::optional<RegMask> written_registers(const DecodedArm& d);
// As written_registers, also knowing the destinations of multiplies.
std::optional<RegMask> written_registers_with_multiplies(const DecodedArm& d);

// The constant that reg holds just before the instruction at site, read back
// over at most 16 instructions that are set in allowed and clear in blocked.
std::optional<std::uint32_t> resolve_register_value(const CodeImage& image, const Bitmap& allowed,
                                                    const Bitmap* blocked, std::uint32_t site,
                                                    unsigned reg, bool allow_literal);

// Sites at the text indices [first, last) of these two scans, by default all.
inline constexpr std::size_t kAllSites = ~std::size_t{0};

// MOV PC, Rm / BX Rm site -> target. Reads reached at the site and the 16
// words before it.
std::map<std::uint32_t, std::uint32_t> constant_pc_targets(const CodeImage& image,
                                                           const Bitmap& reached,
                                                           const Bitmap& accept, std::size_t first = 0,
                                                           std::size_t last = kAllSites);

// ADD PC, PC, Rm, LSL #2 site -> addresses of its table entries: branches, or
// the starts of unrolled three-word steps when the index was scaled by 3.
// Reads reached at the site only.
std::map<std::uint32_t, std::vector<std::uint32_t>> add_pc_branch_tables(const CodeImage& image,
                                                                         const Bitmap& reached,
                                                                         std::size_t first = 0,
                                                                         std::size_t last = kAllSites);

struct BaseRelativeTable {
  std::uint32_t table_base = 0;
  std::vector<std::uint32_t> entries;  // addresses of the table words, at most 255
  bool operator==(const BaseRelativeTable&) const = default;
};

// ADD PC, Rb, Rt site (after LDR Rt, [Rb, Ri, LSL #s]) -> its table.
std::map<std::uint32_t, BaseRelativeTable> base_relative_switch_tables(const CodeImage& image,
                                                                       const Bitmap& reached,
                                                                       const Bitmap& accept);

// The bound of a table jump at site indexed by rm: the immediate k of the
// CMP rm, #k that guards it, searched back over at most 64 instructions.
// stop_on_index_write ends the search at an instruction writing rm.
std::optional<std::uint32_t> table_bound(const CodeImage& image, std::uint32_t site, unsigned rm,
                                         bool stop_on_index_write);

// Which scans may start at a word, one flag each; the code image notes them
// once per text word, so the scans pass over every other word without
// reading its record.
enum ScanStart : std::uint8_t {
  kStartPcBase = 1,        // base register PC (the data-word scan's first step)
  kStartPcJump = 2,        // MOV PC, Rm or BX Rm
  kStartAddPcTable = 4,    // ADD PC, PC, Rm, LSL #2
  kStartBaseRelative = 8,  // ADD PC, Rn, Rm
};
std::uint8_t scan_starts_of(const DecodedArm& d);

// Condition 14 or 15.
inline bool unconditional(const DecodedArm& d) { return d.cond >= 14; }
// Neither Svc nor Unknown: a word a table may plausibly point at.
inline bool plausible_target(const DecodedArm& d) {
  return d.kind != ArmClass::Svc && d.kind != ArmClass::Unknown;
}

}  // namespace ctr_discover::flow

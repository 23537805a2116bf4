// ET_DYN linker: joins compiled units into one AArch64 ELF64 shared object
// for a loader that reads only what it needs (no hash table, no DT_NEEDED,
// no DT_PLTGOT). Load base 0 and file offset == virtual address for every
// loaded byte, so one number names a byte in both views. The output depends
// only on the units and their order: exports are sorted, imports come from
// ordered sets, and no hash-map order reaches the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "a64_elf/builder.hpp"
#include "platform/result.hpp"

namespace a64_elf::et_dyn {

struct EtDynOutput {
  Bytes bytes;
  std::uint64_t file_size = 0;
  std::uint64_t rx_size = 0;       // read-execute segment, from offset 0
  std::uint64_t rw_file_size = 0;  // read-write segment in the file
  std::uint64_t rw_mem_size = 0;   // ... and in memory (with bss)
  std::uint64_t export_count = 0;
  std::uint64_t import_count = 0;
  std::uint64_t dyn_reloc_count = 0;  // .rela.dyn entries
  std::uint64_t plt_count = 0;
  std::uint64_t eh_frame_size = 0;  // with its terminator
};

// Links the units in the given order (a unit is named by its position in
// messages). Every failure is one message; nothing is written:
//   "link_aarch64_et_dyn: no input units"
//   "unit {} symbol '{}' references invalid section {}"
//   "duplicate global symbol definition '{}' in unit {}"
//   "SHT_NOBITS section '{}' (unit {}) has relocations"
//   "R_AARCH64_RELATIVE in non-writable section '{}' (unit {}, sec {})"
//   "R_AARCH64_ABS64 in non-writable section '{}' referencing '{}' (use R_AARCH64_ABS32 for RO offsets)"
//   "non-zero addend {} on PLT branch to external '{}'"
//   "R_AARCH64_ABS64 to external '{}' in non-writable section '{}'"
//   "unsupported relocation type {} referencing external symbol '{}' in section '{}' (unit {})"
//   "link_aarch64_et_dyn: no executable sections"
//   "eh_frame target overflow", "eh_frame PREL32 out of range ({})"
//   "relocation target overflow"
//   "branch island entry 0x{} does not reach 0x{} (text over 256 MiB?)"
//   "branch26 to PLT stub out of range ({}) for '{}'"
//   "unexpected external relocation {} for '{}'"
//   the per-type relocation checks ("branch26 out of range ({}) to '{}'",
//   "condbr19 out of range ({})", "ADRP out of range ({}) to '{}'", ...)
//   "PLT ADRP out of range for '{}' ({})"
// The relocations are classified and applied on up to `threads` threads; the
// bytes and the failure are the same for every count.
platform::Result<EtDynOutput> link_aarch64_et_dyn(std::span<const CompiledObjectUnit> units, std::size_t threads = 1);

// One branch island: entry i at island_start + 4 * i is a B to
// island_targets[i] (ascending, distinct).
struct IslandPlan {
  std::uint64_t island_start = 0;
  std::vector<std::uint64_t> island_targets;
  std::uint64_t reserved = 0;  // bytes
};

// The island entry a branch at p may take to reach t, if any.
std::optional<std::uint64_t> island_reaches(const IslandPlan& plan, std::uint64_t p, std::uint64_t t);

// Position of the start address nearest to midpoint (the first on a tie).
std::size_t nearest_text_section(std::span<const std::uint64_t> starts, std::uint64_t midpoint);

}  // namespace a64_elf::et_dyn

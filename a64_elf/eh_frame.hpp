// .eh_frame writer: one fixed CIE shared by every function and one FDE per
// unwind record. The pc_begin fields are left zero and returned as fix-ups,
// because section addresses exist only after the linker's layout.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "a64_elf/builder.hpp"

namespace a64_elf::eh_frame {

// Fix-up of one FDE's pc_begin (PC-relative, signed 32 bits).
struct EhFrameReloc {
  std::uint64_t offset = 0;   // of the pc_begin field inside .eh_frame
  std::size_t section = 0;    // flat section index over all units
  std::int64_t addend = 0;    // the record's start inside that section
};

struct EhFrame {
  Bytes bytes;  // without the terminator
  std::vector<EhFrameReloc> relocs;
};

// Records carry flat section indices. No records: no bytes, not even a CIE.
// A register-save offset that is not a multiple of 8 aborts (an emitter bug);
// offsets above the CFA use the signed form DW_CFA_offset_extended_sf.
EhFrame build_eh_frame(std::span<const FdeRecord> records);

}  // namespace a64_elf::eh_frame

// The DKSH image this compiler layer writes. Every header field describes
// the image's own layout, so the tool's DKSH check holds by construction;
// the code section holds SPIR-V, marked by the tag of the program entry.
//
//   offset  field
//   0       "DKSH"
//   4       header size            24
//   8       control section size   48
//   12      code section size      SPIR-V bytes
//   16      program table offset   24
//   20      program count          1
//   24      program entry (24 bytes):
//             +0 pipeline stage, +4 tag "SPV1", +8 code offset 48,
//             +12 code size, +16 0, +20 per-warp scratch 0
//   48      SPIR-V words
#pragma once

#include <cstdint>
#include <vector>

namespace gpu_compiler {

inline constexpr std::uint32_t kDkshHeaderSize = 24;
inline constexpr std::uint32_t kDkshControlSize = 48;
inline constexpr std::uint32_t kDkshProgramEntrySize = 24;

std::vector<std::uint8_t> build_dksh_image(unsigned pipeline_stage, const std::vector<std::uint32_t>& spirv);

}  // namespace gpu_compiler

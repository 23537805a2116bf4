// Little-endian fields in the order of the table in the header.
#include "shader_pack_tool/gpu_compiler/dksh_layout.hpp"

namespace gpu_compiler {
namespace {

// Shifts out the low byte first whatever the host's byte order: 48 becomes 30 00 00 00 in hex.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::uint32_t kMagicDksh = 0x48534B44;  // "DKSH"
constexpr std::uint32_t kTagSpirv = 0x31565053;   // "SPV1"

}  // namespace

std::vector<std::uint8_t> build_dksh_image(unsigned pipeline_stage, const std::vector<std::uint32_t>& spirv) {
  const auto code_size = static_cast<std::uint32_t>(spirv.size() * 4);
  std::vector<std::uint8_t> out;
  out.reserve(kDkshControlSize + code_size);
  // Six words make the 24-byte header. The header size appears twice because the program table
  // starts right behind the header.
  for (std::uint32_t v : {kMagicDksh, kDkshHeaderSize, kDkshControlSize, code_size, kDkshHeaderSize, 1u})
    put_u32(out, v);
  // Six more words bring the total to 48, where the code begins.
  for (std::uint32_t v : {static_cast<std::uint32_t>(pipeline_stage), kTagSpirv, kDkshControlSize, code_size, 0u, 0u})
    put_u32(out, v);
  for (std::uint32_t w : spirv) put_u32(out, w);
  return out;
}

}  // namespace gpu_compiler

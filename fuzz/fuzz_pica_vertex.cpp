// A PICA vertex program of title data: program words, operand descriptors
// and the entry point, through the vertex shader generator (decompiler,
// non-finite analysis, program analyses) in both multiplication modes.
// Input: u16 entry, u16 word count, then words, then descriptors.
#include <algorithm>
#include <cstring>

#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"
#include "shader_pack_tool/pica_glsl/vertex_shader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Ko2vrNativeGame;
  if (size < 4) return 0;
  const std::uint16_t entry = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const std::size_t count = std::min<std::size_t>(data[2] | data[3] << 8, 4096);
  const std::size_t words = (size - 4) / 4;
  const std::size_t program = std::min(count, words), descriptors = std::min<std::size_t>(words - program, 4096);
  Ko2vrPicaDrawPacket packet;
  std::memcpy(packet.vertex_shader.program.MutableData(), data + 4, program * 4);
  std::memcpy(packet.vertex_shader.operand_descriptors.MutableData(), data + 4 + program * 4, descriptors * 4);
  packet.vertex_shader.program_size = count;
  packet.vertex_shader.operand_descriptor_count = descriptors;
  for (std::uint32_t r = 0; r < 7; ++r) packet.SetReg(0x050 + r, 0x03020100 + 0x04040404 * r);
  Ko2vrPicaDecodedDrawState decoded;
  decoded.shader_entry_point = entry;
  decoded.shader_output_mask = 0x7F;
  Ko2vrPicaGeneratedVertexShader out;
  (void)GenerateKo2vrPicaVertexShader(packet, decoded, out, nullptr, false);
  auto name = [](std::uint32_t n) { return "r" + std::to_string(n); };
  (void)Pica::Shader::Generator::GLSL::DecompileProgram(
      Pica::Shader::Generator::GLSL::ProgramCode(packet.vertex_shader.program.Data(), 4096),
      Pica::Shader::Generator::GLSL::SwizzleData(packet.vertex_shader.operand_descriptors.Data(), 4096), entry, name,
      name, false);
  return 0;
}

// A table of register configurations: every fragment shader it gives, and
// vertex shaders of several programs, converted to the OpenGL dialect and
// compiled by the GPU compiler layer and by Mesa's llvmpipe.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "shader_pack_tool/gpu_compiler/deko_compiler.hpp"
#include "shader_pack_tool/pica_glsl/fragment_shader.hpp"
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"
#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"
#include "shader_pack_tool/pica_glsl/vertex_shader.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace Ko2vrNativeGame;

// One test case: a label for failure messages plus the packet and decoded state handed to the
// generator. The constructor gives all six stages a neutral start, so a case sets just the
// registers it is about.
struct Draw {
  std::string what;
  Ko2vrPicaDrawPacket packet;
  Ko2vrPicaDecodedDrawState decoded;
  Ko2vrPicaShaderBuildPurpose purpose = Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly;
  explicit Draw(std::string name) : what(std::move(name)) {
    // Source 15, the previous stage's result, goes into the first colour and the first alpha
    // input. Stages that a case leaves alone therefore still have a defined source.
    for (std::uint32_t b : Fast::Renderer3ds::kPicaTevStageBase) packet.SetReg(b, 0x000F000F);
    for (auto& t : decoded.textures) t.enabled = true;
  }
  // Writes a stage's source, operand, combiner and scale words. Offset 3 is skipped because it
  // holds the constant colour. In each word the low half concerns colour and the high half alpha,
  // except the operand word, where alpha starts at bit 12.
  void stage(unsigned s, std::uint32_t source, std::uint32_t operand, std::uint32_t combiner, std::uint32_t scale = 0) {
    const std::uint32_t b = Fast::Renderer3ds::kPicaTevStageBase[s];
    packet.SetReg(b, source);
    packet.SetReg(b + 1, operand);
    packet.SetReg(b + 2, combiner);
    packet.SetReg(b + 4, scale);
  }
};

// Builds 30 cases: ten colour operations, four texture types, shadow rendering, raster depth, six
// procedural filters and eight lighting configurations. Values rotate through the fields instead
// of being combined exhaustively, which keeps the number of compiles small.
std::vector<Draw> configurations() {
  std::vector<Draw> draws;
  // Every source in every input slot, with the colour modifiers and operations rotating.
  const std::uint32_t sources[] = {0, 1, 2, 3, 4, 5, 13, 14, 15};
  const std::uint32_t color_mods[] = {0, 1, 2, 3, 4, 5, 8, 9, 12, 13};
  // Codes 6 and 7 are left out here, while the loop over op does use them for colour.
  const std::uint32_t alpha_ops[] = {0, 1, 2, 3, 4, 5, 8, 9};
  for (std::uint32_t op = 0; op <= 9; ++op) {
    Draw d(fmt::format("colour operation {}", op));
    for (unsigned s = 0; s < 6; ++s) {
      // The strides 1, 2 and 3 keep the three inputs of a stage different. With op 0, stage 0
      // reads sources 0, 1, 2 and stage 1 reads 1, 3, 5.
      const std::uint32_t a = sources[(op + s) % 9], b = sources[(op + 2 * s + 1) % 9], c = sources[(op + 3 * s + 2) % 9];
      const std::uint32_t cm = color_mods[(op + s) % 10], am = (op + s) % 8;
      d.stage(s, a | b << 4 | c << 8 | a << 16 | b << 20 | c << 24, cm | color_mods[(s + 3) % 10] << 4 | cm << 8 | am << 12 | am << 16 | am << 20,
              op | alpha_ops[(op + s) % 8] << 16, (s % 4) | ((s + 1) % 4) << 16);
    }
    // Odd operations take 0xFF00 and even ones 0x1200. Multiples of three also set the low bits to
    // 5, with bit 16 added for 3 and 6: op 3 gives 0x1FF05 and op 9 gives 0xFF05.
    d.packet.SetReg(0x0E0, (op & 1 ? 0xFF00 : 0x1200) | (op % 3 == 0 ? 5 | (op & 2) << 15 : 0));
    // The field at bit 4 takes all eight values; operations 8 and 9 repeat 0 and 1.
    d.packet.SetReg(0x104, 1 | (op % 8) << 4);
    draws.push_back(std::move(d));
  }
  // Texture unit 0 kinds, shadow rendering, raster depth.
  for (std::uint8_t type : {0, 2, 3, 5}) {
    Draw d(fmt::format("texture 0 type {}", type));
    d.decoded.textures[0].type = type;
    d.decoded.texture2_uses_coord1 = type == 3;
    // Stage 0 combines sources 3 and 4, textures 0 and 1, and stage 1 combines source 5, texture
    // 2, with the previous result. All three units thus contribute to the colour.
    d.stage(0, 0x00430043, 0, 0x00010001);
    d.stage(1, 0x00F500F5, 0, 0x00020002);
    draws.push_back(std::move(d));
  }
  {
    Draw d("shadow rendering");
    d.decoded.fragment_mode = 3;
    d.stage(0, 0x00000003, 0, 0);
    draws.push_back(std::move(d));
  }
  {
    Draw d("raster depth");
    d.decoded.depth_map_enabled = true;
    d.decoded.depth_scale = -1.0f;
    draws.push_back(std::move(d));
  }
  // Procedural textures with each filter: the runtime build bakes the tables in.
  for (std::uint32_t filter = 0; filter <= 5; ++filter) {
    Draw d(fmt::format("procedural texture filter {}", filter));
    d.purpose = Ko2vrPicaShaderBuildPurpose::Runtime;
    d.packet.SetReg(0x080, 1u << 10 | (filter % 3) << 8);
    // The first two fields run in opposite directions, 0 to 4 and 4 to 0, so they differ except at
    // filter 2. Filter 5 gives 0x2C220. The field at bit 6 reaches 8 at most and stays clear of
    // bit 14.
    d.packet.SetReg(0x0A8, filter % 5 | (4 - filter % 5) << 3 | (filter + 3) << 6 | (filter & 1) << 14 | 1u << 15 |
                               (filter % 3) << 16);
    d.packet.SetReg(0x0AB, 0x3C003800);
    d.packet.SetReg(0x0AC, filter | 1u << 3 | 5u << 7 | 64u << 11);
    // Source 6 is the procedural texture; reading it makes the sampling code part of the result.
    d.stage(0, 0x00060006, 0, 0);
    draws.push_back(std::move(d));
  }
  // Every lighting configuration with every table enabled, bump and shadow from textures.
  for (std::uint32_t config : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
    Draw d(fmt::format("lighting configuration {}", config));
    d.packet.SetReg(0x08F, 1);
    d.packet.SetReg(0x1C2, 2);
    d.packet.SetReg(0x1D9, 0x201);
    // The configuration number sits at bit 4, and the other fields vary with it: configuration 5
    // gives 0x224F005D. Bit 27 is set for 2, 3 and 6, bit 18 for the odd ones.
    d.packet.SetReg(0x1C3, config << 4 | 1 | 3u << 2 | (config % 3) << 28 | 1u << 22 | 2u << 24 | (config & 1) << 18 |
                               1u << 16 | 1u << 17 | 1u << 19 | (config & 2) << 26);
    d.packet.SetReg(0x1C4, 0);
    d.packet.SetReg(0x1D0, 0x2222222 * (config & 1));
    // Adding the configuration changes just the lowest hex digit, since 8 is the largest and does
    // not carry.
    d.packet.SetReg(0x1D1, 0x0543210 + config);
    d.packet.SetReg(0x1D2, 0x1234567);
    // The register is 0x149, 0x159 or 0x169, so one of three lights differs from the others, and
    // which one changes with the configuration.
    d.packet.SetReg(0x149 + 16 * (config % 3), 0xF);
    // Adds sources 2 and 1, the secondary and primary lighting colours, so both lighting results
    // reach the output.
    d.stage(0, 0x00120012, 0, 0x00020002);
    draws.push_back(std::move(d));
  }
  return draws;
}

// Takes label and text pairs. A failed conversion ends the run at once, as there is nothing to
// compile; compiler failures are only recorded, so one run reports every text that a compiler
// rejects.
void compile_all(const std::vector<std::pair<std::string, std::string>>& texts, unsigned stage) {
  // A function-local static runs the front-end setup once per process, though both tests call this
  // function.
  static const bool init = (gpu_compiler::glsl_frontend_init(), true);
  (void)init;
  const auto dir = test_support::scratch_dir("generated");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& [what, text] = texts[i];
    std::string converted, error;
    ASSERT_TRUE(Fast::Renderer3ds::TranslatePicaShaderToOpenGl43(text, converted, &error)) << what << ": " << error;
    gpu_compiler::DekoCompiler compiler(stage, 3);
    EXPECT_TRUE(compiler.CompileGlsl(converted.c_str())) << what;
    const auto file = dir / (std::to_string(i) + ".glsl");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command below reads it.
    std::ofstream(file) << converted;
    const auto r = test_support::run_command(std::string(KO2VR_MESA_GLSL_CHECK) +
                                             (stage == gpu_compiler::kStageVertex ? " vert '" : " frag '") +
                                             file.string() + "'");
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
  }
}

TEST(GeneratedShaders, FragmentConfigurationsCompile) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (Draw& d : configurations()) {
    Ko2vrPicaGeneratedFragmentShader out;
    std::string error;
    ASSERT_TRUE(GenerateKo2vrPicaFragmentShader(d.packet, d.decoded, out, &error, d.purpose,
                                                Ko2vrPicaTevMode::Specialised))
        << d.what << ": " << error;
    texts.emplace_back(d.what, out.glsl);
  }
  // The steps give 0, 5, 10 and 15, binary 0000, 0101, 1010 and 1111, so each of the four flags is
  // tried both off and on in four builds rather than sixteen.
  for (int bits = 0; bits < 16; bits += 5) {
    Ko2vrPicaGeneratedFragmentShader out;
    std::string error;
    ASSERT_TRUE(GenerateKo2vrPicaParametricBaseFragmentShader(bits & 1, bits & 2, out, &error, bits & 4, bits & 8));
    texts.emplace_back(fmt::format("parametric {}", bits), out.glsl);
  }
  compile_all(texts, gpu_compiler::kStageFragment);
}

TEST(GeneratedShaders, VertexProgramsCompile) {
  using namespace pica_words;
  using namespace pica_glsl;
  // The first program is plain moves, the second adds address loading, a loop and a three-operand
  // instruction, and the third has a call, a conditional block, a compare and a conditional jump.
  const std::vector<std::vector<std::uint32_t>> programs = {
      {arith(op::kMov, o(0), v(0)), arith(op::kMov, o(1), v(1)), end()},
      {arith(op::kMova, 0, v(3)), arith(op::kDp4, o(0), c(4), v(0), 0, 1), flow(op::kLoop, 4, 0, 1u << 22),
       arith(op::kRcp, r(0), v(1)), arith(op::kMul, r(1), r(0), v(2)), mad(o(1), v(1), c(2), r(1)), end()},
      {flow(op::kCall, 4, 2), flow(op::kIfu, 3, 0, bool_uniform(1)), arith(op::kMax, o(2), v(0), r(0)), end(),
       arith(op::kCmp, 2 << 3 | 4, v(0), r(1)), flow(op::kJmpc, 2, 0, cond(0, true, false))},
  };
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    Ko2vrPicaDrawPacket packet;
    std::copy(programs[i].begin(), programs[i].end(), packet.vertex_shader.program.MutableData());
    packet.vertex_shader.operand_descriptors.MutableData()[0] = identity();
    packet.vertex_shader.operand_descriptors.MutableData()[1] = identity("xy");
    // The size must match the words copied above, and the descriptor count the two entries just
    // written.
    packet.vertex_shader.program_size = programs[i].size();
    packet.vertex_shader.operand_descriptor_count = 2;
    packet.SetReg(0x050, 0x03020100);
    packet.SetReg(0x051, 0x0D0C0908);
    packet.SetReg(0x052, 0x1F141312);
    Ko2vrPicaDecodedDrawState decoded;
    // Mask 7 enables outputs 0 to 2, matching the three map registers. No program here writes all
    // three, so enabled but unwritten outputs are covered as well.
    decoded.shader_output_mask = 7;
    Ko2vrPicaGeneratedVertexShader out;
    std::string error;
    ASSERT_TRUE(GenerateKo2vrPicaVertexShader(packet, decoded, out, &error, false)) << i << ": " << error;
    texts.emplace_back(fmt::format("vertex program {}", i), out.glsl);
  }
  compile_all(texts, gpu_compiler::kStageVertex);
}

}  // namespace

// TEV programs: decode statuses and masks, CPU evaluation against values
// worked out by hand, the material mask, and both GLSL evaluators compiled.
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.hpp"

namespace {

using namespace Fast::Renderer3ds;

struct Stage {
  std::uint32_t source, operand, combiner, scale;
};

// Registers with the given stages; the rest pass through (sources A = 15).
std::array<unsigned, 768> registers(std::initializer_list<Stage> stages, std::uint32_t buffer_bits = 0) {
  std::array<unsigned, 768> r{};
  unsigned s = 0;
  for (const Stage& st : stages) {
    const std::uint32_t b = kPicaTevStageBase[s++];
    r[b] = st.source;
    r[b + 1] = st.operand;
    r[b + 2] = st.combiner;
    r[b + 4] = st.scale;
  }
  for (; s < 6; ++s) r[kPicaTevStageBase[s]] = 0x000F000F;
  r[0x0E0] = buffer_bits;
  return r;
}

std::uint8_t decode(const std::array<unsigned, 768>& r, PicaTevProgram& p) { return DecodePicaTevProgram(r, p); }

TEST(TevProgram, DecodeStatusesAndMasks) {
  PicaTevProgram p;
  std::array<unsigned, 768> zero{};
  EXPECT_EQ(decode(zero, p), 0);
  EXPECT_EQ(p.control[2], 6u);  // a zero source word reads primary colour: no pass-through
  EXPECT_EQ(p.control[1], 0u);

  // Stage 0 replacing with "previous" reads source C (texture unit 2).
  EXPECT_EQ(decode(registers({{0x0500050F, 0, 0, 0}}), p), 0);
  EXPECT_EQ(p.control[1], 0b100u);
  EXPECT_EQ(p.control[2], 1u);

  struct Case {
    Stage stage;
    std::uint8_t status;
  };
  const Case cases[] = {
      {{0x00000007, 0, 0, 0}, 2},      // colour source 7
      {{0x000C0000, 0, 0, 0}, 2},      // alpha source 12
      {{0, 0x700, 0, 0}, 3},           // colour modifier 7 in C, which replace does not read
      {{0, 0, 10, 0}, 4},              // colour operation 10
      {{0, 0, 0x00060000, 0}, 5},      // alpha operation 6
      {{0, 0, 0x00060007, 0}, 0},      // alpha operation ignored under colour operation 7
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(registers({c.stage}), p), c.status) << std::hex << c.stage.source << " " << c.stage.combiner;
    if (c.status) {
      EXPECT_EQ(p.control[2], 0u);
    }
  }
  std::vector<unsigned> short_span(252);
  EXPECT_EQ(DecodePicaTevProgram(short_span, p), 1);
  EXPECT_EQ(DecodePicaTevProgram(PicaPagedRegisterView{}, p), 1);
}

TEST(TevProgram, EvaluatesLikeTheHardware) {
  PicaTevInputs in;
  in.primary = {0.5f, 0.25f, 1.0f, 0.5f};
  in.textures[0] = {0.5f, 0.5f, 0.5f, 1.0f};
  in.constants[1] = {0.2f, 0.4f, 0.6f, 0.8f};
  auto eval = [&](std::initializer_list<Stage> stages, std::uint32_t buffer_bits = 0) {
    PicaTevProgram p;
    EXPECT_EQ(decode(registers(stages, buffer_bits), p), 0);
    return EvaluatePicaTevProgram(p, in);
  };
  auto q = [](int byte) { return byte / 255.0f; };
  // primary * texture0, alpha primary * texture0: (0.25, 0.125, 0.5, 0.5) in bytes.
  EXPECT_EQ(eval({{0x00300030, 0, 0x00010001, 0}}), (PicaRgba{q(64), q(32), q(128), q(128)}));
  // The same doubled by the colour scale, alpha from the inverted red of the constant in stage 1.
  EXPECT_EQ(eval({{0x00300030, 0, 0x00010001, 1}, {0x000E000F, 0x3000, 0, 0}}),
            (PicaRgba{q(128), q(64), q(255), 1.0f - 0.2f}));
  // Dot product into alpha (operation 7): 4 * sum((p - .5)(t - .5)) = 0, alpha = its red.
  EXPECT_EQ(eval({{0x00300030, 0, 0x00000007, 0}}), (PicaRgba{0, 0, 0, 0}));
  // A buffer write in stage 0 reaches stage 2, not stage 1: stage 1 reads the
  // initial buffer (zero), stage 2 adds the written value.
  in.buffer_color = {0, 0, 0, 0};
  EXPECT_EQ(eval({{0x00000000, 0, 0, 0}, {0x000D000D, 0, 0, 0}, {0x00DF00DF, 0, 0x00020002, 0}}, 0x1100),
            (PicaRgba{q(128), q(64), 1.0f, q(128)}));
  EXPECT_EQ(eval({{0x00000000, 0, 0, 0}, {0x000D000D, 0, 0, 0}}, 0x1100), (PicaRgba{0, 0, 0, 0}));
}

TEST(TevProgram, MaterialTextureMask) {
  PicaTevProgram p;
  // texture0 * texture1 in stage 0; stage 1 adds texture2 through an alpha-replicating modifier.
  decode(registers({{0x00000043, 0, 1, 0}, {0x0000005F, 0x20, 2, 0}}), p);
  EXPECT_EQ(PicaTevMaterialTextureMask(p), 0b011);
  // Stage 0 writes the buffer; stage 2 replaces with the buffer; the proctex of stage 1 is lost.
  decode(registers({{0x00000003, 0, 0, 0}, {0x00000006, 0, 0, 0}, {0x0000000D, 0, 0, 0}}, 0x100), p);
  EXPECT_EQ(PicaTevMaterialTextureMask(p), 0b001);
}

TEST(TevProgram, GlslEvaluatorsCompile) {
  const auto dir = test_support::scratch_dir("tev-glsl");
  std::ofstream(dir / "program.frag") << "#version 450\n" << PicaTevProgramGlsl()
                                     << "layout(std140, binding=0) uniform U { PicaTevProgram program; PicaTevInputs inputs; } u;\n"
                                        "layout(location=0) out vec4 color;\n"
                                        "void main() { color = pica_evaluate_tev(u.program, u.inputs); }\n";
  std::ofstream(dir / "uniform.frag")
      << "#version 450\nstruct PicaTevProgram {\n    uvec4 stages[6];\n    uvec4 control;\n};\n"
         "layout(std140, binding=4) uniform PicaFragmentUniforms { vec4 tev_constants[6]; vec4 combiner_buffer_color;"
         " PicaTevProgram tev_program; } fragment_uniforms;\n"
      << PicaTevFragmentUniformGlsl()
      << "layout(location=0) out vec4 color;\n"
         "void main() { PicaTevUniformInputs i; i.primary = vec4(1.0); i.primary_fragment = vec4(0.0);\n"
         " i.secondary_fragment = vec4(0.0); i.texture0 = vec4(0.5); i.texture1 = vec4(0.0); i.texture2 = vec4(0.0);\n"
         " i.texture3 = vec4(0.0); color = pica_evaluate_tev_resolved(i); }\n";
  test_support::oracle("glslangValidator '" + (dir / "program.frag").string() + "' '" + (dir / "uniform.frag").string() + "'");
  EXPECT_TRUE(PicaTevProgramGlsl().starts_with("\nstruct PicaTevProgram {\n"));
  EXPECT_TRUE(PicaTevFragmentUniformGlsl().starts_with("\nstruct PicaTevUniformInputs {\n"));
}

}  // namespace

// TEV stage translation: liveness over the six stages, the sample
// declarations, the diagnostic, and combiner sections compiled by glslang.
#include "shader_pack_tool/pica_glsl/tev_stages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shader_pack_tool/pica_glsl/tev_program.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace Ko2vrNativeGame;

// Builds TEV register words by hand and compares the translator's flags, messages and GLSL text
// with expected values. A Stage holds four raw words: in source and combiner the colour fields sit
// in the low half and the alpha fields from bit 16 up, with one nibble for each source input. Draw
// puts them into a packet, fills the remaining stages with pass-through and translates afresh on
// each query, so a test can still edit the decoded textures after construction. The last test
// wraps sections into whole shaders for glslangValidator.
struct Stage {
  std::uint32_t source, operand = 0, combiner = 0, scale = 0;
};
// Source 0xF is the previous stage's output, so with the default replace operation the stage hands
// its input on and adds no text of its own.
constexpr Stage kPassThrough{0x000F000F};
constexpr Stage kReplacePrimary{0};

struct Draw {
  Ko2vrPicaDrawPacket packet;
  Ko2vrPicaDecodedDrawState decoded;
  Draw(std::initializer_list<Stage> stages, std::uint32_t buffer_bits = 0) {
    unsigned s = 0;
    // The list may hold at most six stages, because s goes on to index the table of stage bases.
    for (const Stage& st : stages) set(s++, st);
    for (; s < 6; ++s) set(s, kPassThrough);
    packet.SetReg(0x0E0, buffer_bits);
  }
  void set(unsigned s, const Stage& st) {
    const std::uint32_t b = Fast::Renderer3ds::kPicaTevStageBase[s];
    packet.SetReg(b, st.source);
    packet.SetReg(b + 1, st.operand);
    packet.SetReg(b + 2, st.combiner);
    // The offsets skip b + 3, so no test here sets a stage constant.
    packet.SetReg(b + 4, st.scale);
  }
  // Asks for the specialised translation, since the liveness flags and the section text checked
  // below depend on that pass.
  TevTranslation translate() const { return TranslateTevStages(packet, decoded, true); }
  std::string section() const { return TevCombinerSection(translate(), decoded); }
};

TEST(TevStages, OnlyTheLastReplaceIsLive) {
  Draw d({kReplacePrimary, kReplacePrimary, kReplacePrimary, kReplacePrimary, kReplacePrimary, kReplacePrimary});
  // No stage reads source 0xF, so each one discards the output before it. Only stage 5 is left,
  // and the variables in the text keep its number.
  const TevTranslation t = d.translate();
  EXPECT_TRUE(t.supported);
  EXPECT_TRUE(t.primary_color_needed);
  EXPECT_TRUE(t.primary_alpha_rounding);
  EXPECT_FALSE(t.initial_buffer_needed);
  EXPECT_EQ(d.section(),
            "    precise vec3 color_output_5 = byteround3(clamp(rounded_primary_color.rgb, vec3(0.0), vec3(1.0)));\n"
            "    precise float alpha_output_5 = byteround1(clamp(rounded_primary_color.a, 0.0, 1.0));\n"
            "    combiner_output = vec4(color_output_5, alpha_output_5);\n");
}

TEST(TevStages, StageZeroPreviousReadsSourceCTexture) {
  // Stage 0 has no previous output, so source 0xF there stands for source C. In 0x030F030F input 0
  // is 0xF and input 2 is 3, hence texture 0 in both halves.
  Draw d({{0x030F030F}});
  d.decoded.textures[0].enabled = true;
  EXPECT_EQ(d.section(),
            "    vec4 pica_tex_sample0 = pica_sample_texture0(vec2(pica_texcoord0.x, 1.0 - pica_texcoord0.y));\n"
            "    precise vec3 color_output_0 = byteround3(clamp(pica_tex_sample0.rgb, vec3(0.0), vec3(1.0)));\n"
            "    precise float alpha_output_0 = byteround1(clamp(pica_tex_sample0.a, 0.0, 1.0));\n"
            "    combiner_output = vec4(color_output_0, alpha_output_0);\n");
}

TEST(TevStages, UnsupportedValuesAndTheDiagnostic) {
  // Texture 0 of type 1 named by input B, which replace does not read.
  Draw type1({{0x00000030}});
  type1.decoded.textures[0].enabled = true;
  type1.decoded.textures[0].type = 1;
  // Support is judged on the sources a stage names, not on those its operation reads, so an unread
  // input still fails the draw.
  EXPECT_FALSE(type1.translate().supported);
  EXPECT_EQ(DescribeUnsupportedTevStage(type1.packet, type1.decoded),
            "PICA TEV stage 0 color input 1 source 0x3 uses unsupported texture0 type 1");
  // The type stays 1, but a disabled unit is never sampled, so the type no longer matters.
  type1.decoded.textures[0].enabled = false;
  EXPECT_TRUE(type1.translate().supported);

  // 0x600 puts 6 into the third colour nibble, which is why the message names input 2. Replace
  // does not read that input either.
  Draw modifier({kReplacePrimary, {0x000F000F, 0x600}});
  EXPECT_FALSE(modifier.translate().supported);
  EXPECT_EQ(DescribeUnsupportedTevStage(modifier.packet, modifier.decoded), "PICA TEV stage 1 color input 2 modifier 0x6");
  Draw source({kReplacePrimary, kPassThrough, {0x0009000F}});
  EXPECT_EQ(DescribeUnsupportedTevStage(source.packet, source.decoded), "PICA TEV stage 2 alpha input 0 source 0x9");
  // 0x00070001 is alpha operation 7 with colour operation 1. The alpha half refuses 7, although
  // ScalesAndDotProductAlpha shows the colour half accepting it.
  Draw alpha_dot({{0, 0, 0x00070001}});
  EXPECT_FALSE(alpha_dot.translate().supported);
  EXPECT_EQ(DescribeUnsupportedTevStage(alpha_dot.packet, alpha_dot.decoded), "PICA TEV stage 0 alpha operation 0x7");
  // With no bad value to name, the function falls back to its general message.
  Draw fine({kReplacePrimary});
  EXPECT_EQ(DescribeUnsupportedTevStage(fine.packet, fine.decoded), "PICA TEV stage uses an unsupported source or operation");
}

TEST(TevStages, DisabledTextureReadsZeroAndIsNotDeclared) {
  Draw d({{0x00000040, 0, 1}});  // primary * texture1, unit 1 disabled
  const std::string s = d.section();
  EXPECT_NE(s.find("rounded_primary_color.rgb * vec4(0.0).rgb"), std::string::npos) << s;
  EXPECT_EQ(s.find("pica_tex_sample1"), std::string::npos);
}

TEST(TevStages, BufferCopiesOnlyWhereRead) {
  // Stage 0 writes the buffer, but nothing reads it.
  Draw unread({kReplacePrimary}, 0x1100);
  EXPECT_FALSE(unread.translate().initial_buffer_needed);
  EXPECT_EQ(unread.section().find("next_combiner_buffer"), std::string::npos);
  // Stage 0 writes it, stage 2 reads it: the write, and the copy before stage 2 (after stage 1).
  Draw read({kReplacePrimary, {0x000E000E}, {0x00D000D0 | 0x000F000F, 0, 0x00020002}}, 0x1100);
  const std::string s = read.section();
  EXPECT_NE(s.find("    next_combiner_buffer.rgb = combiner_output.rgb;\n    next_combiner_buffer.a = combiner_output.a;\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("combiner_output = vec4(color_output_1, alpha_output_1);\n    combiner_buffer = next_combiner_buffer;\n"),
            std::string::npos)
      << s;
  // Stage 1 reading the initial buffer value needs it.
  Draw initial({kReplacePrimary, {0x00D000D0 | 0x000F000F, 0, 0x00020002}});
  EXPECT_TRUE(initial.translate().initial_buffer_needed);
}

TEST(TevStages, ScalesAndDotProductAlpha) {
  // The scale word holds shift amounts: colour 2 gives 1 << 2 = 4 and alpha 1 gives 1 << 1 = 2.
  // The 4.0 inside the dot product belongs to the operation. Alpha takes the red of the colour
  // result, so alpha_output_0 is not declared.
  Draw d({{0x00000000, 0, 0x00000007, 0x00010002}});  // dot3 into rgba, colour x4, alpha x2
  EXPECT_EQ(d.section(),
            "    precise vec3 color_output_0 = byteround3(clamp(vec3(dot(rounded_primary_color.rgb - vec3(0.5), "
            "rounded_primary_color.rgb - vec3(0.5)) * 4.0), vec3(0.0), vec3(1.0)));\n"
            "    combiner_output = vec4(clamp(color_output_0 * 4.0, vec3(0.0), vec3(1.0)), "
            "clamp(color_output_0.r * 2.0, 0.0, 1.0));\n");
}

// A few sections in the surroundings main gives them.
TEST(TevStages, SectionsCompile) {
  std::vector<Draw> draws;
  // This draw covers operations 4, 8 and 9, which read three inputs, together with non-zero
  // modifiers and buffer writes from stages 0 and 1.
  draws.emplace_back(std::initializer_list<Stage>{{0x00300030, 0x00001010, 0x00040004}, {0x00E000E0 | 0x000F000F, 0x3003, 0x00080009}},
                     0x3300);
  draws.back().decoded.textures[0].enabled = true;
  draws.emplace_back(std::initializer_list<Stage>{{0x00000000, 0x00000021, 0x00030005, 0x00030001}, {0x00D000D0 | 0x000F000F, 0, 0x00020002}});
  const auto dir = test_support::scratch_dir("tev-sections");
  std::string files;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const auto f = dir / ("s" + std::to_string(i) + ".frag");
    // The rounding helpers are stubs because the check is for valid GLSL, not for values. The
    // stream is a temporary, so the file is closed when this statement ends, before the validator
    // opens it. glslang takes the shader stage from the .frag suffix.
    std::ofstream(f) << "#version 450\nlayout(location=0) out vec4 pica_color;\n"
                        "layout(std140, binding=4) uniform U { vec4 tev_constants[6]; } fragment_uniforms;\n"
                        "layout(binding=1) uniform sampler2D pica_texture0;\nlayout(location=1) in vec2 pica_texcoord0;\n"
                        "vec3 byteround3(vec3 v) { return v; }\nfloat byteround1(float v) { return v; }\n"
                        "vec4 pica_sample_texture0(vec2 c) { return texture(pica_texture0, c); }\n"
                        "void main() {\n    vec4 rounded_primary_color = vec4(0.5);\n"
                        "    vec4 primary_fragment_color = vec4(0.0);\n    vec4 secondary_fragment_color = vec4(0.0);\n"
                        "    vec4 combiner_buffer = vec4(0.0);\n    vec4 next_combiner_buffer = vec4(0.0);\n"
                        "    vec4 combiner_output = vec4(0.0);\n"
                     << draws[i].section() << "    pica_color = combiner_output;\n}\n";
    files += " '" + f.string() + "'";
  }
  test_support::oracle("glslangValidator" + files);
}

}  // namespace

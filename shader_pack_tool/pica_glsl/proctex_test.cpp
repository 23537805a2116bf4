// Procedural texture: configuration checks with the message, the sampler's
// baked tables and lines, and sampler texts compiled by glslang.
#include "shader_pack_tool/pica_glsl/proctex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "shader_pack_tool/pica_glsl/tev_program.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace Ko2vrNativeGame;

// Enabled, width 16 and the given 0x0A8 and filter.
Ko2vrPicaDrawPacket proctex(std::uint32_t a8, std::uint32_t filter = 0, std::uint32_t coordinate = 0) {
  Ko2vrPicaDrawPacket p;
  p.SetReg(0x080, 1u << 10 | coordinate << 8);
  p.SetReg(0x0A8, a8);
  // The low byte of the bias comes from bits 20 to 27 of the a8 argument, so a8 must leave them
  // clear for the bias to be exactly 1.0.
  p.SetReg(0x0AC, filter | 3u << 3 | 6u << 7 | 16u << 11 | 0x3Cu << 19);  // lod 3..6, bias 1.0 high byte
  return p;
}

TEST(ProcTex, LiteralFormat) {
  EXPECT_EQ(FormatProcTexFloat(1.0f), "1.000000000e+00");
  // 1/255 is not exact in binary, so the digits show the nearest float and not the decimal
  // fraction.
  EXPECT_EQ(FormatProcTexFloat(1.0f / 255.0f), "3.921568859e-03");
  EXPECT_EQ(FormatProcTexFloat(-INFINITY), "-3.402823466e+38");
  EXPECT_EQ(FormatProcTexFloat(NAN), "3.402823466e+38");
}

TEST(ProcTex, ReferencesAndValidation) {
  Ko2vrPicaDrawPacket p;
  EXPECT_FALSE(Ko2vrPicaReferencesProceduralTexture(p));
  p.SetReg(Fast::Renderer3ds::kPicaTevStageBase[4], 6u << 24);  // alpha source C of stage 4
  EXPECT_TRUE(Ko2vrPicaReferencesProceduralTexture(p));

  // The old text checks that a disabled unit succeeds and still empties the output.
  std::string text = "stale", error;
  EXPECT_TRUE(GenerateKo2vrPicaProceduralTextureSampler(Ko2vrPicaDrawPacket{}, text, &error));
  EXPECT_EQ(text, "");
  Ko2vrPicaDrawPacket no_width = proctex(0);
  // Replaces the whole word set by the helper, so the filter and lod fields become 0 too. The zero
  // width is then the one reason for refusal.
  no_width.SetReg(0x0AC, 0);
  EXPECT_FALSE(Ko2vrPicaProceduralTextureConfigurationSupported(no_width));
  EXPECT_FALSE(GenerateKo2vrPicaProceduralTextureSampler(no_width, text, &error));
  EXPECT_EQ(error, "PICA procedural texture configuration is invalid: clamp=0,0 combiner=0,0 shift=0,0 filter=0 width=0");
  EXPECT_TRUE(Ko2vrPicaProceduralTextureConfigurationSupported(proctex(12u << 10)));  // alpha combiner unused
  // The same combiner value of 12 is refused once bit 14 turns separate alpha on.
  EXPECT_FALSE(Ko2vrPicaProceduralTextureConfigurationSupported(proctex(1u << 14 | 12u << 10)));
  EXPECT_FALSE(Ko2vrPicaProceduralTextureConfigurationSupported(proctex(5)));  // u clamp 5
}

TEST(ProcTex, SamplerText) {
  // Sets u clamp 3, v clamp 2, colour combiner 6, u shift 1, separate alpha with combiner 4,
  // filter 4 and coordinate source 3, so that each expectation below can be traced to one field.
  Ko2vrPicaDrawPacket p = proctex(3 | 2u << 3 | 6u << 6 | 1u << 16 | 1u << 14 | 4u << 10, 4, 3);
  p.proctex_color.MutableData()[1] = 0xFF000080;
  p.proctex_noise.MutableData()[0] = 0xFFF000 | 4095;  // value 1, difference -1
  std::string text, error;
  ASSERT_TRUE(GenerateKo2vrPicaProceduralTextureSampler(p, text, &error)) << error;
  // The step field 0xFFF is -1, and -1/4095 prints as -2.442002587e-04.
  EXPECT_NE(text.find("const vec2 pica_proctex_value_lut[384] = vec2[384](\n"
                      "vec2(1.000000000e+00,-2.442002587e-04),\n"),
            std::string::npos);
  EXPECT_NE(text.find("vec4(0.000000000e+00,0.000000000e+00,0.000000000e+00,0.000000000e+00),\n"
                      "vec4(5.019608140e-01,0.000000000e+00,0.000000000e+00,1.000000000e+00),\n"),
            std::string::npos);
  // Coordinate source 3 falls back to the first texture coordinate.
  EXPECT_NE(text.find("    vec2 uv = abs(pica_texcoord0);\n"), std::string::npos);
  EXPECT_NE(text.find("    const float proctex_bias = 1.000000000e+00;\n"), std::string::npos);
  EXPECT_NE(text.find("    lod = clamp(lod, 3.000000000e+00, 6.000000000e+00);\n"), std::string::npos);
  // The factor is 1.0 and not 0.5 because u uses clamp mode 3.
  EXPECT_NE(text.find("    float u_shift = 1.0 * float((int(uv.y) / 2) % 2);\n"), std::string::npos);
  EXPECT_NE(text.find("\nu = int(u) % 2 == 0 ? fract(u) : 1.0 - fract(u);\nv = fract(v);\n"), std::string::npos);
  EXPECT_NE(text.find("pica_proctex_lookup_value(128, min(sqrt(u * u + v * v), 1.0));"), std::string::npos);
  EXPECT_NE(text.find("pica_sample_proctex_color(lut_coord, min(lod_i + 1, 7)), lod_f);"), std::string::npos);
  EXPECT_NE(text.find("    float final_alpha = pica_proctex_lookup_value(256, ((u + v) * 0.5));\n"), std::string::npos);
}

TEST(ProcTex, ProgramImageAndUniformTables) {
  Ko2vrPicaDrawPacket off;
  off.SetReg(0x0A8, 0x1234);
  off.proctex_color.MutableData()[0] = 7;
  const Ko2vrPicaProcTexProgram image = BuildKo2vrPicaProcTexProgram(off);
  EXPECT_EQ(image.registers[1], 0x1234u);
  // Word 384 is the first colour entry, after three tables of 128 words.
  EXPECT_EQ(image.lut[384], 0u);  // disabled: no tables
  Ko2vrPicaProcTexUniformState state;
  PopulateKo2vrPicaProcTexUniformState(off, state);
  EXPECT_TRUE(state.table.empty());
  EXPECT_EQ(state.registers[1], 0x1234u);

  // The two calls on the same packet run one after the other on this thread, so the second finds
  // the memo filled by the first.
  Ko2vrPicaDrawPacket on = proctex(0);
  on.proctex_color.MutableData()[0] = 7;
  EXPECT_EQ(BuildKo2vrPicaProcTexProgram(on).lut[384], 7u);
  Ko2vrPicaProcTexUniformState a, b;
  PopulateKo2vrPicaProcTexUniformState(on, a);
  PopulateKo2vrPicaProcTexUniformState(on, b);
  ASSERT_FALSE(a.table.empty());
  EXPECT_EQ(a.table.Data(), b.table.Data());  // the second shares the first block
  // Word 384 falls in group 384 / 4 = 96, element 0.
  EXPECT_EQ(a.table.Data()[96][0], 7u);
  on.proctex_noise.MutableData()[3] = 1;  // a new identity: a new block
  PopulateKo2vrPicaProcTexUniformState(on, b);
  // The state a still holds the earlier block, so the rebuilt one must have a different address.
  EXPECT_NE(a.table.Data(), b.table.Data());
}

TEST(ProcTex, SamplersCompile) {
  const auto dir = test_support::scratch_dir("proctex");
  std::string files;
  int n = 0;
  // These values reach all three ways of choosing a level and both colour lookups: 0 and 1 stay on
  // level 0, 2 rounds, and 5 mixes two levels with linear lookup.
  for (std::uint32_t filter : {0u, 1u, 2u, 5u}) {
    // Noise is on in every case so that its functions are compiled too, and the odd filters also
    // turn on separate alpha.
    Ko2vrPicaDrawPacket p = proctex(1 | 4u << 3 | 9u << 6 | 2u << 18 | 1u << 15 | (filter & 1) << 14, filter, 1);
    // Both halves are 0x3C00, giving a noise frequency of 1.0 in u and v.
    p.SetReg(0x0AB, 0x3C003C00);
    std::string text, error;
    ASSERT_TRUE(GenerateKo2vrPicaProceduralTextureSampler(p, text, &error)) << error;
    const auto f = dir / ("p" + std::to_string(n++) + ".frag");
    // The sampler text declares no inputs of its own, so the wrapper supplies the texture
    // coordinates ahead of it and a main that calls it.
    std::ofstream(f) << "#version 450\nlayout(location=1) in vec2 pica_texcoord0;\nlayout(location=2) in vec2 pica_texcoord1;\n"
                        "layout(location=0) out vec4 color;\n"
                     << text << "void main() { color = pica_sample_proctex(); }\n";
    files += " '" + f.string() + "'";
  }
  // The shaders are gathered first and handed over in a single command.
  test_support::oracle("glslangValidator" + files);
}

}  // namespace

// Fragment shader generation: sections chosen by the register state, the
// failure messages, lighting texts, and whole shaders in the OpenGL dialect
// validated by glslang and spirv-val.
#include "shader_pack_tool/pica_glsl/fragment_shader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shader_pack_tool/pica_glsl/fragment_lighting.hpp"
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace Ko2vrNativeGame;

// Each test starts from a small Draw, changes registers or decoded fields by hand and generates a
// shader or compares state keys. Text checks look for exact lines, so a change of spacing in the
// generator shows up here. Whole shaders are also converted to the OpenGL dialect and handed to
// external validators. Builds default to the offline purpose, which needs no table data; the
// uniform state test asks for a runtime build.
constexpr std::uint32_t kPassThrough = 0x000F000F;

// Packet and decoded state are independent here. A test that changes a texture or depth setting
// must set the decoded field itself, since writing a register does not update it.
struct Draw {
  Ko2vrPicaDrawPacket packet;
  Ko2vrPicaDecodedDrawState decoded;
  // In 0x00300030 each hexadecimal digit is one operand's source, lowest first: colour reads
  // source 0 and source 3, and the upper half repeats this for alpha.
  Draw() {
    // primary * texture0, then pass through.
    stage(0, 0x00300030, 0, 0x00010001);
    // Source F is the previous stage's output, so stages 1 to 5 hand the first result through
    // unchanged.
    for (unsigned s = 1; s < 6; ++s) stage(s, kPassThrough);
    decoded.textures[0].enabled = true;
  }
  // Writes the three registers that follow one another from the stage's base; the stage's constant
  // colour is left as it was.
  void stage(unsigned s, std::uint32_t source, std::uint32_t operand = 0, std::uint32_t combiner = 0) {
    const std::uint32_t b = Fast::Renderer3ds::kPicaTevStageBase[s];
    packet.SetReg(b, source);
    packet.SetReg(b + 1, operand);
    packet.SetReg(b + 2, combiner);
  }
  // Two lights (slot 0 light 0, slot 1 light 1) in configuration 0.
  void light(std::uint32_t config0 = 0, std::uint32_t config1 = 0xFFFFFFFF) {
    packet.SetReg(0x08F, 1);
    packet.SetReg(0x1C2, 1);
    // One digit per slot, lowest first: slot 0 takes light 0 and slot 1 takes light 1.
    packet.SetReg(0x1D9, 0x10);
    packet.SetReg(0x1C3, config0);
    // Set bits switch features off, so the default of all ones leaves every lookup table unused
    // and a test clears the bits it wants.
    packet.SetReg(0x1C4, config1);
    // Without a stage that reads a lighting colour, a specialised shader would drop the lighting
    // text altogether.
    stage(1, 0x001F001F, 0, 0x00020002);  // previous + primary fragment colour
  }
  std::pair<bool, std::string> generate(Ko2vrPicaGeneratedFragmentShader& out,
                                        Ko2vrPicaTevMode mode = Ko2vrPicaTevMode::Specialised,
                                        Ko2vrPicaShaderBuildPurpose purpose = Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly) {
    std::string error;
    const bool ok = GenerateKo2vrPicaFragmentShader(packet, decoded, out, &error, purpose, mode);
    return {ok, error};
  }
  std::string text(Ko2vrPicaTevMode mode = Ko2vrPicaTevMode::Specialised) {
    Ko2vrPicaGeneratedFragmentShader out;
    const auto [ok, error] = generate(out, mode);
    EXPECT_TRUE(ok) << error;
    return out.glsl;
  }
};

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// Converts and writes out each text, then chains the commands with "&&" so that the first invalid
// shader stops the run. The conversion is needed because the generated text uses set numbers,
// which belong to Vulkan GLSL. A failed ASSERT leaves this helper, not the calling test.
void expect_valid_opengl(const std::vector<std::string>& texts) {
  const auto dir = test_support::scratch_dir("fragment");
  std::string commands;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string converted, error;
    ASSERT_TRUE(Fast::Renderer3ds::TranslatePicaShaderToOpenGl43(texts[i], converted, &error)) << error;
    const std::string f = (dir / ("f" + std::to_string(i) + ".frag")).string();
    std::ofstream(f) << converted;
    commands += (i ? " && " : "") + std::string("glslangValidator -G -o '") + f + ".spv' '" + f +
                "' >/dev/null && spirv-val --target-env opengl4.5 '" + f + ".spv'";
  }
  test_support::oracle(commands);
}

TEST(FragmentShader, BasicShaderRecordAndSections) {
  Draw d;
  Ko2vrPicaGeneratedFragmentShader out;
  ASSERT_TRUE(d.generate(out).first);
  const std::string& t = out.glsl;
  EXPECT_TRUE(t.starts_with("#version 450\nlayout(location=0) in vec4 pica_primary_color;\n"));
  EXPECT_EQ(t.substr(out.offset_main, 14), "void main() {\n");
  // The marker line is 42 characters long and the offset points just past it, so 43 characters
  // from its start include the newline.
  EXPECT_EQ(t.substr(out.offset_extension_point - 42, 43), "    // KO2VR_PICA_LIGHTING_EXTENSION_POINT\n");
  EXPECT_EQ(t.substr(out.offset_after_output), "}\n");
  EXPECT_EQ(out.texture_mask, 1);
  EXPECT_EQ(out.texture_coordinate[0], 0);
  EXPECT_EQ(out.sampler_kind[0], 1);
  // 0x800 comes from stage 0 reading the primary colour and 0x2000 from lighting not being used.
  EXPECT_EQ(out.feature_flags, 0x743u | 0x800 | 0x2000);
  EXPECT_EQ(out.depth_output, 2);
  EXPECT_TRUE(has(t, "    gl_FragDepth = pica_depth;\n    pica_color = vec4(combiner_output.rgb, combiner_output.a);\n"));
  EXPECT_EQ(out.text_length, t.size());
  EXPECT_EQ(out.text_fingerprint, ComputeKo2vrPicaContentFingerprint(t));
  expect_valid_opengl({t});
}

TEST(FragmentShader, AlphaTestFogAndDepth) {
  Draw d;
  d.packet.SetReg(0x104, 1 | 1 << 4);  // alpha test "always"
  // Mode 5 turns on table fog, and bit 16 makes the index run from 1 - depth.
  d.packet.SetReg(0x0E0, 5 | 1u << 16);
  d.decoded.depth_map_enabled = true;
  // The negative scale cancels the negated gl_FragCoord.z, so the raster depth can be used and no
  // gl_FragDepth is written.
  d.decoded.depth_scale = -1.0f;
  Ko2vrPicaGeneratedFragmentShader out;
  ASSERT_TRUE(d.generate(out).first);
  const std::string& t = out.glsl;
  EXPECT_TRUE(has(t, "    int alpha_byte = int(combiner_output.a * 255.0);\n    if (false) discard;\n"));
  EXPECT_TRUE(has(t, "    float fog_index = (1.0 - pica_depth) * 128.0;\n"));
  EXPECT_TRUE(has(t, "    float pica_depth = gl_FragCoord.z;\n"));
  EXPECT_FALSE(has(t, "gl_FragDepth"));
  EXPECT_TRUE(has(t, "    pica_color = vec4(byteround3(combiner_output.rgb), combiner_output.a);\n"));
  EXPECT_TRUE(out.feature_flags & 0x8000);
  EXPECT_EQ(out.depth_output, 1);
  expect_valid_opengl({t});
}

TEST(FragmentShader, ShadowRenderingWritesTheShadowBuffer) {
  Draw d;
  d.decoded.fragment_mode = 3;
  d.stage(0, 0x00000000);  // colour and alpha from the primary colour, reading no alpha
  const std::string t = d.text();
  // The shadow write takes its value from the green channel, so the alpha half of the stages is
  // not needed.
  EXPECT_FALSE(has(t, "alpha_output_"));
  EXPECT_FALSE(has(t, "gl_FragDepth"));
  EXPECT_TRUE(has(t, "layout(set=0,binding=5,r32ui) uniform uimage2D pica_shadow_buffer;\n"));
  EXPECT_TRUE(has(t, "    pica_color = vec4(0.0);\n}\n"));
  expect_valid_opengl({t});
}

TEST(FragmentShader, Failures) {
  struct Case {
    const char* what;
    void (*setup)(Draw&);
    const char* message;
  };
  // Each setup breaks one condition and the message must match exactly. In the lighting words, bit
  // 0 with 3 << 24 enables shadows from unit 3, and 1 << 28 with 3 << 22 enables a bump map from
  // unit 3. The generator stops at its first failure, so a setup must not trip an earlier check.
  const Case cases[] = {
      {"gas fog", [](Draw& d) { d.packet.SetReg(0x0E0, 7); }, "PICA gas fragment shader path is not connected"},
      {"fog mode 3", [](Draw& d) { d.packet.SetReg(0x0E0, 3); }, "PICA fog mode is invalid"},
      {"proctex offline", [](Draw& d) { d.packet.SetReg(0x080, 1 << 10); d.stage(0, 0x00600060); },
       "offline register-only shader input lacks procedural LUT payload"},
      {"proctex through the lighting shadow unit",
       [](Draw& d) { d.packet.SetReg(0x080, 1 << 10); d.light(1 | 3u << 24); },
       "offline register-only shader input lacks procedural LUT payload"},
      {"texture 0 of type 1", [](Draw& d) { d.decoded.textures[0].type = 1; },
       "PICA TEV stage 0 color input 1 source 0x3 uses unsupported texture0 type 1"},
      {"bump from unit 3", [](Draw& d) { d.light(1u << 28 | 3u << 22); },
       "PICA fragment-lighting bump texture type is not supported"},
      {"bump from texture 0 of type 4",
       [](Draw& d) { d.light(1u << 28); d.decoded.textures[0].type = 4; d.stage(0, 0); },
       "PICA fragment-lighting bump texture type is not supported"},
      {"lighting configuration 9", [](Draw& d) { d.light(9u << 4); },
       "PICA fragment-lighting environment configuration is invalid"},
  };
  // A fresh Draw per case keeps one setup from leaking into the next.
  for (const Case& c : cases) {
    Draw d;
    c.setup(d);
    Ko2vrPicaGeneratedFragmentShader out;
    const auto [ok, error] = d.generate(out);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(out.glsl, "");
  }
}

TEST(FragmentShader, LightingTexts) {
  // Only light 0's distance attenuation samples a table.
  Draw d;
  // Clearing bit 24 enables the distance table of light 0 and nothing else.
  d.light(0, ~(1u << 24));
  std::string functions, body, error;
  ASSERT_TRUE(GenerateKo2vrPicaFragmentLightingSource(d.packet, "", "", functions, body, &error,
                                                      Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly, false));
  // The exact sizes show that just the helpers in use are written. Here the last part is the
  // unsigned lookup of 276 characters; the signed one checked below has 355.
  EXPECT_EQ(functions.size(), 803u + 174 + 472 + 276);  // common, rotation, lookup, unsigned
  EXPECT_TRUE(has(body, "        float distance_to_light = pica_lighting_length(l);\n"));
  EXPECT_TRUE(has(body, "        float attenuation = distance_attenuation;\n"));
  EXPECT_FALSE(has(body, "lut_nh"));
  // D0 by N.H, signed, scale 0.25.
  Draw d0;
  d0.light(0, ~(1u << 16));
  // A set bit selects the signed lookup. When it is cleared further down, the input is clamped
  // with max before an unsigned lookup.
  d0.packet.SetReg(0x1D0, 1u << 1);  // D0 not absolute
  d0.packet.SetReg(0x1D2, 6);        // scale code 6
  ASSERT_TRUE(GenerateKo2vrPicaFragmentLightingSource(d0.packet, "", "", functions, body, &error,
                                                      Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly, false));
  EXPECT_TRUE(has(body, "        precise float d0 = 0.25 * pica_lighting_lut_signed(0, lut_nh);\n"));
  EXPECT_EQ(functions.size(), 803u + 174 + 472 + 355);
  d0.packet.SetReg(0x1D0, 0);
  ASSERT_TRUE(GenerateKo2vrPicaFragmentLightingSource(d0.packet, "", "", functions, body, &error,
                                                      Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly, false));
  EXPECT_TRUE(has(body, "        precise float d0 = 0.25 * pica_lighting_lut_unsigned(0, max(lut_nh, 0.0));\n"));
  // The runtime build needs the lookup tables themselves.
  EXPECT_FALSE(GenerateKo2vrPicaFragmentLightingSource(d0.packet, "", "", functions, body, &error,
                                                       Ko2vrPicaShaderBuildPurpose::Runtime, false));
  EXPECT_EQ(error, "PICA fragment-lighting LUT state is unavailable");
  // Lighting off: nothing.
  d0.packet.SetReg(0x1C6, 1);
  ASSERT_TRUE(GenerateKo2vrPicaFragmentLightingSource(d0.packet, "", "", functions, body, &error,
                                                      Ko2vrPicaShaderBuildPurpose::Runtime, false));
  EXPECT_EQ(functions + body, "");
}

TEST(FragmentShader, LitShadersCompile) {
  std::vector<std::string> texts;
  // Configurations: 0 all tables off; 1 D0 and D1 with geometric factors, two-sided light 1;
  // 2 spot and distance with Fresnel on both alphas; 3 tangent input in configuration 8 with a bump map;
  // 4 shadowed lights from texture 1.
  const std::uint32_t config0[] = {0, 0, 1u << 4 | 3u << 2, 8u << 4 | 2u << 28, 1 | 1u << 16 | 1u << 17 | 1u << 24};
  // The inverted masks list the tables being enabled: ~(3 << 16) clears the disable bits of D0 and
  // D1. The last value clears bits 0 and 1, which lets both lights receive shadow.
  const std::uint32_t config1[] = {0xFFFFFFFF, ~(3u << 16), ~(1u << 19 | 3u << 8 | 3u << 24), ~(1u << 16 | 1u << 20),
                                   0xFFFFFFFC};
  for (std::size_t i = 0; i < std::size(config0); ++i) {
    Draw d;
    d.light(config0[i], config1[i]);
    d.packet.SetReg(0x149, 0b1100);  // light 0: geometric factors
    d.packet.SetReg(0x159, 0b0010);  // light 1: two-sided
    // One input selector per digit, lowest first, so the value 5 changes the input of D0 for the
    // tangent case.
    d.packet.SetReg(0x1D1, i == 3 ? 5 : 0x00432100);
    d.decoded.textures[1].enabled = true;
    texts.push_back(d.text());
  }
  expect_valid_opengl(texts);
}

TEST(FragmentShader, ParametricBaseShadersCompile) {
  std::vector<std::string> texts;
  // Bits 0 to 3 stand for lighting, shadow texture, procedural texture and lighting tables. The
  // table bit has no effect without lighting, so the 16 runs cover 12 different setups.
  for (int bits = 0; bits < 16; ++bits) {
    Ko2vrPicaGeneratedFragmentShader out;
    std::string error;
    ASSERT_TRUE(GenerateKo2vrPicaParametricBaseFragmentShader(bits & 1, bits & 2, out, &error, bits & 4, bits & 8))
        << bits << ": " << error;
    EXPECT_TRUE(has(out.glsl, "    combiner_output = pica_evaluate_tev_resolved(tev_inputs);\n"));
    texts.push_back(out.glsl);
  }
  expect_valid_opengl(texts);
}

TEST(FragmentShader, StateKeyIgnoresDeadState) {
  Draw a, b;
  // The constant colour reaches the shader through the uniform block, so two draws that differ in
  // it can share one text.
  b.packet.SetReg(0x0C3, 0x11223344);  // constant colour: not part of the key
  EXPECT_EQ(ComputeKo2vrPicaFragmentShaderStateKey(a.packet, a.decoded, Ko2vrPicaTevMode::Specialised),
            ComputeKo2vrPicaFragmentShaderStateKey(b.packet, b.decoded, Ko2vrPicaTevMode::Specialised));
  b.packet.SetReg(0x104, 1);
  EXPECT_NE(ComputeKo2vrPicaFragmentShaderStateKey(a.packet, a.decoded, Ko2vrPicaTevMode::Specialised),
            ComputeKo2vrPicaFragmentShaderStateKey(b.packet, b.decoded, Ko2vrPicaTevMode::Specialised));
  // The same registers give different text in the two modes, so the mode must be part of the key.
  EXPECT_NE(ComputeKo2vrPicaFragmentShaderStateKey(a.packet, a.decoded, Ko2vrPicaTevMode::Specialised),
            ComputeKo2vrPicaFragmentShaderStateKey(a.packet, a.decoded, Ko2vrPicaTevMode::Parametric));
}

TEST(FragmentShader, RuntimeBuildFillsTheUniformState) {
  Draw d;
  // The lowest byte is red, 0x80 = 128, and the highest is alpha, 0xFF, hence 128/255 and 1.0
  // below.
  d.packet.SetReg(0x0C3, 0xFF000080);  // stage 0 constant colour
  d.packet.SetReg(0x104, 0x7700);      // alpha reference
  // Read as a 13-bit signed number with 8 fraction bits, 0x1F00 is 7936 - 8192 = -256, and
  // -256/256 is -1.0.
  d.packet.SetReg(0x084, 0x1F00);      // texture 0 LOD bias -1.0
  d.packet.SetReg(0x130, 0x3C00);      // shadow bias constant 1.0
  // The upper 11 bits hold the value, 2047/2047 = 1.0. The lower 13 bits are a signed difference,
  // where 0x1FFF is -1 and gives -1/2047.
  d.packet.fog_table.MutableData()[0] = 2047u << 13 | 0x1FFF;
  Ko2vrPicaGeneratedFragmentShader out;
  ASSERT_TRUE(d.generate(out, Ko2vrPicaTevMode::Specialised, Ko2vrPicaShaderBuildPurpose::Runtime).first);
  const Ko2vrPicaFragmentUniformState& u = out.uniform_state;
  EXPECT_FLOAT_EQ(u.tev_constants[0][0], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(u.tev_constants[0][3], 1.0f);
  EXPECT_EQ(u.alpha_reference, 0x77u);
  EXPECT_EQ(u.texture_lod_bias[0], -1.0f);
  EXPECT_EQ(u.shadow_bias_constant, 1.0f);
  ASSERT_FALSE(u.fog_lut.empty());
  EXPECT_EQ(u.fog_lut.Data()[0][0], 1.0f);
  EXPECT_EQ(u.fog_lut.Data()[0][1], -1.0f / 2047.0f);
  EXPECT_EQ(u.fragment_control[1], 0x7700u);
  EXPECT_EQ(u.tev_program.stages[0][0], 0x00300030u);
  // Another state from the same unchanged fog table shares the block; an
  // all-zero table gives none; an offline build leaves the state empty.
  Ko2vrPicaFragmentUniformState other;
  PopulateKo2vrPicaFragmentUniformState(d.packet, other);
  // Compares pointers, not contents, to show that the block is shared and not rebuilt.
  EXPECT_EQ(other.fog_lut.Data(), u.fog_lut.Data());
  d.packet.fog_table.MutableData()[0] = 0;
  PopulateKo2vrPicaFragmentUniformState(d.packet, other);
  EXPECT_TRUE(other.fog_lut.empty());
  // The record still holds the runtime state from above, so this also checks that an offline build
  // clears what it finds.
  ASSERT_TRUE(d.generate(out).first);
  EXPECT_EQ(out.uniform_state.alpha_reference, 0u);
}

}  // namespace

// Vertex shader generation from draw packets: entry checks, the output map,
// the temporal record's program facts, renaming, the uniform image, and the
// whole text compiled by glslang.
#include "shader_pack_tool/pica_glsl/vertex_shader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"
#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace pica_words;
using namespace pica_glsl;
using namespace Ko2vrNativeGame;

// Builds the smallest packet the tests need: the words go in from slot 0, one identity descriptor
// serves every instruction, and o0 carries the position. Tests then overwrite single fields, so
// any change to packet or state must come before generate.
struct Draw {
  Ko2vrPicaDrawPacket packet;
  Ko2vrPicaDecodedDrawState state;
  explicit Draw(const std::vector<std::uint32_t>& words) {
    std::uint32_t* code = packet.vertex_shader.program.MutableData();
    std::copy(words.begin(), words.end(), code);
    std::uint32_t* desc = packet.vertex_shader.operand_descriptors.MutableData();
    desc[0] = identity();
    packet.vertex_shader.program_size = words.size();
    packet.vertex_shader.operand_descriptor_count = 1;
    // Bit n enables output register n, so 0x0001 leaves only o0 active.
    state.shader_output_mask = 0x0001;
    // Each map word serves one output register and each byte one component, x lowest. In
    // 0x03020100 byte 0 gives x the semantic 0 and byte 3 gives w the semantic 3.
    for (std::uint32_t r = 0x050; r <= 0x056; ++r) packet.SetReg(r, 0x1F1F1F1F);  // unused map bytes
    packet.SetReg(0x050, 0x03020100);                                              // o0 -> position x, y, z, w
  }
  // The error string is local, so a message from an earlier call cannot leak into the next result.
  // Runtime translation stays off here; a test that wants it on has to call the generator
  // directly.
  std::pair<bool, std::string> generate(Ko2vrPicaGeneratedVertexShader& out) {
    std::string error;
    const bool ok = GenerateKo2vrPicaVertexShader(packet, state, out, &error, false);
    return {ok, error};
  }
};

TEST(VertexShader, EntryChecks) {
  struct Case {
    std::uint64_t count, descriptors;
    std::uint32_t entry;
    bool ok;
  };
  // The rows sit on both sides of each limit: 4096 words or descriptors pass, 4097 fail, and zero
  // words fail. The entry point must lie below the word count, so 4095 of 4096 passes and 2 of 2
  // does not.
  const Case cases[] = {{4096, 1, 4095, true}, {4097, 1, 0, false}, {0, 1, 0, false}, {4096, 4096, 0, true},
                        {4096, 4097, 0, false}, {2, 1, 2, false}};
  for (const Case& c : cases) {
    // Every slot holds an end, so a program stops at whichever entry is chosen and only the counts
    // and the entry decide the outcome. The size set by the constructor is replaced just below.
    std::vector<std::uint32_t> words(4096, end());
    Draw d(words);
    d.packet.vertex_shader.program_size = c.count;
    d.packet.vertex_shader.operand_descriptor_count = c.descriptors;
    d.state.shader_entry_point = static_cast<std::uint16_t>(c.entry);
    Ko2vrPicaGeneratedVertexShader out;
    const auto [ok, error] = d.generate(out);
    EXPECT_EQ(ok, c.ok) << c.count << " " << c.descriptors << " " << c.entry;
    if (!c.ok) {
      EXPECT_EQ(error, "PICA vertex program or entrypoint is invalid");
      // A fresh result starts with flip_viewport 0, so -1 shows that the uniform image is filled
      // in even when the draw is refused, while the temporal record stays empty.
      EXPECT_EQ(out.uniforms.flip_viewport, -1);
      EXPECT_FALSE(out.temporal);
    }
  }
  Draw d({arith(op::kMov, o(0), v(0))});  // never ends
  Ko2vrPicaGeneratedVertexShader out;
  EXPECT_EQ(d.generate(out).second, "PICA vertex program could not be decompiled");
  std::string error;
  EXPECT_FALSE(GenerateKo2vrPicaVertexShader(d.packet, d.state, out, &error, true));
  EXPECT_EQ(error, "native vertex program is not in the translated title family; runtime translation is disabled");
}

TEST(VertexShader, OutputMapAndMain) {
  Draw d({arith(op::kMov, o(3), v(0)), end()});
  // Eight outputs are enabled, but map words exist only for 0x050 to 0x056. The 0x09 placed in
  // 0x057 must therefore have no effect, which the 0.0 in the second colour component and the
  // unmapped semantic 9 below confirm.
  d.state.shader_output_mask = 0x00FF;  // o0-o7: only seven map words
  d.packet.SetReg(0x050, 0x1F1F1F08);   // o0: colour r
  d.packet.SetReg(0x051, 0x1F1F1F08);   // o1: colour r again, later wins
  d.packet.SetReg(0x053, 0x03020100);   // o3: position
  d.packet.SetReg(0x056, 0x1F1F0D0C);   // o6: texcoord 0
  d.packet.SetReg(0x057, 0x1F1F1F09);   // would be o7, beyond the seventh
  Ko2vrPicaGeneratedVertexShader out;
  ASSERT_TRUE(d.generate(out).first);
  const std::string& t = out.glsl;
  EXPECT_NE(t.find("\n    vec4 pica_position = vec4(pica_output3.x, pica_output3.y, pica_output3.z, pica_output3.w);\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n    vec4 pica_raw_primary_color = vec4(pica_output1.x, 0.0, 0.0, 0.0);\n"), std::string::npos);
  EXPECT_NE(t.find("\n    pica_texcoord0 = vec2(pica_output6.x, pica_output6.y);\n"), std::string::npos);
  EXPECT_NE(t.find("\n    pica_view = vec3(0.0, 0.0, 0.0);\n"), std::string::npos);
  ASSERT_TRUE(out.temporal);
  EXPECT_EQ(out.temporal->flags, 7u);
  // Register 1, component 0 packs to 1 | 0 << 8 = 1. Semantic 8 was claimed by o0 first and then
  // by o1, and the record keeps the same winner as the text.
  EXPECT_EQ(out.temporal->output_semantics[8], 1);
  EXPECT_EQ(out.temporal->output_semantics[9], 0xFFFF);

  // The record's offsets cut the text where the generator says.
  const auto& r = *out.temporal;
  EXPECT_TRUE(Ko2vrPicaVertexHookLayoutValid(r, t));
  // The offsets are exact cut points: globals_begin sits on the first output declaration,
  // main_begin just behind the opening brace and main_end on the closing one. The range from
  // main_begin to main_end is thus the bare body, and previous_main is that body with its names
  // changed.
  EXPECT_EQ(t.substr(r.globals_begin, 20), "vec4 pica_output0 = ");
  EXPECT_EQ(t.substr(r.main_begin - 13, 13), "void main() {");
  EXPECT_EQ(t.substr(r.main_end), "}\n");
  EXPECT_EQ(r.previous_main.substr(0, 31), "\n    exec_shader_previous();\n  ");
  EXPECT_EQ(out.text_fingerprint, ComputeKo2vrPicaContentFingerprint(t));
}

TEST(VertexShader, ProgramFactsOfTheRecord) {
  // 0 call 4..6, 1 dp4 from c86, 2 end, 3 unreachable mova, 4-5 the callee.
  Draw d({flow(op::kCall, 4, 2), arith(op::kDp4, o(0), c(86), v(0)), end(), arith(op::kMova, 0, v(0)),
          arith(op::kDp3, r(0), c(90), v(1)), arith(op::kMov, r(1), v(1))});
  Ko2vrPicaGeneratedVertexShader out;
  ASSERT_TRUE(d.generate(out).first) << d.generate(out).second;
  const auto& r = *out.temporal;
  EXPECT_EQ(r.reachable_instructions, 4u);
  // The c86 read is in the main flow and the c90 read only in the callee, so both flags being set
  // shows that the analysis follows calls.
  EXPECT_TRUE(r.reads_c86_to_c89);
  EXPECT_TRUE(r.reads_c90_to_c92);
  // The mova in slot 3 lies behind the end and outside the called range 4..6, so it must not count
  // as used. The stored program code still keeps all six words.
  EXPECT_FALSE(r.uses_mova);
  EXPECT_EQ(r.program_code->size(), 6u);
  EXPECT_EQ(r.operand_descriptors->size(), 1u);
  EXPECT_EQ(r.known_program, 0x00FF00FFu);
  EXPECT_EQ(r.layout_version, 10u);
}

TEST(VertexShader, Renaming) {
  // Only whole identifiers are renamed: my_sub_x and exec_shader2 contain known names but stay as
  // they are. Inputs and gl_Position also keep their names, while uniforms, temporaries,
  // subroutines and output values get the suffix ahead of any index or member.
  EXPECT_EQ(RenameForPreviousFrame("uniforms.f[4] + reg_tmp12 * pica_input0; sub_3_9(); my_sub_x; pica_output2.x;"
                                   " gl_Position = pica_position; exec_shader2"),
            "uniforms_previous.f[4] + reg_tmp12_previous * pica_input0; sub_3_9_previous(); my_sub_x;"
            " pica_output2_previous.x; gl_Position = pica_position_previous; exec_shader2");
}

TEST(VertexShader, UniformImage) {
  Draw d({end()});
  d.packet.vertex_shader.bool_uniforms[0] = d.packet.vertex_shader.bool_uniforms[15] = true;
  d.packet.vertex_shader.int_uniforms[2] = {1, 2, 3, 250};
  d.packet.vertex_shader.float_uniforms.Set(95, {1.0f, 2.0f, 3.0f, 4.0f});
  d.state.flipped = true;
  const Ko2vrPicaVertexUniformState built = BuildKo2vrPicaVertexUniformState(d.packet);
  // This builder receives only the packet and cannot see state.flipped, so it gives -1. The
  // generator does receive the state and gives 1 further down.
  EXPECT_EQ(built.flip_viewport, -1);
  // Boolean n becomes bit n: 0 and 15 give 0x0001 | 0x8000 = 0x8001.
  EXPECT_EQ(built.b, 0x8001u);
  EXPECT_EQ(built.i[2], (std::array<std::uint32_t, 4>{1, 2, 3, 250}));
  EXPECT_EQ(built.f[95][3], 4.0f);
  Ko2vrPicaGeneratedVertexShader out;
  ASSERT_TRUE(d.generate(out).first);
  EXPECT_EQ(out.uniforms.flip_viewport, 1);

  // With a page mask only written pages are copied; zero pages are cleared
  // when their bit was set.
  Ko2vrPicaVertexUniformState u;
  u.f[0] = {9, 9, 9, 9};
  u.f[4] = {9, 9, 9, 9};
  std::uint32_t mask = 0x1;  // page 0 was copied before, page 1 not
  PopulateKo2vrPicaVertexUniformState(d.packet, u, 0, &mask, true);
  // The mask is both input and output. A page spans four registers, so c95 falls in page 95 / 4 =
  // 23. Bit 0 drops out because page 0 is now zero and has been cleared; page 1 had no bit, so its
  // old 9s are left alone.
  EXPECT_EQ(mask, 1u << 23);
  EXPECT_EQ(u.f[0][0], 0.0f);
  EXPECT_EQ(u.f[4][0], 9.0f);
  EXPECT_EQ(u.f[95][0], 1.0f);
}

TEST(VertexShader, StateKeyFollowsProgramAndMap) {
  Draw a({end()}), b({end()});
  // The two draws are built separately, so equal keys show that the key depends on contents and
  // not on addresses.
  EXPECT_EQ(ComputeKo2vrPicaVertexShaderStateKey(a.packet), ComputeKo2vrPicaVertexShaderStateKey(b.packet));
  b.packet.SetReg(0x2BD, 3);
  EXPECT_NE(ComputeKo2vrPicaVertexShaderStateKey(a.packet), ComputeKo2vrPicaVertexShaderStateKey(b.packet));
  EXPECT_EQ(ComputeKo2vrPicaContentFingerprint(""),
            (Ko2vrPicaContentFingerprint{0x14650FB0739D0383, 0x100000001B3, 0}));
}

TEST(VertexShader, RecognisesTheKnownProgramOnly) {
  std::vector<std::uint32_t> words(310, flow(op::kNop));
  words.back() = end();
  Draw d(words);
  d.packet.vertex_shader.operand_descriptor_count = 54;
  // The default constant matches nothing, so the test fingerprints its own 310 words and 54
  // descriptors and passes them as the known program.
  const Ko2vrPicaKnownVertexProgram known{
      ComputeKo2vrPicaContentFingerprint(d.packet.vertex_shader.program.Data(), 310),
      ComputeKo2vrPicaContentFingerprint(d.packet.vertex_shader.operand_descriptors.Data(), 54)};
  // Lowest byte first, 0x0A140104 reads 4, 1, 20, 10.
  EXPECT_EQ(RecognizeKo2vrPicaVertexProgram(d.packet, d.state, known), 0x0A140104u);
  EXPECT_EQ(RecognizeKo2vrPicaVertexProgram(d.packet, d.state), 0x00FF00FFu);
  d.state.shader_entry_point = 1;
  EXPECT_EQ(RecognizeKo2vrPicaVertexProgram(d.packet, d.state, known), 0x00FF00FFu);
  // The entry point goes back to 0 so that the geometry stage alone causes the next mismatch.
  d.state.shader_entry_point = 0;
  d.state.geometry_stage_in_use = true;
  EXPECT_EQ(RecognizeKo2vrPicaVertexProgram(d.packet, d.state, known), 0x00FF00FFu);
}

TEST(VertexShader, GeneratedTextsCompile) {
  // Slot 0 calls 5..8, and the callee's last word is a conditional jump to slot 4, outside its own
  // range. The text must therefore compile with a subroutine that can leave straight to the end of
  // the program.
  Draw d({flow(op::kCall, 5, 3), arith(op::kRcp, r(0), v(1)), arith(op::kMul, r(1), r(0), v(2)),
          arith(op::kMov, o(0), r(1)), end(), arith(op::kDp4, r(1), c(3), v(0)), arith(op::kMax, r(2), v(0), r(1)),
          flow(op::kJmpu, 4, 0, bool_uniform(3))});
  Ko2vrPicaGeneratedVertexShader out;
  ASSERT_TRUE(d.generate(out).first);
  // The text as the extraction hands it to the GPU compiler: OpenGL GLSL 4.30.
  std::string converted, error;
  ASSERT_TRUE(Fast::Renderer3ds::TranslatePicaShaderToOpenGl43(out.glsl, converted, &error)) << error;
  const auto dir = test_support::scratch_dir("vertex-shader");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the compiler opens it.
  std::ofstream(dir / "a.vert") << converted;
  test_support::oracle("glslangValidator -G -o '" + (dir / "a.spv").string() + "' '" + (dir / "a.vert").string() +
                       "' && spirv-val --target-env opengl4.5 '" + (dir / "a.spv").string() + "'");
}

}  // namespace

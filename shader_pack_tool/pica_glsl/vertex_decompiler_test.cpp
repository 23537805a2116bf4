// Decompiler: the emitted skeleton, the three body forms, refused programs,
// the text compiled by glslang, and random programs that must neither hang
// nor crash.
#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace pica_words;
using namespace pica_glsl;
using Pica::Shader::Generator::GLSL::DecompileProgram;

std::string input_name(std::uint32_t n) { return "pica_input" + std::to_string(n); }
std::string output_name(std::uint32_t n) { return "pica_output" + std::to_string(n); }

// Fixes the register names the expected texts rely on: input n is pica_input followed by n, output
// n is pica_output followed by n.
std::string decompile(const Program& p, bool sanitize = false, std::uint32_t main = 0) {
  return DecompileProgram(p.code, p.desc, main, input_name, output_name, sanitize);
}

// The text between "bool NAME() {" and its closing line.
std::string body(const std::string& text, const std::string& name) {
  const std::string head = "bool " + name + "() {\n";
  const auto b = text.find(head);
  // The marker makes a missing routine show up by name in a failed comparison instead of throwing
  // from substr.
  if (b == std::string::npos) return "<no body " + name + ">";
  // Inner closing braces are indented, so the first brace at the start of a line closes the
  // function. The e + 1 below keeps the newline of the last body line.
  const auto e = text.find("\n}\n", b);
  return text.substr(b + head.size(), e + 1 - b - head.size());
}

// A whole vertex shader around the decompiled text, for glslang.
std::string wrap(const std::string& text) {
  std::string s = "#version 450\n";
  for (int i = 0; i < 16; ++i) s += "layout(location=" + std::to_string(i) + ") in vec4 pica_input" + std::to_string(i) + ";\n";
  s += "layout(std140, binding=0) uniform PicaVertexUniforms {\n    uint b;\n    int flip_viewport;\n    uvec4 i[4];\n"
       "    vec4 f[96];\n} uniforms;\n";
  for (int i = 0; i < 16; ++i) s += "vec4 pica_output" + std::to_string(i) + " = vec4(0.0);\n";
  return s + text + "\nvoid main() {\n    exec_shader();\n    gl_Position = pica_output0;\n}\n";
}

// Writes each text to its own file and checks them all with one command. The .vert suffix tells
// glslangValidator the shader stage.
void expect_compiles(const std::vector<std::string>& texts) {
  const auto dir = test_support::scratch_dir("pica-vs");
  std::string files;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto f = dir / ("p" + std::to_string(i) + ".vert");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the validator reads it.
    std::ofstream(f) << wrap(texts[i]);
    files += " '" + f.string() + "'";
  }
  test_support::oracle("glslangValidator" + files);
}

// Helper text that comes ahead of the globals in every program, spelled out in full so that any
// change of wording fails the exact comparison.
const std::string kGetOffsetRegister =
    "vec4 get_offset_register(int base_index, int offset) {\n"
    "    int fixed_offset = offset >= -128 && offset <= 127 ? offset : 0;\n"
    "    uint index = uint((base_index + fixed_offset) & 0x7F);\n"
    "    return index < 96u ? uniforms.f[index] : vec4(1.0);\n"
    "}\n\n";

// The declarations between the helper and the prototypes, ending with the blank line that
// separates them.
std::string globals() {
  std::string s = "bvec2 conditional_code = bvec2(false);\nivec3 address_registers = ivec3(0);\n";
  for (int i = 0; i < 16; ++i) s += "vec4 reg_tmp" + std::to_string(i) + " = vec4(0.0, 0.0, 0.0, 1.0);\n";
  return s + "\n";
}

// Pins the entire output for the smallest useful program. The routine is called sub_0_4096 because
// the main range runs from its offset to the end of program memory, not to the end instruction.
TEST(VertexDecompiler, StraightProgramText) {
  Program p;
  p.desc[0] = identity();
  p << arith(op::kMov, o(0), v(0)) << end();
  EXPECT_EQ(decompile(p), kGetOffsetRegister + globals() +
                              "bool sub_0_4096();\n\n"
                              "bool exec_shader() {\n    sub_0_4096();\n    return true;\n}\n\n"
                              "bool sub_0_4096() {\n"
                              "    // 0: mov\n"
                              "    pica_output0.xyzw = pica_input0.xyzw;\n"
                              "    // 1: end\n"
                              "    return true;\n"
                              "}\n\n");
  // Only the text before get_offset_register is compared: the NaN-safe helper is written whenever
  // the option is on, even though this program multiplies nothing.
  const std::string sanitized = decompile(p, true);
  EXPECT_EQ(sanitized.substr(0, sanitized.find("vec4 get_offset_register")),
            "vec4 sanitize_mul(vec4 lhs, vec4 rhs) {\n"
            "    vec4 product = lhs * rhs;\n"
            "    return mix(product, mix(mix(vec4(0.0), product, isnan(rhs)), product, isnan(lhs)), isnan(product));\n"
            "}\n\n");
}

// Covers refusals from both passes. Recursion, backward targets and a missing end fail in the
// analysis, while lit, break and the invalid opcode are passed over there and fail during
// emission.
TEST(VertexDecompiler, RefusedPrograms) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::uint32_t main;
  };
  // In the recursion case the call at 0 covers the range from 0 to 2 and so contains itself. The
  // backward if sits at offset 1 with target 1: a target equal to the instruction is already
  // refused. The backward loop sits at 2 with target 0.
  const Case cases[] = {
      {"runs into the end without an end", {arith(op::kMov, o(0), v(0))}, 0},
      {"calls a range holding the call", {flow(op::kCall, 0, 2), end()}, 0},
      {"unhandled instruction", {arith(op::kLit, r(0), v(0)), end()}, 0},
      {"break", {flow(op::kBreak), end()}, 0},
      {"invalid opcode", {0x10u << 26, end()}, 0},
      {"backward if", {end(), flow(op::kIfu, 1, 0)}, 1},
      {"backward loop", {end(), end(), flow(op::kLoop, 0)}, 2},
      {"a jump back with no end after it", {flow(op::kJmpc, 0, 0, cond(0, true, true))}, 0},
      {"main offset past the program", {end()}, 4096},
  };
  for (const Case& c : cases) {
    Program p;
    for (auto w : c.words) p << w;
    EXPECT_EQ(decompile(p, false, c.main), "") << c.what;
  }
}

TEST(VertexDecompiler, RoutinesAreOrderedByBeginThenEnd) {
  Program p;
  p.desc[0] = identity();
  // Target 12 with count 18 gives the range 12 to 30, and count 8 gives 12 to 20. The longer one
  // is called first, so output in order of discovery would fail the test.
  p << flow(op::kCall, 12, 18) << flow(op::kCall, 12, 8) << end();
  // Plain moves fill both called ranges, so each of them returns and its call is written without a
  // return check.
  for (int i = 3; i < 30; ++i) p << arith(op::kMov, r(0), v(1));
  const std::string text = decompile(p);
  EXPECT_NE(text.find("bool sub_0_4096();\nbool sub_12_20();\nbool sub_12_30();\n"), std::string::npos) << text;
  EXPECT_LT(text.find("bool sub_12_20() {"), text.find("bool sub_12_30() {"));
  EXPECT_NE(body(text, "sub_0_4096").find("    {\n        sub_12_30();\n    }\n    // 1: call\n"), std::string::npos);
}

TEST(VertexDecompiler, ForwardJumpsUseGuardsNotDispatch) {
  Program p;
  p.desc[0] = identity();
  // The jump at 0 to 3 makes label 3, giving the stretches 0 to 2 and 3 onwards. Bool uniform 2 is
  // tested with mask 4, that is 1 shifted left by 2.
  p << flow(op::kJmpu, 3, 0, bool_uniform(2)) << arith(op::kMov, o(0), v(0)) << arith(op::kMov, o(1), v(1))
    << arith(op::kMov, o(2), v(2)) << end();
  const std::string text = decompile(p);
  EXPECT_EQ(text.find("while (true) {"), std::string::npos);
  // When the jump is taken, jmp_to is 3: the guard against 0 skips both moves and the guard
  // against 3 lets the third one run. The first stretch has no outer guard, as its label is the
  // start.
  EXPECT_EQ(body(text, "sub_0_4096"),
            "    uint jmp_to = 0u;\n"
            "    // 0: jmpu\n"
            "    if ((uniforms.b & 4u) != 0u) { jmp_to = 3u; }\n"
            "    if (jmp_to <= 0u) {\n"
            "        // 1: mov\n"
            "        pica_output0.xyzw = pica_input0.xyzw;\n"
            "        // 2: mov\n"
            "        pica_output1.xyzw = pica_input1.xyzw;\n"
            "    }\n"
            "    if (jmp_to <= 3u) {\n"
            "        // 3: mov\n"
            "        pica_output2.xyzw = pica_input2.xyzw;\n"
            "        // 4: end\n"
            "        return true;\n"
            "    }\n"
            "    return false;\n");
}

TEST(VertexDecompiler, BackwardJumpUsesDispatch) {
  Program p;
  p.desc[0] = identity();
  // The jump at 1 goes back to 0, which rules out the guarded form. Its path leads into a range
  // still being scanned, so the end at 2 decides and the program is accepted.
  p << arith(op::kAdd, r(0), r(0), v(1)) << flow(op::kJmpc, 0, 0, cond(2, true, false)) << end();
  const std::string text = decompile(p);
  // Label 0 is also the start, so there is a single case. The break leaves the switch only, and
  // the loop then enters case 0 again.
  EXPECT_EQ(body(text, "sub_0_4096"),
            "    uint jmp_to = 0u;\n"
            "    while (true) {\n"
            "        switch (jmp_to) {\n"
            "        case 0u: {\n"
            "            // 0: add\n"
            "            reg_tmp0.xyzw = reg_tmp0.xyzw + pica_input1.xyzw;\n"
            "            // 1: jmpc\n"
            "            if (conditional_code.x) {\n"
            "                { jmp_to = 0u; break; }\n"
            "            }\n"
            "            // 2: end\n"
            "            return true;\n"
            "        }\n"
            "        default: return false;\n"
            "        }\n"
            "    }\n"
            "    return false;\n");
  expect_compiles({text});
}

TEST(VertexDecompiler, IfRunningPastALabelGetsItsOwnCase) {
  // The jump to 3 lands inside the if part (1, 4); the case of label 0 runs
  // the if to 5, past label 3, so 5 becomes a case of its own.
  Program p;
  p.desc[0] = identity();
  // The if at 1 has its then part at 2 to 4 and its else part at 4 to 5, so label 3 falls between
  // the if and its end and dispatch is chosen.
  p << flow(op::kJmpc, 3, 0, cond(3, false, true)) << flow(op::kIfu, 4, 1, bool_uniform(0))
    << arith(op::kMov, o(0), v(0)) << arith(op::kMov, o(1), v(1)) << arith(op::kMov, o(2), v(2)) << end();
  const std::string text = decompile(p);
  const std::string main = body(text, "sub_0_4096");
  EXPECT_NE(main.find("case 3u: {"), std::string::npos) << main;
  // The jump to 5 has to stand at the end of case 0, ahead of case 3. Without it control would
  // fall into case 3 and run the moves at 3 and 4 again.
  EXPECT_NE(main.find("            { jmp_to = 5u; break; }\n        }\n        case 3u: {"), std::string::npos) << main;
  EXPECT_NE(main.find("case 5u: {"), std::string::npos) << main;
  expect_compiles({text});
}

TEST(VertexDecompiler, TextsCompile) {
  std::vector<std::string> texts;
  Program loop;
  loop.desc[0] = identity();
  loop.desc[1] = identity("xy");
  // The loop at 1 has the body 2 to 4. The ifc at 9 has a then part, 10 to 12, that ends the
  // program and an else part, 12 to 13, that returns, so both ways of writing a call appear in one
  // if.
  loop << arith(op::kMova, 0, v(0), 0, 1) << flow(op::kLoop, 3, 0, 1u << 22)
       << arith(op::kAdd, r(1), c(10), r(1), 0, 1) << arith(op::kMul, r(1), c(12), r(1), 0, 3)
       << arith(op::kRcp, r(2), r(1)) << arith(op::kRsq, r(3), r(1), 0, 1)
       << mad(o(0), v(1), c(4), r(2), 0, 2) << madi(o(1), v(1), r(3), c(7), 0, 1)
       << arith(op::kCmp, 2 << 3 | 4, r(1), r(2)) << flow(op::kIfc, 12, 1, cond(0, true, false))
       << arith(op::kDp4, o(2), c(0), r(1)) << end() << arith(op::kDph, o(3), c(3), r(1)) << end();
  texts.push_back(decompile(loop, true));
  // The two settings give different code for the same words: rcp and rsq get their guards only
  // when NaN-safe code is off.
  texts.push_back(decompile(loop, false));
  // An empty text would reach the validator as a shader without exec_shader, so a refusal is
  // reported here first.
  for (const auto& t : texts) ASSERT_FALSE(t.empty());
  expect_compiles(texts);
}

// Random programs, mostly flow control, from a fixed seed: no hang, no crash,
// and the texts that come out compile.
TEST(VertexDecompiler, RandomProgramsEndAndCompile) {
  // The seed is fixed and std::mt19937 is fully specified by the standard, so the word sequence
  // repeats from run to run.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    Program p;
    const std::uint32_t size = 4 + rng() % 60;
    for (std::uint32_t i = 0; i < 4096; ++i) p.desc[i] = rng();
    for (std::uint32_t i = 0; i < size; ++i) {
      // Three of the eight kinds make flow control, one makes an end, and four pick from a short
      // list of opcodes.
      const std::uint32_t kind = rng() % 8;
      std::uint32_t w = rng();
      if (kind < 3) w = (w & 0x03FFFFFF) | (0x20u + rng() % 14) << 26;  // flow control
      // Bits 10 to 21 hold the target. Taking it modulo size + 4 lets some jumps land just past
      // the program while most stay inside it.
      if (kind < 3) w = (w & ~0x3FFC00u) | (rng() % (size + 4)) << 10;  // targets near the program
      if (kind == 3) w = end();
      if (kind >= 4) w = (w & 0x03FFFFFF) | std::uint32_t(std::array{0, 1, 2, 8, 0xB, 0x12, 0x13, 0x38}[rng() % 8]) << 26;
      p << w;
    }
    // A closing end gives paths that run through the random words a place to stop, so fewer
    // programs are refused.
    p << end();
    std::string t = decompile(p, n % 2 == 0);
    if (!t.empty() && texts.size() < 40) texts.push_back(std::move(t));
  }
  ASSERT_GT(texts.size(), 10u);
  expect_compiles(texts);
}

}  // namespace

// Instruction translation: the lines each instruction writes, checked on the
// body of a one-routine program.
#include <gtest/gtest.h>

#include "shader_pack_tool/pica_glsl/pica_words_test.hpp"

namespace {

using namespace pica_words;
using namespace pica_glsl;

// The main routine's body for words followed by an end.
std::string main_body(Program p, bool sanitize = false, bool drop_output1 = false) {
  // The program arrives by value, so the appended end stays in this copy and the caller's program
  // is unchanged.
  p << end();
  auto in = [](std::uint32_t n) { return "pica_input" + std::to_string(n); };
  // With drop_output1 the namer answers an empty string for output 1; the dropped-output case
  // expects no assignment to follow from it.
  auto out = [&](std::uint32_t n) { return drop_output1 && n == 1 ? std::string() : "pica_output" + std::to_string(n); };
  const std::string t = Pica::Shader::Generator::GLSL::DecompileProgram(p.code, p.desc, 0, in, out, sanitize);
  const std::string head = "bool sub_0_4096() {\n";
  const auto b = t.find(head);
  // The marker equals no expected body and contains no expected fragment, so both the exact and
  // the substring checks fail when the main routine is absent.
  if (b == std::string::npos) return "<refused>";
  // Offset p.size - 1 is that of the end appended above. An end line indented more deeply is found
  // too, because its leading spaces contain the four searched for.
  return t.substr(b + head.size(), t.find("    // " + std::to_string(p.size - 1) + ": end", b) - b - head.size());
}

// Words go to offsets from 0 and descs to indices from 0, so the offsets in the expected comments
// are positions in words. The two-word max and min cases give a single descriptor, which both
// instructions use.
struct Case {
  const char* what;
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> descs;
  std::string lines;  // the body up to the final end
  bool sanitize = false;
};

TEST(VertexInstructions, LinesPerInstruction) {
  // A cmp carries two operations in its destination argument, x's above y's: 2 << 3 | 4 expects <
  // on x and > on y, while 2 << 3 | 2 lets both share one lessThan. The guard of rcp is an if
  // without braces, so it needs an assignment after it; the cases with mask 0 or a dropped output
  // check that no lone guard is left to take the next statement as its body.
  const Case cases[] = {
      {"mov with all components", {arith(op::kMov, o(0), v(0))}, {identity()},
       "    // 0: mov\n    pica_output0.xyzw = pica_input0.xyzw;\n"},
      {"negated reversed source", {arith(op::kMov, r(3), v(2))}, {mask("xyzw") | swz("wzyx", 1, true)},
       "    // 0: mov\n    reg_tmp3.xyzw = -pica_input2.wzyx;\n"},
      {"mul into two components keeps the mask on the value", {arith(op::kMul, r(0), v(1), r(2))}, {identity("xy")},
       "    // 0: mul\n    reg_tmp0.xy = (pica_input1.xyzw * reg_tmp2.xyzw).xy;\n"},
      {"dp4 into two components widens", {arith(op::kDp4, r(0), c(4), v(1))}, {identity("xy")},
       "    // 0: dp4\n    reg_tmp0.xy = vec2(dot(uniforms.f[4].xyzw, pica_input1.xyzw));\n"},
      {"dp3 into one component stands alone", {arith(op::kDp3, r(0), c(4), v(1))}, {identity("z")},
       "    // 0: dp3\n    reg_tmp0.z = dot(vec3(uniforms.f[4].xyzw), vec3(pica_input1.xyzw));\n"},
      {"mask 0 writes only the comment", {arith(op::kAdd, r(0), v(0), v(1))}, {identity("")}, "    // 0: add\n"},
      {"rcp guards its assignment", {arith(op::kRcp, r(1), v(0))}, {identity("x")},
       "    // 0: rcp\n    if (pica_input0.xyzw.x != 0.0)\n    reg_tmp1.x = (1.0 / pica_input0.xyzw.x);\n"},
      {"rcp without assignment writes no guard", {arith(op::kRcp, r(1), v(0))}, {identity("")}, "    // 0: rcp\n"},
      {"rsq to a dropped output writes no guard", {arith(op::kRsq, o(1), v(0))}, {identity()}, "    // 0: rsq\n"},
      {"rsq with NaN-safe code has no guard", {arith(op::kRsq, r(1), v(0))}, {identity("x")},
       "    // 0: rsq\n    reg_tmp1.x = inversesqrt(pica_input0.xyzw.x);\n", true},
      {"max and min as built-ins", {arith(op::kMax, r(0), v(0), v(1)), arith(op::kMin, r(0), v(0), v(1))}, {identity()},
       "    // 0: max\n    reg_tmp0.xyzw = max(pica_input0.xyzw, pica_input1.xyzw);\n"
       "    // 1: min\n    reg_tmp0.xyzw = min(pica_input0.xyzw, pica_input1.xyzw);\n"},
      {"max and min NaN-aware", {arith(op::kMax, r(0), v(0), v(1)), arith(op::kMin, r(0), v(0), v(1))}, {identity()},
       "    // 0: max\n    reg_tmp0.xyzw = mix(pica_input1.xyzw, pica_input0.xyzw, greaterThan(pica_input0.xyzw, pica_input1.xyzw));\n"
       "    // 1: min\n    reg_tmp0.xyzw = mix(pica_input1.xyzw, pica_input0.xyzw, lessThan(pica_input0.xyzw, pica_input1.xyzw));\n",
       true},
      {"inverted layout reads a uniform second", {arith_inv(op::kSgei, r(0), v(3), c(95))}, {identity()},
       "    // 0: sgei\n    reg_tmp0.xyzw = vec4(greaterThanEqual(pica_input3.xyzw, uniforms.f[95].xyzw));\n"},
      {"mova into x", {arith(op::kMova, 0, r(4))}, {identity("x")},
       "    // 0: mova\n    address_registers.x = (ivec2(reg_tmp4.xyzw)).x;\n"},
      {"cmp with equal operations", {arith(op::kCmp, 2 << 3 | 2, v(0), v(1))}, {identity()},
       "    // 0: cmp\n    conditional_code = lessThan(vec2(pica_input0.xyzw), vec2(pica_input1.xyzw));\n"},
      {"cmp with two operations", {arith(op::kCmp, 2 << 3 | 4, v(0), v(1))}, {identity()},
       "    // 0: cmp\n    conditional_code.x = pica_input0.xyzw.x < pica_input1.xyzw.x;\n"
       "    conditional_code.y = pica_input0.xyzw.y > pica_input1.xyzw.y;\n"},
      {"cmp with an undefined operation", {arith(op::kCmp + 1, 2 << 3 | 1, v(0), v(1))}, {identity()}, "    // 0: cmp\n"},
      {"mad", {mad(o(2), v(0), c(1), r(2))}, {identity()},
       "    // 0: mad\n    pica_output2.xyzw = pica_input0.xyzw * uniforms.f[1].xyzw + reg_tmp2.xyzw;\n"},
      {"nop and emit", {flow(op::kNop), flow(op::kEmit)}, {identity()}, "    // 0: nop\n    // 1: emit\n"},
  };
  for (const Case& c : cases) {
    Program p;
    for (std::size_t i = 0; i < c.descs.size(); ++i) p.desc[i] = c.descs[i];
    for (auto w : c.words) p << w;
    // Output 1 is dropped in every case, which matters only to the rsq case that writes o(1). The
    // comparison is exact, so a changed space or line break also fails.
    EXPECT_EQ(main_body(p, c.sanitize, true), c.lines) << c.what;
  }
}

TEST(VertexInstructions, OffsetRegistersShareOneVariablePerStretch) {
  Program p;
  p.desc[0] = identity();
  // The last argument picks the address register: 1 expects address_registers.x and 2 expects .y.
  // Offsets 0 and 1 both read c(8) through x and share one variable; offset 2 goes through y and
  // needs its own. The mova at 3 changes the address, so the value read before it is stale and
  // offset 4 must fetch again. The emit at 5 also ends the stretch, hence the third fetch through
  // x at offset 6.
  p << arith(op::kAdd, r(0), c(8), v(0), 0, 1) << arith(op::kMul, r(1), c(8), v(0), 0, 1)
    << arith(op::kAdd, r(2), c(8), v(0), 0, 2) << arith(op::kMova, 0, v(1)) << arith(op::kMov, r(3), c(8), 0, 0, 1)
    << flow(op::kEmit) << arith(op::kMov, r(4), c(8), 0, 0, 1);
  const std::string body = main_body(p);
  // Variable names carry the offset that declared them, as in pica_off_4_1, so a repeated fetch in
  // the same scope does not declare one name twice.
  EXPECT_EQ(body,
            "    // 0: add\n"
            "    vec4 pica_off_0_1 = get_offset_register(8, address_registers.x);\n"
            "    reg_tmp0.xyzw = pica_off_0_1.xyzw + pica_input0.xyzw;\n"
            "    // 1: mul\n"
            "    reg_tmp1.xyzw = pica_off_0_1.xyzw * pica_input0.xyzw;\n"
            "    // 2: add\n"
            "    vec4 pica_off_2_1 = get_offset_register(8, address_registers.y);\n"
            "    reg_tmp2.xyzw = pica_off_2_1.xyzw + pica_input0.xyzw;\n"
            "    // 3: mova\n"
            "    address_registers.xy = ivec2(pica_input1.xyzw);\n"
            "    // 4: mov\n"
            "    vec4 pica_off_4_1 = get_offset_register(8, address_registers.x);\n"
            "    reg_tmp3.xyzw = pica_off_4_1.xyzw;\n"
            "    // 5: emit\n"
            "    // 6: mov\n"
            "    vec4 pica_off_6_1 = get_offset_register(8, address_registers.x);\n"
            "    reg_tmp4.xyzw = pica_off_6_1.xyzw;\n");
}

TEST(VertexInstructions, ConditionsAndUniformTests) {
  struct Cond {
    std::uint32_t word;
    const char* text;
  };
  // The first argument of cond picks how the flags combine: 0 is any, 1 is all, 2 is x alone and 3
  // is y alone. The other two are the values x and y are compared with, so a false one appears
  // negated. For jmpu a count of 1 inverts the test: uniform 15 gives bit 32768 and == 0u.
  const Cond conds[] = {
      {flow(op::kJmpc, 9, 0, cond(0, true, true)), "any(conditional_code)"},
      {flow(op::kJmpc, 9, 0, cond(1, false, false)), "all(not(conditional_code))"},
      {flow(op::kJmpc, 9, 0, cond(0, true, false)), "any(bvec2(conditional_code.x, !conditional_code.y))"},
      {flow(op::kJmpc, 9, 0, cond(2, false, true)), "!conditional_code.x"},
      {flow(op::kJmpc, 9, 0, cond(3, false, true)), "conditional_code.y"},
      {flow(op::kJmpu, 9, 1, bool_uniform(15)), "(uniforms.b & 32768u) == 0u"},
      {flow(op::kJmpu, 9, 0, bool_uniform(0)), "(uniforms.b & 1u) != 0u"},
  };
  for (const Cond& c : conds) {
    Program p;
    p << c.word;
    // Nops fill offsets 1 to 8, which puts the end from main_body at offset 9, the jump target.
    for (int i = 1; i < 9; ++i) p << flow(op::kNop);
    EXPECT_NE(main_body(p).find(std::string("if (") + c.text + ") { jmp_to = 9u; }"), std::string::npos) << c.text;
  }
  // callu and ifu never invert: bit 0 is their count.
  Program p;
  // Offset 0 calls 3..4 and offset 1 runs 2..3 or else 3..4, so both use the nop at 3 as a
  // routine. Both test uniform 1, which is bit value 2.
  p << flow(op::kCallu, 3, 1, bool_uniform(1) | 1) << flow(op::kIfu, 3, 0, bool_uniform(1) | 1) << end()
    << flow(op::kNop);
  const std::string body = main_body(p);
  // Only the if branch returns true, because its routine is the end at offset 2; the nop routine
  // comes back to its caller.
  EXPECT_NE(body.find("    if ((uniforms.b & 2u) != 0u) {\n        sub_3_4();\n    }\n    // 1: ifu\n"
                      "    if ((uniforms.b & 2u) != 0u) {\n        sub_2_3();\n        return true;\n    } else {\n        sub_3_4();\n    }\n"),
            std::string::npos)
      << body;
}

TEST(VertexInstructions, EndingCallsAndIfsStopTheRange) {
  // A call of a routine that always ends: nothing after it is emitted.
  Program call;
  // The call at 0 runs 3..4, which holds only an end, so the mov at 1 can't be reached. The main
  // routine then writes no end comment for main_body to cut at, so the whole text is checked,
  // closing brace included.
  call << flow(op::kCall, 3, 1) << arith(op::kMov, o(0), v(0)) << end() << end();
  const std::string t = Pica::Shader::Generator::GLSL::DecompileProgram(
      call.code, call.desc, 0, [](std::uint32_t) { return "i"; }, [](std::uint32_t) { return "o"; }, false);
  EXPECT_NE(t.find("bool sub_0_4096() {\n    // 0: call\n    {\n        sub_3_4();\n        return true;\n    }\n}\n"),
            std::string::npos)
      << t;
  // An if without else whose if part always ends continues at its target.
  Program ifu;
  // Count 0 means no else part. The if part is the end at 1, and with a false condition control
  // goes on at offset 2, so the mov there must still appear.
  ifu << flow(op::kIfu, 2, 0, bool_uniform(0)) << end() << arith(op::kMov, o(0), v(0));
  EXPECT_NE(main_body(ifu).find("    // 2: mov\n"), std::string::npos);
}

}  // namespace

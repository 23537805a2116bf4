// Dialect conversion: the layout rewriting table, refusals, and generated
// vertex texts that the OpenGL validator then accepts.
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"

#include <gtest/gtest.h>

namespace {

using Fast::Renderer3ds::TranslatePicaShaderToOpenGl43;

// Each input is placed after a valid version line, and the whole output is compared, so spacing
// counts as well as content.
TEST(Gl43Dialect, Rewrites) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases cover dropping set 0 with the other qualifiers kept in order, removing a list that
  // becomes empty, mixed case and spaces, empty items between commas, and identifiers that only
  // contain the keyword. The last one repeats the depth statement to show that the second copy
  // stays as it was.
  const Case cases[] = {
      {"layout(set=0,binding=1) uniform sampler2D pica_texture0;", "layout(binding=1) uniform sampler2D pica_texture0;"},
      {"layout(set=0,binding=4,std140) uniform PicaFragmentUniforms {",
       "layout(binding=4, std140) uniform PicaFragmentUniforms {"},
      {"layout(set=0,binding=5,r32ui) uniform uimage2D pica_shadow_buffer;",
       "layout(binding=5, r32ui) uniform uimage2D pica_shadow_buffer;"},
      {"layout(location=0) in vec4 pica_primary_color;", "layout(location=0) in vec4 pica_primary_color;"},
      {"layout(set=0) uniform X;", " uniform X;"},
      {"layout( SET = 0 , binding = 2 ) uniform X;", "layout(binding = 2) uniform X;"},
      {"layout (location=1,,) in vec2 a;", "layout(location=1) in vec2 a;"},
      {"int mylayout; int layout_x;", "int mylayout; int layout_x;"},
      {"gl_Position = vec4(pica_position.x, pica_position.y, -pica_position.z, pica_position.w);\n"
       "gl_Position = vec4(pica_position.x, pica_position.y, -pica_position.z, pica_position.w);",
       "gl_Position = vec4(pica_position.x, pica_position.y, -2.0 * pica_position.z - pica_position.w, pica_position.w);\n"
       "gl_Position = vec4(pica_position.x, pica_position.y, -pica_position.z, pica_position.w);"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    // The spaces around the version text check that the first line is trimmed before comparison;
    // they do not appear in the result.
    ASSERT_TRUE(TranslatePicaShaderToOpenGl43(std::string("   #version 450   \n") + c.in, out, &error)) << c.in << error;
    EXPECT_EQ(out, std::string("#version 430\n") + c.out);
  }
  std::string out;
  // A text without a newline has no remainder to append, and a null error pointer must be
  // accepted.
  EXPECT_TRUE(TranslatePicaShaderToOpenGl43("#version 450", out, nullptr));
  EXPECT_EQ(out, "#version 430");
}

// Checks the exact message for each refusal, so a text rejected for a different reason fails the
// test.
TEST(Gl43Dialect, Refusals) {
  struct Case {
    const char* in;
    const char* message;
  };
  // "450 core" fails because the trimmed line must match in full, and a leading newline fails
  // because the first line is then empty. The keyword at the very end of the text checks that the
  // search for a parenthesis stops at the boundary.
  const Case cases[] = {
      {"#version 450 core\n", "canonical PICA shader is not GLSL 4.5"},
      {"\n#version 450\n", "canonical PICA shader is not GLSL 4.5"},
      {"#version 450\nuniform texture2D t;", "separate Vulkan texture/sampler declarations are unsupported"},
      {"#version 450\nuniform sampler s;", "separate Vulkan texture/sampler declarations are unsupported"},
      {"#version 450\nlayout uniform X;", "GLSL layout keyword has no qualifier list"},
      {"#version 450\nlayout", "GLSL layout keyword has no qualifier list"},
      {"#version 450\nlayout(binding=1", "GLSL layout qualifier list is unterminated"},
      {"#version 450\nlayout(push_constant) uniform P { int a; };", "Vulkan push constants are not part of the canonical OpenGL path"},
      {"#version 450\nlayout(set=1,binding=0) uniform X;", "OpenGL PICA shaders require descriptor set zero"},
      {"#version 450\nlayout(set=00) uniform X;", "OpenGL PICA shaders require descriptor set zero"},
  };
  for (const Case& c : cases) {
    // Starting from "stale" proves that a refusal clears old output; an initially empty string
    // could not show that.
    std::string out = "stale", error;
    EXPECT_FALSE(TranslatePicaShaderToOpenGl43(c.in, out, &error)) << c.in;
    EXPECT_EQ(error, c.message) << c.in;
    EXPECT_EQ(out, "");
  }
}

}  // namespace

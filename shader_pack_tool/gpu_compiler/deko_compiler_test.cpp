// The compiler layer against two outside oracles: glslangValidator with
// spirv-val (OpenGL SPIR-V rules) must agree with every verdict outside the
// dialect checks, and Mesa's llvmpipe, whose front end is of the console
// compiler's family, must refuse what the dialect checks refuse. Images are
// checked field by field and their SPIR-V again with spirv-val.
#include "shader_pack_tool/gpu_compiler/deko_compiler.hpp"

#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shader_pack_tool/gpu_compiler/dksh_layout.hpp"
#include "shader_pack_tool/gpu_compiler/gl_dialect.hpp"
#include "tests/support/test_support.hpp"

namespace gpu_compiler {
namespace {

using test_support::run_command;
using test_support::scratch_dir;

// The function-local static runs the initialiser on the first call and skips it on later ones, so
// each test can call this freely and the front end still starts once per process.
void init_once() {
  static const bool init = (glsl_frontend_init(), true);
  (void)init;
}

// An empty vector stands for a refused text, which is how the verdict test reads its result. After
// a successful compile the image is fetched in two steps: the null call gives the size, and the
// second call fills a buffer of exactly that size and must return the same number.
std::vector<std::uint8_t> compile(unsigned stage, const std::string& text) {
  init_once();
  DekoCompiler c(stage, 3);
  if (!c.CompileGlsl(text.c_str())) return {};
  std::vector<std::uint8_t> image(c.OutputDkshMemory(nullptr, 0));
  EXPECT_EQ(c.OutputDkshMemory(image.data(), image.size()), image.size());
  return image;
}

// Copies with memcpy because the byte buffer promises no alignment for a 32-bit read. The value
// comes out in host byte order, so the expectations hold on a little-endian machine. There is no
// bounds check: the caller must know that four bytes exist at the offset.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// glslangValidator -G, then spirv-val for OpenGL 4.5.
bool glslang_oracle(unsigned stage, const std::string& text) {
  const auto dir = scratch_dir("oracle");
  { std::ofstream(dir / "s.glsl", std::ios::binary) << text; }
  // Any stage but vertex is taken as fragment, so a case for another stage would need its own
  // suffix here and in the Mesa oracle.
  const std::string kind = stage == kStageVertex ? "vert" : "frag";
  // The stream above is a temporary that closes at the end of its statement, so the whole text is
  // on disk before the command reads it.
  const auto g = run_command("glslangValidator -G -S " + kind + " -o '" + (dir / "s.spv").string() + "' '" +
                             (dir / "s.glsl").string() + "'");
  // A refusal by the front end is already the verdict, and there is then no module worth handing
  // to spirv-val.
  if (g.status != 0) return false;
  return run_command("spirv-val --target-env opengl4.5 '" + (dir / "s.spv").string() + "'").status == 0;
}

// Mesa llvmpipe, OpenGL 4.5 core: compile and link one stage.
bool mesa_oracle(unsigned stage, const std::string& text) {
  const auto dir = scratch_dir("mesa");
  { std::ofstream(dir / "s.glsl", std::ios::binary) << text; }
  const auto r = run_command(std::string(KO2VR_MESA_GLSL_CHECK) + (stage == kStageVertex ? " vert '" : " frag '") +
                             (dir / "s.glsl").string() + "'");
  // Exit 1 is a real refusal, but exit 2 means the checker got no context. Without this
  // expectation a machine lacking llvmpipe would look like one that refuses every shader.
  EXPECT_TRUE(r.status == 0 || WEXITSTATUS(r.status) == 1) << "no llvmpipe context: " << r.out;
  return r.status == 0;
}

// The verdict cases are made by editing this text and the fragment one below through exact
// substrings such as "c[3]" or "binding = 0". Changing the spelling or spacing here breaks those
// edits.
const std::string kVertex =
    "#version 430\n"
    "layout(binding = 0, std140) uniform VertexUniforms {\n"
    "    mat4 mvp;\n"
    "    vec4 c[96];\n"
    "};\n"
    "layout(location = 0) in vec4 in_position;\n"
    "layout(location = 1) in vec4 in_color;\n"
    "layout(location = 0) out vec4 v_color;\n"
    "out gl_PerVertex { vec4 gl_Position; };\n"
    "void main() {\n"
    "    gl_Position = mvp * in_position;\n"
    "    v_color = in_color * c[3];\n"
    "}\n";

const std::string kFragment =
    "#version 430\n"
    "layout(binding = 0) uniform sampler2D tex0;\n"
    "layout(location = 0) in vec4 v_color;\n"
    "layout(location = 0) out vec4 frag_color;\n"
    "void main() {\n"
    "    vec4 t = texture(tex0, v_color.xy);\n"
    "    if (t.a < 0.5) discard;\n"
    "    frag_color = v_color * t;\n"
    "}\n";

// Replaces the first occurrence and leaves later ones alone. A missing substring is reported as a
// test failure, since the unchanged text would otherwise be compiled under the name of a case it
// does not represent.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from;
  } else {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(DekoCompiler, VertexAndFragmentPairCompileToTruthfulImages) {
  const auto dir = scratch_dir("pair");
  for (auto [stage, text, kind] : {std::tuple{kStageVertex, kVertex, "Vertex"},
                                   std::tuple{kStageFragment, kFragment, "Fragment"}}) {
    const auto image = compile(stage, text);
    // Fatal on purpose: the reads below use fixed offsets inside the first 48 bytes, and size
    // minus 48 would wrap for a shorter image. Being strictly greater also demands a non-empty
    // code section.
    ASSERT_GT(image.size(), 48u) << kind;
    EXPECT_EQ(std::memcmp(image.data(), "DKSH", 4), 0);
    EXPECT_EQ(u32(image, 4), 24u);
    EXPECT_EQ(u32(image, 8), 48u);
    EXPECT_EQ(u32(image, 12), image.size() - 48);
    EXPECT_EQ(u32(image, 16), 24u);
    EXPECT_EQ(u32(image, 20), 1u);
    // The program entry starts at 24, so its stage is the first word there: 0 for the vertex
    // image, 4 for the fragment one. The tag follows at 24 + 4 = 28 and the code offset at 24 + 8
    // = 32.
    EXPECT_EQ(u32(image, 24), stage);
    EXPECT_EQ(std::memcmp(image.data() + 28, "SPV1", 4), 0);
    EXPECT_EQ(u32(image, 32), 48u);
    EXPECT_EQ(u32(image, 36), image.size() - 48);
    EXPECT_EQ(u32(image, 44), 0u);  // per-warp scratch
    const auto spv = dir / (std::string(kind) + ".spv");
    std::ofstream(spv, std::ios::binary).write(reinterpret_cast<const char*>(image.data() + 48),
                                               static_cast<std::streamsize>(image.size() - 48));
    EXPECT_EQ(run_command("spirv-val --target-env opengl4.5 '" + spv.string() + "'").status, 0);
    const auto dis = run_command("spirv-dis '" + spv.string() + "'");
    // The kind strings are spelled as SPIR-V execution models so that they can be matched here.
    // This catches an image whose header names one stage while its module was built for another.
    EXPECT_NE(dis.out.find("OpEntryPoint " + std::string(kind) + " "), std::string::npos) << dis.out;
  }
}

TEST(DekoCompiler, VerdictsAgreeWithTheOracles) {
  struct Case {
    const char* name;
    unsigned stage;
    std::string text;
    bool ok;       // the layer's verdict
    bool dialect;  // refused by the dialect checks; glslangValidator is not asked
    bool mesa;     // llvmpipe's verdict
  };
  // The verdicts differ where the dialect is narrower than desktop OpenGL: llvmpipe takes
  // "#version 450", the layer does not. The last case renames just the declaration of t, so its
  // later uses are undeclared and it fails as ordinary GLSL; the scan must not object to "set"
  // outside a layout list.
  const Case cases[] = {
      {"vertex", kStageVertex, kVertex, true, false, true},
      {"fragment", kStageFragment, kFragment, true, false, true},
      {"syntax error", kStageFragment, replace(kFragment, "discard;", "discard"), false, false, false},
      {"undeclared name", kStageVertex, replace(kVertex, "c[3]", "d[3]"), false, false, false},
      {"fragment-only built-in in a vertex shader", kStageVertex,
       replace(kVertex, "in_color * c[3]", "gl_FragCoord"), false, false, false},
      {"fragment text as vertex", kStageVertex, kFragment, false, false, false},
      {"no main", kStageFragment, replace(kFragment, "void main()", "void other()"), false, false, false},
      {"type mismatch", kStageFragment, replace(kFragment, "vec4 t =", "float t ="), false, false, false},
      {"set in a layout", kStageFragment, replace(kFragment, "binding = 0", "set = 0, binding = 0"), false, true,
       false},
      {"push constants", kStageVertex,
       replace(kVertex, "layout(binding = 0, std140) uniform", "layout(push_constant) uniform"), false, true, false},
      {"separate texture and sampler", kStageFragment,
       replace(replace(kFragment, "uniform sampler2D tex0;",
                       "uniform texture2D tex0;\nlayout(binding = 1) uniform sampler smp;"),
               "texture(tex0,", "texture(sampler2D(tex0, smp),"),
       false, true, false},
      {"version 450", kStageFragment, replace(kFragment, "#version 430", "#version 450"), false, true, true},
      {"version 430 core", kStageFragment, replace(kFragment, "#version 430", "#version 430 core"), false, true, true},
      {"spaced version directive", kStageFragment, replace(kFragment, "#version 430", "# \tversion 430"), false,
       true, true},
      {"second version line", kStageFragment, replace(kFragment, "#version 430\n", "#version 430\n#version 430\n"),
       false, true, false},
      {"no version line", kStageFragment, replace(kFragment, "#version 430\n", ""), false, true, false},
      {"commented-out set", kStageFragment, replace(kFragment, "binding = 0", "/* set = 0, */ binding = 0"), true,
       false, true},
      {"set as a name", kStageFragment, replace(kFragment, "vec4 t =", "vec4 set =") , false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!compile(c.stage, c.text).empty(), c.ok);
    // glslang accepts some of the constructs the dialect refuses, so its answer would not be
    // comparable for these cases.
    if (!c.dialect) {
      EXPECT_EQ(glslang_oracle(c.stage, c.text), c.ok);
    }
    // Asks the scan directly, so a refusal is pinned to the dialect checks or to the compiler
    // behind them, not merely to the layer as a whole.
    EXPECT_EQ(find_dialect_violation(c.text).has_value(), c.dialect);
    EXPECT_EQ(mesa_oracle(c.stage, c.text), c.mesa);
  }
}

TEST(DekoCompiler, NoImageWithoutASuccessfulCompile) {
  init_once();
  DekoCompiler c(kStageFragment, 3);
  EXPECT_EQ(c.OutputDkshMemory(nullptr, 0), 0u);
  EXPECT_FALSE(c.CompileGlsl(nullptr));
  EXPECT_FALSE(c.CompileGlsl("#version 430\nvoid main() { bad }\n"));
  EXPECT_EQ(c.OutputDkshMemory(nullptr, 0), 0u);
  // Stages run from 0 to 5, so 6 is the first number past the end. The text is the valid fragment
  // shader, which leaves the stage as the reason for the refusal.
  DekoCompiler out_of_range(6, 3);
  EXPECT_FALSE(out_of_range.CompileGlsl(kFragment.c_str()));
  // Too small a buffer is not filled.
  DekoCompiler ok(kStageFragment, 0);
  // Must stop the test on failure: with a size of 0, the size - 1 below would wrap to a huge
  // allocation.
  ASSERT_TRUE(ok.CompileGlsl(kFragment.c_str()));
  const std::size_t size = ok.OutputDkshMemory(nullptr, 0);
  // The fill differs from 'D', the first byte of an image, so an unchanged small[0] shows that no
  // copy from the start of the image took place.
  std::vector<std::uint8_t> small(size - 1, 0xEE);
  EXPECT_EQ(ok.OutputDkshMemory(small.data(), small.size()), 0u);
  EXPECT_EQ(small[0], 0xEE);
}

}  // namespace
}  // namespace gpu_compiler

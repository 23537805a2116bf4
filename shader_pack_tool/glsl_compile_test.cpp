// The validated compile: the size and text limits, the stage mapping, and
// the DKSH check on hand-made images (never on compiler output, which passes
// by construction).
#include "shader_pack_tool/glsl_compile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shader_pack/shader_pack.hpp"
#include "shader_pack_tool/tool_constants.hpp"

namespace Ko2vrNativeGame {
namespace {

const std::string kFragment =
    "#version 430\n"
    "layout(location = 0) out vec4 frag_color;\n"
    "void main() { frag_color = gl_FragCoord; }\n";

TEST(GlslCompile, LimitsAndStages) {
  std::vector<std::uint8_t> image = {1, 2, 3};
  // The text ends in a line comment, so padding it with x up to the size limit keeps it valid
  // GLSL.
  std::string exact = kFragment + "//";
  exact.resize(shader_pack_tool::kMaxGlslBytes, 'x');
  EXPECT_TRUE(CompileGlslToValidatedDksh(1, exact, image));
  EXPECT_TRUE(shader_pack::dksh_image_is_sound(image));
  // The image still holds the previous result here, so finding it empty afterwards shows that a
  // refused text clears it.
  EXPECT_FALSE(CompileGlslToValidatedDksh(1, exact + "x", image));
  EXPECT_TRUE(image.empty());
  EXPECT_FALSE(CompileGlslToValidatedDksh(1, "", image));
  // The NUL is added as a one-character std::string, since a C literal would be cut off at it.
  EXPECT_FALSE(CompileGlslToValidatedDksh(1, kFragment + std::string(1, '\0') + "junk", image));
  // Any stage but 0 is a fragment shader here; gl_FragCoord exists only there.
  EXPECT_TRUE(CompileGlslToValidatedDksh(7, kFragment, image));
  EXPECT_TRUE(CompileGlslToValidatedDksh(-1, kFragment, image));
  // Stage 0 compiles as a vertex shader, where gl_FragCoord does not exist, so the same text now
  // fails.
  EXPECT_FALSE(CompileGlslToValidatedDksh(0, kFragment, image));
  EXPECT_TRUE(image.empty());
}

TEST(GlslCompile, BindingRefusesBadArguments) {
  // A non-null marker, never dereferenced, so that a later null can only have been written by the
  // binding.
  void* image = reinterpret_cast<void*>(1);
  std::size_t size = 5;
  // Stage 6 is one above the highest the binding accepts, and stage 4 in the calls below is the
  // fragment stage.
  EXPECT_EQ(CompileGlslToDksh(6, kFragment.c_str(), &image, &size), 0);
  EXPECT_EQ(CompileGlslToDksh(4, nullptr, &image, &size), 0);
  EXPECT_EQ(CompileGlslToDksh(4, kFragment.c_str(), nullptr, &size), 0);
  EXPECT_EQ(CompileGlslToDksh(4, kFragment.c_str(), &image, nullptr), 0);
  ASSERT_EQ(CompileGlslToDksh(4, kFragment.c_str(), &image, &size), 1);
  EXPECT_GT(size, 48u);
  FreeDkshImage(image);
  // The pointer still holds the freed image at this point. The failed compile must reset it to
  // null and the size to 0.
  EXPECT_EQ(CompileGlslToDksh(4, "#version 430\nnot glsl\n", &image, &size), 0);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, 0u);
}

// A sound image: header 24, control 64, code 32, program table at 24, count 1.
std::vector<std::uint8_t> image(std::size_t size = 96) {
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data(), "DKSH", 4);
  auto put = [&b](std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  // The control size includes the header, so 64 + 32 fills the 96 bytes exactly.
  put(4, 24);
  put(8, 64);
  put(12, 32);
  put(16, 24);
  put(20, 1);
  return b;
}

TEST(DkshCheck, HandMadeImages) {
  struct Case {
    const char* what;
    std::size_t at;  // field to set, or SIZE_MAX for none
    std::uint32_t value;
    std::size_t size;
    bool sound;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  // Most cases change one field of the sound image to sit on or just past a limit. The table needs
  // 24 bytes within the control part, so 64 - 24 = 40 passes and 41 fails. In 32 bits, 64 +
  // 0xFFFFFFF0 would wrap to 48 and look as if it fitted, and 0xFFFFFFF8 + 24 would wrap to 16.
  const Case cases[] = {
      {"sound", kNone, 0, 96, true},
      {"23 bytes", kNone, 0, 23, false},
      {"bad magic", 0, 0x48534B45, 96, false},
      {"header size 20", 4, 20, 96, false},
      {"control below header", 8, 23, 96, false},
      {"code size 0", 12, 0, 96, false},
      {"control plus code one above size", 12, 33, 96, false},
      {"control plus code wraps 32 bits", 12, 0xFFFFFFF0, 96, false},
      {"program count 0", 20, 0, 96, false},
      {"program count 17", 20, 17, 96, false},
      {"program count 16", 20, 16, 96, true},
      {"table offset below header", 16, 20, 96, false},
      {"table offset above control minus 24", 16, 41, 96, false},
      {"table offset at control minus 24", 16, 40, 96, true},
      {"table offset wraps", 16, 0xFFFFFFF8, 96, false},
      {"scratch 16385", 24 + 20, 16385, 96, false},
      {"scratch 16384", 24 + 20, 16384, 96, true},
      {"trailing bytes", kNone, 0, 200, true},
  };
  for (const Case& c : cases) {
    // The image is built with at least 96 bytes so that the header writes fit, and only then cut
    // to the size of the case, such as 23.
    auto b = image(std::max<std::size_t>(c.size, 96));
    if (c.at != kNone) std::memcpy(b.data() + c.at, &c.value, 4);
    b.resize(c.size);
    EXPECT_EQ(shader_pack::dksh_image_is_sound(b), c.sound) << c.what;
  }
}

}  // namespace
}  // namespace Ko2vrNativeGame

// The setup program with the real tillerane-shader-pack: the tool beside the
// setup program is found and asked for its identity and jobs, and the setup
// program's worker client compiles a bundle of real GLSL through the tool's
// workers into a pack whose images carry valid SPIR-V.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/shader_pack_tool.hpp"
#include "shader_pack/shader_pack.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using ko2vr_fixtures::sample;
using test_support::run_command;
using test_support::scratch_dir;

// Both programs come from the build's bin folder. The first test copies them into a scratch kit,
// while the second runs kTool where it lies.
const fs::path kBin = fs::path(KO2VR_BINARY_DIR) / "bin";
const fs::path kTool = kBin / "tillerane-shader-pack";

// The scratch kit receives only the two programs, so the precompiled shaders reported below show
// that the helper was found without naming it on the command line.
TEST(SetupWithTool, SampleRunFindsTheToolBesideTheProgram) {
  const fs::path kit = scratch_dir("kit");
  // The pair must share a folder: find_shader_pack_tool looks in the program's folder and its
  // tools/ subfolder and nowhere else.
  for (const char* program : {"ko2vr-switch-setup", "tillerane-shader-pack"})
    fs::copy_file(kBin / program, kit / program);
  const fs::path out = kit / "sd";
  const auto r = test_process::run_program(
      kit / "ko2vr-switch-setup",
      {sample("dumps/sample.3ds").string(), "--game-config", sample("manifests/game-config.json").string(), "--nro",
       sample("nro/ko2vr.nro").string(), "--out", out.string(), "--jobs", "2"},
      kit);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each of the four step markers has to appear somewhere in the output; their order is not
  // checked.
  for (const char* line : {"[1/4] ", "[2/4] ", "[3/4] ", "[4/4] "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The sample title's shaders are precompiled, and a second run reuses them.
  EXPECT_NE(r.out.find("Precompiled "), std::string::npos) << r.out;
  // Searched apart from "Precompiled ", so the text printed between the two fragments can change
  // without breaking the test.
  EXPECT_NE(r.out.find(" Switch shaders"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out / "switch" / "ko2vr" / "game" / "ko2vr_title_aot.so"));
  // The arguments repeat the first run, output folder included. The second run therefore meets the
  // files the first one left, which is what makes the " cached)" text possible.
  const auto again = test_process::run_program(
      kit / "ko2vr-switch-setup",
      {sample("dumps/sample.3ds").string(), "--game-config", sample("manifests/game-config.json").string(), "--nro",
       sample("nro/ko2vr.nro").string(), "--out", out.string(), "--jobs", "2"},
      kit);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(" cached)"), std::string::npos) << again.out;
}

// Serves twice below: as the stage 0 job that must compile, and as the stage 2 job. Because the
// source itself is good, the second can only fail for its stage.
const std::string kVertex =
    "#version 430\n"
    "layout(binding = 0, std140) uniform VertexUniforms {\n"
    "    vec4 c[96];\n"
    "};\n"
    "layout(location = 0) in vec4 in_position;\n"
    "layout(location = 0) out vec4 v_color;\n"
    "out gl_PerVertex { vec4 gl_Position; };\n"
    "void main() {\n"
    "    gl_Position = vec4(dot(in_position, c[0]), dot(in_position, c[1]), dot(in_position, c[2]), 1.0);\n"
    "    v_color = c[4];\n"
    "}\n";

// The variant becomes a float literal, so fragment(3) multiplies by 3.0 and the six jobs built
// from it differ in source text as well as in key.
std::string fragment(int variant) {
  return "#version 430\n"
         "layout(location = 0) in vec4 v_color;\n"
         "layout(location = 0) out vec4 frag_color;\n"
         "void main() {\n"
         "    frag_color = v_color * " +
         std::to_string(variant) + ".0;\n}\n";
}

// Copies the bytes instead of casting the pointer, since the position need not be aligned. The
// value is read in the host's byte order, and the caller must make sure four bytes exist at that
// position.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(SetupWithTool, WorkerClientCompilesABundleThroughTheTool) {
  auto info = shader_pack::query_tool_info(kTool);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->uam_identity, "glslang-stand-in");
  shader_pack::ShaderJobBundle bundle;
  // Identity and recipe are taken from the tool's own answer and come back in the stamp line
  // checked further down.
  bundle.uam_identity = info->uam_identity;
  bundle.recipe = info->recipe_version;
  bundle.fast = true;
  // No real files stand behind these two sizes; the test meets them again as romfs=10 and code=20
  // in the stamp.
  bundle.romfs_size = 10;
  bundle.code_size = 20;
  bundle.jobs.push_back({kVertex, 100, 0});
  for (int i = 1; i <= 6; ++i) bundle.jobs.push_back({fragment(i), 200u + i, 1});
  bundle.jobs.push_back({"#version 430\nvoid main() { broken }\n", 300, 1});
  bundle.jobs.push_back({kVertex, 400, 2});  // the worker refuses stage 2

  const fs::path cache = scratch_dir("cache");
  auto outcome = shader_pack::compile_shader_bundle(kTool, bundle, cache, 3, {});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Nine jobs went in: one vertex and six fragment shaders succeed, the broken source and the
  // refused stage fail. Nothing is left unattempted, so a failed job does not keep the others from
  // being tried.
  EXPECT_EQ(outcome->written, 7u);
  EXPECT_EQ(outcome->failed, 2u);
  EXPECT_EQ(outcome->unattempted, 0u);
  EXPECT_EQ(test_support::slurp(outcome->stamp_path),
            "recipe=2 uam=glslang-stand-in fast=1 romfs=10 code=20\n");

  // Every image of the pack is sound and holds SPIR-V of its stage.
  const std::string pack = test_support::slurp(outcome->pack_path);
  ASSERT_GE(pack.size(), 16u);
  std::uint32_t count;
  std::memcpy(&count, pack.data() + 8, 4);
  ASSERT_EQ(count, 7u);
  const fs::path spv = cache / "image.spv";
  // Rows of 24 bytes follow a 16-byte header. Row 2 starts at 16 + 48 = 64, so its offset, size
  // and stage are read at 72, 76 and 80.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset, size, stage;
    std::memcpy(&offset, pack.data() + 16 + 24 * i + 8, 4);
    std::memcpy(&size, pack.data() + 16 + 24 * i + 12, 4);
    std::memcpy(&stage, pack.data() + 16 + 24 * i + 16, 4);
    // Widened to 64 bits because a 32-bit sum could wrap round and pass. It has to hold before the
    // slice below is taken.
    ASSERT_LE(std::uint64_t{offset} + size, pack.size());
    const std::vector<std::uint8_t> image(pack.begin() + offset, pack.begin() + offset + size);
    EXPECT_TRUE(shader_pack::dksh_image_is_sound(image));
    EXPECT_EQ(u32(image, 24), stage == 0 ? 0u : 4u);  // pipeline stage in the program entry
    // The module starts after the first 48 bytes of the image. The temporary stream closes at the
    // end of this statement, so the file is complete before spirv-val opens it.
    std::ofstream(spv, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data() + 48), static_cast<std::streamsize>(size - 48));
    EXPECT_EQ(run_command("spirv-val --target-env opengl4.5 '" + spv.string() + "'").status, 0);
  }

  // A second run finds the stamped pack.
  auto again = shader_pack::compile_shader_bundle(kTool, bundle, cache, 3, {});
  ASSERT_TRUE(again.ok());
  // Two failed jobs did not prevent the stamp: once every job has been tried, the same bundle is
  // served from the cache and still reports its seven shaders.
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->written, 7u);
}

}  // namespace

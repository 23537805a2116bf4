// The SD-card files: the shader template, resources.o2r, text files, settings.
#include "kit_tools/sd_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::scratch_dir;


TEST(SdFiles, DefaultShaderTemplateCompilesAsAFragmentShader) {
  auto dir = scratch_dir("glsl");
  ASSERT_TRUE(platform::write_file(dir / "default.frag", switch_setup::default_shader_template()).ok());
  // The option names the fragment stage explicitly. The validator exits with a non-zero status
  // when the text does not compile, and its output is then shown with the failure.
  auto r = test_support::run_command("glslangValidator -S frag " + (dir / "default.frag").string());
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(SdFiles, ResourceArchivePassesUnzipWithFixedDatesAndModes) {
  auto dir = scratch_dir("o2r");
  // An older file is put at the target so that the comparison below also proves replacement: any
  // of its bytes surviving would make the contents differ.
  ASSERT_TRUE(platform::write_file(dir / "resources.o2r", std::string_view("an older, longer archive......")).ok());
  ASSERT_TRUE(switch_setup::write_resources_o2r(dir).ok());
  const std::string path = (dir / "resources.o2r").string();
  EXPECT_EQ(*platform::read_file(dir / "resources.o2r"), switch_setup::build_resources_o2r());
  // Two builds must agree byte for byte, which they would not if the current time went into the
  // entries.
  EXPECT_EQ(switch_setup::build_resources_o2r(), switch_setup::build_resources_o2r());

  // Has a separate program read the archive and check the stored checksums against the data, so
  // the result does not depend on the project's own zip code.
  auto t = test_support::run_command("unzip -t " + path);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected in compressed data"), std::string::npos) << t.out;
  auto z = test_support::run_command("zipinfo " + path);
  const std::string size = std::to_string(switch_setup::default_shader_template().size());
  // The rows are matched with their exact spacing. The size is right-aligned in 8 columns, so a
  // four-digit size gets four spaces in front. The fixed date and the modes are part of the text
  // being searched for.
  for (std::string row : {std::string("drwxr-xr-x  2.0 unx        0 b- stor 24-Jan-01 00:00 shaders/"),
                          std::string("drwxr-xr-x  2.0 unx        0 b- stor 24-Jan-01 00:00 shaders/opengl/"),
                          "-rw-r--r--  2.0 unx " + std::string(8 - size.size(), ' ') + size +
                              " b- stor 24-Jan-01 00:00 shaders/opengl/default.shader.glsl"})
    EXPECT_NE(z.out.find(row), std::string::npos) << row << "\n" << z.out;
  // Unpacking shows that the stored paths lead to the expected folders and that the shader comes
  // out unchanged.
  auto x = test_support::run_command("unzip -q " + path + " -d " + (dir / "x").string());
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(*platform::read_text_file(dir / "x/shaders/opengl/default.shader.glsl"),
            switch_setup::default_shader_template());
}

TEST(SdFiles, FoldersVersionAndBuildInfo) {
  auto dir = scratch_dir("text");
  switch_setup::CreatedFolders made;
  // Neither "switch" nor "ko2vr" exists yet, so the call also has to make the parents.
  ASSERT_TRUE(switch_setup::create_sd_folders(dir / "switch" / "ko2vr", made).ok());
  for (const char* f : {"config", "logs", "savedata", "shadercache"})
    EXPECT_TRUE(fs::is_directory(dir / "switch" / "ko2vr" / f)) << f;
  const fs::path root = dir / "switch" / "ko2vr";
  ASSERT_TRUE(switch_setup::write_version_txt(root, "1.2.3").ok());
  EXPECT_EQ(*platform::read_text_file(root / "version.txt"), "1.2.3\n");
  // The values are given in the order in which the struct declares its fields. The three numbers
  // differ, so a mix-up among them would show in the text.
  switch_setup::BuildInfo info{"1.2.3", "Ember Hollow", "ko2vr", "ko2vr_title_aot.so", 1234, 456789, 42};
  ASSERT_TRUE(switch_setup::write_build_info(root, info).ok());
  EXPECT_EQ(*platform::read_text_file(root / "logs" / "build-info.txt"),
            "version: 1.2.3\ngame: Ember Hollow (ko2vr)\ngame code: AOT Switch plugin (ko2vr_title_aot.so)\n"
            "functions: 1234\nplugin mode: 1 (ET_DYN, 456789 bytes, 42 imports)\n");

  // A regular file stands where the SD-card folder should be, so already the first folder,
  // "config", cannot be created.
  ASSERT_TRUE(platform::write_file(dir / "blocked", std::string_view("x")).ok());
  auto folders = switch_setup::create_sd_folders(dir / "blocked", made);
  ASSERT_FALSE(folders.ok());
  // rfind with position 0 tests for a prefix. The system's own wording after the colon is left
  // open.
  EXPECT_EQ(folders.error().rfind("create " + (dir / "blocked" / "config").string() + ": ", 0), 0u)
      << folders.error();
  // The writers do not create missing folders; each reports the failure under its own file name.
  EXPECT_EQ(switch_setup::write_version_txt(dir / "none", "1").error(),
            "write version.txt: No such file or directory");
  EXPECT_EQ(switch_setup::write_build_info(dir / "none", info).error(),
            "write logs/build-info.txt: No such file or directory");
  EXPECT_EQ(switch_setup::write_resources_o2r(dir / "none").error(),
            "write resources.o2r: No such file or directory");
}

TEST(SdFiles, FailedRunTakesBackOnlyTheEmptyFoldersItMade) {
  auto dir = scratch_dir("made");
  // Made outside the CreatedFolders object, so it must survive the clean-up whatever happens to
  // the folders below it.
  fs::create_directories(dir / "mine");
  switch_setup::CreatedFolders made;
  ASSERT_TRUE(made.create(dir / "mine" / "sd" / "switch" / "game").ok());
  // Its parents were recorded by the call before, so this adds just "logs" to the list.
  ASSERT_TRUE(made.create(dir / "mine" / "sd" / "switch" / "logs").ok());
  ASSERT_TRUE(made.create(dir / "other" / "x").ok());
  ASSERT_TRUE(platform::write_file(dir / "mine" / "sd" / "switch" / "logs" / "kept", std::string_view("1")).ok());
  ASSERT_TRUE(made.create(dir / "mine").ok());  // was there before
  // The list is walked from its end: other/x and other go, logs stays because of the file in it,
  // game goes, and then switch and sd stay because logs is still below them.
  made.remove_empty();
  EXPECT_TRUE(fs::is_regular_file(dir / "mine" / "sd" / "switch" / "logs" / "kept"));
  EXPECT_FALSE(fs::exists(dir / "mine" / "sd" / "switch" / "game"));
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_TRUE(fs::is_directory(dir / "mine"));
}

TEST(SdFiles, DefaultSettingsNeverOverwriteWhatIsThere) {
  auto dir = scratch_dir("config");
  const fs::path config = dir / "config";
  // Together with the next two steps this sets up three kinds of existing entry at a setting's
  // path: a folder, a regular file and a link without a target.
  fs::create_directories(config / "renderer");  // a folder where a setting would go
  ASSERT_TRUE(platform::write_file(config / "shader_fast", std::string_view("0\n")).ok());
  fs::create_symlink(dir / "outside" / "target", config / "fps60");  // dangling
  // The first three keys are taken and must be skipped without an error. The rest covers a new
  // setting, an empty value and a key listed a second time with another value.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"shader_fast", "1\n"}, {"fps60", "1\n"}, {"renderer", "deko3d\n"},
      {"resolution_scale", "3\n"}, {"video_capture", ""}, {"resolution_scale", "9\n"},
  };
  // Success also matters for the link: its target lies in a folder that does not exist, so an open
  // that followed it would fail and be reported here.
  ASSERT_TRUE(switch_setup::write_default_config(config, pairs).ok());
  EXPECT_EQ(*platform::read_text_file(config / "shader_fast"), "0\n");  // the user's edit
  EXPECT_EQ(*platform::read_text_file(config / "resolution_scale"), "3\n");  // the first value
  EXPECT_EQ(fs::file_size(config / "video_capture"), 0u);
  EXPECT_TRUE(fs::is_directory(config / "renderer"));
  EXPECT_FALSE(fs::exists(dir / "outside"));  // the link was not followed
  // A second run changes nothing.
  ASSERT_TRUE(platform::write_file(config / "resolution_scale", std::string_view("4.5\n")).ok());
  ASSERT_TRUE(switch_setup::write_default_config(config, pairs).ok());
  EXPECT_EQ(*platform::read_text_file(config / "resolution_scale"), "4.5\n");

  // The config folder itself is missing, so the very first pair fails and its key appears in the
  // message; the later pairs are not tried.
  EXPECT_EQ(switch_setup::write_default_config(dir / "missing", pairs).error(),
            "write config/shader_fast: No such file or directory");
}

}  // namespace

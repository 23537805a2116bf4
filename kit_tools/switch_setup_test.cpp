// The pipeline end to end on the generated sample title, with a compile double
// in place of the plugin compiler: step lines, report, SD-card files, reuse on
// a second run, and which message wins when both threads fail.
#include "kit_tools/switch_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using ko2vr_fixtures::sample;

namespace {

using test_support::scratch_dir;

// An unreadable file comes back as a text naming its path, so a comparison fails with the file in
// the message, and a missing file is never taken for an empty one.
std::string slurp(const fs::path& p) {
  auto r = platform::read_text_file(p);
  return r.ok() ? *r : "<unreadable " + p.string() + ">";
}

// Writes a small plugin file and reports fixed figures.
struct CompileDouble {
  // When not empty, the step returns this text as its error and writes no plugin.
  std::string fail_with;
  bool after_game_folder_removed = false;  // write only once the extraction removed the folder
  // Counts failing calls too, since the increment comes before the check of fail_with.
  std::atomic<int> calls{0};
  switch_setup::CompileStep step() {
    // The lambda holds a pointer to the double, so the double must outlive the run. It reads the
    // fields at call time, which lets a test change fail_with between runs.
    return [this](const switch_setup::CompileRequest& req) -> platform::Result<switch_setup::CompileSummary> {
      ++calls;
      if (!fail_with.empty()) return platform::fail(fail_with);
      if (after_game_folder_removed) {
        // Bounded, so a pipeline that never removes the folder fails here
        // instead of hanging; the case is not exercised unless it was removed.
        for (int i = 0; fs::exists(req.plugin_path.parent_path()) && i < 30000; ++i) ::usleep(1000);
        if (fs::exists(req.plugin_path.parent_path())) ADD_FAILURE() << "the game folder was not removed within 30 s";
      }
      // The folder may be gone by now, so it is made again. The error code is dropped because a
      // folder that could not be made shows up as a failed write on the next step.
      std::error_code ec;
      fs::create_directories(req.plugin_path.parent_path(), ec);
      if (auto w = platform::write_file(req.plugin_path, std::string_view("plugin")); !w.ok()) return std::move(w).take_error();
      // The 6 is the length of "plugin"; 1234 functions and 7 imports are made-up figures that the
      // tests look for again in the report and in build-info.txt.
      return switch_setup::CompileSummary{req.plugin_path, 1234, 6, 7};
    };
  }
};

// Leaves version unset and skip_shaders false, so a run takes its version text from the runtime
// and has four steps. Tests change single fields from here.
switch_setup::SetupOptions sample_options(const fs::path& out) {
  switch_setup::SetupOptions o;
  o.dump = sample("dumps/sample.3ds");
  o.out_dir = out;
  o.nro = sample("nro/ko2vr.nro");
  o.game_config = sample("manifests/game-config.json");
  o.shader_pack_tool = ko2vr_fixtures::stand_in_shader_tool();
  o.jobs = 4;
  return o;
}

struct Run {
  platform::Result<switch_setup::SetupReport> report;
  std::string out;
};

// Output is captured until the pipeline has returned, and the capture is closed before any
// assertion runs, so a failed test cannot leave stdout redirected for the next one.
Run run(const switch_setup::SetupOptions& o, CompileDouble& c) {
  testing::internal::CaptureStdout();
  auto r = switch_setup::run_switch_setup_with(o, c.step());
  return {std::move(r), testing::internal::GetCapturedStdout()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both runs share one output folder and one double; the second run therefore meets the files the
// first one left.
TEST(SetupPipeline, FirstAndSecondRunOnTheSampleTitle) {
  auto out = scratch_dir("two-runs");
  CompileDouble c;
  auto first = run(sample_options(out), c);
  ASSERT_TRUE(first.report.ok()) << first.report.error();
  const auto& r = *first.report;
  const fs::path sd = out / "switch" / "ko2vr";
  EXPECT_EQ(r.sd_root, sd);
  EXPECT_EQ(r.function_count, 1234u);
  EXPECT_EQ(r.plugin_bytes, 6u);
  EXPECT_TRUE(r.nro_present);
  EXPECT_TRUE(r.icon_embedded);
  EXPECT_FALSE(r.shaders_cached);
  EXPECT_EQ(r.shader_count, 20u);  // the stand-in's default job count
  EXPECT_GT(r.shader_pack_bytes, 0u);

  for (const char* line : {"[1/4] Verifying and extracting dump...", "Verified and extracted game dump",
                           "Europe v1.0 CTR-P-KLNT 000400000FF3C000", "Compiled ko2vr_title_aot.so (1,234 functions)",
                           "Precompiled 20 Switch shaders", "Writing Switch SD card files...",
                           "Prepared SD card files and 3DS icon"})
    EXPECT_TRUE(has(first.out, line)) << line << "\n" << first.out;
  EXPECT_FALSE(has(first.out, "Extracting game data & compiling AOT..."));  // not a terminal
  // The scratch folder starts without an extraction, so nothing can be reused yet.
  EXPECT_FALSE(has(first.out, "(reused)"));

  for (const char* f : {"game/code.bin", "game/exheader.bin", "game/romfs.bin", "game/icon.jpg",
                        "game/ko2vr_native_process_manifest.json", "game/ko2vr_title_aot.so", "resources.o2r",
                        "ko2vr.nro", "shadercache/deko3d-fast.pack", "shadercache/precompile-fast.stamp"})
    EXPECT_TRUE(fs::is_regular_file(sd / f)) << f;
  EXPECT_TRUE(fs::is_directory(sd / "savedata"));
  EXPECT_EQ(slurp(sd / "version.txt"), "1.2.3\n");  // the runtime's display version
  EXPECT_EQ(slurp(sd / "logs/build-info.txt"),
            "version: 1.2.3\ngame: Sample Lantern (ko2vr)\ngame code: AOT Switch plugin (ko2vr_title_aot.so)\n"
            "functions: 1234\nplugin mode: 1 (ET_DYN, 6 bytes, 7 imports)\n");
  EXPECT_EQ(slurp(sd / "config/renderer"), "deko3d\n");
  // The file must exist and be empty: slurp would give its "<unreadable" text for a missing one.
  EXPECT_EQ(slurp(sd / "config/video_capture"), "");
  EXPECT_TRUE(has(slurp(sd / "game/ko2vr_native_process_manifest.json"), "ko2vr_native_process_manifest_v1"));

  // The user's edits survive; the extraction and the shader pack are reused.
  ASSERT_TRUE(platform::write_file(sd / "config/renderer", std::string_view("mine")).ok());
  auto second = run(sample_options(out), c);
  ASSERT_TRUE(second.report.ok()) << second.report.error();
  EXPECT_TRUE(has(second.out, "Europe v1.0 CTR-P-KLNT 000400000FF3C000 (reused)")) << second.out;
  // The count of 20 has to come from the pack kept on disk, and it must match what the first run
  // reported.
  EXPECT_TRUE(has(second.out, "Switch shaders ready (20 cached)")) << second.out;
  EXPECT_TRUE(second.report->shaders_cached);
  EXPECT_EQ(second.report->shader_count, 20u);
  EXPECT_EQ(slurp(sd / "config/renderer"), "mine");
}

TEST(SetupPipeline, ShaderModeAndStepCount) {
  auto out = scratch_dir("modes");
  CompileDouble c;
  auto o = sample_options(out);
  const fs::path sd = out / "switch" / "ko2vr";
  // The setting has to be on disk before the run, as the pipeline reads the shader mode from it:
  // "0" selects the exact pack, deko3d.pack, in place of deko3d-fast.pack.
  fs::create_directories(sd / "config");
  ASSERT_TRUE(platform::write_file(sd / "config/shader_fast", std::string_view("0\n")).ok());
  auto exact = run(o, c);
  ASSERT_TRUE(exact.report.ok()) << exact.report.error();
  EXPECT_TRUE(fs::is_regular_file(sd / "shadercache/deko3d.pack"));
  EXPECT_TRUE(has(slurp(sd / "shadercache/precompile-exact.stamp"), " fast=0 "));
  EXPECT_EQ(slurp(sd / "config/shader_fast"), "0\n");  // kept, not the manifest's "1\n"

  // Same folder again, now without the shader step: the total drops from 4 to 3 and the SD-card
  // step becomes [3/3]. The shader count is 0 although the run before made a pack here.
  o.skip_shaders = true;
  o.version = "9.9";
  auto skipped = run(o, c);
  ASSERT_TRUE(skipped.report.ok()) << skipped.report.error();
  EXPECT_TRUE(has(skipped.out, "[3/3] Prepared SD card files")) << skipped.out;
  EXPECT_FALSE(has(skipped.out, "/4]"));
  EXPECT_EQ(skipped.report->shader_count, 0u);
  // A version given in the options wins over the runtime's own 1.2.3.
  EXPECT_EQ(slurp(sd / "version.txt"), "9.9\n");
}

TEST(SetupPipeline, FailingHelperIsANoteNotAFailure) {
  auto out = scratch_dir("helper-fails");
  CompileDouble c;
  ::setenv("KO2VR_STAND_IN_MODE", "extract-fail", 1);
  auto r = run(sample_options(out), c);
  ::unsetenv("KO2VR_STAND_IN_MODE");
  ASSERT_TRUE(r.report.ok()) << r.report.error();
  EXPECT_TRUE(has(r.out, "Skipped PC shader precompile (Switch will build)")) << r.out;
  EXPECT_TRUE(has(r.out, "note: ")) << r.out;
  EXPECT_EQ(r.report->shader_count, 0u);
}

TEST(SetupPipeline, ExtractionThreadMessageWinsOverTheCompile) {
  auto out = scratch_dir("both-fail");
  // A folder dump whose ExHeader the process manifest refuses, so the
  // extraction thread fails after the compile has started.
  fs::path dump = out / "dump";
  // The fixture folder is copied because its ExHeader gets replaced; overwrite_existing lets the
  // second copy go over the file already there.
  fs::copy(sample("dumps/sample-folder"), dump, fs::copy_options::recursive);
  fs::copy_file(sample("exheader/mem-mode-1.bin"), dump / "exheader.bin", fs::copy_options::overwrite_existing);
  CompileDouble c;
  c.fail_with = "compile failed";
  auto o = sample_options(out / "sd");
  o.dump = dump;
  o.allow_any = true;
  auto r = run(o, c);
  ASSERT_FALSE(r.report.ok());
  // The compile double can only say "compile failed", so this text must come from the extraction.
  EXPECT_TRUE(has(r.report.error(), "memory mode")) << r.report.error();
  // One call shows that the compile really failed too, and its message was the one passed over.
  EXPECT_EQ(c.calls.load(), 1);

  // The good run in between shows that the sample dump extracts without error, so the last run has
  // the compile as its only failure. Each run gets its own folder, so none reuses another's files.
  c.fail_with.clear();
  auto compile_only = run(sample_options(out / "sd2"), c);
  ASSERT_TRUE(compile_only.report.ok());
  c.fail_with = "compile failed";
  auto compile_fails = run(sample_options(out / "sd3"), c);
  ASSERT_FALSE(compile_fails.report.ok());
  EXPECT_EQ(compile_fails.report.error(), "compile failed");
}

// The shaders compile beside the title, yet step 3 keeps its place after
// step 2, and a run whose compile fails writes no shader pack.
TEST(SetupPipeline, ShaderStepKeepsItsPlaceBesideTheCompile) {
  auto out = scratch_dir("beside");
  CompileDouble c;
  auto r = run(sample_options(out / "sd"), c);
  ASSERT_TRUE(r.report.ok()) << r.report.error();
  // Each line must start strictly after the one before. The first must lie past offset 0, which
  // holds because the "Verifying" line is printed ahead of it.
  std::size_t last = 0;
  for (const char* line : {"[1/4] Verified and extracted game dump", "[2/4] Compiled ko2vr_title_aot.so",
                           "[3/4] Precompiling shaders (0/20)...", "[3/4] Precompiled 20 Switch shaders",
                           "[4/4] Writing Switch SD card files..."}) {
    const std::size_t at = r.out.find(line);
    // This has to stop the test: npos is the largest size_t, so it would pass the order check
    // below and then fail every later line.
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    EXPECT_GT(at, last) << line << "\n" << r.out;
    last = at;
  }

  // A new folder, so a pack from the good run cannot be mistaken for one written here.
  c.fail_with = "compile failed";
  auto failed = run(sample_options(out / "sd2"), c);
  ASSERT_FALSE(failed.report.ok());
  EXPECT_EQ(failed.report.error(), "compile failed");
  EXPECT_FALSE(has(failed.out, "[3/4]")) << failed.out;
  EXPECT_FALSE(fs::exists(out / "sd2" / "switch" / "ko2vr" / "shadercache" / "deko3d-fast.pack"));
}

TEST(SetupPipeline, FailedFinishLeavesNoGameFolderEvenWithAPlugin) {
  auto out = scratch_dir("finish-fails");
  CompileDouble c;
  // Forces the awkward order: the extraction fails and removes the game folder, and only then does
  // the compile create it again with a plugin inside. The pipeline must therefore clean up after
  // both have ended.
  c.after_game_folder_removed = true;
  auto o = sample_options(out);
  o.dump = sample("bad-dumps/folder-no-icon");
  o.game_config.reset();
  o.allow_any = true;
  auto r = run(o, c);
  ASSERT_FALSE(r.report.ok());
  EXPECT_TRUE(has(r.report.error(), "the dump has no ExeFS icon file (exefs/icon)")) << r.report.error();
  // Without this call there would be no plugin, and the missing folder below would prove nothing.
  EXPECT_EQ(c.calls.load(), 1);
  EXPECT_FALSE(fs::exists(out / "switch" / "ko2vr" / "game"));
  EXPECT_TRUE(fs::is_directory(sample("bad-dumps/folder-no-icon")));  // the user's dump is untouched
}

// Empty output and no compile call together show that the runtime is checked before any step
// begins.
TEST(SetupPipeline, BadRuntimeFailsBeforeTheBanner) {
  auto out = scratch_dir("bad-nro");
  CompileDouble c;
  auto o = sample_options(out);
  o.nro = sample("nro/bad-magic.nro");
  auto r = run(o, c);
  ASSERT_FALSE(r.report.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(c.calls.load(), 0);
}

TEST(TitleCompile, ShortExheaderIsRefused) {
  // 63 bytes is one short of the accepted minimum. The request holds only spans, so both vectors
  // must stay alive until the call returns.
  std::vector<std::uint8_t> code(64, 0), exheader(63, 0);
  switch_setup::CompileRequest req;
  req.code = code;
  req.exheader = exheader;
  EXPECT_EQ(switch_setup::compile_title(req).error(), "exheader too small (63 bytes)");
}

}  // namespace

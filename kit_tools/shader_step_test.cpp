// The pipeline's shader step against the stand-in helper.
#include "kit_tools/shader_step.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::scratch_dir;

struct StandInMode {
  explicit StandInMode(const char* m) { ::setenv("KO2VR_STAND_IN_MODE", m, 1); }
  ~StandInMode() { ::unsetenv("KO2VR_STAND_IN_MODE"); }
};

// A game folder holding the sample's RomFS and code.
fs::path game_folder(const fs::path& root) {
  // copy_file throws when the target already exists, so each root can be filled just once.
  fs::create_directories(root / "game");
  fs::copy_file(ko2vr_fixtures::sample("title/romfs.bin"), root / "game" / "romfs.bin");
  fs::copy_file(ko2vr_fixtures::sample("title/code.bin"), root / "game" / "code.bin");
  return root / "game";
}

TEST(ShaderStep, ModeFromTheShaderFastSetting) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    bool fast;
  } cases[] = {
      {"0", "0", false}, {"0 and a line feed", "0\n", false}, {"0 then anything", "0.5", false},
      {"leading space", " 0", true}, {"1", "1\n", true}, {"empty", "", true}, {"no file", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The "no file" case comes after cases that wrote the setting, so it depends on getting a
    // folder without their file.
    auto dir = scratch_dir("mode");
    if (c.content) {
      ASSERT_TRUE(platform::write_file(dir / "shader_fast", *c.content).ok());
    }
    EXPECT_EQ(shader_pack::shader_mode_fast(dir), c.fast) << c.what;
  }
  // A folder of that name exists but cannot be read as a file, which must also mean fast.
  auto dir = scratch_dir("mode-folder");
  fs::create_directories(dir / "shader_fast");
  EXPECT_TRUE(shader_pack::shader_mode_fast(dir));
}

// Walks through each kind of preparation result. The order matters: the cached case needs the pack
// that the compile in the middle writes.
TEST(ShaderStep, PreparationOnTheExtractionThread) {
  auto root = scratch_dir("prep");
  const fs::path game = game_folder(root), cache = root / "shadercache";
  const fs::path tool = ko2vr_fixtures::stand_in_shader_tool();
  const std::uint64_t code = fs::file_size(game / "code.bin");

  EXPECT_TRUE(std::holds_alternative<std::monostate>(shader_pack::prepare_shaders(std::nullopt, game, cache, true, code)));
  auto missing = shader_pack::prepare_shaders(root / "nothing", game, cache, true, code);
  ASSERT_TRUE(std::holds_alternative<shader_pack::ShaderSkip>(missing));
  EXPECT_EQ(std::get<shader_pack::ShaderSkip>(missing).message,
            "run " + (root / "nothing").string() + " --info: No such file or directory");
  // One mode breaks the --info answer and the other the --extract run; both must end as a skip,
  // not as a failure of the setup.
  for (const char* mode : {"bad-info", "extract-fail"}) {
    StandInMode m(mode);
    EXPECT_TRUE(std::holds_alternative<shader_pack::ShaderSkip>(shader_pack::prepare_shaders(tool, game, cache, true, code)))
        << mode;
  }
  auto jobs = shader_pack::prepare_shaders(tool, game, cache, true, code);
  ASSERT_TRUE(std::holds_alternative<shader_pack::ShaderJobBundle>(jobs));
  // This refers into jobs, which must stay unmoved while the bundle is in use.
  const auto& bundle = std::get<shader_pack::ShaderJobBundle>(jobs);
  EXPECT_EQ(bundle.jobs.size(), 20u);
  // No progress function is passed here; the compile has to cope with that.
  ASSERT_TRUE(shader_pack::compile_shader_bundle(tool, bundle, cache, 4, nullptr).ok());
  // The stamp the compile wrote matches the one built from --info and the sizes.
  auto cached = shader_pack::prepare_shaders(tool, game, cache, true, code);
  ASSERT_TRUE(std::holds_alternative<shader_pack::ExistingShaderPack>(cached));
  EXPECT_EQ(std::get<shader_pack::ExistingShaderPack>(cached).entry_count, 20u);
  // The other mode, or another code length, is not served by that pack.
  EXPECT_TRUE(std::holds_alternative<shader_pack::ShaderJobBundle>(shader_pack::prepare_shaders(tool, game, cache, false, code)));
  EXPECT_TRUE(std::holds_alternative<shader_pack::ShaderJobBundle>(shader_pack::prepare_shaders(tool, game, cache, true, code + 1)));
}

// Runs the step as 3 of 4 and returns what it printed; the figures come back through report.
std::string step_output(const shader_pack::ShaderPrep& prep, const fs::path& cache, std::uint64_t jobs,
                        shader_pack::ShaderStepReport& report) {
  const ui::Theme plain;  // colour 0: no escapes, no redraw
  testing::internal::CaptureStdout();
  report = shader_pack::run_shader_step(plain, 4, prep, ko2vr_fixtures::stand_in_shader_tool(), cache, jobs);
  return testing::internal::GetCapturedStdout();
}

// The lines without their seconds column.
std::string without_seconds(const std::string& out) {
  std::string r;
  std::size_t at = 0;
  // The scan relies on every line of the step's output ending in a line feed.
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    // Done lines start with "  + [" and close with their seconds; progress lines and notes pass
    // through unchanged.
    if (line.starts_with("  + [") && line.back() == 's') {
      // For a line ending in "cached)  0.3s" the search starts at the 3, steps back over the
      // number to the space before it, and the erase then cuts everything after the bracket.
      std::size_t digits = line.find_last_not_of("0123456789.", line.size() - 2);
      line.erase(line.find_last_not_of(' ', digits) + 1);
    }
    r += line + "\n";
    at = nl + 1;
  }
  return r;
}

// One set of jobs is compiled under several helper modes. The cached outcome comes last because it
// needs the stamped pack of the complete run before it.
TEST(ShaderStep, LinesAndFiguresForEveryOutcome) {
  auto root = scratch_dir("lines");
  const fs::path game = game_folder(root), cache = root / "shadercache";
  const fs::path tool = ko2vr_fixtures::stand_in_shader_tool();
  const std::uint64_t code = fs::file_size(game / "code.bin");
  shader_pack::ShaderStepReport r;

  EXPECT_EQ(step_output(std::monostate{}, cache, 4, r), "");
  EXPECT_EQ(r.shader_count, 0u);

  EXPECT_EQ(without_seconds(step_output(shader_pack::ShaderSkip{"run x --info: gone"}, cache, 4, r)),
            "  + [3/4] Skipped PC shader precompile (Switch will build)\n        note: run x --info: gone\n");
  EXPECT_EQ(r.shader_count, 0u);

  // Prepared outside the mode scopes below, so those modes affect the compile alone and not --info
  // or --extract.
  const auto jobs = shader_pack::prepare_shaders(tool, game, cache, true, code);
  {
    StandInMode m("all-fail");
    EXPECT_EQ(without_seconds(step_output(jobs, cache, 4, r)),
              "  [3/4] Precompiling shaders (0/20)...\n"
              "  + [3/4] Skipped PC shader precompile (Switch will build)\n"
              "        note: all shader precompile workers produced 0 valid shaders\n");
    EXPECT_EQ(r.shader_count, 0u);
    EXPECT_EQ(r.shader_pack_bytes, 0u);
  }
  {
    // With 1 written and 18 of 20 not reached, one more job was attempted without adding a shader
    // to the pack.
    StandInMode m("exit-after-one");
    EXPECT_EQ(without_seconds(step_output(jobs, cache, 1, r)),
              "  [3/4] Precompiling shaders (0/20)...\n"
              "  + [3/4] Precompiled 1 Switch shader\n"
              "        note: 18 of 20 shaders were not reached by any worker; the pack is left unstamped and "
              "the next run compiles again\n");
    EXPECT_EQ(r.shader_count, 1u);
  }
  // A job count of 0 is accepted and still compiles all 20. The pack left by the run before plays
  // no part, since the step compiles whatever jobs it is handed.
  EXPECT_EQ(without_seconds(step_output(jobs, cache, 0, r)),
            "  [3/4] Precompiling shaders (0/20)...\n  + [3/4] Precompiled 20 Switch shaders\n");
  EXPECT_EQ(r.shader_count, 20u);
  // That is 16 + 20 * 88 = 1776 bytes; the cached run below must report the same size.
  EXPECT_EQ(r.shader_pack_bytes, 16u + 20 * (24 + 64));
  EXPECT_FALSE(r.shaders_cached);

  // Same mode, sizes and helper as the complete run, so its stamp matches and no jobs are
  // extracted.
  const auto again = shader_pack::prepare_shaders(tool, game, cache, true, code);
  EXPECT_EQ(without_seconds(step_output(again, cache, 4, r)), "  + [3/4] Switch shaders ready (20 cached)\n");
  EXPECT_EQ(r.shader_count, 20u);
  EXPECT_EQ(r.shader_pack_bytes, 16u + 20 * (24 + 64));
  EXPECT_TRUE(r.shaders_cached);
}

}  // namespace

namespace {

TEST(ShaderStep, ProgressDrawsNothingWithoutATerminal) {
  ui::Theme coloured;
  coloured.colour_level = 2;
  // The plain theme is stopped by its colour level, the coloured one by the terminal check, so
  // both conditions are covered.
  for (const ui::Theme& theme : {ui::Theme{}, coloured}) {
    // console_progress decides once, when the function is made, so the terminal check happens here
    // and not in the calls below.
    auto report = shader_pack::console_progress(theme, 4);
    testing::internal::CaptureStdout();
    report(8, 20);
    report(20, 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the test's output is no terminal
  }
}

}  // namespace

namespace {

// The workers run ahead of step 3: their progress reaches the console only
// once shown, stopping them leaves every job unattempted, and nothing is
// written until the run is finished into a pack.
TEST(ShaderStep, RunAheadHoldsProgressAndWritesOnlyWhenFinished) {
  auto root = scratch_dir("ahead");
  const fs::path game = game_folder(root), cache = root / "shadercache";
  const fs::path tool = ko2vr_fixtures::stand_in_shader_tool();
  const auto prep = shader_pack::prepare_shaders(tool, game, cache, true, fs::file_size(game / "code.bin"));
  ASSERT_TRUE(std::holds_alternative<shader_pack::ShaderJobBundle>(prep));
  const auto& bundle = std::get<shader_pack::ShaderJobBundle>(prep);

  std::size_t reports = 0;
  shader_pack::ShaderRunAhead held;
  // Nobody calls show_progress on this one, so its reports are dropped while its results are kept
  // for the finish at the end.
  held.run(tool, bundle, cache, 2);
  shader_pack::ShaderRunAhead shown;
  shown.show_progress([&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 20u);
    // Adds 1 for the report that reaches the total and 0 for the others. The counter needs no lock
    // of its own, because ShaderRunAhead makes these calls under its mutex.
    reports += done == total;
  });
  shown.run(tool, bundle, cache, 2);
  EXPECT_EQ(reports, 1u);  // the last job is always reported
  // Two complete runs are over by now and still there is no cache folder: writing belongs to
  // finish_shader_bundle.
  EXPECT_FALSE(fs::exists(cache));

  shader_pack::ShaderRunAhead stopped;
  // Stopping before the start is allowed, because run() does not reset the flag; a stopped object
  // stays stopped.
  stopped.stop();
  stopped.run(tool, bundle, cache, 2);
  // With no job attempted, finishing gives an error instead of an empty pack, and does not even
  // create the folder.
  auto none = shader_pack::finish_shader_bundle(bundle, cache, stopped.take());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "all shader precompile workers produced 0 valid shaders");
  EXPECT_FALSE(fs::exists(cache));

  // take() moves the results out, so they can be finished into a pack one time. Results held since
  // the first run are still good after the other two.
  auto outcome = shader_pack::finish_shader_bundle(bundle, cache, held.take());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written, 20u);
  // No job left unattempted goes together with the stamp file expected below; a run with unreached
  // jobs leaves its pack unstamped.
  EXPECT_EQ(outcome->unattempted, 0u);
  EXPECT_TRUE(fs::is_regular_file(outcome->pack_path));
  EXPECT_TRUE(fs::is_regular_file(outcome->stamp_path));
}

}  // namespace

// Whole runs of the built program on the sample title as a user meets them:
// which dump was used and where help is found, what a failed or interrupted
// run leaves behind, the live bar of the parallel step, and how the shader
// step and a damaged runtime on the card are reported.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit_tools/ui.hpp"
#include "platform/temp_file.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using ko2vr_fixtures::sample;
using test_process::Kit;
using test_process::Terminal;
using test_process::touch;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Matches are counted without overlap, since the search resumes after the whole of the last match.
// The part must not be empty: an empty one is found again at the same position and the loop would
// not end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Every path under the folder, relative, sorted; empty when it is gone.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the iterator starts at the end with
  // the error set, so the loop body never runs and the list stays empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  // Directory order is unspecified, so two listings of the same folder can be compared with ==
  // only once they are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// A suffix test on the listed paths. It gives an empty list both for a tidy folder and for a
// missing one, so a caller that cares about the difference has to check the folder itself.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& p : tree(dir))
    if (p.ends_with(".tmp")) out.push_back(p);
  return out;
}

// The sample's manifest and runtime, the rest as given.
std::vector<std::string> sample_args(std::vector<std::string> more) {
  // Because this passes --nro, a test about a runtime that is absent or already on the card has to
  // spell out its own arguments instead.
  std::vector<std::string> args = {"--game-config", sample("manifests/game-config.json").string(), "--nro",
                                   sample("nro/ko2vr.nro").string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string tool() { return ko2vr_fixtures::stand_in_shader_tool().string(); }

// A shell script in place of the shader helper.
fs::path script_tool(const fs::path& dir, const std::string& body) {
  const fs::path p = dir / "tillerane-shader-pack";
  touch(p, "#!/bin/sh\n" + body);
  // Written files are not executable by default, and without this bit the script could not be
  // started by its path.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Handed to the runs whose helper is a shell script, so that the shell can find commands such as
// sleep.
const test_process::Env kPath = {{"PATH", "/usr/bin:/bin"}};

TEST(SetupRun, DumpHelpIsCitedOnceAndPointsAtTheReadme) {
  const std::string encrypted = sample("bad-dumps/encrypted.3ds").string();
  const std::string wrapped = sample("bad-dumps/not-executable.cxi").string();
  Kit kit("help-reference");
  // At this point no README lies beside the program, so the message can only speak of "the kit's
  // README". The second half adds the file and expects its full path in the same sentence.
  auto r = kit.run(sample_args({encrypted, "--skip-shaders"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(r.err, "see the Dumps section of the kit's README)"), 1u) << r.err;
  EXPECT_FALSE(has(r.err, "README.md#dumps")) << r.err;

  touch(kit.prog_dir / "README.md", "# Dumps\n");
  const std::string readme = "see the Dumps section of " + (kit.prog_dir / "README.md").string() + ")";
  for (const auto& dump : {encrypted, wrapped}) {
    r = kit.run(sample_args({dump, "--skip-shaders"}));
    EXPECT_EQ(r.status, 1);
    // Counting the bare word "see " as well as the full sentence catches a second pointer that is
    // worded differently.
    EXPECT_EQ(count_of(r.err, "see "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, readme), 1u) << r.err;
  }
}

TEST(SetupRun, ArchiveFoundByTheSearchGetsTheArchiveHint) {
  const std::string hint = " is a compressed archive; extract it first (the kit needs a decrypted .3ds, .cci, .cia, "
                           ".cxi, or folder)\n";
  {
    Kit kit("archive-here");
    touch(kit.work / "game.zip", "PK");
    touch(kit.work / "notes.txt");
    auto r = kit.run({});
    EXPECT_EQ(r.status, 1);
    // Comparing the whole of standard error, not a part of it, also proves that the usual no-dump
    // text is not printed beside the hint.
    EXPECT_EQ(r.err, "ko2vr-switch-setup error: game.zip" + hint);
  }
  {
    Kit kit("archive-next-to-program");
    touch(kit.prog_dir / "Game.7z");
    // The folder sits in the working folder and the real archive beside the program. If folders
    // counted as archives, the message could name dump.rar instead of Game.7z.
    fs::create_directories(kit.work / "dump.rar");  // a folder is no archive
    auto r = kit.run({});
    EXPECT_EQ(r.err, "ko2vr-switch-setup error: Game.7z" + hint);
  }
  {
    Kit kit("archive-folder-only");
    fs::create_directories(kit.work / "dump.zip");
    auto r = kit.run({});
    EXPECT_TRUE(has(r.err, "no game dump supplied or found in the current folder.")) << r.err;
  }
}

// The same dump is moved from one searched place to the other, so the three runs differ only in
// where it lies and whether it is named. The move matters: a copy left in the working folder would
// be found there again.
TEST(SetupRun, DumpFoundByTheSearchIsNamed) {
  Kit kit("found-dump");
  fs::copy_file(sample("dumps/sample.3ds"), kit.work / "sample.3ds");
  auto r = kit.run(sample_args({"--skip-shaders"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\n        using " + (kit.work / "sample.3ds").string() + " (found in the current folder)\n"))
      << r.out;

  fs::rename(kit.work / "sample.3ds", kit.prog_dir / "sample.3ds");
  r = kit.run(sample_args({"--skip-shaders"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "        using " + (kit.prog_dir / "sample.3ds").string() + " (found next to this tool)\n"))
      << r.out;
  // With no --out given, the output goes beside the dump that was found, so the sd folder now
  // appears in the program's folder.
  EXPECT_TRUE(fs::is_directory(kit.prog_dir / "sd" / "switch" / "ko2vr" / "game"));

  r = kit.run(sample_args({(kit.prog_dir / "sample.3ds").string(), "--skip-shaders"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "using ")) << r.out;  // named: nothing to say
}

TEST(SetupRun, FailedRunsLeaveNothingTheyCreated) {
  Kit kit("failed-runs");
  touch(kit.work / "game.zip", "PK");
  fs::copy(sample("dumps/sample-folder"), kit.work / "dump", fs::copy_options::recursive);
  // The snapshot holds folders as well as files, so even an empty output folder left behind by a
  // failed run makes the later comparison fail.
  const auto before = tree(kit.work);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{""}, "no such file or folder: "},
      {{"mistyped.3ds"}, "no such file or folder: mistyped.3ds"},
      {{"game.zip"}, "game.zip is a compressed archive"},
      {{"dump", "--out", "dump/sd"}, "lies inside the dump folder"},
      {{"dump", "--out", "new/deeper/sd", "--allow-any"}, ""},  // succeeds: the control case
  };
  // The order of the cases matters. The one that succeeds creates new/deeper/sd in the working
  // folder, after which the snapshot no longer matches, so it has to stay last.
  for (const auto& c : cases) {
    auto r = kit.run(sample_args(c.args));
    // An empty message marks a run that should succeed. It skips the comparison with the snapshot,
    // and its result is checked after the loop.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(tree(kit.work), before) << c.args[0];
  }
  EXPECT_TRUE(fs::is_regular_file(kit.work / "new/deeper/sd/switch/ko2vr/game/ko2vr_title_aot.so"));
}

// Builds the exact bytes of one redraw of step 1: return to the line start, erase the line, then
// the bar. The text comes from the program's own formatter, so a change in the bar's look does not
// break the tests, while a change in the step's title does.
std::string progress(unsigned total, unsigned percent) {
  const ui::Theme colour{true, 1};
  return "\r\x1b[2K" + colour.format_step_progress(1, total, "Extracting game data & compiling AOT...", percent);
}

TEST(SetupRun, RomfsCopyMovesTheBarOnATerminalOnly) {
  Kit kit("romfs-bar");
  for (const char* dump : {"dumps/sample.3ds", "dumps/sample-folder"}) {
    // The dump's relative name doubles as the output folder, so the second run writes to a fresh
    // place and cannot reuse what the first one made.
    auto r = kit.run(sample_args({sample(dump).string(), "--skip-shaders", "--allow-any", "--out", dump}), {},
                     Terminal::Stdout);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With shaders skipped there are three steps, hence the total of 3. Finding 28 and 90 percent
    // in that order shows that the bar moves during the step and does not just jump to its end.
    const auto at28 = r.out.find(progress(3, 28)), at90 = r.out.find(progress(3, 90));
    ASSERT_NE(at28, std::string::npos) << dump << r.out;
    ASSERT_NE(at90, std::string::npos) << dump << r.out;
    EXPECT_LT(at28, at90) << dump;
  }
  // Without a terminal the output keeps its plain lines, with nothing added.
  auto r = kit.run(sample_args({sample("dumps/sample.3ds").string(), "--skip-shaders", "--out", "plain"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // The step label still appears twice in plain output, while the title used in the bar does not
  // appear at all.
  EXPECT_EQ(count_of(r.out, "[1/3]"), 2u) << r.out;
  EXPECT_FALSE(has(r.out, "Extracting game data")) << r.out;
}

TEST(SetupRun, InterruptEndsTheLineRemovesTemporariesAndExits130) {
  Kit kit("interrupt");
  const fs::path mark = kit.root / "helper-started";
  // The helper stands still in --info, with step 1's bar on the terminal.
  const fs::path helper = script_tool(kit.root, "echo $$ > '" + mark.string() + "'\nexec sleep 60\n");
  const auto args = sample_args({sample("dumps/sample.3ds").string(), "--shader-pack-tool", helper.string()});
  bool started = false;
  // The callback gets the id of the running program. It waits up to 60 seconds (1200 rounds of 50
  // ms) for the helper, then sends SIGINT to the program alone. If the helper never starts, the
  // negative id kills the whole process group, so the test does not hang.
  auto r = kit.run(args, kPath, Terminal::Stdout, [&](pid_t pid) {
    for (int i = 0; i < 1200 && !started; ++i) {
      // The shell creates the mark before echo fills it, so its existence is not enough: an empty
      // file would leave no process id to read.
      started = fs::exists(mark) && !test_process::slurp(mark).empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(started ? pid : -pid, started ? SIGINT : SIGKILL);
  });
  // This has to stop the test before the mark is read below, because stoi throws on an empty
  // string. The helper is then killed by hand, as the interrupt was not sent to it.
  ASSERT_TRUE(started) << "the helper was never started\n" << r.out << r.err;
  ::kill(std::stoi(test_process::slurp(mark)), SIGKILL);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(r.out.ends_with("%\x1b[0m\n")) << r.out;  // the bar's line, ended
  EXPECT_EQ(temporaries(kit.work), std::vector<std::string>{});

  // The next run goes through.
  r = kit.run(sample_args({sample("dumps/sample.3ds").string(), "--skip-shaders"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Works on the interrupt handling directly, in a child process. The child never leaves the pause
// loop, so the destructors of the two files cannot run and their removal has to come from the
// interrupt path. The status 130 is 128 plus SIGINT's number 2.
TEST(SetupRun, InterruptRemovesTheTemporaryFilesBeingWritten) {
  const fs::path dir = test_process::scratch_dir("interrupt-temporaries");
  auto r = test_process::run_child(
      [&] {
        // The handler is installed before the files exist, so there is no moment when a signal
        // would leave them behind.
        platform::exit_cleanly_on_interrupt(ui::end_open_line);
        platform::TempFile a(dir / "plugin.so.tmp"), b(dir / "pack.tmp");
        ui::write_out("  open progress line");
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
        return 0;
      },
      {}, dir);
  EXPECT_EQ(r.status, 130);
  // The child writes its line without a newline. The one expected here comes from end_open_line,
  // which was passed as the interrupt callback.
  EXPECT_EQ(r.out, "  open progress line\n");
  EXPECT_EQ(tree(dir), std::vector<std::string>{});
}

TEST(SetupRun, WordsForShadersAndEditions) {
  Kit kit("wording");
  auto refused = kit.run(sample_args({sample("dumps/sample-region-free.cxi").string(), "--supported",
                                      sample("manifests/supported-wrong-edition.json").string(), "--skip-shaders"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "error: this copy of the game is the region-free release, title 000400000FF3C000, "
                               "which is not supported yet"))
      << refused.err;

  const auto args = sample_args({sample("dumps/sample.3ds").string(), "--allow-any", "--shader-pack-tool", tool()});
  auto r = kit.run(args, {{"KO2VR_STAND_IN_JOBS", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The space after "shader" is part of the check: with a single job the plural "shaders" would
  // not match.
  EXPECT_TRUE(has(r.out, "Precompiled 1 Switch shader ")) << r.out;
  EXPECT_TRUE(has(r.out, "        any-title (Europe)\n")) << r.out;
  // The second run uses the same arguments and output folder, so it finds the plugin of the first
  // and must say that it was reused.
  r = kit.run(args, {{"KO2VR_STAND_IN_JOBS", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "        any-title (Europe, reused)\n")) << r.out;
}

TEST(SetupRun, PackWithoutAUsableShaderIsNeitherWrittenNorStamped) {
  Kit kit("unusable-shaders");
  const auto args = sample_args({sample("dumps/sample.3ds").string(), "--shader-pack-tool", tool()});
  const fs::path cache = kit.work / "sd/switch/ko2vr/shadercache";
  // The second round is the real test of the missing stamp. Had the first run recorded its result,
  // the second would not compile again and its note would be absent.
  for (int run = 0; run < 2; ++run) {
    auto r = kit.run(args, {{"KO2VR_STAND_IN_MODE", "bad-image"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Skipped PC shader precompile (Switch will build)")) << r.out;
    EXPECT_TRUE(has(r.out, "note: none of the 20 compiled shaders passed the pack checks; no pack was written and "
                           "the next run compiles again\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "     Shaders     none usable, no pack written (the Switch builds them at first launch)\n"))
        << r.out;
    EXPECT_EQ(tree(cache), std::vector<std::string>{});
  }
}

TEST(SetupRun, DamagedRuntimeOnTheCardIsReported) {
  Kit kit("damaged-runtime");
  const fs::path place = kit.work / "sd/switch/ko2vr/ko2vr.nro";
  fs::create_directories(place.parent_path());
  fs::copy_file(sample("nro/bad-magic.nro"), place);
  const std::string before = test_process::slurp(place);
  // The arguments are written out because sample_args would supply a good runtime through --nro,
  // and the damaged file on the card would not be the one judged.
  auto r = kit.run({sample("dumps/sample.3ds").string(), "--game-config", sample("manifests/game-config.json").string(),
                    "--skip-shaders"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string shown = "sd/switch/ko2vr/ko2vr.nro";
  EXPECT_TRUE(has(r.out, "     Runtime     " + (kit.work / shown).string() + " (damaged)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  Note: the runtime in the SD-card folder failed its checks (" + (kit.work / shown).string() +
                             " is not a valid Switch NRO (missing NRO0 magic)).\n        Download ko2vr.nro from "
                             "the kit's releases page, put it in place of '" +
                             (kit.work / shown).string() + "',\n        then copy '" +
                             (kit.work / "sd/switch").string() + "' to your Switch SD card.\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "included")) << r.out;
  // Copying the folder to the card makes no sense until the runtime is replaced, so the usual next
  // step gives way to the note.
  EXPECT_FALSE(has(r.out, "Next step")) << r.out;
  EXPECT_EQ(r.err, "");  // no icon warning: the damaged file is left alone
  EXPECT_EQ(test_process::slurp(place), before);
  EXPECT_EQ(test_process::slurp(place.parent_path() / "version.txt"), "unknown (the runtime NRO was damaged)\n");
}

TEST(SetupRun, HelperErrorLinesKeepTheNoteIndentation) {
  Kit kit("helper-stderr");
  // The script answers --info properly so that the run gets as far as --extract, which then fails
  // with three lines of error text. The doubled backslashes leave the escapes for the shell's
  // printf to turn into tabs and line ends.
  const fs::path helper = script_tool(kit.root,
                                      "case \"$1\" in\n"
                                      "  --info) printf 'uam_identity=script-uam-00001\\nrecipe_version=2\\n' ;;\n"
                                      "  --extract) printf 'line one\\n\\tindented two\\r\\nthree\\n' >&2; exit 1 ;;\n"
                                      "esac\n");
  auto r = kit.run(sample_args({sample("dumps/sample.3ds").string(), "--shader-pack-tool", helper.string()}), kPath);
  // A failing helper does not fail the setup: the run still ends with status 0 and reports the
  // trouble as a note.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Follow-on lines are indented by eight spaces to line up with the note. The tab becomes four
  // more, so "indented two" starts after twelve, and its carriage return is dropped.
  EXPECT_TRUE(has(r.out, "        note: " + helper.string() +
                             " --extract failed (exit status: 1): line one\n"
                             "            indented two\n"
                             "        three\n"))
      << r.out;
}

}  // namespace

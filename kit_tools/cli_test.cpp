// The command line end to end: the built program run in scratch folders for
// help, errors, dump search and the fill-ins.
#include <gtest/gtest.h>

#include <fstream>

#include "kit_tools/cli.hpp"
#include "kit_tools/setup_locate.hpp"
#include "tests/support/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using test_process::Kit;
using test_process::Terminal;

// The rule under the title, two spaces and fifty dashes, is shared by the help text and the
// summary, so both expectations change together.
const std::string kRule = "  " + std::string(50, '-');

// The whole help as it looks without colour, with an ASCII star. Only the title, the program's
// name and the runtime's file name vary with the manifest. It is compared in full, so a changed
// option or a shifted column in the program has to be repeated here.
std::string help_text(const std::string& display, const std::string& tool, const std::string& nro) {
  return "\n  *  TILLERANE  -  " + display + "\n" + kRule +
         "\n"
         "  Nintendo Switch SD card setup\n"
         "\n"
         "Usage:\n"
         "  " + tool + " [DUMP] [--nro PATH] [--out DIR] [options]\n"
         "\n"
         "Arguments:\n"
         "  DUMP                 Path to your decrypted .3ds, .cci, .cia, .cxi, or extracted folder\n"
         "                       (auto-detected if a single dump sits next to this tool)\n"
         "\n"
         "Options:\n"
         "  --nro PATH           Path to dump-free runtime NRO (default: ./" + nro + " next to tool)\n"
         "  --out DIR            Output SD card root directory (default: ./sd, or sd next to\n"
         "                       this tool when started from Explorer or when the dump\n"
         "                       was found next to this tool)\n"
         "  --game-config PATH   Override built-in tillerane-game.json manifest\n"
         "  --supported PATH     Override built-in supported.json hash table\n"
         "  --allow-any          Skip supported-version SHA-256 verification\n"
         "  --jobs N             Parallel worker threads (default: available CPUs)\n"
         "  --shader-pack-tool P Path to tillerane-shader-pack helper (auto-detected if present)\n"
         "  --skip-shaders       Skip PC-side Switch shader precompilation\n"
         "  --version STR        Override version.txt string\n"
         "  --aot-sample-profile Emit sampling profiler instrumentation in title AOT plugin\n"
         "  -h, --help           Show this help\n";
}

// Has no newline at its end. The program adds one when it prints an error, so callers comparing
// standard error append it, while the direct calls to the message function compare it as it is.
std::string no_dump(const std::string& tool) {
  return "no game dump supplied or found in the current folder.\n"
         "Pass your decrypted .3ds / .cci / .cia / .cxi file:\n  " +
         tool + " <path-to-your-dump.3ds>";
}

using test_process::touch;

// The slug gives the program name demo-switch-setup, display_name the title in the help, and
// nro_name the runtime file that is looked for.
const std::string kDemoManifest = R"({"slug":"demo","display_name":"Demo Quest","nro_name":"demo.nro"})";

// Help is looked for before the options are parsed, so it wins over unknown options, bad numbers,
// extra arguments and even an option that would take "-h" as its value. The manifest is still
// consulted for the names, wherever it stands on the line. If it cannot be read, a general title
// and the placeholder <nro_name> are shown.
TEST(CommandLine, HelpWinsWherever) {
  Kit kit("help");
  touch(kit.work / "demo.json", kDemoManifest);
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {{"--help"}, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro")},
      {{"-h"}, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro")},
      {{"--bogus", "-h"}, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro")},
      {{"--out", "-h"}, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro")},
      {{"--jobs", "8x", "a", "b", "--help"}, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro")},
      {{"--game-config", "demo.json", "-h"}, help_text("Demo Quest", "demo-switch-setup", "demo.nro")},
      {{"-h", "--game-config", "demo.json"}, help_text("Demo Quest", "demo-switch-setup", "demo.nro")},
      {{"--game-config", "missing.json", "-h"}, help_text("Nintendo Switch Port", "ko2vr-switch-setup", "<nro_name>")},
  };
  for (const auto& c : cases) {
    auto r = kit.run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    // Help goes to standard error even though the status is 0, so standard output has to stay
    // empty.
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.expect) << c.args[0];
  }
  // "-h" inside another argument or in another case is not help.
  EXPECT_FALSE(cli::wants_help({"--help=1", "-H", "-hh"}));
  // The help check does not know which options take values. Here "--help" stands where the parser
  // would read a version string, yet it still counts as a request for help.
  EXPECT_TRUE(cli::wants_help({"--version", "--help"}));
}

// Arguments are read from left to right and the first fault ends the run, which is why the two
// cases combining --bogus with a bad --jobs give different messages. The number
// 18446744073709551616 is 2^64, one more than a 64-bit count can hold; the value just below it is
// accepted, as are 0 and a leading plus sign.
TEST(CommandLine, ErrorLines) {
  // No dump is placed in the scratch folders, so a command line that parses well still ends in an
  // error, the missing dump. That makes accepted values visible without running a whole setup.
  Kit kit("errors");
  const std::string h = "ko2vr-switch-setup error: ";
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {{"--jobs", "8x"}, "invalid --jobs: invalid digit found in string"},
      {{"--jobs", "18446744073709551616"}, "invalid --jobs: number too large to fit in target type"},
      {{"-j", ""}, "invalid --jobs: cannot parse integer from empty string"},
      {{"-j", "-1"}, "invalid --jobs: invalid digit found in string"},
      {{"-j", "+"}, "invalid --jobs: invalid digit found in string"},
      {{"--jobs", " 8"}, "invalid --jobs: invalid digit found in string"},
      {{"--jobs", "0x10"}, "invalid --jobs: invalid digit found in string"},
      {{"--frobnicate"}, "unknown option: --frobnicate (run with --help)"},
      {{"-"}, "unknown option: - (run with --help)"},
      {{"--out=sd"}, "unknown option: --out=sd (run with --help)"},
      {{"-jo"}, "unknown option: -jo (run with --help)"},
      {{"--out"}, "missing argument for --out"},
      {{"x.3ds", "-o"}, "missing argument for -o"},
      {{"a.3ds", "b.3ds"}, "unexpected extra argument: b.3ds"},
      {{"--bogus", "--jobs", "8x"}, "unknown option: --bogus (run with --help)"},
      {{"--jobs", "8x", "--bogus"}, "invalid --jobs: invalid digit found in string"},
      // accepted values: the run goes on and stops at the missing dump
      {{"--jobs", "0"}, no_dump("ko2vr-switch-setup")},
      {{"-j", "+8", "--version", "--jobs", "--skip-shaders", "--skip-shaders"}, no_dump("ko2vr-switch-setup")},
      {{"--jobs", "18446744073709551615", "--allow-any", "--aot-sample-profile"}, no_dump("ko2vr-switch-setup")},
      {{}, no_dump("ko2vr-switch-setup")},
  };
  for (const auto& c : cases) {
    auto r = kit.run(c.args);
    // The last case has no arguments at all, so taking args[0] for the failure text would read
    // past the end of an empty list.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, h + c.expect + "\n") << shown;
  }
}

// Two readings of the command line are at work. A quick scan before parsing picks the name in
// front of "error:", and the full parse picks the manifest used afterwards. They can disagree when
// --game-config is repeated.
TEST(CommandLine, ManifestNamesTheTool) {
  Kit kit("manifest-names");
  touch(kit.work / "demo.json", kDemoManifest);
  auto r = kit.run({"--game-config", "demo.json", "--bogus"});
  // The unknown option stops the parser, but the manifest's name is already in front of the
  // message because the scan came first.
  EXPECT_EQ(r.err, "demo-switch-setup error: unknown option: --bogus (run with --help)\n");
  r = kit.run({"--game-config", "demo.json"});
  EXPECT_EQ(r.err, "demo-switch-setup error: " + no_dump("demo-switch-setup") + "\n");
  // The header comes from the first --game-config, the no-dump text from the last.
  r = kit.run({"--game-config", "missing.json", "--game-config", "demo.json"});
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: " + no_dump("demo-switch-setup") + "\n");
  // A --game-config without a value does not count for the header.
  r = kit.run({"--jobs", "x", "--game-config"});
  // The bad --jobs value is met first, so the missing value of --game-config is never reported.
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: invalid --jobs: invalid digit found in string\n");
}

TEST(CommandLine, UnreadableManifestUsesTheFallbackName) {
  Kit kit("manifest-unreadable");
  // A dump is present so that the failure can only come from the manifest, not from a missing
  // dump.
  touch(kit.work / "x.3ds");
  auto r = kit.run({"--game-config", "nope.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: read nope.json: No such file or directory\n");
  // This manifest is readable JSON with a good slug, but its sd_dir climbs out of the card folder.
  // It is refused as a whole, so the header shows the fallback name and not demo-switch-setup.
  touch(kit.work / "bad.json", R"({"slug":"demo","sd_dir":"../x"})");
  r = kit.run({"--game-config", "bad.json", "x.3ds"});
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: invalid relative path for 'sd_dir': '../x'\n");
  // With --nro the manifest is first read by the setup itself; the header still falls back.
  r = kit.run({"--game-config", "nope.json", "--nro", "r.nro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: read nope.json: No such file or directory\n");
}

TEST(CommandLine, DumpSearchMessages) {
  {
    Kit kit("two-dumps");
    // Two of these count: a.3ds and b.CIA, as the extension is compared without regard to case. In
    // c.3DS.bak and e.cxi.txt the last extension is a different one, and .3ds is a bare name
    // without an extension. The folder d.cia made next is not a file, so the total stays at 2.
    for (const char* f : {"a.3ds", "b.CIA", "c.3DS.bak", ".3ds", "e.cxi.txt"}) touch(kit.work / f);
    fs::create_directories(kit.work / "d.cia");
    auto r = kit.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ko2vr-switch-setup error: found 2 dump files in " + kit.work.string() +
                         "; pass the dump path explicitly\n");
  }
  {
    // Several dumps next to the program only: nothing found, not the several-dumps message.
    Kit kit("two-dumps-next-to-program");
    touch(kit.prog_dir / "a.3ds");
    touch(kit.prog_dir / "b.cci");
    auto r = kit.run({});
    EXPECT_EQ(r.err, "ko2vr-switch-setup error: " + no_dump("ko2vr-switch-setup") + "\n");
  }
  {
    // The folder name fits the pattern checked in the ArchiveFolders test. A missing dump then has
    // a likelier cause than a forgotten file, so the message explains how to unpack the archive.
    Kit kit("archive", "Temp1_kit.zip");
    auto r = kit.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ko2vr-switch-setup error: this program was started from inside the downloaded archive, so only the\n"
                     "program itself was unpacked (to " + kit.prog_dir.string() + ").\n"
                     "Extract the whole archive first (on Windows: right-click it, then Extract All),\n"
                     "put your decrypted dump in the extracted folder and run ko2vr-switch-setup there.\n");
  }
}

// Styling follows the stream that the text is written to, here standard error, and then the
// environment. Without settings the terminal gets palette colours and the Unicode star, TERM=dumb
// turns everything plain, LANG=C keeps the colours but falls back to an ASCII star, and
// COLORTERM=truecolor switches to full RGB values.
TEST(CommandLine, TerminalStyling) {
  Kit kit("terminal");
  const std::string colour_mark = "\n  \x1b[38;5;220m\u2726\x1b[0m  \x1b[1mTILLERANE\x1b[0m";
  auto r = kit.run({"--help"}, {}, Terminal::Stderr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.substr(0, colour_mark.size()), colour_mark);
  // Matching from newline to newline shows that the option rows carry no colour codes even when
  // the title does.
  EXPECT_NE(r.err.find("\n  -h, --help           Show this help\n"), std::string::npos);
  r = kit.run({"--help"}, {{"TERM", "dumb"}}, Terminal::Stderr);
  EXPECT_EQ(r.err, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro"));
  r = kit.run({"--help"}, {{"TERM", "xterm"}, {"LANG", "C"}}, Terminal::Stderr);
  const std::string ascii_mark = "\n  \x1b[38;5;220m*\x1b[0m";
  EXPECT_EQ(r.err.substr(0, ascii_mark.size()), ascii_mark);
  // The help goes to standard error: a terminal on standard output changes nothing.
  r = kit.run({"--help"}, {}, Terminal::Stdout);
  EXPECT_EQ(r.err, help_text("Ember Hollow", "ko2vr-switch-setup", "ko2vr.nro"));
  r = kit.run({"--x"}, {{"COLORTERM", "truecolor"}}, Terminal::Stderr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\x1b[1m\x1b[38;2;255;59;78mko2vr-switch-setup error:\x1b[0m unknown option: --x (run with --help)\n");
}

TEST(CommandLine, OptionTable) {
  // The second argument, 6, is the number of workers used when --jobs is absent, which lets the
  // test tell a default from a given value.
  auto parse = [](std::vector<std::string> args) { return cli::parse_args(args, 6); };
  auto p = parse({});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->options.jobs, 6u);
  EXPECT_FALSE(p->dump_given);
  EXPECT_FALSE(p->out_given);

  // One long line that uses the value options and flags together, with repeats: -o is followed by
  // --out, and --allow-any stands twice. Repeating is no error. The version takes "--jobs" as its
  // text, so the job count must come from the earlier -j.
  p = parse({"dump.cia", "--nro", "r.nro", "-o", "one", "--out", "two", "--game-config", "g.json", "--supported",
             "s.json", "--allow-any", "--allow-any", "-j", "+8", "--shader-pack-tool", "t", "--skip-shaders",
             "--version", "--jobs", "--aot-sample-profile"});
  ASSERT_TRUE(p.ok()) << p.error();
  const auto& o = p->options;
  EXPECT_EQ(o.dump, "dump.cia");
  EXPECT_EQ(o.nro, fs::path("r.nro"));
  EXPECT_EQ(o.out_dir, "two");  // the last one wins
  EXPECT_EQ(o.game_config, fs::path("g.json"));
  EXPECT_EQ(o.supported, fs::path("s.json"));
  EXPECT_TRUE(o.allow_any);
  EXPECT_EQ(o.jobs, 8u);
  EXPECT_EQ(o.shader_pack_tool, fs::path("t"));
  EXPECT_TRUE(o.skip_shaders);
  EXPECT_EQ(o.version, std::optional<std::string>("--jobs"));  // a value is taken whatever it looks like
  EXPECT_TRUE(o.aot_sample_profile);
  EXPECT_TRUE(p->dump_given);
  EXPECT_TRUE(p->out_given);

  p = parse({""});  // the empty argument is the dump path
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->dump_given);
  EXPECT_EQ(p->options.dump, "");
  // The empty argument already fills the place of the dump, so x is one too many. The parser
  // therefore has to remember that a dump was given and cannot go by whether the path is empty.
  EXPECT_EQ(parse({"", "x"}).error(), "unexpected extra argument: x");
  // Zero passes through the parser unchanged and is not replaced by the default of 6.
  EXPECT_EQ(parse({"--jobs", "0"})->options.jobs, 0u);

  // The scan is looser than the parser: an option without a value gives nothing instead of an
  // error.
  EXPECT_EQ(cli::prescan_game_config({"--game-config"}), std::nullopt);
  EXPECT_EQ(cli::prescan_game_config({"x", "--game-config", "a", "--game-config", "b"}), fs::path("a"));
  // The scan does not know that --version takes a value. It stops at the first --game-config and
  // takes the next argument, the second --game-config, as the path. The full parser would read
  // that first one as the version and c as the manifest.
  EXPECT_EQ(cli::prescan_game_config({"--version", "--game-config", "--game-config", "c"}), fs::path("--game-config"));
}

// The files build up as the test goes on, and later checks depend on earlier ones still being
// there. For instance, prog/game.3ds stays while work/here.cxi is added, which is what shows that
// the working folder wins. Moving a step changes what the others prove.
TEST(CommandLine, FillIns) {
  fs::path root = test_process::scratch_dir("fill-ins");
  fs::path prog = root / "kit", work = root / "work";
  fs::create_directories(prog);
  fs::create_directories(work);
  // Does in-process what the program does with its arguments: parse, then fill in what was left
  // open from the two folders. The folders are passed in, so the process's own working folder
  // plays no part.
  auto resolve = [&](std::vector<std::string> args) {
    auto parsed = cli::parse_args(args, 4);
    EXPECT_TRUE(parsed.ok());
    return cli::resolve_options(std::move(*parsed), work, prog);
  };

  // A dump found next to the program puts the output there too.
  touch(prog / "game.3ds");
  auto o = resolve({});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->dump, prog / "game.3ds");
  EXPECT_EQ(o->out_dir, prog / "sd");
  EXPECT_EQ(o->nro, std::nullopt);
  EXPECT_EQ(o->shader_pack_tool, std::nullopt);
  // Named on the command line, or found in the working folder: output in the working folder.
  EXPECT_EQ(resolve({"other.cia"})->out_dir, work / "sd");
  // There is now a dump in both places. The one in the working folder is chosen, and the output
  // moves back with it.
  touch(work / "here.cxi");
  o = resolve({});
  EXPECT_EQ(o->dump, work / "here.cxi");
  EXPECT_EQ(o->out_dir, work / "sd");
  // A given output folder is kept exactly as typed and is not joined to the working folder, unlike
  // the default.
  EXPECT_EQ(resolve({"--out", "mine"})->out_dir, "mine");

  // The runtime: next to the program first, then the working folder, by the manifest's name.
  touch(work / "ko2vr.nro");
  EXPECT_EQ(resolve({})->nro, work / "ko2vr.nro");
  // With a runtime in both folders the program's folder wins, the reverse of the order used for
  // dumps.
  touch(prog / "ko2vr.nro");
  EXPECT_EQ(resolve({})->nro, prog / "ko2vr.nro");
  EXPECT_EQ(resolve({"--nro", "given.nro"})->nro, fs::path("given.nro"));
  touch(work / "demo.json", kDemoManifest);
  // Both folders hold a ko2vr.nro by now, but this manifest asks for demo.nro. A runtime under
  // another name is not taken in its place.
  EXPECT_EQ(resolve({"--game-config", (work / "demo.json").string()})->nro, std::nullopt);
  touch(work / "demo.nro");
  EXPECT_EQ(resolve({"--game-config", (work / "demo.json").string()})->nro, work / "demo.nro");
  EXPECT_EQ(resolve({"--game-config", (work / "none.json").string()}).error(),
            "read " + (work / "none.json").string() + ": No such file or directory");

  // The shader helper: looked up next to the program unless skipped or given.
  touch(work / "tools" / "tillerane-shader-pack");
  // The helper lies in the working folder's tools folder at this point and is not picked up:
  // unlike the runtime, it is not looked for there.
  EXPECT_EQ(resolve({})->shader_pack_tool, std::nullopt);
  touch(prog / "tools" / "tillerane-shader-pack");
  EXPECT_EQ(resolve({})->shader_pack_tool, prog / "tools" / "tillerane-shader-pack");
  EXPECT_EQ(resolve({"--skip-shaders"})->shader_pack_tool, std::nullopt);
  // Skipping shaders stops the search for a helper but does not erase one that was named, so
  // whoever uses these options must still check skip_shaders.
  EXPECT_EQ(resolve({"--skip-shaders", "--shader-pack-tool", "t"})->shader_pack_tool, fs::path("t"));
}

// One folder is filled step by step, moving from no dump to one and then to two. The end of the
// test reuses it as a folder with two dumps, so files added or removed earlier change the later
// results.
TEST(DumpSearch, OneFolder) {
  fs::path dir = test_process::scratch_dir("dump-search");
  EXPECT_EQ(switch_setup::find_single_dump_in_dir(dir).value(), std::nullopt);
  touch(dir / "notes.txt");
  fs::create_directories(dir / "folder.3ds");
  // The link has a dump's extension but points at nothing, so it must be passed over quietly and
  // not end the search with an error.
  fs::create_symlink(dir / "absent.cci", dir / "broken.cci");
  EXPECT_EQ(switch_setup::find_single_dump_in_dir(dir).value(), std::nullopt);
  touch(dir / "real.bin");
  fs::create_symlink(dir / "real.bin", dir / "link.CxI");  // links are followed
  // The extension of the link counts, not that of its target real.bin, and the path returned is
  // the link's own.
  EXPECT_EQ(switch_setup::find_single_dump_in_dir(dir).value(), dir / "link.CxI");
  touch(dir / "two.Cci");
  EXPECT_EQ(switch_setup::find_single_dump_in_dir(dir).error(),
            "found 2 dump files in " + dir.string() + "; pass the dump path explicitly");
  EXPECT_EQ(switch_setup::find_single_dump_in_dir(dir / "nope").error(),
            "read dir " + (dir / "nope").string() + ": No such file or directory");

  // The working folder's failure is reported; the program folder's is not.
  fs::path work = test_process::scratch_dir("dump-search-work");
  // The program's folder holds two dumps here, which would be an error if it were the working
  // folder. The search treats it as nothing found, because looking there is only a fallback.
  auto found = switch_setup::locate_dump(work, dir);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(switch_setup::locate_dump(dir, work).error(),
            "found 2 dump files in " + dir.string() + "; pass the dump path explicitly");
  touch(work / "w.3ds");
  // Both folders are the same, as when the program is run from its own folder. The working folder
  // is searched first, so the dump is not marked as next to the program and the output choice
  // follows the working folder.
  found = switch_setup::locate_dump(work, work);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_FALSE((*found)->next_to_program);
  EXPECT_EQ(switch_setup::locate_dump(work / "missing", std::nullopt).error(),
            "read dir " + (work / "missing").string() + ": No such file or directory");
}

// Judges the path's text, so the folders need not exist. A match in any part of the path is
// enough, as the trailing /bin and /kit cases show. The zip form needs "temp", a number, an
// underscore and a final .zip, in any case: temp_kit.zip lacks the number, temp1kit.zip the
// underscore, and temp1_kit.zipx the right ending. The pair 7zO1a2B and 7zOg1 shows that not
// everything after 7zO is accepted.
TEST(DumpSearch, ArchiveFolders) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/home/u/Downloads/Temp1_kit.zip/bin", true},
      {"C/Users/u/AppData/Local/Temp/TEMP12_abcd.ZIP", true},
      {"/t/temp1_.zip", true},
      {"/t/temp1_ab.zip", true},
      {"/t/temp1_\u03a9.zip", true},
      {"/t/temp1_abc", false},
      {"/t/temp_kit.zip", false},
      {"/t/tempx1_kit.zip", false},
      {"/t/temp1kit.zip", false},
      {"/t/temp1_kit.zipx", false},
      {"/tmp/7zO1a2B", true},
      {"/tmp/7zO", true},
      {"/tmp/7zOg1", false},
      {"/tmp/Rar$EXa0.123/kit", true},
      {"/tmp/.fr-Xy12/kit", true},
      {"/home/u/kit", false},
      {"relative/./Temp2_x.zip/..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_setup::inside_archive_temp_dir(c.path), c.inside) << c.path;
  // The name is trimmed first, and one that is blank after trimming is replaced by the default.
  // The folder is an ordinary one, so the plain message is expected and not the archive one.
  EXPECT_EQ(switch_setup::no_dump_found_message_for_tool(fs::path("/home/u/kit"), " \t"), no_dump("ko2vr-switch-setup"));
  EXPECT_EQ(switch_setup::no_dump_found_message_for_tool(std::nullopt, " demo-switch-setup "), no_dump("demo-switch-setup"));
}

switch_setup::SetupReport sample_report() {
  switch_setup::SetupReport r;
  r.display_name = "Ember Hollow";
  r.sd_dir = "switch/ko2vr";
  r.nro_name = "ko2vr.nro";
  r.sd_root = "sd/switch/ko2vr";
  r.plugin_path = "sd/switch/ko2vr/game/ko2vr_title_aot.so";
  r.plugin_bytes = 440000;
  r.function_count = 1234;
  r.shader_count = 12;
  r.shader_pack_bytes = 104858;
  r.total_seconds = 8.804;
  r.nro_present = true;
  r.icon_embedded = true;
  return r;
}

// One report is changed in stages, so later expectations carry earlier changes: the 7 functions
// set for the second summary are still there in the third.
TEST(Summary, Rows) {
  const ui::Theme plain{false, 0};
  const std::string head = "\n  *  Ready in 8.80s\n" + kRule + "\n";
  auto r = sample_report();
  EXPECT_EQ(cli::format_summary(r, "sd", plain),
            head +
                "     Functions   1,234 compiled\n"
                "     Plugin      sd/switch/ko2vr/game/ko2vr_title_aot.so (0.4 MB)\n"
                "     Shaders     12 precompiled (0.1 MB, instant Switch launch)\n"
                "     Runtime     sd/switch/ko2vr/ko2vr.nro (3DS icon embedded)\n"
                "     Next step   Copy 'sd/switch' to the root of your Switch SD card (merge into /switch/ko2vr/)\n"
                "\n");
  // Without shaders the whole row disappears instead of showing a zero. With no icon embedded the
  // runtime is described as included.
  r.shader_count = 0;
  r.icon_embedded = false;
  r.function_count = 7;
  EXPECT_EQ(cli::format_summary(r, "sd", plain),
            head +
                "     Functions   7 compiled\n"
                "     Plugin      sd/switch/ko2vr/game/ko2vr_title_aot.so (0.4 MB)\n"
                "     Runtime     sd/switch/ko2vr/ko2vr.nro (included)\n"
                "     Next step   Copy 'sd/switch' to the root of your Switch SD card (merge into /switch/ko2vr/)\n"
                "\n");
  r.shader_count = 3;
  r.shaders_cached = true;
  // A missing runtime replaces both the Runtime and the Next step rows with a note, because the
  // folder is not ready to be copied yet.
  r.nro_present = false;
  EXPECT_EQ(cli::format_summary(r, "sd", plain),
            head +
                "     Functions   7 compiled\n"
                "     Plugin      sd/switch/ko2vr/game/ko2vr_title_aot.so (0.4 MB)\n"
                "     Shaders     3 cached (0.1 MB, instant Switch launch)\n"
                "  Note: ko2vr.nro was not found next to this tool. Download ko2vr.nro from the kit's releases page\n"
                "        and place it at 'sd/switch/ko2vr/ko2vr.nro', then copy 'sd/switch' to your Switch SD card.\n"
                "\n");
}

// The folder to copy is the output root plus the first part of sd_dir, so games/demo/x gives
// out/games, and a single part such as flat is used whole. Copying from that level keeps the path
// on the card the same as in the manifest.
TEST(Summary, CardFolderFollowsTheManifest) {
  EXPECT_EQ(cli::card_folder("out", "switch/ko2vr"), fs::path("out/switch"));
  EXPECT_EQ(cli::card_folder("out", "games/demo/x"), fs::path("out/games"));
  EXPECT_EQ(cli::card_folder("/o", "flat"), fs::path("/o/flat"));
  auto r = sample_report();
  // The report holds sd_dir and sd_root as separate fields and neither is worked out from the
  // other, so both have to be changed to describe one layout.
  r.sd_dir = "games/demo";
  r.sd_root = "/o/games/demo";
  EXPECT_NE(cli::format_summary(r, "/o", ui::Theme{false, 0})
                .find("Next step   Copy '/o/games' to the root of your Switch SD card (merge into /games/demo/)\n"),
            std::string::npos);
}

}  // namespace

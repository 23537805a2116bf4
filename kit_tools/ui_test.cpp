// Console styling from the environment, printers and the progress bar.
#include <gtest/gtest.h>

#include <map>

#include "kit_tools/ui.hpp"
#include "tests/support/test_process.hpp"

namespace {

using test_process::Terminal;
using ui::Theme;

using EnvMap = std::map<std::string, std::string>;

// Adapts a map to the lookup function the detection code takes, so no test touches the real
// environment. The lambda holds its own copy of the map and stays usable after the argument is
// gone. A missing name gives nullopt and a variable set to nothing gives an empty string. The
// tables depend on that difference: an unset TERM on a terminal yields level 1, an empty one level
// 0.
ui::EnvLookup lookup(const EnvMap& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// An undecodable value is treated as unset for NO_COLOR and the locale variables, yet it still
// counts as present for WT_SESSION, where presence alone decides.
const std::string kBad = "\xff";  // not UTF-8

// The table fixes the precedence. A non-empty NO_COLOR, even a single blank, beats FORCE_COLOR.
// FORCE_COLOR turns colour on without a terminal unless it is blank, 0 or false, and
// CLICOLOR_FORCE still works when FORCE_COLOR is 0. TERM=dumb blocks COLORTERM but not forcing.
// Level 0 is no colour, 1 the 256-colour palette and 2 direct RGB.
TEST(Console, ColourLevelFromEnvironment) {
  struct Case {
    EnvMap env;
    bool terminal;
    int level;
  } cases[] = {
      {{}, true, 1},
      {{}, false, 0},
      {{{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}, true, 0},
      {{{"NO_COLOR", " "}}, true, 0},
      {{{"NO_COLOR", ""}}, true, 1},
      {{{"NO_COLOR", kBad}}, true, 1},
      {{{"NO_COLOR", ""}, {"FORCE_COLOR", "1"}}, false, 1},
      {{{"FORCE_COLOR", "1"}}, false, 1},
      {{{"FORCE_COLOR", "yes"}, {"COLORTERM", "truecolor"}}, false, 2},
      {{{"FORCE_COLOR", "0"}}, false, 0},
      {{{"FORCE_COLOR", " 0 "}}, false, 0},
      {{{"FORCE_COLOR", "false"}}, false, 0},
      {{{"FORCE_COLOR", "FALSE"}}, false, 0},
      {{{"FORCE_COLOR", "   "}}, false, 0},
      {{{"FORCE_COLOR", ""}}, false, 0},
      {{{"FORCE_COLOR", kBad}}, false, 0},
      {{{"FORCE_COLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, 1},
      {{{"CLICOLOR_FORCE", "true"}}, false, 1},
      {{{"TERM", "dumb"}}, true, 0},
      {{{"TERM", ""}}, true, 0},
      {{{"TERM", "dumb "}}, true, 1},
      {{{"TERM", kBad}}, true, 1},
      {{{"TERM", "xterm-256color"}}, true, 1},
      {{{"TERM", "dumb"}, {"FORCE_COLOR", "1"}}, true, 1},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true, 0},
      {{{"COLORTERM", "TrueColor"}}, true, 2},
      {{{"COLORTERM", "x-24BIT"}}, true, 2},
      {{{"COLORTERM", "256"}}, true, 1},
      {{{"COLORTERM", kBad + "truecolor"}}, true, 1},
      {{{"TERM_PROGRAM", "vscode"}}, true, 2},
      {{{"TERM_PROGRAM", "VSCode"}}, true, 1},
      {{{"TERM_PROGRAM", "vscode "}}, true, 1},
      {{{"TERM_PROGRAM", "iTerm.app"}}, true, 2},
      {{{"TERM_PROGRAM", "WarpTerminal"}}, true, 2},
      {{{"TERM_PROGRAM", "Ghostty"}}, true, 2},
      {{{"WT_SESSION", ""}}, true, 2},
      {{{"WT_SESSION", kBad}}, true, 2},
      {{{"WT_SESSION", "x"}}, false, 0},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure prints the variables that were set and the kind of
    // stream.
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "='" + v + "' ";
    EXPECT_EQ(ui::detect_color_support(c.terminal, lookup(c.env)), c.level)
        << shown << (c.terminal ? "(terminal)" : "(not a terminal)");
  }
}

// LC_ALL, LC_CTYPE and LANG are tried in that order, and the first one with a readable, non-blank
// value decides. With LC_ALL empty and LC_CTYPE two blanks, LANG=en_US.utf8 is reached and gives
// true, whereas LC_ALL=C hides a UTF-8 LANG. With nothing set the answer is UTF-8. Case, the
// hyphen and outer blanks do not matter.
TEST(Console, GlyphsFromLocale) {
  struct Case {
    EnvMap env;
    bool utf8;
  } cases[] = {
      {{}, true},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "  "}, {"LANG", "en_US.utf8"}}, true},
      {{{"LC_ALL", kBad}, {"LANG", "C"}}, false},
      {{{"LC_CTYPE", "de_DE.UTF-8"}, {"LANG", "C"}}, true},
      {{{"LC_CTYPE", " C.Utf-8 "}}, true},
      {{{"LANG", "POSIX"}}, false},
      {{{"LANG", "en_US.ISO-8859-1"}}, false},
  };
  // No case here sets a colour variable, so passing true yields colour and the glyph flag then
  // depends on the locale alone.
  for (const auto& c : cases) {
    EXPECT_EQ(ui::detect_utf8_terminal(lookup(c.env)), c.utf8);
    // Without colour the glyphs are always ASCII.
    EXPECT_EQ(Theme::for_stream(true, lookup(c.env)).utf8_glyphs, c.utf8);
    EXPECT_FALSE(Theme::for_stream(false, lookup(c.env)).utf8_glyphs);
  }
}

// The first value is the glyph flag, the second the colour level. Building themes directly keeps
// the layout tests independent of environment and stream.
const Theme kPlain{false, 0};
const Theme k256{false, 1};
const Theme kTrue{true, 2};

// Labels of finished steps are padded to 48 characters, then come a blank and a time at least five
// characters wide. The 45-character label gets three blanks of padding, the separator and "
// 5.12s". The label of 50 is not cut and pushes its time to the right. Keys are padded to 11
// characters in the same way, so "Functions" is followed by three blanks.
TEST(Console, PlainLayouts) {
  const std::string rule = "  " + std::string(50, '-');
  struct Case {
    std::string got, want;
  } cases[] = {
      {kPlain.format_step(1, 4, "Verifying and extracting dump..."), "  [1/4] Verifying and extracting dump..."},
      {kPlain.format_step_progress(1, 4, "Verifying and extracting dump...", 10),
       "  * [1/4] Verifying and extracting dump...   ##----------------------  10%"},
      {kPlain.format_step_done(2, 4, "Compiled ko2vr_title_aot.so (1,234 functions)", 5.1234),
       "  + [2/4] Compiled ko2vr_title_aot.so (1,234 functions)     5.12s"},
      {kPlain.format_step_done(3, 3, std::string(50, 'x'), 123.456), "  + [3/3] " + std::string(50, 'x') + " 123.46s"},
      {kPlain.format_detail("any-title (Europe)"), "        any-title (Europe)"},
      {kPlain.format_warn("a\n        b"), "  Note: a\n        b"},
      {kPlain.format_kv("Functions", "1,234 compiled"), "     Functions   1,234 compiled"},
      {kPlain.format_kv("Zeit\u00b7", "x"), "     Zeit\u00b7       x"},  // padding counts characters
      {kPlain.format_kv("Averylongkeyname", "v"), "     Averylongkeyname v"},
      {kPlain.format_kv_accent("Next step", "Copy"), "     Next step   Copy"},
      {kPlain.format_err("ko2vr-switch-setup error", "boom"), "ko2vr-switch-setup error: boom"},
      {kPlain.format_rule(), rule},
      {kPlain.format_ready("Ready in 8.80s"), "\n  *  Ready in 8.80s\n" + rule},
      {kPlain.format_banner("Ember Hollow", "Nintendo Switch SD card setup"),
       "\n  *  TILLERANE  -  Ember Hollow\n" + rule + "\n  Nintendo Switch SD card setup\n"},
      {kPlain.format_banner("Ember Hollow", ""), "\n  *  TILLERANE  -  Ember Hollow\n" + rule + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Console, ColourLayouts) {
  // After this prefix, 38;5;n picks a palette colour, 38;2;r;g;b a direct one, 1 is bold and 0
  // resets everything.
  const std::string E = "\x1b[";
  // The counter has its own reset before the closing bracket, otherwise its bold would carry over
  // into the bracket.
  EXPECT_EQ(k256.format_step(1, 4, "Go"),
            "  " + E + "38;5;244m[" + E + "0m" + E + "1m" + E + "38;5;44m1/4" + E + "0m" + E + "38;5;244m]" + E +
                "0m " + E + "1mGo" + E + "0m");
  // "Done" is four characters, so 44 blanks fill the 48 columns. They stand outside the colour
  // sequences, and the next blank is the separator.
  EXPECT_EQ(kTrue.format_step_done(1, 3, "Done", 0.5),
            "  " + E + "38;2;52;211;153m\u2713" + E + "0m " + E + "38;2;100;116;139m[" + E + "0m" + E +
                "38;2;0;195;227m1/3" + E + "0m" + E + "38;2;100;116;139m]" + E + "0m Done" + std::string(44, ' ') +
                " " + E + "38;2;100;116;139m 0.50s" + E + "0m");
  EXPECT_EQ(k256.format_err("t error", "msg"), E + "1m" + E + "38;5;203mt error:" + E + "0m msg");
  // The key is padded before it is coloured: K and ten blanks make the 11 columns inside the grey
  // run. Padding the finished string would count the escape bytes and shift the value.
  EXPECT_EQ(k256.format_kv_accent("K", "v"),
            "     " + E + "38;5;244mK          " + E + "0m " + E + "1m" + E + "38;5;44mv" + E + "0m");
  EXPECT_EQ(kTrue.format_warn("w"), "  " + E + "1m" + E + "38;2;250;204;21mNote:" + E + "0m w");
  // The line glyph takes three bytes in UTF-8, so it is appended in a loop; the string constructor
  // can repeat only a single char. 18 + 14 + 18 gives the same 50 columns as the ASCII rule.
  std::string seg;
  for (int i = 0; i < 18; ++i) seg += "\u2501";
  std::string mid;
  for (int i = 0; i < 14; ++i) mid += "\u2501";
  // A new colour replaces the previous one, so the three segments need one reset at the end.
  EXPECT_EQ(kTrue.format_rule(), "  " + E + "38;2;255;59;78m" + seg + E + "38;2;248;250;252m" + mid + E +
                                     "38;2;0;195;227m" + seg + E + "0m");
  // The rule inside the banner comes from format_rule, whose exact bytes were compared just above.
  // An empty subtitle adds no line.
  EXPECT_EQ(kTrue.format_banner("X", ""),
            "\n  " + E + "38;2;250;204;21m\u2726" + E + "0m  " + E + "1mTILLERANE" + E + "0m  " + E +
                "38;2;100;116;139m\u00b7" + E + "0m  " + E + "38;2;56;189;248mX" + E + "0m\n" + kTrue.format_rule() +
                "\n");
}

// Filled cells are rounded to the nearest whole: 10% of 24 is 2.4 and fills 2, 28% is 6.72 and
// fills 7. Thus 99% of 7 cells already looks full while the number still says 99. Percentages
// above 100 are shown as 100, and a width below 6 is raised to 6.
TEST(Console, ProgressBar) {
  struct Case {
    unsigned percent, width;
    std::string plain;
  } cases[] = {
      {0, 24, std::string(24, '-') + "   0%"},
      {10, 24, "##" + std::string(22, '-') + "  10%"},
      {28, 24, std::string(7, '#') + std::string(17, '-') + "  28%"},
      {92, 24, std::string(22, '#') + "--  92%"},
      {100, 24, std::string(24, '#') + " 100%"},
      {250, 24, std::string(24, '#') + " 100%"},
      {50, 3, "###---  50%"},
      {50, 6, "###---  50%"},
      {99, 7, "#######  99%"},
  };
  for (const auto& c : cases) EXPECT_EQ(kPlain.format_progress_bar(c.percent, c.width), c.plain) << c.percent;
  // One sequence per run of one colour: bands red 0-7, white 8-15, cyan 16-23, empty cells grey.
  const std::string E = "\x1b[";
  // The bands scale with the width. Six cells give two per colour, so the three filled ones are
  // two red and one white, and cyan does not appear at all.
  EXPECT_EQ(k256.format_progress_bar(50, 6),
            E + "38;5;203m##" + E + "38;5;255m#" + E + "38;5;244m---" + E + "0m " + E + "1m" + E + "38;5;255m 50%" +
                E + "0m");
  // 92% of 24 is 22 filled cells: 8 red, 8 white and the first 6 of the cyan band, which leaves 2
  // empty.
  std::string full;
  for (int i = 0; i < 8; ++i) full += "\u2588";
  std::string empty;
  for (int i = 0; i < 2; ++i) empty += "\u2591";
  std::string cyan;
  for (int i = 0; i < 6; ++i) cyan += "\u2588";
  EXPECT_EQ(kTrue.format_progress_bar(92, 24),
            E + "38;2;255;59;78m" + full + E + "38;2;248;250;252m" + full + E + "38;2;0;195;227m" + cyan + E +
                "38;2;100;116;139m" + empty + E + "0m " + E + "1m" + E + "38;2;248;250;252m 92%" + E + "0m");
}

// 999 and 1000 sit on either side of the first comma, and the last case is the largest 64-bit
// value, with 20 digits.
TEST(Console, Counts) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {100, "100"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
               {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& c : cases) EXPECT_EQ(ui::format_count(c.n), c.text);
}

// Each control character or invalid byte becomes one replacement character, and the harmless rest
// of an escape sequence stays visible as text. keep_lf spares the line feed alone; a carriage
// return is still replaced, since it would let text overwrite the line. The case with a NUL passes
// its length because a plain literal would end there.
TEST(Console, OutsideTextCannotCarryControls) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in;
    bool keep_lf;
    std::string out;
  } cases[] = {
      {"a\x1b[31mb", false, "a" + R + "[31mb"},
      {"a\nb\r", false, "a" + R + "b" + R},
      {"a\nb\r", true, "a\nb" + R},
      {"\x7f\t", false, R + R},
      {"x\u009by\u0085", false, "x" + R + "y" + R},  // C1 controls
      {"\u00a0caf\u00e9 \u2713", false, "\u00a0caf\u00e9 \u2713"},
      {"\xff\xc2", false, R + R},
      {std::string("n\0ul", 4), false, "n" + R + "ul"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::display_safe(c.in, c.keep_lf), c.out);
  // Every printer applies it; line feeds of multi-line messages stay.
  EXPECT_EQ(kPlain.format_detail("Title\x1b]0;pwned\x07"), "        Title" + R + "]0;pwned" + R);
  EXPECT_EQ(kPlain.format_err("h\x1b", "line1\nline2\x1b[2J"), "h" + R + ": line1\nline2" + R + "[2J");
  // A title is held to one line, so a line feed in it cannot add lines to the banner.
  EXPECT_EQ(kPlain.format_banner("Evil\nName", ""), "\n  *  TILLERANE  -  Evil" + R + "Name\n  " + std::string(50, '-') + "\n");
}

// The printers look at the real stream: run them in a child whose standard
// output is a pseudo-terminal or a file.
std::string printed(const test_process::Env& env, Terminal terminal) {
  // The theme is made inside the child because for_stdout examines the standard output of the
  // process that calls it. The progress line and the done line belong to the same step, so the
  // second shows whether the first is replaced or kept.
  auto r = test_process::run_child(
      [] {
        Theme t = Theme::for_stdout();
        t.print_step_progress(1, 4, "Verifying and extracting dump...", 10);
        t.print_step_done(1, 4, "Verified", 0.5);
        return 0;
      },
      env, std::filesystem::temp_directory_path(), terminal);
  // A fatal assertion needs a function returning void, so this one records the failure and returns
  // the output anyway.
  EXPECT_EQ(r.status, 0);
  return r.out;
}

TEST(Console, PrintersOnATerminal) {
  // Carriage return to the first column, then the sequence that clears the whole line.
  const std::string erase = "\r\x1b[2K";
  // Without redrawing, the progress call prints the ordinary step line with no bar. "Verified"
  // takes 40 blanks to reach 48 columns, plus the separator.
  const std::string plain = "  [1/4] Verifying and extracting dump...\n  + [1/4] Verified" + std::string(41, ' ') +
                            " 0.50s\n";
  // No TERM at all on a terminal: colour, redrawn in place, UTF-8 glyphs.
  Theme colour{true, 1};
  // The progress line ends without a line feed, so the cursor is still on it when the done line
  // erases it. The texts come from the format methods, so this comparison is about the erasing and
  // the line ends.
  EXPECT_EQ(printed({}, Terminal::Stdout),
            erase + colour.format_step_progress(1, 4, "Verifying and extracting dump...", 10) + erase +
                colour.format_step_done(1, 4, "Verified", 0.5) + "\n");
  // Redrawing needs both a terminal and colour, so a dumb terminal, NO_COLOR and a file all give
  // the same bytes.
  EXPECT_EQ(printed({{"TERM", "dumb"}}, Terminal::Stdout), plain);
  EXPECT_EQ(printed({{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}, Terminal::Stdout), plain);
  EXPECT_EQ(printed({}, Terminal::None), plain);
  // Forced colour into a file: escapes, but no in-place redraw and no percentage.
  Theme forced{true, 1};
  EXPECT_EQ(printed({{"FORCE_COLOR", "1"}}, Terminal::None),
            forced.format_step(1, 4, "Verifying and extracting dump...") + "\n" +
                forced.format_step_done(1, 4, "Verified", 0.5) + "\n");
  // LC_ALL=C outranks the UTF-8 LANG and switches the bar to ASCII, but the line is still redrawn.
  // The choice of glyphs does not affect the redraw. 10% of 24 cells gives the two # looked for.
  std::string ascii = printed({{"TERM", "xterm"}, {"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, Terminal::Stdout);
  EXPECT_EQ(ascii.substr(0, erase.size()), erase);
  EXPECT_NE(ascii.find("##"), std::string::npos);
  EXPECT_EQ(ascii.find("\u2588"), std::string::npos);
  std::string truecolour = printed({{"COLORTERM", "truecolor"}}, Terminal::Stdout);
  EXPECT_NE(truecolour.find("\x1b[38;2;"), std::string::npos);
}

// One of the two streams is a pseudo-terminal in each run. Asking the wrong stream for its level
// would swap the numbers or make them equal.
TEST(Console, EachStreamIsJudgedOnItsOwn) {
  auto levels = [](Terminal terminal) {
    return test_process::run_child(
        [] {
          std::printf("out=%d err=%d", Theme::for_stdout().colour_level, Theme::for_stderr().colour_level);
          return 0;
        },
        {}, std::filesystem::temp_directory_path(), terminal);
  };
  EXPECT_EQ(levels(Terminal::Stderr).out, "out=0 err=1");
  EXPECT_EQ(levels(Terminal::Stdout).out, "out=1 err=0");
  auto err = test_process::run_child(
      [] {
        // Standard error is the terminal here, so the message carries the level 1 colour although
        // standard output has none.
        Theme::for_stderr().eprint_err("t error", "m");
        return 0;
      },
      {}, std::filesystem::temp_directory_path(), Terminal::Stderr);
  EXPECT_EQ(err.err, "\x1b[1m\x1b[38;5;203mt error:\x1b[0m m\n");
}

}  // namespace

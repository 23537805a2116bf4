// Layouts are built as plain strings from the theme's sequences and glyphs;
// padding counts code points, so non-ASCII text lines up like ASCII text.
#include "kit_tools/ui.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "platform/text.hpp"

namespace ui {

namespace {

// Every escape sequence of the theme starts with this; the methods that use it return an empty
// string at colour level 0.
constexpr std::string_view kEsc = "\x1b";
// The carriage return goes back to column one and [2K clears the whole row, so a shorter new line
// leaves no tail of the old one. It ignores the colour level, so callers check redraw_in_place
// first.
constexpr std::string_view kErase = "\r\x1b[2K";

struct ColourCode {
  int index;  // 256-colour palette
  int r, g, b;
};

// Indexed by Colour.
constexpr std::array<ColourCode, 7> kColours = {{
    {203, 255, 59, 78},    // red
    {255, 248, 250, 252},  // white
    {44, 0, 195, 227},     // cyan
    {244, 100, 116, 139},  // grey
    {220, 250, 204, 21},   // yellow
    {79, 52, 211, 153},    // green
    {39, 56, 189, 248},    // blue
}};

struct Glyphs {
  std::string_view mark, check, separator, filled, empty, rule;
};
constexpr Glyphs kUtf8Glyphs = {"\u2726", "\u2713", "\u00B7", "\u2588", "\u2591", "\u2501"};
constexpr Glyphs kAsciiGlyphs = {"*", "+", "-", "#", "-", "-"};

const Glyphs& glyphs(const Theme& t) { return t.utf8_glyphs ? kUtf8Glyphs : kAsciiGlyphs; }

// Present, valid UTF-8, not blank, and neither "0" nor "false".
bool env_true(const EnvLookup& env, std::string_view name) {
  // A value that is not valid UTF-8 counts as unset. Other words count as true: " FALSE " is
  // trimmed and lowered to false, but "no" gives true.
  auto v = env(name);
  if (!v || !platform::is_utf8(*v)) return false;
  auto t = platform::ascii_lower(platform::trim_unicode_space(*v));
  return !t.empty() && t != "0" && t != "false";
}

std::optional<std::string> env_utf8(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !platform::is_utf8(*v)) return std::nullopt;
  return v;
}

// Text already at or over the width comes back uncut, so a long text pushes later columns to the
// right. Pad before adding escape sequences, since their characters would be counted too.
std::string pad_left_aligned(std::string text, std::size_t width) {
  std::size_t n = platform::utf8_length(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string pad_right_aligned(std::string text, std::size_t width) {
  std::size_t n = platform::utf8_length(text);
  if (n < width) text.insert(0, width - n, ' ');
  return text;
}

// snprintf bounds the result to 63 characters plus the terminator.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Whether the last text written to standard output left its line open.
std::atomic<bool> out_line_open{false};

// The flush puts the text out at once, which an in-place line without a line feed needs. Only
// non-empty text to stdout changes out_line_open; writes to stderr leave it alone.
void write_stream(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  if (f == stdout && !text.empty()) out_line_open = text.back() != '\n';
}

constexpr std::string_view kDetailIndent = "        ";

// Several lines (a helper's standard error, say) stay under the first one.
std::string indented_lines(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Drops the carriage return of a CR LF pair, which line_safe would otherwise turn into a
    // visible U+FFFD. A lone one stays and does get replaced there. "a\r\nb" becomes "a", a line
    // feed, eight spaces, "b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
      if (c == '\n') out += kDetailIndent;
    }
  }
  return out;
}

// Both tests are needed: FORCE_COLOR can give a piped stdout a colour level, yet erasing and
// redrawing a row makes no sense in a file.
bool redraw_in_place(const Theme& t) { return t.colour_level != 0 && platform::stdout_is_terminal(); }

}  // namespace

// Chooses between levels 1 and 2 and never returns 0, so whether to use colour at all must be
// settled before, as detect_color_support does.
std::uint8_t detect_true_color(const EnvLookup& env) {
  if (auto v = env_utf8(env, "COLORTERM")) {
    auto lower = platform::ascii_lower(*v);
    if (lower.find("truecolor") != std::string::npos || lower.find("24bit") != std::string::npos) return 2;
  }
  if (auto v = env_utf8(env, "TERM_PROGRAM")) {
    // Names are compared whole and with case, unlike COLORTERM, which is searched in lower case
    // for a substring.
    for (std::string_view p :
         {"Hyper", "vscode", "WezTerm", "ghostty", "Ghostty", "iTerm.app", "Alacritty", "WarpTerminal"})
      if (*v == p) return 2;
  }
  // Being set is enough here; the value is not looked at.
  if (env("WT_SESSION")) return 2;
  return 1;
}

// The order is the precedence. A non-empty NO_COLOR, even "0", beats the force variables, and
// those beat both the terminal test and TERM=dumb. An unset TERM does not turn colour off, while
// an empty one does.
std::uint8_t detect_color_support(bool stream_is_terminal, const EnvLookup& env) {
  if (auto v = env_utf8(env, "NO_COLOR"); v && !v->empty()) return 0;
  if (env_true(env, "FORCE_COLOR") || env_true(env, "CLICOLOR_FORCE")) return detect_true_color(env);
  if (!stream_is_terminal) return 0;
  if (auto v = env_utf8(env, "TERM"); v && (v->empty() || *v == "dumb")) return 0;
  return detect_true_color(env);
}

bool detect_utf8_terminal(const EnvLookup& env) {
  // The first variable with a non-blank value decides alone, so LC_ALL=C gives false even when
  // LANG names UTF-8. Blank or invalid values are passed over, and with none left the answer is
  // true.
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = env_utf8(env, name);
    if (!v) continue;
    auto t = platform::ascii_lower(platform::trim_unicode_space(*v));
    if (t.empty()) continue;
    return t.find("utf-8") != std::string::npos || t.find("utf8") != std::string::npos;
  }
  return true;
}

std::string format_count(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 12345 that is
    // at i = 2, with three left, giving "12,345"; the test on i keeps 123 from starting with a
    // comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string display_safe(std::string_view text, bool keep_line_feeds) {
  // Repairing the encoding first lets the loop work on bytes: after it, 0xC2 can only be the lead
  // byte of a two-byte character.
  std::string valid = platform::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto b = static_cast<unsigned char>(valid[i]);
    bool c0 = b < 0x20 || b == 0x7F;
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. From C2 A0 on the characters are
    // printable and pass through.
    bool c1 = b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if ((c0 && !(b == '\n' && keep_line_feeds)) || c1) {
      out += "\xEF\xBF\xBD";
      // Skips the second byte of a C1 pair, so the pair gives one replacement character; for a
      // single-byte control this adds 0.
      i += c1;
    } else {
      out += valid[i];
    }
  }
  return out;
}

Theme Theme::for_stream(bool stream_is_terminal, const EnvLookup& env) {
  Theme t;
  t.colour_level = detect_color_support(stream_is_terminal, env);
  // Needs colour_level set first. Without colour the glyphs are ASCII whatever the locale says, so
  // plain or redirected output stays ASCII in its decoration.
  t.utf8_glyphs = t.colour_level != 0 && detect_utf8_terminal(env);
  return t;
}

Theme Theme::for_stdout() { return for_stream(platform::stdout_is_terminal()); }
Theme Theme::for_stderr() { return for_stream(platform::stderr_is_terminal()); }

std::string Theme::bold() const { return colour_level == 0 ? "" : std::string(kEsc) + "[1m"; }
std::string Theme::reset() const { return colour_level == 0 ? "" : std::string(kEsc) + "[0m"; }

std::string Theme::colour(Colour c) const {
  // The enum value is the table index, so a new Colour needs its row at the same position. Red
  // gives "[38;5;203m" after the escape at level 1 and "[38;2;255;59;78m" at level 2.
  const ColourCode& k = kColours[static_cast<std::size_t>(c)];
  if (colour_level == 0) return "";
  if (colour_level == 1) return std::string(kEsc) + "[38;5;" + std::to_string(k.index) + "m";
  return std::string(kEsc) + "[38;2;" + std::to_string(k.r) + ";" + std::to_string(k.g) + ";" +
         std::to_string(k.b) + "m";
}

namespace {
// grey "[" reset <emphasis> cyan step "/" total reset grey "]" reset
std::string step_counter(const Theme& t, unsigned step, unsigned total, bool bold) {
  return t.colour(Colour::Grey) + "[" + t.reset() + (bold ? t.bold() : "") + t.colour(Colour::Cyan) +
         std::to_string(step) + "/" + std::to_string(total) + t.reset() + t.colour(Colour::Grey) + "]" +
         t.reset();
}
std::string line_safe(std::string_view text) { return display_safe(text, true); }
}  // namespace

std::string Theme::format_step(unsigned step, unsigned total, std::string_view text) const {
  return "  " + step_counter(*this, step, total, true) + " " + bold() + line_safe(text) + reset();
}

std::string Theme::format_step_progress(unsigned step, unsigned total, std::string_view text,
                                        unsigned percent) const {
  // The text is cleaned, then padded, then wrapped in bold, so neither escapes nor replaced bytes
  // upset the count. The fixed width of 34 keeps the bar in the same column between redraws.
  return "  " + colour(Colour::Yellow) + std::string(glyphs(*this).mark) + reset() + " " +
         step_counter(*this, step, total, true) + " " + bold() + pad_left_aligned(line_safe(text), 34) +
         reset() + " " + format_progress_bar(percent, 24);
}

std::string Theme::format_step_done(unsigned step, unsigned total, std::string_view text,
                                    double seconds) const {
  // Seconds are right-aligned in five columns: 3.14159 shows as " 3.14s", while 100.5 takes six
  // and moves the "s" by one.
  return "  " + colour(Colour::Green) + std::string(glyphs(*this).check) + reset() + " " +
         step_counter(*this, step, total, false) + " " + pad_left_aligned(line_safe(text), 48) + " " +
         colour(Colour::Grey) + pad_right_aligned(fixed(seconds, 2), 5) + "s" + reset();
}

std::string Theme::format_detail(std::string_view text) const {
  // indented_lines must run before line_safe, which would turn tabs and the carriage returns of CR
  // LF into U+FFFD. The line feeds it leaves are kept by line_safe.
  return std::string(kDetailIndent) + colour(Colour::Grey) + line_safe(indented_lines(text)) + reset();
}

std::string Theme::format_warn(std::string_view text) const {
  return "  " + bold() + colour(Colour::Yellow) + "Note:" + reset() + " " + line_safe(text);
}

std::string Theme::format_kv(std::string_view key, std::string_view value) const {
  return "     " + colour(Colour::Grey) + pad_left_aligned(line_safe(key), 11) + reset() + " " +
         line_safe(value);
}

std::string Theme::format_kv_accent(std::string_view key, std::string_view value) const {
  return "     " + colour(Colour::Grey) + pad_left_aligned(line_safe(key), 11) + reset() + " " + bold() +
         colour(Colour::Cyan) + line_safe(value) + reset();
}

std::string Theme::format_err(std::string_view header, std::string_view message) const {
  return bold() + colour(Colour::Red) + line_safe(header) + ":" + reset() + " " + line_safe(message);
}

std::string Theme::format_rule() const {
  // Appends in a loop because a rule glyph may be several bytes long, which the fill constructor
  // of std::string cannot repeat. The three parts add up to 50 cells.
  auto segments = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyphs(*this).rule;
    return s;
  };
  return "  " + colour(Colour::Red) + segments(18) + colour(Colour::White) + segments(14) +
         colour(Colour::Cyan) + segments(18) + reset();
}

std::string Theme::format_ready(std::string_view text) const {
  return "\n  " + colour(Colour::Yellow) + std::string(glyphs(*this).mark) + reset() + "  " + bold() +
         colour(Colour::Green) + line_safe(text) + reset() + "\n" + format_rule();
}

// Uses display_safe without line feeds, so a break inside the name or title becomes U+FFFD and
// cannot split the banner. The result ends with a line feed, and an empty title drops its line.
std::string Theme::format_banner(std::string_view display_name, std::string_view title) const {
  std::string out = "\n  " + colour(Colour::Yellow) + std::string(glyphs(*this).mark) + reset() + "  " +
                    bold() + "TILLERANE" + reset() + "  " + colour(Colour::Grey) +
                    std::string(glyphs(*this).separator) + reset() + "  " + colour(Colour::Blue) +
                    display_safe(display_name) + reset() + "\n" + format_rule() + "\n";
  if (!title.empty()) out += "  " + colour(Colour::Grey) + display_safe(title) + reset() + "\n";
  return out;
}

std::string Theme::format_progress_bar(unsigned percent, unsigned width) const {
  std::uint64_t p = percent > 100 ? 100 : percent;
  std::uint64_t w = width < 6 ? 6 : width;
  // Adding 50 rounds to the nearest cell. At 24 cells, 50 percent gives 1250 / 100 = 12, 1 percent
  // gives 0 and 98 percent already fills all 24.
  std::uint64_t filled = (p * w + 50) / 100;
  std::string out, last;
  for (std::uint64_t i = 0; i < w; ++i) {
    // Colours follow the cell's place in the whole bar, not in the filled part. With 24 cells and
    // 12 filled, cells 0 to 7 are red, 8 to 11 white and the rest grey.
    Colour c = i >= filled ? Colour::Grey : i < w / 3 ? Colour::Red : i < 2 * w / 3 ? Colour::White : Colour::Cyan;
    std::string seq = colour(c);
    // A sequence is written only where the colour changes, which keeps the line short for frequent
    // redraws. At level 0 each one is empty, so nothing is added.
    if (seq != last) out += seq;
    last = seq;
    out += i < filled ? glyphs(*this).filled : glyphs(*this).empty;
  }
  return out + reset() + " " + bold() + colour(Colour::White) + pad_right_aligned(std::to_string(p), 3) + "%" +
         reset();
}

void Theme::print_step(unsigned step, unsigned total, std::string_view text) const {
  write_out(format_step(step, total, text) + "\n");
}

void Theme::print_step_progress(unsigned step, unsigned total, std::string_view text,
                                unsigned percent) const {
  // The redrawn line is left open, and the next progress call or print_step_done erases it.
  // Otherwise each call adds a full line of its own.
  if (redraw_in_place(*this))
    write_out(std::string(kErase) + format_step_progress(step, total, text, percent));
  else
    print_step(step, total, text);
}

void Theme::print_step_done(unsigned step, unsigned total, std::string_view text, double seconds) const {
  // The erase removes the progress line so the finished step takes its row; the line feed then
  // closes it.
  write_out((redraw_in_place(*this) ? std::string(kErase) : std::string()) +
            format_step_done(step, total, text, seconds) + "\n");
}

void Theme::print_detail(std::string_view text) const { write_out(format_detail(text) + "\n"); }
void Theme::print_warn(std::string_view text) const { write_out(format_warn(text) + "\n"); }
void Theme::print_kv(std::string_view key, std::string_view value) const {
  write_out(format_kv(key, value) + "\n");
}
void Theme::print_kv_accent(std::string_view key, std::string_view value) const {
  write_out(format_kv_accent(key, value) + "\n");
}
void Theme::eprint_err(std::string_view header, std::string_view message) const {
  write_err(format_err(header, message) + "\n");
}

void write_out(std::string_view text) { write_stream(stdout, text); }

void end_open_line() {
  // exchange reads and clears the flag in one step, so two calls at once cannot both write a line
  // feed. Since write_stream flushes, the open line is already out before this direct write; its
  // result is ignored on purpose.
  if (out_line_open.exchange(false)) (void)!::write(1, "\n", 1);
}
void write_err(std::string_view text) { write_stream(stderr, text); }

}  // namespace ui

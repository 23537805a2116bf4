// Console look of the setup program. A Theme is one output stream's style
// (colour depth, non-ASCII glyphs), decided once from the environment and
// whether the stream is a terminal, then copied freely (worker threads too).
// Every printer builds its whole line first and writes it in one call, so
// lines of different threads never mix. Texts handed to the printers may come
// from outside (title text, edition names, paths): their control characters
// are replaced, so only the theme's own escape sequences reach the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace ui {

// Environment look-up, replaceable in tests; the default reads the process's.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// 0: no escapes, 1: 256 colours, 2: 24-bit colours.
std::uint8_t detect_color_support(bool stream_is_terminal, const EnvLookup& env = platform::env_var);
std::uint8_t detect_true_color(const EnvLookup& env = platform::env_var);
bool detect_utf8_terminal(const EnvLookup& env = platform::env_var);

// 1234567 -> "1,234,567".
std::string format_count(std::uint64_t n);

// The text with invalid UTF-8 and every C0 control, DEL and C1 control
// replaced by U+FFFD; line feeds are kept only when asked for.
std::string display_safe(std::string_view text, bool keep_line_feeds = false);

enum class Colour { Red, White, Cyan, Grey, Yellow, Green, Blue };

struct Theme {
  bool utf8_glyphs = false;
  std::uint8_t colour_level = 0;

  static Theme for_stream(bool stream_is_terminal, const EnvLookup& env = platform::env_var);
  static Theme for_stdout();
  static Theme for_stderr();

  // Escape sequences; all empty at colour level 0.
  std::string bold() const;
  std::string reset() const;
  std::string colour(Colour c) const;

  // Lines without their final line feed (and without the in-place prefix).
  std::string format_step(unsigned step, unsigned total, std::string_view text) const;
  std::string format_step_progress(unsigned step, unsigned total, std::string_view text,
                                   unsigned percent) const;
  std::string format_step_done(unsigned step, unsigned total, std::string_view text,
                               double seconds) const;
  // Every line of a text of several lines keeps the detail's indentation;
  // tabs become spaces.
  std::string format_detail(std::string_view text) const;
  std::string format_warn(std::string_view text) const;
  std::string format_kv(std::string_view key, std::string_view value) const;
  std::string format_kv_accent(std::string_view key, std::string_view value) const;
  std::string format_err(std::string_view header, std::string_view message) const;
  std::string format_rule() const;
  std::string format_ready(std::string_view text) const;
  std::string format_banner(std::string_view display_name, std::string_view title) const;
  // percent above 100 counts as 100; the bar has at least 6 cells.
  std::string format_progress_bar(unsigned percent, unsigned width) const;

  // Standard output, one write each, followed by a line feed.
  void print_step(unsigned step, unsigned total, std::string_view text) const;
  // Redrawn in place (no line feed) only with colour on a terminal; otherwise
  // a plain print_step without the percentage.
  void print_step_progress(unsigned step, unsigned total, std::string_view text,
                           unsigned percent) const;
  void print_step_done(unsigned step, unsigned total, std::string_view text, double seconds) const;
  void print_detail(std::string_view text) const;
  void print_warn(std::string_view text) const;
  void print_kv(std::string_view key, std::string_view value) const;
  void print_kv_accent(std::string_view key, std::string_view value) const;
  // Standard error.
  void eprint_err(std::string_view header, std::string_view message) const;
};

// Writes the text to the stream in one call and flushes it.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Ends a line left open on standard output (an in-place progress line) with a
// line feed. It writes to the descriptor itself, so an interrupt may call it
// while another thread is inside the stream.
void end_open_line();

}  // namespace ui

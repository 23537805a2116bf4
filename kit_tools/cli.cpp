// Options are matched by whole-argument comparison only (no "=" forms, no
// bundling, no "--"), so whatever follows a value option is its value. Help
// wins over everything: any "-h" or "--help" anywhere prints it and exits 0.
#include "kit_tools/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "arm32_to_a64/manifest/game_config.hpp"
#include "kit_tools/ctr_extract.hpp"
#include "kit_tools/setup_locate.hpp"
#include "platform/os.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace cli {

namespace {

using switch_setup::SetupOptions;

// Turns the process arguments into one setup run and an exit status. setup_main first looks for
// the manifest path and for a help request, then passes the arguments through parse_args and
// resolve_options, runs the pipeline and prints the summary. Two tables drive the parser: one for
// options that take a value, one for plain switches. Failures travel up as platform::Result and
// are printed in one place, in setup_main. ParsedArgs also records whether the dump and output
// folder were given, because resolve_options fills in only what was left out.
constexpr std::string_view kTitle = "Nintendo Switch SD card setup";
constexpr std::string_view kReleasePlace = "the kit's releases page";

// snprintf cuts the text at 63 characters instead of writing past the buffer.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Counts in units of 1024 * 1024 bytes, so 1572864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1048576.0, 1); }

// Value options (with their short alias): each takes the next argument,
// whatever it looks like.
using Setter = platform::Result<void> (*)(ParsedArgs&, const std::string&);
// An empty alias means the option has no short form.
struct ValueOption {
  std::string_view name, alias;
  Setter set;
};
// The member pointer is a template argument, so each field gets its own plain function that fits
// the Setter pointer in the table.
template <auto Field>
platform::Result<void> set_path(ParsedArgs& p, const std::string& v) {
  p.options.*Field = v;
  return {};
}
// Needs its own setter because resolve_options must tell a given folder from the default one.
platform::Result<void> set_out(ParsedArgs& p, const std::string& v) {
  p.options.out_dir = v;
  p.out_given = true;
  return {};
}
// The one setter that can fail; its error ends the parse.
platform::Result<void> set_jobs(ParsedArgs& p, const std::string& v) {
  KO2VR_TRY(n, parse_jobs(v));
  p.options.jobs = n;
  return {};
}
const std::array<ValueOption, 7> kValueOptions = {{
    {"--nro", "", set_path<&SetupOptions::nro>},
    {"--out", "-o", set_out},
    {"--game-config", "", set_path<&SetupOptions::game_config>},
    {"--supported", "", set_path<&SetupOptions::supported>},
    {"--jobs", "-j", set_jobs},
    {"--shader-pack-tool", "", set_path<&SetupOptions::shader_pack_tool>},
    {"--version", "", set_path<&SetupOptions::version>},
}};

// Switches: may be repeated.
struct Switch {
  std::string_view name;
  bool SetupOptions::*field;
};
constexpr std::array<Switch, 3> kSwitches = {{
    {"--allow-any", &SetupOptions::allow_any},
    {"--skip-shaders", &SetupOptions::skip_shaders},
    {"--aot-sample-profile", &SetupOptions::aot_sample_profile},
}};

}  // namespace

// A manifest that fails to load is not reported here, because help and error lines need some name
// to print. A slug "abc" gives the tool name "abc-switch-setup".
UiNames setup_ui_names(const std::optional<fs::path>& manifest) {
  auto cfg = game_config::load_selected_game_config(manifest);
  if (!cfg) return {"Nintendo Switch Port", "ko2vr-switch-setup", "<nro_name>"};
  return {cfg->display_name, cfg->slug + "-switch-setup", cfg->nro_name};
}

std::optional<fs::path> prescan_game_config(const std::vector<std::string>& args) {
  // Comparing i + 1 with the size keeps an empty list from wrapping around, and skips a final
  // "--game-config" that has no value.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--game-config") return fs::path(args[i + 1]);
  return std::nullopt;
}

bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

std::string usage_text(std::string_view tool_name, std::string_view runtime_name) {
  // Copied into strings because the joins below need std::string operands.
  std::string tool(tool_name), nro(runtime_name);
  return "\n"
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

// Puts the option's name before the reason, since the number parser knows nothing of options.
platform::Result<std::uint64_t> parse_jobs(std::string_view value) {
  auto n = platform::parse_unsigned(value, 10, UINT64_MAX);
  if (!n) return platform::fail("invalid --jobs: " + n.error());
  return *n;
}

// Each argument is tried as a switch, then as a value option, then as the dump. With "-o card
// --allow-any game.3ds", "-o" takes "card", the switch sets its flag and "game.3ds" becomes the
// dump. A repeated value option keeps the last value, while a second dump is an error.
platform::Result<ParsedArgs> parse_args(const std::vector<std::string>& args, std::uint64_t default_jobs) {
  ParsedArgs out;
  // Set before the loop so that a --jobs value replaces it.
  out.options.jobs = default_jobs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto sw = std::find_if(kSwitches.begin(), kSwitches.end(), [&](const Switch& s) { return s.name == a; });
    if (sw != kSwitches.end()) {
      out.options.*sw->field = true;
      continue;
    }
    // Without the check for an empty alias, an empty argument would match the first option that
    // has none.
    auto vo = std::find_if(kValueOptions.begin(), kValueOptions.end(), [&](const ValueOption& v) { return v.name == a || (!v.alias.empty() && v.alias == a); });
    if (vo != kValueOptions.end()) {
      if (i + 1 >= args.size()) return platform::fail("missing argument for " + a);
      // The increment steps over the value, so the loop does not read it again as an option or a
      // dump.
      KO2VR_CHECK(vo->set(out, args[++i]));
      continue;
    }
    // Comes after both tables, so only unlisted names get here. A lone "-" is refused too, so a
    // dump whose name starts with a dash needs a prefix such as "./".
    if (!a.empty() && a[0] == '-') return platform::fail("unknown option: " + a + " (run with --help)");
    if (out.dump_given) return platform::fail("unexpected extra argument: " + a);
    out.options.dump = a;
    out.dump_given = true;
  }
  return out;
}

// The look-ups depend on each other: the dump search decides next_to_program, which later picks
// the output folder. Values the user gave are left as they are.
platform::Result<SetupOptions> resolve_options(ParsedArgs parsed, const fs::path& working,
                                               const std::optional<fs::path>& program) {
  SetupOptions& opts = parsed.options;
  bool next_to_program = false;
  if (!parsed.dump_given) {
    KO2VR_TRY(found, switch_setup::locate_dump(working, program));
    if (!found) {
      // An archive where a dump was looked for is most likely the dump, still packed.
      const bool started_from_archive = program && switch_setup::inside_archive_temp_dir(*program);
      // The archive search only chooses a more helpful error; both outcomes below end the run. It
      // is skipped when the program itself runs from an archive's temporary folder.
      std::optional<fs::path> archive;
      if (!started_from_archive) archive = switch_setup::find_archive_in_dir(working);
      // The program's folder is searched second, and only if it differs from the working folder,
      // which has been searched already.
      if (!started_from_archive && !archive && program && *program != working)
        archive = switch_setup::find_archive_in_dir(*program);
      if (archive) return platform::fail(ctr_extract::archive_message(*archive));
      return platform::fail(
          switch_setup::no_dump_found_message_for_tool(program, setup_ui_names(opts.game_config).tool_name));
    }
    opts.dump = found->path;
    next_to_program = found->next_to_program;
    opts.dump_origin =
        next_to_program ? switch_setup::DumpOrigin::next_to_program : switch_setup::DumpOrigin::working_folder;
  }
  // The manifest is loaded here only for the runtime's name, so with --nro given a bad manifest
  // does not fail at this step.
  if (!opts.nro) {
    KO2VR_TRY(cfg, game_config::load_selected_game_config(opts.game_config));
    opts.nro = switch_setup::find_default_nro_named(program, working, cfg.nro_name);
  }
  if (!opts.skip_shaders && !opts.shader_pack_tool)
    opts.shader_pack_tool = shader_pack::find_shader_pack_tool(program);
  // With the program in /tools and the working folder /home, a dump found next to the program
  // gives /tools/sd; a dump named by the user gives /home/sd.
  if (!parsed.out_given) opts.out_dir = (next_to_program && program ? *program : working) / "sd";
  // opts is a reference into parsed, so without the move the return would copy the options.
  return std::move(opts);
}

fs::path card_folder(const fs::path& out_dir, std::string_view sd_dir) {
  // "switch/abc" is cut at index 6 to "switch"; without a slash, find returns npos and substr
  // keeps the whole name.
  return out_dir / sd_dir.substr(0, sd_dir.find('/'));
}

std::string format_summary(const switch_setup::SetupReport& r, const fs::path& out_dir, const ui::Theme& t) {
  std::string s = t.format_ready("Ready in " + fixed(r.total_seconds, 2) + "s") + "\n";
  auto row = [&](std::string line) { s += line + "\n"; };
  row(t.format_kv("Functions", ui::format_count(r.function_count) + " compiled"));
  row(t.format_kv("Plugin", platform::display(r.plugin_path) + " (" + megabytes(r.plugin_bytes) + " MB)"));
  // With a count of zero and shaders_unusable unset, no shader row is printed.
  if (r.shader_count != 0)
    row(t.format_kv("Shaders", ui::format_count(r.shader_count) + " " +
                                   (r.shaders_cached ? "cached" : "precompiled") + " (" +
                                   megabytes(r.shader_pack_bytes) + " MB, instant Switch launch)"));
  else if (r.shaders_unusable)
    row(t.format_kv("Shaders", "none usable, no pack written (the Switch builds them at first launch)"));
  std::string runtime = platform::display(r.sd_root / r.nro_name);
  std::string card = platform::display(card_folder(out_dir, r.sd_dir));
  // Damage is tested before presence, so a runtime that failed its checks is never listed as
  // included.
  if (!r.nro_damaged.empty()) {
    row(t.format_kv("Runtime", runtime + " (damaged)"));
    row(t.format_warn("the runtime in the SD-card folder failed its checks (" + r.nro_damaged + ").\n        Download " +
                      r.nro_name + " from " + std::string(kReleasePlace) + ", put it in place of '" + runtime +
                      "',\n        then copy '" + card + "' to your Switch SD card."));
  } else if (r.nro_present) {
    row(t.format_kv("Runtime", runtime + " (" + (r.icon_embedded ? "3DS icon embedded" : "included") + ")"));
    row(t.format_kv_accent("Next step", "Copy '" + card + "' to the root of your Switch SD card (merge into /" +
                                            r.sd_dir + "/)"));
  } else {
    row(t.format_warn(r.nro_name + " was not found next to this tool. Download " + r.nro_name + " from " +
                      std::string(kReleasePlace) + "\n        and place it at '" + runtime + "', then copy '" +
                      card + "' to your Switch SD card."));
  }
  return s + "\n";
}

// Returns 0 after help or a finished run and 1 after a failure at any stage.
int setup_main() {
  // Before any thread starts: an interrupt ends an open progress line and
  // removes the temporary files, and the process exits with 130.
  platform::exit_cleanly_on_interrupt(ui::end_open_line);
  std::vector<std::string> args;
  for (const auto& a : platform::process_args()) args.push_back(platform::utf8_lossy(a));

  auto prescan = prescan_game_config(args);
  if (wants_help(args)) {
    ui::Theme theme = ui::Theme::for_stderr();
    UiNames names = setup_ui_names(prescan);
    ui::write_err(theme.format_banner(names.display_name, kTitle) + usage_text(names.tool_name, names.runtime_name));
    return 0;
  }
  // Built from the early manifest look-up, so even an error from parse_args can carry the tool's
  // name.
  std::string header = setup_ui_names(prescan).tool_name + " error";
  auto failed = [&](const std::string& message) {
    ui::Theme::for_stderr().eprint_err(header, message);
    return 1;
  };

  fs::path working = platform::working_dir();
  std::optional<fs::path> program = platform::program_dir();
  auto parsed = parse_args(args, platform::online_processors());
  if (!parsed) return failed(parsed.error());
  // Moves the parsed arguments out, so parsed must not be read after this call.
  auto opts = resolve_options(std::move(*parsed), working, program);
  if (!opts) return failed(opts.error());
  auto report = switch_setup::run_switch_setup(*opts);
  if (!report) return failed(report.error());
  // Only the summary goes to standard output; help and errors go to standard error.
  ui::write_out(format_summary(*report, opts->out_dir, ui::Theme::for_stdout()));
  return 0;
}

}  // namespace cli

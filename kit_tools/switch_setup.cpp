// The setup pipeline: one run from the game manifest to a finished SD-card
// folder. The slow work runs on two lines at once: the dump extraction thread
// finishes the extraction, writes the process manifest, prepares the shader
// jobs and compiles them while this thread compiles the title. The console
// shows the steps in their order all the same: step 3's lines and its pack
// wait until steps 1 and 2 are printed. Nothing is printed for failures
// here; each comes back as one message for the error line.
#include "kit_tools/switch_setup.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "arm32_to_a64/manifest/game_config.hpp"
#include "kit_tools/ctr_extract.hpp"
#include "kit_tools/manifest.hpp"
#include "kit_tools/nro_icon.hpp"
#include "kit_tools/sd_files.hpp"
#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/shader_step.hpp"
#include "kit_tools/ui.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/thread.hpp"

namespace switch_setup {

namespace fs = std::filesystem;
using platform::fail;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool folder_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path join_sd_dir(const fs::path& out_dir, std::string_view sd_dir) {
  fs::path root = out_dir;
  std::size_t at = 0;
  while (at <= sd_dir.size()) {
    std::size_t slash = sd_dir.find('/', at);
    if (slash == std::string_view::npos) slash = sd_dir.size();
    root /= std::string(sd_dir.substr(at, slash - at));
    at = slash + 1;
  }
  return root;
}

struct Folders {
  fs::path game, config, shadercache;
};

// What the extraction thread borrows; the pending half of the extraction is
// moved to it separately.
struct ExtractionInputs {
  const Folders* folders = nullptr;
  std::string process_manifest_name;
  std::optional<fs::path> helper;
  bool fast = true;
  std::uint64_t code_size = 0;
  ctr_extract::CopyProgress romfs_progress;  // empty unless the console redraws in place
};

struct ExtractionResult {
  double seconds = 0;
  shader_pack::ShaderPrep shaders;
};

// A failure of the finish step itself means the game folder is to be removed
// once the compile has joined (it may have written the plugin there meanwhile).
struct ExtractionFailure {
  std::string message;
  bool finish_failed = false;
};

std::variant<ExtractionResult, ExtractionFailure> dump_extraction_thread(
    std::optional<ctr_extract::PendingExtraction> pending, const ExtractionInputs& in) {
  const auto start = Clock::now();
  const fs::path& game = in.folders->game;
  if (pending) {
    auto done = ctr_extract::PendingDumpFinish::finish(std::move(*pending), in.romfs_progress);
    if (!done.ok()) return ExtractionFailure{done.error(), true};
  }
  std::optional<fs::path> exefs;
  if (folder_at(game / "exefs")) exefs = game / "exefs";
  auto json = manifest::build_process_manifest(game / "exheader.bin", game / "code.bin", game / "romfs.bin",
                                               exefs, true);
  if (!json.ok()) return ExtractionFailure{json.error()};
  if (auto w = write_named(game / in.process_manifest_name, *json, in.process_manifest_name); !w.ok())
    return ExtractionFailure{w.error()};

  ExtractionResult result;
  result.seconds = seconds_since(start);
  result.shaders = shader_pack::prepare_shaders(in.helper, game, in.folders->shadercache, in.fast, in.code_size);
  return result;
}

constexpr std::string_view kParallelText = "Extracting game data & compiling AOT...";
constexpr unsigned kParallelPercent = 28, kCopiedPercent = 90;

// Step 1's bar moves from 28% towards 90% as the RomFS is copied; it is
// redrawn only when the whole percentage changes.
ctr_extract::CopyProgress romfs_bar(const ui::Theme& theme, unsigned total) {
  auto last = std::make_shared<unsigned>(kParallelPercent);
  return [theme, total, last](std::uint64_t done, std::uint64_t all) {
    if (all == 0) return;
    const auto percent = static_cast<unsigned>(kParallelPercent +
                                               (kCopiedPercent - kParallelPercent) * (done / double(all)));
    if (percent == *last) return;
    *last = percent;
    theme.print_step_progress(1, total, kParallelText, percent);
  };
}

std::string found_dump_line(const SetupOptions& o) {
  const std::string where = o.dump_origin == DumpOrigin::next_to_program ? "next to this tool" : "in the current folder";
  return "using " + platform::display(o.dump) + " (found " + where + ")";
}

platform::Result<SetupReport> run_pipeline(const SetupOptions& options, const CompileStep& compile,
                                           CreatedFolders& made) {
  const auto start = Clock::now();
  const ui::Theme theme = ui::Theme::for_stdout();
  const bool live = theme.colour_level != 0 && platform::stdout_is_terminal();

  auto loaded = options.game_config
                    ? game_config::load_game_config(*options.game_config)
                    : game_config::parse_game_config_str(game_config::builtin_manifest_text(),
                                                         game_config::kBuiltinSourceName);
  if (!loaded.ok()) return std::move(loaded).take_error();
  const game_config::TilleraneGameConfig& cfg = *loaded;

  SetupReport report;
  report.display_name = cfg.display_name;
  report.sd_dir = cfg.sd_dir;
  report.nro_name = cfg.nro_name;
  report.sd_root = join_sd_dir(options.out_dir, cfg.sd_dir);
  const fs::path nro_place = report.sd_root / cfg.nro_name;

  std::optional<std::string> display_version;
  if (!options.nro) {
    // A runtime left there that fails the checks is reported, not used.
    if (file_at(nro_place)) {
      if (auto v = inspect_nro_file(nro_place); v.ok())
        display_version = *v;
      else
        report.nro_damaged = v.error();
    }
  } else {
    KO2VR_TRY(v, inspect_nro_file(*options.nro));
    display_version = v;
  }

  ui::write_out(theme.format_banner(ui::display_safe(cfg.display_name), "Nintendo Switch SD card setup"));
  if (options.dump_origin != DumpOrigin::named) theme.print_detail(found_dump_line(options));

  const Folders folders{report.sd_root / "game", report.sd_root / "config", report.sd_root / "shadercache"};
  report.plugin_path = folders.game / cfg.plugin_name;

  std::optional<fs::path> helper;
  if (!options.skip_shaders && options.shader_pack_tool && file_at(*options.shader_pack_tool))
    helper = options.shader_pack_tool;
  const unsigned total = helper ? 4 : 3;
  const bool fast = shader_pack::shader_mode_fast(folders.config);

  theme.print_step_progress(1, total, "Verifying and extracting dump...", 10);

  // No list accepts every edition: --allow-any, or a manifest without rows.
  std::optional<ctr_extract::SupportedVersions> supported;
  if (options.allow_any) {
    // every edition
  } else if (options.supported) {
    KO2VR_TRY(list, ctr_extract::load_supported_versions(*options.supported));
    supported = std::move(list);
  } else if (!cfg.supported_versions.empty()) {
    ctr_extract::SupportedVersions list;
    for (const auto& row : cfg.supported_versions)
      list.push_back({row.name, row.code_sha256, row.exheader_sha256});
    supported = std::move(list);
  }

  KO2VR_CHECK(ctr_extract::check_dump_for_setup(options.dump, folders.game));
  KO2VR_CHECK(made.create(folders.game));
  KO2VR_TRY(dump, ctr_extract::prepare_dump_for_setup(options.dump, folders.game, supported));

  if (live) theme.print_step_progress(1, total, kParallelText, kParallelPercent);

  ExtractionInputs inputs{&folders, cfg.process_manifest_name, helper, fast, dump.code.size(),
                          live ? romfs_bar(theme, total) : ctr_extract::CopyProgress()};
  // The thread hands its result over first; shader jobs it found are then
  // compiled there, beside the title compile, and are joined in step 3.
  std::variant<ExtractionResult, ExtractionFailure> extraction;
  std::mutex handed_mu;
  std::condition_variable handed_cv;
  bool handed = false;
  shader_pack::ShaderRunAhead shaders_ahead;
  platform::Thread extractor([&, pending = std::move(dump.pending)]() mutable {
    auto result = dump_extraction_thread(std::move(pending), inputs);
    {
      std::lock_guard lock(handed_mu);
      extraction = std::move(result);
      handed = true;
    }
    handed_cv.notify_one();
    const auto* done = std::get_if<ExtractionResult>(&extraction);
    const auto* bundle = done ? std::get_if<shader_pack::ShaderJobBundle>(&done->shaders) : nullptr;
    if (bundle) shaders_ahead.run(*helper, *bundle, folders.shadercache, options.jobs);
  });

  const auto compile_start = Clock::now();
  auto [access, ranges] = cfg.tables_for_code_sha256(dump.code_sha256);
  CompileRequest request{dump.code,  dump.exheader,     report.plugin_path, options.jobs,
                         options.aot_sample_profile, std::move(access), std::move(ranges)};
  auto compiled = compile(request);
  const double compile_seconds = seconds_since(compile_start);
  {
    std::unique_lock lock(handed_mu);
    handed_cv.wait(lock, [&] { return handed; });
  }
  auto end_ahead = [&] {
    shaders_ahead.stop();
    extractor.join();
  };

  if (const auto* failed = std::get_if<ExtractionFailure>(&extraction)) {
    end_ahead();
    // The compile may have put the plugin into the folder the failed
    // extraction removed; remove it again now that nothing writes there.
    if (failed->finish_failed) {
      std::error_code ec;
      fs::remove_all(folders.game, ec);
    }
    return fail(failed->message);
  }
  if (!compiled.ok()) {
    end_ahead();
    return std::move(compiled).take_error();
  }
  const auto& extracted = std::get<ExtractionResult>(extraction);

  theme.print_step_done(1, total, "Verified and extracted game dump", extracted.seconds);
  theme.print_detail(ctr_extract::edition_detail(dump));
  report.function_count = compiled->function_count;
  report.plugin_bytes = compiled->plugin_bytes;
  theme.print_step_done(2, total,
                        "Compiled " + cfg.plugin_name + " (" + ui::format_count(compiled->function_count) +
                            " functions)",
                        compile_seconds);

  if (helper) {
    auto shaders = shader_pack::run_shader_step(
        theme, total, extracted.shaders, [&](const shader_pack::ShaderJobBundle& bundle) {
          shaders_ahead.show_progress(shader_pack::console_progress(theme, total));
          extractor.join();
          return shader_pack::finish_shader_bundle(bundle, folders.shadercache, shaders_ahead.take());
        });
    report.shader_count = shaders.shader_count;
    report.shader_pack_bytes = shaders.shader_pack_bytes;
    report.shaders_cached = shaders.shaders_cached;
    report.shaders_unusable = shaders.none_usable;
  }
  if (extractor.joinable()) extractor.join();

  const auto write_start = Clock::now();
  theme.print_step_progress(total, total, "Writing Switch SD card files...", 92);
  KO2VR_CHECK(create_sd_folders(report.sd_root, made));
  KO2VR_CHECK(write_resources_o2r(report.sd_root));

  if (report.nro_damaged.empty()) {
    KO2VR_TRY(placed, place_runtime_nro(options.nro, nro_place, folders.game / "icon.jpg", cfg.nro_name));
    if (placed.warning) ui::write_err(*placed.warning);
    report.nro_present = placed.nro_present;
    report.icon_embedded = placed.icon_embedded;
  } else {
    report.nro_present = true;  // left as it is: the summary asks for a new one
  }

  const std::string version = options.version           ? *options.version
                              : display_version         ? *display_version
                              : !report.nro_damaged.empty() ? "unknown (the runtime NRO was damaged)"
                                                            : "0.1.0";
  KO2VR_CHECK(write_version_txt(report.sd_root, version));
  KO2VR_CHECK(write_build_info(report.sd_root, {version, cfg.display_name, cfg.slug, cfg.plugin_name,
                                                compiled->function_count, compiled->plugin_bytes,
                                                compiled->import_count}));
  KO2VR_CHECK(write_default_config(folders.config, cfg.default_config));

  theme.print_step_done(total, total, report.icon_embedded ? "Prepared SD card files and 3DS icon"
                                                           : "Prepared SD card files",
                        seconds_since(write_start));
  report.total_seconds = seconds_since(start);
  return report;
}

}  // namespace

platform::Result<SetupReport> run_switch_setup_with(const SetupOptions& options, const CompileStep& compile) {
  CreatedFolders made;
  auto report = run_pipeline(options, compile, made);
  if (!report.ok()) made.remove_empty();  // a failed run leaves no empty folder it made
  return report;
}

platform::Result<SetupReport> run_switch_setup(const SetupOptions& options) {
  return run_switch_setup_with(options, compile_title);
}

}  // namespace switch_setup

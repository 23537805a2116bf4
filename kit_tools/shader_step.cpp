// The step's lines are printed here rather than by the pipeline so that the
// one place deciding what a shader outcome means also says it on the console.
#include "kit_tools/shader_step.hpp"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

#include "kit_tools/shader_pack_tool.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace shader_pack {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kShaderStep = 3;
constexpr const char* kSkipped = "Skipped PC shader precompile (Switch will build)";

// A file that cannot be examined counts as size 0 instead of an error; the size merely feeds the
// stamp here.
std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string progress_text(std::size_t done, std::size_t total) {
  return "Precompiling shaders (" + ui::format_count(done) + "/" + ui::format_count(total) + ")...";
}

}  // namespace

// Any failure to read falls back to fast. The empty check must come before the first byte is
// looked at. "0.5" therefore means exact, while " 0" means fast.
bool shader_mode_fast(const fs::path& config_dir) {
  auto bytes = platform::read_file(config_dir / "shader_fast");
  return !(bytes.ok() && !bytes->empty() && (*bytes)[0] == '0');
}

// The cheap question comes first: --info gives what the stamp needs, and a pack matching that
// stamp saves the whole --extract run.
ShaderPrep prepare_shaders(const std::optional<fs::path>& helper, const fs::path& game_dir,
                           const fs::path& cache_dir, bool fast, std::uint64_t code_length) {
  if (!helper) return std::monostate{};
  const std::uint64_t romfs_size = file_size_or_zero(game_dir / "romfs.bin");
  auto info = query_tool_info(*helper);
  if (!info.ok()) return ShaderSkip{info.error()};
  const std::string stamp = stamp_text(info->recipe_version, info->uam_identity, fast, romfs_size, code_length);
  if (auto existing = existing_pack_entry_count(cache_dir, fast, stamp)) return *existing;
  auto jobs = extract_shader_jobs(*helper, game_dir / "romfs.bin", game_dir / "code.bin", fast);
  if (!jobs.ok()) return ShaderSkip{jobs.error()};
  // Moving avoids copying every job into the returned variant.
  return std::move(*jobs);
}

// When nothing is to be drawn the result is a function that does nothing, not an empty one, so it
// can be called without a check.
ShaderProgress console_progress(const ui::Theme& theme, unsigned step_total) {
  if (theme.colour_level == 0 || !platform::stdout_is_terminal()) return [](std::size_t, std::size_t) {};
  // The theme is captured by value because the returned function may be called after the caller's
  // reference is gone.
  return [theme, step_total](std::size_t done, std::size_t total) {
    // The product is taken in 64 bits and capped at 100, and a total of 0 gives 0 instead of a
    // division by zero. For 8 of 20 this is 800 / 20 = 40.
    const unsigned percent =
        total == 0 ? 0 : static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t(done) * 100 / total));
    theme.print_step_progress(kShaderStep, step_total, progress_text(done, total), percent);
  };
}

ShaderStepReport run_shader_step(const ui::Theme& theme, unsigned step_total, const ShaderPrep& prep,
                                 const fs::path& helper, const fs::path& cache_dir, std::uint64_t jobs) {
  // Capturing by reference is fine here, as the inner call runs the compile before it returns.
  return run_shader_step(theme, step_total, prep, [&](const ShaderJobBundle& bundle) {
    return compile_shader_bundle(helper, bundle, cache_dir, jobs, console_progress(theme, step_total));
  });
}

// A compile's done lines carry the seconds of its outcome, which count from
// when its workers started, ahead of the step or not.
ShaderStepReport run_shader_step(const ui::Theme& theme, unsigned step_total, const ShaderPrep& prep,
                                 const ShaderCompile& compile) {
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Shared by every skipped outcome: the same headline, the reason as a note, and a report left at
  // its zero defaults.
  auto skipped = [&](const std::string& why, double took) {
    theme.print_step_done(kShaderStep, step_total, kSkipped, took);
    theme.print_detail("note: " + why);
    return ShaderStepReport{};
  };
  if (const auto* cached = std::get_if<ExistingShaderPack>(&prep)) {
    theme.print_step_done(kShaderStep, step_total,
                          "Switch shaders ready (" + ui::format_count(cached->entry_count) + " cached)", seconds());
    return {cached->entry_count, cached->pack_bytes, true};
  }
  if (const auto* skip = std::get_if<ShaderSkip>(&prep)) return skipped(skip->message, seconds());
  const auto* bundle = std::get_if<ShaderJobBundle>(&prep);
  // What is left is the case without a helper, which prints no line at all.
  if (!bundle) return {};

  theme.print_step_progress(kShaderStep, step_total, progress_text(0, bundle->jobs.size()), 0);
  auto outcome = compile(*bundle);
  if (!outcome.ok()) return skipped(outcome.error(), seconds());
  // A compile that succeeded but wrote nothing reads as skipped on the console, yet sets
  // none_usable so the caller can tell it from a compile that failed.
  if (outcome->written == 0) {
    ShaderStepReport none = skipped(outcome->note, outcome->seconds);
    none.none_usable = true;
    return none;
  }
  theme.print_step_done(kShaderStep, step_total,
                        "Precompiled " + ui::format_count(outcome->written) + " Switch shader" +
                            (outcome->written == 1 ? "" : "s"),
                        outcome->seconds);
  if (!outcome->note.empty()) theme.print_detail("note: " + outcome->note);
  return {outcome->written, outcome->pack_bytes, false};
}

void ShaderRunAhead::run(const fs::path& helper, const ShaderJobBundle& bundle, const fs::path& cache_dir,
                         std::uint64_t jobs) {
  // Reports arriving before show_progress are dropped, not queued; the next one carries the
  // current count anyway. The callback runs with mu_ held, so it must not call show_progress
  // itself.
  const ShaderProgress held = [this](std::size_t done, std::size_t total) {
    std::lock_guard lock(mu_);
    if (report_) report_(done, total);
  };
  // run_ is assigned without the lock, which is why take() has to wait until the thread calling
  // run() is joined. The workers get a pointer to stop_, so this object must stay in place
  // meanwhile.
  run_ = run_shader_workers(helper, bundle, cache_dir, jobs, held, &stop_);
}

void ShaderRunAhead::show_progress(ShaderProgress report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

}  // namespace shader_pack

// The setup pipeline's shader step, in its two halves: the preparation on the
// dump extraction thread (ask the helper, check the cached pack, extract the
// jobs) and the step on the main thread after the join (compile, print the
// step-3 lines, give the figures for the summary). A failing helper never
// fails the run: the step is shown as skipped with the reason as a note.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/ui.hpp"

namespace shader_pack {

// The shader mode from "<config>/shader_fast": exact only when the file can
// be read, is not empty and its first byte is "0"; nothing is trimmed.
bool shader_mode_fast(const std::filesystem::path& config_dir);

// Nothing without a helper; otherwise Skipped (the helper's message), Cached
// (a pack whose stamp matches the helper's --info answer, the size of
// "<game>/romfs.bin" and the code length) or Jobs from --extract.
ShaderPrep prepare_shaders(const std::optional<std::filesystem::path>& helper,
                           const std::filesystem::path& game_dir, const std::filesystem::path& cache_dir,
                           bool fast, std::uint64_t code_length);

// The in-place progress line "Precompiling shaders ({done}/{total})..." of
// step 3; draws nothing unless colour is on and standard output is a terminal.
ShaderProgress console_progress(const ui::Theme& theme, unsigned step_total);

struct ShaderStepReport {
  std::uint64_t shader_count = 0;       // 0 when there is no pack this run
  std::uint64_t shader_pack_bytes = 0;  // likewise
  bool shaders_cached = false;
  bool none_usable = false;  // compiled, but no image passed the pack checks
};

// Step 3 of `step_total` for the extraction thread's outcome; prints its lines.
ShaderStepReport run_shader_step(const ui::Theme& theme, unsigned step_total, const ShaderPrep& prep,
                                 const std::filesystem::path& helper, const std::filesystem::path& cache_dir,
                                 std::uint64_t jobs);

// The compile of step 3's jobs, called after the step's first progress line.
using ShaderCompile = std::function<platform::Result<ShaderPackOutcome>(const ShaderJobBundle&)>;
ShaderStepReport run_shader_step(const ui::Theme& theme, unsigned step_total, const ShaderPrep& prep,
                                 const ShaderCompile& compile);

// Step 3's workers run ahead, beside the title compile: started on the
// extraction thread once the jobs are known, their progress held back until
// the pipeline has printed the steps before, and the pack written only when
// the run reaches step 3 (finish_shader_bundle on what take() gives).
class ShaderRunAhead {
 public:
  void run(const std::filesystem::path& helper, const ShaderJobBundle& bundle,
           const std::filesystem::path& cache_dir, std::uint64_t jobs);
  // From now on the workers' progress goes to report.
  void show_progress(ShaderProgress report);
  // The workers take no further job: the run ends without step 3.
  void stop() { stop_ = true; }
  // Once run() has returned.
  ShaderWorkersRun take() { return std::move(run_); }

 private:
  std::mutex mu_;
  ShaderProgress report_;
  std::atomic<bool> stop_{false};
  ShaderWorkersRun run_;
};

}  // namespace shader_pack

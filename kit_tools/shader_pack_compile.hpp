// Precompiling a job bundle with long-lived `--uam-worker` children, one per
// worker thread, and writing the pack and its stamp. Jobs are handed out by
// one atomic counter; each worker keeps its results to itself and publishes
// them once at its end. A pack is stamped only when every job was attempted:
// when workers stopped early and left jobs nobody reached, the pack of what
// was compiled is written without a stamp, so the next run tries again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "shader_pack/shader_pack.hpp"
#include "shader_pack/shader_pack_stream.hpp"

namespace shader_pack {

struct ShaderPackOutcome {
  std::filesystem::path pack_path;
  std::filesystem::path stamp_path;
  std::size_t jobs = 0;
  std::size_t written = 0;  // entries in the pack, or of the cached pack; 0: no pack was written
  std::size_t failed = 0;   // jobs that gave no usable image
  std::size_t unattempted = 0;  // jobs no worker reached; non-zero means no stamp
  std::uint64_t pack_bytes = 0;
  double seconds = 0;
  bool cached = false;
  // Empty, or why the pack was left unstamped (for a "note: {}" line).
  std::string note;
};

// What the dump extraction thread hands back about shaders: none (no helper
// in use), a cached pack, jobs to compile, or the reason they are skipped.
struct ShaderSkip {
  std::string message;
};
using ShaderPrep = std::variant<std::monostate, ExistingShaderPack, ShaderJobBundle, ShaderSkip>;

// Called with (jobs done, jobs in total) from whichever worker reports.
using ShaderProgress = std::function<void(std::size_t done, std::size_t total)>;

// 1 when the limit is 0, else min(limit, jobs, 16).
std::size_t worker_count(std::uint64_t worker_limit, std::size_t jobs);

// Passes a report on at most every 8 jobs and every 60 ms, always at the
// last job; a worker that finds the gate busy skips its report. The report
// runs under the gate, so reports never overtake each other.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(Clock::time_point now);
  // Whether the report was made.
  bool offer(std::size_t done, std::size_t total, Clock::time_point now,
             const ShaderProgress& report);

 private:
  std::mutex mu_;
  Clock::time_point last_;
};

platform::Result<ShaderPackOutcome> compile_shader_bundle(const std::filesystem::path& tool,
                                                          const ShaderJobBundle& bundle,
                                                          const std::filesystem::path& cache_dir,
                                                          std::uint64_t worker_limit,
                                                          const ShaderProgress& progress);

// compile_shader_bundle in its two halves, so that the workers can run
// beside other work and the pack is written only once the run goes on. The
// first half writes nothing: it finds the cached pack, or runs the workers.
struct ShaderWorkersRun {
  std::chrono::steady_clock::time_point start;
  std::optional<ExistingShaderPack> cached;
  std::optional<std::string> error;  // no worker ran
  std::vector<CompiledShaderEntry> results;
  std::size_t failed = 0;
  std::size_t attempted = 0;
};

// Workers take no further job once `stop` is set.
ShaderWorkersRun run_shader_workers(const std::filesystem::path& tool, const ShaderJobBundle& bundle,
                                    const std::filesystem::path& cache_dir, std::uint64_t worker_limit,
                                    const ShaderProgress& progress, const std::atomic<bool>* stop = nullptr);

// The second half: the outcome, and the pack and its stamp written from the images.
platform::Result<ShaderPackOutcome> finish_shader_bundle(const ShaderJobBundle& bundle,
                                                         const std::filesystem::path& cache_dir,
                                                         ShaderWorkersRun run);

}  // namespace shader_pack

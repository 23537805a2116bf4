// Worker protocol on the child's pipes, little-endian: request = stage (1),
// GLSL length L (4), L bytes; reply = ok (1), image size S (4), S bytes.
// No lock is held while talking to a child and no two locks are ever held.
#include "kit_tools/shader_pack_compile.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace shader_pack {

namespace fs = std::filesystem;
using platform::fail;

namespace {

constexpr std::size_t kMaxWorkers = 16;
constexpr std::size_t kMaxFrame = 4194304;  // longest request or reply body
constexpr std::size_t kReportEvery = 8;
constexpr auto kReportGap = std::chrono::milliseconds(60);

// State that one run shares among its worker threads. It lives on the stack of run_shader_workers
// and refers to that function's arguments, so no worker may outlive the call. `next` runs past the
// end: 10 jobs and 3 workers that all finish leave it at 13, one overshoot each.
struct Shared {
  Shared(const fs::path& t, const ShaderJobBundle& b, std::size_t w, const ShaderProgress& p,
         const std::atomic<bool>* s)
      : tool(t), bundle(b), workers(w), progress(p), stop(s) {}
  const fs::path& tool;
  const ShaderJobBundle& bundle;
  std::size_t workers;
  const ShaderProgress& progress;
  const std::atomic<bool>* stop;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> attempted{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  ProgressGate gate{ProgressGate::Clock::now()};
  std::mutex error_mu;
  std::optional<std::string> first_error;
  std::mutex results_mu;
  std::vector<CompiledShaderEntry> results;
};

// `failed` leaves the pipes in step, so the same child can take another job. `broken` means that
// no further reply can be matched to a request, and the worker gives the child up.
enum class Exchange { compiled, failed, broken };

std::uint32_t u32_at(const std::uint8_t* b) {
  // The top byte is cast first because a promoted int shifted by 24 could reach the sign bit; the
  // lower three stay below 2^24. The hex bytes 40 00 00 00 give 64.
  return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
}

// A reply names no job, so the pairing rests on each request being answered before the next is
// sent. The caller keeps the GLSL within kMaxFrame, which also makes the 32-bit length exact.
// `out` grows only on `compiled`.
Exchange exchange(platform::PipedChild& child, const ShaderJob& job,
                  std::vector<CompiledShaderEntry>& out) {
  std::vector<std::uint8_t> frame;
  frame.reserve(5 + job.glsl.size());
  frame.push_back(job.stage);
  const auto len = static_cast<std::uint32_t>(job.glsl.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  frame.insert(frame.end(), job.glsl.begin(), job.glsl.end());
  if (!child.write_all(frame.data(), frame.size()).ok()) return Exchange::broken;

  std::uint8_t head[5];
  auto got = child.read_exact(head, sizeof head);
  if (!got.ok() || !*got) return Exchange::broken;
  const std::uint32_t size = u32_at(head + 1);
  // Tested before the allocation, so a wild length never sizes the buffer. It counts as `broken`
  // because the unread body would be taken for the next reply's header; 4194304 itself still
  // passes.
  if (size > kMaxFrame) return Exchange::broken;
  if (size == 0) return Exchange::failed;
  std::vector<std::uint8_t> image(size);
  auto body = child.read_exact(image.data(), size);
  if (!body.ok() || !*body) return Exchange::broken;
  // Judged only after the body is read: a refusal that carries S bytes would otherwise leave them
  // in the pipe ahead of the next header.
  if (head[0] == 0) return Exchange::failed;
  out.push_back({std::move(image), job.key, job.stage});
  return Exchange::compiled;
}

void run_worker(Shared& s) {
  auto child = platform::PipedChild::spawn(s.tool, {"--uam-worker"});
  if (!child.ok()) {
    std::lock_guard lock(s.error_mu);
    if (!s.first_error) s.first_error = "spawn " + platform::display(s.tool) + " --uam-worker: " + child.error();
    return;
  }
  const std::size_t total = s.bundle.jobs.size();
  std::vector<CompiledShaderEntry> mine;
  // A hint, not a limit: 20 jobs on 4 workers reserve 21, and a fast worker may take more. The
  // division relies on run_shader_workers turning an empty bundle away, which keeps the worker
  // count at 1 or more.
  mine.reserve(total / s.workers + 16);
  for (std::size_t i = s.next.fetch_add(1); i < total; i = s.next.fetch_add(1)) {
    // Sits before `attempted` goes up, so the index just taken counts as unattempted and the pack
    // stays unstamped.
    if (s.stop && s.stop->load()) break;
    s.attempted.fetch_add(1);
    const ShaderJob& job = s.bundle.jobs[i];
    // The child would end without a reply on a body this long; keep it alive.
    Exchange r = job.glsl.size() > kMaxFrame ? Exchange::failed : exchange(*child, job, mine);
    if (r != Exchange::compiled) s.failed.fetch_add(1);
    // The job is not retried, but leaving the loop still leads to publishing the images made
    // before it. Other workers take the remaining indexes; if none is left, those jobs end up
    // unattempted.
    if (r == Exchange::broken) break;
    const std::size_t d = s.done.fetch_add(1) + 1;
    if (d % kReportEvery == 0 || d == total) s.gate.offer(d, total, ProgressGate::Clock::now(), s.progress);
  }
  (void)child->wait();  // closes its input, so it sees the end and exits
  if (!mine.empty()) {
    std::lock_guard lock(s.results_mu);
    s.results.insert(s.results.end(), std::make_move_iterator(mine.begin()),
                     std::make_move_iterator(mine.end()));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::size_t worker_count(std::uint64_t worker_limit, std::size_t jobs) {
  if (worker_limit == 0) return 1;
  // Compared in 64 bits before narrowing, so a huge limit is capped and not truncated. No jobs
  // with a non-zero limit gives 0.
  return static_cast<std::size_t>(std::min<std::uint64_t>({worker_limit, jobs, kMaxWorkers}));
}

// Starts 100 ms in the past so that the first report is not held back.
ProgressGate::ProgressGate(Clock::time_point now) : last_(now - std::chrono::milliseconds(100)) {}

bool ProgressGate::offer(std::size_t done, std::size_t total, Clock::time_point now,
                         const ShaderProgress& report) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (done != total && now - last_ < kReportGap) return false;
  // Moved only by a report that is made, so refused offers do not lengthen the wait.
  last_ = now;
  // An empty function is allowed and still counts as a report made; calling it would throw.
  if (report) report(done, total);
  return true;
}

platform::Result<ShaderPackOutcome> compile_shader_bundle(const fs::path& tool,
                                                          const ShaderJobBundle& bundle,
                                                          const fs::path& cache_dir,
                                                          std::uint64_t worker_limit,
                                                          const ShaderProgress& progress) {
  return finish_shader_bundle(bundle, cache_dir, run_shader_workers(tool, bundle, cache_dir, worker_limit, progress));
}

ShaderWorkersRun run_shader_workers(const fs::path& tool, const ShaderJobBundle& bundle, const fs::path& cache_dir,
                                    std::uint64_t worker_limit, const ShaderProgress& progress,
                                    const std::atomic<bool>* stop) {
  ShaderWorkersRun run;
  run.start = std::chrono::steady_clock::now();
  const std::string stamp =
      stamp_text(bundle.recipe, bundle.uam_identity, bundle.fast, bundle.romfs_size, bundle.code_size);
  // The assignment is meant: a found pack ends the run here. It comes before the empty check, so a
  // matching pack serves even a bundle without jobs.
  if ((run.cached = existing_pack_entry_count(cache_dir, bundle.fast, stamp))) return run;
  if (bundle.jobs.empty()) {
    run.error = "shader job bundle is empty";
    return run;
  }
  Shared s(tool, bundle, worker_count(worker_limit, bundle.jobs.size()), progress, stop);
  // Has to return only once every worker has ended: `s` is a local, and the lines below read its
  // fields without locks.
  platform::run_scoped(s.workers, [&](std::size_t) { run_worker(s); });
  run.error = std::move(s.first_error);
  run.results = std::move(s.results);
  run.failed = s.failed.load();
  run.attempted = s.attempted.load();
  return run;
}

platform::Result<ShaderPackOutcome> finish_shader_bundle(const ShaderJobBundle& bundle, const fs::path& cache_dir,
                                                         ShaderWorkersRun run) {
  const std::string stamp =
      stamp_text(bundle.recipe, bundle.uam_identity, bundle.fast, bundle.romfs_size, bundle.code_size);
  const auto paths = pack_and_stamp_paths(cache_dir, bundle.fast);
  ShaderPackOutcome out;
  out.pack_path = paths.pack;
  out.stamp_path = paths.stamp;
  out.jobs = bundle.jobs.size();
  if (run.cached) {
    out.written = run.cached->entry_count;
    out.pack_bytes = run.cached->pack_bytes;
    out.cached = true;
    out.seconds = seconds_since(run.start);
    return out;
  }
  if (run.error) return fail(*run.error);
  if (run.results.empty()) return fail("all shader precompile workers produced 0 valid shaders");

  out.failed = run.failed;
  out.unattempted = out.jobs - run.attempted;
  // Images the pack writer would drop all: no pack and no stamp, so that a
  // later run compiles again instead of trusting an empty pack.
  if (std::none_of(run.results.begin(), run.results.end(), packable)) {
    out.note = "none of the " + std::to_string(run.results.size()) +
               " compiled shaders passed the pack checks; no pack was written and the next run compiles again";
    out.seconds = seconds_since(run.start);
    return out;
  }
  if (out.unattempted != 0) {
    // An earlier stamp with this very text must not vouch for a partial pack.
    std::error_code ec;
    // Done before the pack is written, so an interruption in between cannot leave the old stamp
    // beside a partial pack. A stamp that does not exist is no error.
    fs::remove(paths.stamp, ec);
    if (ec) return fail("remove " + platform::display(paths.stamp) + ": " + ec.message());
  }
  KO2VR_TRY(written, write_deko3d_shader_pack(paths.pack, std::move(run.results)));
  // A failed job still counts as attempted, so a pack that lacks failed shaders is stamped and
  // reused. The stamp follows the pack it vouches for.
  if (out.unattempted == 0) {
    KO2VR_CHECK(platform::write_file_replacing(paths.stamp, stamp, "write " + paths.stamp.string()));
  } else {
    out.note = std::to_string(out.unattempted) + " of " + std::to_string(out.jobs) +
               " shaders were not reached by any worker; the pack is left unstamped and the next run"
               " compiles again";
  }
  std::error_code ignored;
  fs::remove(cache_dir / (bundle.fast ? "deko3d-fast.pack.part" : "deko3d.pack.part"), ignored);
  // The writer's own count, since it may drop images that fail its checks.
  out.written = written.entry_count;
  out.pack_bytes = written.file_bytes;
  out.seconds = seconds_since(run.start);
  return out;
}

}  // namespace shader_pack

// Mode dispatch, the option walk, the worker loop and the two extraction
// modes. The usage text and messages are fixed: the setup program and
// people's scripts read them. While compiling, descriptors 1 and 2 point at
// the null device so that nothing the compiler prints reaches the reply
// stream or the build summary.
#include "shader_pack_tool/tool_main.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "shader_pack_tool/glsl_compile.hpp"
#include "shader_pack_tool/pack_writer.hpp"
#include "shader_pack_tool/shader_jobs.hpp"
#include "shader_pack_tool/tool_constants.hpp"

namespace shader_pack_tool {
namespace {

namespace fs = std::filesystem;
using Ko2vrNativeGame::StaticPrecompileExtractionStats;
using Ko2vrNativeGame::StaticPrecompileShaderJob;

// Turns the command line into one of four modes. --info and --uam-worker are answered before any
// option is read; --extract and --build fill one Options object and share extract(), after which
// the jobs are either serialized as a stream or compiled into a pack. Standard output carries
// machine-read data, so the worker moves it to a private descriptor for its whole life and the
// build mutes it only while compiling.
constexpr std::string_view kUsage =
    "usage:\n"
    "  tillerane-shader-pack --info\n"
    "  tillerane-shader-pack --extract --romfs <path> --code <path> [--fast 1|0] --out <path|->\n"
    "  tillerane-shader-pack --uam-worker\n"
    "  tillerane-shader-pack --build --romfs <path> --code <path> --out-pack <path> [--out-stamp "
    "<path>] [--fast 1|0]\n";

// Job stream header: magic, format version, recipe, fast byte, identity
// length byte and identity, RomFS and code sizes, job count; then per job
// its stage byte, u64 hash, u32 text length and the text.
constexpr char kStreamMagic[4] = {'S', 'P', 'J', 'B'};
constexpr std::uint32_t kStreamVersion = 1;
// These two only size the reservation for the stream; a poor estimate costs a reallocation and
// changes no byte of the output.
constexpr std::size_t kStreamReserveBase = 64;
constexpr std::size_t kStreamReservePerJob = 6144;

// Worker frames: request {stage byte, u32 length, text}, reply {ok byte,
// u32 image size, image}; the failure reply is five zero bytes.
constexpr std::size_t kFrameHeaderSize = 5;
constexpr std::uint8_t kMaxWorkerStage = 1;

// Carries the fast option through the process environment, since the extraction call has no
// parameter for it. It has to be set before that call.
constexpr const char* kFastVariable = "KO2VR_SHADER_FAST";

int usage(int status) {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return status;
}

// The value after the option at `i`, advancing `i`; nothing (after the
// message) when the option is last.
std::optional<std::string_view> TakeOptionValue(int argc, char** argv, int& i) {
  // Only a missing argument is an error. A following option name is taken as the value, so "--code
  // --fast" sets the code path to "--fast".
  if (i + 1 >= argc) {
    std::fprintf(stderr, "missing value for %s\n", argv[i]);
    return std::nullopt;
  }
  // Moving the caller's index makes its loop continue after the value.
  return std::string_view(argv[++i]);
}

void AppendU32LE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void AppendU64LE(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// False at the end of input, on an error, or when only part arrived.
bool read_fd(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    // A pipe may deliver fewer bytes than asked, so reading goes on until n have arrived. An
    // interrupted call is repeated rather than taken for an error.
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::uint64_t regular_file_size(const std::string& path) {
  struct stat st {};
  // A folder or a missing path gives 0, which is what the stream header and the stamp then record
  // for an extracted RomFS.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Descriptors 1 and 2 onto the null device until the object ends.
class MutedOutput {
 public:
  MutedOutput() {
    // Text buffered so far is flushed while the real descriptors are still in place, or it would
    // end up in the null device.
    std::fflush(stdout);
    std::fflush(stderr);
    // The copies start at 3 so that they cannot land on the descriptors about to be replaced. A
    // failed copy leaves -1 and is not restored later.
    saved_[0] = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved_[1] = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~MutedOutput() {
    // Flushing before the restore sends what the compiler left in the stdio buffers to the null
    // device; done after it, that text would appear in front of the build summary.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
      if (saved_[fd - 1] < 0) continue;
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
    }
  }
  // A copy would restore and close the same saved descriptors a second time.
  MutedOutput(const MutedOutput&) = delete;
  MutedOutput& operator=(const MutedOutput&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

int RunWorker() {
  // The reply pipe must be duplicated before descriptor 1 is replaced below, because afterwards
  // nothing else refers to it.
  const int reply = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  if (reply < 0) return 1;
  std::string text;
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::uint8_t head[kFrameHeaderSize];
    // End of input between two requests is the normal way to stop and gives status 0; a header or
    // text that is cut short ends the loop the same way, without a reply.
    if (!read_fd(0, head, sizeof head)) break;
    // The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more
    // by 24 does not fit an int. The bytes 10 27 00 00 give 0x2710, or 10000.
    const std::uint32_t length = head[1] | head[2] << 8 | head[3] << 16 | std::uint32_t{head[4]} << 24;
    // The announced text is not consumed, so the start of the next frame is unknown and the worker
    // ends instead of replying with a failure.
    if (length > kMaxGlslBytes) {
      ::close(reply);
      return 2;
    }
    text.resize(length);
    if (length > 0 && !read_fd(0, text.data(), length)) break;
    // The stage is tested first, so an unknown one never reaches the compiler. Its text has
    // already been read, which keeps the following request aligned.
    const bool ok = head[0] <= kMaxWorkerStage && Ko2vrNativeGame::CompileGlslToValidatedDksh(head[0], text, image);
    frame.clear();
    frame.push_back(ok ? 1 : 0);
    AppendU32LE(frame, ok ? static_cast<std::uint32_t>(image.size()) : 0);
    // The image vector is reused between requests, so it is copied only on success and nothing it
    // holds after a failure reaches the reply.
    if (ok) frame.insert(frame.end(), image.begin(), image.end());
    if (platform::write_all(reply, frame.data(), frame.size()) != 0) break;
  }
  ::close(reply);
  return 0;
}

struct Options {
  std::string romfs, code, out, out_pack, out_stamp;
  bool fast = true;
};

// The extraction for both modes: jobs, or the exit status of its failure.
// Inputs without any shader give an empty list, not a failure.
std::optional<int> extract(const Options& o, std::vector<StaticPrecompileShaderJob>& jobs) {
  ::setenv(kFastVariable, o.fast ? "1" : "0", 1);
  StaticPrecompileExtractionStats stats;
  std::string error;
  // The extraction also returns false for inputs without a shader. Only then are both the job list
  // and the message empty, and the run goes on with no jobs.
  if (!Ko2vrNativeGame::ExtractStaticKo2vrShaders(o.romfs, o.code, jobs, &stats, &error) &&
      !(jobs.empty() && error.empty())) {
    std::fprintf(stderr, "tillerane-shader-pack: extract failed: %s\n", error.c_str());
    return 1;
  }
  return std::nullopt;
}

int RunShaderExtractMode(const Options& o) {
  std::vector<StaticPrecompileShaderJob> jobs;
  if (auto status = extract(o, jobs)) return *status;
  std::vector<std::uint8_t> out;
  out.reserve(kStreamReserveBase + kStreamReservePerJob * jobs.size());
  out.insert(out.end(), kStreamMagic, kStreamMagic + 4);
  AppendU32LE(out, kStreamVersion);
  AppendU32LE(out, kRecipeVersion);
  out.push_back(o.fast ? 1 : 0);
  // The length travels in one byte, so the identity must stay below 256 characters; it is fixed at
  // 16.
  out.push_back(static_cast<std::uint8_t>(kUamIdentity.size()));
  out.insert(out.end(), kUamIdentity.begin(), kUamIdentity.end());
  AppendU64LE(out, regular_file_size(o.romfs));
  AppendU64LE(out, regular_file_size(o.code));
  AppendU32LE(out, static_cast<std::uint32_t>(jobs.size()));
  for (const auto& job : jobs) {
    out.push_back(static_cast<std::uint8_t>(job.stage));
    AppendU64LE(out, job.hash);
    AppendU32LE(out, static_cast<std::uint32_t>(job.glsl.size()));
    out.insert(out.end(), job.glsl.begin(), job.glsl.end());
  }
  if (o.out == "-") {
    if (platform::write_all(1, out.data(), out.size()) != 0) {
      std::fputs("tillerane-shader-pack: failed writing SPJB stream to stdout\n", stderr);
      return 1;
    }
    return 0;
  }
  std::ofstream file(o.out, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Closing explicitly brings a failed final flush into the stream state tested next; the
  // destructor would drop that error.
  if (file) file.close();
  if (!file) {
    std::fprintf(stderr, "tillerane-shader-pack: failed writing %s\n", o.out.c_str());
    return 1;
  }
  return 0;
}

int RunShaderBuildMode(const Options& o) {
  std::vector<StaticPrecompileShaderJob> jobs;
  if (auto status = extract(o, jobs)) return *status;
  std::vector<Ko2vrNativeGame::CompiledShaderBlob> blobs;
  blobs.reserve(jobs.size());
  std::size_t failed = 0;
  {
    // The inner block ends the muting before any message or the summary is printed.
    MutedOutput muted;
    std::vector<std::uint8_t> image;
    for (const auto& job : jobs) {
      // Moving the image into the blob leaves a vector the next compile can fill again. A job that
      // does not compile is only counted, so the build can still succeed with failed above 0.
      if (Ko2vrNativeGame::CompileGlslToValidatedDksh(job.stage, job.glsl, image))
        blobs.push_back({job.stage, job.hash, std::move(image)});
      else
        ++failed;
    }
  }
  std::size_t written = 0;
  std::string error;
  // The pack comes before the stamp: when it cannot be written, the run returns here and no stamp
  // describes it.
  if (!Ko2vrNativeGame::WriteDeko3dShaderPack(o.out_pack, std::move(blobs), &written, &error)) {
    std::fprintf(stderr, "tillerane-shader-pack: write pack failed: %s\n", error.c_str());
    return 1;
  }
  if (!o.out_stamp.empty()) {
    const std::string stamp = Ko2vrNativeGame::BuildShaderPrecompileStamp(
        kUamIdentity, o.fast, regular_file_size(o.romfs), regular_file_size(o.code), kRecipeVersion);
    const fs::path stamp_path(o.out_stamp);
    std::error_code ignored;
    // A folder that cannot be created shows up as a failure to open the stamp just below, so its
    // own error is not needed.
    if (stamp_path.has_parent_path()) fs::create_directories(stamp_path.parent_path(), ignored);
    std::ofstream file(stamp_path, std::ios::binary | std::ios::trunc);
    if (file) file << stamp;
    if (file) file.close();
    if (!file) {
      std::fprintf(stderr, "tillerane-shader-pack: failed writing stamp %s\n", o.out_stamp.c_str());
      return 1;
    }
  }
  std::printf("written=%zu failed=%zu uam=%.*s recipe=%u\n", written, failed, static_cast<int>(kUamIdentity.size()),
              kUamIdentity.data(), kRecipeVersion);
  return 0;
}

}  // namespace

int tool_main(int argc, char** argv) {
  if (argc < 2) return usage(2);
  const std::string_view mode = argv[1];
  // Help and the two modes below are decided on the first argument alone; whatever follows them is
  // ignored.
  if (mode == "-h" || mode == "--help") return usage(0);
  if (mode == "--info") {
    std::printf("uam_identity=%.*s\nrecipe_version=%u\nper_warp_scratch=%u\n",
                static_cast<int>(kUamIdentity.size()), kUamIdentity.data(), kRecipeVersion,
                kPerWarpScratchLimit);
    return 0;
  }
  if (mode == "--uam-worker") return RunWorker();

  Options o;
  struct ValueOption {
    std::string_view name;
    std::string Options::*field;
  };
  // Each name maps to a member of Options. An option is accepted in either mode even if that mode
  // does not use it, and a repeated one keeps its last value.
  const ValueOption value_options[] = {{"--romfs", &Options::romfs},
                                       {"--code", &Options::code},
                                       {"--out", &Options::out},
                                       {"--out-pack", &Options::out_pack},
                                       {"--out-stamp", &Options::out_stamp}};
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fast") {
      const auto v = TakeOptionValue(argc, argv, i);
      if (!v) return 2;
      // Only the exact text "0" turns fast off; "00" and "false" leave it on.
      o.fast = *v != "0";
      continue;
    }
    bool known = false;
    for (const auto& opt : value_options) {
      if (arg != opt.name) continue;
      const auto v = TakeOptionValue(argc, argv, i);
      if (!v) return 2;
      o.*opt.field = std::string(*v);
      known = true;
      break;
    }
    if (!known) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return usage(2);
    }
  }
  // An empty value counts as a missing option, so --romfs "" ends in the usage text.
  const bool inputs = !o.romfs.empty() && !o.code.empty();
  if (mode == "--build" && inputs && !o.out_pack.empty()) return RunShaderBuildMode(o);
  if (mode == "--extract" && inputs && !o.out.empty()) return RunShaderExtractMode(o);
  return usage(2);
}

}  // namespace shader_pack_tool

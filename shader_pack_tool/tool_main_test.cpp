// The built tillerane-shader-pack as the setup program and a person run it:
// the command line and its exit statuses, --info, the worker's frames over
// pipes, and the job stream, pack and stamp that --extract and --build write.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shader_pack/shader_pack_stream.hpp"
#include "shader_pack_tool/tool_constants.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::scratch_dir;
using test_support::slurp;

// Runs the built binary as a child process and checks what a caller sees: exit status, both output
// streams and the files left behind. make_inputs supplies a minimal RomFS image, an empty RomFS
// folder and a code file without shaders, which the command line, extract and build tests share.
// The worker tests instead talk to a live child through request and read_reply, which build and
// take apart the five-byte frame headers by hand, so the wire format is checked apart from the
// tool's own helpers.
const fs::path kTool = fs::path(KO2VR_BINARY_DIR) / "bin" / "tillerane-shader-pack";

// A separate copy of the text, so that a changed usage message in the tool fails here instead of
// passing unnoticed.
const std::string kUsage =
    "usage:\n"
    "  tillerane-shader-pack --info\n"
    "  tillerane-shader-pack --extract --romfs <path> --code <path> [--fast 1|0] --out <path|->\n"
    "  tillerane-shader-pack --uam-worker\n"
    "  tillerane-shader-pack --build --romfs <path> --code <path> --out-pack <path> [--out-stamp <path>] [--fast "
    "1|0]\n";

const std::string kFragment =
    "#version 430\n"
    "layout(location = 0) in vec4 v_color;\n"
    "layout(location = 0) out vec4 frag_color;\n"
    "void main() {\n"
    "    frag_color = v_color.bgra;\n"
    "}\n";

platform::CapturedRun run(const std::vector<std::string>& args) {
  auto r = platform::run_captured(kTool, args, true);
  // A child that could not be run is recorded as a failure and an empty result returned, so
  // callers can read the fields without a check of their own.
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() ? *r : platform::CapturedRun{};
}

std::string text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

struct Inputs {
  fs::path dir, romfs_file, romfs_folder, code;
};

Inputs make_inputs() {
  Inputs in;
  in.dir = scratch_dir("tool");
  in.romfs_file = in.dir / "romfs.bin";
  in.romfs_folder = in.dir / "romfs";
  in.code = in.dir / "code.bin";
  // An IVFC image of 1000 bytes without files: level 3 right after the header.
  std::string image(1000, '\0');
  // With every other byte zero the exponent is 0 and level 3 lands at 0x60. Its 0x28-byte header
  // ends at 0x88, well inside the 1000 bytes, and both tables have size 0, so the walk finds
  // nothing and the image is still valid.
  image.replace(0, 4, "IVFC");
  std::ofstream(in.romfs_file, std::ios::binary) << image;
  fs::create_directories(in.romfs_folder);
  // The length of 300 comes back as the code size in the stream header and the stamp.
  std::ofstream(in.code, std::ios::binary) << std::string(300, 'c');
  return in;
}

TEST(ToolCommandLine, ExitStatusesAndMessages) {
  const Inputs in = make_inputs();
  const std::string romfs = in.romfs_file.string(), code = in.code.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An unknown argument prints its message and the usage, while a missing value prints only its
  // message. An empty value is treated like an absent option, and --build accepts --out but still
  // requires --out-pack.
  const Case cases[] = {
      {{}, 2, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help", "--bogus"}, 0, kUsage},
      {{"--extract", "--romfs", romfs, "-h"}, 2, "unknown argument: -h\n" + kUsage},
      {{"--extract", "--romfs", romfs, "--code", code}, 2, kUsage},
      {{"--extract", "--romfs", romfs, "--code", code, "--out", ""}, 2, kUsage},
      {{"--extract", "--romfs", romfs, "--code"}, 2, "missing value for --code\n"},
      {{"--extract", "--fast"}, 2, "missing value for --fast\n"},
      {{"--build", "--romfs", romfs, "--code", code, "--out-stamp"}, 2, "missing value for --out-stamp\n"},
      {{"--build", "--romfs", romfs, "--code", code, "--out", "-"}, 2, kUsage},
      {{"--pack", "--romfs", romfs, "--code", code, "--out", "-"}, 2, kUsage},
      {{"--extract", "--romfs", "", "--code", code, "--out", "-"}, 2, kUsage},
  };
  for (const Case& c : cases) {
    const auto r = run(c.args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(text(r.err), c.err) << ::testing::PrintToString(c.args);
    // Holds for the help cases too: the usage text goes to standard error even with status 0.
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(kUsage.size(), 279u);
}

TEST(ToolCommandLine, InfoPrintsThreeLinesWithTheStandInIdentity) {
  const auto r = run({"--info", "--ignored"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(text(r.out), "uam_identity=glslang-stand-in\nrecipe_version=2\nper_warp_scratch=16384\n");
  EXPECT_NE(shader_pack_tool::kUamIdentity, "e876af5a8ae43fb2");  // never the console compiler's
}

TEST(ToolExtract, WritesAStreamTheSetupReaderAccepts) {
  const Inputs in = make_inputs();
  struct Case {
    fs::path romfs;
    std::string fast;
    bool fast_flag;
    std::uint64_t romfs_size;
  };
  // The values "00" and "false" check that nothing but "0" switches fast off. The folder case
  // expects size 0, because only a regular file has its size recorded.
  const Case cases[] = {
      {in.romfs_file, "1", true, 1000},  {in.romfs_folder, "0", false, 0}, {in.romfs_file, "00", true, 1000},
      {in.romfs_file, "false", true, 1000},
  };
  for (const Case& c : cases) {
    // --out-pack belongs to the build mode; here it must be accepted and have no effect.
    const auto r = run({"--extract", "--romfs", c.romfs.string(), "--code", in.code.string(), "--fast", c.fast,
                        "--out-pack", "ignored", "--out", "-"});
    ASSERT_EQ(r.status.code, 0) << text(r.err);
    const auto bundle = shader_pack::parse_job_bundle(r.out);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_EQ(bundle->uam_identity, "glslang-stand-in");
    EXPECT_EQ(bundle->recipe, 2u);
    EXPECT_EQ(bundle->fast, c.fast_flag) << c.fast;
    EXPECT_EQ(bundle->romfs_size, c.romfs_size);
    EXPECT_EQ(bundle->code_size, 300u);
    // A code image without shaders still gives the built-in fragment configurations.
    ASSERT_FALSE(bundle->jobs.empty());
    // Neither RomFS input contains an asset file and the code is filler, so no vertex job (stage
    // 0) can appear.
    for (const auto& job : bundle->jobs) EXPECT_EQ(job.stage, 1);
  }
  // The same stream into a file; a file that cannot be created fails.
  const fs::path out = in.dir / "jobs.spjb";
  ASSERT_EQ(run({"--extract", "--romfs", in.romfs_file.string(), "--code", in.code.string(), "--out", out.string()})
                .status.code,
            0);
  const std::string written = slurp(out);
  EXPECT_TRUE(shader_pack::parse_job_bundle(platform::Bytes(written.begin(), written.end())).ok());
  // The parent folder does not exist, and the extract mode does not create it for --out.
  const auto bad = run({"--extract", "--romfs", in.romfs_file.string(), "--code", in.code.string(), "--out",
                        (in.dir / "missing" / "x").string()});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(text(bad.err), "tillerane-shader-pack: failed writing " + (in.dir / "missing" / "x").string() + "\n");
  // An unreadable code image ends the extraction.
  const auto no_code = run({"--extract", "--romfs", in.romfs_file.string(), "--code", (in.dir / "none").string(),
                            "--out", "-"});
  EXPECT_EQ(no_code.status.code, 1);
  EXPECT_TRUE(text(no_code.err).starts_with("tillerane-shader-pack: extract failed: ")) << text(no_code.err);
  // The stream is assembled only after the extraction has succeeded, so a failure leaves no
  // partial header on standard output.
  EXPECT_TRUE(no_code.out.empty());
}

TEST(ToolBuild, WritesPackStampAndSummary) {
  const Inputs in = make_inputs();
  // Neither "cache" nor "cache/sub" exists yet; the run has to create both.
  const fs::path pack = in.dir / "cache" / "deko3d.pack", stamp = in.dir / "cache" / "sub" / "precompile.stamp";
  const auto r = run({"--build", "--romfs", in.romfs_folder.string(), "--code", in.code.string(), "--out-pack",
                      pack.string(), "--out-stamp", stamp.string(), "--fast", "0"});
  ASSERT_EQ(r.status.code, 0) << text(r.err);
  const std::string summary = text(r.out);
  EXPECT_TRUE(summary.starts_with("written=") && !summary.starts_with("written=0 ")) << summary;
  EXPECT_TRUE(summary.ends_with(" failed=0 uam=glslang-stand-in recipe=2\n")) << summary;
  const std::string bytes = slurp(pack);
  // The length is given explicitly because the expected bytes contain NULs, at which a plain
  // literal would stop.
  EXPECT_EQ(bytes.substr(0, 8), std::string("DKP1\1\0\0\0", 8));
  EXPECT_FALSE(fs::exists(pack.string() + ".tmp"));
  // The RomFS is given as a folder here, hence romfs=0, while the code file reports its 300 bytes.
  EXPECT_EQ(slurp(stamp), "recipe=2 uam=glslang-stand-in fast=0 romfs=0 code=300\n");

  // The stamp path is an existing folder, which cannot be opened for writing. The pack is written
  // before that, yet the whole run still reports status 1.
  const auto bad_stamp = run({"--build", "--romfs", in.romfs_file.string(), "--code", in.code.string(),
                              "--out-pack", pack.string(), "--out-stamp", in.dir.string()});
  EXPECT_EQ(bad_stamp.status.code, 1);
  EXPECT_EQ(text(bad_stamp.err), "tillerane-shader-pack: failed writing stamp " + in.dir.string() + "\n");
  // The code file stands where a folder is needed, so the temporary pack file cannot be opened.
  const auto bad_pack = run({"--build", "--romfs", in.romfs_file.string(), "--code", in.code.string(),
                             "--out-pack", (in.code / "x.pack").string()});
  EXPECT_EQ(bad_pack.status.code, 1);
  EXPECT_EQ(text(bad_pack.err),
            "tillerane-shader-pack: write pack failed: could not open temp shader pack for write\n");
}

// Worker frames.
std::vector<std::uint8_t> request(std::uint8_t stage, const std::string& glsl, std::uint32_t length) {
  std::vector<std::uint8_t> f = {stage};
  // The length is a parameter of its own, so a test can announce more text than it sends; the
  // overload below passes the true size.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  f.insert(f.end(), glsl.begin(), glsl.end());
  return f;
}
std::vector<std::uint8_t> request(std::uint8_t stage, const std::string& glsl) {
  return request(stage, glsl, static_cast<std::uint32_t>(glsl.size()));
}

struct Reply {
  // Stays false when the worker closes its output before a whole header arrives, which tells no
  // reply from a failure reply. The 0xFF in ok is neither answer.
  bool read = false;
  std::uint8_t ok = 0xFF;
  std::vector<std::uint8_t> image;
};

Reply read_reply(platform::PipedChild& w) {
  Reply r;
  std::uint8_t head[5];
  auto got = w.read_exact(head, 5);
  if (!got.ok() || !*got) return r;
  r.read = true;
  r.ok = head[0];
  const std::uint32_t size = head[1] | head[2] << 8 | head[3] << 16 | std::uint32_t{head[4]} << 24;
  r.image.resize(size);
  if (size > 0) {
    EXPECT_TRUE(*w.read_exact(r.image.data(), size));
  }
  return r;
}

platform::PipedChild worker() {
  auto w = platform::PipedChild::spawn(kTool, {"--uam-worker"});
  if (!w.ok()) {
    ADD_FAILURE() << w.error();
    // There is no child to return and no empty one to put in its place, so the test program stops.
    std::abort();
  }
  return std::move(*w);
}

TEST(ToolWorker, AnswersInOrderAndKeepsDiagnosticsOffTheReplies) {
  auto w = worker();
  const std::string noisy = "#version 430\nvoid main() { undeclared = 1; }\n";  // the compiler prints errors
  // All eight requests are sent before any reply is read, so only the order links a reply to its
  // request. The text with the NUL is given as 14 bytes: twelve for "#version 430", the NUL and
  // one more.
  for (const auto& f : {request(1, kFragment), request(2, kFragment), request(1, noisy), request(1, ""),
                        request(0, "#version 430\nvoid main() { gl_FragDepth = 0.0; }\n"), request(1, std::string("#version 430\0x", 14)), request(7, kFragment),
                        request(1, kFragment)})
    ASSERT_TRUE(w.write_all(f.data(), f.size()).ok());
  const Reply first = read_reply(w);
  ASSERT_TRUE(first.read);
  EXPECT_EQ(first.ok, 1);
  ASSERT_GE(first.image.size(), 48u);
  EXPECT_EQ(std::memcmp(first.image.data(), "DKSH", 4), 0);
  // The labels follow the six requests between the two valid ones, in the order they were sent.
  for (const char* what : {"stage 2", "compile error", "empty text", "fragment-only output in a vertex shader",
                           "NUL byte", "stage 7"}) {
    const Reply r = read_reply(w);
    // Every kind of failure must give the same five zero bytes, with no image and nothing the
    // compiler printed.
    EXPECT_TRUE(r.read && r.ok == 0 && r.image.empty()) << what;
  }
  const Reply last = read_reply(w);
  EXPECT_EQ(last.ok, 1);
  // The same text gives the same image after six failures, so no state from a failed request
  // carries over.
  EXPECT_EQ(last.image, first.image);
  // The worker is waiting for the next header; closing its input ends that read and lets it exit
  // with 0.
  w.close_stdin();
  const auto status = w.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST(ToolWorker, RequestSizeLimitAndCutInput) {
  // 4 MiB exactly is read and compiled; one byte more ends the worker with 2.
  std::string big = kFragment;
  big += "//";
  // The padding follows "//" and has no line break, so it is one long comment and the shader stays
  // valid at exactly 4194304 bytes.
  big.resize(shader_pack_tool::kMaxGlslBytes, 'x');
  {
    auto w = worker();
    const auto f = request(1, big);
    ASSERT_TRUE(w.write_all(f.data(), f.size()).ok());
    EXPECT_EQ(read_reply(w).ok, 1);
    // Only the header is sent, announcing 4194305 bytes. The worker has to refuse on the length
    // alone; if it tried to read the text first, it would wait here.
    const auto over = request(1, "", shader_pack_tool::kMaxGlslBytes + 1);
    ASSERT_TRUE(w.write_all(over.data(), over.size()).ok());
    EXPECT_FALSE(read_reply(w).read);
    const auto status = w.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 2);
  }
  // Without a standard output to duplicate there is no reply stream.
  const auto closed = test_support::run_command("'" + kTool.string() + "' --uam-worker >&- </dev/null", false);
  EXPECT_TRUE(WIFEXITED(closed.status) && WEXITSTATUS(closed.status) == 1) << closed.status;
  // Input that ends inside a header or a text ends the worker with 0, unanswered.
  for (const auto& cut : {std::vector<std::uint8_t>{1, 10, 0}, request(1, "#vers", 40), std::vector<std::uint8_t>{}}) {
    auto w = worker();
    ASSERT_TRUE(w.write_all(cut.data(), cut.size()).ok());
    w.close_stdin();
    EXPECT_FALSE(read_reply(w).read);
    const auto status = w.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }
}

}  // namespace

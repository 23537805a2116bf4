// The setup program's side of the shader helper, run against a small
// stand-in helper written by the test: --info, --extract (an SPJB stream) and
// --uam-worker, with switches in KO2VR_STANDIN_MODE for each way a helper can
// misbehave.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <unistd.h>

#include "kit_tools/setup_locate.hpp"
#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/shader_pack_tool.hpp"
#include "platform/fs.hpp"
#include "shader_pack/shader_pack.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Everything the script emits follows from the job's index: the GLSL holds the index, the key is
// the first 8 bytes of its SHA-256, and the 64-byte image carries the first 16 digest bytes at
// offset 48. kPackCheck can therefore recompute both and notice an image stored under the wrong
// key. In crash-once mode the exclusive creation of the mark file picks exactly one child to end
// early; the children that find the file already there behave normally.
const char* kStandIn = R"PY(#!/usr/bin/env python3
import hashlib, os, struct, sys
mode = os.environ.get('KO2VR_STANDIN_MODE', '')
args = sys.argv[1:]
def size_of(p):
    return os.path.getsize(p) if os.path.isfile(p) else 0
def dksh(glsl):
    img = bytearray(64)
    struct.pack_into('<4sIIIII', img, 0, b'DKSH', 24, 48, 16, 24, 1)
    img[48:64] = hashlib.sha256(glsl).digest()[:16]
    return bytes(img)
if args == ['--info']:
    if mode == 'info-exit':
        sys.exit(3)
    if mode == 'bad-info':
        sys.stdout.write('uam_identity=uam-0123456789ab\nper_warp_scratch=16384\n')
    else:
        sys.stdout.write('uam_identity=uam-0123456789ab\nrecipe_version=2\nper_warp_scratch=16384\n')
    sys.exit(0)
if args[:1] == ['--extract']:
    if mode == 'extract-fail':
        sys.stderr.write('  cannot open romfs: bad\n\n')
        sys.exit(4)
    romfs, code, fast = args[2], args[4], args[6]
    ident = b'uam-0123456789ab'
    n = int(os.environ.get('KO2VR_STANDIN_JOBS', '12'))
    out = bytearray(b'SPJB' + struct.pack('<IIBB', 1, 2, int(fast), len(ident)) + ident)
    out += struct.pack('<QQI', size_of(romfs), size_of(code), n)
    for i in range(n):
        glsl = ('// job %d\nvoid main() {}\n' % i).encode()
        key = struct.unpack('<Q', hashlib.sha256(glsl).digest()[:8])[0]
        out += struct.pack('<BQI', i % 2, key, len(glsl)) + glsl
    sys.stdout.buffer.write(out)
    sys.exit(0)
if args == ['--uam-worker']:
    inp, outp = sys.stdin.buffer, sys.stdout.buffer
    first = True
    if mode == 'crash-once':
        try:
            os.close(os.open(os.environ['KO2VR_STANDIN_MARK'], os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            mode = ''
    while True:
        head = inp.read(5)
        if len(head) < 5:
            sys.exit(0)
        stage, length = struct.unpack('<BI', head)
        if length > 4194304:
            sys.exit(2)
        glsl = inp.read(length)
        if len(glsl) < length:
            sys.exit(0)
        if mode in ('exit-after-first', 'crash-once') or (mode == 'exit-after-one-reply' and not first):
            sys.exit(0)
        first = False
        if stage > 1 or mode == 'all-fail' or b'FAIL' in glsl:
            reply = struct.pack('<BI', 0, 0)
        elif mode == 'size0':
            reply = struct.pack('<BI', 1, 0)
        elif mode == 'oversize':
            reply = struct.pack('<BI', 1, 4194305)
        elif mode == 'bad-dksh':
            reply = struct.pack('<BI', 1, 8) + b'NOTADKSH'
        else:
            img = dksh(glsl)
            reply = struct.pack('<BI', 1, len(img)) + img
        outp.write(reply)
        outp.flush()
sys.exit(1)
)PY";

using test_support::scratch_dir;

// Writes the script once per process, at the first call, and every test shares that copy. The
// owner permissions include the execute bit, without which the script could not be started as a
// program.
fs::path stand_in() {
  static fs::path path = [] {
    fs::path dir = scratch_dir("tool");
    fs::path p = dir / "tillerane-shader-pack";
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a path.
    EXPECT_TRUE(platform::write_file(p, std::string_view(kStandIn)).ok());
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }();
  return path;
}

struct Mode {
  explicit Mode(const char* m) { ::setenv("KO2VR_STANDIN_MODE", m, 1); }
  ~Mode() { ::unsetenv("KO2VR_STANDIN_MODE"); }
};

// Builds a bundle through the real --extract path. The romfs path does not exist, so its size is
// reported as 0, and the script itself serves as the code file, so code_size is the script's
// length. The stamp expected in the packing test rests on both.
shader_pack::ShaderJobBundle extract(std::size_t jobs, bool fast = true) {
  ::setenv("KO2VR_STANDIN_JOBS", std::to_string(jobs).c_str(), 1);
  auto b = shader_pack::extract_shader_jobs(stand_in(), "/nonexistent/romfs.bin", stand_in(), fast);
  EXPECT_TRUE(b.ok()) << b.error();
  ::unsetenv("KO2VR_STANDIN_JOBS");
  // After a failed extraction the caller gets an empty bundle, which run_shader_workers rejects,
  // so the test goes on to fail with a message and never dereferences an error.
  return b.ok() ? *b : shader_pack::ShaderJobBundle{};
}


// An independent reader: checks the pack's layout and that every row's image
// is the stand-in's image of a job with that key; prints the row count.
const char* kPackCheck = R"PY(
import hashlib, struct, sys
b = open(sys.argv[1], 'rb').read()
magic, ver, n, res = struct.unpack_from('<4sIII', b, 0)
assert magic == b'DKP1' and ver == 1 and res == 0
keys = []
at = 16 + 24 * n
for i in range(n):
    key, off, size, stage, r = struct.unpack_from('<QIIII', b, 16 + 24 * i)
    assert off == at and size == 64 and r == 0
    keys.append(key)
    at += size
assert at == len(b)
assert keys == sorted(set(keys)), 'rows not sorted by key'
jobs = {}
for i in range(64):
    glsl = ('// job %d\nvoid main() {}\n' % i).encode()
    jobs[struct.unpack('<Q', hashlib.sha256(glsl).digest()[:8])[0]] = (i % 2, hashlib.sha256(glsl).digest()[:16])
for i in range(n):
    key, off, size, stage, r = struct.unpack_from('<QIIII', b, 16 + 24 * i)
    assert jobs[key] == (stage, b[off + 48:off + 64]), 'image of key %d' % key
print(n)
)PY";

TEST(ShaderTool, FoundNextToTheProgramNeverInTheWorkingFolder) {
  auto root = scratch_dir("find");
  fs::path prog = root / "prog", work = root / "work";
  fs::create_directories(prog / "tools");
  fs::create_directories(work / "tools");
  // The ASSERT leaves only this lambda, not the test; it compiles here because the lambda returns
  // nothing.
  auto put = [](const fs::path& p) { ASSERT_TRUE(platform::write_file(p, std::string_view("x")).ok()); };
  put(work / "tillerane-shader-pack");
  put(work / "tools" / "tillerane-shader-pack");
  // The decoys under `work` exist by now while `prog/tools` is still empty, so a hit here could
  // only come from outside the folder passed in.
  EXPECT_FALSE(shader_pack::find_shader_pack_tool(prog));
  EXPECT_FALSE(shader_pack::find_shader_pack_tool(std::nullopt));
  put(prog / "tools" / "tillerane-shader-pack");
  EXPECT_EQ(shader_pack::find_shader_pack_tool(prog), prog / "tools" / "tillerane-shader-pack");
  // A folder of that name is no program; a symbolic link to a file is.
  fs::create_directories(prog / "tillerane-shader-pack");
  // The folder directly in `prog` is passed over and the search still goes on to `tools`, instead
  // of ending at the first matching name.
  EXPECT_EQ(shader_pack::find_shader_pack_tool(prog), prog / "tools" / "tillerane-shader-pack");
  // The folder has to go first, since a symbolic link cannot be created over an existing name.
  fs::remove_all(prog / "tillerane-shader-pack");
  fs::create_symlink(work / "tillerane-shader-pack", prog / "tillerane-shader-pack");
  // Both places now hold a usable file, so this also fixes the order: the program's own folder
  // wins over `tools`.
  EXPECT_EQ(shader_pack::find_shader_pack_tool(prog), prog / "tillerane-shader-pack");
}

// The table pins the parser's rules: blanks around a value are trimmed, a leading plus is
// accepted, the last line for a key wins, and a byte that is not UTF-8 becomes U+FFFD (EF BF BD).
// The recipe must fit 32 bits, so 4294967295 passes and 4294967296 does not.
TEST(ShaderTool, InfoLines) {
  struct Case {
    std::string out;
    std::string identity;  // empty: rejected
    std::uint32_t recipe;
  } cases[] = {
      {"uam_identity=uam-0123456789ab\nrecipe_version=2\nper_warp_scratch=16384\n", "uam-0123456789ab", 2},
      {"uam_identity=  spaced id \t\r\nrecipe_version= +7 \r\n", "spaced id", 7},
      {"recipe_version=1\nuam_identity=a\nrecipe_version=3\nuam_identity=b", "b", 3},
      {"uam_identity=x\nrecipe_version=4294967295\n", "x", 4294967295u},
      {"uam_identity=x\xFF\nrecipe_version=1\n", "x\xEF\xBF\xBD", 1},
      {"uam_identity=x\n", "", 0},
      {"uam_identity=x\nrecipe_version=4294967296\n", "", 0},
      {"uam_identity=x\nrecipe_version=2\nrecipe_version=two\n", "", 0},  // a later bad line clears it
      {"uam_identity=x\nrecipe_version=-1\n", "", 0},
      {"uam_identity=x\nrecipe_version=+\n", "", 0},
      {"uam_identity= \nrecipe_version=2\n", "", 0},
      {" uam_identity=x\nrecipe_version=2\n", "", 0},  // keys start the line
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto r = shader_pack::parse_tool_info(c.out);
    // An empty identity can mark rejection because the parser accepts no output whose identity is
    // empty after trimming.
    if (c.identity.empty()) {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error(), "invalid output from tillerane-shader-pack --info");
    } else {
      ASSERT_TRUE(r.ok()) << c.out;
      EXPECT_EQ(r->uam_identity, c.identity);
      EXPECT_EQ(r->recipe_version, c.recipe);
    }
  }
}

// Each row runs both commands under one mode, and an empty expected message means that the command
// must succeed. The info-exit row thus also shows that --extract does not depend on --info. In the
// extract-fail row the helper's stderr has leading blanks and two line ends, and the message must
// hold it trimmed.
TEST(ShaderTool, EveryHelperFailureGivesItsMessage) {
  const std::string tool = stand_in().string();
  {
    auto ok = shader_pack::query_tool_info(stand_in());
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->uam_identity, "uam-0123456789ab");
    EXPECT_EQ(ok->recipe_version, 2u);
  }
  // The scratch folder is there but the program in it is not, so starting it fails with the
  // system's own text.
  auto missing = scratch_dir("missing") / "tillerane-shader-pack";
  struct Case {
    const char* mode;
    std::string info_message, extract_message;
    fs::path tool;
  } cases[] = {
      {"info-exit", tool + " --info exited with exit status: 3", "", stand_in()},
      {"bad-info", "invalid output from tillerane-shader-pack --info", "", stand_in()},
      {"extract-fail", "", tool + " --extract failed (exit status: 4): cannot open romfs: bad", stand_in()},
      {"", "run " + missing.string() + " --info: No such file or directory",
       "spawn " + missing.string() + " --extract: No such file or directory", missing},
  };
  for (const auto& c : cases) {
    Mode m(c.mode);
    auto info = shader_pack::query_tool_info(c.tool);
    EXPECT_EQ(info.ok() ? "" : info.error(), c.info_message) << c.mode;
    auto jobs = shader_pack::extract_shader_jobs(c.tool, "r", "c", true);
    EXPECT_EQ(jobs.ok() ? "" : jobs.error(), c.extract_message) << c.mode;
  }
}

TEST(ShaderTool, ExtractPassesModeAndInputSizes) {
  auto dir = scratch_dir("extract");
  ASSERT_TRUE(platform::write_file(dir / "romfs.bin", std::string(5000, 'r')).ok());
  ASSERT_TRUE(platform::write_file(dir / "code.bin", std::string(300, 'c')).ok());
  for (bool fast : {true, false}) {
    auto b = shader_pack::extract_shader_jobs(stand_in(), dir / "romfs.bin", dir / "code.bin", fast);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->fast, fast);
    EXPECT_EQ(b->romfs_size, 5000u);
    EXPECT_EQ(b->code_size, 300u);
    EXPECT_EQ(b->recipe, 2u);
    EXPECT_EQ(b->jobs.size(), 12u);
  }
}

// The gate takes the time as an argument, so its limits are tested to the millisecond without
// sleeping.
TEST(ShaderCompile, WorkerCountAndProgressGate) {
  EXPECT_EQ(shader_pack::worker_count(32, 10), 10u);
  EXPECT_EQ(shader_pack::worker_count(0, 10), 1u);
  EXPECT_EQ(shader_pack::worker_count(4, 10), 4u);
  EXPECT_EQ(shader_pack::worker_count(64, 100), 16u);

  using namespace std::chrono_literals;
  auto t0 = shader_pack::ProgressGate::Clock::now();
  shader_pack::ProgressGate gate(t0);
  std::vector<std::size_t> seen;
  auto report = [&](std::size_t d, std::size_t) { seen.push_back(d); };
  EXPECT_TRUE(gate.offer(8, 20, t0, report));           // the first is not held back
  // The report before it was made at t0, and 59 ms is below the gap of 60. This refusal leaves the
  // reference time at t0.
  EXPECT_FALSE(gate.offer(16, 20, t0 + 59ms, report));  // too soon
  EXPECT_TRUE(gate.offer(20, 20, t0 + 60ms, report));   // the last is always made
  // Only 1 ms after the previous report, so it passes solely because done equals total.
  EXPECT_TRUE(gate.offer(20, 20, t0 + 61ms, report));
  // Exactly 60 ms after the report at 61 ms: the gap is inclusive, as only a shorter one is
  // refused.
  EXPECT_TRUE(gate.offer(24, 30, t0 + 121ms, report));
  EXPECT_EQ(seen, (std::vector<std::size_t>{8, 20, 20, 24}));
}

// Follows one folder through a first run, a cached second run and a run in the other mode. The
// order matters, because the later steps rely on the files the first one leaves behind.
TEST(ShaderCompile, PacksEveryJobStampsItAndReusesItNextTime) {
  auto dir = scratch_dir("compile");
  auto bundle = extract(20);
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> reports;
  auto progress = [&](std::size_t d, std::size_t t) {
    std::lock_guard lock(mu);
    reports.emplace_back(d, t);
  };
  // A leftover planted here so that the check further down can show that a successful run removes
  // it.
  ASSERT_TRUE(platform::write_file(dir / "deko3d-fast.pack.part", std::string_view("old")).ok());
  auto r = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, 4, progress);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(r->jobs, 20u);
  EXPECT_EQ(r->written, 20u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->unattempted, 0u);
  EXPECT_TRUE(r->note.empty());
  // 16 bytes of header, 20 rows of 24 bytes and 20 images of 64 bytes: 16 + 480 + 1280 = 1776.
  EXPECT_EQ(r->pack_bytes, 16u + 20 * 24 + 20 * 64);
  EXPECT_EQ(r->pack_path, dir / "deko3d-fast.pack");
  EXPECT_EQ(test_support::python(scratch_dir("py"), kPackCheck, (dir / "deko3d-fast.pack").string()), "20\n");
  EXPECT_EQ(*platform::read_text_file(dir / "precompile-fast.stamp"),
            "recipe=2 uam=uam-0123456789ab fast=1 romfs=0 code=" +
                std::to_string(fs::file_size(stand_in())) + "\n");
  EXPECT_FALSE(fs::exists(dir / "deko3d-fast.pack.part"));
  EXPECT_FALSE(fs::exists(dir / "deko3d-fast.pack.tmp"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<std::size_t, std::size_t>{20, 20}));
  // Of 20 jobs only the counts 8, 16 and 20 are ever offered to the gate; which of the first two
  // get through depends on timing, so the test accepts either.
  for (auto [d, t] : reports) EXPECT_TRUE(d % 8 == 0 || d == 20) << d;

  // Same bundle and folder, so the stamp text matches and the result comes from the pack on disk.
  auto again = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, 4, progress);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->written, 20u);
  EXPECT_EQ(again->pack_bytes, r->pack_bytes);
  // The stamp is built from literals here, apart from code_size, so the lookup is checked without
  // going through compile_shader_bundle.
  auto existing = shader_pack::existing_pack_entry_count(
      dir, true, shader_pack::stamp_text(2, "uam-0123456789ab", true, 0, bundle.code_size));
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->entry_count, 20u);

  // The exact mode has its own pair of files beside the fast one.
  auto exact = shader_pack::compile_shader_bundle(stand_in(), extract(3, false), dir, 2, nullptr);
  ASSERT_TRUE(exact.ok()) << exact.error();
  // A stamped fast pack is already in this folder; it must not be taken for the exact one.
  EXPECT_FALSE(exact->cached);
  EXPECT_EQ(exact->pack_path, dir / "deko3d.pack");
  EXPECT_EQ(test_support::python(scratch_dir("py"), kPackCheck, (dir / "deko3d.pack").string()), "3\n");
  EXPECT_NE(platform::read_text_file(dir / "precompile-exact.stamp")->find(" fast=0 "), std::string::npos);
}

// Workers publish their results in the order they finish, which differs from run to run. Equal
// bytes show that this order does not reach the pack. 37 jobs divide evenly among neither 3 nor 16
// workers.
TEST(ShaderCompile, SameBytesWhateverTheWorkerCount) {
  auto bundle = extract(37);
  std::vector<std::uint8_t> first;
  for (std::uint64_t workers : {1, 3, 16}) {
    auto dir = scratch_dir("det" + std::to_string(workers));
    auto r = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, workers, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    auto bytes = *platform::read_file(dir / "deko3d-fast.pack");
    // The run with one worker sets the reference, so its own comparison below holds trivially; the
    // runs with 3 and 16 workers are the real test.
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << workers << " workers";
  }
}

// Rows with a message must fail, and their counts are not looked at. size0 and all-fail keep the
// child alive through all its jobs, while oversize and exit-after-first make each worker give up
// after one; either way no image arrives and the error is the same. bad-dksh differs: 10 images
// arrive, so the run succeeds with a note, though nothing is packed.
TEST(ShaderCompile, MisbehavingWorkers) {
  auto bundle = extract(10);
  auto missing = scratch_dir("nohelper") / "tillerane-shader-pack";
  struct Case {
    const char* mode;
    fs::path tool;
    std::uint64_t workers;
    std::string message;  // empty: success
    std::size_t written, failed, unattempted;
    bool packed = true;  // success with a pack and its stamp
  } cases[] = {
      {"size0", stand_in(), 3, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"all-fail", stand_in(), 3, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"oversize", stand_in(), 3, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"exit-after-first", stand_in(), 3, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"", missing, 4, "spawn " + missing.string() + " --uam-worker: No such file or directory", 0, 0, 0},
      // The images arrive but none passes the header checks: neither a pack nor a stamp.
      {"bad-dksh", stand_in(), 2, "", 0, 0, 0, false},
      // One child ends at its first request: that job fails, the others finish the rest.
      {"crash-once", stand_in(), 3, "", 9, 1, 0},
  };
  for (const auto& c : cases) {
    // A folder for each row, so that no mark file, pack or stamp from one row can affect the next.
    auto dir = scratch_dir(std::string("mis-") + c.mode);
    ::setenv("KO2VR_STANDIN_MARK", (dir / "mark").c_str(), 1);
    // Has to be set before the call below, which is where the children are spawned.
    Mode m(c.mode);
    auto r = shader_pack::compile_shader_bundle(c.tool, bundle, dir, c.workers, nullptr);
    if (!c.message.empty()) {
      ASSERT_FALSE(r.ok()) << c.mode;
      EXPECT_EQ(r.error(), c.message) << c.mode;
      EXPECT_FALSE(fs::exists(dir / "precompile-fast.stamp")) << c.mode;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.mode << ": " << r.error();
    EXPECT_EQ(r->written, c.written) << c.mode;
    EXPECT_EQ(r->failed, c.failed) << c.mode;
    EXPECT_EQ(r->unattempted, c.unattempted) << c.mode;
    EXPECT_EQ(fs::exists(dir / "precompile-fast.stamp"), c.packed) << c.mode;
    EXPECT_EQ(fs::exists(dir / "deko3d-fast.pack"), c.packed) << c.mode;
    // A note and a stamped pack exclude each other in these rows: only bad-dksh, which writes no
    // pack, has to explain itself.
    EXPECT_EQ(r->note.empty(), c.packed) << c.mode;
  }
  ::unsetenv("KO2VR_STANDIN_MARK");
}

TEST(ShaderCompile, JobsNoWorkerReachedLeaveThePackUnstamped) {
  // One worker whose child compiles one job and ends at the next request:
  // jobs 2..9 are never sent. An earlier stamp with the same text must go, or
  // it would vouch for the partial pack.
  auto dir = scratch_dir("partial");
  // The bundle is extracted before any mode is set and serves both runs, so both work towards the
  // same stamp text.
  auto bundle = extract(10);
  const std::string stamp = shader_pack::stamp_text(bundle.recipe, bundle.uam_identity, true,
                                                    bundle.romfs_size, bundle.code_size);
  // A stamp without a pack beside it does not count as cached, so the run below still compiles.
  ASSERT_TRUE(platform::write_file(dir / "precompile-fast.stamp", stamp).ok());
  {
    // The inner scope ends this mode before the second run, which needs a child that behaves.
    Mode m("exit-after-one-reply");
    // A single worker makes the counts exact: job 0 compiles, job 1 is sent but gets no reply, and
    // 10 - 2 attempted leaves 8.
    auto r = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, 1, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->written, 1u);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_EQ(r->unattempted, 8u);
    EXPECT_EQ(r->note,
              "8 of 10 shaders were not reached by any worker; the pack is left unstamped and the next "
              "run compiles again");
    EXPECT_EQ(test_support::python(scratch_dir("py"), kPackCheck, (dir / "deko3d-fast.pack").string()), "1\n");
    EXPECT_FALSE(fs::exists(dir / "precompile-fast.stamp"));
    // The partial pack is on disk by now, so the lookup fails for want of the stamp alone.
    EXPECT_FALSE(shader_pack::existing_pack_entry_count(dir, true, stamp));
  }
  // The next run with a sound helper compiles everything and stamps it.
  auto r = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, 1, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // Same folder and stamp text as before: a cached result here would mean that the partial pack
  // had been accepted.
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(r->written, 10u);
  EXPECT_EQ(*platform::read_text_file(dir / "precompile-fast.stamp"), stamp);
}

TEST(ShaderCompile, AJobTooLongForTheWorkerFailsAloneWithoutEndingIt) {
  // The worker child ends without a reply on a request over 4 MiB; such a job
  // is counted as failed without being sent, so the jobs after it still run.
  auto dir = scratch_dir("long");
  auto bundle = extract(3);
  // One byte over the limit of 4194304. The job in the middle is chosen so that job 2 shows
  // whether the only worker went on.
  bundle.jobs[1].glsl.assign(4194305, ' ');
  auto r = shader_pack::compile_shader_bundle(stand_in(), bundle, dir, 1, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->written, 2u);
  EXPECT_EQ(r->failed, 1u);
  // Had the long job ended the worker, job 2 would be counted here and the stamp checked below
  // would be missing.
  EXPECT_EQ(r->unattempted, 0u);
  EXPECT_TRUE(fs::exists(dir / "precompile-fast.stamp"));
  bundle.jobs[1].glsl.resize(4194304);  // the limit itself is sent and compiled
  // Needs a folder of its own: the stamp text does not depend on the GLSL, so in the first folder
  // this run would find the stamped pack and compile nothing.
  auto at_limit = shader_pack::compile_shader_bundle(stand_in(), bundle, scratch_dir("limit"), 1, nullptr);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->written, 3u);
}

}  // namespace

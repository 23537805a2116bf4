// The shader orchestration and the runtime patch against the generated
// fixtures: the stand-in shader helper program, the job streams and the
// stand-in runtime NRO with its variants. Python reads the results as an
// independent reader of the pack and NRO layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "kit_tools/nro_icon.hpp"
#include "kit_tools/shader_pack_compile.hpp"
#include "kit_tools/shader_pack_tool.hpp"
#include "platform/fs.hpp"
#include "shader_pack/shader_pack.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using ko2vr_fixtures::sample;

namespace {

using test_support::scratch_dir;

struct StandInMode {
  explicit StandInMode(const char* m) { ::setenv("KO2VR_STAND_IN_MODE", m, 1); }
  ~StandInMode() { ::unsetenv("KO2VR_STAND_IN_MODE"); }
};


platform::Result<shader_pack::ShaderJobBundle> sample_jobs(bool fast) {
  return shader_pack::extract_shader_jobs(ko2vr_fixtures::stand_in_shader_tool(), sample("title/romfs.bin"),
                                          sample("title/code.bin"), fast);
}

TEST(FixtureJobStreams, EveryStreamReadsOrGivesItsMessage) {
  auto bad = ko2vr_fixtures::index_rows("bad-spjb");
  // Without this an empty index would let the loop below pass having checked nothing.
  ASSERT_FALSE(bad.empty());
  for (const auto& row : bad) {
    auto r = shader_pack::parse_job_bundle(*platform::read_file(sample(row.path)));
    ASSERT_FALSE(r.ok()) << row.path;
    // The whole message is compared with the one stored in the index row, so rewording an error in
    // the parser means changing the fixtures as well.
    EXPECT_EQ(r.error(), row.expect) << row.path;
  }
  auto good = ko2vr_fixtures::index_rows("spjb");
  ASSERT_EQ(good.size(), 3u);
  for (const auto& row : good) {
    auto r = shader_pack::parse_job_bundle(*platform::read_file(sample(row.path)));
    ASSERT_TRUE(r.ok()) << row.path << ": " << r.error();
    EXPECT_EQ(r->jobs.size(), 3u);
    EXPECT_EQ(r->uam_identity, "standin-uam-0001");
    // Of the three readable streams, only the one named here must come back with the fast flag
    // off.
    EXPECT_EQ(r->fast, row.path != "spjb/ok-exact-mode.spjb") << row.path;
  }
  auto exact = *shader_pack::parse_job_bundle(*platform::read_file(sample("spjb/ok-exact-mode.spjb")));
  EXPECT_EQ(exact.romfs_size, 0x10000u);
  EXPECT_EQ(exact.code_size, 0x3000u);
  auto ok = *shader_pack::parse_job_bundle(*platform::read_file(sample("spjb/ok-3-jobs.spjb")));
  // The keys use all 64 bits and their bytes are not symmetrical, so a truncated or byte-swapped
  // read would show up here.
  EXPECT_EQ(ok.jobs[0].key, 0xb64676a6a3c9f5dbull);
  EXPECT_EQ(ok.jobs[0].stage, 0);
  EXPECT_EQ(ok.jobs[1].key, 0x19cc11e4f186c78eull);
  EXPECT_EQ(ok.jobs[1].stage, 1);
}

TEST(FixtureShaderTool, InfoExtractAndTheirFailures) {
  const fs::path tool = ko2vr_fixtures::stand_in_shader_tool();
  auto info = shader_pack::query_tool_info(tool);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->uam_identity, "standin-uam-0001");
  EXPECT_EQ(info->recipe_version, 2u);
  auto jobs = sample_jobs(true);
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  EXPECT_EQ(jobs->jobs.size(), 20u);
  // The sizes in the bundle are held against the real files, because they later go into the stamp
  // that decides whether a pack can be reused.
  EXPECT_EQ(jobs->romfs_size, fs::file_size(sample("title/romfs.bin")));
  EXPECT_EQ(jobs->code_size, fs::file_size(sample("title/code.bin")));
  {
    // The braces limit the mode to this one check; the variable is unset before the next mode is
    // chosen.
    StandInMode m("bad-info");
    EXPECT_EQ(shader_pack::query_tool_info(tool).error(), "invalid output from tillerane-shader-pack --info");
  }
  {
    StandInMode m("extract-fail");
    // Both the tool's exit status and its own text must reach the caller, after the path of the
    // tool that was run.
    EXPECT_EQ(sample_jobs(true).error(),
              tool.string() + " --extract failed (exit status: 1): tillerane-shader-pack: extract failed: "
                              "stand-in asked to fail");
  }
}

// Rows sorted by key, offsets back to back, and every image the stand-in's
// image for that key (key and its complement at offset 48).
const char* kPackCheck = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
magic, ver, n, res = struct.unpack_from('<4sIII', b, 0)
assert magic == b'DKP1' and ver == 1 and res == 0
at, keys = 16 + 24 * n, []
for i in range(n):
    key, off, size, stage, r = struct.unpack_from('<QIIII', b, 16 + 24 * i)
    assert off == at and size == 64 and r == 0 and stage in (0, 1)
    assert b[off:off + 4] == b'DKSH'
    assert struct.unpack_from('<QQ', b, off + 48) == (key, key ^ 0xFFFFFFFFFFFFFFFF)
    keys.append(key)
    at += size
assert at == len(b) and keys == sorted(set(keys))
print(n)
)PY";

// Both modes run in one folder on purpose: each must build its own pack, find it again on the
// second call and leave the other's files in place.
TEST(FixtureShaderCompile, PackStampAndReuseInBothModes) {
  auto dir = scratch_dir("modes");
  for (bool fast : {true, false}) {
    auto jobs = sample_jobs(fast);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    auto r = shader_pack::compile_shader_bundle(ko2vr_fixtures::stand_in_shader_tool(), *jobs, dir, 8, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->written, 20u);
    // On the second pass the folder already holds the fast pack and its stamp, so this also shows
    // that a fast pack is not taken for an exact one.
    EXPECT_FALSE(r->cached);
    const auto paths = shader_pack::pack_and_stamp_paths(dir, fast);
    EXPECT_EQ(r->pack_path, paths.pack);
    // The script prints the row count only after its own asserts have held, so the expected output
    // covers the layout of the whole pack as well as the number.
    EXPECT_EQ(test_support::python(dir, kPackCheck, paths.pack.string()), "20\n");
    // Each field of the stamp is rebuilt from the inputs: the mode gives fast=1 or fast=0, and the
    // two sizes come from the files on disk.
    EXPECT_EQ(*platform::read_text_file(paths.stamp),
              "recipe=2 uam=standin-uam-0001 fast=" + std::string(fast ? "1" : "0") +
                  " romfs=" + std::to_string(fs::file_size(sample("title/romfs.bin"))) +
                  " code=" + std::to_string(fs::file_size(sample("title/code.bin"))) + "\n");
    auto again = shader_pack::compile_shader_bundle(ko2vr_fixtures::stand_in_shader_tool(), *jobs, dir, 8, nullptr);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->cached);
    // A reused pack must report the same count as a fresh one, although nothing was compiled this
    // time.
    EXPECT_EQ(again->written, 20u);
  }
  // The names differ by mode, which is why both packs are still there after the loop.
  EXPECT_TRUE(fs::exists(dir / "deko3d-fast.pack"));
  EXPECT_TRUE(fs::exists(dir / "deko3d.pack"));
}

TEST(FixtureShaderCompile, EveryMisbehaviourOfTheStandIn) {
  auto jobs = sample_jobs(true);
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  // The three counts of a row are compared only when its message is empty, and then add up to the
  // 20 sample jobs. One worker gives 1 written, 1 failed on the request its child ended at, and 18
  // never tried; four workers give 4, 4 and 12.
  struct Case {
    const char* mode;
    std::uint64_t workers;
    std::string message;  // empty: a pack
    std::size_t written, failed, unattempted;
  } cases[] = {
      {"zero-size", 4, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"all-fail", 4, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      {"oversized", 4, "all shader precompile workers produced 0 valid shaders", 0, 0, 0},
      // Each child answers one request and ends at the next: a partial pack.
      {"exit-after-one", 1, "", 1, 1, 18},
      {"exit-after-one", 4, "", 4, 4, 12},
  };
  for (const auto& c : cases) {
    // The worker count is part of the folder name because one mode appears twice; sharing a folder
    // would let the first run's files affect the second.
    auto dir = scratch_dir(std::string("mode-") + c.mode + std::to_string(c.workers));
    // Set after the jobs were extracted, so the misbehaviour touches only the compile step, and
    // ends with each round of the loop.
    StandInMode m(c.mode);
    auto r = shader_pack::compile_shader_bundle(ko2vr_fixtures::stand_in_shader_tool(), *jobs, dir, c.workers,
                                                nullptr);
    // Checked before the outcome is looked at, since it holds for failures and partial packs
    // alike: without a stamp, an incomplete result is not mistaken later for a finished one.
    EXPECT_FALSE(fs::exists(dir / "precompile-fast.stamp")) << c.mode;
    if (!c.message.empty()) {
      ASSERT_FALSE(r.ok()) << c.mode;
      EXPECT_EQ(r.error(), c.message) << c.mode;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.mode << ": " << r.error();
    EXPECT_EQ(r->written, c.written) << c.mode;
    EXPECT_EQ(r->failed, c.failed) << c.mode;
    EXPECT_EQ(r->unattempted, c.unattempted) << c.mode;
    // A partial pack counts as success, so the note is what tells the caller that something is
    // missing.
    EXPECT_FALSE(r->note.empty()) << c.mode;
    // Though incomplete, the pack must be well formed: its row count matches the shaders written,
    // and no gaps are left for the missing ones.
    EXPECT_EQ(test_support::python(dir, kPackCheck, r->pack_path.string()), std::to_string(c.written) + "\n");
  }
}

TEST(FixtureNro, DisplayVersionsAndRefusals) {
  // An empty optional stands for a file that is accepted but has no display version to show, which
  // is different from the refusals tested below.
  const std::map<std::string, std::optional<std::string>> versions = {
      {"nro/ko2vr.nro", "1.2.3"},         {"nro/nacp-0x3070.nro", "2.0"},
      {"nro/nacp-short.nro", std::nullopt}, {"nro/no-aset.nro", std::nullopt},
      {"nro/no-nacp.nro", std::nullopt},    {"nro/romfs-empty.nro", "1.2.3"},
      {"nro/trailing-bytes.nro", "1.2.3"},  {"nro/version-16.nro", "0123456789abcdef"},
      {"nro/version-blank.nro", std::nullopt},
  };
  auto good = ko2vr_fixtures::index_rows("nro");
  // Equal sizes, together with at() throwing on an unknown path, tie this table to the fixture
  // index: a file added to one must be added to the other.
  ASSERT_EQ(good.size(), versions.size());
  for (const auto& row : good) {
    auto v = switch_setup::inspect_nro_file(sample(row.path));
    ASSERT_TRUE(v.ok()) << row.path << ": " << v.error();
    EXPECT_EQ(*v, versions.at(row.path)) << row.path;
  }
  auto bad = ko2vr_fixtures::index_rows("bad-nro");
  ASSERT_FALSE(bad.empty());
  for (const auto& row : bad) {
    auto v = switch_setup::inspect_nro_file(sample(row.path));
    ASSERT_FALSE(v.ok()) << row.path;
    // The inspection puts the file's path in front of the reason. The patch function takes bytes
    // and knows no path, so its messages are compared without one.
    EXPECT_EQ(v.error(), sample(row.path).string() + " " + row.expect) << row.path;
  }
}

// The patched NRO read independently: the NRO proper unchanged, the icon in
// the asset section byte for byte, the NACP and RomFS those of the original.
const char* kNroCheck = R"PY(
import struct, sys
def sections(path):
    b = open(path, 'rb').read()
    n = struct.unpack_from('<I', b, 0x18)[0]
    a = b[n:]
    magic, ver, *f = struct.unpack_from('<4sIQQQQQQ', a, 0)
    assert magic == b'ASET'
    get = lambda off, size: a[off:off + size] if size else b''
    return b[:n], ver, get(f[0], f[1]), get(f[2], f[3]), get(f[4], f[5]), f, len(a)
old, new, icon = sys.argv[1:4]
o, n = sections(old), sections(new)
assert n[0] == o[0] and n[1] == o[1], 'NRO proper or asset version changed'
assert n[2] == open(icon, 'rb').read(), 'icon'
assert n[3] == o[3] and n[4] == o[4], 'NACP or RomFS'
f = n[5]
assert f[0] == 56 and (f[2] == 56 + f[1] if f[3] else f[2] == 0)
assert (f[4], f[5]) == (0, 0) if not f[5] else f[4] == 56 + f[1] + f[3]
assert n[6] == 56 + f[1] + f[3] + f[5], 'bytes beyond the sections'
print('ok', f[4], f[5])
)PY";

TEST(FixtureNro, PatchedRuntimesCarryTheIconAndKeepTheirNacp) {
  auto dir = scratch_dir("patch");
  const fs::path icon = sample("nro/icon-new.jpg");
  for (const auto& row : ko2vr_fixtures::index_rows("nro")) {
    auto in = *platform::read_file(sample(row.path));
    auto out = switch_setup::patch_nro_aset_icon(in, *platform::read_file(icon));
    // This file passes inspection, but patching needs an asset section to put the icon in, so here
    // it must fail.
    if (row.path == "nro/no-aset.nro") {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), "NRO does not contain a trailing ASET header");
      continue;
    }
    ASSERT_TRUE(out.ok()) << row.path << ": " << out.error();
    // The result goes through a file because both the Python script and inspect_nro_file read from
    // disk. Each row overwrites the last one's output.
    ASSERT_TRUE(platform::write_file(dir / "out.nro", *out).ok());
    std::string checked = test_support::python(dir, kNroCheck,
                                     sample(row.path).string() + " " + (dir / "out.nro").string() + " " +
                                         icon.string());
    // Only the start is compared, as the script adds the RomFS offset and size, which depend on
    // the fixture.
    EXPECT_EQ(checked.substr(0, 2), "ok") << row.path;
    // An empty RomFS must end with offset 0 as well as size 0, and not with an offset pointing at
    // the end of the asset section.
    if (row.path == "nro/romfs-empty.nro") {
      EXPECT_EQ(checked, "ok 0 0\n");
    }
    // The display version survives the patch.
    auto before = switch_setup::inspect_nro_file(sample(row.path));
    auto after = switch_setup::inspect_nro_file(dir / "out.nro");
    ASSERT_TRUE(after.ok());
    // The optionals are compared whole, so a runtime without a display version must also stay
    // without one.
    EXPECT_EQ(*after, *before) << row.path;
  }
  // In these files the asset section itself is at fault. The icon passed with them is the one the
  // loop above embedded successfully, so the refusal has to come from the section ranges.
  const std::map<std::string, std::string> refusals = {
      {"nro/nacp-inside-header.nro", "ASET NACP section exceeds NRO bounds"},
      {"nro/nacp-past-end.nro", "ASET NACP section exceeds NRO bounds"},
      {"nro/romfs-overflow.nro", "ASET RomFS range overflow"},
  };
  auto bad = ko2vr_fixtures::index_rows("bad-nro-patch");
  ASSERT_EQ(bad.size(), refusals.size());
  for (const auto& row : bad) {
    auto out = switch_setup::patch_nro_aset_icon(*platform::read_file(sample(row.path)), *platform::read_file(icon));
    ASSERT_FALSE(out.ok()) << row.path;
    EXPECT_EQ(out.error(), refusals.at(row.path));
  }
  // One good runtime is used for all the bad icons, so each refusal can only be caused by the
  // icon.
  const switch_setup::Bytes runtime = *platform::read_file(sample("nro/ko2vr.nro"));
  for (const auto& row : ko2vr_fixtures::index_rows("bad-icon")) {
    auto out = switch_setup::patch_nro_aset_icon(runtime, *platform::read_file(sample(row.path)));
    ASSERT_FALSE(out.ok()) << row.path;
    EXPECT_EQ(out.error(), row.expect) << row.path;
  }
  // The counterpart to the refusals: the same runtime must accept these two icons.
  for (const char* ok : {"nro/icon-128.jpg", "nro/icon-131072.jpg"})
    EXPECT_TRUE(switch_setup::patch_nro_aset_icon(runtime, *platform::read_file(sample(ok))).ok()) << ok;
}

// Covers the whole placing step on files. The icon already lies in the game folder, and the
// runtime is patched on its way to the card instead of being copied unchanged.
TEST(FixtureNro, GivenRuntimeLandsOnTheSdCardWithTheIcon) {
  auto dir = scratch_dir("place");
  fs::create_directories(dir / "sd" / "game");
  fs::copy_file(sample("nro/icon-new.jpg"), dir / "sd" / "game" / "icon.jpg");
  auto r = switch_setup::place_runtime_nro(sample("nro/ko2vr.nro"), dir / "sd" / "ko2vr.nro",
                                           dir / "sd" / "game" / "icon.jpg", "ko2vr.nro");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->nro_present);
  EXPECT_TRUE(r->icon_embedded);
  // Success alone would not be enough: the result can carry a warning, so its absence is checked
  // together with the two flags.
  EXPECT_FALSE(r->warning);
  EXPECT_EQ(test_support::python(dir, kNroCheck,
                       sample("nro/ko2vr.nro").string() + " " + (dir / "sd" / "ko2vr.nro").string() + " " +
                           (dir / "sd" / "game" / "icon.jpg").string())
                .substr(0, 2),
            "ok");
  // The same version the table above expects for this runtime, now read from the placed copy.
  EXPECT_EQ(*switch_setup::inspect_nro_file(dir / "sd" / "ko2vr.nro"), std::optional<std::string>("1.2.3"));
}

}  // namespace

// The whole extraction on the sample title: job order and weights, the image
// and folder forms of one RomFS, the failure messages, and RomFS images
// whose tables are damaged or cyclic.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "shader_pack/shader_pack_stream.hpp"
#include "shader_pack_tool/romfs_assets.hpp"
#include "shader_pack_tool/shader_jobs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Ko2vrNativeGame;
using ko2vr_fixtures::sample;

// The error starts as a marker text, so a test can tell an untouched message from one the
// extraction wrote.
struct Extraction {
  bool ok = false;
  std::vector<StaticPrecompileShaderJob> jobs;
  StaticPrecompileExtractionStats stats;
  std::string error = "previous";
};

Extraction extract(const fs::path& romfs, const fs::path& code) {
  Extraction e;
  e.ok = ExtractStaticKo2vrShaders(romfs, code, e.jobs, &e.stats, &e.error);
  return e;
}

// The function-local static runs the sample extraction once, on first use, and the tests that
// compare against it share the result.
const Extraction& sample_extraction() {
  static const Extraction e = extract(sample("title/romfs.bin"), sample("title/code.bin"));
  return e;
}

TEST(ExtractStatic, SampleTitleJobsInOrder) {
  const Extraction& e = sample_extraction();
  ASSERT_TRUE(e.ok);
  // Success must leave the caller's error string alone.
  EXPECT_EQ(e.error, "previous");
  EXPECT_EQ(e.stats.embeddedTevTable, 1);
  // code.bin: 3 (an entry point, its reduced variant, another entry point);
  // basic.shbin: 2; the NARC's container repeats code.bin's.
  EXPECT_EQ(e.stats.vertexJobs, 5u);
  EXPECT_EQ(e.stats.assetFiles, 6u);  // basic.shbin, hero.BCRES, stage.bch, props.arc, layout.szs, layout-le.arc
  EXPECT_EQ(e.stats.graphicsContainers, 5u);
  EXPECT_EQ(e.stats.models, 1u);
  EXPECT_EQ(e.stats.failures, 0u);
  // Each job is counted by exactly one of the two stage counters, so their sum has to equal the
  // length of the list.
  EXPECT_EQ(e.stats.fragmentJobs + e.stats.vertexJobs, e.jobs.size());
  std::unordered_set<std::uint64_t> hashes;
  for (std::size_t i = 0; i < e.jobs.size(); ++i) {
    const auto& j = e.jobs[i];
    // Hashes must be distinct over the whole list, across both stages and not merely within one.
    EXPECT_TRUE(hashes.insert(j.hash).second);
    EXPECT_EQ(j.hash, ShaderJobHash(j.stage, j.glsl));
    // The five vertex jobs come first because stage 0 sorts before stage 1, and this matches the
    // vertexJobs count checked above.
    if (i < 5) {
      EXPECT_EQ(j.stage, 0);
      EXPECT_EQ(j.weight, 1000000);
    } else {
      EXPECT_EQ(j.stage, 1);
    }
    if (i == 0) continue;
    const auto& p = e.jobs[i - 1];
    // Repeats the sort rule of the extraction as a strict comparison, so two neighbours equal in
    // stage, weight and hash would fail as well.
    const bool ordered = p.stage < j.stage || (p.stage == j.stage && (p.weight > j.weight || (p.weight == j.weight && p.hash < j.hash)));
    EXPECT_TRUE(ordered) << i;
  }
}

TEST(ExtractStatic, FolderGivesTheJobsOfTheImage) {
  const Extraction folder = extract(sample("shaders/romfs"), sample("title/code.bin"));
  ASSERT_TRUE(folder.ok);
  const Extraction& image = sample_extraction();
  ASSERT_EQ(folder.jobs.size(), image.jobs.size());
  for (std::size_t i = 0; i < folder.jobs.size(); ++i) {
    // Each hash is computed from the stage and the text, so equal hashes stand in for comparing
    // the GLSL itself.
    EXPECT_EQ(folder.jobs[i].hash, image.jobs[i].hash) << i;
    EXPECT_EQ(folder.jobs[i].weight, image.jobs[i].weight) << i;
  }
}

TEST(ExtractStatic, WithoutCodeOnlyRomfsCandidatesRemain) {
  const Extraction e = extract(sample("shaders/romfs"), "");
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.stats.embeddedTevTable, 0);
  // The total matches the run with code.bin: the three jobs that code.bin supplied there now come
  // from the container in props.arc.
  EXPECT_EQ(e.stats.vertexJobs, 5u);  // basic.shbin 2, props.arc 3
  // Materials weigh 0 to 2 and the layout configurations 8: nothing heavier.
  for (const auto& j : e.jobs)
    if (j.stage == 1) {
      // A job's weight is the sum over all variants that gave its text, so the bound is a sum too:
      // 8 * 4 + 2 * 5 = 42, not the single heaviest weight of 8.
      EXPECT_LE(j.weight, 8 * 4 + 2 * 5);
    }
}

fs::path scratch(const std::string& name) { return test_support::scratch_dir("extract-" + name); }

void write(const fs::path& p, const std::vector<std::uint8_t>& b) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before an extraction opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Stores the low 32 bits, lowest byte first: 0x2000001 becomes 01 00 00 02. The 64-bit parameter
// lets size products be passed without a cast.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// IVFC image with level 3 at 0x1000: one root directory whose child and
// file links are given, and one file entry per name, each naming data of
// the given size at data offset 0.
std::vector<std::uint8_t> ivfc(std::uint32_t exponent, std::uint32_t root_child, std::uint32_t root_sibling,
                               const std::vector<std::pair<std::u16string, std::uint64_t>>& files,
                               std::uint32_t last_file_sibling, const std::vector<std::uint8_t>& data) {
  // Everything not set below stays zero. Each file entry takes 64 bytes: 0x20 of fields and room
  // for 16 UTF-16 units of name.
  std::vector<std::uint8_t> b(0x1000 + 0x28 + 24 + 64 * files.size() + data.size());
  std::memcpy(b.data(), "IVFC", 4);
  put32(b, 0x08, 0x20);
  // An exponent of 12 agrees with the level 3 offset used here, as 2^12 is 0x1000. The failure
  // test passes 31 to get the header refused.
  put32(b, 0x4C, exponent);
  // The three offsets are relative to level 3. With two files the file table is at 0x28 + 24 = 64
  // and the data at 64 + 128 = 192.
  const std::size_t l3 = 0x1000, dirs = 0x28, file_table = dirs + 24, data_at = file_table + 64 * files.size();
  put32(b, l3 + 0x0C, dirs);
  put32(b, l3 + 0x10, 24);
  put32(b, l3 + 0x1C, file_table);
  put32(b, l3 + 0x20, 64 * files.size());
  put32(b, l3 + 0x24, data_at);
  put32(b, l3 + dirs + 0x04, root_sibling);
  put32(b, l3 + dirs + 0x08, root_child);
  // The root's first file link is an offset into the file table, with 0xFFFFFFFF meaning that
  // there is none.
  put32(b, l3 + dirs + 0x0C, files.empty() ? 0xFFFFFFFF : 0);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::size_t f = l3 + file_table + 64 * k;
    // Sibling links are byte offsets into the file table, so entry 0 points to 64. The last entry
    // takes the given link: 0xFFFFFFFF ends the chain, and 0 leads back to the first entry.
    put32(b, f + 0x04, k + 1 < files.size() ? 64 * (k + 1) : last_file_sibling);
    put32(b, f + 0x10, files[k].second);
    // The name length is in bytes, two for each UTF-16 unit: a.shbin has 7 units and stores 14.
    put32(b, f + 0x1C, 2 * files[k].first.size());
    // The limit of 16 units keeps a name inside its own entry. Only the low byte of each unit is
    // written, which is enough for the ASCII names used here.
    for (std::size_t c = 0; c < files[k].first.size() && c < 16; ++c) b[f + 0x20 + 2 * c] = static_cast<std::uint8_t>(files[k].first[c]);
  }
  std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(l3 + data_at));
  return b;
}

TEST(ExtractStatic, FailuresAndNothingFound) {
  const fs::path dir = scratch("failures");
  write(dir / "exp31.bin", ivfc(31, 0xFFFFFFFF, 0xFFFFFFFF, {}, 0xFFFFFFFF, {}));
  // A well-formed image without a single file: extraction reads it without an error and still
  // finds nothing.
  write(dir / "empty.bin", ivfc(12, 0xFFFFFFFF, 0xFFFFFFFF, {}, 0xFFFFFFFF, {}));
  fs::create_directories(dir / "empty-folder");
  struct Case {
    fs::path romfs, code;
    std::string error;  // "previous": nothing found, no message
  };
  const Case cases[] = {
      {sample("title/romfs.bin"), dir / "missing-code.bin", "could not read code.bin: " + (dir / "missing-code.bin").string()},
      {dir / "missing", "", "romfs path not found: " + (dir / "missing").string()},
      {dir / "exp31.bin", "", "invalid IVFC romfs.bin header: " + (dir / "exp31.bin").string()},
      {sample("romfs/neither.bin"), "", "invalid IVFC romfs.bin header: " + sample("romfs/neither.bin").string()},
      {sample("romfs/ivfc-0x1000.bin"), "", "invalid IVFC romfs.bin header: " + sample("romfs/ivfc-0x1000.bin").string()},
      {dir / "empty.bin", "", "previous"},
      {dir / "empty-folder", "", "previous"},
  };
  for (const Case& c : cases) {
    Extraction e;
    // A marker value: a run that stops with a message must leave it at 77, while one that merely
    // finds nothing overwrites it with 0.
    e.stats.models = 77;
    e.ok = ExtractStaticKo2vrShaders(c.romfs, c.code, e.jobs, &e.stats, &e.error);
    EXPECT_FALSE(e.ok) << c.romfs;
    EXPECT_EQ(e.error, c.error);
    EXPECT_TRUE(e.jobs.empty());
    EXPECT_EQ(e.stats.models, c.error == "previous" ? 0u : 77u) << c.romfs;
  }
  std::vector<StaticPrecompileShaderJob> jobs;
  // Both output pointers may be null. The empty image takes the call through to its last return,
  // past the point where stats would be written.
  EXPECT_FALSE(ExtractStaticKo2vrShaders(dir / "empty.bin", "", jobs, nullptr, nullptr));
}

TEST(ExtractStatic, RomfsNamesSizesAndCycles) {
  struct Name {
    std::u16string name;
    bool candidate;
  };
  // Case is ignored and only the last extension counts, so a.bcres.bak is refused. A name that is
  // nothing but an extension passes, while bch without a dot does not.
  const Name names[] = {{u"m.BCRES", true}, {u".szs", true},     {u"a.bcres.bak", false}, {u"x.shbin", true},
                        {u"bch", false},    {u"model.Bcmdl", true}, {u"a.bcsdr", true},     {u"a.bsm", true}};
  for (const Name& n : names) {
    std::vector<std::uint8_t> utf16;
    // Builds the name as raw little-endian UTF-16 bytes, the form in which IsShaderAssetName is
    // given it here.
    for (char16_t c : n.name) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
    EXPECT_EQ(IsShaderAssetName(utf16.data(), utf16.size()), n.candidate);
    if (!utf16.empty()) {  // odd length
      // Skipping the first byte turns the 14 bytes of x.shbin into 13, which cannot be whole
      // UTF-16 units.
      EXPECT_FALSE(IsShaderAssetName(utf16.data() + 1, utf16.size() - 1));
    }
  }
  EXPECT_TRUE(IsShaderAssetExtension(".ARC"));
  EXPECT_FALSE(IsShaderAssetExtension(".bak"));

  std::vector<std::uint8_t> dvlb;
  ASSERT_TRUE(ReadWholeFile(sample("shaders/dvlb.shbin"), dvlb));
  const fs::path dir = scratch("cycles");
  struct Image {
    const char* name;
    std::uint32_t child, sibling, last_file_link;
    std::vector<std::pair<std::u16string, std::uint64_t>> files;
    std::uint64_t asset_files;
  };
  const std::uint64_t n = dvlb.size();
  // The file-cycle image links its last file back to the first, and self-child makes the root its
  // own child and sibling. In sizes, the empty file and the one of 32 MiB plus one byte are passed
  // over, so only c.shbin counts.
  const Image images[] = {
      {"plain", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, {{u"a.shbin", n}, {u"b.shbin", n}}, 2},
      {"file-cycle", 0xFFFFFFFF, 0xFFFFFFFF, 0, {{u"a.shbin", n}, {u"b.shbin", n}}, 2},
      {"self-child", 0, 0, 0xFFFFFFFF, {{u"a.shbin", n}}, 1},
      {"sizes", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, {{u"a.shbin", 0}, {u"b.shbin", 0x2000001}, {u"c.shbin", n}}, 1},
  };
  for (const Image& im : images) {
    write(dir / im.name, ivfc(12, im.child, im.sibling, im.files, im.last_file_link, dvlb));
    const Extraction e = extract(dir / im.name, "");
    EXPECT_TRUE(e.ok) << im.name;
    EXPECT_EQ(e.stats.assetFiles, im.asset_files) << im.name;
    // All files name the same container bytes, so two files still give three vertex jobs: repeats
    // are removed by hash.
    EXPECT_EQ(e.stats.vertexJobs, 3u) << im.name;
  }
}

TEST(ExtractStatic, FolderModeEntersNoSymbolicLink) {
  const fs::path dir = scratch("links");
  fs::create_directories(dir / "romfs");
  fs::create_directories(dir / "outside");
  fs::copy_file(sample("shaders/dvlb.shbin"), dir / "outside" / "a.shbin");
  // One link to a directory and one to a file, each leading to a usable container. Following
  // either would raise assetFiles above 0.
  fs::create_directory_symlink(dir / "outside", dir / "romfs" / "linked");
  fs::create_symlink(dir / "outside" / "a.shbin", dir / "romfs" / "b.shbin");
  const Extraction e = extract(dir / "romfs", "");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.stats.assetFiles, 0u);
}

TEST(ExtractStatic, SeededMutationsOfTheRomfsImage) {
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(ReadWholeFile(sample("title/romfs.bin"), image));
  const fs::path path = scratch("mutations") / "romfs.bin";
  // The fixed seed makes every run try the same 40 damaged images.
  std::mt19937 rng(1219);
  for (int round = 0; round < 40; ++round) {
    auto b = image;
    // Header, level-3 header and the metadata tables live in the first pages.
    for (int k = 0; k < 6; ++k) b[0x1000 + rng() % 0x600] = static_cast<std::uint8_t>(rng());
    // Every fifth round also flips one bit within the first 0x60 bytes, where the IVFC header
    // lies.
    if (round % 5 == 0) b[rng() % 0x60] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    write(path, b);
    const Extraction e = extract(path, "");
    // Success is not required, as a damaged image may or may not yield jobs. The test asks that
    // the walk ends and visits a bounded number of files.
    EXPECT_LE(e.stats.assetFiles, 0x10000u);
  }
}

}  // namespace

namespace {

TEST(ExtractStatic, ToolStreamDecodesInTheSetupReader) {
  const fs::path tool = fs::path(KO2VR_BINARY_DIR) / "bin" / "tillerane-shader-pack";
  const fs::path dir = scratch("stream");
  std::string streams[2];
  // Two separate processes build the stream, so anything that varies between runs shows up as a
  // difference in bytes.
  for (std::string& stream : streams) {
    const auto r = test_process::run_program(tool,
                                             {"--extract", "--romfs", sample("title/romfs.bin").string(), "--code",
                                              sample("title/code.bin").string(), "--fast", "0", "--out", "-"},
                                             dir);
    ASSERT_EQ(r.status, 0) << r.err;
    stream = r.out;
  }
  EXPECT_EQ(streams[0], streams[1]);  // the same bytes on every run
  // Fast math off, as in this process, which never sets the variable.
  const auto bundle = shader_pack::parse_job_bundle(std::vector<std::uint8_t>(streams[0].begin(), streams[0].end()));
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // The tool's jobs are compared by position with those extracted in this process, so the stream
  // has to keep the sorted order as well as the content.
  const Extraction& e = sample_extraction();
  ASSERT_EQ(bundle->jobs.size(), e.jobs.size());
  for (std::size_t i = 0; i < e.jobs.size(); ++i) {
    EXPECT_EQ(bundle->jobs[i].key, e.jobs[i].hash);
    EXPECT_EQ(bundle->jobs[i].stage, e.jobs[i].stage);
    EXPECT_EQ(bundle->jobs[i].glsl, e.jobs[i].glsl);
  }
  // The stream also carries the size of the RomFS image it was made from.
  EXPECT_EQ(bundle->romfs_size, fs::file_size(sample("title/romfs.bin")));
}

}  // namespace

// The pack writer, the partial-precompile log and the stamp, on hand-made
// images; packs are read back byte by byte and by the setup program's reader.
#include "shader_pack_tool/pack_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "shader_pack/shader_pack.hpp"
#include "tests/support/test_support.hpp"

namespace Ko2vrNativeGame {
namespace {

namespace fs = std::filesystem;
using test_support::scratch_dir;
using test_support::slurp;

// A sound DKSH image of 64 bytes whose last bytes carry `tag`.
std::vector<std::uint8_t> dksh(std::uint8_t tag, std::uint32_t scratch = 0) {
  // The five words fill bytes 4 to 23 and the scratch word bytes 44 to 47, so the tag in byte 63
  // overlaps no header value. Two images with different tags therefore differ in that byte alone.
  std::vector<std::uint8_t> b(64, 0);
  std::memcpy(b.data(), "DKSH", 4);
  const std::uint32_t fields[] = {24, 48, 16, 24, 1};
  std::memcpy(b.data() + 4, fields, sizeof fields);
  std::memcpy(b.data() + 44, &scratch, 4);
  b[63] = tag;
  return b;
}

std::uint64_t le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  // Walks from the highest byte down, so the bytes 3, 0, 0, 0 read as 3. The cast matters where
  // char is signed: a byte of 0x80 or more would otherwise be sign-extended and set the upper
  // bits.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(PackWriter, SortsDeduplicatesAndDropsUnsoundImages) {
  const fs::path pack = scratch_dir("pack") / "sub" / "deko3d.pack";
  // Seven blobs go in, given as stage, hash, image. The 10-byte image and the one with scratch
  // 16385 are unsound, and hash 5 occurs three times, once with another stage. One entry per hash
  // remains whatever the stage, which leaves hashes 1, 5 and the largest 64-bit value.
  std::vector<CompiledShaderBlob> blobs = {
      {1, ~0ull, dksh(1)}, {0, 5, dksh(2)}, {1, 5, dksh(3)}, {0, 5, dksh(4)},
      {0, 1, dksh(5)},     {0, 9, std::vector<std::uint8_t>(10, 0)}, {1, 8, dksh(6, 16385)},
  };
  // Starts at a wrong value, so the check below shows that the call sets it.
  std::size_t written = 99;
  std::string error;
  ASSERT_TRUE(WriteDeko3dShaderPack(pack, blobs, &written, &error)) << error;
  EXPECT_EQ(written, 3u);
  const std::string b = slurp(pack);
  // A 16-byte header, three table rows of 24 bytes and three images of 64 bytes make 280.
  ASSERT_EQ(b.size(), 16u + 3 * 24 + 3 * 64);
  EXPECT_EQ(b.substr(0, 4), "DKP1");
  EXPECT_EQ(le(b, 4, 4), 1u);
  EXPECT_EQ(le(b, 8, 4), 3u);
  const std::uint64_t hashes[] = {1, 5, ~0ull};
  const std::uint8_t tags[] = {5, 2, 1};  // of equal hashes the first in input order
  const std::uint32_t stages[] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    // A row holds the hash in 8 bytes, then offset, size and stage in 4 each. Offsets count from
    // the start of the file, so the images begin at 88, 152 and 216, in table order.
    const std::size_t row = 16 + 24 * i;
    EXPECT_EQ(le(b, row, 8), hashes[i]);
    const auto offset = le(b, row + 8, 4);
    EXPECT_EQ(offset, 16u + 72 + 64 * i);
    EXPECT_EQ(le(b, row + 12, 4), 64u);
    EXPECT_EQ(le(b, row + 16, 4), stages[i]);
    EXPECT_EQ(static_cast<std::uint8_t>(b[offset + 63]), tags[i]);
  }
  EXPECT_FALSE(fs::exists(pack.string() + ".tmp"));

  // The setup program's reader takes it.
  const std::string stamp = BuildShaderPrecompileStamp("glslang-stand-in", true, 1, 2, 2);
  // The unnamed stream closes at the end of the statement, so the stamp is on disk before the
  // reader looks for it.
  std::ofstream(pack.parent_path() / "precompile-exact.stamp") << stamp;
  fs::rename(pack, pack.parent_path() / "deko3d.pack");
  const auto existing = shader_pack::existing_pack_entry_count(pack.parent_path(), false, stamp);
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->entry_count, 3u);
}

TEST(PackWriter, EmptyListReplacedPackAndPlantedTemporary) {
  const fs::path dir = scratch_dir("pack");
  const fs::path pack = dir / "deko3d.pack";
  std::ofstream(pack) << "old contents";
  // Whatever lies at the temporary name is replaced, never followed.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "deko3d.pack.tmp");
  std::size_t written = 7;
  // An empty list is a success and still replaces the old pack, here with a bare header. The null
  // error pointer is allowed.
  ASSERT_TRUE(WriteDeko3dShaderPack(pack, {}, &written, nullptr));
  EXPECT_EQ(written, 0u);
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop after five characters.
  EXPECT_EQ(slurp(pack), std::string("DKP1\1\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(dir / "deko3d.pack.tmp"));

  std::string error;
  // The parent of this path is a regular file, so no temporary can be created beneath it.
  EXPECT_FALSE(WriteDeko3dShaderPack(victim / "x.pack", {{0, 1, dksh(1)}}, &written, &error));
  EXPECT_EQ(error, "could not open temp shader pack for write");
  EXPECT_EQ(written, 0u);
  // A folder with something in it can't be replaced by a file, so the write gets as far as the
  // rename and fails there. The finished temporary must then be removed.
  fs::create_directories(dir / "is-a-folder.pack" / "inside");
  EXPECT_FALSE(WriteDeko3dShaderPack(dir / "is-a-folder.pack", {{0, 1, dksh(1)}}, nullptr, &error));
  EXPECT_TRUE(error.starts_with("rename failed: ")) << error;
  EXPECT_FALSE(fs::exists(dir / "is-a-folder.pack.tmp"));
}

void write_log(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string record(std::uint64_t hash, std::uint32_t stage, const std::vector<std::uint8_t>& image) {
  std::string r;
  // Lowest byte first; the cast keeps the low eight bits of the shifted value. Hash, stage and
  // size make a 16-byte record header.
  for (int i = 0; i < 8; ++i) r += static_cast<char>(hash >> (8 * i));
  for (int i = 0; i < 4; ++i) r += static_cast<char>(stage >> (8 * i));
  for (int i = 0; i < 4; ++i) r += static_cast<char>(image.size() >> (8 * i));
  r.append(image.begin(), image.end());
  return r;
}

TEST(PartialLog, ReaderStopsAtDamageAndSkipsUnsoundImages) {
  const fs::path dir = scratch_dir("log");
  const std::string head("KVRP\1\0\0\0", 8);
  std::vector<std::uint8_t> bad_magic = dksh(0);
  // Cut to exactly 24 bytes, the shortest length at which a bad image is skipped and reading goes
  // on. The 23-byte case below ends the reading instead.
  bad_magic.resize(24);
  bad_magic[0] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::uint64_t> hashes;
  };
  // Records before the damage are kept. In the oversized case the real size is cut off after 12
  // bytes and replaced by 0x00400001, one byte more than 4 MiB.
  const Case cases[] = {
      {"three records", head + record(1, 0, dksh(1)) + record(2, 1, dksh(2)) + record(3, 0, dksh(3)), {1, 2, 3}},
      {"third has stage 2", head + record(1, 0, dksh(1)) + record(2, 1, dksh(2)) + record(3, 2, dksh(3)), {1, 2}},
      {"second fails the check", head + record(1, 0, dksh(1)) + record(2, 0, bad_magic) + record(3, 1, dksh(3)),
       {1, 3}},
      {"image below 24 bytes", head + record(1, 0, dksh(1)) + record(2, 0, std::vector<std::uint8_t>(23)), {1}},
      {"cut inside an image", head + record(1, 0, dksh(1)) + record(2, 0, dksh(2)).substr(0, 40), {1}},
      {"cut inside a record header", head + record(1, 0, dksh(1)) + "\1\2\3", {1}},
      {"size above 4 MiB", head + record(1, 0, dksh(1)) + record(9, 0, {}).substr(0, 12) + std::string("\1\0\x40\0", 4),
       {1}},
      {"wrong version", std::string("KVRP\2\0\0\0", 8) + record(1, 0, dksh(1)), {}},
      {"wrong magic", std::string("KVRQ\1\0\0\0", 8) + record(1, 0, dksh(1)), {}},
      {"short header", "KVRP", {}},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "log.bin";
    write_log(p, c.bytes);
    // The leftover entry with hash 77 must vanish in every case, also where the header is refused
    // and nothing is loaded.
    std::vector<CompiledShaderBlob> out = {{0, 77, {}}};
    const std::size_t n = LoadPartialPrecompileLog(p, out);
    EXPECT_EQ(n, c.hashes.size()) << c.what;
    std::vector<std::uint64_t> got;
    for (const auto& b : out) got.push_back(b.hash);
    EXPECT_EQ(got, c.hashes) << c.what;
  }
  std::vector<CompiledShaderBlob> out;
  EXPECT_EQ(LoadPartialPrecompileLog(dir / "missing", out), 0u);
}

TEST(PartialLog, AppendCreatesExtendsAndLeavesForeignFilesAlone) {
  const fs::path dir = scratch_dir("log");
  const fs::path log = dir / "sub" / "partial.kvrp";
  const std::vector<CompiledShaderBlob> first = {{0, 1, dksh(1)}, {1, 2, dksh(2)}};
  const std::vector<CompiledShaderBlob> second = {{1, 3, dksh(3)}};
  // Nothing to append counts as success and creates no file.
  EXPECT_TRUE(AppendPartialPrecompileLog(log, {}));
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(AppendPartialPrecompileLog(log, first));
  ASSERT_TRUE(AppendPartialPrecompileLog(log, second));
  std::vector<CompiledShaderBlob> out;
  // Loading returns the records in the order they were appended, so the second call's blob comes
  // last.
  ASSERT_EQ(LoadPartialPrecompileLog(log, out), 3u);
  EXPECT_EQ(out[2].hash, 3u);
  EXPECT_EQ(out[2].stage, 1);
  EXPECT_EQ(out[2].image, dksh(3));
  // 8 + 3 * 80 = 248 bytes: the second append adds a record but no second header.
  EXPECT_EQ(fs::file_size(log), 8u + 3 * (16 + 64));

  // An empty file gets the header; a file that is no log is not touched.
  const fs::path empty = dir / "empty.kvrp";
  write_log(empty, "");
  ASSERT_TRUE(AppendPartialPrecompileLog(empty, second));
  EXPECT_EQ(LoadPartialPrecompileLog(empty, out), 1u);
  // The first text is a beginning of the magic but shorter than a header, the second is long
  // enough but has the wrong magic. Both are refused with their bytes unchanged.
  for (const std::string& foreign : {std::string("KVR"), std::string(100, 'z')}) {
    const fs::path p = dir / "foreign";
    write_log(p, foreign);
    EXPECT_FALSE(AppendPartialPrecompileLog(p, second));
    EXPECT_EQ(slurp(p), foreign);
  }
}

TEST(Stamp, TextAndCompilerMatch) {
  // The recipe is the last argument but the first field of the text. An empty compiler name is
  // written as none.
  EXPECT_EQ(BuildShaderPrecompileStamp("glslang-stand-in", true, 123, 45, 2),
            "recipe=2 uam=glslang-stand-in fast=1 romfs=123 code=45\n");
  EXPECT_EQ(BuildShaderPrecompileStamp("", false, 0, 0, 7), "recipe=7 uam=none fast=0 romfs=0 code=0\n");
  const std::string stamp = BuildShaderPrecompileStamp("glslang-stand-in", true, 1, 2, 2);
  EXPECT_TRUE(ShaderPrecompileStampMatchesCompiler(stamp, "glslang-stand-in", true));
  EXPECT_FALSE(ShaderPrecompileStampMatchesCompiler(stamp, "glslang-stand-in", false));
  // A mere beginning of the compiler name must not match, so the comparison has to reach the end
  // of the field.
  EXPECT_FALSE(ShaderPrecompileStampMatchesCompiler(stamp, "glslang-stand", true));
  EXPECT_FALSE(ShaderPrecompileStampMatchesCompiler(stamp, "e876af5a8ae43fb2", true));
  EXPECT_FALSE(ShaderPrecompileStampMatchesCompiler(stamp, "", true));
  // A stamp built without a compiler says none, and even an empty name doesn't match it.
  EXPECT_FALSE(ShaderPrecompileStampMatchesCompiler(BuildShaderPrecompileStamp("", true, 1, 2, 2), "", true));
  // The recipe plays no part in this match, and the romfs and code fields may be absent.
  EXPECT_TRUE(ShaderPrecompileStampMatchesCompiler("recipe=9 uam=x fast=1 ", "x", true));
}

TEST(Estimate, RatesFromEitherKind) {
  // The first kind took 5.0 / 10 = 0.5 s per item. The second has no finished item and is taken at
  // a quarter of that, 0.125 s, so 4 * 0.5 + 8 * 0.125 = 3.
  EXPECT_DOUBLE_EQ(EstimatePrecompileRemainingSeconds(10, 4, 5.0, 0, 8, 0.0), 3.0);
  // The other way round, 0.1 s per item of the second kind gives 0.4 s for the first.
  EXPECT_DOUBLE_EQ(EstimatePrecompileRemainingSeconds(0, 4, 0.0, 10, 8, 1.0), 4 * 0.4 + 8 * 0.1);
  // With both kinds measured each uses its own rate: 1 * 0.5 + 2 * 0.25.
  EXPECT_DOUBLE_EQ(EstimatePrecompileRemainingSeconds(2, 1, 1.0, 4, 2, 1.0), 0.5 + 0.5);
  EXPECT_DOUBLE_EQ(EstimatePrecompileRemainingSeconds(10, 0, 5.0, 3, 0, 1.0), 0.0);
  // Without a finished item there is no rate, and the estimate is 0 although items remain.
  EXPECT_DOUBLE_EQ(EstimatePrecompileRemainingSeconds(0, 4, 5.0, 0, 8, 0.0), 0.0);
  EXPECT_TRUE(RunSwitchShaderPrecompileIfNeeded("a", "b", "c"));
}

}  // namespace
}  // namespace Ko2vrNativeGame

// Asset containers on the generated shader assets and on small command
// buffers built here: members of every archive form, BCH and CGFX materials,
// command segments, Yaz0, and seeded mutations of every reader.
#include "shader_pack_tool/asset_containers.hpp"

#include <gtest/gtest.h>

#include <random>

#include "shader_pack_tool/romfs_assets.hpp"
#include "tests/fixtures/fixture_paths.hpp"

namespace {

using namespace Ko2vrNativeGame;

std::vector<std::uint8_t> fixture(const char* rel) {
  std::vector<std::uint8_t> b;
  EXPECT_TRUE(ReadWholeFile(ko2vr_fixtures::sample(rel), b)) << rel;
  return b;
}

struct Harvest {
  StaticPrecompileExtractionStats stats;
  std::unordered_set<std::uint64_t> vertex_hashes;
  std::vector<StaticPrecompileShaderJob> jobs;
  std::uint8_t layout = 0;
  FragmentVariantSet variants;
  AssetParseContext context{&stats, &vertex_hashes, &jobs, &layout, &variants};
  void parse(const std::vector<std::uint8_t>& b) { ParseAssetFile(context, b.data(), b.size()); }
};

std::vector<std::pair<RegisterWriteList, std::int32_t>> contents(const FragmentVariantSet& set) {
  std::vector<std::pair<RegisterWriteList, std::int32_t>> out;
  for (const auto& v : set.variants()) out.emplace_back(v.writes, v.weight);
  return out;
}

std::uint32_t value(const RegisterWriteList& list, std::uint32_t reg) {
  for (const auto& [r, v] : list)
    if (r == reg) return v;
  return 0xDEADBEEF;
}

TEST(AssetContainers, ArchiveFormsGiveTheSameMembers) {
  // One layout member and one BCH, as SARC in both byte orders and Yaz0-compressed.
  Harvest le, be, szs;
  le.parse(fixture("shaders/layout-le.sarc"));
  be.parse(fixture("shaders/layout-be.sarc"));
  szs.parse(fixture("shaders/layout-be.szs"));
  for (const Harvest* h : {&le, &be, &szs}) {
    EXPECT_EQ(h->layout, 1);
    EXPECT_EQ(h->stats.graphicsContainers, 1u);
    EXPECT_EQ(h->stats.materials, 2u);  // the fallback BCH's two segments
  }
  EXPECT_EQ(contents(le.variants), contents(be.variants));
  EXPECT_EQ(contents(le.variants), contents(szs.variants));

  Harvest narc, broken;
  narc.parse(fixture("shaders/props.narc"));
  broken.parse(fixture("shaders/props-no-gmif.narc"));
  EXPECT_EQ(narc.stats.graphicsContainers, 1u);
  EXPECT_EQ(narc.stats.vertexJobs, 3u);  // two entry points and one reduced variant
  EXPECT_EQ(broken.stats.graphicsContainers, 0u);
  EXPECT_EQ(broken.stats.vertexJobs, 3u);  // found by the scan, not as a member
  EXPECT_TRUE(broken.variants.variants().empty());
}

TEST(AssetContainers, ShortAndEmptyFiles) {
  struct Case {
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> sarc19 = {'S', 'A', 'R', 'C', 0x14, 0, 0xFF, 0xFE};
  sarc19.resize(19);
  std::vector<std::uint8_t> yaz0_empty = {'Y', 'a', 'z', '0'};
  yaz0_empty.resize(16);
  std::vector<std::uint8_t> yaz0_huge = yaz0_empty;
  yaz0_huge[4] = 0x04;  // 64 MiB + 1
  yaz0_huge[7] = 0x01;
  for (const auto& bytes : {sarc19, yaz0_empty, yaz0_huge, std::vector<std::uint8_t>{}}) {
    Harvest h;
    h.parse(bytes);
    EXPECT_EQ(h.stats.assetFiles, 1u);
    EXPECT_EQ(h.stats.graphicsContainers, 0u);
    EXPECT_TRUE(h.variants.variants().empty());
  }
}

TEST(AssetContainers, Yaz0Decoding) {
  const auto plain = fixture("shaders/layout-be.sarc");
  const auto packed = fixture("shaders/layout-be.szs");
  ASSERT_LT(packed.size(), plain.size());
  EXPECT_EQ(DecodeYaz0(packed.data(), packed.size(), kYaz0OutputCap), plain);
  EXPECT_EQ(DecodeYaz0(plain.data(), plain.size(), kYaz0OutputCap), plain);  // no magic: a copy
  EXPECT_TRUE(DecodeYaz0(packed.data(), packed.size(), plain.size() - 1).empty());
  EXPECT_TRUE(DecodeYaz0(packed.data(), packed.size() - 1, kYaz0OutputCap).empty());
  // A reference before the start of the output.
  const std::uint8_t before[] = {'Y', 'a', 'z', '0', 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x05};
  EXPECT_TRUE(DecodeYaz0(before, sizeof before, kYaz0OutputCap).empty());
  // A literal, then a three-byte reference of 0x12 + 1 bytes at distance 1.
  const std::uint8_t run[] = {'Y', 'a', 'z', '0', 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 'a', 0x00, 0x00, 0x01};
  EXPECT_EQ(DecodeYaz0(run, sizeof run, kYaz0OutputCap), std::vector<std::uint8_t>(20, 'a'));
}

// Command words: parameter, header (register, byte mask, extra count, consecutive).
std::vector<std::uint8_t> command_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return b;
}

TEST(AssetContainers, CommandSegments) {
  const MaterialLightingConfig none;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::size_t variants;
    std::uint32_t stage0;  // 0x0C0 of the first variant
  };
  const Case cases[] = {
      {"no stage 0 write", {0x3, 0x000F0080, 1, 0x000F023D}, 0, 0},
      {"byte mask merge", {0x0F3E0F3E, 0x000F00C0, 0x0000FFF3, 0x000300C0, 1, 0x000F023D}, 1, 0x0F3EFFF3},
      {"empty mask still starts a segment", {0x5, 0x000000C0}, 1, 0x0FFF0FFF},
      {"consecutive writes with padding", {0x0FF30FF3, 0x804F00C0, 0, 1, 0xFFFFFFFF, 0, 0, 0}, 1, 0x0FF30FF3},
      {"padding pairs are skipped", {0, 0, 0x0FF40FF4, 0x000F00C0}, 1, 0x0FF40FF4},
      {"an extra parameter past the end", {0x0FF50FF5, 0x801F00C0}, 1, 0x0FF50FF5},
  };
  for (const Case& c : cases) {
    Harvest h;
    AssetFileState file;
    file.budget = 1 << 20;
    const auto b = command_bytes(c.words);
    const bool emitted = DecodePicaCommandBuffer({b.data(), b.size()}, h.context, file, 0, c.words.size(), none);
    EXPECT_EQ(emitted, c.variants != 0) << c.what;
    ASSERT_EQ(h.variants.variants().size(), c.variants) << c.what;
    if (c.variants != 0) {
      EXPECT_EQ(value(h.variants.variants()[0].writes, 0x0C0), c.stage0) << c.what;
    }
  }
  Harvest h;
  AssetFileState file;
  file.budget = 1 << 20;
  const auto b = command_bytes({1, 0x000F0080});
  EXPECT_FALSE(DecodePicaCommandBuffer({b.data(), b.size()}, h.context, file, 4, 2, none));  // outside the member
}

TEST(AssetContainers, LightingDefaultsAndWeightsPerFile) {
  // Stage 0 takes the fragment-lighting colour (source 1), no lighting registers.
  const auto b = command_bytes({0x0FF10FF1, 0x000F00C0, 0x00030000, 0x000F0104, 1, 0x000F023D});
  Harvest h;
  AssetFileState file;
  file.budget = 1 << 20;
  const MaterialLightingConfig none;
  for (int pass = 0; pass < 2; ++pass)
    DecodePicaCommandBuffer({b.data(), b.size()}, h.context, file, 0, 6, none);
  AssetFileState next_file;
  next_file.budget = 1 << 20;
  DecodePicaCommandBuffer({b.data(), b.size()}, h.context, next_file, 0, 6, none);
  // The list and its constant-alpha copy (stage 3 passes alpha through): 2 + 0 + 2, and 1 + 0 + 1.
  ASSERT_EQ(h.variants.variants().size(), 2u);
  EXPECT_EQ(h.variants.variants()[0].weight, 4);
  EXPECT_EQ(h.variants.variants()[1].weight, 2);
  const RegisterWriteList& w = h.variants.variants()[0].writes;
  EXPECT_EQ(value(w, 0x1C4), 0xFF7EFFFFu);
  EXPECT_EQ(value(w, 0x08F), 1u);
  EXPECT_EQ(value(w, 0x104), 0xDEADBEEFu);  // alpha test off (bit 0 clear): not written
  EXPECT_EQ(value(h.variants.variants()[1].writes, 0x0D8), 0x0FFE0FFFu);
  EXPECT_EQ(h.stats.materials, 3u);
}

TEST(AssetContainers, BchMaterialsAndFallback) {
  Harvest stage, fallback;
  stage.parse(fixture("shaders/stage.bch"));
  fallback.parse(fixture("shaders/fallback.bch"));
  // The record's list is decoded alone (one segment); without a record the
  // whole command section (two segments).
  EXPECT_EQ(stage.stats.materials, 1u);
  EXPECT_EQ(fallback.stats.materials, 2u);
  ASSERT_FALSE(stage.variants.variants().empty());
  const RegisterWriteList& w = stage.variants.variants()[0].writes;
  EXPECT_EQ(value(w, 0x0C0), 0x0FF10FF1u);
  EXPECT_EQ(value(w, 0x1D0), 0x22u);  // from the record's lighting config
  EXPECT_EQ(value(w, 0x1D2), 0x01u);
  // The scale-0 copy of a lit material with a lookup-table scale.
  bool scale0 = false;
  for (const auto& v : stage.variants.variants()) scale0 |= value(v.writes, 0x1D2) == 0 && v.weight == 1;
  EXPECT_TRUE(scale0);
}

TEST(AssetContainers, CgfxMaterials) {
  Harvest h;
  h.parse(fixture("shaders/hero.bcres"));
  EXPECT_EQ(h.stats.graphicsContainers, 1u);
  EXPECT_EQ(h.stats.models, 1u);
  EXPECT_EQ(h.stats.materials, 2u);  // the third material's stage-2 header is wrong
  ASSERT_EQ(h.variants.variants().size(), 4u);
  const auto& skin_fog = h.variants.variants()[0];
  EXPECT_EQ(skin_fog.weight, 2);
  EXPECT_EQ(value(skin_fog.writes, 0x0E0), 0x0105u);
  EXPECT_EQ(value(skin_fog.writes, 0x104), 0x0051u);
  EXPECT_EQ(value(skin_fog.writes, 0x080), 1u);
  EXPECT_EQ(h.variants.variants()[1].weight, 1);
  const RegisterWriteList& armour = h.variants.variants()[3].writes;
  EXPECT_EQ(value(armour, 0x149), 1u);
  EXPECT_EQ(value(armour, 0x1C3), 0x110u);  // layer 1, the 0x1C3 command's second byte
  // Distribution 0 (slot 0) is absolute in the table, reflectance red (slot 6) is not.
  EXPECT_EQ(value(armour, 0x1D0), 2u << 24);
  EXPECT_EQ(value(armour, 0x1D1), 1u | 2u << 24);
  EXPECT_EQ(value(armour, 0x1D2), 1u << 24);
  EXPECT_EQ(value(armour, 0x1C4), 0xFF00FFFFu | 1u << 17 | 1u << 19 | 1u << 20 | 1u << 21);
  std::vector<CgfxDictEntry> entries;
  const auto b = fixture("shaders/hero.bcres");
  EXPECT_FALSE(ReadCgfxDict({b.data(), b.size()}, 0, entries));
}

TEST(AssetContainers, SharedTablesDoNotMultiplyTheWork) {
  Harvest h;
  const auto b = fixture("shaders/shared-dict.bcres");
  h.parse(b);
  EXPECT_EQ(h.stats.models, 2000u);
  EXPECT_GE(h.stats.materials, 100u);
  EXPECT_LE(h.stats.materials, 4 * b.size() / 1024 + 1024);  // not 2000 x 100
  EXPECT_EQ(h.variants.variants().size(), 200u);              // 100 materials, each with its fog copy
}

TEST(AssetContainers, SeededMutationsOfEveryReader) {
  const char* inputs[] = {"shaders/hero.bcres",   "shaders/stage.bch",      "shaders/fallback.bch",
                          "shaders/props.narc",   "shaders/layout-be.sarc", "shaders/layout-le.sarc",
                          "shaders/layout-be.szs", "shaders/dvlb.shbin"};
  std::mt19937 rng(20261219);
  for (const char* rel : inputs) {
    const auto original = fixture(rel);
    for (int round = 0; round < 200; ++round) {
      auto b = original;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) {
        const std::size_t at = rng() % b.size();
        b[at] = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(b[at] ^ (1u << (rng() % 8)));
      }
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      Harvest h;
      h.parse(b);
      const ByteSpan span{b.data(), b.size()};
      std::vector<CgfxDictEntry> entries;
      ReadCgfxDict(span, rng() % (b.size() + 1), entries);
      AssetFileState file;
      file.budget = 1 << 20;
      DecodePicaCommandBuffer(span, h.context, file, rng() % (b.size() + 1), rng() % (b.size() / 4 + 1),
                              MaterialLightingConfig{});
      EXPECT_LE(h.variants.variants().size(), 4 * b.size() + 64);
    }
  }
}

}  // namespace

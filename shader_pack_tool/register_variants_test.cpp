// Register-set variants: merging by content, the combiner table search and
// the counts and weights of the built-in and layout configurations.
#include "shader_pack_tool/register_variants.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "shader_pack_tool/romfs_assets.hpp"
#include "tests/fixtures/fixture_paths.hpp"

namespace {

using namespace Ko2vrNativeGame;

// These tests pin down how register-write lists become weighted variants in a FragmentVariantSet.
// Lists with equal content share one variant and add their weights, so the sum computed here
// counts everything that was added, even when the number of variants is smaller. The builder tests
// compare that sum with an expected count times a fixed weight, and the table test uses it to show
// that a repeated table contributes nothing.
std::int64_t total_weight(const FragmentVariantSet& set) {
  return std::accumulate(set.variants().begin(), set.variants().end(), std::int64_t{0},
                         [](std::int64_t s, const FragmentVariant& v) { return s + v.weight; });
}

TEST(RegisterVariants, EqualListsMergeWhateverTheirOrder) {
  FragmentVariantSet set;
  AddFragmentVariant(set, {{0x0C0, 1}, {0x080, 7}}, 3);
  AddFragmentVariant(set, {{0x080, 7}, {0x0C0, 1}}, 4);
  AddFragmentVariant(set, {{0x080, 7}, {0x0C0, 2}}, 0);  // one value differs: its own variant, weight 0 kept
  ASSERT_EQ(set.variants().size(), 2u);
  // The first list was added with 0x0C0 in front, yet the stored writes are in ascending register
  // order. That common order is what lets the second call match the first, giving 3 + 4 = 7.
  EXPECT_EQ(set.variants()[0].writes, (RegisterWriteList{{0x080, 7}, {0x0C0, 1}}));
  EXPECT_EQ(set.variants()[0].weight, 7);
  EXPECT_EQ(set.variants()[1].weight, 0);
}

TEST(RegisterVariants, ListHashIsFnvOverLittleEndianPairs) {
  // Independent FNV-1a: bytes 80 00 00 00 07 00 00 00.
  std::uint64_t h = 0x14650FB0739D0383;
  // Each byte is xored in before the multiplication, register first and then value, low byte
  // first.
  for (std::uint8_t b : {0x80, 0, 0, 0, 7, 0, 0, 0}) h = (h ^ b) * 0x100000001B3;
  EXPECT_EQ(HashRegisterWriteList({{0x080, 7}}), h);
}

TEST(RegisterVariants, DefaultAndLayoutLists) {
  const RegisterWriteList d = MakeDefaultTevRegisterList(5);
  ASSERT_EQ(d.size(), 26u);
  EXPECT_EQ(d[0], (RegisterWrite{0x080, 5}));
  EXPECT_EQ(d[1], (RegisterWrite{0x0E0, 0}));
  EXPECT_EQ(d[2], (RegisterWrite{0x0C0, 0x0FFF0FFF}));
  EXPECT_EQ(d[25], (RegisterWrite{0x0FC, 0}));
  const RegisterWriteList l = MakeLayoutTevRegisterList(3, 0x2200);
  ASSERT_EQ(l.size(), 26u);
  EXPECT_EQ(l[1], (RegisterWrite{0x0E0, 0x2200}));
  RegisterWriteList set_twice = d;
  // Register 0x104 is not in the 26 default writes, so the first call appends it as number 27. The
  // second call finds it and replaces 0x51 with 0x61 instead of growing the list.
  SetRegisterWrite(set_twice, 0x104, 0x51);
  SetRegisterWrite(set_twice, 0x104, 0x61);
  EXPECT_EQ(set_twice.size(), 27u);
  EXPECT_EQ(set_twice.back(), (RegisterWrite{0x104, 0x61}));
}

TEST(RegisterVariants, CombinerTableInCode) {
  struct Case {
    const char* file;
    std::size_t skip;  // leading bytes dropped: the table is searched at 4-byte steps
    bool found;
  };
  const Case cases[] = {{"shaders/table.bin", 0, true},
                        {"shaders/table-twice.bin", 0, true},
                        {"shaders/table-broken.bin", 0, false},
                        {"shaders/table.bin", 1, false}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(ko2vr_fixtures::sample(c.file), bytes));
    FragmentVariantSet set;
    // Dropping one leading byte shifts an intact table off the 4-byte steps, so the same file that
    // succeeds with skip 0 must be missed with skip 1.
    EXPECT_EQ(AddEmbeddedTevTableVariants({bytes.data() + c.skip, bytes.size() - c.skip}, set), c.found) << c.file;
    // 28 entries, six variants of weight 4 each; the second table adds nothing.
    EXPECT_EQ(total_weight(set), c.found ? 28 * 6 * 4 : 0) << c.file;
  }
}

TEST(RegisterVariants, BuiltinAndLayoutCounts) {
  FragmentVariantSet combiners, lighting, layout;
  AddBuiltinCombinerVariants(combiners);
  AddBuiltinLightingVariants(lighting);
  AddLayoutVariants(layout);
  // Only the weight is checked here, because equal combiner lists may merge; the lighting and
  // layout sets also expect one variant per configuration.
  EXPECT_EQ(total_weight(combiners), 567 * 8);
  EXPECT_EQ(total_weight(lighting), 32 * 6);
  EXPECT_EQ(lighting.variants().size(), 32u);
  EXPECT_EQ(total_weight(layout), 52 * 8);
  EXPECT_EQ(layout.variants().size(), 52u);
  for (const FragmentVariant& v : lighting.variants()) {
    const auto has = [&](RegisterWrite w) { return std::find(v.writes.begin(), v.writes.end(), w) != v.writes.end(); };
    EXPECT_TRUE(has({0x1C4, 0xFF7EFFFF}) && has({0x08F, 1}));
  }
}

}  // namespace

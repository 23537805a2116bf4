// DVLB containers: header limits, entry-point checks, the output map, and the
// reduced-output variants, on containers built here field by field.
#include "shader_pack_tool/dvlb.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Ko2vrNativeGame;

struct Output {
  std::uint16_t semantic, reg, mask;
};
struct Entry {
  std::uint32_t main = 0;
  std::uint16_t declared_mask = 0;
  std::vector<Output> outputs;
  std::uint8_t type = 0;
};

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kMovO0V0 = 0x13u << 26, kEnd = 0x22u << 26, kIdentity = 0x0006C36F;

// DVLB at offset lead; program words; entries as given; count overrides the header.
std::vector<std::uint8_t> build(std::size_t lead, std::vector<std::uint32_t> program, const std::vector<Entry>& entries,
                                std::uint32_t count_field = 0) {
  std::vector<std::uint8_t> b(lead, 0xEE);
  const std::size_t n = entries.size(), dvlb = lead, dvlp = lead + 8 + 4 * n;
  b.insert(b.end(), {'D', 'V', 'L', 'B'});
  put32(b, dvlb + 4, count_field != 0 ? count_field : static_cast<std::uint32_t>(n));
  b.resize(dvlp);
  b.insert(b.end(), {'D', 'V', 'L', 'P'});
  put32(b, dvlp + 0x08, 0x1C);
  put32(b, dvlp + 0x0C, static_cast<std::uint32_t>(program.size()));
  put32(b, dvlp + 0x10, static_cast<std::uint32_t>(0x1C + 4 * program.size()));
  put32(b, dvlp + 0x14, 1);
  for (std::size_t w = 0; w < program.size(); ++w) put32(b, dvlp + 0x1C + 4 * w, program[w]);
  put32(b, dvlp + 0x1C + 4 * program.size(), kIdentity);
  put32(b, dvlp + 0x20 + 4 * program.size(), 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t e = b.size();
    put32(b, dvlb + 8 + 4 * j, static_cast<std::uint32_t>(e - dvlb));
    b.resize(e + 56);
    std::memcpy(&b[e], "DVLE", 4);
    b[e + 6] = entries[j].type;
    put32(b, e + 0x08, entries[j].main);
    b[e + 0x12] = static_cast<std::uint8_t>(entries[j].declared_mask);
    b[e + 0x13] = static_cast<std::uint8_t>(entries[j].declared_mask >> 8);
    put32(b, e + 0x28, 56);
    put32(b, e + 0x2C, static_cast<std::uint32_t>(entries[j].outputs.size()));
    for (const Output& o : entries[j].outputs) {
      const std::size_t at = b.size();
      b.resize(at + 8);
      b[at] = static_cast<std::uint8_t>(o.semantic);
      b[at + 2] = static_cast<std::uint8_t>(o.reg);
      b[at + 4] = static_cast<std::uint8_t>(o.mask);
    }
  }
  return b;
}

constexpr std::uint16_t kPosition = 0, kColour = 2, kTex0 = 3, kTex1 = 5, kTex2 = 6;

std::vector<DvleEntryPacket> parse(const std::vector<std::uint8_t>& b) {
  return ParseDvlbShaderBinaries(b.data(), b.size(), true);
}

TEST(Dvlb, LimitsOfHeaderProgramAndEntries) {
  const Entry pos{0, 0, {{kPosition, 0, 0xF}}};
  EXPECT_EQ(parse(build(3, {kMovO0V0, kEnd}, {pos})).size(), 1u);
  EXPECT_TRUE(parse(build(0, {kMovO0V0, kEnd}, {pos}, 65)).empty());
  EXPECT_TRUE(parse(build(0, std::vector<std::uint32_t>(4097, kEnd), {pos})).empty());
  EXPECT_EQ(parse(build(0, std::vector<std::uint32_t>(4096, kEnd), {pos})).size(), 1u);
  // main = program size is skipped, the entry beside it is kept; so is a
  // geometry entry point (type 1).
  const auto kept = parse(build(0, {kMovO0V0, kEnd}, {{2, 0, {{kPosition, 0, 0xF}}}, pos, {0, 0, pos.outputs, 1}}));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].entry_index, 1);
  // Truncated just before the end of the output table.
  auto cut = build(0, {kMovO0V0, kEnd}, {pos});
  cut.pop_back();
  EXPECT_TRUE(parse(cut).empty());
}

TEST(Dvlb, OutputMapAndPacketRegisters) {
  // Register 16 and component mask 0 are ignored; texture coordinate 0 on
  // all four components fills x and y only.
  const auto e = parse(build(1, {kMovO0V0, kEnd},
                             {{0, 0, {{kPosition, 0, 0xF}, {kTex0, 1, 0xF}, {kColour, 16, 0xF}, {kColour, 2, 0}}}}));
  ASSERT_EQ(e.size(), 2u);  // the full mask and the reduced one without the texture coordinate
  EXPECT_EQ(e[0].dvlb_offset, 1u);
  EXPECT_EQ(e[0].output_mask, 0b11);
  EXPECT_EQ(e[0].packet.Reg(0x050), 0x03020100u);
  EXPECT_EQ(e[0].packet.Reg(0x051), 0x1F1F0D0Cu);
  EXPECT_EQ(e[0].packet.Reg(0x052), 0x1F1F1F1Fu);
  EXPECT_EQ(e[0].packet.Reg(0x04F), 1u);
  EXPECT_EQ(e[0].packet.Reg(0x2BD), 0b11u);
  EXPECT_EQ(e[0].decoded.shader_output_mask, 0b11);
  EXPECT_EQ(e[1].reduced, 1);
  EXPECT_EQ(e[1].output_mask, 0b01);
  // Every packet of one program shares its arrays.
  EXPECT_EQ(e[0].packet.vertex_shader.program.payload(), e[1].packet.vertex_shader.program.payload());
  EXPECT_EQ(e[0].packet.vertex_shader.program_size, 2u);

  std::vector<Output> eight;
  for (std::uint16_t r = 0; r < 8; ++r) eight.push_back({kColour, r, 0xF});
  const auto wide = parse(build(0, {kMovO0V0, kEnd}, {{0, 0, eight}}));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].packet.Reg(0x04F), 7u);
  EXPECT_EQ(wide[0].packet.Reg(0x056), 0x0B0A0908u);

  const auto declared = parse(build(0, {kEnd, kMovO0V0, kEnd}, {{1, 0b101, {{kPosition, 0, 0xF}}}}));
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].output_mask, 0b101);
  EXPECT_EQ(declared[0].packet.Reg(0x2BA), 1u);
  EXPECT_EQ(declared[0].decoded.shader_entry_point, 1);
}

TEST(Dvlb, ReducedVariants) {
  struct Case {
    std::vector<Output> outputs;
    std::vector<std::uint16_t> masks;  // full first, then the reduced ones in order
  };
  const Case cases[] = {
      {{{kPosition, 0, 0xF}, {kColour, 1, 0xF}, {kTex1, 2, 0x3}}, {0b111, 0b011}},
      {{{kPosition, 0, 0xF}, {kTex0, 1, 0x3}, {kTex1, 2, 0x3}, {kTex2, 3, 0x3}}, {0b1111, 0b0111, 0b0011, 0b0001}},
      {{{kTex0, 0, 0x3}, {kTex1, 1, 0x3}}, {0b11, 0b01}},  // k = 1 would leave nothing
      {{{kTex1, 0, 0x3}, {kColour, 0, 0xC}}, {0b1}},         // a colour register always stays
  };
  for (const Case& c : cases) {
    const auto e = parse(build(0, {kMovO0V0, kEnd}, {{0, 0, c.outputs}}));
    std::vector<std::uint16_t> masks;
    for (const auto& p : e) masks.push_back(p.output_mask);
    EXPECT_EQ(masks, c.masks);
  }
}

TEST(Dvlb, ShortBuffersAndNoMagic) {
  const auto b = build(0, {kMovO0V0, kEnd}, {{0, 0, {{kPosition, 0, 0xF}}}});
  EXPECT_TRUE(ParseDvlbShaderBinaries(b.data(), 43, true).empty());
  std::vector<std::uint8_t> other(b);
  other[3] = 'X';
  EXPECT_TRUE(parse(other).empty());
}

}  // namespace

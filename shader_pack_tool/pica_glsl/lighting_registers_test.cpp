// Fragment-lighting decode: field conversions, the per-thread memo and its
// revisions, the lookup-table helpers, the lighting program and its key.
#include "shader_pack_tool/pica_glsl/lighting_registers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace Fast::Ko2vr;

// Builds all 768 register words; those not set below stay zero, light 1's own registers among
// them. The seed lands in the low bits of light 0's specular 0 word, below the red field, so small
// seeds give distinct lighting content for the memo test.
std::vector<std::uint32_t> lit(std::uint32_t seed = 0) {
  std::vector<std::uint32_t> r(768);
  r[0x08F] = 1;
  r[0x1C2] = 1;                      // two lights
  r[0x140] = 0x0FF00000 | seed;      // light 0 specular 0: red 255
  // Two half floats share the word, x in the low half: 0x3C00 | 0xC0000000 = 0xC0003C00. The u
  // suffix keeps the shift unsigned, as 0xC0000000 does not fit a signed 32-bit int.
  r[0x144] = 0x3C00 | 0xC000u << 16; // position x 1.0, y -2.0
  r[0x146] = 0x1FFF;                 // spot x -1/2047
  r[0x14A] = 0x3F000;                // attenuation bias 1.0
  r[0x149] = 0b0101;                 // directional, geometric factor 0
  r[0x1C3] = 0x40000000 | 3 << 4;    // no bump renormalisation, configuration 3
  // A set bit switches the spot off, bit 8 + n for light n; bit 8 stays clear, so light 0 keeps
  // its spot.
  r[0x1C4] = 1u << 9;                // light 1 without spot
  r[0x1D9] = 0x10;                   // slots: light 0, then light 1
  return r;
}

TEST(LightingRegisters, Fields) {
  const auto r = lit();
  // The reference points into the thread's cache, so no other decode may run before the last check
  // on s.
  const PicaFragmentLightingState& s = DecodePicaFragmentLighting(r);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.light_count, 2);
  EXPECT_EQ(s.permutation[1], 1);
  EXPECT_FLOAT_EQ(s.lights[0].specular0[0], 1.0f);
  EXPECT_EQ(s.lights[0].specular0[1], 0.0f);
  EXPECT_EQ(s.lights[0].position, (std::array<float, 3>{1.0f, -2.0f, 0.0f}));
  EXPECT_FLOAT_EQ(s.lights[0].spot_direction[0], -1.0f / 2047.0f);
  EXPECT_EQ(s.lights[0].attenuation_bias, 1.0f);
  EXPECT_TRUE(s.lights[0].directional);
  EXPECT_TRUE(s.lights[0].geometric_factor0);
  EXPECT_FALSE(s.lights[0].two_sided_diffuse);
  EXPECT_TRUE(s.lights[0].spot_enabled);
  EXPECT_FALSE(s.lights[1].spot_enabled);
  EXPECT_EQ(s.configuration, 3);
  EXPECT_FALSE(s.bump_renormalise);
  EXPECT_TRUE(s.table_inputs[0].absolute);
  EXPECT_EQ(s.table_inputs[0].scale, 1.0f);
}

TEST(LightingRegisters, MemoAndRevisions) {
  // Each thread has its own memo; run on a fresh one.
  std::thread([] {
    auto a = lit(1);
    DecodePicaFragmentLighting(a);
    const std::uint64_t first = LastDecodedPicaFragmentLightingDataRevision();
    DecodePicaFragmentLighting(a);
    EXPECT_EQ(LastDecodedPicaFragmentLightingDataRevision(), first);
    // The returned state must follow the enable bit although the revision stays put, so an equal
    // revision alone does not prove that lighting is still on.
    a[0x08F] = 0;  // not part of the memo's content
    EXPECT_FALSE(DecodePicaFragmentLighting(a).enabled);
    EXPECT_EQ(LastDecodedPicaFragmentLightingDataRevision(), first);
    a[0x08F] = 1;
    // B, C, D, E evict A, the least recently used of four.
    for (std::uint32_t seed = 2; seed <= 5; ++seed) DecodePicaFragmentLighting(lit(seed));
    // A has to be decoded again and gets a fresh revision. The four seeds before it took four
    // newer ones, so the result lies above first + 4, whereas a surviving entry would return
    // first. The counter is process-wide, which rules out testing for an exact value.
    DecodePicaFragmentLighting(a);
    EXPECT_GT(LastDecodedPicaFragmentLightingDataRevision(), first + 4);
    // One word short of the full 768, which the decode reports as revision 0.
    std::vector<std::uint32_t> short_span(767);
    DecodePicaFragmentLighting(short_span);
    EXPECT_EQ(LastDecodedPicaFragmentLightingDataRevision(), 0u);
  }).join();
}

TEST(LightingRegisters, CanonicalThroughTheView) {
  Ko2vrNativeGame::Ko2vrPicaDrawPacket packet;
  for (std::uint32_t r = 0; r < 768; ++r) packet.SetReg(r, lit()[r]);
  packet.SetReg(0x145, 0x8000);  // light 0 position z: negative zero
  std::uint64_t revision = 0;
  bool canonical = true;
  // Negative zero equals 0.0f in a float comparison and differs only in its bits; the flag exposes
  // that difference while the decode still yields a usable, non-zero revision.
  DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(packet), revision, &canonical);
  EXPECT_FALSE(canonical);
  EXPECT_NE(revision, 0u);
  for (std::uint32_t r = 0x140; r < 0x150; ++r) packet.SetReg(r, 0);
  packet.SetReg(0x145, 0);
  DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(packet), revision, &canonical);
  EXPECT_TRUE(canonical);
  DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView{}, revision, &canonical);
  EXPECT_EQ(revision, 0u);
}

TEST(LightingRegisters, LookupTableHelpers) {
  // The low 12 bits are the value over 4095. The 12 bits above hold the difference as sign and
  // magnitude: 0x7FF is 2047/2047 = 1, 0xFFF adds the sign for -1, and 0x800 is a sign without
  // magnitude, so 0.
  EXPECT_EQ(DecodePicaLightingLutEntry(0x00800FFF).value, 1.0f);
  EXPECT_EQ(DecodePicaLightingLutEntry(0x00800FFF).difference, 0.0f);
  EXPECT_EQ(DecodePicaLightingLutEntry(0x007FF000).difference, 1.0f);
  EXPECT_EQ(DecodePicaLightingLutEntry(0x00FFF000).difference, -1.0f);
  EXPECT_EQ(DecodePicaLightingLutWriteCursor(0x0000FF7F), 0x1F7Fu);
  for (std::uint8_t t : {2, 7, 24}) EXPECT_FALSE(IsPicaLightingLutTableValid(t));
  for (std::uint8_t t : {0, 1, 3, 8, 23}) EXPECT_TRUE(IsPicaLightingLutTableValid(t));
  // A valid table can still lack a sampler: 8 and 1 pass the check above but are refused in
  // configurations 3 and 0.
  EXPECT_FALSE(IsPicaLightingLutSamplerSupported(3, 8));
  EXPECT_TRUE(IsPicaLightingLutSamplerSupported(8, 4));
  EXPECT_FALSE(IsPicaLightingLutSamplerSupported(7, 16));
  EXPECT_FALSE(IsPicaLightingLutSamplerSupported(0, 1));
}

TEST(LightingRegisters, ProgramAndStructuralKey) {
  const auto r = lit();
  Fast::Renderer3ds::PicaLightingProgram p;
  Ko2vrNativeGame::BuildPicaLightingProgram(DecodePicaFragmentLighting(r), p);
  EXPECT_EQ(p.control[0], 2u);
  EXPECT_EQ(p.control[1], 3u);
  // The decoded light 0 does have spot_enabled set; the program drops it because of the
  // configuration, not the light.
  EXPECT_EQ(p.lights[0][1], 0b1010101u);  // configuration 3 has no spot sampler: bit 5 clear
  EXPECT_EQ(p.lights[2], p.lights[0]);
  EXPECT_EQ(p.luts[2], (std::array<float, 4>{0.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(p.luts[0][3], 1.0f);  // D0 in use
  EXPECT_EQ(p.luts[4], (std::array<float, 4>{0.0f, 1.0f, 1.0f, 0.0f}));  // RB: not in configuration 3

  auto disabled = r;
  disabled[0x08F] = 0;
  EXPECT_EQ(ComputePicaFragmentLightingStructuralKey(disabled), 0x315446A086A23133u);
  // With lighting off the other registers must not reach the key, or equal shaders would get
  // different keys.
  disabled[0x140] = 0x123;
  EXPECT_EQ(ComputePicaFragmentLightingStructuralKey(disabled), 0x315446A086A23133u);
  auto colours_only = r;
  colours_only[0x140] = 0x00100400;  // a colour is not structure
  EXPECT_EQ(ComputePicaFragmentLightingStructuralKey(colours_only), ComputePicaFragmentLightingStructuralKey(r));
  auto more = r;
  // The register holds the count minus one, so this asks for three lights.
  more[0x1C2] = 2;
  EXPECT_NE(ComputePicaFragmentLightingStructuralKey(more), ComputePicaFragmentLightingStructuralKey(r));
  EXPECT_EQ(ComputePicaFragmentLightingStructuralKey(std::vector<std::uint32_t>(10)), 0x14650FB0739D0383u);
}

}  // namespace

// Canonical ids: the hashing rule, which state each id covers, the enable
// switch, and the fragment feature summary.
#include "shader_pack_tool/pica_glsl/canonical_ids.hpp"

#include <gtest/gtest.h>

#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace {

using namespace Ko2vrNativeGame;

TEST(CanonicalIds, HashingRule) {
  EXPECT_EQ(HashKo2vrPicaCanonicalBytes({}), 0x14650FB0739D0383u);
  EXPECT_EQ(FormatKo2vrPicaCanonicalId(1), "0x0000000000000001");
  std::uint64_t h = 0xDE269358B5C6644F;
  for (int i = 0; i < 24; ++i) h *= 0x100000001B3;  // 24 zero bytes
  EXPECT_EQ(BuildKo2vrPicaCanonicalPipelineId(0, 0, 0), h);
}

TEST(CanonicalIds, EachIdCoversItsState) {
  Ko2vrPicaDrawPacket a;
  Ko2vrPicaDecodedDrawState d;
  Ko2vrPicaDrawPacket b = a;
  Ko2vrPicaDecodedDrawState e = d;
  e.stencil_ref = 7;  // dynamic state only
  EXPECT_EQ(BuildKo2vrPicaCanonicalRasterStateId(a, d), BuildKo2vrPicaCanonicalRasterStateId(b, e));
  EXPECT_NE(BuildKo2vrPicaCanonicalDrawIdentity(a, d).draw_state_id, BuildKo2vrPicaCanonicalDrawIdentity(b, e).draw_state_id);
  b.SetReg(0x0C3, 0x01020304);  // a TEV constant: draw state, not fragment program
  EXPECT_EQ(BuildKo2vrPicaCanonicalFragmentProgramId(a, d), BuildKo2vrPicaCanonicalFragmentProgramId(b, d));
  b.SetReg(0x0C2, 1);
  EXPECT_NE(BuildKo2vrPicaCanonicalFragmentProgramId(a, d), BuildKo2vrPicaCanonicalFragmentProgramId(b, d));
  // A geometry stage without its own state hashes the default state, or the
  // vertex shader's when the header says so.
  Ko2vrPicaDecodedDrawState geometry = d;
  geometry.geometry_stage_in_use = true;
  Ko2vrPicaDrawPacket shader;
  shader.vertex_shader.program_size = 1;
  shader.vertex_shader.program.MutableData()[0] = 0x88000000;
  const std::uint64_t with_default = BuildKo2vrPicaCanonicalVertexProgramId(shader, geometry);
  shader.header.stage_flags = 1;
  EXPECT_NE(BuildKo2vrPicaCanonicalVertexProgramId(shader, geometry), with_default);
}

// The page-wise cached register file id equals the plain hash of the 768 registers.
TEST(CanonicalIds, RegisterFileIdEqualsThePlainHash) {
  auto plain = [](const Ko2vrPicaDrawPacket& p) {
    std::uint64_t h = 0x8A456F54D5EEAD59;
    for (std::uint32_t r = 0; r < 768; ++r)
      for (int i = 0; i < 4; ++i) h = (h ^ ((p.Reg(r) >> (8 * i)) & 0xFF)) * 0x100000001B3;
    return h <= 1 ? 1 : h;
  };
  Ko2vrPicaDrawPacket p;
  Ko2vrPicaDecodedDrawState d;
  const std::uint32_t edits[][2] = {{0x000, 0}, {0x2FF, 5}, {0x100, 7}, {0x100, 7}, {0x020, 1}, {0x2FF, 0}};
  for (const auto& [reg, value] : edits) {
    p.SetReg(reg, value);
    EXPECT_EQ(BuildKo2vrPicaCanonicalDrawIdentity(p, d).register_file_id, plain(p)) << std::hex << reg;
    const Ko2vrPicaDrawPacket copy = p;  // shares the pages
    EXPECT_EQ(BuildKo2vrPicaCanonicalDrawIdentity(copy, d).register_file_id, plain(p));
  }
}

TEST(CanonicalIds, SwitchOffClearsOnlyTheDynamicIds) {
  Ko2vrPicaDrawPacket p;
  Ko2vrPicaDecodedDrawState d;
  const Ko2vrPicaCanonicalDrawIdentity on = BuildKo2vrPicaCanonicalDrawIdentity(p, d);
  SetKo2vrPicaCanonicalStateIdsEnabled(false);
  const Ko2vrPicaCanonicalDrawIdentity off = BuildKo2vrPicaCanonicalDrawIdentity(p, d);
  SetKo2vrPicaCanonicalStateIdsEnabled(true);
  EXPECT_EQ(off.draw_state_id, 0u);
  EXPECT_EQ(off.register_file_id, 0u);
  EXPECT_NE(on.draw_state_id, 0u);
  EXPECT_EQ(off.pipeline_id, on.pipeline_id);
  EXPECT_EQ(off.version, 3u);
}

TEST(CanonicalIds, FragmentFeatures) {
  Ko2vrPicaDrawPacket p;
  Ko2vrPicaDecodedDrawState d;
  // texture0 * primary in stage 0 with scale 2, then pass-through stages.
  p.SetReg(0x0C0, 0x03);
  p.SetReg(0x0C2, 1);
  p.SetReg(0x0C4, 1);
  for (unsigned s = 1; s < 6; ++s) p.SetReg(Fast::Renderer3ds::kPicaTevStageBase[s], 0x000F000F);
  d.textures[0].enabled = true;
  d.textures[0].type = 4;
  p.SetReg(0x0E0, 0x10005);
  Ko2vrPicaFragmentFeatures f = AnalyzeKo2vrPicaFragmentFeatures(p, d);
  EXPECT_EQ(f.modulate_chain_match, 1);
  EXPECT_EQ(f.modulate_chain_scales, 1u);
  EXPECT_EQ(f.referenced_texture_units, 1);
  EXPECT_EQ(f.fog_depth_flip, 1);
  EXPECT_EQ(f.unsupported_flags, 0x10);
  p.SetReg(0x0C1, 0x6);  // colour modifier 6: no chain, invalid stage
  p.SetReg(0x0E0, 7);
  f = AnalyzeKo2vrPicaFragmentFeatures(p, d);
  EXPECT_EQ(f.modulate_chain_match, 0);
  EXPECT_EQ(f.unsupported_flags, 0x10 | 0x20 | 0x80);
}

}  // namespace

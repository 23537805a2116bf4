// Draw-state decoding: field extraction, each refusal with its message and
// no partial write, partial decodes, the 24-bit float, texture sizes, and a
// seeded run over random register files that must never crash.
#include "shader_pack_tool/pica/draw_state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

namespace Ko2vrNativeGame {
namespace {

using Regs = std::array<std::uint32_t, 768>;

// One field of every group: a refusal must leave them all as they were.
bool unchanged(const Ko2vrPicaDecodedDrawState& a, const Ko2vrPicaDecodedDrawState& b) {
  // The sampled fields are ones the refusal cases can disturb: a top nibble of 0xF in register
  // 0x101 would show up as alpha_dst_factor 15, and a decode flag of true would show up in
  // caller_flag.
  return a.attribute_base == b.attribute_base && a.loaders[0].address == b.loaders[0].address &&
         a.color_format == b.color_format && a.cull_mode == b.cull_mode && a.caller_flag == b.caller_flag &&
         a.textures[0].width == b.textures[0].width && a.alpha_dst_factor == b.alpha_dst_factor;
}

TEST(DrawState, AllZeroRegistersDecodeToTheDefaults) {
  Regs regs{};
  Ko2vrPicaDecodedDrawState s;
  // The struct starts with zeros in reserved, so without this fill the last check would pass even
  // if the decode left the array alone.
  s.reserved.fill(0xAA);
  ASSERT_TRUE(DecodeKo2vrPicaDrawState(regs, true, s, nullptr));
  EXPECT_EQ(s.attribute_base, 0u);
  // The register holds the count less one, so a zero field means one attribute.
  EXPECT_EQ(s.attribute_count, 1);
  for (const auto& l : s.loaders) {
    EXPECT_EQ(l.offset, 0u);
    EXPECT_EQ(l.address, 0u);
    EXPECT_EQ(l.component_count, 0);
  }
  EXPECT_EQ(s.depth_func, 1);  // the "else" rule
  EXPECT_FALSE(s.stencil_test);
  // Both source factors default to 1 and the logic op to 3 in the struct, so the zeros expected
  // here have to come from the registers.
  EXPECT_EQ(s.color_src_factor, 0);
  EXPECT_EQ(s.alpha_src_factor, 0);
  EXPECT_EQ(s.logic_op, 0);
  // Bit 24 of register 0x11E is inverted into this flag, and the height field beside it is stored
  // less one, so a zero register gives a flipped framebuffer of height 1.
  EXPECT_TRUE(s.flipped);
  EXPECT_EQ(s.framebuffer_height, 1);
  EXPECT_TRUE(s.caller_flag);
  for (auto b : s.reserved) EXPECT_EQ(b, 0);
}

TEST(DrawState, RefusalsCarryTheirMessageAndWriteNothing) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    const char* message;  // null: accepted
  };
  // The cases probe both sides of a limit where they can. Base 0x1FFFFFFF decodes to 0xFFFFFFF0,
  // so offset 0x10 sums to 0x100000000 and is refused, while 0x0F ends at 0xFFFFFFFF and fits. A
  // loader takes three registers, so + 33 reaches loader 11. Its count is the top nibble: 0xD is
  // 13, above the 12 component slots. For the index buffer, bit 31 is the index size and does not
  // count toward the offset. Blend factors go up to 0xE and equations up to 4.
  const Case cases[] = {
      {{{0x200, 0x1FFFFFFF}, {0x203, 0x10}}, "PICA vertex loader address overflows"},
      {{{0x200, 0x1FFFFFFF}, {0x203, 0x0F}}, nullptr},
      {{{0x200, 0x1FFFFFFF}, {0x203 + 33, 0x10}}, "PICA vertex loader address overflows"},  // loader 11
      {{{0x205 + 33, 0xD0000000}}, "PICA vertex loader component count exceeds hardware limit"},
      {{{0x205 + 33, 0xC0000000}}, nullptr},
      {{{0x200, 0x1FFFFFFF}, {0x227, 0x10}}, "PICA index buffer address overflows"},
      {{{0x200, 0x1FFFFFFF}, {0x227, 0x8000000F}}, nullptr},
      {{{0x117, 0x00050000}}, "PICA framebuffer uses an invalid native format"},
      {{{0x117, 0x00040000}}, nullptr},
      {{{0x116, 1}}, "PICA framebuffer uses an invalid native format"},
      {{{0x116, 3}}, nullptr},
      {{{0x040, 3}}, "PICA rasterizer uses an unknown cull mode"},
      {{{0x065, 2}}, "PICA rasterizer uses an unknown scissor mode"},
      {{{0x065, 3}}, nullptr},
      {{{0x100, 2}}, "PICA output merger uses an unknown fragment mode"},
      {{{0x101, 0xF0000000}}, "PICA output merger uses an invalid blend state"},
      {{{0x101, 0x00000005}}, "PICA output merger uses an invalid blend state"},
      {{{0x101, 0x00000500}}, "PICA output merger uses an invalid blend state"},
      {{{0x101, 0x000F0000}}, "PICA output merger uses an invalid blend state"},
      {{{0x101, 0xEEEE0404}}, nullptr},
  };
  for (const Case& c : cases) {
    Regs regs{};
    Ko2vrPicaDrawPacket packet;
    // The same writes go to a flat array and to a paged packet, so that both overloads are held to
    // the same verdict and the same message.
    for (auto [r, v] : c.writes) {
      regs[r] = v;
      packet.SetReg(r, v);
    }
    Ko2vrPicaDecodedDrawState before;
    // Values that differ from both the defaults and the register contents make a stray write
    // visible in the comparison.
    before.attribute_base = 0x1234;
    before.cull_mode = 2;
    Ko2vrPicaDecodedDrawState s = before, t = before;
    std::string error = "untouched";
    const bool ok = DecodeKo2vrPicaDrawState(regs, true, s, &error);
    std::string packet_error = "untouched";
    EXPECT_EQ(DecodeKo2vrPicaDrawState(packet, t, &packet_error), ok);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << error;
      // A successful decode leaves the caller's string alone, so an error text is meaningful only
      // after a false return.
      EXPECT_EQ(error, "untouched");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(packet_error, c.message);
      EXPECT_TRUE(unchanged(s, before));
      EXPECT_FALSE(DecodeKo2vrPicaDrawState(regs, false, s, nullptr));  // no error string: no crash
    }
  }
}

TEST(DrawState, FieldsFromTheirRegisters) {
  Regs r{};
  r[0x200] = 0x1FFFFFFF;  // base 0xFFFFFFF0
  // The low two bits are the type and the next two the component count less one: 0xD is binary
  // 1101, so type 1 and 3 + 1 components.
  r[0x201] = 0x0000000D;  // attribute 0: type 1, 4 components
  // The low half continues the attribute nibbles at attribute 8, the fixed bits start at bit 16,
  // and the count less one is in the top nibble.
  r[0x202] = 0x50010000 | 0x3;  // count 6, attribute 0 fixed, attribute 8 type 3
  r[0x203] = 0x05;
  r[0x204] = 0x76543210;
  r[0x205] = 0x3C10BA98;  // 3 components, stride 0x10
  // The low half holds components 8 to 11, bits 16 to 23 the stride and the top nibble the
  // component count. Bits 24 to 27 are set to 0xC here and must not leak into the stride.
  r[0x227] = 0x80000004;
  r[0x228] = 300;
  r[0x22A] = 9;
  r[0x229] = 2;
  r[0x080] = 0x2005;  // units 0 and 2, unit 2 on coordinate 1
  // Width is in the high half and height in the low half, the reverse of the scissor registers
  // below, where x is in the low half.
  r[0x082] = (256u << 16) | 128;
  r[0x083] = 0x31003206;  // type 3, mip filter, wrap S 3, wrap T 2, min and mag filters
  // The bias is a signed 13-bit field, so 0x1FFF has to be sign-extended to -1 and not read as
  // 8191.
  r[0x084] = 0x050F1FFF;  // bias -1, max 15, min 5
  // Texture and framebuffer addresses are stored in units of 8 bytes: 0x01000000 * 8 = 0x08000000.
  r[0x085] = 0x01000000;
  r[0x08E] = 0xC;
  r[0x081] = 0xAABBCCDD;
  r[0x11D] = 0x00300000;
  r[0x11C] = 0x00400000;
  r[0x11E] = 0x010EF190;  // width 400, height 0xEF + 1, bit 24 set: not flipped
  r[0x117] = 0x00020000;
  r[0x116] = 3;
  r[0x113] = 0xF;
  r[0x115] = 0x3;
  // Bit 8 turns blending on and the low two bits give the fragment mode. The 0xE4 part sets higher
  // bits of the low byte, which must not change that mode from 0.
  r[0x100] = 0x0E4 | 0x100;
  // Equations sit in the two low bytes and the four factors in nibbles from bit 16 up, all with
  // different values so that swapped fields are caught.
  r[0x101] = 0x76540201;
  r[0x102] = 0xC;
  // Red is the lowest byte, so the channels read 0xFF, 0x00, 0x80, 0xFF in order, each divided by
  // 255.
  r[0x103] = 0xFF8000FF;
  r[0x105] = 0x80FF1231;  // test on, func 3, write mask 0x12, ref 0xFF, input mask 0x80
  r[0x106] = 0x0321;
  // Bit 0 is the depth test, bits 4 to 6 the function, bits 8 to 11 the color mask and bit 12 the
  // depth write.
  r[0x107] = 0x1F51;  // depth test, func 5, mask 0xF, depth write
  r[0x041] = 0x3F0000;
  r[0x043] = 0xBF0000;
  // Both viewport origins are signed 10-bit fields: 0x200 is 512 - 1024 = -512, and 0x3FF is -1.
  r[0x068] = (0x3FFu << 16) | 0x200;
  r[0x06D] = 1;
  r[0x065] = 1;
  r[0x066] = (20u << 16) | 10;
  r[0x067] = (40u << 16) | 30;
  r[0x040] = 2;
  // The high half is filled with ones to show that only the low 16 bits reach the entry point.
  r[0x2BA] = 0xFFFF0123;
  r[0x2B9] = 0xA00000F7;
  // Nibble i holds the value i across this word and the next, which gives the identity permutation
  // checked by the loop below.
  r[0x2BB] = 0x76543210;
  r[0x2BC] = 0xFEDCBA98;
  r[0x2BD] = 0x1234003F;
  r[0x25E] = 0x300;
  Ko2vrPicaDecodedDrawState s;
  ASSERT_TRUE(DecodeKo2vrPicaDrawState(r, false, s, nullptr));
  EXPECT_EQ(s.attribute_base, 0xFFFFFFF0u);
  EXPECT_EQ(s.attribute_count, 6);
  EXPECT_EQ(s.attributes[0].type, 1);
  EXPECT_EQ(s.attributes[0].component_count, 4);
  EXPECT_TRUE(s.attributes[0].fixed);
  EXPECT_FALSE(s.attributes[1].fixed);
  // Attribute 8 is decoded although the count is 6, so entries past the count also carry register
  // contents.
  EXPECT_EQ(s.attributes[8].type, 3);
  EXPECT_EQ(s.attributes[8].component_count, 1);
  EXPECT_TRUE(s.attributes[12].fixed);
  EXPECT_EQ(s.loaders[0].offset, 5u);
  EXPECT_EQ(s.loaders[0].address, 0xFFFFFFF5u);
  EXPECT_EQ(s.loaders[0].stride, 0x10);
  EXPECT_EQ(s.loaders[0].component_count, 3);
  const std::array<std::uint8_t, 12> comps{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // All twelve component slots are filled even though the loader's count is 3; readers have to
  // stop at component_count.
  EXPECT_EQ(s.loaders[0].components, comps);
  // A loader with zero offset still gets the attribute base as its address, so a nonzero address
  // does not mean that the loader is in use.
  EXPECT_EQ(s.loaders[1].address, 0xFFFFFFF0u);
  EXPECT_TRUE(s.index_16bit);
  EXPECT_EQ(s.index_address, 0xFFFFFFF4u);
  EXPECT_EQ(s.vertex_count, 300u);
  EXPECT_EQ(s.vertex_offset, 9u);
  EXPECT_TRUE(s.geometry_stage_in_use);
  const auto& t = s.textures[0];
  EXPECT_TRUE(t.enabled);
  EXPECT_FALSE(s.textures[1].enabled);
  EXPECT_TRUE(s.textures[2].enabled);
  EXPECT_TRUE(s.texture2_uses_coord1);
  EXPECT_EQ(t.width, 256);
  EXPECT_EQ(t.height, 128);
  EXPECT_EQ(t.address, 0x08000000u);
  EXPECT_EQ(t.format, 0xC);
  EXPECT_EQ(t.type, 3);
  EXPECT_EQ(t.wrap_s, 3);
  EXPECT_EQ(t.wrap_t, 2);
  EXPECT_EQ(t.min_filter, 1);
  EXPECT_EQ(t.mag_filter, 1);
  EXPECT_EQ(t.mip_filter, 1);
  EXPECT_EQ(t.lod_bias, -1);
  EXPECT_EQ(t.max_level, 15);
  EXPECT_EQ(t.min_level, 5);
  EXPECT_EQ(t.border_color, 0xAABBCCDDu);
  EXPECT_EQ(s.color_buffer_address, 0x01800000u);
  EXPECT_EQ(s.depth_buffer_address, 0x02000000u);
  EXPECT_EQ(s.framebuffer_width, 400);
  EXPECT_EQ(s.framebuffer_height, 0xF0);
  EXPECT_FALSE(s.flipped);
  EXPECT_EQ(s.color_format, 2);
  EXPECT_EQ(s.depth_format, 3);
  EXPECT_EQ(s.fragment_mode, 0);
  EXPECT_TRUE(s.blending);
  EXPECT_EQ(s.color_equation, 1);
  EXPECT_EQ(s.alpha_equation, 2);
  EXPECT_EQ(s.color_src_factor, 4);
  EXPECT_EQ(s.color_dst_factor, 5);
  EXPECT_EQ(s.alpha_src_factor, 6);
  EXPECT_EQ(s.alpha_dst_factor, 7);
  EXPECT_EQ(s.logic_op, 0xC);
  EXPECT_FLOAT_EQ(s.blend_color[0], 1.0f);
  EXPECT_FLOAT_EQ(s.blend_color[1], 0.0f);
  EXPECT_FLOAT_EQ(s.blend_color[2], 128.0f / 255.0f);
  EXPECT_TRUE(s.stencil_test);
  EXPECT_EQ(s.stencil_func, 3);
  EXPECT_EQ(s.stencil_write_mask, 0x12);
  EXPECT_EQ(s.stencil_ref, 0xFF);
  EXPECT_EQ(s.stencil_input_mask, 0x80);
  EXPECT_EQ(s.stencil_fail_op, 1);
  EXPECT_EQ(s.depth_fail_op, 2);
  EXPECT_EQ(s.depth_pass_op, 3);
  EXPECT_TRUE(s.depth_test_or_write);
  EXPECT_TRUE(s.depth_write);
  EXPECT_EQ(s.depth_func, 5);
  EXPECT_EQ(s.color_write_mask, 0xF);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s.viewport_width), 0x3F800000u);
  EXPECT_EQ(s.viewport_height, -1.0f);
  EXPECT_EQ(s.viewport_x, -512);
  EXPECT_EQ(s.viewport_y, -1);
  EXPECT_TRUE(s.depth_map_enabled);
  EXPECT_EQ(s.scissor_mode, 1);
  EXPECT_EQ(s.scissor, (std::array<std::uint16_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(s.cull_mode, 2);
  EXPECT_EQ(s.shader_entry_point, 0x0123);
  EXPECT_EQ(s.shader_input_count_minus1, 7);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(s.attribute_permutation[i], i);
  EXPECT_EQ(s.shader_output_mask, 0x003F);
  EXPECT_EQ(s.primitive_mode, 3);

  // Writes gated by the enables.
  r[0x113] = 0;
  r[0x115] = 0;
  // Depth format 2 is 24-bit depth without stencil. Register 0x105 still has its enable bit set,
  // yet the decoded stencil test is expected to be off.
  r[0x116] = 2;
  ASSERT_TRUE(DecodeKo2vrPicaDrawState(r, false, s, nullptr));
  EXPECT_EQ(s.color_write_mask, 0);
  EXPECT_FALSE(s.depth_write);
  EXPECT_EQ(s.stencil_write_mask, 0);
  EXPECT_FALSE(s.stencil_test);
  // The test bit in register 0x107 has not changed, so this stays true while depth_write is held
  // off by the cleared enable.
  EXPECT_TRUE(s.depth_test_or_write);
}

TEST(DrawState, PartialDecodeTouchesOnlyItsGroups) {
  Regs r{};
  r[0x200] = 0x100;
  r[0x11E] = 0x123;
  r[0x040] = 1;
  r[0x082] = 0x00100010;
  Ko2vrPicaDecodedDrawState s;
  // These stand-out values belong to groups outside the mask, and the registers above hold
  // different ones, so a decode of too many groups would overwrite them.
  s.attribute_base = 77;
  s.loaders[3].address = 5;
  s.framebuffer_width = 9;
  s.cull_mode = 2;
  s.reserved.fill(1);
  ASSERT_TRUE(DecodeKo2vrPicaDrawStatePartial(r, true, kPicaGroupTextures, s, nullptr));
  EXPECT_EQ(s.attribute_base, 77u);
  EXPECT_EQ(s.loaders[3].address, 5u);
  EXPECT_EQ(s.framebuffer_width, 9);
  EXPECT_EQ(s.cull_mode, 2);
  EXPECT_EQ(s.textures[0].width, 16);
  // The flag and the reserved bytes belong to no group: a partial decode sets the one and clears
  // the other whatever the mask selects.
  EXPECT_TRUE(s.caller_flag);
  for (auto b : s.reserved) EXPECT_EQ(b, 0);

  // The index group alone uses the current attribute base for loaders 9-11.
  r[0x203 + 27] = 4;
  r[0x227] = 8;
  // The base comes from the struct, not from register 0x200: 77 + 4 = 81 and 77 + 8 = 85. A caller
  // must therefore have decoded the attribute group, or set the base, beforehand.
  ASSERT_TRUE(DecodeKo2vrPicaDrawStatePartial(r, false, kPicaGroupIndexBuffer, s, nullptr));
  EXPECT_EQ(s.loaders[9].address, 81u);
  EXPECT_EQ(s.index_address, 85u);
  EXPECT_EQ(s.loaders[3].address, 5u);
  // The overflow check uses the stored base too: 0xFFFFFFF0 + 0x10 no longer fits in 32 bits.
  s.attribute_base = 0xFFFFFFF0;
  r[0x203 + 27] = 0x10;
  std::string error;
  EXPECT_FALSE(DecodeKo2vrPicaDrawStatePartial(r, false, kPicaGroupIndexBuffer, s, &error));
  EXPECT_EQ(error, "PICA vertex loader address overflows");
}

TEST(DrawState, InvalidViewIsRefused) {
  Ko2vrPicaDecodedDrawState s;
  std::string error;
  Fast::Renderer3ds::PicaPagedRegisterView view;
  EXPECT_FALSE(DecodeKo2vrPicaDrawState(view, false, s, &error));
  EXPECT_EQ(error, "PICA register view is invalid");
  std::uint32_t page[32] = {};
  view.page_base = page;
  // One pointer alone is not enough, and the partial form refuses such a view as well.
  EXPECT_FALSE(DecodeKo2vrPicaDrawStatePartial(view, false, 1, s, &error));
  // With every index entry zero, all 24 pages map to the single 32-word page, so the 768 registers
  // read as zero without reaching past the array.
  std::uint16_t index[24] = {};
  view.page_index = index;
  EXPECT_TRUE(DecodeKo2vrPicaDrawState(view, false, s, &error));
}

TEST(DrawState, Float24) {
  // The exponent is rebiased from 63 to 127 and the mantissa moves up 7 bits. For 0x3F8000,
  // exponent 0x3F becomes 0x7F and 0x8000 becomes 0x400000, giving 0x3FC00000. An all-ones
  // exponent maps to all ones, so 0x7F0001 stays a NaN.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x3F0000, 0x3F800000},  // 1.0
      {0xBF0000, 0xBF800000},  // -1.0
      {0x000000, 0x00000000},
      {0x800000, 0x80000000},  // signed zero
      {0x400000, 0x40000000},  // 2.0
      {0x3F8000, 0x3FC00000},  // 1.5
      {0x7F0000, 0x7F800000},  // all-ones exponent: infinity
      {0x7F0001, 0x7F800080},
      {0xFF3F0000, 0x3F800000},  // bits above 23 ignored
  };
  // Bit patterns are compared because as floats the two zeros would be equal and the NaN would not
  // equal itself.
  for (auto [in, out] : cases) EXPECT_EQ(std::bit_cast<std::uint32_t>(PicaFloat24ToFloat(in)), out) << std::hex << in;
}

TEST(TextureSize, LevelsAndBytes) {
  struct Case {
    std::uint16_t w, h;
    std::uint8_t format, type, max_level;
    std::uint8_t levels;
    std::optional<std::uint64_t> chain;
  };
  // Sides are rounded up to a multiple of 8, and the chain ends at 8 or at max_level. For 256 that
  // is 256, 128, 64, 32, 16 and 8: 87360 pixels at 4 bytes make 349440. For 18 the sides are 24,
  // 16 and 8. A 4x4 texture at half a byte per pixel still takes 8 * 8 / 2 = 32 bytes. Format 14
  // has a level count but no byte size.
  const Case cases[] = {
      {256, 256, 0, 0, 15, 6, 349440},
      {256, 256, 0, 0, 0, 1, 262144},
      {0, 256, 0, 0, 15, 0, std::nullopt},
      {8, 8, 0, 0, 15, 1, 256},
      {4, 4, 12, 0, 15, 1, 32},
      {4, 4, 11, 0, 15, 1, 32},
      {64, 32, 2, 2, 15, 1, 64 * 32 * 4},  // type 2: one level, 4 bytes per pixel
      {64, 64, 14, 0, 15, 4, std::nullopt},
      {1024, 1024, 0, 0, 15, 8, 5592320},  // the most levels a chain may sum
      {18, 18, 1, 0, 15, 3, 3 * (24 * 24 + 16 * 16 + 8 * 8)},
  };
  for (const Case& c : cases) {
    Ko2vrPicaTextureState t;
    t.width = c.w;
    t.height = c.h;
    t.format = c.format;
    t.type = c.type;
    t.max_level = c.max_level;
    EXPECT_EQ(Ko2vrPicaTextureMipLevelCount(t), c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(Ko2vrPicaTextureMipChainByteSize(t), c.chain) << c.w << "x" << c.h;
  }
  Ko2vrPicaTextureState t;
  t.width = 4;
  t.height = 4;
  t.format = 12;
  EXPECT_EQ(Ko2vrPicaTextureMipLevelByteSize(t, 0), 32u);
  // Levels 0 to 7 have a size, which does not shrink below one 8x8 block; level 8 is out of range.
  EXPECT_EQ(Ko2vrPicaTextureMipLevelByteSize(t, 7), 32u);
  EXPECT_EQ(Ko2vrPicaTextureMipLevelByteSize(t, 8), std::nullopt);
  t.type = 2;
  EXPECT_EQ(Ko2vrPicaTextureMipLevelByteSize(t, 1), std::nullopt);
  // The table accepts a max_level of 15, but 255 gives no chain size at all, even for this
  // one-block texture.
  t.max_level = 255;
  t.type = 0;
  EXPECT_EQ(Ko2vrPicaTextureMipChainByteSize(t), std::nullopt);
}

TEST(DrawState, SeededRandomRegisterFilesNeverCrash) {
  // The standard fixes the output of mt19937 for a given seed, so a failing round can be repeated
  // on any platform.
  std::mt19937 rng(20261219);
  unsigned accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Regs r{};
    Ko2vrPicaDrawPacket p;
    // At most 24 writes keep most registers zero, which leaves a chance that a file passes the
    // checks.
    const int writes = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < writes; ++i) {
      const std::uint32_t reg = rng() % 768, value = rng();
      r[reg] = value;
      p.SetReg(reg, value);
    }
    Ko2vrPicaDecodedDrawState a, b;
    std::string ea, eb;
    // The partial decode leaves arbitrary groups filled in a, while b starts fresh. The full
    // decode that follows has to overwrite those leftovers for the two to match.
    const bool oa = DecodeKo2vrPicaDrawStatePartial(r, false, static_cast<std::uint8_t>(rng() & 0x7F), a, &ea);
    const bool full_a = DecodeKo2vrPicaDrawState(r, false, a, &ea);
    const bool full_b = DecodeKo2vrPicaDrawState(p, b, &eb);
    ASSERT_EQ(full_a, full_b);
    // Success does not clear the string, so this also requires that a file refused by the partial
    // decode is refused by the full one; otherwise the earlier message would remain in ea.
    ASSERT_EQ(ea, eb);
    if (full_a) {
      ASSERT_EQ(std::memcmp(a.loaders.data(), b.loaders.data(), sizeof a.loaders), 0);
      ++accepted;
      for (const auto& t : a.textures) {
        (void)Ko2vrPicaTextureMipChainByteSize(t);
        // The loop goes one past the last valid level, 7, to cover the refusal as well.
        for (std::uint8_t l = 0; l < 9; ++l) (void)Ko2vrPicaTextureMipLevelByteSize(t, l);
      }
    }
    (void)oa;
  }
  // If every file were refused, the loader comparison and the size calls would never run, and the
  // test would pass without having checked them.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace Ko2vrNativeGame

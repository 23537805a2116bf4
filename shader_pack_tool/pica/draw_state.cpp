// One decode routine serves the plain array and the paged view: it is a
// template over the register read. Validation runs first and writes nothing;
// address sums are checked in 64 bits because register values are title data.
#include "shader_pack_tool/pica/draw_state.hpp"

#include <algorithm>
#include <bit>

namespace Fast::Renderer3ds {

PicaPagedRegisterView PicaPagedRegisterView::Of(const Ko2vrNativeGame::Ko2vrPicaRegisterArray& registers) {
  const auto* block = registers.block();
  // The view borrows pointers and owns nothing, so the array must outlive it. A later write can
  // move the array to another block or slot and leave the view out of date. The token is passed on
  // for pooled blocks; private blocks and the zero page report 0.
  return {registers.page_base(), registers.page_index().data(),
          block != nullptr && block->pooled ? block->page_identity_token : 0};
}

}  // namespace Fast::Renderer3ds

namespace Ko2vrNativeGame {
namespace {

// Register numbers.
enum : std::uint32_t {
  kRegCull = 0x040,
  kRegViewportWidth = 0x041,
  kRegViewportHeight = 0x043,
  kRegDepthScale = 0x04D,
  kRegDepthOffset = 0x04E,
  kRegScissorMode = 0x065,
  kRegScissorFrom = 0x066,
  kRegScissorTo = 0x067,
  kRegViewportXY = 0x068,
  kRegDepthMap = 0x06D,
  kRegTextureConfig = 0x080,
  kRegColorOperation = 0x100,  // fragment mode 0-1, blending 8
  kRegBlendFunction = 0x101,
  kRegLogicOp = 0x102,
  kRegBlendColor = 0x103,
  kRegStencilTest = 0x105,
  kRegStencilOp = 0x106,
  kRegDepthColorMask = 0x107,
  kRegColorWriteEnable = 0x113,
  kRegDepthStencilWriteEnable = 0x115,
  kRegDepthFormat = 0x116,
  kRegColorFormat = 0x117,
  kRegDepthAddress = 0x11C,
  kRegColorAddress = 0x11D,
  kRegFramebufferSize = 0x11E,
  kRegAttributeBase = 0x200,
  kRegAttributeFormatLow = 0x201,
  kRegAttributeFormatHigh = 0x202,
  // Loader i starts at 0x203 + 3 * i, so loader 11 takes 0x224 to 0x226 and ends just before the
  // index buffer register.
  kRegLoaderFirst = 0x203,  // offset, config 1, config 2 per loader
  kRegIndexBuffer = 0x227,
  kRegVertexCount = 0x228,
  kRegGeometryConfig = 0x229,
  kRegVertexOffset = 0x22A,
  kRegPrimitiveConfig = 0x25E,
  kRegShaderInputConfig = 0x2B9,
  kRegShaderEntry = 0x2BA,
  kRegShaderPermutationLow = 0x2BB,
  kRegShaderPermutationHigh = 0x2BC,
  kRegShaderOutputMask = 0x2BD,
};

// Loaders 0 to 8 are written with the attribute group, 9 to 11 with the index buffer group. The
// literal 9 in the functions below is that border.
constexpr std::size_t kLoaderCount = 12;

// Register sets of texture units 0, 1, 2.
struct TextureRegs {
  // Kept as a table because the layout isn't regular: for unit 0 the format register doesn't
  // follow the address as it does for units 1 and 2.
  std::uint32_t border, size, param, lod, address, format;
};
constexpr TextureRegs kTextureRegs[3] = {
    {0x081, 0x082, 0x083, 0x084, 0x085, 0x08E},
    {0x091, 0x092, 0x093, 0x094, 0x095, 0x096},
    {0x099, 0x09A, 0x09B, 0x09C, 0x09D, 0x09E},
};

constexpr std::uint32_t bits(std::uint32_t v, unsigned lo, unsigned hi) {
  // Both ends are included: bits(0xF0, 4, 7) is 15. The full width is a case of its own because
  // shifting a 32-bit one by 32 is undefined.
  return (v >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}
constexpr bool bit(std::uint32_t v, unsigned n) { return ((v >> n) & 1) != 0; }
constexpr std::int16_t sign_extend(std::uint32_t v, unsigned width) {
  // Flipping the sign bit and subtracting it again spreads the sign. With width 10, 0x3FF becomes
  // 0x1FF - 0x200 = -1 and 0x1FF stays 511. Bits above the width must be clear, which bits() sees
  // to.
  const std::uint32_t m = 1u << (width - 1);
  return static_cast<std::int16_t>(static_cast<std::int32_t>((v ^ m) - m));
}
// Drops the top four bits, among them the index size flag in bit 31 of the index buffer register.
// It also leaves room for the multiplication by 8 at the callers: the largest result is
// 0x7FFFFFF8.
constexpr std::uint32_t address_field(std::uint32_t v) { return v & 0x0FFFFFFF; }

bool wraps(std::uint32_t base, std::uint32_t offset) {
  // Base 0xFFFFFFF0 with offset 0x10 gives 0x100000000 and is refused; offset 0xF still fits.
  return std::uint64_t{base} + address_field(offset) > 0xFFFFFFFFull;
}

Ko2vrPicaTextureState decode_texture(auto reg, unsigned unit) {
  const TextureRegs& t = kTextureRegs[unit];
  const std::uint32_t size = reg(t.size), param = reg(t.param), lod = reg(t.lod);
  Ko2vrPicaTextureState s;
  // A disabled unit is decoded in full like the others, so users have to look at this flag.
  s.enabled = bit(reg(kRegTextureConfig), unit);
  s.width = static_cast<std::uint16_t>(bits(size, 16, 26));
  s.height = static_cast<std::uint16_t>(bits(size, 0, 10));
  s.address = address_field(reg(t.address)) * 8;
  s.format = static_cast<std::uint8_t>(bits(reg(t.format), 0, 3));
  // The type field is read for unit 0; units 1 and 2 get type 0 whatever their param register
  // holds.
  s.type = unit == 0 ? static_cast<std::uint8_t>(bits(param, 28, 30)) : 0;
  s.wrap_s = static_cast<std::uint8_t>(bits(param, 12, 14));
  s.wrap_t = static_cast<std::uint8_t>(bits(param, 8, 10));
  s.min_filter = bit(param, 2);
  s.mag_filter = bit(param, 1);
  s.mip_filter = bit(param, 24);
  // A 13-bit signed field, stored unscaled as -4096 to 4095.
  s.lod_bias = sign_extend(bits(lod, 0, 12), 13);
  s.min_level = static_cast<std::uint8_t>(bits(lod, 24, 27));
  s.max_level = static_cast<std::uint8_t>(bits(lod, 16, 19));
  s.border_color = reg(t.border);
  return s;
}

Ko2vrPicaVertexLoader decode_loader(auto reg, std::uint32_t base, std::size_t i) {
  const std::uint32_t r = kRegLoaderFirst + 3 * static_cast<std::uint32_t>(i);
  const std::uint32_t c1 = reg(r + 1), c2 = reg(r + 2);
  Ko2vrPicaVertexLoader l;
  l.offset = address_field(reg(r));
  // Can't wrap, since validate() has checked this same sum before anything is written.
  l.address = base + l.offset;
  l.stride = static_cast<std::uint8_t>(bits(c2, 16, 23));
  l.component_count = static_cast<std::uint8_t>(bits(c2, 28, 31));
  // Twelve component nibbles: eight from the first config word, then four from the low half of the
  // second, whose upper half holds stride and count.
  for (unsigned n = 0; n < 8; ++n) l.components[n] = static_cast<std::uint8_t>(bits(c1, 4 * n, 4 * n + 3));
  for (unsigned n = 0; n < 4; ++n) l.components[8 + n] = static_cast<std::uint8_t>(bits(c2, 4 * n, 4 * n + 3));
  return l;
}

const char* validate(auto reg, std::uint8_t mask, const Ko2vrPicaDecodedDrawState& current) {
  const bool attributes = mask & kPicaGroupAttributes;
  if (attributes || (mask & kPicaGroupIndexBuffer)) {
    // Must be the same formula as in write_attributes(), or the checked sums would differ from the
    // stored ones. Without the attribute group the base comes from the state passed in, so a
    // decode of the index buffer group alone needs one whose attributes were decoded earlier.
    const std::uint32_t base = attributes ? (reg(kRegAttributeBase) * 8) & ~0xFu : current.attribute_base;
    // A new base moves all twelve loaders, so all are checked. With the old base, loaders 0 to 8
    // aren't rewritten and are skipped.
    for (std::size_t i = attributes ? 0 : 9; i < kLoaderCount; ++i) {
      const std::uint32_t r = kRegLoaderFirst + 3 * static_cast<std::uint32_t>(i);
      if (wraps(base, reg(r))) return "PICA vertex loader address overflows";
      // Twelve is also the size of the component list that decode_loader() fills; the field itself
      // could say up to 15.
      if (bits(reg(r + 2), 28, 31) > 12) return "PICA vertex loader component count exceeds hardware limit";
    }
    if (wraps(base, reg(kRegIndexBuffer))) return "PICA index buffer address overflows";
  }
  if (mask & kPicaGroupFramebuffer) {
    // The colour format field has three bits, of which 5 to 7 are refused; of the depth formats, 1
    // is.
    if (bits(reg(kRegColorFormat), 16, 18) > 4 || bits(reg(kRegDepthFormat), 0, 1) == 1)
      return "PICA framebuffer uses an invalid native format";
  }
  // The order of the checks decides which message is reported: with both groups in the mask, a bad
  // cull mode is named before a bad blend state.
  if (mask & kPicaGroupRasterizer) {
    if (bits(reg(kRegCull), 0, 1) == 3) return "PICA rasterizer uses an unknown cull mode";
    if (bits(reg(kRegScissorMode), 0, 1) == 2) return "PICA rasterizer uses an unknown scissor mode";
  }
  if (mask & kPicaGroupFramebuffer) {
    if (bits(reg(kRegColorOperation), 0, 1) == 2) return "PICA output merger uses an unknown fragment mode";
    const std::uint32_t f = reg(kRegBlendFunction);
    // Equations go up to 4 and factors up to 14. They are checked even when bit 8 of the colour
    // operation has blending off.
    if (bits(f, 0, 2) > 4 || bits(f, 8, 10) > 4 || bits(f, 16, 19) == 15 || bits(f, 20, 23) == 15 ||
        bits(f, 24, 27) == 15 || bits(f, 28, 31) == 15)
      return "PICA output merger uses an invalid blend state";
  }
  return nullptr;
}

void write_attributes(auto reg, Ko2vrPicaDecodedDrawState& s) {
  const std::uint32_t low = reg(kRegAttributeFormatLow), high = reg(kRegAttributeFormatHigh);
  // The register counts in units of 8 bytes and the result is cut to a multiple of 16: a value of
  // 3 gives 24, then 16.
  s.attribute_base = (reg(kRegAttributeBase) * 8) & ~0xFu;
  // Stored as count minus one, so the field's 0 to 15 mean 1 to 16 attributes.
  s.attribute_count = static_cast<std::uint8_t>(bits(high, 28, 31) + 1);
  for (unsigned k = 0; k < 16; ++k) {
    const std::uint32_t word = k < 8 ? low : high;
    const unsigned at = k < 8 ? 4 * k : k < 12 ? 4 * (k - 8) : 16 + 4 * (k - 12);
    Ko2vrPicaVertexAttribute& a = s.attributes[k];
    a.type = static_cast<std::uint8_t>(bits(word, at, at + 1));
    a.component_count = static_cast<std::uint8_t>(bits(word, at + 2, at + 3) + 1);
    // The flag of attribute k is bit 16 + k of the high word, bit 19 for attribute 3. Attributes
    // 12 to 15 have no such flag and count as fixed.
    a.fixed = k < 12 ? bit(high, 16 + k) : true;
  }
  // Uses the base set above, so it can't move ahead of it.
  for (std::size_t i = 0; i < 9; ++i) s.loaders[i] = decode_loader(reg, s.attribute_base, i);
}

void write_loader_group(auto reg, Ko2vrPicaDecodedDrawState& s) {
  // Reads attribute_base from the state, so write_attributes() must have run first if its group is
  // in the mask; otherwise the base of the earlier decode applies.
  for (std::size_t i = 9; i < kLoaderCount; ++i) s.loaders[i] = decode_loader(reg, s.attribute_base, i);
  const std::uint32_t index = reg(kRegIndexBuffer);
  // Bit 31 selects the index size and is not part of the address, hence the masking in the next
  // line.
  s.index_16bit = bit(index, 31);
  s.index_address = s.attribute_base + address_field(index);
  s.vertex_count = reg(kRegVertexCount);
  s.vertex_offset = reg(kRegVertexOffset);
  // Only the value 2 counts as in use; 1 and 3 are treated like 0.
  s.geometry_stage_in_use = bits(reg(kRegGeometryConfig), 0, 1) == 2;
}

void write_framebuffer(auto reg, Ko2vrPicaDecodedDrawState& s) {
  const std::uint32_t size = reg(kRegFramebufferSize);
  s.color_buffer_address = address_field(reg(kRegColorAddress)) * 8;
  s.depth_buffer_address = address_field(reg(kRegDepthAddress)) * 8;
  s.framebuffer_width = static_cast<std::uint16_t>(bits(size, 0, 10));
  // The height is stored minus one and the width is not: a height field of 399 means 400 lines.
  s.framebuffer_height = static_cast<std::uint16_t>(bits(size, 12, 21) + 1);
  s.color_format = static_cast<std::uint8_t>(bits(reg(kRegColorFormat), 16, 18));
  s.depth_format = static_cast<std::uint8_t>(bits(reg(kRegDepthFormat), 0, 1));
  // The register bit has the opposite sense: a clear bit 24 means flipped.
  s.flipped = !bit(size, 24);
  s.color_writes_enabled = bits(reg(kRegColorWriteEnable), 0, 3) != 0;
  s.depth_stencil_writes_enabled = bits(reg(kRegDepthStencilWriteEnable), 0, 1) != 0;

  const std::uint32_t op = reg(kRegColorOperation), mask = reg(kRegDepthColorMask);
  const std::uint32_t stencil = reg(kRegStencilTest), stencil_op = reg(kRegStencilOp);
  const std::uint32_t blend = reg(kRegBlendFunction), blend_color = reg(kRegBlendColor);
  s.fragment_mode = static_cast<std::uint8_t>(bits(op, 0, 1));
  // A disabled colour buffer overrides the mask, so users can go by color_write_mask alone.
  s.color_write_mask = s.color_writes_enabled ? static_cast<std::uint8_t>(bits(mask, 8, 11)) : 0;
  s.logic_op = static_cast<std::uint8_t>(bits(reg(kRegLogicOp), 0, 3));
  // True when the test is on or a depth write is asked for, without regard to the buffer's write
  // enable; depth_write below needs both.
  s.depth_test_or_write = bit(mask, 0) || bit(mask, 12);
  s.depth_write = s.depth_stencil_writes_enabled && bit(mask, 12);
  // With the test off, the function field is ignored and 1 is stored, so leftover bits have no
  // effect.
  s.depth_func = bit(mask, 0) ? static_cast<std::uint8_t>(bits(mask, 4, 6)) : 1;
  // Needs depth_format from above. With any format other than 3 the stencil test is off, even if
  // its enable bit is set.
  s.stencil_test = s.depth_format == 3 && bit(stencil, 0);
  s.stencil_func = static_cast<std::uint8_t>(bits(stencil, 4, 6));
  s.stencil_ref = static_cast<std::uint8_t>(bits(stencil, 16, 23));
  s.stencil_input_mask = static_cast<std::uint8_t>(bits(stencil, 24, 31));
  // Masked off as a whole when depth and stencil writes are disabled, like the colour mask above.
  s.stencil_write_mask = s.depth_stencil_writes_enabled ? static_cast<std::uint8_t>(bits(stencil, 8, 15)) : 0;
  s.stencil_fail_op = static_cast<std::uint8_t>(bits(stencil_op, 0, 2));
  s.depth_fail_op = static_cast<std::uint8_t>(bits(stencil_op, 4, 6));
  s.depth_pass_op = static_cast<std::uint8_t>(bits(stencil_op, 8, 10));
  s.blending = bit(op, 8);
  s.color_equation = static_cast<std::uint8_t>(bits(blend, 0, 2));
  s.alpha_equation = static_cast<std::uint8_t>(bits(blend, 8, 10));
  s.color_src_factor = static_cast<std::uint8_t>(bits(blend, 16, 19));
  s.color_dst_factor = static_cast<std::uint8_t>(bits(blend, 20, 23));
  s.alpha_src_factor = static_cast<std::uint8_t>(bits(blend, 24, 27));
  s.alpha_dst_factor = static_cast<std::uint8_t>(bits(blend, 28, 31));
  // One byte per channel, lowest byte first, scaled so that 255 becomes exactly 1.0.
  for (unsigned i = 0; i < 4; ++i) s.blend_color[i] = static_cast<float>(bits(blend_color, 8 * i, 8 * i + 7)) / 255.0f;
}

void write_rasterizer(auto reg, Ko2vrPicaDecodedDrawState& s) {
  const std::uint32_t xy = reg(kRegViewportXY), from = reg(kRegScissorFrom), to = reg(kRegScissorTo);
  s.viewport_width = PicaFloat24ToFloat(reg(kRegViewportWidth));
  s.viewport_height = PicaFloat24ToFloat(reg(kRegViewportHeight));
  s.depth_scale = PicaFloat24ToFloat(reg(kRegDepthScale));
  s.depth_offset = PicaFloat24ToFloat(reg(kRegDepthOffset));
  // The origin is signed, -512 to 511, and so can lie outside the framebuffer.
  s.viewport_x = sign_extend(bits(xy, 0, 9), 10);
  s.viewport_y = sign_extend(bits(xy, 16, 25), 10);
  s.depth_map_enabled = bit(reg(kRegDepthMap), 0);
  // Set on every rasterizer decode, so no old value survives in a reused state.
  s.reserved_byte = 0;
  s.reserved_word = 0;
  s.scissor_mode = static_cast<std::uint8_t>(bits(reg(kRegScissorMode), 0, 1));
  // Left, low half first, as the raw corner values of the two registers; nothing is added to the
  // second corner and the two aren't put in order.
  s.scissor = {static_cast<std::uint16_t>(bits(from, 0, 9)), static_cast<std::uint16_t>(bits(from, 16, 25)),
               static_cast<std::uint16_t>(bits(to, 0, 9)), static_cast<std::uint16_t>(bits(to, 16, 25))};
  s.cull_mode = static_cast<std::uint8_t>(bits(reg(kRegCull), 0, 1));
}

void write_shader_input(auto reg, Ko2vrPicaDecodedDrawState& s) {
  s.shader_entry_point = static_cast<std::uint16_t>(bits(reg(kRegShaderEntry), 0, 15));
  // Kept as stored, unlike attribute_count, which already has its one added.
  s.shader_input_count_minus1 = static_cast<std::uint8_t>(bits(reg(kRegShaderInputConfig), 0, 3));
  const std::uint32_t low = reg(kRegShaderPermutationLow), high = reg(kRegShaderPermutationHigh);
  for (unsigned n = 0; n < 8; ++n) {
    // Nibble n of the low word belongs to input n and nibble n of the high word to input 8 + n:
    // 0x10 in the low word gives 0 for input 0 and 1 for input 1.
    s.attribute_permutation[n] = static_cast<std::uint8_t>(bits(low, 4 * n, 4 * n + 3));
    s.attribute_permutation[8 + n] = static_cast<std::uint8_t>(bits(high, 4 * n, 4 * n + 3));
  }
  s.shader_output_mask = static_cast<std::uint16_t>(bits(reg(kRegShaderOutputMask), 0, 15));
}

bool decode(auto reg, bool flag, std::uint8_t mask, Ko2vrPicaDecodedDrawState& out, std::string* error) {
  // The old contents of out are an input here, for the attribute base. After a refusal they are
  // still whole, so a caller can go on using the earlier state.
  if (const char* fault = validate(reg, mask, out)) {
    SetOptionalError(error, fault);
    return false;
  }
  if (mask & kPicaGroupAttributes) write_attributes(reg, out);
  // Runs for the attribute group too, because loaders 9 to 11 and the index address are sums with
  // the base and would be stale after a change of it. It must follow write_attributes().
  if (mask & (kPicaGroupAttributes | kPicaGroupIndexBuffer)) write_loader_group(reg, out);
  // Set whatever the mask says, as is the reserved block below. A mask of 0 therefore succeeds and
  // changes just these.
  out.caller_flag = flag;
  if (mask & kPicaGroupTextures) {
    for (unsigned u = 0; u < 3; ++u) out.textures[u] = decode_texture(reg, u);
    out.texture2_uses_coord1 = bit(reg(kRegTextureConfig), 13);
  }
  if (mask & kPicaGroupFramebuffer) write_framebuffer(reg, out);
  if (mask & kPicaGroupRasterizer) write_rasterizer(reg, out);
  if (mask & kPicaGroupShaderInput) write_shader_input(reg, out);
  if (mask & kPicaGroupPrimitive) out.primitive_mode = static_cast<std::uint8_t>(bits(reg(kRegPrimitiveConfig), 8, 9));
  out.reserved.fill(0);
  return true;
}

auto array_reader(const std::array<std::uint32_t, 768>& registers) {
  // There is no range check; the highest register the decode reads is 0x2BD, well inside the 768.
  // The array is captured by reference, so passing the reader by value copies no registers, and
  // the reader must not outlive the call.
  return [&registers](std::uint32_t r) { return registers[r]; };
}
auto view_reader(const Fast::Renderer3ds::PicaPagedRegisterView& view) {
  return [&view](std::uint32_t r) { return view.Read(r); };
}

constexpr const char* kInvalidView = "PICA register view is invalid";

// Nibbles per pixel of formats 0 to 13.
constexpr std::uint8_t kNibblesPerPixel[14] = {8, 6, 4, 4, 4, 4, 4, 2, 2, 2, 1, 1, 1, 2};
// The format field has four bits, so 14 and 15 can arrive. The size functions refuse them before
// they index the table.
constexpr std::uint8_t kFormatCount = 14;
constexpr std::uint8_t kTypeSingleLevel = 2;

// Rounds up to a multiple of 8: 8 stays 8 and 9 becomes 16.
constexpr std::uint64_t align8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

// Levels down to the first one with a side of at most 17, halving both.
std::uint8_t natural_level_count(const Ko2vrPicaTextureState& t) {
  std::uint8_t count = 1;
  std::uint32_t w = t.width, h = t.height;
  // With a side below 9 there is one level. Otherwise 64x64 goes through 64, 32 and 16, counting
  // 2, 3, 4, and stops there: the levels are 64, 32, 16 and 8. The shorter side decides, so 256x32
  // has three.
  if (w >= 9 && h >= 9) {
    for (;;) {
      ++count;
      if (w <= 17 || h <= 17) break;
      w /= 2;
      h /= 2;
    }
  }
  return count;
}

}  // namespace

float PicaFloat24ToFloat(std::uint32_t value) {
  // Seven exponent bits and sixteen fraction bits; anything above bit 23 is ignored.
  const std::uint32_t magnitude = value & 0x7FFFFF;
  const std::uint32_t sign = (value & 0x800000) << 8;
  // Zero has to be caught before the exponent is adjusted, or it would come out as a tiny non-zero
  // number. Its sign is kept.
  if (magnitude == 0) return std::bit_cast<float>(sign);
  // Shifting by 7 lines up the fraction, and adding 64 to the exponent changes the bias from 63 to
  // 127. So 0x3F0000 becomes 0x1F800000 + 0x20000000 = 0x3F800000, which is 1.0. The top exponent,
  // from 0x7F0000 on, gets twice the addend and lands on infinity or NaN.
  const std::uint32_t bias = magnitude > 0x7EFFFF ? 0x40000000u : 0x20000000u;
  return std::bit_cast<float>(sign | ((magnitude << 7) + bias));
}

bool DecodeKo2vrPicaDrawState(const std::array<std::uint32_t, 768>& registers, bool flag,
                              Ko2vrPicaDecodedDrawState& out, std::string* error) {
  return decode(array_reader(registers), flag, kPicaGroupAll, out, error);
}

bool DecodeKo2vrPicaDrawState(const Fast::Renderer3ds::PicaPagedRegisterView& view, bool flag,
                              Ko2vrPicaDecodedDrawState& out, std::string* error) {
  // Goes through the partial form so that the view is checked for this entry point too.
  return DecodeKo2vrPicaDrawStatePartial(view, flag, kPicaGroupAll, out, error);
}

bool DecodeKo2vrPicaDrawState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaDecodedDrawState& out,
                              std::string* error) {
  return DecodeKo2vrPicaDrawState(Fast::Renderer3ds::PicaPagedRegisterView::Of(packet), packet.header.decode_flag != 0,
                                  out, error);
}

bool DecodeKo2vrPicaDrawStatePartial(const std::array<std::uint32_t, 768>& registers, bool flag, std::uint8_t mask,
                                     Ko2vrPicaDecodedDrawState& out, std::string* error) {
  return decode(array_reader(registers), flag, mask, out, error);
}

bool DecodeKo2vrPicaDrawStatePartial(const Fast::Renderer3ds::PicaPagedRegisterView& view, bool flag,
                                     std::uint8_t mask, Ko2vrPicaDecodedDrawState& out, std::string* error) {
  // Comes before decode() because already the validation reads registers through the view.
  if (!view.valid()) {
    SetOptionalError(error, kInvalidView);
    return false;
  }
  return decode(view_reader(view), flag, mask, out, error);
}

std::uint8_t Ko2vrPicaTextureMipLevelCount(const Ko2vrPicaTextureState& t) {
  if (t.width == 0 || t.height == 0) return 0;
  if (t.type == kTypeSingleLevel) return 1;
  // max_level is an index, so one is added: a 64x64 texture with max_level 2 has min(4, 3) = 3
  // levels.
  return std::min(natural_level_count(t), static_cast<std::uint8_t>(t.max_level + 1));
}

std::optional<std::uint64_t> Ko2vrPicaTextureMipLevelByteSize(const Ko2vrPicaTextureState& t, std::uint8_t level) {
  if (t.width == 0 || t.height == 0 || level > 7) return std::nullopt;
  if (t.type == kTypeSingleLevel) {
    if (level != 0) return std::nullopt;
    // Four bytes per pixel whatever the format field says, which is why the format is checked
    // after this branch.
    return align8(t.width) * align8(t.height) * 4;
  }
  if (t.format >= kFormatCount) return std::nullopt;
  // A level is at least 8 pixels wide and a multiple of 8: width 20 at level 1 is 10, stored as
  // 16.
  const std::uint64_t w = align8(std::max<std::uint32_t>(t.width >> level, 8));
  const std::uint64_t h = align8(std::max<std::uint32_t>(t.height >> level, 8));
  // Width times height is a multiple of 64, so halving the nibble count loses nothing: 16x16 in
  // format 1 takes 256 * 6 / 2 = 768 bytes.
  return w * h * kNibblesPerPixel[t.format] / 2;
}

std::optional<std::uint64_t> Ko2vrPicaTextureMipChainByteSize(const Ko2vrPicaTextureState& t) {
  if (t.width == 0 || t.height == 0 || t.format >= kFormatCount) return std::nullopt;
  unsigned count = 1;
  if (t.type != kTypeSingleLevel) {
    // Refused explicitly; a decoded state has at most 15 here, so this concerns states filled in
    // by other means.
    if (t.max_level == 255) return std::nullopt;
    count = std::min<unsigned>(natural_level_count(t), t.max_level + 1u);
  }
  // Level numbers end at 7. A 2047x2047 texture has nine natural levels, so with a max_level of 8
  // or more it has no size.
  if (count > 8) return std::nullopt;
  std::uint64_t sum = 0;
  for (unsigned l = 0; l < count; ++l) {
    // For 16x16 in format 5 with max_level 1 the levels take 512 and 128 bytes, 640 in total. One
    // level without a size leaves the whole chain without one.
    const auto size = Ko2vrPicaTextureMipLevelByteSize(t, static_cast<std::uint8_t>(l));
    if (!size || sum + *size < sum) return std::nullopt;
    sum += *size;
  }
  return sum & ~std::uint64_t{31};
}

}  // namespace Ko2vrNativeGame

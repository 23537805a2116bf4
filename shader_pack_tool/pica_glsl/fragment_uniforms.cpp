// Fragment uniform population with its per-thread memos: the fog table by
// the source table's mutation identity, the lighting members by decode
// revision in 32 slots.
#include "shader_pack_tool/pica_glsl/fragment_uniforms.hpp"

#include <bit>
#include <cmath>

namespace Ko2vrNativeGame {

namespace {

// c / 255 as the runtime computes it: one fused multiply-add.
float channel(std::uint32_t c) {
  const float v = static_cast<float>(c);
  // The constants add up to 1/255. The first product is exact, since 0.00390625 is 1/256, so the
  // result is rounded once, in the fma. 255 gives 0.99609375 + 0.00390625, which is 1.0.
  return std::fma(v, 1.5318628e-5f, v * 0.00390625f);
}

// Red sits in the low byte and alpha in the high one, so 0x800000FF gives {1, 0, 0, 128/255}.
std::array<float, 4> rgba(std::uint32_t reg) {
  return {channel(reg & 0xFF), channel(reg >> 8 & 0xFF), channel(reg >> 16 & 0xFF), channel(reg >> 24)};
}

// Decodes a 16-bit float: one sign bit, five exponent bits, ten mantissa bits. Normal values put
// back the hidden bit 0x400 and scale by 2^(e-25): 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10 =
// 1.0.
float half(std::uint32_t h) {
  const std::uint32_t sign = h >> 15 & 1, e = h >> 10 & 31, m = h & 0x3FF;
  float f;
  if (e == 0)
    f = std::ldexp(static_cast<float>(m), -24);
  else if (e == 31)
    f = m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    f = std::ldexp(static_cast<float>(m | 0x400), static_cast<int>(e) - 25);
  return sign ? -f : f;
}

// The shift pair sign-extends the low 13 bits, and the division leaves eight fraction bits: 0x1F00
// becomes -256 and then -1.0.
float lod_bias(std::uint32_t reg) { return static_cast<float>(static_cast<std::int32_t>(reg << 19) >> 19) / 256.0f; }

struct FogMemo {
  // Zero marks an empty memo; fill_fog tests for it before comparing, so a source without an
  // identity is decoded afresh.
  std::uint64_t identity = 0;
  Ko2vrPicaFogTable block;
};

struct LightingSlot {
  std::uint64_t revision = 0;
  Ko2vrPicaFragmentLightingUniformState state;
};

void fill_fog(const Ko2vrPicaDrawPacket& p, Ko2vrPicaFragmentUniformState& out) {
  if (p.fog_table.empty()) {
    out.fog_lut = {};
    return;
  }
  thread_local FogMemo memo;
  const std::uint64_t identity = p.fog_table.MutationIdentity();
  if (identity != 0 && identity == memo.identity) {
    out.fog_lut = memo.block;
    return;
  }
  Ko2vrPicaFogTable block;
  std::array<std::array<float, 2>, 128> entries{};
  bool all_zero = true;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t raw = p.fog_table.Data()[i];
    // Bits 13-23 are the unsigned value and bits 0-12 the signed difference: 0x00FFE000 gives {1,
    // 0}, and 0x1FFF gives {0, -1/2047}.
    entries[i] = {static_cast<float>(raw >> 13 & 0x7FF) / 2047.0f,
                  static_cast<float>(static_cast<std::int32_t>(raw << 19) >> 19) / 2047.0f};
    all_zero = all_zero && entries[i][0] == 0.0f && entries[i][1] == 0.0f;
  }
  // An all-zero table stays null, the form the state already uses for zeros.
  if (!all_zero) {
    std::copy(entries.begin(), entries.end(), block.MutableData());
    block.MarkPublished();
  }
  // The memo takes its copy first, because the next line moves the block away. All-zero results
  // are remembered too.
  memo = {identity, block};
  out.fog_lut = std::move(block);
}

void fill_lighting(const Ko2vrPicaDrawPacket& p, Ko2vrPicaFragmentUniformState& out) {
  std::uint64_t revision = 0;
  bool canonical = true;
  const auto& state =
      Fast::Ko2vr::DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(p), revision, &canonical);
  constexpr std::uint64_t kRevisionBits = ~(std::uint64_t{1} << 63);
  // Revision zero cannot serve as a cache key: the members are filled directly, and the stored
  // zero keeps a later call from treating them as current.
  if (revision == 0) {
    out.lighting_revision = 0;
    PopulateKo2vrPicaFragmentLightingUniformState(state, out.lighting);
    return;
  }
  // The canonical flag in bit 63 is masked off before comparing, so a stored 0x8000000000000007
  // still matches revision 7 and the lighting members stay as they are.
  if (revision == (out.lighting_revision & kRevisionBits)) return;
  thread_local std::array<LightingSlot, 32> cache{};
  // The low five bits choose the slot, so revisions 5 and 37 share one and replace each other; the
  // full revision is compared before use.
  LightingSlot& slot = cache[revision & 31];
  if (slot.revision != revision) {
    PopulateKo2vrPicaFragmentLightingUniformState(state, slot.state);
    slot.revision = revision;
  }
  out.lighting = slot.state;
  out.lighting_revision = revision | std::uint64_t{canonical} << 63;
}

}  // namespace

void PopulateKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& p, Ko2vrPicaFragmentUniformState& out,
                                           const Fast::Renderer3ds::PicaTevProgram* tev_program,
                                           const Fast::Renderer3ds::PicaLightingProgram* lighting_program,
                                           std::uint64_t program_key) {
  for (unsigned s = 0; s < 6; ++s) out.tev_constants[s] = rgba(p.Reg(Fast::Renderer3ds::kPicaTevStageBase[s] + 3));
  out.combiner_buffer_color = rgba(p.Reg(0x0FD));
  out.alpha_reference = p.Reg(0x104) >> 8 & 0xFF;
  // Bit 0 of this register is the orthographic flag read on the next line, so the mask removes it
  // from the bias.
  out.shadow_texture_bias = p.Reg(0x08B) & 0xFFFFFE;
  out.shadow_orthographic = p.Reg(0x08B) & 1;
  out.shadow_bias_constant = half(p.Reg(0x130) & 0xFFFF);
  out.shadow_bias_linear = half(p.Reg(0x130) >> 16);
  out.fog_color = rgba(p.Reg(0x0E1));
  out.texture_lod_bias = {lod_bias(p.Reg(0x084)), lod_bias(p.Reg(0x094)), lod_bias(p.Reg(0x09C)), 0.0f};
  fill_fog(p, out);
  fill_lighting(p, out);
  // The key counts only when both programs are supplied. Otherwise it becomes zero, and both
  // programs are copied or decoded again on each call.
  const std::uint64_t key = tev_program && lighting_program ? program_key : 0;
  // Decided once, before program_key is overwritten: a second comparison further down would match
  // and leave the old TEV program in place.
  const bool keep_programs = key != 0 && out.program_key == key;
  if (!keep_programs) {
    out.program_key = key;
    if (lighting_program)
      out.lighting_program = *lighting_program;
    else
      BuildPicaLightingProgram(
          Fast::Ko2vr::DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(p)), out.lighting_program);
  }
  out.fragment_control = {p.Reg(0x0E0), p.Reg(0x104), p.Reg(0x080), p.Reg(0x083)};
  PopulateKo2vrPicaProcTexUniformState(p, out.proctex);
  if (!keep_programs) {
    if (tev_program)
      out.tev_program = *tev_program;
    else
      Fast::Renderer3ds::DecodePicaTevProgram(Fast::Renderer3ds::PicaPagedRegisterView::Of(p), out.tev_program);
  }
}

void PopulateKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& p, Ko2vrPicaFragmentUniformState& out) {
  PopulateKo2vrPicaFragmentUniformState(p, out, nullptr, nullptr, 0);
}

Ko2vrPicaFragmentUniformState BuildKo2vrPicaFragmentUniformState(const Ko2vrPicaDrawPacket& p) {
  Ko2vrPicaFragmentUniformState state;
  PopulateKo2vrPicaFragmentUniformState(p, state);
  return state;
}

}  // namespace Ko2vrNativeGame

// Fragment-lighting registers in typed form: the field conversions and the
// decode into a slot's state, the entry points over the per-thread memo
// (lighting_decode_cache.hpp), the lookup-table helpers, the lighting program
// and the structural key.
#include "shader_pack_tool/pica_glsl/lighting_registers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "shader_pack_tool/pica_glsl/lighting_decode_cache.hpp"

namespace Fast::Ko2vr {

namespace {

using lighting_cache::kFirst;
using lighting_cache::Words;
// All of these but kEnable lie in 0x140-0x1D9, the range the memo stores. Register 0x08F lies
// below it, so it can only be read from the caller's registers, never from a slot's words.
constexpr std::uint32_t kEnable = 0x08F, kDisable = 0x1C6, kAmbient = 0x1C0, kConfig0 = 0x1C3,
                        kConfig1 = 0x1C4, kAbsolute = 0x1D0, kSelector = 0x1D1, kScale = 0x1D2, kPermutation = 0x1D9;
constexpr float kTableScale[8] = {1.0f, 2.0f, 4.0f, 8.0f, 1.0f, 1.0f, 0.25f, 0.5f};

std::uint32_t bits(std::uint32_t v, unsigned lo, unsigned n) { return (v >> lo) & ((1u << n) - 1); }

// Channels in bits 20-27, 10-17, 0-7: v / 256 + v * (nearest f32 to 1/65280), fused.
std::array<float, 3> colour(std::uint32_t reg) {
  // This is v / 255 in two parts, since 1/255 = 1/256 + 1/65280. For v = 255 the parts are
  // 0.99609375 and about 0.00390625, which sum to 1.0. The product with 2^-8 is exact, so the
  // fused step rounds only once.
  const float c = std::bit_cast<float>(0x37808081u);
  std::array<float, 3> out{};
  const unsigned shift[3] = {20, 10, 0};
  for (int i = 0; i < 3; ++i) {
    const float v = static_cast<float>(bits(reg, shift[i], 8));
    out[i] = std::fma(v, c, v * 0x1p-8f);
  }
  return out;
}

// A float of 1 sign bit, e exponent bits and m mantissa bits to f32.
float small_float(std::uint32_t value, unsigned e, unsigned m) {
  const std::uint32_t sign = (value >> (e + m)) & 1, exponent = bits(value, m, e), mantissa = bits(value, 0, m);
  // The bias is 15 for e = 5 and 63 for e = 7. For example, half 0x3C00 has exponent 15 and
  // mantissa 0, so it gives 1.0 * 2^(15 - 15) = 1.0.
  const int bias = (1 << (e - 1)) - 1;
  float f;
  // A zero exponent has no implied leading 1, so zero stays zero and small values scale by 2^(1 -
  // bias - m). An exponent of all ones gives infinity, or NaN when the mantissa is not zero.
  if (exponent == 0)
    f = std::ldexp(static_cast<float>(mantissa), 1 - bias - static_cast<int>(m));
  else if (exponent == (1u << e) - 1)
    f = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    f = std::ldexp(1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << m), static_cast<int>(exponent) - bias);
  return sign ? -f : f;
}

float half(std::uint32_t h) { return small_float(h, 5, 10); }
float float20(std::uint32_t v) { return small_float(v, 7, 12); }
float spot(std::uint32_t v) {
  // The left shift drops whatever is above bit 12 and puts bit 12 in the sign position; the right
  // shift then copies it down. 0x1FFF becomes -1, and 0x07FF becomes 2047, which scales to 1.0.
  const auto s = static_cast<std::int32_t>(v << 19) >> 19;  // 13-bit two's complement
  return static_cast<float>(s) / 2047.0f;
}

// Refuses negative zero and NaN patterns; both infinities pass, since 0x7C00 is the largest
// magnitude allowed.
bool half_canonical(std::uint32_t h) { return h != 0x8000 && (h & 0x7FFF) <= 0x7C00; }
bool float20_canonical(std::uint32_t v) { return v != 0x80000 && (v & 0x7FFFF) <= 0x7F000; }

// Light n's registers k = 0-7 and 9-11.
bool light_present(const Words& w, unsigned n) {
  // The decode does not read registers 8 and 12-15 of a light, so a light with values only there
  // counts as absent.
  for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u})
    if (w[16 * n + k] != 0) return true;
  return false;
}

}  // namespace

bool lighting_cache::DecodeLightingWords(const Words& w, std::uint8_t skip, PicaFragmentLightingState& s,
                                         std::uint8_t& present) {
  auto reg = [&](std::uint32_t r) { return w[r - kFirst]; };
  bool canonical = true;
  for (unsigned slot = 0; slot < 8; ++slot) s.permutation[slot] = static_cast<std::uint8_t>(bits(reg(kPermutation), 4 * slot, 3));
  const std::uint32_t config1 = reg(kConfig1);
  for (unsigned n = 0; n < 8; ++n) {
    PicaLightRecord& l = s.lights[n];
    const std::uint8_t bit = std::uint8_t(1u << n);
    // Two lights share a group, hence n / 2. That never reaches bit 4 of skip, the global group,
    // so registers from 0x1C0 on are read from w regardless and must already be zero there when
    // that group is skipped.
    if (!(skip >> (n / 2) & 1) && light_present(w, n)) {
      auto k = [&](unsigned i) { return w[16 * n + i]; };
      l.specular0 = colour(k(0));
      l.specular1 = colour(k(1));
      l.diffuse = colour(k(2));
      l.ambient = colour(k(3));
      l.position = {half(bits(k(4), 0, 16)), half(bits(k(4), 16, 16)), half(bits(k(5), 0, 16))};
      l.spot_direction = {spot(bits(k(6), 0, 13)), spot(bits(k(6), 16, 13)), spot(bits(k(7), 0, 13))};
      l.attenuation_bias = float20(bits(k(10), 0, 20));
      l.attenuation_scale = float20(bits(k(11), 0, 20));
      l.directional = k(9) & 1;
      l.two_sided_diffuse = k(9) >> 1 & 1;
      l.geometric_factor0 = k(9) >> 2 & 1;
      l.geometric_factor1 = k(9) >> 3 & 1;
      // Only lights that are present are checked, and only their packed floats: colours and spot
      // directions come from integers and cannot be NaN.
      canonical = canonical && half_canonical(bits(k(4), 0, 16)) && half_canonical(bits(k(4), 16, 16)) &&
                  half_canonical(bits(k(5), 0, 16)) && float20_canonical(bits(k(10), 0, 20)) &&
                  float20_canonical(bits(k(11), 0, 20));
      present |= bit;
    } else if (present & bit) {
      l = {};
      present &= std::uint8_t(~bit);
    }
    // These flags come from 0x1C4 and not from the light's own registers, so they are set for
    // absent lights too, and only after the reset above, which would wipe them. The bits disable:
    // for light 2, bits 2, 10 and 26 must be clear to turn the three features on.
    l.shadow_enabled = !(config1 >> n & 1);
    l.spot_enabled = !(config1 >> (8 + n) & 1);
    l.distance_attenuation_enabled = !(config1 >> (24 + n) & 1);
  }
  s.global_ambient = colour(reg(kAmbient));
  // Each table has a 4-bit field in all three registers. For j = 2 the absolute flag is bit 9, on
  // when clear, and the selector and scale are bits 8-10.
  for (unsigned j = 0; j < 7; ++j)
    s.table_inputs[j] = {!(reg(kAbsolute) >> (4 * j + 1) & 1), static_cast<std::uint8_t>(bits(reg(kSelector), 4 * j, 3)),
                         kTableScale[bits(reg(kScale), 4 * j, 3)]};
  const std::uint32_t c = reg(kConfig0);
  s.configuration = static_cast<std::uint8_t>(bits(c, 4, 4));
  s.fresnel_selector = static_cast<std::uint8_t>(bits(c, 2, 2));
  s.bump_texture_unit = static_cast<std::uint8_t>(bits(c, 22, 2));
  s.shadow_texture_unit = static_cast<std::uint8_t>(bits(c, 24, 2));
  s.bump_mode = static_cast<std::uint8_t>(bits(c, 28, 2));
  s.clamp_highlights = c >> 27 & 1;
  s.bump_renormalise = !(c >> 30 & 1);
  s.shadow_enabled = c & 1;
  s.shadow_primary = c >> 16 & 1;
  s.shadow_secondary = c >> 17 & 1;
  s.shadow_alpha = c >> 19 & 1;
  s.shadow_invert = c >> 18 & 1;
  s.configuration_word0 = c;
  s.configuration_word1 = config1;
  return canonical;
}

namespace {

// Created on the thread's first decode, freed at its exit.
lighting_cache::DecodeCache& cache() {
  thread_local std::unique_ptr<lighting_cache::DecodeCache> c;
  if (!c) c = std::make_unique<lighting_cache::DecodeCache>();
  return *c;
}

const PicaFragmentLightingState& default_state() {
  static const PicaFragmentLightingState s{};
  return s;
}

// One FNV-1a step per byte, lowest byte first by shifting, so the result does not depend on the
// host's byte order.
std::uint64_t fold(std::uint64_t h, std::uint32_t word) {
  for (int b = 0; b < 4; ++b) h = (h ^ ((word >> (8 * b)) & 0xFF)) * 0x100000001B3;
  return h;
}

constexpr std::uint64_t kDisabledKey = 0x315446A086A23133;

std::uint64_t structural_key(const PicaFragmentLightingState& state) {
  // Hashing the built program and not the registers keeps values the program leaves out, such as
  // colours and positions, from changing the key.
  Renderer3ds::PicaLightingProgram p;
  Ko2vrNativeGame::BuildPicaLightingProgram(state, p);
  std::uint64_t h = 0x91599A98306C74A2;
  for (std::uint32_t w : p.control) h = fold(h, w);
  // The last two words of a light are left out of the hash; the builder sets them to 0.
  for (const auto& l : p.lights) h = fold(fold(h, l[0]), l[1]);
  for (const auto& t : p.luts)
    for (float f : t) h = fold(h, std::bit_cast<std::uint32_t>(f));
  return h;
}

}  // namespace

const PicaFragmentLightingState& DecodePicaFragmentLighting(std::span<const std::uint32_t> registers) {
  // The memo reads fixed offsets without checking the size, so a short span must stop here.
  // Revision 0 marks the default state; decoded content starts at 1.
  if (registers.size() < 768) {
    cache().last_revision = 0;
    return default_state();
  }
  return cache().Decode(registers).state;
}

const PicaFragmentLightingState& DecodePicaFragmentLighting(const Renderer3ds::PicaPagedRegisterView& view,
                                                            std::uint64_t& revision, bool* canonical) {
  if (!view.valid()) {
    cache().last_revision = revision = 0;
    if (canonical) *canonical = true;
    return default_state();
  }
  // The returned state lives in a slot of this thread's memo. A later decode on the thread may
  // refill that slot, and even a hit rewrites enabled and light count, so copy whatever must
  // outlast the next call.
  const lighting_cache::Slot& slot = cache().Decode(view);
  revision = slot.revision;
  if (canonical) *canonical = slot.canonical;
  return slot.state;
}

const PicaFragmentLightingState& DecodePicaFragmentLighting(const Renderer3ds::PicaPagedRegisterView& view) {
  std::uint64_t revision;
  return DecodePicaFragmentLighting(view, revision, nullptr);
}

std::uint64_t LastDecodedPicaFragmentLightingDataRevision() { return cache().last_revision; }

std::uint32_t DecodePicaLightingLutWriteCursor(std::uint32_t value) { return value & 0x1FFF; }

PicaLightingLutEntry DecodePicaLightingLutEntry(std::uint32_t data) {
  // Sign and magnitude, not two's complement as in spot(). 0x801000 has bit 23 set and magnitude
  // 1, so the second value is -1/2047.
  const auto magnitude = static_cast<std::int32_t>(bits(data, 12, 11));
  const std::int32_t d = data >> 23 & 1 ? -magnitude : magnitude;
  return {static_cast<float>(bits(data, 0, 12)) / 4095.0f, static_cast<float>(d) / 2047.0f};
}

// Tables 2 and 7 are the gaps in 0-23; the sampler test below refuses the same two for every
// configuration.
bool IsPicaLightingLutTableValid(std::uint8_t table) { return table < 24 && table != 2 && table != 7; }

bool IsPicaLightingLutSamplerSupported(std::uint8_t c, std::uint8_t t) {
  if (c > 6 && c != 8) return false;
  if (t >= 16 && t <= 23) return true;
  if (t >= 8 && t <= 15) return c != 2 && c != 3;
  switch (t) {
    case 0: return c != 1;
    case 1: return c != 0 && c != 1 && c != 5;
    case 3: return c != 0 && c != 2 && c != 4;
    case 4:
    case 5: return c == 4 || c == 5 || c == 8;
    case 6: return c != 3;
    default: return false;
  }
}

std::uint64_t ComputePicaFragmentLightingStructuralKey(std::span<const std::uint32_t> registers) {
  if (registers.size() < 768) return 0x14650FB0739D0383;
  // Tested on the raw registers first, so disabled lighting gets its fixed key without a decode
  // and leaves the last revision as it was.
  const bool enabled = (registers[kEnable] & 1) && !(registers[kDisable] & 1);
  return enabled ? structural_key(DecodePicaFragmentLighting(registers)) : kDisabledKey;
}

std::uint64_t ComputePicaFragmentLightingStructuralKey(const Renderer3ds::PicaPagedRegisterView& view) {
  if (!view.valid()) return 0x14650FB0739D0383;
  const bool enabled = (view.Read(kEnable) & 1) && !(view.Read(kDisable) & 1);
  return enabled ? structural_key(DecodePicaFragmentLighting(view)) : kDisabledKey;
}

}  // namespace Fast::Ko2vr

namespace Ko2vrNativeGame {

void BuildPicaLightingProgram(const Fast::Ko2vr::PicaFragmentLightingState& s,
                              Fast::Renderer3ds::PicaLightingProgram& p) {
  p = {};
  // The fields of the fourth word must not overlap: the two-bit ones take bits 4-5, 9-10 and
  // 11-12. Bump mode 2 with renormalise on gives 0x20 | 0x40 = 0x60.
  p.control = {s.light_count, s.configuration, s.fresnel_selector,
               std::uint32_t(s.clamp_highlights) | std::uint32_t(s.shadow_primary) << 1 |
                   std::uint32_t(s.shadow_secondary) << 2 | std::uint32_t(s.shadow_alpha) << 3 |
                   std::uint32_t(s.bump_mode & 3) << 4 | std::uint32_t(s.bump_renormalise) << 6 |
                   std::uint32_t(s.shadow_enabled) << 7 | std::uint32_t(s.shadow_invert) << 8 |
                   std::uint32_t(s.bump_texture_unit & 3) << 9 | std::uint32_t(s.shadow_texture_unit & 3) << 11};
  bool any_spot = false;
  for (unsigned slot = 0; slot < std::min<unsigned>(s.light_count, 8); ++slot) {
    // Slots follow the permutation, not the light number: with 0x1D9 = 0x76543210 slot n is light
    // n, while a low digit of 3 puts light 3 in slot 0.
    const std::uint8_t index = s.permutation[slot] & 7;
    const Fast::Ko2vr::PicaLightRecord& l = s.lights[index];
    // A light's spot table is sampler 8 + its index, which configurations 2 and 3 lack, so there
    // the spot bit is dropped even when the light asks for it.
    const bool spot = l.spot_enabled && Fast::Ko2vr::IsPicaLightingLutSamplerSupported(s.configuration, 8 + index);
    any_spot |= spot;
    p.lights[slot] = {index,
                      std::uint32_t(l.directional) | std::uint32_t(l.two_sided_diffuse) << 1 |
                          std::uint32_t(l.geometric_factor0) << 2 | std::uint32_t(l.geometric_factor1) << 3 |
                          std::uint32_t(l.shadow_enabled) << 4 | std::uint32_t(spot) << 5 |
                          std::uint32_t(l.distance_attenuation_enabled) << 6,
                      0, 0};
  }
  // Unused slots repeat slot 0, so their permutation entries cannot change the structural key.
  // With no lights there is no slot 0 to copy, and the lights stay as the reset left them.
  for (unsigned slot = s.light_count; slot < 8 && s.light_count != 0; ++slot) p.lights[slot] = p.lights[0];
  // Table j (D0, D1, SP, FR, RB, RG, RR): its disable bit in 0x1C4 and its sampler.
  static constexpr int kDisableBit[7] = {16, 17, -1, 19, 22, 21, 20};
  static constexpr std::uint8_t kSampler[7] = {0, 1, 2, 3, 4, 5, 6};
  for (unsigned j = 0; j < 7; ++j) {
    const Fast::Ko2vr::PicaLightingTableInput& in = s.table_inputs[j];
    const std::array<float, 4> used = {static_cast<float>(in.selector), in.absolute ? 1.0f : 0.0f, in.scale, 1.0f};
    // Table 2 must leave the loop before the disable test: its bit is -1, which is no valid shift.
    // It depends instead on any_spot, which the light loop has to finish first.
    if (j == 2) {
      p.luts[j] = any_spot ? used : std::array<float, 4>{0.0f, 1.0f, 1.0f, 1.0f};
      continue;
    }
    const bool in_use = !(s.configuration_word1 >> kDisableBit[j] & 1) &&
                        Fast::Ko2vr::IsPicaLightingLutSamplerSupported(s.configuration, kSampler[j]);
    // A table not in use gets fixed values, with 0 in the last place as the mark, so its selector
    // and scale registers do not affect the key.
    p.luts[j] = in_use ? used : std::array<float, 4>{0.0f, 1.0f, 1.0f, 0.0f};
  }
}

}  // namespace Ko2vrNativeGame

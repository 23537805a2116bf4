// Procedural-texture configuration and the specialised sampler text.
#include "shader_pack_tool/pica_glsl/proctex.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace Ko2vrNativeGame {

namespace {

// Turns the procedural-texture registers and tables of a draw packet into GLSL in two ways. The
// specialised path decodes the registers into a config, checks it, then writes a sampler with
// tables and settings baked in as constants. The parametric path uses one fixed shader text and
// supplies register words and packed tables as uniform data. Both end in a GLSL function named
// pica_sample_proctex and follow the same steps: shift, noise, clamp, combine, table lookup,
// colour lookup. The word order and table offsets are a contract between the C++ packing and the
// GLSL text, so both must change together.
std::uint32_t bits(std::uint32_t v, unsigned lo, unsigned n) { return (v >> lo) & ((1u << n) - 1); }

// Exponent 0 counts as a normal exponent here; only an all-zero magnitude is zero.
float half(std::uint32_t h) {
  const std::uint32_t sign = (h >> 15 & 1) << 31;
  if ((h & 0x7FFF) == 0) return std::bit_cast<float>(sign);
  const std::uint32_t e = bits(h, 10, 5);
  // Adding 112 moves the exponent bias from 15 to 127, and the shift by 13 widens the 10-bit
  // mantissa to 23 bits. For example 0x3C00 has e = 15, which becomes 127 and gives 1.0. Exponent
  // 31 maps to 255, so infinities and NaNs stay non-finite and are dealt with when the literal is
  // formatted.
  return std::bit_cast<float>(sign | (e == 31 ? 255u : e + 112) << 23 | bits(h, 0, 10) << 13);
}

// Shifts the low n bits to the top of the word, then shifts back arithmetically so that bit n - 1
// fills the upper bits. With n = 12, 0xFFF gives -1 and 0x7FF gives 2047. n must be 1 to 32, since
// a shift by 32 is undefined.
std::int32_t signed_bits(std::uint32_t v, unsigned n) {
  return static_cast<std::int32_t>(v << (32 - n)) >> (32 - n);
}

// The index is not checked here, while the 3-bit register field can hold up to 7. Callers must
// have passed the config through valid() first, which limits the mode to 4. The entries must stay
// in the order of the cases in pt_clamp.
const char* clamp_line(std::uint8_t mode) {
  static constexpr const char* kLines[5] = {
      "@ = @ > 1.0 ? 0.0 : @;", "@ = min(@, 1.0);", "@ = fract(@);",
      "@ = int(@) % 2 == 0 ? fract(@) : 1.0 - fract(@);", "@ = @ > 0.5 ? 1.0 : 0.0;"};
  return kLines[mode];
}

// Every '@' in the template becomes the one-letter variable name, so a single clamp line serves
// both u and v.
std::string with_coordinate(const char* templ, char c) {
  std::string s(templ);
  for (char& ch : s)
    if (ch == '@') ch = c;
  return s;
}

// The expressions refer to GLSL locals named u and v, so the text can be used only after both are
// declared and clamped. The order matches the cases of pt_combine, including 0.0 for a value
// outside the table.
std::string combiner_text(std::uint8_t c) {
  static constexpr const char* kTexts[10] = {"u",
                                             "(u * u)",
                                             "v",
                                             "(v * v)",
                                             "((u + v) * 0.5)",
                                             "((u * u + v * v) * 0.5)",
                                             "min(sqrt(u * u + v * v), 1.0)",
                                             "min(u, v)",
                                             "max(u, v)",
                                             "min(((u + v) * 0.5 + sqrt(u * u + v * v)) * 0.5, 1.0)"};
  return c < 10 ? kTexts[c] : "0.0";
}

std::string shift_text(std::uint8_t shift, std::uint8_t clamp, const char* x) {
  const char* p = clamp == 3 ? "1.0" : "0.5";
  if (shift == 1) return fmt::format("{} * float((int({}) / 2) % 2)", p, x);
  if (shift == 2) return fmt::format("{} * float(((int({}) + 1) / 2) % 2)", p, x);
  return "0.0";
}

// A disabled unit passes whatever its other fields hold, and the alpha combiner counts only when
// separate alpha is on. Coordinate source 3 is not refused because the generator maps it to
// coordinate 0. A width of 0 would turn the level 0 scale, width - 1, into -1.
bool valid(const Ko2vrPicaProcTexConfig& c) {
  if (!c.enabled) return true;
  return c.u_clamp <= 4 && c.v_clamp <= 4 && c.color_combiner <= 9 && !(c.separate_alpha && c.alpha_combiner > 9) &&
         c.u_shift <= 2 && c.v_shift <= 2 && c.filter <= 5 && c.width != 0;
}

// Uses pica_proctex_noise_f, pica_proctex_noise_p and pica_proctex_lookup_value, which must come
// earlier in the shader because GLSL needs declarations before use. Four lattice corners each give
// a value from -1 to 1, and the fractions that blend them first pass through the noise table at
// offset 0.
constexpr const char* kNoiseFunctions = R"(
int pica_proctex_noise_rand_1d(int v) {
    const int table[16] = int[16](0, 4, 10, 8, 4, 9, 7, 12, 5, 15, 13, 14, 11, 15, 2, 11);
    return (((v % 9 + 2) * 3) & 0xF) ^ table[(v / 9) & 0xF];
}
float pica_proctex_noise_rand_2d(vec2 point) {
    const int table[16] = int[16](10, 2, 15, 8, 0, 7, 4, 5, 5, 13, 2, 6, 13, 9, 3, 14);
    int u2 = pica_proctex_noise_rand_1d(int(point.x));
    int v2 = pica_proctex_noise_rand_1d(int(point.y));
    v2 += ((u2 & 3) == 1) ? 4 : 0;
    v2 ^= (u2 & 1) * 6;
    v2 += 10 + u2;
    v2 &= 0xF;
    v2 ^= table[u2];
    return -1.0 + float(v2) * (2.0 / 15.0);
}
float pica_proctex_noise_coef(vec2 x) {
    vec2 grid = 9.0 * pica_proctex_noise_f * abs(x + pica_proctex_noise_p);
    vec2 point = floor(grid);
    vec2 fraction = grid - point;
    float g0 = pica_proctex_noise_rand_2d(point) * (fraction.x + fraction.y);
    float g1 = pica_proctex_noise_rand_2d(point + vec2(1.0, 0.0)) * (fraction.x + fraction.y - 1.0);
    float g2 = pica_proctex_noise_rand_2d(point + vec2(0.0, 1.0)) * (fraction.x + fraction.y - 1.0);
    float g3 = pica_proctex_noise_rand_2d(point + vec2(1.0, 1.0)) * (fraction.x + fraction.y - 2.0);
    float x_noise = pica_proctex_lookup_value(0, fraction.x);
    float y_noise = pica_proctex_lookup_value(0, fraction.y);
    return mix(mix(g0, g1, x_noise), mix(g2, g3, x_noise), y_noise);
}
)";

// Reads registers[0] as 0x080, 0x0A8, 0x0A9, 0x0AA and registers[1] as 0x0AB, 0x0AC, 0x0AD, the
// order register_words() writes. Table offsets in words are noise 0, RGB map 128, alpha map 256,
// colour 384 and colour difference 640, so word 385 is lut[96][1]. In pt_unorm the significand is
// added, not OR-ed, so that a rounding carry reaches the exponent: 255 with 8 bits rounds to
// 0x1000000, which lifts exponent 126 to 127 and gives exactly 1.0.
constexpr std::string_view kParametricEvaluator = R"(
#define PT fragment_uniforms.proctex_program
uint pt_word(int i) {
    return PT.lut[i >> 2][i & 3];
}
// n / (2^bits - 1) repeats the bit pattern of n; the pattern is normalised and
// its 24-bit significand rounded, which matches the literals decoded on the
// CPU where a reciprocal multiply on the GPU would not.
float pt_unorm(uint n, uint bits) {
    if (n == 0u) return 0.0;
    int leading = findMSB(n);
    uint pattern = n << uint(31 - leading);
    pattern |= pattern >> bits;
    pattern |= pattern >> (2u * bits);
    uint significand = (pattern >> 8u) + ((pattern >> 7u) & 1u);
    return uintBitsToFloat((uint(leading + 127 - int(bits)) << 23u) + (significand - 8388608u));
}
float pt_float16(uint raw) {
    raw &= 0xFFFFu;
    uint sign = (raw >> 15u) << 31u;
    float value;
    if ((raw & 0x7FFFu) == 0u) {
        value = uintBitsToFloat(sign);
    } else {
        uint e = (raw >> 10u) & 31u;
        value = uintBitsToFloat(sign | ((e == 31u ? 255u : e + 112u) << 23u) | ((raw & 0x3FFu) << 13u));
    }
    // Non-finite constants are written as the largest float literal.
    if (isinf(value) || isnan(value)) return value < 0.0 ? -3.402823466e+38 : 3.402823466e+38;
    return value;
}
float pt_value(int offset, float coord) {
    coord *= 128.0;
    float index = clamp(floor(coord), 0.0, 127.0);
    uint word = pt_word(offset + int(index));
    int d = int(word << 8u) >> 20;
    float difference = pt_unorm(uint(abs(d)), 12u);
    if (d < 0) difference = -difference;
    return clamp(pt_unorm(word & 0xFFFu, 12u) + difference * (coord - index), 0.0, 1.0);
}
vec4 pt_color(uint raw) {
    return vec4(pt_unorm(raw & 255u, 8u), pt_unorm((raw >> 8u) & 255u, 8u), pt_unorm((raw >> 16u) & 255u, 8u), pt_unorm(raw >> 24u, 8u));
}
vec4 pt_difference(uint raw) {
    ivec4 bytes = ivec4(int(raw << 24u) >> 24, int(raw << 16u) >> 24, int(raw << 8u) >> 24, int(raw) >> 24);
    return vec4(bytes) * (2.0 / 255.0);
}
float pt_shift(float coord, uint mode, uint clamp_mode) {
    if (mode == 0u) return 0.0;
    return (clamp_mode == 3u ? 1.0 : 0.5) * float(((int(coord) + (mode == 2u ? 1 : 0)) / 2) % 2);
}
float pt_clamp(float v, uint mode) {
    switch (mode) {
    case 0u: return v > 1.0 ? 0.0 : v;
    case 1u: return min(v, 1.0);
    case 2u: return fract(v);
    case 3u: return int(v) % 2 == 0 ? fract(v) : 1.0 - fract(v);
    case 4u: return v > 0.5 ? 1.0 : 0.0;
    default: return 0.0;
    }
}
float pt_combine(float u, float v, uint mode) {
    switch (mode) {
    case 0u: return u;
    case 1u: return u * u;
    case 2u: return v;
    case 3u: return v * v;
    case 4u: return (u + v) * 0.5;
    case 5u: return (u * u + v * v) * 0.5;
    case 6u: return min(sqrt(u * u + v * v), 1.0);
    case 7u: return min(u, v);
    case 8u: return max(u, v);
    case 9u: return min(((u + v) * 0.5 + sqrt(u * u + v * v)) * 0.5, 1.0);
    default: return 0.0;
    }
}
int pt_rand1(int v) {
    const int table[16] = int[16](0, 4, 10, 8, 4, 9, 7, 12, 5, 15, 13, 14, 11, 15, 2, 11);
    return (((v % 9 + 2) * 3) & 0xF) ^ table[(v / 9) & 0xF];
}
float pt_rand2(vec2 p) {
    const int table[16] = int[16](10, 2, 15, 8, 0, 7, 4, 5, 5, 13, 2, 6, 13, 9, 3, 14);
    int u2 = pt_rand1(int(p.x));
    int v2 = pt_rand1(int(p.y));
    v2 += ((u2 & 3) == 1) ? 4 : 0;
    v2 ^= (u2 & 1) * 6;
    v2 += 10 + u2;
    v2 &= 0xF;
    v2 ^= table[u2];
    return -1.0 + float(v2) * (2.0 / 15.0);
}
float pt_noise(vec2 x) {
    vec2 frequency = vec2(pt_float16(PT.registers[1].x), pt_float16(PT.registers[1].x >> 16u));
    vec2 phase = vec2(pt_float16(PT.registers[0].z >> 16u), pt_float16(PT.registers[0].w >> 16u));
    vec2 grid = 9.0 * frequency * abs(x + phase);
    vec2 point = floor(grid);
    vec2 fraction = grid - point;
    float g0 = pt_rand2(point) * (fraction.x + fraction.y);
    float g1 = pt_rand2(point + vec2(1.0, 0.0)) * (fraction.x + fraction.y - 1.0);
    float g2 = pt_rand2(point + vec2(0.0, 1.0)) * (fraction.x + fraction.y - 1.0);
    float g3 = pt_rand2(point + vec2(1.0, 1.0)) * (fraction.x + fraction.y - 2.0);
    float x_noise = pt_value(0, fraction.x);
    float y_noise = pt_value(0, fraction.y);
    return mix(mix(g0, g1, x_noise), mix(g2, g3, x_noise), y_noise);
}
vec4 pt_sample_color(float coord, int level) {
    const int high_offsets[4] = int[4](240, 248, 252, 254);
    int width = int((PT.registers[1].y >> 11u) & 255u) >> level;
    int offset = level < 4 ? int((PT.registers[1].z >> uint(8 * level)) & 255u) : high_offsets[level - 4];
    coord *= float(width - 1);
    if ((PT.registers[1].y & 1u) != 0u) {
        int i = int(coord) + offset;
        return pt_color(pt_word(384 + i)) + fract(coord) * pt_difference(pt_word(640 + i));
    }
    return pt_color(pt_word(384 + int(round(coord + float(offset)))));
}
// Explicit derivatives also let compute-based tests call the evaluator.
vec4 pica_proctex_evaluate(vec2 coordinates, vec2 duv) {
    uint r0a8 = PT.registers[0].y;
    uint r0ac = PT.registers[1].y;
    vec2 uv = abs(coordinates);
    float bias = pt_float16((r0a8 >> 20u) & 255u | ((r0ac >> 19u) & 255u) << 8u);
    float lod = log2(abs(float((r0ac >> 11u) & 255u) * bias) * (duv.x + duv.y));
    if (bias == 0.0) lod = 0.0;
    lod = clamp(lod, float((r0ac >> 3u) & 15u), float(min((r0ac >> 7u) & 15u, 7u)));
    uint u_clamp = r0a8 & 7u;
    uint v_clamp = (r0a8 >> 3u) & 7u;
    float u_shift = pt_shift(uv.y, (r0a8 >> 16u) & 3u, u_clamp);
    float v_shift = pt_shift(uv.x, (r0a8 >> 18u) & 3u, v_clamp);
    if ((r0a8 & 32768u) != 0u) {
        vec2 amplitude = vec2(float(int(PT.registers[0].z << 16u) >> 16), float(int(PT.registers[0].w << 16u) >> 16)) / 4095.0;
        uv += amplitude * pt_noise(uv);
        uv = abs(uv);
    }
    float u = pt_clamp(uv.x + u_shift, u_clamp);
    float v = pt_clamp(uv.y + v_shift, v_clamp);
    float lut_coord = pt_value(128, pt_combine(u, v, (r0a8 >> 6u) & 15u));
    uint filter_mode = r0ac & 7u;
    vec4 color;
    if (filter_mode <= 1u) {
        color = pt_sample_color(lut_coord, 0);
    } else if (filter_mode <= 3u) {
        color = pt_sample_color(lut_coord, int(round(lod)));
    } else {
        int lod_i = int(lod);
        float lod_f = fract(lod);
        color = pt_sample_color(lut_coord, lod_i);
        // Level 8 is not a PICA level: mix the next one only between levels.
        if (lod_f != 0.0) color = mix(color, pt_sample_color(lut_coord, lod_i + 1), lod_f);
    }
    if ((r0a8 & 16384u) != 0u) color.a = pt_value(256, pt_combine(u, v, (r0a8 >> 10u) & 15u));
    return color;
}
#undef PT

vec4 pica_sample_proctex() {
    if ((fragment_uniforms.proctex_program.registers[0].x & 1024u)==0u) return vec4(0.0);
    uint coord=(fragment_uniforms.proctex_program.registers[0].x>>8u)&3u;
    vec2 uv=coord==1u?pica_texcoord1:(coord==2u?pica_texcoord2:pica_texcoord0);
    return pica_proctex_evaluate(uv,max(abs(dFdx(abs(uv))),abs(dFdy(abs(uv)))));
}
)";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The shader that takes
// the text must already declare fragment_uniforms with its proctex_program member and the inputs
// pica_texcoord0 to pica_texcoord2.
std::string_view Ko2vrPicaProcTexParametricEvaluatorGlsl() { return kParametricEvaluator; }

namespace {

// The position of each word is fixed by the GLSL, which reads 0x0A8 as registers[0].y and 0x0AC as
// registers[1].y. The closing 0 fills the second group of four.
std::array<std::uint32_t, 8> register_words(const Ko2vrPicaDrawPacket& p) {
  return {p.Reg(0x080), p.Reg(0x0A8), p.Reg(0x0A9), p.Reg(0x0AA), p.Reg(0x0AB), p.Reg(0x0AC), p.Reg(0x0AD), 0};
}

// The five tables into the 896-word image, absent ones as zero.
void copy_tables(const Ko2vrPicaDrawPacket& p, std::uint32_t* image) {
  const std::pair<const std::uint32_t*, std::size_t> tables[5] = {
      {p.proctex_noise.Data(), 128}, {p.proctex_rgb_map.Data(), 128}, {p.proctex_alpha_map.Data(), 128},
      {p.proctex_color.Data(), 256}, {p.proctex_color_diff.Data(), 256}};
  // copy_n returns the position after the last word written, so the tables lie end to end at
  // offsets 0, 128, 256, 384 and 640. The destination must have room for all 896 words.
  for (auto [data, n] : tables) image = std::copy_n(data, n, image);
}

// Remembers the last table block built on a thread and the identities of the five tables it came
// from. The valid flag keeps the initial zero identities from being taken for a match.
struct ProcTexMemo {
  bool valid = false;
  std::array<std::uint64_t, 5> identities{};
  Ko2vrPicaProcTexTable block;
};

}  // namespace

// Register words are filled in even when the unit is off, so the shader can read the enable bit
// and return zero. The tables then keep their zero initial value.
Ko2vrPicaProcTexProgram BuildKo2vrPicaProcTexProgram(const Ko2vrPicaDrawPacket& packet) {
  Ko2vrPicaProcTexProgram program;
  program.registers = register_words(packet);
  if (packet.Reg(0x080) >> 10 & 1) copy_tables(packet, program.lut.data());
  return program;
}

void PopulateKo2vrPicaProcTexUniformState(const Ko2vrPicaDrawPacket& p, Ko2vrPicaProcTexUniformState& state) {
  // Set ahead of the early returns, so the registers follow the packet on every path, even when
  // the table block is reused or left empty.
  state.registers = register_words(p);
  const bool any_table = !p.proctex_noise.empty() || !p.proctex_rgb_map.empty() || !p.proctex_alpha_map.empty() ||
                         !p.proctex_color.empty() || !p.proctex_color_diff.empty();
  // The enable bit being clear, or all five tables being absent, gives an empty block and leaves
  // the memo as it was. A later draw with the remembered tables can therefore still share its
  // block.
  if (!(p.Reg(0x080) >> 10 & 1) || !any_table) {
    state.table = {};
    return;
  }
  // Each thread has its own memo, so no lock is needed here, and blocks are not matched across
  // threads.
  thread_local ProcTexMemo memo;
  const std::array<std::uint64_t, 5> identities = {p.proctex_noise.MutationIdentity(), p.proctex_rgb_map.MutationIdentity(),
                                                   p.proctex_alpha_map.MutationIdentity(), p.proctex_color.MutationIdentity(),
                                                   p.proctex_color_diff.MutationIdentity()};
  // Comparing five identities replaces copying and storing 896 words. This relies on a table's
  // identity changing whenever its contents change. Registers play no part in the match, so draws
  // that differ only in settings share the block.
  if (memo.valid && memo.identities == identities) {
    state.table = memo.block;
    return;
  }
  // Left uninitialised because copy_tables() writes all 896 words.
  std::array<std::uint32_t, 896> image;
  copy_tables(p, image.data());
  Ko2vrPicaProcTexTable block;
  // The block's 224 groups of four words are the same 3584 bytes as the flat image, so word i
  // lands in group i / 4, element i % 4.
  std::memcpy(block.MutableData(), image.data(), sizeof image);
  // The memo must take its copy before the block is moved into the state. In the other order it
  // would remember a moved-from block under valid identities.
  memo = {true, identities, block};
  state.table = std::move(block);
}

// GLSL has no literal for infinity or NaN, so these become the largest finite float, with NaN
// taking the positive one. Nine decimals in exponent form give ten significant digits, enough to
// restore any finite float exactly, and the text always reads as a float and not an integer.
std::string FormatProcTexFloat(float value) {
  if (std::isnan(value) || value == INFINITY) return "3.402823466e+38";
  if (value == -INFINITY) return "-3.402823466e+38";
  return fmt::format("{:.9e}", static_cast<double>(value));
}

// Unpacks the fields without judging them: a clamp mode of 5 to 7 or a combiner above 9 is kept as
// it is, for valid() to refuse. The fields passed through u8 are at most 8 bits wide, so the
// narrowing loses nothing.
Ko2vrPicaProcTexConfig DecodeKo2vrPicaProcTexConfig(const Ko2vrPicaDrawPacket& packet) {
  const std::uint32_t r80 = packet.Reg(0x080), a8 = packet.Reg(0x0A8), a9 = packet.Reg(0x0A9), aa = packet.Reg(0x0AA),
                      ab = packet.Reg(0x0AB), ac = packet.Reg(0x0AC), ad = packet.Reg(0x0AD);
  Ko2vrPicaProcTexConfig c;
  auto u8 = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  c.enabled = u8(bits(r80, 10, 1));
  c.separate_alpha = u8(bits(a8, 14, 1));
  c.noise_enabled = u8(bits(a8, 15, 1));
  c.coordinate_source = u8(bits(r80, 8, 2));
  c.u_clamp = u8(bits(a8, 0, 3));
  c.v_clamp = u8(bits(a8, 3, 3));
  c.color_combiner = u8(bits(a8, 6, 4));
  c.alpha_combiner = u8(bits(a8, 10, 4));
  c.u_shift = u8(bits(a8, 16, 2));
  c.v_shift = u8(bits(a8, 18, 2));
  c.filter = u8(bits(ac, 0, 3));
  c.lod_min = u8(bits(ac, 3, 4));
  c.lod_max = u8(bits(ac, 7, 4));
  c.width = u8(bits(ac, 11, 8));
  for (int i = 0; i < 4; ++i) c.lut_offsets[i] = u8(bits(ad, 8 * i, 8));
  // The 16-bit bias is split over two registers, its low byte in 0x0A8 from bit 20 and its high
  // byte in 0x0AC from bit 19. A high byte of 0x3C with a low byte of 0 makes 0x3C00, which is
  // 1.0.
  c.bias = half(bits(a8, 20, 8) | bits(ac, 19, 8) << 8);
  c.noise_frequency_u = half(bits(ab, 0, 16));
  c.noise_frequency_v = half(bits(ab, 16, 16));
  // The amplitude is a signed 16-bit integer in units of 1/4095, so 4095 means 1.0 and the range
  // runs to about 8 either way. The upper half of the same register is the phase, which is a half
  // float instead.
  c.noise_amplitude_u = static_cast<float>(signed_bits(bits(a9, 0, 16), 16)) / 4095.0f;
  c.noise_amplitude_v = static_cast<float>(signed_bits(bits(aa, 0, 16), 16)) / 4095.0f;
  c.noise_phase_u = half(bits(a9, 16, 16));
  c.noise_phase_v = half(bits(aa, 16, 16));
  return c;
}

bool Ko2vrPicaReferencesProceduralTexture(const Ko2vrPicaDrawPacket& packet) {
  for (std::uint32_t base : Fast::Renderer3ds::kPicaTevStageBase) {
    const std::uint32_t src = packet.Reg(base);
    // These are the six 4-bit source fields of a stage, three for colour and three for alpha; 6
    // selects the procedural texture. A match counts even if the stage's operation ignores that
    // source or the unit is disabled.
    for (unsigned shift : {0u, 4u, 8u, 16u, 20u, 24u})
      if (bits(src, shift, 4) == 6) return true;
  }
  return false;
}

bool Ko2vrPicaProceduralTextureConfigurationSupported(const Ko2vrPicaDrawPacket& packet) {
  return valid(DecodeKo2vrPicaProcTexConfig(packet));
}

bool GenerateKo2vrPicaProceduralTextureSampler(const Ko2vrPicaDrawPacket& packet, std::string& out, std::string* error) {
  // Cleared before any check, so a disabled unit or a refused config leaves empty text and not the
  // caller's old contents.
  out.clear();
  const Ko2vrPicaProcTexConfig c = DecodeKo2vrPicaProcTexConfig(packet);
  if (!c.enabled) return true;
  // Must come before any text is built, because clamp_line() indexes its table without a check.
  // The message is written only if the caller passed a string for it.
  if (!valid(c)) {
    if (error)
      *error = fmt::format(
          "PICA procedural texture configuration is invalid: clamp={},{} combiner={},{} shift={},{} filter={} width={}",
          c.u_clamp, c.v_clamp, c.color_combiner, c.alpha_combiner, c.u_shift, c.v_shift, c.filter, c.width);
    return false;
  }
  auto F = FormatProcTexFloat;
  // Writes n entries parted by commas and then closes the constructor. The last entry gets no
  // comma, since GLSL does not accept a trailing one in an argument list.
  auto list = [&](std::size_t n, auto entry) {
    for (std::size_t k = 0; k < n; ++k) out += entry(k) + (k + 1 < n ? ",\n" : "\n");
    out += ");\n";
  };
  const std::uint32_t* value_tables[3] = {packet.proctex_noise.Data(), packet.proctex_rgb_map.Data(),
                                          packet.proctex_alpha_map.Data()};
  out += "const vec2 pica_proctex_value_lut[384] = vec2[384](\n";
  list(384, [&](std::size_t k) {
    // The three tables form one array of 384, so k = 130 is entry 2 of the RGB map. The emitted
    // lookups select a table by adding 0, 128 or 256 to the index.
    const std::uint32_t w = value_tables[k / 128][k % 128];
    // The low 12 bits are the value and the next 12 the signed step to the following entry, both
    // in units of 1/4095. A step field of 0xFFF is -1, or about -0.000244.
    return "vec2(" + F(static_cast<float>(bits(w, 0, 12)) / 4095.0f) + "," +
           F(static_cast<float>(signed_bits(bits(w, 12, 12), 12)) / 4095.0f) + ")";
  });
  out += "const vec4 pica_proctex_color_lut[256] = vec4[256](\n";
  list(256, [&](std::size_t k) {
    const std::uint32_t w = packet.proctex_color.Data()[k];
    std::string s = "vec4(";
    // Red is in the lowest byte and alpha in the highest, so 0xFF000080 becomes (128/255, 0, 0,
    // 1).
    for (int i = 0; i < 4; ++i) s += (i ? "," : "") + F(static_cast<float>(bits(w, 8 * i, 8)) / 255.0f);
    return s + ")";
  });
  out += "const vec4 pica_proctex_color_diff_lut[256] = vec4[256](\n";
  list(256, [&](std::size_t k) {
    const std::uint32_t w = packet.proctex_color_diff.Data()[k];
    std::string s = "vec4(";
    for (int i = 0; i < 4; ++i)
      s += (i ? "," : "") + F(static_cast<float>(signed_bits(bits(w, 8 * i, 8), 8)) * 0.007843138f);
    return s + ")";
  });
  // The index stops at 127 but the fraction is taken from the unclamped coordinate. A coordinate
  // of 1.0 thus gives index 127 and fraction 1.0, the far end of the last segment. It is emitted
  // ahead of the noise functions because they call it.
  out +=
      "\nfloat pica_proctex_lookup_value(int offset, float coord) {\n"
      "    coord *= 128.0;\n"
      "    float index_i = clamp(floor(coord), 0.0, 127.0);\n"
      "    float index_f = coord - index_i;\n"
      "    vec2 entry = pica_proctex_value_lut[int(index_i) + offset];\n"
      "    return clamp(entry.x + entry.y * index_f, 0.0, 1.0);\n"
      "}\n";
  if (c.noise_enabled) {
    out += "const vec2 pica_proctex_noise_f = vec2(" + F(c.noise_frequency_u) + "," + F(c.noise_frequency_v) + ");\n";
    out += "const vec2 pica_proctex_noise_a = vec2(" + F(c.noise_amplitude_u) + "," + F(c.noise_amplitude_v) + ");\n";
    out += "const vec2 pica_proctex_noise_p = vec2(" + F(c.noise_phase_u) + "," + F(c.noise_phase_v) + ");\n";
    out += kNoiseFunctions;
  }
  // The odd filter values blend within a level, while the pairs 0-1, 2-3 and 4-5 decide how the
  // level is chosen further down.
  const bool linear = c.filter == 1 || c.filter == 3 || c.filter == 5;
  out += "vec4 pica_sample_proctex_color(float lut_coord, int level) {\n";
  out += fmt::format("    int lut_width = {} >> level;\n", c.width);
  // Levels 0 to 3 start at offsets from register 0x0AD and levels 4 to 7 at fixed ones, the same
  // as high_offsets in the parametric evaluator.
  out += fmt::format("    const int lut_offsets[8] = int[8]({},{},{},{},240,248,252,254);\n", c.lut_offsets[0],
                     c.lut_offsets[1], c.lut_offsets[2], c.lut_offsets[3]);
  out += "    int lut_offset = lut_offsets[level];\n    lut_coord *= float(lut_width - 1);\n";
  // With width 16, level 0, offset 0 and a coordinate of 0.25, the position is 3.75. The linear
  // form takes entry 3 plus 0.75 of its difference, while the nearest form rounds to entry 4.
  out += linear ? "    int lut_index_i = int(lut_coord) + lut_offset;\n"
                  "    float lut_index_f = fract(lut_coord);\n"
                  "    return pica_proctex_color_lut[lut_index_i] + lut_index_f * pica_proctex_color_diff_lut[lut_index_i];\n"
                : "    lut_coord += float(lut_offset);\n"
                  "    return pica_proctex_color_lut[int(round(lut_coord))];\n";
  out += "}\n";
  out += "vec4 pica_sample_proctex() {\n";
  out += fmt::format("    vec2 uv = abs(pica_texcoord{});\n", c.coordinate_source == 3 ? 0 : c.coordinate_source);
  // Derivatives are taken before the shifts, noise and clamping, so jumps added by those steps do
  // not affect the level of detail.
  out += "    vec2 duv = max(abs(dFdx(uv)), abs(dFdy(uv)));\n";
  out += "    const float proctex_bias = " + F(c.bias) + ";\n";
  // With width 16, bias 1.0 and a summed derivative of 0.5, this is log2(8) = 3. A bias of 0 would
  // take the logarithm of zero, which GLSL leaves undefined, so the next line puts 0 in its place
  // before the clamp.
  out += fmt::format("    float lod = log2(abs(float({}) * proctex_bias) * (duv.x + duv.y));\n", c.width);
  out += "    if (proctex_bias == 0.0) lod = 0.0;\n";
  // The upper limit is cut to 7 because the offset table has eight levels, while the register
  // field can hold up to 15.
  out += "    lod = clamp(lod, " + F(c.lod_min) + ", " + F(std::min<std::uint8_t>(c.lod_max, 7)) + ");\n";
  // Both shifts are worked out from the coordinates before noise moves them, so these lines must
  // stay above the noise step.
  out += "    float u_shift = " + shift_text(c.u_shift, c.u_clamp, "uv.y") + ";\n";
  out += "    float v_shift = " + shift_text(c.v_shift, c.v_clamp, "uv.x") + ";\n";
  // Noise can push a coordinate below zero, so the absolute value is taken again before the shift
  // and clamp steps, which work on non-negative input.
  if (c.noise_enabled) out += "    uv += pica_proctex_noise_a * pica_proctex_noise_coef(uv);\n    uv = abs(uv);\n";
  out += "    float u = uv.x + u_shift;\n    float v = uv.y + v_shift;\n";
  out += with_coordinate(clamp_line(c.u_clamp), 'u') + "\n" + with_coordinate(clamp_line(c.v_clamp), 'v') + "\n";
  out += "    float lut_coord = pica_proctex_lookup_value(128, " + combiner_text(c.color_combiner) + ");\n";
  // Filters 0 and 1 stay on level 0, 2 and 3 round to the nearest level, and 4 and 5 mix two
  // levels. A lod of 3.25 mixes levels 3 and 4 with weight 0.25.
  if (c.filter <= 1) {
    out += "    vec4 final_color = pica_sample_proctex_color(lut_coord, 0);\n";
  } else if (c.filter <= 3) {
    out += "    vec4 final_color = pica_sample_proctex_color(lut_coord, int(round(lod)));\n";
  } else {
    // The next level stays within the eight offsets.
    out += "    int lod_i = int(lod);\n    float lod_f = fract(lod);\n"
           "    vec4 final_color = mix(pica_sample_proctex_color(lut_coord, lod_i), "
           "pica_sample_proctex_color(lut_coord, min(lod_i + 1, 7)), lod_f);\n";
  }
  // Separate alpha runs the same clamped u and v through its own combiner and the alpha map at
  // offset 256, replacing the alpha of the colour table.
  if (c.separate_alpha) {
    out += "    float final_alpha = pica_proctex_lookup_value(256, " + combiner_text(c.alpha_combiner) + ");\n";
    out += "    return vec4(final_color.rgb, final_alpha);\n";
  } else {
    out += "    return final_color;\n";
  }
  out += "}\n";
  return true;
}

}  // namespace Ko2vrNativeGame

// Fragment lighting support checks, layout, state key and GLSL. The
// specialised text carries only what the configuration uses (lookup
// functions per table kind, half vectors and dot products only for the
// inputs some table reads); the parametric text reads the lighting program
// from the uniform block.
#include "shader_pack_tool/pica_glsl/fragment_lighting.hpp"

#include <charconv>

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/proctex.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace Ko2vrNativeGame {

namespace {

// Builds the GLSL for per-fragment lighting, along with the layout, uniform values and cache key
// that go with it. A packet first passes the enable gate, then its registers are decoded into a
// lighting state, and the support check must accept that state before text is generated. Helper
// functions go into one string and statements into another; the statements expect pica_normquat
// and pica_view to be in scope and assign primary_fragment_color and secondary_fragment_color.
// Light numbers and table scales become literals in the specialised text, while colours, positions
// and attenuation factors are read from uniforms in both forms.
constexpr std::uint32_t kEnable = 0x08F, kDisable = 0x1C6;
// The values index the luts array of the lighting program and the wanted array in specialised, so
// their order must match both. They also serve as table rows in the lookups, except SP, whose row
// is 8 plus the light number.
enum Table : unsigned { D0 = 0, D1 = 1, SP = 2, FR = 3, RB = 4, RG = 5, RR = 6 };

Fast::Renderer3ds::PicaPagedRegisterView view_of(const Ko2vrPicaDrawPacket& packet) {
  return Fast::Renderer3ds::PicaPagedRegisterView::Of(packet);
}

// Absorbs the low bytes of v, lowest first, one FNV-1a step per byte. The default of 4 drops the
// upper half of a 64-bit value, which is why the structural key is fed with 8.
std::uint64_t feed(std::uint64_t h, std::uint64_t v, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3;
  return h;
}
// Absorbs all 64 bits in one xor and multiply. It gives a different result from feed for the same
// value, so swapping the two changes the keys.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x9FFAAC085635BC91; }

// GLSL needs a function declared before its first call, so the dot products come ahead of the
// normalise and length helpers. The precise qualifier keeps the compiler from regrouping or fusing
// these sums in ways that would make equal expressions differ between shaders.
constexpr std::string_view kCommonFunctions = R"(
float pica_lighting_dot(vec2 a, vec2 b) { precise float r = a.x * b.x + a.y * b.y; return r; }
float pica_lighting_dot(vec3 a, vec3 b) { precise float r = a.x * b.x + a.y * b.y + a.z * b.z; return r; }
float pica_lighting_dot(vec4 a, vec4 b) {
    precise float r = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    return r;
}
vec3 pica_lighting_normalize(vec3 v) { precise vec3 r = v * inversesqrt(pica_lighting_dot(v, v)); return r; }
vec4 pica_lighting_normalize(vec4 v) { precise vec4 r = v * inversesqrt(pica_lighting_dot(v, v)); return r; }
float pica_lighting_length(vec3 v) { precise float r = sqrt(pica_lighting_dot(v, v)); return r; }
vec3 pica_lighting_cross(vec3 a, vec3 b) {
    precise vec3 r = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    return r;
}
)";

// Rotates v by q without building a matrix, and holds for a unit quaternion only, so both bodies
// normalise pica_normquat first. With q = (0, 0, 1, 0) and v = (1, 0, 0) the inner cross product
// is (0, 1, 0), the outer one is (-1, 0, 0), and the result is (-1, 0, 0), a half turn about z.
constexpr std::string_view kQuaternionRotate =
    "vec3 pica_quaternion_rotate(vec4 q, vec3 v) {\n"
    "    precise vec3 rotated = v + 2.0 * pica_lighting_cross(q.xyz, pica_lighting_cross(q.xyz, v) + q.w * v);\n"
    "    return rotated;\n"
    "}\n";

// A texel holds a 12-bit value in bits 0 to 11, an 11-bit step size in bits 12 to 22 and the sign
// of the step in bit 23. The table is the row and the entry is the column. Raw 0xFFF800 gives a
// value of about 0.5 and a step of -1.0, so a delta of 0.25 returns about 0.25.
constexpr std::string_view kLutBlock =
    "layout(set=0,binding=13) uniform usampler2D pica_lighting_lut;\n"
    "float pica_lighting_lut_lookup(int table_index, int entry_index, float delta) {\n"
    "    uint raw = texelFetch(pica_lighting_lut, ivec2(entry_index, table_index), 0).r;\n"
    "    float value = float(raw & 0xFFFu) / 4095.0;\n"
    "    float difference = float((raw >> 12u) & 0x7FFu) / 2047.0;\n"
    "    if ((raw & 0x800000u) != 0u) difference = -difference;\n"
    "    precise float result = value + difference * delta;\n"
    "    return result;\n"
    "}\n";

// Spreads 0 to 1 over 256 entries. Position 0.5 reads entry 128 with delta 0; position 1.0 would
// be entry 256, so it is clamped to 255 and delta becomes 1.0, which reaches the far end of the
// last step.
constexpr std::string_view kUnsignedLookup =
    "float pica_lighting_lut_unsigned(int table_index, float position) {\n"
    "    int entry_index = int(clamp(floor(position * 256.0), 0.0, 255.0));\n"
    "    precise float delta = position * 256.0 - float(entry_index);\n"
    "    return pica_lighting_lut_lookup(table_index, entry_index, delta);\n"
    "}\n";

// Spreads -1 to 1 over the same 256 entries, with the negative half stored in 128 to 255. Position
// -0.3 scales to -38.4, floors to -39 with delta 0.6, and wraps to entry 217. The delta is taken
// before the wrap, otherwise it would be off by 256.
constexpr std::string_view kSignedLookup =
    "float pica_lighting_lut_signed(int table_index, float position) {\n"
    "    int signed_index = int(clamp(floor(position * 128.0), -128.0, 127.0));\n"
    "    precise float delta = position * 128.0 - float(signed_index);\n"
    "    int entry_index = signed_index < 0 ? signed_index + 256 : signed_index;\n"
    "    return pica_lighting_lut_lookup(table_index, entry_index, delta);\n"
    "}\n";

// The parametric functions call both lookups by name, so both must exist even when the state reads
// no table. These versions also leave the texture at binding 13 undeclared.
constexpr std::string_view kLookupStubs =
    "float pica_lighting_lut_unsigned(int t, float p) { return 1.0; }\n"
    "float pica_lighting_lut_signed(int t, float p) { return 1.0; }\n";

// In control.w, bits 4 and 5 hold the bump mode, bit 6 rebuilds z, bit 7 turns the shadow sample
// on and bit 8 inverts it. In a luts entry, x picks the input, a non-zero y picks the unsigned
// table and z is the scale; w, the in-use flag, is left to the caller. Input 5 stays 0.0 unless
// control.y is 8, the same rule the specialised emitter applies.
constexpr std::string_view kParametricFunctions = R"(
void pica_program_surface_uniform(vec4 bump_sample, vec4 shadow_sample,
                                  out vec3 n, out vec3 t, out vec4 shadow) {
    uvec4 ctrl = fragment_uniforms.lighting_program.control;
    n = vec3(0.0, 0.0, 1.0);
    t = vec3(1.0, 0.0, 0.0);
    uint mode = (ctrl.w >> 4u) & 3u;
    if (mode == 1u) {
        precise vec3 bumped = 2.0 * bump_sample.rgb - vec3(1.0);
        if ((ctrl.w & 64u) != 0u) bumped.z = sqrt(max(1.0 - pica_lighting_dot(bumped.xy, bumped.xy), 0.0));
        n = bumped;
    } else if (mode == 2u) {
        t = 2.0 * bump_sample.rgb - vec3(1.0);
    }
    shadow = vec4(1.0);
    if ((ctrl.w & 128u) != 0u) shadow = (ctrl.w & 256u) != 0u ? vec4(1.0) - shadow_sample : shadow_sample;
}

float pica_program_lut_uniform(int sampler_index, int table_index, bool two_sided,
                               vec3 n, vec3 t, vec3 v, vec3 l, vec3 h, vec3 spot) {
    vec4 config = fragment_uniforms.lighting_program.luts[sampler_index];
    precise float x = 0.0;
    switch (int(config.x)) {
    case 0: x = pica_lighting_dot(n, pica_lighting_normalize(h)); break;
    case 1: x = pica_lighting_dot(v, pica_lighting_normalize(h)); break;
    case 2: x = pica_lighting_dot(n, v); break;
    case 3: x = pica_lighting_dot(l, n); break;
    case 4: x = pica_lighting_dot(l, spot); break;
    case 5:
        if (fragment_uniforms.lighting_program.control.y == 8u) {
            vec3 hn = pica_lighting_normalize(h);
            x = pica_lighting_dot(hn - n * pica_lighting_dot(n, hn), t);
        }
        break;
    }
    if (config.y != 0.0) {
        x = two_sided ? abs(x) : max(x, 0.0);
        precise float unsigned_result = config.z * pica_lighting_lut_unsigned(table_index, x);
        return unsigned_result;
    }
    precise float signed_result = config.z * pica_lighting_lut_signed(table_index, x);
    return signed_result;
}
)";

// One uniform lookup of the light loop: sampler s, table t.
constexpr std::string_view kLookupArguments =
    "two_sided, pica_lighting_normal, pica_lighting_tangent, pica_normalized_view, l, h, spot)";

// "name = initial", replaced by the uniform lookup of sampler and table n when that table is in use.
std::string uniform_lookup(const char* name, const char* initial, int n) {
  // kLookupArguments already ends with the closing parenthesis, so the format adds just the
  // semicolon. With ("green", "red", 5) the shader starts green as a copy of red and overwrites it
  // if luts[5].w is non-zero.
  return fmt::format(
      "        float {0} = {1};\n        if (fragment_uniforms.lighting_program.luts[{2}].w != 0.0) {0} = "
      "pica_program_lut_uniform({2}, {2}, {3};\n",
      name, initial, n, kLookupArguments);
}

// The loop counts slots, but the uniform arrays are indexed by the light number i found in
// lights[slot].x, so mixing up slot and i would light with the wrong data. The flag bits are 1 for
// no view offset, 2 for two-sided, 4 and 8 for the geometric factors, 16 for shadow, 32 for spot
// and 64 for distance. The text relies on the normal, tangent, view, sum and shadow variables that
// the generator declares ahead of it.
std::string parametric_light_loop() {
  std::string s =
      "\n    uvec4 lp_control = fragment_uniforms.lighting_program.control;\n"
      "    for (uint slot = 0u; slot < lp_control.x; ++slot) {\n"
      "        uvec4 lp_light = fragment_uniforms.lighting_program.lights[slot];\n"
      "        uint i = lp_light.x;\n"
      "        uint flags = lp_light.y;\n"
      "        bool two_sided = (flags & 2u) != 0u;\n"
      "        vec3 l = fragment_uniforms.lighting_position[i].xyz;\n"
      "        if ((flags & 1u) == 0u) l += pica_view;\n"
      "        float distance_to_light = pica_lighting_length(l);\n"
      "        l = pica_lighting_normalize(l);\n"
      "        vec3 spot = fragment_uniforms.lighting_spot_direction[i].xyz;\n"
      "        vec3 h = pica_normalized_view + l;\n"
      "        float ndotl = pica_lighting_dot(l, pica_lighting_normal);\n"
      "        ndotl = two_sided ? abs(ndotl) : max(ndotl, 0.0);\n"
      "        float highlight = (lp_control.w & 1u) != 0u ? sign(ndotl) : 1.0;\n"
      "        float geo = 0.0;\n"
      "        if ((flags & 12u) != 0u) {\n"
      "            float hlength = pica_lighting_dot(h, h);\n"
      "            geo = hlength == 0.0 ? 0.0 : min(ndotl / hlength, 1.0);\n"
      "        }\n"
      "        float spot_attenuation = 1.0;\n"
      "        if ((flags & 32u) != 0u) spot_attenuation = pica_program_lut_uniform(2, 8 + int(i), ";
  // The spot lookup takes its input and scale from luts[2] but its row from the light, and the
  // distance lookup uses row 16 + i: light 3 reads rows 11 and 19.
  s += kLookupArguments;
  s +=
      ";\n"
      "        float distance_attenuation = 1.0;\n"
      "        if ((flags & 64u) != 0u) distance_attenuation = pica_lighting_lut_unsigned(16 + int(i), "
      "clamp(fragment_uniforms.lighting_attenuation[i].y * distance_to_light + "
      "fragment_uniforms.lighting_attenuation[i].x, 0.0, 1.0));\n"
      "        float attenuation = spot_attenuation * distance_attenuation;\n";
  s += uniform_lookup("d0", "1.0", 0);
  s += "        vec3 s0 = fragment_uniforms.lighting_specular0[i].rgb * d0;\n"
       "        if ((flags & 4u) != 0u) s0 *= geo;\n";
  // Red has to be declared before green and blue, because they fall back to it when their own
  // table is off.
  s += uniform_lookup("red", "1.0", 6);
  s += uniform_lookup("green", "red", 5);
  s += uniform_lookup("blue", "red", 4);
  s += uniform_lookup("d1", "1.0", 1);
  // The lookup through luts[3] runs in the last slot alone, so the alpha it writes comes from that
  // light's vectors. The alpha is scaled by the shadow factor once, after the loop, and not per
  // light.
  s +=
      "        vec3 s1 = fragment_uniforms.lighting_specular1[i].rgb * vec3(red, green, blue) * d1;\n"
      "        if ((flags & 8u) != 0u) s1 *= geo;\n"
      "        if (slot + 1u == lp_control.x && fragment_uniforms.lighting_program.luts[3].w != 0.0) {\n"
      "            float f = pica_program_lut_uniform(3, 3, ";
  s += kLookupArguments;
  s +=
      ";\n"
      "            if ((lp_control.z & 1u) != 0u) pica_diffuse_sum.a = f;\n"
      "            if ((lp_control.z & 2u) != 0u) pica_specular_sum.a = f;\n"
      "        }\n"
      "        vec3 diffuse = fragment_uniforms.lighting_diffuse[i].rgb * ndotl;\n"
      "        if ((lp_control.w & 2u) != 0u && (flags & 16u) != 0u) diffuse *= pica_shadow_factor.rgb;\n"
      "        pica_diffuse_sum.rgb += diffuse * attenuation + fragment_uniforms.lighting_ambient[i].rgb * attenuation;\n"
      "        vec3 specular = (s0 + s1) * highlight * attenuation;\n"
      "        if ((lp_control.w & 4u) != 0u && (flags & 16u) != 0u) specular *= pica_shadow_factor.rgb;\n"
      "        pica_specular_sum.rgb += specular;\n"
      "    }\n"
      "    if ((lp_control.w & 8u) != 0u) {\n"
      "        if ((lp_control.z & 1u) != 0u) pica_diffuse_sum.a *= pica_shadow_factor.a;\n"
      "        if ((lp_control.z & 2u) != 0u) pica_specular_sum.a *= pica_shadow_factor.a;\n"
      "    }\n";
  return s;
}

// Global ambient is added once, after the lights and before the clamp. With no lights the primary
// colour is the clamped global ambient with alpha 1.0 and the secondary is opaque black.
constexpr std::string_view kClosingBlock =
    "    pica_diffuse_sum.rgb += fragment_uniforms.lighting_global_ambient.rgb;\n"
    "    primary_fragment_color = clamp(pica_diffuse_sum, vec4(0.0), vec4(1.0));\n"
    "    secondary_fragment_color = clamp(pica_specular_sum, vec4(0.0), vec4(1.0));\n";

// Holds references to the program and the body string, so it must not outlive them. It is rebuilt
// for each slot because two_sided differs between lights.
struct LookupContext {
  const Fast::Renderer3ds::PicaLightingProgram& program;
  std::uint32_t configuration;
  bool two_sided;
  std::string& out;
};

// The entry gives input, scale and signedness, and the table gives the row; they differ just for
// the spot lookup. The line emitted declares name, so a name can appear once per light block. An
// entry of input 0, unsigned, scale 2 on a one-sided light yields "precise float d0 = 2.0 *
// pica_lighting_lut_unsigned(0, max(lut_nh, 0.0));".
void EmitPicaLightingLutLookup(const LookupContext& c, const char* name, unsigned entry, unsigned table) {
  const auto& e = c.program.luts[entry];
  static constexpr const char* kInputs[6] = {"lut_nh", "lut_vh", "pica_lut_nv", "raw_ndotl", "lut_ls", "lut_cp"};
  const auto selector = static_cast<unsigned>(e[0]);
  // Input 5 is honoured for configuration 8 alone, since lut_cp is not declared otherwise. Other
  // selectors without a variable become the literal 0.0, which keeps the text compilable.
  std::string x = selector < 5 || (selector == 5 && c.configuration == 8) ? kInputs[selector] : "0.0";
  const std::string scale = FormatGlslFloatLiteral(e[2]);
  // The signed table covers negative inputs itself, so the input goes in unchanged. The unsigned
  // path below must first fold or clamp it to zero or above.
  if (e[1] == 0.0f) {
    c.out += fmt::format("        precise float {} = {} * pica_lighting_lut_signed({}, {});\n", name, scale, table, x);
    return;
  }
  x = c.two_sided ? "abs(" + x + ")" : "max(" + x + ", 0.0)";
  c.out += fmt::format("        precise float {} = {} * pica_lighting_lut_unsigned({}, {});\n", name, scale, table, x);
}

// Settles at generation time the choices the parametric text makes while running, by testing the
// same control, light and luts fields. A first pass over the lights finds which functions and
// shared variables are needed, then one block of statements is written per light. A variable may
// be declared only if some later line reads it, but must be declared whenever one does, so the
// conditions here have to move together.
void specialised(const Fast::Ko2vr::PicaFragmentLightingState& state, std::string_view bump_sample,
                 std::string_view shadow_sample, std::string& functions, std::string& body) {
  Fast::Renderer3ds::PicaLightingProgram p;
  BuildPicaLightingProgram(state, p);
  const std::uint32_t count = p.control[0], config = p.control[1], F = p.control[2], W = p.control[3];
  auto used = [&](unsigned j) { return p.luts[j][3] != 0.0f; };
  // The lookup is pointless without an alpha to write (F bit 0 or 1) or a last light to run in, so
  // either case drops it.
  const bool fresnel = used(FR) && (F & 3) && count > 0;
  bool spot_used = false, distance_used = false, shadowed = false;
  for (std::uint32_t s = 0; s < count; ++s) {
    // Shifts bind tighter than &, so this reads (flags >> 5) & 1. Flags of 0x60 set both spot_used
    // and distance_used.
    spot_used |= p.lights[s][1] >> 5 & 1;
    distance_used |= p.lights[s][1] >> 6 & 1;
    shadowed |= p.lights[s][1] >> 4 & 1;
  }
  // Turns a table's input selector into a mask bit, so that tables sharing an input share one
  // variable. A selector of 8 or more gives 0, since the emitter writes 0.0 for it and no variable
  // is needed.
  auto selector_bit = [&](unsigned j) {
    const auto sel = static_cast<unsigned>(p.luts[j][0]);
    return sel < 8 ? 1u << sel : 0u;
  };
  // Union of the inputs read by any light. It decides what is set up once before the light blocks,
  // while the mask l inside the loop does the same for a single light.
  unsigned m = 0;
  bool need_unsigned = distance_used, need_signed = false;
  if (count == 0) {
    need_unsigned = false;
  } else {
    // The spot entry follows the per-light flags rather than used(SP), because each light switches
    // its own spot table on.
    const bool wanted[7] = {used(D0), used(D1), spot_used, fresnel, used(RB), used(RG), used(RR)};
    for (unsigned j : {D0, D1, SP, FR, RB, RG, RR}) {
      if (!wanted[j]) continue;
      m |= selector_bit(j);
      (p.luts[j][1] == 0.0f ? need_signed : need_unsigned) = true;
    }
  }
  // Both position functions call the texel lookup in kLutBlock, so that block has to be appended
  // first.
  if (need_unsigned || need_signed) {
    functions += kLutBlock;
    if (need_unsigned) functions += kUnsignedLookup;
    if (need_signed) functions += kSignedLookup;
  }
  // The tangent matters to input 5 alone, and that input counts for configuration 8 alone, so its
  // rotation is skipped in other cases.
  const bool tangent = config == 8 && (m >> 5 & 1);
  const std::uint32_t bump_mode = W >> 4 & 3;

  body += "    precise vec4 pica_diffuse_sum = vec4(0.0, 0.0, 0.0, 1.0);\n"
          "    precise vec4 pica_specular_sum = vec4(0.0, 0.0, 0.0, 1.0);\n";
  const std::string bump_line = "    vec4 pica_bump_sample = " + std::string(bump_sample) + ";\n";
  if (bump_mode == 1) {
    body += bump_line + "    precise vec3 pica_surface_normal = 2.0 * pica_bump_sample.rgb - vec3(1.0);\n";
    // Rebuilds z from x and y for a unit normal: x = 0.6 and y = 0 give z = 0.8. The max keeps the
    // square root defined when x and y are already longer than 1.
    if (W >> 6 & 1)
      body += "    pica_surface_normal.z = sqrt(max(1.0 - pica_lighting_dot(pica_surface_normal.xy, "
              "pica_surface_normal.xy), 0.0));\n";
    if (tangent) body += "    vec3 pica_surface_tangent = vec3(1.0, 0.0, 0.0);\n";
  } else {
    body += "    vec3 pica_surface_normal = vec3(0.0, 0.0, 1.0);\n";
    if (bump_mode == 2)
      body += bump_line + "    precise vec3 pica_surface_tangent = 2.0 * pica_bump_sample.rgb - vec3(1.0);\n";
    else if (tangent)
      body += "    vec3 pica_surface_tangent = vec3(1.0, 0.0, 0.0);\n";
  }
  // Must be true whenever a later line names pica_shadow_factor: the two per-light
  // multiplications, which need W bit 1 or 2 and a shadowed light, or the alpha scaling after the
  // lights, which needs W bit 3. A new use of the factor has to be added here too, or the shader
  // will not compile.
  if ((W >> 7 & 1) && ((shadowed && (W & 6)) || ((W >> 3 & 1) && (F & 3)))) {
    if (W >> 8 & 1)
      body += "    vec4 pica_shadow_sample = " + std::string(shadow_sample) +
              ";\n    vec4 pica_shadow_factor = vec4(1.0) - pica_shadow_sample;\n";
    else
      body += "    vec4 pica_shadow_factor = " + std::string(shadow_sample) + ";\n";
  }
  body += "    precise vec4 pica_normal_quaternion = pica_lighting_normalize(pica_normquat);\n"
          "    precise vec3 pica_lighting_normal = pica_quaternion_rotate(pica_normal_quaternion, pica_surface_normal);\n";
  if (tangent)
    body += "    precise vec3 pica_lighting_tangent = pica_quaternion_rotate(pica_normal_quaternion, pica_surface_tangent);\n";
  body += "    vec3 normal = pica_lighting_normal;\n"
          "    precise vec3 pica_normalized_view = pica_lighting_normalize(pica_view);\n";
  // This product does not depend on the light, so it is computed once outside the blocks.
  if (m >> 2 & 1) body += "    precise float pica_lut_nv = pica_lighting_dot(pica_lighting_normal, pica_normalized_view);\n";

  for (std::uint32_t slot = 0; slot < count; ++slot) {
    const std::uint32_t i = p.lights[slot][0], g = p.lights[slot][1];
    const bool last = slot + 1 == count;
    // Inputs this light reads. The Fresnel input is added for the last light alone, matching where
    // its lookup is emitted.
    unsigned l = 0;
    if (used(D0)) l |= selector_bit(D0);
    if (used(D1)) l |= selector_bit(D1);
    if (g >> 5 & 1) l |= selector_bit(SP);
    if (fresnel && last) l |= selector_bit(FR);
    for (unsigned j : {RB, RG, RR})
      if (used(j)) l |= selector_bit(j);
    const LookupContext ctx{p, config, static_cast<bool>(g >> 1 & 1), body};
    // The braces give each light its own scope, so names such as l, h and s0 can be declared again
    // for the next one.
    body += "    {\n";
    // With flag bit 0 set the position uniform is used directly as the light vector; otherwise
    // pica_view is added to it.
    body += fmt::format("        vec3 l = fragment_uniforms.lighting_position[{}].xyz{}\n", i, g & 1 ? ";" : " + pica_view;");
    // The length has to be taken before l is normalised on the next emitted line, or it would come
    // out as 1.
    if (g >> 6 & 1) body += "        float distance_to_light = pica_lighting_length(l);\n";
    body += "        l = pica_lighting_normalize(l);\n";
    if (l >> 4 & 1) body += fmt::format("        vec3 spot = fragment_uniforms.lighting_spot_direction[{}].xyz;\n", i);
    // Mask 0x23 covers inputs 0, 1 and 5, which use the normalised half vector. The geometric
    // factors (0xC) need the unnormalised h, so h can be declared without h_norm.
    if ((l & 0x23) || (g & 0xC)) body += "        vec3 h = pica_normalized_view + l;\n";
    if (l & 0x23) body += "        vec3 h_norm = pica_lighting_normalize(h);\n";
    // The unclamped product is kept under its own name because input 3 reads it with its sign,
    // while the lighting sums use the folded or clamped ndotl.
    body += "        float raw_ndotl = pica_lighting_dot(l, pica_lighting_normal);\n";
    body += std::string("        float ndotl = ") + (g >> 1 & 1 ? "abs(raw_ndotl)" : "max(raw_ndotl, 0.0)") + ";\n";
    if (l & 1) body += "        precise float lut_nh = pica_lighting_dot(pica_lighting_normal, h_norm);\n";
    if (l >> 1 & 1) body += "        precise float lut_vh = pica_lighting_dot(pica_normalized_view, h_norm);\n";
    if (l >> 4 & 1) body += "        precise float lut_ls = pica_lighting_dot(l, spot);\n";
    if ((l >> 5 & 1) && config == 8)
      body += "        precise float lut_cp = pica_lighting_dot(h_norm - pica_lighting_normal * "
              "pica_lighting_dot(pica_lighting_normal, h_norm), pica_lighting_tangent);\n";
    // hlength is the squared length of h and is 0 when light and view point in opposite
    // directions, so the test avoids a division by zero. With light, view and normal all equal,
    // hlength is 4 and geo is 0.25.
    if (g & 0xC)
      body += "        float hlength = pica_lighting_dot(h, h);\n"
              "        float geo = hlength == 0.0 ? 0.0 : min(ndotl / hlength, 1.0);\n";
    const bool spot = g >> 5 & 1, distance = g >> 6 & 1;
    if (spot) EmitPicaLightingLutLookup(ctx, "spot_attenuation", SP, 8 + i);
    if (distance)
      body += fmt::format(
          "        float distance_attenuation = pica_lighting_lut_unsigned({}, clamp(fragment_uniforms.lighting_attenuation[{}].y"
          " * distance_to_light + fragment_uniforms.lighting_attenuation[{}].x, 0.0, 1.0));\n",
          16 + i, i, i);
    // No attenuation variable is emitted when both kinds are off. The diffuse and specular lines
    // below test spot || distance and must stay in step with this.
    if (spot && distance)
      body += "        float attenuation = spot_attenuation * distance_attenuation;\n";
    else if (spot)
      body += "        float attenuation = spot_attenuation;\n";
    else if (distance)
      body += "        float attenuation = distance_attenuation;\n";
    if (used(D0)) {
      EmitPicaLightingLutLookup(ctx, "d0", D0, 0);
      body += fmt::format("        vec3 s0 = fragment_uniforms.lighting_specular0[{}].rgb * d0;\n", i);
    } else {
      body += fmt::format("        vec3 s0 = fragment_uniforms.lighting_specular0[{}].rgb;\n", i);
    }
    if (g >> 2 & 1) body += "        s0 *= geo;\n";
    if (used(RR)) EmitPicaLightingLutLookup(ctx, "red", RR, 6);
    if (used(RG)) EmitPicaLightingLutLookup(ctx, "green", RG, 5);
    if (used(RB)) EmitPicaLightingLutLookup(ctx, "blue", RB, 4);
    if (used(D1)) EmitPicaLightingLutLookup(ctx, "d1", D1, 1);
    body += fmt::format("        vec3 s1 = fragment_uniforms.lighting_specular1[{}].rgb", i);
    // A missing green or blue table repeats red, and a missing red table is 1.0. With RR alone the
    // factor is vec3(red, red, red); with RG alone it is vec3(1.0, green, 1.0).
    if (used(RB) || used(RG) || used(RR)) {
      const std::string red = used(RR) ? "red" : "1.0";
      body += " * vec3(" + red + ", " + (used(RG) ? "green" : red) + ", " + (used(RB) ? "blue" : red) + ")";
    }
    if (used(D1)) body += " * d1";
    body += ";\n";
    if (g >> 3 & 1) body += "        s1 *= geo;\n";
    if (fresnel && last) {
      EmitPicaLightingLutLookup(ctx, "f", FR, 3);
      if (F & 1) body += "        pica_diffuse_sum.a = f;\n";
      if (F & 2) body += "        pica_specular_sum.a = f;\n";
    }
    body += fmt::format("        vec3 diffuse = fragment_uniforms.lighting_diffuse[{}].rgb * ndotl;\n", i);
    // Needs the shadow switch (bit 7) and the diffuse switch (bit 1) together, hence a comparison
    // with the whole mask. The specular line uses 0x84 the same way with bit 2.
    if ((W & 0x82) == 0x82 && (g >> 4 & 1)) body += "        diffuse *= pica_shadow_factor.rgb;\n";
    if (spot || distance)
      body += fmt::format(
          "        pica_diffuse_sum.rgb += diffuse * attenuation + fragment_uniforms.lighting_ambient[{}].rgb * attenuation;\n", i);
    else
      body += fmt::format("        pica_diffuse_sum.rgb += diffuse + fragment_uniforms.lighting_ambient[{}].rgb;\n", i);
    // ndotl is never negative here, so its sign is 0 or 1 and removes the highlight where the
    // light does not reach the surface.
    body += std::string("        vec3 specular = (s0 + s1)") + (W & 1 ? " * sign(ndotl)" : "") +
            (spot || distance ? " * attenuation" : "") + ";\n";
    if ((W & 0x84) == 0x84 && (g >> 4 & 1)) body += "        specular *= pica_shadow_factor.rgb;\n";
    body += "        pica_specular_sum.rgb += specular;\n    }\n";
  }
  // Done after the light blocks because the last light assigns the alpha with a plain =, which
  // would overwrite an earlier scaling.
  if ((W >> 7 & 1) && (W >> 3 & 1) && (F & 3)) {
    if (F & 1) body += "    pica_diffuse_sum.a *= pica_shadow_factor.a;\n";
    if (F & 2) body += "    pica_specular_sum.a *= pica_shadow_factor.a;\n";
  }
  body += kClosingBlock;
}

}  // namespace

// std::to_chars writes the shortest text that reads back as the same float and ignores the locale,
// so a decimal comma cannot reach the shader. Whole numbers come out without a point, and ".0" is
// added to make them float literals: 2 becomes "2.0", while 0.25 and 1e+20 stay as they are.
std::string FormatGlslFloatLiteral(float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The second register is a disable bit, so lighting needs bit 0 set in the first and clear in the
// second.
bool Ko2vrPicaFragmentLightingEnabled(const Ko2vrPicaDrawPacket& packet) {
  return (packet.Reg(kEnable) & 1) && !(packet.Reg(kDisable) & 1);
}

// Decides whether table data is required and whether the parametric text gets real lookups or the
// stubs. It does not look at fresnel_selector, so it can answer yes for a table that the
// specialised text then leaves out.
bool PicaFragmentLightingStateUsesLuts(const Fast::Ko2vr::PicaFragmentLightingState& s) {
  if (!s.enabled) return false;
  // Disable bit in 0x1C4 and sampler of D0, D1, FR, RR, RG, RB.
  static constexpr std::pair<int, std::uint8_t> kTables[6] = {{16, 0}, {17, 1}, {19, 3}, {20, 6}, {21, 5}, {22, 4}};
  for (auto [bit, sampler] : kTables)
    if (!(s.configuration_word1 >> bit & 1) && Fast::Ko2vr::IsPicaLightingLutSamplerSupported(s.configuration, sampler))
      return true;
  // The bound of 8 and the mask of 7 keep both array indexes in range whatever the decoded values
  // are. Distance attenuation counts without asking the configuration, while a spot table counts
  // only if the configuration supports sampler 8 + light.
  for (unsigned slot = 0; slot < s.light_count && slot < 8; ++slot) {
    const std::uint8_t light = s.permutation[slot] & 7;
    const Fast::Ko2vr::PicaLightRecord& l = s.lights[light];
    if (l.distance_attenuation_enabled ||
        (l.spot_enabled && Fast::Ko2vr::IsPicaLightingLutSamplerSupported(s.configuration, 8 + light)))
      return true;
  }
  return false;
}

bool Ko2vrPicaFragmentLightingUsesLuts(const Ko2vrPicaDrawPacket& packet) {
  return Ko2vrPicaFragmentLightingEnabled(packet) &&
         PicaFragmentLightingStateUsesLuts(Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet)));
}

bool Ko2vrPicaFragmentLightingConfigurationSupported(const Ko2vrPicaDrawPacket& packet, std::string* error,
                                                     Ko2vrPicaShaderBuildPurpose purpose) {
  if (!Ko2vrPicaFragmentLightingEnabled(packet)) return true;
  // This is a reference into storage shared by decodes on the same thread, so no other packet may
  // be decoded while s is in use.
  const Fast::Ko2vr::PicaFragmentLightingState& s = Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet));
  auto fail = [&](const char* message) {
    SetOptionalError(error, message);
    return false;
  };
  if (s.bump_mode >= 3) return fail("PICA fragment-lighting bump mode is invalid");
  if ((s.bump_mode == 1 || s.bump_mode == 2) && s.bump_texture_unit >= 3)
    return fail("PICA fragment-lighting bump texture unit is invalid");
  // Accepts 0 to 6 and 8; 7 and anything from 9 up are refused.
  if (s.configuration >= 7 && s.configuration != 8) return fail("PICA fragment-lighting environment configuration is invalid");
  // Table contents are demanded for a runtime build alone. For other purposes the text can be
  // generated without them, as it does not depend on the table data.
  if (purpose != Ko2vrPicaShaderBuildPurpose::Runtime || !PicaFragmentLightingStateUsesLuts(s)) return true;
  const auto& tables = packet.lighting_tables;
  if (tables && tables->present && tables->data != nullptr) return true;
  return fail("PICA fragment-lighting LUT state is unavailable");
}

std::uint64_t ComputeKo2vrPicaFragmentLightingStructuralKey(const Ko2vrPicaDrawPacket& packet) {
  return Fast::Ko2vr::ComputePicaFragmentLightingStructuralKey(view_of(packet));
}

// Collects the switches and selectors but leaves out colours, positions and attenuation factors,
// which go through the uniform state. With lighting off the result is a default layout, so such
// packets compare alike whatever their other lighting registers hold.
Ko2vrPicaFragmentLightingLayout BuildKo2vrPicaFragmentLightingLayout(const Ko2vrPicaDrawPacket& packet) {
  Ko2vrPicaFragmentLightingLayout layout;
  if (!Ko2vrPicaFragmentLightingEnabled(packet)) return layout;
  const Fast::Ko2vr::PicaFragmentLightingState& s = Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet));
  layout.light_count = s.light_count;
  layout.permutation = s.permutation;
  for (unsigned n = 0; n < 8; ++n) {
    const auto& l = s.lights[n];
    layout.light_flags[n] = {l.directional, l.two_sided_diffuse, l.geometric_factor0, l.geometric_factor1,
                             l.shadow_enabled, l.spot_enabled, l.distance_attenuation_enabled};
  }
  for (unsigned j = 0; j < 7; ++j)
    layout.luts[j] = {s.table_inputs[j].selector, s.table_inputs[j].scale, s.table_inputs[j].absolute};
  layout.configuration = {s.configuration, s.fresnel_selector, s.bump_texture_unit, s.shadow_texture_unit,
                          s.bump_mode,     s.clamp_highlights, s.bump_renormalise,  s.shadow_enabled};
  layout.shadow_flags = {s.shadow_primary, s.shadow_secondary, s.shadow_alpha, s.shadow_invert};
  return layout;
}

// Fills all eight lights by light number, whatever light_count is, because the shader indexes
// these arrays with the permuted number and not the slot. Three-part values are padded with 0 to
// four floats. Attenuation stores the bias in x and the scale in y, the order the GLSL reads them
// in.
void PopulateKo2vrPicaFragmentLightingUniformState(const Fast::Ko2vr::PicaFragmentLightingState& s,
                                                   Ko2vrPicaFragmentLightingUniformState& out) {
  auto rgb = [](const std::array<float, 3>& v) { return std::array<float, 4>{v[0], v[1], v[2], 0.0f}; };
  for (unsigned n = 0; n < 8; ++n) {
    const auto& l = s.lights[n];
    out.lighting_specular0[n] = rgb(l.specular0);
    out.lighting_specular1[n] = rgb(l.specular1);
    out.lighting_diffuse[n] = rgb(l.diffuse);
    out.lighting_ambient[n] = rgb(l.ambient);
    out.lighting_position[n] = rgb(l.position);
    out.lighting_spot_direction[n] = rgb(l.spot_direction);
    out.lighting_attenuation[n] = {l.attenuation_bias, l.attenuation_scale, 0.0f, 0.0f};
  }
  out.lighting_global_ambient = rgb(s.global_ambient);
}

Ko2vrPicaFragmentLightingUniformState BuildKo2vrPicaFragmentLightingUniformState(const Ko2vrPicaDrawPacket& packet) {
  Ko2vrPicaFragmentLightingUniformState u;
  PopulateKo2vrPicaFragmentLightingUniformState(Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet)), u);
  return u;
}

// True when the shader's depth mapping would just reproduce the rasteriser's depth. The
// comparisons are exact on purpose: a scale of -0.999 must still go through the mapping. The
// parametric mode never qualifies.
bool Ko2vrPicaFragmentDepthIsRasterDepth(const Ko2vrPicaDecodedDrawState& d, Ko2vrPicaTevMode mode) {
  return mode == Ko2vrPicaTevMode::Specialised && d.fragment_mode != 3 && d.depth_map_enabled &&
         d.depth_scale == -1.0f && d.depth_offset == 0.0f;
}

// The order and width of the steps are part of the key, so moving or resizing one changes the
// result for the same packet. Anything that alters the generated text has to be absorbed here, or
// two different shaders could share a key.
std::uint64_t ComputeKo2vrPicaFragmentShaderStateKey(const Ko2vrPicaDrawPacket& packet,
                                                     const Ko2vrPicaDecodedDrawState& decoded, Ko2vrPicaTevMode mode) {
  std::uint64_t h = 0xC17AF2BA7DD23F4D;
  h = feed(h, packet.Reg(0x080));
  h = feed(h, static_cast<std::uint32_t>(mode));
  // The marker bytes are fed in this case alone, so keys of other draws are the same as if the
  // step did not exist.
  if (Ko2vrPicaFragmentDepthIsRasterDepth(decoded, mode))
    for (std::uint8_t b : {0x53, 0x41, 0x52, 0x5A}) h = feed(h, b, 1);
  h = feed(h, packet.Reg(0x08F));
  const bool lighting = Ko2vrPicaFragmentLightingEnabled(packet);
  if (lighting) h = feed(h, ComputeKo2vrPicaFragmentLightingStructuralKey(packet), 8);
  h = feed(h, packet.Reg(0x0E0));
  h = mix(h, packet.Reg(0x104) & 0x71);
  h = mix(h, packet.Reg(0x100) & 3);
  // The register at offset 3 of a stage is not fed, so a change there does not by itself call for
  // a new shader.
  for (std::uint32_t base : Fast::Renderer3ds::kPicaTevStageBase)
    for (std::uint32_t k : {0u, 1u, 2u, 4u}) h = feed(h, packet.Reg(base + k));
  h = mix(h, decoded.textures[0].type & 7);
  // Without bit 10 the procedural texture registers and tables cannot change the key, and hashing
  // them is skipped.
  if (!(packet.Reg(0x080) >> 10 & 1)) return h;
  bool shadow_proctex = false;
  // The shadow sample can come from unit 3 without any other reference to the procedural texture,
  // so that case is looked up separately.
  if (lighting) {
    const auto& s = Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet));
    shadow_proctex = s.shadow_texture_unit == 3 && s.shadow_enabled;
  }
  if (!Ko2vrPicaReferencesProceduralTexture(packet) && !shadow_proctex) return h;
  for (std::uint32_t r = 0x0A8; r <= 0x0AD; ++r) h = feed(h, packet.Reg(r));
  // Table contents are hashed too, 896 words in all, so editing one entry gives a new key. The
  // counts must match the arrays behind the pointers.
  const std::pair<const std::uint32_t*, int> tables[5] = {
      {packet.proctex_noise.Data(), 128}, {packet.proctex_rgb_map.Data(), 128}, {packet.proctex_alpha_map.Data(), 128},
      {packet.proctex_color.Data(), 256}, {packet.proctex_color_diff.Data(), 256}};
  for (auto [data, n] : tables)
    for (int i = 0; i < n; ++i) h = feed(h, data[i]);
  return h;
}

// Both strings are cleared first and nothing is appended until all checks have passed, so a
// failure leaves them empty. Disabled lighting also leaves them empty but returns true, so callers
// must go by the return value.
bool GenerateKo2vrPicaFragmentLightingSource(const Ko2vrPicaDrawPacket& packet, std::string_view bump_sample,
                                             std::string_view shadow_sample, std::string& functions,
                                             std::string& body, std::string* error,
                                             Ko2vrPicaShaderBuildPurpose purpose, bool parametric) {
  functions.clear();
  body.clear();
  if (!Ko2vrPicaFragmentLightingEnabled(packet)) return true;
  if (!Ko2vrPicaFragmentLightingConfigurationSupported(packet, error, purpose)) return false;
  // The decode is copied: the support check above and later decodes share the thread's memo.
  const Fast::Ko2vr::PicaFragmentLightingState state = Fast::Ko2vr::DecodePicaFragmentLighting(view_of(packet));
  if (state.bump_mode != 0 && bump_sample.empty()) {
    SetOptionalError(error, "PICA fragment-lighting bump texture sample is unavailable");
    return false;
  }
  if (state.shadow_enabled && shadow_sample.empty()) {
    SetOptionalError(error, "PICA fragment-lighting shadow texture sample is unavailable");
    return false;
  }
  functions += kCommonFunctions;
  functions += kQuaternionRotate;
  if (!parametric) {
    specialised(state, bump_sample, shadow_sample, functions, body);
    return true;
  }
  // Both lookups are included because signedness is read from a uniform at run time. The choice
  // between real lookups and stubs is fixed here, however, so a text built with stubs fits only
  // states that read no table.
  if (PicaFragmentLightingStateUsesLuts(state)) {
    functions += kLutBlock;
    functions += kUnsignedLookup;
    functions += kSignedLookup;
  } else {
    functions += kLookupStubs;
  }
  functions += kParametricFunctions;
  body += "    precise vec4 pica_diffuse_sum = vec4(0.0, 0.0, 0.0, 1.0);\n"
          "    precise vec4 pica_specular_sum = vec4(0.0, 0.0, 0.0, 1.0);\n"
          "    vec3 pica_surface_normal, pica_surface_tangent;\n"
          "    vec4 pica_shadow_factor;\n";
  // The surface function takes both samples whatever the mode, so a missing one is replaced by a
  // constant. The checks above ensure this happens only when the state does not use that sample.
  body += "    pica_program_surface_uniform(" + (bump_sample.empty() ? std::string("vec4(0.0)") : std::string(bump_sample)) +
          ", " + (shadow_sample.empty() ? std::string("vec4(1.0)") : std::string(shadow_sample)) +
          ", pica_surface_normal, pica_surface_tangent, pica_shadow_factor);\n";
  // The light loop and kLookupArguments refer to these variables by name, so they must be declared
  // before the loop text and renamed together with it.
  body += "    precise vec4 pica_normal_quaternion = pica_lighting_normalize(pica_normquat);\n"
          "    precise vec3 pica_lighting_normal = pica_quaternion_rotate(pica_normal_quaternion, pica_surface_normal);\n"
          "    precise vec3 pica_lighting_tangent = pica_quaternion_rotate(pica_normal_quaternion, pica_surface_tangent);\n"
          "    vec3 normal = pica_lighting_normal;\n"
          "    vec3 tangent = pica_lighting_tangent;\n"
          "    precise vec3 pica_normalized_view = pica_lighting_normalize(pica_view);\n";
  body += parametric_light_loop();
  body += kClosingBlock;
  return true;
}

}  // namespace Ko2vrNativeGame

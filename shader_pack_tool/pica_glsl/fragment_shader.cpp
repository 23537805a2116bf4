// Fragment shader generation: early checks, declarations, the combiner and
// lighting texts, then main with the alpha test, depth, fog and output.
#include "shader_pack_tool/pica_glsl/fragment_shader.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/fragment_lighting.hpp"
#include "shader_pack_tool/pica_glsl/proctex.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"
#include "shader_pack_tool/pica_glsl/tev_stages.hpp"

namespace Ko2vrNativeGame {

namespace {

// Turns one draw's registers and decoded state into GLSL text by appending sections to a single
// string. Checks on the procedural texture, the bump and shadow inputs and the fog mode come
// first, then declarations and helper functions, then the body of main, whose sections hand on
// combiner_output and pica_depth. A specialised build writes register choices into the text, while
// a parametric one reads them from the uniform block at run time. Text positions are noted while
// appending, so nothing may be inserted ahead of a position already taken. The parametric base
// generator feeds a hand-made packet through the same path.
constexpr std::uint32_t kTextureConfig = 0x080, kFog = 0x0E0, kAlphaTest = 0x104;
constexpr std::uint8_t kShadowRendering = 3;

constexpr const char* kHeader =
    "#version 450\n"
    "layout(location=0) in vec4 pica_primary_color;\n"
    "layout(location=1) in vec2 pica_texcoord0;\n"
    "layout(location=2) in vec2 pica_texcoord1;\n"
    "layout(location=3) in vec2 pica_texcoord2;\n"
    "layout(location=4) in float pica_texcoord0_w;\n"
    "layout(location=5) in vec4 pica_normquat;\n"
    "layout(location=6) in vec3 pica_view;\n";

// These structs must precede the uniform block, because GLSL needs a type declared before a member
// uses it.
constexpr const char* kParametricStructs =
    "\nstruct PicaTevProgram {\n    uvec4 stages[6];\n    uvec4 control;\n};\n"
    "\nstruct PicaLightingProgram {\n    uvec4 control;\n    uvec4 lights[8];\n    vec4 luts[7];\n};\n"
    "\nstruct PicaProcTexProgram { uvec4 registers[2]; uvec4 lut[224]; };\n";

// The block is left open: the closing brace is appended later, after the optional parametric
// members. Under std140 the lighting members here must match
// Ko2vrPicaFragmentLightingUniformState: seven arrays of eight vec4 take 896 bytes and the global
// ambient 16, which gives its asserted 912.
constexpr const char* kUniformMembers =
    "layout(set=0,binding=4,std140) uniform PicaFragmentUniforms {\n"
    "    vec4 tev_constants[6];\n"
    "    vec4 combiner_buffer_color;\n"
    "    int alpha_reference;\n"
    "    float depth_scale;\n"
    "    float depth_offset;\n"
    "    int w_buffering;\n"
    "    vec4 fog_color;\n"
    "    vec4 fog_lut[64];\n"
    "    vec4 texture_lod_bias;\n"
    "    vec4 lighting_specular0[8];\n"
    "    vec4 lighting_specular1[8];\n"
    "    vec4 lighting_diffuse[8];\n"
    "    vec4 lighting_ambient[8];\n"
    "    vec4 lighting_position[8];\n"
    "    vec4 lighting_spot_direction[8];\n"
    "    vec4 lighting_attenuation[8];\n"
    "    vec4 lighting_global_ambient;\n"
    "    int shadow_texture_bias;\n"
    "    int shadow_orthographic;\n"
    "    float shadow_bias_constant;\n"
    "    float shadow_bias_linear;\n";

// Appended behind the shared members, so those keep the same offsets in both modes.
constexpr const char* kParametricMembers =
    "    PicaTevProgram tev_program;\n"
    "    PicaLightingProgram lighting_program;\n"
    "    uvec4 fragment_control;\n"
    "    PicaProcTexProgram proctex_program;\n";

// Takes the larger screen-space step of the coordinate, in texels, as the footprint. A coordinate
// that moves 4 texels per pixel gives log2(4) = 2, the second mip level below the base.
constexpr const char* kLodFunction =
    "float pica_texture_lod(vec2 coord, vec2 size) {\n"
    "    vec2 scaled = coord * size;\n"
    "    vec2 delta = max(abs(dFdx(scaled)), abs(dFdy(scaled)));\n"
    "    return log2(max(delta.x, delta.y));\n"
    "}\n";

// A shadow texel holds a 24-bit depth above an 8-bit intensity. Integer textures cannot be
// filtered by the sampler, so four texels are fetched and compared first, and the results are then
// blended. With a width of 256, uv.x = 0.5 gives 127.5, so texels 127 and 128 count half each.
// Texels outside the map compare as 1.0, and the bias cannot push the reference depth below 0.
constexpr const char* kShadowMapBlock = R"(
uvec2 pica_decode_shadow2d(uint pixel) {
    return uvec2(pixel >> 8u, pixel & 0xffu);
}
float pica_compare_shadow2d(uint pixel, uint z) {
    uvec2 decoded = pica_decode_shadow2d(pixel);
    return decoded.x > z ? float(decoded.y) * (1.0 / 255.0) : 0.0;
}
float pica_sample_shadow2d_texel(ivec2 coordinate, uint z) {
    ivec2 size = textureSize(pica_texture0, 0);
    if (any(lessThan(coordinate, ivec2(0))) || any(greaterThanEqual(coordinate, size))) return 1.0;
    return pica_compare_shadow2d(texelFetch(pica_texture0, coordinate, 0).x, z);
}
vec4 pica_sample_shadow2d(vec2 uv, float w) {
    if (fragment_uniforms.shadow_orthographic == 0) uv /= w;
    uint z = uint(max(0, int(min(abs(w), 1.0) * 16777215.0) - fragment_uniforms.shadow_texture_bias));
    vec2 coordinate = vec2(textureSize(pica_texture0, 0)) * uv - vec2(0.5);
    ivec2 base = ivec2(floor(coordinate));
    vec2 factor = fract(coordinate);
    vec4 samples = vec4(pica_sample_shadow2d_texel(base, z), pica_sample_shadow2d_texel(base + ivec2(1, 0), z),
                        pica_sample_shadow2d_texel(base + ivec2(0, 1), z), pica_sample_shadow2d_texel(base + ivec2(1, 1), z));
    vec2 vertical = mix(samples.xy, samples.zw, factor.yy);
    return vec4(mix(vertical.x, vertical.y, factor.x));
}
)";

// A fragment changes the texel when it is nearer than the stored depth. Penumbra 0 replaces the
// depth and keeps the intensity; otherwise the depth stays and the intensity can only drop. The
// stored depth is at least 1 inside the outer branch, because an unsigned depth24 is below it, so
// the division by reference.x has no zero divisor.
constexpr const char* kShadowUpdateBlock = R"(
uint pica_encode_shadow2d(uvec2 pixel) {
    return (pixel.x << 8u) | pixel.y;
}
uint pica_update_shadow2d(uint pixel, uint depth24, uint penumbra8) {
    uvec2 reference = uvec2(pixel >> 8u, pixel & 0xffu);
    if (depth24 < reference.x) {
        if (penumbra8 == 0u) {
            reference.x = depth24;
        } else {
            float divisor = fragment_uniforms.shadow_bias_constant + fragment_uniforms.shadow_bias_linear * float(depth24) / float(reference.x);
            penumbra8 = uint(float(penumbra8) / divisor);
            reference.y = min(penumbra8, reference.y);
        }
    }
    return pica_encode_shadow2d(reference);
}
)";

// Overlapping fragments can update the same texel at once, so the write is a compare-and-swap
// loop. The swap takes effect if the texel still holds the value the update was computed from;
// otherwise the value found becomes the new starting point and the update is computed again. This
// text reads pica_depth and the green channel of combiner_output, so it must follow both.
constexpr const char* kShadowWrite =
    "    uint pica_shadow_depth = uint(clamp(pica_depth, 0.0, 1.0) * 16777215.0);\n"
    "    uint pica_shadow_penumbra = uint(combiner_output.g * 255.0);\n"
    "    ivec2 pica_shadow_coordinate = ivec2(gl_FragCoord.xy);\n"
    "    uint pica_shadow_old = imageLoad(pica_shadow_buffer, pica_shadow_coordinate).x;\n"
    "    uint pica_shadow_new;\n"
    "    uint pica_shadow_observed;\n"
    "    do {\n"
    "        pica_shadow_new = pica_update_shadow2d(pica_shadow_old, pica_shadow_depth, pica_shadow_penumbra);\n"
    "        pica_shadow_observed = imageAtomicCompSwap(pica_shadow_buffer, pica_shadow_coordinate, pica_shadow_old, pica_shadow_new);\n"
    "        if (pica_shadow_observed == pica_shadow_old) break;\n"
    "        pica_shadow_old = pica_shadow_observed;\n"
    "    } while (true);\n"
    "    pica_color = vec4(0.0);\n";

// Needs fog_index declared before it and leaves fog_i and fog_entry for the interpolation after
// it. The 128 entries are packed two to a vec4: index 5.25 gives fog_i 5, vec4 number 2 and its zw
// half, with 0.25 left over for the slope.
constexpr const char* kFogLookup =
    "    float fog_i = clamp(floor(fog_index), 0.0, 127.0);\n"
    "    int fog_entry_index = int(fog_i);\n"
    "    vec4 fog_pair = fragment_uniforms.fog_lut[fog_entry_index >> 1];\n"
    "    vec2 fog_entry = (fog_entry_index & 1) == 0 ? fog_pair.xy : fog_pair.zw;\n";

// A factor of 1 keeps the combiner colour and 0 gives the pure fog colour; alpha is left alone.
constexpr const char* kFogMix = "    combiner_output.rgb = mix(fragment_uniforms.fog_color.rgb, combiner_output.rgb, fog_factor);\n";

// Writes the sampling function of one unit. The fast form leaves the level of detail to the
// sampler and passes the bias along; the other computes the level with pica_texture_lod and
// samples it explicitly, so kLodFunction must already be in the text. The unit number also picks
// the component of texture_lod_bias, and the doubled braces are fmt escapes for single ones.
std::string sample_function(unsigned n, bool fast) {
  if (fast)
    return fmt::format(
        "vec4 pica_sample_texture{0}(vec2 coord) {{\n"
        "    return texture(pica_texture{0}, coord, fragment_uniforms.texture_lod_bias[{0}]);\n}}\n",
        n);
  return fmt::format(
      "vec4 pica_sample_texture{0}(vec2 coord) {{\n"
      "    float lod = pica_texture_lod(coord, vec2(textureSize(pica_texture{0}, 0)));\n"
      "    return textureLod(pica_texture{0}, coord, lod + fragment_uniforms.texture_lod_bias[{0}]);\n}}\n",
      n);
}

// Writes the run-time texture dispatch used by parametric shaders. Unit 3 is answered before the
// enable mask is tested, and a disabled unit reads as zero. V is flipped on the way to the
// samplers; for the projected type 3 the flip is done before the divide, since (w - y) / w equals
// 1 - y / w. The shadow form passes the coordinate unflipped. The functions called here must be in
// the text before these.
std::string native_texture_functions(bool shadow_texture0, bool proctex) {
  std::string s;
  if (shadow_texture0)
    s += "\nvec4 pica_native_texture0(vec2 tc0) {\n    return pica_sample_shadow2d(tc0, pica_texcoord0_w);\n}\n";
  else
    s += "\nvec4 pica_native_texture0(vec2 tc0) {\n"
         "    uint type = (fragment_uniforms.fragment_control.w >> 28u) & 7u;\n"
         "    if (type == 5u) return vec4(0.0);\n"
         "    if (type == 3u) return textureProj(pica_texture0,\n"
         "        vec3(tc0.x, pica_texcoord0_w - tc0.y, pica_texcoord0_w));\n"
         "    return pica_sample_texture0(vec2(tc0.x, 1.0 - tc0.y));\n"
         "}\n";
  s += proctex ? "vec4 pica_native_texture3() { return pica_sample_proctex(); }\n"
               : "vec4 pica_native_texture3() { return vec4(0.0); }\n";
  s += "\nvec4 pica_native_texture(uint unit, vec2 tc0, vec2 tc1, vec2 tc2) {\n"
       "    if (unit == 3u) return pica_native_texture3();\n"
       "    if ((fragment_uniforms.fragment_control.z & (1u << unit)) == 0u) return vec4(0.0);\n"
       "    if (unit == 0u) return pica_native_texture0(tc0);\n"
       "    if (unit == 1u) return pica_sample_texture1(vec2(tc1.x, 1.0 - tc1.y));\n"
       "    vec2 uv = (fragment_uniforms.fragment_control.z & 8192u) != 0u ? tc1 : tc2;\n"
       "    return pica_sample_texture2(vec2(uv.x, 1.0 - uv.y));\n"
       "}\n";
  return s;
}

}  // namespace

namespace TevExpressions {

// The static is set on the first call, so changing the variable afterwards has no effect, and C++
// makes that first initialisation thread-safe. An unset variable or a value such as "true" leaves
// the fast form off, while "10" turns it on.
bool FragmentFastMathConfigured() {
  static const bool enabled = [] {
    const char* v = std::getenv("KO2VR_SHADER_FAST");
    return v != nullptr && v[0] == '1';
  }();
  return enabled;
}

// Nothing in this program sets the flag record that could invert it.
bool FragmentFastMathEnabled() { return FragmentFastMathConfigured(); }

}  // namespace TevExpressions

// The table holds the failing side of each comparison: function 0 lets nothing pass, so its
// condition is "true", and function 2, equality, discards on "!=". The mask keeps the index within
// the eight entries. The caller must declare alpha_byte in the shader first. The reference value
// stays a uniform, so changing it needs no new text.
const char* AlphaTestDiscardCondition(std::uint32_t function) {
  static constexpr const char* kConditions[8] = {"true",
                                                 "false",
                                                 "alpha_byte != fragment_uniforms.alpha_reference",
                                                 "alpha_byte == fragment_uniforms.alpha_reference",
                                                 "alpha_byte >= fragment_uniforms.alpha_reference",
                                                 "alpha_byte > fragment_uniforms.alpha_reference",
                                                 "alpha_byte <= fragment_uniforms.alpha_reference",
                                                 "alpha_byte < fragment_uniforms.alpha_reference"};
  return kConditions[function & 7];
}

// Builds the shader for one draw and fills the record in out. A failure can come after some record
// fields are set, and it clears just the text and the uniform state, so callers must go by the
// return value. error may be null.
bool GenerateKo2vrPicaFragmentShader(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& d,
                                     Ko2vrPicaGeneratedFragmentShader& out, std::string* error,
                                     Ko2vrPicaShaderBuildPurpose purpose, Ko2vrPicaTevMode mode) {
  // The uniform state is kept: what it was filled from lets a runtime build skip work.
  Ko2vrPicaFragmentUniformState uniforms = std::move(out.uniform_state);
  // Resets a reused record, which matters for texture_mask, since bits are only ORed into it
  // below, and for the offsets, which start again at -1.
  out = {};
  out.uniform_state = std::move(uniforms);
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    out.glsl.clear();
    out.uniform_state = {};
    return false;
  };
  const bool parametric = mode == Ko2vrPicaTevMode::Parametric;
  const auto view = Fast::Renderer3ds::PicaPagedRegisterView::Of(packet);
  // The run-time evaluator works from decoded stage words, so registers that do not decode are
  // rejected before text is built.
  if (parametric) {
    Fast::Renderer3ds::PicaTevProgram program;
    if (Fast::Renderer3ds::DecodePicaTevProgram(view, program) != 0) return fail(DescribeUnsupportedTevStage(packet, d));
  }
  // Copied: later decodes on this thread reuse the memo's slots.
  const Fast::Ko2vr::PicaFragmentLightingState lighting = Fast::Ko2vr::DecodePicaFragmentLighting(view);
  const bool proctex_enabled = packet.Reg(kTextureConfig) >> 10 & 1;
  // The procedural texture can be read by a combiner stage or through the lighting shadow unit 3.
  // When it is enabled but unread, a specialised build needs neither its sampler nor its tables.
  const bool proctex_referenced = Ko2vrPicaReferencesProceduralTexture(packet) ||
                                  (lighting.enabled && lighting.shadow_enabled && lighting.shadow_texture_unit == 3);
  const bool proctex = proctex_referenced && proctex_enabled;
  // A specialised sampler is generated from the draw's table data, which an offline build does not
  // have. A parametric shader reads the tables from the uniform block, so it passes this check.
  if (purpose == Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly && !parametric && proctex)
    return fail("offline register-only shader input lacks procedural LUT payload");
  if (parametric && proctex && !Ko2vrPicaProceduralTextureConfigurationSupported(packet))
    return fail("invalid native procedural texture configuration");
  std::string proctex_sampler;
  if (!parametric && proctex) {
    std::string message;
    if (!GenerateKo2vrPicaProceduralTextureSampler(packet, proctex_sampler, &message)) return fail(message);
  }
  std::string bump, shadow;
  if (lighting.enabled && lighting.bump_mode != 0) {
    bool supported = true;
    bump = TevTextureExpression(lighting.bump_texture_unit, d, supported);
    if (!supported) return fail("PICA fragment-lighting bump texture type is not supported");
  }
  if (lighting.enabled && lighting.shadow_enabled) {
    // Unit 3 is the procedural texture and is not among the three entries of d.textures, so it
    // must be handled before that array is used. When it is disabled the shadow sample is zero.
    if (lighting.shadow_texture_unit >= 3) {
      shadow = proctex_enabled ? "pica_sample_proctex()" : "vec4(0.0)";
    } else {
      bool supported = true;
      shadow = TevTextureExpression(lighting.shadow_texture_unit, d, supported);
      if (!supported) return fail("PICA fragment-lighting shadow texture type is not supported");
    }
  }
  // Replaces the expressions found above with ones that test the lighting control word at run
  // time. The checks above have still run, so an unsupported bump or shadow texture is refused in
  // this mode too. A disabled bump map gives 0 and a disabled shadow gives 1, which leaves the
  // light unshadowed.
  if (parametric) {
    bump =
        "(((fragment_uniforms.lighting_program.control.w >> 4u) & 3u) != 0u ? "
        "pica_native_texture((fragment_uniforms.lighting_program.control.w >> 9u) & 3u, pica_texcoord0, pica_texcoord1, "
        "pica_texcoord2) : vec4(0.0))";
    shadow =
        "((fragment_uniforms.lighting_program.control.w & 128u) != 0u ? "
        "pica_native_texture((fragment_uniforms.lighting_program.control.w >> 11u) & 3u, pica_texcoord0, "
        "pica_texcoord1, pica_texcoord2) : vec4(1.0))";
  }
  std::string lighting_functions, lighting_body, message;
  if (!GenerateKo2vrPicaFragmentLightingSource(packet, bump, shadow, lighting_functions, lighting_body, &message,
                                               purpose, parametric))
    return fail(message);
  const bool lighting_enabled = Ko2vrPicaFragmentLightingEnabled(packet);
  // Modes 0 and 5 are the ones accepted, in both build modes, even though a parametric shader
  // tests the fog mode again at run time.
  const std::uint32_t fog_mode = packet.Reg(kFog) & 7;
  if (fog_mode == 7) return fail("PICA gas fragment shader path is not connected");
  if (fog_mode != 0 && fog_mode != 5) return fail("PICA fog mode is invalid");

  const bool shadow_rendering = d.fragment_mode == kShadowRendering;
  // When the raster depth already is the wanted depth, gl_FragDepth is not written, which leaves
  // early depth testing possible. Shadow rendering takes the scaled depth for its image write and
  // writes no gl_FragDepth either, so depth_output is 1 in both cases.
  const bool raster_depth = !shadow_rendering && Ko2vrPicaFragmentDepthIsRasterDepth(d, mode);
  out.layout_version = 10;
  out.depth_output = shadow_rendering || raster_depth ? 1 : 2;
  out.aux_word_0 = out.aux_word_1 = 1;
  out.aux_byte = 0;
  out.aux_half = 0;
  // More bits are added to this base as sections are chosen: 0x800 and 0x4000 for combiner sources
  // 0 and 2, 0x80 and 0x1000 with lighting in use or 0x2000 without, and 0x8000 when fog code is
  // present.
  out.feature_flags = 0x743;

  const bool fast = TevExpressions::FragmentFastMathEnabled();
  const bool shadow_texture0 = d.textures[0].type == 2 && (!parametric || d.textures[0].enabled);
  std::string t = kHeader;
  if (parametric) t += kParametricStructs;
  t += shadow_texture0 ? "layout(set=0,binding=1) uniform usampler2D pica_texture0;\n"
                       : "layout(set=0,binding=1) uniform sampler2D pica_texture0;\n";
  t += "layout(set=0,binding=2) uniform sampler2D pica_texture1;\n"
       "layout(set=0,binding=3) uniform sampler2D pica_texture2;\n";
  t += kUniformMembers;
  if (parametric) t += kParametricMembers;
  t += "} fragment_uniforms;\n";
  if (shadow_rendering) t += "layout(set=0,binding=5,r32ui) uniform uimage2D pica_shadow_buffer;\n";
  t += "layout(location=0) out vec4 pica_color;\n";
  // Rounds to the nearest byte step: 0.5 becomes 127.5, then 128 after the added half, so the
  // result is 128/255. The precise qualifier keeps the compiler from merging or reordering the
  // arithmetic. The fast form drops this for colour, while the alpha version below still rounds.
  t += fast ? "vec3 byteround3(vec3 value) { return value; }\n"
            : "vec3 byteround3(vec3 value) { precise vec3 scaled=value*255.0; precise vec3 biased=scaled+0.5; "
              "return floor(biased)/255.0; }\n";
  t += "float byteround1(float value) { precise float scaled=value*255.0; precise float biased=scaled+0.5; "
       "return floor(biased)/255.0; }\n";
  t += kLodFunction;
  // With texture 0 declared as usampler2D the ordinary sampling function would not compile,
  // because texture() would return integers. A shadow texture that is disabled gets neither
  // function.
  if (shadow_texture0) {
    if (d.textures[0].enabled) t += kShadowMapBlock;
  } else {
    t += sample_function(0, fast);
  }
  t += sample_function(1, fast) + sample_function(2, fast);
  if (shadow_rendering) t += kShadowUpdateBlock;
  // Empty in parametric mode, where the evaluator text below takes its place.
  t += proctex_sampler;
  if (parametric) {
    t += Fast::Renderer3ds::PicaTevFragmentUniformGlsl();
    // Tests the enable bit and not whether a stage refers to the texture, because a parametric
    // shader learns its stages at run time. The native functions come after this, since they may
    // call pica_sample_proctex and GLSL needs a function declared before its call.
    if (proctex_enabled) t += Ko2vrPicaProcTexParametricEvaluatorGlsl();
    t += native_texture_functions(shadow_texture0, proctex_enabled);
  }

  // Combiner translation, texture summary and feature flags.
  const TevTranslation tev = TranslateTevStages(packet, d, !parametric);
  if (!tev.supported) return fail(DescribeUnsupportedTevStage(packet, d));
  // Sources 3 to 5 stand for texture units 0 to 2, so source 3 sets bit 0 of the mask. A disabled
  // unit sets no bit, and neither does texture 0 with a type of 5 or above.
  auto note_source = [&](std::uint32_t s) {
    if (s >= 3 && s <= 5) {
      const std::uint32_t n = s - 3;
      if (d.textures[n].enabled && (n != 0 || d.textures[0].type < 5)) out.texture_mask |= 1u << n;
    }
    if (s == 0) out.feature_flags |= 0x800;
    if (s == 2) out.feature_flags |= 0x4000;
  };
  // An operand counts when the stage plan marks it as read, so a source left in an unused operand
  // does not demand a texture.
  for (const TevStagePlan& p : tev.stages)
    for (unsigned n = 0; n < 3; ++n) {
      if (p.color_inputs >> n & 1) note_source(p.color_source[n]);
      if (p.alpha_inputs >> n & 1) note_source(p.alpha_source[n]);
    }
  // A specialised shader drops the lighting text when no stage reads its result, and the two
  // fragment colours then stay at zero. A parametric shader must keep it, because its stages can
  // change without new text.
  const bool lighting_used = lighting_enabled && (parametric || tev.lighting_read);
  if (lighting_used) {
    out.feature_flags |= 0x1000;
    const std::uint8_t bump_unit = lighting.bump_texture_unit, shadow_unit = lighting.shadow_texture_unit;
    if (lighting.bump_mode != 0 && bump_unit <= 2 && d.textures[bump_unit].enabled) out.texture_mask |= 1u << bump_unit;
    if (lighting.shadow_enabled && shadow_unit <= 2 && d.textures[shadow_unit].enabled &&
        (shadow_unit != 0 || d.textures[0].type <= 4))
      out.texture_mask |= 1u << shadow_unit;
  } else {
    lighting_functions.clear();
    lighting_body.clear();
  }
  t += lighting_functions;

  out.offset_main = static_cast<std::int64_t>(t.size());
  t += "void main() {\n";
  out.offset_main_body = static_cast<std::int64_t>(t.size());
  // Rounds just the parts that the stage plan asks for. The variable is declared in all four cases
  // because later text uses the name.
  const bool round_color = tev.primary_color_needed, round_alpha = tev.primary_alpha_rounding;
  if (round_color && round_alpha)
    t += "    precise vec4 rounded_primary_color = vec4(byteround3(pica_primary_color.rgb), byteround1(pica_primary_color.a));\n";
  else if (round_color)
    t += "    vec4 rounded_primary_color = vec4(byteround3(pica_primary_color.rgb), pica_primary_color.a);\n";
  else if (round_alpha)
    t += "    vec4 rounded_primary_color = vec4(pica_primary_color.rgb, byteround1(pica_primary_color.a));\n";
  else
    t += "    vec4 rounded_primary_color = pica_primary_color;\n";
  // Declared even with lighting off, since the combiner inputs refer to them; the lighting body is
  // appended after these declarations.
  t += "    vec4 primary_fragment_color = vec4(0.0);\n"
       "    vec4 secondary_fragment_color = vec4(0.0);\n"
       "    vec4 combiner_buffer = vec4(0.0);\n";
  t += tev.initial_buffer_needed ? "    vec4 next_combiner_buffer = fragment_uniforms.combiner_buffer_color;\n"
                                 : "    vec4 next_combiner_buffer = vec4(0.0);\n";
  t += "    vec4 combiner_output = vec4(0.0);\n";
  t += lighting_body;
  // The newline is added after the offset is taken, so offset_extension_point lands at the end of
  // the marker line, before its line break.
  t += "    // KO2VR_PICA_LIGHTING_EXTENSION_POINT";
  out.offset_extension_point = static_cast<std::int64_t>(t.size());
  out.feature_flags |= lighting_used ? 0x80 : 0x2000;
  t += '\n';
  if (parametric) {
    t += "    PicaTevUniformInputs tev_inputs;\n"
         "    tev_inputs.primary = rounded_primary_color;\n"
         "    tev_inputs.primary_fragment = primary_fragment_color;\n"
         "    tev_inputs.secondary_fragment = secondary_fragment_color;\n";
    // Bit n of the program's control word gates the fetch of texture n: for n = 2 the mask is 4u.
    // A texture whose bit is clear reads as zero.
    for (unsigned n = 0; n < 4; ++n)
      t += fmt::format(
          "    tev_inputs.texture{0} = (fragment_uniforms.tev_program.control.y & {1}u) != 0u ? "
          "pica_native_texture({0}u, pica_texcoord0, pica_texcoord1, pica_texcoord2) : vec4(0.0);\n",
          n, 1u << n);
    t += "    combiner_output = pica_evaluate_tev_resolved(tev_inputs);\n";
  } else {
    t += TevCombinerSection(tev, d);
  }
  out.offset_after_tev = static_cast<std::int64_t>(t.size());
  // Runs once texture_mask is complete, with the lighting textures included. A unit outside the
  // mask keeps coordinate 0xFF and sampler kind 0. Unit 2 can share coordinate set 1 with unit 1.
  for (unsigned n = 0; n < 3; ++n) {
    if (!(out.texture_mask >> n & 1)) continue;
    if (n == 0) {
      out.texture_coordinate[0] = 0;
      out.sampler_kind[0] = d.textures[0].type == 2 ? 3 : d.textures[0].type == 3 ? 2 : 1;
    } else {
      out.texture_coordinate[n] = n == 2 && !d.texture2_uses_coord1 ? 2 : 1;
      out.sampler_kind[n] = 1;
    }
  }

  // The eight cases cover all values of the three-bit function field, so the switch needs no
  // default. A specialised build writes the single condition it needs, or nothing when the test is
  // off.
  if (parametric) {
    t += "    if ((fragment_uniforms.fragment_control.y & 1u) != 0u) {\n"
         "        int alpha_byte = int(combiner_output.a * 255.0);\n"
         "        switch ((fragment_uniforms.fragment_control.y >> 4u) & 7u) {\n";
    for (unsigned f = 0; f < 8; ++f)
      t += fmt::format("        case {}u: if ({}) discard; break;\n", f, AlphaTestDiscardCondition(f));
    t += "        }\n    }\n";
  } else if (packet.Reg(kAlphaTest) & 1) {
    t += "    int alpha_byte = int(combiner_output.a * 255.0);\n";
    t += fmt::format("    if ({}) discard;\n", AlphaTestDiscardCondition(packet.Reg(kAlphaTest) >> 4 & 7));
  }
  out.offset_after_alpha_test = static_cast<std::int64_t>(t.size());

  // With scale -1 and offset 0 the negation cancels and the result is gl_FragCoord.z again, which
  // the raster branch uses directly. gl_FragCoord.w holds 1/w, so dividing by it multiplies the
  // depth by w.
  t += "    float pica_z_over_w = -gl_FragCoord.z;\n";
  t += raster_depth ? "    float pica_depth = gl_FragCoord.z;\n"
                    : "    float pica_depth = pica_z_over_w * fragment_uniforms.depth_scale + fragment_uniforms.depth_offset;\n"
                      "    if (fragment_uniforms.w_buffering != 0) pica_depth /= gl_FragCoord.w;\n";

  // Parametric text carries the fog code whatever the draw's mode, and skips it at run time unless
  // the mode is 5. The fog section must follow pica_depth, from which it gets its table index.
  const bool fog = parametric || fog_mode == 5;
  if (parametric) {
    t += "    float fog_factor = 1.0;\n"
         "    if ((fragment_uniforms.fragment_control.x & 7u) == 5u) {\n"
         "    float fog_index = ((fragment_uniforms.fragment_control.x & 65536u) != 0u ? (1.0 - pica_depth) : pica_depth) * 128.0;\n";
    t += kFogLookup;
    t += "    fog_factor = clamp(fog_entry.x + fog_entry.y * (fog_index - fog_i), 0.0, 1.0);\n";
    t += kFogMix;
    t += "    }\n";
  } else if (fog) {
    t += fmt::format("    float fog_index = {} * 128.0;\n", packet.Reg(kFog) >> 16 & 1 ? "(1.0 - pica_depth)" : "pica_depth");
    t += kFogLookup;
    t += "    float fog_factor = clamp(fog_entry.x + fog_entry.y * (fog_index - fog_i), 0.0, 1.0);\n";
    t += kFogMix;
  }
  if (fog) out.feature_flags |= 0x8000;
  out.offset_after_fog = static_cast<std::int64_t>(t.size());

  if (shadow_rendering) {
    t += kShadowWrite;
  } else {
    if (out.depth_output != 1) t += "    gl_FragDepth = pica_depth;\n";
    // Mixing with fog gives values between byte steps, so the colour is rounded again afterwards.
    // The parametric form rounds alpha as well.
    t += !fog         ? "    pica_color = vec4(combiner_output.rgb, combiner_output.a);\n"
         : parametric ? "    pica_color = vec4(byteround3(combiner_output.rgb), byteround1(combiner_output.a));\n"
                      : "    pica_color = vec4(byteround3(combiner_output.rgb), combiner_output.a);\n";
  }
  out.offset_after_output = static_cast<std::int64_t>(t.size());
  t += "}\n";

  // The state carried over at the top is reused for a runtime build. An offline build must clear
  // it, or a reused record would keep the values of an earlier draw.
  if (purpose == Ko2vrPicaShaderBuildPurpose::Runtime)
    PopulateKo2vrPicaFragmentUniformState(packet, out.uniform_state);
  else
    out.uniform_state = {};
  out.state_key = ComputeKo2vrPicaFragmentShaderStateKey(packet, d, mode);
  // The fingerprint and length must be taken before the text is moved into out, after which t no
  // longer has a known value.
  out.text_fingerprint = ComputeKo2vrPicaContentFingerprint(t);
  out.text_length = t.size();
  out.glsl = std::move(t);
  return true;
}

// Sets just the registers that change which sections are written and leaves the rest at their
// defaults. Packet and decoded state are filled side by side because nothing here decodes one from
// the other: type 2 in bits 28 to 30 of register 0x083 has to agree with textures[0].type. The
// build is an offline one, so the uniform state comes back empty.
bool GenerateKo2vrPicaParametricBaseFragmentShader(bool lighting, bool shadow_texture,
                                                   Ko2vrPicaGeneratedFragmentShader& out, std::string* error,
                                                   bool procedural_texture, bool lighting_luts) {
  Ko2vrPicaDrawPacket packet;
  if (lighting) packet.SetReg(0x08F, 1);
  // Set bits in this register turn lighting tables off, so all ones gives a base shader that
  // samples none.
  if (lighting && !lighting_luts) packet.SetReg(0x1C4, 0xFFFFFFFF);
  // Bit 0 enables texture 0 and bit 10, the 0x400 part, the procedural texture.
  packet.SetReg(0x080, procedural_texture ? 0x401 : 0x001);
  if (shadow_texture) packet.SetReg(0x083, 0x20000000);
  Ko2vrPicaDecodedDrawState decoded;
  decoded.textures[0].enabled = true;
  decoded.textures[0].type = shadow_texture ? 2 : 0;
  return GenerateKo2vrPicaFragmentShader(packet, decoded, out, error, Ko2vrPicaShaderBuildPurpose::OfflineRegisterOnly,
                                         Ko2vrPicaTevMode::Parametric);
}

}  // namespace Ko2vrNativeGame

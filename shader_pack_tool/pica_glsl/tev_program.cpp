// TEV program decode, CPU evaluation, material texture mask and the two
// GLSL evaluators, which are one template read either from a program and
// inputs passed in or from the fragment uniform block.
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "shader_pack_tool/pica_glsl/tev_fields.hpp"

namespace Fast::Renderer3ds {

using namespace pica_tev;

namespace {

// Bits 8-11 say which of stages 0-3 write colour to the combiner buffer, bits 12-15 which write
// alpha; decode keeps just these through the 0xFF00 mask.
constexpr std::uint32_t kFragmentControlRegister = 0x0E0;
// The highest index read is 0x0F8 + 4 = 252, so a span needs 253 entries; a new read above that
// must raise this number.
constexpr std::size_t kRegistersNeeded = 253;  // through the last stage's scale word

// Both public overloads share this decoder and differ only in how `reg` fetches a word. It does no
// bounds check, so the caller must first make sure that the registers can be read. The result is
// either a complete program with status 0 or a zeroed one with the failing status.
template <typename Read>
std::uint8_t decode(Read reg, PicaTevProgram& program) {
  program = {};
  std::uint32_t mask = 0;
  unsigned last = 0;
  for (unsigned s = 0; s < 6; ++s) {
    const std::uint32_t base = kPicaTevStageBase[s];
    const std::uint32_t src = reg(base), opd = reg(base + 1), comb = reg(base + 2), scale = reg(base + 4);
    program.stages[s] = {src, opd, comb, scale};
    // Earlier stages are already stored when a later one fails, so the program is cleared again
    // here. Its stage count is then 0, which the GLSL evaluator runs as six stages, so callers
    // must go by the status and not by the count.
    auto fail = [&](std::uint8_t status) {
      program = {};
      return status;
    };
    // Inputs are checked even when the operation does not read them, so a bad value in an unused
    // slot still refuses the program. Sources are checked before aliasing; that is enough because
    // an alias can only yield source C, which this loop checks too.
    for (unsigned n = 0; n < 3; ++n) {
      // Bit 0 of a colour modifier only inverts, so it is dropped and each refused value stands
      // for a pair: 6 covers 6 and 7, 10 covers 10 and 11, 14 covers 14 and 15.
      const std::uint32_t cs = color_source(src, n), as = alpha_source(src, n), cm = color_modifier(opd, n) & 0xE;
      if ((cs >= 7 && cs <= 12) || (as >= 7 && as <= 12)) return fail(2);
      if (cm == 6 || cm == 10 || cm == 14) return fail(3);
    }
    const std::uint32_t cop = color_operation(comb), aop = alpha_operation(comb);
    if (cop > 9) return fail(4);
    // The masked test catches alpha operations 6 and 7 together. Under colour operation 7 the
    // alpha operation is not checked, because alpha then comes from the dot product.
    if (cop != 7 && ((aop & 0xE) == 6 || aop > 9)) return fail(5);
    // Collects texture units from inputs that the operation reads, after aliasing. With source
    // word 0x0500050F and replace in stage 0, input A is 15 and becomes C = 5, which sets bit 5 -
    // 3 = 2, giving mask 0b100.
    auto collect = [&](std::uint32_t op, auto source_of) {
      for (unsigned n = 0; n < 3; ++n) {
        if (!((inputs_read(op) >> n) & 1)) continue;
        const std::uint32_t source = aliased(source_of(n), s, n, source_of(2));
        if (source >= 3 && source <= 6) mask |= 1u << (source - 3);
      }
    };
    collect(cop, [&](unsigned n) { return color_source(src, n); });
    if (cop != 7) collect(aop, [&](unsigned n) { return alpha_source(src, n); });
    // True when the stage hands on the previous result unchanged. The test is strict: a scale
    // field of 3 also means factor 1 but does not count, which costs a loop turn and never changes
    // the result. B and C are ignored since replace reads A alone.
    const bool pass_through = color_source(src, 0) == kPrevious && alpha_source(src, 0) == kPrevious && comb == 0 &&
                              (opd & 0xF) == 0 && ((opd >> 12) & 0xF) == 0 && scale == 0;
    // Only trailing pass-through stages are trimmed; one in the middle stays inside the count
    // because the buffer moves on by one step per stage. Stage 0 is left out of the test, so the
    // count is at least 1.
    if (s > 0 && !pass_through) last = s;
  }
  program.control = {reg(kFragmentControlRegister) & 0xFF00, mask, last + 1, 0};
  return 0;
}

// Clamps to 0..1 and rounds to the nearest 1/255 step. For 0.125 the sum is 31.875 + 0.5 = 32.375,
// so the result is 32/255.
float round_byte(float x) { return std::floor(std::fma(255.0f, std::clamp(x, 0.0f, 1.0f), 0.5f)) / 255.0f; }

}  // namespace

// The size check must come before decode, whose lambda indexes the span unchecked.
std::uint8_t DecodePicaTevProgram(std::span<const unsigned int> registers, PicaTevProgram& program) {
  if (registers.size() < kRegistersNeeded) {
    program = {};
    return 1;
  }
  return decode([&](std::uint32_t r) { return registers[r]; }, program);
}

std::uint8_t DecodePicaTevProgram(PicaPagedRegisterView view, PicaTevProgram& program) {
  if (!view.valid()) {
    program = {};
    return 1;
  }
  return decode([&](std::uint32_t r) { return view.Read(r); }, program);
}

// Runs six stages whatever the stored stage count says. The trimmed pass-through stages do not
// alter the result, since rounding a value that is already a multiple of 1/255 leaves it as it is.
// The program should come from a successful decode, as values the decoder refuses are not reported
// here.
PicaRgba EvaluatePicaTevProgram(const PicaTevProgram& program, const PicaTevInputs& inputs) {
  // `next` holds the pending buffer and `buffer` the one a stage can read. Stage 0 therefore sees
  // zero, stage 1 the initial buffer colour, and a write made in stage 0 is first seen by stage 2.
  PicaRgba previous{}, buffer{}, next = inputs.buffer_color;
  for (unsigned s = 0; s < 6; ++s) {
    const auto& [src, opd, comb, scale] = program.stages[s];
    auto source = [&](std::uint32_t sel) -> PicaRgba {
      switch (sel) {
        case 0: return inputs.primary;
        case 1: return inputs.primary_fragment;
        case 2: return inputs.secondary_fragment;
        case 3: case 4: case 5: case 6: return inputs.textures[sel - 3];
        case 13: return buffer;
        case 14: return inputs.constants[s];
        case 15: return previous;
        default: return {};
      }
    };
    std::array<std::array<float, 3>, 3> color{};
    std::array<float, 3> alpha{};
    for (unsigned n = 0; n < 3; ++n) {
      const PicaRgba cv = source(aliased(color_source(src, n), s, n, color_source(src, 2)));
      const PicaRgba av = source(aliased(alpha_source(src, n), s, n, alpha_source(src, 2)));
      const std::uint32_t cm = color_modifier(opd, n), am = alpha_modifier(opd, n);
      for (unsigned c = 0; c < 3; ++c) {
        // -1 keeps the component in place; 3, 0, 1 and 2 replicate alpha, red, green and blue. The
        // entries for modifiers 6, 10 and 14 are also -1, which matches the GLSL operand function,
        // where these values fall through to plain rgb.
        static constexpr int kPick[8] = {-1, 3, 0, -1, 1, -1, 2, -1};  // by (m & 0xE) / 2
        const int pick = kPick[(cm & 0xE) / 2];
        const float x = pick < 0 ? cv[c] : cv[pick];
        color[n][c] = cm & 1 ? 1.0f - x : x;
      }
      // Indexed by modifier / 2: alpha, red, green, blue. Operand word 0x3000 gives modifier 3 for
      // input A, hence index 1 (red) with the odd bit inverting: red 0.2 becomes 0.8.
      static constexpr int kAlphaPick[4] = {3, 0, 1, 2};
      const float a = av[kAlphaPick[am / 2]];
      alpha[n] = am & 1 ? 1.0f - a : a;
    }
    // `components` limits how many outputs are written, but the dot product reads three elements
    // regardless, so the input arrays must hold three even for a single alpha value.
    auto operate = [](std::uint32_t op, const float* a, const float* b, const float* c, unsigned components,
                      float* out) {
      float dot = 0.0f;
      for (unsigned i = 0; i < 3 && (op == 6 || op == 7); ++i) dot = std::fma(a[i] - 0.5f, b[i] - 0.5f, dot);
      for (unsigned i = 0; i < components; ++i) {
        switch (op) {
          case 0: out[i] = a[i]; break;
          case 1: out[i] = a[i] * b[i]; break;
          case 2: out[i] = a[i] + b[i]; break;
          case 3: out[i] = a[i] + b[i] - 0.5f; break;
          // Interpolates from B to A by C: C = 0 gives B and C = 1 gives A. The GLSL text writes
          // it as mix(b, a, c).
          case 4: out[i] = std::fma(a[i] - b[i], c[i], b[i]); break;
          case 5: out[i] = a[i] - b[i]; break;
          case 6: case 7: out[i] = 4.0f * dot; break;
          case 8: out[i] = std::fma(b[i], a[i], c[i]); break;
          // The sum is capped before the product: 0.8 + 0.6 with C = 0.5 gives 0.5, not 0.7.
          case 9: out[i] = std::min(a[i] + b[i], 1.0f) * c[i]; break;
          default: out[i] = 0.0f;
        }
      }
    };
    float rgb[3], a;
    const std::uint32_t cop = color_operation(comb);
    operate(cop, color[0].data(), color[1].data(), color[2].data(), 3, rgb);
    // Rounding comes before the scale, and the order shows in the result: 10.3/255 with scale 4
    // rounds to 10 and ends at 40/255, while scaling first would give 41/255.
    for (float& x : rgb) x = round_byte(x);
    // Alpha takes the rounded dot product before the colour scale, then gets its own alpha scale
    // below.
    if (cop == 7) {
      a = rgb[0];
    } else {
      // The dot product of alphas is unsupported; the decoder refuses it.
      const float aa[3] = {alpha[0], 0, 0}, ab[3] = {alpha[1], 0, 0}, ac[3] = {alpha[2], 0, 0};
      operate(alpha_operation(comb), aa, ab, ac, 1, &a);
      a = round_byte(a);
    }
    const float cf = static_cast<float>(color_scale(scale)), af = static_cast<float>(alpha_scale(scale));
    // Scaling can leave the range again, as 128/255 doubled is 256/255, so the clamp is repeated
    // before later stages read the value.
    previous = {std::clamp(rgb[0] * cf, 0.0f, 1.0f), std::clamp(rgb[1] * cf, 0.0f, 1.0f),
                std::clamp(rgb[2] * cf, 0.0f, 1.0f), std::clamp(a * af, 0.0f, 1.0f)};
    // This copy must precede the writes below; after them, a stage's write would reach the very
    // next stage.
    buffer = next;
    // Only stages 0-3 have write bits. For stage 4, bit 8 + s would be bit 12, which is the alpha
    // write of stage 0.
    if (s < 4) {
      if ((program.control[0] >> (8 + s)) & 1) std::copy_n(previous.begin(), 3, next.begin());
      if ((program.control[0] >> (12 + s)) & 1) next[3] = previous[3];
    }
  }
  return previous;
}

// Follows sets of texture units instead of colours: `m` is the set behind the previous result,
// `next` and `visible` mirror the pending and readable buffer with the same one-stage delay. Alpha
// operations and alpha buffer writes are ignored, and the initial buffer colour adds no unit.
std::uint8_t PicaTevMaterialTextureMask(const PicaTevProgram& program) {
  unsigned m = 0, next = 0, visible = 0;
  for (unsigned s = 0; s < 6; ++s) {
    const auto& [src, opd, comb, scale] = program.stages[s];
    unsigned out = 0;
    for (unsigned n = 0; n < 3; ++n) {
      // Modifiers 0 and 1 (plain and inverted rgb) count; the replicating ones do not. If stage 0
      // multiplies units 0 and 1 and stage 1 adds unit 2 by its alpha, the mask stays 0b011.
      if (!((inputs_read(color_operation(comb)) >> n) & 1) || (color_modifier(opd, n) & 0xE) != 0) continue;
      const std::uint32_t source = aliased(color_source(src, n), s, n, color_source(src, 2));
      if (source >= 3 && source <= 6) out |= 1u << (source - 3);
      if (source == kPrevious) out |= m;
      if (source == kBuffer) out |= visible;
    }
    // `out` is kept apart from `m` until here because the inputs above still need the set of the
    // previous stage.
    m = out;
    visible = next;
    if (s < 4 && ((program.control[0] >> (8 + s)) & 1)) next = m;
  }
  return static_cast<std::uint8_t>(m);
}

namespace {

// One evaluator text for both forms; the marks are replaced per form.
constexpr std::string_view kEvaluatorTemplate = R"(
vec4 pica_tev_round(vec4 v) {
    return floor(v * 255.0 + 0.5) / 255.0;
}

vec4 pica_tev_source(uint selector, int stage, @INPUTS inputs, vec4 combiner_buffer, vec4 previous) {
    switch (selector) {
    case 0u: return inputs.primary;
    case 1u: return inputs.primary_fragment;
    case 2u: return inputs.secondary_fragment;
    case 3u: return @TEXTURE0;
    case 4u: return @TEXTURE1;
    case 5u: return @TEXTURE2;
    case 6u: return @TEXTURE3;
    case 13u: return combiner_buffer;
    case 14u: return @CONSTANT;
    case 15u: return previous;
    default: return vec4(0.0);
    }
}

vec3 pica_tev_color_operand(vec4 v, uint op) {
    uint select = op & 14u;
    vec3 value = v.rgb;
    if (select == 2u) value = v.aaa;
    else if (select == 4u) value = v.rrr;
    else if (select == 8u) value = v.ggg;
    else if (select == 12u) value = v.bbb;
    return (op & 1u) != 0u ? vec3(1.0) - value : value;
}

float pica_tev_alpha_operand(vec4 v, uint op) {
    float value = op < 2u ? v.a : (op < 4u ? v.r : (op < 6u ? v.g : v.b));
    return (op & 1u) != 0u ? 1.0 - value : value;
}

vec4 pica_tev_operation(uint op, vec4 a, vec4 b, vec4 c) {
    switch (op) {
    case 0u: return a;
    case 1u: return a * b;
    case 2u: return a + b;
    case 3u: return (a + b) - vec4(0.5);
    case 4u: return mix(b, a, c);
    case 5u: return a - b;
    case 6u:
    case 7u: return vec4(dot(a.rgb - vec3(0.5), b.rgb - vec3(0.5)) * 4.0);
    case 8u: return fma(a, b, c);
    case 9u: return min(a + b, vec4(1.0)) * c;
    default: return vec4(0.0);
    }
}

void pica_tev_input(uvec4 words, int stage, uint input_index, @INPUTS inputs, vec4 combiner_buffer, vec4 previous, out vec4 color, out vec4 alpha_value) {
    uint color_source = (words.x >> (4u * input_index)) & 15u;
    uint alpha_source = (words.x >> (16u + 4u * input_index)) & 15u;
    // The native stage-zero PREVIOUS aliases source C for inputs A and B only.
    if (stage == 0 && input_index < 2u) {
        if (color_source == 15u) color_source = (words.x >> 8u) & 15u;
        if (alpha_source == 15u) alpha_source = (words.x >> 24u) & 15u;
    }
    vec4 color_value = pica_tev_source(color_source, stage, inputs, combiner_buffer, previous);
    vec4 alpha_source_value = pica_tev_source(alpha_source, stage, inputs, combiner_buffer, previous);
    color = vec4(pica_tev_color_operand(color_value, (words.y >> (4u * input_index)) & 15u), 0.0);
    alpha_value = vec4(pica_tev_alpha_operand(alpha_source_value, (words.y >> (12u + 4u * input_index)) & 7u));
}

// The resolved primary colour already holds the native quantisation and the lighting hooks.
vec4 pica_evaluate_tev_resolved(@PARAMETERS) {
    vec4 combiner_buffer = vec4(0.0);
    vec4 next_buffer = @BUFFER_COLOR;
    vec4 previous = vec4(0.0);
    uint control_z = @PROGRAM.control.z;
    uint buffer_mask = @PROGRAM.control.x;
    // The stage count bounds the loop so that it stays rolled and trailing
    // pass-through stages cost nothing; a count of 0 comes from old saved
    // states and means all six stages.
    int stage_count = control_z == 0u ? 6 : int(control_z);
    for (int stage = 0; stage < stage_count; ++stage) {
        uvec4 words = @PROGRAM.stages[stage];
        // Fixed operand slots: they must not become dynamically indexed arrays.
        vec4 color0;
        vec4 alpha0;
        vec4 color1;
        vec4 alpha1;
        vec4 color2;
        vec4 alpha2;
        pica_tev_input(words, stage, 0u, inputs, combiner_buffer, previous, color0, alpha0);
        pica_tev_input(words, stage, 1u, inputs, combiner_buffer, previous, color1, alpha1);
        pica_tev_input(words, stage, 2u, inputs, combiner_buffer, previous, color2, alpha2);
        uint color_op = words.z & 15u;
        uint alpha_op = (words.z >> 16u) & 15u;
        vec3 color = pica_tev_round(clamp(pica_tev_operation(color_op, color0, color1, color2), 0.0, 1.0)).rgb;
        float alpha = color_op == 7u ? color.r : pica_tev_round(clamp(pica_tev_operation(alpha_op, alpha0, alpha1, alpha2), 0.0, 1.0)).a;
        uint color_scale = words.w & 3u;
        uint alpha_scale = (words.w >> 16u) & 3u;
        float color_factor = color_scale == 3u ? 1.0 : float(1u << color_scale);
        float alpha_factor = alpha_scale == 3u ? 1.0 : float(1u << alpha_scale);
        previous = clamp(vec4(color * color_factor, alpha * alpha_factor), 0.0, 1.0);
        // Buffer updates become visible one stage later than PREVIOUS.
        combiner_buffer = next_buffer;
        if (stage < 4) {
            if ((buffer_mask & (256u << uint(stage))) != 0u) next_buffer.rgb = previous.rgb;
            if ((buffer_mask & (4096u << uint(stage))) != 0u) next_buffer.a = previous.a;
        }
    }
    return previous;
}
)";

// Replaces the marks in head and template, then appends the tail untouched. The search resumes
// behind each inserted value, so a value that contains its own mark cannot loop. No mark is the
// start of another one; if that changed, the order of the list would matter.
std::string instantiate(std::string_view head, std::initializer_list<std::pair<std::string_view, std::string_view>> marks,
                        std::string_view tail) {
  std::string text(head);
  text += kEvaluatorTemplate;
  for (auto [mark, value] : marks)
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  text += tail;
  return text;
}

}  // namespace

// Builds the text once, on the first call, and the returned view stays valid because the string is
// static. The text declares the program and input structs itself, so a shader must not declare
// them again. The tail adds an entry point that rounds the primary colour before the shared
// evaluator runs.
std::string_view PicaTevProgramGlsl() {
  static const std::string text = instantiate(
      "\nstruct PicaTevProgram {\n    uvec4 stages[6];\n    uvec4 control;\n};\n\n"
      "struct PicaTevInputs {\n    vec4 primary;\n    vec4 primary_fragment;\n    vec4 secondary_fragment;\n"
      "    vec4 textures[4];\n    vec4 constants[6];\n    vec4 buffer_color;\n};\n",
      {{"@INPUTS", "PicaTevInputs"},
       {"@TEXTURE0", "inputs.textures[0]"},
       {"@TEXTURE1", "inputs.textures[1]"},
       {"@TEXTURE2", "inputs.textures[2]"},
       {"@TEXTURE3", "inputs.textures[3]"},
       {"@CONSTANT", "inputs.constants[stage]"},
       {"@PARAMETERS", "PicaTevProgram program, PicaTevInputs inputs"},
       {"@BUFFER_COLOR", "inputs.buffer_color"},
       {"@PROGRAM", "program"}},
      "\nvec4 pica_evaluate_tev(PicaTevProgram program, PicaTevInputs inputs) {\n"
      "    inputs.primary = pica_tev_round(inputs.primary);\n"
      "    return pica_evaluate_tev_resolved(program, inputs);\n}\n");
  return text;
}

// This form declares only its input struct: the shader must already have declared
// `fragment_uniforms` with the program, constants and buffer colour. It has no rounding entry
// point, so callers pass a primary colour that is already rounded. Both forms define the same
// helper functions and cannot be put into one shader.
std::string_view PicaTevFragmentUniformGlsl() {
  static const std::string text = instantiate(
      "\nstruct PicaTevUniformInputs {\n    vec4 primary;\n    vec4 primary_fragment;\n    vec4 secondary_fragment;\n"
      "    vec4 texture0;\n    vec4 texture1;\n    vec4 texture2;\n    vec4 texture3;\n};\n",
      {{"@INPUTS", "PicaTevUniformInputs"},
       {"@TEXTURE0", "inputs.texture0"},
       {"@TEXTURE1", "inputs.texture1"},
       {"@TEXTURE2", "inputs.texture2"},
       {"@TEXTURE3", "inputs.texture3"},
       {"@CONSTANT", "fragment_uniforms.tev_constants[stage]"},
       {"@PARAMETERS", "PicaTevUniformInputs inputs"},
       {"@BUFFER_COLOR", "fragment_uniforms.combiner_buffer_color"},
       {"@PROGRAM", "fragment_uniforms.tev_program"}},
      "");
  return text;
}

}  // namespace Fast::Renderer3ds

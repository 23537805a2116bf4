// TEV stage translation: source, modifier and operation texts from fixed
// tables, the liveness pass from stage 5 back to stage 0, and the combiner
// section. A value with no translation yields a neutral text and clears
// `supported`; the generator then fails with the stage diagnostic.
#include "shader_pack_tool/pica_glsl/tev_stages.hpp"

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/tev_fields.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace Ko2vrNativeGame {

using namespace pica_tev;

namespace {

constexpr std::uint32_t kProctexRegister = 0x080;  // bit 10: procedural texture enabled
constexpr std::uint32_t kBufferRegister = 0x0E0;   // bits 8 + i, 12 + i: stage i writes the buffer
// Bit 0 enables the alpha test, which keeps the final alpha live in shadow rendering.
constexpr std::uint32_t kAlphaTestRegister = 0x104;
// Compared with the decoded fragment mode; in this mode the final alpha is needed only when the
// alpha test is on.
constexpr std::uint8_t kShadowRendering = 3;

// Unit 0 types: 0 two-dimensional, 2 shadow map, 3 projected, 5 and above disabled; 1 and 4 unsupported.
bool unit0_type_unsupported(std::uint8_t type) { return type == 1 || type == 4; }

// Gives the GLSL expression for one input source. The specialised form names a local sample that
// TevCombinerSection declares once, while the general form puts the sampling call inline. The text
// must accept a swizzle, since the modifier functions append one directly.
std::string source_text(std::uint32_t source, unsigned stage, const Ko2vrPicaDecodedDrawState& d, bool proctex,
                        bool specialised, bool& supported) {
  switch (source) {
    case 0: return "rounded_primary_color";
    case 1: return "primary_fragment_color";
    case 2: return "secondary_fragment_color";
    case 3:
    case 4:
    case 5: {
      const std::uint32_t unit = source - 3;
      if (!specialised) return TevTextureExpression(unit, d, supported);
      // Being disabled is tested before the type, so a disabled unit reads zero and its leftover
      // type cannot clear `supported`.
      if (!d.textures[unit].enabled) return "vec4(0.0)";
      if (unit == 0 && d.textures[0].type >= 5) return "vec4(0.0)";
      if (unit == 0 && unit0_type_unsupported(d.textures[0].type)) {
        supported = false;
        return "vec4(0.0)";
      }
      // The name must match the declaration in TevCombinerSection, whose skip conditions mirror
      // the zero returns above; changing one side alone could leave an undeclared name in the
      // shader.
      return fmt::format("pica_tex_sample{}", unit);
    }
    case 6: return proctex ? (specialised ? "pica_proctex_sample" : "pica_sample_proctex()") : "vec4(0.0)";
    case 13: return "combiner_buffer";
    case 14: return fmt::format("fragment_uniforms.tev_constants[{}]", stage);
    case 15: return "combiner_output";
    default: supported = false; return "vec4(0.0)";
  }
}

// Null entries stand for modifiers 6-7, 10-11 and 14-15, which have no swizzle. Modifier 5 gives
// index 2 and an odd bit, hence "(vec3(1.0) - x.rrr)".
std::string color_modifier_text(const std::string& x, std::uint32_t m, bool& supported) {
  static constexpr const char* kSwizzle[8] = {"rgb", "aaa", "rrr", nullptr, "ggg", nullptr, "bbb", nullptr};
  const char* swizzle = kSwizzle[m / 2];
  if (!swizzle) {
    supported = false;
    return "vec3(0.0)";
  }
  return m & 1 ? fmt::format("(vec3(1.0) - {}.{})", x, swizzle) : fmt::format("{}.{}", x, swizzle);
}

// Needs no failure path: the field has three bits, so m / 2 stays within 0-3. Modifier 3 gives
// "(1.0 - x.r)".
std::string alpha_modifier_text(const std::string& x, std::uint32_t m) {
  static constexpr char kComponent[4] = {'a', 'r', 'g', 'b'};
  return m & 1 ? fmt::format("(1.0 - {}.{})", x, kComponent[m / 2]) : fmt::format("{}.{}", x, kComponent[m / 2]);
}

// The result is not put in parentheses, so it should only be used where precedence cannot bite,
// such as the clamp argument in TevCombinerSection. Inverted operands bring their own parentheses,
// which keeps "a * (vec3(1.0) - b)" correct.
std::string operation_text(std::uint32_t op, const std::array<std::string, 3>& in, bool color, bool& supported) {
  const std::string& a = in[0];
  const std::string& b = in[1];
  const std::string& c = in[2];
  const char* half = color ? "vec3(0.5)" : "0.5";
  const char* one = color ? "vec3(1.0)" : "1.0";
  switch (op) {
    case 0: return a;
    case 1: return a + " * " + b;
    case 2: return a + " + " + b;
    case 3: return fmt::format("{} + {} - {}", a, b, half);
    case 4: return fmt::format("mix({}, {}, {})", b, a, c);
    case 5: return a + " - " + b;
    case 6:
    case 7:
      // A dot product needs vec3 operands and alpha operands are single floats, so the alpha form
      // is refused. Under colour operation 7 the caller does not ask for an alpha text.
      if (color) return fmt::format("vec3(dot({} - vec3(0.5), {} - vec3(0.5)) * 4.0)", a, b);
      supported = false;
      return "0.0";
    case 8: return fmt::format("fma({}, {}, {})", a, b, c);
    case 9: return fmt::format("min({} + {}, {}) * {}", a, b, one, c);
    default: supported = false; return color ? "vec3(0.0)" : "0.0";
  }
}

// Backward over the stages: which halves are emitted, which buffer copies
// and writes are needed, and what the live inputs read.
void liveness(TevTranslation& t, const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& d) {
  const bool alpha_test = packet.Reg(kAlphaTestRegister) & 1;
  // Before the walk starts, these say what is wanted of stage 5's output. Within the loop they say
  // what later code wants of the current stage's result.
  bool need_color = true, need_alpha = !(d.fragment_mode == kShadowRendering && !alpha_test);
  // `next_*_needed` tracks whether the pending buffer is still wanted by a later stage;
  // `buffer_*_read` says whether the stage just after the current one reads the visible buffer.
  bool next_color_needed = false, next_alpha_needed = false, buffer_color_read = false, buffer_alpha_read = false;
  bool primary_alpha_needed = false;
  // Marks what one live input reads. `reads_alpha` picks the half for the previous result, the
  // buffer and the primary colour; textures and lighting are marked as a whole.
  auto record = [&](std::uint32_t s, bool reads_alpha) {
    switch (s) {
      case 15: (reads_alpha ? need_alpha : need_color) = true; break;
      case 13: (reads_alpha ? buffer_alpha_read : buffer_color_read) = true; break;
      case 0: (reads_alpha ? primary_alpha_needed : t.primary_color_needed) = true; break;
      case 1:
      case 2: t.lighting_read = true; break;
      case 3:
      case 4:
      case 5: t.texture_sample_needed[s - 3] = true; break;
      case 6: t.proctex_sample_needed = true; break;
      default: break;
    }
  };
  for (int s = 5; s >= 0; --s) {
    TevStagePlan& p = t.stages[s];
    // A buffer write is kept only if a later stage wants the pending value. These four lines must
    // run while the flags still describe stage s + 1, before this stage's own reads replace them.
    p.write_next_color = p.write_buffer_color && next_color_needed;
    p.write_next_alpha = p.write_buffer_alpha && next_alpha_needed;
    p.copy_buffer_color = buffer_color_read;
    p.copy_buffer_alpha = buffer_alpha_read;
    // A kept colour write stores `combiner_output.rgb`, so it makes this stage's colour needed
    // even if no later stage reads it as previous.
    need_color |= p.write_next_color;
    // Saved now because the colour branches below reset `need_alpha` before the alpha half is
    // handled.
    const bool alpha_needed = need_alpha || p.write_next_alpha;
    // A write ends the need for the older pending value, but a copy renews it because the copy is
    // emitted before the write. If stage 2 reads the buffer, stage 1 gets the copy and stage 0's
    // write is kept; without that write the need runs on to the initial buffer.
    next_color_needed = (next_color_needed && !p.write_buffer_color) || buffer_color_read;
    next_alpha_needed = (next_alpha_needed && !p.write_buffer_alpha) || buffer_alpha_read;
    if (need_color && p.color_pass_through) {
      // `need_color` stays true, which passes the demand on to the stage before; nothing is
      // emitted for this colour half.
      need_alpha = buffer_color_read = buffer_alpha_read = false;
    } else if (!need_color && !(p.color_operation == 7 && alpha_needed)) {
      // The colour half is dead unless operation 7 has to supply a needed alpha, since that alpha
      // is the red of `color_output_N`.
      need_color = need_alpha = buffer_color_read = buffer_alpha_read = false;
    } else {
      p.color_live = true;
      need_color = need_alpha = buffer_color_read = buffer_alpha_read = false;
      for (unsigned n = 0; n < 3; ++n)
        if ((p.color_inputs >> n) & 1) record(p.color_source[n], (p.color_modifier[n] & 0xE) == 2);
    }
    // This follows the colour half so that its reads add to the flags just reset.
    if (alpha_needed) {
      if (p.alpha_pass_through) {
        need_alpha = true;
      } else {
        p.alpha_live = true;
        // Alpha under operation 7 has no inputs of its own; the dot product's inputs were recorded
        // with the colour half.
        if (p.color_operation != 7)
          for (unsigned n = 0; n < 3; ++n)
            if ((p.alpha_inputs >> n) & 1) record(p.alpha_source[n], p.alpha_modifier[n] < 2);
      }
    }
  }
  // A need that outlives stage 0 has no write to satisfy it, so it must come from the initial
  // buffer colour.
  t.initial_buffer_needed = next_color_needed || next_alpha_needed;
  // This scan also covers dead stages, unlike the flags set by `record`. Together with the next
  // assignment it ensures that when a read input names the primary colour, at least one of its two
  // flags is set.
  bool names_primary = false;
  for (const TevStagePlan& p : t.stages)
    for (unsigned n = 0; n < 3; ++n)
      names_primary |= (((p.color_inputs >> n) & 1) && p.color_source[n] == 0) ||
                       (((p.alpha_inputs >> n) & 1) && p.alpha_source[n] == 0);
  t.primary_alpha_rounding = primary_alpha_needed || (names_primary && !t.primary_color_needed);
  // With the procedural texture off, source_text has already written zero for it, so the sample
  // would go unused.
  if (!(packet.Reg(kProctexRegister) >> 10 & 1)) t.proctex_sample_needed = false;
}

// Factor 1 needs no clamp because the rounded output is already within 0..1. Factor 2 on a colour
// gives "clamp(color_output_0 * 2.0, vec3(0.0), vec3(1.0))".
std::string scaled(const std::string& value, unsigned factor, bool color) {
  if (factor == 1) return value;
  return color ? fmt::format("clamp({} * {}.0, vec3(0.0), vec3(1.0))", value, factor)
               : fmt::format("clamp({} * {}.0, 0.0, 1.0)", value, factor);
}

}  // namespace

std::string TevTextureExpression(std::uint32_t unit, const Ko2vrPicaDecodedDrawState& d, bool& supported) {
  if (unit > 2) {
    supported = false;
    return "vec4(0.0)";
  }
  if (!d.textures[unit].enabled) return "vec4(0.0)";
  if (unit == 0) {
    const std::uint8_t type = d.textures[0].type;
    if (type == 2) return "pica_sample_shadow2d(pica_texcoord0, pica_texcoord0_w)";
    // The projective lookup divides by the third component: (w - y) / w = 1 - y / w, the same
    // vertical flip that the plain lookup below applies.
    if (type == 3)
      return "textureProj(pica_texture0, vec3(pica_texcoord0.x, pica_texcoord0_w - pica_texcoord0.y, pica_texcoord0_w))";
    if (type >= 5) return "vec4(0.0)";
    if (unit0_type_unsupported(type)) {
      supported = false;
      return "vec4(0.0)";
    }
  }
  // Unit 2 can borrow the coordinates of unit 1 while still sampling its own texture:
  // "pica_sample_texture2(vec2(pica_texcoord1.x, 1.0 - pica_texcoord1.y))".
  const std::uint32_t k = unit == 2 && d.texture2_uses_coord1 ? 1 : unit;
  return fmt::format("pica_sample_texture{}(vec2(pica_texcoord{}.x, 1.0 - pica_texcoord{}.y))", unit, k, k);
}

// Turns the registers into one plan per stage with GLSL texts and read masks. Liveness needs the
// finished plans of all six stages and so runs after the loop. The caller must check `supported`
// before using the texts.
TevTranslation TranslateTevStages(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& decoded,
                                  bool specialised) {
  TevTranslation t;
  const bool proctex = packet.Reg(kProctexRegister) >> 10 & 1;
  const std::uint32_t buffer_bits = packet.Reg(kBufferRegister);
  for (unsigned s = 0; s < 6; ++s) {
    const std::uint32_t base = Fast::Renderer3ds::kPicaTevStageBase[s];
    const std::uint32_t src = packet.Reg(base), opd = packet.Reg(base + 1), comb = packet.Reg(base + 2),
                        scale = packet.Reg(base + 4);
    TevStagePlan& p = t.stages[s];
    std::array<std::string, 3> color_in, alpha_in;
    for (unsigned n = 0; n < 3; ++n) {
      // The plan stores sources after aliasing, so the texts, the pass-through tests and the
      // liveness pass agree on what stage 0 reads.
      p.color_source[n] = aliased(color_source(src, n), s, n, color_source(src, 2));
      p.alpha_source[n] = aliased(alpha_source(src, n), s, n, alpha_source(src, 2));
      p.color_modifier[n] = color_modifier(opd, n);
      p.alpha_modifier[n] = alpha_modifier(opd, n);
      // Texts are built for unread inputs too, so an unsupported value there still clears
      // `supported`, in line with the checks of the TEV program decoder.
      color_in[n] = color_modifier_text(source_text(p.color_source[n], s, decoded, proctex, specialised, t.supported),
                                        p.color_modifier[n], t.supported);
      alpha_in[n] = alpha_modifier_text(source_text(p.alpha_source[n], s, decoded, proctex, specialised, t.supported),
                                        p.alpha_modifier[n]);
    }
    p.color_operation = color_operation(comb);
    p.alpha_operation = alpha_operation(comb);
    p.color_text = operation_text(p.color_operation, color_in, true, t.supported);
    p.alpha_text = p.color_operation == 7 ? fmt::format("color_output_{}.r", s)
                                          : operation_text(p.alpha_operation, alpha_in, false, t.supported);
    p.color_inputs = inputs_read(p.color_operation);
    // Zero under operation 7 keeps the unused alpha sources out of the liveness pass and its scan
    // for the primary colour.
    p.alpha_inputs = p.color_operation == 7 ? 0 : inputs_read(p.alpha_operation);
    p.color_scale = pica_tev::color_scale(scale);
    p.alpha_scale = pica_tev::alpha_scale(scale);
    p.write_buffer_color = s < 4 && (buffer_bits >> (8 + s) & 1);
    p.write_buffer_alpha = s < 4 && (buffer_bits >> (12 + s) & 1);
    // Judged for each half on its own, unlike the decoder's test of the whole stage, so a stage
    // may pass colour through and still compute alpha. Stage 0 has no previous result to hand on.
    p.color_pass_through = s != 0 && p.color_operation == 0 && p.color_source[0] == kPrevious &&
                           p.color_modifier[0] == 0 && p.color_scale == 1;
    p.alpha_pass_through = s != 0 && p.color_operation != 7 && p.alpha_operation == 0 &&
                           p.alpha_source[0] == kPrevious && p.alpha_modifier[0] == 0 && p.alpha_scale == 1;
  }
  if (specialised) {
    liveness(t, packet, decoded);
  } else {
    // Without the liveness pass these inputs count as read. Texture samples need no flag here, as
    // the general texts sample inline.
    t.primary_color_needed = t.primary_alpha_rounding = t.initial_buffer_needed = t.lighting_read = true;
  }
  return t;
}

// Emits the samples first and then, per stage, the rounded halves, the combined output, the buffer
// copy and the buffer write. Halves that liveness left dead produce no text.
std::string TevCombinerSection(const TevTranslation& t, const Ko2vrPicaDecodedDrawState& d) {
  std::string out;
  for (std::uint32_t n = 0; n < 3; ++n) {
    if (!t.texture_sample_needed[n] || !d.textures[n].enabled || (n == 0 && d.textures[0].type > 4)) continue;
    // The flag is dropped on purpose: for specialised texts, an unsupported type has already
    // cleared `supported` during translation.
    bool supported = true;
    out += fmt::format("    vec4 pica_tex_sample{} = {};\n", n, TevTextureExpression(n, d, supported));
  }
  if (t.proctex_sample_needed) out += "    vec4 pica_proctex_sample = pica_sample_proctex();\n";
  for (unsigned s = 0; s < 6; ++s) {
    const TevStagePlan& p = t.stages[s];
    // The halves go to their own variables first because an alpha operand may read the red, green
    // or blue of `combiner_output`; updating the colour before alpha is computed would feed it
    // this stage's value.
    if (p.color_live)
      out += fmt::format("    precise vec3 color_output_{} = byteround3(clamp({}, vec3(0.0), vec3(1.0)));\n", s,
                         p.color_text);
    if (p.alpha_live && p.color_operation != 7)
      out += fmt::format("    precise float alpha_output_{} = byteround1(clamp({}, 0.0, 1.0));\n", s, p.alpha_text);
    const std::string color = scaled(fmt::format("color_output_{}", s), p.color_scale, true);
    const std::string alpha = scaled(p.color_operation == 7 ? fmt::format("color_output_{}.r", s)
                                                            : fmt::format("alpha_output_{}", s),
                                     p.alpha_scale, false);
    if (p.color_live && p.alpha_live)
      out += fmt::format("    combiner_output = vec4({}, {});\n", color, alpha);
    else if (p.color_live)
      out += fmt::format("    combiner_output.rgb = {};\n", color);
    else if (p.alpha_live)
      out += fmt::format("    combiner_output.a = {};\n", alpha);
    // The copy must come before the write below, so that a value written in stage 0 is first
    // visible in stage 2.
    if (p.copy_buffer_color && p.copy_buffer_alpha)
      out += "    combiner_buffer = next_combiner_buffer;\n";
    else if (p.copy_buffer_color)
      out += "    combiner_buffer.rgb = next_combiner_buffer.rgb;\n";
    else if (p.copy_buffer_alpha)
      out += "    combiner_buffer.a = next_combiner_buffer.a;\n";
    if (p.write_next_color) out += "    next_combiner_buffer.rgb = combiner_output.rgb;\n";
    if (p.write_next_alpha) out += "    next_combiner_buffer.a = combiner_output.a;\n";
  }
  return out;
}

// Reads the raw registers again and names the first value that has no translation, by stage, then
// input, then operation. Alpha source word 0x000C0000 in stage 0 gives "PICA TEV stage 0 alpha
// input 0 source 0xc".
std::string DescribeUnsupportedTevStage(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& d) {
  const auto& unit0 = d.textures[0];
  // Sources 7-12 are refused. Source 3 also depends on the type of texture unit 0, but only while
  // that unit is enabled, as in the translation.
  auto source_allowed = [&](std::uint32_t s) {
    if (s == 3) return !unit0.enabled || !unit0_type_unsupported(unit0.type);
    return s <= 6 || s >= 13;
  };
  for (unsigned s = 0; s < 6; ++s) {
    const std::uint32_t base = Fast::Renderer3ds::kPicaTevStageBase[s];
    const std::uint32_t src = packet.Reg(base), opd = packet.Reg(base + 1), comb = packet.Reg(base + 2);
    for (unsigned n = 0; n < 3; ++n) {
      for (const auto& [kind, source] : {std::pair{"color", color_source(src, n)}, std::pair{"alpha", alpha_source(src, n)}}) {
        if (source_allowed(source)) continue;
        std::string message = fmt::format("PICA TEV stage {} {} input {} source 0x{:x}", s, kind, n, source);
        if (source == 3) message += fmt::format(" uses unsupported texture0 type {}", unit0.type);
        return message;
      }
      const std::uint32_t m = color_modifier(opd, n);
      // The same values as the null swizzles in color_modifier_text; the two lists must change
      // together, or a failed translation ends in the general message.
      if (m > 13 || m == 6 || m == 7 || m == 10 || m == 11)
        return fmt::format("PICA TEV stage {} color input {} modifier 0x{:x}", s, n, m);
    }
    const std::uint32_t cop = color_operation(comb), aop = alpha_operation(comb);
    if (cop > 9) return fmt::format("PICA TEV stage {} color operation 0x{:x}", s, cop);
    if (cop != 7 && (aop == 6 || aop == 7 || aop > 9))
      return fmt::format("PICA TEV stage {} alpha operation 0x{:x}", s, aop);
  }
  // Reached when no single register value explains the failure.
  return "PICA TEV stage uses an unsupported source or operation";
}

}  // namespace Ko2vrNativeGame

// Vertex shader generation: entry checks, the program facts of the temporal
// record, the text around the decompiled program, and the uniform image.
// The text is part of the job key, so every fixed line is written verbatim.
#include "shader_pack_tool/pica_glsl/vertex_shader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "shader_pack_tool/pica_glsl/pica_opcodes.hpp"
#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"

namespace Ko2vrNativeGame {

namespace {

// The 64-bit FNV-1a prime. Changing it or either of the next two constants changes every state
// key.
constexpr std::uint64_t kFnvPrime = 0x100000001B3;
constexpr std::uint64_t kFingerprintBasis = 0x14650FB0739D0383;
constexpr std::uint64_t kKeyMix = 0x9FFAAC085635BC91;
constexpr std::uint8_t kNone = 255;

// Bytes are taken from the lowest up by shifting, so the hash is the same whatever the byte order
// of the host.
std::uint64_t fnv1a_word(std::uint64_t h, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) h = (h ^ ((w >> (8 * i)) & 0xFF)) * kFnvPrime;
  return h;
}

// fetch_add returns the old value, so ids start at 1. Relaxed order is enough because only the
// uniqueness of the number matters, not its order against other memory.
std::uint64_t NextInstanceId() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// b0 lands in the lowest byte, so (4, 1, 20, 10) gives 0x0A140104. The cast on b3 keeps the shift
// by 24 out of the sign bit of int.
constexpr std::uint32_t code_bytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return b0 | b1 << 8 | b2 << 16 | std::uint32_t(b3) << 24;
}
constexpr std::uint32_t kUnknownProgram = code_bytes(255, 0, 255, 0);

// The -1 differs from the 0 or 1 that a successful generation stores.
void fail_uniforms(Ko2vrPicaVertexUniformState& u) {
  u = {};
  u.flip_viewport = -1;
}

// The view is built on the packet's own arrays, so the packet must outlive its use. Narrowing the
// sizes to 32 bits loses nothing once the caller has limited both to 4096.
PicaProgramView program_view(const Ko2vrPicaDrawPacket& packet) {
  const auto& vs = packet.vertex_shader;
  return {vs.program.Data(), static_cast<std::uint32_t>(vs.program_size), vs.operand_descriptors.Data(),
          static_cast<std::uint32_t>(vs.operand_descriptor_count)};
}

// The words reached from the entry; calls and jumps push their targets.
void reachability_walk(const std::uint32_t* code, std::uint32_t n, std::uint32_t entry,
                       Ko2vrPicaTemporalVertexProgram& rec) {
  using pica_glsl::bits;
  std::vector<bool> visited(n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{entry, n}};
  while (!stack.empty()) {
    const auto [begin, end] = stack.back();
    stack.pop_back();
    // Stopping at a visited word makes backward jumps and recursive calls terminate. The min with
    // n keeps a callee range that runs past the program inside the array.
    for (std::uint32_t i = begin; i < std::min(n, end) && !visited[i]; ++i) {
      visited[i] = true;
      const std::uint32_t word = code[i];
      const std::uint32_t opcode = word >> 26, src1 = bits(word, 12, 7);
      // The end word is marked visited but not counted, and nothing behind it is reached by
      // falling through.
      if (opcode == pica_glsl::op::kEnd) break;
      ++rec.reachable_instructions;
      // Source numbers from 0x20 up are float uniforms, so 0x76 to 0x79 are c86 to c89 and 0x7A to
      // 0x7C below are c90 to c92.
      if (opcode == pica_glsl::op::kDp4 && src1 >= 0x76 && src1 <= 0x79) rec.reads_c86_to_c89 = true;
      if ((opcode == pica_glsl::op::kDp3 || opcode == pica_glsl::op::kDp4) && src1 >= 0x7A && src1 <= 0x7C)
        rec.reads_c90_to_c92 = true;
      if (opcode == pica_glsl::op::kMova) rec.uses_mova = true;
      const std::uint32_t target = pica_glsl::flow_target(word);
      // The walk also goes on behind the call, since the callee normally returns. If and loop
      // words push nothing, because their bodies lie on the straight path.
      if (opcode >= pica_glsl::op::kCall && opcode <= pica_glsl::op::kCallu)
        stack.push_back({target, target + pica_glsl::flow_count(word)});
      // A jump may or may not be taken, so both its target and the next word are followed.
      if (opcode == pica_glsl::op::kJmpc || opcode == pica_glsl::op::kJmpu) stack.push_back({target, n});
    }
  }
}

PicaSemanticMap semantic_map(const Ko2vrPicaDrawPacket& packet, std::uint16_t out_mask) {
  PicaSemanticMap map{};
  unsigned j = 0;
  for (std::uint8_t k = 0; k < 16; ++k) {
    if (!((out_mask >> k) & 1)) continue;
    if (j >= 7) break;
    // Map words are assigned to enabled outputs in order, not by register number: with mask 0b101,
    // output 0 uses 0x050 and output 2 uses 0x051. There are seven such words, hence the limit on
    // j.
    const std::uint32_t word = packet.Reg(0x050 + j++);
    for (std::uint8_t c = 0; c < 4; ++c) {
      const std::uint32_t s = (word >> (8 * c)) & 0x1F;
      // Each byte names the semantic of one component. Values 24 to 31 are ignored, and if two
      // components name the same semantic the later one wins.
      if (s <= 23) map[s] = {true, k, c};
    }
  }
  return map;
}

}  // namespace

Ko2vrPicaTemporalVertexProgram::Ko2vrPicaTemporalVertexProgram() {
  // Registers, uniforms, components and boolean ids start as none; found
  // flags, constants and counts as 0.
  for (auto& t : texcoord) {
    t.fill(kNone);
    t[0] = t[28] = 0;
  }
  position = {0, kNone, 0, kNone, 0, kNone, 0, kNone, kNone};
  skinning = {0, kNone, kNone, kNone, 0, kNone, kNone, 0};
  normal.fill(kNone);
  known_program = kUnknownProgram;
  // 0xFFFF can't clash with a mapped entry, which is at most register 15 with component 3, or
  // 0x030F.
  output_semantics.fill(0xFFFF);
  instance_id = NextInstanceId();
}

std::uint32_t RecognizeKo2vrPicaVertexProgram(const Ko2vrPicaDrawPacket& packet,
                                              const Ko2vrPicaDecodedDrawState& state,
                                              const Ko2vrPicaKnownVertexProgram& known) {
  const auto& vs = packet.vertex_shader;
  // The lower limits make sure that the 310 words and 54 descriptors fingerprinted below exist. A
  // geometry stage or an entry other than 0 rules out a match before any hashing.
  if (state.geometry_stage_in_use || state.shader_entry_point != 0 || vs.program_size < 310 ||
      vs.program_size > 4096 || vs.operand_descriptor_count < 54 || vs.operand_descriptor_count > 4096)
    return kUnknownProgram;
  const bool match = ComputeKo2vrPicaContentFingerprint(vs.program.Data(), 310) == known.program &&
                     ComputeKo2vrPicaContentFingerprint(vs.operand_descriptors.Data(), 54) == known.descriptors;
  return match ? code_bytes(4, 1, 20, 10) : kUnknownProgram;
}

std::string PicaInputRegisterName(std::uint32_t reg) { return "pica_input" + std::to_string(reg); }
std::string PicaOutputRegisterName(std::uint32_t reg) { return "pica_output" + std::to_string(reg); }

// An unmapped semantic becomes the literal 0.0, so the vectors built from these expressions stay
// complete. Register 3 with component 1 gives pica_output3.y.
std::string VertexOutputSemanticExpression(const PicaSemanticMap& map, std::uint32_t semantic) {
  if (semantic >= map.size() || !map[semantic].mapped) return "0.0";
  return PicaOutputRegisterName(map[semantic].reg) + "." + "xyzw"[map[semantic].component & 3];
}

std::string RenameForPreviousFrame(std::string_view text) {
  static constexpr std::string_view kNames[] = {
      "uniforms",         "pica_ndc_z",        "exec_shader",         "sanitize_mul",          "pica_position",
      "conditional_code", "address_registers", "get_offset_register", "pica_raw_primary_color"};
  static constexpr std::string_view kPrefixes[] = {"pica_output", "reg_tmp", "sub_"};
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  auto word_char = [&](char ch) { return alpha(ch) || (ch >= '0' && ch <= '9') || ch == '_'; };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    if (!alpha(text[i]) && text[i] != '_') {
      out += text[i++];
      continue;
    }
    // The whole identifier is taken before comparing, so a listed name inside a longer one does
    // not match. In uniforms.b only uniforms is renamed, while b passes through.
    std::size_t e = i;
    while (e < text.size() && word_char(text[e])) ++e;
    const std::string_view id = text.substr(i, e - i);
    out += id;
    // Prefixes cover numbered names, so sub_0_4096 becomes sub_0_4096_previous. Names such as
    // pica_input0 match neither list and stay shared with the current frame's text.
    const bool renamed = std::find(std::begin(kNames), std::end(kNames), id) != std::end(kNames) ||
                         std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                                     [&](std::string_view p) { return id.substr(0, p.size()) == p; });
    if (renamed) out += "_previous";
    i = e;
  }
  return out;
}

bool Ko2vrPicaVertexHookLayoutValid(const Ko2vrPicaTemporalVertexProgram& r, std::string_view text) {
  const std::uint64_t offsets[] = {r.declarations_end, r.globals_begin, r.globals_end, r.main_begin, r.main_end};
  for (std::uint64_t o : offsets)
    if (o == kPicaUnset || o > r.text_length) return false;
  // The ordering keeps the lengths passed to substr from wrapping below zero, and the bounds check
  // above keeps the start positions inside the text.
  return r.layout_version == 10 && r.declarations_end == r.globals_begin && r.globals_begin <= r.globals_end &&
         r.globals_end <= r.main_begin && r.main_begin <= r.main_end && r.text_length == text.size();
}

std::uint64_t ComputeKo2vrPicaVertexShaderStateKey(const Ko2vrPicaDrawPacket& packet) {
  const auto& vs = packet.vertex_shader;
  std::uint64_t h = kFingerprintBasis;
  const std::uint64_t words = std::min<std::uint64_t>(vs.program_size, 4096);
  const std::uint64_t descs = std::min<std::uint64_t>(vs.operand_descriptor_count, 4096);
  for (std::uint64_t i = 0; i < words; ++i) h = fnv1a_word(h, vs.program.Data()[i]);
  for (std::uint64_t i = 0; i < descs; ++i) h = fnv1a_word(h, vs.operand_descriptors.Data()[i]);
  // Registers 0x050 to 0x056 are the output map words that semantic_map reads. The hash depends on
  // order, so reordering this list changes every key.
  for (std::uint32_t r : {0x04Fu, 0x050u, 0x051u, 0x052u, 0x053u, 0x054u, 0x055u, 0x056u, 0x2BAu, 0x2BDu, 0x229u})
    h = fnv1a_word(h, packet.Reg(r));
  // The multiplier is odd, so both steps can be undone modulo 2^64 and never merge two different
  // hashes.
  return (h ^ 1) * kKeyMix;
}

// Without page_mask each page is copied, index 0 included. With it, index 0 stands for a zero
// page, and the mask returns which pages got data. An incremental call needs the same out and the
// mask left by the previous call, since it clears only pages that were written then.
void PopulateKo2vrPicaVertexUniformState(const Ko2vrPicaDrawPacket& packet, Ko2vrPicaVertexUniformState& out,
                                         int flip_viewport, std::uint32_t* page_mask, bool incremental) {
  const auto& vs = packet.vertex_shader;
  out.b = 0;
  for (unsigned n = 0; n < 16; ++n) out.b |= std::uint32_t(vs.bool_uniforms[n] != 0) << n;
  out.flip_viewport = flip_viewport;
  out.alignment = {};
  for (unsigned n = 0; n < 4; ++n)
    for (unsigned c = 0; c < 4; ++c) out.i[n][c] = vs.int_uniforms[n][c];
  const auto& pages = vs.float_uniforms;
  // If the last mask was 0b0110 and now only page 1 has an index, page 1 is copied, page 2 is
  // cleared and the mask becomes 0b0010. The other pages are left alone because they already hold
  // zeros.
  const std::uint32_t clear_zero_pages = incremental && page_mask ? *page_mask : ~0u;
  std::uint32_t written = 0;
  for (unsigned p = 0; p < kPicaPageCount; ++p) {
    const std::uint16_t index = pages.page_index()[p];
    auto* dst = &out.f[4 * p];
    if (!page_mask || index != 0) {
      // A page is four vectors, so page 2 fills f[8] to f[11] and its index is scaled by 4 as
      // well.
      std::memcpy(static_cast<void*>(dst), pages.page_base() + std::size_t{index} * 4, 4 * sizeof(out.f[0]));
      if (index != 0) written |= 1u << p;
    } else if ((clear_zero_pages >> p) & 1) {
      std::memset(static_cast<void*>(dst), 0, 4 * sizeof(out.f[0]));
    }
  }
  if (page_mask) *page_mask = written;
}

// The generated main tests flip_viewport != 0, so the -1 given here flips y just as 1 does.
Ko2vrPicaVertexUniformState BuildKo2vrPicaVertexUniformState(const Ko2vrPicaDrawPacket& packet) {
  Ko2vrPicaVertexUniformState u;
  PopulateKo2vrPicaVertexUniformState(packet, u, -1, nullptr, false);
  return u;
}

bool GenerateKo2vrPicaVertexShader(const Ko2vrPicaDrawPacket& packet, const Ko2vrPicaDecodedDrawState& state,
                                   Ko2vrPicaGeneratedVertexShader& out, std::string* error,
                                   bool runtime_translation) {
  // Results are cleared before the checks, so a rejected packet can't leave the output of an
  // earlier call behind.
  out.state_key = 0;
  out.text_fingerprint = {};
  out.glsl.clear();
  out.temporal.reset();
  auto fail = [&](const char* message) {
    fail_uniforms(out.uniforms);
    SetOptionalError(error, message);
    return false;
  };
  const auto& vs = packet.vertex_shader;
  const std::uint64_t count = vs.program_size, descriptors = vs.operand_descriptor_count;
  const std::uint32_t entry = state.shader_entry_point;
  if (count < 1 || count > 4096 || descriptors > 4096 || entry >= count)
    return fail("PICA vertex program or entrypoint is invalid");
  if (runtime_translation)
    return fail("native vertex program is not in the translated title family; runtime translation is disabled");
  const std::string program = Pica::Shader::Generator::GLSL::DecompileProgram(
      Pica::Shader::Generator::GLSL::ProgramCode(vs.program.Data(), 4096),
      Pica::Shader::Generator::GLSL::SwizzleData(vs.operand_descriptors.Data(), 4096), entry, PicaInputRegisterName,
      PicaOutputRegisterName, true);
  if (program.empty()) return fail("PICA vertex program could not be decompiled");

  auto rec = std::make_shared<Ko2vrPicaTemporalVertexProgram>();
  rec->known_program = RecognizeKo2vrPicaVertexProgram(packet, state);
  const auto n = static_cast<std::uint32_t>(count);
  reachability_walk(vs.program.Data(), n, entry, *rec);
  rec->entry_point = entry;
  // Code and descriptors are copied, so the record does not depend on the packet's lifetime.
  rec->program_code = std::make_shared<std::vector<std::uint32_t>>(vs.program.Data(), vs.program.Data() + n);
  rec->operand_descriptors = std::make_shared<std::vector<std::uint32_t>>(
      vs.operand_descriptors.Data(), vs.operand_descriptors.Data() + descriptors);
  rec->layout_version = 10;
  // Bits 0 to 2 are set for every record; bits 3 to 7 are added below as each analysis succeeds.
  rec->flags = 7;
  const PicaSemanticMap map = semantic_map(packet, state.shader_output_mask);
  // The register goes in the low byte and the component above it: register 2, component 1 is
  // stored as 0x0102.
  for (std::size_t s = 0; s < map.size(); ++s)
    if (map[s].mapped) rec->output_semantics[s] = static_cast<std::uint16_t>(map[s].reg | map[s].component << 8);
  if (map[18].mapped && map[19].mapped && map[20].mapped) rec->flags |= 1u << 6;
  const PicaProgramView view = program_view(packet);
  if (const auto t = AnalyzeKo2vrPicaTexcoordTransform(view, map)) {
    rec->texcoord[0] = *t;
    rec->flags |= 1u << 3;
  }
  // Position must be analysed before the normal, which takes this result as input. Position and
  // skinning are tested separately, as either may be absent.
  const Ko2vrPicaPositionTransform position = AnalyzeKo2vrPicaPositionTransform(view, map);
  if (position.position) {
    rec->position = *position.position;
    rec->flags |= 1u << 4;
  }
  if (position.skinning) {
    rec->skinning = *position.skinning;
    rec->flags |= 1u << 5;
  }
  if (const auto normal = AnalyzeKo2vrPicaNormalTransform(view, position)) {
    rec->normal = *normal;
    rec->flags |= 1u << 7;
  }

  std::string text = "#version 450\n";
  for (int i = 0; i < 16; ++i) text += "layout(location=" + std::to_string(i) + ") in vec4 pica_input" + std::to_string(i) + ";\n";
  text +=
      "layout(location=0) out vec4 pica_primary_color;\n"
      "layout(location=1) out vec2 pica_texcoord0;\n"
      "layout(location=2) out vec2 pica_texcoord1;\n"
      "layout(location=3) out vec2 pica_texcoord2;\n"
      "layout(location=4) out float pica_texcoord0_w;\n"
      "layout(location=5) out vec4 pica_normquat;\n"
      "layout(location=6) out vec3 pica_view;\n"
      "layout(set=0,binding=0,std140) uniform PicaVertexUniforms {\n"
      "    uint b;\n"
      "    int flip_viewport;\n"
      "    uvec4 i[4];\n"
      "    vec4 f[96];\n"
      "} uniforms;\n";
  // Inputs, outputs and the uniform block end here. What follows is copied under new names for the
  // previous frame, so anything both frames share must be written before this point.
  rec->declarations_end = rec->globals_begin = text.size();
  // The zero initializers give a defined value to outputs that the program never writes.
  for (int i = 0; i < 16; ++i) text += "vec4 pica_output" + std::to_string(i) + " = vec4(0.0);\n";
  text += program;
  text += '\n';
  rec->globals_end = text.size();
  text += "void main() {";
  // The offset is taken behind the opening brace, and main_end before the closing one, so the
  // marked range holds only statements.
  rec->main_begin = text.size();
  text += "\n    exec_shader();\n";
  auto e = [&](std::uint32_t s) { return VertexOutputSemanticExpression(map, s); };
  auto list = [&](std::uint32_t a, std::uint32_t b) {
    std::string s = e(a);
    for (std::uint32_t i = a + 1; i <= b; ++i) s += ", " + e(i);
    return s;
  };
  text += "    vec4 pica_position = vec4(" + list(0, 3) + ");\n";
  // Depths just outside the limits are snapped: with w = 1, z = 0.0000005 becomes 0 and z =
  // -1.000005 becomes -1. Negating z at the end then turns the range -1 to 0 into 0 to 1.
  text +=
      "    float pica_ndc_z = pica_position.z / pica_position.w;\n"
      "    if (pica_ndc_z > 0.0 && pica_ndc_z < 0.000001) pica_position.z = 0.0;\n"
      "    if (pica_ndc_z < -1.0 && pica_ndc_z > -1.00001) pica_position.z = -pica_position.w;\n"
      "    if (uniforms.flip_viewport != 0) pica_position.y = -pica_position.y;\n"
      "    gl_Position = vec4(pica_position.x, pica_position.y, -pica_position.z, pica_position.w);\n";
  text += "    pica_normquat = vec4(" + list(4, 7) + ");\n";
  text += "    vec4 pica_raw_primary_color = vec4(" + list(8, 11) + ");\n";
  // The absolute value comes before the clamp, so -0.25 gives 0.25 and -1.5 gives 1.
  text += "    pica_primary_color = min(abs(pica_raw_primary_color), vec4(1.0));\n";
  text += "    pica_texcoord0 = vec2(" + list(12, 13) + ");\n";
  text += "    pica_texcoord1 = vec2(" + list(14, 15) + ");\n";
  text += "    pica_texcoord0_w = " + e(16) + ";\n";
  text += "    pica_view = vec3(" + list(18, 20) + ");\n";
  text += "    pica_texcoord2 = vec2(" + list(22, 23) + ");\n";
  rec->main_end = text.size();
  text += "}\n";

  out.state_key = ComputeKo2vrPicaVertexShaderStateKey(packet);
  out.text_fingerprint = ComputeKo2vrPicaContentFingerprint(text);
  // The length must be read before text is moved into out.glsl on the next line.
  rec->text_length = text.size();
  out.glsl = std::move(text);
  // The layout is checked before the substr calls that rely on it.
  if (!Ko2vrPicaVertexHookLayoutValid(*rec, out.glsl)) return fail("generated PICA vertex hook layout is invalid");
  // The view is taken on out.glsl because text has been moved from.
  const std::string_view glsl = out.glsl;
  rec->previous_globals = RenameForPreviousFrame(glsl.substr(rec->globals_begin, rec->globals_end - rec->globals_begin));
  rec->previous_main = RenameForPreviousFrame(glsl.substr(rec->main_begin, rec->main_end - rec->main_begin));
  // The record is handed over only after both renamed copies are filled in, so a failed call
  // leaves temporal empty.
  out.temporal = std::move(rec);
  PopulateKo2vrPicaVertexUniformState(packet, out.uniforms, state.flipped ? 1 : 0, nullptr, false);
  return true;
}

}  // namespace Ko2vrNativeGame

// Canonical ids: each id feeds its fields in a fixed order, every value as
// the little-endian bytes of its own width. The register file id hashes all
// 768 registers directly; the result is what a page-wise cache would give.
#include "shader_pack_tool/pica_glsl/canonical_ids.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <type_traits>

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/proctex.hpp"
#include "shader_pack_tool/pica_glsl/tev_program.hpp"

namespace Ko2vrNativeGame {

namespace {

// Process-wide switch, on at start. It gates only the draw state and register file ids; the
// program, raster and pipeline ids are computed either way.
std::atomic<bool> g_state_ids_enabled{true};

// Running hash that folds in values one after another. The order of the calls and the width of
// each argument's type are part of the result, so reordering fields or changing a field from 8 to
// 32 bits changes every id built from it.
class Hasher {
 public:
  explicit Hasher(std::uint64_t basis) : h_(basis) {}
  template <typename T>
  Hasher& operator<<(T v) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    // Takes the bit pattern, not the numeric value, so the floats 0.0 and -0.0 hash differently
    // and signed values need no conversion rule.
    const U bits = std::bit_cast<U>(v);
    // Low byte first by shifting, so the id doesn't depend on host byte order: the 16-bit value
    // 0x0102 folds 0x02, then 0x01.
    for (unsigned i = 0; i < sizeof(T); ++i) h_ = (h_ ^ ((static_cast<std::uint64_t>(bits) >> (8 * i)) & 0xFF)) * 0x100000001B3;
    return *this;
  }
  Hasher& words(const std::uint32_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) *this << data[i];
    return *this;
  }
  // The length goes in ahead of the words, so it counts as content too.
  Hasher& table(const std::uint32_t* data, std::uint32_t n) { return (*this << n).words(data, n); }
  Hasher& registers(const Ko2vrPicaDrawPacket& p, std::initializer_list<std::uint32_t> regs) {
    for (std::uint32_t r : regs) *this << p.Reg(r);
    return *this;
  }
  // A final hash of 0 becomes 1, which keeps 0 free for "no id". Use it only for finished ids; a
  // hash that will be continued must come from raw().
  std::uint64_t value() const { return h_ <= 1 ? 1 : h_; }
  std::uint64_t raw() const { return h_; }

 private:
  std::uint64_t h_;
};

// Both counts are hashed as they are, but at most 4096 words are read from each array. A count of
// 5000 therefore still changes the id without reading past word 4095.
void shader_state(Hasher& h, const Ko2vrPicaSharedShaderState& s) {
  const auto size = static_cast<std::uint32_t>(s.program_size), descriptors = static_cast<std::uint32_t>(s.operand_descriptor_count);
  h << size;
  h.words(s.program.Data(), std::min<std::uint32_t>(size, 4096));
  h << descriptors;
  h.words(s.operand_descriptors.Data(), std::min<std::uint32_t>(descriptors, 4096));
}

// Tells whether the lighting shadow term samples unit 3, the procedural texture. The fragment id
// asks this separately because such a read need not appear among the TEV sources.
bool shadow_reads_proctex(const Ko2vrPicaDrawPacket& packet) {
  if (!Ko2vrPicaFragmentLightingEnabled(packet)) return false;
  const auto& s = Fast::Ko2vr::DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(packet));
  return s.shadow_texture_unit == 3 && s.shadow_enabled;
}

// Appended to the fragment hash only when the raster depth can serve as fragment depth, so the two
// program forms get different ids for otherwise equal state.
constexpr std::uint8_t kRasterDepthTag[4] = {0x53, 0x41, 0x52, 0x5A};

}  // namespace

// An empty span folds nothing and returns the basis itself.
std::uint64_t HashKo2vrPicaCanonicalBytes(std::span<const std::uint8_t> bytes) {
  Hasher h(0x14650FB0739D0383);
  for (std::uint8_t b : bytes) h << b;
  return h.value();
}

std::string FormatKo2vrPicaCanonicalId(std::uint64_t id) { return fmt::format("0x{:016x}", id); }

// Covers what shapes the vertex stage: shader code, the optional geometry stage, the input and
// output mapping and a fixed register list. Uniform values stay out and go into the draw state id,
// so draws that differ only in uniforms share a vertex program.
std::uint64_t BuildKo2vrPicaCanonicalVertexProgramId(const Ko2vrPicaDrawPacket& p, const Ko2vrPicaDecodedDrawState& d) {
  Hasher h(0xBD16B6ADDBC32A32);
  shader_state(h, p.vertex_shader);
  h << d.geometry_stage_in_use;
  if (d.geometry_stage_in_use) {
    if (p.geometry_shader) {
      Ko2vrPicaSharedShaderState gs;
      gs.program = p.geometry_shader->program;
      gs.operand_descriptors = p.geometry_shader->operand_descriptors;
      gs.program_size = p.vertex_shader.program_size;
      gs.operand_descriptor_count = p.vertex_shader.operand_descriptor_count;
      shader_state(h, gs);
    } else {
      // Bit 0 of the stage flags alone picks between the vertex shader's state and the default
      // one.
      shader_state(h, p.header.stage_flags & 1 ? p.vertex_shader : Ko2vrPicaSharedShaderState::DefaultValue());
    }
  }
  h << d.shader_entry_point << d.shader_input_count_minus1;
  for (std::uint8_t b : d.attribute_permutation) h << b;
  h << d.shader_output_mask;
  h.registers(p, {0x04F, 0x050, 0x051, 0x052, 0x053, 0x054, 0x055, 0x056, 0x229, 0x2B9, 0x2BA, 0x2BD});
  return h.value();
}

// Covers what shapes the fragment program. Values that can change without a new program, such as
// the TEV constants and the fog table, are left to the draw state id.
std::uint64_t BuildKo2vrPicaCanonicalFragmentProgramId(const Ko2vrPicaDrawPacket& p, const Ko2vrPicaDecodedDrawState& d) {
  Hasher h(0xF5DC69390E2B757A);
  h << p.Reg(0x080) << d.texture2_uses_coord1;
  for (const auto& t : d.textures) h << t.enabled << t.type;
  h << p.Reg(0x08F);
  for (std::uint32_t r = 0x0A8; r <= 0x0AF; ++r) h << p.Reg(r);
  // The five procedural tables count only if bit 10 of register 0x080 is set and a TEV stage or
  // the shadow term reads the texture. Otherwise edits to unused tables would split one program
  // into many ids.
  if ((p.Reg(0x080) >> 10 & 1) && (Ko2vrPicaReferencesProceduralTexture(p) || shadow_reads_proctex(p))) {
    h.table(p.proctex_noise.Data(), 128).table(p.proctex_rgb_map.Data(), 128).table(p.proctex_alpha_map.Data(), 128);
    h.table(p.proctex_color.Data(), 256).table(p.proctex_color_diff.Data(), 256);
  }
  // Only the masked bits take part: bits 0 and 4 to 6 of register 0x104, and the low two bits of
  // 0x100. Changes to the other bits leave the fragment id alone.
  h << p.Reg(0x0E0) << (p.Reg(0x104) & 0x71) << (p.Reg(0x100) & 3);
  // Offset 3 of each stage is skipped because it holds the stage's constant colour, which
  // draw_state_id hashes: 0x0C3 for the stage at 0x0C0.
  for (std::uint32_t base : Fast::Renderer3ds::kPicaTevStageBase) h.registers(p, {base, base + 1, base + 2, base + 4});
  h.registers(p, {0x1C2, 0x1C3, 0x1C4, 0x1C6, 0x1D0, 0x1D1, 0x1D2, 0x1D9, 0x149, 0x159, 0x169, 0x179, 0x189, 0x199,
                  0x1A9, 0x1B9});
  if (Ko2vrPicaFragmentDepthIsRasterDepth(d, Ko2vrPicaTevMode::Specialised))
    for (std::uint8_t b : kRasterDepthTag) h << b;
  return h.value();
}

// Covers fixed pipeline state: vertex layout, target formats, depth, stencil, blend and sampler
// modes. Addresses, sizes, viewport, scissor, blend colour and stencil reference are left out, so
// draws that differ only in those can share a pipeline.
std::uint64_t BuildKo2vrPicaCanonicalRasterStateId(const Ko2vrPicaDrawPacket& p, const Ko2vrPicaDecodedDrawState& d) {
  Hasher h(0x2179C5A272F23EB6);
  h << d.primitive_mode << d.cull_mode << d.attribute_count;
  for (const auto& a : d.attributes) h << a.type << a.component_count << a.fixed;
  for (const auto& l : d.loaders) {
    h << l.stride << l.component_count;
    for (std::uint8_t c : l.components) h << c;
  }
  h << d.caller_flag << d.index_16bit << d.color_format << d.depth_format << d.flipped << d.color_writes_enabled
    << d.depth_stencil_writes_enabled << d.scissor_mode;
  h << d.fragment_mode << d.color_write_mask << d.logic_op << d.depth_test_or_write << d.depth_write << d.depth_func
    << d.stencil_test << d.stencil_func;
  h << d.stencil_input_mask << d.stencil_write_mask << d.stencil_fail_op << d.depth_fail_op << d.depth_pass_op;
  h << d.blending << d.color_equation << d.alpha_equation << d.color_src_factor << d.color_dst_factor
    << d.alpha_src_factor << d.alpha_dst_factor;
  for (const auto& t : d.textures) h << t.wrap_s << t.wrap_t << t.min_filter << t.mag_filter;
  // These registers go in raw beside the decoded fields, so a bit that decoding ignores still
  // changes the id.
  h.registers(p, {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107});
  return h.value();
}

// The three ids are position dependent: swapping the vertex and fragment ids gives another
// pipeline id.
std::uint64_t BuildKo2vrPicaCanonicalPipelineId(std::uint64_t vertex_id, std::uint64_t fragment_id, std::uint64_t raster_id) {
  Hasher h(0xDE269358B5C6644F);
  h << vertex_id << fragment_id << raster_id;
  return h.value();
}

namespace {

// Folds in the identity of the lighting tables instead of their contents. With no tables, or none
// that carry an identity, it adds no bytes and the hash stays as it was.
void lighting_identity(Hasher& h, const Ko2vrPicaDrawPacket& p) {
  if (p.lighting_tables && p.lighting_tables->has_content_identity) h << p.lighting_tables->content_identity;
}

// Covers the dynamic part of a draw: buffer and texture addresses, viewport, uniforms, constants
// and tables. It doesn't include the program or raster ids, so it identifies a draw only together
// with them.
std::uint64_t draw_state_id(const Ko2vrPicaDrawPacket& p, const Ko2vrPicaDecodedDrawState& d) {
  Hasher h(0x9579875AAED3A0AB);
  h << d.attribute_base << d.index_address << d.vertex_count << d.vertex_offset;
  for (const auto& l : d.loaders) h << l.offset << l.address;
  for (const auto& t : d.textures) h << t.address << t.width << t.height << t.format;
  h << d.color_buffer_address << d.depth_buffer_address << d.framebuffer_width << d.framebuffer_height;
  h << d.viewport_width << d.viewport_height << d.depth_scale << d.depth_offset << d.viewport_x << d.viewport_y
    << d.depth_map_enabled;
  for (std::uint16_t s : d.scissor) h << s;
  h << d.stencil_ref;
  for (float c : d.blend_color) h << c;
  const auto& vs = p.vertex_shader;
  for (bool b : vs.bool_uniforms) h << static_cast<std::uint8_t>(b);
  for (const auto& i : vs.int_uniforms)
    for (std::uint8_t b : i) h << b;
  for (std::size_t n = 0; n < 96; ++n)
    for (float f : vs.float_uniforms.Get(n)) h << f;
  h.words(p.spare.Data(), 64);
  // The first six are the constant colours of the TEV stages, which the fragment id leaves out.
  h.registers(p, {0x0C3, 0x0CB, 0x0D3, 0x0DB, 0x0F3, 0x0FB, 0x0E1, 0x0FD, 0x08B, 0x130});
  h.table(p.fog_table.Data(), 128);
  // The whole range of 154 registers goes in, including the few lighting registers that already
  // count in the fragment id.
  for (std::uint32_t r = 0x140; r <= 0x1D9; ++r) h << p.Reg(r);
  lighting_identity(h, p);
  return h.value();
}

constexpr std::uint64_t kRegisterFileBasis = 0x8A456F54D5EEAD59;
// Key of a page that can't be recognised by key; it must never count as a match, even against
// itself.
constexpr std::uint64_t kNotReusable = ~std::uint64_t{0};

// The last hashed register file of this thread, page by page: a changed
// page is rehashed from the running hash before it, so an unchanged prefix
// costs a key or word comparison.
struct RegisterFileCache {
  bool initialised = false;
  // 24 pages of 32 registers make up the 768. Keys and words describe the page last seen, and
  // hash_after[n] is the unfinished hash over pages 0 to n.
  std::array<std::uint64_t, 24> keys{};
  std::array<std::array<std::uint32_t, 32>, 24> words{};
  std::array<std::uint64_t, 24> hash_after{};
};

// Gives the same hash as folding all 768 registers in order, but resumes at the first changed
// page. A write to register 0x100 falls in page 8, so hashing restarts from hash_after[7] and
// redoes pages 8 to 23; a write to 0x2FF redoes page 23 alone.
std::uint64_t register_file_hash(const Ko2vrPicaDrawPacket& p) {
  thread_local RegisterFileCache cache;
  const auto& regs = p.registers;
  const auto* block = regs.block();
  auto key_of = [&](unsigned page) -> std::uint64_t {
    const std::uint16_t index = regs.page_index()[page];
    // Page index 0 gets key 0 whatever block it belongs to, which relies on that index meaning the
    // same contents in every packet.
    if (index == 0) return 0;
    // The 16-bit index fits below the shifted token, so the two can't overlap. Pages outside a
    // pooled block have no stable key and are compared word by word.
    return block && block->pooled ? block->page_identity_token << 16 | index : kNotReusable;
  };
  // 24 means no changed page has been found. On a thread's first call it becomes 0 at once, which
  // skips the comparison and hashes everything.
  unsigned first_changed = 24;
  if (!cache.initialised) {
    cache.initialised = true;
    cache.keys.fill(kNotReusable);
    first_changed = 0;
  }
  for (unsigned page = 0; page < 24 && first_changed == 24; ++page) {
    const std::uint64_t key = key_of(page);
    if (key == cache.keys[page] && key != kNotReusable) continue;
    bool same = true;
    for (unsigned w = 0; w < 32 && same; ++w) same = cache.words[page][w] == regs.Get(32 * page + w);
    // Equal words under a new key, as when a page was copied but not altered: adopting the key
    // lets the next call skip the word comparison.
    if (same)
      cache.keys[page] = key;
    else
      first_changed = page;
  }
  // Every page after the first changed one is redone too, even if its words are equal, because its
  // hash starts from the one before.
  for (unsigned page = first_changed; page < 24; ++page) {
    Hasher h(page == 0 ? kRegisterFileBasis : cache.hash_after[page - 1]);
    for (unsigned w = 0; w < 32; ++w) {
      cache.words[page][w] = regs.Get(32 * page + w);
      h << cache.words[page][w];
    }
    // Stored raw: the 0 to 1 adjustment in the middle of the chain would make the result differ
    // from the plain hash.
    cache.hash_after[page] = h.raw();
    cache.keys[page] = key_of(page);
  }
  return cache.hash_after[23];
}

// The cached hash serves as the basis and the lighting identity is folded on top, outside the
// cache, so new tables take effect even when no register changed.
std::uint64_t register_file_id(const Ko2vrPicaDrawPacket& p) {
  Hasher h(register_file_hash(p));
  lighting_identity(h, p);
  return h.value();
}

}  // namespace

// The four ids are taken as given and not checked against the packet, so the caller must pass ids
// built from this same state.
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& p,
                                                                   const Ko2vrPicaDecodedDrawState& d,
                                                                   std::uint64_t vertex_id, std::uint64_t fragment_id,
                                                                   std::uint64_t raster_id, std::uint64_t pipeline_id) {
  Ko2vrPicaCanonicalDrawIdentity id;
  id.vertex_program_id = vertex_id;
  id.fragment_program_id = fragment_id;
  id.raster_state_id = raster_id;
  id.pipeline_id = pipeline_id;
  // When switched off, both ids keep their default 0 and the cost of hashing uniforms and
  // registers is saved.
  if (g_state_ids_enabled.load(std::memory_order_relaxed)) {
    id.draw_state_id = draw_state_id(p, d);
    id.register_file_id = register_file_id(p);
  }
  return id;
}

Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& p,
                                                                   const Ko2vrPicaDecodedDrawState& d,
                                                                   std::uint64_t vertex_id, std::uint64_t fragment_id) {
  const std::uint64_t raster = BuildKo2vrPicaCanonicalRasterStateId(p, d);
  return BuildKo2vrPicaCanonicalDrawIdentity(p, d, vertex_id, fragment_id, raster,
                                             BuildKo2vrPicaCanonicalPipelineId(vertex_id, fragment_id, raster));
}

Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& p,
                                                                   const Ko2vrPicaDecodedDrawState& d,
                                                                   std::uint64_t vertex_id) {
  return BuildKo2vrPicaCanonicalDrawIdentity(p, d, vertex_id, BuildKo2vrPicaCanonicalFragmentProgramId(p, d));
}

// Each shorter overload computes the next missing id and passes it on: vertex here, then fragment,
// then raster and pipeline. Callers that already hold an id enter further along.
Ko2vrPicaCanonicalDrawIdentity BuildKo2vrPicaCanonicalDrawIdentity(const Ko2vrPicaDrawPacket& p,
                                                                   const Ko2vrPicaDecodedDrawState& d) {
  return BuildKo2vrPicaCanonicalDrawIdentity(p, d, BuildKo2vrPicaCanonicalVertexProgramId(p, d));
}

// Relaxed order: a draw being identified on another thread may still use the old setting.
void SetKo2vrPicaCanonicalStateIdsEnabled(bool enabled) { g_state_ids_enabled.store(enabled, std::memory_order_relaxed); }

// Reads the registers to report which features a draw uses, whether its TEV stages form a simple
// modulate chain, and as bits in unsupported_flags what can't be served. Several causes can be set
// at once.
Ko2vrPicaFragmentFeatures AnalyzeKo2vrPicaFragmentFeatures(const Ko2vrPicaDrawPacket& p, const Ko2vrPicaDecodedDrawState& d) {
  Ko2vrPicaFragmentFeatures f;
  const auto& bases = Fast::Renderer3ds::kPicaTevStageBase;
  // Stage 0 must multiply sources 0 and 3, in either order, with plain operands and a scale code
  // other than 3.
  bool chain = (p.Reg(0x0C4) & 3) != 3 && (p.Reg(0x0C2) & 15) == 1 && p.Reg(0x0C1) == 0 &&
               ((p.Reg(0x0C0) & 0xFF) == 0x30 || (p.Reg(0x0C0) & 0xFF) == 0x03);
  // Later stages must pass the previous colour through: source 15, operand 0, operation 0. Only
  // the colour fields are tested here, not the alpha ones.
  for (unsigned s = 1; s < 6 && chain; ++s)
    chain = (p.Reg(bases[s] + 4) & 3) != 3 && (p.Reg(bases[s] + 2) & 15) == 0 && (p.Reg(bases[s]) & 15) == 15 &&
            (p.Reg(bases[s] + 1) & 15) == 0;
  if (chain) {
    // Two bits per stage, stage 0 lowest: scale code 1 in stage 0 and 2 in stage 2 give 0x21.
    for (unsigned s = 0; s < 6; ++s) f.modulate_chain_scales |= (p.Reg(bases[s] + 4) & 3) << (2 * s);
    f.modulate_chain_match = 1;
  }
  const bool lighting = Ko2vrPicaFragmentLightingEnabled(p);
  const std::uint32_t fog = p.Reg(0x0E0);
  f.lighting_enabled = lighting;
  f.procedural_texture_enabled = p.Reg(0x080) >> 10 & 1;
  f.fog = (fog & 7) == 5;
  // Needs both mode 5 and bit 16, so 0x10005 sets it while 0x10007 counts as gas only.
  f.fog_depth_flip = (fog & 0x10007) == 0x10005;
  f.gas = (fog & 7) == 7;
  f.fog_mode = static_cast<std::uint8_t>(fog & 7);
  f.texture0_type = d.textures[0].type;
  for (unsigned n = 0; n < 3; ++n) f.enabled_texture_units |= std::uint8_t(d.textures[n].enabled) << n;
  unsigned referenced = 0;
  if (lighting) {
    const auto& s = Fast::Ko2vr::DecodePicaFragmentLighting(Fast::Renderer3ds::PicaPagedRegisterView::Of(p));
    // Bump mapping counts units 0 to 2 only, whereas the shadow term may also name unit 3, whose
    // bit marks the procedural texture.
    if (s.bump_mode != 0 && s.bump_texture_unit <= 2) referenced |= 1u << s.bump_texture_unit;
    if (s.shadow_enabled) referenced |= 1u << s.shadow_texture_unit;
  }
  bool stages_valid = true;
  for (std::uint32_t base : bases) {
    const std::uint32_t src = p.Reg(base), opd = p.Reg(base + 1), comb = p.Reg(base + 2);
    for (unsigned shift : {0u, 4u, 8u, 16u, 20u, 24u}) {
      const std::uint32_t s = src >> shift & 15;
      // Sources 3 to 6 are texture units 0 to 3, so source 6 sets bit 3.
      if (s >= 3 && s <= 6) referenced |= 1u << (s - 3);
      // The mask has a bit for each accepted source: 0 to 6 and 13 to 15. A source from 7 to 12
      // makes the stage invalid.
      stages_valid &= (0xE07Fu >> s & 1) != 0;
    }
    // Accepted colour operands are 0 to 5, 8, 9, 12 and 13; operand 6, for example, finds a clear
    // bit and fails.
    for (unsigned shift : {0u, 4u, 8u}) stages_valid &= (0x333Fu >> (opd >> shift & 15) & 1) != 0;
    const std::uint32_t aop = comb >> 16 & 15, cop = comb & 15;
    const bool alpha_ok = aop <= 5 || aop == 8 || aop == 9;
    // With an accepted alpha operation the colour operation may be 0 to 9. Any other alpha
    // operation passes only beside colour operation 7.
    stages_valid &= alpha_ok ? cop < 10 : cop == 7;
  }
  f.referenced_texture_units = static_cast<std::uint8_t>(referenced & 15);
  f.procedural_texture_referenced = referenced >> 3 & 1;
  if (lighting && !Ko2vrPicaFragmentLightingConfigurationSupported(p, nullptr, Ko2vrPicaShaderBuildPurpose::Runtime))
    f.unsupported_flags |= 1;
  if ((referenced >> 3 & 1) && f.procedural_texture_enabled && !Ko2vrPicaProceduralTextureConfigurationSupported(p))
    f.unsupported_flags |= 2;
  // The type of texture 0 matters only if it is both read and enabled; an unused unit never makes
  // a draw unsupported.
  if ((referenced & 1) && d.textures[0].enabled) {
    const std::uint8_t type = d.textures[0].type;
    if (type > 5) f.unsupported_flags |= 0x80;
    if (type == 1) f.unsupported_flags |= 0x04;
    if (type == 4) f.unsupported_flags |= 0x10;
  }
  if ((fog & 7) == 7) f.unsupported_flags |= 0x20;
  if ((fog & 7) != 0 && (fog & 7) != 5 && (fog & 7) != 7) f.unsupported_flags |= 0x40;
  // Shares bit 0x80 with a texture type above 5, so that bit alone doesn't tell which of the two
  // was found.
  if (!stages_valid) f.unsupported_flags |= 0x80;
  f.lighting_layout = BuildKo2vrPicaFragmentLightingLayout(p);
  return f;
}

}  // namespace Ko2vrNativeGame

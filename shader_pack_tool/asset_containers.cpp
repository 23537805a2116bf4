// Asset containers. Members are spans into the one decoded buffer; nothing is
// copied. A file's work is bounded by a budget proportional to its size, so
// tables that many models or materials point at are read a bounded number of
// times.
#include "shader_pack_tool/asset_containers.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace Ko2vrNativeGame {

namespace {

// PICA command header: register id, byte-enable mask, extra parameters, consecutive flag.
std::uint32_t header_register(std::uint32_t h) { return h & 0xFFFF; }
std::uint32_t header_byte_mask(std::uint32_t h) { return h >> 16 & 0xF; }
// An eleven-bit count of words that follow the header. For example, 0x804F00C0 means register
// 0x0C0, byte mask 0xF, four extra words and consecutive registers, so it writes 0x0C0 to 0x0C4.
std::uint32_t header_extra_count(std::uint32_t h) { return h >> 20 & 0x7FF; }
bool header_consecutive(std::uint32_t h) { return (h >> 31) != 0; }

constexpr std::uint32_t kSegmentEnd = 0x23D;
// First register of each of the six stages. The spacing breaks between 0x0D8 and 0x0F0, so a base
// has to be looked up and not computed from the stage number.
constexpr std::uint32_t kStageBases[] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr std::uint64_t kBudgetBase = 1u << 20;  // work units of a file beyond its own words
constexpr std::uint64_t kMaterialCost = 1024;  // a material reads up to twelve names
constexpr std::size_t kMaxNameChars = 256;

bool lighting_register(std::uint32_t r) {
  return r == 0x08F || r == 0x149 || (r >= 0x1C2 && r <= 0x1C4) || (r >= 0x1D0 && r <= 0x1D2);
}
// Wider than what a material keeps: the whole range 0x0C0 to 0x0FF is gathered here, and
// EmitMaterialVariants picks from it.
bool collected_register(std::uint32_t r) {
  return r == 0x080 || (r >= 0x0C0 && r <= 0x0FF) || r == 0x104 || lighting_register(r);
}
// The stage registers a material keeps: sources, operands, combiner, scale.
bool stage_register(std::uint32_t r) {
  for (std::uint32_t b : kStageBases)
    if (r == b || r == b + 1 || r == b + 2 || r == b + 4) return true;
  return false;
}
// An absent register reads as 0, so callers cannot tell it from one written with 0.
std::uint32_t value_of(const RegisterWriteList& list, std::uint32_t reg) {
  for (const auto& [r, v] : list)
    if (r == reg) return v;
  return 0;
}
// Spreads a four-bit byte mask to a bit mask: 0b0101 gives 0x00FF00FF.
std::uint32_t byte_mask_bits(std::uint32_t mask) {
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b)
    if ((mask >> b & 1) != 0) bits |= 0xFFu << (8 * b);
  return bits;
}

using LutAbsoluteMap = std::map<std::pair<std::string, std::string>, std::uint8_t>;

// Name at a self-relative reference: NUL-terminated, at most 256 characters,
// cut at the end of the buffer; empty when the reference is 0 or leaves it.
std::string name_at(ByteSpan buf, std::uint64_t ref_at) {
  const auto target = buf.SelfRelative(ref_at, 1);
  if (!target) return {};
  std::string name;
  for (std::uint64_t p = *target; p < buf.size && name.size() < kMaxNameChars && buf.U8(p) != 0; ++p)
    name.push_back(static_cast<char>(buf.U8(p)));
  return name;
}

// Adds a copy of the list with register 0x1D2 cleared, for lit materials whose enabled record has
// a non-zero lookup scale. The list is copied first, so the caller's stays as it was.
void add_lut_scale_variant(bool uses_lighting, const MaterialLightingConfig& config, FragmentVariantSet& set,
                           bool new_in_file, const RegisterWriteList& list) {
  if (!uses_lighting || config.present == 0 || config.enabled == 0 || config.lutScale == 0) return;
  RegisterWriteList copy = list;
  SetRegisterWrite(copy, 0x1D2, 0);
  set.Add(std::move(copy), new_in_file ? 1 : 0);
}

// Sorts, counts and hashes a material's list; true when new in this file.
bool note_material(AssetParseContext& context, AssetFileState& file, RegisterWriteList& list) {
  // Sorting has to come before hashing, so that the same writes in another order count as the same
  // material. The material counter also rises for repeats; just the returned flag tells them
  // apart.
  SortRegisterWriteList(list);
  ++context.stats->materials;
  return file.hashes.insert(HashRegisterWriteList(list)).second;
}

// ---- BCH

void read_bch(ByteSpan m, AssetParseContext& context, AssetFileState& file) {
  const std::uint64_t contents = m.U32(0x08), commands = m.U32(0x10);
  const std::uint64_t contents_len = m.U32(0x20), commands_len = m.U32(0x28);
  if (commands_len < 8 || commands_len % 4 != 0 || !m.Has(commands, commands_len)) return;
  constexpr std::uint64_t kRecordBytes = 212;
  bool emitted = false;
  if (contents_len >= kRecordBytes && m.Has(contents, contents_len)) {
    // Material records are found by pattern, not through a table: each 4-byte step is tried, and a
    // record counts when words 43, 45 and 47 are the command headers for 0x1D0, 0x1D1 and 0x1D2.
    // Their values stand one word before, at 42, 44 and 46.
    for (std::uint64_t p = 0; p + kRecordBytes <= contents_len; p += 4) {
      const std::uint64_t rec = contents + p;
      auto w = [&](int k) { return m.U32(rec + 4ull * k); };
      if (w(43) != 0x000F01D0 || w(45) != 0x000F01D1 || w(47) != 0x000F01D2) continue;
      const std::uint64_t list_at = w(50), list_words = w(51);
      // The list offset is relative to the command section. It is compared with the section length
      // before the subtraction, which would otherwise wrap for an offset beyond the end.
      if (list_words < 2 || list_words > commands_len / 4 || list_at > commands_len ||
          commands_len - list_at < 4 * list_words)
        continue;
      const std::uint32_t flags = w(1), lighting = w(41);
      const std::uint32_t fresnel = lighting >> 8 & 3, bump_texture = lighting >> 16 & 3,
                          bump_mode = lighting >> 24 & 3;
      MaterialLightingConfig config;
      config.present = 1;
      config.enabled = flags & 1;
      config.lutAbs = w(42);
      config.lutSelect = w(44);
      config.lutScale = w(46);
      config.config0 = fresnel << 2 | (flags >> 28) << 4 | bump_texture << 22 | bump_mode << 28 |
                       (flags >> 17 & 1) << 27 | ((flags >> 16 & 1) == 0 && bump_mode != 0 ? 1u << 30 : 0);
      config.config1 = 0xFFFFFFFF;
      // Starts from all bits set and clears one bit per enabled lookup. With lighting = 0x41, bits
      // 16 and 20 are cleared, giving 0xFFEEFFFF.
      const std::pair<bool, int> cleared[] = {{(lighting & 1) != 0, 16}, {(lighting & 2) != 0, 17},
                                              {fresnel != 0, 19},        {(lighting & 0x40) != 0, 20},
                                              {(lighting & 0x20) != 0, 21}, {(lighting & 0x10) != 0, 22}};
      for (const auto& [when, bit] : cleared)
        if (when) config.config1 &= ~(1u << bit);
      // The bump texture is switched on even when no stage samples it; bump texture 2 gives mask
      // 4. Selector 3 adds no bit.
      config.textureMask = bump_mode != 0 && bump_texture != 3 ? 1u << bump_texture : 0;
      emitted |= DecodePicaCommandBuffer(m, context, file, commands + list_at, list_words, config);
    }
  }
  // When no record led to a material, the whole command section is decoded once with an empty
  // configuration.
  if (!emitted) DecodePicaCommandBuffer(m, context, file, commands, commands_len / 4, MaterialLightingConfig{});
}

// ---- CGFX

// Texture-coordinate configuration: texture 2 takes coordinate 1 (flag), and
// the procedural texture's coordinate source.
struct CoordinateRow {
  bool flag;
  std::uint32_t source;
};
constexpr CoordinateRow kCoordinateRows[] = {{false, 0}, {true, 0}, {true, 1}, {true, 2}, {false, 1}, {false, 2}};

// Lookup-table samplers of the fragment-shader object: LUT slot, its config1
// bit, and the lighting-flag bit that enables it (-1: the fresnel selector).
struct SamplerRow {
  std::uint32_t slot, config1_bit;
  int flag_bit;
};
constexpr SamplerRow kSamplerRows[] = {
    {6, 22, 2},   // reflectance red
    {5, 21, 2},   // reflectance green
    {4, 20, 2},   // reflectance blue
    {0, 16, 1},   // distribution 0
    {1, 17, 2},   // distribution 1
    {3, 19, -1},  // fresnel
};

// Rebuilds the register list from a material and its shader object, then adds a fogged and a plain
// variant. The cost is paid before anything is read, so a material that proves malformed is
// charged too. An unexpected command header drops the whole material rather than leaving a partial
// list.
void read_cgfx_material(ByteSpan m, std::uint64_t at, const LutAbsoluteMap& luts, AssetParseContext& context,
                        AssetFileState& file) {
  if (!file.Spend(kMaterialCost) || !m.Has(at, 652) || !m.Magic(at + 4, "MTOB")) return;
  // The 244 bytes cover the furthest read below, the word at 0xF0. In the same way the 652 bytes
  // of the material end just after this reference at 0x288.
  const auto shader = m.SelfRelative(at + 0x288, 244);
  if (!shader) return;
  const std::uint64_t t = *shader;
  RegisterWriteList list;
  for (std::size_t k = 0; k < std::size(kStageBases); ++k) {
    const std::uint32_t b = kStageBases[k];
    const std::uint64_t rec = t + 0x30 + 28 * k;
    if (m.U32(rec + 4) != (0x804F0000 | b)) return;
    // The word at rec + 16 belongs to register b + 3, which stage_register does not keep either,
    // so it is passed over.
    list.insert(list.end(), {{b, m.U32(rec)}, {b + 1, m.U32(rec + 8)}, {b + 2, m.U32(rec + 12)},
                             {b + 4, m.U32(rec + 20)}});
  }
  if (m.U32(t + 0xD8) != 0x000F0104 || m.U32(t + 0xE0) != 0x000F00FD || m.U32(t + 0xE8) != 0x000200E0 ||
      m.U32(t + 0xF0) != 0x000201C3)
    return;
  // The header 0x000200E0 checked above has byte mask 2, so it writes just bits 8 to 15. That is
  // the second byte of the value word at 0xE4.
  list.emplace_back(0x0E0, std::uint32_t{m.U8(t + 0xE5)} << 8);

  const bool texture2 = m.U32(at + 0x27C) != 0;
  std::uint32_t mask = (m.U32(at + 0x274) != 0 ? 1 : 0) | (m.U32(at + 0x278) != 0 ? 2 : 0) | (texture2 ? 4 : 0);
  std::uint32_t c = m.U32(at + 0x1C);
  // An index beyond the table falls back to row 0. With textures 0 and 2 present and index 3, the
  // mask becomes 1 | 4 | 0x2000 = 0x2005; a procedural texture adds 0x400 and source 2 as 0x200,
  // giving 0x2605.
  const CoordinateRow row = kCoordinateRows[c > 5 ? 0 : c];
  if (row.flag && texture2) mask |= 1u << 13;
  if (m.U32(at + 0x280) != 0) mask |= 1u << 10 | row.source << 8;
  list.emplace_back(0x080, mask);

  const std::uint32_t alpha = m.U32(t + 0xD4);
  // The register is left out when its enable bit is clear, so materials that differ just in unused
  // alpha-test settings get the same list.
  if ((alpha & 1) != 0) list.emplace_back(0x104, alpha & 0xFF71);

  if ((m.U32(at + 0x18) & 1) != 0) {
    const std::uint32_t flags = m.U32(t + 0x10), layer = m.U32(t + 0x14), fresnel = m.U32(t + 0x18);
    const std::uint32_t bump_texture = m.U32(t + 0x1C), bump_mode = m.U32(t + 0x20), renormalise = m.U32(t + 0x24);
    list.insert(list.end(),
                {{0x08F, 1},
                 {0x1C2, 0},
                 {0x1C3, (layer & 0xF) << 4 | (m.U32(t + 0xEC) & 0xFF00) | (fresnel & 3) << 2 |
                             (bump_texture & 3) << 22 | (bump_mode & 3) << 28 |
                             (bump_mode != 0 && renormalise == 0 ? 1u << 30 : 0)},
                 {0x149, ((flags >> 1) & 0xC) | 1}});
    // Works the other way round from the BCH reader: bits 16 to 23 start clear, and a lookup that
    // is off or has no readable sampler sets its bit. With just distribution 0 present, bits 17,
    // 19, 20, 21 and 22 are set, giving 0xFF7AFFFF.
    std::uint32_t config1 = 0xFF00FFFF, lut_abs = 0, lut_select = 0, lut_scale = 0;
    const auto object = m.SelfRelative(t + 0x28, 24);
    for (std::size_t j = 0; j < std::size(kSamplerRows); ++j) {
      const SamplerRow& s = kSamplerRows[j];
      const bool enabled = s.flag_bit < 0 ? fresnel != 0 : (flags >> s.flag_bit & 1) != 0;
      const auto sampler = object && enabled ? m.SelfRelative(*object + 4 * j, 24) : std::nullopt;
      if (!sampler) {
        config1 |= 1u << s.config1_bit;
        continue;
      }
      lut_select |= (m.U32(*sampler) & 7) << (4 * s.slot);
      lut_scale |= (m.U32(*sampler + 4) & 7) << (4 * s.slot);
      // A sampler missing from the map is treated as not absolute and sets bit 1 of its slot's
      // nibble; for fresnel in slot 3 that is 0x2000.
      const auto absolute = luts.find({name_at(m, *sampler + 16), name_at(m, *sampler + 20)});
      if (absolute == luts.end() || absolute->second != 1) lut_abs |= 2u << (4 * s.slot);
    }
    list.insert(list.end(), {{0x1C4, config1}, {0x1D0, lut_abs}, {0x1D1, lut_select}, {0x1D2, lut_scale}});
  }

  // This sorts the list, so it has to run before the fogged copy is made. Both variants share one
  // hash, that of the plain list.
  const bool fresh = note_material(context, file, list);
  RegisterWriteList fogged = list;
  // Register 0x0E0 was put in above with its low three bits zero, so a value of 0x0100 becomes
  // 0x0105 here.
  for (auto& [r, v] : fogged) {
    if (r == 0x0E0) {
      v = (v & ~7u) | 5;
      break;
    }
  }
  context.variants->Add(std::move(fogged), fresh ? 2 : 0);
  context.variants->Add(std::move(list), fresh ? 1 : 0);
}

// A DICT read while the file has budget left, paid by its entries and names.
bool read_dict(ByteSpan m, std::uint64_t offset, std::vector<CgfxDictEntry>& entries, AssetFileState& file) {
  // The cost is known just after reading, so an empty budget is refused up front and the charge
  // follows. When the charge fails, entries stay filled but the caller must not use them.
  if (file.budget == 0 || !ReadCgfxDict(m, offset, entries)) return false;
  std::uint64_t cost = entries.size();
  for (const CgfxDictEntry& e : entries) cost += e.name.size();
  return file.Spend(cost);
}

void read_cgfx(ByteSpan m, AssetParseContext& context, AssetFileState& file) {
  const std::uint64_t data = m.U16(0x06);
  if (!m.Has(data, 16) || !m.Magic(data, "DATA") || m.U32(data + 0x08) == 0) return;
  const auto models_dict = m.SelfRelative(data + 0x0C, 0);
  if (!models_dict) return;

  // The lookup tables are read before the models because materials ask this map whether a sampler
  // is absolute. A file without readable tables still has its models read, with the map empty.
  LutAbsoluteMap luts;
  std::vector<CgfxDictEntry> tables, samplers, models, materials;
  if (m.Has(data, 32) && m.U32(data + 0x18) != 0) {
    const auto lut_dict = m.SelfRelative(data + 0x1C, 0);
    if (lut_dict && read_dict(m, *lut_dict, tables, file)) {
      for (const CgfxDictEntry& table : tables) {
        if (table.data_offset == 0 || !m.Has(table.data_offset, 32)) continue;
        const auto sampler_dict = m.SelfRelative(table.data_offset + 0x1C, 0);
        if (!sampler_dict || !read_dict(m, *sampler_dict, samplers, file)) continue;
        // try_emplace keeps the first flag when a table and sampler name pair occurs again.
        for (const CgfxDictEntry& s : samplers)
          if (s.data_offset != 0 && m.Has(s.data_offset, 12))
            luts.try_emplace({table.name, s.name}, m.U8(s.data_offset + 8) & 1);
      }
    }
  }

  if (!read_dict(m, *models_dict, models, file)) return;
  for (const CgfxDictEntry& model : models) {
    if (model.data_offset == 0 || !m.Has(model.data_offset, 196) || !m.Magic(model.data_offset + 4, "CMDL")) continue;
    // A model is counted before its materials are looked at, so one without materials still
    // counts.
    ++context.stats->models;
    if (m.U32(model.data_offset + 0xBC) == 0) continue;
    const auto dict = m.SelfRelative(model.data_offset + 0xC0, 0);
    if (!dict || !read_dict(m, *dict, materials, file)) continue;
    for (const CgfxDictEntry& material : materials)
      if (material.data_offset != 0) read_cgfx_material(m, material.data_offset, luts, context, file);
  }
}

// ---- archives

std::vector<ByteSpan> narc_members(ByteSpan f) {
  // Walks three blocks in a row, BTAF, BTNF and GMIF, finding each next one from the size of the
  // one before. A bad block gives no members, while a bad entry in the table is skipped alone.
  std::vector<ByteSpan> members;
  const std::uint64_t hs = f.U16(0x0C);
  if (!f.Has(hs, 12) || !f.Magic(hs, "BTAF")) return members;
  const std::uint64_t fat_size = f.U32(hs + 4), count = f.U16(hs + 8);
  // The table must hold its 12-byte head and 8 bytes per member, so three members need at least 36
  // bytes.
  if (fat_size < 12 || !f.Has(hs, fat_size) || fat_size < 8 * count + 12) return members;
  const std::uint64_t names = hs + fat_size;
  if (!f.Has(names, 8) || !f.Magic(names, "BTNF")) return members;
  const std::uint64_t names_size = f.U32(names + 4);
  if (names_size < 8 || !f.Has(names, names_size)) return members;
  const std::uint64_t image = names + names_size;
  if (!f.Has(image, 8) || !f.Magic(image, "GMIF")) return members;
  const std::uint64_t base = image + 8;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Start and end are relative to the data behind the 8-byte GMIF head, not to the file.
    const std::uint64_t start = f.U32(hs + 0x0C + 8 * k), end = f.U32(hs + 0x10 + 8 * k);
    if (end >= start && f.Has(base + start, end - start)) members.push_back(f.Sub(base + start, end - start));
  }
  return members;
}

// Every SARC field after the byte-order mark is in the file's byte order.
std::vector<ByteSpan> sarc_members(ByteSpan f) {
  std::vector<ByteSpan> members;
  bool big = false;
  // FE FF marks a big-endian file and FF FE a little-endian one. With other bytes the fields
  // cannot be read, so no members are returned.
  if (f.U8(6) == 0xFE && f.U8(7) == 0xFF)
    big = true;
  else if (!(f.U8(6) == 0xFF && f.U8(7) == 0xFE))
    return members;
  const std::uint64_t hs = f.U16(0x04, big), data = f.U32(0x0C, big);
  if (!f.Has(hs, 12) || !f.Magic(hs, "SFAT")) return members;
  const std::uint64_t sfat_size = f.U16(hs + 4, big), count = f.U16(hs + 6, big);
  if (sfat_size < 12 || !f.Has(hs + sfat_size, 16 * count)) return members;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Nodes are 16 bytes and hold the data range in their last two words, relative to the data
    // offset in the header. File names are not needed, as ParseAssetFile tells members apart by
    // their magic.
    const std::uint64_t node = hs + sfat_size + 16 * k;
    const std::uint64_t start = f.U32(node + 8, big), end = f.U32(node + 12, big);
    if (end >= start && f.Has(data + start, end - start)) members.push_back(f.Sub(data + start, end - start));
  }
  return members;
}

constexpr std::uint32_t kBchMagic = 0x00484342;  // "BCH" and a zero byte

}  // namespace

// Data without the Yaz0 magic is returned as a plain copy. Damaged input, a zero output size or
// one above cap gives an empty vector, never a partial result.
std::vector<std::uint8_t> DecodeYaz0(const std::uint8_t* bytes, std::size_t size, std::size_t cap) {
  const ByteSpan in{bytes, size};
  if (size < 4 || !in.Magic(0, "Yaz0")) return std::vector<std::uint8_t>(bytes, bytes + size);
  if (size < 16) return {};
  const std::size_t out_size = in.U32(4, true);
  if (out_size == 0 || out_size > cap) return {};
  std::vector<std::uint8_t> out(out_size);
  std::size_t src = 0x10, dst = 0;
  while (dst < out_size) {
    if (src >= size) return {};
    const std::uint8_t group = bytes[src++];
    // Flag bits are used from the highest down: 1 copies a literal byte, 0 starts a back
    // reference. Bits left over once the output is full are ignored.
    for (int bit = 7; bit >= 0 && dst < out_size; --bit) {
      if ((group >> bit & 1) != 0) {
        if (src >= size) return {};
        out[dst++] = bytes[src++];
        continue;
      }
      if (size - src < 2) return {};
      const std::uint8_t b1 = bytes[src], b2 = bytes[src + 1];
      src += 2;
      // A non-zero nibble means lengths 3 to 17; zero takes a third byte for lengths 18 to 273.
      // The bytes 30 02 therefore copy 5 bytes from 3 bytes back.
      std::size_t length = b1 >> 4;
      if (length != 0) {
        length += 2;
      } else {
        if (src >= size) return {};
        length = std::size_t{bytes[src++]} + 0x12;
      }
      const std::size_t distance = (std::size_t{b1 & 0x0Fu} << 8 | b2) + 1;
      if (distance > dst || length > out_size - dst) return {};
      // Source and target may overlap, so the copy must go byte by byte: distance 1 repeats the
      // last byte, which a block copy would not do.
      for (std::size_t k = 0; k < length; ++k, ++dst) out[dst] = out[dst - distance];
    }
  }
  return out;
}

bool ReadCgfxDict(ByteSpan buf, std::uint64_t offset, std::vector<CgfxDictEntry>& entries) {
  entries.clear();
  if (!buf.Has(offset, 12) || !buf.Magic(offset, "DICT")) return false;
  const std::uint64_t count = buf.U32(offset + 8);
  // A 12-byte head is followed by count + 1 nodes of 16 bytes, hence 16 * count + 28. Node 0 is no
  // entry, so the loop below starts at 1.
  if (count > 0x10000 || !buf.Has(offset, 16 * count + 28)) return false;
  entries.reserve(count);
  for (std::uint64_t k = 1; k <= count; ++k) {
    const std::uint64_t node = offset + 0x0C + 16 * k;
    // An entry whose data reference is missing or out of range is kept with offset 0, which the
    // callers skip.
    const auto data = buf.SelfRelative(node + 12, 1);
    entries.push_back({name_at(buf, node + 8), data.value_or(0)});
  }
  return true;
}

// Replays the command words into a list of final register values and emits a material at each
// segment end. Returns true when at least one segment wrote register 0x0C0; a range outside the
// member or an exhausted budget gives false with nothing decoded.
bool DecodePicaCommandBuffer(ByteSpan member, AssetParseContext& context, AssetFileState& file, std::uint64_t offset,
                             std::uint64_t word_count, const MaterialLightingConfig& config) {
  if (!member.Has(offset, 4 * word_count) || !file.Spend(word_count)) return false;
  auto word = [&](std::uint64_t k) { return member.U32(offset + 4 * k); };
  RegisterWriteList segment;
  bool stage0 = false, emitted = false;
  auto finish_segment = [&] {
    if (stage0) {
      EmitMaterialVariants(context, file, segment, config);
      emitted = true;
    }
    segment.clear();
    stage0 = false;
  };
  std::uint64_t k = 0;
  // k never passes word_count, so the unsigned subtraction cannot wrap. A single word left at the
  // end is ignored.
  while (word_count - k >= 2) {
    const std::uint32_t first = word(k), header = word(k + 1);
    k += 2;
    if (first == 0 && header == 0) continue;
    const std::uint32_t extra = header_extra_count(header), bits = byte_mask_bits(header_byte_mask(header));
    // The first value stands before the header and the extra ones after it. If the words run out,
    // the writes made so far still count.
    for (std::uint32_t q = 0; q <= extra; ++q) {
      std::uint32_t value = first;
      if (q > 0) {
        if (k >= word_count) break;
        value = word(k++);
      }
      const std::uint32_t reg = header_register(header) + (header_consecutive(header) ? q : 0);
      if (reg == kSegmentEnd) {
        finish_segment();
        continue;
      }
      if (!collected_register(reg)) continue;
      // Set before the mask test, so a write to 0x0C0 with no bytes enabled still marks the
      // segment as a material.
      if (reg == 0x0C0) stage0 = true;
      if (bits == 0) continue;
      // A masked write changes just its own bytes. With 0x11223344 stored, writing 0xAABBCCDD
      // under byte mask 2 leaves 0x1122CC44; for a register not seen before, the other bytes are
      // 0.
      auto it = std::find_if(segment.begin(), segment.end(), [&](const RegisterWrite& w) { return w.first == reg; });
      if (it != segment.end())
        it->second = (it->second & ~bits) | (value & bits);
      else
        segment.emplace_back(reg, value & bits);
    }
    // Commands fill an even number of words. With one extra word the command takes three, so the
    // fourth is padding and must be skipped to stay on the next value.
    if (extra % 2 == 1 && k < word_count) ++k;
  }
  // The last segment may end with the buffer instead of a write to 0x23D.
  finish_segment();
  return emitted;
}

// Lays the segment's values over the default list, supplies lighting registers where they are
// needed but absent, and adds the resulting variants. The texture mask must be complete before the
// default list is made, so the segment is walked twice.
void EmitMaterialVariants(AssetParseContext& context, AssetFileState& file, const RegisterWriteList& segment,
                          const MaterialLightingConfig& config) {
  std::uint32_t mask = config.textureMask;
  bool uses_lighting = false;
  for (const auto& [r, v] : segment) {
    if (r == 0x080) mask |= v;
    if (std::find(std::begin(kStageBases), std::end(kStageBases), r) == std::end(kStageBases)) continue;
    // The six source selectors of a stage. Sources 3, 4 and 5 switch on texture bits 0, 1 and 2,
    // and source 6 switches on 0x400, even if register 0x080 did not.
    for (int shift : {0, 4, 8, 16, 20, 24}) {
      const std::uint32_t source = v >> shift & 0xF;
      if (source >= 3 && source <= 5) mask |= 1u << (source - 3);
      if (source == 6) mask |= 0x400;
      if (source == 1 || source == 2) uses_lighting = true;  // fragment-lighting colours
    }
  }
  RegisterWriteList list = MakeDefaultTevRegisterList(mask);
  bool carried_lighting = false;
  for (const auto& [r, v] : segment) {
    if (r == 0x080) {
      SetRegisterWrite(list, r, v | mask);
    } else if (stage_register(r)) {
      SetRegisterWrite(list, r, v);
    } else if (r == 0x0E0) {
      SetRegisterWrite(list, r, v & 0xFF07);
    } else if (r == 0x104) {
      if ((v & 1) != 0) SetRegisterWrite(list, r, v & 0xFF71);
    } else if (lighting_register(r)) {
      SetRegisterWrite(list, r, v);
      carried_lighting = true;
    }
  }
  // Lighting registers in the segment win over the record. Without either, fixed defaults are
  // used; a record that is present but disabled adds none.
  if (uses_lighting && !carried_lighting && (config.present == 0 || config.enabled != 0)) {
    const bool own = config.present != 0;
    const RegisterWrite writes[] = {{0x08F, 1},
                                    {0x149, 1},
                                    {0x1C2, 0},
                                    {0x1C3, own ? config.config0 : 0},
                                    {0x1C4, own ? config.config1 : 0xFF7EFFFF},
                                    {0x1D0, own ? config.lutAbs : 0},
                                    {0x1D1, own ? config.lutSelect : 0},
                                    {0x1D2, own ? config.lutScale : 0}};
    for (const auto& [r, v] : writes) SetRegisterWrite(list, r, v);
  }
  const bool fresh = note_material(context, file, list);
  context.variants->Add(list, fresh ? 2 : 0);
  add_lut_scale_variant(uses_lighting, config, *context.variants, fresh, list);
  if (!uses_lighting || list.empty()) return;
  const std::uint32_t stage3 = value_of(list, 0x0D8), stage3_combiner = value_of(list, 0x0DA);
  // Looks for a fourth stage whose first alpha source is 0xF with alpha combiner 0. Clearing bit
  // 16 turns that source into 0xE, and the result is added as one more variant.
  if ((stage3 >> 16 & 0xF) == 0xF && (stage3_combiner >> 16 & 0xF) == 0) {
    RegisterWriteList constant = list;
    SetRegisterWrite(constant, 0x0D8, stage3 & ~(1u << 16));  // alpha from the constant colour
    context.variants->Add(constant, fresh ? 1 : 0);
    add_lut_scale_variant(uses_lighting, config, *context.variants, fresh, constant);
  }
}

void ParseAssetFile(AssetParseContext& context, const std::uint8_t* bytes, std::size_t size) {
  ++context.stats->assetFiles;
  // Must live until the end of the function, because f and the members point into it.
  std::vector<std::uint8_t> decoded;
  ByteSpan f{bytes, size};
  if (f.Magic(0, "Yaz0")) {
    decoded = DecodeYaz0(bytes, size, kYaz0OutputCap);
    f = {decoded.data(), decoded.size()};
  }
  if (f.size == 0) return;
  // Runs ahead of the container checks, so files of a type not handled below are scanned for
  // shaders as well.
  ScanBufferForDvlb(f.data, f.size, *context.vertex_hashes, *context.jobs, *context.stats);
  if (f.size < 16) return;
  std::vector<ByteSpan> members;
  if (f.Magic(0, "NARC")) {
    members = narc_members(f);
  } else if (f.size < 20) {
    return;
  } else if (f.Magic(0, "SARC")) {
    members = sarc_members(f);
  } else if (f.Magic(0, "CGFX") || (f.size >= 0x38 && f.U32(0) == kBchMagic)) {
    // A bare container is treated as its own single member, so it goes through the same loop as
    // archive members.
    members.push_back(f);
  } else {
    return;
  }
  AssetFileState file;
  // One budget is shared by the members of a file. A decoded size of 1 MiB gives 1,048,576 + 4 *
  // 1,048,576 = 5,242,880 units, and the hashes in file span the members too, so a material
  // repeated in another member is not new.
  file.budget = kBudgetBase + 4 * std::uint64_t{f.size};
  for (const ByteSpan& m : members) {
    if (m.size >= 24 && m.Magic(0, "FLYT")) {
      *context.layout_seen = 1;
    } else if (m.size >= 0x38 && m.U32(0) == kBchMagic) {
      ++context.stats->graphicsContainers;
      read_bch(m, context, file);
    } else if (m.size >= 20 && m.Magic(0, "CGFX")) {
      ++context.stats->graphicsContainers;
      read_cgfx(m, context, file);
    }
  }
}

}  // namespace Ko2vrNativeGame

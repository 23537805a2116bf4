// DVLB scan. Positions advance one byte at a time behind a four-byte compare;
// the program of one DVLP is copied once and shared by all its packets.
// Nested or overlapping containers may name one program and one entry point
// many times over: a program is copied once per position, an entry point
// that gives the same packet as an earlier one is not repeated, and one
// buffer yields at most kMaxPackets packets, so no input multiplies the work.
#include "shader_pack_tool/dvlb.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "shader_pack_tool/byte_span.hpp"

namespace Ko2vrNativeGame {

namespace {

// DVLB header, DVLP and DVLE sizes that must remain, and the table limits.
constexpr std::uint64_t kDvlbMin = 44, kDvlpMin = 28, kDvleMin = 56;
constexpr std::uint32_t kMaxEntries = 64, kMaxProgramWords = 4096, kMaxDescriptors = 4096, kMaxOutputs = 64;
constexpr std::uint8_t kNoAttribute = 0x1F;  // output byte of no attribute
constexpr std::uint32_t kOutputMapBase = 0x050;  // seven output-map registers
constexpr std::uint32_t kOutputSlots = 7;
constexpr std::size_t kMaxPackets = 4096;

// PICA output semantics: first attribute id, component count, texture set.
struct Semantic {
  std::uint8_t first;
  std::uint8_t components;
  std::uint8_t texture_set;  // 0: not a texture coordinate
};
constexpr Semantic kSemantics[] = {
    {0x00, 4, 0},  // position
    {0x04, 4, 0},  // normal quaternion
    {0x08, 4, 0},  // colour
    {0x0C, 2, 1},  // texture coordinate 0
    {0x10, 1, 1},  // texture coordinate 0 w
    {0x0E, 2, 2},  // texture coordinate 1
    {0x16, 2, 3},  // texture coordinate 2
    {kNoAttribute, 0, 0},  // none
    {0x12, 3, 0},  // view vector
};

// Where a program and its descriptors lie: position and size of each.
using ProgramKey = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t>;

struct OutputRegister {
  std::uint32_t map = 0x1F1F1F1F;
  bool non_texture = false;
  std::uint8_t lowest_set = 0;
};

}  // namespace

DvleEntryPacket BuildDvleDrawPacket(const Ko2vrPicaSharedShaderState& shader, std::uint64_t dvlb_offset,
                                    std::int32_t entry_index, std::uint16_t main_offset, std::uint16_t output_mask,
                                    const std::array<std::uint32_t, 16>& output_map, bool reduced) {
  DvleEntryPacket e;
  e.dvlb_offset = dvlb_offset;
  e.entry_index = entry_index;
  e.main_offset = main_offset;
  e.output_mask = output_mask;
  e.reduced = reduced ? 1 : 0;
  e.packet.vertex_shader = shader;
  std::uint32_t slot = 0;
  for (std::uint32_t r = 0; r < 16; ++r) {
    if ((output_mask >> r & 1) == 0) continue;
    if (slot < kOutputSlots) e.packet.SetReg(kOutputMapBase + slot, output_map[r]);
    ++slot;
  }
  for (; slot < kOutputSlots; ++slot) e.packet.SetReg(kOutputMapBase + slot, 0x1F1F1F1F);
  const int outputs = std::popcount(output_mask);
  e.packet.SetReg(0x04F, outputs == 0 ? 0 : static_cast<std::uint32_t>(outputs - 1));
  e.packet.SetReg(0x2BA, main_offset);
  e.packet.SetReg(0x2BD, output_mask);
  e.decoded.shader_entry_point = main_offset;
  e.decoded.shader_output_mask = output_mask;
  e.decoded.geometry_stage_in_use = false;
  return e;
}

std::vector<DvleEntryPacket> ParseDvlbShaderBinaries(const std::uint8_t* bytes, std::size_t size,
                                                     bool reduced_variants) {
  std::vector<DvleEntryPacket> out;
  const ByteSpan buf{bytes, size};
  if (size < kDvlbMin) return out;
  std::map<ProgramKey, Ko2vrPicaSharedShaderState> programs;
  std::set<std::tuple<ProgramKey, std::uint32_t, std::uint16_t, std::array<std::uint32_t, 16>>> entries;
  for (std::uint64_t i = 0; i + kDvlbMin <= size && out.size() < kMaxPackets; ++i) {
    if (std::memcmp(bytes + i, "DVLB", 4) != 0) continue;
    const std::uint32_t n = buf.U32(i + 4);
    if (n < 1 || n > kMaxEntries) continue;
    const std::uint64_t d = i + 8 + 4 * std::uint64_t{n};
    if (!buf.Has(d, kDvlpMin) || !buf.Magic(d, "DVLP")) continue;
    const std::uint32_t s = buf.U32(d + 0x0C), c = buf.U32(d + 0x14);
    if (s < 1 || s > kMaxProgramWords || c > kMaxDescriptors) continue;
    const std::uint64_t program_at = d + buf.U32(d + 0x08), descriptors_at = d + buf.U32(d + 0x10);
    if (!buf.Has(program_at, 4ull * s) || !buf.Has(descriptors_at, 8ull * c)) continue;

    // Copied on the first usable entry point, shared by every later one.
    const ProgramKey program_key{program_at, s, descriptors_at, c};
    auto shader_of = [&]() -> const Ko2vrPicaSharedShaderState& {
      auto [it, fresh] = programs.try_emplace(program_key);
      if (fresh) {
        Ko2vrPicaSharedShaderState& shader = it->second;
        std::uint32_t* program = shader.program.MutableData();
        for (std::uint32_t w = 0; w < s; ++w) program[w] = buf.U32(program_at + 4ull * w);
        std::uint32_t* descriptors = shader.operand_descriptors.MutableData();
        for (std::uint32_t k = 0; k < c; ++k) descriptors[k] = buf.U32(descriptors_at + 8ull * k);
        shader.program_size = s;
        shader.operand_descriptor_count = c;
      }
      return it->second;
    };

    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint64_t rel = buf.U32(i + 8 + 4ull * j);
      const std::uint64_t e = i + rel;
      if (rel >= size - i || !buf.Has(e, kDvleMin) || !buf.Magic(e, "DVLE") || buf.U8(e + 6) != 0) continue;
      const std::uint32_t main_offset = buf.U32(e + 0x08);
      const std::uint32_t count = buf.U32(e + 0x2C);
      const std::uint64_t table = e + buf.U32(e + 0x28);
      if (main_offset >= s || count > kMaxOutputs || !buf.Has(table, 8ull * count)) continue;

      std::array<OutputRegister, 16> regs{};
      std::uint16_t computed = 0;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t at = table + 8ull * k;
        const std::uint16_t type = buf.U16(at), reg = buf.U16(at + 2), comp_mask = buf.U16(at + 4) & 0xF;
        if (reg > 15 || comp_mask == 0) continue;
        computed |= static_cast<std::uint16_t>(1u << reg);
        const Semantic sem = type < std::size(kSemantics) ? kSemantics[type] : Semantic{kNoAttribute, 0, 0};
        if (sem.components == 0) continue;
        OutputRegister& o = regs[reg];
        if (sem.texture_set != 0) {
          if (!o.non_texture)
            o.lowest_set = o.lowest_set == 0 ? sem.texture_set : std::min(o.lowest_set, sem.texture_set);
        } else {
          o.non_texture = true;
          o.lowest_set = 0;
        }
        std::uint32_t nth = 0;
        for (std::uint32_t bit = 0; bit < 4; ++bit) {
          if ((comp_mask >> bit & 1) == 0) continue;
          if (nth < sem.components) {
            o.map &= ~(0xFFu << (8 * bit));
            o.map |= std::uint32_t{static_cast<std::uint8_t>(sem.first + nth)} << (8 * bit);
          }
          ++nth;
        }
      }
      const std::uint16_t declared = buf.U16(e + 0x12);
      const std::uint16_t t = declared != 0 ? declared : computed;
      if (t == 0) continue;
      std::array<std::uint32_t, 16> map{};
      for (std::uint32_t r = 0; r < 16; ++r) map[r] = regs[r].map;
      if (!entries.insert({program_key, main_offset, t, map}).second) continue;
      const Ko2vrPicaSharedShaderState& shader = shader_of();
      const auto main16 = static_cast<std::uint16_t>(main_offset);
      if (out.size() >= kMaxPackets) break;
      out.push_back(BuildDvleDrawPacket(shader, i, static_cast<std::int32_t>(j), main16, t, map, false));
      if (!reduced_variants) continue;
      for (std::uint8_t k : {3, 2, 1}) {
        std::uint16_t reduced = 0;
        for (std::uint32_t r = 0; r < 16; ++r)
          if ((t >> r & 1) != 0 && (regs[r].non_texture || regs[r].lowest_set < k))
            reduced |= static_cast<std::uint16_t>(1u << r);
        if (reduced == 0 || reduced == t) continue;
        const bool known = std::any_of(out.begin(), out.end(), [&](const DvleEntryPacket& p) {
          return p.dvlb_offset == i && p.entry_index == static_cast<std::int32_t>(j) && p.output_mask == reduced;
        });
        if (!known && out.size() < kMaxPackets) out.push_back(BuildDvleDrawPacket(shader, i, static_cast<std::int32_t>(j), main16, reduced, map, true));
      }
    }
  }
  return out;
}

}  // namespace Ko2vrNativeGame

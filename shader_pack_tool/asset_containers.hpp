// RomFS assets: Yaz0 compression, NARC and SARC archives (one level), and
// the BCH and CGFX model containers whose materials carry the fragment state
// as PICA commands. Every field is bounds- and magic-checked; what fails is
// skipped without a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "shader_pack_tool/byte_span.hpp"
#include "shader_pack_tool/register_variants.hpp"
#include "shader_pack_tool/shader_jobs.hpp"

namespace Ko2vrNativeGame {

inline constexpr std::size_t kYaz0OutputCap = 0x4000000;  // 64 MiB

struct AssetParseContext {
  StaticPrecompileExtractionStats* stats = nullptr;
  std::unordered_set<std::uint64_t>* vertex_hashes = nullptr;
  std::vector<StaticPrecompileShaderJob>* jobs = nullptr;
  std::uint8_t* layout_seen = nullptr;
  FragmentVariantSet* variants = nullptr;
};

// Fragment-lighting settings of one BCH material.
struct MaterialLightingConfig {
  std::uint8_t present = 0;
  std::uint8_t enabled = 0;
  std::uint32_t config0 = 0;            // 0x1C3
  std::uint32_t config1 = 0xFFFFFFFF;   // 0x1C4
  std::uint32_t lutAbs = 0;             // 0x1D0
  std::uint32_t lutSelect = 0;          // 0x1D1
  std::uint32_t lutScale = 0;           // 0x1D2
  std::uint32_t textureMask = 0;        // units enabled in 0x080
};

struct CgfxDictEntry {
  std::string name;
  std::uint64_t data_offset = 0;  // absolute, 0 when invalid
};

// State of one asset file: the list hashes it has emitted, and the work it
// may still do (title data can point many structures at one table).
struct AssetFileState {
  std::unordered_set<std::uint64_t> hashes;
  std::uint64_t budget = 0;
  bool Spend(std::uint64_t units) {
    if (units > budget) {
      budget = 0;
      return false;
    }
    budget -= units;
    return true;
  }
};

void ParseAssetFile(AssetParseContext& context, const std::uint8_t* bytes, std::size_t size);

// A copy of input without the magic; empty when damaged or larger than cap.
std::vector<std::uint8_t> DecodeYaz0(const std::uint8_t* bytes, std::size_t size, std::size_t cap);
bool ReadCgfxDict(ByteSpan buffer, std::uint64_t offset, std::vector<CgfxDictEntry>& entries);
// True when at least one segment (ended by register 0x23D or the list) was emitted.
bool DecodePicaCommandBuffer(ByteSpan member, AssetParseContext& context, AssetFileState& file, std::uint64_t offset,
                             std::uint64_t word_count, const MaterialLightingConfig& config);
void EmitMaterialVariants(AssetParseContext& context, AssetFileState& file, const RegisterWriteList& segment,
                          const MaterialLightingConfig& config);

}  // namespace Ko2vrNativeGame

// Fragment configurations as lists of PICA register writes, and the weighted
// set that merges equal lists. The built-in configurations and the combiner
// table of code.bin are data tables expanded here; asset materials go through
// the same set.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shader_pack_tool/byte_span.hpp"

namespace Ko2vrNativeGame {

using RegisterWrite = std::pair<std::uint32_t, std::uint32_t>;  // register, value
using RegisterWriteList = std::vector<RegisterWrite>;

struct FragmentVariant {
  RegisterWriteList writes;  // sorted by register
  std::int32_t weight = 0;
};

class FragmentVariantSet {
 public:
  // Sorts the list; an equal list already in the set takes the weight.
  void Add(RegisterWriteList list, std::int32_t weight);
  const std::vector<FragmentVariant>& variants() const { return variants_; }

 private:
  std::vector<FragmentVariant> variants_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> by_hash_;
};

// Replaces the first pair of the register, else appends one.
void SetRegisterWrite(RegisterWriteList& list, std::uint32_t reg, std::uint32_t value);
void SortRegisterWriteList(RegisterWriteList& list);
// FNV-1a 64 over (register, value) little-endian pairs of a sorted list.
std::uint64_t HashRegisterWriteList(const RegisterWriteList& list);
// Every stage passes the previous one through; 26 pairs.
RegisterWriteList MakeDefaultTevRegisterList(std::uint32_t texture_mask);
RegisterWriteList MakeLayoutTevRegisterList(std::uint32_t texture_mask, std::uint32_t fog_value);
void AddFragmentVariant(FragmentVariantSet& set, RegisterWriteList list, std::int32_t weight);

// The 28-entry combiner table of code.bin: true when found (its variants added).
bool AddEmbeddedTevTableVariants(ByteSpan code, FragmentVariantSet& set);
void AddBuiltinCombinerVariants(FragmentVariantSet& set);
void AddBuiltinLightingVariants(FragmentVariantSet& set);
void AddLayoutVariants(FragmentVariantSet& set);

}  // namespace Ko2vrNativeGame

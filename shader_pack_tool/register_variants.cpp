// Register-set variants. The built-in lists are tables of writes applied to
// the default list; every list is sorted before it is hashed or stored, so
// the order a caller writes registers in never splits one configuration.
#include "shader_pack_tool/register_variants.hpp"

#include <algorithm>
#include <initializer_list>

namespace Ko2vrNativeGame {

namespace {

// Start state of every list hash, and so the hash of an empty list.
constexpr std::uint64_t kListBasis = 0x14650FB0739D0383;
// First register of each of the six stages. The step from 0x0D8 to 0x0F0 is not 8, so the bases
// are listed instead of computed; 0x0E0 lies in that gap and is written on its own.
constexpr std::uint32_t kStageBases[] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr std::uint32_t kPassThrough = 0x0FFF0FFF;  // sources 15 (previous stage) everywhere

// Combiner table entry: stage 0 (five registers from 0x0C0) and stage 1
// (three from 0x0C8) as two consecutive-write commands.
constexpr std::size_t kTableEntries = 28;
// Ten words. A command stores its first value ahead of its header and the remaining values behind
// it, so stage 0 fills bytes 0 to 23 with its header at 4, and stage 1 bytes 24 to 39 with its
// header at 28.
constexpr std::size_t kTableEntryBytes = 40;
constexpr std::uint32_t kTableStage0Header = 0x804F00C0;
constexpr std::uint32_t kTableStage1Header = 0x802F00C8;
constexpr std::int32_t kTableWeight = 4;
constexpr std::int32_t kBuiltinWeight = 8;
constexpr std::int32_t kLightingWeight = 6;

using Writes = std::initializer_list<RegisterWrite>;

// Takes the list by value, so a base can be reused for many variants without being changed. Later
// writes win over earlier ones to the same register.
RegisterWriteList with(RegisterWriteList list, Writes writes) {
  for (const auto& [r, v] : writes) SetRegisterWrite(list, r, v);
  return list;
}

// Every combination of the varying rows (the first row varying slowest),
// each on top of the fixed writes.
struct VaryingRow {
  std::uint32_t reg;
  std::vector<std::uint32_t> values;
};

// Recurses one level per row, each level working on its own copy of the list, and stores a list
// once all rows are set. Four rows of two values give 16 lists; no rows give the base alone, and a
// row without values would give none.
void combinations(const RegisterWriteList& base, const std::vector<VaryingRow>& rows, std::size_t row,
                  std::vector<RegisterWriteList>& out) {
  if (row == rows.size()) {
    out.push_back(base);
    return;
  }
  for (std::uint32_t v : rows[row].values) combinations(with(base, {{rows[row].reg, v}}), rows, row + 1, out);
}

// An initializer_list does not own its values. The groups work because they are brace-initialised
// in place as a local array, which keeps the values alive as long as the array; a group copied out
// of that scope would be left pointing at dead storage.
struct CombinerGroup {
  std::vector<VaryingRow> varying;
  Writes fixed;
};

}  // namespace

// Sorting comes first because both the hash and the comparison depend on order. Variants keep the
// order in which they were first added, and a repeat only raises the weight: the same list added
// with 4 and then 8 ends at 12.
void FragmentVariantSet::Add(RegisterWriteList list, std::int32_t weight) {
  SortRegisterWriteList(list);
  auto& indices = by_hash_[HashRegisterWriteList(list)];
  // A bucket holds the indices of all variants with this hash, and the full comparison keeps
  // different lists apart when their hashes collide.
  for (std::uint64_t i : indices) {
    if (variants_[i].writes == list) {
      variants_[i].weight += weight;
      return;
    }
  }
  // The size before the push is the index of the new variant, so this line must precede the push.
  // Indices stay valid when the vector grows, which pointers would not.
  indices.push_back(variants_.size());
  variants_.push_back({std::move(list), weight});
}

void SetRegisterWrite(RegisterWriteList& list, std::uint32_t reg, std::uint32_t value) {
  for (auto& w : list) {
    if (w.first == reg) {
      w.second = value;
      return;
    }
  }
  list.emplace_back(reg, value);
}

void SortRegisterWriteList(RegisterWriteList& list) {
  // Stable, so if a register does occur twice its writes keep their relative order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The result depends on pair order, so an unsorted list hashes differently from its sorted form.
std::uint64_t HashRegisterWriteList(const RegisterWriteList& list) {
  std::uint64_t h = kListBasis;
  for (const auto& [r, v] : list) h = Fnv1a64Word(Fnv1a64Word(h, r), v);
  return h;
}

RegisterWriteList MakeDefaultTevRegisterList(std::uint32_t texture_mask) {
  RegisterWriteList list{{0x080, texture_mask}, {0x0E0, 0}};
  // Four pairs for each of six stages plus the two above make 26. Register b + 3 gets no pair, so
  // lists built from this default do not differ by it.
  for (std::uint32_t b : kStageBases) list.insert(list.end(), {{b, kPassThrough}, {b + 1, 0}, {b + 2, 0}, {b + 4, 0}});
  return list;
}

// All six registers already have a pair in the default list, so their values are replaced and the
// count stays at 26. These writes settle the last three stages and leave the first three to the
// caller.
RegisterWriteList MakeLayoutTevRegisterList(std::uint32_t texture_mask, std::uint32_t fog_value) {
  return with(MakeDefaultTevRegisterList(texture_mask), {{0x0E0, fog_value},
                                                          {0x0D8, 0x0EFE0EFE},
                                                          {0x0F0, 0x0DEF0DEF},
                                                          {0x0F2, 0x00040004},
                                                          {0x0F8, 0x0FF00FF0},
                                                          {0x0FA, 0x00010001}});
}

void AddFragmentVariant(FragmentVariantSet& set, RegisterWriteList list, std::int32_t weight) {
  set.Add(std::move(list), weight);
}

// Searches the code for a place where all 28 entries carry both headers, and stops at the first
// one found. Each entry goes into the set six times, with two fog values and three choices for
// 0x104. Without a match the set is left untouched.
bool AddEmbeddedTevTableVariants(ByteSpan code, FragmentVariantSet& set) {
  constexpr std::size_t kTableBytes = kTableEntries * kTableEntryBytes;
  auto table_at = [&](std::size_t p) {
    for (std::size_t e = 0; e < kTableEntries; ++e) {
      const std::size_t at = p + e * kTableEntryBytes;
      // Does no bounds check of its own: the caller must make sure that a whole table, 28 * 40 =
      // 1120 bytes, fits behind p.
      if (code.U32(at + 4) != kTableStage0Header || code.U32(at + 28) != kTableStage1Header) return false;
    }
    return true;
  };
  if (code.size < kTableBytes) return false;
  // Only offsets that are multiples of four are tried, and the loop condition keeps the full 1120
  // bytes inside the code for every read below.
  for (std::size_t p = 0; p + kTableBytes <= code.size; p += 4) {
    // One compare per position before the whole table is checked.
    if (code.U32(p + 4) != kTableStage0Header || !table_at(p)) continue;
    for (std::size_t e = 0; e < kTableEntries; ++e) {
      const std::size_t at = p + e * kTableEntryBytes;
      // The first value of each command precedes its header, hence 0x0C0 from offset 0 but 0x0C1
      // from offset 8. Offset 16 belongs to 0x0C3, which the lists do not carry, so it is skipped.
      // The table has no word for 0x0CC, which keeps its default 0.
      const RegisterWriteList entry = with(MakeDefaultTevRegisterList(7), {{0x0C0, code.U32(at + 0)},
                                                                           {0x0C1, code.U32(at + 8)},
                                                                           {0x0C2, code.U32(at + 12)},
                                                                           {0x0C4, code.U32(at + 20)},
                                                                           {0x0C8, code.U32(at + 24)},
                                                                           {0x0C9, code.U32(at + 32)},
                                                                           {0x0CA, code.U32(at + 36)},
                                                                           {0x0CC, 0}});
      for (std::uint32_t fog : {0u, 5u}) {
        set.Add(with(entry, {{0x0E0, fog}}), kTableWeight);
        set.Add(with(entry, {{0x0E0, fog}, {0x104, 0x51}}), kTableWeight);
        set.Add(with(entry, {{0x0E0, fog}, {0x104, 0x61}}), kTableWeight);
      }
    }
    return true;
  }
  return false;
}

// Collects base lists first and then multiplies them by the fog and 0x104 choices. Groups A to D
// give 16 + 4 + 2 + 2 = 24 bases and E gives 5 * 3 = 15.
void AddBuiltinCombinerVariants(FragmentVariantSet& set) {
  const CombinerGroup groups[] = {
      // A: stage 3 blending with the constant colour, two output stages.
      {{{0x0D8, {0x0EE30EE3, 0x0FE30FE3}},
        {0x0D9, {0, 1}},
        {0x0F1, {0x1001, 0x1000}},
        {0x0F8, {0x0FF00FF0, 0x0EE00EE0}}},
       {{0x0DA, 0x00010001}, {0x0F0, 0x0FE30FE3}, {0x0F2, 0x00080008}, {0x0F9, 0}, {0x0FA, 0x00010001}}},
      // B
      {{{0x0D8, {0x0E3E0E3E, 0x0F3E0F3E}}, {0x0F8, {0x0FF00FF0, 0x0EE00EE0}}},
       {{0x0D9, 0x00010010},
        {0x0DA, 0x00010001},
        {0x0F0, 0x0F3E0F3E},
        {0x0F1, 0},
        {0x0F2, 0x00080008},
        {0x0F9, 0},
        {0x0FA, 0x00010001}}},
      // C
      {{{0x0D8, {0x0E430E43, 0x0F430F43}}},
       {{0x0D9, 0x200},
        {0x0DA, 0x00040004},
        {0x0F0, 0x0FDE0FDE},
        {0x0F1, 0},
        {0x0F2, 0x00040004},
        {0x0F8, 0x0FF00FF0},
        {0x0F9, 0},
        {0x0FA, 0x00010001}}},
      // D
      {{{0x0C8, {0x0EE30EE3, 0x0FE30FE3}}},
       {{0x0C9, 0x20},
        {0x0CA, 0x00010001},
        {0x0D0, 0x0FE40FE4},
        {0x0D1, 0x000600C0},
        {0x0D2, 0x00080008},
        {0x0D8, 0x0FE50FE5},
        {0x0D9, 0x00040080},
        {0x0DA, 0x00080008},
        {0x0F0, 0x0FDE0FDE},
        {0x0F1, 0},
        {0x0F2, 0x00040004},
        {0x0F8, 0x0FF00FF0},
        {0x0F9, 0},
        {0x0FA, 0x00010001}}},
  };
  std::vector<RegisterWriteList> bases;
  // Fixed and varying registers do not overlap within a group, so no varying value overwrites a
  // fixed one.
  for (const CombinerGroup& g : groups) combinations(with(MakeDefaultTevRegisterList(7), g.fixed), g.varying, 0, bases);
  // E: stage 0 alone, over three texture masks.
  for (std::uint32_t stage0 : {0x0EEE0EEEu, 0x0EE00EEEu, 0x0EEE0EE0u, 0x0FF00FF0u, 0x0FF30FF3u})
    for (std::uint32_t mask : {0u, 1u, 7u}) bases.push_back(with(MakeDefaultTevRegisterList(mask), {{0x0C0, stage0}}));

  for (const RegisterWriteList& base : bases) {
    std::vector<RegisterWriteList> expand{base};
    // True for the 24 bases of groups A to D, which leave 0x0C0 at its default, and false for
    // those of E, which set it. That makes 48 + 15 = 63 lists, each added nine times below.
    if (std::find(base.begin(), base.end(), RegisterWrite{0x0C0, kPassThrough}) != base.end())
      expand.push_back(with(base, {{0x0C0, 0x0FF00FF0}}));  // stage 0 takes the primary colour
    for (const RegisterWriteList& list : expand) {
      for (std::uint32_t fog : {0u, 5u, 0x100u}) {
        set.Add(with(list, {{0x0E0, fog}}), kBuiltinWeight);
        set.Add(with(list, {{0x0E0, fog}, {0x104, 0x51}}), kBuiltinWeight);
        set.Add(with(list, {{0x0E0, fog}, {0x104, 0x61}}), kBuiltinWeight);
      }
    }
  }
}

// Expands five material templates over fog, 0x104, 0x149 and 0x1D0. The templates allow 2, 2, 2, 1
// and 1 pairings of the 0x104 and 0x149 values; times two fog values and two values of 0x1D0 this
// makes 32 additions.
void AddBuiltinLightingVariants(FragmentVariantSet& set) {
  struct LightingMaterialTemplate {
    RegisterWriteList list;
    std::uint32_t fog_base;
    std::vector<std::uint32_t> alpha_tests;
    std::vector<std::uint32_t> light0_configs;
  };
  const auto base = [](Writes w) { return with(MakeDefaultTevRegisterList(7), w); };
  const LightingMaterialTemplate templates[] = {
      {base({{0x0C0, 0x0FF30FF3},
             {0x0C8, 0x0FFF0FE1},
             {0x0C9, 1},
             {0x0CA, 1},
             {0x0D0, 0x0FFF02DF},
             {0x0D1, 1},
             {0x0D2, 8},
             {0x0E0, 0x100}}),
       0x100,
       {0, 0x61},
       {1}},
      {base({{0x0C0, 0x0F300F31}, {0x0C2, 0x00010001}, {0x0C8, 0x0FFF0FF2}, {0x0CA, 2}}), 0, {0, 0x61}, {1}},
      {base({{0x0C0, 0x0FE00FE2}, {0x0C2, 0x00010002}}), 0, {0}, {1, 13}},
      {base({{0x0C0, 0x0FF00F21}, {0x0C2, 2}}), 0, {0}, {1}},
      {base({{0x0C0, 0x0F300FFE}, {0x0C2, 0x00010000}}), 0, {0}, {1}},
  };
  for (const auto& t : templates) {
    for (std::uint32_t fog : {0u, 5u}) {
      for (std::uint32_t alpha : t.alpha_tests) {
        for (std::uint32_t light : t.light0_configs) {
          for (std::uint32_t absolute : {0u, 2u}) {
            // The low three bits come from the loop and the rest from the template: base 0x100
            // with fog 5 gives 0x105.
            RegisterWriteList list = with(t.list, {{0x0E0, fog | (t.fog_base & ~7u)}});
            // Zero means that 0x104 is left out, not written as 0. A pair with value 0 would make
            // a different list and would not merge with one that lacks the register.
            if (alpha != 0) SetRegisterWrite(list, 0x104, alpha);
            // None of these eight registers is in the default list, so all are appended, giving 34
            // pairs, or 35 with 0x104. The lists of the other built-in functions lack them and so
            // cannot merge with these.
            set.Add(with(std::move(list), {{0x08F, 1},
                                           {0x149, light},
                                           {0x1C2, 0},
                                           {0x1C3, 0},
                                           {0x1C4, 0xFF7EFFFF},
                                           {0x1D0, absolute},
                                           {0x1D1, 0},
                                           {0x1D2, 0}}),
                    kLightingWeight);
          }
        }
      }
    }
  }
}

// Thirteen lists, eleven on the layout defaults and two on the plain ones, each added with four
// choices for 0x104, which makes 52 additions.
void AddLayoutVariants(FragmentVariantSet& set) {
  // The entry's own writes go on last and would win over the layout defaults. The entries below
  // touch only the first two stages, so the fixed last three stages remain as set.
  const auto layout = [](std::uint32_t mask, std::uint32_t fog, Writes w) {
    return with(MakeLayoutTevRegisterList(mask, fog), w);
  };
  const auto plain = [](std::uint32_t mask, Writes w) { return with(MakeDefaultTevRegisterList(mask), w); };
  const RegisterWriteList lists[] = {
      layout(3, 0x2200, {{0x0C0, 0x0FF30FFE}, {0x0C8, 0x0FF40FFE}, {0x0CA, 0x00010001}}),
      layout(3, 0x2200, {{0x0C0, 0x0FF30FF3}, {0x0C8, 0x0FF40FFE}, {0x0CA, 0x00010001}}),
      layout(3, 0x2200, {{0x0C0, 0x0FF30FF3}, {0x0C8, 0x0FF40FF4}, {0x0CA, 0x00010001}}),
      layout(3, 0x2200, {{0x0C0, 0x0FF30FFE}, {0x0C8, 0x0FF404FE}, {0x0C9, 0x200}, {0x0CA, 0x00010004}}),
      layout(3, 0x2200,
             {{0x0C0, 0x0FF30F33}, {0x0C1, 0x20}, {0x0C2, 1}, {0x0C8, 0x0FF40F44}, {0x0C9, 0x20}, {0x0CA, 0x00020008}}),
      layout(3, 0x2200,
             {{0x0C0, 0x0FF30F33}, {0x0C1, 0x20}, {0x0C2, 1}, {0x0C8, 0x0FF40F44}, {0x0C9, 0x20}, {0x0CA, 0x00010008}}),
      layout(1, 0x1100, {{0x0C0, 0x0FF30FE3}, {0x0C1, 2}, {0x0C2, 3}, {0x0C4, 0x00010001}}),
      layout(1, 0x2200, {{0x0C8, 0x0FE30FE3}, {0x0C9, 2}, {0x0CA, 0x00030003}, {0x0CC, 0x00010001}}),
      layout(1, 0x1100, {{0x0C0, 0x0FF30FF3}}),
      layout(1, 0x1100, {{0x0C0, 0x0FF30FFE}}),
      layout(0, 0x1100, {{0x0C0, 0x0FFE0FFE}}),
      plain(1, {{0x0C0, 0x0F3E0FFE}, {0x0C1, 0x00020000}, {0x0C2, 0x00010000}, {0x0C8, 0x0F0F0FFF}, {0x0CA, 0x00010000}}),
      plain(0, {{0x0C0, 0x0FF00FF1}}),
  };
  for (const RegisterWriteList& list : lists) {
    // Zero again adds the list without any 0x104 pair.
    for (std::uint32_t alpha : {0u, 0x51u, 0x61u, 0x71u})
      set.Add(alpha == 0 ? list : with(list, {{0x104, alpha}}), kBuiltinWeight);
  }
}

}  // namespace Ko2vrNativeGame

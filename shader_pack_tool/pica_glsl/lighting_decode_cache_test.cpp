// The lighting decode memo: the content table's probing and backward-shift
// deletion, hits, misses and eviction in both slot modes (also with every
// content key forced equal), the page-key path of pooled views, zero pages,
// and the cycle flags that pick the mode.
#include "shader_pack_tool/pica_glsl/lighting_decode_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "shader_pack_tool/pica_glsl/ab_cycle.hpp"

namespace {

using namespace Fast::Ko2vr;
using lighting_cache::ContentTable;
using lighting_cache::DecodeCache;
using Regs = std::vector<std::uint32_t>;

// Sets the cycle flags for one test and restores them.
struct CycleFlags {
  explicit CycleFlags(Fast::PicaAbCycle::State s) : saved(Fast::PicaAbCycle::gState) { Fast::PicaAbCycle::gState = s; }
  ~CycleFlags() { Fast::PicaAbCycle::gState = saved; }
  Fast::PicaAbCycle::State saved;
};

Fast::PicaAbCycle::State mode(bool wide) { return {wide ? Fast::PicaAbCycle::kLightingDecode32Slots : 0u, 0, 0}; }

// Distinct lighting content per seed: light seed % 8 is the one present, so
// a reused slot must drop the light its previous content had.
Regs regs(std::uint32_t seed) {
  Regs r(768);
  r[0x08F] = 1;
  r[0x1C2] = seed % 8;
  const std::uint32_t light = 0x140 + 16 * (seed % 8);
  r[light + 0] = 0x0FF00000 | (seed & 0xFF);  // specular 0
  r[light + 2] = 0x00003FC00;                 // diffuse green 255
  r[light + 4] = 0x3C00;                      // position x 1.0
  r[light + 9] = seed & 0xF;
  r[0x1C0] = seed;  // global ambient blue
  r[0x1C3] = (seed % 9) << 4;
  r[0x1D9] = 0x76543210;
  return r;
}

PicaFragmentLightingState reference(const Regs& r) {
  const auto fresh = std::make_unique<DecodeCache>();
  return fresh->Decode(r).state;
}

// A paged register file built by hand: every page that is not zero has its
// own slot; the lighting groups in `zero_groups` (and other all-zero pages)
// are zero pages at index 0.
struct Paged {
  std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(32);
  std::array<std::uint16_t, 24> index{};

  Paged(const Regs& r, std::uint8_t zero_groups) {
    for (unsigned p = 0; p < 24; ++p) {
      const bool lighting = p >= 10 && p <= 14;
      const bool zero = std::all_of(r.begin() + 32 * p, r.begin() + 32 * p + 32, [](std::uint32_t v) { return v == 0; });
      if (lighting ? (zero_groups >> (p - 10) & 1) : zero) continue;
      index[p] = static_cast<std::uint16_t>(slots.size() / 32);
      slots.insert(slots.end(), r.begin() + 32 * p, r.begin() + 32 * p + 32);
    }
  }
  void move_page(unsigned p, std::uint16_t to) {
    if (slots.size() < (std::size_t{to} + 1) * 32) slots.resize((std::size_t{to} + 1) * 32);
    std::copy_n(slots.begin() + std::size_t{index[p]} * 32, 32, slots.begin() + std::size_t{to} * 32);
    index[p] = to;
  }
  std::uint32_t& reg(std::uint32_t r) { return slots[std::size_t{index[r / 32]} * 32 + r % 32]; }
  Fast::Renderer3ds::PicaPagedRegisterView view(std::uint64_t token = 0) const {
    return {slots.data(), index.data(), token};
  }
};

// Entries as {table index: slot}.
std::map<unsigned, unsigned> occupied(const ContentTable& t) {
  std::map<unsigned, unsigned> out;
  for (unsigned i = 0; i < ContentTable::kSize; ++i)
    if (t.entries()[i] != 0) out[i] = t.entries()[i] - 1u;
  return out;
}

TEST(LightingDecodeCache, ContentTableProbesAndShiftsBack) {
  struct Op {
    bool insert;
    std::uint64_t key;
    std::uint8_t slot;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::map<unsigned, unsigned> entries;
  };
  const Case cases[] = {
      {"collisions probe onward", {{true, 5, 0}, {true, 5, 1}, {true, 6, 2}}, {{5, 0}, {6, 1}, {7, 2}}},
      {"erasing a chain's head shifts the chain back",
       {{true, 5, 0}, {true, 5, 1}, {true, 6, 2}, {false, 5, 0}},
       {{5, 1}, {6, 2}}},
      {"an entry at its home stays", {{true, 5, 0}, {true, 6, 1}, {false, 5, 0}}, {{6, 1}}},
      {"an entry that cannot move is passed over",
       {{true, 10, 0}, {true, 11, 1}, {true, 10, 2}, {false, 10, 0}},
       {{10, 2}, {11, 1}}},
      {"the home index is the low seven bits", {{true, 0x1234500 | 3, 0}, {true, 0x80 | 3, 1}}, {{3, 0}, {4, 1}}},
      {"probing and shifting wrap at the end",
       {{true, 127, 0}, {true, 255, 1}, {true, 127, 2}, {true, 0, 3}, {false, 127, 0}},
       {{127, 1}, {0, 2}, {1, 3}}},
      {"equal keys of different slots", {{true, 9, 0}, {true, 9, 1}, {true, 9, 2}, {false, 9, 1}}, {{9, 0}, {10, 2}}},
      {"erasing a slot that is not there changes nothing", {{true, 9, 0}, {false, 9, 1}, {false, 40, 0}}, {{9, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentTable t;
    std::map<unsigned, std::uint64_t> key_of;
    for (const Op& op : c.ops) {
      if (op.insert) {
        t.Insert(op.key, op.slot);
        key_of[op.slot] = op.key;
      } else {
        t.Erase(op.key, op.slot, [&](std::uint8_t s) { return key_of.at(s); });
      }
    }
    EXPECT_EQ(occupied(t), c.entries);
    for (const auto& inserted : key_of) {
      const unsigned slot = inserted.first;
      const std::uint64_t key = inserted.second;
      const bool kept = std::any_of(c.entries.begin(), c.entries.end(), [&](auto e) { return e.second == slot; });
      EXPECT_EQ(t.Find(key, [&](std::uint8_t s) { return s == slot; }), kept ? int(slot) : -1) << "slot " << slot;
    }
  }
}

// Each step decodes regs(seed) and either gets the revision of an earlier
// step (a hit) or a revision above all earlier ones (a decode).
struct Step {
  std::uint32_t seed;
  int same_as;  // index of the earlier step, or -1
};
struct Scenario {
  const char* name;
  bool wide;
  std::vector<Step> steps;
};

std::vector<Step> distinct(std::uint32_t n) {
  std::vector<Step> s;
  for (std::uint32_t i = 0; i < n; ++i) s.push_back({i, -1});
  return s;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LightingDecodeCache, HitsMissesAndEviction) {
  const Scenario scenarios[] = {
      {"the same registers twice", false, {{7, -1}, {7, 0}, {8, -1}, {7, 0}}},
      {"four slots, least recently used evicted", false,
       // A B C D, A hit, E evicts B, A and D hit, B evicts C, C evicts E, E evicts A.
       distinct(4) + std::vector<Step>{{0, 0}, {4, -1}, {0, 0}, {3, 3}, {1, -1}, {2, -1}, {4, -1}, {3, 3}, {0, -1}}},
      {"five sets then the first again", false, distinct(5) + std::vector<Step>{{0, -1}}},
      {"thirty-two slots keep thirty-two sets", true,
       distinct(32) + std::vector<Step>{{0, 0}, {31, 31}, {17, 17}}},
      {"thirty-two slots, round robin evicts even the latest hit", true,
       // Set 32 takes slot 0 (set 0, just used), then set 0 takes slot 1, set 1 slot 2.
       distinct(32) + std::vector<Step>{{0, 0}, {32, -1}, {0, -1}, {1, -1}, {3, 3}, {32, 33}}},
  };
  struct Keys {
    const char* name;
    std::uint64_t mask;
  };
  const Keys masks[] = {{"full keys", ~std::uint64_t{0}},
                        {"every key equal", 0},
                        {"one home index, different keys", 0xFF00},
                        {"two adjacent home indices", 0x01},
                        {"two distant home indices", 0x40}};
  for (const Scenario& sc : scenarios) {
    for (const Keys& k : masks) {
      SCOPED_TRACE(std::string(sc.name) + ", " + k.name);
      CycleFlags flags(mode(sc.wide));
      const auto cache = std::make_unique<DecodeCache>(k.mask);
      std::vector<std::uint64_t> revisions;
      for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& step = sc.steps[i];
        const Regs r = regs(step.seed);
        const lighting_cache::Slot& slot = cache->Decode(r);
        if (step.same_as < 0) {
          for (std::uint64_t earlier : revisions) EXPECT_GT(slot.revision, earlier) << "step " << i;
        } else {
          EXPECT_EQ(slot.revision, revisions[step.same_as]) << "step " << i;
        }
        EXPECT_EQ(slot.state, reference(r)) << "step " << i;
        EXPECT_EQ(cache->last_revision, slot.revision);
        revisions.push_back(slot.revision);
      }
    }
  }
}

TEST(LightingDecodeCache, EnableComesFromEachCall) {
  const auto cache = std::make_unique<DecodeCache>();
  Regs r = regs(3);
  const std::uint64_t first = cache->Decode(r).revision;
  r[0x08F] = 0;
  Paged off(r, 0);
  const lighting_cache::Slot& slot = cache->Decode(off.view());
  EXPECT_EQ(slot.revision, first);
  EXPECT_FALSE(slot.state.enabled);
  EXPECT_EQ(slot.state.light_count, 0);
  r[0x08F] = 1;
  EXPECT_EQ(cache->Decode(r).state.light_count, 4);
}

// Pooled pages are append-only, so page keys stand for their content: a
// page rewritten behind the same keys is not read again. Without keys the
// memo reads the pages and sees the change.
TEST(LightingDecodeCache, PageKeysOfPooledViews) {
  struct Row {
    const char* name;
    std::uint64_t token;
    std::uint16_t global_page_index;
    bool keyed;
  };
  const Row rows[] = {
      {"no token", 0, 7, false},
      {"a token", 0x77, 7, true},
      {"a key of all ones", 0xFFFF'FFFF'FFFF, 0xFFFF, false},
      {"all-ones token, other index", 0xFFFF'FFFF'FFFF, 0xFFFE, true},
      {"all ones after the shift", 0xFFFF'FFFF'FFFF'FFFF, 0xFFFF, false},
      {"one bit short of all ones", 0xFFFF'FFFF'FFFE, 0xFFFF, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto cache = std::make_unique<DecodeCache>();
    Regs r = regs(3);
    Paged p(r, 0);
    p.move_page(14, row.global_page_index);
    const std::uint64_t first = cache->Decode(p.view(row.token)).revision;
    p.reg(0x1C0) = r[0x1C0] = 0x99;
    const lighting_cache::Slot& again = cache->Decode(p.view(row.token));
    if (row.keyed) {
      EXPECT_EQ(again.revision, first);
    } else {
      EXPECT_GT(again.revision, first);
      EXPECT_EQ(again.state, reference(r));
    }
  }
}

TEST(LightingDecodeCache, PageKeysFoundThroughTheirBucket) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32 slots" : "4 slots");
    CycleFlags flags(mode(wide));
    const auto cache = std::make_unique<DecodeCache>();
    Paged a(regs(1), 0), b(regs(2), 0);
    const std::uint64_t ra = cache->Decode(a.view(1)).revision;
    const std::uint64_t rb = cache->Decode(b.view(2)).revision;
    a.reg(0x1C0) = 0x55;  // unseen: the keys of a are in a bucket
    EXPECT_EQ(cache->Decode(a.view(1)).revision, ra);
    EXPECT_EQ(cache->Decode(b.view(2)).revision, rb);
  }
}

// A bucket keeps its slot's revision: once the slot holds other content the
// keys no longer find it.
TEST(LightingDecodeCache, PageKeysOfAnEvictedSlotAreStale) {
  const auto cache = std::make_unique<DecodeCache>();
  const Regs r = regs(1);
  Paged a(r, 0);
  const std::uint64_t first = cache->Decode(a.view(1)).revision;
  for (std::uint32_t seed = 10; seed < 14; ++seed) cache->Decode(regs(seed));
  const lighting_cache::Slot& again = cache->Decode(a.view(1));
  EXPECT_GT(again.revision, first);
  EXPECT_EQ(again.state, reference(r));
}

// Equal content is one slot whether a group arrives as a zero page, as a
// page of zero words or inside a span; also when the second lookup has to
// go through the content key (another decode in between).
TEST(LightingDecodeCache, ZeroPagesMatchZeroWords) {
  enum Form { kSpan, kZeroPage, kZeroWords };
  const char* names[] = {"span", "zero page", "page of zeros"};
  struct Content {
    const char* name;
    Regs registers;
    std::uint8_t zero_groups;
  };
  Regs unlit(768);
  unlit[0x08F] = 1;
  const Content contents[] = {{"group 1 zero", regs(5), 0x02}, {"every group zero", unlit, 0x1F}};
  for (const Content& c : contents)
    for (int first = 0; first < 3; ++first)
      for (int second = 0; second < 3; ++second)
        for (bool between : {false, true}) {
          if (first == second) continue;
          SCOPED_TRACE(std::string(c.name) + ": " + names[first] + " then " + names[second] +
                       (between ? " with a decode between" : ""));
          const auto cache = std::make_unique<DecodeCache>();
          const Paged zero_page(c.registers, c.zero_groups), zero_words(c.registers, 0);
          auto decode = [&](int form) -> const lighting_cache::Slot& {
            if (form == kSpan) return cache->Decode(c.registers);
            return cache->Decode((form == kZeroPage ? zero_page : zero_words).view());
          };
          const std::uint64_t revision = decode(first).revision;
          if (between) cache->Decode(regs(9));
          const lighting_cache::Slot& slot = decode(second);
          EXPECT_EQ(slot.revision, revision);
          EXPECT_EQ(slot.state, reference(c.registers));
        }
}

// A slot refilled from a view with a zero page clears the words and the
// light it held there, so the same content as a span still finds it.
TEST(LightingDecodeCache, ZeroPageClearsWhatTheSlotHeld) {
  const auto cache = std::make_unique<DecodeCache>();
  Regs x = regs(2);  // light 2, in group 1
  x[0x1C0] = 0x77;
  cache->Decode(x);  // slot 3, the least recently used of a fresh memo
  for (std::uint32_t seed = 10; seed < 13; ++seed) cache->Decode(regs(seed));
  Regs v = x;
  std::fill(v.begin() + 0x160, v.begin() + 0x180, 0u);
  const lighting_cache::Slot& slot = cache->Decode(Paged(v, 0x02).view());  // evicts x's slot
  const std::uint64_t revision = slot.revision;
  EXPECT_EQ(slot.state, reference(v));
  cache->Decode(regs(11));  // so that v is looked up by its content key
  EXPECT_EQ(cache->Decode(v).revision, revision);
}

// A zero page says its words are zero: a slot that holds words there is
// other content.
TEST(LightingDecodeCache, ZeroPageDoesNotMatchWordsThere) {
  const auto cache = std::make_unique<DecodeCache>();
  Regs x = regs(2);  // light 2, in group 1
  const std::uint64_t first = cache->Decode(x).revision;
  const lighting_cache::Slot& slot = cache->Decode(Paged(x, 0x02).view());
  std::fill(x.begin() + 0x160, x.begin() + 0x180, 0u);
  EXPECT_GT(slot.revision, first);
  EXPECT_EQ(slot.state, reference(x));
}

// Back in four-slot mode only slots 0-3 count, also when the upper slots
// still hold content from the 32-slot mode.
TEST(LightingDecodeCache, FourSlotModeIgnoresTheUpperSlots) {
  const auto cache = std::make_unique<DecodeCache>();
  std::vector<std::uint64_t> revisions;
  {
    CycleFlags flags(mode(true));
    for (std::uint32_t seed = 0; seed < 10; ++seed) revisions.push_back(cache->Decode(regs(seed)).revision);
  }
  EXPECT_GT(cache->Decode(regs(9)).revision, revisions.back());  // slot 9 is out of reach
  EXPECT_EQ(cache->Decode(regs(0)).revision, revisions[0]);
  EXPECT_GT(cache->Decode(regs(3)).revision, revisions.back());  // slot 3 was the victim
}

// The entry points' memo reads the cycle flags: (flags AND NOT clear mask)
// XOR toggle, bit 0x80000 for 32 slots.
TEST(LightingDecodeCache, CycleFlagsSelectThirtyTwoSlots) {
  constexpr std::uint32_t k32 = Fast::PicaAbCycle::kLightingDecode32Slots;
  struct Row {
    Fast::PicaAbCycle::State state;
    bool wide;
  };
  const Row rows[] = {
      {{0, 0, 0}, false},       {{k32, 0, 0}, true},         {{k32, 0, k32}, false},     {{0, k32, 0}, true},
      {{k32, k32, 0}, false},   {{k32, k32, k32}, true},     {{~0u, 0, ~0u ^ k32}, true}, {{~k32, 0, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.state.flags << " " << row.state.toggle << " "
                                    << row.state.clear_mask);
    EXPECT_EQ(row.state.EffectiveFlags() & k32, row.wide ? k32 : 0u);
    CycleFlags flags(row.state);
    std::thread([&] {  // a fresh thread has a fresh memo
      const Regs a = regs(0);
      DecodePicaFragmentLighting(a);
      const std::uint64_t first = LastDecodedPicaFragmentLightingDataRevision();
      for (std::uint32_t seed = 1; seed <= 4; ++seed) DecodePicaFragmentLighting(regs(seed));
      DecodePicaFragmentLighting(a);
      EXPECT_EQ(LastDecodedPicaFragmentLightingDataRevision() == first, row.wide);
    }).join();
  }
}

}  // namespace

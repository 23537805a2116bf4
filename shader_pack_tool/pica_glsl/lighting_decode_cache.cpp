// The lighting decode memo: page-key buckets, the hashed content table and
// the slots. The content key is an XOR of per-group hashes in which an
// all-zero group counts nothing, so a view's zero pages are neither read nor
// hashed and still give the key a span of the same words gives.
#include "shader_pack_tool/pica_glsl/lighting_decode_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "shader_pack_tool/pica_glsl/ab_cycle.hpp"

namespace Fast::Ko2vr::lighting_cache {

namespace {

constexpr std::uint32_t kEnable = 0x08F, kDisable = 0x1C6, kCount = 0x1C2;
constexpr unsigned kFirstPage = kFirst / 32;
constexpr unsigned kGroupWords[kGroups] = {32, 32, 32, 32, 26};

std::atomic<std::uint64_t> g_revision{0};

std::uint64_t finish_key(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  return x;
}

// 0 for an all-zero group, so that a zero group and a skipped one agree.
std::uint64_t group_hash(unsigned group, std::span<const std::uint32_t> w) {
  std::uint64_t h = 0x9E3779B97F4A7C15 * (group + 1), any = 0;
  for (std::size_t i = 0; i < w.size(); i += 2) {
    const std::uint64_t v = w[i] | std::uint64_t{w[i + 1]} << 32;
    any |= v;
    h = (h ^ v) * 0xBF58476D1CE4E5B9;
    h ^= h >> 31;
  }
  return any ? h : 0;
}

bool same(std::span<const std::uint32_t> a, const std::uint32_t* b) {
  return std::memcmp(a.data(), b, a.size_bytes()) == 0;
}

bool all_zero(std::span<const std::uint32_t> w) {
  return std::all_of(w.begin(), w.end(), [](std::uint32_t v) { return v == 0; });
}

std::uint32_t* group_words(Words& w, unsigned group) { return w.data() + 32 * group; }
const std::uint32_t* group_words(const Words& w, unsigned group) { return w.data() + 32 * group; }

bool wide_mode() {
  return (PicaAbCycle::gState.EffectiveFlags() & PicaAbCycle::kLightingDecode32Slots) != 0;
}

// Key of page p is (token << 16) | its index, 0 for a zero page; none when
// the view has no token (unless every page is zero) or when a key could
// collide with the all-ones key.
std::optional<std::array<std::uint64_t, kGroups>> page_keys(const Renderer3ds::PicaPagedRegisterView& view,
                                                            std::uint8_t zero_groups) {
  std::array<std::uint64_t, kGroups> keys{};
  if (zero_groups == kAllGroups) return keys;
  if (view.page_identity_token == 0) return std::nullopt;
  const std::uint64_t base = view.page_identity_token << 16;
  for (unsigned b = 0; b < kGroups; ++b) {
    const std::uint16_t index = view.page_index[kFirstPage + b];
    keys[b] = index == 0 ? 0 : base | index;
  }
  if (base >> 16 == 0xFFFF'FFFF'FFFF && std::find(keys.begin(), keys.end(), ~std::uint64_t{0}) != keys.end())
    return std::nullopt;
  return keys;
}

std::uint64_t page_key_hash(const std::array<std::uint64_t, kGroups>& keys) {
  std::uint64_t h = 0x243F6A8885A308D3;
  for (std::uint64_t k : keys) h = (h ^ k) * 0x9E3779B97F4A7C15;
  return finish_key(h);
}

}  // namespace

// The content to look up: each group's words, and the groups known to be
// zero without reading them (a view's zero pages).
struct DecodeCache::Input {
  std::array<std::span<const std::uint32_t>, kGroups> groups;
  std::uint8_t zero_groups = 0;

  // The slot must be zero wherever the input is known to be, and equal elsewhere.
  bool matches(const Slot& s) const {
    if (!s.valid || (zero_groups & ~s.zero_groups) != 0) return false;
    for (unsigned b = 0; b < kGroups; ++b)
      if (!(zero_groups >> b & 1) && !same(groups[b], group_words(s.words, b))) return false;
    return true;
  }

  std::uint64_t key(std::uint64_t mask) const {
    std::uint64_t h = 0;
    for (unsigned b = 0; b < kGroups; ++b)
      if (!(zero_groups >> b & 1)) h ^= group_hash(b, groups[b]);
    return finish_key(h) & mask;
  }
};

const Slot& DecodeCache::Decode(std::span<const std::uint32_t> registers) {
  Input in;
  for (unsigned b = 0; b < kGroups; ++b) in.groups[b] = registers.subspan(kFirst + 32 * b, kGroupWords[b]);
  const unsigned count = wide_mode() ? 32 : 4;
  return finish(by_content(in, count, true), count, registers[kEnable]);
}

const Slot& DecodeCache::Decode(const Renderer3ds::PicaPagedRegisterView& view) {
  Input in;
  for (unsigned b = 0; b < kGroups; ++b) {
    const std::uint16_t index = view.page_index[kFirstPage + b];
    in.groups[b] = {view.page_base + std::size_t{index} * 32, kGroupWords[b]};
    if (index == 0) in.zero_groups |= std::uint8_t(1u << b);
  }
  const bool wide = wide_mode();
  const unsigned count = wide ? 32 : 4;
  const auto keys = page_keys(view, in.zero_groups);
  auto live = [&](const PageKeyRecord& r) {
    return r.valid && r.keys == *keys && r.slot < count && slots_[r.slot].valid && slots_[r.slot].revision == r.revision;
  };
  if (keys) {
    if (live(last_page_keys_)) return finish(last_page_keys_.slot, count, view.Read(kEnable));
    PageKeyRecord& bucket = buckets_[page_key_hash(*keys) & (wide ? 63 : 7)];
    if (live(bucket)) {
      last_page_keys_ = bucket;
      return finish(bucket.slot, count, view.Read(kEnable));
    }
    const std::uint8_t slot = by_content(in, count, false);
    bucket = last_page_keys_ = {*keys, slots_[slot].revision, slot, 1};
    return finish(slot, count, view.Read(kEnable));
  }
  return finish(by_content(in, count, true), count, view.Read(kEnable));
}

std::uint8_t DecodeCache::by_content(const Input& in, unsigned count, bool try_last) {
  if (try_last && last_slot_ < count && in.matches(slots_[last_slot_])) return last_slot_;
  const std::uint64_t key = in.key(key_mask_);
  const int hit =
      table_.Find(key, [&](std::uint8_t s) { return s < count && slots_[s].content_key == key && in.matches(slots_[s]); });
  return hit >= 0 ? std::uint8_t(hit) : fill(in, key, count);
}

// Only the groups the input holds are copied; a zero page clears what the
// slot held there before.
std::uint8_t DecodeCache::fill(const Input& in, std::uint64_t key, unsigned count) {
  const std::uint8_t index = evict(count);
  Slot& s = slots_[index];
  std::uint8_t zero = in.zero_groups;
  for (unsigned b = 0; b < kGroups; ++b) {
    std::uint32_t* stored = group_words(s.words, b);
    if (in.zero_groups >> b & 1) {
      if (!(s.zero_groups >> b & 1)) std::fill_n(stored, kGroupWords[b], 0u);
      continue;
    }
    std::copy(in.groups[b].begin(), in.groups[b].end(), stored);
    if (all_zero(in.groups[b])) zero |= std::uint8_t(1u << b);
  }
  s.zero_groups = zero;
  s.canonical = DecodeLightingWords(s.words, in.zero_groups, s.state, s.present_lights);
  s.content_key = key;
  s.revision = ++g_revision;
  s.valid = 1;
  table_.Insert(key, index);
  return index;
}

std::uint8_t DecodeCache::evict(unsigned count) {
  std::uint8_t victim;
  if (count == 4) {
    victim = recency_.back();
    touch(victim);
  } else {
    victim = round_robin_++ % 32;
  }
  Slot& s = slots_[victim];
  if (s.valid) {
    table_.Erase(s.content_key, victim, [&](std::uint8_t x) { return slots_[x].content_key; });
    s.valid = 0;
  }
  return victim;
}

void DecodeCache::touch(std::uint8_t slot) {
  const auto at = std::find(recency_.begin(), recency_.end(), slot);
  if (at != recency_.end()) std::rotate(recency_.begin(), at, at + 1);
}

// Enable and light count come from this call's 0x08F, which is not stored.
const Slot& DecodeCache::finish(std::uint8_t index, unsigned count, std::uint32_t enable_register) {
  Slot& s = slots_[index];
  if (count == 4) touch(index);
  last_slot_ = index;
  s.state.enabled = (enable_register & 1) && !(s.words[kDisable - kFirst] & 1);
  s.state.light_count = s.state.enabled ? std::uint8_t((s.words[kCount - kFirst] & 7) + 1) : 0;
  last_revision = s.revision;
  return s;
}

}  // namespace Fast::Ko2vr::lighting_cache

// Families of damaged and synthetic titles built from the sample title, for
// every stage that takes a code image and an ExHeader: damaged code, damaged
// code-set words, random images, code at the top of the address space, and
// the sample's own instructions shuffled into tangled control flow.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"

namespace damaged_titles {

using mutate::Bytes;

inline Bytes load_sample(std::string_view rel) {
  auto b = platform::read_file(ko2vr_fixtures::sample(rel));
  EXPECT_TRUE(b.ok()) << rel << " missing: build ko2vr_fixtures";
  return b.ok() ? *b : Bytes{};
}

// The ExHeader's code-set words: text, read-only and data address, pages and
// size, stack size and BSS size.
inline constexpr std::size_t kExheaderFields[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24,
                                                  0x28, 0x30, 0x34, 0x38, 0x3C};

struct Counts {
  int code_damage = 0;
  int exheader_damage = 0;
  int random_images = 0;
  int shuffled = 0;
  int large_shuffled = 0;
};

using Visit = std::function<void(const Bytes& code, const Bytes& exheader, const std::string& label)>;

// Calls `visit` on the undamaged sample and then on every title of the
// families, as many as `counts` says; the same seed gives the same titles.
inline void for_each(const Counts& counts, std::uint64_t seed, const Visit& visit) {
  const Bytes code = load_sample("title/code.bin"), exheader = load_sample("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.size() < 0x40);
  mutate::Rng rng(seed);
  visit(code, exheader, "undamaged");
  for (int i = 0; i < counts.code_damage; ++i) {
    Bytes bad = code;
    // Many damages: every word is read, so one flip changes little.
    for (int k = 0; k < 16; ++k) bad = mutate::damage(bad, rng);
    visit(bad, exheader, "code damage #" + std::to_string(i));
  }
  for (int i = 0; i < counts.exheader_damage; ++i)
    visit(code, mutate::damage(exheader, rng, kExheaderFields), "exheader damage #" + std::to_string(i));
  for (int i = 0; i < counts.random_images; ++i) {
    const Bytes random = mutate::random_bytes(rng, 4096 + 4 * rng.below(1024));
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x18, static_cast<std::uint32_t>(rng.below(random.size() + 1)));  // text size
    visit(random, exh, "random image #" + std::to_string(i));
  }
  // Branch targets and pointers computed near the top of the 32-bit space
  // must not wrap into the image.
  const std::uint32_t top = static_cast<std::uint32_t>(0x100000000ull - code.size()) & ~0xFFFu;
  for (std::uint32_t base : {0u, 0x1000u, 0x80000000u, 0xFFFF0000u, top, top + 0x1000u, 0xFFFFF000u}) {
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x10, base);
    visit(code, exh, "text at " + std::to_string(base));
  }
  constexpr std::uint32_t base = 0x00100000;
  const std::size_t text = std::size_t{exheader[0x18]} | std::size_t{exheader[0x19]} << 8 | std::size_t{exheader[0x1A]} << 16;
  Bytes exh = exheader;
  mutate::put_le32(exh, 0x10, base);
  for (int i = 0; i < counts.shuffled; ++i)
    visit(mutate::shuffled_code(code, text, base, rng), exh, "shuffled title #" + std::to_string(i));
  // A 64 KiB text of shuffled instructions, ro and data pages after it.
  constexpr std::uint32_t big_text = 0x10000;
  const std::uint32_t words[] = {base, big_text / 0x1000, big_text, 0, base + big_text, 1, 0x1000, 0,
                                 base + big_text + 0x1000, 1, 0x1000, 0x1000};
  for (std::size_t k = 0; k < std::size(words); ++k) mutate::put_le32(exh, 0x10 + 4 * k, words[k]);
  const Bytes big = mutate::tile(code, text, big_text + 0x2000);
  for (int i = 0; i < counts.large_shuffled; ++i)
    visit(mutate::shuffled_code(big, big_text, base, rng), exh, "large shuffled title #" + std::to_string(i));
}

}  // namespace damaged_titles

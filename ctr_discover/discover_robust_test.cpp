// Damaged and random code images and ExHeaders through discovery: every
// input gives a program or one of its two messages, the same program on a
// second run, and blocks that lie inside the code image.
#include "ctr_discover/discover.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"

namespace {

using mutate::Bytes;

Bytes load(std::string_view rel) {
  auto b = platform::read_file(ko2vr_fixtures::sample(rel));
  EXPECT_TRUE(b.ok()) << rel << " missing: build ko2vr_fixtures";
  return b.ok() ? *b : Bytes{};
}

// The ExHeader's code-set words: text, read-only and data address, pages and
// size, stack size and BSS size.
constexpr std::size_t kExheaderFields[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x30, 0x34, 0x38, 0x3C};

void discover_twice(const Bytes& code, const Bytes& exheader, const std::string& label) {
  auto first = ctr_discover::discover::discover_program(code, exheader, "ctr");
  auto second = ctr_discover::discover::discover_program(code, exheader, "ctr");
  ASSERT_EQ(first.ok(), second.ok()) << label;
  if (!first.ok()) {
    const std::string& e = first.error();
    EXPECT_TRUE(e.rfind("exheader too small", 0) == 0 || e == "executable size is outside code image") << label << ": " << e;
    EXPECT_EQ(second.error(), e) << label;
    return;
  }
  EXPECT_TRUE(*first == *second) << label;
  const std::uint64_t end = std::uint64_t{first->text_address} + code.size();
  for (const auto& b : first->blocks) {
    EXPECT_LE(b.start, b.end) << label;
    EXPECT_GE(b.start, first->text_address) << label;
    EXPECT_LE(b.end, end) << label;
  }
}

TEST(DiscoverRobust, DamagedCodeImages) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  mutate::Rng rng(81);
  for (int i = 0; i < 40; ++i) {
    Bytes bad = code;
    // Many damages: discovery reads every word, so one flip changes little.
    for (int k = 0; k < 16; ++k) bad = mutate::damage(bad, rng);
    discover_twice(bad, exheader, "code damage #" + std::to_string(i));
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, code.size() / 2, code.size() - 1})
    discover_twice(Bytes(code.begin(), code.begin() + n), exheader, "code cut to " + std::to_string(n));
}

TEST(DiscoverRobust, DamagedExheaders) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  mutate::Rng rng(82);
  for (int i = 0; i < 40; ++i)
    discover_twice(code, mutate::damage(exheader, rng, kExheaderFields), "exheader damage #" + std::to_string(i));
  for (std::size_t at : kExheaderFields)
    for (std::uint32_t v : mutate::kHugeWords) {
      Bytes bad = exheader;
      mutate::put_le32(bad, at, v);
      discover_twice(code, bad, "exheader word " + std::to_string(at) + " = " + std::to_string(v));
    }
  for (std::size_t n : {0, 1, 63, 64})
    discover_twice(code, Bytes(exheader.begin(), exheader.begin() + n), "exheader cut to " + std::to_string(n));
}

TEST(DiscoverRobust, RandomCodeImages) {
  const Bytes exheader = load("title/exheader.bin");
  ASSERT_FALSE(exheader.empty());
  mutate::Rng rng(83);
  for (int i = 0; i < 12; ++i) {
    const Bytes code = mutate::random_bytes(rng, 4096 + 4 * rng.below(1024));
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x18, static_cast<std::uint32_t>(rng.below(code.size() + 1)));  // text size
    discover_twice(code, exh, "random image #" + std::to_string(i));
  }
}

// The title's code placed where addresses wrap or end at the top of the
// 32-bit space: branch targets and pointers computed from it must not wrap
// into the image.
TEST(DiscoverRobust, CodeAtTheTopOfTheAddressSpace) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  const std::uint32_t top = static_cast<std::uint32_t>(0x100000000ull - code.size()) & ~0xFFFu;
  for (std::uint32_t base : {0u, 0x1000u, 0x80000000u, 0xFFFF0000u, top, top + 0x1000u, 0xFFFFF000u}) {
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x10, base);
    discover_twice(code, exh, "text at " + std::to_string(base));
  }
}

// The title's own instructions in random order with random branches, calls,
// returns and pointers: many functions with tangled control flow.
TEST(DiscoverRobust, ShuffledTitles) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  const std::uint32_t base = 0x00100000;
  const std::size_t text = std::size_t{exheader[0x18]} | std::size_t{exheader[0x19]} << 8 | std::size_t{exheader[0x1A]} << 16;
  ASSERT_GT(text, 0u);
  Bytes exh = exheader;
  mutate::put_le32(exh, 0x10, base);
  mutate::Rng rng(84);
  for (int i = 0; i < 16; ++i)
    discover_twice(mutate::shuffled_code(code, text, base, rng), exh, "shuffled title #" + std::to_string(i));
}

// A 64 KiB text of shuffled instructions, ro and data pages after it.
TEST(DiscoverRobust, LargeShuffledTitles) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  constexpr std::uint32_t base = 0x00100000, text = 0x10000;
  Bytes exh = exheader;
  const std::uint32_t words[] = {base, text / 0x1000, text, 0, base + text, 1, 0x1000, 0, base + text + 0x1000, 1, 0x1000, 0x1000};
  for (std::size_t k = 0; k < std::size(words); ++k) mutate::put_le32(exh, 0x10 + 4 * k, words[k]);
  const Bytes big = mutate::tile(code, 0x638, text + 0x2000);
  mutate::Rng rng(85);
  for (int i = 0; i < 8; ++i)
    discover_twice(mutate::shuffled_code(big, text, base, rng), exh, "large shuffled title #" + std::to_string(i));
}

}  // namespace

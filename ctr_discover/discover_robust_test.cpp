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

}  // namespace

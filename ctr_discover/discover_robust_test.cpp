// Damaged and random code images and ExHeaders through discovery: every
// input gives a program or one of its two messages, the same program on a
// second run, and blocks that lie inside the code image.
#include "ctr_discover/discover.hpp"

#include <gtest/gtest.h>

#include "tests/support/damaged_titles.hpp"

namespace {

using mutate::Bytes;

using damaged_titles::kExheaderFields;
using damaged_titles::load_sample;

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

// Every family of damaged and synthetic titles.
TEST(DiscoverRobust, DamagedAndSyntheticTitles) {
  damaged_titles::for_each({.code_damage = 40, .exheader_damage = 40, .random_images = 12, .shuffled = 16,
                            .large_shuffled = 8},
                           81, discover_twice);
}

TEST(DiscoverRobust, CutAndHugeInputs) {
  const Bytes code = load_sample("title/code.bin"), exheader = load_sample("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, code.size() / 2, code.size() - 1})
    discover_twice(Bytes(code.begin(), code.begin() + n), exheader, "code cut to " + std::to_string(n));
  for (std::size_t at : kExheaderFields)
    for (std::uint32_t v : mutate::kHugeWords) {
      Bytes bad = exheader;
      mutate::put_le32(bad, at, v);
      discover_twice(code, bad, "exheader word " + std::to_string(at) + " = " + std::to_string(v));
    }
  for (std::size_t n : {0, 1, 63, 64})
    discover_twice(code, Bytes(exheader.begin(), exheader.begin() + n), "exheader cut to " + std::to_string(n));
}

}  // namespace

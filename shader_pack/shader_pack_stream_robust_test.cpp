// Damaged job streams through the stream reader: every stream gives a
// bundle or a message, the same on a second read, and a bundle never holds
// more GLSL than the stream has bytes.
#include "shader_pack/shader_pack_stream.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"

namespace {

using mutate::Bytes;

std::string outcome(const Bytes& b) {
  auto r = shader_pack::parse_job_bundle(b);
  if (!r.ok()) {
    EXPECT_FALSE(r.error().empty());
    return "error: " + r.error();
  }
  std::size_t text = 0;
  for (const auto& j : r->jobs) text += j.glsl.size();
  EXPECT_LE(text + r->uam_identity.size(), b.size());
  EXPECT_LE(r->jobs.size(), b.size());
  return "ok " + std::to_string(r->jobs.size()) + " " + std::to_string(text);
}

TEST(JobStreamRobust, DamagedStreams) {
  auto good = platform::read_file(ko2vr_fixtures::sample("spjb/ok-3-jobs.spjb"));
  ASSERT_TRUE(good.ok()) << "fixtures missing: build ko2vr_fixtures";
  ASSERT_TRUE(shader_pack::parse_job_bundle(*good).ok());
  // Header fields: version, recipe, fast and identity length, sizes, count,
  // then the first job's stage, key and length.
  const std::size_t id = (*good)[13];
  const std::size_t sizes = 14 + id, count = sizes + 16, job = count + 4;
  const std::vector<std::size_t> fields = {4, 8, 12, sizes, sizes + 8, count, job + 1, job + 5, job + 9};
  mutate::Rng rng(51);
  for (int i = 0; i < 3000; ++i) {
    const Bytes bad = mutate::damage(*good, rng, fields);
    EXPECT_EQ(outcome(bad), outcome(bad)) << "case " << i;
  }
  for (std::size_t n = 0; n < good->size(); ++n) {
    const Bytes cut(good->begin(), good->begin() + n);
    EXPECT_EQ(outcome(cut).rfind("error: ", 0), 0u) << "cut to " << n;
  }
}

TEST(JobStreamRobust, HugeCountsAndLengths) {
  auto good = platform::read_file(ko2vr_fixtures::sample("spjb/ok-3-jobs.spjb"));
  ASSERT_TRUE(good.ok());
  const std::size_t id = (*good)[13], count = 14 + id + 16, len = count + 4 + 9;
  for (std::uint32_t v : mutate::kHugeWords) {
    Bytes b = *good;
    mutate::put_le32(b, count, v);
    outcome(b);
    b = *good;
    mutate::put_le32(b, len, v);
    outcome(b);
  }
  mutate::Rng rng(52);
  for (int i = 0; i < 500; ++i) {
    Bytes b = mutate::random_bytes(rng, rng.below(96));
    if (b.size() >= 4 && i % 2) std::copy_n("SPJB", 4, b.begin());
    outcome(b);
  }
}

}  // namespace

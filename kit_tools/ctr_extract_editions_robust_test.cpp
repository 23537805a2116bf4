// Damaged supported-versions files and random text through the list reader:
// every input gives a list or a message, the same on a second read.
#include "kit_tools/ctr_extract_editions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"
#include "tests/support/test_support.hpp"

namespace {

// Flattens a parse into one string, so that two reads can be compared with a single equality, and
// checks on the way that a failure carries a message.
std::string outcome(std::string_view text) {
  auto r = ctr_extract::parse_supported_versions_str(text, "robust.json");
  if (!r.ok()) {
    EXPECT_FALSE(r.error().empty());
    return "error: " + r.error();
  }
  std::string out = "ok";
  for (const auto& v : *r) out += " " + v.name + "/" + v.code_sha256 + "/" + v.exheader_sha256;
  return out;
}

TEST(SupportedVersionsRobust, DamagedAndRandomLists) {
  auto good = platform::read_text_file(ko2vr_fixtures::sample("manifests/supported.json"));
  ASSERT_TRUE(good.ok()) << "fixtures missing: build ko2vr_fixtures";
  // The space after "ok" appears only when at least one entry was read, so an empty sample list
  // would fail here.
  ASSERT_EQ(outcome(*good).rfind("ok ", 0), 0u);
  mutate::Rng rng(71);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = mutate::as_text(mutate::damage(mutate::Bytes(good->begin(), good->end()), rng));
    // The extra damage overlaps: every third case loses up to eight bytes, every fifth gains up to
    // three copies of one structural character, and case 0 gets both.
    if (i % 3 == 0) bad.erase(rng.below(bad.size()), 1 + rng.below(8));
    if (i % 5 == 0) bad.insert(rng.below(bad.size()), std::string(1 + rng.below(3), "\"{}[],:\\"[rng.below(8)]));
    EXPECT_EQ(outcome(bad), outcome(bad)) << "case " << i;
  }
  // Cuts the sample at each length from zero to one byte short of the whole.
  for (std::size_t n = 0; n < good->size(); ++n) outcome(std::string_view(*good).substr(0, n));
  const std::string alphabet = "{}[]\":,\\ versionamecode_sha256exheader";
  for (int i = 0; i < 1000; ++i) {
    std::string s(rng.below(160), ' ');
    // Odd rounds use arbitrary bytes, even rounds only characters that the scan looks for or that
    // spell its keys.
    for (auto& c : s) c = i % 2 ? static_cast<char>(rng.next()) : alphabet[rng.below(alphabet.size())];
    outcome(s);
  }
  outcome(std::string(100000, '['));
  // This text and the next have no closing brace, so the scan stops at the first opening one and
  // gives an empty list.
  outcome("{\"versions\": [" + std::string(100000, '{'));
  outcome("{\"versions\": [{\"name\": \"" + std::string(100000, '\\'));
}

// A named pipe given as the list is refused at once, not waited on.
TEST(SupportedVersionsRobust, PipeAsTheList) {
  const auto pipe = test_support::scratch_dir("robust-list-pipe") / "supported.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
  // test here.
  auto r = ctr_extract::load_supported_versions(pipe);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace

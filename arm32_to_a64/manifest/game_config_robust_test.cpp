// Damaged game manifests and random text through the JSON reader and the
// manifest reader: every input gives a value or a message, the same one on a
// second read, and nesting or numbers beyond any bound end in a message.
#include "arm32_to_a64/manifest/game_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "arm32_to_a64/manifest/json_loader.hpp"
#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"
#include "tests/support/test_support.hpp"

namespace {

std::string load_manifest() {
  auto t = platform::read_text_file(ko2vr_fixtures::sample("manifests/game-config.json"));
  EXPECT_TRUE(t.ok()) << "fixtures missing: build ko2vr_fixtures";
  return t.ok() ? *t : std::string();
}

// Outcome of both readers, as text, for the determinism check.
std::string read_both(std::string_view text) {
  std::string out;
  auto doc = json_loader::parse_json_document(text);
  out += doc.ok() ? "json ok;" : "json: " + doc.error() + ";";
  if (!doc.ok()) {
    EXPECT_FALSE(doc.error().empty());
  }
  auto config = game_config::parse_game_config_str(text, "robust.json");
  if (config.ok()) {
    out += "config ok " + config->slug + " " + std::to_string(config->supported_versions.size());
  } else {
    EXPECT_FALSE(config.error().empty());
    out += "config: " + config.error();
  }
  return out;
}

// Text damage on top of byte damage: a character dropped, a span repeated,
// a number made huge, a quote or bracket inserted.
std::string damage_text(const std::string& in, mutate::Rng& rng) {
  std::string s = in;
  switch (rng.below(6)) {
    case 0: s.erase(rng.below(s.size()), 1); break;
    case 1: {
      const std::size_t at = rng.below(s.size()), len = rng.below(64);
      s.insert(at, s.substr(at, len));
      break;
    }
    case 2: {
      const std::size_t at = s.find_first_of("0123456789", rng.below(s.size()));
      if (at != std::string::npos) s.insert(at, rng.below(2) ? "99999999999999999999999" : "-");
      break;
    }
    case 3: s.insert(rng.below(s.size()), 1, "\"[]{},:\\"[rng.below(8)]); break;
    case 4: s.resize(rng.below(s.size())); break;
    default: s = mutate::as_text(mutate::damage(mutate::Bytes(s.begin(), s.end()), rng));
  }
  return s;
}

TEST(ManifestRobust, DamagedManifests) {
  const std::string good = load_manifest();
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(game_config::parse_game_config_str(good, "good.json").ok());
  mutate::Rng rng(41);
  for (int i = 0; i < 1500; ++i) {
    const std::string bad = damage_text(good, rng);
    const std::string first = read_both(bad);
    EXPECT_EQ(read_both(bad), first) << "case " << i;
  }
  for (std::size_t n = 0; n < good.size(); ++n) read_both(std::string_view(good).substr(0, n));
}

TEST(ManifestRobust, RandomText) {
  mutate::Rng rng(42);
  const std::string alphabet = "{}[]\":,0123456789-+.eEtruefalsn \\u\n";
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng.below(200), ' ');
    const bool bytes = i % 2 == 0;
    for (auto& c : s) c = bytes ? static_cast<char>(rng.next()) : alphabet[rng.below(alphabet.size())];
    read_both(s);
  }
}

TEST(ManifestRobust, BeyondEveryBound) {
  const std::string deep_arrays(200000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  const std::string cases[] = {
      deep_arrays,
      deep_objects,
      "{\"schema_version\": 1" + std::string(100000, ' ') + "}",
      "{\"schema_version\": 99999999999999999999999999999999}",
      "{\"schema_version\": -99999999999999999999999999999999}",
      "{\"schema_version\": 1e999999999}",
      "{\"schema_version\": 1." + std::string(100000, '5') + "}",
      "\"" + std::string(100000, '\\') + "\"",
      "\"\\u" + std::string(6, 'f'),
      "\"\\ud800\\udc00\\ud800\"",
      std::string("{\"slug\": \"a\0b\"}", 14),
  };
  for (const auto& c : cases) {
    const std::string r = read_both(c);
    EXPECT_EQ(read_both(c), r);
    EXPECT_EQ(r.find("config ok"), std::string::npos) << c.substr(0, 60);
  }
}

// A named pipe given as the manifest is refused at once, not waited on.
TEST(ManifestRobust, PipeAsTheManifest) {
  const auto pipe = test_support::scratch_dir("robust-manifest-pipe") / "game.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto r = game_config::load_game_config(pipe);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// Names from the manifest become paths on the SD card: every value that
// would lead out of the SD folder (or hide in it) is refused.
TEST(ManifestRobust, PathFieldsStayInsideTheSdFolder) {
  const std::string good = load_manifest();
  ASSERT_FALSE(good.empty());
  auto with = [&](const std::string& key, const std::string& value) {
    const std::string marker = "\"" + key + "\": \"";
    std::string text = good;
    const std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return text;
    const std::size_t begin = at + marker.size(), end = text.find('"', begin);
    return text.replace(begin, end - begin, value);
  };
  const char* bad_dirs[] = {"", "/switch", "..", "../x", "switch/..", "switch/../..", "a//b", "a/./b", "a\\\\b", "a/",
                            "\\u0001x", "x\\u007f"};
  for (const char* v : bad_dirs) {
    auto r = game_config::parse_game_config_str(with("sd_dir", v), "robust.json");
    EXPECT_FALSE(r.ok()) << "sd_dir " << v;
  }
  const char* bad_names[] = {"", ".", "..", "../x.nro", "a/b.nro", "/x.nro", "a\\\\b.nro", "\\u0001.nro", "x\\u007f"};
  for (const char* key : {"nro_name", "plugin_name", "process_manifest_name"})
    for (const char* v : bad_names) {
      auto r = game_config::parse_game_config_str(with(key, v), "robust.json");
      EXPECT_FALSE(r.ok()) << key << " " << v;
    }
  for (const char* v : {"../x", "a/b", "A B", ""}) {
    auto r = game_config::parse_game_config_str(with("slug", v), "robust.json");
    EXPECT_FALSE(r.ok()) << "slug " << v;
  }
  ASSERT_TRUE(game_config::parse_game_config_str(with("sd_dir", "switch/other"), "robust.json").ok());
}

}  // namespace

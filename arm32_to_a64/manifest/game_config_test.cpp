// Game manifests: every message as a table, derived names, the per-edition
// tables, and the built-in manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/manifest/game_config.hpp"

namespace {

using game_config::parse_game_config_str;

// Flattens the result to one string, so a table row can expect "ok" in the same column as the
// messages.
std::string read_error(std::string_view text) {
  auto r = parse_game_config_str(text, "m.json");
  return r.ok() ? "ok" : r.error();
}

// Each row pairs a manifest with its whole message, compared exactly. Structural messages start
// with the source name m.json, while those about a number or a file name give the field instead.
// Rows with two faults pin the order of the checks: version 2 with a blank slug must report the
// version, and a bad nro_name comes before a bad plugin_name. Rewording a message or moving a
// check in the reader means changing rows here.
TEST(GameConfig, Messages) {
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"", "parse m.json: unexpected EOF"},
      {"[]", "m.json: top-level JSON value must be an object"},
      {R"({"slug":"a"} x)", "parse m.json: trailing bytes at offset 13"},
      {"{}", "m.json: missing string field 'slug'"},
      {R"({"slug":5})", "m.json: missing string field 'slug'"},
      {R"({"slug":"  "})", "m.json: invalid slug ''"},
      {R"({"slug":" a.b "})", "m.json: invalid slug 'a.b'"},
      {R"({"slug":"a/b"})", "m.json: invalid slug 'a/b'"},
      {R"({"slug":"\u00e9"})", "m.json: invalid slug '\u00e9'"},
      // schema_version
      {R"({"schema_version":"0x1","slug":"a"})", "ok"},
      {R"({"schema_version":" 1 ","slug":"a"})", "ok"},
      {R"({"schema_version":"0X+1","slug":"a"})", "ok"},
      {R"({"schema_version":2,"slug":"a"})", "m.json: unsupported schema_version 2 (expected 1)"},
      {R"({"schema_version":"0x0","slug":"a"})", "m.json: unsupported schema_version 0 (expected 1)"},
      {R"({"schema_version":-1,"slug":"a"})", "expected integer or hex string for 'schema_version'"},
      {R"({"schema_version":1.0,"slug":"a"})", "expected integer or hex string for 'schema_version'"},
      {R"({"schema_version":4294967296,"slug":"a"})", "expected integer or hex string for 'schema_version'"},
      {R"({"schema_version":"0x","slug":"a"})",
       "invalid hex u32 for 'schema_version' ('0x'): cannot parse integer from empty string"},
      {R"({"schema_version":"0x100000000","slug":"a"})",
       "invalid hex u32 for 'schema_version' ('0x100000000'): number too large to fit in target type"},
      {R"({"schema_version":" x1","slug":"a"})",
       "invalid u32 for 'schema_version' (' x1'): invalid digit found in string"},
      {R"({"schema_version":"  ","slug":"a"})",
       "invalid u32 for 'schema_version' ('  '): cannot parse integer from empty string"},
      {R"({"schema_version":"2","slug":"  "})", "m.json: unsupported schema_version 2 (expected 1)"},  // read first
      // sd_dir and file names
      {R"({"slug":"a","sd_dir":"switch/a/"})", "invalid relative path for 'sd_dir': 'switch/a/'"},
      {R"({"slug":"a","sd_dir":"/switch"})", "invalid relative path for 'sd_dir': '/switch'"},
      {R"({"slug":"a","sd_dir":"a\\b"})", "invalid relative path for 'sd_dir': 'a\\b'"},
      {R"({"slug":"a","sd_dir":"a/../b"})", "invalid relative path for 'sd_dir': 'a/../b'"},
      {R"({"slug":"a","sd_dir":"a//b"})", "invalid relative path for 'sd_dir': 'a//b'"},
      {R"({"slug":"a","sd_dir":"./a"})", "invalid relative path for 'sd_dir': './a'"},
      {R"({"slug":"a","sd_dir":""})", "invalid relative path for 'sd_dir': ''"},
      {R"({"slug":"a","sd_dir":".."})", "invalid relative path for 'sd_dir': '..'"},
      {R"({"slug":"a","sd_dir":"...x/y"})", "ok"},
      {R"({"slug":"a","nro_name":"."})", "invalid filename for 'nro_name': '.'"},
      {R"({"slug":"a","nro_name":".."})", "invalid filename for 'nro_name': '..'"},
      {R"({"slug":"a","plugin_name":"x/y"})", "invalid filename for 'plugin_name': 'x/y'"},
      {R"({"slug":"a","plugin_name":"x\\y"})", "invalid filename for 'plugin_name': 'x\\y'"},
      {R"({"slug":"a","process_manifest_name":""})", "invalid filename for 'process_manifest_name': ''"},
      {R"({"slug":"a","nro_name":".","plugin_name":"/"})", "invalid filename for 'nro_name': '.'"},
      // names that reach the file system hold no control characters
      {R"({"slug":"a","sd_dir":"..\u0000x"})", std::string("invalid relative path for 'sd_dir': '..") + '\0' + "x'"},
      {R"({"slug":"a","sd_dir":"switch/\tx"})", "invalid relative path for 'sd_dir': 'switch/\tx'"},
      {R"({"slug":"a","nro_name":"a\u001bb"})", "invalid filename for 'nro_name': 'a\x1b" "b'"},
      {R"({"slug":"a","plugin_name":"x\u007f"})", "invalid filename for 'plugin_name': 'x\x7f'"},
      {R"({"slug":"a","process_manifest_name":"\u0085.json"})",
       "invalid filename for 'process_manifest_name': '\u0085.json'"},
      {R"({"slug":"a","default_config":{"a\nb":"1"}})", "invalid filename for 'default_config key': 'a\nb'"},
      {R"({"slug":"a","nro_name":"caf\u00e9 \u2603.nro"})", "ok"},
      // supported_versions
      {R"({"slug":"a","supported_versions":{}})", "m.json: 'supported_versions' must be an array"},
      {R"({"slug":"a","supported_versions":[5]})", "m.json: supported_versions[0] missing 'name'"},
      {R"({"slug":"a","supported_versions":[{"name":"x","code_sha256":"a","exheader_sha256":"b"},{"name":1}]})",
       "m.json: supported_versions[1] missing 'name'"},
      {R"({"slug":"a","supported_versions":[{"name":"x"}]})", "m.json: supported_versions[0] missing 'code_sha256'"},
      {R"({"slug":"a","supported_versions":[{"name":"x","code_sha256":"A"}]})",
       "m.json: supported_versions[0] missing 'exheader_sha256'"},
      {R"({"slug":"a","supported_versions":[{"name":"x","code_sha256":"a","exheader_sha256":"b","external_access":{}}]})",
       "m.json: 'supported_versions[0].external_access' must be an array"},
      {R"({"slug":"a","supported_versions":[{"name":"x","code_sha256":"a","exheader_sha256":"b","excluded_literal_ranges":[{"len":1}]}]})",
       "m.json: supported_versions[0].excluded_literal_ranges[0] missing 'start'"},
      // external_access
      {R"({"slug":"a","external_access":{}})", "m.json: 'external_access' must be an array"},
      {R"({"slug":"a","external_access":[{"address":1},7]})", "m.json: external_access[1] missing 'address'"},
      {R"({"slug":"a","external_access":[{"address":"zz"}]})",
       "invalid u32 for 'external_access.address' ('zz'): invalid digit found in string"},
      {R"({"slug":"a","external_access":[{"address":1,"in_gpr_mask":"0x10000"}]})",
       "value 0x10000 out of u16 range for 'external_access.in_gpr_mask'"},
      {R"({"slug":"a","external_access":[{"address":1,"out_gpr_mask":1048575}]})",
       "value 0xfffff out of u16 range for 'external_access.out_gpr_mask'"},
      {R"({"slug":"a","external_access":[{"address":1,"in_gpr_mask":true}]})",
       "expected integer or hex string for 'external_access.in_gpr_mask'"},
      // excluded_literal_ranges
      {R"({"slug":"a","excluded_literal_ranges":5})", "m.json: 'excluded_literal_ranges' must be an array"},
      {R"({"slug":"a","excluded_literal_ranges":[{"start":1}]})", "m.json: excluded_literal_ranges[0] missing 'len'"},
      {R"({"slug":"a","excluded_literal_ranges":[{"start":"q","len":"?"}]})",
       "invalid u32 for 'excluded_literal_ranges.start' ('q'): invalid digit found in string"},
      {R"({"slug":"a","excluded_literal_ranges":[{"start":1,"len":-4}]})",
       "expected integer or hex string for 'excluded_literal_ranges.len'"},
      // default_config
      {R"({"slug":"a","default_config":[]})", "m.json: 'default_config' must be an object"},
      {R"({"slug":"a","default_config":{"a/b":"x"}})", "invalid filename for 'default_config key': 'a/b'"},
      {R"({"slug":"a","default_config":{"..":"x"}})", "invalid filename for 'default_config key': '..'"},
      {R"({"slug":"a","default_config":{"a":1}})", "m.json: default_config['a'] must be a string"},
  };
  // The rows have no names, so the manifest text is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expect) << "manifest: " << c.text;
}

// The smallest valid manifest: the slug is the one field without a default, and the rest is
// derived from it or left empty.
TEST(GameConfig, SlugOnlyGivesDerivedDefaults) {
  // The spaces around the slug must be gone before it is used in a path, and a display name of
  // blanks and a tab must count as none.
  auto cfg = parse_game_config_str(R"({"slug":"  demo_1 ","display_name":" \t "})", "m.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->schema_version, 1u);
  EXPECT_EQ(cfg->slug, "demo_1");
  EXPECT_EQ(cfg->display_name, "demo_1");
  // The default folder is "switch/" plus the trimmed slug, and the three names below add their own
  // endings to the same slug.
  EXPECT_EQ(cfg->sd_dir, "switch/demo_1");
  EXPECT_EQ(cfg->nro_name, "demo_1.nro");
  EXPECT_EQ(cfg->plugin_name, "demo_1_title_aot.so");
  EXPECT_EQ(cfg->process_manifest_name, "demo_1_native_process_manifest.json");
  EXPECT_EQ(cfg->updater_manifest_url, "");
  // Absent arrays and objects give empty containers and no error.
  EXPECT_TRUE(cfg->supported_versions.empty());
  EXPECT_TRUE(cfg->external_access.empty());
  EXPECT_TRUE(cfg->excluded_literal_ranges.empty());
  EXPECT_TRUE(cfg->default_config.empty());
}

// Packs the reader's lenient cases into one valid manifest: an unknown key, members of the wrong
// kind, numbers as strings with spaces or a plus sign, and a repeated address, setting and slug.
// Both editions have the same code digest once lowered. The tests below count on these details,
// and the damage test uses the text as a base, so an edit here can change what several tests
// cover.
constexpr std::string_view kFull = R"({
  "schema_version": "0x1",
  "slug": "demo",
  "display_name": "  Demo Title ",
  "sd_dir": "games/demo",
  "nro_name": 7,
  "plugin_name": "p.so",
  "updater_manifest_url": "https://example.invalid/latest.json",
  "unknown": {"ignored": true},
  "supported_versions": [
    {"name": "Europe v1.0", "code_sha256": "ABCDEF", "exheader_sha256": "12Ab", "comment": "x",
     "external_access": [{"address": "0x100", "in_gpr_mask": "0x4001", "out_gpr_mask": 1}]},
    {"name": "Japan", "code_sha256": "abcdef", "exheader_sha256": "00",
     "excluded_literal_ranges": [{"start": 8, "len": 4}]}
  ],
  "external_access": [
    {"address": 4096, "name": "first", "in_flags": "true", "out_flags": true, "touches_vfp": 1},
    {"address": "0x2000", "in_gpr_mask": " 0x4003 ", "out_gpr_mask": "+3", "touches_vfp": true},
    {"address": "4096", "in_gpr_mask": 5}
  ],
  "excluded_literal_ranges": [{"start": "0x200", "len": 4}, {"start": 16, "len": "0"}, {"start": 16, "len": 0}],
  "default_config": {"b": "2\n", "a": "", "b": "3"},
  "slug": "ignored-second"
})";

// Checks the kept values and not just success, since a field of the wrong kind can pass silently
// as a default or false.
TEST(GameConfig, FullManifestValues) {
  auto cfg = parse_game_config_str(kFull, "m.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // The second "slug" at the end of the manifest has no effect: lookups take the first member with
  // a key.
  EXPECT_EQ(cfg->slug, "demo");
  EXPECT_EQ(cfg->display_name, "Demo Title");
  EXPECT_EQ(cfg->sd_dir, "games/demo");
  EXPECT_EQ(cfg->nro_name, "demo.nro");  // not a String: the default
  EXPECT_EQ(cfg->plugin_name, "p.so");
  EXPECT_EQ(cfg->process_manifest_name, "demo_native_process_manifest.json");
  EXPECT_EQ(cfg->updater_manifest_url, "https://example.invalid/latest.json");
  ASSERT_EQ(cfg->supported_versions.size(), 2u);
  const auto& eu = cfg->supported_versions[0];
  EXPECT_EQ(eu.name, "Europe v1.0");
  // Written as ABCDEF in the manifest; digests are stored lowered.
  EXPECT_EQ(eu.code_sha256, "abcdef");
  EXPECT_EQ(eu.exheader_sha256, "12ab");
  ASSERT_TRUE(eu.external_access.has_value());
  // "0x4001" is read as hex and the plain 1 as an integer; the three absent flags are false.
  EXPECT_EQ(eu.external_access->at(0x100), (arm32_to_a64::abi::ExternalAccess{0x4001, 1, false, false, false}));
  // The empty optional records that the row lacks the key, which is what lets the lookup fall back
  // on the top-level ranges.
  EXPECT_FALSE(eu.excluded_literal_ranges.has_value());
  EXPECT_FALSE(cfg->supported_versions[1].external_access.has_value());

  // Three rows but two addresses, because the number 4096 and the string "4096" are the same key.
  ASSERT_EQ(cfg->external_access.size(), 2u);
  // The later row for 4096 replaced the first; absent masks are 0xFFFF, flags only from Bool true.
  EXPECT_EQ(cfg->external_access.at(4096), (arm32_to_a64::abi::ExternalAccess{5, 0xFFFF, false, false, false}));
  // " 0x4003 " loses its spaces and "+3" is accepted as 3.
  EXPECT_EQ(cfg->external_access.at(0x2000), (arm32_to_a64::abi::ExternalAccess{0x4003, 3, false, false, true}));
  // A list and not a map: the zero-length range and its exact repeat both stay, in file order.
  EXPECT_EQ(cfg->excluded_literal_ranges, (game_config::LiteralRanges{{0x200, 4}, {16, 0}, {16, 0}}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The two "b" settings survive with their own values, so whoever uses this list sees duplicates
  // in the order written.
  EXPECT_EQ(cfg->default_config, (Pairs{{"b", "2\n"}, {"a", ""}, {"b", "3"}}));

  // A separate manifest is needed for true flags. In the full one, the row with "out_flags": true
  // is replaced by the later row for 4096, so its flag never reaches the result.
  auto flags_row = parse_game_config_str(
      R"({"slug":"a","external_access":[{"address":1,"in_flags":true,"out_flags":true,"touches_vfp":false}]})", "m");
  ASSERT_TRUE(flags_row.ok());
  EXPECT_EQ(flags_row->external_access.at(1), (arm32_to_a64::abi::ExternalAccess{0xFFFF, 0xFFFF, true, true, false}));
}

// Covers the ways the two tables can be chosen: one from the row and one from the top level, both
// from the top level, and the reverse mix.
TEST(GameConfig, TablesForCodeDigest) {
  auto cfg = parse_game_config_str(kFull, "m.json");
  ASSERT_TRUE(cfg.ok());
  // First matching row, letters compared without case; the row's map, the top-level ranges.
  auto [map, ranges] = cfg->tables_for_code_sha256("AbCdEf");
  // The single entry at 0x100 belongs to the Europe row. Japan has the same digest and ranges of
  // its own, but it comes second, so the ranges must be the top-level ones and not {8, 4}.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.count(0x100));
  EXPECT_EQ(ranges, cfg->excluded_literal_ranges);
  // No row: both top-level tables.
  auto [map2, ranges2] = cfg->tables_for_code_sha256("abcde");
  EXPECT_EQ(map2, cfg->external_access);
  EXPECT_EQ(ranges2, cfg->excluded_literal_ranges);
  // A row with ranges only inherits the top-level map.
  auto rows = parse_game_config_str(
      R"({"slug":"a","supported_versions":[{"name":"j","code_sha256":"FF","exheader_sha256":"0",
          "excluded_literal_ranges":[{"start":8,"len":4}]}],
          "external_access":[{"address":9}],"excluded_literal_ranges":[{"start":1,"len":1}]})",
      "m");
  ASSERT_TRUE(rows.ok()) << rows.error();
  // The row says "FF" and the query "ff", so the match again has to ignore case.
  auto [map3, ranges3] = rows->tables_for_code_sha256("ff");
  EXPECT_EQ(map3, rows->external_access);
  // The row's ranges replace the top-level {1, 1} and aren't added to it.
  EXPECT_EQ(ranges3, (game_config::LiteralRanges{{8, 4}}));
}

// Pins the embedded manifest itself. Changing tillerane-game.json means updating the expected
// values here as well.
TEST(GameConfig, BuiltInManifestStructure) {
  // Read as plain JSON first, because the config struct doesn't show which keys were written out
  // and which were filled in by defaults.
  auto doc = json_loader::parse_json_document(game_config::builtin_manifest_text());
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->object) keys.push_back(k);
  // The vectors are compared in order, so moving a key in the manifest fails this test just as
  // adding or removing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "slug", "display_name", "sd_dir", "nro_name",
                                            "plugin_name", "process_manifest_name", "updater_manifest_url",
                                            "supported_versions", "external_access", "excluded_literal_ranges",
                                            "default_config"}));
  // The same text now goes through the full reader, which proves that the built-in names and paths
  // pass its checks.
  auto cfg = game_config::load_builtin_game_config();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->slug, "ko2vr");
  EXPECT_EQ(cfg->display_name, "Ember Hollow");
  EXPECT_EQ(cfg->sd_dir, "switch/ko2vr");
  EXPECT_EQ(cfg->nro_name, "ko2vr.nro");
  EXPECT_EQ(cfg->plugin_name, "ko2vr_title_aot.so");
  EXPECT_EQ(cfg->process_manifest_name, "ko2vr_native_process_manifest.json");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The newline at the end of a value is part of the setting and must not be trimmed;
  // video_capture is present with an empty value, which differs from being absent. The order is
  // that of the file.
  EXPECT_EQ(cfg->default_config, (Pairs{{"deko3d_swapchain_images", "4\n"},
                                        {"fps60", "1\n"},
                                        {"gpu_raw_copies", "1\n"},
                                        {"gx_worker", "1\n"},
                                        {"renderer", "deko3d\n"},
                                        {"resolution_scale", "3\n"},
                                        {"resolution_scale_docked", "4.5\n"},
                                        {"shader_fast", "1\n"},
                                        {"skip_right_eye", "1\n"},
                                        {"video_capture", ""}}));
  // Title data is supplied with the title, never invented: empty until then.
  EXPECT_TRUE(cfg->supported_versions.empty());
  EXPECT_TRUE(cfg->external_access.empty());
  EXPECT_TRUE(cfg->excluded_literal_ranges.empty());
  EXPECT_EQ(cfg->updater_manifest_url, "");
  // The embedded bytes are the repository file's bytes.
  std::ifstream f(std::string(KO2VR_SOURCE_DIR) + "/arm32_to_a64/manifest/tillerane-game.json", std::ios::binary);
  // The stream iterators copy the bytes without skipping white space, and the binary mode above
  // keeps line ends as they are, so the comparison covers the whole file exactly.
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(game_config::builtin_manifest_text(), file);
  // Ties the table in abi to the manifest: an entry added to one of them must be added to the
  // other.
  EXPECT_EQ(arm32_to_a64::abi::ko2vr_default_external_access(), cfg->external_access);
}

// Damaged manifests (bytes flipped, cut short, spliced) end in a value or a
// message; the sanitizers turn any out-of-bounds read into a failure here.
TEST(GameConfig, DamagedTextNeverBreaksTheReader) {
  // A fixed seed, so a failing case can be met again by running the test once more.
  std::mt19937 rng(2024);
  const std::string bases[] = {std::string(game_config::builtin_manifest_text()), std::string(kFull)};
  // The characters with a meaning in JSON, plus those used in numbers and escapes, and a NUL. They
  // reach deeper into the reader than random bytes, which mostly fail early.
  const char specials[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'u', '0', 'x', '-', 'e', '.', ' ', '\0'};
  int parsed = 0;
  // Even rounds damage the built-in manifest and odd ones the full test manifest.
  for (int n = 0; n < 4000; ++n) {
    std::string t = bases[n % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The cut below can leave nothing, for example at position 0. The empty test then stops the
    // loop before rng() % t.size() would divide by zero.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = specials[rng() % sizeof specials]; break;
        case 1: t[at] = static_cast<char>(rng()); break;
        case 2: t.resize(at); break;
        // Repeats up to 15 bytes of the text at another place. The start is below the size, so
        // substr can't throw, and it stops at the end of the text; it also makes a copy, so the
        // insert doesn't read from the string it is changing.
        default: t.insert(at, t.substr(rng() % t.size(), rng() % 16)); break;
      }
    }
    auto r = parse_game_config_str(t, "m");
    // Adds 1 for each manifest that still reads.
    parsed += r.ok();
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // Guards the test itself: if each damaged text were refused, the paths after a successful parse
  // would go unused here.
  EXPECT_GT(parsed, 0);  // some edits leave a valid manifest
}

// Goes through real files, because the read and encoding errors arise before parse_game_config_str
// is reached.
TEST(GameConfig, FileReading) {
  auto dir = std::filesystem::temp_directory_path() / ("ko2vr-gc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = dir / "missing.json";
  // The system's own error text follows the path.
  EXPECT_EQ(game_config::load_game_config(missing).error(), "read " + missing.string() + ": No such file or directory");
  auto bad = dir / "latin1.json";
  // In Latin-1 the byte 0xE9 is an accented e, but in UTF-8 it opens a three-byte sequence, and
  // the quote after it can't continue one.
  std::ofstream(bad, std::ios::binary) << "{\"slug\":\"caf\xE9\"}";
  EXPECT_EQ(game_config::load_game_config(bad).error(), "read " + bad.string() + ": stream did not contain valid UTF-8");
  auto noslug = dir / "noslug.json";
  std::ofstream(noslug) << "{}";
  // The path takes the place that m.json has in the other tests, so a user can tell which file is
  // at fault.
  EXPECT_EQ(game_config::load_game_config(noslug).error(), noslug.string() + ": missing string field 'slug'");
  auto good = dir / "good.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // loaded.
  std::ofstream(good) << R"({"slug":"x"})";
  auto cfg = game_config::load_selected_game_config(good);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->slug, "x");
  // Without a path the choice falls on the built-in manifest, recognised here by its slug.
  EXPECT_EQ(game_config::load_selected_game_config(std::nullopt)->slug, "ko2vr");
  std::filesystem::remove_all(dir);
}

}  // namespace

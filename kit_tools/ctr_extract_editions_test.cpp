// The supported-versions text scan and the edition explanations.
#include "kit_tools/ctr_extract_editions.hpp"

#include <gtest/gtest.h>

namespace {

using ctr_extract::SupportedVersions;

// Digests are compared as plain text, so 64 equal letters serve as well as real ones. kCode with
// kExh is the pair the tests list as supported.
const std::string kCode(64, 'a');
const std::string kExh(64, 'b');
const std::string kOther(64, 'c');
// The upper half, 00040000, marks an application, so the checks go on past the title kind. The
// whole ID also stands in the name of the first listed edition.
constexpr std::uint64_t kApp = 0x0004000000012300;

TEST(Editions, TextScanOfTheVersionsFile) {
  // In a raw string the backslashes reach the scanner unchanged, so the third entry really holds
  // \" and \n.
  const std::string text = R"({"comment": "x", "versions" : [
    {"name": "Europe 1.0 CTR-P-XXXX 0004000000012300", "code_sha256" : "aa", "exheader_sha256":"bb"},
    {"name": "numeric", "code_sha256": 12, "exheader_sha256": "bb"},
    {"name": "esc\"aped\n", "code_sha256": "AA", "exheader_sha256": "cc", "extra": 1},
    {"name": "missing", "code_sha256": "aa"}
  ]})";
  auto list = ctr_extract::parse_supported_versions_str(text, "supported.json");
  ASSERT_TRUE(list.ok()) << list.error();
  // Two of the four entries remain: "numeric" has a number for its code digest and "missing" has
  // no ExHeader digest.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Europe 1.0 CTR-P-XXXX 0004000000012300");
  EXPECT_EQ((*list)[0].code_sha256, "aa");
  EXPECT_EQ((*list)[0].exheader_sha256, "bb");
  EXPECT_EQ((*list)[1].name, "esc\"aped" "n");  // escapes stand for the character itself
  // Upper-case digests are stored as written; the scan does not fold them to lower case.
  EXPECT_EQ((*list)[1].code_sha256, "AA");

  // The search text includes the closing quote, so the key "version" does not pass for "versions".
  EXPECT_EQ(ctr_extract::parse_supported_versions_str("{\"version\": []}", "s.json").error(),
            "missing 'versions' array in s.json");
  // A present key with no entries is a success with an empty list, unlike the missing key above.
  auto empty = ctr_extract::parse_supported_versions_str("{\"versions\": []}", "s.json");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The first quoted key starts the scan even inside a string value.
  auto inside = ctr_extract::parse_supported_versions_str(
      R"({"note": "\"versions", "x": {"name": "n", "code_sha256": "c", "exheader_sha256": "e"}})", "s");
  // The escaped quote before versions and the quote that ends the note together form the searched
  // key. The next opening brace is then the one of "x", whose three strings make an entry.
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside->size(), 1u);
}

TEST(Editions, StringFieldScan) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  // The texts are bare fragments without braces, since the function only searches for the key. In
  // the last one the backslash takes the closing quote as an ordinary character, so the value
  // never ends; in "a\\b" the first backslash is dropped and the second kept.
  const Case cases[] = {
      {R"("k":"v")", "v"},
      {"\"k\" :\u3000 \"v\"", "v"},  // Unicode white space after the colon
      {R"("k": 1)", std::nullopt},
      {R"("k": "unterminated)", std::nullopt},
      {R"("k": "a\\b")", "a\\b"},
      {R"("k")", std::nullopt},
      {R"("other": "v")", std::nullopt},
      {R"("k": "ends with backslash\)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ctr_extract::json_string_field(c.text, "k"), c.value) << c.text;
}

// Each row leaves describe_title_kind at a different point or with different wording, and the
// whole message is compared, so any change to the text there has to be repeated here.
TEST(Editions, DescribeTitleKind) {
  // The second entry has kOther as its code digest. The rejected rows that pass kOther for both
  // digests therefore match its code but not its ExHeader, which shows that one equal digest is
  // not enough.
  const SupportedVersions list = {{"Europe 1.0 0004000000012300", kCode, kExh}, {"Japan 1.1 00040000000ABC00", kOther, kExh}};
  const std::string supported = "Europe 1.0 0004000000012300; Japan 1.1 00040000000ABC00";
  struct Case {
    const char* what;
    SupportedVersions list;
    std::string code, exh, region;
    std::optional<std::uint64_t> id;
    std::string title;
    bool ok;
    std::string text;
  };
  // The title ID steers the rejected rows. 0004000E in the upper half names an update, while
  // 00040010 is in no table row and gets the general wording. 0004000000012300 stands in a listed
  // name and means another revision; 0004000000099900 stands in none and means another game. With
  // the empty list even kApp counts as another game, because there is no name to find it in.
  const Case cases[] = {
      {"match despite an update ID", list, kCode, kExh, "", 0x0004000E00012300, "", true, "Europe 1.0 0004000000012300"},
      {"first match wins", {{"one", kCode, kExh}, {"two", kCode, kExh}}, kCode, kExh, "", std::nullopt, "", true, "one"},
      {"upper-case digests never match", {{"up", std::string(64, 'A'), kExh}}, kCode, kExh, "", std::nullopt, "", false,
       "this copy of the game is this release, which is not supported yet (code.bin sha256 " + kCode + ");\nsupported: up"},
      {"update", list, kOther, kOther, "Europe", 0x0004000E00012300, "T", false,
       "this file is an update package (title 0004000E00012300), not the game itself: use a dump of the game "
       "cartridge or of the installed game;\nsupported: " + supported},
      {"dlc", list, kOther, kOther, "", 0x0004008C00012300, "", false,
       "this file is downloadable content (DLC) (title 0004008C00012300), not the game itself: use a dump of the "
       "game cartridge or of the installed game;\nsupported: " + supported},
      {"system title", list, kOther, kOther, "", 0x0004001000012300, "", false,
       "this file is not a game application (title 0004001000012300), not the game itself: use a dump of the game "
       "cartridge or of the installed game;\nsupported: " + supported},
      {"demo", list, kOther, kOther, "", 0x0004000200012300, "", false,
       "this file is a demo (title 0004000200012300), not the game itself: use a dump of the game cartridge or of "
       "the installed game;\nsupported: " + supported},
      {"download play", list, kOther, kOther, "", 0x0004000100012300, "", false,
       "this file is a Download Play child (title 0004000100012300), not the game itself: use a dump of the game "
       "cartridge or of the installed game;\nsupported: " + supported},
      {"other revision", list, kOther, kOther, "Europe", kApp, "Ember", false,
       "this copy of the game is the release for Europe, title 0004000000012300, which is not supported yet "
       "(code.bin sha256 " + kOther + ");\nsupported: " + supported},
      {"other revision, region free", list, kOther, kOther, "region free", kApp, "", false,
       "this copy of the game is the region-free release, title 0004000000012300, which is not supported yet "
       "(code.bin sha256 " + kOther + ");\nsupported: " + supported},
      {"other revision, no icon", list, kOther, kOther, "", kApp, "", false,
       "this copy of the game is this release, title 0004000000012300, which is not supported yet (code.bin sha256 " +
           kOther + ");\nsupported: " + supported},
      {"other game", list, kOther, kOther, "", 0x0004000000099900, "", false,
       "this dump is (this release, title 0004000000099900), a different game from the one this port runs;\n"
       "supported: " + supported},
      {"other game with title", list, kOther, kOther, "Japan, Europe", 0x0004000000099900, "Other", false,
       "this dump is 'Other' (the release for Japan, Europe, title 0004000000099900), a different game from the one "
       "this port runs;\nsupported: " + supported},
      {"empty list", {}, kCode, kExh, "", kApp, "", false,
       "this dump is (this release, title 0004000000012300), a different game from the one this port runs;\n"
       "supported: "},
  };
  for (const auto& c : cases) {
    auto r = ctr_extract::describe_title_kind(c.list, c.code, c.exh, c.region, c.id, c.title);
    // This has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok and not according to r.
    ASSERT_EQ(r.ok(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.what;
  }
}

TEST(Editions, LoadFileErrors) {
  auto r = ctr_extract::load_supported_versions("/nonexistent/supported.json");
  ASSERT_FALSE(r.ok());
  // Only the start is compared, with the action and the path; the reason that follows the colon is
  // left open.
  EXPECT_EQ(r.error().rfind("read /nonexistent/supported.json: ", 0), 0u) << r.error();
}

}  // namespace

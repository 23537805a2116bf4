// The supported-versions file is read by a plain text scan, not a JSON parser:
// entries are the spans between a "{" and the next "}" after the "versions"
// key, and digests are compared exactly as written (lower case to match).
#include "kit_tools/ctr_extract_editions.hpp"

#include <cinttypes>
#include <cstdio>

#include "kit_tools/unicode_text.hpp"
#include "platform/fs.hpp"

namespace ctr_extract {

namespace {

// Sixteen upper-case digits with leading zeros and the terminator fill buf exactly.
// describe_title_kind searches the edition names for this text, so case and padding must agree
// with them: 0x0004000000012300 gives "0004000000012300".
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, v);
  return buf;
}

// Title kinds by the upper half of the title ID; applications go on.
struct TitleKind {
  std::uint32_t high;
  const char* text;
};
// A high half found neither here nor in kApplication gets the general wording "not a game
// application".
constexpr TitleKind kTitleKinds[] = {
    {0x00040001, "a Download Play child"},
    {0x00040002, "a demo"},
    {0x0004000E, "an update package"},
    {0x0004008C, "downloadable content (DLC)"},
};
constexpr std::uint32_t kApplication = 0x00040000;

// Length in bytes of the UTF-8 white-space character at the front, or 0.
std::size_t white_space_prefix(std::string_view s) {
  // A UTF-8 character takes at most four bytes. An empty s makes n zero and the result 0, which
  // ends the caller's loop.
  const std::size_t n = std::min<std::size_t>(s.size(), 4);
  for (std::size_t len = 1; len <= n; ++len) {
    // The prefix grows until it decodes to one whole character: U+3000 is E3 80 80, so it is
    // recognised at len 3 and the caller skips three bytes.
    const std::u32string cp = unicode_text::decode_utf8_lossy(s.substr(0, len));
    if (cp.size() == 1 && cp[0] != unicode_text::kReplacement)
      return unicode_text::is_white_space(cp[0]) ? len : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view obj, std::string_view key) {
  // The quotes are part of the search text, so the key "name" is not found inside "codename".
  std::string quoted(1, '"');
  quoted.append(key).push_back('"');
  std::size_t pos = obj.find(quoted);
  if (pos == std::string_view::npos) return std::nullopt;
  pos = obj.find(':', pos + quoted.size());
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  while (std::size_t ws = white_space_prefix(obj.substr(pos))) pos += ws;
  // A value that is not a string, such as 12, counts as absent, and so does a text that ends after
  // the colon.
  if (pos >= obj.size() || obj[pos] != '"') return std::nullopt;
  std::string value;
  for (++pos; pos < obj.size(); ++pos) {
    if (obj[pos] == '"') return value;
    // The backslash is dropped and the character after it is kept as it stands, so \" does not end
    // the value and \n becomes a plain n.
    if (obj[pos] == '\\') {
      if (++pos >= obj.size()) break;
    }
    value.push_back(obj[pos]);
  }
  // No closing quote was found: the part collected so far is discarded rather than returned.
  return std::nullopt;
}

platform::Result<SupportedVersions> parse_supported_versions_str(std::string_view text,
                                                                 std::string_view source_name) {
  std::size_t pos = text.find("\"versions\"");
  if (pos == std::string_view::npos)
    return platform::fail("missing 'versions' array in " + std::string(source_name));
  SupportedVersions out;
  // Each pass moves pos beyond a closing brace, so the loop must end. An opening brace without a
  // partner stops the scan and keeps the entries already found.
  for (;;) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view entry = text.substr(open + 1, close - open - 1);
    auto name = json_string_field(entry, "name");
    auto code = json_string_field(entry, "code_sha256");
    auto exheader = json_string_field(entry, "exheader_sha256");
    // An entry that lacks one of the three strings is skipped without a message, so a list can
    // come back empty and still be a success.
    if (name && code && exheader) out.push_back({*name, *code, *exheader});
    pos = close + 1;
  }
  return out;
}

platform::Result<SupportedVersions> load_supported_versions(const std::filesystem::path& path) {
  KO2VR_TRY(text, platform::read_text_file(path));
  return parse_supported_versions_str(text, path.string());
}

platform::Result<std::string> describe_title_kind(const SupportedVersions& list,
                                                  std::string_view code_sha256,
                                                  std::string_view exheader_sha256,
                                                  std::string_view region_text,
                                                  std::optional<std::uint64_t> title_id,
                                                  std::string_view title) {
  // The digests decide before the title ID is looked at, so a listed dump is accepted whatever its
  // ID says. Both must match, and the first such entry gives the name.
  for (const auto& v : list)
    if (v.code_sha256 == code_sha256 && v.exheader_sha256 == exheader_sha256) return v.name;
  std::string supported;
  for (const auto& v : list) supported += (supported.empty() ? "" : "; ") + v.name;

  if (title_id) {
    const auto high = static_cast<std::uint32_t>(*title_id >> 32);
    if (high != kApplication) {
      const char* kind = "not a game application";
      for (const auto& k : kTitleKinds)
        if (k.high == high) kind = k.text;
      return platform::fail("this file is " + std::string(kind) + " (title " + hex16(*title_id) +
                            "), not the game itself: use a dump of the game cartridge or of the "
                            "installed game;\nsupported: " + supported);
    }
  }
  const std::string release = region_text.empty()             ? "this release"
                              : region_text == "region free" ? "the region-free release"
                                                             : "the release for " + std::string(region_text);
  auto unsupported_copy = [&](const std::string& id_part) {
    return platform::fail("this copy of the game is " + release + id_part +
                          ", which is not supported yet (code.bin sha256 " + std::string(code_sha256) +
                          ");\nsupported: " + supported);
  };
  // Without an ID there is no telling another revision from another game, so the message claims
  // only an unsupported copy.
  if (!title_id) return unsupported_copy("");
  const std::string id = hex16(*title_id);
  // A listed name that contains this ID means the right game in a build with other digests. With
  // no such name, the dump is reported as a different game.
  for (const auto& v : list)
    if (v.name.find(id) != std::string::npos) return unsupported_copy(", title " + id);
  std::string quoted;
  if (!title.empty()) quoted.append("'").append(title).append("' ");
  return platform::fail("this dump is " + quoted + "(" + release + ", title " + id +
                        "), a different game from the one this port runs;\nsupported: " + supported);
}

}  // namespace ctr_extract

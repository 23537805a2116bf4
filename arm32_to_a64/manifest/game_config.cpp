// The manifest read runs its checks in a fixed order and stops at the first
// failure; every lookup takes the first member with a key. Names that become
// file-system paths are refused with control characters as well, because a
// NUL cuts a path short at the system boundary ("..\0x" would become "..").
#include "arm32_to_a64/manifest/game_config.hpp"

#include <cstdio>

#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace game_config {

using json_loader::JKind;
using json_loader::JVal;
using json_loader::json_object_get;
using platform::fail;
using platform::Result;

namespace {

// Nothing inside the quotes is escaped, so a quote or control byte in a manifest value appears in
// the message as it is.
std::string q(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

// C0 controls, DEL, and C1 controls (U+0080..U+009F as UTF-8).
bool has_control(std::string_view s) {
  // C1 controls are two bytes in UTF-8, 0xC2 then 0x80 to 0x9F, so 0xC2 0x85 is refused while 0xC2
  // 0xA9 passes. The cast to unsigned matters: where char is signed, 0xC2 would be negative and
  // count as below 0x20, which would refuse ordinary accented text.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A member of another kind counts as absent: "slug": 5 is reported as missing, and "nro_name": 7
// takes the default.
const JVal* string_member(const JVal& obj, std::string_view key) {
  const JVal* v = json_object_get(obj, key);
  return v != nullptr && v->kind == JKind::String ? v : nullptr;
}

std::string hex_lower(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Spelled out as ASCII ranges, so the answer doesn't depend on the locale and the bytes of a
// non-ASCII letter fail. The slug becomes part of paths and file names.
bool is_slug_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both sides are lowered here, so a caller's digest may be in either case although the rows are
// stored lowered.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::ascii_lower(a) == platform::ascii_lower(b);
}

// An absent mask means all sixteen bits set. A present one must parse: true is an error here and
// not a default, and 0x10000 is refused before the cast could cut it to 0.
Result<std::uint16_t> read_mask(const JVal& row, std::string_view key, std::string_view field) {
  const JVal* v = json_object_get(row, key);
  if (v == nullptr) return std::uint16_t{0xFFFF};
  KO2VR_TRY(n, parse_u32_or_hex(*v, field));
  if (n > 0xFFFF) return fail("value 0x" + hex_lower(n) + " out of u16 range for " + q(field));
  return static_cast<std::uint16_t>(n);
}

// Unlike the masks, a flag has no error case: absent, the number 1 and the string "true" read as
// false.
bool read_flag(const JVal& row, std::string_view key) {
  const JVal* v = json_object_get(row, key);
  return v != nullptr && v->kind == JKind::Bool && v->boolean;
}

// A String member exactly as written, else the slug-derived default; then checked.
Result<std::string> file_name_field(const JVal& root, std::string_view key, std::string fallback) {
  const JVal* v = string_member(root, key);
  std::string name = v != nullptr ? v->string : std::move(fallback);
  KO2VR_CHECK(check_file_name(name, key));
  return name;
}

// Builds one edition row. The strings are checked in the order name, code_sha256, exheader_sha256,
// and the first one missing or of another kind ends the read, so a row such as 5 is reported as
// missing 'name'.
Result<SupportedGameVersion> read_version_row(const JVal& row, std::string_view src, std::size_t i) {
  std::string prefix = std::string(src) + ": supported_versions[" + std::to_string(i) + "] missing ";
  SupportedGameVersion out;
  const JVal* name = string_member(row, "name");
  if (name == nullptr) return fail(prefix + q("name"));
  out.name = name->string;
  const JVal* code = string_member(row, "code_sha256");
  if (code == nullptr) return fail(prefix + q("code_sha256"));
  out.code_sha256 = platform::ascii_lower(code->string);
  const JVal* exh = string_member(row, "exheader_sha256");
  if (exh == nullptr) return fail(prefix + q("exheader_sha256"));
  out.exheader_sha256 = platform::ascii_lower(exh->string);
  // The source is left out of this prefix because the table parsers put it in front themselves.
  std::string ctx = "supported_versions[" + std::to_string(i) + "].";
  // The optional is set by the key being present, not by the table having rows. An empty array
  // therefore gives this edition an empty table and blocks the fallback to the top-level one in
  // tables_for_code_sha256.
  if (const JVal* ea = json_object_get(row, "external_access")) {
    KO2VR_TRY(map, parse_external_access(*ea, src, ctx + "external_access"));
    out.external_access = std::move(map);
  }
  if (const JVal* lr = json_object_get(row, "excluded_literal_ranges")) {
    KO2VR_TRY(ranges, parse_excluded_literal_range(*lr, src, ctx + "excluded_literal_ranges"));
    out.excluded_literal_ranges = std::move(ranges);
  }
  return out;
}

}  // namespace

Result<std::uint32_t> parse_u32_or_hex(const JVal& value, std::string_view field) {
  // An integer outside the range, such as -1 or 4294967296, falls through and, not being a String,
  // gets the "expected integer or hex string" message.
  if (value.kind == JKind::Int && value.integer >= 0 && value.integer <= 0xFFFFFFFFll)
    return static_cast<std::uint32_t>(value.integer);
  if (value.kind != JKind::String) return fail("expected integer or hex string for " + q(field));
  std::string_view t = platform::trim_unicode_space(value.string);
  // Without the 0x or 0X prefix a string is decimal: "4096" is 4096, while "0x2000" is 8192.
  bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  auto n = hex ? platform::parse_unsigned(t.substr(2), 16, 0xFFFFFFFFu) : platform::parse_unsigned(t, 10, 0xFFFFFFFFu);
  // The message quotes the string from before trimming, so the user sees what the manifest holds.
  if (!n)
    return fail(std::string(hex ? "invalid hex u32 for " : "invalid u32 for ") + q(field) + " (" + q(value.string) +
                "): " + n.error());
  return static_cast<std::uint32_t>(*n);
}

Result<arm32_to_a64::abi::ExternalAccessMap> parse_external_access(const JVal& value, std::string_view source,
                                                     std::string_view context) {
  std::string src(source), ctx(context);
  if (value.kind != JKind::Array) return fail(src + ": " + q(ctx) + " must be an array");
  arm32_to_a64::abi::ExternalAccessMap map;
  // The first bad row ends the whole read, and no partial map is returned. The index in the
  // message counts from 0.
  for (std::size_t j = 0; j < value.array.size(); ++j) {
    const JVal& row = value.array[j];
    const JVal* addr = json_object_get(row, "address");
    if (addr == nullptr) return fail(src + ": " + ctx + "[" + std::to_string(j) + "] missing 'address'");
    KO2VR_TRY(address, parse_u32_or_hex(*addr, "external_access.address"));
    arm32_to_a64::abi::ExternalAccess ea;
    KO2VR_TRY(in_mask, read_mask(row, "in_gpr_mask", "external_access.in_gpr_mask"));
    KO2VR_TRY(out_mask, read_mask(row, "out_gpr_mask", "external_access.out_gpr_mask"));
    ea.in_gpr_mask = in_mask;
    ea.out_gpr_mask = out_mask;
    ea.in_flags = read_flag(row, "in_flags");
    ea.out_flags = read_flag(row, "out_flags");
    ea.touches_vfp = read_flag(row, "touches_vfp");
    map[address] = ea;  // a later row with the same address wins
  }
  return map;
}

// Rows go to the result in file order, with duplicates and zero lengths kept.
Result<LiteralRanges> parse_excluded_literal_range(const JVal& value, std::string_view source,
                                                   std::string_view context) {
  std::string src(source), ctx(context);
  if (value.kind != JKind::Array) return fail(src + ": " + q(ctx) + " must be an array");
  LiteralRanges out;
  for (std::size_t j = 0; j < value.array.size(); ++j) {
    const JVal& row = value.array[j];
    std::string where = src + ": " + ctx + "[" + std::to_string(j) + "] missing ";
    // Both keys must be present before either is parsed, so {"start":"q"} reports the missing
    // 'len' and not the bad number.
    const JVal* start = json_object_get(row, "start");
    if (start == nullptr) return fail(where + "'start'");
    const JVal* len = json_object_get(row, "len");
    if (len == nullptr) return fail(where + "'len'");
    KO2VR_TRY(s, parse_u32_or_hex(*start, "excluded_literal_ranges.start"));
    KO2VR_TRY(l, parse_u32_or_hex(*len, "excluded_literal_ranges.len"));
    out.emplace_back(s, l);
  }
  return out;
}

Result<void> check_file_name(std::string_view name, std::string_view field) {
  // The dot names are compared whole, so "..a" passes. The backslash is refused along with the
  // slash.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      has_control(name))
    return fail("invalid filename for " + q(field) + ": " + q(name));
  return {};
}

Result<void> check_relative_path(std::string_view path) {
  auto bad = [&] { return fail("invalid relative path for 'sd_dir': " + q(path)); };
  // The empty test comes first because path[0] is read right after it.
  if (path.empty() || path[0] == '/' || path.find('\\') != std::string_view::npos || has_control(path)) return bad();
  std::size_t begin = 0;
  // Takes one component at a time. For "switch/a/" the last slash leaves begin at the path's size,
  // where substr gives an empty part, and the path is refused; "a//b" fails the same way in the
  // middle.
  for (;;) {
    std::size_t end = path.find('/', begin);
    std::string_view part = path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (part.empty() || part == "." || part == "..") return bad();
    if (end == std::string_view::npos) return {};
    begin = end + 1;
  }
}

Result<TilleraneGameConfig> parse_game_config_str(std::string_view text, std::string_view source) {
  std::string src(source);
  auto doc = json_loader::parse_json_document(text);
  if (!doc) return fail("parse " + src + ": " + doc.error());
  const JVal& root = *doc;
  if (root.kind != JKind::Object) return fail(src + ": top-level JSON value must be an object");

  TilleraneGameConfig cfg;
  // The version is read before the other fields, so a manifest of another version is refused for
  // that reason, whatever its slug holds. An absent version counts as 1.
  if (const JVal* sv = json_object_get(root, "schema_version")) {
    KO2VR_TRY(version, parse_u32_or_hex(*sv, "schema_version"));
    if (version != 1)
      return fail(src + ": unsupported schema_version " + std::to_string(version) + " (expected 1)");
  }

  const JVal* slug = string_member(root, "slug");
  if (slug == nullptr) return fail(src + ": missing string field 'slug'");
  // The tests read "  demo_1 " as demo_1, so the checks below see the slug without its outer
  // spaces. It must be settled here because the defaults further down are built from it.
  cfg.slug = json_loader::json_string_to_owned(slug->string);
  bool slug_ok = !cfg.slug.empty();
  for (char c : cfg.slug) slug_ok &= is_slug_byte(c);
  if (!slug_ok) return fail(src + ": invalid slug " + q(cfg.slug));

  const JVal* display = string_member(root, "display_name");
  std::string trimmed = display != nullptr ? json_loader::json_string_to_owned(display->string) : "";
  // A display name of spaces alone falls back on the slug too.
  cfg.display_name = trimmed.empty() ? cfg.slug : trimmed;

  const JVal* sd = string_member(root, "sd_dir");
  // Taken as written, without the trimming the slug gets. The check that follows covers the
  // derived default as well.
  cfg.sd_dir = sd != nullptr ? sd->string : "switch/" + cfg.slug;
  KO2VR_CHECK(check_relative_path(cfg.sd_dir));

  // The order nro, plugin, process manifest decides which message appears when several names are
  // bad.
  KO2VR_TRY(nro, file_name_field(root, "nro_name", cfg.slug + ".nro"));
  KO2VR_TRY(plugin, file_name_field(root, "plugin_name", cfg.slug + "_title_aot.so"));
  KO2VR_TRY(pm, file_name_field(root, "process_manifest_name", cfg.slug + "_native_process_manifest.json"));
  cfg.nro_name = std::move(nro);
  cfg.plugin_name = std::move(plugin);
  cfg.process_manifest_name = std::move(pm);

  if (const JVal* url = string_member(root, "updater_manifest_url")) cfg.updater_manifest_url = url->string;

  if (const JVal* sv = json_object_get(root, "supported_versions")) {
    if (sv->kind != JKind::Array) return fail(src + ": 'supported_versions' must be an array");
    // File order is kept, and tables_for_code_sha256 relies on it to choose between rows with the
    // same digest.
    for (std::size_t i = 0; i < sv->array.size(); ++i) {
      KO2VR_TRY(row, read_version_row(sv->array[i], src, i));
      cfg.supported_versions.push_back(std::move(row));
    }
  }

  if (const JVal* ea = json_object_get(root, "external_access")) {
    KO2VR_TRY(map, parse_external_access(*ea, src, "external_access"));
    cfg.external_access = std::move(map);
  }
  if (const JVal* lr = json_object_get(root, "excluded_literal_ranges")) {
    KO2VR_TRY(ranges, parse_excluded_literal_range(*lr, src, "excluded_literal_ranges"));
    cfg.excluded_literal_ranges = std::move(ranges);
  }

  if (const JVal* dc = json_object_get(root, "default_config")) {
    if (dc->kind != JKind::Object) return fail(src + ": 'default_config' must be an object");
    // Walks the members directly instead of looking keys up, which keeps repeated keys. A key must
    // be a plain file name, and a value of another kind is an error here, not a reason to use a
    // default.
    for (const auto& [key, value] : dc->object) {
      KO2VR_CHECK(check_file_name(key, "default_config key"));
      if (value.kind != JKind::String) return fail(src + ": default_config[" + q(key) + "] must be a string");
      cfg.default_config.emplace_back(key, value.string);
    }
  }
  return cfg;
}

Result<TilleraneGameConfig> load_game_config(const std::filesystem::path& path) {
  KO2VR_TRY(text, platform::read_text_file(path));
  std::string shown = platform::display(path);
  // The bytes are checked before parsing, so a Latin-1 file gets a read message and not a JSON
  // one.
  if (!platform::is_utf8(text)) return fail("read " + shown + ": stream did not contain valid UTF-8");
  return parse_game_config_str(text, shown);
}

Result<TilleraneGameConfig> load_builtin_game_config() {
  return parse_game_config_str(builtin_manifest_text(), kBuiltinSourceName);
}

Result<TilleraneGameConfig> load_selected_game_config(const std::optional<std::filesystem::path>& path) {
  return path ? load_game_config(*path) : load_builtin_game_config();
}

std::pair<arm32_to_a64::abi::ExternalAccessMap, LiteralRanges> TilleraneGameConfig::tables_for_code_sha256(
    std::string_view digest) const {
  const SupportedGameVersion* row = nullptr;
  for (const auto& v : supported_versions) {
    if (same_digest(v.code_sha256, digest)) {
      row = &v;
      break;
    }
  }
  // Each table is chosen by itself: a row with only ranges still takes the top-level contracts. A
  // second row with the same digest isn't consulted, even for a table the first one lacks. The
  // pair holds copies, so a caller may change it without touching the config.
  return {row != nullptr && row->external_access ? *row->external_access : external_access,
          row != nullptr && row->excluded_literal_ranges ? *row->excluded_literal_ranges : excluded_literal_ranges};
}

}  // namespace game_config

// Only folder listings and metadata (following symbolic links) are consulted;
// no file is read or run. Folder listings are unordered, so a search reports either
// exactly one dump or a count, never "the first" one.
#include "kit_tools/setup_locate.hpp"

#include <system_error>
#include <vector>

#include "kit_tools/ctr_extract.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace switch_setup {

// The error-code overload keeps a failed lookup from throwing. The status is then one that
// is_regular_file answers with false, so ec itself needs no check.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

namespace {

// The part after the last "."; none when the only "." leads the name.
bool has_dump_extension(const std::string& name) {
  // Searching from the end makes "game.v1.3DS" yield "3ds". A trailing dot gives an empty
  // extension, which matches nothing in the list.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = platform::ascii_lower(std::string_view(name).substr(dot + 1));
  for (std::string_view e : {"3ds", "cci", "cia", "cxi"})
    if (ext == e) return true;
  return false;
}

// substr stops at the end of a short string, so no length test is needed here. ends_with does need
// one: its subtraction would wrap and substr would throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Accepts lower-case letters only; inside_archive_temp_dir lowers each component before it gets
// here.
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// "temp" digits "_" at least four more characters, ending ".zip" (Windows Explorer).
bool is_explorer_zip_temp(std::string_view c) {
  if (!starts_with(c, "temp")) return false;
  std::size_t i = 4;
  while (i < c.size() && is_ascii_digit(c[i])) ++i;
  // An index still at 4 means no digit followed "temp". For "temp1_kit.zip" it stands at 5, on the
  // underscore, while "temp_kit.zip" is refused.
  if (i == 4 || i >= c.size() || c[i] != '_') return false;
  // The four characters may be the ending itself, so "temp1_.zip" passes. Length is counted in
  // characters, not bytes.
  return platform::utf8_length(c.substr(i + 1)) >= 4 && ends_with(c, ".zip");
}

bool is_archive_temp_component(const std::string& c) {
  if (is_explorer_zip_temp(c)) return true;
  if (starts_with(c, "7zo")) {  // 7-Zip
    // "7zo4f2a" matches and so does a bare "7zo", whose empty rest leaves the flag true. "7zoom"
    // does not, and falls through to the prefixes below.
    bool all_hex = true;
    for (char ch : std::string_view(c).substr(3)) all_hex &= is_hex_digit(ch);
    if (all_hex) return true;
  }
  return starts_with(c, "rar$ex") || starts_with(c, ".fr-");  // WinRAR, file-roller
}

}  // namespace

platform::Result<std::optional<fs::path>> find_single_dump_in_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened is a failure, kept apart from the empty optional that means no
  // dump was there.
  if (ec) return platform::fail("read dir " + platform::display(dir) + ": " + ec.message());
  std::optional<fs::path> found;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = dir / it->path().filename();
    // The name is tested first, so metadata is fetched only for matching entries. A folder called
    // "x.cia" is dropped by the second test.
    if (!has_dump_extension(candidate.filename().native()) || !names_regular_file(candidate)) continue;
    // Counting goes on after the second match because the message gives the full number; the path
    // kept here is returned only if the count stays at one.
    if (++count == 1) found = candidate;
  }
  if (count > 1)
    return platform::fail("found " + std::to_string(count) + " dump files in " + platform::display(dir) +
                          "; pass the dump path explicitly");
  return found;
}

std::optional<fs::path> find_archive_in_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::optional<fs::path> first;
  // A folder that cannot be opened sets ec and skips the loop, giving nothing instead of an error.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path candidate = dir / it->path().filename();
    if (!ctr_extract::has_archive_extension(candidate) || !names_regular_file(candidate)) continue;
    // Listing order is arbitrary, so the smallest name is kept: "b.zip" and "a.7z" give "a.7z"
    // whichever comes first.
    if (!first || candidate.filename() < first->filename()) first = candidate;
  }
  return first;
}

platform::Result<std::optional<FoundDump>> locate_dump(const fs::path& working_dir,
                                                       const std::optional<fs::path>& program_dir) {
  // A failure returns from here, so two dumps in the working folder end the search before the
  // program's folder is considered.
  KO2VR_TRY(here, find_single_dump_in_dir(working_dir));
  if (here) return std::optional<FoundDump>(FoundDump{*here, false});
  // Compares path text, not the folders themselves. Two spellings of one folder only cost a second
  // listing.
  if (program_dir && *program_dir != working_dir) {
    auto there = find_single_dump_in_dir(*program_dir);
    // The first test must come before the dereference: it rules out a failed search, the second an
    // empty one. Both end in nothing found.
    if (there && *there) return std::optional<FoundDump>(FoundDump{**there, true});
  }
  return std::optional<FoundDump>();
}

std::optional<fs::path> find_default_nro_named(const std::optional<fs::path>& program_dir,
                                               const fs::path& working_dir, std::string_view nro_name) {
  // The program's folder wins here, the reverse of the order in locate_dump.
  if (program_dir && names_regular_file(*program_dir / nro_name)) return *program_dir / nro_name;
  if (names_regular_file(working_dir / nro_name)) return working_dir / nro_name;
  return std::nullopt;
}

bool inside_archive_temp_dir(const fs::path& dir) {
  // A match at any depth counts, so a program in a subfolder of the unpacked archive is recognised
  // too. Lowering the case is required, as the patterns are written in lower case.
  for (const fs::path& part : dir)
    if (is_archive_temp_component(platform::ascii_lower(platform::utf8_lossy(part.native())))) return true;
  return false;
}

std::string no_dump_found_message_for_tool(const std::optional<fs::path>& program_dir, std::string_view tool_name) {
  std::string name(platform::trim_unicode_space(tool_name));
  // A blank name would leave the suggested command without a program, so the default stands in.
  if (name.empty()) name = "ko2vr-switch-setup";
  if (program_dir && inside_archive_temp_dir(*program_dir))
    return "this program was started from inside the downloaded archive, so only the\n"
           "program itself was unpacked (to " +
           platform::display(*program_dir) +
           ").\n"
           "Extract the whole archive first (on Windows: right-click it, then Extract All),\n"
           "put your decrypted dump in the extracted folder and run " +
           name + " there.";
  return "no game dump supplied or found in the current folder.\n"
         "Pass your decrypted .3ds / .cci / .cia / .cxi file:\n  " +
         name + " <path-to-your-dump.3ds>";
}

}  // namespace switch_setup

namespace shader_pack {

std::optional<fs::path> find_shader_pack_tool(const std::optional<fs::path>& program_dir) {
  constexpr std::string_view kTool = "tillerane-shader-pack";
  // With the program's folder unknown there is no fallback; the caller gets nothing.
  if (!program_dir) return std::nullopt;
  for (const auto& c : {*program_dir / kTool, *program_dir / "tools" / kTool})
    if (switch_setup::names_regular_file(c)) return c;
  return std::nullopt;
}

}  // namespace shader_pack

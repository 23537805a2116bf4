// Output of the helper is decoded leniently (invalid UTF-8 replaced) because
// it is only searched for two keys or quoted in a message.
#include "kit_tools/shader_pack_tool.hpp"

#include <sys/stat.h>

#include "kit_tools/utf8_text.hpp"
#include "platform/process.hpp"

namespace shader_pack {

namespace fs = std::filesystem;
using platform::fail;

namespace {

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string decoded(const platform::Bytes& b) { return utf8_text::decode_lossy(b.data(), b.size()); }

// Unsigned 32-bit decimal with an optional plus sign.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<fs::path> find_shader_pack_tool(const std::optional<fs::path>& program_dir,
                                              const fs::path& working_dir) {
  std::vector<fs::path> candidates;
  for (const auto* dir : {program_dir ? &*program_dir : nullptr, &working_dir}) {
    if (!dir) continue;
    candidates.push_back(*dir / kToolName);
    candidates.push_back(*dir / "tools" / kToolName);
  }
  for (const auto& c : candidates)
    if (names_regular_file(c)) return c;
  return std::nullopt;
}

platform::Result<ShaderToolInfo> parse_tool_info(std::string_view raw_output) {
  constexpr std::string_view kIdentity = "uam_identity=", kRecipe = "recipe_version=";
  std::optional<std::string> identity;
  std::optional<std::uint32_t> recipe;
  const std::string text = utf8_text::decode_lossy(raw_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kIdentity))
      identity = std::string(utf8_text::trim(line.substr(kIdentity.size())));
    else if (line.starts_with(kRecipe))
      recipe = parse_u32(utf8_text::trim(line.substr(kRecipe.size())));
  }
  if (!identity || identity->empty() || !recipe)
    return fail("invalid output from tillerane-shader-pack --info");
  return ShaderToolInfo{std::move(*identity), *recipe};
}

platform::Result<ShaderToolInfo> query_tool_info(const fs::path& tool) {
  auto run = platform::run_captured(tool, {"--info"}, false);
  if (!run.ok()) return fail("run " + tool.string() + " --info: " + run.error());
  if (!run->status.success())
    return fail(tool.string() + " --info exited with " + run->status.describe());
  return parse_tool_info(std::string_view(reinterpret_cast<const char*>(run->out.data()), run->out.size()));
}

platform::Result<ShaderJobBundle> extract_shader_jobs(const fs::path& tool, const fs::path& romfs,
                                                      const fs::path& code, bool fast) {
  auto run = platform::run_captured(tool,
                                    {"--extract", "--romfs", romfs.string(), "--code", code.string(),
                                     "--fast", fast ? "1" : "0", "--out", "-"},
                                    true);
  if (!run.ok()) return fail("spawn " + tool.string() + " --extract: " + run.error());
  if (!run->status.success())
    return fail(tool.string() + " --extract failed (" + run->status.describe() +
                "): " + std::string(utf8_text::trim(decoded(run->err))));
  return parse_job_bundle(run->out);
}

}  // namespace shader_pack

// Output of the helper is decoded leniently (invalid UTF-8 replaced) because
// it is only searched for two keys or quoted in a message.
#include "kit_tools/shader_pack_tool.hpp"

#include "platform/process.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace shader_pack {

namespace fs = std::filesystem;
using platform::fail;

namespace {

// The view borrows the bytes without copying them, so the Bytes object must outlive every use of
// the result.
std::string_view as_text(const platform::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// Lines may come in any order and unknown ones are passed over. When a key is repeated, its last
// line decides, so a bad later recipe_version clears a good earlier one.
platform::Result<ShaderToolInfo> parse_tool_info(std::string_view raw_output) {
  constexpr std::string_view kIdentity = "uam_identity=", kRecipe = "recipe_version=";
  std::optional<std::string> identity;
  std::optional<std::uint32_t> recipe;
  // The string views in the loop point into this decoded copy, so it has to stay alive until both
  // values are taken out.
  const std::string text = platform::utf8_lossy(raw_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final line feed, nl is npos and nl + 1 would wrap to 0, giving the same text again
    // for ever; emptying rest ends the loop instead.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kIdentity)) {
      identity = std::string(platform::trim_unicode_space(line.substr(kIdentity.size())));
    } else if (line.starts_with(kRecipe)) {
      auto v = platform::parse_unsigned(platform::trim_unicode_space(line.substr(kRecipe.size())), 10,
                                        0xFFFFFFFFu);
      // The limit of 0xFFFFFFFF given to the parser keeps this narrowing cast from losing bits.
      recipe = v.ok() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    }
  }
  if (!identity || identity->empty() || !recipe)
    return fail("invalid output from tillerane-shader-pack --info");
  return ShaderToolInfo{std::move(*identity), *recipe};
}

platform::Result<ShaderToolInfo> query_tool_info(const fs::path& tool) {
  auto run = platform::run_captured(tool, {"--info"}, false);
  if (!run.ok()) return fail("run " + platform::display(tool) + " --info: " + run.error());
  if (!run->status.success())
    return fail(platform::display(tool) + " --info exited with " + run->status.describe());
  return parse_tool_info(as_text(run->out));
}

platform::Result<ShaderJobBundle> extract_shader_jobs(const fs::path& tool, const fs::path& romfs,
                                                      const fs::path& code, bool fast) {
  auto run = platform::run_captured(tool,
                                    {"--extract", "--romfs", romfs.string(), "--code", code.string(),
                                     "--fast", fast ? "1" : "0", "--out", "-"},
                                    true);
  if (!run.ok()) return fail("spawn " + platform::display(tool) + " --extract: " + run.error());
  // The exit status is checked before the stream is parsed, so a helper that fails halfway has its
  // error output quoted and its partial stream dropped.
  if (!run->status.success())
    return fail(platform::display(tool) + " --extract failed (" + run->status.describe() +
                "): " + std::string(platform::trim_unicode_space(platform::utf8_lossy(as_text(run->err)))));
  return parse_job_bundle(run->out);
}

}  // namespace shader_pack

// Text rewriting of the canonical dialect into OpenGL GLSL 4.30.
#include "shader_pack_tool/pica_glsl/gl43_dialect.hpp"

#include <cctype>
#include <vector>

namespace Fast::Renderer3ds {

namespace {

constexpr std::string_view kLayout = "layout";
// Compared as exact text. A generator that changes even the spacing of this statement would leave
// the depth unconverted, and no error would be reported.
constexpr std::string_view kDepthLine =
    "gl_Position = vec4(pica_position.x, pica_position.y, -pica_position.z, pica_position.w);";
// With d = -z the new depth is 2d - w: d = 0 gives -w and d = w gives w, the two ends of OpenGL's
// clip range.
constexpr std::string_view kOpenGlDepthLine =
    "gl_Position = vec4(pica_position.x, pica_position.y, -2.0 * pica_position.z - pica_position.w, pica_position.w);";

// The cast matters because isspace and isalnum are undefined for negative char values.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Used for comparison only: " SET = 0 " becomes "set=0", while the kept qualifiers are written out
// with their own spelling.
std::string normal_form(std::string_view item) {
  std::string n;
  for (char c : item)
    if (!space(c)) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// Rewrites every whole-word layout list; the message of the first fault.
const char* rewrite_layouts(std::string_view text, std::string& out) {
  // Everything before this index has already been written to out or deliberately dropped.
  std::size_t copied = 0;
  for (std::size_t at = text.find(kLayout); at != std::string_view::npos; at = text.find(kLayout, at)) {
    const std::size_t after = at + kLayout.size();
    // Skips identifiers that merely contain the word, such as mylayout or layout_x; their text is
    // copied later with the surrounding run.
    if ((at > 0 && word_char(text[at - 1])) || (after < text.size() && word_char(text[after]))) {
      at = after;
      continue;
    }
    std::size_t open = after;
    while (open < text.size() && space(text[open])) ++open;
    if (open >= text.size() || text[open] != '(') return "GLSL layout keyword has no qualifier list";
    const std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) return "GLSL layout qualifier list is unterminated";
    std::vector<std::string_view> kept;
    const std::string_view list = text.substr(open + 1, close - open - 1);
    for (std::size_t b = 0;;) {
      const std::size_t comma = list.find(',', b);
      const std::string_view item = trim(list.substr(b, comma == std::string_view::npos ? comma : comma - b));
      const std::string n = normal_form(item);
      if (n == "push_constant") return "Vulkan push constants are not part of the canonical OpenGL path";
      // rfind with position 0 is a prefix test, so set=1 is refused, and so is set=00, because the
      // comparison is textual.
      if (n.rfind("set=", 0) == 0) {
        if (n != "set=0") return "OpenGL PICA shaders require descriptor set zero";
      } else if (!item.empty()) {
        kept.push_back(item);
      }
      if (comma == std::string_view::npos) break;
      b = comma + 1;
    }
    out.append(text.substr(copied, at - copied));
    // When nothing is left the whole qualifier goes, since an empty list is not valid GLSL:
    // "layout(set=0) uniform X;" becomes " uniform X;".
    if (!kept.empty()) {
      out += "layout(";
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += ", ";
        out += kept[i];
      }
      out += ')';
    }
    // Both indexes move past the closing parenthesis, so the old list is neither copied nor
    // scanned again.
    copied = at = close + 1;
  }
  out.append(text.substr(copied));
  return nullptr;
}

}  // namespace

bool TranslatePicaShaderToOpenGl43(std::string_view input, std::string& output, std::string* error) {
  output.clear();
  if (error) error->clear();
  // Clearing output here matters for layout faults, which are found after part of the text has
  // been written.
  auto fail = [&](const char* message) {
    output.clear();
    if (error) *error = message;
    return false;
  };
  const std::size_t line_end = input.find('\n');
  if (trim(input.substr(0, line_end)) != "#version 450") return fail("canonical PICA shader is not GLSL 4.5");
  // The trailing space in "uniform sampler " lets combined types such as sampler2D through.
  if (input.find("uniform texture") != std::string_view::npos || input.find("uniform sampler ") != std::string_view::npos)
    return fail("separate Vulkan texture/sampler declarations are unsupported");
  std::string working;
  working.reserve(input.size() + 32);
  working = "#version 430";
  // The remainder starts at the newline itself, so the line count is unchanged.
  if (line_end != std::string_view::npos) working.append(input.substr(line_end));
  if (const char* message = rewrite_layouts(working, output)) return fail(message);
  // Only the first match is replaced.
  if (const std::size_t depth = output.find(kDepthLine); depth != std::string::npos)
    output.replace(depth, kDepthLine.size(), kOpenGlDepthLine);
  return true;
}

}  // namespace Fast::Renderer3ds

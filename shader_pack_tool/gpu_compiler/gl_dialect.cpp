// A token scan, not a parser: comments are skipped, identifiers are read
// whole, and a layout qualifier list is the parenthesised text after the
// "layout" identifier. Preprocessor lines other than #version are left to
// glslang. A macro can hide a construct from the scan; the generated texts
// the tool compiles define none.
#include "shader_pack_tool/gpu_compiler/gl_dialect.hpp"

#include <array>
#include <cctype>

namespace gpu_compiler {
namespace {

// Separate image and sampler types of Vulkan GLSL.
constexpr std::array<std::string_view, 11> kSeparateTypeSuffixes = {
    "1D", "2D", "3D", "Cube", "2DRect", "1DArray", "2DArray", "CubeArray", "Buffer", "2DMS", "2DMSArray"};

bool is_separate_type(std::string_view id) {
  if (id == "sampler" || id == "samplerShadow") return true;
  if (!id.empty() && (id[0] == 'i' || id[0] == 'u')) id.remove_prefix(1);
  if (!id.starts_with("texture")) return false;
  id.remove_prefix(7);
  for (std::string_view s : kSeparateTypeSuffixes)
    if (id == s) return true;
  return false;
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // Skips blanks and comments; true at the end of the text.
  bool skip_space() {
    while (i_ < t_.size()) {
      if (std::isspace(static_cast<unsigned char>(t_[i_]))) {
        ++i_;
      } else if (t_.compare(i_, 2, "//") == 0) {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (t_.compare(i_, 2, "/*") == 0) {
        const auto end = t_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        return false;
      }
    }
    return true;
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  std::string_view ident() {
    const std::size_t start = i_;
    while (i_ < t_.size() && ident_char(t_[i_])) ++i_;
    return t_.substr(start, i_ - start);
  }
  std::string_view rest_of_line() {
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    return t_.substr(start, i_ - start);
  }
  void advance() { ++i_; }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> find_dialect_violation(std::string_view glsl) {
  Scanner s(glsl);
  bool version_seen = false;
  int layout_depth = -1;  // parenthesis depth inside a layout qualifier list, -1 outside
  bool after_layout = false;
  while (!s.skip_space()) {
    const char c = s.peek();
    if (c == '#') {
      const std::string_view line = trim_right(s.rest_of_line());
      std::string_view directive = line.substr(1);
      while (!directive.empty() && (directive[0] == ' ' || directive[0] == '\t')) directive.remove_prefix(1);
      if (directive.starts_with("version")) {
        if (version_seen || line != "#version 430") return "unsupported version line: " + std::string(line);
        version_seen = true;
      } else if (!version_seen) {
        return std::string("the text must begin with #version 430");
      }
      continue;
    }
    if (!version_seen) return std::string("the text must begin with #version 430");
    if (ident_start(c)) {
      const std::string_view id = s.ident();
      if (id == "push_constant") return std::string("push constants are not supported");
      if (is_separate_type(id)) return "separate texture and sampler types are not supported: " + std::string(id);
      if (layout_depth > 0 && id == "set") return std::string("descriptor sets are not supported in layout qualifiers");
      after_layout = id == "layout";
      continue;
    }
    if (c == '(') {
      if (after_layout && layout_depth < 0) layout_depth = 0;
      if (layout_depth >= 0) ++layout_depth;
    } else if (c == ')' && layout_depth > 0) {
      if (--layout_depth == 0) layout_depth = -1;
    }
    after_layout = false;
    s.advance();
  }
  if (!version_seen) return std::string("the text must begin with #version 430");
  return std::nullopt;
}

}  // namespace gpu_compiler

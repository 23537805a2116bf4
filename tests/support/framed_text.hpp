// Test support: one function compiled framed (with its helper stubs behind
// it), read back by llvm-mc as one line per A64 word.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/text_sections.hpp"

namespace emit_context {

inline std::vector<std::string> framed_text(const arm32_to_a64::ir::IrFunction& f, Options o = {}) {
  Program program({f}, true);
  o.frameless = arm32_to_a64::shard::FramelessForm::Off;
  Emission e(program, o);
  arm32_to_a64::emitter::emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch);
  e.scratch.helpers.emit_all(e.builder, 0, false);
  return text_sections(e);
}

// Lines in [from, to) that contain `part` (a bound past the text, as
// index_of gives for a missing line, counts to its end).
inline std::size_t count_containing(const std::vector<std::string>& text, std::size_t from, std::size_t to,
                                    const std::string& part) {
  to = std::min(to, text.size());
  from = std::min(from, to);
  return static_cast<std::size_t>(std::count_if(text.begin() + from, text.begin() + to, [&](const std::string& s) {
    return s.find(part) != std::string::npos;
  }));
}

// The first line at or after `from` that starts with `prefix`, else the size.
inline std::size_t index_of(const std::vector<std::string>& text, const std::string& prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (text[i].rfind(prefix, 0) == 0) return i;
  return text.size();
}

// A one-block loop's words: from its budget test (where the back edge lands)
// to the back edge.
inline std::pair<std::size_t, std::size_t> loop_span(const std::vector<std::string>& text) {
  const std::size_t back = index_of(text, "b.ne #-");
  std::size_t budget = back;
  while (budget > 0 && budget < text.size() && text[budget].rfind("cbz w4", 0) != 0) --budget;
  return {budget, back};
}

}  // namespace emit_context

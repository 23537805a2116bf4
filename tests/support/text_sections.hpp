// Test support: the text sections an emission lowered into its builder, as
// llvm-mc reads them back (one instruction a line).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "tests/support/emit_context.hpp"

namespace emit_context {

inline std::vector<std::string> text_sections(Emission& e) {
  auto unit = std::move(e.builder).into_compiled_unit();
  if (!unit.ok()) ADD_FAILURE() << unit.error();
  if (!unit.ok()) return {};
  return a64_elf::testing::disassemble(text_section_words(*unit));
}

// How many lines of a read-back are exactly `line`.
inline std::size_t count_lines(const std::vector<std::string>& text, const std::string& line) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), line));
}

}  // namespace emit_context

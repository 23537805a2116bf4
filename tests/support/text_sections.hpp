// Test support: the text sections an emission lowered into its builder, as
// llvm-mc reads them back (one instruction a line).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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
  std::vector<std::uint32_t> words;
  for (const auto& s : unit->sections)
    if (s.name.rfind(".text", 0) == 0)
      for (std::size_t i = 0; i + 4 <= s.data.size(); i += 4)
        words.push_back(std::uint32_t(s.data[i]) | std::uint32_t(s.data[i + 1]) << 8 |
                        std::uint32_t(s.data[i + 2]) << 16 | std::uint32_t(s.data[i + 3]) << 24);
  return a64_elf::testing::disassemble(words);
}

}  // namespace emit_context

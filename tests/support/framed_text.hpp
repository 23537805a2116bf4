// Test support: one function compiled framed (with its helper stubs behind
// it), read back by llvm-mc as one line per A64 word.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/framed.hpp"
#include "tests/support/emit_context.hpp"

namespace emit_context {

inline std::vector<std::string> framed_text(const arm32_to_a64::ir::IrFunction& f, Options o = {}) {
  Program program({f}, true);
  o.frameless = arm32_to_a64::shard::FramelessForm::Off;
  Emission e(program, o);
  arm32_to_a64::emitter::emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch);
  e.scratch.helpers.emit_all(e.builder, 0, false);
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

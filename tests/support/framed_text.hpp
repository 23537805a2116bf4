// Test support: one function compiled framed (with its helper stubs behind
// it), read back by llvm-mc as one line per A64 word.
#pragma once

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/framed.hpp"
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

}  // namespace emit_context

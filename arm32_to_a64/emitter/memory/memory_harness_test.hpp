// The memory emitter of a one-block function (BX LR at its entry), which the
// golden-stream tests of the memory paths emit into.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {

inline ir::IrFunction return_function(std::uint32_t entry) {
  ir::IrFunction fn = emit_context::empty_function();
  fn.entry = entry;
  fn.blocks.push_back(
      emit_context::block_of(entry, {0xE12FFF1E}, {{std::nullopt, entry, false, ir::EdgeKind::return_}}));
  return fn;
}

struct MemoryHarness {
  emit_context::Program program;
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};
  explicit MemoryHarness(std::uint32_t entry) : program({return_function(entry)}, false) {}
};

}  // namespace arm32_to_a64::emitter

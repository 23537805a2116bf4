// The large title's functions as the emitter benchmarks take them: discovered
// and built into the IR once per process.
#pragma once

#include "bench/large_title.hpp"
#include "ctr_discover/discover.hpp"
#include "tests/support/emit_context.hpp"

namespace bench_support {

inline const emit_context::Program& large_title_program() {
  static const emit_context::Program p = [] {
    auto large = read_large_title();
    auto discovered = ctr_discover::discover::discover_program(large.code, large.exheader, "ctr");
    if (!discovered.ok()) quit("discovery failed: " + discovered.error());
    return emit_context::Program(arm32_to_a64::ir::build_ir_from_program(*discovered, large.code, std::nullopt, {}));
  }();
  return p;
}

}  // namespace bench_support

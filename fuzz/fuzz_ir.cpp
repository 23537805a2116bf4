// The IR of every discovered function and the whole-program analyses over it,
// called as the compile driver calls them.
#include "arm32_to_a64/analysis/analyses_test.hpp"
#include "ctr_discover/discover.hpp"
#include "fuzz/fuzz_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz_support::code_input(data, size);
  auto program = ctr_discover::discover::discover_program(in.code, in.exheader, "ctr");
  if (!program.ok()) return 0;
  const auto functions = arm32_to_a64::ir::build_ir_from_program(*program, in.code, std::nullopt, {}, 1);
  (void)arm32_to_a64::analyses_test::analyse(functions);
  return 0;
}

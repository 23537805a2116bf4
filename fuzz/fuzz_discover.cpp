// Code discovery over a code image and its segment layout.
#include "ctr_discover/discover.hpp"
#include "fuzz/fuzz_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz_support::code_input(data, size);
  (void)ctr_discover::discover::discover_program(in.code, in.exheader, "ctr");
  return 0;
}

// The whole compile, from the code image and ExHeader to the plugin file.
#include "fuzz/fuzz_code.hpp"
#include "fuzz/fuzz_support.hpp"
#include "kit_tools/title_compile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz_support::code_input(data, size);
  switch_setup::CompileRequest request;
  request.code = in.code;
  request.exheader = in.exheader;
  request.plugin_path = fuzz_support::scratch() / "ko2vr_title_aot.so";
  request.jobs = 1;
  (void)switch_setup::compile_title(request);
  return 0;
}

// Runtime NRO files: the display version, and the icon patch.
#include "fuzz/fuzz_support.hpp"
#include "kit_tools/nro_icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  const fs::path nro = put(scratch() / "runtime.nro", std::span(data, size));
  (void)switch_setup::inspect_nro_file(nro);
  static const Bytes kIcon = {0xFF, 0xD8, 0xFF, 0xD9};
  (void)switch_setup::patch_nro_aset_icon(bytes_of(data, size), kIcon);
  return 0;
}

// The ExeFS .code decompressor.
#include <span>

#include "kit_tools/ctr_extract_decompress.hpp"

// Drops the result, since a rejected input is as good as an accepted one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ctr_extract::decompress_exefs_code(std::span(data, size));
  return 0;
}

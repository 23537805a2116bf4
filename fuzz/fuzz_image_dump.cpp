// Dump images (CCI/CXI/CIA containers) through the whole preparation and
// finish, as the setup runs them. The first byte picks the file extension.
#include "fuzz/fuzz_support.hpp"
#include "kit_tools/ctr_extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  if (size == 0) return 0;
  static const char* const kExtensions[] = {".3ds", ".cci", ".cxi", ".cia"};
  const fs::path dir = fresh_dir("image");
  const fs::path dump = put(dir / ("dump" + std::string(kExtensions[data[0] % 4])), std::span(data + 1, size - 1));
  auto prepared = ctr_extract::prepare_dump_for_setup(dump, dir / "game", std::nullopt);
  if (prepared.ok() && prepared->pending) (void)ctr_extract::PendingDumpFinish::finish(*prepared->pending);
  return 0;
}

// Extracted dump folders through the whole preparation and finish; the input
// is the packed form of fuzz_support.hpp over the names a folder dump holds.
#include "fuzz/fuzz_support.hpp"
#include "kit_tools/ctr_extract.hpp"

namespace {
const char* const kNames[] = {"code.bin",     "exheader.bin",  "romfs.bin",  "exefs/icon",
                              "exefs/banner", "exefs/logo",    "exefs/.code", "romfs/readme.txt"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  const fs::path dir = fresh_dir("folder");
  unpack_files(std::span(data, size), kNames, dir / "dump");
  auto prepared = ctr_extract::prepare_dump_for_setup(dir / "dump", dir / "game", std::nullopt);
  if (prepared.ok() && prepared->pending) (void)ctr_extract::PendingDumpFinish::finish(*prepared->pending);
  return 0;
}

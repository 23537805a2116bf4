// The process manifest from an ExHeader, a code image, a RomFS and an ExeFS
// folder; the input is the packed form of fuzz_support.hpp.
#include "fuzz/fuzz_support.hpp"
#include "kit_tools/manifest.hpp"

namespace {
const char* const kNames[] = {"exheader.bin", "code.bin", "romfs.bin", "exefs/icon", "exefs/banner"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  const fs::path dir = fresh_dir("manifest");
  unpack_files(std::span(data, size), kNames, dir);
  (void)manifest::build_process_manifest(dir / "exheader.bin", dir / "code.bin", dir / "romfs.bin", dir / "exefs",
                                         true);
  return 0;
}

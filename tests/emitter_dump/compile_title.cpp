// ko2vr-compile-title DIR OUT [--no-branch-light | --sample-profile]: compiles
// the title in DIR (code.bin, exheader.bin) to the plugin OUT as the setup
// does, or with the branch-light block-end forms off, so that the two can be
// disassembled and compared (bench/branch_light_counts.py), or with the
// sample-profiling counters in, which the title runner's --stats reads.
#include <cstdio>
#include <string>

#include "arm32_to_a64/manifest/abi.hpp"
#include "kit_tools/title_compile.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
  const std::string option = argc == 4 ? argv[3] : "";
  if (argc < 3 || argc > 4 || (argc == 4 && option != "--no-branch-light" && option != "--sample-profile")) {
    std::fprintf(stderr, "usage: ko2vr-compile-title DIR OUT [--no-branch-light | --sample-profile]\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto code = platform::read_file(dir + "/code.bin");
  auto exheader = platform::read_file(dir + "/exheader.bin");
  if (!code.ok() || !exheader.ok()) {
    std::fprintf(stderr, "ko2vr-compile-title: %s has no code.bin or exheader.bin\n", dir.c_str());
    return 1;
  }
  switch_setup::CompileRequest request;
  request.code = *code;
  request.exheader = *exheader;
  request.plugin_path = argv[2];
  request.jobs = 2;
  request.external_access = arm32_to_a64::abi::ko2vr_default_external_access();
  request.branch_light = option != "--no-branch-light";
  request.sample_profile = option == "--sample-profile";
  auto summary = switch_setup::compile_title(request);
  if (!summary.ok()) {
    std::fprintf(stderr, "ko2vr-compile-title: %s\n", summary.error().c_str());
    return 1;
  }
  return 0;
}

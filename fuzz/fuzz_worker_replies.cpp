// Replies of shader workers: a stand-in worker sends the input as its replies
// to a bundle of three jobs, then closes its output and drains its input; the
// compile must take what is sound and pack it.
#include <fstream>

#include "fuzz/fuzz_support.hpp"
#include "kit_tools/shader_pack_compile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  static const fs::path worker = [] {
    const fs::path p = scratch() / "worker.sh";
    std::ofstream(p) << "#!/bin/sh\ncat '" << (scratch() / "replies.bin").string()
                     << "'\nexec 1>&-\ncat >/dev/null\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }();
  put(scratch() / "replies.bin", std::span(data, size));
  shader_pack::ShaderJobBundle bundle;
  bundle.uam_identity = "fuzz";
  bundle.fast = true;
  for (std::uint64_t k = 0; k < 3; ++k) bundle.jobs.push_back({"void main() {}", k + 1, std::uint8_t(k & 1)});
  (void)shader_pack::compile_shader_bundle(worker, bundle, fresh_dir("cache"), 1, {});
  return 0;
}

// The large generated title the benchmarks share: its folder is
// $KO2VR_LARGE_TITLE (unset or empty: the build tree's fixtures/large), and the
// fixture generator writes it there when code.bin is absent. A benchmark
// cannot run without it, so every failure ends the program with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/fs.hpp"

namespace bench_support {

[[noreturn]] inline void quit(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

inline std::filesystem::path large_title_dir() {
  if (const char* env = std::getenv("KO2VR_LARGE_TITLE"); env && *env) return env;
  return std::filesystem::path(KO2VR_BINARY_DIR) / "fixtures" / "large";
}

struct LargeTitle {
  std::filesystem::path dir;
  platform::Bytes code, exheader;
};

// The title's code.bin and exheader.bin, generated first when absent.
inline LargeTitle read_large_title() {
  LargeTitle t{large_title_dir(), {}, {}};
  if (!std::filesystem::exists(t.dir / "code.bin")) {
    const std::string cmd = "python3 -B '" + std::string(KO2VR_SOURCE_DIR) + "/tests/fixtures/make_sample.py' '" +
                            t.dir.parent_path().string() + "' --large";
    if (std::system(cmd.c_str()) != 0) quit("cannot generate the large title: " + cmd);
  }
  auto code = platform::read_file(t.dir / "code.bin");
  auto exh = platform::read_file(t.dir / "exheader.bin");
  if (!code.ok() || !exh.ok()) quit("cannot read the large title in " + t.dir.string());
  t.code = std::move(code).value();
  t.exheader = std::move(exh).value();
  return t;
}

}  // namespace bench_support

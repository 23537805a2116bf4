// What the fuzz targets share: one scratch folder per process under the
// temporary folder (scripts/fuzz points TMPDIR at a folder of its own, in
// memory where it can, and removes it), files written there from fuzz bytes, and
// the packed form of a folder of named files that the folder readers take:
// records of a name index (one byte, into the target's own name list), a
// 32-bit little-endian size and that many bytes, up to the end of the input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace fuzz_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("ko2vr-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] { std::error_code ec; fs::remove_all(scratch(), ec); });
    return d;
  }();
  return dir;
}

// A fresh, empty folder under the scratch folder.
inline fs::path fresh_dir(const std::string& name) {
  const fs::path d = scratch() / name;
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
}

inline fs::path put(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  if (!platform::write_file(path, bytes.data(), bytes.size()).ok()) std::abort();
  return path;
}

// Unpacks the records into `dir`; a later record of a name replaces it.
inline void unpack_files(std::span<const std::uint8_t> in, std::span<const char* const> names, const fs::path& dir) {
  std::size_t at = 0;
  while (at + 5 <= in.size()) {
    const char* name = names[in[at] % names.size()];
    std::size_t size = in[at + 1] | in[at + 2] << 8 | in[at + 3] << 16 | std::size_t(in[at + 4]) << 24;
    at += 5;
    size = std::min(size, in.size() - at);
    put(dir / name, in.subspan(at, size));
    at += size;
  }
}

inline Bytes bytes_of(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

}  // namespace fuzz_support

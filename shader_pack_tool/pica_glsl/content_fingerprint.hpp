// The identity of a text or word sequence in the generated shader records:
// two FNV-1a 64 hashes with different bases, and the byte length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Ko2vrNativeGame {

struct Ko2vrPicaContentFingerprint {
  std::uint64_t primary = 0;
  std::uint64_t secondary = 0;
  std::uint64_t length = 0;
  bool operator==(const Ko2vrPicaContentFingerprint&) const = default;
};

Ko2vrPicaContentFingerprint ComputeKo2vrPicaContentFingerprint(std::string_view bytes);
Ko2vrPicaContentFingerprint ComputeKo2vrPicaContentFingerprint(const std::uint32_t* words, std::size_t count);

}  // namespace Ko2vrNativeGame

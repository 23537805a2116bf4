// Content fingerprints: a result of 0 or 1 is stored as 1 in both hashes.
#include "shader_pack_tool/pica_glsl/content_fingerprint.hpp"

#include <vector>

namespace Ko2vrNativeGame {

namespace {

// Hashes a byte string twice with the FNV-1a loop and keeps its length. Both public overloads end
// in the same byte routine. The word overload first writes its words out low byte first, so a word
// array and the equal little-endian byte string get the same fingerprint on any host.
constexpr std::uint64_t kFnvPrime = 0x100000001B3;
constexpr std::uint64_t kFingerprintBasis = 0x14650FB0739D0383;

std::uint64_t fnv1a(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

Ko2vrPicaContentFingerprint fingerprint_bytes(const unsigned char* p, std::size_t n) {
  auto at_least_2 = [](std::uint64_t h) { return h <= 1 ? 1 : h; };
  // The second basis depends on n. Neither hash can be 0, so a default-constructed fingerprint
  // never equals a computed one.
  return {at_least_2(fnv1a(kFingerprintBasis, p, n)), at_least_2(fnv1a(n ^ kFnvPrime, p, n)), n};
}

}  // namespace

Ko2vrPicaContentFingerprint ComputeKo2vrPicaContentFingerprint(std::string_view bytes) {
  return fingerprint_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Ko2vrPicaContentFingerprint ComputeKo2vrPicaContentFingerprint(const std::uint32_t* words, std::size_t count) {
  std::vector<unsigned char> bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  return fingerprint_bytes(bytes.data(), bytes.size());
}

}  // namespace Ko2vrNativeGame

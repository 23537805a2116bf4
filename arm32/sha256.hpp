// SHA-256 (FIPS 180-4), streaming, with lower-case hex digests. Every digest the
// kit shows, stores or compares comes from here; whole blocks are compressed
// straight from the caller's bytes, only a partial block is ever copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sha256 {

using Digest = std::array<std::uint8_t, 32>;

// One 64-byte block; by the SHA instructions when the host has them.
void sha256_compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block);
// The same in plain C++ on every host.
void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const std::uint8_t* block);

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  void update(std::string_view text) { update(text.data(), text.size()); }
  Digest finalize() &&;

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::uint64_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

std::string hex_digest(const Digest& digest);
std::string sha256_hex(const void* data, std::size_t size);
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(bytes.data(), bytes.size());
}
inline std::string sha256_hex(std::string_view text) { return sha256_hex(text.data(), text.size()); }

}  // namespace sha256

// SHA-256 against the standard vectors and sha256sum, whole and in pieces.
#include "arm32/sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Vector {
  std::string message;
  const char* hex;
};

// FIPS 180-4 examples plus the padding boundaries: 55 bytes fit one final
// block, 56 need two.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, StandardVectors) {
  for (const auto& v : kVectors) EXPECT_EQ(sha256::sha256_hex(v.message), v.hex) << v.message.size();
}

// Every split of the input must give the digest of the whole; sha256sum is the
// outside oracle for the padding boundaries around one and two blocks.
TEST(Sha256, PiecewiseFeedingAndBoundariesMatchSha256sum) {
  auto dir = std::filesystem::temp_directory_path() / ("ko2vr-sha-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string msg;
    for (std::size_t i = 0; i < len; ++i) msg.push_back(char('a' + (i * 7) % 26));
    auto path = dir / "m";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(msg.data(), 1, msg.size(), f);
    std::fclose(f);
    std::string cmd = "sha256sum " + path.string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[65] = {};
    ASSERT_EQ(std::fread(out, 1, 64, p), 64u);
    ASSERT_EQ(::pclose(p), 0);
    std::string whole = sha256::sha256_hex(msg);
    EXPECT_EQ(whole, out) << len;
    for (std::size_t piece : {1u, 63u, 64u, 65u}) {
      sha256::Sha256 h;
      for (std::size_t at = 0; at < msg.size(); at += piece) h.update(std::string_view(msg).substr(at, piece));
      h.update("", 0);
      EXPECT_EQ(sha256::hex_digest(std::move(h).finalize()), whole) << len << "/" << piece;
    }
  }
  std::filesystem::remove_all(dir);
}

// The compression used for whole blocks (the SHA instructions where the host
// has them) against the plain one, on pseudo-random states and blocks.
TEST(Sha256, BlockCompressionMatchesThePortableOne) {
  std::uint32_t x = 0x12345678;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint32_t, 8> a;
    for (auto& v : a) v = next();
    std::array<std::uint8_t, 64> block;
    for (auto& b : block) b = static_cast<std::uint8_t>(next());
    auto b = a;
    sha256::sha256_compress(a, block.data());
    sha256::sha256_compress_portable(b, block.data());
    ASSERT_EQ(a, b) << round;
  }
}

}  // namespace

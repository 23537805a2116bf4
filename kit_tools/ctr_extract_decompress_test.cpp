// Code decompression: round trips through the test encoder and every failure.
#include "kit_tools/ctr_extract_decompress.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kit_tools/code_compress_for_tests.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kFooterMessage =
    "the dump's game code (ExeFS .code) is still encrypted or damaged: its compression footer "
    "does not hold valid sizes. A title with seed encryption needs its seed (seeddb.bin) when it "
    "is decrypted: decrypt the dump again with the title's seed";

Bytes footer(std::uint32_t enc_len, std::uint8_t hdr_len, std::uint32_t extra) {
  return {std::uint8_t(enc_len), std::uint8_t(enc_len >> 8), std::uint8_t(enc_len >> 16), hdr_len,
          std::uint8_t(extra),   std::uint8_t(extra >> 8),   std::uint8_t(extra >> 16), std::uint8_t(extra >> 24)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Decompress, FooterOnlyIsReturnedUnchanged) {
  const Bytes in = footer(8, 8, 0);
  auto out = ctr_extract::decompress_exefs_code(in);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, in);
}

TEST(Decompress, RejectedInputs) {
  struct Case {
    const char* what;
    Bytes in;
    std::string message;
  };
  const Case cases[] = {
      {"7 bytes", Bytes(7, 0), "compressed ExeFS .code is too small"},
      {"hdr_len 7", footer(8, 7, 0), kFooterMessage},
      {"enc_len past the section", footer(9, 8, 0), kFooterMessage},
      {"enc_len below hdr_len", cat(Bytes(8, 0), footer(8, 9, 0)), kFooterMessage},
      {"hdr_len past the section", footer(8, 9, 0), kFooterMessage},
      {"output 0x20000001", footer(8, 8, 0x20000001 - 8), kFooterMessage},
      // Flag 0x80 then a back-reference whose second byte is missing: in_pos 1.
      {"truncated reference", cat({0x00, 0x80}, footer(10, 8, 0)), "compressed ExeFS .code back-reference is truncated"},
      // Length 18 with only 10 output bytes below: underflow.
      {"underflow", cat({0x00, 0xF0, 0x80}, footer(11, 8, 0)), "compressed ExeFS .code output underflow"},
      // At the very top (out_pos = out_len) any reference reads past the end.
      {"out of range", cat({0x00, 0x00, 0x80}, footer(11, 8, 0)), "compressed ExeFS .code back-reference is out of range"},
  };
  for (const auto& c : cases) {
    auto out = ctr_extract::decompress_exefs_code(c.in);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.message) << c.what;
  }
}

TEST(Decompress, LargestOutputFooterIsAccepted) {
  // out_len exactly 512 MiB passes the footer check (the stream itself is empty).
  auto out = ctr_extract::decompress_exefs_code(footer(8, 8, 0x20000000 - 8));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->size(), 0x20000000u);
}

TEST(Decompress, OutputIsBoundedByTheCallersLimit) {
  // An 8-byte section claiming three pages passes a three-page limit; one byte
  // over it is damaged, whatever the fixed cap would allow.
  auto fits = ctr_extract::decompress_exefs_code(footer(8, 8, 0x3000 - 8), 0x3000);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->size(), 0x3000u);
  for (std::uint64_t limit : {std::uint64_t(0x2FFF), std::uint64_t(0)}) {
    auto over = ctr_extract::decompress_exefs_code(footer(8, 8, 0x3000 - 8), limit);
    ASSERT_FALSE(over.ok()) << limit;
    EXPECT_EQ(over.error(), kFooterMessage);
  }
  auto capped = ctr_extract::decompress_exefs_code(footer(8, 8, 0x20000001 - 8), 0xFFFFFFFFFull);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), kFooterMessage);
}

TEST(Decompress, ZeroDisplacementRepeatsTheThreeBytesAbove) {
  // Reading order (backwards): flag 0b0001'0000... with three literals first,
  // then a reference of length 18, displacement 0: b1 = 0xF0, b2 = 0x00.
  // Output: 3 literal bytes at the top, then 18 bytes repeating them.
  const Bytes stream_reading_order = {0x10, 'c', 'b', 'a', 0xF0, 0x00};
  Bytes in(stream_reading_order.rbegin(), stream_reading_order.rend());
  const std::uint32_t out_len = 21;
  in = cat(in, footer(static_cast<std::uint32_t>(in.size() + 8), 8, out_len - (in.size() + 8)));
  auto out = ctr_extract::decompress_exefs_code(in);
  ASSERT_TRUE(out.ok()) << out.error();
  std::string text(out->begin(), out->end());
  EXPECT_EQ(text, "abcabcabcabcabcabcabc");
}

TEST(Decompress, ZeroFlagCopiesEightLiteralsInOrder) {
  // Eight literals under a zero flag land above the 17 copied input bytes'
  // positions 9..16, in the same order as in the input.
  Bytes lits = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes in = lits;
  in.push_back(0x00);  // flag, read first
  in = cat(in, footer(17, 8, 0));
  auto out = ctr_extract::decompress_exefs_code(in);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(Bytes(out->begin() + 9, out->end()), lits);
}

TEST(Decompress, RoundTripsGreedyEncodings) {
  std::mt19937 rng(7);
  const std::uint32_t words[4] = {0xE3A00000, 0xE12FFF1E, 0xE59F1004, 0xEAFFFFFE};
  for (std::size_t size : {256u, 1000u, 20000u}) {
    for (std::size_t head : {std::size_t(0), std::size_t(16), size / 2}) {
      // Code-like data: a few instruction words in random order.
      Bytes data(size);
      for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t w = words[rng() % 4];
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) data[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
      }
      const Bytes section = code_compress_for_tests::compress(data, head);
      ASSERT_LE(section.size(), data.size());
      auto out = ctr_extract::decompress_exefs_code(section);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, data) << "size " << size << " head " << head;
    }
  }
}

TEST(Decompress, DamagedStreamsNeverLeaveTheBuffers) {
  // Random flips of a valid stream must end in a result or a message, never a
  // read or write outside the buffers (the sanitizers would report it).
  std::mt19937 rng(11);
  Bytes data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 7 * 3);
  const Bytes good = code_compress_for_tests::compress(data, 100);
  for (int round = 0; round < 2000; ++round) {
    Bytes bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto out = ctr_extract::decompress_exefs_code(bad);
    if (out.ok()) {
      EXPECT_LE(out->size(), 0x20000000u);
    }
  }
}

}  // namespace

// Bottom-up LZ decoding. The output is allocated once at its final size and
// written in place from its end downwards; every read and write is checked
// against the two buffers, so a damaged stream ends with a message.
#include "kit_tools/ctr_extract_decompress.hpp"

#include <algorithm>
#include <cstring>

namespace ctr_extract {

namespace {

// Footer, counted from the section's end:
//   -8  u24  enc_len  compressed region length (footer included)
//   -5  u8   hdr_len  footer plus padding length (>= 8)
//   -4  u32  extra    output length minus input length
constexpr const char* kFooterMessage =
    "the dump's game code (ExeFS .code) is still encrypted or damaged: its compression footer "
    "does not hold valid sizes. A title with seed encryption needs its seed (seeddb.bin) when it "
    "is decrypted: decrypt the dump again with the title's seed";

}  // namespace

platform::Result<std::vector<std::uint8_t>> decompress_exefs_code(std::span<const std::uint8_t> in,
                                                                  std::uint64_t max_output) {
  const std::uint64_t in_len = in.size();
  if (in_len < 8) return platform::fail("compressed ExeFS .code is too small");
  const std::uint8_t* foot = in.data() + in_len - 8;
  const std::uint64_t enc_len = foot[0] | (foot[1] << 8) | (std::uint32_t(foot[2]) << 16);
  const std::uint64_t hdr_len = foot[3];
  const std::uint64_t extra = foot[4] | (foot[5] << 8) | (std::uint32_t(foot[6]) << 16) |
                              (std::uint32_t(foot[7]) << 24);
  const std::uint64_t out_len = in_len + extra;
  if (out_len > std::min(max_output, kMaxCodeOutput)) return platform::fail(kFooterMessage);
  if (!(hdr_len >= 8 && hdr_len <= in_len && enc_len >= hdr_len && enc_len <= in_len))
    return platform::fail(kFooterMessage);

  std::vector<std::uint8_t> out(out_len, 0);
  std::memcpy(out.data(), in.data(), in_len);
  const std::uint64_t stop = in_len - enc_len;
  std::uint64_t in_pos = in_len - hdr_len;
  std::uint64_t out_pos = out_len;
  while (in_pos > stop) {
    const std::uint8_t flag = in[--in_pos];
    if (flag == 0 && in_pos >= stop + 8 && out_pos >= 8) {
      // Eight literals in a row: the same bytes as eight single copies.
      std::memcpy(out.data() + out_pos - 8, in.data() + in_pos - 8, 8);
      in_pos -= 8;
      out_pos -= 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && in_pos > stop && out_pos > 0; --bit) {
      if (((flag >> bit) & 1) == 0) {
        out[--out_pos] = in[--in_pos];
        continue;
      }
      if (in_pos < 2) return platform::fail("compressed ExeFS .code back-reference is truncated");
      const std::uint8_t b1 = in[in_pos - 1];
      const std::uint8_t b2 = in[in_pos - 2];
      in_pos -= 2;
      const std::uint64_t length = (b1 >> 4) + 3;
      const std::uint64_t disp = (std::uint64_t(b1 & 0x0F) << 8) | b2;
      if (length > out_pos) return platform::fail("compressed ExeFS .code output underflow");
      if (out_pos + disp + 2 >= out_len)
        return platform::fail("compressed ExeFS .code back-reference is out of range");
      for (std::uint64_t i = 1; i <= length; ++i) out[out_pos - i] = out[out_pos - i + disp + 3];
      out_pos -= length;
    }
  }
  return out;
}

}  // namespace ctr_extract

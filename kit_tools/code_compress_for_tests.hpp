// A small greedy encoder for the bottom-up LZ scheme of ExeFS .code sections,
// used only by tests and benchmarks to produce streams for the decoder. It
// searches a bounded window, so it is slow for large inputs and never optimal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace code_compress_for_tests {

// Compresses all but the first head bytes of data. Returns the section bytes;
// the caller checks that the result is not longer than data (extra >= 0).
inline std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, std::size_t head,
                                          std::size_t window = 4096) {
  const std::size_t n = data.size();
  // Items in decoding order: a literal byte, or (length, displacement).
  struct Item {
    bool ref;
    std::uint8_t lit;
    unsigned len, disp;
  };
  std::vector<Item> items;
  std::size_t p = n;
  while (p > head) {
    unsigned best_len = 0, best_disp = 0;
    const std::size_t max_disp = std::min<std::size_t>(window, 4096);
    for (std::size_t disp = 0; disp < max_disp && p + disp + 2 < n; ++disp) {
      unsigned len = 0;
      while (len < 18 && p - len > head && data[p - 1 - len] == data[p - 1 - len + disp + 3]) ++len;
      if (len > best_len) best_len = len, best_disp = static_cast<unsigned>(disp);
      if (best_len == 18) break;
    }
    if (best_len >= 3) {
      items.push_back({true, 0, best_len, best_disp});
      p -= best_len;
    } else {
      items.push_back({false, data[p - 1], 0, 0});
      p -= 1;
    }
  }
  // Reading order: flag, then up to eight items (MSB first); b1 before b2.
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < items.size(); i += 8) {
    const std::size_t flag_at = stream.size();
    stream.push_back(0);
    for (std::size_t k = 0; k < 8 && i + k < items.size(); ++k) {
      const Item& it = items[i + k];
      if (it.ref) {
        stream[flag_at] |= static_cast<std::uint8_t>(0x80 >> k);
        stream.push_back(static_cast<std::uint8_t>(((it.len - 3) << 4) | (it.disp >> 8)));
        stream.push_back(static_cast<std::uint8_t>(it.disp & 0xFF));
      } else {
        stream.push_back(it.lit);
      }
    }
  }
  std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
  out.insert(out.end(), stream.rbegin(), stream.rend());
  const std::size_t hdr_len = 8;
  const std::size_t enc_len = stream.size() + hdr_len;
  const std::size_t in_len = out.size() + hdr_len;
  const std::uint32_t extra = static_cast<std::uint32_t>(n - std::min(n, in_len));
  const std::uint8_t footer[8] = {std::uint8_t(enc_len), std::uint8_t(enc_len >> 8), std::uint8_t(enc_len >> 16),
                                  std::uint8_t(hdr_len), std::uint8_t(extra),        std::uint8_t(extra >> 8),
                                  std::uint8_t(extra >> 16), std::uint8_t(extra >> 24)};
  out.insert(out.end(), footer, footer + 8);
  return out;
}

}  // namespace code_compress_for_tests

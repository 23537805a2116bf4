// Resampling keeps a list of (source index, weight) contributions per output
// column and row; edge samples clamp, so an index may repeat. The encoder uses a
// direct floating-point DCT with a cosine table: icons are small, and a plain
// transform keeps the output easy to reason about and identical on every host.
#include "kit_tools/jpeg.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/result.hpp"

namespace jpeg {

namespace {

// Shared by the resampling kernel and the DCT cosine table.
constexpr double kPi = 3.141592653589793;

// One source sample's share in one output sample. The index is already clamped into the source, so
// the resize loops read with it unchecked.
struct Contribution {
  std::size_t index;
  double weight;
};

// Expects x >= 0, since a negative argument would also take the 1.0 branch. That branch supplies
// the limit at zero and avoids 0/0.
double sinc(double x) { return x < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

// Computes one weight list per output position, for a single axis. Both sizes must be non-zero;
// resize_rgb_lanczos3 checks this before calling.
std::vector<std::vector<Contribution>> lanczos3_weights(std::size_t src, std::size_t out) {
  const double scale = double(src) / double(out);
  // When shrinking, the kernel is stretched by the scale so that source samples between output
  // positions still count. When enlarging it keeps its natural width of 3 samples each side.
  const double support = std::max(scale, 1.0);
  const double radius = 3.0 * support;
  std::vector<std::vector<Contribution>> all(out);
  for (std::size_t j = 0; j < out; ++j) {
    // Pixel centres are aligned, not pixel corners. Going from 4 to 2 samples, scale is 2 and
    // output 0 is centred at 2 * 0.5 - 0.5 = 0.5, halfway between sources 0 and 1.
    const double center = scale * (double(j) + 0.5) - 0.5;
    // Signed arithmetic is needed because the window can start before sample 0: with centre 0.5
    // and radius 6, lo is -6.
    const auto lo = static_cast<long long>(std::floor(center - radius));
    const auto hi = static_cast<long long>(std::ceil(center + radius));
    double sum = 0;
    for (long long k = lo; k <= hi; ++k) {
      const double t = std::abs(double(k) - center) / support;
      // The rounded-out window can include samples beyond the kernel. In the 4 to 2 case k = -6
      // gives t = 3.25 and is dropped, while k = -5 gives 2.75 and counts towards sample 0.
      if (!(t < 3.0)) continue;
      const double w = sinc(t) * sinc(t / 3.0);
      if (w == 0.0) continue;
      const long long clamped = std::clamp<long long>(k, 0, static_cast<long long>(src) - 1);
      all[j].push_back({static_cast<std::size_t>(clamped), w});
      sum += w;
    }
    // Sampled kernel weights do not add up to exactly 1. Dividing by their sum keeps a flat colour
    // at the same level after resizing.
    if (sum != 0.0)
      for (auto& c : all[j]) c.weight /= sum;
  }
  return all;
}

// ITU-T T.81 Annex K.1 (luminance) and K.2 (chrominance), natural order.
constexpr std::uint8_t kLumaBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t kChromaBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Natural index of the k-th coefficient in zigzag order (Annex A, Figure A.6).
constexpr std::uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Typical Huffman tables of Annex K.3: code counts per length 1..16, symbols.
struct HuffSpec {
  // The counts must add up to symbols.size(), because canonical_codes takes that many symbols in
  // order and put_dht writes both lists as they stand.
  std::uint8_t counts[16];
  std::vector<std::uint8_t> symbols;
};

const HuffSpec kDcLuma = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffSpec kDcChroma = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const HuffSpec kAcLuma = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
const HuffSpec kAcChroma = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// Code and length per symbol, assigned canonically (Annex C).
struct HuffCodes {
  std::uint16_t code[256] = {};
  // Zero means the symbol has no code. BitWriter::put would then write nothing at all, so a
  // missing symbol would go unnoticed here.
  std::uint8_t length[256] = {};
};

// Hands out consecutive codes within a length and doubles the counter when moving to the next. For
// kDcLuma, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110. A decoder
// rebuilds the same codes from the counts and symbols in the DHT segment.
HuffCodes canonical_codes(const HuffSpec& table) {
  HuffCodes out;
  std::uint32_t code = 0;
  std::size_t next = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < table.counts[len - 1]; ++i) {
      const std::uint8_t sym = table.symbols[next++];
      out.code[sym] = static_cast<std::uint16_t>(code++);
      out.length[sym] = static_cast<std::uint8_t>(len);
    }
    code <<= 1;
  }
  return out;
}

// Scales by percent with rounding: base 16 at scale 50 gives (800 + 50) / 100 = 8. The lower clamp
// matters at scale 0, where each entry would otherwise be 0 and code_block would divide by it; the
// upper one keeps entries within a byte.
std::array<std::uint8_t, 64> scaled_table(const std::uint8_t (&base)[64], int scale) {
  std::array<std::uint8_t, 64> t{};
  for (int i = 0; i < 64; ++i)
    t[i] = static_cast<std::uint8_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
  return t;
}

// Packs variable-length codes into bytes, highest bit first. It holds a reference to the output
// vector, which must outlive it.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void put(std::uint32_t bits, int count) {
    // At most 7 bits are pending between calls, so the 16-bit codes used here fit easily in 32
    // bits. Bits already emitted stay above the pending ones and are cut off by the byte cast in
    // the loop.
    acc_ = (acc_ << count) | (bits & ((1u << count) - 1));
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      emit(static_cast<std::uint8_t>(acc_ >> pending_));
    }
  }
  // Completes the last byte with 1 bits.
  void flush() {
    // With 3 bits pending this appends 31 in 5 bits. It belongs after the last block, as padding
    // in the middle would corrupt the stream.
    if (pending_ > 0) put((1u << (8 - pending_)) - 1, 8 - pending_);
  }

 private:
  void emit(std::uint8_t b) {
    out_.push_back(b);
    // In entropy-coded data a 0xFF byte must be followed by 0x00, or a decoder would read it as
    // the start of a marker. Real markers therefore go straight into the file vector, not through
    // this class.
    if (b == 0xFF) out_.push_back(0x00);
  }
  std::vector<std::uint8_t>& out_;
  std::uint32_t acc_ = 0;
  int pending_ = 0;
};

// Number of bits in the magnitude: 0 gives 0, 1 gives 1, and both 5 and -5 give 3.
int bit_size(int v) {
  unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  int n = 0;
  while (a) {
    ++n;
    a >>= 1;
  }
  return n;
}

// Amplitude bits of a DC difference or AC coefficient of the given size.
std::uint32_t amplitude(int v, int size) {
  // Size must be bit_size(v). With size 3, 5 is sent as 101 and -5 as -5 + 7 = 2, or 010; a
  // leading 0 bit marks a negative value.
  return static_cast<std::uint32_t>(v > 0 ? v : v + (1 << size) - 1);
}

// Tables and output state for one image. Index 0 is luminance and 1 is chrominance in each pair.
// It is initialised by position, so the field order must match the initialiser in encode_rgb_jpeg.
struct Encoder {
  // Indexed by frequency, then sample position. It must be filled before the first code_block
  // call.
  double cosines[8][8];
  std::array<std::uint8_t, 64> quant[2];
  HuffCodes dc[2], ac[2];
  BitWriter bits;

  // Transforms, quantises and entropy-codes one block of level-shifted samples. The DCT is split
  // into a pass over rows and a pass over columns. The predictor belongs to one colour component
  // and is updated for its next block.
  void code_block(const double (&s)[8][8], int table, int& predictor) {
    double t[8][8];
    for (int y = 0; y < 8; ++y)
      for (int u = 0; u < 8; ++u) {
        double acc = 0;
        for (int x = 0; x < 8; ++x) acc += s[y][x] * cosines[u][x];
        t[y][u] = acc;
      }
    const double c0 = 1.0 / std::sqrt(2.0);
    double f[64];
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double acc = 0;
        for (int y = 0; y < 8; ++y) acc += t[y][u] * cosines[v][y];
        // With these factors a flat block of value 10 yields a DC coefficient of 80, eight times
        // the sample value.
        f[v * 8 + u] = 0.25 * (u == 0 ? c0 : 1.0) * (v == 0 ? c0 : 1.0) * acc;
      }
    int q[64];
    for (int k = 0; k < 64; ++k) {
      const int n = kZigzag[k];
      // The result is in zigzag order, while f and the quantisation table are both in natural
      // order, hence the two indices.
      q[k] = static_cast<int>(std::round(f[n] / quant[table][n]));
    }
    const HuffCodes& dct = dc[table];
    const HuffCodes& act = ac[table];
    // The difference has to be taken before the predictor is overwritten. Even with a divisor of 1
    // it stays within 2040 in magnitude, which is size 11, the largest symbol in the DC tables.
    const int diff = q[0] - predictor;
    predictor = q[0];
    const int dsize = bit_size(diff);
    bits.put(dct.code[dsize], dct.length[dsize]);
    if (dsize > 0) bits.put(amplitude(diff, dsize), dsize);
    // Stays 0 when all AC coefficients are zero; the loop below is then skipped and only the
    // end-of-block code follows.
    int last = 0;
    for (int k = 63; k >= 1; --k)
      if (q[k] != 0) {
        last = k;
        break;
      }
    int zeros = 0;
    for (int k = 1; k <= last; ++k) {
      if (q[k] == 0) {
        ++zeros;
        continue;
      }
      // A symbol has four bits for the run, so longer runs first emit 0xF0 for each 16 zeros.
      // After 20 zeros a value of 3 is sent as one 0xF0, then symbol 4 * 16 + 2 = 0x42, then its
      // two amplitude bits.
      while (zeros > 15) {
        bits.put(act.code[0xF0], act.length[0xF0]);
        zeros -= 16;
      }
      const int size = bit_size(q[k]);
      const int sym = zeros * 16 + size;
      bits.put(act.code[sym], act.length[sym]);
      bits.put(amplitude(q[k], size), size);
      zeros = 0;
    }
    // End of block stands for the remaining zeros. If coefficient 63 was coded the block is
    // already full, and an extra code would be read as part of the next block.
    if (last != 63) bits.put(act.code[0x00], act.length[0x00]);
  }
};

// JPEG stores 16-bit values high byte first.
void put_u16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

// The high half of class_id selects DC (0) or AC (1), the low half the table number that the scan
// header refers to.
void put_dht(std::vector<std::uint8_t>& out, std::uint8_t class_id, const HuffSpec& table) {
  put_bytes(out, {0xFF, 0xC4});
  // The segment length includes its own two bytes but not the marker: 31 for a DC table with 12
  // symbols.
  put_u16(out, static_cast<unsigned>(2 + 1 + 16 + table.symbols.size()));
  out.push_back(class_id);
  out.insert(out.end(), table.counts, table.counts + 16);
  out.insert(out.end(), table.symbols.begin(), table.symbols.end());
}

// The length 67 is 2 + 1 + 64. Entries are written in zigzag order, although the table in memory
// is in natural order.
void put_dqt(std::vector<std::uint8_t>& out, std::uint8_t id, const std::array<std::uint8_t, 64>& t) {
  put_bytes(out, {0xFF, 0xDB, 0x00, 67, id});
  for (int k = 0; k < 64; ++k) out.push_back(t[kZigzag[k]]);
}

}  // namespace

// Resizes horizontally into a buffer of doubles, then vertically, rounding just once at the end so
// that the first pass adds no rounding error.
std::vector<std::uint8_t> resize_rgb_lanczos3(std::span<const std::uint8_t> src, std::size_t src_w,
                                              std::size_t src_h, std::size_t out_w, std::size_t out_h) {
  if (src_w == 0 || src_h == 0 || src.size() != src_w * src_h * 3)
    platform::die("resize_rgb_lanczos3: source is not " + std::to_string(src_w) + "x" +
                  std::to_string(src_h) + " RGB");
  // Comes after the source check, so a bad source aborts even when the requested output is empty.
  // It also keeps a zero size out of the scale division.
  if (out_w == 0 || out_h == 0) return {};
  const auto cols = lanczos3_weights(src_w, out_w);
  std::vector<double> mid(src_h * out_w * 3);
  for (std::size_t y = 0; y < src_h; ++y)
    for (std::size_t j = 0; j < out_w; ++j)
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (const auto& w : cols[j]) acc += w.weight * src[(y * src_w + w.index) * 3 + c];
        mid[(y * out_w + j) * 3 + c] = acc;
      }
  const auto rows = lanczos3_weights(src_h, out_h);
  std::vector<std::uint8_t> out(out_w * out_h * 3);
  for (std::size_t i = 0; i < out_h; ++i)
    for (std::size_t j = 0; j < out_w; ++j)
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (const auto& w : rows[i]) acc += w.weight * mid[(w.index * out_w + j) * 3 + c];
        // The kernel has negative lobes, so sums near sharp edges can fall below 0 or exceed 255.
        // Clamping must precede the cast to a byte.
        out[(i * out_w + j) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0, 255.0));
      }
  return out;
}

std::vector<std::uint8_t> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint16_t width,
                                          std::uint16_t height, std::uint8_t quality) {
  const std::size_t w = width, h = height;
  if (rgb.size() != w * h * 3)
    platform::die("encode_rgb_jpeg: image is not " + std::to_string(w) + "x" + std::to_string(h) + " RGB");
  const int q = std::clamp<int>(quality, 1, 100);
  // Quality 25 gives scale 200, 50 gives 100, 75 gives 50 and 100 gives 0, so higher quality means
  // smaller divisors.
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;

  std::vector<std::uint8_t> file;
  file.reserve(w * h);
  // Scan data is collected apart from the headers and appended once it is complete. It must be
  // declared before the encoder, whose BitWriter refers to it.
  std::vector<std::uint8_t> entropy;
  entropy.reserve(w * h);
  Encoder enc{{}, {scaled_table(kLumaBase, scale), scaled_table(kChromaBase, scale)},
              {canonical_codes(kDcLuma), canonical_codes(kDcChroma)},
              {canonical_codes(kAcLuma), canonical_codes(kAcChroma)},
              BitWriter(entropy)};
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) enc.cosines[u][x] = std::cos((2 * x + 1) * u * kPi / 16);

  //   SOI, APP0 "JFIF\0" v1.01, no units, density 1x1, no thumbnail
  put_bytes(file, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  put_dqt(file, 0, enc.quant[0]);
  put_dqt(file, 1, enc.quant[1]);
  //   SOF0: 8-bit, height, width, 3 components (id, 1x1 sampling, quant table)
  put_bytes(file, {0xFF, 0xC0, 0x00, 17, 8});
  put_u16(file, height);
  put_u16(file, width);
  put_bytes(file, {3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1});
  // These class and number bytes must agree with the table selectors in the scan header below:
  // 0x00 for the first component and 0x11 for the other two.
  put_dht(file, 0x00, kDcLuma);
  put_dht(file, 0x10, kAcLuma);
  put_dht(file, 0x01, kDcChroma);
  put_dht(file, 0x11, kAcChroma);
  //   SOS: 3 components (id, DC/AC tables), spectral 0..63, approximation 0
  put_bytes(file, {0xFF, 0xDA, 0x00, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});

  // One running DC value per component, carried across the whole image. Both chrominance
  // components share tables but must not share a predictor.
  int predictors[3] = {0, 0, 0};
  // Block counts round up: a width of 20 needs 3 blocks, the last covering columns 16 to 23.
  for (std::size_t by = 0; by < (h + 7) / 8; ++by)
    for (std::size_t bx = 0; bx < (w + 7) / 8; ++bx) {
      double ycc[3][8][8];
      for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 8; ++x) {
          // Positions past the edge repeat the last column or row, so in that example columns 20
          // to 23 read column 19.
          const std::size_t px = std::min(bx * 8 + x, w - 1);
          const std::size_t py = std::min(by * 8 + y, h - 1);
          const std::uint8_t* p = &rgb[(py * w + px) * 3];
          const double r = p[0], g = p[1], b = p[2];
          // Subtracting 128 centres luminance on zero for the DCT. The chrominance weights each
          // sum to zero, so those values are centred already.
          ycc[0][y][x] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
          ycc[1][y][x] = -0.168736 * r - 0.331264 * g + 0.5 * b;
          ycc[2][y][x] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
      // Blocks are interleaved in the component order declared in the scan header.
      for (int c = 0; c < 3; ++c) enc.code_block(ycc[c], c == 0 ? 0 : 1, predictors[c]);
    }
  // Must run before the copy below, or the last partial byte would be lost.
  enc.bits.flush();
  file.insert(file.end(), entropy.begin(), entropy.end());
  put_bytes(file, {0xFF, 0xD9});
  return file;
}

}  // namespace jpeg

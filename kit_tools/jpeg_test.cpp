// The icon encoder and resampler, with djpeg as the outside decoder.
#include "kit_tools/jpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// rgb holds width * height * 3 bytes, interleaved and row by row, the same layout image() builds,
// so psnr can compare a decoded picture with its source byte by byte.
struct Ppm {
  int width = 0, height = 0;
  Bytes rgb;
};

// Decodes with the system's djpeg (the outside oracle); fails the test when
// djpeg is missing or rejects the file.
Ppm djpeg_decode(const Bytes& jpg) {
  // The process ID in the directory name keeps test processes running side by side apart, and the
  // counter gives each call within one process its own file names.
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() / ("ko2vr_jpeg_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / ("in" + std::to_string(counter) + ".jpg");
  const fs::path out = dir / ("out" + std::to_string(counter++) + ".ppm");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), std::streamsize(jpg.size()));
  const std::string cmd = "djpeg -pnm -outfile '" + out.string() + "' '" + in.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "djpeg failed (is it installed?): " << cmd;
  Ppm p;
  std::ifstream f(out, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> p.width >> p.height >> maxval;
  // Extraction stops right after maxval. Exactly one separator byte follows, and it must be
  // dropped singly, since a first pixel byte may itself have the value of a blank or line feed.
  f.get();
  EXPECT_EQ(magic, "P6");
  p.rgb.resize(std::size_t(p.width) * p.height * 3);
  f.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
  fs::remove_all(dir);
  return p;
}

// Peak signal-to-noise ratio in decibels over all channel bytes: a picture in which each byte is
// off by one has a mean squared error of 1 and scores 10 * log10(65025), about 48.1. The loop runs
// over a, so b must be at least as long.
double psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Identical inputs would divide by zero below; 99 is a finite score above each threshold used
  // here.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

// The same arguments give the same bytes, because mt19937's sequence is fixed by the C++ standard.
// Only the noise kind depends on the seed.
Bytes image(int w, int h, std::uint32_t seed, int kind) {
  Bytes img(std::size_t(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        std::uint8_t v = 0;
        switch (kind) {
          // max() keeps a one-pixel-wide image from dividing by zero. Sums above 255 wrap, so the
          // gradient has hard jumps too: with w = 256, x = 255, y = 0 and c = 2 the sum is 375,
          // stored as 119.
          case 0: v = static_cast<std::uint8_t>((x * 255 / std::max(1, w - 1) + c * 60 + y) & 0xFF); break;  // gradient
          case 1: v = static_cast<std::uint8_t>(rng()); break;  // noise
          case 2: v = ((x + y) & 1) ? 255 : 0; break;          // 1-pixel checkerboard
        }
        img[(std::size_t(y) * w + x) * 3 + c] = v;
      }
  return img;
}

// The bytes between the SOS segment and EOI.
Bytes entropy_of(const Bytes& jpg) {
  for (std::size_t i = 0; i + 3 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) {
      // The big-endian segment length counts its own two bytes but not the marker, hence i + 2 +
      // length. A length of 12 puts the first entropy byte at i + 14.
      const std::size_t start = i + 2 + (jpg[i + 2] << 8 | jpg[i + 3]);
      return Bytes(jpg.begin() + std::ptrdiff_t(start), jpg.end() - 2);
    }
  ADD_FAILURE() << "no SOS";
  return {};
}

// The quantisation table with the given id, back in natural order.
std::array<int, 64> dqt_of(const Bytes& jpg, int id) {
  static constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::array<int, 64> t{};
  // After the marker come two length bytes, then one byte with the precision in its high half and
  // the table id in its low half. For 8-bit tables it equals the id. Only the first table of a DQT
  // segment is found this way, so the encoder has to write one segment per table.
  for (std::size_t i = 0; i + 4 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDB && jpg[i + 4] == id) {
      // The file stores entries in zigzag order: the one at k = 2 belongs at natural index 8, the
      // start of the second row.
      for (int k = 0; k < 64; ++k) t[kZigzag[k]] = jpg[i + 5 + k];
      return t;
    }
  ADD_FAILURE() << "no DQT " << id;
  return t;
}

TEST(Jpeg, DjpegDecodesCloseToTheSource) {
  struct Case {
    int w, h, kind, quality;
    double min_psnr;
  };
  // The thresholds follow how hard the content is to compress: noise and quality 0 lose far more
  // than a gradient at 92. Sizes such as 9 x 1 and 17 x 13 are not multiples of 8 and so need
  // partly filled blocks.
  const Case cases[] = {
      {256, 256, 0, 92, 38}, {256, 256, 1, 92, 20}, {9, 1, 0, 92, 30},    {17, 13, 0, 75, 25},
      {1, 1, 0, 92, 30},     {8, 8, 2, 100, 40},    {16, 24, 2, 100, 40}, {40, 40, 0, 0, 5},
  };
  for (const auto& c : cases) {
    const Bytes src = image(c.w, c.h, 5, c.kind);
    const Bytes jpg = jpeg::encode_rgb_jpeg(src, std::uint16_t(c.w), std::uint16_t(c.h), std::uint8_t(c.quality));
    const Ppm p = djpeg_decode(jpg);
    // These must stop the test, not just record a failure: psnr indexes src by the decoded
    // picture's size and would read past its end if that were larger.
    ASSERT_EQ(p.width, c.w);
    ASSERT_EQ(p.height, c.h);
    EXPECT_GE(psnr(p.rgb, src), c.min_psnr) << c.w << "x" << c.h << " kind " << c.kind << " q" << c.quality;
  }
}

TEST(Jpeg, HeaderIsBaselineJfif) {
  const Bytes jpg = jpeg::encode_rgb_jpeg(image(256, 256, 1, 0), 256, 256, 92);
  // SOI, a 16-byte APP0 segment with JFIF version 1.1 and no thumbnail, then the start of a DQT
  // segment. Its length 0x43 is 67 = 2 + 1 + 64, so it holds exactly one 8-bit table, the one with
  // id 0.
  const Bytes start = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,
                       0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  EXPECT_EQ(Bytes(jpg.begin(), jpg.begin() + std::ptrdiff_t(start.size())), start);
  // Baseline frame header: 8 bits per sample, 256 x 256, three components. Each has sampling 0x11,
  // so chroma is not subsampled; the first uses table 0, the others table 1.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x00, 0x01, 0x00, 0x03,
                     0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  EXPECT_NE(std::search(jpg.begin(), jpg.end(), sof.begin(), sof.end()), jpg.end());
  EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  // No restart markers, comments or progressive frames.
  for (std::uint8_t marker : {0xDD, 0xFE, 0xC2})
    for (std::size_t i = 0; i + 1 < jpg.size(); ++i)
      ASSERT_FALSE(jpg[i] == 0xFF && jpg[i + 1] == marker) << int(marker);
}

TEST(Jpeg, QualityScalesTheAnnexTables) {
  const Bytes img = image(8, 8, 1, 0);
  // Quality 50 means a scale of 100 percent, which leaves the standard tables unchanged. The
  // indices are in natural order because dqt_of undoes the zigzag.
  const std::array<int, 64> luma50 = dqt_of(jpeg::encode_rgb_jpeg(img, 8, 8, 50), 0);
  EXPECT_EQ(luma50[0], 16);
  EXPECT_EQ(luma50[1], 11);
  EXPECT_EQ(luma50[63], 99);
  const std::array<int, 64> chroma50 = dqt_of(jpeg::encode_rgb_jpeg(img, 8, 8, 50), 1);
  EXPECT_EQ(chroma50[0], 17);
  EXPECT_EQ(chroma50[3], 47);
  EXPECT_EQ(chroma50[63], 99);
  // Quality 0 must act like 1. That scale is 5000, so even the smallest luma entry, 10, becomes
  // 500 and is capped at 255, the most an 8-bit table can hold.
  for (int q : {0, 1})
    for (int v : dqt_of(jpeg::encode_rgb_jpeg(img, 8, 8, std::uint8_t(q)), 0)) EXPECT_EQ(v, 255) << "q" << q;
  // Values above 100 must act like 100. The scale is then 0 and each entry would round to 0, which
  // cannot serve as a divisor, so 1 is the floor.
  for (int q : {100, 255})
    for (int v : dqt_of(jpeg::encode_rgb_jpeg(img, 8, 8, std::uint8_t(q)), 1)) EXPECT_EQ(v, 1) << "q" << q;
  // Quality 92: scale 16, (16 * 16 + 50) / 100 = 3.
  EXPECT_EQ(dqt_of(jpeg::encode_rgb_jpeg(img, 8, 8, 92), 0)[0], 3);
}

TEST(Jpeg, MidGreyCodesEveryBlockAsDcZeroAndEndOfBlock) {
  // Y DC size 0 = 00, Y EOB = 1010, chroma DC size 0 = 00, chroma EOB = 00:
  // 14 bits per unit. One unit gives 0x28 and six bits padded with ones.
  const Bytes one(8 * 8 * 3, 128);
  EXPECT_EQ(entropy_of(jpeg::encode_rgb_jpeg(one, 8, 8, 92)), (Bytes{0x28, 0x03}));
  const Bytes grey(256 * 256 * 3, 128);
  // 256 x 256 pixels make 32 * 32 = 1024 units. Their 14336 bits fill 1792 bytes exactly, so there
  // is no padding, and the pattern holds no 0xFF byte that would need stuffing.
  const Bytes e = entropy_of(jpeg::encode_rgb_jpeg(grey, 256, 256, 92));
  EXPECT_EQ(e.size(), 1024u * 14 / 8);
}

TEST(Jpeg, UniformColourDecodesToThatColour) {
  Bytes red(256 * 256 * 3);
  for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 200, red[i + 1] = 30, red[i + 2] = 40;
  const Ppm p = djpeg_decode(jpeg::encode_rgb_jpeg(red, 256, 256, 92));
  for (std::size_t i = 0; i < p.rgb.size(); i += 3) {
    // A flat block has only a DC coefficient, eight times the sample level. At quality 92 its step
    // is 3, so quantising shifts a level by at most 1.5 / 8; the rest of the tolerance covers
    // rounding in the colour conversions.
    ASSERT_NEAR(p.rgb[i], 200, 2);
    ASSERT_NEAR(p.rgb[i + 1], 30, 2);
    ASSERT_NEAR(p.rgb[i + 2], 40, 2);
  }
}

TEST(Jpeg, EntropyBytesFFAreStuffed) {
  const Bytes e = entropy_of(jpeg::encode_rgb_jpeg(image(256, 256, 3, 1), 256, 256, 92));
  std::size_t stuffed = 0;
  for (std::size_t i = 0; i + 1 < e.size(); ++i)
    if (e[i] == 0xFF) {
      ASSERT_EQ(e[i + 1], 0x00) << "at " << i;
      ++stuffed;
    }
  // Without a single 0xFF in the data the loop above would have checked nothing.
  EXPECT_GT(stuffed, 0u);
  // The loop stops before the last byte, so an 0xFF there, lacking its 0x00, has to be caught
  // here.
  EXPECT_NE(e.back(), 0xFF);
}

TEST(Jpeg, OutputIsReproducible) {
  const Bytes img = image(256, 256, 9, 1);
  EXPECT_EQ(jpeg::encode_rgb_jpeg(img, 256, 256, 92), jpeg::encode_rgb_jpeg(img, 256, 256, 92));
}

TEST(Resize, UniformAndIdentityCases) {
  const Bytes px = {10, 200, 77};
  const Bytes big = jpeg::resize_rgb_lanczos3(px, 1, 1, 256, 256);
  ASSERT_EQ(big.size(), 256u * 256 * 3);
  // With one source pixel each output must equal it, which holds only if the filter weights add up
  // to one and nothing from outside the image enters the sum.
  for (std::size_t i = 0; i < big.size(); i += 3) ASSERT_EQ(Bytes(big.begin() + std::ptrdiff_t(i), big.begin() + std::ptrdiff_t(i) + 3), px);

  // At equal size the Lanczos kernel is 1 at the pixel itself and 0 at whole-pixel distances, so
  // even noise must come back unchanged. The 7 x 3 case would show width and height being swapped.
  for (auto [w, h] : {std::pair{48, 48}, std::pair{7, 3}}) {
    const Bytes src = image(w, h, 2, 1);
    EXPECT_EQ(jpeg::resize_rgb_lanczos3(src, std::size_t(w), std::size_t(h), std::size_t(w), std::size_t(h)), src);
  }
  EXPECT_TRUE(jpeg::resize_rgb_lanczos3(px, 1, 1, 0, 5).empty());
  EXPECT_TRUE(jpeg::resize_rgb_lanczos3(px, 1, 1, 5, 0).empty());
}

TEST(Resize, IconUpscaleKeepsUniformAreasAndClamps) {
  // A 48 x 48 image, left half black and right half white: the upscaled image
  // stays exactly black and white away from the edge.
  Bytes src(48 * 48 * 3);
  for (int y = 0; y < 48; ++y)
    for (int x = 24; x < 48; ++x)
      for (int c = 0; c < 3; ++c) src[(y * 48 + x) * 3 + c] = 255;
  const Bytes out = jpeg::resize_rgb_lanczos3(src, 48, 48, 256, 256);
  for (int y = 0; y < 256; ++y) {
    EXPECT_EQ(out[(y * 256 + 0) * 3], 0);
    EXPECT_EQ(out[(y * 256 + 100) * 3], 0);
    EXPECT_EQ(out[(y * 256 + 150) * 3], 255);
    EXPECT_EQ(out[(y * 256 + 255) * 3], 255);
  }
  // Beyond three source pixels from the edge nothing of the other side shows.
  for (int x = 90; x < 112; ++x) EXPECT_EQ(out[(10 * 256 + x) * 3], 0) << x;
  // The kernel reaches three source pixels. Column 145 is centred at 145.5 * 48 / 256 = 27.28,
  // which is 3.28 past the edge at 24; column 111, the last one of the loop above, is centred at
  // 20.91, 3.09 before it.
  for (int x = 145; x < 170; ++x) EXPECT_EQ(out[(10 * 256 + x) * 3], 255) << x;
  // At the edge itself the values lie in between.
  EXPECT_GT(out[(10 * 256 + 127) * 3], 0);
  // Columns 127 and 128 are centred at 23.91 and 24.09, one on each side of the edge.
  EXPECT_LT(out[(10 * 256 + 128) * 3], 255);
}

}  // namespace

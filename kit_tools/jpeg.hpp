// The title icon as a JPEG: a separable Lanczos-3 resampler and a baseline
// sequential (JFIF, 4:4:4, typical Huffman tables) encoder for packed 8-bit RGB.
// Both are pure functions of their inputs, so the icon file is reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace jpeg {

// Rows top to bottom, pixels left to right, R G B bytes. The source must hold
// src_w * src_h * 3 bytes with both sizes at least 1 (else the program aborts).
std::vector<std::uint8_t> resize_rgb_lanczos3(std::span<const std::uint8_t> src, std::size_t src_w,
                                              std::size_t src_h, std::size_t out_w, std::size_t out_h);

// A complete JPEG file; rgb must hold width * height * 3 bytes (else aborts).
// Quality 0 counts as 1, above 100 as 100.
std::vector<std::uint8_t> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint16_t width,
                                          std::uint16_t height, std::uint8_t quality);

}  // namespace jpeg

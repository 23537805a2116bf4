// Decompression of a 3DS executable's ExeFS .code section: the bottom-up LZ
// scheme whose footer sits at the end and whose output is produced backwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace ctr_extract {

// The code image of a compressed .code section, or the message that tells why
// the section cannot be decoded (encrypted or damaged footers included).
platform::Result<std::vector<std::uint8_t>> decompress_exefs_code(std::span<const std::uint8_t> in);

}  // namespace ctr_extract

// Decompression of a 3DS executable's ExeFS .code section: the bottom-up LZ
// scheme whose footer sits at the end and whose output is produced backwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace ctr_extract {

// Output size no section may claim (512 MiB).
inline constexpr std::uint64_t kMaxCodeOutput = 0x20000000;

// The code image of a compressed .code section, or the message that tells why
// the section cannot be decoded (encrypted or damaged footers included). A
// footer claiming more than max_output bytes (the ExHeader's page total when
// the caller knows it) is damaged: nothing is allocated for it.
platform::Result<std::vector<std::uint8_t>> decompress_exefs_code(std::span<const std::uint8_t> in,
                                                                  std::uint64_t max_output = kMaxCodeOutput);

}  // namespace ctr_extract

// Stored (uncompressed) ZIP archives built in memory. Every field that could
// carry host data is fixed (timestamp 2024-01-01 00:00, Unix modes 0755 for
// folders and 0644 for files), so the same entries always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zip_store {

// A name ending in "/" is a folder; its data is empty.
struct Entry {
  std::string name;
  std::vector<std::uint8_t> data;
};

// CRC-32 of ISO 3309 as ZIP uses it (reflected 0xEDB88320, complemented).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// Entries in the order given: local records, central directory, end record.
// Names longer than 65,535 bytes, more than 65,535 entries or an archive past
// 4 GiB have no field to go in (no ZIP64 is written): a caller passing them
// breaks an invariant and the program ends with a diagnostic.
std::vector<std::uint8_t> build_store_zip(const std::vector<Entry>& entries);

}  // namespace zip_store

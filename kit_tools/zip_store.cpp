// One pass over the entries: each local record goes straight into the archive
// while its central header collects in a second buffer that is appended last.
#include "kit_tools/zip_store.hpp"

#include <array>
#include <limits>

#include "platform/result.hpp"

namespace zip_store {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixed record fields.
constexpr std::uint32_t kLocalSig = 0x04034B50;
// put32 writes the low byte first, so this value is stored as 50 4B 01 02, the letters PK and two
// numbers.
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint16_t kVersionNeeded = 20;      // 2.0: folders, stored data
constexpr std::uint16_t kVersionMadeBy = 0x0314;  // host 3 (Unix), 2.0
constexpr std::uint16_t kMethodStored = 0;
// Time and date are constants, so equal entries give byte-identical archives whenever they are
// built.
constexpr std::uint16_t kDosTime = 0;        // 00:00:00
constexpr std::uint16_t kDosDate = 0x5821;   // (2024-1980)<<9 | 1<<5 | 1
constexpr std::uint32_t kFolderAttrs = 0x41ED0010;  // drwxr-xr-x << 16 | MS-DOS directory
constexpr std::uint32_t kFileAttrs = 0x81A40000;    // -rw-r--r-- << 16

// Entry i is the remainder after shifting the byte i through eight steps of the reflected
// polynomial. For i = 128, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Zip fields are little-endian. Writing by shifts gives that order on any host, and put32 builds
// on it by sending its low half first.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Sizes and offsets have 32-bit fields here, so a larger value is refused instead of being cut to
// its low bits. 0xFFFFFFFF still passes, one more does not.
std::uint32_t fit32(std::size_t v, const char* what) {
  if (v > std::numeric_limits<std::uint32_t>::max()) platform::die(std::string("zip ") + what + " past 4 GiB");
  return static_cast<std::uint32_t>(v);
}
std::uint16_t fit16(std::size_t v, const char* what) {
  if (v > std::numeric_limits<std::uint16_t>::max()) platform::die(std::string("zip ") + what + " past 65,535");
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// The register starts with all bits set and is inverted at the end, so empty data, such as a
// folder's, gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Entries are stored in the given order with names unchanged, and duplicates are not looked for.
// An empty list yields just the 22-byte end record.
std::vector<std::uint8_t> build_store_zip(const std::vector<Entry>& entries) {
  Bytes out, central;
  const std::uint16_t count = fit16(entries.size(), "entry count");
  for (const auto& e : entries) {
    // A trailing slash marks a folder and affects nothing but the attributes. The test for an
    // empty name comes first because back() needs a character.
    const bool folder = !e.name.empty() && e.name.back() == '/';
    const std::uint32_t crc = crc32(e.data.data(), e.data.size());
    const std::uint32_t size = fit32(e.data.size(), "entry size");
    const std::uint16_t name_len = fit16(e.name.size(), "name length");
    // Taken before the record is written, so it points at the local signature. A local header is
    // 30 bytes plus the name: after a first entry "a/" without data, the next offset is 32.
    const std::uint32_t offset = fit32(out.size(), "entry offset");

    put32(out, kLocalSig);
    put16(out, kVersionNeeded);
    put16(out, 0);  // flags
    put16(out, kMethodStored);
    put16(out, kDosTime);
    put16(out, kDosDate);
    // Checksum and size are known before the header is written, so they stand here directly and
    // the flags can stay 0. Stored data makes both sizes equal.
    put32(out, crc);
    put32(out, size);  // compressed
    put32(out, size);  // uncompressed
    put16(out, name_len);
    put16(out, 0);  // extra field length
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());

    put32(central, kCentralSig);
    put16(central, kVersionMadeBy);
    put16(central, kVersionNeeded);
    put16(central, 0);  // flags
    put16(central, kMethodStored);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra field length
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number start
    put16(central, 0);  // internal attributes
    put32(central, folder ? kFolderAttrs : kFileAttrs);
    put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  // Must be read before the central headers are appended, while the end of out is still where the
  // directory will start.
  const std::uint32_t dir_offset = fit32(out.size(), "central directory offset");
  const std::uint32_t dir_size = fit32(central.size(), "central directory size");
  out.insert(out.end(), central.begin(), central.end());
  // Called for its check alone: 22 bytes is the length of the end record that follows, counted
  // before it is written.
  fit32(out.size() + 22, "archive size");
  put32(out, kEndSig);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-part file.
  put16(out, count);
  put16(out, count);
  put32(out, dir_size);
  put32(out, dir_offset);
  put16(out, 0);  // comment length
  return out;
}

}  // namespace zip_store

// Readers of decrypted 3DS title containers held in one file: CIA, NCSD (.3ds,
// .cci) and bare NCCH (.cxi), with the ExeFS table and the SMDH icon. Nothing is
// decrypted; every read is bounded by the image and every failure is a finished
// message. Integers are little-endian except in the CIA's title metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ctr_extract {

using Bytes = std::vector<std::uint8_t>;

// Where container messages send the user for help on dumping titles: the
// Dumps section of the README next to the program when it is there, else of
// "the kit's README" in words, so the text means something without a link.
std::string dump_help_reference();

constexpr std::uint64_t kMediaUnit = 512;
constexpr std::size_t kSmdhSize = 0x36C0;

// A read-only dump file descriptor, closed on destruction.
class DumpFile {
 public:
  DumpFile() = default;
  explicit DumpFile(int fd) : fd_(fd) {}
  DumpFile(DumpFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DumpFile& operator=(DumpFile&& o) noexcept;
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;
  ~DumpFile();

  // "open {path}: {error}" on failure.
  static platform::Result<DumpFile> open(const std::filesystem::path& path);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The dump file seen as one image: [base, base + size) of the file.
struct RomWindow {
  const DumpFile* file = nullptr;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

// Offsets are in the window.
struct NcchPartition {
  std::uint64_t ncch_offset = 0;
  std::uint64_t code_offset = 0;
  std::uint64_t code_size = 0;
  std::uint64_t exheader_offset = 0;
  std::uint64_t romfs_offset = 0;
  std::uint64_t romfs_size = 0;
  bool code_compressed = false;
};

struct ExefsEntry {
  std::string name;
  std::uint32_t offset = 0;  // from the end of the 0x200-byte ExeFS header
  std::uint32_t size = 0;
};

platform::Result<Bytes> read_rom_at(const RomWindow& w, std::uint64_t offset, std::uint64_t length,
                                    std::string_view what);

platform::Result<std::pair<std::uint64_t, std::uint64_t>> check_range_in_partition(
    std::uint64_t start, std::uint64_t length, std::uint64_t partition_start,
    std::uint64_t partition_end, std::string_view what);

// (offset, size) of the first content of a CIA.
platform::Result<std::pair<std::uint64_t, std::uint64_t>> read_cia_contents(const DumpFile& file,
                                                                           std::uint64_t file_size);

platform::Result<NcchPartition> read_ncch_partition(const RomWindow& w, std::uint64_t offset,
                                                    std::uint64_t size, unsigned index);

// The title's executable partition of an NCSD or bare NCCH; failures come back
// wrapped as "cannot read {dump}: {reason}" with the help hint, unless the
// reason already carries it.
platform::Result<NcchPartition> locate_executable_partition(const RomWindow& w,
                                                            const std::filesystem::path& dump_path);

// Entry i (0..9) of a 0x200-byte ExeFS header.
ExefsEntry parse_exefs_entry(std::span<const std::uint8_t> header, unsigned i);

std::string smdh_region_text(std::span<const std::uint8_t> icon);
std::string smdh_display_title(std::span<const std::uint8_t> icon);
std::string sanitize_title_text(std::span<const std::uint8_t> bytes, std::size_t byte_count);

// 48 x 48 RGB, rows top to bottom; the icon must be a complete SMDH.
Bytes decode_smdh_large_icon(std::span<const std::uint8_t> icon);

}  // namespace ctr_extract

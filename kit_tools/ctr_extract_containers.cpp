// Container parsing reads each header once into a byte string and takes every
// field from there, so no field is read past the bytes a read returned. The
// executable partition is the first one that passes every check.
#include "kit_tools/ctr_extract_containers.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kit_tools/unicode_text.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace ctr_extract {

std::string dump_help_reference() {
  constexpr std::string_view kSection = "the Dumps section of ";
  if (auto dir = platform::program_dir()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*dir / "README.md", ec))
      return std::string(kSection) + platform::display(*dir / "README.md");
  }
  return std::string(kSection) + "the kit's README";
}

namespace {

using platform::fail;

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
std::uint64_t align64(std::uint64_t v) { return (v + 63) & ~std::uint64_t(63); }

// "{text}see {help page})": every message citing the help page ends this way.
std::string with_help(std::string_view text) { return std::string(text) + "see " + dump_help_reference() + ")"; }

std::string encrypted_dump_message() { return with_help("this dump is still encrypted; decrypt it first ("); }

// Reads exactly n bytes at the absolute offset; false at end of file or on error.
bool read_exact_at(const DumpFile& f, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                   int& seek_errno) {
  seek_errno = 0;
  if (::lseek(f.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    seek_errno = errno;
    return false;
  }
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(f.fd(), out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// CIA title metadata signature blocks of types 0x10000..0x10005 (type word
// included): RSA-4096, RSA-2048, ECDSA, each with SHA-1 and SHA-256.
constexpr std::uint64_t kTmdSignatureBlock[6] = {4 + 572, 4 + 316, 4 + 124, 4 + 572, 4 + 316, 4 + 124};

// NCCH header fields.
constexpr std::size_t kNcchMagic = 0x100;
constexpr std::size_t kNcchExheaderSize = 0x180;
constexpr std::size_t kNcchContentType = 0x18D;  // bit 1: executable
constexpr std::size_t kNcchFlags = 0x18F;        // bit 2: no encryption
constexpr std::size_t kNcchExefsOffset = 0x1A0;
constexpr std::size_t kNcchExefsSize = 0x1A4;
constexpr std::size_t kNcchRomfsOffset = 0x1B0;
constexpr std::size_t kNcchRomfsSize = 0x1B4;

// SMDH fields.
constexpr std::size_t kSmdhShortTitle = 0x208;
constexpr std::size_t kSmdhLongTitle = 0x288;
constexpr std::size_t kSmdhRegion = 0x2018;
constexpr std::size_t kSmdhLargeIcon = 0x24C0;

constexpr const char* kRegionNames[7] = {"Japan", "North America", "Europe", "Australia",
                                         "China", "Korea",         "Taiwan"};

bool has_smdh_magic(std::span<const std::uint8_t> icon) {
  return icon.size() >= 4 && std::memcmp(icon.data(), "SMDH", 4) == 0;
}

bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

}  // namespace

DumpFile& DumpFile::operator=(DumpFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DumpFile::~DumpFile() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<DumpFile> DumpFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + platform::errno_text(errno));
  return DumpFile(fd);
}

platform::Result<Bytes> read_rom_at(const RomWindow& w, std::uint64_t offset, std::uint64_t length,
                                    std::string_view what) {
  const std::string name(what);
  if (offset + length < offset) return fail("overflow reading " + name);
  if (w.size < offset + length) return fail("the ROM is truncated while reading " + name);
  Bytes out(length);
  int seek_errno = 0;
  if (!read_exact_at(*w.file, w.base + offset, out.data(), out.size(), seek_errno)) {
    if (seek_errno) return fail("seek " + name + ": " + platform::errno_text(seek_errno));
    return fail("the ROM is truncated while reading " + name);
  }
  return out;
}

platform::Result<std::pair<std::uint64_t, std::uint64_t>> check_range_in_partition(
    std::uint64_t start, std::uint64_t length, std::uint64_t partition_start,
    std::uint64_t partition_end, std::string_view what) {
  const std::uint64_t end = start + length;
  if (partition_start <= start && end >= start && end <= partition_end && length > 0)
    return std::pair{start, end};
  return fail(std::string(what) + " lies outside the selected title partition");
}

platform::Result<std::pair<std::uint64_t, std::uint64_t>> read_cia_contents(const DumpFile& file,
                                                                           std::uint64_t file_size) {
  constexpr const char* kTruncated = "the .cia file is truncated (smaller than a CIA header)";
  if (file_size < 32) return fail(kTruncated);
  // CIA header: 0x00 header size, 0x08 certificate chain size, 0x0C ticket
  // size, 0x10 TMD size, 0x18 u64 size of all contents.
  std::uint8_t hdr[32];
  int seek_errno = 0;
  if (!read_exact_at(file, 0, hdr, sizeof hdr, seek_errno)) {
    if (seek_errno) return fail("seek cia: " + platform::errno_text(seek_errno));
    return fail(kTruncated);
  }
  const std::uint32_t header_size = le32(hdr);
  const std::uint32_t cert_size = le32(hdr + 8);
  const std::uint32_t ticket_size = le32(hdr + 0x0C);
  const std::uint32_t tmd_size = le32(hdr + 0x10);
  const std::uint64_t all_contents = le32(hdr + 0x18) | (std::uint64_t(le32(hdr + 0x1C)) << 32);
  if (header_size < 32) return fail("the .cia has an invalid header size");

  const std::uint64_t tmd_offset = align64(align64(align64(header_size) + cert_size) + ticket_size);
  if (file_size < tmd_offset + 4) return fail("the .cia is shorter than its title metadata");
  std::uint8_t sig[4];
  if (!read_exact_at(file, tmd_offset, sig, sizeof sig, seek_errno)) {
    if (seek_errno) return fail("seek cia tmd: " + platform::errno_text(seek_errno));
    return fail("the .cia is shorter than its title metadata");
  }
  const std::uint32_t sig_index = be32(sig) - 0x10000;
  if (sig_index > 5) return fail("the .cia has no readable title metadata");

  // TMD header (0xC4 bytes) and the content info records (0x900) precede the
  // first content chunk record: id u32, index u16, type u16 (bit 0 of byte 7:
  // encrypted), size u64, all big-endian.
  const std::uint64_t tmd_header = tmd_offset + kTmdSignatureBlock[sig_index];
  if (file_size < tmd_header + 2516) return fail("the .cia is shorter than its content table");
  std::uint8_t rec[16];
  if (!read_exact_at(file, tmd_header + 2500, rec, sizeof rec, seek_errno)) {
    if (seek_errno) return fail("seek cia chunks: " + platform::errno_text(seek_errno));
    return fail("the .cia is shorter than its content table");
  }
  if (rec[7] & 1) return fail(with_help("this .cia is encrypted; a decrypted dump is needed ("));
  const std::uint64_t content_size = be64(rec + 8);
  const std::uint64_t content_offset = align64(tmd_offset + tmd_size);
  const std::uint64_t content_end = content_offset + content_size;
  if (content_size != 0 && content_end >= content_offset && all_contents >= content_size &&
      file_size >= content_end)
    return std::pair{content_offset, content_size};
  return fail("the .cia is shorter than its first content");
}

platform::Result<NcchPartition> read_ncch_partition(const RomWindow& w, std::uint64_t a,
                                                    std::uint64_t b, unsigned index) {
  const std::string part = "partition " + std::to_string(index);
  if (a + b < a) return fail(part + " overflow");
  const std::string header_what = part + " NCCH header";
  if (!(w.size >= a && w.size - a >= 512)) return fail(header_what + " lies outside the selected title partition");
  if (a + b > w.size) return fail(part + " exceeds the ROM size");
  KO2VR_TRY(hdr, read_rom_at(w, a, 512, header_what));
  if (std::memcmp(hdr.data() + kNcchMagic, "NCCH", 4) != 0) return fail(part + " is not an NCCH title");
  if ((hdr[kNcchContentType] & 2) == 0) return fail(part + " is not executable");
  if (le32(&hdr[kNcchExheaderSize]) == 0) return fail(part + " has no ExHeader");
  const std::uint64_t end = a + b;
  KO2VR_CHECK(check_range_in_partition(a + 0x200, 0x800, a, end, "ExHeader"));
  KO2VR_TRY(exheader, read_rom_at(w, a + 0x200, 0x800, "ExHeader"));

  const std::uint32_t exefs_off = le32(&hdr[kNcchExefsOffset]);
  const std::uint32_t exefs_units = le32(&hdr[kNcchExefsSize]);
  if (exefs_off == 0 || exefs_units == 0) return fail(part + " has no ExeFS");
  const std::uint64_t exefs_start = a + exefs_off * kMediaUnit;
  const std::uint64_t exefs_len = exefs_units * kMediaUnit;
  KO2VR_CHECK(check_range_in_partition(exefs_start, exefs_len, a, end, "ExeFS"));
  KO2VR_TRY(exefs, read_rom_at(w, exefs_start, 0x200, "ExeFS"));

  // Only the first eight slots are searched for the code section.
  bool found = false;
  NcchPartition p;
  for (unsigned i = 0; i < 8 && !found; ++i) {
    const ExefsEntry e = parse_exefs_entry(exefs, i);
    if (e.name != ".code") continue;
    const std::uint64_t data = exefs_start + 0x200;
    KO2VR_TRY(range, check_range_in_partition(data + e.offset, e.size, data, exefs_start + exefs_len,
                                              "ExeFS .code"));
    p.code_offset = range.first;
    p.code_size = e.size;
    found = true;
  }
  if (!found) {
    if (hdr[kNcchFlags] & 4)
      return fail(part + " has no readable ExeFS .code section; the ROM may still be encrypted");
    return fail(encrypted_dump_message());
  }

  const std::uint32_t romfs_off = le32(&hdr[kNcchRomfsOffset]);
  const std::uint32_t romfs_units = le32(&hdr[kNcchRomfsSize]);
  if (romfs_off == 0 || romfs_units == 0) return fail(part + " has no RomFS");
  const std::uint64_t romfs_start = a + romfs_off * kMediaUnit;
  const std::uint64_t romfs_len = romfs_units * kMediaUnit;
  KO2VR_CHECK(check_range_in_partition(romfs_start, romfs_len, a, end, "RomFS"));
  KO2VR_TRY(magic, read_rom_at(w, romfs_start, 4, "RomFS header"));
  if (std::memcmp(magic.data(), "IVFC", 4) != 0)
    return fail("the selected title RomFS is not decrypted or has an invalid IVFC header");

  p.ncch_offset = a;
  p.exheader_offset = a + 0x200;
  p.romfs_offset = romfs_start;
  p.romfs_size = romfs_len;
  p.code_compressed = (exheader[0x0D] & 1) != 0;
  return p;
}

platform::Result<NcchPartition> locate_executable_partition(const RomWindow& w,
                                                            const std::filesystem::path& dump_path) {
  auto located = [&]() -> platform::Result<NcchPartition> {
    KO2VR_TRY(hdr, read_rom_at(w, 0, 512, "container header"));
    if (std::memcmp(hdr.data() + 0x100, "NCSD", 4) == 0) {
      // Partition table at 0x120: 8 x (u32 offset, u32 size) in media units.
      std::vector<std::string> tried;
      for (unsigned i = 0; i < 8; ++i) {
        const std::uint64_t off = le32(&hdr[0x120 + i * 8]);
        const std::uint64_t size = le32(&hdr[0x124 + i * 8]);
        if (off == 0 || size == 0) continue;
        auto p = read_ncch_partition(w, off * kMediaUnit, size * kMediaUnit, i);
        if (p.ok()) return p;
        tried.push_back(p.error());
      }
      const std::string encrypted = encrypted_dump_message();
      for (const auto& m : tried)
        if (m == encrypted) return fail(m);
      std::string list;
      for (const auto& m : tried) list += (list.empty() ? "" : "; ") + m;
      return fail("no usable decrypted application partition was found: " +
                  (tried.empty() ? std::string("the partition table is empty") : list));
    }
    if (std::memcmp(hdr.data() + 0x100, "NCCH", 4) == 0) return read_ncch_partition(w, 0, w.size, 0);
    return fail("the selected file is not a Nintendo 3DS NCSD/NCCH image");
  }();
  if (located.ok()) return located;
  const std::string& reason = located.error();
  const bool has_help = reason.find("see " + dump_help_reference() + ")") != std::string::npos;
  return fail("cannot read " + dump_path.string() + ": " + reason +
              (has_help ? std::string() : with_help("\n(a decrypted .3ds, .cci, .cia or .cxi is needed; ")));
}

ExefsEntry parse_exefs_entry(std::span<const std::uint8_t> header, unsigned i) {
  const std::uint8_t* e = header.data() + i * 16;
  std::size_t n = 0;
  while (n < 8 && e[n] != 0) ++n;
  ExefsEntry out;
  out.name = platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(e), n));
  out.offset = le32(e + 8);
  out.size = le32(e + 12);
  return out;
}

std::string smdh_region_text(std::span<const std::uint8_t> icon) {
  if (icon.size() < kSmdhRegion + 4 || !has_smdh_magic(icon)) return {};
  const std::uint32_t bits = le32(&icon[kSmdhRegion]);
  if (bits == 0x7FFFFFFF) return "region free";
  std::string out;
  for (unsigned i = 0; i < 7; ++i)
    if (bits & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(kRegionNames[i]);
  return out;
}

std::string sanitize_title_text(std::span<const std::uint8_t> bytes, std::size_t byte_count) {
  // UTF-16LE up to the first 0 unit; unpaired surrogates become U+FFFD.
  std::u32string text;
  const std::size_t units = std::min(byte_count, bytes.size()) / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t v = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        text.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    text.push_back(u >= 0xD800 && u <= 0xDFFF ? unicode_text::kReplacement : u);
  }
  text = unicode_text::trim_white_space(text);

  bool any_alpha = false, any_lower = false;
  for (char32_t c : text) {
    any_alpha |= unicode_text::is_alphabetic(c);
    any_lower |= unicode_text::is_lowercase(c);
  }
  if (!any_alpha || any_lower) return unicode_text::encode_utf8(text);

  // All capitals (or uncased letters): capitalise word by word.
  std::u32string out;
  bool prev_alpha = false;
  for (char32_t c : text) {
    const bool alpha = unicode_text::is_alphabetic(c);
    if (alpha && prev_alpha)
      unicode_text::append_lower(out, c);
    else if (alpha)
      unicode_text::append_upper(out, c);
    else
      out.push_back(c);
    prev_alpha = alpha;
  }
  return unicode_text::encode_utf8(out);
}

std::string smdh_display_title(std::span<const std::uint8_t> icon) {
  if (icon.size() < kSmdhLongTitle || !has_smdh_magic(icon)) return {};
  const std::string short_title = sanitize_title_text(icon.subspan(kSmdhShortTitle), 0x80);
  std::string long_title;
  if (icon.size() >= kSmdhLongTitle + 0x100) {
    const std::u32string raw =
        unicode_text::decode_utf8_lossy(sanitize_title_text(icon.subspan(kSmdhLongTitle), 0x100));
    std::u32string joined;
    std::size_t start = 0;
    while (start <= raw.size()) {
      std::size_t nl = raw.find(U'\n', start);
      if (nl == std::u32string::npos) nl = raw.size();
      std::u32string_view line(raw.data() + start, nl - start);
      if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
      const std::u32string trimmed = unicode_text::trim_white_space(line);
      start = nl + 1;
      if (trimmed.empty()) continue;
      if (!joined.empty()) {
        const char32_t first = trimmed.front();
        if (is_ascii_lower(first) || unicode_text::is_lowercase(first) || joined.back() == U':')
          joined += U" ";
        else
          joined += U": ";
      }
      joined += trimmed;
    }
    long_title = unicode_text::encode_utf8(joined);
  }
  if (short_title.empty() ||
      (short_title.size() < long_title.size() && long_title.find(short_title) != std::string::npos))
    return long_title;
  return short_title;
}

Bytes decode_smdh_large_icon(std::span<const std::uint8_t> icon) {
  if (icon.size() < kSmdhSize) platform::die("decode_smdh_large_icon: icon is not a complete SMDH");
  Bytes rgb(48 * 48 * 3);
  const std::uint8_t* px = icon.data() + kSmdhLargeIcon;
  // 36 tiles of 8 x 8, tile rows top to bottom; pixels in Morton order.
  for (unsigned tile = 0; tile < 36; ++tile)
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned x = (tile % 6) * 8 + ((i & 1) | ((i >> 1) & 2) | ((i >> 2) & 4));
      const unsigned y = (tile / 6) * 8 + (((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4));
      const unsigned v = px[0] | (px[1] << 8);
      px += 2;
      std::uint8_t* out = &rgb[(y * 48 + x) * 3];
      out[0] = static_cast<std::uint8_t>((v >> 11) * 255 / 31);
      out[1] = static_cast<std::uint8_t>(((v >> 5) & 0x3F) * 255 / 63);
      out[2] = static_cast<std::uint8_t>((v & 0x1F) * 255 / 31);
    }
  return rgb;
}

}  // namespace ctr_extract

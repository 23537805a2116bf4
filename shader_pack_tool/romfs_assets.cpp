// RomFS candidates. The directory tables are title data: the walk visits
// each directory and file entry at most once (cyclic links end there), keeps
// a depth bound and the per-directory entry limits. Folder mode enters no
// symbolic link, file or folder, and stops reading once a total is reached.
#include "shader_pack_tool/romfs_assets.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "shader_pack_tool/byte_span.hpp"

namespace Ko2vrNativeGame {

namespace fs = std::filesystem;

namespace {

// Finds shader asset files in a RomFS and hands their bytes to a visitor one at a time. For an
// image, the header leads to the level 3 tables, a bounded walk collects name matches as absolute
// offsets, and the sorted candidates are read and visited. For a folder, matching paths are
// collected, sorted and read under a total size limit. Both routes refill one buffer, so the
// pointer given to the visitor holds that file only during the call.
constexpr std::string_view kExtensions[] = {".szs", ".bsm", ".bch", ".arc", ".shbin", ".bcsdr", ".bcres", ".bcmdl"};
constexpr std::size_t kStreamBuffer = 256 * 1024;
constexpr std::uint32_t kMaxExponent = 30;
constexpr std::uint64_t kMaxTableBytes = 0x2000000;  // 32 MiB
constexpr std::uint64_t kMaxImageFile = 0x2000000;
// Marks the end of a sibling or file chain in the tables.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint32_t kMaxWalk = 0x10000;  // directories popped; files and pushes per directory
constexpr std::uint32_t kMaxDepth = 256;
constexpr std::uint64_t kFolderTotalBytes = 4ull << 30;  // read in folder mode, all files together

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Candidate {
  std::uint64_t offset, size;
  // Only the offset is compared, so entries that share data count as equal and a stable sort keeps
  // them in walk order.
  bool operator<(const Candidate& o) const { return offset < o.offset; }
};

bool read_at(std::ifstream& in, std::uint64_t offset, std::uint8_t* out, std::uint64_t n) {
  // A short read leaves the stream in a failed state in which seeking would fail too. Clearing it
  // first lets the next candidate be read after a damaged one.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<bool>(in) && static_cast<std::uint64_t>(in.gcount()) == n;
}

// Candidates of the directory tree, each entry visited once.
std::vector<Candidate> walk_tables(ByteSpan dirs, ByteSpan files, std::uint64_t data_base) {
  std::vector<Candidate> out;
  // The root at offset 0 is entered in advance, so a child link that points back to it ends the
  // chain.
  std::unordered_set<std::uint32_t> seen_dirs{0}, seen_files;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};  // offset, depth
  std::uint32_t popped = 0;
  while (!stack.empty() && popped < kMaxWalk) {
    const auto [dir, depth] = stack.back();
    stack.pop_back();
    ++popped;
    if (!dirs.Has(dir, 24)) continue;
    std::uint32_t file = dirs.U32(dir + 0x0C);
    for (std::uint32_t n = 0; n < kMaxWalk && file != kNone && files.Has(file, 32); ++n) {
      // A file seen before means the rest of its chain was walked already, so the chain is left
      // rather than the one entry skipped.
      if (!seen_files.insert(file).second) break;
      const std::uint64_t data = files.U64(file + 0x08), size = files.U64(file + 0x10);
      const std::uint32_t name_bytes = files.U32(file + 0x1C);
      // The name length comes from the table, so its range is checked with 64-bit arithmetic
      // before the name is read. The last condition keeps data_base + data from wrapping to a
      // small offset.
      if (files.Has(file + 0x20ull, name_bytes) && IsShaderAssetName(files.data + file + 0x20, name_bytes) &&
          data <= UINT64_MAX - data_base)
        out.push_back({data_base + data, size});
      file = files.U32(file + 0x04);
    }
    // A directory at the depth limit still has its own files collected above; only its children
    // are not entered.
    if (depth >= kMaxDepth) continue;
    std::uint32_t child = dirs.U32(dir + 0x08);
    for (std::uint32_t n = 0; n < kMaxWalk && child != kNone; ++n) {
      if (!seen_dirs.insert(child).second) break;
      // The child is pushed before its range is known. The 24-byte check after popping rejects a
      // bad one, while the check below protects only the sibling link.
      stack.emplace_back(child, depth + 1);
      if (!dirs.Has(child, 8)) break;
      child = dirs.U32(child + 0x04);
    }
  }
  return out;
}

bool visit_image(const fs::path& romfs, const AssetVisitor& visit, std::string* error) {
  auto buffer = std::make_unique<char[]>(kStreamBuffer);
  std::ifstream in;
  // The buffer is set before the file is opened because the standard library may ignore it
  // afterwards. It is declared before the stream so that it is destroyed after it.
  in.rdbuf()->pubsetbuf(buffer.get(), kStreamBuffer);
  in.open(romfs, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "could not open romfs.bin: " + romfs.string();
    return false;
  }
  auto invalid = [&] {
    if (error != nullptr) *error = "invalid IVFC romfs.bin header: " + romfs.string();
    return false;
  };
  std::array<std::uint8_t, 0x60> header{};
  if (!read_at(in, 0, header.data(), header.size())) return invalid();
  const ByteSpan h{header.data(), header.size()};
  const std::uint32_t exponent = h.U32(0x4C);
  if (!h.Magic(0, "IVFC") || exponent > kMaxExponent) return invalid();
  const std::uint64_t block = 1ull << exponent;
  // Level 3 starts at the header plus the size at 0x08, rounded up to a whole block. With exponent
  // 12 and size 0x20, 0x60 + 0x20 = 0x80 rounds up to 0x1000; with exponent 0 the block is one
  // byte and nothing is rounded.
  const std::uint64_t level3 = (0x60 + std::uint64_t{h.U32(0x08)} + block - 1) / block * block;
  std::array<std::uint8_t, 0x28> l3{};
  if (!read_at(in, level3, l3.data(), l3.size())) return invalid();
  const ByteSpan l{l3.data(), l3.size()};
  const std::uint64_t dir_size = l.U32(0x10), file_size = l.U32(0x20);
  // The sizes are limited before the vectors are allocated, so a damaged header cannot ask for up
  // to 4 GiB per table.
  if (dir_size > kMaxTableBytes || file_size > kMaxTableBytes) return invalid();
  std::vector<std::uint8_t> dirs(dir_size), files(file_size);
  if (!read_at(in, level3 + l.U32(0x0C), dirs.data(), dir_size) ||
      !read_at(in, level3 + l.U32(0x1C), files.data(), file_size))
    return invalid();

  std::vector<Candidate> candidates =
      walk_tables({dirs.data(), dirs.size()}, {files.data(), files.size()}, level3 + l.U32(0x24));
  // Ascending offsets make the reads below move forward through the image.
  std::stable_sort(candidates.begin(), candidates.end());
  std::vector<std::uint8_t> bytes;
  for (const Candidate& c : candidates) {
    // Empty and oversized entries are dropped before the resize, which bounds the buffer at 32
    // MiB.
    if (c.size < 1 || c.size > kMaxImageFile) continue;
    bytes.resize(c.size);
    if (read_at(in, c.offset, bytes.data(), c.size)) visit(bytes.data(), bytes.size());
  }
  return true;
}

void visit_folder(const fs::path& romfs, const AssetVisitor& visit) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(romfs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string ext = it->path().extension().string();
    if (IsShaderAssetExtension(ext)) paths.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes the visiting order repeatable and
  // decides which files fit the total.
  std::sort(paths.begin(), paths.end());
  std::uint64_t total = 0;
  std::vector<std::uint8_t> bytes;
  for (const fs::path& p : paths) {
    const std::uint64_t size = fs::file_size(p, ec);
    // The total never exceeds the limit, so the subtraction cannot wrap. A file that does not fit
    // is skipped, not the end of the loop: with 3 GiB counted, a 2 GiB file is passed over but a
    // later 1 GiB file is still read.
    if (ec || size > kFolderTotalBytes - total) continue;
    total += size;
    if (ReadWholeFile(p, bytes)) visit(bytes.data(), bytes.size());
  }
}

}  // namespace

bool IsShaderAssetExtension(std::string_view extension) {
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view e) {
    // The sizes must match first, since the comparison below takes no end for the second range.
    // The table is in lower case, so only the caller's character is folded.
    return e.size() == extension.size() &&
           std::equal(e.begin(), e.end(), extension.begin(), [](char a, char b) { return a == fold(b); });
  });
}

bool IsShaderAssetName(const std::uint8_t* utf16le, std::size_t bytes) {
  if (bytes % 2 != 0) return false;
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view e) {
    if (bytes < 2 * e.size()) return false;
    // Only the tail is compared, two bytes per character. The high byte must be zero, or a
    // character such as U+0173 would pass for the "s" (0x73) it shares a low byte with.
    const std::uint8_t* tail = utf16le + bytes - 2 * e.size();
    for (std::size_t k = 0; k < e.size(); ++k) {
      if (tail[2 * k + 1] != 0 || fold(static_cast<char>(tail[2 * k])) != e[k]) return false;
    }
    return true;
  });
}

bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& out) {
  // Opening at the end makes tellg return the size. The vector is resized before reading, so its
  // content counts only when the result is true.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  if (size == 0) return true;
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  return static_cast<bool>(in);
}

bool VisitRomfsAssets(const fs::path& romfs, const AssetVisitor& visit, std::string* error) {
  std::error_code ec;
  // This follows links, so the given path may itself be one. An error yields a status that is
  // neither file nor folder and falls through to the message.
  const fs::file_status status = fs::status(romfs, ec);
  if (fs::is_regular_file(status)) return visit_image(romfs, visit, error);
  if (fs::is_directory(status)) {
    visit_folder(romfs, visit);
    return true;
  }
  if (error != nullptr) *error = "romfs path not found: " + romfs.string();
  return false;
}

}  // namespace Ko2vrNativeGame

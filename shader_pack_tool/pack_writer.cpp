// The pack goes through the kit's temporary sibling (created fresh, so a
// planted link or pipe is never followed, and synced before the rename), so
// a pack is never half-written under its own name. The log is read with bounded records: its sizes are
// checked before anything is allocated.
#include "shader_pack_tool/pack_writer.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "shader_pack/shader_pack.hpp"
#include "shader_pack_tool/tool_constants.hpp"

namespace Ko2vrNativeGame {
namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<std::uint8_t>;

// DKP1: header {magic, version 1, entry count, 0}, rows {u64 hash, u32
// offset, u32 size, u32 stage, u32 0}, then the images in row order.
constexpr std::size_t kPackHeaderSize = 16;
// One u64 and four u32 fields: 8 + 4 * 4 = 24 bytes.
constexpr std::size_t kPackRowSize = 24;
constexpr std::uint32_t kPackVersion = 1;
// Offsets and sizes are stored as u32, so both must stay below this.
constexpr std::uint64_t kFourGiB = 1ull << 32;

constexpr char kLogMagic[4] = {'K', 'V', 'R', 'P'};
constexpr std::uint32_t kLogVersion = 1;
constexpr std::size_t kLogHeaderSize = 8;
constexpr std::uint32_t kMinImageSize = 24;

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Walks from the last byte down, so the highest byte is shifted furthest: the two bytes 34 12 give
// 0x1234. At most 8 bytes fit the result.
std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Gives false so that a caller can report and leave in one return statement; a null error pointer
// drops the message.
bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

}  // namespace

bool WriteDeko3dShaderPack(const fs::path& pack_path, std::vector<CompiledShaderBlob> blobs, std::size_t* written,
                           std::string* error) {
  // Cleared before anything can fail, so each early return leaves the count at 0.
  if (written != nullptr) *written = 0;
  std::vector<CompiledShaderBlob> kept;
  kept.reserve(blobs.size());
  for (auto& b : blobs)
    if (shader_pack::dksh_image_is_sound(b.image)) kept.push_back(std::move(b));
  // Stable, so that of equal hashes the first in input order stays.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  // std::unique drops adjacent equals, which is why the sort must come first: hashes 5, 3, 5 sort
  // to 3, 5, 5 and end as 3, 5. The stage is not compared, so a vertex and a fragment blob with
  // the same hash also collapse into one.
  kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.hash == b.hash; }),
             kept.end());

  const std::size_t n = kept.size();
  Bytes head;
  head.reserve(kPackHeaderSize + kPackRowSize * n);
  head.insert(head.end(), {'D', 'K', 'P', '1'});
  put32(head, kPackVersion);
  put32(head, static_cast<std::uint32_t>(n));
  put32(head, 0);
  // The first image lies right behind the table. With two entries that is 16 + 2 * 24 = 64, and if
  // the first image has 100 bytes the second starts at 164.
  std::uint64_t offset = kPackHeaderSize + kPackRowSize * std::uint64_t{n};
  for (const auto& b : kept) {
    // Tested before the casts below, which would otherwise cut the values silently. Nothing has
    // been written to disk yet, so an existing pack stays as it was.
    if (offset >= kFourGiB || b.image.size() >= kFourGiB) return fail(error, "shader pack exceeds 4 GiB");
    put64(head, b.hash);
    put32(head, static_cast<std::uint32_t>(offset));
    put32(head, static_cast<std::uint32_t>(b.image.size()));
    put32(head, static_cast<std::uint32_t>(b.stage));
    put32(head, 0);
    offset += b.image.size();
  }

  // A directory that cannot be created is not reported here; it surfaces as the failure to open
  // the temporary file.
  std::error_code ignored;
  if (pack_path.has_parent_path()) fs::create_directories(pack_path.parent_path(), ignored);
  // Appends to the full name, so "a.bin" gives "a.bin.tmp" in the same directory, which lets the
  // rename stay within one file system.
  fs::path tmp_path = pack_path;
  tmp_path += ".tmp";
  platform::TempFile tmp(tmp_path);
  if (tmp.error() != 0) return fail(error, "could not open temp shader pack for write");
  bool ok = platform::write_all(tmp.fd(), head.data(), head.size()) == 0;
  // Images follow in the same order as the rows, as the offsets assume. After one failed write, ok
  // short-circuits the remaining ones.
  for (const auto& b : kept) ok = ok && platform::write_all(tmp.fd(), b.image.data(), b.image.size()) == 0;
  // The call stands left of && so that it runs even after a failed write.
  ok = tmp.sync_and_close() == 0 && ok;
  if (!ok) return fail(error, "short write on temp shader pack");
  if (auto r = tmp.rename_over(pack_path); !r.ok()) return fail(error, "rename failed: " + r.error());
  if (written != nullptr) *written = n;
  return true;
}

// Clears the output before opening the file, so a return of 0 comes with an empty vector. Equal
// hashes are not merged here; records come back in file order.
std::size_t LoadPartialPrecompileLog(const fs::path& log_path, std::vector<CompiledShaderBlob>& out) {
  out.clear();
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return 0;
  unsigned char head[kLogHeaderSize];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, kLogMagic, 4) != 0 ||
      get_le(head + 4, 4) != kLogVersion)
    return 0;
  std::size_t count = 0;
  unsigned char rec[16];
  // A tail shorter than a record header, as an interrupted append may leave, ends the loop and
  // keeps what was read before it.
  while (in.read(reinterpret_cast<char*>(rec), sizeof rec)) {
    const std::uint64_t hash = get_le(rec, 8);
    const auto stage = static_cast<std::uint32_t>(get_le(rec + 8, 4));
    const auto size = static_cast<std::uint32_t>(get_le(rec + 12, 4));
    // Stops instead of skipping: with a damaged header the size cannot be relied on to find the
    // next record. The upper bound also limits the allocation below.
    if (stage > 1 || size < kMinImageSize || size > shader_pack_tool::kMaxGlslBytes) break;
    Bytes image(size, 0);
    if (!in.read(reinterpret_cast<char*>(image.data()), size)) break;
    // Here skipping works, because the image has been read in full and the stream stands at the
    // next record.
    if (!shader_pack::dksh_image_is_sound(image)) continue;
    out.push_back({static_cast<std::int32_t>(stage), hash, std::move(image)});
    ++count;
  }
  return count;
}

bool AppendPartialPrecompileLog(const fs::path& log_path, std::span<const CompiledShaderBlob> blobs) {
  // Success without touching the disk, so no log holding just a header is created.
  if (blobs.empty()) return true;
  std::error_code ec;
  if (log_path.has_parent_path()) fs::create_directories(log_path.parent_path(), ec);
  const bool regular = fs::is_regular_file(log_path, ec);
  // Records appended behind anything but a sound header could never be read
  // back, and the file may not be a log at all: refuse instead of reporting
  // a useless append as success.
  if (regular && fs::file_size(log_path, ec) != 0) {
    unsigned char head[kLogHeaderSize];
    std::ifstream in(log_path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, kLogMagic, 4) != 0 ||
        get_le(head + 4, 4) != kLogVersion)
      return false;
  }
  std::ofstream out(log_path, std::ios::binary | std::ios::app);
  if (!out) return false;
  Bytes bytes;
  // A new or empty file needs the header in front of its first record. It goes into the same
  // buffer as the records and out in one write call.
  if (!regular || fs::file_size(log_path, ec) == 0) {
    bytes.insert(bytes.end(), kLogMagic, kLogMagic + 4);
    put32(bytes, kLogVersion);
  }
  for (const auto& b : blobs) {
    put64(bytes, b.hash);
    put32(bytes, static_cast<std::uint32_t>(b.stage));
    put32(bytes, static_cast<std::uint32_t>(b.image.size()));
    bytes.insert(bytes.end(), b.image.begin(), b.image.end());
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Pushes the buffered bytes out now, so that a write error shows in good() instead of being lost
  // when the stream is destroyed.
  out.flush();
  return out.good();
}

std::string BuildShaderPrecompileStamp(std::string_view identity, bool fast, std::uint64_t romfs_size,
                                       std::uint64_t code_size, std::uint32_t recipe) {
  return shader_pack::stamp_text(recipe, std::string(identity), fast, romfs_size, code_size);
}

bool ShaderPrecompileStampMatchesCompiler(std::string_view stamp, std::string_view identity, bool fast) {
  if (identity.empty()) return false;
  // The blanks on both sides make this a whole-field match: identity "1.2" does not match a stamp
  // with "uam=1.2.3". A field at the very start or end of the stamp, without its blank, would not
  // be found.
  const std::string uam = " uam=" + std::string(identity) + " ";
  const std::string mode = fast ? " fast=1 " : " fast=0 ";
  return stamp.find(uam) != std::string_view::npos && stamp.find(mode) != std::string_view::npos;
}

double EstimatePrecompileRemainingSeconds(std::uint64_t done_a, std::uint64_t remaining_a, double seconds_a,
                                          std::uint64_t done_b, std::uint64_t remaining_b, double seconds_b) {
  if (remaining_a == 0 && remaining_b == 0) return 0.0;
  // A rate needs both a positive time and a finished count, which also keeps the division below
  // from having a zero divisor.
  const bool known_a = seconds_a > 0.0 && done_a != 0;
  const bool known_b = seconds_b > 0.0 && done_b != 0;
  double rate_a = known_a ? seconds_a / static_cast<double>(done_a) : 0.0;
  double rate_b = known_b ? seconds_b / static_cast<double>(done_b) : 0.0;
  // With nothing measured the answer is 0 as well, so 0 can mean either finished or not yet known.
  if (!known_a && !known_b) return 0.0;
  // Example: 10 of A in 20 seconds give 2 seconds each, so an unmeasured B is taken as 0.5. With 5
  // of A and 8 of B left, the estimate is 10 + 4 = 14 seconds.
  if (!known_b) rate_b = rate_a / 4.0;
  if (!known_a) rate_a = rate_b * 4.0;
  return static_cast<double>(remaining_a) * rate_a + static_cast<double>(remaining_b) * rate_b;
}

bool RunSwitchShaderPrecompileIfNeeded(const fs::path&, const fs::path&, const fs::path&) { return true; }

}  // namespace Ko2vrNativeGame

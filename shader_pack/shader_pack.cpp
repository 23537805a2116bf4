// The index is assembled in memory and goes out with the header through one
// 256 KiB buffer that the images follow, so the file receives few large
// writes. The temporary file is synced before the rename: the stamp written
// after it must never vouch for data that has not reached the disk.
#include "shader_pack/shader_pack.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"

namespace shader_pack {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stored at byte 4 of every pack. existing_pack_entry_count turns down any other value, so raising
// it stops packs already on disk from being reused.
constexpr std::uint32_t kPackVersion = 1;
constexpr std::size_t kPackHeader = 16;  // magic, version, count, reserved
constexpr std::size_t kIndexRow = 24;    // key, offset, size, stage, reserved
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Offsets and sizes take 32 bits each in an index row, so neither may reach this value.
constexpr std::uint64_t kFourGiB = 1ull << 32;

// DKSH header fields the writer checks (32-bit little-endian).
constexpr std::size_t kDkshHeaderSize = 4;
constexpr std::size_t kDkshControlSize = 8;
constexpr std::size_t kDkshCodeSize = 12;
constexpr std::size_t kDkshProgramsOffset = 16;
constexpr std::size_t kDkshProgramCount = 20;
constexpr std::size_t kDkshMinImage = 24;
constexpr std::size_t kProgramEntry = 24;           // bytes of a program record checked
constexpr std::size_t kProgramScratch = 20;         // per-warp scratch size in a program record
constexpr std::uint32_t kMaxPrograms = 16;
constexpr std::uint32_t kMaxPerWarpScratch = 16384;

// Does no bounds check: the caller must know that at + 3 lies inside b. The top byte is widened
// before its shift because a byte of 0x80 or more, promoted to int, would run into the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string sys_error(const fs::path& path, const char* verb, int err) {
  return std::string(verb) + " " + platform::display(path) + ": " + platform::errno_text(err);
}

// Buffered writes to a descriptor it does not own; each flush names the
// stage that failed.
class PackFile {
 public:
  // Reserving the full size up front means append never reallocates, since it never lets the
  // buffer grow past kWriteBuffer.
  explicit PackFile(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  // 0 or the errno of the failed write.
  int append(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      // With 262100 bytes held and 100 arriving, 44 are taken, the full buffer is flushed and the
      // other 56 start the next one. A full buffer is emptied at once, so take is never 0 here and
      // the loop always advances.
      std::size_t take = std::min(n, kWriteBuffer - buf_.size());
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
      if (buf_.size() == kWriteBuffer)
        if (int e = flush()) return e;
    }
    // Success may leave up to kWriteBuffer - 1 bytes unwritten, so the caller must end with
    // flush().
    return 0;
  }
  int flush() {
    const int e = platform::write_all(fd_, buf_.data(), buf_.size());
    // Cleared after a failure too, so a failed flush cannot be retried: the caller has to give up
    // the file.
    buf_.clear();
    return e;
  }

 private:
  int fd_;
  Bytes buf_;
};

}  // namespace

PackAndStamp pack_and_stamp_paths(const fs::path& cache_dir, bool fast) {
  if (fast) return {cache_dir / "deko3d-fast.pack", cache_dir / "precompile-fast.stamp"};
  return {cache_dir / "deko3d.pack", cache_dir / "precompile-exact.stamp"};
}

std::string stamp_text(std::uint32_t recipe, const std::string& uam_identity, bool fast,
                       std::uint64_t romfs_size, std::uint64_t code_size) {
  // The text is compared byte for byte, so any change to the wording, order or spacing makes
  // existing stamps mismatch. For example recipe 3, no identity, exact mode and sizes 10 and 20
  // give "recipe=3 uam=none fast=0 romfs=10 code=20" and a newline.
  return "recipe=" + std::to_string(recipe) + " uam=" + (uam_identity.empty() ? "none" : uam_identity) +
         " fast=" + (fast ? "1" : "0") + " romfs=" + std::to_string(romfs_size) +
         " code=" + std::to_string(code_size) + "\n";
}

bool dksh_image_is_sound(const Bytes& image) {
  // Has to come first: the fixed fields read below end at byte 24, and u32_at does not check its
  // range.
  if (image.size() < kDkshMinImage) return false;
  if (image[0] != 'D' || image[1] != 'K' || image[2] != 'S' || image[3] != 'H') return false;
  // Held in 64 bits so that the sums below, such as control + code, cannot wrap around and slip
  // past a limit.
  const std::uint64_t header = u32_at(image, kDkshHeaderSize);
  const std::uint64_t control = u32_at(image, kDkshControlSize);
  const std::uint64_t code = u32_at(image, kDkshCodeSize);
  const std::uint64_t programs = u32_at(image, kDkshProgramsOffset);
  const std::uint32_t count = u32_at(image, kDkshProgramCount);
  if (header < kDkshMinImage || header > control) return false;
  if (code == 0 || control + code > image.size()) return false;
  if (programs < header) return false;
  if (count < 1 || count > kMaxPrograms) return false;
  // The record must end within the control part, which the check on code already placed inside the
  // image. With control at 256 the last accepted offset is 232, and the scratch field read next
  // covers bytes 252 to 255.
  if (programs + kProgramEntry > control) return false;
  return u32_at(image, programs + kProgramScratch) <= kMaxPerWarpScratch;
}

bool packable(const CompiledShaderEntry& entry) { return entry.stage <= 1 && dksh_image_is_sound(entry.dksh); }

Result<WrittenPack> write_deko3d_shader_pack(const fs::path& pack_path,
                                             std::vector<CompiledShaderEntry> entries) {
  // Filtering before duplicates are dropped keeps an unsound image from displacing a sound one
  // with the same key.
  std::erase_if(entries, [](const CompiledShaderEntry& e) { return !packable(e); });
  // std::unique compares neighbours only, so equal keys must be adjacent, and the stable sort
  // keeps them in the order given. Keys 9, 5, 9 become 5, 9, 9, and the 9 that came first stays.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.key == b.key; }),
                entries.end());

  const std::size_t n = entries.size();
  Bytes head;
  head.reserve(kPackHeader + kIndexRow * n);
  head.insert(head.end(), {'D', 'K', 'P', '1'});
  put32(head, kPackVersion);
  put32(head, static_cast<std::uint32_t>(n));
  put32(head, 0);
  // Images start right after the index: with two entries at 16 + 48 = 64. If they hold 100 and 50
  // bytes, their offsets are 64 and 164, and offset ends at 214, the file size returned at the
  // end.
  std::uint64_t offset = kPackHeader + kIndexRow * static_cast<std::uint64_t>(n);
  for (const auto& e : entries) {
    // Checked before the casts below, which would silently cut off the high bits.
    if (offset >= kFourGiB || e.dksh.size() >= kFourGiB) return fail("shader pack exceeds 4 GiB");
    put64(head, e.key);
    put32(head, static_cast<std::uint32_t>(offset));
    put32(head, static_cast<std::uint32_t>(e.dksh.size()));
    put32(head, e.stage);
    put32(head, 0);
    offset += e.dksh.size();
  }

  const fs::path parent = pack_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("create " + platform::display(parent) + ": " + ec.message());
  }
  // Every failure below removes the temporary file with `tmp`.
  platform::TempFile tmp(platform::sibling(pack_path, ".tmp"));
  if (int e = tmp.error()) return fail(sys_error(tmp.path(), "create", e));
  PackFile file(tmp.fd());
  if (int e = file.append(head.data(), head.size())) return fail(sys_error(tmp.path(), "write header/table", e));
  // Must follow the order of the index rows with no padding between images, because the offsets
  // were summed that way.
  for (const auto& entry : entries)
    if (int e = file.append(entry.dksh.data(), entry.dksh.size()))
      return fail(sys_error(tmp.path(), "write blob", e));
  if (int e = file.flush()) return fail(sys_error(tmp.path(), "flush", e));
  if (int e = tmp.sync_and_close()) return fail(sys_error(tmp.path(), "sync", e));
  KO2VR_CHECK(tmp.rename_over(pack_path));
  return WrittenPack{static_cast<std::uint32_t>(n), offset};
}

// Compares the stamp first and then reads only the 16 header bytes. The index and images are not
// examined; for those the matching stamp is relied on.
std::optional<ExistingShaderPack> existing_pack_entry_count(const fs::path& cache_dir, bool fast,
                                                            const std::string& expected_stamp) {
  auto paths = pack_and_stamp_paths(cache_dir, fast);
  auto stamp = platform::read_text_file(paths.stamp);
  if (!stamp.ok() || !platform::is_utf8(*stamp) || *stamp != expected_stamp) return std::nullopt;
  struct stat st {};
  // Checked before open, since opening a pipe for reading would wait for a writer.
  if (::stat(paths.pack.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kPackHeader)
    return std::nullopt;
  int fd = ::open(paths.pack.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes head(kPackHeader);
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the header is full. End of file or another error leaves got short, which counts as no pack.
  while (got < head.size()) {
    ssize_t r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got != head.size()) return std::nullopt;
  if (head[0] != 'D' || head[1] != 'K' || head[2] != 'P' || head[3] != '1') return std::nullopt;
  if (u32_at(head, 4) != kPackVersion) return std::nullopt;
  const std::uint32_t count = u32_at(head, 8);
  // The writer does produce a pack with no entries when none are packable; it is not reused.
  if (count == 0) return std::nullopt;
  return ExistingShaderPack{paths.pack, paths.stamp, count, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace shader_pack

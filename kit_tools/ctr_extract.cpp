// Extraction always starts from an empty game folder and commits with the stamp,
// written last; a folder without a matching stamp is never reused. Before the
// folder is emptied, a dump that lies inside it (or a game folder inside a
// folder dump) is refused, so the removal can never touch the user's dump.
#include "kit_tools/ctr_extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arm32/sha256.hpp"
#include "kit_tools/jpeg.hpp"
#include "kit_tools/ui.hpp"
#include "kit_tools/unicode_text.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace ctr_extract {

namespace fs = std::filesystem;
using platform::fail;

namespace {

// Upper bound for each of the two samples file_fingerprint hashes, one at the head and one at the
// tail, so that a large image is identified without being read in full.
constexpr std::size_t kSampleBytes = 65536;
// Sets both the size of the copy buffer and the largest step between two progress reports.
constexpr std::size_t kRomfsChunk = 4u << 20;
// Enough for the ExHeader fields used here: the page counts at 0x14, 0x24 and 0x34, and the 64-bit
// title id at 0x200.
constexpr std::size_t kExheaderBytes = 2048;
constexpr unsigned kIconSide = 48, kJpegSide = 256;
constexpr std::uint8_t kJpegQuality = 92;

// Kept in lower case, because has_archive_extension lowers the file's extension before it
// compares.
constexpr std::string_view kArchiveExtensions[] = {"7z", "gz", "xz", "zip", "rar", "tar"};

std::string sys(const std::error_code& ec) { return ec.message(); }
// Reads errno as it stands, so it has to run before another call can overwrite the failed call's
// value.
std::string sys_errno() { return platform::errno_text(errno); }

// Text after the last "." of the file name, for a dot that is not its first
// character; absent otherwise.
std::optional<std::string> extension_of(const fs::path& p) {
  // "game.tar.gz" gives "gz" and ".hidden" gives nothing, while "game." gives an empty string,
  // which is present but matches no known extension.
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Needs four readable bytes. The top byte is widened to unsigned before the shift, since a value
// of 0x80 or more moved up by 24 bits does not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// Bytes the ExHeader maps for text, ro and data: the most a decompressed
// .code of this title can hold.
std::uint64_t exheader_page_total(const Bytes& exheader) {
  // Summed in 64 bits, so three large 32-bit counts cannot wrap. Counts of 0x100, 0x20 and 0x10
  // make 304 pages, or 1245184 bytes.
  std::uint64_t pages = 0;
  // The last count ends at byte 0x37, so the ExHeader must hold at least 0x38 bytes; extract_image
  // asks for kExheaderBytes before it calls this.
  for (std::size_t at : {0x14, 0x24, 0x34}) pages += le32(&exheader[at]);
  return pages * 4096;
}

// The error_code overload turns a failed lookup into false instead of an exception, so a missing
// or unreachable path counts as not being a regular file. Symbolic links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// True when inner is outer or lies below it (component by component).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps "/a/gamedump" from passing as a path below
  // "/a/game".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    // An inner path that runs out first is a parent of outer, not something inside it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

platform::Result<Bytes> read_as(const fs::path& p, const std::string& what) { return platform::read_file_as(p, what); }

platform::Result<void> write_as(const fs::path& p, std::span<const std::uint8_t> b, const std::string& what) {
  return platform::write_file_as(p, b.data(), b.size(), what);
}

// The error is dropped because callers run this after a failure, and that first failure is the one
// to report.
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ExeFS names that may become a file name: no path syntax, no control characters.
bool usable_section_name(const std::string& name) {
  // ".code" is left out because extract_image writes it separately as code.bin, decompressed if
  // needed. "." and ".." would name a folder instead of a new file.
  if (name.empty() || name == ".code" || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; the
    // cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

// Combines extension, size, modification time and a digest of the samples. The bytes between the
// two samples enter only through size and time, which keeps the check quick for large dumps.
platform::Result<std::string> file_fingerprint(const fs::path& path) {
  KO2VR_TRY(meta, file_size_and_mtime(path));
  auto file = DumpFile::open(path);
  if (!file.ok()) return std::move(file).take_error();
  sha256::Sha256 hash;
  std::vector<std::uint8_t> buf(kSampleBytes);
  auto read_sample = [&](const char* what) -> platform::Result<void> {
    std::size_t got = 0;
    // One read may deliver less than asked, so the loop goes on until the buffer is full or the
    // file ends. An interrupted read is simply repeated.
    while (got < buf.size()) {
      const ssize_t n = ::read(file->fd(), buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string(what) + ": " + sys_errno());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Only the bytes really read are hashed, so a short file does not pull in leftover buffer
    // contents.
    hash.update(buf.data(), got);
    return {};
  };
  KO2VR_CHECK(read_sample("read sample"));
  // A file of up to 65536 bytes is already covered by the first sample. For 100000 bytes the tail
  // starts at 34464, so the two samples overlap, which does no harm to a digest.
  if (meta.size > kSampleBytes) {
    if (::lseek(file->fd(), static_cast<off_t>(meta.size - kSampleBytes), SEEK_SET) < 0)
      return fail("seek sample tail: " + sys_errno());
    KO2VR_CHECK(read_sample("read sample tail"));
  }
  std::string ext;
  // The extension belongs to the identity because extract_image chooses the CIA path by it:
  // renaming the same bytes can change how they are read. Lower case makes ".CIA" and ".cia"
  // equal, and an extension that is not UTF-8 is left out.
  if (auto e = extension_of(path); e && platform::is_utf8(*e)) ext = "." + platform::ascii_lower(*e);
  return "file:" + ext + ":" + std::to_string(meta.size) + ":" + std::to_string(meta.mtime_ns) + ":" +
         sha256::hex_digest(std::move(hash).finalize());
}

// Built from names, sizes and modification times alone; no file content is read.
platform::Result<std::string> folder_fingerprint(const fs::path& dir) {
  std::vector<std::pair<std::string, SizeAndMtime>> rows;
  for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"}) {
    // "invalid" is a successful result, not an error. It only rules out reuse, so the run goes on
    // to the extraction, where extract_folder names the missing file.
    if (!is_regular(dir / name)) return std::string("invalid");
    KO2VR_TRY(meta, file_size_and_mtime(dir / name));
    rows.push_back({name, meta});
  }
  bool has_icon = false;
  if (is_dir(dir / "exefs")) {
    std::error_code ec;
    fs::directory_iterator it(dir / "exefs", ec);
    if (ec) return fail("read_dir exefs: " + sys(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("exefs entry: " + sys(ec));
      std::error_code type_ec;
      // Subfolders and special files are skipped, just as extract_folder copies regular files
      // only.
      if (!it->is_regular_file(type_ec)) continue;
      const std::string name =
          platform::utf8_lossy(it->path().filename().string());
      KO2VR_TRY(meta, file_size_and_mtime(it->path()));
      rows.push_back({"exefs/" + name, meta});
      has_icon |= name == "icon";
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. This test tells a read error from a complete listing.
    if (ec) return fail("exefs entry: " + sys(ec));
  }
  if (!has_icon) return std::string("invalid");
  // Directory order is unspecified; without sorting, an unchanged folder could give a different
  // fingerprint on the next run.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "dir:";
  for (const auto& [name, meta] : rows)
    out += name + "=" + std::to_string(meta.size) + ":" + std::to_string(meta.mtime_ns) + ";";
  return out;
}

// The edition name without a supported-versions list.
std::string any_title_name(const std::string& region) {
  return region.empty() ? "any-title" : "any-title (" + region + ")";
}

// "a\nb\r\n" gives "a" and "b": the final newline adds no empty line, and one carriage return is
// dropped from each line end. Empty lines in between are kept, so line positions stay meaningful.
std::vector<std::string> stamp_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

// The earlier extraction, when its stamp still matches the dump.
std::optional<PendingDumpFinish> try_reuse(const fs::path& game_dir, const std::string& fingerprint,
                                           const std::optional<SupportedVersions>& supported) {
  // "invalid" describes no particular folder state, so two equal values would prove nothing.
  if (fingerprint == "invalid") return std::nullopt;
  auto stamp = platform::read_text_file(game_dir / kExtractStampName);
  if (!stamp.ok()) return std::nullopt;
  if (!is_regular(game_dir / "code.bin") || !is_regular(game_dir / "exheader.bin")) return std::nullopt;
  // Presence is enough for these files. They are not hashed here; the stamp, written after them,
  // vouches that the extraction was completed.
  for (const char* name : {"romfs.bin", "exefs/icon", "icon.jpg", "title.txt"})
    if (!is_regular(game_dir / name)) return std::nullopt;
  const auto lines = stamp_lines(*stamp);
  // The order is the one finish_steps writes: fingerprint, code digest, ExHeader digest.
  if (lines.size() < 3 || lines[0] != fingerprint) return std::nullopt;
  // The icon the extraction kept gives the region, so a reuse names the
  // edition as the extraction did.
  auto icon = platform::read_file(game_dir / "exefs" / "icon");
  // An unreadable icon does not prevent reuse; it leaves the region empty and the name plain
  // "any-title".
  const std::string region = icon.ok() ? smdh_region_text(*icon) : std::string();
  std::string name = any_title_name(region);
  if (supported) {
    // Only the digests are passed on. A failure here just leads to a new extraction, which asks
    // again with region, title id and title at hand and reports any refusal itself.
    auto kind = describe_title_kind(*supported, lines[1], lines[2], "", std::nullopt, "");
    if (!kind.ok()) return std::nullopt;
    name = *kind;
  }
  auto code = platform::read_file(game_dir / "code.bin");
  // Hashing the files on disk catches a code.bin changed after the extraction, which the dump's
  // fingerprint cannot show. The same holds for exheader.bin below.
  if (!code.ok() || sha256::sha256_hex(*code) != lines[1]) return std::nullopt;
  auto exheader = platform::read_file(game_dir / "exheader.bin");
  if (!exheader.ok() || sha256::sha256_hex(*exheader) != lines[2]) return std::nullopt;
  auto title = platform::read_text_file(game_dir / "title.txt");
  if (!title.ok()) return std::nullopt;
  // pending stays unset, which tells the caller that no second half is left to finish.
  PendingDumpFinish out;
  out.version_name = ui::display_safe(name);
  out.title = ui::display_safe(*title);
  out.region = ui::display_safe(region);
  out.listed = supported.has_value();
  out.reused = true;
  out.code = std::move(*code);
  out.exheader = std::move(*exheader);
  out.code_sha256 = lines[1];
  return out;
}

// What both extractors hand to prepare_dump_for_setup. They fill only the RomFS fields of pending;
// paths, fingerprint and digests are added there. icon stays empty if the dump has no section of
// that name.
struct Extracted {
  Bytes code;
  Bytes exheader;
  Bytes icon;
  PendingExtraction pending;
};

platform::Result<Extracted> extract_folder(const fs::path& dump, const fs::path& game_dir) {
  // All inputs are checked, and the two binaries read, before anything is created in the game
  // folder.
  for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"})
    if (!is_regular(dump / name)) return fail(dump.string() + " has no " + name);
  if (!is_dir(dump / "exefs")) return fail(dump.string() + " has no exefs/ folder");
  Extracted x;
  KO2VR_TRY(code, read_as(dump / "code.bin", "read code.bin"));
  KO2VR_TRY(exheader, read_as(dump / "exheader.bin", "read exheader.bin"));
  std::error_code ec;
  fs::create_directories(game_dir / "exefs", ec);
  if (ec) return fail("mkdir out: " + sys(ec));
  KO2VR_CHECK(write_as(game_dir / "code.bin", code, "write code.bin"));
  KO2VR_CHECK(write_as(game_dir / "exheader.bin", exheader, "write exheader.bin"));
  fs::directory_iterator it(dump / "exefs", ec);
  if (ec) return fail("read exefs: " + sys(ec));
  // Sorted, so the copies happen in the same order on every run.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("exefs ent: " + sys(ec));
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  // Catches a listing cut short by an error, which would otherwise lead to an incomplete copy.
  if (ec) return fail("exefs ent: " + sys(ec));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    KO2VR_TRY(data, read_as(f, "read exefs file"));
    if (f.filename() == "icon") x.icon = data;
    KO2VR_CHECK(write_as(game_dir / "exefs" / f.filename(), data, "copy exefs file"));
  }
  x.code = std::move(code);
  x.exheader = std::move(exheader);
  // No offset or size is needed: copy_folder_romfs opens the dump's own romfs.bin and takes its
  // size then.
  x.pending.romfs_source = RomfsSource::Folder;
  return x;
}

// Works through a window on the file: first the whole file, then, for a CIA, just the content
// inside it. Partition offsets count from the window's start.
platform::Result<Extracted> extract_image(const fs::path& dump, const fs::path& game_dir) {
  KO2VR_TRY(file, DumpFile::open(dump));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail("stat: " + sys_errno());
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  RomWindow w{&file, 0, file_size};
  if (auto e = extension_of(dump); e && platform::ascii_lower(*e) == "cia") {
    KO2VR_TRY(content, read_cia_contents(file, file_size));
    w.base = content.first;
    w.size = content.second;
  }
  KO2VR_TRY(part, locate_executable_partition(w, dump));
  Extracted x;
  KO2VR_TRY(exheader, read_rom_at(w, part.exheader_offset, kExheaderBytes, "ExHeader"));
  KO2VR_TRY(code, read_rom_at(w, part.code_offset, part.code_size, "ExeFS .code"));
  if (part.code_compressed) {
    // The page total from the ExHeader is passed as the size limit, which is why the ExHeader is
    // read first. The plain bytes replace the packed ones, so code.bin and its digest describe
    // decompressed code.
    KO2VR_TRY(plain, decompress_exefs_code(code, exheader_page_total(exheader)));
    code = std::move(plain);
  }
  std::error_code ec;
  fs::create_directories(game_dir / "exefs", ec);
  if (ec) return fail("mkdir exefs: " + sys(ec));
  KO2VR_CHECK(write_as(game_dir / "exheader.bin", exheader, "write exheader.bin"));
  KO2VR_CHECK(write_as(game_dir / "code.bin", code, "write code.bin"));

  KO2VR_TRY(ncch, read_rom_at(w, part.ncch_offset, 512, "NCCH header"));
  // The header stores the ExeFS position in media units from the start of the NCCH, so it is
  // scaled and added to the partition's offset.
  const std::uint64_t exefs_start = part.ncch_offset + kMediaUnit * le32(&ncch[0x1A0]);
  KO2VR_TRY(exefs, read_rom_at(w, exefs_start, 512, "ExeFS header"));
  for (unsigned i = 0; i < 10; ++i) {
    const ExefsEntry e = parse_exefs_entry(exefs, i);
    // Entries of size zero carry no data and are passed over, as are names that cannot serve as a
    // file name.
    if (e.size == 0 || !usable_section_name(e.name)) continue;
    // Section offsets count from the end of the 512-byte ExeFS header. With the ExeFS at 0x4000,
    // an entry offset of 0x200 means 0x4400.
    const std::uint64_t start = exefs_start + 512 + e.offset;
    if (start + e.size > w.size) return fail("ExeFS section '" + e.name + "' extends past the end of the image");
    KO2VR_TRY(data, read_rom_at(w, start, e.size, "ExeFS '" + e.name + "'"));
    if (e.name == "icon") x.icon = data;
    KO2VR_CHECK(write_as(game_dir / "exefs" / e.name, data, "write exefs/" + e.name));
  }
  x.code = std::move(code);
  x.exheader = std::move(exheader);
  x.pending.romfs_source = RomfsSource::Image;
  // The window's base is added because the later copy seeks in the dump file itself. A base of
  // 0x3000 and an offset of 0x10000 give 0x13000.
  x.pending.romfs_offset = w.base + part.romfs_offset;
  x.pending.romfs_size = part.romfs_size;
  return x;
}

// Copies `size` bytes from the file's position to "romfs.bin" of the game
// folder in chunks, reporting the bytes copied after each.
platform::Result<void> copy_romfs_from(const DumpFile& file, std::uint64_t size, const fs::path& game_dir,
                                       const CopyProgress& progress) {
  const fs::path target = game_dir / "romfs.bin";
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail("create " + target.string() + ": " + sys_errno());
  // Closes the output on every early return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};
  // Never larger than the RomFS itself. A size of zero gives an empty buffer, skips the loop and
  // leaves an empty romfs.bin.
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(kRomfsChunk, size));
  std::uint64_t left = size;
  while (left > 0) {
    // Limits the last read to what is left, so bytes that follow the RomFS in an image are not
    // copied. With full reads, 10 MiB goes in steps of 4, 4 and 2 MiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::read(file.fd(), buf.data(), want);
    if (n < 0) return fail("read RomFS: " + sys_errno());
    // End of file with bytes still due is an error; otherwise a truncated dump would pass as
    // complete.
    if (n == 0) return fail("the ROM ended while extracting RomFS");
    if (int e = platform::write_all(out, buf.data(), static_cast<std::size_t>(n)))
      return fail(platform::context_error(target, std::error_code(e, std::generic_category())));
    left -= static_cast<std::uint64_t>(n);
    if (progress) progress(size - left, size);
  }
  // Closed by hand because close can report a write error that came late, which the destructor
  // would ignore. The guard's descriptor is cleared first so that it is not closed twice.
  const int fd = closer.fd;
  closer.fd = -1;
  if (::close(fd) != 0) return fail(platform::context_error(target, std::error_code(errno, std::generic_category())));
  return {};
}

// Opens the dump again by path, since the handle used by extract_image was closed when that
// function returned.
platform::Result<void> copy_image_romfs(const PendingExtraction& p, const CopyProgress& progress) {
  KO2VR_TRY(file, DumpFile::open(p.dump_path));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail("stat: " + sys_errno());
  // copy_romfs_from reads from the current position, so the seek has to come first.
  if (::lseek(file.fd(), static_cast<off_t>(p.romfs_offset), SEEK_SET) < 0)
    return fail("seek RomFS: " + sys_errno());
  return copy_romfs_from(file, p.romfs_size, p.game_dir, progress);
}

// The folder dump's whole "romfs.bin"; every failure reads "copy romfs.bin: {}".
platform::Result<void> copy_folder_romfs(const PendingExtraction& p, const CopyProgress& progress) {
  // The lambda collects the early returns of all steps in one place, where the common prefix is
  // added.
  auto copied = [&]() -> platform::Result<void> {
    KO2VR_TRY(file, DumpFile::open(p.dump_path / "romfs.bin"));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(sys_errno());
    return copy_romfs_from(file, static_cast<std::uint64_t>(st.st_size), p.game_dir, progress);
  }();
  if (!copied.ok()) return fail("copy romfs.bin: " + copied.error());
  return {};
}

// The order matters: the stamp comes last, so a matching stamp implies that the RomFS, title and
// icon were written before it. A source of Reused copies nothing.
platform::Result<std::string> finish_steps(const PendingExtraction& p, const CopyProgress& progress) {
  if (p.romfs_source == RomfsSource::Image) {
    KO2VR_CHECK(copy_image_romfs(p, progress));
  } else if (p.romfs_source == RomfsSource::Folder) {
    KO2VR_CHECK(copy_folder_romfs(p, progress));
  }
  const fs::path icon_path = p.game_dir / "exefs" / "icon";
  if (!is_regular(icon_path)) return fail("the dump has no ExeFS icon file (exefs/icon)");
  KO2VR_TRY(icon, platform::read_file(icon_path));
  // The size is tested first, because the signature check and the fixed offsets used below rely on
  // those bytes being there.
  if (icon.size() < kSmdhSize || std::memcmp(icon.data(), "SMDH", 4) != 0)
    return fail("the dump's icon has no valid SMDH header");
  const std::string title = sanitize_title_text(std::span(icon).subspan(0x208), 0x80);
  KO2VR_CHECK(write_as(p.game_dir / "title.txt",
                       std::span(reinterpret_cast<const std::uint8_t*>(title.data()), title.size()),
                       "write title.txt"));
  // The 48 by 48 icon is enlarged to 256 by 256 before it is encoded.
  const Bytes big = jpeg::resize_rgb_lanczos3(decode_smdh_large_icon(icon), kIconSide, kIconSide, kJpegSide, kJpegSide);
  const Bytes jpg = jpeg::encode_rgb_jpeg(big, kJpegSide, kJpegSide, kJpegQuality);
  KO2VR_CHECK(write_as(p.game_dir / "icon.jpg", jpg, "write icon.jpg"));
  // The commit mark. A failed write only means the next run extracts again.
  (void)platform::write_file_replacing(p.game_dir / kExtractStampName,
                                      p.fingerprint + "\n" + p.code_sha256 + "\n" + p.exheader_sha256 + "\n",
                                      "write stamp");
  return title;
}

}  // namespace

platform::Result<SizeAndMtime> file_size_and_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat " + path.string() + ": " + sys_errno());
  SizeAndMtime out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Times before 1970 have negative seconds, which would wrap to huge values in the unsigned type,
  // so they stay 0. One second and 5 ns give 1000000005.
  if (st.st_mtim.tv_sec >= 0)
    out.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return out;
}

platform::Result<std::string> dump_fingerprint(const fs::path& dump_path) {
  if (is_dir(dump_path)) return folder_fingerprint(dump_path);
  return file_fingerprint(dump_path);
}

platform::Result<void> check_dump_for_setup(const fs::path& dump_path, const fs::path& game_dir) {
  std::error_code ec;
  const auto status = fs::status(dump_path, ec);
  if (ec || !fs::exists(status)) return fail("no such file or folder: " + dump_path.string());
  // A pipe or device would block the reads below or never end.
  if (!fs::is_regular_file(status) && !fs::is_directory(status))
    return fail("not a regular file or folder: " + dump_path.string());

  // The game folder may not exist yet: its existing part is resolved.
  std::error_code dump_ec, game_ec;
  // Resolving symbolic links and ".." makes two spellings of one folder compare equal.
  const fs::path dump_canon = fs::canonical(dump_path, dump_ec);
  fs::path game_canon = fs::weakly_canonical(game_dir, game_ec);
  // A trailing separator leaves the path without a file name; "/a/game/" becomes "/a/game", so
  // that the equality test below can match.
  if (!game_canon.has_filename()) game_canon = game_canon.parent_path();
  if (!dump_ec && !game_ec) {
    // Tested before lies_within, which is also true for equal paths and would give the less
    // fitting message.
    if (dump_canon == game_canon)
      return fail("output directory cannot be the same as the input dump: " + dump_path.string());
    if (lies_within(dump_canon, game_canon))
      return fail("the dump " + dump_path.string() + " lies inside the game folder " + game_dir.string() +
                  ", which every extraction empties; move the dump out of it first");
    // Only a folder dump can contain the game folder, so image files skip this test.
    if (fs::is_directory(status) && lies_within(game_canon, dump_canon))
      return fail("the game folder " + game_dir.string() + " lies inside the dump folder " + dump_path.string() +
                  "; choose an output folder outside the dump");
  }

  // A folder that happens to be named "dump.zip" is accepted; the extension matters for files
  // only.
  if (fs::is_regular_file(status) && has_archive_extension(dump_path)) return fail(archive_message(dump_path));

  return {};
}

platform::Result<PendingDumpFinish> prepare_dump_for_setup(const fs::path& dump_path, const fs::path& game_dir,
                                                           const std::optional<SupportedVersions>& supported) {
  KO2VR_CHECK(check_dump_for_setup(dump_path, game_dir));
  std::error_code ec;
  KO2VR_TRY(fingerprint, dump_fingerprint(dump_path));
  // Must come before the removal below, as it needs the earlier extraction's files and stamp.
  if (auto reused = try_reuse(game_dir, fingerprint, supported)) return std::move(*reused);

  if (fs::exists(game_dir, ec)) {
    fs::remove_all(game_dir, ec);
    if (ec) return fail("remove " + game_dir.string() + ": " + sys(ec));
  }

  // The lambda lets each step return its error directly while the clean-up stays in one place
  // after it.
  auto extracted = [&]() -> platform::Result<PendingDumpFinish> {
    const bool folder = is_dir(dump_path);
    KO2VR_TRY(x, folder ? extract_folder(dump_path, game_dir) : extract_image(dump_path, game_dir));
    PendingDumpFinish out;
    out.code_sha256 = sha256::sha256_hex(x.code);
    const std::string exheader_sha = sha256::sha256_hex(x.exheader);
    const std::string region = smdh_region_text(x.icon);
    const std::string title = smdh_display_title(x.icon);
    std::optional<std::uint64_t> title_id;
    // 0x208 is the end of the eight id bytes at 0x200. A folder dump's exheader.bin can have any
    // length, so this is checked before they are read.
    if (x.exheader.size() >= 0x208) {
      // The low word comes first: 0x00001200 at 0x200 and 0x00040000 at 0x204 give
      // 0x0004000000001200. An id of zero is treated as absent.
      const std::uint64_t id = le32(&x.exheader[0x200]) | (std::uint64_t(le32(&x.exheader[0x204])) << 32);
      if (id != 0) title_id = id;
    }
    std::string name;
    if (supported) {
      // Title data reach the terminal inside the message: no control characters.
      SupportedVersions shown = *supported;
      // Works on a copy, so the caller's list keeps its original names.
      for (auto& v : shown) v.name = ui::display_safe(v.name);
      KO2VR_TRY(kind, describe_title_kind(shown, out.code_sha256, exheader_sha, ui::display_safe(region),
                                          title_id, ui::display_safe(title)));
      name = kind;
    } else {
      name = any_title_name(region);
    }
    // Completes the record for finish, which gets nothing but this record and the progress
    // callback and may run on another thread.
    x.pending.dump_path = dump_path;
    x.pending.game_dir = game_dir;
    x.pending.fingerprint = fingerprint;
    x.pending.code_sha256 = out.code_sha256;
    x.pending.exheader_sha256 = exheader_sha;
    out.pending = std::move(x.pending);
    out.version_name = ui::display_safe(name);
    out.title = ui::display_safe(title);
    out.region = ui::display_safe(region);
    out.listed = supported.has_value();
    out.code = std::move(x.code);
    out.exheader = std::move(x.exheader);
    return out;
  }();
  // A failure leaves no half-filled game folder. After success the folder still has no stamp, so
  // it is not reused until finish has run.
  if (!extracted.ok()) remove_quietly(game_dir);
  return extracted;
}

bool has_archive_extension(const fs::path& path) {
  const auto e = extension_of(path);
  if (!e) return false;
  const std::string ext = platform::ascii_lower(*e);
  return std::find(std::begin(kArchiveExtensions), std::end(kArchiveExtensions), ext) != std::end(kArchiveExtensions);
}

std::string archive_message(const fs::path& path) {
  return path.filename().string() +
         " is a compressed archive; extract it first (the kit needs a decrypted .3ds, .cci, .cia, .cxi, or folder)";
}

// A name made from a region already ends in brackets, so it is rebuilt with "reused" inside them.
// Without a region the result is "any-title (reused)".
std::string edition_detail(const PendingDumpFinish& dump) {
  if (!dump.reused) return dump.version_name;
  if (!dump.listed && !dump.region.empty()) return "any-title (" + dump.region + ", reused)";
  return dump.version_name + " (reused)";
}

// Takes the record by value, so it does not depend on the caller's copy. On failure the whole game
// folder goes, including the files written by prepare_dump_for_setup; a stamp that could not be
// written does not count as a failure.
platform::Result<std::string> PendingDumpFinish::finish(PendingExtraction pending, const CopyProgress& progress) {
  auto r = finish_steps(pending, progress);
  if (!r.ok()) remove_quietly(pending.game_dir);
  return r;
}

}  // namespace ctr_extract

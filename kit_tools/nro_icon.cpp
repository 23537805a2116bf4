// The asset section is rebuilt rather than edited: the icon goes first at
// offset 56 and the NACP and RomFS follow it, so an icon of any accepted size
// fits and bytes no section covers are dropped. All offsets in the asset
// header are relative to the header; every range is checked in 64 bits
// against the bytes actually present.
#include "kit_tools/nro_icon.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit_tools/setup_locate.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"

namespace switch_setup {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

// NRO header fields.
constexpr std::size_t kNroMin = 128;
constexpr std::size_t kNroMagic = 0x10;  // "NRO0"
constexpr std::size_t kNroSize = 0x18;   // u32: where the asset section begins
// Asset header, 56 bytes: "ASET", version, then (offset, size) u64 pairs.
constexpr std::size_t kAsetHeader = 56;
constexpr std::size_t kAsetVersion = 4;  // the icon's pair at 8 is only ever written
// Each pair takes 16 bytes, so NACP has its offset at 24 and its size at 32, RomFS at 40 and 48,
// which ends exactly at the 56-byte header size.
constexpr std::size_t kAsetNacp = 24;
constexpr std::size_t kAsetRomfs = 40;
// NACP display version: up to 16 bytes, read only from a full-size NACP.
constexpr std::uint64_t kNacpMin = 0x3070;
// 0x3060 + 16 = 0x3070 = kNacpMin, so a check for kNacpMin bytes also covers reading the version.
constexpr std::uint64_t kNacpVersion = 0x3060;
constexpr std::size_t kVersionBytes = 16;
// Accepted icon: a JPEG file of this size, SOI first and EOI last.
constexpr std::size_t kIconMin = 128;
constexpr std::size_t kIconMax = 131072;

constexpr std::size_t kCopyChunk = 8192;

// Reads `n` bytes, at most 8, as a little-endian number. There is no bounds check here: callers
// test the buffer size first. The cast to 64 bits comes before the shift, which can reach 56.
std::uint64_t le(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A buffer too short for the magic is a mismatch, not an error, so callers may ask before checking
// the size for these bytes.
bool magic_at(const Bytes& b, std::size_t at, std::string_view m) {
  return b.size() >= at + m.size() && std::equal(m.begin(), m.end(), b.begin() + at);
}
// When this returns true `sum` holds the wrapped value and must not be used.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

std::string shown(const fs::path& p) { return platform::display(p); }
std::string sys_error(const char* verb, const fs::path& p, int err) {
  return std::string(verb) + " " + shown(p) + ": " + platform::errno_text(err);
}

// Also holds the pairs of the rebuilt header. The default {0, 0} stands for an absent section and
// is written out in that form.
struct Section {
  std::uint64_t offset = 0;  // in the old asset section; 0 when empty
  std::uint64_t size = 0;
};

// A section of the old asset section, checked against the `avail` bytes
// from the asset header to the end of the file.
Result<Section> locate(const Bytes& nro, std::size_t aset, std::size_t field, std::uint64_t avail,
                       const char* name) {
  Section s{le(nro, aset + field, 8), le(nro, aset + field + 8, 8)};
  // A pair of size zero counts as absent whatever its offset says, so a stray offset cannot cause
  // an error.
  if (s.size == 0) return Section{};
  std::uint64_t end;
  // The overflow test has to come first, since a wrapped `end` could pass the bounds check. With
  // 1000 bytes available, offset 56 and size 944 just fit and 945 fails; an offset below 56 would
  // lie inside the header.
  if (add_overflows(s.offset, s.size, end)) return fail(std::string("ASET ") + name + " range overflow");
  if (end > avail || s.offset < kAsetHeader)
    return fail(std::string("ASET ") + name + " section exceeds NRO bounds");
  return s;
}

// Writes `data` to `tmp`, syncs it and renames it over `target`.
Result<void> write_synced_replacing(const fs::path& target, const fs::path& tmp, const Bytes& data) {
  platform::TempFile file(tmp);
  if (int e = file.error()) return fail(sys_error("create", tmp, e));
  if (int e = platform::write_all(file.fd(), data.data(), data.size())) return fail(sys_error("write", tmp, e));
  // The sync comes before the rename so that the target's name does not come to point at data that
  // has not reached the disk.
  if (int e = file.sync_and_close()) return fail(sys_error("sync", tmp, e));
  return file.rename_over(target);
}

// The whole file, or the system's reason alone (read_file's message is
// "read {path}: {reason}").
Result<Bytes> read_bytes(const fs::path& p) {
  auto data = platform::read_file(p);
  if (data.ok()) return data;
  // Callers put their own "read NRO ..." or "read icon ..." in front, and the path would otherwise
  // appear twice. A message without this prefix is passed on whole.
  const std::string prefix = "read " + p.string() + ": ";
  std::string message = std::move(data).take_error().message;
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return fail(std::move(message));
}


}  // namespace

// A file that cannot be read or is no NRO is an error. An NRO without an asset section, without a
// full NACP or with a blank version is a normal result with no value.
Result<std::optional<std::string>> inspect_nro_file(const fs::path& path) {
  auto data = read_bytes(path);
  if (!data.ok()) return fail("read NRO " + shown(path) + ": " + data.error());
  const Bytes& b = *data;
  if (b.size() < kNroMin) return fail(shown(path) + " is too small to be a Switch NRO");
  if (!magic_at(b, kNroMagic, "NRO0")) return fail(shown(path) + " is not a valid Switch NRO (missing NRO0 magic)");
  const std::uint64_t nro_size = le(b, kNroSize, 4);
  // The upper limit also keeps the subtraction `b.size() - aset` below from wrapping.
  if (nro_size < kNroMin || nro_size > b.size())
    return fail(shown(path) + " has invalid NRO0 size " + std::to_string(nro_size) + " (file size " +
                std::to_string(b.size()) + ")");

  const std::size_t aset = static_cast<std::size_t>(nro_size);
  if (b.size() - aset < kAsetHeader || !magic_at(b, aset, "ASET")) return std::optional<std::string>();
  const std::uint64_t nacp_off = le(b, aset + kAsetNacp, 8), nacp_size = le(b, aset + kAsetNacp + 8, 8);
  std::uint64_t start, end;
  // Each sum is used after its own overflow test, so the order of these terms matters. Just the
  // first 0x3070 bytes of the NACP must be present, even if its declared size is larger.
  if (nacp_size < kNacpMin || add_overflows(nro_size, nacp_off, start) ||
      add_overflows(start, kNacpMin, end) || end > b.size())
    return std::optional<std::string>();
  const auto* v = reinterpret_cast<const char*>(b.data() + start + kNacpVersion);
  std::string_view raw(v, kVersionBytes);
  // A version using all 16 bytes has no terminator; find then returns npos and substr keeps the
  // whole field.
  raw = raw.substr(0, raw.find('\0'));
  std::string version(platform::trim_unicode_space(platform::utf8_lossy(raw)));
  if (version.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(version));
}

// Checks both inputs, computes the new layout and then builds a separate buffer, so a failure
// yields no partial output and the inputs stay as they were.
Result<Bytes> patch_nro_aset_icon(const Bytes& nro, const Bytes& icon) {
  if (icon.size() < kIconMin || icon.size() > kIconMax)
    return fail("icon JPEG size " + std::to_string(icon.size()) + " is outside allowed bounds (" +
                std::to_string(kIconMin) + "..=" + std::to_string(kIconMax) + " bytes)");
  // Safe indexing depends on the minimum size checked just before.
  if (icon[0] != 0xFF || icon[1] != 0xD8 || icon[icon.size() - 2] != 0xFF || icon.back() != 0xD9)
    return fail("icon file is not a valid JPEG (missing SOI/EOI markers)");
  if (nro.size() < kNroMin || !magic_at(nro, kNroMagic, "NRO0"))
    return fail("input is not a valid Switch NRO (missing NRO0 magic)");
  const std::uint64_t nro_size = le(nro, kNroSize, 4);
  if (nro_size < kNroMin || nro_size > nro.size())
    return fail("invalid NRO0 size " + std::to_string(nro_size) + " (file size " + std::to_string(nro.size()) + ")");
  const std::size_t aset = static_cast<std::size_t>(nro_size);
  const std::uint64_t avail = nro.size() - aset;
  if (avail < kAsetHeader || !magic_at(nro, aset, "ASET")) return fail("NRO does not contain a trailing ASET header");
  KO2VR_TRY(nacp, locate(nro, aset, kAsetNacp, avail, "NACP"));
  KO2VR_TRY(romfs, locate(nro, aset, kAsetRomfs, avail, "RomFS"));

  const std::uint64_t icon_off = kAsetHeader, icon_size = icon.size();
  // With a 1000-byte icon, a 16384-byte NACP and a 5000-byte RomFS, the NACP starts at 56 + 1000 =
  // 1056, the RomFS at 17440, and the section ends at 22440. `after_nacp` starts out equal to
  // `after_icon`, so without a NACP the RomFS follows the icon directly.
  std::uint64_t after_icon = icon_off + icon_size, after_nacp = after_icon, total;
  Section new_nacp, new_romfs;
  if (nacp.size != 0) {
    new_nacp = {after_icon, nacp.size};
    if (add_overflows(after_icon, nacp.size, after_nacp)) return fail("ASET NACP size overflow");
  }
  std::uint64_t end = after_nacp;
  if (romfs.size != 0) {
    new_romfs = {after_nacp, romfs.size};
    if (add_overflows(after_nacp, romfs.size, end)) return fail("ASET RomFS size overflow");
  }
  // The offsets so far count from the asset header; this adds the NRO in front. The SIZE_MAX test
  // matters where size_t is narrower than 64 bits.
  if (add_overflows(nro_size, end, total) || total > SIZE_MAX) return fail("NRO output size overflow");

  Bytes out;
  out.reserve(static_cast<std::size_t>(total));
  out.insert(out.end(), nro.begin(), nro.begin() + static_cast<std::ptrdiff_t>(aset));
  out.insert(out.end(), {'A', 'S', 'E', 'T'});
  // The version is carried over from the old header. Magic, version and the three pairs below make
  // 4 + 4 + 48 = 56 bytes, which is what `icon_off` assumes.
  out.insert(out.end(), nro.begin() + static_cast<std::ptrdiff_t>(aset + kAsetVersion),
             nro.begin() + static_cast<std::ptrdiff_t>(aset + kAsetVersion + 4));
  for (const Section& s : {Section{icon_off, icon_size}, new_nacp, new_romfs}) {
    put64(out, s.offset);
    put64(out, s.size);
  }
  out.insert(out.end(), icon.begin(), icon.end());
  // Uses the old offsets to fetch the data, in the same order in which the new offsets were
  // assigned; changing one order without the other would break the header. An absent section
  // inserts nothing.
  for (const Section& s : {nacp, romfs}) {
    auto from = nro.begin() + static_cast<std::ptrdiff_t>(aset + s.offset);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(s.size));
  }
  return out;
}

Result<bool> patch_nro_aset_icon_file(const fs::path& nro, const fs::path& icon) {
  if (!names_regular_file(icon)) return false;
  auto icon_bytes = read_bytes(icon);
  if (!icon_bytes.ok()) return fail("read icon " + shown(icon) + ": " + icon_bytes.error());
  auto nro_bytes = read_bytes(nro);
  if (!nro_bytes.ok()) return fail("read NRO " + shown(nro) + ": " + nro_bytes.error());
  KO2VR_TRY(patched, patch_nro_aset_icon(*nro_bytes, *icon_bytes));
  // Both files have been read completely by now, so the NRO can serve as source and target.
  KO2VR_CHECK(write_synced_replacing(nro, platform::sibling(nro, ".icon.tmp"), patched));
  return true;
}

Result<std::uint64_t> copy_file_synced(const fs::path& source, const fs::path& destination) {
  // Only a regular file is copied: a pipe would block the open or the reads.
  struct Source {
    int fd;
    // Closes the source on each way out of the function, including the early error returns.
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  } in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  // O_NONBLOCK lets the open of a pipe return at once instead of waiting for a writer; the type
  // check below then refuses it.
  if (in.fd < 0) return fail(platform::errno_text(errno));
  struct stat st {};
  // Yields errno if fstat fails, 0 for a regular file and EISDIR for anything else, pipes
  // included. Testing the open descriptor rather than the path means the file checked is the file
  // read.
  if (const int e = ::fstat(in.fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR)
    return fail(platform::errno_text(e));
  platform::TempFile out(platform::sibling(destination, ".copy.tmp"));
  if (int e = out.error()) return fail(platform::errno_text(e));
  std::uint64_t total = 0;
  std::uint8_t buf[kCopyChunk];
  for (;;) {
    // A short read is fine, since just `got` bytes are written and counted. An interrupted read is
    // repeated, and 0 marks the end of the file.
    ssize_t got = ::read(in.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(platform::errno_text(errno));
    if (got == 0) break;
    if (int e = platform::write_all(out.fd(), buf, static_cast<std::size_t>(got))) return fail(platform::errno_text(e));
    total += static_cast<std::uint64_t>(got);
  }
  if (int e = out.sync_and_close()) return fail(platform::errno_text(e));
  KO2VR_CHECK(out.rename_over(destination));
  return total;
}

// Trouble with the icon costs the icon, not the runtime: it ends in a warning or a plain copy.
// Failing to copy or write a given runtime to `place` is an error.
Result<RuntimePlacement> place_runtime_nro(const std::optional<fs::path>& nro, const fs::path& place,
                                           const fs::path& icon, std::string_view nro_name) {
  RuntimePlacement r;
  auto warn = [&](const std::string& message) {
    r.warning = "warning: keeping default icon in " + shown(place) + " (" + message + ")\n";
  };
  // A runtime already lies at `place`, so any patch failure, writing included, becomes a warning.
  // A missing icon gives a successful false: no icon and no warning.
  auto patch_in_place = [&] {
    r.nro_present = true;
    auto patched = patch_nro_aset_icon_file(place, icon);
    if (patched.ok())
      r.icon_embedded = *patched;
    else
      warn(patched.error());
    return r;
  };
  // Returns `r` as filled in so far, so `nro_present` and any warning must be set before the call.
  // It dereferences `nro` and is used after the branch without one.
  auto copy_plain = [&]() -> Result<RuntimePlacement> {
    auto copied = copy_file_synced(*nro, place);
    if (!copied.ok()) return fail("copy " + std::string(nro_name) + ": " + copied.error());
    return r;
  };

  if (!nro) {
    if (!names_regular_file(place)) return r;
    return patch_in_place();
  }
  std::error_code e1, e2;
  // Canonical paths reveal that source and target are one file despite symbolic links or different
  // spelling. Both calls must succeed, because two failures would give equal empty paths.
  const fs::path a = fs::canonical(*nro, e1), b = fs::canonical(place, e2);
  if (!e1 && !e2 && a == b) return patch_in_place();

  r.nro_present = true;
  if (!names_regular_file(icon)) return copy_plain();
  auto runtime = platform::read_file(*nro);
  auto icon_bytes = platform::read_file(icon);
  // If the runtime cannot be read, the copy attempt goes through its own open and read and reports
  // their failure as the error.
  if (!runtime.ok() || !icon_bytes.ok()) return copy_plain();
  auto patched = patch_nro_aset_icon(*runtime, *icon_bytes);
  if (!patched.ok()) {
    warn(patched.error());
    return copy_plain();
  }
  // Unlike in `patch_in_place`, a write failure is returned as an error here, since the given
  // runtime has not been put at `place`.
  KO2VR_CHECK(write_synced_replacing(place, platform::sibling(place, ".icon.tmp"), *patched));
  r.icon_embedded = true;
  return r;
}

}  // namespace switch_setup

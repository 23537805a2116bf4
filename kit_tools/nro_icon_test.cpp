// Runtime NRO inspection, the icon patch and placement on the SD card.
#include "kit_tools/nro_icon.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using switch_setup::Bytes;

namespace {

using test_support::scratch_dir;

// Stores the low n bytes of the value, lowest first, and drops the rest. Writing 0x1000 in 4 bytes
// gives 00 10 00 00. The buffer must already reach to at + n, as nothing is grown here.
void put(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so a
// section copied from a slightly wrong offset does not match. Different seeds differ at each
// index.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Has just the first and last two bytes of a JPEG around filler, which is enough for the marker
// and size checks but is no decodable picture. A length of at least 4 keeps the two markers apart.
Bytes jpeg(std::size_t n, std::uint8_t seed = 1) {
  Bytes b = pattern(n, seed);
  b[0] = 0xFF, b[1] = 0xD8, b[n - 2] = 0xFF, b[n - 1] = 0xD9;
  return b;
}

// Puts the version into the 16 bytes from 0x3060 up to 0x3070. The field is zeroed first so that a
// shorter text ends in zeros and not in filler. The text must not be longer than 16 bytes, and a
// size under 0x3070 gets no version at all.
Bytes nacp_with_version(std::string_view version, std::size_t size = 0x4000) {
  Bytes b = pattern(size, 3);
  if (size >= 0x3070) {
    std::fill(b.begin() + 0x3060, b.begin() + 0x3070, 0);
    std::copy(version.begin(), version.end(), b.begin() + 0x3060);
  }
  return b;
}

// A runtime NRO: the NRO proper, then an asset section with the sections
// packed after the header in the order icon, NACP, RomFS.
struct Nro {
  // This is also the file offset at which the asset header starts. It must be at least 0x1C,
  // because bytes() writes the magic and the size into the block of this length.
  std::size_t nro_size = 0x1000;
  Bytes icon = jpeg(300, 9);
  Bytes nacp = nacp_with_version("1.2.3");
  Bytes romfs = pattern(777, 5);
  // Bytes after the last section that no header field covers; a patch is expected to drop them.
  Bytes trailing;
  bool aset = true;

  // Builds the file from the current members. Each header field is worked out from the real
  // section sizes, so a case that swaps a section still gets a consistent file, and damage has to
  // be applied to the returned bytes.
  Bytes bytes() const {
    Bytes b = pattern(nro_size, 11);
    put(b, 0x10, 0x304F524E, 4);  // "NRO0"
    put(b, 0x18, nro_size, 4);
    // Without an asset section the file ends exactly where the NRO size says it does.
    if (!aset) return b;
    Bytes h(56, 0);
    h[0] = 'A', h[1] = 'S', h[2] = 'E', h[3] = 'T';
    put(h, 4, 0, 4);
    // Offsets count from the start of the asset header, not of the file, so the first section
    // begins at 56. With the default members the icon is at 56, the NACP at 56 + 300 = 356 and the
    // RomFS at 356 + 16384 = 16740.
    std::uint64_t at = 56;
    std::size_t field = 8;
    // The order of this list fixes the pairs of fields: icon at 8 and 16, NACP at 24 and 32, RomFS
    // at 40 and 48. The loop that appends the contents below must use the same order, or the
    // offsets would point at the wrong data.
    for (const Bytes* s : {&icon, &nacp, &romfs}) {
      // An empty section is written as offset 0 and size 0, and the running offset stays where it
      // is.
      put(h, field, s->empty() ? 0 : at, 8);
      put(h, field + 8, s->size(), 8);
      at += s->size();
      field += 16;
    }
    b.insert(b.end(), h.begin(), h.end());
    for (const Bytes* s : {&icon, &nacp, &romfs}) b.insert(b.end(), s->begin(), s->end());
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }
};

// Starts from the default runtime and lets the callback change it, so a table row can build its
// variant inside one expression.
template <class F>
Nro nro(F f) {
  Nro n;
  f(n);
  return n;
}

// An independent reader of a patched NRO: python compares each asset section
// with the files it was meant to hold and prints the six asset-header fields.
std::string python_aset(const fs::path& dir, const Bytes& out, std::size_t nro_size, const Bytes& prefix,
                        const Bytes& icon, const Bytes& nacp, const Bytes& romfs) {
  // The file names are the ones that the script opens. They are rewritten for each case, and an
  // empty section becomes an empty file whose length the script compares with the size field.
  EXPECT_TRUE(platform::write_file(dir / "out.nro", out).ok());
  EXPECT_TRUE(platform::write_file(dir / "prefix", prefix).ok());
  EXPECT_TRUE(platform::write_file(dir / "icon", icon).ok());
  EXPECT_TRUE(platform::write_file(dir / "nacp", nacp).ok());
  EXPECT_TRUE(platform::write_file(dir / "romfs", romfs).ok());
  const char* script = R"PY(
import struct, sys, os
d, nro_size = sys.argv[1], int(sys.argv[2])
b = open(os.path.join(d, 'out.nro'), 'rb').read()
assert b[0x10:0x14] == b'NRO0'
assert b[:nro_size] == open(os.path.join(d, 'prefix'), 'rb').read(), 'NRO proper changed'
a = b[nro_size:]
magic, ver, io, isz, no, nsz, ro, rsz = struct.unpack_from('<4sIQQQQQQ', a, 0)
assert magic == b'ASET'
end = 56
for name, off, size in (('icon', io, isz), ('nacp', no, nsz), ('romfs', ro, rsz)):
    want = open(os.path.join(d, name), 'rb').read()
    assert size == len(want), name
    if size:
        assert a[off:off + size] == want, name
        end = max(end, off + size)
    else:
        assert off == 0, name
assert len(a) == end, 'bytes beyond the last section'
print(io, isz, no, nsz, ro, rsz)
)PY";
  EXPECT_TRUE(platform::write_file(dir / "check.py", std::string_view(script)).ok());
  // Standard error is joined to standard output so that the text of a failed Python assertion ends
  // up in the failure message.
  std::string cmd = "python3 " + (dir / "check.py").string() + " " + dir.string() + " " +
                    std::to_string(nro_size) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Waits for the script and takes its exit status. A failed assertion ends Python with a non-zero
  // status, so a wrong layout fails here even before the caller compares the printed header.
  EXPECT_EQ(::pclose(p), 0) << text;
  return text;
}

TEST(NroPatch, IconFirstThenNacpAndRomfsAndNothingElse) {
  auto dir = scratch_dir("layout");
  // The expected header lists offset and size for icon, NACP and RomFS. In the first case the new
  // icon takes 56 to 556, the NACP follows with 16384 bytes, and the RomFS starts at 556 + 16384 =
  // 16940. With no NACP its pair is 0 0 and the RomFS follows the icon directly, at 56 + 131072 =
  // 131128.
  struct Case {
    const char* what;
    Nro nro;
    std::size_t icon_size;
    std::string header;
  } cases[] = {
      {"all sections, trailing bytes", nro([](Nro& n) { n.trailing = pattern(99, 8); }), 500,
       "56 500 556 16384 16940 777\n"},
      {"no RomFS", nro([](Nro& n) { n.romfs = {}; }), 128, "56 128 184 16384 0 0\n"},
      {"no NACP", nro([](Nro& n) { n.nacp = {}; }), 131072, "56 131072 0 0 131128 777\n"},
      {"no old icon, small NRO", nro([](Nro& n) { n.nro_size = 128, n.icon = {}; }), 4000, "56 4000 4056 16384 20440 777\n"},
  };
  for (const auto& c : cases) {
    const Bytes in = c.nro.bytes();
    // The seed differs from the one used for the old icon, so old picture bytes left in the output
    // would not pass for the new ones.
    const Bytes icon = jpeg(c.icon_size, 42);
    auto out = switch_setup::patch_nro_aset_icon(in, icon);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
    // The part before the asset header has to come through the patch byte for byte, so the
    // expected copy is cut from the input and not from the output.
    Bytes prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.nro.nro_size));
    EXPECT_EQ(python_aset(dir, *out, c.nro.nro_size, prefix, icon, c.nro.nacp, c.nro.romfs), c.header)
        << c.what;
    // Same input, same bytes; and patching the result again changes nothing.
    EXPECT_EQ(*switch_setup::patch_nro_aset_icon(in, icon), *out) << c.what;
    EXPECT_EQ(*switch_setup::patch_nro_aset_icon(*out, icon), *out) << c.what;
  }
}

TEST(NroPatch, RefusesBadIconsAndDamagedRuntimes) {
  const Bytes good = Nro{}.bytes();
  // Copies the good runtime and overwrites one little-endian field. Offsets count from the start
  // of the file, so asset fields are given as aset plus their place in the header.
  auto with = [&](std::size_t at, std::uint64_t v, int n) {
    Bytes b = good;
    put(b, at, v, n);
    return b;
  };
  // Must equal the default nro_size of the Nro struct, otherwise the damage below lands beside the
  // asset header.
  const std::size_t aset = 0x1000;
  Bytes no_eoi = jpeg(200);
  no_eoi.back() = 0;
  Bytes no_soi = jpeg(200);
  no_soi[1] = 0xD9;
  // The limits are tested one step outside. The asset section is 356 + 16384 + 777 = 17517 bytes
  // long, so a NACP size of 0x4000 + 777 would end exactly at its end and 778 is one byte too
  // many. The overflow rows wrap around 64 bits: an offset of 2^64 - 11 plus 16384 comes out as
  // 16373, which would look like a valid end if the sum were not checked.
  struct Case {
    const char* what;
    Bytes nro, icon;
    std::string message;
  } cases[] = {
      {"icon 127 bytes", good, jpeg(127), "icon JPEG size 127 is outside allowed bounds (128..=131072 bytes)"},
      {"icon 131,073 bytes", good, jpeg(131073),
       "icon JPEG size 131073 is outside allowed bounds (128..=131072 bytes)"},
      {"icon without EOI", good, no_eoi, "icon file is not a valid JPEG (missing SOI/EOI markers)"},
      {"icon without SOI", good, no_soi, "icon file is not a valid JPEG (missing SOI/EOI markers)"},
      {"127-byte NRO", Bytes(good.begin(), good.begin() + 127), jpeg(200),
       "input is not a valid Switch NRO (missing NRO0 magic)"},
      {"magic", with(0x10, 0x314F524E, 4), jpeg(200), "input is not a valid Switch NRO (missing NRO0 magic)"},
      {"NRO size 127", with(0x18, 127, 4), jpeg(200), "invalid NRO0 size 127 (file size " + std::to_string(good.size()) + ")"},
      {"NRO size past the file", with(0x18, good.size() + 1, 4), jpeg(200),
       "invalid NRO0 size " + std::to_string(good.size() + 1) + " (file size " + std::to_string(good.size()) + ")"},
      {"no asset header", nro([](Nro& n) { n.aset = false; }).bytes(), jpeg(200), "NRO does not contain a trailing ASET header"},
      {"asset magic", with(aset, 0x54455341 + 1, 4), jpeg(200), "NRO does not contain a trailing ASET header"},
      {"NACP inside the header", with(aset + 24, 55, 8), jpeg(200), "ASET NACP section exceeds NRO bounds"},
      {"NACP past the end", with(aset + 32, 0x4000 + 778, 8), jpeg(200), "ASET NACP section exceeds NRO bounds"},
      {"NACP range overflow", with(aset + 24, ~0ull - 10, 8), jpeg(200), "ASET NACP range overflow"},
      {"RomFS past the end", with(aset + 48, 778, 8), jpeg(200), "ASET RomFS section exceeds NRO bounds"},
      {"RomFS range overflow", with(aset + 40, ~0ull, 8), jpeg(200), "ASET RomFS range overflow"},
  };
  for (const auto& c : cases) {
    auto out = switch_setup::patch_nro_aset_icon(c.nro, c.icon);
    ASSERT_FALSE(out.ok()) << c.what;
    // The whole message is compared, so the row also proves which check refused the input, not
    // merely that one did.
    EXPECT_EQ(out.error(), c.message) << c.what;
  }
  // An empty section's offset is ignored, however wild.
  EXPECT_TRUE(switch_setup::patch_nro_aset_icon(
                  [&] { Bytes b = nro([](Nro& n) { n.romfs = {}; }).bytes(); put(b, aset + 40, ~0ull, 8); return b; }(),
                  jpeg(200))
                  .ok());
}

TEST(NroInspect, DisplayVersionAndMessages) {
  auto dir = scratch_dir("inspect");
  std::string sixteen = "1.2.3-abcdefghij";
  // The text has to fill the version field completely for the case without a terminator. One
  // character more would run over into the bytes behind the field.
  ASSERT_EQ(sixteen.size(), 16u);
  // Problems in the asset section give no version instead of an error. A NACP of 0x306F bytes is
  // one short of the end of the version field. In the last row the NACP is the final section and
  // has exactly 0x3070 bytes, so removing one byte cuts the field. A bad byte in the text is
  // turned into the replacement character U+FFFD, which is EF BF BD in UTF-8.
  struct Case {
    const char* what;
    Bytes file;
    std::optional<std::string> version;
  } cases[] = {
      {"plain", Nro{}.bytes(), "1.2.3"},
      {"sixteen bytes, no terminator", nro([&](Nro& n) { n.nacp = nacp_with_version(sixteen); }).bytes(), sixteen},
      {"blanks only", nro([](Nro& n) { n.nacp = nacp_with_version("  \t "); }).bytes(), std::nullopt},
      {"padded", nro([](Nro& n) { n.nacp = nacp_with_version(" v2\n"); }).bytes(), "v2"},
      {"invalid UTF-8", nro([](Nro& n) { n.nacp = nacp_with_version("v\xFF"); }).bytes(), "v\xEF\xBF\xBD"},
      {"short NACP", nro([](Nro& n) { n.nacp = nacp_with_version("", 0x306F); }).bytes(), std::nullopt},
      {"no asset header", nro([](Nro& n) { n.aset = false; }).bytes(), std::nullopt},
      {"NACP past the end", [] {
         Bytes b = nro([](Nro& n) { n.romfs = {}, n.nacp = nacp_with_version("1.0", 0x3070); }).bytes();
         b.pop_back();
         return b;
       }(), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::write_file(dir / "r.nro", c.file).ok());
    auto v = switch_setup::inspect_nro_file(dir / "r.nro");
    ASSERT_TRUE(v.ok()) << c.what << ": " << v.error();
    EXPECT_EQ(*v, c.version) << c.what;
  }
  const std::string p = (dir / "bad.nro").string();
  Bytes good = Nro{}.bytes();
  Bytes magic = good;
  magic[0x10] = 'X';
  Bytes size = good;
  // Far beyond the real file, which has 4096 + 17517 = 21613 bytes.
  put(size, 0x18, 5000000, 4);
  // Unlike the rows above, damage to the NRO header itself is an error that names the file. The
  // 127 zero bytes also lack the magic, so the first row shows that the length is checked before
  // it.
  struct Bad {
    Bytes file;
    std::string message;
  } bad[] = {
      {Bytes(127, 0), p + " is too small to be a Switch NRO"},
      {magic, p + " is not a valid Switch NRO (missing NRO0 magic)"},
      {size, p + " has invalid NRO0 size 5000000 (file size " + std::to_string(good.size()) + ")"},
  };
  for (const auto& c : bad) {
    ASSERT_TRUE(platform::write_file(dir / "bad.nro", c.file).ok());
    auto v = switch_setup::inspect_nro_file(dir / "bad.nro");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), c.message);
  }
  EXPECT_EQ(switch_setup::inspect_nro_file(dir / "none.nro").error(),
            "read NRO " + (dir / "none.nro").string() + ": No such file or directory");
}

TEST(NroPatchFile, ReplacesThroughASyncedSiblingOrLeavesTheFileAlone) {
  auto dir = scratch_dir("file");
  const Bytes original = Nro{}.bytes();
  const Bytes icon = jpeg(1000, 77);
  ASSERT_TRUE(platform::write_file(dir / "icon.jpg", icon).ok());
  ASSERT_TRUE(platform::write_file(dir / "r.nro", original).ok());
  // Gives the same file a second name. Writing into the file would change the bytes under both
  // names, while renaming a new file over r.nro leaves the other name on the old contents.
  fs::create_hard_link(dir / "r.nro", dir / "other-name.nro");

  // A missing icon file is not an error: the call succeeds with false and leaves the runtime as it
  // was.
  auto missing = switch_setup::patch_nro_aset_icon_file(dir / "r.nro", dir / "missing.jpg");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(*platform::read_file(dir / "r.nro"), original);

  auto ok = switch_setup::patch_nro_aset_icon_file(dir / "r.nro", dir / "icon.jpg");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(*ok);
  // The file variant has to produce exactly what the in-memory patch gives for the same two
  // inputs.
  EXPECT_EQ(*platform::read_file(dir / "r.nro"), *switch_setup::patch_nro_aset_icon(original, icon));
  EXPECT_EQ(*platform::read_file(dir / "other-name.nro"), original);  // the other name keeps its bytes
  EXPECT_FALSE(fs::exists(dir / "r.nro.icon.tmp"));

  ASSERT_TRUE(platform::write_file(dir / "small.jpg", jpeg(100)).ok());
  // Taken after the successful patch, so the refused icon has to leave the patched runtime in
  // place, not the original one.
  const Bytes before = *platform::read_file(dir / "r.nro");
  // An icon that exists but cannot be used is an error here, in contrast to a missing one. At 100
  // bytes it is under the minimum of 128.
  auto refused = switch_setup::patch_nro_aset_icon_file(dir / "r.nro", dir / "small.jpg");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "icon JPEG size 100 is outside allowed bounds (128..=131072 bytes)");
  EXPECT_EQ(*platform::read_file(dir / "r.nro"), before);
  EXPECT_EQ(switch_setup::patch_nro_aset_icon_file(dir / "none.nro", dir / "icon.jpg").error(),
            "read NRO " + (dir / "none.nro").string() + ": No such file or directory");
}

TEST(NroPlacement, EveryWayTheRuntimeReachesTheSdCard) {
  const Bytes runtime = Nro{}.bytes();
  const Bytes icon = jpeg(2000, 5);
  const Bytes patched = *switch_setup::patch_nro_aset_icon(runtime, icon);
  // How the runtime is handed over: not at all, as a file of its own, as the place itself under
  // another spelling, or as a second name for the file at the place.
  enum Source { none, separate, same_file, hard_link };
  // A row gives the starting state and then what the call must report and leave on disk. A missing
  // icon and a refused one both keep the plain runtime, but the refused one also sets the warning.
  struct Case {
    const char* what;
    Source source;
    bool place_exists;
    Bytes icon;  // empty: no icon file
    bool present, embedded, warned;
    Bytes expected;  // at the place; empty: nothing there
  } cases[] = {
      {"no runtime anywhere", none, false, icon, false, false, false, {}},
      {"runtime already there", none, true, icon, true, true, false, patched},
      {"runtime there, no icon", none, true, {}, true, false, false, runtime},
      {"runtime there, icon refused", none, true, jpeg(50), true, false, true, runtime},
      {"given runtime", separate, false, icon, true, true, false, patched},
      {"given runtime over an older one", separate, true, icon, true, true, false, patched},
      {"given runtime, no icon", separate, false, {}, true, false, false, runtime},
      {"given runtime, icon refused", separate, false, jpeg(50), true, false, true, runtime},
      {"given runtime is the one there", same_file, true, icon, true, true, false, patched},
      {"given runtime is a hard link of the one there", hard_link, true, icon, true, true, false, patched},
  };
  for (const auto& c : cases) {
    auto dir = scratch_dir("place");
    fs::create_directories(dir / "sd" / "game");
    const fs::path place = dir / "sd" / "ko2vr.nro", icon_path = dir / "sd" / "game" / "icon.jpg";
    if (!c.icon.empty()) {
      ASSERT_TRUE(platform::write_file(icon_path, c.icon).ok());
    }
    // The hard-link case is left out because create_hard_link makes the place itself further down
    // and fails if the name is already taken.
    if (c.place_exists && c.source != hard_link) {
      ASSERT_TRUE(platform::write_file(place, runtime).ok());
    }
    std::optional<fs::path> given;
    if (c.source == separate) {
      given = dir / "kit" / "ko2vr.nro";
      fs::create_directories(dir / "kit");
      ASSERT_TRUE(platform::write_file(*given, runtime).ok());
    } else if (c.source == same_file) {
      // The extra dot makes this path compare unequal to the place although both lead to one file,
      // so comparing the path texts is not enough to notice it.
      given = dir / "sd" / "." / "ko2vr.nro";
    } else if (c.source == hard_link) {
      given = dir / "kit.nro";
      ASSERT_TRUE(platform::write_file(*given, runtime).ok());
      // The source and the place now share one file under two names, with neither path hinting at
      // the other.
      fs::create_hard_link(*given, place);
    }
    auto r = switch_setup::place_runtime_nro(given, place, icon_path, "ko2vr.nro");
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r->nro_present, c.present) << c.what;
    EXPECT_EQ(r->icon_embedded, c.embedded) << c.what;
    EXPECT_EQ(r->warning.has_value(), c.warned) << c.what;
    // A refused icon does not fail the placement. The reason from the patch step is carried in
    // brackets inside the warning, which ends with a line feed.
    if (c.warned) {
      EXPECT_EQ(*r->warning, "warning: keeping default icon in " + place.string() +
                                 " (icon JPEG size 50 is outside allowed bounds (128..=131072 bytes))\n");
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(place)) << c.what;
    } else {
      EXPECT_EQ(*platform::read_file(place), c.expected) << c.what;
    }
    // The source must keep its bytes. This matters most for the hard link, where writing into the
    // place would change the source too. The same_file case is left out because there the source
    // is the place and is meant to be patched.
    if (c.source == separate || c.source == hard_link) {
      EXPECT_EQ(*platform::read_file(*given), runtime) << c.what << ": the source was changed";
    }
    for (const char* tmp : {".icon.tmp", ".copy.tmp"})
      EXPECT_FALSE(fs::exists(place.string() + tmp)) << c.what;
  }
}

TEST(NroPlacement, CopyFailuresNameTheRuntime) {
  auto dir = scratch_dir("copyfail");
  ASSERT_TRUE(platform::write_file(dir / "r.nro", Nro{}.bytes()).ok());
  // The target folder does not exist, so the copy cannot be created. The message uses the name
  // passed as the last argument, not the path.
  auto r = switch_setup::place_runtime_nro(dir / "r.nro", dir / "missing" / "ko2vr.nro", dir / "none.jpg",
                                           "ko2vr.nro");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "copy ko2vr.nro: No such file or directory");
  // The plain copy returns the number of bytes written. Its errors are the bare system text, and
  // the placement adds the "copy ko2vr.nro: " in front.
  auto copied = switch_setup::copy_file_synced(dir / "r.nro", dir / "copy.nro");
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, Nro{}.bytes().size());
  EXPECT_EQ(*platform::read_file(dir / "copy.nro"), Nro{}.bytes());
  EXPECT_EQ(switch_setup::copy_file_synced(dir / "absent", dir / "copy.nro").error(), "No such file or directory");
}

}  // namespace

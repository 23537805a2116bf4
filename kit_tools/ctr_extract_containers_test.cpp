// Container parsers on small byte images built in the test: CIA, NCSD, NCCH,
// ExeFS names, title casing, SMDH title, region and icon.
#include "kit_tools/ctr_extract_containers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "kit_tools/unicode_text.hpp"

namespace {

namespace fs = std::filesystem;
using ctr_extract::Bytes;

const std::string kHelp = ctr_extract::dump_help_reference();
const std::string kEncrypted = "this dump is still encrypted; decrypt it first (see " + kHelp + ")";

class TempFile {
 public:
  explicit TempFile(const Bytes& data) {
    static int n = 0;
    path_ = fs::temp_directory_path() / ("ko2vr_containers_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    auto f = ctr_extract::DumpFile::open(path_);
    EXPECT_TRUE(f.ok());
    file_ = std::move(*f);
    size_ = data.size();
  }
  ~TempFile() { fs::remove(path_); }
  ctr_extract::RomWindow window() const { return {&file_, 0, size_}; }
  const ctr_extract::DumpFile& file() const { return file_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  ctr_extract::DumpFile file_;
  std::uint64_t size_ = 0;
};

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void put32be(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
void put_name(Bytes& b, std::size_t at, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = std::uint8_t(s[i]);
}

// The smallest NCCH these readers accept: header, ExHeader at 0x200, a
// two-unit ExeFS at unit 5 with ".code" in slot 0, a one-unit RomFS at unit 7.
Bytes minimal_ncch() {
  Bytes b(0x1000, 0);
  put_name(b, 0x100, "NCCH");
  put32(b, 0x180, 0x400);
  b[0x18D] = 2;
  b[0x18F] = 4;
  put32(b, 0x1A0, 5);
  put32(b, 0x1A4, 2);
  put32(b, 0x1B0, 7);
  put32(b, 0x1B4, 1);
  b[0x200 + 0x0D] = 1;  // compressed code
  put_name(b, 0xA00, ".code");
  put32(b, 0xA00 + 8, 0x10);
  put32(b, 0xA00 + 12, 0x20);
  put_name(b, 0xE00, "IVFC");
  return b;
}

TEST(Containers, ReadRomAtBounds) {
  TempFile f(Bytes(100, 7));
  auto w = f.window();
  auto empty = ctr_extract::read_rom_at(w, 100, 0, "tail");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ctr_extract::read_rom_at(w, 100, 1, "tail").error(), "the ROM is truncated while reading tail");
  EXPECT_EQ(ctr_extract::read_rom_at(w, ~0ull, 2, "x").error(), "overflow reading x");
  // A window larger than the file: the short read is a truncation too.
  w.size = 200;
  EXPECT_EQ(ctr_extract::read_rom_at(w, 90, 20, "y").error(), "the ROM is truncated while reading y");
  w.base = 50;
  auto inside = ctr_extract::read_rom_at(w, 40, 10, "z");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, Bytes(10, 7));
}

TEST(Containers, RangeInPartition) {
  EXPECT_TRUE(ctr_extract::check_range_in_partition(10, 5, 10, 15, "a").ok());
  for (auto [s, l] : {std::pair<std::uint64_t, std::uint64_t>{9, 5}, {11, 5}, {10, 0}, {~0ull - 1, 4}})
    EXPECT_EQ(ctr_extract::check_range_in_partition(s, l, 10, 15, "RomFS").error(),
              "RomFS lies outside the selected title partition")
        << s << "+" << l;
}

// A CIA with header size 32, no certificates or ticket, an ECDSA-SHA256 TMD
// at 64 and one content of 1024 bytes at 2752.
Bytes minimal_cia() {
  Bytes b(2752 + 1024, 0);
  put32(b, 0x00, 32);
  put32(b, 0x10, 2708 - 64);
  put32(b, 0x18, 1024);
  put32be(b, 64, 0x10005);
  const std::size_t rec = 64 + 128 + 2500;
  b[rec + 8 + 6] = 0x04;  // size 1024, big-endian u64
  return b;
}

TEST(Containers, CiaFirstContent) {
  const Bytes good = minimal_cia();
  {
    TempFile f(good);
    auto r = ctr_extract::read_cia_contents(f.file(), good.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->first, 2752u);
    EXPECT_EQ(r->second, 1024u);
  }
  struct Case {
    const char* what;
    Bytes data;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"31 bytes", Bytes(good.begin(), good.begin() + 31),
                   "the .cia file is truncated (smaller than a CIA header)"});
  Bytes small_header = good;
  put32(small_header, 0, 31);
  cases.push_back({"header size 31", small_header, "the .cia has an invalid header size"});
  cases.push_back({"no TMD", Bytes(good.begin(), good.begin() + 66), "the .cia is shorter than its title metadata"});
  Bytes sig6 = good;
  put32be(sig6, 64, 0x10006);
  cases.push_back({"signature 0x10006", sig6, "the .cia has no readable title metadata"});
  Bytes sig_low = good;
  put32be(sig_low, 64, 0xFFFF);
  cases.push_back({"signature 0xFFFF", sig_low, "the .cia has no readable title metadata"});
  cases.push_back({"no chunk record", Bytes(good.begin(), good.begin() + 2707), "the .cia is shorter than its content table"});
  Bytes encrypted = good;
  encrypted[64 + 128 + 2500 + 7] = 1;
  cases.push_back({"encrypted", encrypted, "this .cia is encrypted; a decrypted dump is needed (see " + kHelp + ")"});
  cases.push_back({"short content", Bytes(good.begin(), good.end() - 1), "the .cia is shorter than its first content"});
  Bytes zero_content = good;
  zero_content[64 + 128 + 2500 + 8 + 6] = 0;
  cases.push_back({"empty content", zero_content, "the .cia is shorter than its first content"});
  Bytes small_total = good;
  put32(small_total, 0x18, 1023);
  cases.push_back({"header total too small", small_total, "the .cia is shorter than its first content"});
  for (const auto& c : cases) {
    TempFile f(c.data);
    auto r = ctr_extract::read_cia_contents(f.file(), c.data.size());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(Containers, NcchPartitionFields) {
  TempFile f(minimal_ncch());
  auto p = ctr_extract::read_ncch_partition(f.window(), 0, 0x1000, 0);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->exheader_offset, 0x200u);
  EXPECT_EQ(p->code_offset, 0xA00u + 0x200 + 0x10);
  EXPECT_EQ(p->code_size, 0x20u);
  EXPECT_EQ(p->romfs_offset, 0xE00u);
  EXPECT_EQ(p->romfs_size, 0x200u);
  EXPECT_TRUE(p->code_compressed);
}

TEST(Containers, NcchPartitionRejections) {
  struct Case {
    const char* what;
    void (*edit)(Bytes&);
    std::string message;
  };
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[0x100] = 'X'; }, "partition 3 is not an NCCH title"},
      {"not executable", [](Bytes& b) { b[0x18D] = 0; }, "partition 3 is not executable"},
      {"no ExHeader", [](Bytes& b) { put32(b, 0x180, 0); }, "partition 3 has no ExHeader"},
      {"no ExeFS", [](Bytes& b) { put32(b, 0x1A4, 0); }, "partition 3 has no ExeFS"},
      {"ExeFS outside", [](Bytes& b) { put32(b, 0x1A4, 100); }, "ExeFS lies outside the selected title partition"},
      {"code in slot 8", [](Bytes& b) {
         std::fill(b.begin() + 0xA00, b.begin() + 0xA10, 0);
         put_name(b, 0xA00 + 8 * 16, ".code");
       }, "partition 3 has no readable ExeFS .code section; the ROM may still be encrypted"},
      {"longer name", [](Bytes& b) { put_name(b, 0xA00, ".codeX"); },
       "partition 3 has no readable ExeFS .code section; the ROM may still be encrypted"},
      {"encrypted", [](Bytes& b) { b[0xA00] = 0x9C, b[0x18F] = 0; }, kEncrypted},
      {"code outside ExeFS", [](Bytes& b) { put32(b, 0xA00 + 12, 0x201); },
       "ExeFS .code lies outside the selected title partition"},
      {"no RomFS", [](Bytes& b) { put32(b, 0x1B0, 0); }, "partition 3 has no RomFS"},
      {"RomFS outside", [](Bytes& b) { put32(b, 0x1B4, 2); }, "RomFS lies outside the selected title partition"},
      {"RomFS encrypted", [](Bytes& b) { b[0xE00] = 0; },
       "the selected title RomFS is not decrypted or has an invalid IVFC header"},
  };
  for (const auto& c : cases) {
    Bytes b = minimal_ncch();
    c.edit(b);
    TempFile f(b);
    auto p = ctr_extract::read_ncch_partition(f.window(), 0, 0x1000, 3);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.message) << c.what;
  }
  TempFile f(minimal_ncch());
  EXPECT_EQ(ctr_extract::read_ncch_partition(f.window(), ~0ull, 2, 1).error(), "partition 1 overflow");
  EXPECT_EQ(ctr_extract::read_ncch_partition(f.window(), 0xF00, 0x100, 2).error(),
            "partition 2 NCCH header lies outside the selected title partition");
  EXPECT_EQ(ctr_extract::read_ncch_partition(f.window(), 0, 0x1200, 4).error(), "partition 4 exceeds the ROM size");
}

std::string wrapped(const fs::path& p, const std::string& inner) {
  return "cannot read " + p.string() + ": " + inner + "\n(a decrypted .3ds, .cci, .cia or .cxi is needed; see " +
         kHelp + ")";
}

// An NCSD image: 512-byte header, then the given partitions at 1-unit steps.
Bytes ncsd(const std::vector<Bytes>& parts, const std::vector<unsigned>& slots) {
  Bytes b(0x200, 0);
  put_name(b, 0x100, "NCSD");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t at = b.size();
    put32(b, 0x120 + slots[i] * 8, std::uint32_t(at / 512));
    put32(b, 0x124 + slots[i] * 8, std::uint32_t(parts[i].size() / 512));
    b.insert(b.end(), parts[i].begin(), parts[i].end());
  }
  return b;
}

TEST(Containers, LocateExecutablePartition) {
  Bytes not_exec = minimal_ncch();
  not_exec[0x18D] = 0;
  Bytes no_romfs = minimal_ncch();
  put32(no_romfs, 0x1B0, 0);
  Bytes encrypted = minimal_ncch();
  encrypted[0xA00] = 0x9C;
  encrypted[0x18F] = 0;
  {
    TempFile f(ncsd({not_exec, minimal_ncch()}, {0, 1}));
    auto p = ctr_extract::locate_executable_partition(f.window(), f.path());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->ncch_offset, 0x1200u);
    EXPECT_EQ(p->code_offset, 0x1200u + 0xC10);
  }
  struct Case {
    const char* what;
    Bytes image;
    std::string inner;
    bool cites_help = false;  // the reason itself cites the help: no second citation
  };
  const Case cases[] = {
      {"both fail", ncsd({not_exec, no_romfs}, {0, 1}),
       "no usable decrypted application partition was found: partition 0 is not executable; partition 1 has no RomFS"},
      {"empty table", ncsd({}, {}), "no usable decrypted application partition was found: the partition table is empty"},
      {"encrypted", ncsd({not_exec, encrypted}, {0, 2}), kEncrypted, true},
      {"bare NCCH", not_exec, "partition 0 is not executable"},
      {"other", Bytes(0x400, 0), "the selected file is not a Nintendo 3DS NCSD/NCCH image"},
      {"short", Bytes(0x100, 0), "the ROM is truncated while reading container header"},
  };
  for (const auto& c : cases) {
    TempFile f(c.image);
    auto p = ctr_extract::locate_executable_partition(f.window(), f.path());
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.cites_help ? "cannot read " + f.path().string() + ": " + c.inner : wrapped(f.path(), c.inner))
        << c.what;
  }
}

TEST(Containers, ExefsEntryNames) {
  Bytes h(0x200, 0);
  put_name(h, 0, "banner");
  put32(h, 8, 0x1234);
  put32(h, 12, 0x56);
  put_name(h, 16, "12345678");  // 8 bytes, no NUL
  h[32] = 0xFF;                  // invalid UTF-8
  h[33] = 'a';
  auto e = ctr_extract::parse_exefs_entry(h, 0);
  EXPECT_EQ(e.name, "banner");
  EXPECT_EQ(e.offset, 0x1234u);
  EXPECT_EQ(e.size, 0x56u);
  EXPECT_EQ(ctr_extract::parse_exefs_entry(h, 1).name, "12345678");
  EXPECT_EQ(ctr_extract::parse_exefs_entry(h, 2).name, "\xEF\xBF\xBD" "a");
  EXPECT_EQ(ctr_extract::parse_exefs_entry(h, 9).name, "");
}

Bytes utf16(std::u32string_view s) {
  Bytes b;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      for (char32_t u : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) b.push_back(std::uint8_t(u)), b.push_back(std::uint8_t(u >> 8));
    } else {
      b.push_back(std::uint8_t(c));
      b.push_back(std::uint8_t(c >> 8));
    }
  }
  return b;
}

TEST(Containers, TitleTextCasing) {
  struct Case {
    std::u32string in;
    std::string out;
  };
  const Case cases[] = {
      {U"", ""},
      {U"  KAT'S", "Kat'S"},
      {U"Ember hollow", "Ember hollow"},
      {U"EMBER HOLLOW DX", "Ember Hollow Dx"},
      {U"2ND", "2Nd"},
      {U"\u3000TITLE\u00A0", "Title"},                     // Unicode white space trimmed
      {U"AİB", "Ai\u0307b"},                                  // full lower mapping: two code points
      {U"ΣΑΣ", "Σασ"},                                       // per character: no final-sigma form
      {U"日本", "日本"},                                        // uncased letters pass
      {U"1234 !", "1234 !"},                                  // no letters: unchanged
      {U"ǅEMAL", "Ǆemal"},                                   // a titlecase letter upper-cases to Ǆ
      {U"ÉCOLE ÉTÉ", "École Été"},
      {U"A\0IGNORED", "A"},                                   // stops at the first 0 unit
  };
  for (const auto& c : cases) {
    const Bytes b = utf16(c.in);
    EXPECT_EQ(ctr_extract::sanitize_title_text(b, b.size()), c.out) << unicode_text::encode_utf8(c.in);
  }
  // An unpaired surrogate becomes U+FFFD; the byte count limits the read.
  const Bytes lone = {0x41, 0x00, 0x00, 0xD8, 0x42, 0x00};
  EXPECT_EQ(ctr_extract::sanitize_title_text(lone, 6), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(ctr_extract::sanitize_title_text(lone, 3), "A");
}

Bytes smdh(std::u32string_view short_title, std::u32string_view long_title, std::uint32_t region) {
  Bytes b(ctr_extract::kSmdhSize, 0);
  put_name(b, 0, "SMDH");
  const Bytes s = utf16(short_title), l = utf16(long_title);
  std::copy(s.begin(), s.end(), b.begin() + 0x208);
  std::copy(l.begin(), l.end(), b.begin() + 0x288);
  put32(b, 0x2018, region);
  return b;
}

TEST(Containers, DisplayTitleAndRegion) {
  struct Case {
    std::u32string short_title, long_title;
    std::string title;
  };
  const Case cases[] = {
      {U"EMBER HOLLOW", U"EMBER HOLLOW\nTHE LOST KEY", "Ember Hollow: The Lost Key"},
      {U"Ember Hollow", U"Ember Hollow\r\n  and the key  \n\n", "Ember Hollow and the key"},
      {U"Ember", U"Ember Hollow:\nThe Key", "Ember Hollow: The Key"},
      {U"Ember Hollow", U"Other Game\nPart", "Ember Hollow"},
      {U"", U"Only Long", "Only Long"},
      {U"Same", U"Same", "Same"},
      {U"Ember", U"Ember\nécho", "Ember écho"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctr_extract::smdh_display_title(smdh(c.short_title, c.long_title, 0)), c.title)
        << unicode_text::encode_utf8(c.long_title);

  Bytes partial = smdh(U"Short", U"Long Title Here", 0);
  EXPECT_EQ(ctr_extract::smdh_display_title(std::span(partial).first(0x387)), "Short");
  EXPECT_EQ(ctr_extract::smdh_display_title(std::span(partial).first(0x287)), "");
  partial[0] = 'X';
  EXPECT_EQ(ctr_extract::smdh_display_title(partial), "");

  struct RegionCase {
    std::uint32_t bits;
    std::string text;
  };
  const RegionCase regions[] = {{0x7FFFFFFF, "region free"}, {5, "Japan, Europe"}, {0x80, ""},
                                {0x7F, "Japan, North America, Europe, Australia, China, Korea, Taiwan"}};
  for (const auto& r : regions) EXPECT_EQ(ctr_extract::smdh_region_text(smdh(U"", U"", r.bits)), r.text) << r.bits;
  const Bytes short_icon = smdh(U"", U"", 4);
  EXPECT_EQ(ctr_extract::smdh_region_text(std::span(short_icon).first(0x201B)), "");
  EXPECT_EQ(ctr_extract::smdh_region_text(std::span(short_icon).first(0x201C)), "Europe");
}

TEST(Containers, LargeIconMortonOrderAndWidening) {
  Bytes icon = smdh(U"", U"", 0);
  auto pixel = [&](unsigned tile, unsigned i, std::uint16_t v) {
    const std::size_t at = 0x24C0 + (tile * 64 + i) * 2;
    icon[at] = std::uint8_t(v);
    icon[at + 1] = std::uint8_t(v >> 8);
  };
  pixel(7, 5, 0xF800);               // red 31 at tile (row 1, col 1), x 3 y 0 -> (11, 8)
  pixel(35, 63, (16 << 11) | (32 << 5) | 1);  // last pixel of the last tile -> (47, 47)
  pixel(0, 2, 0x07E0);               // green 63 at (0, 1)
  const Bytes rgb = ctr_extract::decode_smdh_large_icon(icon);
  auto at = [&](unsigned x, unsigned y) { return Bytes(rgb.begin() + (y * 48 + x) * 3, rgb.begin() + (y * 48 + x) * 3 + 3); };
  EXPECT_EQ(at(11, 8), (Bytes{255, 0, 0}));
  EXPECT_EQ(at(47, 47), (Bytes{131, 129, 8}));
  EXPECT_EQ(at(0, 1), (Bytes{0, 255, 0}));
  EXPECT_EQ(at(1, 0), (Bytes{0, 0, 0}));
}

TEST(Unicode, PropertiesMappingsAndDecoding) {
  EXPECT_TRUE(unicode_text::is_alphabetic(U'a'));
  EXPECT_TRUE(unicode_text::is_alphabetic(0x0345));  // a combining mark with Other_Alphabetic
  EXPECT_FALSE(unicode_text::is_alphabetic(U'1'));
  EXPECT_TRUE(unicode_text::is_lowercase(0x00AA));   // ª: Other_Lowercase
  EXPECT_FALSE(unicode_text::is_lowercase(U'A'));
  EXPECT_TRUE(unicode_text::is_white_space(0x2029));
  EXPECT_FALSE(unicode_text::is_white_space(0x200B));
  std::u32string up;
  unicode_text::append_upper(up, U'ß');
  EXPECT_EQ(up, U"SS");
  // Code points of lossy UTF-8: one U+FFFD per byte that cannot start or
  // continue a sequence (overlong, beyond U+10FFFF, surrogate).
  EXPECT_EQ(unicode_text::decode_utf8_lossy("\xE0\x80x\xF4\x90y\xED\xA0z\xF0\x9F\x98\x80\xC3"),
            (std::u32string{0xFFFD, 0xFFFD, U'x', 0xFFFD, 0xFFFD, U'y', 0xFFFD, 0xFFFD, U'z', 0x1F600, 0xFFFD}));
}

}  // namespace

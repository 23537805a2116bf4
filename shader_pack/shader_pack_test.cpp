// The shader pack writer and the reuse check, read back by Python.
#include "shader_pack/shader_pack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using shader_pack::CompiledShaderEntry;

namespace {

using test_support::scratch_dir;

// Overwrites four bytes in place, low byte first. There is no bounds check, so the image must
// reach at least at + 4 bytes.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A DKSH image that passes every check: header 24, control 48, one program
// record at 24 whose per-warp scratch lies at 44; the code fills the rest.
std::vector<std::uint8_t> dksh(std::size_t size, std::uint8_t fill = 0xAB) {
  // The size must be above 48, or the code size computed below is zero or wraps around. The fill
  // byte tells images apart when a pack is compared byte for byte.
  std::vector<std::uint8_t> b(size, fill);
  b[0] = 'D', b[1] = 'K', b[2] = 'S', b[3] = 'H';
  set32(b, 4, 24);
  set32(b, 8, 48);
  set32(b, 12, static_cast<std::uint32_t>(size - 48));
  set32(b, 16, 24);
  set32(b, 20, 1);
  // Without this the fill would read as a scratch size of 0xABABABAB, far above the accepted
  // 16,384.
  set32(b, 44, 0);
  return b;
}

// An independent reader of the pack: python checks the layout and prints the
// rows as "key offset size stage" lines.
std::string python_rows(const fs::path& pack) {
  // The script recomputes each offset as a running sum, so a gap or overlap between images fails
  // it. Comparing the keys with their sorted set catches a wrong order and a repeated key alike.
  const char* script = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
magic, ver, n, res = struct.unpack_from('<4sIII', b, 0)
assert magic == b'DKP1' and ver == 1 and res == 0, 'header'
rows = [struct.unpack_from('<QIIII', b, 16 + 24 * i) for i in range(n)]
at = 16 + 24 * n
for key, off, size, stage, r in rows:
    assert off == at and r == 0, 'offset'
    assert b[off:off + 4] == b'DKSH', 'image'
    at += size
assert at == len(b), 'file size'
assert [r[0] for r in rows] == sorted(set(r[0] for r in rows)), 'order'
for key, off, size, stage, r in rows:
    print(key, off, size, stage)
)PY";
  return test_support::python(pack.parent_path(), script, pack.string());
}

// An empty identity is written as "none", and the largest 64-bit code size must come out as an
// unsigned number.
TEST(ShaderPack, PathsAndStampTextPerMode) {
  auto fast = shader_pack::pack_and_stamp_paths("sc", true);
  auto exact = shader_pack::pack_and_stamp_paths("sc", false);
  EXPECT_EQ(fast.pack, fs::path("sc/deko3d-fast.pack"));
  EXPECT_EQ(fast.stamp, fs::path("sc/precompile-fast.stamp"));
  EXPECT_EQ(exact.pack, fs::path("sc/deko3d.pack"));
  EXPECT_EQ(exact.stamp, fs::path("sc/precompile-exact.stamp"));
  EXPECT_EQ(shader_pack::stamp_text(2, "uam-0123456789ab", true, 1048576, 4096),
            "recipe=2 uam=uam-0123456789ab fast=1 romfs=1048576 code=4096\n");
  EXPECT_EQ(shader_pack::stamp_text(7, "", false, 0, 18446744073709551615ull),
            "recipe=7 uam=none fast=0 romfs=0 code=18446744073709551615\n");
}

TEST(ShaderPack, RowsSortedByKeyWithOffsetsFromTheIndexEnd) {
  auto dir = scratch_dir("layout");
  // The entries are given out of order. Compared as signed numbers, the key 0x8000000000000000
  // would be negative and come first, so this input tells the two comparisons apart.
  std::vector<CompiledShaderEntry> in = {
      {dksh(200, 2), 0x8000000000000000ull, 1},  // sorts last as an unsigned key
      {dksh(100, 1), 5, 0},
      {dksh(300, 3), 0x7FFFFFFFFFFFFFFFull, 1},
  };
  auto w = shader_pack::write_deko3d_shader_pack(dir / "p.pack", in);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->entry_count, 3u);
  // The index ends at 16 + 3 * 24 = 88. The images follow in key order at 88, 188 and 488, and the
  // last one of 200 bytes ends the file at 688.
  EXPECT_EQ(w->file_bytes, 688u);
  EXPECT_EQ(fs::file_size(dir / "p.pack"), 688u);
  EXPECT_FALSE(fs::exists(dir / "p.pack.tmp"));
  EXPECT_EQ(python_rows(dir / "p.pack"),
            "5 88 100 0\n9223372036854775807 188 300 1\n9223372036854775808 488 200 1\n");
  auto bytes = *platform::read_file(dir / "p.pack");
  // The entry with key 5 stands second in the input but first in the pack, so its image must lie
  // right behind the index.
  EXPECT_TRUE(std::equal(in[1].dksh.begin(), in[1].dksh.end(), bytes.begin() + 88));
}

// Each case breaks one property of a sound 64-byte entry. The writer must still succeed and leave
// out just that entry.
TEST(ShaderPack, UnsoundImagesAndRepeatedKeysAreLeftOut) {
  using Mutate = std::function<void(CompiledShaderEntry&)>;
  // The values sit right at the limits of a 64-byte image with 48 bytes before the code: 16 code
  // bytes fit, so 17 is one too many. In the overflow case 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32
  // bits, which would look small enough if the sum were not taken in a wider type.
  struct Case {
    const char* what;
    Mutate mutate;
  } cases[] = {
      {"stage 2", [](auto& e) { e.stage = 2; }},
      {"23-byte image", [](auto& e) { e.dksh.resize(23); }},
      {"magic", [](auto& e) { e.dksh[3] = 'X'; }},
      {"header below 24", [](auto& e) { set32(e.dksh, 4, 23); }},
      {"header beyond control", [](auto& e) { set32(e.dksh, 4, 49); }},
      {"no code", [](auto& e) { set32(e.dksh, 12, 0); }},
      {"sections beyond image", [](auto& e) { set32(e.dksh, 12, 17); }},
      {"sections overflow 32 bits", [](auto& e) { set32(e.dksh, 8, 0xFFFFFFF0); set32(e.dksh, 12, 0x20); }},
      {"program table inside header", [](auto& e) { set32(e.dksh, 16, 20); }},
      {"0 programs", [](auto& e) { set32(e.dksh, 20, 0); }},
      {"17 programs", [](auto& e) { set32(e.dksh, 20, 17); }},
      {"program record beyond control", [](auto& e) { set32(e.dksh, 16, 25); }},
      {"scratch 16,385", [](auto& e) { set32(e.dksh, 44, 16385); }},
  };
  auto dir = scratch_dir("drop");
  for (const auto& c : cases) {
    CompiledShaderEntry bad{dksh(64), 1, 0};
    c.mutate(bad);
    // The bad entry has the lower key, so it would come first if it were kept. With it gone the
    // index has one row and the good image starts at 16 + 24 = 40.
    std::vector<CompiledShaderEntry> in = {bad, {dksh(64), 2, 1}};
    // The image check takes no stage, so the stage limit is tested beside it; in the "stage 2"
    // case the image itself is sound.
    EXPECT_FALSE(shader_pack::dksh_image_is_sound(bad.dksh) && bad.stage <= 1) << c.what;
    auto w = shader_pack::write_deko3d_shader_pack(dir / "p.pack", in);
    ASSERT_TRUE(w.ok()) << c.what;
    EXPECT_EQ(w->entry_count, 1u) << c.what;
    EXPECT_EQ(python_rows(dir / "p.pack"), "2 40 64 1\n") << c.what;
  }
  // Limits themselves are accepted.
  auto edge = dksh(64);
  set32(edge, 44, 16384);
  set32(edge, 20, 16);
  EXPECT_TRUE(shader_pack::dksh_image_is_sound(edge));

  // The three sizes differ so that the printed row shows which entry with key 9 was kept: 64 is
  // the first, 72 would be the second. Two rows put the images at 16 + 48 = 64 and 64 + 80 = 144.
  std::vector<CompiledShaderEntry> dup = {{dksh(64, 1), 9, 0}, {dksh(80, 2), 4, 0}, {dksh(72, 3), 9, 1}};
  auto w = shader_pack::write_deko3d_shader_pack(dir / "d.pack", dup);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(python_rows(dir / "d.pack"), "4 64 80 0\n9 144 64 0\n");  // the first key-9 entry
}

TEST(ShaderPack, NoSoundEntryGivesTheBareHeader) {
  auto dir = scratch_dir("empty");
  auto cut = dksh(64);
  cut.resize(10);
  // The test does not make the "sub" folder; the writer has to create it.
  auto w = shader_pack::write_deko3d_shader_pack(dir / "sub" / "p.pack", {{cut, 1, 0}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->entry_count, 0u);
  EXPECT_EQ(w->file_bytes, 16u);
  auto b = *platform::read_file(dir / "sub" / "p.pack");
  // Magic, version 1, a count of 0 and the reserved word. The reuse check refuses a pack with
  // count 0, so such a file does not stand for finished work.
  EXPECT_EQ(b, (std::vector<std::uint8_t>{'D', 'K', 'P', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ShaderPack, WriteFailuresNameTheFolderOrTemporaryFile) {
  auto dir = scratch_dir("fail");
  ASSERT_TRUE(platform::write_file(dir / "file", std::string_view("x")).ok());
  // The parent path is a regular file, so creating the folder fails, and the message names that
  // folder rather than the pack.
  auto w = shader_pack::write_deko3d_shader_pack(dir / "file" / "p.pack", {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "create " + (dir / "file").string() + ": Not a directory");
  // An earlier pack stays whole when the new one cannot be renamed over it.
  fs::create_directories(dir / "busy.pack" / "x");
  // The target is a folder with something in it, so the final rename cannot succeed. The temporary
  // file must be removed on this path too.
  auto r = shader_pack::write_deko3d_shader_pack(dir / "busy.pack", {{dksh(64), 1, 0}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(dir / "busy.pack.tmp"));
}

TEST(ShaderPack, ReuseNeedsTheExactStampAndASoundHeader) {
  const std::string stamp = shader_pack::stamp_text(2, "id", true, 10, 20);
  // Builds a 16-byte header with no rows behind it. A count of 3 is then accepted just from the
  // header, which shows that the index is not read.
  auto header = [](std::uint32_t count, std::uint32_t version = 1, char last = '1') {
    std::vector<std::uint8_t> b = {'D', 'K', 'P', static_cast<std::uint8_t>(last)};
    for (std::uint32_t v : {version, count, 0u})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  struct Case {
    const char* what;
    std::string stamp;                   // content of the fast stamp
    std::vector<std::uint8_t> pack;      // content of the fast pack
    bool pack_is_folder;
    bool reused;
  } cases[] = {
      {"match, index not read", stamp, header(3), false, true},
      {"stamp without final LF", stamp.substr(0, stamp.size() - 1), header(3), false, false},
      {"stamp of the other mode", shader_pack::stamp_text(2, "id", false, 10, 20), header(3), false, false},
      {"stamp with CRLF", stamp.substr(0, stamp.size() - 1) + "\r\n", header(3), false, false},
      {"count 0", stamp, header(0), false, false},
      {"version 2", stamp, header(3, 2), false, false},
      {"magic", stamp, header(3, 1, '2'), false, false},
      {"15 bytes", stamp, [&] { auto h = header(3); h.pop_back(); return h; }(), false, false},
      {"pack is a folder", stamp, {}, true, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that files written for one case do not decide the next.
    auto dir = scratch_dir("reuse");
    ASSERT_TRUE(platform::write_file(dir / "precompile-fast.stamp", c.stamp).ok());
    if (c.pack_is_folder)
      fs::create_directories(dir / "deko3d-fast.pack");
    else
      ASSERT_TRUE(platform::write_file(dir / "deko3d-fast.pack", c.pack).ok());
    // A sound pair of the other mode never stands in for this one.
    ASSERT_TRUE(platform::write_file(dir / "precompile-exact.stamp", stamp).ok());
    // The exact-mode files carry the very stamp text asked for and a count of 5. A lookup that
    // took the wrong pair would accept the refused cases or report 5 where 3 is expected.
    ASSERT_TRUE(platform::write_file(dir / "deko3d.pack", header(5)).ok());
    auto got = shader_pack::existing_pack_entry_count(dir, true, stamp);
    EXPECT_EQ(got.has_value(), c.reused) << c.what;
    if (got) {
      EXPECT_EQ(got->entry_count, 3u);
      EXPECT_EQ(got->pack_bytes, 16u);
      EXPECT_EQ(got->pack_path, dir / "deko3d-fast.pack");
      EXPECT_EQ(got->stamp_path, dir / "precompile-fast.stamp");
    }
  }
  auto dir = scratch_dir("reuse-missing");
  // First both files are missing, then the pack alone; neither may be reported as reusable.
  EXPECT_FALSE(shader_pack::existing_pack_entry_count(dir, true, stamp));
  ASSERT_TRUE(platform::write_file(dir / "precompile-fast.stamp", stamp).ok());
  EXPECT_FALSE(shader_pack::existing_pack_entry_count(dir, true, stamp));  // no pack
}

}  // namespace

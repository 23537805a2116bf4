// The stored ZIP writer checked by unzip and zipinfo.
#include "kit_tools/zip_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::scratch_dir;


// Checks build_store_zip from two sides: unzip and zipinfo read an archive written to a scratch
// folder, and a byte-level pass walks from the end record through the central directory. Both use
// the four entries of resource_like_entries(), so the rows, sizes and attributes spelled out below
// follow its order and must change with it. The other tests pin the CRC and the repeatability of
// the output.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The shader text is 18 + 15 = 33 bytes, the size that the zipinfo row and total expect.
std::vector<zip_store::Entry> resource_like_entries() {
  return {{"shaders/", {}},
          {"shaders/opengl/", {}},
          {"shaders/opengl/default.shader.glsl", bytes("#version 330 core\nvoid main() {}\n")},
          {"empty.txt", {}}};
}

TEST(ZipStore, Crc32MatchesTheCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(zip_store::crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(zip_store::crc32(nullptr, 0), 0u);
}

TEST(ZipStore, UnzipTestsListsAndExtractsWithoutWarnings) {
  auto dir = scratch_dir("oracle");
  auto zip = zip_store::build_store_zip(resource_like_entries());
  ASSERT_TRUE(platform::write_file(dir / "r.o2r", zip).ok());
  const std::string path = (dir / "r.o2r").string();

  auto t = test_support::run_command("unzip -t " + path);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("warning"), std::string::npos) << t.out;

  // zipinfo shows the fixed modes, the Unix host, storage without compression
  // and the fixed date for every entry.
  auto z = test_support::run_command("zipinfo " + path);
  EXPECT_EQ(z.status, 0) << z.out;
  for (const char* row : {
           "drwxr-xr-x  2.0 unx        0 b- stor 24-Jan-01 00:00 shaders/",
           "drwxr-xr-x  2.0 unx        0 b- stor 24-Jan-01 00:00 shaders/opengl/",
           "-rw-r--r--  2.0 unx       33 b- stor 24-Jan-01 00:00 shaders/opengl/default.shader.glsl",
           "-rw-r--r--  2.0 unx        0 b- stor 24-Jan-01 00:00 empty.txt",
       })
    EXPECT_NE(z.out.find(row), std::string::npos) << row << "\n" << z.out;
  // The total counts the two folders as files too, hence 4.
  EXPECT_NE(z.out.find("4 files, 33 bytes uncompressed, 33 bytes compressed:  0.0%"), std::string::npos)
      << z.out;

  auto x = test_support::run_command("unzip -q " + path + " -d " + (dir / "out").string());
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(*platform::read_text_file(dir / "out/shaders/opengl/default.shader.glsl"),
            "#version 330 core\nvoid main() {}\n");
  EXPECT_TRUE(fs::is_directory(dir / "out/shaders/opengl"));
  EXPECT_EQ(fs::file_size(dir / "out/empty.txt"), 0u);
}

// Little-endian: 50 4B 05 06 reads as 0x06054B50. The top byte is cast before its shift because a
// byte such as 0x81 moved up 24 bits does not fit a signed int. The caller keeps at + 3 inside the
// vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(ZipStore, RecordsCarryTheFixedFields) {
  auto zip = zip_store::build_store_zip(resource_like_entries());
  // Central directory: four headers after the local records; check the
  // attributes and offsets entry by entry.
  const std::size_t end = zip.size() - 22;
  ASSERT_EQ(u32_at(zip, end), 0x06054B50u);
  // The end record holds the directory's size at +12 and its offset at +16; the directory must
  // reach exactly up to that record.
  std::size_t at = u32_at(zip, end + 16);
  EXPECT_EQ(u32_at(zip, end + 12), end - at);
  // The upper half is the Unix mode with its file type (0x41ED is octal 040755, 0x81A4 is
  // 0100644); 0x10 is the DOS folder bit.
  const std::uint32_t attrs[] = {0x41ED0010, 0x41ED0010, 0x81A40000, 0x81A40000};
  std::uint32_t expected_offset = 0;
  const auto entries = resource_like_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    ASSERT_EQ(u32_at(zip, at), 0x02014B50u);
    EXPECT_EQ(u32_at(zip, at + 38), attrs[i]) << e.name;
    EXPECT_EQ(u32_at(zip, at + 42), expected_offset) << e.name;
    EXPECT_EQ(u32_at(zip, at + 16), e.data.empty() ? 0u : zip_store::crc32(e.data.data(), e.data.size()));
    // A local record is a 30-byte header, the name and the data, so the offsets run 0, 38, 83,
    // 180.
    expected_offset += 30 + e.name.size() + e.data.size();
    at += 46 + e.name.size();
  }
  EXPECT_EQ(at, end);
}

TEST(ZipStore, SameEntriesSameBytesAndAnEmptyListIsTheBareEndRecord) {
  EXPECT_EQ(zip_store::build_store_zip(resource_like_entries()),
            zip_store::build_store_zip(resource_like_entries()));
  std::vector<std::uint8_t> bare(22, 0);
  bare[0] = 0x50, bare[1] = 0x4B, bare[2] = 0x05, bare[3] = 0x06;
  EXPECT_EQ(zip_store::build_store_zip({}), bare);
}

}  // namespace

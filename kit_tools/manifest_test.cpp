// The process manifest: values for the generated ExHeader and the checks.
#include "kit_tools/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

#include "arm32/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Stores `v` little-endian over four existing bytes, so 0x1234 at 0 gives 34 12 00 00. The vector
// is not grown: `at + 4` must not exceed its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// The defaults form one consistent image: text ends at 0x100000 + 4 pages = 0x104000, where ro
// starts, and ro ends at 0x106000, where data starts. Each size fits its pages (0x3F00 in 0x4000,
// 0x1800 in 0x2000, 0x800 in 0x1000). Tests bend a field or two from here to provoke a chosen
// check.
struct Layout {
  std::uint32_t text_addr = 0x100000, text_pages = 4, text_size = 0x3F00;
  std::uint32_t ro_addr = 0x104000, ro_pages = 2, ro_size = 0x1800;
  std::uint32_t data_addr = 0x106000, data_pages = 1, data_size = 0x800;
  std::uint32_t stack = 0x4000, bss = 0x1234;
};

Bytes exheader_for(const Layout& l) {
  Bytes e(0x800, 0);
  const char name[] = "synth";
  // Five characters go in without the terminator; the zero-filled vector already ends the name.
  std::copy(name, name + 5, e.begin());
  const std::uint32_t sets[3][3] = {{l.text_addr, l.text_pages, l.text_size},
                                    {l.ro_addr, l.ro_pages, l.ro_size},
                                    {l.data_addr, l.data_pages, l.data_size}};
  // Set `s` starts at 0x10 + s * 0x10 and holds address, pages and size, so ro's size (s = 1, k =
  // 2) lands at 0x28. The fourth word of a set is left free, which is where the stack (0x1C) and
  // bss (0x3C) values go.
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 3; ++k) put32(e, 0x10 + s * 0x10 + k * 4, sets[s][k]);
  put32(e, 0x1C, l.stack);
  put32(e, 0x3C, l.bss);
  // The title ID is split low word first: 0x00040000 and 0x00012300 join to 0x0004000000012300,
  // the decimal 1125899906917120 that DocumentValues expects.
  put32(e, 0x200, 0x00012300);
  put32(e, 0x204, 0x00040000);
  // The mode sits in the upper four bits, hence 0x30 for 3; the memory-mode tests overwrite this
  // byte with 0x10, 0x80, 0x20 and so on.
  e[0x20E] = 0x30;  // memory mode 3
  e[0x20F] = 0x30;  // priority 48
  return e;
}

// A temporary directory holding a complete input set that builds without errors. A test overwrites
// or deletes one input and calls `build` again; the directory goes away with the object.
class Folder {
 public:
  Folder() {
    static int n = 0;
    // The process ID keeps test processes running at the same time apart, and the counter
    // separates the folders made within one process, such as those of the table-driven tests.
    dir_ = fs::temp_directory_path() / ("ko2vr_manifest_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_ / "exefs");
    const Layout l;
    write("exheader.bin", exheader_for(l));
    // Seven pages, 28672 bytes, to equal the ExHeader page total. DocumentValues rebuilds the same
    // 0xAB filling to compute the expected hash.
    write("code.bin", Bytes((l.text_pages + l.ro_pages + l.data_pages) * 4096, 0xAB));
    // A raw image: "IVFC" at the start and 0x28 at 0x1000, where the Level-3 header is looked for.
    // The service view is therefore offset 4096 and size 0x3000 - 0x1000 = 8192.
    Bytes romfs(0x3000, 0);
    std::copy_n("IVFC", 4, romfs.begin());
    put32(romfs, 0x1000, 0x28);
    write("romfs.bin", romfs);
  }
  ~Folder() { fs::remove_all(dir_); }
  // Replaces the file if it exists. The stream is a temporary, so it is flushed and closed when
  // the statement ends, before a following `build` reads the file. A name such as "exefs/icon"
  // works because the constructor made that subfolder.
  void write(const std::string& name, const Bytes& b) const {
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  fs::path operator/(const std::string& n) const { return dir_ / n; }
  // Without `with_exefs` the builder receives no ExeFS path at all, which differs from a path
  // whose directory is missing. `relative` selects bare names such as "code.bin" in the document;
  // otherwise canonical absolute paths appear.
  platform::Result<std::string> build(bool with_exefs = true, bool relative = true) const {
    return manifest::build_process_manifest(dir_ / "exheader.bin", dir_ / "code.bin", dir_ / "romfs.bin",
                                            with_exefs ? std::optional(dir_ / "exefs") : std::nullopt, relative);
  }

 private:
  fs::path dir_;
};

// Flattens the document with Python's json module (the outside check that it
// is valid JSON): one "path=value" entry per scalar.
std::map<std::string, std::string> flatten(const std::string& json) {
  // The name is the same for each call in one process, so calls must not overlap; the file is
  // removed before returning.
  const fs::path tmp = fs::temp_directory_path() / ("ko2vr_manifest_json_" + std::to_string(::getpid()));
  std::ofstream(tmp) << json;
  // An array prints its length under "path#" and then its elements, so {"a":[5]} becomes "/a#=1"
  // and "/a/0=5". Scalars pass through json.dumps: strings keep their quotes and booleans read
  // true or false. The script stands in single quotes for the shell and so must not contain one
  // itself.
  const std::string cmd =
      "python3 -c 'import json,sys\n"
      "def walk(p, v):\n"
      "  if isinstance(v, dict):\n"
      "    [walk(p + \"/\" + k, x) for k, x in v.items()]\n"
      "  elif isinstance(v, list):\n"
      "    print(p + \"#=\" + str(len(v))); [walk(p + \"/\" + str(i), x) for i, x in enumerate(v)]\n"
      "  else:\n"
      "    print(p + \"=\" + json.dumps(v))\n"
      "walk(\"\", json.load(open(sys.argv[1])))' '" + tmp.string() + "'";
  std::map<std::string, std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // json.dumps escapes newlines, so a scalar takes one output line. A line longer than 4095 bytes
  // would be split into two wrong entries.
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Splitting at the first '=' lets values contain that character, but object keys must not.
    const auto eq = s.find('=');
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // Python exits nonzero when json.load raises, so invalid JSON fails here. A pipe that never
  // opened counts as -1 and fails too.
  EXPECT_EQ(p ? ::pclose(p) : -1, 0) << "python3 rejected the document";
  fs::remove(tmp);
  return out;
}

// Compares chosen values of the default folder's document, independent of layout. Members not
// listed in the table are not checked.
TEST(ProcessManifest, DocumentValues) {
  Folder f;
  auto doc = f.build();
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->back(), '\n');
  auto v = flatten(*doc);
  const Bytes code((4 + 2 + 1) * 4096, 0xAB);
  // Several numbers follow from Layout. The stack base is 0x10000000 - 0x4000 = 268419072. The bss
  // of 0x1234 = 4660 bytes rounds up to two pages, 8192, and data_bss maps 4096 + 8192 = 12288.
  // Resource value 1 adds the seven code pages, the mapped bss and the stack: 53248. File offsets
  // count pages before the segment, so data starts at 6 * 4096 = 24576.
  const std::map<std::string, std::string> expected = {
      {"/format", "\"ko2vr_native_process_manifest_v1\""},
      {"/primary_thread/argument0", "0"},
      {"/primary_thread/initial_cpsr", "16"},
      {"/primary_thread/initial_fpscr", "62914576"},
      {"/primary_thread/priority", "48"},
      {"/primary_thread/stack_base_address", "268419072"},
      {"/primary_thread/stack_size", "16384"},
      {"/primary_thread/thread_pointer", "536354816"},
      {"/primary_thread/tls_base_address", "536354816"},
      {"/primary_thread/tls_size", "4096"},
      {"/process/bss_declared_size", "4660"},
      {"/process/bss_mapped_size", "8192"},
      {"/process/entrypoint", "1048576"},
      {"/process/heap/base_address", "134217728"},
      {"/process/heap/size", "134217728"},
      {"/process/linear_heap/base_address", "335544320"},
      {"/process/linear_heap/size", "83886080"},
      {"/process/name", "\"synth\""},
      {"/process/page_size", "4096"},
      {"/process/resource_limit/initial_values#", "10"},
      {"/process/resource_limit/initial_values/1", std::to_string(7 * 4096 + 8192 + 0x4000)},
      {"/process/resource_limit/initial_values/2", "1"},
      {"/process/resource_limit/limit_values/0", "24"},
      {"/process/resource_limit/limit_values/1", "83886080"},
      {"/process/resource_limit/limit_values/8", "2"},
      {"/process/resource_limit/limit_values/9", "0"},
      {"/process/segments#", "3"},
      {"/process/segments/0/name", "\"text\""},
      {"/process/segments/0/declared_code_size", "16128"},
      {"/process/segments/0/executable", "true"},
      {"/process/segments/0/mapped_size", "16384"},
      {"/process/segments/1/name", "\"rodata\""},
      {"/process/segments/1/address", "1064960"},
      {"/process/segments/1/file_offset", "16384"},
      {"/process/segments/1/writable", "false"},
      {"/process/segments/2/name", "\"data_bss\""},
      {"/process/segments/2/file_offset", "24576"},
      {"/process/segments/2/file_size", "4096"},
      {"/process/segments/2/mapped_size", "12288"},
      {"/process/segments/2/writable", "true"},
      {"/process/system_regions#", "4"},
      {"/process/system_regions/0/name", "\"ctr_vram\""},
      {"/process/system_regions/0/address", "520093696"},
      {"/process/system_regions/0/mapped_size", "6291456"},
      {"/process/system_regions/0/initial_values#", "0"},
      {"/process/system_regions/1/address", "535822336"},
      {"/process/system_regions/2/name", "\"ctr_config_memory\""},
      {"/process/system_regions/2/writable", "false"},
      {"/process/system_regions/2/initial_values#", "15"},
      {"/process/system_regions/2/initial_values/2/value", "1127205576933378"},
      {"/process/system_regions/2/initial_values/7/offset", "48"},
      {"/process/system_regions/2/initial_values/7/value", "3"},
      {"/process/system_regions/2/initial_values/9/value", "29360128"},
      {"/process/system_regions/2/initial_values/14/value", "62544"},
      {"/process/system_regions/3/initial_values#", "5"},
      {"/process/system_regions/3/initial_values/3/offset", "133"},
      {"/process/system_regions/3/initial_values/3/value", "23"},
      {"/process/title_id", "1125899906917120"},
      {"/source/code_bin_path", "\"code.bin\""},
      {"/source/code_bin_sha256", "\"" + sha256::sha256_hex(code) + "\""},
      {"/source/code_bin_size", "28672"},
      {"/source/exefs_directory", "\"exefs\""},
      {"/source/exheader_path", "\"exheader.bin\""},
      {"/source/romfs_image_file_size", "12288"},
      {"/source/romfs_image_path", "\"romfs.bin\""},
      {"/source/romfs_service_offset", "4096"},
      {"/source/romfs_service_size", "8192"},
  };
  // operator[] yields an empty string for a missing member, so an absent path shows up as a
  // mismatch naming its key.
  for (const auto& [key, value] : expected) EXPECT_EQ(v[key], value) << key;
  // 64 hex digits plus the two quotes that json.dumps keeps.
  EXPECT_EQ(v["/source/exheader_sha256"].size(), 66u);
}

// Checks the raw text, since `flatten` discards indentation, member order and the form of empty
// arrays.
TEST(ProcessManifest, TemplateLayout) {
  Folder f;
  auto doc = f.build();
  ASSERT_TRUE(doc.ok()) << doc.error();
  // rfind with position 0 can match at the start alone, so this is a "starts with" test.
  EXPECT_EQ(doc->rfind("{\n  \"format\": \"ko2vr_native_process_manifest_v1\",\n  \"primary_thread\": {\n"
                       "    \"argument0\": 0,\n", 0), 0u);
  // An empty array still takes two lines, bracket and closing bracket. The address is that of the
  // ctr_vram region.
  EXPECT_NE(doc->find("      {\n        \"address\": 520093696,\n        \"executable\": false,\n"
                      "        \"initial_values\": [\n        ],\n"),
            std::string::npos);
  EXPECT_NE(doc->find("        \"initial_values\": [\n          {\n            \"offset\": 4,\n"
                      "            \"size\": 1,\n            \"value\": 1\n          },\n"),
            std::string::npos);
  EXPECT_EQ(doc->substr(doc->size() - 4), "}\n}\n");
  // Without an ExeFS folder the member is absent.
  auto bare = f.build(false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  // exefs_directory would sort between these two members, so their being adjacent proves it was
  // left out, along with its line.
  EXPECT_NE(bare->find("\"code_bin_size\": 28672,\n    \"exheader_path\""), std::string::npos);
  // Absolute paths are canonical.
  auto abs = f.build(true, false);
  ASSERT_TRUE(abs.ok()) << abs.error();
  // The expectation is canonicalized as well, because the temporary directory may itself be
  // reached through a symbolic link.
  EXPECT_NE(abs->find("\"code_bin_path\": \"" + fs::canonical(f / "code.bin").string() + "\""), std::string::npos);
  EXPECT_NE(abs->find("\"exefs_directory\": \"" + fs::canonical(f / "exefs").string() + "\""), std::string::npos);
}

// Walks the size limits around the 0x1000-byte superblock and the four-byte marker after it, for
// raw images and for files that are already a service view.
TEST(ProcessManifest, RomfsViews) {
  struct Case {
    std::size_t size;
    bool ivfc;
    std::uint32_t at_0x1000;
    std::string result;  // service "offset/size" or the message
  };
  // A service view is used whole, so 0x500 gives "0/1280". For raw images 0x1000 leaves nothing
  // after the superblock, 0x1002 cuts the marker in half, and 0x1004 is the smallest accepted,
  // giving "4096/4".
  const Case cases[] = {
      {0x500, false, 0, "0/1280"},
      {0x1000, true, 0, "raw NCCH RomFS is smaller than its IVFC superblock"},
      {0x1001, true, 0, "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
      {0x2000, true, 0, "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
      {0x1002, true, 0x28, "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
      {0x1004, true, 0x28, "4096/4"},
      {0x100, false, 0, "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
      {3, false, 0, "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
      {0, false, 0, "RomFS image is empty"},
  };
  for (const auto& c : cases) {
    Folder f;
    Bytes r(c.size, 0);
    if (c.ivfc) std::copy_n("IVFC", 4, r.begin());
    else if (c.size >= 4 && c.result[0] == '0') put32(r, 0, 0x28);
    if (c.at_0x1000 && c.size >= 0x1004) put32(r, 0x1000, c.at_0x1000);
    // With 0x1002 bytes put32 would run past the end, so just the first two bytes of the marker
    // are placed. They match, yet the truncated header must still be refused.
    if (c.at_0x1000 && c.size < 0x1004) std::copy_n("\x28\x00", 2, r.begin() + 0x1000);
    f.write("romfs.bin", r);
    auto doc = f.build();
    // A slash without a space means "offset/size"; the messages contain spaces.
    if (c.result.find('/') != std::string::npos && c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(doc.ok()) << c.size << ": " << doc.error();
      auto v = flatten(*doc);
      EXPECT_EQ(v["/source/romfs_service_offset"] + "/" + v["/source/romfs_service_size"], c.result);
    } else {
      ASSERT_FALSE(doc.ok()) << c.size;
      // A prefix match, so the message may go on with further detail.
      EXPECT_EQ(doc.error().rfind(c.result, 0), 0u) << doc.error();
    }
  }
  Folder f;
  fs::remove(f / "romfs.bin");
  EXPECT_EQ(f.build().error(), "RomFS image does not exist: " + (f / "romfs.bin").string());
}

// Bends one property per case and expects the exact message. Some edits break more than one rule,
// so the order of the checks matters too: text_addr + 4 also runs into ro, but alignment has to be
// reported first.
TEST(ProcessManifest, ConsistencyChecks) {
  using LayoutEdit = void (*)(Layout&);
  using ByteEdit = void (*)(Bytes&);
  // `layout` edits the values before the ExHeader is built, `bytes` edits the finished header; a
  // null pointer skips that step. code.bin keeps its seven pages throughout.
  struct Case {
    const char* what;
    LayoutEdit layout;
    ByteEdit bytes;
    std::string message;
  };
  // Two data pages raise the total to 0x8000 against a 0x7000 file. In the stack collision, data
  // at 0x0FFFA000 plus one page and 0x1000 of bss ends at 0x0FFFC000, exactly the stack's base,
  // and touching already counts as collision. A stack of 0x10001000 is larger than its top address
  // 0x10000000, so the base subtraction must not wrap round unnoticed.
  const Case cases[] = {
      {"text address", [](Layout& l) { l.text_addr += 4; }, nullptr, "text address is not page aligned"},
      {"ro pages", [](Layout& l) { l.ro_pages = 0; }, nullptr, "ro has no physical pages"},
      {"data size", [](Layout& l) { l.data_size = 0x1001; }, nullptr, "data code size exceeds mapped pages"},
      {"code size", [](Layout& l) { l.data_pages = 2; }, nullptr,
       "decompressed code size 0x7000 does not match ExHeader page total 0x8000"},
      {"text/ro overlap", [](Layout& l) { l.ro_addr = 0x103000; }, nullptr, "text and ro virtual ranges overlap"},
      {"ro/data overlap", [](Layout& l) { l.data_addr = 0x105000; }, nullptr, "ro and data virtual ranges overlap"},
      {"stack 0", [](Layout& l) { l.stack = 0; }, nullptr, "main stack size is zero or not page aligned"},
      {"stack unaligned", [](Layout& l) { l.stack = 0x4001; }, nullptr, "main stack size is zero or not page aligned"},
      {"stack collision", [](Layout& l) { l.data_addr = 0x0FFFA000, l.bss = 0x1000; }, nullptr,
       "process image collides with the main stack"},
      {"stack above its top", [](Layout& l) { l.stack = 0x10001000; }, nullptr,
       "process image collides with the main stack"},
      {"name", nullptr, [](Bytes& e) { e[2] = 0x80; }, "process name in ExHeader is not ASCII"},
      {"mode 1", nullptr, [](Bytes& e) { e[0x20E] = 0x10; }, "unused CTR memory mode 1"},
      {"mode 8", nullptr, [](Bytes& e) { e[0x20E] = 0x80; }, "unsupported CTR memory mode 8"},
      {"truncated", nullptr, [](Bytes& e) { e.resize(0x3FF); }, "ExHeader is truncated"},
  };
  for (const auto& c : cases) {
    Folder f;
    Layout l;
    if (c.layout) c.layout(l);
    Bytes e = exheader_for(l);
    if (c.bytes) c.bytes(e);
    f.write("exheader.bin", e);
    auto doc = f.build();
    ASSERT_FALSE(doc.ok()) << c.what;
    EXPECT_EQ(doc.error(), c.message) << c.what;
  }
}

// Covers a name that fills its field and the choice between the New 3DS mode byte and the old one.
TEST(ProcessManifest, NameAndMemoryModes) {
  {
    Folder f;
    Bytes e = exheader_for(Layout{});
    // Eight characters fill the name field with no terminator inside it, so the reader has to stop
    // by length.
    std::copy_n("ABCDEFGH", 8, e.begin());
    f.write("exheader.bin", e);
    auto doc = f.build();
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(flatten(*doc)["/process/name"], "\"ABCDEFGH\"");
  }
  struct Case {
    bool exclusive_icon;
    std::uint8_t new3ds, old_mode;
    std::string result;  // linear heap size or the message
  };
  // With the exclusive icon, New 3DS mode 1 wins and gives 124 MiB, while mode 0 falls back to the
  // old mode, 7, and gives 178 MiB. Without that icon the New 3DS byte is ignored: its 2 would be
  // an error, but old mode 2 gives 96 MiB.
  const Case cases[] = {
      {true, 1, 0x00, "130023424"},
      {true, 2, 0x00, "unsupported New 3DS memory mode 2 (a developer mode)"},
      {false, 2, 0x20, "100663296"},
      {true, 0, 0x70, "186646528"},
  };
  for (const auto& c : cases) {
    Folder f;
    Bytes e = exheader_for(Layout{});
    e[0x20D] = c.new3ds;
    e[0x20E] = c.old_mode;
    f.write("exheader.bin", e);
    Bytes icon(0x36C0, 0);
    std::copy_n("SMDH", 4, icon.begin());
    // This bit in the SMDH flags marks the title as New 3DS exclusive; the icon is otherwise zero
    // apart from its magic.
    if (c.exclusive_icon) icon[0x2029] = 0x10;
    f.write("exefs/icon", icon);
    EXPECT_EQ(manifest::is_new3ds_exclusive(f / "exefs"), c.exclusive_icon);
    auto doc = f.build();
    // Sizes begin with a digit and messages with a letter, which tells the two kinds of
    // expectation apart.
    if (c.result[0] >= '0' && c.result[0] <= '9') {
      ASSERT_TRUE(doc.ok()) << doc.error();
      EXPECT_EQ(flatten(*doc)["/process/linear_heap/size"], c.result);
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error(), c.result);
    }
  }
  // No ExeFS, or a folder that does not exist, counts as not exclusive and is no error.
  EXPECT_FALSE(manifest::is_new3ds_exclusive(std::nullopt));
  EXPECT_FALSE(manifest::is_new3ds_exclusive(fs::path("/nonexistent")));
}

TEST(ProcessManifest, EscapingAndSegmentLists) {
  EXPECT_EQ(manifest::json_escape_string("a\"b\\c\t\n\r\x01\x1f\x7f\xc3\xa9"),
            "\"a\\\"b\\\\c\\t\\n\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(manifest::write_json_segment_list({}), "[\n        ]");
  const manifest::SegmentValue two[] = {{1, 2, 3}, {4, 5, 6}};
  // The first line has no indentation because the text follows a member name; later lines carry
  // the depth of a region's list inside the full document. The last entry has no comma.
  EXPECT_EQ(manifest::write_json_segment_list(two),
            "[\n          {\n            \"offset\": 1,\n            \"size\": 2,\n            \"value\": 3\n"
            "          },\n          {\n            \"offset\": 4,\n            \"size\": 5,\n"
            "            \"value\": 6\n          }\n        ]");
  Folder f;
  // The successful build first shows that the error below comes from the removed directory alone.
  EXPECT_EQ(f.build(true, true).ok(), true);
  fs::remove_all(f / "exefs");
  EXPECT_EQ(f.build(true, true).error(), "ExeFS directory does not exist: " + (f / "exefs").string());
  // Just the prefix is compared, since the system's reason follows it.
  EXPECT_EQ(manifest::canonical_path_string("/nonexistent/x").error().rfind("canonicalize /nonexistent/x: ", 0), 0u);
}

}  // namespace

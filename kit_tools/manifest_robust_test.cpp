// Damaged ExHeaders, code images and RomFS images of a game folder through
// the process manifest: every input gives a message or a JSON document that
// Python's reader accepts, the same on a second build.
#include "kit_tools/manifest.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using mutate::Bytes;

struct Folder {
  fs::path dir;
  Bytes exheader, code, romfs;
  // Held through a pointer so that build_with can add documents although it receives the folder as
  // const.
  std::shared_ptr<std::set<std::string>> docs = std::make_shared<std::set<std::string>>();
};

// The tests work on a scratch copy, so the damaged files never replace the fixtures. The intact
// bytes stay in memory as the starting point for each mutation.
Folder sample_folder() {
  Folder f;
  f.dir = test_support::scratch_dir("robust-manifest");
  fs::copy(ko2vr_fixtures::sample("dumps/sample-folder"), f.dir, fs::copy_options::recursive);
  for (auto [name, bytes] : {std::pair{"exheader.bin", &f.exheader}, {"code.bin", &f.code}, {"romfs.bin", &f.romfs}}) {
    auto b = platform::read_file(f.dir / name);
    EXPECT_TRUE(b.ok()) << name << " missing: build ko2vr_fixtures";
    if (b.ok()) *bytes = *b;
  }
  return f;
}

// The prefix tells messages from documents, which begin with a brace. Relative paths keep the
// scratch directory's name out of the document.
std::string build(const Folder& f) {
  auto m = manifest::build_process_manifest(f.dir / "exheader.bin", f.dir / "code.bin", f.dir / "romfs.bin",
                                            f.dir / "exefs", true);
  if (!m.ok()) {
    EXPECT_FALSE(m.error().empty());
    return "error: " + m.error();
  }
  return *m;
}

// Every distinct document is handed to Python's JSON reader in one run.
void check_documents(const fs::path& dir, const std::set<std::string>& docs) {
  int n = 0;
  for (const auto& d : docs)
    if (d.rfind("error: ", 0) != 0) {
      ASSERT_TRUE(platform::write_file(dir / ("doc" + std::to_string(n++) + ".json"), d).ok());
    }
  // If each build had ended in a message, the Python run would prove nothing.
  ASSERT_GT(n, 0);
  // A document that json.loads rejects raises an exception before the count is printed, so the
  // comparison below fails.
  const std::string out = test_support::python(dir, R"(import json, pathlib, sys
docs = sorted(pathlib.Path(sys.argv[1]).glob("doc*.json"))
for p in docs:
    json.loads(p.read_text())
print(len(docs))
)", "'" + dir.string() + "'");
  EXPECT_EQ(out, std::to_string(n) + "\n");
}

// Writes the three files, builds twice, and restores them.
std::string build_with(const Folder& f, const Bytes& exheader, const Bytes& code, const Bytes& romfs) {
  // All three files are written in full on each call, so damage from an earlier call cannot carry
  // over into this one.
  EXPECT_TRUE(platform::write_file(f.dir / "exheader.bin", exheader).ok());
  EXPECT_TRUE(platform::write_file(f.dir / "code.bin", code).ok());
  EXPECT_TRUE(platform::write_file(f.dir / "romfs.bin", romfs).ok());
  const std::string first = build(f);
  EXPECT_EQ(build(f), first);
  // The set drops repeats, so Python parses each distinct document once.
  f.docs->insert(first);
  return first;
}

// Code-set, stack and BSS words, the title ID and the flag bytes.
constexpr std::size_t kWordFields[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x38, 0x3C, 0x200, 0x204};
// 0x00 and 0x07 are the first and last byte of the process name; 0x20D to 0x20F are the two mode
// bytes and the priority.
constexpr std::size_t kByteFields[] = {0x00, 0x07, 0x0D, 0x20D, 0x20E, 0x20F};

TEST(ProcessManifestRobust, ExheaderFields) {
  const Folder f = sample_folder();
  ASSERT_FALSE(f.exheader.empty() || f.code.empty() || f.romfs.empty());
  // The intact folder has to give a document first; otherwise the damaged runs might all end in
  // the same unrelated message.
  ASSERT_EQ(build_with(f, f.exheader, f.code, f.romfs).rfind("error: ", 0), std::string::npos);
  for (std::size_t at : kWordFields)
    for (std::uint32_t v : mutate::kHugeWords) {
      Bytes e = f.exheader;
      mutate::put_le32(e, at, v);
      build_with(f, e, f.code, f.romfs);
    }
  for (std::size_t at : kByteFields)
    for (std::uint8_t v : {0x00, 0x01, 0x0F, 0x10, 0x61, 0x70, 0x7F, 0x80, 0xF0, 0xFF}) {
      Bytes e = f.exheader;
      e[at] = v;
      build_with(f, e, f.code, f.romfs);
    }
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  mutate::Rng rng(101);
  for (int i = 0; i < 150; ++i) build_with(f, mutate::damage_in(f.exheader, rng, 0, 0x400), f.code, f.romfs);
  // The limit is 0x400 bytes, so 0x3FF is the longest input that must still be refused. The length
  // is checked before the RomFS and the code sets, which makes the message the same for all four.
  for (std::size_t n : {0, 1, 0x40, 0x3FF})
    EXPECT_EQ(build_with(f, Bytes(f.exheader.begin(), f.exheader.begin() + n), f.code, f.romfs), "error: ExHeader is truncated");
  check_documents(test_support::scratch_dir("robust-manifest-docs"), *f.docs);
}

TEST(ProcessManifestRobust, CodeAndRomfsImages) {
  const Folder f = sample_folder();
  ASSERT_FALSE(f.exheader.empty() || f.code.empty() || f.romfs.empty());
  mutate::Rng rng(102);
  // The code size must equal the ExHeader's page total exactly, so each shortened image has to end
  // in a message.
  for (std::size_t n : mutate::cut_lengths(f.code.size(), {}, rng))
    EXPECT_EQ(build_with(f, f.exheader, Bytes(f.code.begin(), f.code.begin() + n), f.romfs).rfind("error: ", 0), 0u);
  Bytes longer = f.code;
  // A whole extra page keeps the size a page multiple and must be refused all the same.
  longer.resize(longer.size() + 4096);
  EXPECT_EQ(build_with(f, f.exheader, longer, f.romfs).rfind("error: ", 0), 0u);
  // The places where the RomFS check changes its answer: the end of the first word, of the
  // superblock and of the Level-3 word behind it.
  const std::vector<std::size_t> marks = {4, 0x1000, 0x1004};
  // No outcome is demanded here: only the leading words are inspected, so a shortened image may
  // still give a document with smaller sizes.
  for (std::size_t n : mutate::cut_lengths(f.romfs.size(), marks, rng))
    build_with(f, f.exheader, f.code, Bytes(f.romfs.begin(), f.romfs.begin() + n));
  for (int i = 0; i < 60; ++i) build_with(f, f.exheader, f.code, mutate::damage_in(f.romfs, rng, 0, 0x1010));
  check_documents(test_support::scratch_dir("robust-manifest-docs"), *f.docs);
}

}  // namespace

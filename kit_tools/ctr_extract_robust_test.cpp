// Damaged dumps through the whole extraction (both halves and the process
// manifest), each into its own scratch game folder: every run returns a value
// or a message, writes nothing beside the game folder, and a failure leaves
// no game folder behind. Also damaged compressed code through the decoder.
#include "kit_tools/ctr_extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "kit_tools/code_compress_for_tests.hpp"
#include "kit_tools/manifest.hpp"
#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using mutate::Bytes;

Bytes load(const fs::path& p) {
  auto b = platform::read_file(p);
  EXPECT_TRUE(b.ok()) << p << " missing: build ko2vr_fixtures";
  return b.ok() ? *b : Bytes{};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Every file under dir (relative path -> content), skipping `skip`.
std::map<std::string, std::string> tree(const fs::path& dir, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[fs::relative(it->path(), dir).string()] =
        it->is_regular_file() ? test_support::slurp(it->path()) : std::string("<dir>");
  }
  return out;
}

// Header fields of the image forms: the CIA header, the NCSD partition table
// and, for every NCCH in the image, its size, ExHeader, ExeFS and RomFS
// fields, the ExHeader's code-set words and the ExeFS section table.
std::vector<std::size_t> header_fields(const Bytes& b) {
  std::vector<std::size_t> f;
  for (std::size_t at : {0x0, 0x8, 0xC, 0x10, 0x14, 0x18, 0x1C, 0x104, 0x108}) f.push_back(at);
  for (std::size_t at = 0x120; at < 0x160; at += 4) f.push_back(at);
  for (std::size_t at = 0; at + 4 <= b.size(); at += 0x40) {
    if (le32(b, at + 0x100) != 0x4843434Eu) continue;  // "NCCH"
    for (std::size_t off : {0x104, 0x180, 0x198, 0x19C, 0x1A0, 0x1A4, 0x1A8, 0x1B0, 0x1B4, 0x1B8})
      f.push_back(at + off);
    for (std::size_t off = 0x210; off < 0x240; off += 4) f.push_back(at + off);
    const std::size_t exefs = at + 0x200 * std::size_t{le32(b, at + 0x1A0)};
    for (std::size_t e = 0; e < 10; ++e) {
      f.push_back(exefs + 16 * e + 8);
      f.push_back(exefs + 16 * e + 12);
    }
  }
  return f;
}

// Where the first NCCH's content ends.
std::size_t executable_end(const Bytes& b) {
  for (std::size_t at = 0; at + 0x200 <= b.size(); at += 0x40)
    if (le32(b, at + 0x100) == 0x4843434Eu) return at + 0x200 * std::size_t{le32(b, at + 0x104)};
  return b.size();
}

// One extraction of `dump` into <scratch>/out/game and the checks that hold
// for any input. Returns whether the whole extraction succeeded.
bool extract_and_check(const fs::path& scratch, const fs::path& dump, const std::string& label) {
  const fs::path out = scratch / "out";
  const fs::path game = out / "game";
  fs::create_directories(out);
  const auto before = tree(scratch, out);
  bool whole = false;
  auto p = ctr_extract::prepare_dump_for_setup(dump, game, std::nullopt);
  if (!p.ok()) {
    EXPECT_FALSE(p.error().empty()) << label;
    EXPECT_FALSE(fs::exists(game)) << label << ": " << p.error();
  } else if (p->pending) {
    auto f = ctr_extract::PendingDumpFinish::finish(*p->pending);
    if (!f.ok()) {
      EXPECT_FALSE(f.error().empty()) << label;
      EXPECT_FALSE(fs::exists(game)) << label << ": " << f.error();
    } else {
      auto m = manifest::build_process_manifest(game / "exheader.bin", game / "code.bin", game / "romfs.bin",
                                                game / "exefs", true);
      EXPECT_TRUE(m.ok() ? !m->empty() : !m.error().empty()) << label;
      whole = m.ok();
    }
  }
  EXPECT_EQ(tree(scratch, out), before) << label << ": something was written beside the game folder";
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path(), game) << label << ": left " << e.path();
  fs::remove_all(out);
  return whole;
}

struct ImageForm {
  const char* sample;
  const char* name;  // the extension chooses the container reader
  std::uint64_t seed;
};

constexpr ImageForm kImages[] = {
    {"dumps/sample.cxi", "dump.cxi", 11},
    {"dumps/sample.3ds", "dump.3ds", 12},
    {"dumps/sample.cia", "dump.cia", 13},
};

TEST(ExtractRobust, DamagedImages) {
  for (const auto& form : kImages) {
    const Bytes good = load(ko2vr_fixtures::sample(form.sample));
    ASSERT_FALSE(good.empty());
    const fs::path dir = test_support::scratch_dir("robust-image");
    const fs::path dump = dir / form.name;
    ASSERT_TRUE(platform::write_file(dump, good).ok());
    ASSERT_TRUE(extract_and_check(dir, dump, std::string(form.sample) + " undamaged"));

    const auto fields = header_fields(good);
    mutate::Rng rng(form.seed);
    for (int i = 0; i < 80; ++i) {
      ASSERT_TRUE(platform::write_file(dump, mutate::damage(good, rng, fields)).ok());
      extract_and_check(dir, dump, std::string(form.sample) + " damage #" + std::to_string(i));
    }
    // A cut inside the executable content must fail; one in what follows it
    // (a CIA's meta section) may not matter.
    const std::size_t content_end = executable_end(good);
    for (std::size_t n : mutate::cut_lengths(good.size(), fields, rng)) {
      ASSERT_TRUE(platform::write_file(dump, Bytes(good.begin(), good.begin() + n)).ok());
      const bool ok = extract_and_check(dir, dump, std::string(form.sample) + " cut to " + std::to_string(n));
      if (n < content_end) {
        EXPECT_FALSE(ok) << form.sample << " cut to " << n;
      }
    }
  }
}

// Damage kept inside one part of the executable content (NCCH header,
// ExHeader, ExeFS table, each ExeFS section, RomFS header), so that the
// readers behind the container checks see it too.
TEST(ExtractRobust, DamagedRegionsOfAnImage) {
  const Bytes good = load(ko2vr_fixtures::sample("dumps/sample.cxi"));
  ASSERT_GT(good.size(), 0x1000u);
  struct Region {
    std::string name;
    std::size_t begin, end;
  };
  std::vector<Region> regions = {{"NCCH header", 0x100, 0x200}, {"ExHeader", 0x200, 0x600}};
  const std::size_t exefs = 0x200 * std::size_t{le32(good, 0x1A0)};
  regions.push_back({"ExeFS table", exefs, exefs + 0xA0});
  for (std::size_t e = 0; e < 10; ++e) {
    const std::size_t size = le32(good, exefs + 16 * e + 12), at = exefs + 0x200 + le32(good, exefs + 16 * e + 8);
    if (size == 0) continue;
    const std::string name(reinterpret_cast<const char*>(&good[exefs + 16 * e]), 8);
    regions.push_back({"ExeFS " + std::string(name.c_str()), at, at + size});
  }
  const std::size_t romfs = 0x200 * std::size_t{le32(good, 0x1B0)};
  regions.push_back({"RomFS header", romfs, romfs + 0x100});
  ASSERT_GE(regions.size(), 6u);
  const fs::path dir = test_support::scratch_dir("robust-region");
  const fs::path dump = dir / "dump.cxi";
  mutate::Rng rng(14);
  for (const auto& r : regions)
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(platform::write_file(dump, mutate::damage_in(good, rng, r.begin, r.end)).ok());
      extract_and_check(dir, dump, r.name + " damage #" + std::to_string(i));
    }
}

// ExeFS section names that would leave the exefs folder or hide in it are
// not written; the extraction goes on without them.
TEST(ExtractRobust, ExefsNamesStayInsideTheGameFolder) {
  const Bytes good = load(ko2vr_fixtures::sample("dumps/sample.cxi"));
  ASSERT_GT(good.size(), 0x1000u);
  const std::size_t exefs = 0x200 * std::size_t{le32(good, 0x1A0)};
  // The banner's entry is renamed; its bytes stay where they were.
  std::size_t banner = 10;
  for (std::size_t e = 0; e < 10; ++e)
    if (std::string(reinterpret_cast<const char*>(&good[exefs + 16 * e])) == "banner") banner = e;
  ASSERT_LT(banner, 10u);
  const char* names[] = {"..", ".", "../x", "/tmp/x", "a/b", "..\\x", "\x01x", "x\x7f"};
  for (const char* name : names) {
    Bytes b = good;
    std::fill_n(&b[exefs + 16 * banner], 8, 0);
    std::copy_n(name, std::strlen(name), &b[exefs + 16 * banner]);
    const fs::path dir = test_support::scratch_dir("robust-names");
    ASSERT_TRUE(platform::write_file(dir / "dump.cxi", b).ok());
    EXPECT_TRUE(extract_and_check(dir, dir / "dump.cxi", std::string("section named ") + name));
  }
}

TEST(ExtractRobust, DamagedFolderDumps) {
  const fs::path sample = ko2vr_fixtures::sample("dumps/sample-folder");
  ASSERT_TRUE(fs::is_directory(sample));
  std::vector<fs::path> members;
  for (const auto& e : fs::recursive_directory_iterator(sample))
    if (e.is_regular_file()) members.push_back(fs::relative(e.path(), sample));
  std::sort(members.begin(), members.end());
  ASSERT_FALSE(members.empty());
  mutate::Rng rng(21);
  for (int i = 0; i < 60; ++i) {
    const fs::path dir = test_support::scratch_dir("robust-folder");
    const fs::path dump = dir / "dump";
    fs::copy(sample, dump, fs::copy_options::recursive);
    const fs::path member = members[rng.below(members.size())];
    const Bytes good = load(dump / member);
    Bytes bad = rng.below(3) == 0 ? Bytes(good.begin(), good.begin() + rng.below(good.size() + 1))
                                  : mutate::damage(good, rng);
    ASSERT_TRUE(platform::write_file(dump / member, bad).ok());
    extract_and_check(dir, dump, member.string() + " damage #" + std::to_string(i));
  }
}

// Special files where a dump or one of its members is expected: a named
// pipe nobody writes to must be refused at once, not waited on; a member
// that is a link to a file elsewhere is read, and nothing is written there.
TEST(ExtractRobust, SpecialFilesAsDumpsAndMembers) {
  const fs::path sample = ko2vr_fixtures::sample("dumps/sample-folder");
  ASSERT_TRUE(fs::is_directory(sample));
  struct Case {
    const char* what;
    const char* member;  // in the folder dump; empty: the dump itself
    bool fifo;           // else a link to a copy of the member beside the dump
    bool extracts;
  };
  const Case cases[] = {
      {"pipe as the dump", "", true, false},
      {"pipe as romfs.bin", "romfs.bin", true, false},
      {"pipe as code.bin", "code.bin", true, false},
      {"pipe as exefs/icon", "exefs/icon", true, false},
      {"link as exefs/banner", "exefs/banner", false, true},
      {"link as exheader.bin", "exheader.bin", false, true},
  };
  for (const auto& c : cases) {
    const fs::path dir = test_support::scratch_dir("robust-special");
    fs::path dump = dir / "dump";
    if (*c.member == 0) {
      dump = dir / "dump.3ds";
      ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0) << c.what;
    } else {
      fs::copy(sample, dump, fs::copy_options::recursive);
      ASSERT_TRUE(fs::exists(dump / c.member)) << c.what;
      if (c.fifo) {
        fs::remove(dump / c.member);
        ASSERT_EQ(::mkfifo((dump / c.member).c_str(), 0600), 0) << c.what;
      } else {
        fs::rename(dump / c.member, dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere", dump / c.member);
      }
    }
    EXPECT_EQ(extract_and_check(dir, dump, c.what), c.extracts) << c.what;
  }
}

// A pipe left where an earlier extraction's files lie: the stamp and the
// reused files are not waited on, the dump is extracted afresh.
TEST(ExtractRobust, PipesInAnEarlierExtraction) {
  for (const char* name : {".extract-stamp", "code.bin", "title.txt"}) {
    const fs::path dir = test_support::scratch_dir("robust-reuse");
    const fs::path dump = dir / "dump.3ds", game = dir / "out" / "game";
    fs::copy(ko2vr_fixtures::sample("dumps/sample.3ds"), dump);
    auto p = ctr_extract::prepare_dump_for_setup(dump, game, std::nullopt);
    ASSERT_TRUE(p.ok() && p->pending) << (p.ok() ? "reused" : p.error());
    ASSERT_TRUE(ctr_extract::PendingDumpFinish::finish(*p->pending).ok());
    fs::remove(game / name);
    ASSERT_EQ(::mkfifo((game / name).c_str(), 0600), 0) << name;
    auto again = ctr_extract::prepare_dump_for_setup(dump, game, std::nullopt);
    ASSERT_TRUE(again.ok()) << name << ": " << again.error();
    EXPECT_FALSE(again->reused) << name;
    EXPECT_TRUE(fs::is_regular_file(game / "code.bin")) << name;
  }
}

// Damage anywhere and at the footer, cuts, and short random streams.
void damage_compressed(const Bytes& plain, const Bytes& packed) {
  auto round = ctr_extract::decompress_exefs_code(packed);
  ASSERT_TRUE(round.ok()) << round.error();
  ASSERT_EQ(*round, plain);
  // The footer: buffer top and bottom, and the extra length.
  const std::size_t n = packed.size();
  const std::vector<std::size_t> footer = {n - 8, n - 4, n - 5};
  mutate::Rng rng(31);
  for (int i = 0; i < 400; ++i) {
    const Bytes bad = mutate::damage(packed, rng, i % 2 ? std::span<const std::size_t>(footer) : std::span<const std::size_t>());
    auto r = ctr_extract::decompress_exefs_code(bad);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    } else {
      EXPECT_LE(r->size(), bad.size() + std::size_t{le32(bad, n - 4)});
    }
  }
  for (std::size_t cut : mutate::cut_lengths(n, footer, rng, 32)) {
    auto r = ctr_extract::decompress_exefs_code(std::span(packed).first(cut));
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << cut;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const Bytes junk = mutate::random_bytes(rng, rng.below(64));
    auto r = ctr_extract::decompress_exefs_code(junk);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// The code image of the sample compressed, then damaged: the decoder returns
// an image or a message.
// A .code footer that claims one page more than the ExHeader maps is refused
// before anything is allocated or written.
TEST(ExtractRobust, CompressedCodeLargerThanItsPages) {
  Bytes b = load(ko2vr_fixtures::sample("dumps/sample.cxi"));
  ASSERT_GT(b.size(), 0x1000u);
  ASSERT_EQ(b[0x200 + 0x0D] & 1, 1) << "the sample's .code is expected compressed";
  const std::size_t exefs = 0x200 * std::size_t{le32(b, 0x1A0)};
  std::size_t footer = 0;
  for (std::size_t e = 0; e < 10; ++e)
    if (std::string(reinterpret_cast<const char*>(&b[exefs + 16 * e])) == ".code")
      footer = exefs + 0x200 + le32(b, exefs + 16 * e + 8) + le32(b, exefs + 16 * e + 12) - 8;
  ASSERT_NE(footer, 0u);
  const std::uint32_t extra = le32(b, footer + 4) + 0x1000;
  for (int k = 0; k < 4; ++k) b[footer + 4 + k] = static_cast<std::uint8_t>(extra >> (8 * k));
  const fs::path dir = test_support::scratch_dir("robust-pages");
  ASSERT_TRUE(platform::write_file(dir / "dump.cxi", b).ok());
  auto p = ctr_extract::prepare_dump_for_setup(dir / "dump.cxi", dir / "game", std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("compression footer does not hold valid sizes"), std::string::npos) << p.error();
  EXPECT_FALSE(fs::exists(dir / "game"));
}

TEST(ExtractRobust, DamagedCompressedCode) {
  const Bytes plain = load(ko2vr_fixtures::sample("title/code.bin"));
  ASSERT_FALSE(plain.empty());
  // The fixture's own stream (written by the fixture generator) and one of
  // the test encoder.
  for (const Bytes& packed :
       {load(ko2vr_fixtures::sample("title/code.lz")), code_compress_for_tests::compress(plain, 0x100)})
    damage_compressed(plain, packed);
}

}  // namespace

// Extraction of every dump form of the generated sample title, the reuse
// stamp, and every damaged fixture with its exact message.
#include "kit_tools/ctr_extract.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "arm32/sha256.hpp"
#include "arm32_to_a64/manifest/game_config.hpp"
#include "arm32_to_a64/manifest/json_loader.hpp"
#include "kit_tools/manifest.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "tests/fixtures/fixture_paths.hpp"

namespace {

namespace fs = std::filesystem;
using ctr_extract::Bytes;
using ctr_extract::SupportedVersions;

// Taken from the library so that the expected messages below cite the same help text as the code
// under test, whatever its wording.
const std::string kHelp = ctr_extract::dump_help_reference();

// The sample's index.json: path -> members.
class Index {
 public:
  // An unreadable index is recorded as a failure and parsed as an empty object, so later lookups
  // find no "files" member and give empty results where a null dereference would otherwise follow.
  Index() {
    auto text = platform::read_text_file(ko2vr_fixtures::sample("index.json"));
    EXPECT_TRUE(text.ok()) << "fixtures missing: build ko2vr_fixtures";
    auto doc = json_loader::parse_json_document(text.ok() ? *text : "{}");
    EXPECT_TRUE(doc.ok());
    if (doc.ok()) doc_ = std::move(*doc);
  }
  // Without a "files" object, or with no row of this kind, the result is empty and a loop over it
  // checks nothing. Tests that depend on the rows therefore assert a minimum count first.
  std::vector<std::string> paths_of(std::string_view kind) const {
    std::vector<std::string> out;
    if (const auto* files = json_loader::json_object_get(doc_, "files"))
      for (const auto& [path, row] : files->object)
        if (str(path, "kind") == kind) out.push_back(path);
    return out;
  }
  // A missing path, a missing key and a value that is not a string all give "", so absent and
  // empty look the same to callers. The expected edition name below relies on that to fall back to
  // its default.
  std::string str(const std::string& path, std::string_view key) const {
    const auto* files = json_loader::json_object_get(doc_, "files");
    const auto* row = files ? json_loader::json_object_get(*files, path) : nullptr;
    const auto* v = row ? json_loader::json_object_get(*row, key) : nullptr;
    return v && v->kind == json_loader::JKind::String ? v->string : "";
  }

 private:
  json_loader::JVal doc_;
};

// Built on the first call, which comes from inside a test, so a missing index is reported against
// that test; later tests share the same object.
const Index& index() {
  static const Index i;
  return i;
}

// A member of one of the sample's JSON files ("a/b" walks objects); integers as text.
std::string sample_json(const std::string& rel, const std::string& member_path) {
  // This also runs during static initialisation, for the two constants below, before any test
  // exists to hold a failure. Errors therefore come back as an empty string, and the comparisons
  // in the tests show them.
  auto text = platform::read_text_file(ko2vr_fixtures::sample(rel));
  auto doc = json_loader::parse_json_document(text.ok() ? *text : "{}");
  if (!doc.ok()) return "";
  const json_loader::JVal* v = &*doc;
  std::size_t start = 0;
  // For "ro/address" (10 characters) the first pass looks up "ro" and moves start to 3; the second
  // finds no slash, looks up "address" and moves start to 11, which ends the loop. A missing
  // member turns v null and ends it early.
  while (v && start <= member_path.size()) {
    std::size_t slash = member_path.find('/', start);
    if (slash == std::string::npos) slash = member_path.size();
    v = json_loader::json_object_get(*v, member_path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!v) return "";
  return v->kind == json_loader::JKind::Int ? std::to_string(v->integer) : v->string;
}

// The generated sample's facts (they follow its sources, so they are read).
const std::string kSampleCode = sample_json("title/digests.json", "code_sha256");
const std::string kEdition = sample_json("title/digests.json", "edition");

// A private folder for one test case, removed again by the destructor. The process id keeps
// parallel test processes apart and the counter keeps instances within one process apart. A copy
// would delete the folder under the original, so pass it by reference.
class Scratch {
 public:
  Scratch() {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("ko2vr_extract_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // A process that died may have left a folder under the same id and counter; clearing it keeps
    // old files from looking like an earlier extraction.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  // The constructor does not create this path or its parents, so the extraction has to, and a test
  // can take the folder's existence as a sign of what the extraction did.
  fs::path game() const { return dir_ / "sd" / "switch" / "ko2vr" / "game"; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// An unreadable file is recorded as a failure with its path and gives "", which also differs from
// any real digest.
std::string file_sha(const fs::path& p) {
  auto b = platform::read_file(p);
  EXPECT_TRUE(b.ok()) << p;
  return b.ok() ? sha256::sha256_hex(*b) : "";
}

// The marker for an unreadable file makes a failed comparison say what happened. The tests also
// use this for binary files such as icon.jpg, whose zero bytes a std::string keeps.
std::string text_of(const fs::path& p) {
  auto t = platform::read_text_file(p);
  return t.ok() ? *t : "<missing>";
}

// ASSERT macros need a function returning void, so here a list that fails to load is recorded with
// EXPECT and an empty list is returned.
SupportedVersions sample_list() {
  auto list = ctr_extract::load_supported_versions(ko2vr_fixtures::sample("manifests/supported.json"));
  EXPECT_TRUE(list.ok());
  return list.ok() ? *list : SupportedVersions{};
}

// The edition rows of a game manifest, reduced as the setup does.
SupportedVersions rows_of_game_config(const fs::path& p) {
  auto config = game_config::load_game_config(p);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error());
  SupportedVersions out;
  if (config.ok())
    for (const auto& v : config->supported_versions) out.push_back({v.name, v.code_sha256, v.exheader_sha256});
  return out;
}

// Both halves, as the setup pipeline runs them.
platform::Result<ctr_extract::PendingDumpFinish> extract(const fs::path& dump, const fs::path& game,
                                                         const std::optional<SupportedVersions>& list) {
  // An error of either half becomes the error of the whole. The second half runs only when the
  // first left something pending, which it does not after a reuse. The value returned is the first
  // half's; the title that finish gives back is dropped.
  KO2VR_TRY(p, ctr_extract::prepare_dump_for_setup(dump, game, list));
  if (p.pending) KO2VR_CHECK(ctr_extract::PendingDumpFinish::finish(*p.pending));
  return p;
}

// Decodes with djpeg; returns "WxH" of the PPM, or the failure.
std::string djpeg_size(const fs::path& jpg) {
  // Fifteen bytes are exactly the PPM header of the expected picture: "P6\n" is 3, "256 256\n" is
  // 8 and "255\n" is 4. The pipeline's status is that of head, so a djpeg failure shows up as
  // output that does not parse. The path must hold no single quote.
  const std::string cmd = "djpeg -pnm '" + jpg.string() + "' | head -c 15";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[32] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string s(buf, n);
  int w = 0, h = 0;
  // A blank in the format matches any white space, so it also accepts the newline after P6. On a
  // mismatch the raw output goes into the result, where the caller's comparison prints it.
  if (std::sscanf(s.c_str(), "P6 %d %d", &w, &h) != 2) return "djpeg output: " + s;
  return std::to_string(w) + "x" + std::to_string(h);
}

// Python's json module as the outside check of the process manifest.
std::string python_json_field(const std::string& json, const std::string& expr) {
  // The name depends on the process id alone, so two calls in one process must not overlap; each
  // call removes the file before it returns.
  const fs::path tmp = fs::temp_directory_path() / ("ko2vr_extract_pm_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the text is on disk before Python
  // opens it.
  std::ofstream(tmp) << json;
  // expr is pasted into a single-quoted shell word, so it may quote its keys with double quotes
  // but must hold no single quote. Several expressions separated by commas come out joined by one
  // space, as print does it.
  const std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" + expr + ")' '" +
                          tmp.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // A failed popen counts as -1. A missing key makes Python exit with an error, so both cases end
  // in the fixed failure text and not in partial output.
  const int rc = p ? ::pclose(p) : -1;
  fs::remove(tmp);
  if (rc != 0) return "python3 failed";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The error_code form gives an empty set for a missing folder where the plain one would throw.
// Names are taken one level deep, and the set makes comparisons independent of directory order.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

struct FormCase {
  std::string path;
  bool folder;
  std::string romfs_sha;  // of the source RomFS
};

// Collects the sample dumps of four kinds from the index, each with the RomFS digest its
// extraction must reproduce.
std::vector<FormCase> every_form() {
  std::vector<FormCase> out;
  const std::string romfs = index().str("title/romfs.bin", "sha256");
  for (const char* kind : {"dump-ncsd", "dump-cia", "dump-ncch", "dump-folder"})
    for (const auto& p : index().paths_of(kind)) {
      // A folder dump brings its own romfs.bin, which can differ from the title's:
      // sample-folder-level3 has its service offset at 0 and the others at 4096. It is therefore
      // hashed on the spot, while the image forms share the digest from the index.
      const bool folder = std::string(kind) == "dump-folder";
      out.push_back({p, folder, folder ? file_sha(ko2vr_fixtures::sample(p) / "romfs.bin") : romfs});
    }
  return out;
}

TEST(Extract, EveryDumpFormFillsTheGameFolder) {
  const auto forms = every_form();
  // Guards against an index that lost its rows, with which the loop would pass without extracting
  // anything.
  ASSERT_GE(forms.size(), 11u);
  const auto gc_rows = rows_of_game_config(ko2vr_fixtures::sample("manifests/game-config.json"));
  for (const auto& form : forms) {
    const fs::path dump = ko2vr_fixtures::sample(form.path);
    const std::string exheader_sha = index().str(form.path, "exheader_sha256");
    // The sample's own list (or the game manifest's rows) accepts the sample
    // edition; the raw-code variant has its own ExHeader, so it runs without a list.
    const bool own_exheader = exheader_sha != index().str("title/exheader.bin", "sha256");
    // Mode 0 passes the sample's list, mode 1 the rows of the game manifest and mode 2 no list. A
    // form with the title's own ExHeader is thus extracted three times, each time into a fresh
    // folder, and a form with another ExHeader once.
    for (int mode = 0; mode < 3; ++mode) {
      if (own_exheader && mode != 2) continue;
      std::optional<SupportedVersions> list;
      if (mode == 0) list = sample_list();
      if (mode == 1) list = gc_rows;
      Scratch s;
      auto r = extract(dump, s.game(), list);
      ASSERT_TRUE(r.ok()) << form.path << ": " << r.error();
      // With a list the name comes from the matching row. Without one it is built from the region,
      // and the index names the exceptions to Europe in edition_any.
      const std::string expected_name =
          list ? kEdition : (index().str(form.path, "edition_any").empty() ? "any-title (Europe)"
                                                                             : index().str(form.path, "edition_any"));
      EXPECT_EQ(r->version_name, expected_name) << form.path;
      EXPECT_FALSE(r->reused);
      // The first half returns the full display title, while title.txt further down holds the
      // short one. That is why a reused extraction, which reads title.txt, reports a different
      // title for the same dump.
      EXPECT_EQ(r->title, "Sample Lantern: A Fixture Title") << form.path;
      EXPECT_EQ(r->code_sha256, kSampleCode) << form.path;
      EXPECT_EQ(sha256::sha256_hex(r->code), kSampleCode);
      EXPECT_EQ(sha256::sha256_hex(r->exheader), exheader_sha);

      const fs::path g = s.game();
      EXPECT_EQ(file_sha(g / "code.bin"), kSampleCode) << form.path;
      EXPECT_EQ(file_sha(g / "exheader.bin"), exheader_sha) << form.path;
      EXPECT_EQ(fs::file_size(g / "exheader.bin"), 2048u);
      EXPECT_EQ(file_sha(g / "romfs.bin"), form.romfs_sha) << form.path;
      // Every ExeFS section but .code (and the unsafe names), byte for byte.
      const fs::path sections = form.folder ? dump / "exefs" : ko2vr_fixtures::sample("dumps/sample-folder/exefs");
      // Image forms are held against the sections of the sample folder dump, a folder dump against
      // its own. Comparing whole listings also catches a section written in excess, such as .code,
      // which belongs in code.bin.
      EXPECT_EQ(listing(g / "exefs"), listing(sections)) << form.path;
      // For the region-free form the icon's presence is covered by the listing, but its bytes are
      // not compared, as they need not match the sample folder's icon.
      for (const auto& name : listing(sections))
        if (name != "icon" || form.path.find("region-free") == std::string::npos) {
          EXPECT_EQ(file_sha(g / "exefs" / name), file_sha(sections / name)) << form.path << " " << name;
        }
      EXPECT_EQ(text_of(g / "title.txt"), "Sample Lantern");
      // djpeg serves as an outside decoder, so the file must be a JPEG that other programs can
      // read, not just one with the right header.
      EXPECT_EQ(djpeg_size(g / "icon.jpg"), "256x256") << form.path;
      const std::string jpg = text_of(g / "icon.jpg");
      // The explicit length of 11 is needed because the literal holds zero bytes, at which a plain
      // C string would stop. It covers the start marker, the APP0 marker, its length of 16 and
      // "JFIF" with its terminator.
      EXPECT_EQ(jpg.substr(0, 11), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11));
      EXPECT_NE(jpg.find("\xFF\xC0"), std::string::npos);  // baseline frame
      const std::string stamp = text_of(g / std::string(ctr_extract::kExtractStampName));
      auto fp = ctr_extract::dump_fingerprint(dump);
      ASSERT_TRUE(fp.ok());
      // The stamp is three lines, each ended by a newline: the fingerprint of the dump, then the
      // digests of the code and of the ExHeader. A later run decides on reuse from it, so a change
      // of layout makes existing game folders extract again.
      EXPECT_EQ(stamp, *fp + "\n" + kSampleCode + "\n" + exheader_sha + "\n");
      EXPECT_EQ(fp->rfind(form.folder ? "dir:" : "file:", 0), 0u) << *fp;

      auto pm = manifest::build_process_manifest(g / "exheader.bin", g / "code.bin", g / "romfs.bin", g / "exefs", true);
      ASSERT_TRUE(pm.ok()) << form.path << ": " << pm.error();
      // One Python run prints ten fields, and the expected text must list them in the same order.
      // The title id is written in hex here but compared in decimal, as Python prints integers.
      // Segment 1 is checked against the layout's ro part and segment 2 against its data part.
      EXPECT_EQ(python_json_field(*pm,
                                  "d[\"format\"], d[\"process\"][\"entrypoint\"], d[\"process\"][\"segments\"][1][\"address\"],"
                                  " d[\"process\"][\"segments\"][2][\"declared_code_size\"], d[\"process\"][\"bss_declared_size\"],"
                                  " d[\"primary_thread\"][\"stack_size\"], d[\"process\"][\"title_id\"], d[\"source\"][\"code_bin_size\"],"
                                  " d[\"source\"][\"romfs_service_offset\"], d[\"process\"][\"name\"]"),
                "ko2vr_native_process_manifest_v1 " + sample_json("title/layout.json", "entry") + " " +
                    sample_json("title/layout.json", "ro/address") + " " +
                    sample_json("title/layout.json", "data/size") + " " + sample_json("title/layout.json", "bss_size") +
                    " " + sample_json("title/layout.json", "stack_size") + " " +
                    std::to_string(0x000400000FF3C000ull) + " " + sample_json("title/layout.json", "code_size") + " " +
                    (form.path == "dumps/sample-folder-level3" ? "0" : "4096") + " lantern")
          << form.path;
      EXPECT_EQ(python_json_field(*pm, "d[\"source\"][\"code_bin_sha256\"]"), kSampleCode);
    }
  }
}

// Compares the decoded pixels byte for byte, before scaling and JPEG coding could hide a swapped
// channel or a misplaced tile.
TEST(Extract, IconDecodingMatchesTheFixtureRgb) {
  auto icon = platform::read_file(ko2vr_fixtures::sample("title/icon.smdh"));
  auto rgb = platform::read_file(ko2vr_fixtures::sample("title/icon-48x48.rgb"));
  ASSERT_TRUE(icon.ok() && rgb.ok());
  EXPECT_EQ(ctr_extract::decode_smdh_large_icon(*icon), *rgb);
}

// Each row extracts once, changes one thing in the dump or the game folder, and runs the first
// half again to see whether it reuses the result.
TEST(Extract, SecondRunReusesUntilSomethingChanges) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(const fs::path& dump, const fs::path& game);
    bool reused;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, true},
      {"dump touched", [](const fs::path& d, const fs::path&) {
         // Only the time changes, not the content, and that alone must force a new extraction. In
         // a folder dump it is a member that gets the new time, since the fingerprint has a row
         // for each member.
         const fs::path f = fs::is_directory(d) ? d / "romfs.bin" : d;
         fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
       }, false},
      {"dump's ExeFS file touched", [](const fs::path& d, const fs::path&) {
         // For an image the time goes backwards here, so the check has to be for a different time
         // and not for a newer one.
         if (!fs::is_directory(d)) return fs::last_write_time(d, fs::last_write_time(d) - std::chrono::seconds(5));
         fs::last_write_time(d / "exefs" / "logo", fs::last_write_time(d / "exefs" / "logo") + std::chrono::seconds(5));
       }, false},
      {"icon.jpg deleted", [](const fs::path&, const fs::path& g) { fs::remove(g / "icon.jpg"); }, false},
      {"title.txt deleted", [](const fs::path&, const fs::path& g) { fs::remove(g / "title.txt"); }, false},
      {"romfs.bin deleted", [](const fs::path&, const fs::path& g) { fs::remove(g / "romfs.bin"); }, false},
      {"code.bin edited", [](const fs::path&, const fs::path& g) {
         // Flipping one bit leaves the size as it was, so the edit can be noticed only by looking
         // at the content of code.bin.
         auto b = platform::read_file(g / "code.bin");
         (*b)[100] ^= 1;
         (void)platform::write_file(g / "code.bin", *b);
       }, false},
      {"stamp with CRLF", [](const fs::path&, const fs::path& g) {
         // Line ends changed by another tool do not alter what the stamp says, so the extraction
         // is still reused.
         std::string t = text_of(g / std::string(ctr_extract::kExtractStampName)), crlf;
         for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         (void)platform::write_file(g / std::string(ctr_extract::kExtractStampName), crlf);
       }, true},
      {"stamp of two lines", [](const fs::path&, const fs::path& g) {
         // The text ends in a newline, so the search starts one character before it and finds the
         // end of the second line. Keeping everything up to there drops just the third line, the
         // ExHeader digest.
         std::string t = text_of(g / std::string(ctr_extract::kExtractStampName));
         (void)platform::write_file(g / std::string(ctr_extract::kExtractStampName), t.substr(0, t.rfind('\n', t.size() - 2) + 1));
       }, false},
  };
  for (const char* form : {"dumps/sample.3ds", "dumps/sample-folder"}) {
    for (const auto& c : cases) {
      Scratch s;
      // A private copy of the dump, so touching it changes nothing shared.
      const fs::path dump = s.dir() / fs::path(form).filename();
      fs::copy(ko2vr_fixtures::sample(form), dump, fs::copy_options::recursive);
      ASSERT_TRUE(extract(dump, s.game(), sample_list()).ok());
      c.change(dump, s.game());
      auto again = ctr_extract::prepare_dump_for_setup(dump, s.game(), sample_list());
      ASSERT_TRUE(again.ok()) << again.error();
      ASSERT_EQ(again->reused, c.reused) << form << ": " << c.what;
      // pending is set exactly when nothing was reused; callers rely on this to decide whether to
      // run the second half.
      ASSERT_EQ(again->pending.has_value(), !c.reused) << c.what;
      EXPECT_EQ(again->version_name, kEdition);
      EXPECT_EQ(sha256::sha256_hex(again->code), kSampleCode);
      if (c.reused) {
        EXPECT_EQ(again->title, "Sample Lantern") << "title.txt on reuse";
        EXPECT_EQ(again->code_sha256, kSampleCode);
      } else {
        // A new extraction starts from an empty folder.
        EXPECT_FALSE(fs::exists(s.game() / "icon.jpg")) << c.what;
        // Once the second half is done, the folder belongs to the changed dump, so a third run
        // must reuse it. This catches a change that would otherwise force a new extraction on
        // every run.
        ASSERT_TRUE(ctr_extract::PendingDumpFinish::finish(*again->pending).ok());
        auto third = ctr_extract::prepare_dump_for_setup(dump, s.game(), sample_list());
        ASSERT_TRUE(third.ok());
        EXPECT_TRUE(third->reused) << c.what;
      }
    }
  }
  // Without a list the reused edition is named from the kept icon's region.
  Scratch s;
  ASSERT_TRUE(extract(ko2vr_fixtures::sample("dumps/sample.cxi"), s.game(), std::nullopt).ok());
  auto again = ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("dumps/sample.cxi"), s.game(), std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->version_name, "any-title (Europe)");  // the region survives the reuse
  EXPECT_EQ(ctr_extract::edition_detail(*again), "any-title (Europe, reused)");
}

// The exact message for a damaged dump, from its index text.
std::string exact_message(const fs::path& dump, const std::string& expect) {
  // The index holds the core of each message. This function adds the prefix, the hint or the help
  // reference, depending on how that core begins and ends.
  std::string inner = expect;
  // An index text that stops at "(see " is completed with the help reference. This happens before
  // the cases below, so a text that is returned without a prefix is completed too.
  const bool cites_help = inner.size() >= 5 && inner.substr(inner.size() - 5) == "(see ";
  if (cites_help) inner += kHelp + ")";
  // These messages name their subject themselves and come without the dump's path in front.
  if (inner.rfind("the .cia", 0) == 0 || inner.rfind("this .cia", 0) == 0 ||
      inner.rfind("ExeFS section", 0) == 0)
    return inner;
  if (inner.find("is a compressed archive") != std::string::npos)
    return inner + " (the kit needs a decrypted .3ds, .cci, .cia, .cxi, or folder)";
  // For encrypted or damaged game code the beginning of the index text only selects the case; the
  // whole expected message is spelled out here.
  if (inner.rfind("the dump's game code", 0) == 0)
    return "the dump's game code (ExeFS .code) is still encrypted or damaged: its compression footer does not "
           "hold valid sizes. A title with seed encryption needs its seed (seeddb.bin) when it is decrypted: "
           "decrypt the dump again with the title's seed";
  if (cites_help) return "cannot read " + dump.string() + ": " + inner;  // the help is cited once
  return "cannot read " + dump.string() + ": " + inner + "\n(a decrypted .3ds, .cci, .cia or .cxi is needed; see " +
         kHelp + ")";
}

TEST(Extract, DamagedDumpsGiveTheirMessageAndLeaveNoGameFolder) {
  const auto rows = ko2vr_fixtures::index_rows("bad-dump");
  // As with the dump forms, a shrunken index must not make the test pass on too few rows.
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    const fs::path dump = ko2vr_fixtures::sample(row.path);
    Scratch s;
    auto r = extract(dump, s.game(), sample_list());
    ASSERT_FALSE(r.ok()) << row.path;
    EXPECT_EQ(r.error(), exact_message(dump, row.expect)) << row.path;
    EXPECT_FALSE(fs::exists(s.game())) << row.path;
  }
}

TEST(Extract, RejectedEditionsExplainWhatTheDumpIs) {
  for (const auto& path : index().paths_of("bad-edition")) {
    Scratch s;
    // Each rejected dump names the list to run it with, because the same dump could be accepted
    // under another list.
    auto list = ctr_extract::load_supported_versions(ko2vr_fixtures::sample(index().str(path, "with_supported")));
    ASSERT_TRUE(list.ok());
    auto r = extract(ko2vr_fixtures::sample(path), s.game(), *list);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), index().str(path, "expect") +
                             ": use a dump of the game cartridge or of the installed game;\nsupported: " + kEdition)
        << path;
    EXPECT_FALSE(fs::exists(s.game())) << path;
  }
  // Here the lists vary and the dumps are good: each list loads, and the refusal comes when the
  // dump is matched against it. The message must be the same for a cartridge image, an installed
  // title and a folder.
  const auto variants = ko2vr_fixtures::index_rows("supported-variant");
  ASSERT_EQ(variants.size(), 4u);
  for (const auto& v : variants)
    for (const char* dump : {"dumps/sample.3ds", "dumps/sample.cia", "dumps/sample-folder"}) {
      Scratch s;
      auto list = ctr_extract::load_supported_versions(ko2vr_fixtures::sample(v.path));
      ASSERT_TRUE(list.ok());
      auto r = extract(ko2vr_fixtures::sample(dump), s.game(), *list);
      ASSERT_FALSE(r.ok()) << v.path;
      EXPECT_EQ(r.error(), v.expect) << v.path << " with " << dump;
      EXPECT_FALSE(fs::exists(s.game()));
    }
}

TEST(Extract, DamagedFolderDumps) {
  for (const auto& path : index().paths_of("bad-folder")) {
    const fs::path dump = ko2vr_fixtures::sample(path);
    const std::string where = index().str(path, "fails_in");
    const std::string expect = index().str(path, "expect");
    Scratch s;
    auto p = ctr_extract::prepare_dump_for_setup(dump, s.game(), std::nullopt);
    // fails_in names the step that must notice the damage. Everything before that step has to
    // succeed, so a check that moves to another step fails the test even if its message stays the
    // same.
    if (where == "prepare") {
      ASSERT_FALSE(p.ok()) << path;
      EXPECT_EQ(p.error(), dump.string() + " " + expect) << path;
      EXPECT_FALSE(fs::exists(s.game()));
      continue;
    }
    ASSERT_TRUE(p.ok()) << path << ": " << p.error();
    auto f = ctr_extract::PendingDumpFinish::finish(*p->pending);
    if (where == "finish") {
      ASSERT_FALSE(f.ok()) << path;
      EXPECT_EQ(f.error(), expect) << path;
      // By now the first half has already put code.bin into the game folder, so the second half
      // has to remove the folder again when it fails.
      EXPECT_FALSE(fs::exists(s.game())) << path;
      continue;
    }
    ASSERT_TRUE(f.ok()) << path;
    const fs::path g = s.game();
    // Any other value of fails_in means that both halves accept the dump and the process manifest
    // is what reports the damage.
    auto pm = manifest::build_process_manifest(g / "exheader.bin", g / "code.bin", g / "romfs.bin", g / "exefs", true);
    ASSERT_FALSE(pm.ok()) << path;
    EXPECT_EQ(pm.error(), expect) << path;
  }
}

// Every extraction empties the game folder, so overlapping paths would delete the user's dump. The
// refusal must come before anything is removed, which the checks after the loop confirm.
TEST(Extract, DumpAndGameFolderMustNotContainEachOther) {
  Scratch s;
  const fs::path folder_dump = s.dir() / "dump";
  fs::copy(ko2vr_fixtures::sample("dumps/sample-folder"), folder_dump, fs::copy_options::recursive);
  const fs::path game = s.dir() / "game";
  fs::create_directories(game);
  fs::copy(ko2vr_fixtures::sample("dumps/sample.3ds"), game / "inside.3ds");
  struct Case {
    fs::path dump, game;
    std::string message;
  };
  // The first four rows spell the same folder in different ways, with a dot, a trailing slash or a
  // detour through "x/..", and all must be recognised. The message still quotes the dump path as
  // the caller gave it.
  const Case cases[] = {
      {folder_dump, folder_dump, "output directory cannot be the same as the input dump: " + folder_dump.string()},
      {folder_dump / ".", folder_dump, "output directory cannot be the same as the input dump: " + (folder_dump / ".").string()},
      {folder_dump, folder_dump / "", "output directory cannot be the same as the input dump: " + folder_dump.string()},
      {folder_dump, folder_dump / "x" / "..", "output directory cannot be the same as the input dump: " + folder_dump.string()},
      {game / "inside.3ds", game,
       "the dump " + (game / "inside.3ds").string() + " lies inside the game folder " + game.string() +
           ", which every extraction empties; move the dump out of it first"},
      {folder_dump, folder_dump / "sd" / "game",
       "the game folder " + (folder_dump / "sd" / "game").string() + " lies inside the dump folder " +
           folder_dump.string() + "; choose an output folder outside the dump"},
  };
  for (const auto& c : cases) {
    auto r = ctr_extract::prepare_dump_for_setup(c.dump, c.game, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.dump;
    EXPECT_EQ(r.error(), c.message);
  }
  // Nothing was removed.
  EXPECT_TRUE(fs::is_regular_file(game / "inside.3ds"));
  EXPECT_TRUE(fs::is_regular_file(folder_dump / "exefs" / "icon"));
  // A sibling whose name starts with the game folder's is not inside it.
  const fs::path sibling = s.dir() / "game2.3ds";
  fs::copy(ko2vr_fixtures::sample("dumps/sample.3ds"), sibling);
  // This extraction succeeds and so empties the game folder, inside.3ds included; it has to stay
  // after the check that the refused runs removed nothing.
  EXPECT_TRUE(extract(sibling, game, std::nullopt).ok());
}

TEST(Extract, EarlyFailuresKeepAnEarlierExtractionLateOnesRemoveIt) {
  Scratch s;
  ASSERT_TRUE(extract(ko2vr_fixtures::sample("dumps/sample.3ds"), s.game(), std::nullopt).ok());
  // Refused before the fingerprint: the earlier extraction stays.
  EXPECT_FALSE(ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("bad-dumps/Game.ZIP"), s.game(), std::nullopt).ok());
  EXPECT_FALSE(ctr_extract::prepare_dump_for_setup(s.dir() / "missing.3ds", s.game(), std::nullopt).ok());
  EXPECT_EQ(ctr_extract::prepare_dump_for_setup(s.dir() / "missing.3ds", s.game(), std::nullopt).error(),
            "no such file or folder: " + (s.dir() / "missing.3ds").string());
  // icon.jpg comes from the second half, so its presence shows that the finished extraction is
  // still there and not a half-started new one.
  EXPECT_TRUE(fs::exists(s.game() / "icon.jpg"));
  // Failing while extracting: the folder is gone.
  EXPECT_FALSE(ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("bad-dumps/no-romfs.cxi"), s.game(), std::nullopt).ok());
  EXPECT_FALSE(fs::exists(s.game()));
}

TEST(Extract, FailedStampWriteStillFinishes) {
  Scratch s;
  auto p = ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("dumps/sample.cxi"), s.game(), std::nullopt);
  ASSERT_TRUE(p.ok());
  // A folder under the stamp's name makes the file write fail for every user, which file
  // permissions would not do for root.
  fs::create_directories(s.game() / std::string(ctr_extract::kExtractStampName));  // the write must fail
  auto f = ctr_extract::PendingDumpFinish::finish(*p->pending);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(*f, "Sample Lantern");
  auto again = ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("dumps/sample.cxi"), s.game(), std::nullopt);
  ASSERT_TRUE(again.ok());
  // Without a readable stamp the next run cannot tell what the folder holds and extracts again, so
  // a failed stamp write costs time but not the result.
  EXPECT_FALSE(again->reused);
}

TEST(Extract, SectionNamesWithControlCharactersAreSkipped) {
  // The odd-ExeFS sample with its "a/b" entry renamed to "a<ESC>b".
  Scratch s;
  auto bytes = platform::read_file(ko2vr_fixtures::sample("dumps/sample-odd-exefs.cxi"));
  ASSERT_TRUE(bytes.ok());
  // The length of 4 takes the terminating zero into the pattern, so the search finds an entry
  // named exactly "a/b" and not a longer name beginning that way.
  const std::string slash("a/b\0", 4);
  auto at = std::search(bytes->begin(), bytes->end(), slash.begin(), slash.end());
  ASSERT_NE(at, bytes->end());
  at[1] = 0x1B;
  ASSERT_TRUE(platform::write_file(s.dir() / "esc.cxi", *bytes).ok());
  auto r = extract(s.dir() / "esc.cxi", s.game(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  // The other odd names of this sample are left out as well, and .code is stored as code.bin. The
  // extraction as a whole still succeeds.
  EXPECT_EQ(listing(s.game() / "exefs"), (std::set<std::string>{"banner", "icon", "logo"}));
}

TEST(Extract, FinishRunsOnATwoMebibyteStackThread) {
  Scratch s;
  auto p = ctr_extract::prepare_dump_for_setup(ko2vr_fixtures::sample("dumps/sample.cia"), s.game(), sample_list());
  ASSERT_TRUE(p.ok()) << p.error();
  std::optional<platform::Result<std::string>> result;
  {
    // The pending half is moved into the thread, and mutable lets the lambda move it on into
    // finish. result is captured by reference, so the join must come before it is read.
    platform::Thread t([&result, pending = std::move(*p->pending)]() mutable {
      result = ctr_extract::PendingDumpFinish::finish(std::move(pending));
    });
    t.join();
  }
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(**result, "Sample Lantern");
  EXPECT_EQ(djpeg_size(s.game() / "icon.jpg"), "256x256");
}

TEST(Extract, FingerprintForms) {
  const fs::path cxi = ko2vr_fixtures::sample("dumps/sample.cxi");
  auto fp = ctr_extract::dump_fingerprint(cxi);
  ASSERT_TRUE(fp.ok());
  auto meta = ctr_extract::file_size_and_mtime(cxi);
  ASSERT_TRUE(meta.ok());
  // Files above 64 KiB hash their first and last 64 KiB; this one is smaller.
  EXPECT_EQ(*fp, "file:.cxi:" + std::to_string(meta->size) + ":" + std::to_string(meta->mtime_ns) + ":" +
                     index().str("dumps/sample.cxi", "sha256"));
  // The extension goes into the fingerprint in lower case, so .CIA and .cia give the same form.
  auto upper = ctr_extract::dump_fingerprint(ko2vr_fixtures::sample("dumps/sample-upper.CIA"));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->rfind("file:.cia:", 0), 0u);

  Scratch s;
  // 200000 bytes exceed twice 65536, so the two hashed windows do not overlap. The tail starts at
  // 134464, where the pattern gives 192 while the head starts with 0; the windows differ, and
  // hashing them in the wrong order would be noticed.
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(platform::write_file(s.dir() / "big", big).ok());
  sha256::Sha256 h;
  h.update(big.data(), 65536);
  h.update(big.data() + big.size() - 65536, 65536);
  auto big_fp = ctr_extract::dump_fingerprint(s.dir() / "big");
  ASSERT_TRUE(big_fp.ok());
  EXPECT_EQ(big_fp->substr(big_fp->rfind(':') + 1), sha256::hex_digest(std::move(h).finalize()));
  // A file without an extension leaves that field empty, hence the two colons in a row.
  EXPECT_EQ(big_fp->rfind("file::200000:", 0), 0u);

  auto dir_fp = ctr_extract::dump_fingerprint(ko2vr_fixtures::sample("dumps/sample-folder"));
  ASSERT_TRUE(dir_fp.ok());
  const std::string& d = *dir_fp;
  // The array lists the rows in byte order, so each position found must be greater than the one
  // before it.
  const std::size_t at[] = {d.find("code.bin="), d.find("exefs/banner="), d.find("exefs/icon="), d.find("exefs/logo="),
                            d.find("exheader.bin="), d.find("romfs.bin=")};
  for (std::size_t i = 0; i < std::size(at); ++i) {
    ASSERT_NE(at[i], std::string::npos) << d;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << "rows in byte order: " << d;
    }
  }
  // A folder without its icon or code still yields a fingerprint value and not an error, the fixed
  // word "invalid".
  EXPECT_EQ(ctr_extract::dump_fingerprint(ko2vr_fixtures::sample("bad-dumps/folder-no-icon")).value(), "invalid");
  EXPECT_EQ(ctr_extract::dump_fingerprint(ko2vr_fixtures::sample("bad-dumps/folder-no-code")).value(), "invalid");
}

TEST(Extract, ProcessManifestFixtures) {
  const fs::path code = ko2vr_fixtures::sample("title/code.bin");
  const fs::path romfs = ko2vr_fixtures::sample("title/romfs.bin");
  const fs::path exheader = ko2vr_fixtures::sample("title/exheader.bin");
  // A New 3DS exclusive icon, so that the New 3DS memory mode counts.
  Scratch s;
  fs::create_directories(s.dir() / "exefs");
  fs::copy(ko2vr_fixtures::sample("smdh/new3ds-exclusive.smdh"), s.dir() / "exefs" / "icon");
  for (const auto& row : ko2vr_fixtures::index_rows("bad-exheader")) {
    if (row.expect.rfind("exheader too small", 0) == 0) continue;  // the compile step's check
    auto pm = manifest::build_process_manifest(ko2vr_fixtures::sample(row.path), code, romfs, s.dir() / "exefs", true);
    ASSERT_FALSE(pm.ok()) << row.path;
    EXPECT_EQ(pm.error(), row.expect) << row.path;
  }
  for (const auto& row : ko2vr_fixtures::index_rows("bad-romfs")) {
    auto pm = manifest::build_process_manifest(exheader, code, ko2vr_fixtures::sample(row.path), std::nullopt, true);
    ASSERT_FALSE(pm.ok()) << row.path;
    EXPECT_EQ(pm.error(), row.expect) << row.path;
  }
  // The offset shows where the service finds its data: 4096 bytes into an image with an IVFC
  // header in front, and at 0 when the file is the level 3 view itself.
  for (const auto& [path, offset] : {std::pair<std::string, std::string>{"romfs/ivfc-0x1004-level3.bin", "4096"},
                                     {"romfs/level3-view.bin", "0"}}) {
    auto pm = manifest::build_process_manifest(exheader, code, ko2vr_fixtures::sample(path), std::nullopt, true);
    ASSERT_TRUE(pm.ok()) << path << ": " << pm.error();
    EXPECT_EQ(python_json_field(*pm, "d[\"source\"][\"romfs_service_offset\"]"), offset);
  }
  // Memory modes with and without a New 3DS exclusive icon.
  auto n3ds = manifest::build_process_manifest(ko2vr_fixtures::sample("exheader/new3ds-mode-1.bin"), code, romfs,
                                               s.dir() / "exefs", true);
  ASSERT_TRUE(n3ds.ok()) << n3ds.error();
  // The same ExHeader is built twice, with and without the exclusive icon. Its New 3DS mode shows
  // up as 6 in the first manifest and as 0 in the second, so the icon decides whether the mode
  // counts.
  EXPECT_EQ(python_json_field(*n3ds, "d[\"process\"][\"system_regions\"][2][\"initial_values\"][7][\"value\"]"), "6");
  auto old = manifest::build_process_manifest(ko2vr_fixtures::sample("exheader/new3ds-mode-1.bin"), code, romfs,
                                              std::nullopt, true);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(python_json_field(*old, "d[\"process\"][\"system_regions\"][2][\"initial_values\"][7][\"value\"]"), "0");
  auto named = manifest::build_process_manifest(ko2vr_fixtures::sample("exheader/name-8-chars.bin"), code, romfs,
                                                std::nullopt, true);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(python_json_field(*named, "d[\"process\"][\"name\"]"), index().str("exheader/name-8-chars.bin", "process_name"));
}

TEST(Extract, SmdhAndLzFixtures) {
  for (const auto& path : index().paths_of("smdh")) {
    auto icon = platform::read_file(ko2vr_fixtures::sample(path));
    ASSERT_TRUE(icon.ok());
    const std::string region = index().str(path, "region");
    const std::string title = index().str(path, "title");
    const std::string short_title = index().str(path, "short_title");
    // An empty region usually means that the index says nothing about it, but for the region-none
    // icon the empty text is the expected answer and is compared.
    if (!region.empty() || path.find("region-none") != std::string::npos) {
      EXPECT_EQ(ctr_extract::smdh_region_text(*icon), region) << path;
    }
    if (path.find("new3ds") == std::string::npos && path.find("region") == std::string::npos) {
      EXPECT_EQ(ctr_extract::smdh_display_title(*icon), title) << path;
      // In an SMDH 0x208 is 8 header bytes plus one title entry of 0x200, which leads to the
      // second language's short title. That field is 0x80 bytes, or 64 UTF-16 units.
      EXPECT_EQ(ctr_extract::sanitize_title_text(std::span(*icon).subspan(0x208), 0x80), short_title) << path;
    }
  }
  for (const auto& path : index().paths_of("lz-section")) {
    auto in = platform::read_file(ko2vr_fixtures::sample(path));
    auto expected = platform::read_file(ko2vr_fixtures::sample("lz/" + index().str(path, "decompressed")));
    ASSERT_TRUE(in.ok() && expected.ok());
    auto out = ctr_extract::decompress_exefs_code(*in);
    ASSERT_TRUE(out.ok()) << path << ": " << out.error();
    EXPECT_EQ(*out, *expected) << path;
  }
  auto lz = platform::read_file(ko2vr_fixtures::sample("title/code.lz"));
  ASSERT_TRUE(lz.ok());
  auto code = ctr_extract::decompress_exefs_code(*lz);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(sha256::sha256_hex(*code), kSampleCode);
  for (const auto& row : ko2vr_fixtures::index_rows("bad-lz-section")) {
    auto in = platform::read_file(ko2vr_fixtures::sample(row.path));
    ASSERT_TRUE(in.ok());
    auto out = ctr_extract::decompress_exefs_code(*in);
    ASSERT_FALSE(out.ok()) << row.path;
    // The index gives only the beginning of the message, so the decoder may add details after it.
    EXPECT_EQ(out.error().rfind(row.expect, 0), 0u) << row.path << ": " << out.error();
  }
}

}  // namespace

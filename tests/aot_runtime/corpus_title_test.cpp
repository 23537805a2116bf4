// The plugin leg of the instruction corpus: each corpus file, packaged as a
// title (make_corpus_titles.py), runs through the plugin and through the
// interpreter alone; every state the driver dumped must be the one qemu-arm
// ended in (registers, CPSR under the compared mask, FPSCR, S registers and
// the memory window; for a run that faulted under qemu-arm, the faulting pc
// and address with the window untouched), and every variant's plugin run
// must end with the digest of the interpreter-only run. The floating-point
// files also run the plugin at every VFP fast level, with and without the
// cold checks of special results. With a
// budget of one block per plugin entry every block start the plugin reaches
// is entered again through its function's resume switch, with the state the
// block before left; budgets of two and three blocks enter some of them. The runner puts every entry it finds into the fast entry
// cache, so repeated indirect transfers hit; cold_cache keeps it empty.
// slow_data leaves the writable pages out of the page table: every access to
// the window goes through the helpers' slow paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "platform/fs.hpp"
#include "tests/aot_runtime/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using aot_runtime_test::run_title;
using aot_runtime_test::TitleRun;

const fs::path kCorpus = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "corpus";
const fs::path kTitles = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "corpus-titles";
constexpr int kWords = 49;                        // r0-r14, CPSR, FPSCR, S0-S31
constexpr std::uint32_t kCpsrCompared = 0xf80f0200;  // N Z C V Q, GE, E
constexpr std::uint32_t kWindow = 0x01000000, kWindowSize = 0x2000;

struct CorpusRun {
  std::string snippet;
  std::uint32_t stop = 0, seed = 0;
  std::vector<std::uint32_t> out;  // the state at the stop, or {pc, address} of a fault
  std::vector<std::uint8_t> window;  // the window qemu-arm ended with
  bool fault = false;
};

std::vector<std::uint32_t> words_of(std::istream& in) {
  std::vector<std::uint32_t> w;
  for (std::string x; in >> x;) w.push_back(static_cast<std::uint32_t>(std::stoul(x, nullptr, 16)));
  return w;
}

// The window's initial bytes: xorshift32 words from the seed, little-endian.
std::vector<std::uint8_t> initial_window(std::uint32_t seed) {
  std::vector<std::uint8_t> w(kWindowSize);
  std::uint32_t x = seed ? seed : 1;
  for (std::uint32_t i = 0; i < kWindowSize; i += 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    for (int k = 0; k < 4; ++k) w[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  return w;
}

// The runs of a corpus file the title holds: the first `per_snippet` of each snippet.
std::vector<CorpusRun> corpus_runs(const fs::path& file, unsigned per_snippet) {
  std::vector<CorpusRun> runs;
  std::ifstream in(file);
  std::string snippet;
  std::uint32_t stop = 0;
  unsigned taken = 0;
  bool keep = false;
  for (std::string line; std::getline(in, line);) {
    std::stringstream f(line);
    std::string key;
    f >> key;
    if (key == "snippet") {
      std::string mode, addr, stop_hex;
      f >> snippet >> mode >> addr >> stop_hex;
      stop = static_cast<std::uint32_t>(std::stoul(stop_hex, nullptr, 16));
      taken = 0;
    } else if (key == "run") {
      std::string seed;
      f >> seed;
      keep = taken++ < per_snippet;
      if (keep) {
        const auto s = static_cast<std::uint32_t>(std::stoul(seed, nullptr, 16));
        runs.push_back({snippet, stop, s, {}, initial_window(s)});
      }
    } else if (keep && key == "out") {
      runs.back().out = words_of(f);
    } else if (keep && key == "fault") {
      runs.back().out = words_of(f);
      runs.back().fault = true;
    } else if (keep && key == "mem" && !runs.back().fault) {  // what qemu-arm stored of a refused block does not count
      std::string addr, hex;
      f >> addr >> hex;
      const std::uint32_t at = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16)) - kWindow;
      for (std::size_t i = 0; i + 1 < hex.size() && at + i / 2 < kWindowSize; i += 2)
        runs.back().window[at + i / 2] = static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
  }
  return runs;
}

std::map<std::string, std::string> layout_of(const fs::path& title) {
  std::map<std::string, std::string> layout;
  std::ifstream in(title / "layout.txt");
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) layout[line.substr(0, space)] = line.substr(space + 1);
  }
  return layout;
}

std::string to_hex(std::uint32_t v) {
  std::ostringstream s;
  s << std::hex << std::setfill('0') << std::setw(8) << v;
  return s.str();
}

std::string state_name(int i) {
  if (i < 15) return "r" + std::to_string(i);
  if (i == 15) return "cpsr";
  if (i == 16) return "fpscr";
  return "s" + std::to_string(i - 17);
}

std::uint32_t record_word(const std::uint8_t* record, int i) {
  std::uint32_t w = 0;
  for (int k = 0; k < 4; ++k) w |= static_cast<std::uint32_t>(record[4 * i + k]) << (8 * k);
  return w;
}

// Whether a fault address names the fault qemu-arm names. qemu-arm (and the
// interpreter) give the first refused byte; the runtime's 1-, 2- and 4-byte
// imports report no address, so the plugin names the first byte of an access
// that began on the page before (`access_start_ok`).
bool same_fault_address(std::uint32_t got, std::uint32_t want, bool access_start_ok) {
  return got == want || (access_start_ok && want % 0x1000 == 0 && want - got < 4);
}

// The first difference of a run's dumped record from qemu-arm's state, or "".
// The fault entry marks its record with CPSR 0xffffffff.
std::string first_difference(const CorpusRun& want, const std::uint8_t* record, bool plugin) {
  std::ostringstream why;
  why << want.snippet << " run 0x" << std::hex << want.seed << ": ";
  const bool faulted = record_word(record, 15) == 0xffffffff;
  if (faulted != want.fault || (faulted && (record_word(record, 0) != want.out.at(0) ||
                                            !same_fault_address(record_word(record, 1), want.out.at(1), plugin)))) {
    why << (want.fault ? "expected a fault at pc 0x" + to_hex(want.out.at(0)) + " address 0x" + to_hex(want.out.at(1))
                       : std::string("expected no fault"))
        << (faulted ? ", got a fault at pc 0x" + to_hex(record_word(record, 0)) + " address 0x" +
                          to_hex(record_word(record, 1))
                    : std::string(", got none"));
    return why.str();
  }
  for (int i = 0; i < (faulted ? 0 : kWords); ++i) {
    std::uint32_t got = record_word(record, i), expected = want.out.at(i);
    if (i == 15) got &= kCpsrCompared, expected &= kCpsrCompared;
    if (got != expected) {
      why << state_name(i) << " expected 0x" << expected << " got 0x" << got << " (last pc 0x" << want.stop << ")";
      return why.str();
    }
  }
  const std::uint8_t* window = record + 4 * kWords;
  for (std::uint32_t i = 0; i < kWindowSize; ++i) {
    if (window[i] != want.window[i]) {
      why << "memory 0x" << std::setfill('0') << std::setw(8) << kWindow + i << std::setfill(' ') << " expected 0x" << int(want.window[i]) << " got 0x" << int(window[i])
          << " (last pc 0x" << want.stop << ")";
      return why.str();
    }
  }
  return "";
}

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCorpus, ec))
    if (e.path().extension() == ".corpus") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One way of compiling the plugin: the setup's own, or an emitter test switch.
struct Variant {
  const char* name;
  aot_runtime_test::EmitSwitches switches;
  bool with_interpreter;  // the interpreter leg does not depend on the plugin: once is enough
  bool fp_only = false;   // only for the files with floating point
  const char* budget = nullptr;  // blocks per plugin entry: 1 resumes compiled code at every block start
  bool cold_cache = false;       // the fast entry cache stays empty: every indirect transfer misses
  bool slow_data = false;        // writable pages only through the runtime's memory calls
};
const Variant kVariants[] = {
    {"setup", {}, true},
    {"eager_flags", {false, 0xFF}, false},
    {"mode1", {true, 1}, false},
    {"mode2", {true, 2}, false},
    {"vfp2_no_cold_checks", {true, 0xFF, 2, false}, false, true},
    {"vfp1", {true, 0xFF, 1, true}, false, true},
    {"vfp1_no_cold_checks", {true, 0xFF, 1, false}, false, true},
    {"vfp0", {true, 0xFF, 0, true}, false, true},
    {"vfp0_no_cold_checks", {true, 0xFF, 0, false}, false, true},
    {"no_branch_light", {true, 0xFF, 2, true, false}, false},
    {"mode1_budget1", {true, 1}, false, false, "1"},
    {"budget1", {}, false, false, "1"},
    {"budget2", {}, false, false, "2"},
    {"budget3", {}, false, false, "3"},
    {"no_base_caches", {.base_caches = false}, false},
    {"no_stream_reads", {.stream_reads = false}, false},
    {"no_write_tlb", {.write_tlb = false}, false},
    {"no_fusers", {.fusers = false}, false},
    {"no_store_copy_fusion", {.store_copy_fusion = false}, false},
    {"framed", {.frameless = arm32_to_a64::shard::FramelessForm::Off}, false},  // leaves with a frame too
    {"cold_cache", {}, false, false, nullptr, true},
    {"slow_data", {}, false, false, nullptr, false, true},
};

// Every file with every variant that applies to it.
std::vector<std::tuple<std::string, std::size_t>> corpus_variants() {
  std::vector<std::tuple<std::string, std::size_t>> out;
  for (const std::string& name : corpus_names())
    for (std::size_t v = 0; v < std::size(kVariants); ++v)
      if (!kVariants[v].fp_only || name.rfind("vfp_", 0) == 0 || name == "tables")  // tables: vfp_every_*
        out.emplace_back(name, v);
  return out;
}

// The interpreter-only run does not depend on the compile variant: its digest
// is kept beside the title, keyed by the title's and the runtime's files, so
// that each variant compares with it and only the first one pays the run.
std::string file_key(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto time = fs::last_write_time(file, ec).time_since_epoch().count();
  return std::to_string(size) + ":" + std::to_string(time);
}

std::string interpreter_digest_key(const fs::path& title) {
  return file_key(title / "code.bin") + " " + file_key(title / "exheader.bin") + " " + file_key(AOT_RUNTIME);
}

std::string kept_interpreter_digest(const fs::path& title) {
  std::ifstream in(title / "interpreter-digest.txt");
  std::string key, digest;
  if (std::getline(in, key) && std::getline(in, digest) && key == interpreter_digest_key(title)) return digest;
  return "";
}

// Written through a file of this process and renamed: parallel tests may race.
void keep_interpreter_digest(const fs::path& title, const std::string& digest) {
  const fs::path tmp = title / ("interpreter-digest." + std::to_string(::getpid()));
  std::ofstream(tmp) << interpreter_digest_key(title) << "\n" << digest << "\n";
  std::error_code ec;
  fs::rename(tmp, title / "interpreter-digest.txt", ec);
  if (ec) fs::remove(tmp, ec);
}

// Runs one packaged corpus file in one variant against qemu-arm's states.
// With every_snippet each snippet that differs is reported (its first
// differing run), else only the first difference of the file.
void check_corpus_title(const fs::path& corpus_file, const fs::path& title, const Variant& variant,
                        bool every_snippet) {
  const std::string name = title.filename().string();
  const fs::path game = aot_runtime_test::scratch_dir() / name;
  ASSERT_TRUE(aot_runtime_test::prepare_game(title, game, variant.switches));
  auto layout = layout_of(title);
  const std::vector<CorpusRun> runs = corpus_runs(corpus_file, std::stoul(layout.at("runs")));
  ASSERT_FALSE(runs.empty());
  std::stringstream results(layout.at("results"));
  std::uint32_t results_at = 0;
  results >> std::hex >> results_at;
  const std::size_t record = 4 * kWords + kWindowSize;

  // The records hold fault addresses, which may differ as first_difference allows.
  const bool digests_compared = name.rfind("faults", 0) != 0;
  const std::vector<std::string> common = {"--digest", "--tpidruro", layout.at("tpidruro"), "--on-fault",
                                           layout.at("fault"), "--max-steps", "20000000"};
  std::string digest = variant.with_interpreter || !digests_compared ? "" : kept_interpreter_digest(title);
  if (!variant.with_interpreter && digests_compared && digest.empty()) {
    std::vector<std::string> options = {"--interpret-only"};
    options.insert(options.end(), common.begin(), common.end());
    const TitleRun run = run_title(game, options);
    ASSERT_TRUE(run.status.success() && !run.digest.empty()) << "interpreter: " << run.status.describe() << "\n" << run.err;
    digest = run.digest;
    keep_interpreter_digest(title, digest);
  }
  std::vector<std::pair<const char*, const char*>> legs = {{"plugin", "--stats"}};
  if (variant.with_interpreter) legs.insert(legs.begin(), {"interpreter", "--interpret-only"});
  for (const auto& [leg, option] : legs) {
    const fs::path dump = game / (std::string("results-") + leg + ".bin");
    std::vector<std::string> options = {option};
    options.insert(options.end(), common.begin(), common.end());
    options.insert(options.end(), {"--dump", std::to_string(results_at), std::to_string(runs.size() * record),
                                   dump.string()});
    if (variant.budget) options.insert(options.end(), {"--budget", variant.budget});
    if (variant.cold_cache) options.push_back("--cold-cache");
    if (variant.slow_data) options.push_back("--slow-data");
    const TitleRun run = run_title(game, options);
    ASSERT_TRUE(run.status.success()) << leg << ": " << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(run.end, "exit process") << leg;
    if (std::string(leg) == "plugin") {
      EXPECT_NE(run.stats.at("plugin_rows"), "0") << "the discovery found no snippet";
      EXPECT_NE(run.stats.at("compiled_blocks"), "0");
      if (variant.cold_cache) {
        EXPECT_EQ(run.stats.at("cache_fills"), "0");
      } else if (name == "control") {  // calls through registers
        EXPECT_NE(run.stats.at("cache_fills"), "0");
      }
    }
    if (std::string(leg) == "interpreter") {
      digest = run.digest;
      if (digests_compared) keep_interpreter_digest(title, digest);
    } else if (digests_compared) {
      EXPECT_EQ(run.digest, digest) << leg << ": the plugin run's memory differs from the interpreter's";
    }
    auto bytes = platform::read_file(dump);
    ASSERT_TRUE(bytes.ok() && bytes->size() == runs.size() * record) << leg;
    std::string failed_snippet;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].snippet == failed_snippet) continue;
      const std::string diff = first_difference(runs[i], bytes->data() + i * record, std::string(leg) == "plugin");
      if (!diff.empty()) {
        ADD_FAILURE() << leg << ": " << diff;
        if (!every_snippet) break;
        failed_snippet = runs[i].snippet;
      }
    }
  }
  fs::remove_all(game.parent_path());
}

class CorpusTitle : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(CorpusTitle, PluginAndInterpreterEndInQemuArmStates) {
  const std::string name = std::get<0>(GetParam());
  check_corpus_title(kCorpus / (name + ".corpus"), kTitles / name, kVariants[std::get<1>(GetParam())], false);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTitle,
                         ::testing::ValuesIn(corpus_variants()),
                         [](const auto& info) {
                           const Variant& v = kVariants[std::get<1>(info.param)];
                           return std::get<0>(info.param) + (v.with_interpreter ? "" : std::string("_") + v.name);
                         });

// Generated programs (tests/fixtures/make_random_programs.py), packaged as
// corpus titles: the fixed seeds of the build in the setup's variant and with
// a budget of one block; with KO2VR_RANDOM_PROGRAMS=DIR (scripts/random-programs)
// the titles of DIR/titles against DIR/corpus in every variant.
const fs::path kRandomCorpus = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "random-corpus";
const fs::path kRandomTitles = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "random-titles";

std::vector<Variant> variants_named(std::initializer_list<std::string_view> names) {
  std::vector<Variant> out;
  for (std::string_view name : names)
    for (const Variant& v : kVariants)
      if (v.name == name) out.push_back(v);
  return out;
}
const std::vector<Variant> kRandomVariants = variants_named({"setup", "budget1"});
const std::vector<Variant> kMatrixVariants(std::begin(kVariants), std::end(kVariants));

std::vector<std::string> title_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (fs::exists(e.path() / "layout.txt")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::tuple<std::string, std::size_t>> titles_by_variants(const std::vector<std::string>& names,
                                                                     std::size_t variants) {
  std::vector<std::tuple<std::string, std::size_t>> out;
  for (const std::string& name : names)
    for (std::size_t v = 0; v < variants; ++v) out.emplace_back(name, v);
  return out;
}

fs::path random_programs_dir() {
  const char* dir = std::getenv("KO2VR_RANDOM_PROGRAMS");
  return dir && *dir ? fs::path(dir) : fs::path();
}

class RandomProgram : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(RandomProgram, PluginAndInterpreterEndInQemuArmStates) {
  const std::string name = std::get<0>(GetParam());
  for (const CorpusRun& run : corpus_runs(kRandomCorpus / (name + ".corpus"), ~0u))  // the generator's promise
    ASSERT_FALSE(run.fault) << run.snippet << " run 0x" << std::hex << run.seed << " faulted under qemu-arm";
  check_corpus_title(kRandomCorpus / (name + ".corpus"), kRandomTitles / name, kRandomVariants[std::get<1>(GetParam())],
                     true);
}

class RandomProgramMatrix : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(RandomProgramMatrix, PluginAndInterpreterEndInQemuArmStates) {
  const std::string name = std::get<0>(GetParam());
  const fs::path dir = random_programs_dir();
  check_corpus_title(dir / "corpus" / (name + ".corpus"), dir / "titles" / name,
                     kMatrixVariants[std::get<1>(GetParam())], true);
}

template <const std::vector<Variant>* variants>
std::string random_test_name(const ::testing::TestParamInfo<std::tuple<std::string, std::size_t>>& info) {
  const Variant& v = (*variants)[std::get<1>(info.param)];
  return std::get<0>(info.param) + (v.with_interpreter ? "" : std::string("_") + v.name);
}

INSTANTIATE_TEST_SUITE_P(Random, RandomProgram,
                         ::testing::ValuesIn(titles_by_variants(title_names(kRandomTitles), kRandomVariants.size())),
                         random_test_name<&kRandomVariants>);
INSTANTIATE_TEST_SUITE_P(Random, RandomProgramMatrix,
                         ::testing::ValuesIn(titles_by_variants(
                             random_programs_dir().empty() ? std::vector<std::string>{}
                                                           : title_names(random_programs_dir() / "titles"),
                             kMatrixVariants.size())),
                         random_test_name<&kMatrixVariants>);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RandomProgramMatrix);

}  // namespace

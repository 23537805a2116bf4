// Whole titles in the title runner (aot_runtime title under qemu-aarch64):
// every program title of the fixtures (make_programs.py) and every
// real-world title (make_realworld.py: npm code bases and a C++ program on
// newlib and libstdc++) gets its plugin from the compile driver and must end
// like its interpreter-only run, with the same output, registers and digest
// of writable memory, in both FPSCR start modes, with budgets of one to
// three blocks per entry and in every compile variant; the output must be
// what qemu-arm prints for the Linux build of the same objects. The
// real-world titles run the default and budget 1 here, and the whole matrix
// with KO2VR_PROGRAM_MATRIX=all (scripts/program-matrix). Damaged titles end
// with their message and a failure status in both modes, titles that change
// their memory map or store into their code end like the interpreter, and
// damaged game folders are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tests/aot_runtime/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using aot_runtime_test::find_tool;
using aot_runtime_test::run_title;
using aot_runtime_test::scratch_dir;
using aot_runtime_test::TitleRun;


const fs::path kPrograms = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "programs";
const fs::path kRealWorld = fs::path(KO2VR_BINARY_DIR) / "fixtures" / "realworld";
constexpr const char* kMaxSteps = "200000000";

// A game folder as the setup writes it: the title's files and its plugin.
fs::path game_folder(const std::string& name) {
  const fs::path dir = scratch_dir() / name;
  EXPECT_TRUE(aot_runtime_test::prepare_game(kPrograms / name, dir));
  return dir;
}

struct IndexRow {
  std::string name, kind, expect;
  fs::path title;  // the folder of the title's files
};
void PrintTo(const IndexRow& row, std::ostream* os) { *os << row.name; }

std::vector<IndexRow> index_rows(const std::string& kind, const fs::path& dir = kPrograms) {
  std::vector<IndexRow> rows;
  std::ifstream in(dir / "index.tsv");
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    IndexRow row;
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.kind, '\t');
    std::getline(fields, row.expect);
    row.title = dir / row.name;
    if (row.kind == kind) rows.push_back(row);
  }
  return rows;
}

// The program titles of both generators.
std::vector<IndexRow> program_rows() {
  std::vector<IndexRow> rows = index_rows("program");
  for (IndexRow& row : index_rows("realworld", kRealWorld)) rows.push_back(row);
  return rows;
}

// KO2VR_PROGRAM_MATRIX=all: the real-world titles run every variant too.
bool whole_matrix() {
  const char* v = std::getenv("KO2VR_PROGRAM_MATRIX");
  return v && std::string(v) == "all";
}

// Writable memory ranges the runner lists ("memory.<segment> ADDR SIZE").
std::vector<std::pair<std::uint32_t, std::uint32_t>> writable_ranges(const TitleRun& r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const char* seg : {"memory.data", "memory.stack"}) {
    const auto it = r.stats.find(seg);
    if (it == r.stats.end()) continue;
    std::stringstream v(it->second);
    std::uint32_t address = 0, size = 0;
    v >> std::hex >> address >> size;
    ranges.emplace_back(address, size);
  }
  return ranges;
}

// The writable memory of a run, dumped range after range.
platform::Bytes writable_bytes(const fs::path& game, std::vector<std::string> options, const TitleRun& like) {
  std::vector<fs::path> files;
  for (const auto& [address, size] : writable_ranges(like)) {
    files.push_back(game / ("dump-" + std::to_string(files.size()) + ".bin"));
    for (const std::string& s : {std::string("--dump"), std::to_string(address), std::to_string(size), files.back().string()})
      options.push_back(s);
  }
  const TitleRun r = run_title(game, options);
  platform::Bytes all;
  for (const fs::path& f : files) {
    auto bytes = platform::read_file(f);
    EXPECT_TRUE(bytes.ok()) << f;
    if (bytes.ok()) all.insert(all.end(), bytes->begin(), bytes->end());
  }
  return all;
}

// The first register or memory byte where two runs differ, and the last pc.
std::string first_difference(const fs::path& game, const TitleRun& ref, const std::vector<std::string>& ref_options,
                             const TitleRun& run, const std::vector<std::string>& run_options) {
  std::ostringstream why;
  for (int i = 0; i < 15; ++i) {
    const std::string reg = "r" + std::to_string(i);
    if (ref.stats.at(reg) != run.stats.at(reg)) {
      why << reg << ": " << ref.stats.at(reg) << " (reference) vs " << run.stats.at(reg);
      return why.str() + ", last pc " + run.stats.at("last_pc");
    }
  }
  const platform::Bytes a = writable_bytes(game, ref_options, ref), b = writable_bytes(game, run_options, run);
  std::size_t at = 0;
  for (const auto& [address, size] : writable_ranges(ref)) {
    for (std::uint32_t i = 0; i < size && at < a.size() && at < b.size(); ++i, ++at) {
      if (a[at] != b[at]) {
        why << "memory 0x" << std::hex << std::setfill('0') << std::setw(8) << address + i << ": 0x" << int(a[at])
            << " (reference) vs 0x" << int(b[at]);
        return why.str() + ", last pc " + run.stats.at("last_pc");
      }
    }
  }
  return "no register or memory difference found, last pc " + run.stats.at("last_pc");
}

std::string param_name(const ::testing::TestParamInfo<IndexRow>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// The FPSCR a title starts in: the console's (flush-to-zero) and IEEE mode.
// The Linux build takes the console's mode from a command-line argument.
const struct StartMode {
  const char* name;
  const char* fpscr;
  std::vector<std::string> qemu_args;
} kStartModes[] = {{"console", "0x01000000", {"flush-to-zero"}}, {"ieee", "0", {}}};

// One way of compiling the plugin (an emitter test switch or the setup's
// own) and of running it (blocks per plugin entry).
struct ProgramVariant {
  const char* name;
  aot_runtime_test::EmitSwitches switches;
  const char* budget = nullptr;
  bool cold_cache = false;  // the fast entry cache stays empty: every indirect transfer misses
};
using arm32_to_a64::shard::FramelessForm;
const ProgramVariant kRunVariants[] = {{"setup", {}}, {"budget1", {}, "1"}, {"budget2", {}, "2"}, {"budget3", {}, "3"}};
const ProgramVariant kCompileVariants[] = {
    {"no_base_caches", {.base_caches = false}},
    {"no_stream_reads", {.stream_reads = false}},
    {"no_write_tlb", {.write_tlb = false}},
    {"no_fusers", {.fusers = false}},
    {"no_store_copy_fusion", {.store_copy_fusion = false}},
    {"framed", {.frameless = FramelessForm::Off}},
    {"frameless_aapcs", {.frameless = FramelessForm::AapcsBody}},
    {"eager_flags", {.lazy_flags = false}},
    {"retry_mode1", {.forced_attempt_mode = 1}},
    {"retry_mode2", {.forced_attempt_mode = 2}},
    {"retry_mode1_budget1", {.forced_attempt_mode = 1}, "1"},
    {"vfp2_no_cold_checks", {.cold_fp_checks = false}},
    {"vfp1", {.vfp_level = 1}},
    {"vfp0", {.vfp_level = 0}},
    {"no_branch_light", {.branch_light = false}},
    {"cold_cache", {}, nullptr, true},
};

// What qemu-arm prints for the Linux build of a title in a start mode.
std::string qemu_arm_output(const IndexRow& row, const StartMode& mode) {
  const fs::path qemu_arm = find_tool("qemu-arm");
  EXPECT_FALSE(qemu_arm.empty()) << "qemu-arm is not installed (scripts/install-deps)";
  std::vector<std::string> args = {"-cpu", "arm11mpcore", (row.title / "linux.elf").string()};
  args.insert(args.end(), mode.qemu_args.begin(), mode.qemu_args.end());
  auto run = platform::run_captured(qemu_arm, args, false);
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
  if (!run.ok()) return {};
  EXPECT_TRUE(run->status.success()) << mode.name << ": " << run->status.describe();
  return std::string(run->out.begin(), run->out.end());
}

// Runs the game's plugin in each variant (all compiled alike) and start mode
// and compares each end with the interpreter-only run of that mode, whose
// output must be qemu-arm's.
void expect_variants_end_like_the_interpreter(const IndexRow& row, const fs::path& game,
                                              const std::vector<ProgramVariant>& variants) {
  for (const StartMode& start : kStartModes) {
    const std::string want = qemu_arm_output(row, start);
    ASSERT_FALSE(want.empty()) << start.name;
    auto with = [&](std::vector<std::string> extra) {
      for (const std::string& o : {std::string("--fpscr"), std::string(start.fpscr), std::string("--digest"),
                                   std::string("--stats"), std::string("--max-steps"), std::string(kMaxSteps)})
        extra.push_back(o);
      return extra;
    };
    const std::vector<std::string> ref_options = with({"--interpret-only"});
    const TitleRun ref = run_title(game, ref_options);
    ASSERT_TRUE(ref.status.success()) << start.name << ": " << ref.status.describe() << "\n" << ref.err;
    EXPECT_EQ(ref.end, "exit process") << start.name;
    EXPECT_EQ(ref.out, want) << start.name << ": the interpreter's output differs from qemu-arm's";
    EXPECT_EQ(ref.digest.size(), 64u);
    EXPECT_NE(ref.stats.at("interpreted_instructions"), "0");
    for (const ProgramVariant& v : variants) {
      std::vector<std::string> extra;
      if (v.budget) extra = {"--budget", v.budget};
      if (v.cold_cache) extra.push_back("--cold-cache");
      const std::vector<std::string> options = with(extra);
      const TitleRun run = run_title(game, options);
      const std::string mode = std::string(v.name) + ", " + start.name + " start";
      EXPECT_TRUE(run.status.success()) << mode << ": " << run.status.describe() << "\n" << run.err;
      EXPECT_EQ(run.end, ref.end) << mode;
      EXPECT_EQ(run.out, ref.out) << mode;
      if (!run.stats.count("r0")) continue;  // no report: the run ended in a host fault
      EXPECT_EQ(run.stats.at("plugin_text_begin"), "0x4000000000") << mode;
      EXPECT_NE(run.stats.at("plugin_entries"), "0") << mode << ": the plugin was never entered";
      bool same = run.digest == ref.digest;
      for (int i = 0; i < 15; ++i) same = same && run.stats.at("r" + std::to_string(i)) == ref.stats.at("r" + std::to_string(i));
      if (!same) ADD_FAILURE() << mode << ": " << first_difference(game, ref, ref_options, run, options);
      // Without a budget nearly all of the title runs compiled: what is left
      // to the interpreter is Thumb code and rare VFP forms. (The compiled
      // VFP forms are the console's mode; in IEEE mode they take the runtime,
      // as every VFP word does at the lowest VFP level.)
      if (!v.budget && v.switches.vfp_level > 0 && start.fpscr == kStartModes[0].fpscr) {
        EXPECT_LE(std::stod(run.stats.at("interpreted_instructions")),
                  0.05 * std::stod(ref.stats.at("interpreted_instructions")))
            << mode << ": more than 5% of the guest instructions ran interpreted\n" << run.err;
      }
    }
  }
}

class ProgramTitle : public ::testing::TestWithParam<IndexRow> {};

// The setup's plugin with budgets: small budgets leave compiled code at block
// starts and resume it there.
TEST_P(ProgramTitle, PluginRunsEndLikeTheInterpreterAndQemuArm) {
  const IndexRow& row = GetParam();
  const fs::path game = scratch_dir() / row.name;
  ASSERT_TRUE(aot_runtime_test::prepare_game(row.title, game));
  std::vector<ProgramVariant> variants(std::begin(kRunVariants), std::end(kRunVariants));
  if (row.kind == "realworld" && !whole_matrix()) variants.resize(2);  // the default and budget 1
  expect_variants_end_like_the_interpreter(row, game, variants);
  fs::remove_all(game.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramTitle, ::testing::ValuesIn(program_rows()), param_name);

// Every compile variant on every program title (the real-world ones with
// KO2VR_PROGRAM_MATRIX=all).
class ProgramMatrix : public ::testing::TestWithParam<std::tuple<IndexRow, std::size_t>> {};

TEST_P(ProgramMatrix, EveryCompileVariantEndsLikeTheInterpreterAndQemuArm) {
  const IndexRow& row = std::get<0>(GetParam());
  const ProgramVariant& variant = kCompileVariants[std::get<1>(GetParam())];
  const fs::path game = scratch_dir() / row.name;
  ASSERT_TRUE(aot_runtime_test::prepare_game(row.title, game, variant.switches));
  expect_variants_end_like_the_interpreter(row, game, {variant});
  fs::remove_all(game.parent_path());
}

std::vector<std::tuple<IndexRow, std::size_t>> matrix_cases() {
  std::vector<std::tuple<IndexRow, std::size_t>> out;
  for (const IndexRow& row : program_rows())
    if (row.kind != "realworld" || whole_matrix())
      for (std::size_t v = 0; v < std::size(kCompileVariants); ++v) out.emplace_back(row, v);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramMatrix, ::testing::ValuesIn(matrix_cases()), [](const auto& info) {
  std::string name = std::get<0>(info.param).name + "_" + kCompileVariants[std::get<1>(info.param)].name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

// The same programs with leaf functions in each frameless form (off gives
// their framed translation), each run also with every writable page withdrawn
// from the direct paths, so that every load and store takes its slow path.
class ProgramTitleForms : public ::testing::TestWithParam<IndexRow> {};

TEST_P(ProgramTitleForms, EveryLeafFormCachesOffAndSlowMemoryEndLikeTheInterpreter) {
  const IndexRow& row = GetParam();
  const std::vector<std::string> common = {"--digest", "--stats", "--max-steps", kMaxSteps, "--fpscr", "0x01000000"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  const fs::path reference = game_folder(row.name);
  const std::vector<std::string> ref_options = with({"--interpret-only"});
  const TitleRun ref = run_title(reference, ref_options);
  ASSERT_TRUE(ref.status.success()) << ref.status.describe() << "\n" << ref.err;
  const struct {
    aot_runtime_test::EmitSwitches switches;
    const char* name;
  } forms[] = {{{.frameless = FramelessForm::On}, "fast"},
               {{.frameless = FramelessForm::AapcsBody}, "aapcs"},
               {{.frameless = FramelessForm::Off}, "framed"},
               {{.base_caches = false, .stream_reads = false, .write_tlb = false}, "no-memory-caches"}};
  for (const auto& f : forms) {
    const fs::path game = scratch_dir() / (row.name + "-" + f.name);
    ASSERT_TRUE(aot_runtime_test::prepare_game(kPrograms / row.name, game, f.switches));
    for (const std::vector<std::string>& options : {with({}), with({"--slow-data"})}) {
      const TitleRun run = run_title(game, options);
      const std::string mode = std::string(f.name) + (options[0] == "--slow-data" ? ", slow data" : "");
      EXPECT_TRUE(run.status.success()) << mode << ": " << run.status.describe() << "\n" << run.err;
      EXPECT_EQ(run.end, ref.end) << mode;
      EXPECT_EQ(run.out, ref.out) << mode;
      bool same = run.digest == ref.digest;
      for (int i = 0; i < 15; ++i) same = same && run.stats.at("r" + std::to_string(i)) == ref.stats.at("r" + std::to_string(i));
      if (!same) ADD_FAILURE() << mode << ": " << first_difference(game, ref, ref_options, run, options);
      if (options[0] == "--slow-data" && row.name == "leaves") {
        EXPECT_NE(run.stats.at("runtime_memory_calls"), "0") << mode << ": no access went through the runtime";
      }
      // Direct stores stamp their pages with the generation they advanced
      // (never past the counter); stores through the runtime stamp nothing.
      const std::uint64_t stamped = std::stoull(run.stats.at("stamped_pages"));
      EXPECT_EQ(stamped != 0, options[0] != "--slow-data") << mode << ": " << stamped << " pages stamped";
      EXPECT_LE(std::stoull(run.stats.at("page_stamp_max")), std::stoull(run.stats.at("write_generation"))) << mode;
    }
  }
  fs::remove_all(reference.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramTitleForms, ::testing::ValuesIn(index_rows("program")), param_name);

// Sampled plugins count their helper calls: the stubs' runtime reads and
// writes are exactly the runtime's own count of memory calls, and the fast
// tail-indirect jumps of the leaves title are counted by their routine.
TEST(ProgramTitleCounters, SampledPluginsCountTheirHelperCalls) {
  std::uint64_t tail_indirect = 0;
  for (const IndexRow& row : index_rows("program")) {
    const fs::path game = scratch_dir() / (row.name + "-sampled");
    ASSERT_TRUE(aot_runtime_test::prepare_game(kPrograms / row.name, game, {.sample_profile = true}));
    const TitleRun ref = run_title(game, {"--interpret-only", "--digest", "--max-steps", kMaxSteps, "--fpscr", "0x01000000"});
    for (const char* data : {"--digest", "--slow-data"}) {
      const std::string mode = row.name + (data == std::string("--slow-data") ? ", slow data" : "");
      const TitleRun run = run_title(game, {data, "--digest", "--stats", "--max-steps", kMaxSteps, "--fpscr", "0x01000000"});
      ASSERT_TRUE(run.status.success()) << mode << ": " << run.status.describe() << "\n" << run.err;
      EXPECT_EQ(run.end, ref.end) << mode;
      EXPECT_EQ(run.digest, ref.digest) << mode;
      const auto count = [&](int slot) { return std::stoull(run.stats.at("helper_calls." + std::to_string(slot))); };
      EXPECT_EQ(count(2) + count(3), std::stoull(run.stats.at("runtime_memory_calls"))) << mode;
      if (data == std::string("--slow-data")) {
        EXPECT_NE(count(2), 0u) << mode;
      }
      tail_indirect += count(8);
    }
    fs::remove_all(game);
  }
  EXPECT_NE(tail_indirect, 0u);
}

class DamagedTitle : public ::testing::TestWithParam<IndexRow> {};

TEST_P(DamagedTitle, EndsWithItsMessageInBothModes) {
  const IndexRow& row = GetParam();
  const fs::path game = game_folder(row.name);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--interpret-only", "--max-steps", "100000"}, {"--max-steps", "100000"}}) {
    const TitleRun run = run_title(game, options);
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << options[0] << ": " << run.status.describe() << "\n" << run.err;
    // Compiled code reports the address it left at, not every word it ran: the
    // plugin's last pc may be later than the interpreter's.
    const bool plugin = options[0] != "--interpret-only";
    auto message = [&](const std::string& end) { return plugin ? end.substr(0, end.find(" (last pc ")) : end; };
    EXPECT_EQ(message(run.end), message(row.expect)) << options[0] << ": " << run.end;
  }
  fs::remove_all(game.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedTitle, ::testing::ValuesIn(index_rows("damaged")),
                         param_name);

// Titles that free a data page or make it read-only (ControlMemory) between
// two calls of a function, or inside a loop, whose compiled code keeps
// translations of the page, and titles that store into their own code or run
// code copied into data: with every memory cache on (also re-entered after
// each block) and off, the plugin must fault, or go on, exactly where the
// interpreter does, with the same registers and memory.
class RemapTitle : public ::testing::TestWithParam<IndexRow> {};

TEST_P(RemapTitle, PageChangesAndCodeStoresEndLikeTheInterpreter) {
  const IndexRow& row = GetParam();
  const std::vector<std::string> common = {"--digest", "--stats", "--max-steps", kMaxSteps};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    return extra;
  };
  auto message = [](const std::string& end) { return end.substr(0, end.find(" (last pc ")); };
  const fs::path reference = game_folder(row.name);
  const std::vector<std::string> ref_options = with({"--interpret-only"});
  const TitleRun ref = run_title(reference, ref_options);
  ASSERT_TRUE(ref.status.exited) << ref.status.describe() << "\n" << ref.err;
  EXPECT_EQ(message(ref.end), row.expect);
  const struct {
    aot_runtime_test::EmitSwitches switches;
    const char* name;
  } forms[] = {{{}, "memory-caches"}, {{.base_caches = false, .stream_reads = false, .write_tlb = false}, "none"}};
  for (const auto& f : forms) {
    const fs::path game = scratch_dir() / (row.name + "-" + f.name);
    ASSERT_TRUE(aot_runtime_test::prepare_game(kPrograms / row.name, game, f.switches));
    for (const std::vector<std::string>& options : {with({}), with({"--budget", "1"})}) {
      const TitleRun run = run_title(game, options);
      const std::string mode = std::string(f.name) + (options[0] == "--budget" ? ", budget 1" : "");
      EXPECT_EQ(run.status.code, ref.status.code) << mode << ": " << run.status.describe() << "\n" << run.err;
      EXPECT_EQ(message(run.end), message(ref.end)) << mode;
      EXPECT_NE(run.stats.at("plugin_entries"), "0") << mode << ": the plugin was never entered";
      bool same = run.digest == ref.digest;
      for (int i = 0; i < 15; ++i) same = same && run.stats.at("r" + std::to_string(i)) == ref.stats.at("r" + std::to_string(i));
      if (!same) ADD_FAILURE() << mode << ": " << first_difference(game, ref, ref_options, run, options);
    }
  }
  fs::remove_all(reference.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RemapTitle, ::testing::ValuesIn(index_rows("remap")), param_name);

// A64 bodies of the hand title's rows (see make_programs.py): the runtime
// executes one word through ko2vr_asm_exec_misc or ko2vr_asm_exec_vfp, and
// the row then continues at the next address through the runtime; a Thumb
// target leaves with exit code 1; an STM goes through ko2vr_asm_stm.
using aot_runtime_test::exit_words;
using aot_runtime_test::mov_x_imm;
using Builder = a64_elf::A64ObjectBuilder;

void emit_words(Builder& b, const std::vector<std::uint32_t>& words) {
  for (std::uint32_t w : words) b.emit_instruction_word(w);
}

// w<rd> = value (movz, movk).
std::vector<std::uint32_t> mov_w_imm(unsigned rd, std::uint32_t value) {
  return {0x52800000u | (value & 0xffff) << 5 | rd, 0x72A00000u | (value >> 16) << 5 | rd};
}

void emit_exec_row(Builder& b, const char* import, std::uint32_t word, std::uint32_t pc) {
  emit_words(b, {0xA9BE7BFDu,    // stp x29, x30, [sp, #-32]!
                 0xF9000BF7u,    // str x23, [sp, #16]: a one-word frame record
                 0xB9004E84u});  // str w4, [x20, #0x4c]
  emit_words(b, mov_w_imm(0, word));
  emit_words(b, mov_w_imm(1, pc));
  emit_words(b, {0x910043E2u,    // add x2, sp, #16
                 0xAA1403E3u,    // mov x3, x20
                 0xAA1503E4u,    // mov x4, x21
                 0x52800005u});  // mov w5, #0
  b.emit_bl_sym(b.intern_sym(import));
  emit_words(b, {0xB9404E84u,    // ldr w4, [x20, #0x4c]
                 0xA8C27BFDu,    // ldp x29, x30, [sp], #32
                 0xF2401C1Fu});  // tst x0, #0xff
  const a64_elf::LabelId next = b.new_label();
  b.emit_label_fixup_word(0x54000000u, a64_elf::FixupKind::CondBr19, next);  // b.eq next
  b.emit_instruction_word(0xD65F03C0u);                                      // ret: the runtime's exit
  b.bind_label(next);
  emit_words(b, exit_words(pc + 4, 5, 0));
}

void emit_stm_row(Builder& b, std::uint32_t address, std::uint32_t list, std::uint32_t pc) {
  emit_words(b, {0xA9BF7BFDu,    // stp x29, x30, [sp, #-16]!
                 0xB9004E84u,    // str w4, [x20, #0x4c]
                 0xF9400280u});  // ldr x0, [x20]: the memory object
  emit_words(b, mov_w_imm(1, address));
  emit_words(b, mov_w_imm(2, list));
  emit_words(b, mov_w_imm(3, pc + 8));
  b.emit_instruction_word(0xAA1503E4u);  // mov x4, x21
  b.emit_bl_sym(b.intern_sym("ko2vr_asm_stm"));
  emit_words(b, {0xB9404E84u,    // ldr w4, [x20, #0x4c]
                 0xA8C17BFDu,    // ldp x29, x30, [sp], #16
                 0xD360FC09u});  // lsr x9, x0, #32
  const a64_elf::LabelId done = b.new_label();
  b.emit_label_fixup_word(0x35000009u, a64_elf::FixupKind::CondBr19, done);  // cbnz w9, done
  b.emit_instruction_word(0x2A0003E1u);                                      // mov w1, w0: the fault detail
  emit_words(b, mov_x_imm(0, static_cast<std::uint64_t>(pc) << 32 | 4));
  b.emit_instruction_word(0xD65F03C0u);  // ret
  b.bind_label(done);
  emit_words(b, exit_words(pc + 4, 5, 0));
}

TEST(TitleRunner, HandPluginAsksTheRuntimeAndEndsLikeTheInterpreter) {
  const IndexRow row = index_rows("hand").at(0);
  const fs::path game = scratch_dir() / row.name;
  aot_runtime_test::copy_title(kPrograms / row.name, game);
  std::map<std::string, std::uint32_t> at;
  std::ifstream symbols(kPrograms / row.name / "symbols.tsv");
  for (std::string name, address; symbols >> name >> address;) at[name] = static_cast<std::uint32_t>(std::stoul(address, nullptr, 0));
  auto code = platform::read_file(game / "code.bin");
  ASSERT_TRUE(code.ok());
  auto word_at = [&](std::uint32_t pc) {
    const std::size_t off = pc - 0x00100000u;
    return static_cast<std::uint32_t>((*code)[off] | (*code)[off + 1] << 8 | (*code)[off + 2] << 16 | (*code)[off + 3] << 24);
  };
  const std::uint32_t uadd8 = at.at("row_uadd8"), vadd = at.at("row_vadd"), bx = at.at("row_bx"), stm = at.at("row_stm");
  const std::uint32_t thumb = at.at("thumb_part");
  const platform::Bytes plugin = aot_runtime_test::link_hand_plugin({
      {uadd8, {}, [&](Builder& b, auto&) { emit_exec_row(b, "ko2vr_asm_exec_misc", word_at(uadd8), uadd8); }},
      {vadd, {}, [&](Builder& b, auto&) { emit_exec_row(b, "ko2vr_asm_exec_vfp", word_at(vadd), vadd); }},
      {bx, {}, [&](Builder& b, auto&) { emit_words(b, exit_words(thumb | 1, 1, 0)); }},
      {stm, {}, [&](Builder& b, auto&) { emit_stm_row(b, 0x00100000u, 0x3, stm); }},
  });
  ASSERT_FALSE(plugin.empty());
  ASSERT_TRUE(platform::write_file(game / "ko2vr_title_aot.so", plugin).ok());

  const TitleRun ref = run_title(game, {"--interpret-only", "--stats", "--digest"});
  EXPECT_EQ(ref.end, row.expect);
  const TitleRun run = run_title(game, {"--stats", "--digest"});
  EXPECT_TRUE(run.status.exited && run.status.code == 1) << run.status.describe() << "\n" << run.err;
  EXPECT_EQ(run.end, row.expect);
  EXPECT_EQ(run.digest, ref.digest);
  for (const char* key : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r13", "cpsr", "fpscr"})
    EXPECT_EQ(run.stats.at(key), ref.stats.at(key)) << key;
  // Each row was entered once and left as built: two executed words, the
  // Thumb exit, the STM fault. The rest was interpreted: two loads before
  // the first row, six words after the exec rows, the Thumb part with the
  // ARM word after it.
  const std::pair<const char*, const char*> counts[] = {
      {"plugin_entries", "4"}, {"exits.1", "1"}, {"exits.4", "1"}, {"exits.5", "2"},
      {"interpreted.exec_misc", "1"}, {"interpreted.exec_vfp", "1"}, {"interpreted.through_runtime", "6"},
      {"interpreted.thumb", "5"}, {"interpreted.no_code", "2"}};
  for (const auto& [key, want] : counts) EXPECT_EQ(run.stats.at(key), want) << key << "\n" << run.err;
  fs::remove_all(game.parent_path());
}

// A plugin that misbehaves ends the run with a clear line, not with a
// silent crash or a hang: a host fault names the signal and the last guest
// pc; a body that leaves for a budget refill at its own address without
// running a block meets --max-steps.
TEST(TitleRunner, MisbehavingPluginEndsClearly) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> body;
    const char* end;
  } cases[] = {
      {"host-fault",
       {0xD2800009u,    // mov x9, #0
        0xF9400120u,    // ldr x0, [x9]
        0xD65F03C0u},   // ret
       "host signal 11 at host address (nil) (last guest pc 0x00100000)"},
      {"no-progress", exit_words(0x00100000, 3, 0), "step limit 1000 reached at 0x00100000"},
  };
  for (const auto& c : cases) {
    const fs::path game = scratch_dir() / c.name;
    aot_runtime_test::copy_title(kPrograms / "undefined", game);
    const platform::Bytes plugin =
        aot_runtime_test::link_hand_plugin({{0x00100000, {}, [&](Builder& b, auto&) { emit_words(b, c.body); }}});
    ASSERT_TRUE(platform::write_file(game / "ko2vr_title_aot.so", plugin).ok());
    const TitleRun run = run_title(game, {"--max-steps", "1000"});
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << c.name << ": " << run.status.describe() << "\n" << run.err;
    EXPECT_EQ(run.end, c.end) << c.name;
  }
  fs::remove_all(scratch_dir());
}

// An SVC exit of compiled code (code 2 at the SVC's own address, x1 its
// immediate, r0/r1 in the state block) gets the interpreter's answer.
TEST(TitleRunner, SvcExitsOfThePluginAreAnsweredLikeInterpretedOnes) {
  const struct {
    const char* title;
    std::uint32_t pc, imm;
  } cases[] = {{"unknown-svc", 0x00100000, 0x7f}, {"output-unmapped", 0x00100008, 0x3d}};
  const auto damaged = index_rows("damaged");
  for (const auto& c : cases) {
    const fs::path game = scratch_dir() / c.title;
    aot_runtime_test::copy_title(kPrograms / c.title, game);
    const platform::Bytes plugin = aot_runtime_test::link_hand_plugin(
        {{c.pc, {}, [&](Builder& b, auto&) { emit_words(b, exit_words(c.pc, 2, c.imm)); }}});
    ASSERT_TRUE(platform::write_file(game / "ko2vr_title_aot.so", plugin).ok());
    const TitleRun run = run_title(game, {"--stats"});
    const auto row = std::find_if(damaged.begin(), damaged.end(), [&](const IndexRow& r) { return r.name == c.title; });
    ASSERT_NE(row, damaged.end());
    EXPECT_EQ(run.end, row->expect) << c.title;
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << c.title;
    EXPECT_EQ(run.stats.at("exits.2"), "1") << c.title;
    EXPECT_EQ(run.stats.at("svcs"), "1") << c.title;
  }
  fs::remove_all(scratch_dir());
}

// The digest is SHA-256 over the writable segments in address order, and
// --dump writes exactly those bytes.
TEST(TitleRunner, DigestIsTheHashOfTheDumpedWritableMemory) {
  const fs::path game = scratch_dir() / "loops";
  aot_runtime_test::copy_title(kPrograms / "loops", game);
  const std::vector<std::string> options = {"--interpret-only", "--digest", "--stats", "--max-steps", kMaxSteps};
  const TitleRun run = run_title(game, options);
  ASSERT_TRUE(run.status.success()) << run.err;
  ASSERT_EQ(writable_ranges(run).size(), 2u) << run.err;
  const platform::Bytes memory = writable_bytes(game, options, run);
  EXPECT_EQ(sha256::sha256_hex(memory.data(), memory.size()), run.digest);
  fs::remove_all(game.parent_path());
}

// Damaged game folders and options are refused before the guest runs.
TEST(TitleRunner, RefusesDamagedFoldersAndOptions) {
  const fs::path dir = scratch_dir();
  auto code = platform::read_file(kPrograms / "loops" / "code.bin");
  auto exheader = platform::read_file(kPrograms / "loops" / "exheader.bin");
  ASSERT_TRUE(code.ok() && exheader.ok());
  auto patched = [](platform::Bytes bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
  };
  const platform::Bytes short_code(code->begin(), code->begin() + 0x1000);
  const struct {
    const char* name;
    platform::Bytes code, exheader;
    std::vector<std::string> options;
    int status;
    const char* message;
  } cases[] = {
      {"no-exheader", *code, {}, {}, 3, "cannot read exheader.bin"},
      {"short-code", short_code, *exheader, {}, 3, "code.bin is shorter than the segments"},
      {"text-size-past-pages", *code, patched(*exheader, 0x18, 0xffffffffu), {}, 3, "a segment size exceeds its page count"},
      {"stack-zero", *code, patched(*exheader, 0x1c, 0), {}, 3, "stack size 0"},
      {"data-over-stack", *code, patched(*exheader, 0x30, 0x0fffe000), {}, 3, "overlapping or past the stack"},
      {"unaligned-ro", *code, patched(*exheader, 0x20, 0x00101800), {}, 3, "segments unaligned"},
      {"no-plugin", *code, *exheader, {}, 3, "cannot use ko2vr_title_aot.so"},
      {"budget-zero", *code, *exheader, {"--budget", "0"}, 2, "--budget needs a number from 1"},
      {"bad-dump", *code, *exheader, {"--dump", "0x100000", "x"}, 2, "--dump needs ADDR LEN FILE"},
      {"unknown-option", *code, *exheader, {"--fast"}, 2, "unknown option"},
  };
  for (const auto& c : cases) {
    const fs::path game = dir / c.name;
    fs::create_directories(game);
    ASSERT_TRUE(platform::write_file(game / "code.bin", c.code).ok());
    if (!c.exheader.empty()) {
      ASSERT_TRUE(platform::write_file(game / "exheader.bin", c.exheader).ok());
    }
    const TitleRun run = run_title(game, c.options);
    EXPECT_TRUE(run.status.exited && run.status.code == c.status) << c.name << ": " << run.status.describe();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << c.name;
  }
  // A dump of an unmapped range fails after the run, which itself ended well.
  const TitleRun dump = run_title(dir / "bad-dump", {"--interpret-only", "--dump", "0x20000000", "4", (dir / "d").string()});
  EXPECT_TRUE(dump.status.exited && dump.status.code == 4) << dump.status.describe() << dump.err;
  EXPECT_NE(dump.err.find("dump: guest address 0x20000000 is not mapped"), std::string::npos) << dump.err;
  fs::remove_all(dir);
}

}  // namespace

// The title compile on the generated sample title, judged by outside tools:
// llvm-readelf for the ELF form, exports and dynamic tags, llvm-objdump for
// the code, and a static loader of ours under qemu-aarch64 that asks the
// query function for the descriptor and enters every dispatch row.
#include "kit_tools/title_compile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_process.hpp"

namespace fs = std::filesystem;
using a64_elf::testing::oracle;
using ko2vr_fixtures::sample;

namespace {

struct Title {
  platform::Bytes code, exheader;
};

const Title& sample_title() {
  static const Title t = [] {
    auto code = platform::read_file(sample("title/code.bin"));
    auto exheader = platform::read_file(sample("title/exheader.bin"));
    EXPECT_TRUE(code.ok() && exheader.ok());
    return Title{code.ok() ? *code : platform::Bytes{}, exheader.ok() ? *exheader : platform::Bytes{}};
  }();
  return t;
}

std::uint32_t arm_bl(std::uint32_t at, std::uint32_t target) { return 0xEB000000 | (((target - at - 8) >> 2) & 0xFFFFFF); }

void put32(platform::Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// 300 leaves called from the entry, in a text of 256 KiB: discovery and the IR
// build would take several threads for it by default.
const Title& wide_title() {
  static const Title t = [] {
    constexpr std::uint32_t kText = 0x00100000, kTextPages = 64, kFunctions = 300;
    constexpr std::uint32_t kMovR0 = 0xE3A00000, kBxLr = 0xE12FFF1E, kSvcExit = 0xEF000003;
    Title t;
    t.code.assign((kTextPages + 2) * 4096, 0);
    const std::uint32_t first = kText + 4 * (kFunctions + 1);
    for (std::uint32_t k = 0; k < kFunctions; ++k) {
      put32(t.code, 4 * k, arm_bl(kText + 4 * k, first + 8 * k));
      put32(t.code, first - kText + 8 * k, kMovR0 | (k & 0xFF));
      put32(t.code, first - kText + 8 * k + 4, kBxLr);
    }
    put32(t.code, 4 * kFunctions, kSvcExit);
    t.exheader.assign(2048, 0);
    const std::uint32_t fields[][2] = {{0x10, kText}, {0x14, kTextPages}, {0x18, kTextPages * 4096},
                                       {0x20, kText + kTextPages * 4096}, {0x24, 1},
                                       {0x30, kText + (kTextPages + 1) * 4096}, {0x34, 1}};
    for (const auto& [at, value] : fields) put32(t.exheader, at, value);
    return t;
  }();
  return t;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The lines of a tool's output that start with `prefix` (after blanks).
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto b = line.find_first_not_of(' ');
    if (b != std::string::npos && line.compare(b, prefix.size(), prefix) == 0) out.push_back(line.substr(b));
  }
  return out;
}

// Instruction texts of an llvm-objdump listing, one blank between fields.
std::string instructions(const std::string& listing) {
  std::string out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // "     2c0:      \teor\tw9, ..."
    const auto colon = line.find(':');
    const auto first = line.find_first_not_of(' ');
    if (colon == std::string::npos || first >= colon || line[0] != ' ') continue;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos) continue;
    std::string insn = line.substr(start);
    for (char& c : insn)
      if (c == '\t') c = ' ';
    out += insn + "\n";
  }
  return out;
}

switch_setup::CompileRequest request(const fs::path& plugin, std::uint64_t jobs, const Title& t = sample_title()) {
  switch_setup::CompileRequest r;
  r.code = t.code;
  r.exheader = t.exheader;
  r.plugin_path = plugin;
  r.jobs = jobs;
  r.external_access = arm32_to_a64::abi::ko2vr_default_external_access();
  return r;
}

switch_setup::CompileSummary compile(const fs::path& plugin, std::uint64_t jobs = 1,
                                     const Title& title = sample_title()) {
  auto r = switch_setup::compile_title(request(plugin, jobs, title));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : switch_setup::CompileSummary{};
}

TEST(TitleCompile, SamplePluginIsASharedObjectThatExportsOnlyTheQuery) {
  const fs::path dir = test_process::scratch_dir("plugin-elf");
  const fs::path plugin = dir / "game" / "ko2vr_title_aot.so";
  const auto summary = compile(plugin);
  EXPECT_EQ(summary.plugin_path, plugin);
  EXPECT_GT(summary.function_count, 0u);
  EXPECT_EQ(summary.plugin_bytes, fs::file_size(plugin));

  const std::string p = plugin.string();
  const std::string header = oracle("llvm-readelf -h -l -S " + p);
  for (const char* want : {"Type:                              DYN (Shared object file)",
                           "Machine:                           AArch64", "Number of program headers:         3",
                           "Number of section headers:         7"})
    EXPECT_NE(header.find(want), std::string::npos) << want << "\n" << header;

  // Exports: the query function alone; the descriptor and tables stay hidden.
  const std::string syms = oracle("llvm-readelf --dyn-syms " + p);
  std::vector<std::string> defined;
  std::set<std::string> imports;
  for (const auto& line : lines_starting(syms, "")) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (ndx == "UND")
      imports.insert(name);
    else if (num != "Num:")
      defined.push_back(size + " " + type + " " + bind + " " + vis + " " + name);
  }
  EXPECT_EQ(defined, (std::vector<std::string>{"28 FUNC GLOBAL DEFAULT ko2vr_title_rust_aot_query"})) << syms;
  // The dispatch imports, the VFP exec helper (no other word of the sample
  // needs the runtime), and the runtime memory paths that the sample's loads,
  // stores and block transfers need.
  EXPECT_EQ(imports,
            (std::set<std::string>{"ko2vr_afast_find_entry", "ko2vr_asm_call_external",
                                   "ko2vr_asm_exec_vfp", "ko2vr_asm_ldm", "ko2vr_asm_read32", "ko2vr_asm_read64",
                                   "ko2vr_asm_read8", "ko2vr_asm_stm", "ko2vr_asm_write32", "ko2vr_asm_write64",
                                   "ko2vr_asm_write8"}));
  EXPECT_EQ(summary.import_count, imports.size());

  // Dynamic tags in the linker's order; no hash table, no needed libraries.
  const std::string dynamic = oracle("llvm-readelf -d " + p);
  std::vector<std::string> tags;
  for (const auto& line : lines_starting(dynamic, "0x")) {
    const auto open = line.find('('), close = line.find(')');
    if (open != std::string::npos && close > open) tags.push_back(line.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"STRTAB", "STRSZ", "SYMTAB", "SYMENT", "RELA", "RELASZ", "RELAENT",
                                            "JMPREL", "PLTRELSZ", "PLTREL", "NULL"}))
      << dynamic;

  // The descriptor's pointer words: RELATIVE records (load base, tables,
  // entry routines, cache); the imports through the PLT.
  const std::string relocs = oracle("llvm-readelf --dyn-relocations " + p);
  EXPECT_EQ(count_of(relocs, "R_AARCH64_RELATIVE"), 7u) << relocs;
  EXPECT_NE(relocs.find("R_AARCH64_JUMP_SLOT    0000000000000000 ko2vr_afast_find_entry"), std::string::npos);
}

TEST(TitleCompile, EveryFunctionHasAFramedBody) {
  const fs::path dir = test_process::scratch_dir("plugin-code");
  const fs::path plugin = dir / "ko2vr_title_aot.so";
  auto framed = request(plugin, 1);
  framed.frameless = arm32_to_a64::shard::FramelessForm::Off;  // small leaves would have no frame
  const auto compiled = switch_setup::compile_title(framed);
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  const auto& summary = *compiled;
  const std::string text = instructions(oracle("llvm-objdump -d --no-show-raw-insn " + plugin.string()));
  // A function that calls opens its frame record once (sized for the host
  // registers it saves) and leaves through one epilogue; one that makes no
  // call has none. The indirect routine's call of the runtime has the same
  // frame record.
  const std::string opening = "mov x29, sp\nstr x23, [sp, #16]\n";
  const std::size_t with_frame = count_of(text, opening);
  EXPECT_GE(with_frame, 2u) << text;
  EXPECT_LE(with_frame, summary.function_count + 1) << text;
  std::size_t epilogues = 0;
  for (std::size_t at = text.find("ldp x29, x30, [sp], #"); at != std::string::npos;
       at = text.find("ldp x29, x30, [sp], #", at + 1))
    epilogues += text.compare(text.find('\n', at), 5, "\nret\n") == 0;
  EXPECT_GE(epilogues, with_frame) << text;
  EXPECT_GT(count_of(text, "sub w4, w4, #1\n"), summary.function_count);
  // The dispatch routines are in the file once: the run loop's frame, the
  // call-one frame, the cache probes of the two indirect transfers and the
  // run loop, and the external call of the indirect one. A framed body may
  // open a frame of the same size, and probes the cache itself before a tail
  // jump through a register (entering a hit with w0 = 0 after its address).
  const std::size_t tail_probes = count_of(text, "add x16, x10, w11, sxtw\nmov w0, wzr\nbr x16\n");
  for (const auto& [part, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"stp x29, x30, [sp, #-96]!\n", 1},
           {"stp x29, x30, [sp, #-64]!\n", 1},
           {"eor w9, w3, w3, lsr #11\nubfx w9, w9, #2, #11\n", 3 + tail_probes},
           {"and x0, x0, #0xffffffff000000ff\n", 1},
       })
    EXPECT_EQ(count_of(text, part), count + count_of(text, part + opening)) << part;
}

TEST(TitleCompile, PluginBytesDoNotDependOnTheWorkerCount) {
  const fs::path dir = test_process::scratch_dir("plugin-jobs");
  for (const auto& [name, title] : {std::pair<std::string, const Title*>{"sample", &sample_title()},
                                    {"wide", &wide_title()}}) {
    SCOPED_TRACE(name);
    const fs::path one_path = dir / (name + "-one.so"), eight_path = dir / (name + "-eight.so");
    const auto summary = compile(one_path, 1, *title);
    compile(eight_path, 8, *title);
    auto one = platform::read_file(one_path);
    auto eight = platform::read_file(eight_path);
    ASSERT_TRUE(one.ok() && eight.ok());
    EXPECT_EQ(*one, *eight);
    EXPECT_EQ(oracle("sha256sum < " + one_path.string()), oracle("sha256sum < " + eight_path.string()));
    if (name == "wide") {
      EXPECT_EQ(summary.function_count, 301u);
    }
  }
}

// One job: discovery, the IR build and the compiler all run on the calling
// thread, even for a text on which they would go wide by default.
TEST(TitleCompile, OneJobStartsNoThread) {
  const fs::path dir = test_process::scratch_dir("plugin-one-job");
  const std::size_t before = platform::thread_counts().started;
  EXPECT_EQ(compile(dir / "one.so", 1, wide_title()).function_count, 301u);
  EXPECT_EQ(platform::thread_counts().started, before);
}

// N jobs: at no time do more than N - 1 threads run beside the calling one.
TEST(TitleCompile, JobsBoundTheThreadsAtOnce) {
  const fs::path dir = test_process::scratch_dir("plugin-jobs");
  for (std::size_t jobs : {2, 3, 4, 8}) {
    SCOPED_TRACE(jobs);
    platform::reset_most_threads_at_once();
    EXPECT_EQ(compile(dir / "p.so", jobs, wide_title()).function_count, 301u);
    EXPECT_LE(platform::thread_counts().most_at_once, jobs - 1);
  }
}

TEST(TitleCompile, SecondCompileLeavesThePluginFileAlone) {
  const fs::path dir = test_process::scratch_dir("plugin-mtime");
  const fs::path plugin = dir / "ko2vr_title_aot.so";
  compile(plugin);
  // An old time stamp that any rewrite would replace.
  ASSERT_EQ(oracle("touch -d '2001-02-03 04:05:06' " + plugin.string()), "");
  const std::string before = oracle("stat -c %Y " + plugin.string());
  compile(plugin, 4);
  EXPECT_EQ(oracle("stat -c %Y " + plugin.string()), before);
  // Different bytes are written.
  ASSERT_TRUE(platform::write_file(plugin, std::string_view("stale")).ok());
  ASSERT_EQ(oracle("touch -d '2001-02-03 04:05:06' " + plugin.string()), "");
  compile(plugin);
  EXPECT_NE(oracle("stat -c %Y " + plugin.string()), before);
  EXPECT_GT(fs::file_size(plugin), 5u);
}

TEST(TitleCompile, StatisticsLinesOnRequest) {
  const fs::path dir = test_process::scratch_dir("plugin-stats");
  auto run = [&](const test_process::Env& env) {
    return test_process::run_child(
        [&] { return switch_setup::compile_title(request(dir / "p.so", 2)).ok() ? 0 : 1; }, env, dir);
  };
  const auto with = run({{"KO2VR_AOT_DUMP_IP_STATS", ""}});
  EXPECT_EQ(with.status, 0) << with.err;
  const auto lines = lines_starting(with.err, "[ip-stats]");
  ASSERT_GE(lines.size(), 3u) << with.err;
  EXPECT_EQ(lines[0].rfind("[ip-stats] fns=", 0), 0u) << lines[0];
  for (const char* field : {" ind_call_flags=0x", " ind_tail_flags=0x", " vfp_pruned=", " vfp_zero=", " gpr_pruned="})
    EXPECT_NE(lines[0].find(field), std::string::npos) << field;
  const auto group_b = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("[ip-stats] ret_lr=", 0) == 0; });
  ASSERT_NE(group_b, lines.end()) << with.err;
  for (const char* field : {" ind_pres_g=0x", " ind_pres_v=0x", " ind_reject=", " full_g=", " full_v="})
    EXPECT_NE(group_b->find(field), std::string::npos) << field;
  EXPECT_EQ(lines.back().rfind("[ip-stats]   total force_branch_ret=", 0), 0u) << lines.back();
  const auto without = run({});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.err.find("[ip-stats]"), std::string::npos) << without.err;
}

TEST(TitleCompile, LoaderEntersEveryDispatchRowUnderQemu) {
  const fs::path dir = test_process::scratch_dir("plugin-run");
  const std::string loader = (dir / "loader").string();
  oracle("aarch64-linux-gnu-gcc -static -O1 -Wall -I" KO2VR_SOURCE_DIR " -o " + loader + " " KO2VR_SOURCE_DIR
         "/kit_tools/testdata/plugin_entry_loader.c " KO2VR_SOURCE_DIR "/tests/aot_runtime/loader.c");
  for (const bool sampling : {false, true}) {
    SCOPED_TRACE(sampling ? "sampling" : "plain");
    const fs::path plugin = dir / (sampling ? "sampled.so" : "plain.so");
    auto req = request(plugin, 2);
    req.sample_profile = sampling;
    auto summary = switch_setup::compile_title(req);
    ASSERT_TRUE(summary.ok()) << summary.error();
    const std::string out = oracle("qemu-aarch64 " + loader + " " + plugin.string());
    EXPECT_NE(out.find(std::string("descriptor 1 160 2 3 flags=") + (sampling ? "3" : "1") + " shift=12\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("functions " + std::to_string(summary->function_count) + "\n"), std::string::npos) << out;
    const auto rows_line = lines_starting(out, "rows ");
    ASSERT_EQ(rows_line.size(), 1u) << out;
    const std::string rows = rows_line[0].substr(5, rows_line[0].find(' ', 5) - 5);
    EXPECT_GE(std::stoul(rows), summary->function_count);
    EXPECT_NE(out.find("entered " + rows + " each to an exit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("external calls 0\n"), std::string::npos) << out;
  }
}

// The real program on the sample dump: the whole SD tree, the same plugin
// with one worker and with eight, and a function count that matches the
// functions the plugin's dispatch rows name.
TEST(TitleCompile, SetupProgramWritesTheSdTreeWithThePlugin) {
  const fs::path dir = test_process::scratch_dir("plugin-setup");
  const fs::path exe = fs::path(KO2VR_BINARY_DIR) / "bin" / "ko2vr-switch-setup";
  auto run = [&](const std::string& out, const std::string& jobs) {
    return test_process::run_program(
        exe,
        {sample("dumps/sample.3ds").string(), "--game-config", sample("manifests/game-config.json").string(),
         "--nro", sample("nro/ko2vr.nro").string(), "--shader-pack-tool",
         ko2vr_fixtures::stand_in_shader_tool().string(), "--out", (dir / out).string(), "--jobs", jobs},
        dir);
  };
  const auto one = run("sd1", "1");
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const auto eight = run("sd8", "8");
  ASSERT_EQ(eight.status, 0) << eight.out << eight.err;
  const fs::path root = dir / "sd1" / "switch" / "ko2vr";
  for (const char* file : {"ko2vr.nro", "version.txt", "resources.o2r", "logs/build-info.txt", "game/code.bin",
                           "game/exheader.bin", "game/romfs.bin", "game/icon.jpg", "game/title.txt",
                           "game/ko2vr_native_process_manifest.json", "game/ko2vr_title_aot.so",
                           "shadercache/deko3d-fast.pack", "config/shader_fast"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  const fs::path plugin = root / "game" / "ko2vr_title_aot.so";
  auto a = platform::read_file(plugin);
  auto b = platform::read_file(dir / "sd8" / "switch" / "ko2vr" / "game" / "ko2vr_title_aot.so");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);

  const auto info = lines_starting(test_process::slurp(root / "logs" / "build-info.txt"), "functions: ");
  ASSERT_EQ(info.size(), 1u);
  const std::string loader = (dir / "loader").string();
  oracle("aarch64-linux-gnu-gcc -static -O1 -Wall -I" KO2VR_SOURCE_DIR " -o " + loader + " " KO2VR_SOURCE_DIR
         "/kit_tools/testdata/plugin_entry_loader.c " KO2VR_SOURCE_DIR "/tests/aot_runtime/loader.c");
  const std::string out = oracle("qemu-aarch64 " + loader + " " + plugin.string());
  const std::string count = info[0].substr(std::string("functions: ").size());
  EXPECT_NE(out.find("functions " + count + "\n"), std::string::npos) << out;
  EXPECT_NE(one.out.find("Compiled ko2vr_title_aot.so (" + count + " functions)"), std::string::npos) << one.out;
}

TEST(TitleCompile, ExternalCallTargetsAreTheCallsOutOfCompleteFunctions) {
  ctr_discover::discover::DiscoveredProgram p;
  auto fn = [](std::uint32_t entry, bool complete, std::vector<std::pair<std::uint32_t, std::uint32_t>> calls) {
    ctr_discover::discover::AotFunction f;
    f.entry = entry;
    f.complete = complete;
    f.calls = std::move(calls);
    return f;
  };
  p.functions = {fn(0x1000, true, {{0x1004, 0x9000}, {0x1008, 0x2000}, {0x100c, 0x3000}}),
                 fn(0x2000, true, {{0x2004, 0x9000}, {0x2008, 0x1000}, {0x200c, 0x8000}}),
                 fn(0x3000, false, {{0x3004, 0x7000}})};
  // 0x3000 is incomplete, so calls to it go out; its own calls do not count.
  EXPECT_EQ(switch_setup::external_call_targets(p), (std::vector<std::uint32_t>{0x3000, 0x8000, 0x9000}));
  // What the interpreted 0x3000 calls or jumps to among the complete
  // functions may return to it, so those keep what they return live.
  p.functions[2].calls.push_back({0x3008, 0x2000});
  p.functions[2].calls.push_back({0x300c, 0x2000});
  p.functions[2].tail_calls = {{0x3010, 0x1000}, {0x3014, 0x7000}};
  EXPECT_EQ(switch_setup::entries_called_from_incomplete(p), (std::vector<std::uint32_t>{0x1000, 0x2000}));
}

}  // namespace

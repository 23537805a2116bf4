// Helpers of the tests that run the AArch64 runtime: tools on PATH, a
// scratch folder per test, a title's plugin from the compile driver, and
// plugins of guest functions written straight in A64.
#ifndef AOT_RUNTIME_TEST_SUPPORT_HPP
#define AOT_RUNTIME_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/et_dyn.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/plugin/fast_dispatch.hpp"
#include "arm32_to_a64/plugin/registry.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"
#include "kit_tools/title_compile.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace aot_runtime_test {

inline std::filesystem::path find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / name))
      return std::filesystem::path(dir) / name;
  }
  return {};
}

// A fresh folder named after the running test (parameterised names have a '/').
inline std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("aot_runtime_test_" + std::to_string(::getpid()) + "_" + name);
  // A failed run of an earlier process with the same id leaves its folder behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The plugin of a title's code.bin and exheader.bin, as the setup compiles it.
// The emitter's test switches (defaults: as the setup compiles).
struct EmitSwitches {
  bool lazy_flags = true;
  std::uint8_t forced_attempt_mode = 0xFF;
  std::uint8_t vfp_level = 2;  // vfp_fast_level
  bool cold_fp_checks = true;  // cold checks of special VFP results
  bool branch_light = true;
  bool base_caches = true;
  bool stream_reads = true;
  bool write_tlb = true;
  bool fusers = true;
  bool store_copy_fusion = true;
  arm32_to_a64::shard::FramelessForm frameless = arm32_to_a64::shard::FramelessForm::On;
  bool sample_profile = false;  // the plugin's helper-call counters (--stats helper_calls.N)
};

inline platform::Result<switch_setup::CompileSummary> compile_plugin(std::span<const std::uint8_t> code,
                                                                     std::span<const std::uint8_t> exheader,
                                                                     const std::filesystem::path& plugin,
                                                                     EmitSwitches switches = {}) {
  switch_setup::CompileRequest request;
  request.lazy_flags = switches.lazy_flags;
  request.forced_attempt_mode = switches.forced_attempt_mode;
  request.vfp_mode = switches.vfp_level;
  request.vfp_special_result_check = switches.cold_fp_checks;
  request.branch_light = switches.branch_light;
  request.base_caches = switches.base_caches;
  request.stream_reads = switches.stream_reads;
  request.write_tlb = switches.write_tlb;
  request.fusers = switches.fusers;
  request.store_copy_fusion = switches.store_copy_fusion;
  request.code = code;
  request.exheader = exheader;
  request.plugin_path = plugin;
  request.jobs = 2;
  request.external_access = arm32_to_a64::abi::ko2vr_default_external_access();
  request.frameless = switches.frameless;
  request.sample_profile = switches.sample_profile;
  return switch_setup::compile_title(request);
}

// What a title run reports: guest output on stdout; on stderr the "end"
// line, the digest and the "key value" statistics.
struct TitleRun {
  platform::ExitStatus status;
  std::string out, err, end, digest;
  std::map<std::string, std::string> stats;
};

// aot_runtime title GAME options... under qemu-aarch64.
inline TitleRun run_title(const std::filesystem::path& game, const std::vector<std::string>& options) {
  const std::filesystem::path qemu = find_tool("qemu-aarch64");
  EXPECT_FALSE(qemu.empty()) << "qemu-aarch64 is not installed (scripts/install-deps)";
  std::vector<std::string> args = {AOT_RUNTIME, "title", game.string()};
  args.insert(args.end(), options.begin(), options.end());
  auto run = platform::run_captured(qemu, args, true);
  EXPECT_TRUE(run.ok()) << run.error();
  if (!run.ok()) return {};
  TitleRun r{run->status, std::string(run->out.begin(), run->out.end()),
             std::string(run->err.begin(), run->err.end()), {}, {}, {}};
  std::stringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "end") r.end = value;
    else if (key == "digest") r.digest = value;
    else r.stats[key] = value;
  }
  return r;
}

// A game folder with a title's code.bin and exheader.bin and no plugin.
inline void copy_title(const std::filesystem::path& title, const std::filesystem::path& game) {
  std::filesystem::create_directories(game);
  for (const char* file : {"code.bin", "exheader.bin"}) std::filesystem::copy_file(title / file, game / file);
}

// A game folder as the setup writes it: code.bin and exheader.bin from
// `title`, and the plugin the compile driver makes of them.
inline bool prepare_game(const std::filesystem::path& title, const std::filesystem::path& game,
                         EmitSwitches switches = {}) {
  copy_title(title, game);
  auto code = platform::read_file(game / "code.bin");
  auto exheader = platform::read_file(game / "exheader.bin");
  if (!code.ok() || !exheader.ok()) return false;
  auto summary = compile_plugin(*code, *exheader, game / "ko2vr_title_aot.so", switches);
  EXPECT_TRUE(summary.ok()) << title << ": " << (summary.ok() ? "" : summary.error());
  return summary.ok();
}

// A guest function of a hand-made plugin: its body is emitted between the
// function symbol ko2vr_afast_<entry> and the end of its frame information.
struct HandFunction {
  std::uint32_t entry;
  std::vector<std::uint32_t> block_starts;
  std::function<void(a64_elf::A64ObjectBuilder&, arm32_to_a64::helpers::ShardHelperTable&)> body;
};

// The plugin around hand-made functions, with the real dispatch routines,
// helper stubs and data unit; empty after a failure (reported).
inline platform::Bytes link_hand_plugin(const std::vector<HandFunction>& guests) {
  a64_elf::A64ObjectBuilder b;
  arm32_to_a64::helpers::ShardHelperTable table;
  std::vector<arm32_to_a64::ir::IrFunction> functions;
  for (const HandFunction& g : guests) {
    arm32_to_a64::ir::IrFunction f;
    char name[32];
    std::snprintf(name, sizeof name, "ko2vr_afast_%08x", g.entry);
    f.name = f.symbol = name;
    f.entry = g.entry;
    f.block_starts = g.block_starts;
    functions.push_back(f);
    b.align(4);
    const a64_elf::SymId sym = b.define_func_sym(name, true);
    b.cfi_startproc();
    g.body(b, table);
    b.cfi_endproc();
    b.set_sym_size(sym);
  }
  table.emit_all(b, 0, false);
  arm32_to_a64::helpers::emit_fast_dispatch_helpers(b, false);
  auto shard = std::move(b).into_compiled_unit();
  EXPECT_TRUE(shard.ok()) << shard.error();
  const auto dispatch = arm32_to_a64::registry::build_dispatch_table_data_with_reject(functions, {});
  auto data = arm32_to_a64::registry::build_plugin_data_unit(dispatch, functions, 2, false);
  EXPECT_TRUE(data.ok()) << data.error();
  if (!shard.ok() || !data.ok()) return {};
  std::vector<a64_elf::CompiledObjectUnit> units;
  units.push_back(std::move(*shard));
  units.push_back(std::move(*data));
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  EXPECT_TRUE(linked.ok()) << linked.error();
  return linked.ok() ? linked->bytes : platform::Bytes{};
}

// movz/movk words that load a 64-bit immediate into x<rd>, zero halves left out.
inline std::vector<std::uint32_t> mov_x_imm(unsigned rd, std::uint64_t value) {
  std::vector<std::uint32_t> words = {0xD2800000u | static_cast<std::uint32_t>(value & 0xffff) << 5 | rd};
  for (unsigned hw = 1; hw < 4; ++hw) {
    const std::uint32_t half = static_cast<std::uint32_t>(value >> (16 * hw)) & 0xffff;
    if (half) words.push_back(0xF2800000u | hw << 21 | half << 5 | rd);
  }
  return words;
}

// The words of an exit: x0 = pc << 32 | code, x1 = arg, return.
inline std::vector<std::uint32_t> exit_words(std::uint32_t pc, std::uint32_t code, std::uint32_t arg) {
  std::vector<std::uint32_t> words = mov_x_imm(0, static_cast<std::uint64_t>(pc) << 32 | code);
  for (std::uint32_t w : mov_x_imm(1, arg)) words.push_back(w);
  words.push_back(0xD65F03C0u);  // ret
  return words;
}

}  // namespace aot_runtime_test

#endif

// Runs the AArch64 test runtime under qemu-aarch64 on plugins built here: a
// stub plugin whose exports t_<kind> branch to every helper-stub kind of one
// shard (with and without sampling), checked case by case by the runtime;
// the sample title's plugin from the compile driver, whose every function the
// runtime enters through the run loop; a plugin of hand-written functions
// that leave with every exit code, run through the runtime's exit-pair loop;
// and the trap of an unknown import.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/et_dyn.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "arm32_to_a64/plugin/fast_dispatch.hpp"
#include "arm32_to_a64/plugin/registry.hpp"
#include "arm32_to_a64/plugin/shard.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "kit_tools/title_compile.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tests/aot_runtime/test_support.hpp"
#include "tests/fixtures/fixture_paths.hpp"

namespace {

namespace fs = std::filesystem;
using arm32_to_a64::helpers::HelperKind;

using aot_runtime_test::find_tool;
using aot_runtime_test::scratch_dir;

// Every kind behind an exported t_<name>, plus the high-half entry of blim for 0x0010.
platform::Bytes build_stub_plugin(bool sampling) {
  namespace abi = arm32_to_a64::runtime_abi;
  a64_elf::A64ObjectBuilder b;
  arm32_to_a64::helpers::ShardHelperTable table;
  for (std::uint32_t k = 0; k < arm32_to_a64::helpers::kHelperKindCount; ++k) {
    const auto kind = static_cast<HelperKind>(k);
    const a64_elf::LabelId stub = table.get_or_alloc(b, kind);
    const a64_elf::SymId sym =
        b.define_func_sym("t_" + std::string(arm32_to_a64::helpers::helper_kind_name(kind)), false);
    b.emit_b_label(stub);
    b.set_sym_size(sym);
  }
  const a64_elf::SymId hi = b.define_func_sym("t_blim_hi0010", false);
  b.emit_b_label(table.get_or_alloc_hi16(b, HelperKind::Blim, 0x0010));
  b.set_sym_size(hi);
  table.emit_all(b, 3, sampling);
  if (sampling) {
    // The sampling areas, exported so the runtime can read them.
    const struct {
      const char* name;
      std::size_t align, size;
    } areas[] = {{abi::sym::kSamplePc, 4, 4}, {abi::sym::kHelperCounts, 8, 128}, {abi::sym::kFnSlow, 64, 0x100000}};
    b.switch_bss(64);
    for (const auto& a : areas) {
      b.align(a.align);
      const a64_elf::SymId s = b.define_object_sym(a.name, false);
      b.emit_zero_bytes(a.size);
      b.set_sym_size(s);
    }
  }
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << unit.error();
  std::vector<a64_elf::CompiledObjectUnit> units;
  units.push_back(std::move(*unit));
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  EXPECT_TRUE(linked.ok()) << linked.error();
  return linked.ok() ? linked->bytes : platform::Bytes{};
}

struct RuntimeRun {
  platform::ExitStatus status;
  std::string out, err;
};

RuntimeRun run_runtime(const std::string& mode, const fs::path& plugin, const std::string& symbol = {}) {
  const fs::path qemu = find_tool("qemu-aarch64");
  EXPECT_FALSE(qemu.empty()) << "qemu-aarch64 is not installed (scripts/install-deps)";
  EXPECT_TRUE(fs::exists(AOT_RUNTIME)) << "the test runtime was not built: is aarch64-linux-gnu-gcc installed?";
  std::vector<std::string> args = {AOT_RUNTIME, mode, plugin.string()};
  if (!symbol.empty()) args.push_back(symbol);
  auto run = platform::run_captured(qemu, args, true);
  EXPECT_TRUE(run.ok()) << run.error();
  if (!run.ok()) return {};
  return {run->status, std::string(run->out.begin(), run->out.end()), std::string(run->err.begin(), run->err.end())};
}

std::vector<std::string> failures(const std::string& out) {
  std::vector<std::string> bad;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FAIL", 0) == 0) bad.push_back(line);
  }
  return bad;
}

// Cases that must have run and passed, one or more per behaviour of the stubs.
const char* const kRequiredCases[] = {
    "rc_rd16 direct", "rc_rd16 page end", "rc_rd64f last fitting offset", "rc_rd32f unmapped",
    "try_rd16 direct", "try_rd16 page end through the runtime", "try_rd32f runtime page", "try_rd8 fault",
    "try_wr32 direct", "try_wr8 direct generation wrap", "try_wr16 page end through the runtime",
    "try_wr32 runtime page", "try_wr16 fault", "rd64 runtime", "rd64 fault detail", "wr64 runtime",
    "wr64 fault detail", "rd8 fault", "wr32 fault", "ldm across pages with r15", "ldm last page through the runtime",
    "ldm unaligned through the runtime", "ldm next page not direct", "ldm fault", "stm across pages",
    "stm across regions", "stm generation wrap in the first page", "stm generation wrap in the second page",
    "stm with r15 through the runtime", "stm last page through the runtime", "stm next page not direct", "stm fault", "vldm across pages",
    "vstm across pages", "vldm last page refused", "vstm next page not direct refused", "za_sqrt", "za_mul", "za_add",
    "za_sub", "za_div", "za_vmla", "za_vmls", "vfp0 data processing keeps the caches", "vfp1 load resets the caches",
    "vfp2 unconditional word resets the caches", "blim", "blim high-half entry", "wtlb", "wtlb_st",
    "wtlb_st no direct page",
};

void run_stub_cases(bool sampling) {
  const fs::path dir = scratch_dir();
  const platform::Bytes plugin = build_stub_plugin(sampling);
  ASSERT_FALSE(plugin.empty());
  ASSERT_TRUE(platform::write_file(dir / "stubs.so", plugin).ok());
  const RuntimeRun run = run_runtime("stubs", dir / "stubs.so");
  EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.err;
  EXPECT_TRUE(failures(run.out).empty()) << run.out;
  for (const char* name : kRequiredCases) {
    EXPECT_NE(run.out.find("ok " + std::string(name) + "\n"), std::string::npos) << "case not passed: " << name;
  }
  if (sampling) {
    for (const char* name : {"sampling runtime read", "sampling read check and zero check", "sampling vfp stub"}) {
      EXPECT_NE(run.out.find("ok " + std::string(name) + "\n"), std::string::npos) << "case not passed: " << name;
    }
  }
  fs::remove_all(dir);
}

TEST(AotRuntimeStubs, EveryKindRunsWithPreparedTables) { run_stub_cases(false); }

TEST(AotRuntimeStubs, EveryKindRunsWithSampling) { run_stub_cases(true); }

// The runtime's one-line report of a title plugin: rows, function entries
// among them, functions entered, imports bound and how many were unknown.
struct PluginReport {
  unsigned long rows = 0, functions = 0, entered = 0, imports = 0, unknown = 0;
};
PluginReport plugin_report(const std::string& out) {
  PluginReport r;
  const auto at = out.find("plugin rows ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    std::sscanf(out.c_str() + at, "plugin rows %lu functions %lu entered %lu imports %lu unknown %lu", &r.rows,
                &r.functions, &r.entered, &r.imports, &r.unknown);
  }
  return r;
}

TEST(AotRuntimePlugin, SampleTitleLoadsAndEveryFunctionLeavesThroughTheRuntime) {
  const fs::path dir = scratch_dir();
  auto code = platform::read_file(ko2vr_fixtures::sample("title/code.bin"));
  auto exheader = platform::read_file(ko2vr_fixtures::sample("title/exheader.bin"));
  ASSERT_TRUE(code.ok()) << code.error();
  ASSERT_TRUE(exheader.ok()) << exheader.error();
  auto summary = aot_runtime_test::compile_plugin(*code, *exheader, dir / "ko2vr_title_aot.so");
  ASSERT_TRUE(summary.ok()) << summary.error();
  ASSERT_GT(summary->function_count, 0u);

  const RuntimeRun run = run_runtime("plugin", summary->plugin_path);
  EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out << run.err;
  EXPECT_TRUE(failures(run.out).empty()) << run.out;
  const PluginReport r = plugin_report(run.out);
  EXPECT_EQ(r.functions, summary->function_count);
  EXPECT_EQ(r.entered, summary->function_count);
  EXPECT_GE(r.rows, r.functions);
  EXPECT_EQ(r.unknown, 0u) << "the plugin imports a name the runtime does not provide";
  fs::remove_all(dir);
}

TEST(AotRuntimePlugin, PluginWithoutFunctionsHasAnEmptyDispatchTable) {
  const fs::path dir = scratch_dir();
  const fs::path plugin = dir / "empty.so";
  auto report = arm32_to_a64::shard::compile_program_to_switch_plugin({}, {}, {}, plugin,
                                                                       arm32_to_a64::shard::CompileOptions::defaults());
  ASSERT_TRUE(report.ok()) << report.error();
  const RuntimeRun run = run_runtime("plugin", plugin);
  EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out << run.err;
  const PluginReport r = plugin_report(run.out);
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(r.entered, 0u);
  fs::remove_all(dir);
}

// A call into a name the runtime does not know ends in a report of that name.
TEST(AotRuntimeLoader, UnknownImportTrapsWithItsName) {
  const fs::path dir = scratch_dir();
  a64_elf::A64ObjectBuilder b;
  const a64_elf::SymId entry = b.define_func_sym("t_call_unknown", false);
  b.emit_bl_sym(b.intern_sym("ko2vr_no_such_runtime_entry"));
  b.emit_instruction_word(0xD65F03C0);  // RET
  b.set_sym_size(entry);
  auto unit = std::move(b).into_compiled_unit();
  ASSERT_TRUE(unit.ok()) << unit.error();
  std::vector<a64_elf::CompiledObjectUnit> units;
  units.push_back(std::move(*unit));
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  ASSERT_TRUE(linked.ok()) << linked.error();
  ASSERT_TRUE(platform::write_file(dir / "unknown.so", linked->bytes).ok());
  const RuntimeRun run = run_runtime("call", dir / "unknown.so", "t_call_unknown");
  EXPECT_TRUE(run.status.exited && run.status.code == 86) << run.status.describe();
  EXPECT_NE(run.err.find("trap: call of unknown import ko2vr_no_such_runtime_entry"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("returned"), std::string::npos);
  fs::remove_all(dir);
}

// Guest functions written straight in A64 words, each leaving with a chosen
// exit (see link_hand_plugin).
platform::Bytes build_exit_plugin() {
  using aot_runtime_test::exit_words;
  using arm32_to_a64::helpers::HelperKind;
  using arm32_to_a64::helpers::ShardHelperTable;
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> guests[] = {
      {0x00010000, {0x00010010}}, {0x00020000, {}}, {0x00030000, {0x00030004}},
      {0x00040000, {}},           {0x00050000, {}}, {0x00060000, {}}};
  std::vector<aot_runtime_test::HandFunction> functions;
  for (const auto& [entry, block_starts] : guests) {
    functions.push_back({entry, block_starts, [entry = entry](a64_elf::A64ObjectBuilder& b, ShardHelperTable& table) {
      auto words = [&](const std::vector<std::uint32_t>& ws) {
        for (std::uint32_t w : ws) b.emit_instruction_word(w);
      };
      const a64_elf::LabelId resume = b.new_label();
      switch (entry >> 16) {
        case 1:  // a supervisor call, resumed at +0x10, which continues at 0x20000
          b.emit_label_fixup_word(0x35000000u, a64_elf::FixupKind::CondBr19, resume);  // cbnz w0
          words(exit_words(0x00010010, 2, 0x7b));
          b.bind_label(resume);
          words(exit_words(0x00020000, 1, 0));
          break;
        case 2:  // a plain return: continue at the guest link register
          words({0xAA1F03E0u, 0xD65F03C0u});  // mov x0, xzr; ret
          break;
        case 3:  // the budget stub for a resume at +4, which returns
          b.emit_label_fixup_word(0x35000000u, a64_elf::FixupKind::CondBr19, resume);  // cbnz w0
          words({0x52800083u, 0x72A00063u});  // movz w3, #4; movk w3, #3, lsl #16
          b.emit_b_label(table.get_or_alloc(b, HelperKind::Blim));
          b.bind_label(resume);
          words({0xAA1F03E0u, 0xD65F03C0u});
          break;
        case 4:  // a read of an unmapped address through the try stub
          words({0x52800001u, 0x72A00601u, 0x52800003u, 0x72A00083u});  // w1 = 0x300000, w3 = 0x40000
          b.emit_b_label(table.get_or_alloc(b, HelperKind::TryRd32));
          break;
        case 5:
          words(exit_words(0x00050000, 5, 0));
          break;
        default:  // continue at an address without compiled code
          words(exit_words(0x00068000, 1, 0));
          break;
      }
    }});
  }
  return aot_runtime_test::link_hand_plugin(functions);
}

TEST(AotRuntimeExitLoop, EveryExitCodeIsAnsweredByTheRuntime) {
  const fs::path dir = scratch_dir();
  const platform::Bytes plugin = build_exit_plugin();
  ASSERT_FALSE(plugin.empty());
  ASSERT_TRUE(platform::write_file(dir / "exits.so", plugin).ok());
  // Logs without and with the fast entry cache filled by the runtime: with it
  // the run loop continues at 0x20000 without asking ko2vr_afast_find_entry.
  const struct {
    const char *pc, *budget, *log, *cached_log;
  } cases[] = {
      {"0x00010000", "0xffffffff", "svc 0x7b, resume at 0x00010010\nreturned (plugin lookups 1)\n",
       "svc 0x7b, resume at 0x00010010\nreturned (plugin lookups 0)\n"},
      {"0x00010000", "0",
       "svc 0x7b, resume at 0x00010010\nbudget used up before 0x00020000\nreturned (plugin lookups 0)\n", nullptr},
      {"0x00020000", "0", "returned (plugin lookups 0)\n", nullptr},
      {"0x00030000", "0xffffffff", "budget exit at 0x00030004 (counter 1)\nreturned (plugin lookups 0)\n", nullptr},
      {"0x00040000", "0xffffffff", "fault at 0x00040000 detail 0x300000 (counter 1)\n", nullptr},
      {"0x00050000", "0xffffffff", "through the runtime at 0x00050000\n", nullptr},
      {"0x00060000", "0xffffffff",
       "left compiled code for 0x00068000 (x1 0x0)\nno code at 0x00068000 (plugin lookups 1)\n", nullptr},
      {"0x00070000", "0xffffffff", "no code at 0x00070000 (plugin lookups 0)\n", nullptr},
  };
  const fs::path qemu = find_tool("qemu-aarch64");
  for (const auto& c : cases) {
    for (const char* cache : {"0", "1"}) {
      const std::string want =
          cache[0] == '0' ? c.log : "cached 8 rows\n" + std::string(c.cached_log ? c.cached_log : c.log);
      auto run = platform::run_captured(
          qemu, {AOT_RUNTIME, "loop", (dir / "exits.so").string(), c.pc, c.budget, cache}, true);
      ASSERT_TRUE(run.ok()) << run.error();
      EXPECT_TRUE(run->status.success()) << c.pc << " " << run->status.describe();
      EXPECT_EQ(std::string(run->out.begin(), run->out.end()), want)
          << c.pc << " budget " << c.budget << " cache " << cache << "\n"
          << std::string(run->err.begin(), run->err.end());
    }
  }
  fs::remove_all(dir);
}

}  // namespace

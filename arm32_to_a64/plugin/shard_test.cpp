// The compile driver's rules: option defaults, the code image view, the shard
// partition and order, writing only changed bytes, the statistics lines, and
// whole compiles of small synthetic programs (worker-count independence,
// refused options, folders and write failures).
#include "arm32_to_a64/plugin/shard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "a64_elf/oracle_test_util.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::shard {
namespace {

namespace fs = std::filesystem;

// Small synthetic IR programs, made of two instruction words, go through the driver's helpers and
// through whole compiles. leaf builds one function, program lines up many in ascending entry
// order, options sets the worker and shard counts on top of the defaults, and bytes_of reads a
// result back. Tests that touch the disk each work in a scratch folder of their own name, and
// those that vary workers or shards compare finished plugins byte for byte. Error texts that carry
// a path are matched by prefix, leaving the tail open.
constexpr std::uint32_t kMovR0One = 0xE3A00001;  // mov r0, #1
constexpr std::uint32_t kBxLr = 0xE12FFF1E;      // bx lr

// A function of n straight instructions ending in bx lr, with an optional
// second block.
ir::IrFunction leaf(std::uint32_t entry, std::uint32_t n = 2, bool second_block = false) {
  ir::IrFunction f;
  f.entry = entry;
  f.name = "leaf_" + std::to_string(entry);
  f.symbol = ir::sanitize_symbol(entry, f.name);
  // count must be at least 1: the last word is the return, and with 0 its address would wrap to
  // start - 4. For start 0x1000 and count 5 the block holds four mov words at 0x1000 to 0x100c, bx
  // lr at 0x1010, an exclusive end of 0x1014 and a return edge from 0x1010 with no target.
  auto block = [](std::uint32_t start, std::uint32_t count) {
    ir::IrBlock b;
    b.start = start;
    for (std::uint32_t i = 0; i + 1 < count; ++i) b.insns.push_back({start + 4 * i, kMovR0One});
    b.insns.push_back({start + 4 * (count - 1), kBxLr});
    b.end = start + 4 * count;
    b.edges.push_back({std::nullopt, b.end - 4, false, ir::EdgeKind::return_});
    return b;
  };
  f.blocks.push_back(block(entry, n));
  // The second block begins right where the first ends, but the first block's one edge is a
  // return, so no edge leads here. Only this start goes into block_starts; the function's own
  // start is carried by f.entry.
  if (second_block) {
    f.blocks.push_back(block(entry + 4 * n, 2));
    f.block_starts.push_back(entry + 4 * n);
  }
  return f;
}

// Lengths cycle through 1 to 7 words and every third function gets two more, so the longest is 9
// words (0x24 bytes) and fits the 0x40 spacing without overlapping its neighbour. Entries rise
// with i, as the driver requires of its input.
std::vector<ir::IrFunction> program(std::size_t count) {
  std::vector<ir::IrFunction> fns;
  for (std::size_t i = 0; i < count; ++i)
    fns.push_back(leaf(0x100000 + std::uint32_t(i) * 0x40, 1 + std::uint32_t(i % 7), i % 3 == 0));
  return fns;
}

// Setting jobs explicitly keeps the compiles independent of the machine, because the default
// follows the online processor count.
CompileOptions options(std::size_t jobs, std::size_t shards = 16) {
  auto o = CompileOptions::defaults();
  o.jobs = jobs;
  o.shards = shards;
  return o;
}

platform::Bytes bytes_of(const fs::path& p) {
  auto r = platform::read_file(p);
  // EXPECT rather than ASSERT, since ASSERT cannot leave a function that returns a value. A failed
  // read is recorded and yields empty bytes.
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : platform::Bytes{};
}

TEST(CompileOptions, Defaults) {
  const auto o = CompileOptions::defaults();
  EXPECT_TRUE(o.excluded_literal_ranges.empty());
  EXPECT_EQ(o.external_access, abi::ko2vr_default_external_access());
  EXPECT_EQ(o.shards, 16u);
  // The value depends on the machine, so only a lower bound is checked; default_jobs gets fixed
  // inputs below.
  EXPECT_GE(o.jobs, 1u);
  EXPECT_EQ(o.code_base, 0x100000u);
  EXPECT_FALSE(o.block_entry_hooks);
  EXPECT_TRUE(o.lean_stats && o.fast_indirect && o.literal_folding && o.write_cache && o.vfp_special_result_check);
  EXPECT_FALSE(o.sample_profile);
  EXPECT_EQ(o.vfp_mode, 2u);
  struct Case {
    std::optional<long> online;
    std::size_t jobs;
  };
  // A negative count has to fall back to 4 just as 0 does: converted straight to size_t, -1 would
  // become an enormous worker count.
  for (const Case c : {Case{std::nullopt, 4}, Case{0, 4}, Case{-1, 4}, Case{1, 1}, Case{12, 12}})
    EXPECT_EQ(default_jobs(c.online), c.jobs);
}

TEST(CodeImageView, ReadsInsideTheImageOutsideExcludedRanges) {
  const std::vector<std::uint8_t> code = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                          0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  // The excluded range is a start and a length, so it covers 0x1008 and 0x1009. Reads are
  // little-endian: bytes 01 02 03 04 at 0x1000 give 0x04030201. One excluded byte is enough to
  // refuse a read, while size 2 at 0x1006 ends with 0x1007 and succeeds.
  const CodeImageView view({{0x1008, 2}}, code, 0x1000);
  struct Case {
    std::uint32_t address, n;
    std::optional<std::uint64_t> value;
  };
  for (const Case c : {
           Case{0x1000, 4, 0x04030201}, Case{0x1000, 8, 0x0807060504030201}, Case{0x1003, 1, 0x04},
           Case{0x1006, 2, 0x0807}, Case{0x100c, 4, 0x100f0e0d},
           Case{0x1007, 2, std::nullopt},   // touches the excluded 0x1008
           Case{0x1009, 1, std::nullopt},   // inside it
           Case{0x100a, 2, 0x0c0b},         // just past it
           Case{0x100e, 4, std::nullopt},   // ends past the image
           Case{0x0fff, 1, std::nullopt},   // before it
           Case{0x1000, 3, std::nullopt},   // not a size
       }) {
    EXPECT_EQ(view.read(c.address, c.n), c.value) << std::hex << c.address << " " << c.n;
  }
  // Near the top of the address space: no wrap, and a range saturating at 0xFFFFFFFF.
  const std::vector<std::uint8_t> top(16, 0xab);
  EXPECT_EQ(CodeImageView({}, top, 0xFFFFFFF0).read(0xFFFFFFF8, 4), 0xababababu);
  // The read covers 0xFFFFFFFB to 0xFFFFFFFE, so its exclusive end is 0xFFFFFFFF, the highest one
  // accepted. One byte further the end would be 2^32, and the read is refused although the image
  // holds its last byte.
  EXPECT_EQ(CodeImageView({}, top, 0xFFFFFFF0).read(0xFFFFFFFB, 4), 0xababababu);
  EXPECT_EQ(CodeImageView({}, top, 0xFFFFFFF0).read(0xFFFFFFFC, 4), std::nullopt);  // end passes 0xFFFFFFFF
  EXPECT_EQ(CodeImageView({}, top, 0xFFFFFFF0).read(0xFFFFFFFC, 8), std::nullopt);
  // Start plus length is 0x1FFFFFFF7. Cut to 32 bits that is 0xFFFFFFF7, below the start, and the
  // range would exclude nothing; saturating keeps it in force. The next read, 0xFFFFFFF4 to
  // 0xFFFFFFF7, stops just short of the range.
  EXPECT_EQ(CodeImageView({{0xFFFFFFF8, 0xFFFFFFFF}}, top, 0xFFFFFFF0).read(0xFFFFFFFB, 4), std::nullopt);
  EXPECT_EQ(CodeImageView({{0xFFFFFFF8, 0xFFFFFFFF}}, top, 0xFFFFFFF0).read(0xFFFFFFF4, 4), 0xababababu);
}

TEST(Shards, PartitionByFibonacciHash) {
  // (0x100000 >> 2) * 0x9E3779B1 mod 2^32 = 0xE6C40000, so shard 14 of 16.
  const std::vector<ir::IrFunction> fns = {leaf(0x100000)};
  const auto sixteen = partition_shards(fns, 16);
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(sixteen[14], (std::vector<std::size_t>{0}));
  // The shard comes from the top of the hash: 0xE6C40000 is about 0.90 of 2^32, which gives 14 of
  // 16 and 1 of 2. Its low bits are zero, so a remainder would give shard 0 both times.
  EXPECT_EQ(partition_shards(fns, 2)[1], (std::vector<std::size_t>{0}));
  const auto many = program(200);
  std::size_t total = 0;
  for (const auto& s : partition_shards(many, 16)) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    total += s.size();
  }
  // The sizes must add up to the input, which exposes a function that was dropped or put in two
  // shards.
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(partition_shards(many, 1)[0].size(), 200u);
}

TEST(Shards, HeaviestFirstWithTiesInIndexOrder) {
  const std::vector<ir::IrFunction> fns = {leaf(0x1000, 5), leaf(0x2000, 2), leaf(0x3000, 3), leaf(0x4000, 2)};
  // The shards weigh 2, 5, 2, 3 and 0 instructions in index order. Sorting gives shard 1, then 3,
  // then the tied 0 and 2 by index, and the empty shard 4 last; it is still listed.
  const std::vector<std::vector<std::size_t>> partition = {{1}, {0}, {3}, {2}, {}};
  EXPECT_EQ(shard_order(fns, partition), (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  EXPECT_EQ(shard_order(fns, {}), (std::vector<std::size_t>{}));
}

TEST(Shards, WriteFileOnlyWhenTheBytesChange) {
  const auto dir = a64_elf::testing::scratch_dir("write_if_changed");
  const auto file = dir / "f.bin";
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 4};
  ASSERT_TRUE(write_file_if_changed(file, a).ok());  // none there yet
  EXPECT_EQ(bytes_of(file), a);
  // The file is back-dated to a fixed time far from now, so a rewrite shows up as a changed time.
  // Two writes in quick succession could otherwise carry the same timestamp.
  const auto old = fs::file_time_type(std::chrono::seconds(1000000000));
  fs::last_write_time(file, old);
  ASSERT_TRUE(write_file_if_changed(file, a).ok());
  EXPECT_EQ(fs::last_write_time(file), old);
  ASSERT_TRUE(write_file_if_changed(file, b).ok());
  EXPECT_EQ(bytes_of(file), b);
  EXPECT_NE(fs::last_write_time(file), old);
  // A prefix of the file is different content.
  ASSERT_TRUE(write_file_if_changed(file, std::vector<std::uint8_t>{1, 2}).ok());
  EXPECT_EQ(bytes_of(file), (std::vector<std::uint8_t>{1, 2}));
  // A folder stands where the file should go, so the write must fail. rfind with position 0 tests
  // only for a match at the very start, that is, a prefix.
  const auto r = write_file_if_changed(dir, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("write " + dir.string() + ": ", 0), 0u) << r.error();
}

TEST(CompileDriver, PluginBytesDoNotDependOnWorkersOrTiming) {
  const auto dir = a64_elf::testing::scratch_dir("driver_jobs");
  const auto fns = program(120);
  platform::Bytes first;
  for (const std::size_t jobs : {1, 2, 8, 16}) {
    const auto path = dir / ("p" + std::to_string(jobs) + ".so");
    auto r = compile_program_to_switch_plugin(fns, {}, {}, path, options(jobs));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->function_count, 120u);
    EXPECT_EQ(r->file_size, fs::file_size(path));
    // The run with one job, which starts no worker thread, supplies the reference bytes. Each run
    // writes to a different file name, so the output path must not reach the plugin's bytes
    // either.
    if (first.empty())
      first = bytes_of(path);
    else
      EXPECT_EQ(bytes_of(path), first) << jobs;
  }
}

TEST(CompileDriver, ReportFigures) {
  const auto dir = a64_elf::testing::scratch_dir("driver_report");
  const auto fns = program(10);
  const std::vector<std::uint32_t> external = {0x900000};
  auto r = compile_program_to_switch_plugin(fns, external, {}, dir / "p.so", options(1));
  ASSERT_TRUE(r.ok()) << r.error();
  // Both blocks of a function count. Here the first blocks have 34 instructions and the second
  // blocks of functions 0, 3, 6 and 9 add 8, for 42.
  std::size_t insns = 0;
  for (const auto& f : fns)
    for (const auto& b : f.blocks) insns += b.insns.size();
  EXPECT_EQ(r->plugin_path, dir / "p.so");
  EXPECT_EQ(r->guest_instruction_count, insns);
  EXPECT_EQ(r->folded_literal_count, 0u);
  EXPECT_EQ(r->export_count, 1u);
  EXPECT_EQ(r->import_count, 2u);
  EXPECT_EQ(r->plt_count, 2u);
  EXPECT_EQ(r->dyn_reloc_count, 7u);
  EXPECT_GT(r->eh_frame_size, 0u);
  // The part of the writable segment that exists in memory but not in the file is zero-filled at
  // load, so at least 32 KiB of tables cost no file space.
  EXPECT_EQ(r->rw_mem_size - r->rw_file_size >= 32768, true);
}

TEST(CompileDriver, ShardAndJobCountEdges) {
  const auto dir = a64_elf::testing::scratch_dir("driver_edges");
  const auto fns = program(30);
  struct Case {
    std::size_t jobs, shards;
  };
  platform::Bytes one_shard;
  // A shard count of 0 is treated as 1, so all four cases compile one shard and must give equal
  // bytes, also when there are far more jobs than shards.
  for (const Case c : {Case{0, 1}, Case{1, 0}, Case{2, 1}, Case{64, 1}}) {
    const auto path = dir / ("j" + std::to_string(c.jobs) + "s" + std::to_string(c.shards) + ".so");
    // Sampled before each compile and compared as a difference, so threads started by earlier
    // cases do not count.
    const std::size_t started = platform::thread_counts().started;
    auto r = compile_program_to_switch_plugin(fns, {}, {}, path, options(c.jobs, c.shards));
    ASSERT_TRUE(r.ok()) << r.error();
    // Zero or one job: everything on the calling thread.
    if (c.jobs <= 1) EXPECT_EQ(platform::thread_counts().started, started) << c.jobs;
    if (one_shard.empty())
      one_shard = bytes_of(path);
    else
      EXPECT_EQ(bytes_of(path), one_shard) << c.jobs << " " << c.shards;
  }
  // No functions: still a complete plugin with the dispatch routines.
  auto empty = compile_program_to_switch_plugin({}, {}, {}, dir / "nested" / "deeper" / "empty.so", options(4));
  // The two missing parent folders are created by the driver itself.
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->function_count, 0u);
  const std::string syms = a64_elf::testing::oracle("llvm-readelf --dyn-syms " + (dir / "nested/deeper/empty.so").string());
  EXPECT_NE(syms.find("ko2vr_title_rust_aot_query"), std::string::npos);
}

TEST(CompileDriver, RefusedOptionsWriteNothing) {
  const auto dir = a64_elf::testing::scratch_dir("driver_refused");
  const auto path = dir / "sub" / "p.so";
  // Each round breaks exactly one of the three requirements. The missing folder afterwards shows
  // that the options are checked before anything is created on disk.
  for (int which = 0; which < 3; ++which) {
    auto o = options(1);
    if (which == 0) o.block_entry_hooks = true;
    if (which == 1) o.lean_stats = false;
    if (which == 2) o.fast_indirect = false;
    auto r = compile_program_to_switch_plugin(program(3), {}, {}, path, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "direct Switch plugin emission requires fast-ABI mode (no block-entry hooks, lean stats, fast indirect)");
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
}

TEST(CompileDriver, FolderAndWriteFailures) {
  const auto dir = a64_elf::testing::scratch_dir("driver_fail");
  // A regular file in the place of the parent folder makes the folder step fail; further down, a
  // folder in the place of the plugin lets that step pass and makes the final write fail.
  ASSERT_TRUE(platform::write_file(dir / "file", std::string_view("x")).ok());
  auto r = compile_program_to_switch_plugin(program(2), {}, {}, dir / "file" / "p.so", options(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create parent dir " + (dir / "file").string() + ": ", 0), 0u) << r.error();
  fs::create_directories(dir / "taken.so");
  r = compile_program_to_switch_plugin(program(2), {}, {}, dir / "taken.so", options(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("write " + (dir / "taken.so").string() + ": ", 0), 0u) << r.error();
}

TEST(IpStats, LinesAndLimits) {
  std::vector<ir::IrFunction> fns;
  // 25 functions are more than the 20 lines the listing allows, so the cut-off and the uncut
  // totals can be told apart.
  for (std::uint32_t i = 0; i < 25; ++i) fns.push_back(leaf(0x100000 + 16 * i));
  liveness::InterproceduralFlags flags;
  flags.ind_call_flags = flags.ind_tail_flags = 0xf;
  // A VFP mask counts as pruned unless it is 0xFFFFFFFF, so 0 and 3 make two, and 0 is also the
  // one zero. For the GPR masks 0x7FFF is the full value, leaving only 1 as pruned. Functions
  // without a mask are not counted.
  flags.ret_vfp = {{0x100000, 0}, {0x100010, 0xFFFFFFFF}, {0x100020, 3}};
  flags.ret_gpr = {{0x100000, 0x7FFF}, {0x100010, 1}};
  EXPECT_EQ(ip_stats_group_a(fns, flags),
            "[ip-stats] fns=25 ind_call_flags=0xf ind_tail_flags=0xf vfp_pruned=2 vfp_zero=1 gpr_pruned=1\n");

  program_info::AsmProgramInfo info;  // no returns through LR: every function is forced
  info.indirect_preserved_gpr = 0x2FF0;
  const std::string b = ip_stats_group_b(fns, info);
  EXPECT_EQ(b.substr(0, b.find('\n') + 1),
            "[ip-stats] ret_lr=0/25 ind_pres_g=0x2ff0 ind_pres_v=0x00000000 ind_reject=0 full_g=0 full_v=0\n");
  std::size_t listed = 0;
  // The colon in the search text keeps the closing total line, which has "force_branch_ret=", out
  // of the count.
  for (std::size_t at = 0; (at = b.find("force_branch_ret: ", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 20u);
  EXPECT_NE(b.find("[ip-stats]   force_branch_ret: 0x00100000 leaf_1048576\n"), std::string::npos) << b;
  EXPECT_EQ(b.substr(b.rfind("[ip-stats]")), "[ip-stats]   total force_branch_ret=25 pres_outliers=0\n");

  for (const auto& f : fns) info.status_return_entries.insert(f.entry);
  // Every summary has the full GPR mask 0x2FF0, but only the first two have the full VFP mask
  // 0xFFFF0000. That gives full_g=25, full_v=2 and 23 outliers, the functions from index 2 on;
  // index 3 alone sets the flag printed as mt=true.
  for (std::uint32_t i = 0; i < 25; ++i)
    info.callee_summaries[0x100000 + 16 * i] = {0, 0, i < 2 ? 0xFFFF0000u : 0u, 0, 0, 0x2FF0, false, i == 3};
  info.preserve_exceptions = {0x100000};
  const std::string c = ip_stats_group_b(fns, info);
  EXPECT_EQ(c.substr(0, c.find('\n') + 1),
            "[ip-stats] ret_lr=25/25 ind_pres_g=0x2ff0 ind_pres_v=0x00000000 ind_reject=1 full_g=25 full_v=2\n");
  EXPECT_NE(c.find("[ip-stats]   pres_outlier: 0x00100030 leaf_1048624 g=0x2ff0 v=0x00000000 mt=true\n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("[ip-stats]   pres_outlier: 0x00100020 leaf_1048608 g=0x2ff0 v=0x00000000 mt=false\n"),
            std::string::npos);
  EXPECT_EQ(c.substr(c.rfind("[ip-stats]")), "[ip-stats]   total force_branch_ret=0 pres_outliers=23\n");
}

}  // namespace
}  // namespace arm32_to_a64::shard

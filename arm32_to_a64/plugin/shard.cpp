// The compile driver. Threads: the interprocedural flags beside the program
// information, sharing `jobs` threads between their per-function steps; then
// up to `jobs` shard workers taking the data unit and then the shards,
// heaviest first, from one cursor. Each shard owns its builder and its result
// slot, and the units are gathered in shard index order, so the plugin bytes
// never depend on the worker count or on timing.
#include "arm32_to_a64/plugin/shard.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <system_error>

#include "a64_elf/et_dyn.hpp"
#include "arm32_to_a64/analysis/ip_summary.hpp"
#include "arm32_to_a64/plugin/fast_dispatch.hpp"
#include "arm32_to_a64/plugin/registry.hpp"
#include "arm32_to_a64/plugin/shard_work.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::shard {
namespace {

constexpr std::uint16_t kAllGpr = 0x7FFF;
constexpr std::uint32_t kAllVfp = 0xFFFFFFFF;
constexpr std::uint16_t kCalleeSavedGpr = 0x2FF0;   // r4-r11, r13
constexpr std::uint32_t kCalleeSavedVfp = 0xFFFF0000;  // s16-s31
constexpr std::size_t kListedForcedReturns = 20;
constexpr std::size_t kListedOutliers = 30;

// Guest routines of the title whose return masks the statistics list. Title
// data: left empty here, which prints no per-address lines.
constexpr std::array<std::uint32_t, 0> kWatchList{};

std::string format(const char* fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(std::size_t(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.pop_back();
  return out;
}

std::size_t instruction_count(const ir::IrFunction& f) {
  std::size_t n = 0;
  for (const auto& b : f.blocks) n += b.insns.size();
  return n;
}

bool ip_stats_requested() { return std::getenv("KO2VR_AOT_DUMP_IP_STATS") != nullptr; }
// KO2VR_AOT_FRAMED_LEAVES set: every function framed, for before-and-after measurements.
FramelessForm frameless_form(FramelessForm asked) {
  return std::getenv("KO2VR_AOT_FRAMED_LEAVES") != nullptr ? FramelessForm::Off : asked;
}
// KO2VR_AOT_NO_BASE_CACHES set: no base-register caches, likewise.
bool base_caches_on(bool asked) { return asked && std::getenv("KO2VR_AOT_NO_BASE_CACHES") == nullptr; }
// KO2VR_AOT_NO_STREAM_READS / KO2VR_AOT_NO_WRITE_TLB set: those off, likewise.
bool stream_reads_on(bool asked) { return asked && std::getenv("KO2VR_AOT_NO_STREAM_READS") == nullptr; }
bool write_tlb_on(bool asked) { return asked && std::getenv("KO2VR_AOT_NO_WRITE_TLB") == nullptr; }
// KO2VR_AOT_NO_FUSERS set: every framed word translated on its own, likewise.
bool fusers_on(bool asked) { return asked && std::getenv("KO2VR_AOT_NO_FUSERS") == nullptr; }
// KO2VR_AOT_NO_STORE_COPY_FUSION set: store runs and block copies word by word, likewise.
bool store_copy_fusion_on(bool asked) {
  return asked && std::getenv("KO2VR_AOT_NO_STORE_COPY_FUSION") == nullptr;
}

// The output's folders, then the bytes when they changed.
platform::Result<void> write_plugin(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return platform::fail("create parent dir " + parent.string() + ": " + ec.message());
  }
  return write_file_if_changed(path, bytes);
}

}  // namespace

std::size_t default_jobs(std::optional<long> online) {
  return online && *online > 0 ? std::size_t(*online) : 4;
}

CompileOptions CompileOptions::defaults() {
  CompileOptions o;
  o.external_access = abi::ko2vr_default_external_access();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  o.jobs = default_jobs(online < 0 ? std::nullopt : std::optional<long>(online));
  return o;
}

std::vector<std::vector<std::size_t>> partition_shards(const std::vector<ir::IrFunction>& functions, std::size_t n) {
  std::vector<std::vector<std::size_t>> shards(n);
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::uint32_t h = (functions[i].entry >> 2) * 0x9E3779B1u;
    shards[(std::uint64_t{n} * h) >> 32].push_back(i);
  }
  return shards;
}

std::size_t shard_weight(const std::vector<ir::IrFunction>& functions, std::span<const std::size_t> shard) {
  std::size_t w = 0;
  for (std::size_t i : shard) w += instruction_count(functions.at(i));
  return w;
}

std::vector<std::size_t> shard_order(const std::vector<ir::IrFunction>& functions,
                                     const std::vector<std::vector<std::size_t>>& partition) {
  std::vector<std::size_t> weight(partition.size()), order(partition.size());
  for (std::size_t i = 0; i < partition.size(); ++i) weight[i] = shard_weight(functions, partition[i]);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
  return order;
}

platform::Result<ShardOutput> compile_shard(std::size_t shard_index, const std::vector<ir::IrFunction>& functions,
                                            std::span<const std::size_t> indices, const EmitConfig& config) {
  a64_elf::A64ObjectBuilder b;
  ShardScratch scratch;
  for (std::size_t i : indices) emit_function(functions.at(i), config, b, scratch);
  emit_shard_helper_stubs(scratch, b, shard_index, config.sample_profile);
  if (shard_index == 0) helpers::emit_fast_dispatch_helpers(b, config.sample_profile);
  KO2VR_TRY(unit, std::move(b).into_compiled_unit());
  return ShardOutput{std::move(unit), std::move(scratch.literal_addresses)};
}

platform::Result<void> write_file_if_changed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (platform::file_holds(path, bytes.data(), bytes.size())) return {};
  return platform::write_file_replacing(path, bytes.data(), bytes.size(), "write " + path.string());
}

std::string ip_stats_group_a(const std::vector<ir::IrFunction>& functions, const liveness::InterproceduralFlags& flags) {
  std::size_t vfp_pruned = 0, vfp_zero = 0, gpr_pruned = 0;
  for (const auto& [entry, mask] : flags.ret_vfp) {
    vfp_pruned += mask != kAllVfp;
    vfp_zero += mask == 0;
  }
  for (const auto& [entry, mask] : flags.ret_gpr) gpr_pruned += mask != kAllGpr;
  std::string out = format("[ip-stats] fns=%zu ind_call_flags=0x%x ind_tail_flags=0x%x vfp_pruned=%zu vfp_zero=%zu "
                           "gpr_pruned=%zu\n",
                           functions.size(), unsigned{flags.ind_call_flags}, unsigned{flags.ind_tail_flags}, vfp_pruned,
                           vfp_zero, gpr_pruned);
  for (std::uint32_t address : kWatchList) {
    const auto g = flags.ret_gpr.find(address);
    const auto v = flags.ret_vfp.find(address);
    if (g != flags.ret_gpr.end() && v != flags.ret_vfp.end())
      out += format("[ip-stats]   0x%08x: ret_gpr=0x%04x ret_vfp=0x%08x\n", address, unsigned{g->second}, v->second);
  }
  return out;
}

std::string ip_stats_group_b(const std::vector<ir::IrFunction>& functions, const program_info::AsmProgramInfo& info) {
  const auto& ret_lr = info.status_return_entries;
  std::size_t ret_lr_count = 0, full_g = 0, full_v = 0;
  for (const auto& f : functions) {
    if (!ret_lr.count(f.entry)) continue;
    ++ret_lr_count;
    const auto s = info.callee_summaries.find(f.entry);
    if (s == info.callee_summaries.end()) continue;
    full_g += s->second.gpr_preserved == kCalleeSavedGpr;
    full_v += s->second.vfp_preserved == kCalleeSavedVfp;
  }
  std::string out = format("[ip-stats] ret_lr=%zu/%zu ind_pres_g=0x%04x ind_pres_v=0x%08x ind_reject=%zu full_g=%zu "
                           "full_v=%zu\n",
                           ret_lr_count, functions.size(), unsigned{info.indirect_preserved_gpr},
                           info.indirect_preserved_vfp, info.preserve_exceptions.size(), full_g, full_v);
  std::size_t forced = 0, outliers = 0;
  for (const auto& f : functions) {
    if (ret_lr.count(f.entry)) continue;
    if (forced++ < kListedForcedReturns)
      out += format("[ip-stats]   force_branch_ret: 0x%08x %s\n", f.entry, f.name.c_str());
  }
  for (const auto& f : functions) {
    if (!ret_lr.count(f.entry)) continue;
    const auto s = info.callee_summaries.find(f.entry);
    if (s == info.callee_summaries.end()) continue;
    const auto& c = s->second;
    if (c.gpr_preserved == kCalleeSavedGpr && c.vfp_preserved == kCalleeSavedVfp) continue;
    if (outliers++ < kListedOutliers)
      out += format("[ip-stats]   pres_outlier: 0x%08x %s g=0x%04x v=0x%08x mt=%s\n", f.entry, f.name.c_str(),
                    unsigned{c.gpr_preserved}, c.vfp_preserved, c.may_write_fpscr ? "true" : "false");
  }
  out += format("[ip-stats]   total force_branch_ret=%zu pres_outliers=%zu\n", forced, outliers);
  return out;
}

platform::Result<SwitchPluginReport> compile_program_to_switch_plugin(const std::vector<ir::IrFunction>& functions,
                                                                      std::span<const std::uint32_t> external_call_targets,
                                                                      std::span<const std::uint8_t> code,
                                                                      const std::filesystem::path& output_path,
                                                                      const CompileOptions& options) {
  if (options.block_entry_hooks || !options.lean_stats || !options.fast_indirect)
    return platform::fail(
        "direct Switch plugin emission requires fast-ABI mode (no block-entry hooks, lean stats, fast indirect)");

  std::unordered_map<std::uint32_t, std::string> entry_symbols;
  ir::AddressSet compiled_entries;
  for (const auto& f : functions) {
    entry_symbols.emplace(f.entry, f.symbol);
    compiled_entries.insert(f.entry);
  }
  const ir::AddressSet external_targets(external_call_targets.begin(), external_call_targets.end());

  std::optional<CodeImageView> code_image;
  if (options.literal_folding && !code.empty())
    code_image.emplace(options.excluded_literal_ranges, code, options.code_base);

  liveness::InterproceduralFlags flags;
  liveness::IpProgram flag_program;  // with workers released beside the link
  program_info::AsmProgramInfo info;
  ir::AddressSet entered_from_outside = external_targets;
  entered_from_outside.insert(options.outside_entries.begin(), options.outside_entries.end());
  // Side by side, the two analyses split the workers between them, so that
  // no more than `jobs` threads ever run at once. The flags take three
  // eighths: they are the smaller analysis and the one that gains less from
  // more threads (on the large title 4 + 4 ended 19 and 27 ms, 3 + 5 both 22).
  const bool beside = options.jobs > 1;
  const std::size_t flag_jobs = beside ? std::max<std::size_t>(options.jobs * 3 / 8, 1) : 1;
  const std::size_t info_jobs = beside ? options.jobs - flag_jobs : 1;
  auto compute_flags = [&] {
    flags = liveness::compute_interprocedural_flags_with_ext(functions, entered_from_outside, options.external_access,
                                                             false, flag_jobs, &flag_program);
  };
  // The dispatch table and the data unit need only the program information
  // and no shard: with workers they are the first item of the shards' queue,
  // so that no worker sits idle once it is built.
  std::optional<platform::Result<a64_elf::CompiledObjectUnit>> data_unit;
  auto build_data_unit = [&] {
    const registry::DispatchTableData table =
        registry::build_dispatch_table_data_with_reject(functions, info.preserve_exceptions);
    data_unit.emplace(registry::build_plugin_data_unit(table, functions, options.vfp_mode, options.sample_profile));
  };
  auto compute_info = [&] {
    info = program_info::compute_asm_program_info_ex(functions, external_targets, options.external_access,
                                                      compiled_entries, true, info_jobs);
  };
  platform::run_pair(beside, compute_info, compute_flags);
  if (ip_stats_requested()) std::fputs(ip_stats_group_a(functions, flags).c_str(), stderr);
  if (ip_stats_requested()) std::fputs(ip_stats_group_b(functions, info).c_str(), stderr);

  const EmitConfig config{entry_symbols,
                          compiled_entries,
                          external_targets,
                          options.external_access,
                          code_image ? &*code_image : nullptr,
                          flags,
                          info,
                          options.block_entry_hooks,
                          options.lean_stats,
                          options.fast_indirect,
                          /*fast_abi=*/true,
                          options.literal_folding,
                          options.sample_profile,
                          options.write_cache,
                          options.vfp_special_result_check,
                          options.vfp_mode,
                          options.lazy_flags,
                          options.forced_attempt_mode,
                          options.branch_light,
                          frameless_form(options.frameless),
                          base_caches_on(options.base_caches),
                          stream_reads_on(options.stream_reads),
                          write_tlb_on(options.write_tlb),
                          fusers_on(options.fusers),
                          store_copy_fusion_on(options.store_copy_fusion)};

  const std::size_t n = std::max<std::size_t>(options.shards, 1);
  const auto partition = partition_shards(functions, n);
  const std::vector<std::size_t> order = shard_order(functions, partition);
  std::vector<std::optional<platform::Result<ShardOutput>>> shards(n);
  // No more workers than shards: the data unit rides with them, first. It
  // is far smaller than a shard, so its worker still ends with the others;
  // taken last it would run alone after the last shard.
  platform::parallel_for(n + 1, std::min(options.jobs, n), 1, [&](std::size_t position) {
    if (position == 0) return build_data_unit();
    const std::size_t index = order[position - 1];
    shards[index].emplace(compile_shard(index, functions, partition[index], config));
  });

  std::vector<a64_elf::CompiledObjectUnit> units;
  std::set<std::uint32_t> literals;
  for (std::size_t i = 0; i < n; ++i) {
    if (!shards[i]) platform::die("shard " + std::to_string(i) + " left no result");
    auto& r = *shards[i];
    if (!r.ok()) return std::move(r).take_error();
    literals.merge(r->literal_addresses);
    units.push_back(std::move(r->unit));
  }
  if (!data_unit->ok()) return std::move(*data_unit).take_error();
  units.push_back(std::move(*data_unit).value());
  platform::Thread release;
  if (options.jobs > 2) release = platform::Thread([&] { const liveness::IpProgram released = std::move(flag_program); });
  KO2VR_TRY(linked, a64_elf::et_dyn::link_aarch64_et_dyn(units, options.jobs - (release.joinable() ? 1 : 0)));
  if (release.joinable()) release.join();

  // Nothing but the linked bytes is read again: the units' many small
  // blocks, then the analyses and symbol tables, are released by the other
  // workers while the file is compared and written, not after it.
  platform::Result<void> written;
  auto write = [&] { written = write_plugin(output_path, linked.bytes); };
  const bool beside_write = options.jobs > 1;
  auto release_inputs = [&] {
    platform::parallel_for(units.size() + 1, beside_write ? options.jobs - 1 : 1, 1, [&](std::size_t i) {
      if (i < units.size()) return void(units[i] = {});
      info = {};
      flags = {};
      entry_symbols = {};
      compiled_entries = {};
    });
  };
  platform::run_pair(beside_write, write, release_inputs);
  KO2VR_CHECK(std::move(written));

  SwitchPluginReport report;
  report.plugin_path = output_path;
  report.function_count = functions.size();
  for (const auto& f : functions) report.guest_instruction_count += instruction_count(f);
  report.folded_literal_count = literals.size();
  report.file_size = linked.file_size;
  report.rx_size = linked.rx_size;
  report.rw_file_size = linked.rw_file_size;
  report.rw_mem_size = linked.rw_mem_size;
  report.export_count = linked.export_count;
  report.import_count = linked.import_count;
  report.dyn_reloc_count = linked.dyn_reloc_count;
  report.plt_count = linked.plt_count;
  report.eh_frame_size = linked.eh_frame_size;
  return report;
}

}  // namespace arm32_to_a64::shard

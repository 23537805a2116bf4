// Discovery, the IR build and the plugin compiler, in that order on the
// calling thread; each starts its own workers, never more at once than the
// request's jobs. The compile options start from the recompiler's defaults;
// only what the dump and the manifest say is changed.
#include "kit_tools/title_compile.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/plugin/shard.hpp"
#include "ctr_discover/discover.hpp"

namespace switch_setup {
namespace {

// Reads the lowest byte first: 00 00 10 00 gives 0x00100000. Each byte is widened to unsigned
// before its shift, as a high byte of 0x80 or more would not fit a signed int. There is no bounds
// check, so the caller must know that at + 3 lies inside the span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

constexpr std::size_t kTextAddress = 0x10;  // ExHeader: text segment load address
constexpr std::size_t kTextSize = 0x18;     // ... and its size in bytes

// Built in full before any edge is looked at, because a call may lead to a function that stands
// later in the list.
std::unordered_set<std::uint32_t> complete_entries(const ctr_discover::discover::DiscoveredProgram& program) {
  std::unordered_set<std::uint32_t> complete;
  for (const auto& f : program.functions)
    if (f.complete) complete.insert(f.entry);
  return complete;
}

}  // namespace

// Only plain calls count here, not tail calls. A target is listed both when its function is
// incomplete and when no function starts there; the ordered set sorts the targets and drops
// repeats.
std::vector<std::uint32_t> external_call_targets(const ctr_discover::discover::DiscoveredProgram& program) {
  const auto complete = complete_entries(program);
  std::set<std::uint32_t> targets;
  for (const auto& f : program.functions) {
    if (!f.complete) continue;
    for (const auto& [site, target] : f.calls)
      if (!complete.count(target)) targets.insert(target);
  }
  return {targets.begin(), targets.end()};
}

std::vector<std::uint32_t> entries_called_from_incomplete(const ctr_discover::discover::DiscoveredProgram& program) {
  const auto complete = complete_entries(program);
  std::set<std::uint32_t> entries;
  for (const auto& f : program.functions) {
    if (f.complete) continue;
    // Tail calls count as well: a jump from interpreted code enters a compiled function just as a
    // call does.
    for (const auto* edges : {&f.calls, &f.tail_calls})
      for (const auto& [site, target] : *edges)
        if (complete.count(target)) entries.insert(target);
  }
  return {entries.begin(), entries.end()};
}

platform::Result<CompileSummary> compile_title(const CompileRequest& request) {
  // Must come before the le32 reads below, which do not check bounds. The furthest byte they touch
  // is 0x1B, well within 64.
  if (request.exheader.size() < 64)
    return platform::fail("exheader too small (" + std::to_string(request.exheader.size()) + " bytes)");
  // A job count of 0 becomes 1, and this value is used for discovery, the IR build and the
  // compiler alike, so one limit holds for all three.
  const std::uint64_t jobs = std::max<std::uint64_t>(request.jobs, 1);
  const std::uint32_t text_size = le32(request.exheader, kTextSize);
  KO2VR_TRY(program, ctr_discover::discover::discover_program(
                         request.code, request.exheader, "ctr", ctr_discover::discover::default_threads(text_size, jobs)));
  const auto targets = external_call_targets(program);
  const auto ir = arm32_to_a64::ir::build_ir_from_program(program, request.code, std::nullopt, {},
                                                          static_cast<std::size_t>(jobs));

  auto options = arm32_to_a64::shard::CompileOptions::defaults();
  options.code_base = le32(request.exheader, kTextAddress);
  options.jobs = jobs;
  options.sample_profile = request.sample_profile;
  options.lazy_flags = request.lazy_flags;
  options.forced_attempt_mode = request.forced_attempt_mode;
  options.vfp_mode = request.vfp_mode;
  options.vfp_special_result_check = request.vfp_special_result_check;
  options.branch_light = request.branch_light;
  options.base_caches = request.base_caches;
  options.stream_reads = request.stream_reads;
  options.write_tlb = request.write_tlb;
  options.fusers = request.fusers;
  options.store_copy_fusion = request.store_copy_fusion;
  options.external_access = request.external_access;
  // Interpreted code can enter these functions from outside the compiled program, so the compiler
  // has to be told about them; it cannot see those callers in the IR of complete functions.
  options.outside_entries = entries_called_from_incomplete(program);
  options.excluded_literal_ranges = request.excluded_literal_ranges;
  options.frameless = request.frameless;

  // The image can be longer than its text, so only the text part is passed. With a 0x42000-byte
  // image, a text size of 0x40000 gives that many bytes, while 0 or 0x43000 gives an empty span;
  // first() with a count beyond the size would be undefined.
  const auto text = text_size != 0 && text_size <= request.code.size() ? request.code.first(text_size)
                                                                        : std::span<const std::uint8_t>{};
  KO2VR_TRY(report, arm32_to_a64::shard::compile_program_to_switch_plugin(ir, targets, text, request.plugin_path,
                                                                          options));
  // Filled by position, and the last three fields share one type, so a swapped pair would still
  // compile.
  return CompileSummary{report.plugin_path, report.function_count, report.file_size, report.import_count};
}

}  // namespace switch_setup

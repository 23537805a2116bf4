// Test support: every whole-program analysis over an IR, called as the
// compile driver calls them (call targets outside the compiled functions are
// extra entries, every function is a fast-dispatch entry), in one comparable
// value so tests can check that runs and thread counts agree.
#pragma once

#include <vector>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::analyses_test {

inline ir::AddressSet extra_entries(const std::vector<ir::IrFunction>& fns) {
  ir::AddressSet entries, extra;
  for (const auto& f : fns) entries.insert(f.entry);
  for (const auto& f : fns)
    for (auto [site, target] : f.calls)
      if (!entries.count(target)) extra.insert(target);
  return extra;
}

struct Analyses {
  liveness::InterproceduralFlags flags;
  program_info::AsmProgramInfo info;
  std::vector<liveness::FunctionLiveness> live;
  bool operator==(const Analyses&) const = default;
};

inline Analyses analyse(const std::vector<ir::IrFunction>& fns) {
  ir::AddressSet extra = extra_entries(fns), fast;
  for (const auto& f : fns) fast.insert(f.entry);
  abi::ExternalAccessMap ext;
  Analyses a;
  a.flags = liveness::compute_interprocedural_flags_with_ext(fns, extra, ext, false);
  a.info = program_info::compute_asm_program_info_ex(fns, extra, ext, fast, true);
  for (const auto& f : fns) a.live.push_back(liveness::analyze_function_liveness(f, &a.flags, true));
  return a;
}

}  // namespace arm32_to_a64::analyses_test

// Test support: everything an emission context refers to, owned in one place.
// A Program holds IR functions and their whole-program analyses as the compile
// driver computes them; Emission builds the EmitConfig, a builder and a shard
// scratch over it, so a test can make a FnEmitter for any of the functions.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"
#include "arm32_to_a64/plugin/shard.hpp"

namespace emit_context {

// A function with no blocks, for emitters tested on their own.
inline const arm32_to_a64::ir::IrFunction& empty_function() {
  static const arm32_to_a64::ir::IrFunction f = [] {
    arm32_to_a64::ir::IrFunction fn;
    fn.entry = 0x100000;
    fn.symbol = "fn";
    return fn;
  }();
  return f;
}

// A block of consecutive words at `start` with the given edges.
inline arm32_to_a64::ir::IrBlock block_of(std::uint32_t start, const std::vector<std::uint32_t>& words,
                                          std::vector<arm32_to_a64::ir::IrEdge> edges) {
  arm32_to_a64::ir::IrBlock b;
  b.start = start;
  for (std::uint32_t w : words) b.insns.push_back({start + 4 * static_cast<std::uint32_t>(b.insns.size()), w});
  b.end = start + 4 * static_cast<std::uint32_t>(words.size());
  b.edges = std::move(edges);
  return b;
}

using arm32_to_a64::ir::IrFunction;

struct Program {
  std::vector<IrFunction> functions;
  arm32_to_a64::ir::AddressSet compiled, external;
  arm32_to_a64::abi::ExternalAccessMap external_access;
  arm32_to_a64::liveness::InterproceduralFlags flags;
  arm32_to_a64::program_info::AsmProgramInfo info;
  std::unordered_map<std::uint32_t, std::string> entry_symbols;

  // analyse: run both whole-program analyses; otherwise they stay empty.
  explicit Program(std::vector<IrFunction> fns, bool analyse = true) : functions(std::move(fns)) {
    for (const auto& f : functions) {
      compiled.insert(f.entry);
      entry_symbols[f.entry] = f.symbol;
    }
    for (const auto& f : functions)
      for (auto [site, target] : f.calls)
        if (!compiled.count(target)) external.insert(target);
    if (!analyse) return;
    flags = arm32_to_a64::liveness::compute_interprocedural_flags_with_ext(functions, external, external_access, false);
    info = arm32_to_a64::program_info::compute_asm_program_info_ex(functions, external, external_access, compiled, true);
  }

  const IrFunction& at(std::uint32_t entry) const {
    for (const auto& f : functions)
      if (f.entry == entry) return f;
    return functions.at(0);
  }
};

// The words of the unit's text sections, in section order.
inline std::vector<std::uint32_t> text_section_words(const a64_elf::CompiledObjectUnit& unit) {
  std::vector<std::uint32_t> words;
  for (const auto& s : unit.sections)
    if (s.name.rfind(".text", 0) == 0)
      for (std::size_t i = 0; i + 4 <= s.data.size(); i += 4)
        words.push_back(std::uint32_t(s.data[i]) | std::uint32_t(s.data[i + 1]) << 8 |
                        std::uint32_t(s.data[i + 2]) << 16 | std::uint32_t(s.data[i + 3]) << 24);
  return words;
}

struct Options {
  bool block_entry_hooks = false;
  bool write_cache = true;
  bool sample_profile = false;
  bool literal_folding = true;
  std::uint8_t vfp_mode = 2;
  arm32_to_a64::shard::FramelessForm frameless = arm32_to_a64::shard::FramelessForm::On;
  bool base_caches = true;
  bool stream_reads = true;
  bool write_tlb = true;
  bool fusers = true;
  bool store_copy_fusion = true;
  bool branch_light = true;
};

struct Emission {
  const Program& program;
  arm32_to_a64::shard::EmitConfig config;
  a64_elf::A64ObjectBuilder builder;
  arm32_to_a64::shard::ShardScratch scratch;

  explicit Emission(const Program& p, Options o = {})
      : program(p),
        config{p.entry_symbols, p.compiled, p.external, p.external_access, nullptr, p.flags, p.info,
               o.block_entry_hooks, true, true, true, o.literal_folding, o.sample_profile, o.write_cache, true,
               o.vfp_mode, /*lazy_flags=*/true, /*forced_attempt_mode=*/0xFF, o.branch_light, o.frameless,
               o.base_caches, o.stream_reads, o.write_tlb, o.fusers, o.store_copy_fusion} {}

  arm32_to_a64::emitter::FnEmitter context(const IrFunction& f, std::uint8_t mode = 0, bool allow = true) {
    return arm32_to_a64::emitter::FnEmitter::new_with_options(f, config, builder, scratch, mode, allow);
  }
};

}  // namespace emit_context

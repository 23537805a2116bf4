// Every analysis on random IR: arbitrary words (title data is untrusted) and
// edges of every kind into the function, to other entries, elsewhere or
// nowhere. The analyses must finish without fault (sanitizers watch) and give
// the same answers on a second run.
#include <gtest/gtest.h>

#include <random>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/analysis/program_info.hpp"

namespace arm32_to_a64 {
namespace {

using ir::EdgeKind;
using ir::IrFunction;

// Addresses are laid out in a first pass and edges added in a second, because an edge or call may
// name the entry of a later function and so needs the finished entries list.
std::vector<IrFunction> random_program(std::mt19937& rng, int count) {
  std::vector<IrFunction> fns;
  std::uint32_t at = 0x100000;
  std::vector<std::uint32_t> entries;
  for (int f = 0; f < count; ++f) {
    IrFunction fn;
    fn.entry = at;
    fn.indirect_entry = rng() % 2;
    int blocks = rng() % 6;  // zero blocks included
    for (int b = 0; b < blocks; ++b) {
      ir::IrBlock blk;
      blk.start = at;
      int insns = rng() % 8;
      for (int i = 0; i < insns; ++i, at += 4) {
        // Mostly condition AL or EQ, sometimes the unconditional space.
        std::uint32_t w = rng();
        std::uint32_t c = rng() % 8;
        // Keeps the 28 random low bits and sets the condition from c: 0 to 4 give AL, 5 and 6 give
        // EQ, 7 gives the unconditional space.
        w = (w & 0x0FFFFFFF) | ((c < 5 ? 0xEu : c < 7 ? 0x0u : 0xFu) << 28);
        blk.insns.push_back({at, w});
      }
      // An empty block still takes 4 bytes, so two blocks never share a start: one starting at
      // 0x100000 ends at 0x100004 and the next starts there.
      if (insns == 0) at += 4;
      blk.end = at;
      fn.blocks.push_back(std::move(blk));
    }
    entries.push_back(fn.entry);
    fns.push_back(std::move(fn));
    at += 16;
  }
  for (auto& fn : fns) {
    for (auto& blk : fn.blocks) {
      int edges = rng() % 4;
      for (int e = 0; e < edges; ++e) {
        ir::IrEdge edge;
        // The kind is drawn without looking at the last instruction, so an edge may contradict the
        // word it belongs to, such as a return edge on an addition.
        edge.kind = static_cast<EdgeKind>(rng() % 11);
        edge.site = blk.insns.empty() ? blk.start : blk.insns.back().address;
        edge.conditional = rng() % 3 == 0;
        switch (rng() % 4) {
          case 0: edge.target = fn.blocks[rng() % fn.blocks.size()].start; break;
          case 1: edge.target = entries[rng() % entries.size()]; break;
          case 2: edge.target = static_cast<std::uint32_t>(rng()); break;
          // Leaves the target unset, which the analyses must accept for any kind of edge.
          default: break;
        }
        blk.edges.push_back(edge);
      }
      if (!blk.insns.empty() && rng() % 3 == 0) fn.calls.push_back({blk.insns.back().address, entries[rng() % entries.size()]});
    }
    // The first block starts at the function's entry and is left out of the list.
    for (const auto& blk : fn.blocks)
      if (blk.start != fn.entry) fn.block_starts.push_back(blk.start);
  }
  return fns;
}

TEST(RandomIr, AnalysesFinishAndRepeatOnAnyThreadCount) {
  // The fixed seed gives the same programs on every run, so a failure can be repeated.
  std::mt19937 rng(2024);
  // The contract's address can meet the program: if the first function has no blocks, the 16-byte
  // gap puts the second entry at 0x100010.
  abi::ExternalAccessMap ext{{0x100010, {0x000F, 0x0003, true, false, true}}};
  for (int round = 0; round < 100; ++round) {
    auto fns = random_program(rng, 40);
    // One extra entry is a real function. The other lies outside the program, which at 40
    // functions of at most 156 bytes each ends by 0x101860.
    ir::AddressSet extra{fns[3].entry, 0x12345678}, fast;
    for (const auto& f : fns) fast.insert(f.entry);
    for (bool conservative : {false, true}) {
      // Repeated, and on threads that share the functions: the same answer.
      auto a = liveness::compute_interprocedural_flags_with_ext(fns, extra, ext, conservative);
      EXPECT_EQ(a, liveness::compute_interprocedural_flags_with_ext(fns, extra, ext, conservative, 3));
      for (const auto& f : fns) {
        for (bool precise : {false, true}) {
          auto l = liveness::analyze_function_liveness(f, &a, precise);
          EXPECT_EQ(l, liveness::analyze_function_liveness(f, &a, precise));
          (void)liveness::find_self_killing_flag_blocks(f, l);
        }
        (void)liveness::analyze_function_liveness(f, nullptr, true);
        (void)liveness::compute_dead_fpscr_nzcv_after_vmrs(f, conservative);
      }
    }
    for (bool mode : {false, true}) {
      auto p = program_info::compute_asm_program_info_ex(fns, extra, ext, mode ? fast : ir::AddressSet{}, true);
      EXPECT_EQ(p, program_info::compute_asm_program_info_ex(fns, extra, ext, mode ? fast : ir::AddressSet{}, true, 3));
      for (const auto& [entry, s] : p.callee_summaries) {
        // Only r4 to r11 (0x0FF0) and sp (0x2000) may be reported as preserved core registers.
        EXPECT_EQ(s.gpr_preserved & ~0x2FF0, 0) << entry;
        EXPECT_EQ(s.vfp_preserved & ~0xFFFF0000u, 0u) << entry;
        if (s.opaque) {
          // An opaque function must count r0 to r14 as inputs, which are the low 15 bits.
          EXPECT_EQ(s.gpr_in, 0x7FFF) << entry;
        }
      }
      for (const auto& [entry, leaf] : p.inline_leaves) EXPECT_LE(leaf.insn_count, 12u) << entry;
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64

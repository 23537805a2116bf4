// The straight-line part of a block and its two paths, shared by the
// return-address check and the callee-saved analysis: the control transfer
// at the end is left out, and after a conditional branch the instructions
// under the branch's condition (or its inverse) go to one path only.
#pragma once

#include <cstdint>

#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::program_info {

struct BlockShape {
  bool group1 = false;  // return, indirect_branch, switch_case or branch edge
  bool group2 = false;  // direct_call or indirect_call edge
  bool group3 = false;  // svc edge (only when the caller counts it)
  bool excludes_last = false;
};

inline BlockShape block_shape(const ir::IrBlock& b, bool count_svc) {
  using ir::EdgeKind;
  BlockShape s;
  for (const auto& e : b.edges) {
    s.group1 |= e.kind == EdgeKind::return_ || e.kind == EdgeKind::indirect_branch ||
                e.kind == EdgeKind::switch_case || e.kind == EdgeKind::branch;
    s.group2 |= e.kind == EdgeKind::direct_call || e.kind == EdgeKind::indirect_call;
    s.group3 |= count_svc && e.kind == EdgeKind::svc;
  }
  s.excludes_last = !b.insns.empty() && (s.group1 || s.group2 || s.group3);
  return s;
}

template <class State>
struct BlockPaths {
  State taken, fall;
};

template <class State, class Transfer>
BlockPaths<State> run_block_paths(const ir::IrBlock& b, const BlockShape& shape, State in,
                                  Transfer transfer) {
  std::size_t n = b.insns.size() - (shape.excludes_last ? 1 : 0);
  std::uint32_t w = b.insns.empty() ? 0 : b.insns.back().word;
  std::uint32_t c = w >> 28;
  bool split = shape.excludes_last && shape.group1 && c < 14 && !shape.group2 && !shape.group3;
  if (!split) {
    for (std::size_t i = 0; i < n; ++i) in = transfer(in, b.insns[i].word);
    return {in, in};
  }
  std::size_t shared = 0;  // instructions up to the last flag writer
  for (std::size_t i = 0; i < n; ++i)
    if (liveness::instruction_effects_raw(b.insns[i].word).flags_write) shared = i + 1;
  for (std::size_t i = 0; i < shared; ++i) in = transfer(in, b.insns[i].word);
  BlockPaths<State> p{in, in};
  for (std::size_t i = shared; i < n; ++i) {
    std::uint32_t x = b.insns[i].word, xc = x >> 28;
    std::uint32_t al = (x & 0x0FFFFFFF) | 0xE0000000;
    if (xc == c) {
      p.taken = transfer(p.taken, al);
    } else if (xc == (c ^ 1)) {
      p.fall = transfer(p.fall, al);
    } else {
      p.taken = transfer(p.taken, x);
      p.fall = transfer(p.fall, x);
    }
  }
  return p;
}

}  // namespace arm32_to_a64::program_info

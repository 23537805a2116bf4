// Test support: IR functions written as blocks of assembly text, encoded by
// llvm-mc. A branch operand "@0x1234" is turned into the pc-relative
// immediate of its own address; edges name their kind and target only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir.hpp"
#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::ir_builder {

using ir::EdgeKind;

struct E {
  EdgeKind kind;
  std::optional<std::uint32_t> target;
  bool conditional = false;
};

inline E ret() { return {EdgeKind::return_, {}}; }
inline E fall(std::uint32_t t) { return {EdgeKind::fallthrough, t}; }
inline E br(std::uint32_t t, bool cond = false) { return {EdgeKind::branch, t, cond}; }
inline E call(std::uint32_t t) { return {EdgeKind::direct_call, t}; }
inline E resume(std::uint32_t t) { return {EdgeKind::resume, t}; }
inline E ind_call() { return {EdgeKind::indirect_call, {}}; }
inline E ind_branch() { return {EdgeKind::indirect_branch, {}}; }
inline E svc() { return {EdgeKind::svc, {}}; }
inline E unknown_edge() { return {EdgeKind::unknown, {}}; }
inline E unresolved_call() { return {EdgeKind::call, {}}; }

struct B {
  std::uint32_t start;
  std::vector<std::string> text;
  std::vector<E> edges;
};

// Replaces "@0x..." by "#offset" relative to the instruction at `address`.
inline std::string resolve_target(const std::string& line, std::uint32_t address) {
  auto at = line.find('@');
  if (at == std::string::npos) return line;
  std::uint32_t target = std::stoul(line.substr(at + 1), nullptr, 16);
  long off = long(target) - long(address) - 8;
  return line.substr(0, at) + "#" + std::to_string(off);
}

inline ir::IrFunction function(std::uint32_t entry, const std::vector<B>& blocks,
                               bool indirect_entry = false,
                               const std::string& target = arm_mc::kArmv6k) {
  std::vector<std::string> lines;
  for (const auto& b : blocks)
    for (std::size_t i = 0; i < b.text.size(); ++i)
      lines.push_back(resolve_target(b.text[i], b.start + 4 * std::uint32_t(i)));
  auto words = arm_mc::assemble(lines, target);
  ir::IrFunction f;
  f.entry = entry;
  f.indirect_entry = indirect_entry;
  f.name = "fn";
  f.symbol = ir::sanitize_symbol(entry, f.name);
  std::size_t k = 0;
  for (const auto& b : blocks) {
    ir::IrBlock blk;
    blk.start = b.start;
    for (std::size_t i = 0; i < b.text.size(); ++i) blk.insns.push_back({b.start + 4 * std::uint32_t(i), words[k++]});
    blk.end = b.start + 4 * std::uint32_t(b.text.size());
    std::uint32_t site = blk.end - 4;
    for (const auto& e : b.edges) {
      blk.edges.push_back({e.target, site, e.conditional, e.kind});
      if (e.kind == EdgeKind::direct_call && e.target) f.calls.push_back({site, *e.target});
    }
    if (b.start != entry) f.block_starts.push_back(b.start);
    f.blocks.push_back(std::move(blk));
  }
  return f;
}

// One block at 0x1000 holding `text` and then BX LR.
inline ir::IrFunction leaf_block(std::vector<std::string> text) {
  text.push_back("bx lr");
  return function(0x1000, {{0x1000, text, {ret()}}});
}

}  // namespace arm32_to_a64::ir_builder

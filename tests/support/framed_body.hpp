// Test support: one block of ARM words, then BX LR, emitted as a framed body;
// its main stream as llvm-mc reads it back, with the label operations as
// "b <label>", "b.<cond> <label>" and "<label>:" lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace emit_context {

struct FramedMain {
  std::vector<std::string> lines;
  bool helper_call = false;  // a call of the runtime's execution helper
  // `count` lines from the first one that starts with `first`, label bindings
  // left out (fewer at the end, none without it).
  std::vector<std::string> from(const std::string& first, std::size_t count) const {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(first, 0) == 0; });
    std::vector<std::string> out;
    for (; it != lines.end() && out.size() < count; ++it)
      if (it->back() != ':') out.push_back(*it);
    return out;
  }
  std::size_t count_containing(const std::string& part) const {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
};

inline FramedMain framed_main_of_words(std::vector<std::uint32_t> words, std::uint32_t entry = 0x1000) {
  using namespace arm32_to_a64;
  words.push_back(arm_mc::assemble1("bx lr"));
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = entry;
  f.blocks.push_back(block_of(entry, words, {}));
  Program program({f}, false);
  Emission e(program);
  emitter::FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  body.emit_body();
  static const char* const kConds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                       "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
  FramedMain out;
  std::vector<std::uint32_t> run;
  const auto flush = [&] {
    for (auto& s : a64_elf::testing::disassemble(run)) out.lines.push_back(s);
    run.clear();
  };
  for (const ColdOp& op : body.main().ops()) {
    switch (op.kind) {
      case ColdKind::InsnWord: run.push_back(op.a); continue;
      case ColdKind::BLabel: flush(); out.lines.push_back("b L" + std::to_string(op.a)); break;
      case ColdKind::BCondLabel:
        flush();
        out.lines.push_back(std::string("b.") + kConds[op.a & 15] + " L" + std::to_string(op.b));
        break;
      case ColdKind::BindLabel: flush(); out.lines.push_back("L" + std::to_string(op.a) + ":"); break;
      case ColdKind::BlSym: flush(); out.helper_call = true; break;
      default: flush();
    }
  }
  flush();
  return out;
}

inline FramedMain framed_main(const std::vector<std::string>& lines, const std::string& target = arm_mc::kArmv6k) {
  return framed_main_of_words(arm_mc::assemble(lines, target));
}

}  // namespace emit_context

// Test support: golden streams of the emitters. An expected stream is a list
// of assembly lines (assembled by llvm-mc) and label operations written as
// ColdOps; both sides print as records so differing streams read easily.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arm32_to_a64/code/cold_buf.hpp"
#include "tests/support/a64_mc.hpp"

namespace stream_expect {

using arm32_to_a64::ColdBuf;
using arm32_to_a64::ColdKind;
using arm32_to_a64::ColdOp;
using a64_elf::LabelId;

// A record as text (kind, operands), so differing streams print readably.
inline std::string record(const ColdOp& op) {
  return std::to_string(static_cast<int>(op.kind)) + ":" + std::to_string(op.a) + ":" + std::to_string(op.b);
}

// Expected records: an assembly line, or a record written as ColdOp.
struct Expect {
  std::string text;
  std::optional<ColdOp> op;
  Expect(const char* t) : text(t) {}
  Expect(std::string t) : text(std::move(t)) {}
  Expect(ColdOp o) : op(o) {}
};

inline void expect_stream(const ColdBuf& s, const std::vector<Expect>& want, std::size_t from = 0) {
  std::vector<std::string> lines;
  for (const auto& w : want)
    if (!w.op) lines.push_back(w.text);
  const auto words = a64_mc::assemble(lines);
  std::vector<std::string> got, exp;
  for (std::size_t i = from; i < s.size(); ++i) got.push_back(record(s.ops()[i]));
  std::size_t k = 0;
  for (const auto& w : want) exp.push_back(w.op ? record(*w.op) : record({ColdKind::InsnWord, words.at(k++)}));
  EXPECT_EQ(got, exp);
}

inline ColdOp bind(LabelId l) { return {ColdKind::BindLabel, l.index}; }
inline ColdOp b(LabelId l) { return {ColdKind::BLabel, l.index}; }
inline ColdOp bcond(std::uint32_t c, LabelId l) { return {ColdKind::BCondLabel, c, l.index}; }

}  // namespace stream_expect

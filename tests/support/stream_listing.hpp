// Test support: golden listings of emitted streams. Label operations render as
// text with labels named @0, @1, ... in order of first appearance, symbol and
// call-frame operations as "@..." lines; instruction words are compared with
// what llvm-mc assembles from the listing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "tests/support/a64_mc.hpp"

namespace stream_listing {

using arm32_to_a64::ColdBuf;
using arm32_to_a64::ColdKind;
using arm32_to_a64::ColdOp;
using a64_elf::LabelId;

// One Renderer names the labels over all the streams it renders.
class Renderer {
 public:
  // Appends each instruction word to `words`, which is not cleared here, and leaves an empty line
  // in its place, so the returned text still shows where instructions sit between the label
  // operations.
  std::vector<std::string> render(const ColdBuf& s, std::vector<std::uint32_t>& words) {
    std::vector<std::string> out;
    for (const ColdOp& op : s.ops()) {
      const auto label = [&](std::uint64_t index) {
        // emplace keeps an existing entry, so a label gets the next free number only once: indexes
        // 7, 3, 7 print as @0, @1, @0.
        auto it = names_.emplace(static_cast<std::uint32_t>(index), names_.size()).first;
        return "@" + std::to_string(it->second);
      };
      // The mask drops the upper half of `r`, where the compare-and-branch records carry their
      // label. Register 31 prints as x31 or w31, not as xzr or wzr.
      const auto reg = [](std::uint32_t sf, std::uint64_t r) {
        return std::string(sf ? "x" : "w") + std::to_string(r & 0xFFFFFFFF);
      };
      static const char* const kConds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                           "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
      switch (op.kind) {
        case ColdKind::InsnWord:
          words.push_back(op.a);
          out.push_back("");
          break;
        case ColdKind::BindLabel: out.push_back(label(op.a) + ":"); break;
        case ColdKind::BLabel: out.push_back("b " + label(op.a)); break;
        case ColdKind::BlLabel: out.push_back("bl " + label(op.a)); break;
        case ColdKind::BCondLabel: out.push_back(std::string("b.") + kConds[op.a & 15] + " " + label(op.b)); break;
        // `b` packs two values, the register in the low half and the label in the high half: a =
        // 1, b = 0x0000000500000003 gives "cbz x3, " and the name of label 5.
        case ColdKind::CbzLabel: out.push_back("cbz " + reg(op.a, op.b) + ", " + label(op.b >> 32)); break;
        case ColdKind::CbnzLabel: out.push_back("cbnz " + reg(op.a, op.b) + ", " + label(op.b >> 32)); break;
        case ColdKind::TbnzLabel:
          out.push_back("tbnz w" + std::to_string(op.a) + ", #" + std::to_string(op.b & 0xFFFFFFFF) + ", " +
                        label(op.b >> 32));
          break;
        // Symbols print their raw index and are not renumbered as labels are, so a listing must
        // give the actual number.
        case ColdKind::BSym: out.push_back("@b sym" + std::to_string(op.a)); break;
        case ColdKind::BlSym: out.push_back("@bl sym" + std::to_string(op.a)); break;
        case ColdKind::AdrpSym: out.push_back("@adrp x" + std::to_string(op.a) + ", sym" + std::to_string(op.b)); break;
        case ColdKind::CfaOffset: out.push_back("@cfa " + std::to_string(op.a)); break;
        case ColdKind::RegSaved:
          // The cast restores the sign of the offset: 0xFFFFFFF0 prints as -16.
          out.push_back("@x" + std::to_string(op.a) + " at " +
                        std::to_string(static_cast<std::int32_t>(op.b & 0xFFFFFFFF)));
          break;
        case ColdKind::RememberState: out.push_back("@remember"); break;
        case ColdKind::RestoreState: out.push_back("@restore"); break;
        // Without an '@' this text can equal no wanted line, so an unlisted kind fails the
        // comparison.
        default: out.push_back("?" + std::to_string(static_cast<int>(op.kind)));
      }
    }
    return out;
  }
  // Throws std::out_of_range for a label that no rendered stream has mentioned yet.
  std::size_t name_of(LabelId l) const { return names_.at(l.index); }

 private:
  // Kept between render calls, so the order in which streams are rendered decides the numbers.
  std::map<std::uint32_t, std::size_t> names_;
};

// Compares a stream with its listing: lines with '@' are label operations, the
// others are assembled by llvm-mc.
inline void expect_stream(Renderer& r, const ColdBuf& s, const std::vector<std::string>& listing) {
  std::vector<std::uint32_t> words;
  const auto got = r.render(s, words);
  std::vector<std::string> asm_lines, want, got_text;
  for (const auto& l : listing) {
    // An '@' anywhere counts, so "b.eq @1" is compared as text and never reaches llvm-mc.
    if (l.find('@') == std::string::npos) {
      asm_lines.push_back(l);
      want.push_back("");
    } else {
      want.push_back(l);
    }
  }
  EXPECT_EQ(got, want) << "label structure";
  EXPECT_EQ(words, a64_mc::assemble(asm_lines)) << "instruction words";
}

}  // namespace stream_listing

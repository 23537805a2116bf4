// The attempt decision on hand-made streams: the limits at their boundaries,
// the order of the decisions, and the flag words that keep x24 from a guest
// register.
#include "arm32_to_a64/emitter/framed/attempt.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/a64_mc.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Filler that moves no flags and names no label, so a stream padded with it changes only in size,
// by 4 bytes a word.
constexpr std::uint32_t kNop = 0xD503201F;

// A stream of n words counts as exactly 4n bytes, which lets the tests below set sizes in words:
// 7000 words make the 28000-byte main limit.
std::vector<ColdOp> words(std::size_t n) { return std::vector<ColdOp>(n, ColdOp{ColdKind::InsnWord, kNop, 0}); }

TEST(AttemptSize, StreamBytesCountCodeOnly) {
  const std::vector<ColdOp> ops = {
      {ColdKind::InsnWord, kNop, 0}, {ColdKind::BindLabel, 1, 0}, {ColdKind::BLabel, 1, 0},
      {ColdKind::Align, 0, 16},      {ColdKind::Align, 0, 1},     {ColdKind::CfaOffset, 16, 0},
      {ColdKind::RegSaved, 29, 0},   {ColdKind::RememberState},   {ColdKind::RestoreState},
      {ColdKind::BlSym, 3, 0},
  };
  // The five terms are the InsnWord, the BLabel, the alignment to 16 at its worst padding, the
  // alignment to 1, which can never pad, and the BlSym. The bind and the call-frame records add
  // nothing.
  EXPECT_EQ(stream_code_bytes(ops), 4u + 4 + 15 + 0 + 4);
}

TEST(AttemptSize, LimitsHoldAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::size_t main_words, cold_words;
    std::uint8_t result;
  } cases[] = {
      {"main stream of exactly 28000 bytes", 0, 7000, 0, kAttemptDone},
      {"main stream of 28004 bytes", 0, 7001, 0, 1},
      {"mode 1 has no short-branch limit", 1, 7001, 0, kAttemptDone},
      // 512 fixed: 959488 bytes of code estimate to exactly 960000.
      {"estimate of exactly 960000", 1, 100, 239772, kAttemptDone},
      {"estimate over 960000, tested before the main limit", 0, 7001, 239772, 2},
      {"mode 2 has no limit", 2, 7001, 239772, kAttemptDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptFacts f;
    f.mode = c.mode;
    // The empty limits take the defaults of 28000 and 960000 bytes. Both tests are strict, so a
    // size equal to its limit still stands.
    EXPECT_EQ(attempt_result(f, words(c.main_words), words(c.cold_words), {}), c.result);
  }
}

// The allowance for the items after the body, and a frame record around
// every cold call of a body without a full frame.
TEST(AttemptSize, EstimateCountsOutOfLineItemsAndCallWraps) {
  // The two calls pushed next bring the cold code to 239708 words, or 958832 bytes. With 400 bytes
  // of main code and the fixed 512 the estimate is 959744, which leaves 256 bytes, one item
  // allowance, below the limit.
  std::vector<ColdOp> cold = words(239772 - 64 - 2);
  cold.push_back({ColdKind::BlLabel, 1, 0});
  cold.push_back({ColdKind::BlSym, 2, 0});
  AttemptFacts f;
  EXPECT_EQ(attempt_result(f, words(100), cold, {}), kAttemptDone);
  f.full_frame = false;  // two BLs of 8 bytes more each
  EXPECT_EQ(attempt_result(f, words(100), cold, {}), kAttemptDone);
  std::vector<ColdOp> fuller = cold;
  const std::vector<ColdOp> more = words(60);
  fuller.insert(fuller.begin(), more.begin(), more.end());
  // 959744 + 16 for the wraps + 240 for the 60 words is exactly 960000.
  EXPECT_EQ(attempt_result(f, words(100), fuller, {}), kAttemptDone);
  fuller.insert(fuller.begin(), ColdOp{ColdKind::InsnWord, kNop, 0});
  // One word more gives 960004. Mode 0 goes straight to 2 here, as the main stream is far below
  // its own limit.
  EXPECT_EQ(attempt_result(f, words(100), fuller, {}), 2);
  f.full_frame = true;
  f.tail_exits = 1;  // 256 more, without the wraps
  EXPECT_EQ(attempt_result(f, words(100), fuller, {}), 2);
  f.tail_exits = 0;
  // Without wraps or items the same stream estimates to 959988, so the wraps alone had pushed it
  // over.
  EXPECT_EQ(attempt_result(f, words(100), fuller, {}), kAttemptDone);
}

TEST(AttemptX24, FlagsInX24SendAPinnedAttemptBackEvenWhenOversized) {
  AttemptFacts f;
  f.x24_pinned = true;
  // 8000 words are 32000 bytes, over the mode-0 limit. A pin without flags in x24 leaves the
  // decision to the sizes.
  EXPECT_EQ(attempt_result(f, words(8000), {}, {}), 1);
  f.x24_flags = true;
  EXPECT_EQ(attempt_result(f, words(8000), {}, {}), kAttemptWithoutX24Pin);
  f.x24_pinned = false;
  // Flags in x24 matter only while a guest register is pinned there, so the size result returns.
  EXPECT_EQ(attempt_result(f, words(8000), {}, {}), 1);
}

TEST(AttemptX24, FlagWordsOfEitherStreamAreFound) {
  struct Case {
    const char* asm_text;
    bool flags;
  } cases[] = {
      {"mrs x24, nzcv", true},           {"msr nzcv, x24", true},
      {"mul w24, w11, w13", true},       {"rbit w11, w24", false},
      {"mov w24, #0x60000000", true},    {"mov w24, #0x40000000", true},
      {"and w24, w12, #0xf0000000", true}, {"and w24, w24, #0xf0000000", true},
      // A read of the parked flags, and a guest register's own words in x24.
      {"add w24, w24, #1", false},       {"mrs x13, nzcv", false},
      {"and w24, w24, #0xff", false},    {"mul w24, w24, w13", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asm_text);
    const std::uint32_t w = a64_mc::assemble({c.asm_text}).at(0);
    // The leading filler makes the scan look past the first word.
    const std::vector<ColdOp> ops = {{ColdKind::InsnWord, kNop, 0}, {ColdKind::InsnWord, w, 0}};
    EXPECT_EQ(stream_moves_flags_through_x24(ops), c.flags);
    AttemptFacts f;
    f.x24_pinned = true;
    // x24_flags stays false and the main stream is empty, so only the scan of the cold stream can
    // ask for the retry.
    EXPECT_EQ(attempt_result(f, {}, ops, {}) == kAttemptWithoutX24Pin, c.flags);
  }
}

TEST(AttemptX24, LabelReferencesOfEveryBranchForm) {
  const a64_elf::LabelId l{7}, other{8};
  // The label index sits in a different place by kind: in the first operand, in the second, or
  // packed behind a register or bit number. A LabelDiff names two labels.
  const ColdOp refs[] = {
      {ColdKind::BLabel, 7, 0},          {ColdKind::BlLabel, 7, 0},       {ColdKind::BCondLabel, 1, 7},
      {ColdKind::CbzLabel, 0, pack(3, 7)}, {ColdKind::CbnzLabel, 1, pack(3, 7)}, {ColdKind::TbzLabel, 24, pack(30, 7)},
      {ColdKind::TbnzLabel, 24, pack(30, 7)}, {ColdKind::AdrLabel, 9, 7}, {ColdKind::AdrpLabel, 9, 7},
      {ColdKind::AddLo12Label, 9, pack(9, 7)}, {ColdKind::LabelDiff, 7, 8},
  };
  for (const ColdOp& op : refs) {
    SCOPED_TRACE(static_cast<int>(op.kind));
    EXPECT_TRUE(stream_refers_to(std::span(&op, 1), l));
  }
  // Binding label 7 defines it without referring to it, and the 7 of the InsnWord is an
  // instruction word, not a label index.
  const ColdOp bind_only[] = {{ColdKind::BindLabel, 7, 0}, {ColdKind::BLabel, 8, 0}, {ColdKind::InsnWord, 7, 0}};
  EXPECT_FALSE(stream_refers_to(bind_only, l));
  EXPECT_TRUE(stream_refers_to(bind_only, other));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

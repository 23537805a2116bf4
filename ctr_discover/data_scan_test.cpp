// Data-word scan on llvm-mc images: literals, VFP literals, strings, word
// tables and content runs, each with the case that must not be marked.
#include "ctr_discover/data_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ctr_discover/test_assembler.hpp"

namespace ctr_discover::flow {
namespace {

using testing::assemble;
using testing::Assembled;

// Assembles small ARM snippets at a fixed base, runs the data scan over them and checks which
// words come out as data and which addresses come out as code targets. Each source goes through
// Scanned, which builds an all-text image from it, derives the reached map from the code_end label
// and runs one recording scan. The tests then look up label addresses in that result, and totals
// over the whole image catch marks that land outside the expected words. Each case builds its own
// image, so no state carries over.
constexpr std::uint32_t kBase = 0x100000;

// Binary search, so the vector must be ascending, which DataScan promises for targets.
bool has(const std::vector<std::uint32_t>& sorted, std::uint32_t v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

// Scans with every word before the label "code_end" reached (all when absent).
struct Scanned {
  // Must stay declared before image, whose initializer reads its bytes; members are initialized in
  // declaration order.
  Assembled a;
  CodeImage image;
  DataScan scan;
  explicit Scanned(const std::string& src)
      : a(assemble(src)), image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size())) {
    // Starts with every word reached, then clears from code_end to the end, so whatever follows
    // the label counts as unreached text.
    Bitmap reached(image.text_words(), 1);
    if (a.symbols.count("code_end"))
      for (std::size_t i = (a.at("code_end") - kBase) / 4; i < reached.size(); ++i) reached[i] = 0;
    scan = scan_data_and_targets(image, compute_text_marks(image), reached, true);
  }
  // Takes an absolute address inside the image, as the labels give it, and turns it into a word
  // index.
  bool data_at(std::uint32_t address) const { return scan.data.at((address - kBase) / 4); }
  std::size_t data_count() const { return static_cast<std::size_t>(std::count(scan.data.begin(), scan.data.end(), 1)); }
};

TEST(ScanData, LiteralLoads) {
  // PC reads as the instruction address plus 8, so an offset of 8 loads from s + 16.
  const Scanned fwd("s: ldr r0, [pc, #8]\n.rept 6\nnop\n.endr\n");
  EXPECT_TRUE(fwd.data_at(fwd.a.at("s") + 16));
  EXPECT_EQ(fwd.data_count(), 1u);
  EXPECT_EQ(fwd.scan.data_refs.at(fwd.a.at("s") + 16), std::vector<std::uint32_t>{fwd.a.at("s")});
  // The offset of -8 cancels the PC bias, so the load refers to its own word, which is marked
  // although it is reached.
  const Scanned back("nop\ns: ldr r0, [pc, #-8]\nnop\n");
  EXPECT_TRUE(back.data_at(back.a.at("s")));
  EXPECT_EQ(back.data_count(), 1u);
  const Scanned beyond("s: ldr r0, [pc, #8]\nnop\nnop\nnop\n");  // s + 16 is the image end
  EXPECT_EQ(beyond.data_count(), 0u);
  // A double spans two words, s + 16 and s + 20; the single-precision load below takes one.
  const Scanned vfp("s: vldr d0, [pc, #8]\n.rept 6\nnop\n.endr\n");
  EXPECT_TRUE(vfp.data_at(vfp.a.at("s") + 16) && vfp.data_at(vfp.a.at("s") + 20));
  EXPECT_EQ(vfp.data_count(), 2u);
  const Scanned single("s: vldr s0, [pc, #8]\n.rept 6\nnop\n.endr\n");
  EXPECT_EQ(single.data_count(), 1u);
}

TEST(ScanData, StringsAddressedFromPc) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t words;
  };
  const Case cases[] = {
      {"three letters", ".byte 0x61, 0x62, 0x63, 0", 1},
      {"padded to the word", ".asciz \"hello\"\n.byte 0, 0", 2},
      {"no terminator in 512 bytes", ".rept 600\n.byte 0x61\n.endr\n.byte 0", 0},
      {"non-zero byte after the terminator", ".byte 0x61, 0x62, 0, 1", 0},
      {"control byte in the text", ".byte 0x61, 0x01, 0x62, 0", 0},
      {"empty string", ".byte 0, 0, 0, 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The final word holds only control bytes, so it is not text and must stay out of the count.
    const Scanned s(std::string("s: adr r0, str\nb .\ncode_end:\n.balign 16, 0\nstr: ") + c.text +
                    "\n.balign 4, 0\n.word 0x0a0b0c0d\n");
    EXPECT_EQ(s.data_count(), c.words);
    for (std::size_t k = 0; k < c.words; ++k) EXPECT_TRUE(s.data_at(s.a.at("str") + 4 * k));
  }
  // ADR then an adjustment of the same register: both addresses are tried.
  const Scanned adj("s: adr r0, str\nadd r0, r0, #4\nb .\ncode_end:\n.balign 16, 0\n"
                    "str: .byte 1, 2, 3, 4\n.asciz \"abc\"\n");
  // The bytes 1 to 4 at str are not text, so only the adjusted address, str + 4, leads to a
  // string.
  EXPECT_FALSE(adj.data_at(adj.a.at("str")));
  EXPECT_TRUE(adj.data_at(adj.a.at("str") + 4));
}

TEST(ScanData, WordTables) {
  struct Case {
    const char* name;
    const char* head;
    const char* load;
    std::size_t entries;
  };
  // The compare bounds the index: with #2, LS admits 0 to 2 and gives three entries, while LO
  // admits 0 and 1 and gives two. With #0, LS still leaves one entry and LO none. A write to the
  // index register in between keeps the bound, but a call drops it.
  const Case cases[] = {
      {"ls with bound 2", "cmp r1, #2", "ldrls", 3},
      {"cc with bound 2", "cmp r1, #2", "ldrlo", 2},
      {"ls with bound 0", "cmp r1, #0", "ldrls", 1},
      {"cc with bound 0", "cmp r1, #0", "ldrlo", 0},
      {"index written between", "cmp r1, #2\nmov r1, r2", "ldrls", 3},
      {"call between", "cmp r1, #2\nbl #64", "ldrls", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PC at site is site + 8, which is t, because the branch to d fills the single word between
    // the load and the table.
    const Scanned s(std::string(c.head) + "\nsite: " + c.load +
                    " pc, [pc, r1, lsl #2]\nb d\ncode_end:\nt: .word c0\n.word c1\n.word c2\nc0: b .\nc1: b .\nc2: b .\nd: b .\n");
    std::size_t marked = 0;
    for (int j = 0; j < 3; ++j) marked += s.data_at(s.a.at("t") + 4 * j);
    EXPECT_EQ(marked, c.entries);
    const char* labels[] = {"c0", "c1", "c2"};
    // Targets must stop where the table does: with two entries, c0 and c1 are found but c2 is not.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(has(s.scan.targets, s.a.at(labels[j])), j < c.entries);
  }
  // The middle entry is not word-aligned, and it rejects the whole table, including the valid c0
  // before it.
  const Scanned odd("cmp r1, #2\nldrls pc, [pc, r1, lsl #2]\nb d\ncode_end:\nt: .word c0\n.word c1 + 2\n.word c2\n"
                    "c0: b .\nc1: b .\nc2: b .\nd: b .\n");
  EXPECT_FALSE(odd.data_at(odd.a.at("t")));
  EXPECT_TRUE(odd.scan.targets.empty());
}

TEST(ScanData, ContentRuns) {
  struct Case {
    const char* name;
    const char* words;
    bool marked;
  };
  const Case cases[] = {
      {"ascii with a zero", ".ascii \"abcdefg\"\n.byte 0", true},
      {"ascii without a zero", ".ascii \"abcdefgh\"", false},
      {"one word", ".ascii \"abc\"\n.byte 0", false},
      {"utf-16 text", ".byte 0x68, 0, 0x65, 0, 0x6c, 0, 0, 0", true},
      {"utf-16 kana", ".byte 0x42, 0x30, 0x44, 0x30, 0, 0, 0, 0", true},
      {"16-bit units after a zero unit", ".byte 0x61, 0, 0x62, 0, 0, 0, 0x63, 0, 0x64, 0, 0, 0", false},
      {"three printable bytes", ".byte 0x61, 0x62, 0x63, 0, 0, 0, 0, 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing refers to run, so only its content can mark it; the udf word after it is not text
    // and ends the run.
    const Scanned s(std::string("b .\ncode_end:\nrun: ") + c.words + "\nrun_end:\nudf #0\n");
    bool all = true;
    for (std::uint32_t a = s.a.at("run"); a < s.a.at("run_end"); a += 4) all = all && s.data_at(a);
    EXPECT_EQ(all, c.marked);
    // A false `all` could still hide a partly marked run, so unmarked cases also require that no
    // word in the image is data.
    EXPECT_EQ(s.data_count() > 0, c.marked);
  }
}

TEST(ScanData, SelfRelativeTables) {
  // Seven entries are too few to be taken as a table and eight are enough, so the pair pins the
  // threshold from both sides.
  for (int n : {7, 8}) {
    SCOPED_TRACE(n);
    std::string src = "b .\n";
    for (int k = 0; k < n; ++k) src += "f" + std::to_string(k) + ": mov r0, #" + std::to_string(k) + "\nbx lr\n";
    src += "code_end:\n";
    // Each entry holds its target minus its own address. With eight entries, f0 is at 0x100004 and
    // the first entry at 0x100044, so it stores -0x40, and adding its address gives f0 back.
    for (int k = 0; k < n; ++k) src += ".word f" + std::to_string(k) + " - .\n";
    src += ".word 0\n";
    const Scanned s(src);
    EXPECT_EQ(s.scan.targets.size(), n >= 8 ? static_cast<std::size_t>(n) : 0u);
    if (n >= 8) {
      for (int k = 0; k < n; ++k) EXPECT_TRUE(has(s.scan.targets, s.a.at("f" + std::to_string(k))));
    }
    // The count equals n, so the closing zero word is not taken as a table entry.
    EXPECT_EQ(s.data_count(), n >= 8 ? static_cast<std::size_t>(n) : 0u);
  }
}

}  // namespace
}  // namespace ctr_discover::flow

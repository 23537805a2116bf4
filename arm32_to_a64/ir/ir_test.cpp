// IR build on hand-made discovered programs: the selection, resume-point,
// word and symbol rules, and thread-count independence of the result.
#include "arm32_to_a64/ir/ir.hpp"

#include <gtest/gtest.h>

namespace arm32_to_a64::ir {
namespace {

using ctr_discover::discover::AotBlock;
using ctr_discover::discover::AotEdge;
using ctr_discover::discover::AotFunction;
using ctr_discover::discover::DiscoveredProgram;

// Passing any cond, whatever its text, is what makes the built edge conditional.
AotEdge edge(std::string kind, std::uint32_t site, std::optional<std::uint32_t> target = {},
             std::optional<std::string> cond = {}) {
  AotEdge e;
  e.kind = std::move(kind);
  e.site = site;
  e.target = target;
  e.cond = std::move(cond);
  return e;
}

// The returned index is what a function's block list must hold. The end is derived from the word
// count: start 0x1000 with count 2 ends at 0x1008.
std::uint64_t add_block(DiscoveredProgram& p, std::uint32_t start, std::uint32_t count,
                        std::vector<AotEdge> edges) {
  AotBlock b;
  b.index = p.blocks.size();
  b.start = start;
  b.count = count;
  b.end = start + 4 * count;
  b.edges = std::move(edges);
  p.blocks.push_back(b);
  return b.index;
}

AotFunction function(std::uint32_t entry, std::vector<std::uint64_t> blocks, std::string evidence,
                     bool complete = true) {
  AotFunction f;
  f.entry = entry;
  f.blocks = std::move(blocks);
  // Must come before evidence is moved from on the next line.
  f.name = evidence + "_X";
  f.evidence = std::move(evidence);
  f.complete = complete;
  return f;
}

TEST(Ir, SanitizeSymbol) {
  EXPECT_EQ(sanitize_symbol(0x00100000, "ctr_entry"), "ctr_entry_00100000");
  // The suffix is appended even when the name already ends in the same digits.
  EXPECT_EQ(sanitize_symbol(0x0010A4C0, "direct_target_0010A4C0"), "direct_target_0010A4C0_0010A4C0");
  // The two underscores are the end of the "Function_" prefix and the separator before the entry.
  EXPECT_EQ(sanitize_symbol(0xABCDEF01, ""), "Function__ABCDEF01");
  EXPECT_EQ(sanitize_symbol(1, "9lives"), "Function_9lives_00000001");
  EXPECT_EQ(sanitize_symbol(0xfa, "a b-c"), "a_b_c_000000FA");
  // Five replaced characters (a 2-byte letter, a space, a 3-byte sign, a 4-byte symbol and "!")
  // plus the separator give six underscores.
  EXPECT_EQ(sanitize_symbol(2, "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80!"), "caf______00000002");
}

TEST(Ir, EdgeKinds) {
  // The last four rows have no entry in the name table: matching is case-sensitive, trims nothing,
  // and "unknown" itself gets there only as the fallback.
  const std::pair<const char*, EdgeKind> table[] = {
      {"branch", EdgeKind::branch},       {"fallthrough", EdgeKind::fallthrough},
      {"direct_call", EdgeKind::direct_call}, {"call", EdgeKind::call},
      {"indirect_call", EdgeKind::indirect_call}, {"indirect_branch", EdgeKind::indirect_branch},
      {"resume", EdgeKind::resume},       {"return", EdgeKind::return_},
      {"svc", EdgeKind::svc},             {"switch_case", EdgeKind::switch_case},
      {"unknown", EdgeKind::unknown},     {"Branch", EdgeKind::unknown},
      {"return ", EdgeKind::unknown},     {"", EdgeKind::unknown},
  };
  for (auto [text, kind] : table) EXPECT_EQ(edge_kind_from_str(text), kind) << text;
  EXPECT_EQ(static_cast<int>(EdgeKind::unknown), 10);
}

TEST(Ir, ThreadSlices) {
  // 255 is the largest count still built sequentially, however many processors there are; 256
  // below is the first to be cut.
  EXPECT_TRUE(ir_build_slices(255, 64).empty());
  EXPECT_TRUE(ir_build_slices(1000, 1).empty());
  EXPECT_TRUE(ir_build_slices(1000, 0).empty());
  EXPECT_EQ(ir_build_slices(256, 2), (std::vector<std::size_t>{128, 128}));
  EXPECT_EQ(ir_build_slices(300, 16), (std::vector<std::size_t>{38, 38, 38, 38, 38, 38, 38, 34}));
  // c = (257 + 2) / 3 = 86, which leaves 257 - 172 = 85 for the last slice.
  EXPECT_EQ(ir_build_slices(257, 3), (std::vector<std::size_t>{86, 86, 85}));
}

TEST(Ir, FunctionRules) {
  DiscoveredProgram p;
  p.text_address = 0x1000;
  // Function at 0x1010 whose blocks precede its entry in the list: 0x1000
  // (BL, returns to 0x1008), 0x1008, entry block 0x1010 with a BL at its end.
  auto b0 = add_block(p, 0x1000, 2, {edge("direct_call", 0x1004, 0x2000),
                                     edge("resume", 0x1004, 0x1008)});
  auto b1 = add_block(p, 0x1008, 2, {edge("branch", 0x100C, 0x1010, "eq"),
                                     edge("fallthrough", 0x100C, 0x1010)});
  auto b2 = add_block(p, 0x1010, 2, {edge("direct_call", 0x1014, 0x2000),
                                     edge("mystery", 0x1014)});
  // A second function of one block that runs past the end of the image and
  // resumes at its own entry.
  auto b3 = add_block(p, 0x101C, 3, {edge("indirect_call", 0x1024),
                                     edge("resume", 0x1024, 0x101C)});
  AotFunction f = function(0x1010, {b0, b1, b2}, "direct_target");
  f.calls = {{0x1004, 0x2000}, {0x1014, 0x2000}};
  AotFunction g = function(0x101C, {b3}, "cfg_residue");
  g.special_sites = {{0x1024, "indirect_call"}};
  // Returns to 0x101C, g's own entry, so it must add no resume point. The special site returns to
  // 0x1028, where no block starts.
  g.calls = {{0x1018, 0x101C}};
  // g is listed before f to show that the result is sorted by entry; the third function is
  // incomplete and must be dropped.
  p.functions = {g, f, function(0x3000, {b3}, "address_taken", false)};
  // Covers 0x1000 to 0x1023. Each byte holds its own offset, so an expected word can be read off
  // its address: 0x1004 gives 0x07060504.
  std::vector<std::uint8_t> image(0x24);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);

  auto ir = build_ir_from_program(p, image, std::nullopt, {});
  ASSERT_EQ(ir.size(), 2u);
  const IrFunction& a = ir[0];
  EXPECT_EQ(a.entry, 0x1010u);
  EXPECT_FALSE(a.indirect_entry);
  EXPECT_EQ(a.symbol, "direct_target_X_00001010");
  EXPECT_EQ(a.block_starts, (std::vector<std::uint32_t>{0x1000, 0x1008}));
  // 0x1008 is reported twice, by the call at 0x1004 and by the resume edge, yet appears once.
  EXPECT_EQ(a.resume_points, (std::vector<std::uint32_t>{0x1008}));  // 0x1018 is no block start
  ASSERT_EQ(a.blocks.size(), 3u);
  EXPECT_EQ(a.blocks[0].insns[1], (IrInsn{0x1004, 0x07060504}));
  EXPECT_TRUE(a.blocks[1].edges[0].conditional);
  EXPECT_FALSE(a.blocks[1].edges[1].conditional);
  EXPECT_EQ(a.blocks[2].edges[1].kind, EdgeKind::unknown);
  EXPECT_EQ(a.calls, f.calls);

  const IrFunction& b = ir[1];
  EXPECT_TRUE(b.indirect_entry);
  EXPECT_TRUE(b.block_starts.empty());
  EXPECT_TRUE(b.resume_points.empty());  // the return address is the entry
  ASSERT_EQ(b.blocks[0].insns.size(), 3u);
  EXPECT_EQ(b.blocks[0].insns[0].word, 0x1F1E1D1Cu);
  // The word at 0x1020 ends exactly where the image does, at 0x1024, and is still read.
  EXPECT_EQ(b.blocks[0].insns[1].word, 0x23222120u);
  EXPECT_EQ(b.blocks[0].insns[2].word, 0u);  // past the image

  // Skipping f leaves g alone, as the incomplete function never counts.
  EXPECT_EQ(build_ir_from_program(p, image, std::nullopt, {0x1010}).size(), 1u);
  // A present but empty selection builds nothing, unlike nullopt above.
  EXPECT_TRUE(build_ir_from_program(p, image, AddressSet{}, {}).empty());
  // Naming 0x3000 explicitly doesn't bring in an incomplete function.
  auto only = build_ir_from_program(p, image, AddressSet{0x101C, 0x3000}, {});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].entry, 0x101Cu);

  // Excluded ranges (saturating at the top of the address space) zero words.
  CodeView view{image, 0x1000, {{0x1005, 1}, {0x1008, 0xFFFFFFFF}}};
  // The one-byte range at 0x1005 zeroes the whole word at 0x1004 but not its neighbour at 0x1000.
  // In 32 bits, 0x1008 + 0xFFFFFFFF would wrap to 0x1007, below the range's own start, and the
  // word at 0x1008 would escape.
  IrFunction x = build_function_ir(p, view, f);
  EXPECT_EQ(x.blocks[0].insns[0].word, 0x03020100u);
  EXPECT_EQ(x.blocks[0].insns[1].word, 0u);
  EXPECT_EQ(x.blocks[1].insns[0].word, 0u);
}

// An image that runs past 0xFFFFFFFF still gives the words wholly inside it;
// only the bytes beyond the address space are missing.
TEST(Ir, WordsAtTheTopOfTheAddressSpace) {
  DiscoveredProgram p;
  p.text_address = 0xFFFFFFF0;
  // Three words end at 0xFFFFFFFC, so the block's end still fits in 32 bits.
  auto b = add_block(p, 0xFFFFFFF0, 3, {edge("return", 0xFFFFFFF8)});
  AotFunction f = function(0xFFFFFFF0, {b}, "direct_target");
  // 0x20 bytes from 0xFFFFFFF0 would end at 0x100000010, past the 32-bit range.
  std::vector<std::uint8_t> image(0x20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  IrFunction x = build_function_ir(p, CodeView{image, 0xFFFFFFF0, {}}, f);
  ASSERT_EQ(x.blocks[0].insns.size(), 3u);
  EXPECT_EQ(x.blocks[0].insns[0].word, 0x03020100u);
  EXPECT_EQ(x.blocks[0].insns[2].word, 0x0B0A0908u);
  // An image ending exactly at the block's last word still holds it.
  IrFunction y = build_function_ir(p, CodeView{std::span(image).first(12), 0xFFFFFFF0, {}}, f);
  EXPECT_EQ(y.blocks[0].insns[2].word, 0x0B0A0908u);
  // One byte short of the last word's end: the word becomes 0 as a whole rather than being partly
  // filled.
  IrFunction z = build_function_ir(p, CodeView{std::span(image).first(11), 0xFFFFFFF0, {}}, f);
  EXPECT_EQ(z.blocks[0].insns[2].word, 0u);
}

TEST(Ir, SameResultOnEveryThreadCount) {
  DiscoveredProgram p;
  p.text_address = 0x100000;
  // 600 functions of two one-word blocks take 8 bytes each, 4800 in all, so every word read lies
  // inside the image.
  std::vector<std::uint8_t> image(4 * 1200);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  // 600 two-block functions, listed out of entry order.
  for (std::uint32_t k = 0; k < 600; ++k) {
    // 7 and 600 share no factor, so each slot is used once and entries are unique; k = 86 gives
    // 602 % 600 = 2, entry 0x100010.
    std::uint32_t entry = 0x100000 + 8 * ((k * 7) % 600);
    auto b = add_block(p, entry, 1, {edge("direct_call", entry, 0x100000), edge("resume", entry, entry + 4)});
    auto c = add_block(p, entry + 4, 1, {edge("return", entry + 4)});
    // Mixes both values of indirect_entry, so the comparisons below cover that field too.
    AotFunction f = function(entry, {b, c}, k % 3 ? "data_pointer" : "direct_target");
    f.calls = {{entry, 0x100000}};
    p.functions.push_back(f);
  }
  // One processor forces the sequential path, whose result is the reference for the threaded runs.
  auto one = build_ir_from_program(p, image, std::nullopt, {}, 1);
  ASSERT_EQ(one.size(), 600u);
  for (std::size_t i = 1; i < one.size(); ++i) EXPECT_LT(one[i - 1].entry, one[i].entry);
  EXPECT_EQ(one[5].resume_points, (std::vector<std::uint32_t>{one[5].entry + 4}));
  // 600 is above the sequential limit, so each of these is sliced: 2 gives 300 each, 3 gives 200,
  // and both 8 and 16 give eight slices of 75. The comparison covers every field as well as the
  // order.
  for (std::size_t threads : {2u, 3u, 8u, 16u}) EXPECT_EQ(build_ir_from_program(p, image, std::nullopt, {}, threads), one);
  // Without an override the processor count comes from the host, so the path taken may vary but
  // the result may not.
  EXPECT_EQ(build_ir_from_program(p, image, std::nullopt, {}), one);
}

}  // namespace
}  // namespace arm32_to_a64::ir

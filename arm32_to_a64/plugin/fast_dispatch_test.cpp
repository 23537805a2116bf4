// The dispatch routines as llvm-mc reads them back: every word of each
// routine against its listing, branches to local labels by label, symbol
// references by relocation; the sampling additions; and the call-frame
// records of a linked plugin as llvm-dwarfdump reads them.
#include "arm32_to_a64/plugin/fast_dispatch.hpp"

#include <gtest/gtest.h>

#include <map>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/plugin/shard.hpp"

namespace arm32_to_a64::helpers {
namespace {

using a64_elf::testing::disassemble;
using a64_elf::testing::oracle;

// One expected routine: its symbol name and its text in emission order. Label lines take up no
// instruction, so an instruction's index is the number of non-label lines before it.
struct Routine {
  std::string name;
  std::vector<std::string> listing;  // "X:" lines are labels
};

// Resolves "#off" of branches to the label bound at the target, so the
// disassembly reads like the listing.
std::vector<std::string> with_labels(const std::vector<std::string>& insns, const std::vector<std::string>& listing) {
  // Maps an instruction index to the label bound there. The index advances on instruction lines
  // alone, so a label gets the index of the instruction that follows it. Every listing line must
  // be non-empty, because back() looks at its last character.
  std::map<std::size_t, std::string> labels;
  std::size_t index = 0;
  for (const auto& line : listing) {
    if (line.back() == ':')
      labels[index] = line.substr(0, line.size() - 1);
    else
      ++index;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < insns.size(); ++i) {
    std::string s = insns[i];
    // The space in "b " keeps bl, br and blr out. A "bl #0" must stay as it is, since its target
    // comes from a relocation and the zero is no real offset.
    const bool branch = s.rfind("b.", 0) == 0 || s.rfind("b ", 0) == 0 || s.rfind("cbz ", 0) == 0 ||
                        s.rfind("cbnz ", 0) == 0;
    const auto hash = s.rfind('#');
    if (branch && hash != std::string::npos) {
      // Base 0 accepts decimal and hexadecimal, and a backward branch such as the run loop's
      // return to U0 is negative.
      const long off = std::stol(s.substr(hash + 1), nullptr, 0);
      // Offsets count bytes from the branch itself, four per instruction. In ko2vr_afast_indirect
      // the b.eq at index 11 reads "#40", so 11 + 40 / 4 = 21, which is where L1 is bound. A
      // target with no label keeps its number and then fails the comparison with the listing.
      const auto it = labels.find(std::size_t(long(i) + off / 4));
      if (it != labels.end()) s = s.substr(0, hash) + it->second;
    }
    out.push_back(s);
  }
  return out;
}

// Counterpart of with_labels: dropping the label lines leaves one line per instruction, so the two
// vectors can be compared element by element.
std::vector<std::string> without_labels(const std::vector<std::string>& listing) {
  std::vector<std::string> out;
  for (const auto& line : listing)
    if (line.back() != ':') out.push_back(line);
  return out;
}

// The cache probe shared by three routines. The index is bits 2 to 12 of pc ^ (pc >> 11), and
// picks one of 2048 slots of two 8-byte entries. For pc 0x100100 the shift gives 0x200, the xor
// 0x100300 and the index 0xC0, so the slot is at byte 0xC00. An entry holds its pc in the high
// half. The csel takes the second entry without testing it, so the code that follows must compare
// the tag again. The adrp and add show zero because relocations fill them in.
const std::vector<std::string> kProbe = {
    "eor w9, w3, w3, lsr #11", "ubfx w9, w9, #2, #11", "adrp x10, #0", "add x10, x10, #0",
    "add x13, x10, x9, lsl #4", "ldp x11, x12, [x13]", "cmp x3, x11, lsr #32", "csel x11, x11, x12, eq"};

// Concatenates in argument order, so kProbe can be spliced into the middle of a listing.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In emission order, which the read-back test depends on. In the two indirect routines, adds and
// ccmp set Z if the tag differs, the low bit is set or the low half is zero; otherwise control
// jumps to the cache address plus the signed low half. The slow side sends a differing tag to the
// lookup and an odd value to the pair pc << 32 | 1, for example 0x0010010000000001 for pc
// 0x100100. A zero low half leads to the external call in the indirect call and to that same pair
// in the tail transfer. The run loop instead strips the low bit and passes it in w0.
const std::vector<Routine>& routines() {
  static const std::vector<Routine> r = {
      {"ko2vr_afast_indirect",
       join({kProbe,
             {"eor x9, x3, x11, lsr #32", "adds x9, x9, x11, lsl #63", "ccmp w11, #0, #4, eq", "b.eq L1",
              "mov w0, wzr", "add x16, x10, w11, sxtw", "br x16",
              "L0:", "ldr w12, [x11, #4]", "ldr x16, [x11, #8]", "cmp w12, w3", "b.ne L2", "mov w0, wzr", "br x16",
              "L1:", "cmp x3, x11, lsr #32", "b.ne L3", "cbz w11, L4",
              "L2:", "mov w9, w3", "mov x0, #1", "orr x0, x0, x9, lsl #32", "ret",
              "L3:", "stp x29, x30, [sp, #-32]!", "mov x29, sp", "stp w3, w4, [sp, #16]", "mov w0, w3", "bl #0",
              "mov x11, x0", "ldp w3, w4, [sp, #16]", "ldp x29, x30, [sp], #32", "cbnz x11, L0",
              "L4:", "stp x29, x30, [sp, #-32]!", "mov x29, sp", "str x23, [sp, #16]", "add x2, sp, #16",
              "str w4, [x20, #76]", "mov w1, w3", "mov x0, x20", "mov x3, x21", "bl #0",
              "and x0, x0, #0xffffffff000000ff", "cbnz w0, L5", "orr x0, x0, #0x1",
              "L5:", "ldr w4, [x20, #76]", "ldp x29, x30, [sp], #32", "ret"}})},
      {"ko2vr_afast_tail_indirect",
       join({kProbe,
             {"eor x9, x3, x11, lsr #32", "adds x9, x9, x11, lsl #63", "ccmp w11, #0, #4, eq", "b.eq T1",
              "mov w0, wzr", "add x16, x10, w11, sxtw", "br x16",
              "T0:", "ldr w12, [x11, #4]", "ldr x16, [x11, #8]", "cmp w12, w3", "b.ne T3", "mov w0, wzr", "br x16",
              "T1:", "cmp x3, x11, lsr #32", "b.eq T3",
              "stp x29, x30, [sp, #-32]!", "mov x29, sp", "stp w3, w4, [sp, #16]", "mov w0, w3", "bl #0",
              "mov x11, x0", "ldp w3, w4, [sp, #16]", "ldp x29, x30, [sp], #32", "cbnz x11, T0",
              "T3:", "mov w9, w3", "mov x0, #1", "orr x0, x0, x9, lsl #32", "ret"}})},
      {"ko2vr_afast_run_loop",
       join({{"stp x29, x30, [sp, #-96]!", "mov x29, sp", "stp x19, x20, [sp, #16]", "stp x21, x22, [sp, #32]",
              "stp x23, x26, [sp, #48]", "mov x20, x1", "mov x21, x2", "mov w26, w4", "mov x11, x5",
              "ldr x23, [x0]", "ldr x9, [x20]", "ldr x19, [x9, #80]", "add x22, x9, #88", "ldr w4, [x20, #76]",
              "U0:", "ldr w12, [x11, #4]", "ldr x16, [x11, #8]", "cmp w12, w3", "cset w0, ne",
              "U1:", "blr x16", "cbnz x0, U6", "ldr w3, [x21, #56]", "lsl x0, x3, #32",
              "U6:", "and w9, w0, #0xff", "cmp w9, #1", "b.hi U5", "cbz w4, U4", "lsr x3, x0, #32", "cmp w3, w26",
              "b.eq U4"},
             kProbe,
             {"cmp x3, x11, lsr #32", "ccmp w11, #0, #4, eq", "b.eq U2", "and w0, w11, #0x1",
              "and w11, w11, #0xfffffffe", "add x16, x10, w11, sxtw", "b U1",
              "U2:", "cmp x3, x11, lsr #32", "b.eq U4",
              "stp x0, x1, [sp, #64]", "stp w3, w4, [sp, #80]", "mov w0, w3", "bl #0", "mov x11, x0",
              "ldp x0, x1, [sp, #64]", "ldp w3, w4, [sp, #80]", "cbnz x11, U0",
              "U4:", "mov x1, xzr",
              "U5:", "str w4, [x20, #76]", "ldp x23, x26, [sp, #48]", "ldp x21, x22, [sp, #32]",
              "ldp x19, x20, [sp, #16]", "ldp x29, x30, [sp], #96", "ret"}})},
      {"ko2vr_afast_call_one",
       {"stp x29, x30, [sp, #-64]!", "mov x29, sp", "stp x19, x20, [sp, #16]", "stp x21, x22, [sp, #32]",
        "str x23, [sp, #48]", "mov x20, x1", "mov x21, x2", "ldr x23, [x0]", "ldr x9, [x20]", "ldr x19, [x9, #80]",
        "add x22, x9, #88", "ldr w12, [x4, #4]", "ldr x16, [x4, #8]", "cmp w12, w3", "cset w0, ne",
        "ldr w4, [x20, #76]", "blr x16", "cbnz x0, L0", "ldr w9, [x21, #56]", "lsl x0, x9, #32",
        "L0:", "and w9, w0, #0xff", "cmp w9, #1", "csel x1, xzr, x1, ls", "str w4, [x20, #76]",
        "ldr x23, [sp, #48]", "ldp x21, x22, [sp, #32]", "ldp x19, x20, [sp, #16]", "ldp x29, x30, [sp], #64",
        "ret"}},
  };
  return r;
}

// Builds a unit of the dispatch routines alone and does not link it, so references to the cache
// and the runtime are still relocations. The check is EXPECT_TRUE because gtest's fatal
// ASSERT_TRUE needs a function returning void.
a64_elf::CompiledObjectUnit dispatch_unit(bool sampling) {
  a64_elf::A64ObjectBuilder b;
  emit_fast_dispatch_helpers(b, sampling);
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << unit.error();
  return std::move(unit).value();
}

// The dispatch section decoded once for all queries. Span starts and sizes are in bytes from the
// section's start, while words is indexed by instruction, so a span must be divided by four before
// use.
struct Code {
  std::size_t section = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> spans;  // name -> (start, size)
  std::vector<std::uint32_t> words;
};

Code code_of(const a64_elf::CompiledObjectUnit& unit) {
  Code c;
  for (std::size_t i = 0; i < unit.sections.size(); ++i)
    if (unit.sections[i].name == ".text.ko2vr_afast_dispatch") c.section = i;
  const auto& data = unit.sections.at(c.section).data;
  // Instruction words are little-endian. The top byte is widened to unsigned before its shift,
  // because a value of 0x80 or more shifted by 24 would not fit a signed int.
  for (std::size_t at = 0; at + 4 <= data.size(); at += 4)
    c.words.push_back(data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t(data[at + 3]) << 24);
  // Filtering on global symbols keeps local ones out of spans, so the map's size can serve as a
  // count of routines.
  for (const auto& s : unit.symbols)
    if (s.section == c.section && s.global) c.spans[s.name] = {s.value, s.size};
  return c;
}

// Cuts one routine out by its symbol's start and size, so a wrong symbol size shows up as missing
// or extra instructions. A name without a symbol makes at() throw, which fails the test.
std::vector<std::string> routine_text(const Code& c, const std::string& name) {
  const auto [start, size] = c.spans.at(name);
  return disassemble({c.words.begin() + long(start / 4), c.words.begin() + long((start + size) / 4)});
}

TEST(FastDispatch, RoutinesReadBackAsTheirListings) {
  const auto unit = dispatch_unit(false);
  const Code c = code_of(unit);
  // Also rules out a further global symbol in the section; the loop below would not notice one.
  ASSERT_EQ(c.spans.size(), 4u);
  // Running end of the previous routine. Each start must equal it, so padding between routines or
  // a changed order fails.
  std::uint64_t next = 0;
  for (const auto& r : routines()) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(c.spans.count(r.name));
    EXPECT_EQ(c.spans.at(r.name).first, next);  // in this order, back to back
    next += c.spans.at(r.name).second;
    EXPECT_EQ(with_labels(routine_text(c, r.name), r.listing), without_labels(r.listing));
  }
  for (const auto& s : unit.symbols)
    if (s.section == c.section && s.global) {
      // Hidden symbols still resolve between the units of one link but are not exported from the
      // shared object.
      EXPECT_EQ(s.visibility, a64_elf::STV_HIDDEN) << s.name;
      EXPECT_EQ(s.kind, a64_elf::STT_FUNC) << s.name;
    }
}

TEST(FastDispatch, SymbolReferencesAreRelocations) {
  const auto unit = dispatch_unit(false);
  const Code c = code_of(unit);
  std::map<std::string, std::vector<std::uint32_t>> types;
  // Collects relocation types per symbol in the order the section stores them, so the vectors
  // below check sequence as well as number.
  for (const auto& r : unit.sections[c.section].relocs) types[r.symbol].push_back(r.r_type);
  using V = std::vector<std::uint32_t>;
  const std::uint32_t adrp = a64_elf::R_AARCH64_ADR_PREL_PG_HI21, lo12 = a64_elf::R_AARCH64_ADD_ABS_LO12_NC,
                      call = a64_elf::R_AARCH64_CALL26;
  // One adrp and low-12-bits pair for each of the three probes; ko2vr_afast_call_one is handed its
  // record and does not probe.
  EXPECT_EQ(types["gKo2vrAotFastEntryCache"], (V{adrp, lo12, adrp, lo12, adrp, lo12}));
  // One lookup call in each probing routine. The external call below appears once, as the tail
  // transfer returns to its caller instead.
  EXPECT_EQ(types["ko2vr_afast_find_entry"], (V{call, call, call}));
  EXPECT_EQ(types["ko2vr_asm_call_external"], (V{call}));
  // With the three symbols above confirmed, a size of three means that no other symbol is
  // referenced.
  EXPECT_EQ(types.size(), 3u);
}

TEST(FastDispatch, SamplingCountsAndMarksRuntimeCalls) {
  const Code plain = code_of(dispatch_unit(false));
  const auto unit = dispatch_unit(true);
  const Code c = code_of(unit);
  // True if run occurs as consecutive instructions, so nothing may stand between the lines of a
  // sequence.
  auto contains = [](const std::vector<std::string>& text, const std::vector<std::string>& run) {
    return std::search(text.begin(), text.end(), run.begin(), run.end()) != text.end();
  };
  // The three instructions that add one to a 64-bit counter at a byte offset from x9. The offset
  // is eight times the slot number, so 0x38 is slot 7, and it is printed in decimal as the
  // disassembler does.
  auto count_at = [](std::uint32_t offset) {
    return std::vector<std::string>{"ldr x10, [x9, #" + std::to_string(offset) + "]", "add x10, x10, #1",
                                    "str x10, [x9, #" + std::to_string(offset) + "]"};
  };
  const auto indirect = routine_text(c, "ko2vr_afast_indirect");
  EXPECT_TRUE(contains(indirect, count_at(0x38)));
  EXPECT_TRUE(contains(indirect, count_at(0x60)));  // the external call's slot
  // The previous sample pc is saved at sp+24, the free word pair after x23 in the 32-byte frame,
  // and 0xF000000D takes its place: 13 in the low half and 61440, or 0xF000, in the high half.
  EXPECT_TRUE(contains(indirect, {"ldr w10, [x9]", "str w10, [sp, #24]", "mov w11, #13", "movk w11, #61440, lsl #16",
                                  "str w11, [x9]"}));
  // The saved value goes back before the frame is popped. It travels through w10, which leaves the
  // result in x0 and x1 intact.
  EXPECT_TRUE(contains(indirect, {"ldr w10, [sp, #24]", "str w10, [x9]", "ldp x29, x30, [sp], #32", "ret"}));
  EXPECT_TRUE(contains(routine_text(c, "ko2vr_afast_tail_indirect"), count_at(0x40)));
  const auto loop = routine_text(c, "ko2vr_afast_run_loop");
  EXPECT_TRUE(contains(loop, count_at(0x68)));
  EXPECT_TRUE(contains(loop, {"str wzr, [x9]", "str w4, [x20, #76]"}));
  // call_one has no sampling code.
  EXPECT_EQ(routine_text(c, "ko2vr_afast_call_one"), routine_text(plain, "ko2vr_afast_call_one"));
  std::map<std::string, std::size_t> refs;
  for (const auto& r : unit.sections[c.section].relocs) ++refs[r.symbol];
  // Each address takes two relocations, adrp and the low 12 bits, hence the factor of two here and
  // below.
  EXPECT_EQ(refs["gKo2vrAotHelperCounts"], 2u * 4);  // slots 7, 12, 8, 13
  EXPECT_EQ(refs["gKo2vrAotSamplePc"], 2u * 3);     // enter, leave, run-loop clear
}

TEST(FastDispatch, CallFrameRecordsOfALinkedPlugin) {
  const auto dir = a64_elf::testing::scratch_dir("dispatch_cfi");
  const auto plugin = dir / "p.so";
  auto options = shard::CompileOptions::defaults();
  options.jobs = 1;
  // An empty program still gets the dispatch routines and the query function, so the counts below
  // do not depend on translated functions.
  auto r = shard::compile_program_to_switch_plugin({}, {}, {}, plugin, options);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string cfi = oracle("llvm-dwarfdump --eh-frame " + plugin.string());
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    // Steps past each match, so occurrences are counted without overlap.
    for (std::size_t at = 0; (at = cfi.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  };
  // Four routines and the query function.
  EXPECT_EQ(count(" FDE "), 5u) << cfi;
  EXPECT_EQ(count("DW_CFA_remember_state"), 3u) << cfi;
  EXPECT_EQ(count("DW_CFA_restore_state"), 3u) << cfi;
  EXPECT_EQ(count("DW_CFA_def_cfa_offset: +96"), 1u) << cfi;
  EXPECT_EQ(count("DW_CFA_def_cfa_offset: +64"), 1u) << cfi;
  // Two of these belong to ko2vr_afast_indirect, which opens a frame for the lookup and another
  // for the external call; the third is the tail transfer's lookup. The 96-byte frame is the run
  // loop's and the 64-byte one ko2vr_afast_call_one's.
  EXPECT_EQ(count("DW_CFA_def_cfa_offset: +32"), 3u) << cfi;
  // The run loop stores x26 at sp+56 of its 96-byte frame, so 56 - 96 = -40 from the frame
  // address.
  EXPECT_NE(cfi.find("DW_CFA_offset: W26 -40"), std::string::npos) << cfi;
  // This one is from ko2vr_afast_call_one, where x23 is at sp+48 of 64 bytes: 48 - 64 = -16.
  EXPECT_NE(cfi.find("DW_CFA_offset: W23 -16"), std::string::npos) << cfi;
}

}  // namespace
}  // namespace arm32_to_a64::helpers

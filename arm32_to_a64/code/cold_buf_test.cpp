// Lowering of pending operations: the finished words against llvm-mc's assembly of
// the same code with labels, the relocations left for the linker, the call-frame
// operations and the frame record around calls of frameless code.
#include "arm32_to_a64/code/cold_buf.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "a64_elf/builder.hpp"
#include "a64_elf/et_dyn.hpp"
#include "tests/support/a64_mc.hpp"

namespace arm32_to_a64 {
namespace {

using a64_elf::A64ObjectBuilder;
using a64_elf::CfiKind;
using a64_elf::CompiledObjectUnit;

// Joins the section's bytes into little-endian words; a tail shorter than four bytes is dropped.
// The top byte is widened before its shift so that it cannot land in a sign bit.
std::vector<uint32_t> words(const a64_elf::ElfSection& s) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 4 <= s.data.size(); i += 4) {
    w.push_back(s.data[i] | s.data[i + 1] << 8 | s.data[i + 2] << 16 | uint32_t{s.data[i + 3]} << 24);
  }
  return w;
}

// Consumes the builder. An error is recorded as a non-fatal failure with the builder's message,
// and the caller then carries on with an empty unit.
CompiledObjectUnit finish(A64ObjectBuilder&& b) {
  auto unit = std::move(b).into_compiled_unit();
  if (!unit.ok()) ADD_FAILURE() << unit.error();
  return unit.ok() ? std::move(unit).value() : CompiledObjectUnit{};
}

// Both flush forms must leave no trace for an empty stream: the frame record belongs to calls, so
// a cfa_offset of 16 on its own emits nothing.
TEST(ColdBufFlush, EmptyStreamLeavesTheBuilderAlone) {
  A64ObjectBuilder b;
  ColdBuf().flush_into(b);
  ColdBuf().flush_into_zero_frame(b, 16);
  EXPECT_EQ(b.current_offset(), 0u);
  EXPECT_EQ(b.label_count(), 0u);
  const auto unit = finish(std::move(b));
  EXPECT_TRUE(unit.symbols.empty());  // not even a mapping symbol
}

// Binds l0 at the start and l1 near the end, so the branches cover both backward and forward
// references. Each label lies in the same section, so the builder must patch each word itself and
// the result can be compared whole.
TEST(ColdBufFlush, LabelBranchesMatchLlvmMc) {
  A64ObjectBuilder b;
  const uint32_t l0 = b.new_label().index, l1 = b.new_label().index;
  ColdBuf s(8);
  s.push({ColdKind::BindLabel, l0});
  s.push({ColdKind::BCondLabel, 0x11, l1});  // only the low four bits count: NE
  s.push({ColdKind::BCondLabel, 0x1E, l0});  // AL
  s.push({ColdKind::CbzLabel, 0, pack(3, l0)});
  s.push({ColdKind::CbzLabel, 1, pack(4, l1)});
  s.push({ColdKind::CbnzLabel, 0, pack(5, l0)});
  // Register 31 in a compare branch is the zero register, hence xzr in the expected text.
  s.push({ColdKind::CbnzLabel, 1, pack(31, l1)});
  s.push({ColdKind::TbzLabel, 10, pack(37, l1)});
  s.push({ColdKind::TbzLabel, 7, pack(0, l0)});
  s.push({ColdKind::TbnzLabel, 2, pack(3, l0)});
  s.push({ColdKind::TbnzLabel, 20, pack(63, l1)});
  s.push({ColdKind::AdrLabel, 5, l1});
  s.push({ColdKind::AdrLabel, 6, l0});
  s.push({ColdKind::BLabel, l0});
  s.push({ColdKind::BlLabel, l1});
  s.push({ColdKind::DataWord, 0x12345678});
  // The minuend comes first: 17 words before the alignment make 68 bytes, padded to 80, so the
  // stored value is l1 - l0 = 80.
  s.push({ColdKind::LabelDiff, l1, l0});
  s.emit_word(0xD503201F);
  // The alignment is given in bytes in b, with a unused; 16 here matches .p2align 4 in the
  // expected text. The padding is compared too, so it must be the same filler the assembler
  // writes.
  s.push({ColdKind::Align, 0, 16});
  s.push({ColdKind::BindLabel, l1});
  s.emit_word(0xD65F03C0);
  s.flush_into(b);
  const auto unit = finish(std::move(b));
  const auto theirs = a64_mc::assemble_text_section({
      "L0:", "b.ne L1", "b.al L0", "cbz w3, L0", "cbz x4, L1", "cbnz w5, L0", "cbnz xzr, L1",
      "tbz x10, #37, L1", "tbz w7, #0, L0", "tbnz w2, #3, L0", "tbnz x20, #63, L1", "adr x5, L1",
      "adr x6, L0", "b L0", "bl L1", ".word 0x12345678", ".word L1 - L0", "nop", ".p2align 4", "L1:", "ret"});
  EXPECT_EQ(words(unit.sections[0]), theirs);
  // No relocation may remain, as every reference was settled inside the section.
  EXPECT_TRUE(unit.sections[0].relocs.empty());
}

TEST(ColdBufFlush, TestBitFieldsBeforePatching) {
  // TBZ X10, #37 to a label in another section stays unpatched (a relocation).
  A64ObjectBuilder b;
  // The label is bound in this second section before the test is emitted in .text, so the distance
  // between them is not known when the unit is finished.
  b.switch_section(".text.cold", 6, 4);
  const auto far = b.new_label();
  b.bind_label(far);
  b.switch_section(".text", 6, 4);
  ColdBuf s;
  s.push({ColdKind::TbzLabel, 10, pack(37, far.index)});
  s.flush_into(b);
  const auto unit = finish(std::move(b));
  // The displacement field is still zero. Bit 37 splits into 1 at bit 31 and 5 at bit 19, and the
  // low bits hold register 10.
  EXPECT_EQ(words(unit.sections[0]), (std::vector<uint32_t>{0x36000000u | 1u << 31 | 5u << 19 | 10u}));
  ASSERT_EQ(unit.sections[0].relocs.size(), 1u);
  EXPECT_EQ(unit.sections[0].relocs[0].r_type, a64_elf::R_AARCH64_TSTBR14);
}

// Label and symbol records that need the linker must give the assembler's words plus one
// relocation each. The leading NOP moves the first relocation to offset 4, so offsets counted from
// the wrong place would show.
TEST(ColdBufFlush, AddressAndSymbolRecordsBecomeRelocations) {
  A64ObjectBuilder b;
  const auto sym = b.intern_sym("ko2vr_asm_exec_misc");
  const auto data = b.intern_sym("gKo2vrTable");
  const auto lbl = b.new_label();
  ColdBuf s;
  s.emit_word(0xD503201F);
  s.push({ColdKind::AdrpLabel, 9, lbl.index});
  s.push({ColdKind::AddLo12Label, 9, pack(10, lbl.index)});
  s.push({ColdKind::BSym, sym.index});
  s.push({ColdKind::BlSym, sym.index});
  s.push({ColdKind::AdrpSym, 3, data.index});
  s.push({ColdKind::AddLo12Sym, 3, pack(4, data.index)});
  s.push({ColdKind::BindLabel, lbl.index});
  s.flush_into(b);
  const auto unit = finish(std::move(b));
  // The symbols are called f and t here, unlike in the stream; names do not appear in the words,
  // only in the relocations checked below.
  const auto theirs = a64_mc::assemble_text_section({"nop", "adrp x9, L", "add x9, x10, :lo12:L", "b f", "bl f",
                                                     "adrp x3, t", "add x3, x4, :lo12:t", "L:"});
  EXPECT_EQ(words(unit.sections[0]), theirs);
  struct Want {
    uint64_t offset;
    uint32_t type;
    std::string symbol;
    int64_t addend;
  };
  // The label is bound after seven words, so references to it carry no symbol name and the addend
  // 28. Symbol references carry the name and addend 0, and the types 282 and 283 tell the B from
  // the BL.
  const Want want[] = {{4, 275, "", 28},   {8, 277, "", 28},  {12, 282, "ko2vr_asm_exec_misc", 0},
                       {16, 283, "ko2vr_asm_exec_misc", 0}, {20, 275, "gKo2vrTable", 0}, {24, 277, "gKo2vrTable", 0}};
  const auto& relocs = unit.sections[0].relocs;
  ASSERT_EQ(relocs.size(), std::size(want));
  for (size_t i = 0; i < relocs.size(); ++i) {
    EXPECT_EQ(relocs[i].offset, want[i].offset);
    EXPECT_EQ(relocs[i].r_type, want[i].type);
    EXPECT_EQ(relocs[i].symbol, want[i].symbol);
    EXPECT_EQ(relocs[i].addend, want[i].addend);
    // A label reference names the section it points into, while a symbol reference leaves
    // target_section empty.
    EXPECT_EQ(relocs[i].target_section.has_value(), want[i].symbol.empty());
  }
}

// Call-frame records must end up, in order, in the record opened by cfi_startproc, each tagged
// with the code offset it was lowered at.
TEST(ColdBufFlush, CallFrameRecordsLowerIntoTheOpenRecord) {
  A64ObjectBuilder b;
  b.cfi_startproc();
  ColdBuf s;
  s.emit_word(0xA9BF7BFD);
  s.push({ColdKind::CfaOffset, 16});
  // Goes through the unsigned b operand as 0xFFFFFFF0 and must come back as -16 below.
  s.push({ColdKind::RegSaved, 29, static_cast<uint32_t>(-16)});
  s.push_cfi_remember_state();
  s.emit_word(0xD503201F);
  s.push_cfi_restore_state();
  s.flush_into(b);
  b.cfi_endproc();
  const auto unit = finish(std::move(b));
  ASSERT_EQ(unit.fdes.size(), 1u);
  const auto& ops = unit.fdes[0].ops;
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, CfiKind::DefCfaOffset);
  EXPECT_EQ(ops[0].a, 16u);
  // One word, the STP, precedes this operation.
  EXPECT_EQ(ops[0].pc_delta, 4u);
  EXPECT_EQ(ops[1].kind, CfiKind::Offset);
  EXPECT_EQ(ops[1].a, 29u);
  EXPECT_EQ(ops[1].b, -16);
  EXPECT_EQ(ops[2].kind, CfiKind::RememberState);
  EXPECT_EQ(ops[3].kind, CfiKind::RestoreState);
  // Counted from the start of the procedure and not from the previous operation: the STP and the
  // NOP make 8.
  EXPECT_EQ(ops[3].pc_delta, 8u);
}

// Runs the same stream with and without an open procedure. The words must be identical in both
// runs; only the open one may yield an unwind record.
TEST(ColdBufFlushZeroFrame, WrapsEveryCallInAFrameRecord) {
  for (bool open : {true, false}) {
    A64ObjectBuilder b;
    const auto sym = b.intern_sym("callee");
    const auto lbl = b.new_label();
    if (open) b.cfi_startproc();
    ColdBuf s;
    s.push({ColdKind::BlSym, sym.index});
    s.push({ColdKind::BLabel, lbl.index});  // not a call: as flush_into
    s.emit_word(0xD503201F);
    s.push({ColdKind::BindLabel, lbl.index});
    // The label is bound just before this call, so it marks the STP of the wrapper and the BL
    // reaches back one word, from offset 24 to 20.
    s.push({ColdKind::BlLabel, lbl.index});
    s.flush_into_zero_frame(b, 32);
    if (open) b.cfi_endproc();
    const auto unit = finish(std::move(b));
    EXPECT_EQ(words(unit.sections[0]),
              a64_mc::assemble_text_section({"stp x29, x30, [sp, #-16]!", "bl callee", "ldp x29, x30, [sp], #16",
                                             "b L", "nop", "L:", "stp x29, x30, [sp, #-16]!", "bl L",
                                             "ldp x29, x30, [sp], #16"}));
    // Only the call by symbol needs the linker. Its BL sits at offset 4 because the STP comes
    // first; the call by label is patched in place.
    ASSERT_EQ(unit.sections[0].relocs.size(), 1u);
    EXPECT_EQ(unit.sections[0].relocs[0].r_type, a64_elf::R_AARCH64_CALL26);
    EXPECT_EQ(unit.sections[0].relocs[0].offset, 4u);
    if (!open) {
      EXPECT_TRUE(unit.fdes.empty());
      continue;
    }
    ASSERT_EQ(unit.fdes.size(), 1u);
    struct Want {
      CfiKind kind;
      uint32_t pc, a;
      int32_t b;
    };
    // The first call occupies offsets 0 to 12: state is remembered before the STP, the new rules
    // hold from 4, and the old ones return at 12, after the LDP. B and NOP take 12 to 20, so the
    // second call repeats the pattern from 20. With cfa_offset 32 the wrapped distance is 48, and
    // X29 and X30 lie at -48 and -40.
    const Want want[] = {
        {CfiKind::RememberState, 0, 0, 0}, {CfiKind::DefCfaOffset, 4, 48, 0}, {CfiKind::Offset, 4, 29, -48},
        {CfiKind::Offset, 4, 30, -40},     {CfiKind::DefCfaOffset, 12, 32, 0}, {CfiKind::RestoreState, 12, 0, 0},
        {CfiKind::RememberState, 20, 0, 0}, {CfiKind::DefCfaOffset, 24, 48, 0}, {CfiKind::Offset, 24, 29, -48},
        {CfiKind::Offset, 24, 30, -40},    {CfiKind::DefCfaOffset, 32, 32, 0}, {CfiKind::RestoreState, 32, 0, 0},
    };
    const auto& ops = unit.fdes[0].ops;
    ASSERT_EQ(ops.size(), std::size(want));
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(ops[i].kind, want[i].kind) << i;
      EXPECT_EQ(ops[i].pc_delta, want[i].pc) << i;
      EXPECT_EQ(ops[i].a, want[i].a) << i;
      EXPECT_EQ(ops[i].b, want[i].b) << i;
    }
  }
}

// The wrapped call in a linked object, as llvm-dwarfdump decodes its unwind table.
TEST(ColdBufFlushZeroFrame, UnwindRowsInTheLinkedObject) {
  // Builds a callee that only returns and a function that lowers SP by 32 and calls it through the
  // wrapper, then links both so an independent decoder can read the unwind table.
  A64ObjectBuilder b;
  const auto callee = b.define_func_sym("ko2vr_callee", true);
  b.emit_instruction_word(0xD65F03C0);
  b.set_sym_size(callee);
  const auto fn = b.define_func_sym("ko2vr_zero_frame", false);
  b.cfi_startproc();
  b.emit_instruction_word(0xD10083FF);  // SUB SP, SP, #32
  // Stated by hand because this SUB is emitted straight into the builder; it must agree with the
  // cfa_offset of 32 passed to the flush.
  b.cfi_def_cfa_offset(32);
  ColdBuf s;
  s.push({ColdKind::BlSym, callee.index});
  s.flush_into_zero_frame(b, 32);
  b.emit_instruction_word(0x910083FF);  // ADD SP, SP, #32
  // The ADD has returned SP to its entry value, so the distance is 0 again for the final RET.
  b.cfi_def_cfa_offset(0);
  b.emit_instruction_word(0xD65F03C0);
  b.cfi_endproc();
  b.set_sym_size(fn);
  std::vector<CompiledObjectUnit> units;
  units.push_back(finish(std::move(b)));
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  ASSERT_TRUE(linked.ok()) << linked.error();
  const auto dir = a64_mc::scratch_dir("ko2vr-zf");
  {
    // The inner scope closes the stream, so the whole object is on disk before llvm-dwarfdump
    // opens it.
    std::ofstream f(dir / "zf.so", std::ios::binary);
    f.write(reinterpret_cast<const char*>(linked->bytes.data()), linked->bytes.size());
  }
  const std::string cmd = "llvm-dwarfdump --eh-frame '" + (dir / "zf.so").string() + "' > '" +
                          (dir / "out.txt").string() + "'";
  // A missing or failing tool ends the test here instead of leaving empty output to compare.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir / "out.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  std::filesystem::remove_all(dir);
  const std::string out = ss.str();
  // The rows after the CFA moves: SP+32 in the body, SP+48 with both registers saved
  // around the call, SP+32 again after it.
  const char* const want[] = {"DW_CFA_advance_loc: 4", "DW_CFA_def_cfa_offset: +32", "DW_CFA_remember_state",
                              "DW_CFA_advance_loc: 4", "DW_CFA_def_cfa_offset: +48", "DW_CFA_offset: W29 -48",
                              "DW_CFA_offset: W30 -40", "DW_CFA_advance_loc: 8", "DW_CFA_def_cfa_offset: +32",
                              "DW_CFA_restore_state", "DW_CFA_advance_loc: 4", "DW_CFA_def_cfa_offset: +0"};
  // Each search starts after the previous hit, so the entries must occur in this order and a
  // repeated one, such as the advance by 4, needs its own occurrence. Other output between them is
  // ignored. The advance by 8 spans the BL and the LDP.
  size_t pos = 0;
  for (const char* w : want) {
    const size_t at = out.find(w, pos);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << w << "\n" << out;
    pos = at + std::strlen(w);
  }
}

// A new builder has made no labels, so index 3 is invalid and binding it must end the process with
// a message naming it. EXPECT_DEATH takes a regular expression, hence the escaped parentheses.
TEST(ColdBufFlushDeathTest, BindingALabelTheBuilderNeverMadeStops) {
  A64ObjectBuilder b;
  ColdBuf s;
  s.push({ColdKind::BindLabel, 3});
  EXPECT_DEATH(s.flush_into(b), "LabelId\\(3\\) does not exist");
}

// Pushes 5000 records into room for 4096, so the storage has to grow first; clear() must then keep
// the grown capacity, not just the reserved one.
TEST(ColdBuf, ClearKeepsTheStorage) {
  ColdBuf s(4096);
  for (int i = 0; i < 5000; ++i) s.emit_word(0xD503201F);
  const size_t cap = s.capacity();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), cap);
  s.push({ColdKind::BLabel, 1});
  s.pop_back();
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace arm32_to_a64

namespace arm32_to_a64 {
namespace {

// Each NOP is one 4-byte word, so n sets a distance of 4 * n bytes.
void nops(ColdBuf& s, size_t n) {
  for (size_t i = 0; i < n; ++i) s.emit_word(0xD503201F);
}

// A test is rewritten exactly when its label may lie beyond the reach, with
// every record counted at its largest; the rest of the streams stays as it was.
TEST(RelaxBitTests, RewritesOnlyWhatMayBeOutOfReach) {
  // The limits follow from the 4-byte test itself: forward, 4 + 8190 * 4 = 32764 just fits;
  // backward, 8192 * 4 = 32768 just fits. The cold call case is 4 + 8188 * 4 + 12 = 32768, one
  // word too far only because the BL counts as 12. The alignment case is 4 + 8187 * 4 + 16 =
  // 32768, although the real position, 32752, is already a multiple of 16 and needs no padding.
  struct Case {
    const char* what;
    size_t before, after;  // nops between the label and the test (backward) or the test and the label
    bool backward, in_cold, cold_call, align;
    size_t rewritten;
  } const cases[] = {
      {"forward at the reach", 0, 8190, false, false, false, false, 0},
      {"forward one word past", 0, 8191, false, false, false, false, 1},
      {"backward at the reach", 8192, 0, true, false, false, false, 0},
      {"backward one word past", 8193, 0, true, false, false, false, 1},
      {"into the cold stream", 0, 8190, false, true, false, false, 0},
      {"across a cold call that may get a frame record", 0, 8188, false, true, true, false, 1},
      {"across alignment counted as full padding", 0, 8187, false, false, false, true, 1},
  };
  for (const Case& c : cases) {
    A64ObjectBuilder b;
    const auto l = b.new_label();
    ColdBuf m, cold;
    if (c.backward) {
      m.push({ColdKind::BindLabel, l.index});
      nops(m, c.before);
      m.push({ColdKind::TbzLabel, 9, pack(3, l.index)});
    } else {
      m.push({ColdKind::TbzLabel, 9, pack(3, l.index)});
      // In the cold case the test is the last record of main and the label lies in the other
      // stream, which checks that distances run across the boundary.
      ColdBuf& s = c.in_cold ? cold : m;
      nops(s, c.after);
      // The call is there for its size; that it targets the same label plays no part in the
      // measurement.
      if (c.cold_call) s.push({ColdKind::BlLabel, l.index});
      if (c.align) s.push({ColdKind::Align, 0, 16});
      s.push({ColdKind::BindLabel, l.index});
    }
    const size_t main_size = m.size(), cold_size = cold.size();
    EXPECT_EQ(relax_bit_tests(m, cold, b), c.rewritten) << c.what;
    // A rewrite replaces one record with three, so each adds two; any other change in size means
    // an unrelated record was touched.
    EXPECT_EQ(m.size() + cold.size(), main_size + cold_size + 2 * c.rewritten) << c.what;
    m.flush_into(b);
    cold.flush_into(b);
    // Finishing the unit makes the builder resolve every label, the new skip labels included.
    EXPECT_TRUE(std::move(b).into_compiled_unit().ok()) << c.what;
  }
}

// The far form read back: the inverted test skips a B to the label, and one
// rewrite that pushes another test out of reach is followed by a second.
TEST(RelaxBitTests, FarFormMatchesLlvmMcAndReachesAFixpoint) {
  // The tests sit at 0 and 4 and near at 8 + 8189 * 4 = 32764, so the first test just reaches. The
  // second has an unbound label and is rewritten in round one, which moves near to 32768; the
  // first test is then rewritten in round two, giving 2.
  A64ObjectBuilder b;
  const auto near = b.new_label(), outside = b.new_label();
  ColdBuf m, cold;
  m.push({ColdKind::TbnzLabel, 20, pack(63, near.index)});  // at the reach until the rewrite below
  m.push({ColdKind::TbzLabel, 7, pack(0, outside.index)});   // bound in neither stream
  nops(m, 8189);
  m.push({ColdKind::BindLabel, near.index});
  cold.emit_word(0xD65F03C0);
  EXPECT_EQ(relax_bit_tests(m, cold, b), 2u);
  m.flush_into(b);
  cold.flush_into(b);
  // Bound in the builder only after both flushes, so the pass could not know its position, yet the
  // B to it can still be resolved.
  b.bind_label(outside);
  const auto unit = finish(std::move(b));
  // Both tests appear inverted, tbnz as tbz and tbz as tbnz, each over its own B.
  std::vector<std::string> text = {"tbz x20, #63, skip0", "b near", "skip0:", "tbnz w7, #0, skip1", "b outside",
                                   "skip1:",             ".rept 8189", "nop",  ".endr", "near:", "ret", "outside:"};
  EXPECT_EQ(words(unit.sections[0]), a64_mc::assemble_text_section(text));
}

}  // namespace
}  // namespace arm32_to_a64

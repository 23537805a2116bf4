// Object builder: sections, alignment, mapping symbols, label fixups (words
// checked by llvm-mc disassembly), symbol relocations and call-frame records.
#include "a64_elf/builder.hpp"

#include <gtest/gtest.h>

#include "a64_elf/oracle_test_util.hpp"

namespace a64_elf {
namespace {

using testing::disassemble;

// Finishing needs an rvalue, hence the cast. The caller's builder is spent afterwards, so a test
// must read its sections from the returned unit.
CompiledObjectUnit finish(A64ObjectBuilder& b) {
  auto r = std::move(b).into_compiled_unit();
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

std::string finish_error(A64ObjectBuilder& b) {
  auto r = std::move(b).into_compiled_unit();
  EXPECT_FALSE(r.ok());
  // On an unexpected success the empty string makes the caller's comparison fail too, without
  // asking a good result for its error.
  return r.ok() ? std::string() : r.error();
}

std::vector<std::uint32_t> words(const ElfSection& s) {
  std::vector<std::uint32_t> w;
  // A tail shorter than four bytes is left out.
  for (std::size_t i = 0; i + 4 <= s.data.size(); i += 4) w.push_back(load_u32(s.data.data() + i));
  return w;
}

TEST(Builder, NewBuilderHoldsTextAsSectionZero) {
  A64ObjectBuilder b;
  ASSERT_EQ(b.section_count(), 1u);
  EXPECT_EQ(b.section(0).name, ".text");
  EXPECT_EQ(b.section(0).flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(b.section(0).align, 4u);
  EXPECT_EQ(b.section(0).sh_type, SHT_PROGBITS);
  EXPECT_TRUE(b.section(0).data.empty());
  EXPECT_EQ(b.switch_section(".rodata", SHF_ALLOC, 8), 1u);
  // The differing flags and alignment are ignored for a known name, as the next two checks show.
  // Later tests rely on this when they return to ".text" with zeros.
  EXPECT_EQ(b.switch_section(".text", 0, 64), 0u);
  EXPECT_EQ(b.section(0).flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(b.section(0).align, 4u);
}

TEST(Builder, BssAlignmentOnlyGrows) {
  A64ObjectBuilder b;
  // A request of 0 is stored as 1.
  std::size_t bss = b.switch_bss(0);
  EXPECT_EQ(b.section(bss).align, 1u);
  EXPECT_EQ(b.section(bss).sh_type, SHT_NOBITS);
  EXPECT_EQ(b.section(bss).flags, SHF_WRITE | SHF_ALLOC);
  b.emit_zero_bytes(24);
  b.switch_section(".text", 6, 4);
  EXPECT_EQ(b.switch_bss(64), bss);
  // The smaller request finds the same section and must not lower the 64 set just before.
  EXPECT_EQ(b.switch_bss(16), bss);
  EXPECT_EQ(b.section(bss).align, 64u);
  // The length survives switching away and back, although the section type stores no bytes in a
  // file.
  EXPECT_EQ(b.section(bss).data.size(), 24u);
}

TEST(Builder, AlignPadsWithNopsOrZeros) {
  struct Case {
    bool exec;
    std::size_t start;
    std::uint64_t n;
    std::size_t nops, zeros;
    std::uint64_t align_after;
  };
  // Offset 20 needs 12 bytes to reach 32, three whole words, so code gets NOPs and data gets
  // zeros. Offset 21 needs 11, so even code gets zeros. At 16 nothing is added but the alignment
  // still rises, while n of 0 or 1 leaves the initial 4.
  const Case cases[] = {
      {true, 20, 16, 3, 0, 16}, {true, 21, 16, 0, 11, 16}, {false, 20, 16, 0, 12, 16},
      {true, 16, 16, 0, 0, 16}, {true, 20, 0, 0, 0, 4},    {true, 21, 1, 0, 0, 4},
      {false, 3, 8, 0, 5, 8},
  };
  for (const Case& c : cases) {
    A64ObjectBuilder b;
    if (!c.exec) b.switch_section(".data", SHF_ALLOC | SHF_WRITE, 4);
    b.emit_zero_bytes(c.start);
    b.align(c.n);
    const ElfSection& s = b.section(b.current_section());
    // This must stop the case on a mismatch, because the loops below index the data by the
    // expected counts.
    ASSERT_EQ(s.data.size(), c.start + 4 * c.nops + c.zeros) << c.start << " " << c.n;
    for (std::size_t i = 0; i < c.nops; ++i) EXPECT_EQ(load_u32(s.data.data() + c.start + 4 * i), A64_NOP);
    for (std::size_t i = 0; i < c.zeros; ++i) EXPECT_EQ(s.data[c.start + i], 0);
    EXPECT_EQ(s.align, c.align_after);
  }
}

TEST(Builder, MappingSymbolsFollowCodeAndData) {
  A64ObjectBuilder b;
  b.emit_instruction_word(A64_NOP);
  b.emit_instruction_word(A64_NOP);
  b.align(16);  // fill keeps the state: no new record
  b.emit_data_u32(7);
  b.emit_instruction_word(A64_NOP);
  b.switch_section(".rodata", SHF_ALLOC, 4);
  b.emit_instruction_word(A64_NOP);  // no SHF_EXECINSTR: data
  // The section is already in the data state, so this adds no second record.
  b.emit_data_u64(1);
  CompiledObjectUnit u = finish(b);
  struct Expect {
    const char* name;
    std::size_t section;
    std::uint64_t value;
  };
  // Two NOPs end at 8 and the fill reaches 16, where data starts; its four bytes put the next code
  // at 20. The state is kept per section, so ".rodata" opens with its own record at 0.
  const Expect expect[] = {{"$x", 0, 0}, {"$d", 0, 16}, {"$x", 0, 20}, {"$d", 1, 0}};
  ASSERT_EQ(u.symbols.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(u.symbols[i].name, expect[i].name);
    EXPECT_EQ(u.symbols[i].section, expect[i].section);
    EXPECT_EQ(u.symbols[i].value, expect[i].value);
    EXPECT_FALSE(u.symbols[i].global);
  }
}

// Label references inside one section, resolved in place; llvm-mc tells what
// each patched word means. Label `at` words ahead (negative: behind).
TEST(Builder, SameSectionBranchesDisassembleToTheirTargets) {
  struct Case {
    const char* what;
    int at;
    std::string expect;
  };
  // At distance 1 the plain and conditional branches turn into a NOP, while bl and adr keep their
  // word because they write a register. The cases at 2 or more and the negative ones show the sign
  // and the scaling by 4.
  const Case cases[] = {
      {"b", 1, "nop"},          {"b", 2, "b #8"},
      {"b", -3, "b #-12"},      {"bl", 1, "bl #4"},
      {"b.ne", 1, "nop"},       {"b.ne", 5, "b.ne #20"},
      {"b.ne", -2, "b.ne #-8"}, {"cbz", 3, "cbz x7, #12"},
      {"cbz", -1, "cbz x7, #-4"}, {"cbnz", 1, "nop"},
      {"cbnz", 4, "cbnz w2, #16"}, {"tbz", 1, "nop"},
      {"tbz", 2, "tbz w10, #3, #8"}, {"tbz40", -4, "tbz x10, #40, #-16"},
      {"tbnz", 6, "tbnz w5, #1, #24"}, {"adr", 1, "adr x4, #4"},
      {"adr", -5, "adr x4, #-20"},
  };
  for (const Case& c : cases) {
    A64ObjectBuilder b;
    LabelId l = b.new_label();
    const std::string what = c.what;
    // Each name emits exactly one word, so the offset taken just before the call identifies the
    // patched word.
    auto emit_ref = [&] {
      if (what == "b") b.emit_b_label(l);
      if (what == "bl") b.emit_bl_label(l);
      if (what == "b.ne") b.emit_b_cond_label(1, l);
      if (what == "cbz") b.emit_cbz_label(1, 7, l);
      // CBNZ has no method of its own, so its finished word comes from the test and the fixup only
      // fills in the distance. TBNZ and ADR below work the same way.
      if (what == "cbnz") b.emit_label_fixup_word(0x35000002, FixupKind::CondBr19, l);
      if (what == "tbz") b.emit_tbz_label(3, l);
      // Bit 40 exercises the split bit number, and the register then prints as x10 instead of w10.
      if (what == "tbz40") b.emit_tbz_label(40, l);
      if (what == "tbnz") b.emit_label_fixup_word(0x37080005, FixupKind::TstBr14, l);
      if (what == "adr") b.emit_label_fixup_word(0x10000004, FixupKind::Adr21, l);
    };
    // This word moves the reference and the label off offset 0, so a label's offset can't pass for
    // its distance.
    b.emit_instruction_word(A64_NOP);
    std::size_t ref_at = 0;
    if (c.at > 0) {
      ref_at = b.current_offset();
      emit_ref();
      // The reference itself is the first word of the distance, so one filler fewer is needed. For
      // 2 the reference is at 4 and the label at 12, which gives #8.
      for (int i = 1; i < c.at; ++i) b.emit_instruction_word(A64_NOP);
      b.bind_label(l);
    } else {
      b.bind_label(l);
      // Behind the reference the fillers make up the whole distance: for -3 the label is at 4 and
      // the reference at 16, which gives #-12.
      for (int i = 0; i < -c.at; ++i) b.emit_instruction_word(A64_NOP);
      ref_at = b.current_offset();
      emit_ref();
    }
    b.emit_instruction_word(A64_NOP);
    CompiledObjectUnit u = finish(b);
    EXPECT_TRUE(u.sections[0].relocs.empty());
    // The word is disassembled alone, so the printed target is the encoded distance, not an offset
    // in the section.
    auto text = disassemble({words(u.sections[0])[ref_at / 4]});
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], c.expect) << c.what << " " << c.at;
  }
}

TEST(Builder, BranchReachBoundaries) {
  struct Case {
    const char* what;
    std::int64_t distance;
    std::string error;  // empty: resolves
  };
  // For each field the positive limit is the first distance that fails, while the same negative
  // distance still fits. The b.eq case at 2^20 - 4 is the last word it can reach forwards. The two
  // b cases grow the section to about 128 MiB, so they dominate the memory this test needs.
  const Case cases[] = {
      {"b.eq", 1 << 20, "condbr19 out of range (1048576)"},
      {"b.eq", -(1 << 20), ""},
      {"b.eq", (1 << 20) - 4, ""},
      {"tbz", 1 << 15, "tstbr14 out of range (32768)"},
      {"tbz", -(1 << 15), ""},
      {"adr", 1 << 20, "adr21 out of range (1048576)"},
      {"adr", -(1 << 20), ""},
      {"b", std::int64_t(1) << 27, "branch26 out of range (134217728)"},
      {"b", -(std::int64_t(1) << 27), ""},
  };
  for (const Case& c : cases) {
    A64ObjectBuilder b;
    LabelId l = b.new_label();
    std::string what = c.what;
    auto emit_ref = [&] {
      if (what == "b.eq") b.emit_b_cond_label(0, l);
      if (what == "tbz") b.emit_tbz_label(0, l);
      if (what == "adr") b.emit_label_fixup_word(0x10000000, FixupKind::Adr21, l);
      if (what == "b") b.emit_b_label(l);
    };
    if (c.distance > 0) {
      emit_ref();
      // The reference takes four bytes of the distance itself, so the filler is four shorter.
      b.emit_zero_bytes(static_cast<std::size_t>(c.distance - 4));
      b.bind_label(l);
    } else {
      b.bind_label(l);
      // The label is at 0 and the reference right after the filler, so the distance is exactly the
      // negative value.
      b.emit_zero_bytes(static_cast<std::size_t>(-c.distance));
      emit_ref();
    }
    auto r = std::move(b).into_compiled_unit();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() isn't called on a
      // good result.
      EXPECT_TRUE(r.ok()) << c.what << " " << c.distance << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what << " " << c.distance;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Builder, CrossSectionReferencesBecomeSectionRelocations) {
  A64ObjectBuilder b;
  std::size_t cold = b.switch_section(".text.cold", SHF_ALLOC | SHF_EXECINSTR, 4);
  // The filler puts the label at 12, so its addend can't be confused with a missing one.
  b.emit_zero_bytes(12);
  LabelId far = b.new_label();
  b.bind_label(far);
  b.switch_section(".text", 0, 0);
  LabelId near = b.new_label();
  b.emit_tbz_label(2, far);
  b.emit_bl_label(far);
  b.emit_b_label(far);
  b.emit_b_cond_label(3, far);
  b.emit_label_fixup_word(0x10000001, FixupKind::Adr21, far);
  // Five words come before it, so near is bound at 20. That is the addend expected for index 5.
  b.bind_label(near);
  b.emit_label_fixup_word(0x90000001, FixupKind::AdrpLabel, near);  // same section: still a relocation
  b.emit_label_fixup_word(0x91000021, FixupKind::AddLo12Label, far);
  CompiledObjectUnit u = finish(b);
  // One type for each reference, in emission order. The B and BL fixups share a kind and differ
  // only by the link flag, which must show up here as JUMP26 against CALL26.
  const std::uint32_t types[] = {R_AARCH64_TSTBR14, R_AARCH64_CALL26, R_AARCH64_JUMP26, R_AARCH64_CONDBR19,
                                 R_AARCH64_ADR_PREL_LO21, R_AARCH64_ADR_PREL_PG_HI21, R_AARCH64_ADD_ABS_LO12_NC};
  const auto& relocs = u.sections[0].relocs;
  ASSERT_EQ(relocs.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(relocs[i].r_type, types[i]);
    EXPECT_EQ(relocs[i].offset, 4 * i);
    EXPECT_TRUE(relocs[i].symbol.empty());
    // Only index 5 refers to near, in section 0; the others aim at far in the cold section.
    EXPECT_EQ(relocs[i].target_section, i == 5 ? 0 : cold);
    EXPECT_EQ(relocs[i].addend, i == 5 ? 20 : 12);
  }
}

TEST(Builder, WordDiffPairs) {
  {
    A64ObjectBuilder b;
    LabelId a = b.new_label(), c = b.new_label();
    b.bind_label(c);
    b.emit_zero_bytes(40);
    b.bind_label(a);
    b.switch_section(".rodata", SHF_ALLOC, 4);
    b.emit_label_diff_word(a, c);  // word in another section than the labels: allowed
    b.emit_label_diff_word(c, a);
    CompiledObjectUnit u = finish(b);
    EXPECT_EQ(load_u32(u.sections[1].data.data()), 40u);
    // Swapped labels give the negative distance, stored as a wrapped 32-bit word.
    EXPECT_EQ(load_u32(u.sections[1].data.data() + 4), static_cast<std::uint32_t>(-40));
  }
  struct Case {
    bool bind_first, bind_second, second_elsewhere;
    std::string error;
  };
  // The first label is tested before the second, so when it is unbound the message names it. A
  // second label that is unbound or in another section gives the pair error.
  const Case cases[] = {
      {true, true, true, "invalid WordDiff label pair"},
      {true, false, false, "invalid WordDiff label pair"},
      {false, true, false, "unbound local label LabelId(1)"},
  };
  for (const Case& c : cases) {
    A64ObjectBuilder b;
    // This label only shifts the numbering, so that a gets index 1, the number in the expected
    // message.
    LabelId zero = b.new_label();
    (void)zero;
    LabelId a = b.new_label(), s = b.new_label();
    if (c.bind_first) b.bind_label(a);
    if (c.second_elsewhere) b.switch_section(".other", SHF_ALLOC, 4);
    if (c.bind_second) b.bind_label(s);
    b.emit_label_diff_word(a, s);
    EXPECT_EQ(finish_error(b), c.error);
  }
}

TEST(Builder, UnboundBranchLabelIsAnError) {
  A64ObjectBuilder b;
  for (int i = 0; i < 3; ++i) b.new_label();
  // Index 2 is the last of the three labels made above, so the handle is valid and merely unbound.
  // An index beyond the list would abort instead of returning an error.
  b.emit_b_label(LabelId{2});
  EXPECT_EQ(finish_error(b), "unbound local label LabelId(2)");
}

TEST(Builder, CallsToHiddenFunctionsInTheSameSectionResolveInPlace) {
  A64ObjectBuilder b;
  SymId before = b.define_func_sym("before", true);
  b.emit_instruction_word(0xD65F03C0);
  // Interned before it is defined, so the branch below is emitted while the target is unknown and
  // must still resolve at the end.
  SymId after = b.intern_sym("after");
  SymId visible = b.intern_sym("visible");
  SymId elsewhere = b.intern_sym("elsewhere");
  b.emit_bl_sym(before);                                       // 4: resolved
  b.emit_b_sym(after);                                         // 8: resolved
  b.emit_bl_sym(visible);                                      // 12: default visibility
  b.emit_bl_sym(elsewhere);                                    // 16: other section
  b.emit_instruction_word(A64_BL);
  b.add_sym_reloc(20, before, R_AARCH64_CALL26, 8);            // 20: non-zero addend
  b.emit_adrp_sym(3, before);                                  // 24
  b.emit_add_lo12_sym(3, 3, before);                           // 28
  b.define_func_sym("after", true);
  b.emit_instruction_word(0xD65F03C0);
  b.define_func_sym("visible", false);
  b.emit_instruction_word(0xD65F03C0);
  b.switch_section(".text.other", SHF_ALLOC | SHF_EXECINSTR, 4);
  b.define_func_sym("elsewhere", true);
  b.emit_instruction_word(0xD65F03C0);
  CompiledObjectUnit u = finish(b);
  auto text = disassemble(words(u.sections[0]));
  // The call is at 4 and its target at 0. The branch below is at 8 and "after" is defined at 32,
  // which gives 24.
  EXPECT_EQ(text[1], "bl #-4");
  EXPECT_EQ(text[2], "b #24");
  struct Expect {
    std::uint64_t offset;
    const char* name;
    std::uint32_t type;
    std::int64_t addend;
  };
  // The two resolved branches at 4 and 8 are missing from this list. What remains keeps emission
  // order, and each entry fails a different condition of the in-place rule: visibility, section,
  // addend, or being a branch at all.
  const Expect expect[] = {{12, "visible", R_AARCH64_CALL26, 0},
                           {16, "elsewhere", R_AARCH64_CALL26, 0},
                           {20, "before", R_AARCH64_CALL26, 8},
                           {24, "before", R_AARCH64_ADR_PREL_PG_HI21, 0},
                           {28, "before", R_AARCH64_ADD_ABS_LO12_NC, 0}};
  const auto& relocs = u.sections[0].relocs;
  ASSERT_EQ(relocs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(relocs[i].offset, expect[i].offset);
    EXPECT_EQ(relocs[i].symbol, expect[i].name);
    EXPECT_EQ(relocs[i].r_type, expect[i].type);
    EXPECT_EQ(relocs[i].addend, expect[i].addend);
    EXPECT_FALSE(relocs[i].target_section);
  }
  // The address words keep a zero immediate, as the relocation carries all that the linker needs.
  EXPECT_EQ(disassemble({words(u.sections[0])[6]})[0], "adrp x3, #0");
  EXPECT_EQ(disassemble({words(u.sections[0])[7]})[0], "add x3, x3, #0");
}

TEST(Builder, SymbolsOfTheUnit) {
  A64ObjectBuilder b;
  // Never defined, so it must come out with no section and as global.
  b.intern_sym("import_only");
  b.emit_instruction_word(A64_NOP);
  SymId f = b.define_func_sym("f", false);
  b.emit_instruction_word(A64_NOP);
  b.emit_instruction_word(A64_NOP);
  // Called right after the two words of f, which starts at 4: 12 - 4 gives the size 8 checked
  // below.
  b.set_sym_size(f);
  // Defined at 12 in ".text", past the offset 0 of the section that is current when its size is
  // set.
  SymId l = b.define_local_func_sym("local");
  b.switch_section(".rodata", SHF_ALLOC, 8);
  b.set_sym_size(l);  // offset 0 in another section: negative size becomes 0
  b.define_object_sym("table", true);
  b.emit_data_u64(0);
  CompiledObjectUnit u = finish(b);
  ASSERT_EQ(u.symbols.size(), 6u);  // $x, $d, then the four entries
  // Mapping symbols come first, and the entries follow in the order their names were first seen.
  const ElfSymbol& imp = u.symbols[2];
  EXPECT_EQ(imp.name, "import_only");
  EXPECT_TRUE(imp.global);
  EXPECT_FALSE(imp.section);
  EXPECT_EQ(imp.kind, STT_NOTYPE);
  const ElfSymbol& fs = u.symbols[3];
  EXPECT_EQ(fs.value, 4u);
  EXPECT_EQ(fs.size, 8u);
  EXPECT_EQ(fs.kind, STT_FUNC);
  EXPECT_TRUE(fs.global);
  EXPECT_EQ(fs.visibility, STV_DEFAULT);
  EXPECT_FALSE(u.symbols[4].global);
  EXPECT_EQ(u.symbols[4].size, 0u);
  EXPECT_EQ(u.symbols[5].kind, STT_OBJECT);
  EXPECT_EQ(u.symbols[5].visibility, STV_HIDDEN);
  EXPECT_EQ(u.symbols[5].section, 1u);
}

TEST(Builder, CallFrameRecords) {
  A64ObjectBuilder b;
  b.cfi_offset(30, -8);  // no record open: no trace
  b.emit_instruction_word(A64_NOP);
  b.cfi_startproc();
  b.emit_instruction_word(0xA9BF7BFD);
  b.cfi_def_cfa_offset(16);
  b.cfi_offset(29, -16);
  b.cfi_offset(30, -8);
  b.emit_instruction_word(A64_NOP);
  b.cfi_remember_state();
  b.cfi_restore_state();
  b.emit_instruction_word(0xD65F03C0);
  b.cfi_endproc();
  b.cfi_def_cfa_offset(32);  // closed: no trace
  b.cfi_startproc();         // discarded by the next one
  b.emit_instruction_word(A64_NOP);
  // This record starts at 20, after the word of the discarded one, so its start tells the two
  // apart.
  b.cfi_startproc();
  b.emit_instruction_word(A64_NOP);
  b.cfi_endproc();
  b.cfi_startproc();  // still open at the end: dropped
  b.emit_instruction_word(A64_NOP);
  CompiledObjectUnit u = finish(b);
  // Four records are opened but only two are closed while current, so only those two reach the
  // unit.
  ASSERT_EQ(u.fdes.size(), 2u);
  const FdeRecord& r = u.fdes[0];
  EXPECT_EQ(r.start, 4u);
  EXPECT_EQ(r.length, 12u);
  ASSERT_EQ(r.ops.size(), 5u);
  const CfiKind kinds[] = {CfiKind::DefCfaOffset, CfiKind::Offset, CfiKind::Offset, CfiKind::RememberState,
                           CfiKind::RestoreState};
  // The record starts at 4. The first three operations come after one word, at offset 8, and the
  // last two after another, at 12.
  const std::uint32_t deltas[] = {4, 4, 4, 8, 8};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.ops[i].kind, kinds[i]);
    EXPECT_EQ(r.ops[i].pc_delta, deltas[i]);
  }
  EXPECT_EQ(r.ops[1].a, 29u);
  EXPECT_EQ(r.ops[1].b, -16);
  EXPECT_EQ(u.fdes[1].start, 20u);
  EXPECT_EQ(u.fdes[1].length, 4u);
}

TEST(Builder, CallerRelocationsComeFirst) {
  A64ObjectBuilder b;
  std::size_t data = b.switch_section(".data.rel.ro", SHF_ALLOC | SHF_WRITE, 8);
  SymId f = b.intern_sym("f");
  b.emit_data_u64(0);
  b.add_sym_reloc(0, f, R_AARCH64_ABS64, 4);
  b.emit_data_u64(0);
  // Added after the symbol relocation and for a later offset, yet expected first below: it enters
  // the section's list at once, while the other waits for the end.
  b.add_section_reloc(data, ElfReloc{std::nullopt, {}, 8, 0x40, R_AARCH64_RELATIVE});
  LabelId l = b.new_label();
  b.bind_label(l);
  b.switch_section(".text", 0, 0);
  b.emit_label_fixup_word(0x90000000, FixupKind::AdrpLabel, l);
  b.switch_section(".data.rel.ro", 0, 0);
  // Data appended after the label must not move it: the addend checked below stays 16.
  b.emit_data_u32(0);
  CompiledObjectUnit u = finish(b);
  const auto& r = u.sections[data].relocs;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].r_type, R_AARCH64_RELATIVE);
  EXPECT_EQ(r[1].r_type, R_AARCH64_ABS64);
  EXPECT_EQ(r[1].symbol, "f");
  EXPECT_EQ(r[1].addend, 4);
  ASSERT_EQ(u.sections[0].relocs.size(), 1u);
  EXPECT_EQ(u.sections[0].relocs[0].target_section, data);
  EXPECT_EQ(u.sections[0].relocs[0].addend, 16);
}

// Suites named with a DeathTest suffix are run before the others by GoogleTest.
TEST(BuilderDeathTest, UseAfterFinishingAborts) {
  A64ObjectBuilder b;
  b.emit_instruction_word(A64_NOP);
  (void)finish(b);
  // push_word reads the section's flags through cur(), so it dies before anything is appended.
  EXPECT_DEATH(b.emit_instruction_word(A64_NOP), "object builder used after into_compiled_unit");
}

}  // namespace
}  // namespace a64_elf

// .eh_frame bytes: the CIE, FDE framing and call-frame instruction forms, and
// a linked file read back by llvm-dwarfdump.
#include "a64_elf/eh_frame.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "a64_elf/et_dyn.hpp"
#include "a64_elf/oracle_test_util.hpp"

namespace a64_elf::eh_frame {
namespace {

// Cuts the instruction bytes out of one FDE so that a test can compare them without its framing;
// fde_at is the offset of the FDE's length field.
Bytes fde_instructions(const EhFrame& f, std::size_t fde_at) {
  // Instructions start after length, CIE pointer, pc_begin, pc_range and the
  // augmentation length; the DW_CFA_nop padding is included.
  const std::uint32_t len = load_u32(f.bytes.data() + fde_at);
  // The skipped 17 bytes are four 4-byte fields and one single byte. The length field does not
  // count itself, hence the 4 in the end position: a length of 20 ends the FDE 24 bytes after
  // fde_at and leaves 7 instruction bytes.
  return Bytes(f.bytes.begin() + static_cast<long>(fde_at + 17), f.bytes.begin() + static_cast<long>(fde_at + 4 + len));
}

TEST(EhFrame, NoRecordsNoBytes) {
  EhFrame f = build_eh_frame({});
  EXPECT_TRUE(f.bytes.empty());
  EXPECT_TRUE(f.relocs.empty());
}

TEST(EhFrame, CieAndEmptyFde) {
  FdeRecord r;
  r.section = 3;
  r.start = 0x40;
  r.length = 0x18;
  EhFrame f = build_eh_frame(std::vector<FdeRecord>{r});
  const Bytes cie = {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0x7A, 0x52, 0, 4, 0x78, 0x1E, 1, 0x1B, 0x0C, 0x1F, 0, 0, 0, 0, 0};
  // The CIE takes 24 bytes, and an FDE without instructions has 17, padded to 24.
  ASSERT_EQ(f.bytes.size(), 48u);
  EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 24), cie);
  // The length is 20 because it leaves out its own 4 bytes. The CIE pointer is the distance from
  // its own field, at offset 28, back to the CIE at 0. The pc_begin bytes stay zero, and the start
  // 0x40 shows up only as the addend below.
  const Bytes fde = {20, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(f.bytes.begin() + 24, f.bytes.end()), fde);
  ASSERT_EQ(f.relocs.size(), 1u);
  EXPECT_EQ(f.relocs[0].offset, 32u);
  EXPECT_EQ(f.relocs[0].section, 3u);
  EXPECT_EQ(f.relocs[0].addend, 0x40);
}

TEST(EhFrame, InstructionForms) {
  struct Case {
    std::vector<CfiOp> ops;
    Bytes expect;
  };
  using K = CfiKind;
  // Each op lists kind, pc_delta, a and b. Advances are stored divided by 4: 252 gives 63, the
  // largest value that fits in the opcode byte, 300 gives 75 in one extra byte, and 2000 gives
  // 500, stored as F4 01. Save offsets are divided by -8: -56 gives 7, while 520 gives -65, which
  // needs two signed LEB128 bytes, BF 7F. In the remember/restore case the last op lies at 4,
  // behind the current location 8, so no advance is written for it.
  const Case cases[] = {
      {{{K::DefCfaOffset, 4, 64, 0}}, {0x41, 0x0E, 0x40}},
      {{{K::DefCfaOffset, 0, 16, 0}}, {0x0E, 0x10}},
      {{{K::DefCfaOffset, 300, 16, 0}}, {0x02, 75, 0x0E, 0x10}},
      {{{K::DefCfaOffset, 252, 16, 0}}, {0x40 + 63, 0x0E, 0x10}},
      {{{K::DefCfaOffset, 2000, 16, 0}}, {0x03, 0xF4, 0x01, 0x0E, 0x10}},
      {{{K::DefCfaOffset, 0x40000, 16, 0}}, {0x04, 0x00, 0x00, 0x01, 0x00, 0x0E, 0x10}},
      {{{K::DefCfaOffset, 8, 200, 0}}, {0x42, 0x0E, 0xC8, 0x01}},
      {{{K::Offset, 0, 30, -56}}, {0x9E, 0x07}},
      {{{K::Offset, 0, 29, 0}}, {0x9D, 0x00}},
      {{{K::Offset, 0, 70, -16}}, {0x05, 70, 0x02}},
      {{{K::Offset, 0, 19, -1024}}, {0x93, 0x80, 0x01}},
      // Above the CFA: DW_CFA_offset_extended_sf with a negative factored offset.
      {{{K::Offset, 0, 19, 16}}, {0x11, 19, 0x7E}},
      {{{K::Offset, 0, 70, 8}}, {0x11, 70, 0x7F}},
      {{{K::Offset, 0, 30, 520}}, {0x11, 30, 0xBF, 0x7F}},
      {{{K::RememberState, 8, 0, 0}, {K::RestoreState, 8, 0, 0}, {K::RestoreState, 4, 0, 0}}, {0x42, 0x0A, 0x0B, 0x0B}},
      {{{K::DefCfaOffset, 4, 16, 0}, {K::Offset, 4, 29, -16}, {K::Offset, 4, 30, -8}, {K::DefCfaOffset, 20, 0, 0}},
       {0x41, 0x0E, 0x10, 0x9D, 0x02, 0x9E, 0x01, 0x44, 0x0E, 0x00}},
  };
  for (const Case& c : cases) {
    FdeRecord r;
    r.ops = c.ops;
    // Longer than the largest pc_delta in the table, 0x40000, so that the ops of each case lie
    // inside the function.
    r.length = 0x40000 + 8;
    EhFrame f = build_eh_frame(std::vector<FdeRecord>{r});
    EXPECT_EQ(f.bytes.size() % 8, 0u);
    Bytes expect = c.expect;
    // Padding depends on the whole FDE, not on the instructions alone: 3 instruction bytes make 20
    // with the header, are padded to 24 and so compare as 7 bytes.
    expect.resize(align_up(17 + expect.size(), 8) - 17, 0);
    EXPECT_EQ(fde_instructions(f, 24), expect) << c.ops.size() << " ops, first at " << c.ops[0].pc_delta;
  }
}

TEST(EhFrame, OffsetOffTheFactorAborts) {
  // Both signs are tried because the remainder takes the sign of the offset: -12 % 8 is -4, which
  // is still nonzero and must abort as 4 does.
  for (std::int32_t b : {-12, -4, 4, 20}) {
    FdeRecord r;
    r.ops = {{CfiKind::Offset, 0, 29, b}};
    EXPECT_DEATH(build_eh_frame(std::vector<FdeRecord>{r}),
                 "call-frame offset " + std::to_string(b) + " of register 29 is not a multiple of 8");
  }
}

TEST(EhFrame, FdesStartOnMultiplesOfEight) {
  std::vector<FdeRecord> records(3);
  records[0].ops = {{CfiKind::DefCfaOffset, 4, 16, 0}};  // 3 bytes: FDE of 24
  records[1].ops.assign(9, {CfiKind::Offset, 0, 19, -8});  // 18 bytes: FDE of 40
  EhFrame f = build_eh_frame(records);
  // The FDEs start at 24, 48 and 88, and pc_begin lies 8 bytes into each. The third record has no
  // ops and takes 24 bytes, which gives the total of 112.
  ASSERT_EQ(f.relocs.size(), 3u);
  EXPECT_EQ(f.relocs[0].offset, 24u + 8);
  EXPECT_EQ(f.relocs[1].offset, 48u + 8);
  EXPECT_EQ(f.relocs[2].offset, 88u + 8);
  EXPECT_EQ(f.bytes.size(), 112u);
  // With the only CIE at offset 0, the pointer's value equals the offset of the pointer field
  // itself, 4 bytes before pc_begin.
  for (const auto& r : f.relocs) EXPECT_EQ(load_u32(f.bytes.data() + r.offset - 4), r.offset - 4);  // CIE pointer
}

// Two units with framed functions: llvm-dwarfdump reads the CIE and one FDE
// per function with the function's own address range and CFA rules.
TEST(EhFrame, LinkedFileReadsBackWithDwarfdump) {
  std::vector<CompiledObjectUnit> units;
  for (int u = 0; u < 2; ++u) {
    // A fresh builder per unit, since into_compiled_unit is called on the moved builder at the end
    // of the loop body.
    A64ObjectBuilder b;
    if (u == 1) b.emit_zero_bytes(64);  // the function is not at its section's start
    b.define_func_sym(u == 0 ? "first" : "second", false);
    b.cfi_startproc();
    b.emit_instruction_word(0xA9BF7BFD);  // stp x29, x30, [sp, #-16]!
    // Each rule follows the instruction that makes it true, because it holds from the next address
    // on. The store lowers sp by 16, so the CFA is now sp + 16, with x29 at CFA - 16 and x30 at
    // CFA - 8.
    b.cfi_def_cfa_offset(16);
    b.cfi_offset(29, -16);
    b.cfi_offset(30, -8);
    if (u == 1) b.cfi_offset(19, 16);  // a slot above the CFA
    b.emit_instruction_word(0xA8C17BFD);  // ldp x29, x30, [sp], #16
    b.cfi_def_cfa_offset(0);
    b.emit_instruction_word(0xD65F03C0);
    b.cfi_endproc();
    auto r = std::move(b).into_compiled_unit();
    ASSERT_TRUE(r.ok());
    units.push_back(std::move(r).value());
  }
  auto linked = et_dyn::link_aarch64_et_dyn(units);
  ASSERT_TRUE(linked.ok()) << linked.error();
  const auto path = testing::scratch_dir("eh_frame") / "frames.so";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tools below open it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(linked->bytes.data()), static_cast<std::streamsize>(linked->bytes.size()));
  const std::string out = testing::oracle("llvm-dwarfdump --eh-frame " + path.string());
  const std::string syms = testing::oracle("llvm-readelf --dyn-syms " + path.string());
  // Finds the symbol's line by its name at the line end, goes back to the line start and reads the
  // 16 hex digits that follow the index and its colon. The space and newline around the name keep
  // it from matching part of a longer one.
  auto address_of = [&](const std::string& name) {
    auto at = syms.find(" " + name + "\n");
    auto line_start = syms.rfind('\n', at);
    return std::stoull(syms.substr(syms.find(':', line_start) + 2, 16), nullptr, 16);
  };
  EXPECT_NE(out.find("CIE"), std::string::npos) << out;
  EXPECT_NE(out.find("Augmentation:          \"zR\""), std::string::npos) << out;
  EXPECT_NE(out.find("Return address column: 30"), std::string::npos) << out;
  for (const char* name : {"first", "second"}) {
    char range[64];
    const auto a = static_cast<unsigned long long>(address_of(name));
    // Three 4-byte instructions, so the range ends 12 bytes after the symbol's address.
    std::snprintf(range, sizeof range, "pc=%08llx...%08llx", a, a + 12);
    EXPECT_NE(out.find(range), std::string::npos) << range << "\n" << out;
  }
  EXPECT_NE(out.find("DW_CFA_def_cfa_offset: +16"), std::string::npos) << out;
  EXPECT_NE(out.find("DW_CFA_offset: W30 -8"), std::string::npos) << out;
  EXPECT_NE(out.find("DW_CFA_offset: W29 -16"), std::string::npos) << out;
  EXPECT_NE(out.find("DW_CFA_offset_extended_sf: W19 16"), std::string::npos) << out;
  // CIE, two FDEs and a 4-byte terminator that build_eh_frame does not write. The FDEs hold 10 and
  // 13 instruction bytes, making 27 and 30 with the header, and both are padded to 32.
  EXPECT_EQ(linked->eh_frame_size, 24u + 2 * 32u + 4u);
}

}  // namespace
}  // namespace a64_elf::eh_frame

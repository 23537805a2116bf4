// Running linked code: a two-unit plugin (cross-unit hidden call, PLT call to
// an import, RELATIVE and symbolic ABS64 data, ADRP/ADD/LDR address forms) is
// loaded by a small static AArch64 loader of ours under qemu-aarch64.
#include <gtest/gtest.h>

#include <fstream>

#include "a64_elf/et_dyn.hpp"
#include "a64_elf/oracle_test_util.hpp"

namespace a64_elf::et_dyn {
namespace {

// Instruction words (checked with llvm-mc -show-encoding).
constexpr std::uint32_t kStpFrame = 0xA9BE7BFD;  // stp x29, x30, [sp, #-32]!
constexpr std::uint32_t kStrX19 = 0xF9000BF3;    // str x19, [sp, #16]
constexpr std::uint32_t kMovX19X1 = 0xAA0103F3;  // mov x19, x1
constexpr std::uint32_t kMovX1X19 = 0xAA1303E1;  // mov x1, x19
constexpr std::uint32_t kMovX2_5 = 0xD28000A2;   // mov x2, #5
constexpr std::uint32_t kLdrX10X9 = 0xF940012A;  // ldr x10, [x9]
constexpr std::uint32_t kLdrX11X10 = 0xF940014B; // ldr x11, [x10]
constexpr std::uint32_t kAddX0X11 = 0x8B0B0000;  // add x0, x0, x11
constexpr std::uint32_t kLdrX12X12 = 0xF940018C; // ldr x12, [x12]
constexpr std::uint32_t kAddX0X12 = 0x8B0C0000;  // add x0, x0, x12
constexpr std::uint32_t kLdrX19 = 0xF9400BF3;    // ldr x19, [sp, #16]
constexpr std::uint32_t kLdpFrame = 0xA8C27BFD;  // ldp x29, x30, [sp], #32
constexpr std::uint32_t kAddX0X0 = 0x8B000000;   // add x0, x0, x0
constexpr std::uint32_t kRet = 0xD65F03C0;

CompiledObjectUnit finish(A64ObjectBuilder& b) {
  auto r = std::move(b).into_compiled_unit();
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// compute(a, b) = double_it(a) + b + 5 (through host_add3) + counter + host_value.
std::vector<CompiledObjectUnit> plugin_units() {
  std::vector<CompiledObjectUnit> units;
  {
    A64ObjectBuilder b;
    SymId compute = b.define_func_sym("compute", false);
    b.cfi_startproc();
    b.emit_instruction_word(kStpFrame);
    b.cfi_def_cfa_offset(32);
    b.cfi_offset(29, -32);
    b.cfi_offset(30, -24);
    for (std::uint32_t w : {kStrX19, kMovX19X1}) b.emit_instruction_word(w);
    b.emit_bl_sym(b.intern_sym("double_it"));
    for (std::uint32_t w : {kMovX1X19, kMovX2_5}) b.emit_instruction_word(w);
    b.emit_bl_sym(b.intern_sym("host_add3"));
    SymId ptr_table = b.intern_sym("ptr_table"), ext_table = b.intern_sym("ext_table");
    b.emit_adrp_sym(9, ptr_table);
    b.emit_add_lo12_sym(9, 9, ptr_table);
    for (std::uint32_t w : {kLdrX10X9, kLdrX11X10, kAddX0X11}) b.emit_instruction_word(w);
    b.emit_adrp_sym(12, ext_table);
    b.emit_instruction_word(kLdrX12X12);
    b.add_sym_reloc(b.current_offset() - 4, ext_table, R_AARCH64_LDST64_ABS_LO12_NC, 0);
    for (std::uint32_t w : {kLdrX12X12, kAddX0X12, kLdrX19, kLdpFrame, kRet}) b.emit_instruction_word(w);
    b.cfi_endproc();
    b.set_sym_size(compute);
    b.switch_section(".data.rel.ro", SHF_ALLOC | SHF_WRITE, 8);
    b.define_object_sym("ptr_table", true);
    b.emit_data_u64(0);
    b.add_sym_reloc(b.current_offset() - 8, b.intern_sym("counter"), R_AARCH64_ABS64, 0);
    b.define_object_sym("ext_table", true);
    b.emit_data_u64(0);
    b.add_sym_reloc(b.current_offset() - 8, b.intern_sym("host_value"), R_AARCH64_ABS64, 0);
    units.push_back(finish(b));
  }
  {
    A64ObjectBuilder b;
    b.define_func_sym("double_it", true);
    b.emit_instruction_word(kAddX0X0);
    b.emit_instruction_word(kRet);
    b.switch_section(".data", SHF_ALLOC | SHF_WRITE, 8);
    b.define_object_sym("counter", true);
    b.emit_data_u64(1000);
    b.switch_bss(16);
    b.emit_zero_bytes(4096);
    units.push_back(finish(b));
  }
  return units;
}

TEST(EtDynRun, LinkedPluginRunsUnderQemu) {
  const auto dir = testing::scratch_dir("et_dyn_run");
  const std::string loader = (dir / "loader").string();
  testing::oracle("aarch64-linux-gnu-gcc -static -O1 -Wall -I" KO2VR_SOURCE_DIR " -o " + loader + " " KO2VR_SOURCE_DIR
                  "/a64_elf/testdata/et_dyn_loader.c " KO2VR_SOURCE_DIR "/tests/aot_runtime/loader.c");
  auto linked = link_aarch64_et_dyn(plugin_units());
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->plt_count, 1u);
  EXPECT_EQ(linked->dyn_reloc_count, 2u);
  const auto plugin = dir / "plugin.so";
  std::ofstream(plugin, std::ios::binary)
      .write(reinterpret_cast<const char*>(linked->bytes.data()), static_cast<std::streamsize>(linked->bytes.size()));
  struct Case {
    long a, b;
  };
  for (const Case c : {Case{10, 3}, Case{0, 0}, Case{-500, 12345}}) {
    const std::string out = testing::oracle("qemu-aarch64 " + loader + " " + plugin.string() + " compute " +
                                            std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(out, std::to_string(2 * c.a + c.b + 5 + 1000 + 7) + "\n");
  }
}

}  // namespace
}  // namespace a64_elf::et_dyn

// Register and flag effects checked by running each word: a static ARM
// program built with arm-linux-gnueabi-gcc executes every word twice under
// qemu-arm -cpu arm11mpcore, from known core registers and with NZCV all
// clear and all set, and dumps the registers and flags afterwards. Registers
// that changed must be in the reported write sets, flags that changed in
// flags_write, and a flag in aux (for words that read no flag) must end with
// the same value in both runs. Missing tools fail the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/arm_mc.hpp"
#include "arm32_to_a64/gpr_vfp_rw.hpp"
#include "arm32_to_a64/insn_effects.hpp"

namespace arm32_to_a64 {
namespace {

// Starting values of r0-r12: sign and carry edges, shift amounts 0 (r2) and 3 (r3).
constexpr std::uint32_t kStart[13] = {0x80000001, 0x7FFFFFFF, 0x00000100, 0x00000003, 0xFFFFFFFF,
                                      0x00000000, 0x12345678, 0x00000020, 0x80000000, 0x00000001,
                                      0x0000FFFF, 0xDEADBEEF, 0x00000007};

struct Outcome {
  std::uint32_t flags;  // APSR after the word
  std::uint32_t regs[13];
};

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs every word from both flag states; result [2 * i + v], v = 0 clear, 1 set.
std::vector<Outcome> execute(const std::vector<std::uint32_t>& words) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ko2vr_qemu_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ostringstream s;
  s << ".syntax unified\n.arm\n.global _start\n.text\n_start:\n";
  std::size_t slot = 0;
  for (std::uint32_t w : words)
    for (int v = 0; v < 2; ++v, ++slot) {
      s << "  msr APSR_nzcvq, #" << (v ? "0xF0000000" : "0") << "\n";
      for (int r = 0; r < 13; ++r) s << "  ldr r" << r << ", =" << kStart[r] << "\n";
      s << "  .word " << w << "\n"
        << "  stmdb sp!, {r0-r12}\n  mrs r0, apsr\n  ldr r1, =buf+" << slot * 56 << "\n"
        << "  str r0, [r1], #4\n  ldmia sp!, {r2-r8}\n  stmia r1!, {r2-r8}\n"
        << "  ldmia sp!, {r2-r7}\n  stmia r1!, {r2-r7}\n  b 1f\n  .ltorg\n1:\n";
    }
  s << "  mov r0, #1\n  ldr r1, =buf\n  ldr r2, =" << slot * 56 << "\n  mov r7, #4\n  svc #0\n"
    << "  mov r0, #0\n  mov r7, #1\n  svc #0\n  .ltorg\n.bss\n.balign 4\nbuf: .space " << slot * 56 << "\n";
  {
    std::ofstream(dir / "run.S") << s.str();
  }
  std::vector<Outcome> out;
  std::string exe = (dir / "run").string();
  if (run_shell("arm-linux-gnueabi-gcc -static -nostdlib -marm -march=armv6k -o " + exe + " " +
                (dir / "run.S").string()) != 0 ||
      run_shell("qemu-arm -cpu arm11mpcore " + exe + " > " + exe + ".out") != 0) {
    ADD_FAILURE() << "cannot build or run the harness (arm-linux-gnueabi-gcc, qemu-arm) in " << dir;
    return out;
  }
  std::ifstream in(exe + ".out", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  if (bytes.size() != slot * 56) {
    ADD_FAILURE() << "harness wrote " << bytes.size() << " bytes";
    return out;
  }
  out.resize(slot);
  for (std::size_t i = 0; i < slot; ++i) std::memcpy(&out[i], bytes.data() + 56 * i, 56);
  return out;
}

// Architectural NZCV (bits 31-28) as the analyses' flag set N=1, Z=2, C=4, V=8.
std::uint8_t flag_set(std::uint32_t apsr) {
  return ((apsr >> 31) & 1) | (((apsr >> 30) & 1) << 1) | (((apsr >> 29) & 1) << 2) | (((apsr >> 28) & 1) << 3);
}

TEST(QemuOracle, CoreRegisterAndFlagEffects) {
  const std::vector<std::string> text = {
      "adds r0, r1, r9",     "subs r0, r5, r9",        "rsbs r0, r9, r5",       "cmp r1, r9",
      "cmn r4, r9",          "tst r6, #0xff000000",    "tst r6, #0xff",         "teq r4, r0",
      "movs r0, r1, lsl r2", "movs r0, r1, lsl r3",    "movs r0, r1, lsr #1",   "movs r0, r1",
      "mvns r0, r5",         "ands r0, r4, r6",        "orrs r0, r1, #0xff000000", "bics r0, r4, r8, asr #31",
      "eors r0, r0, r8, ror #4", "muls r0, r1, r3",    "mlas r0, r1, r3, r4",   "umulls r0, r1, r3, r4",
      "smlals r0, r1, r3, r4", "umaal r0, r1, r3, r4", "uxtb r0, r6",           "sxth r0, r6",
      "rev r0, r6",          "sel r0, r1, r2",         "uadd8 r0, r1, r2",      "qadd r0, r1, r9",
      "clz r0, r6",          "smulbb r0, r6, r3",      "smlabb r0, r6, r3, r9", "usad8 r0, r6, r1",
      "pkhbt r0, r1, r6",    "ssat r0, #8, r6",        "rrxs r0, r1",           "adcs r0, r1, r9",
      "msr APSR_nzcvq, r11", "mrs r0, apsr",           "mov r0, r1, rrx",       "movne r0, #1",
  };
  auto words = arm_mc::assemble(text);
  auto runs = execute(words);
  ASSERT_EQ(runs.size(), 2 * words.size());
  // The harness sees the words run: ADDS wrote r0, and a register shift by
  // zero (r2 = 0x100) kept the incoming carry, so C is no kill of that MOVS.
  EXPECT_EQ(runs[0].regs[0], 0x80000000u);
  EXPECT_EQ((flag_set(runs[16].flags) ^ flag_set(runs[17].flags)) & liveness::kFlagC, liveness::kFlagC);
  for (std::size_t i = 0; i < words.size(); ++i) {
    liveness::InsnEffects e = liveness::instruction_effects_raw(words[i]);
    program_info::GprVfpRw rw = program_info::insn_gpr_vfp_rw(words[i]);
    const Outcome &clear = runs[2 * i], &set = runs[2 * i + 1];
    std::uint16_t changed = 0;
    for (int r = 0; r < 13; ++r)
      if (clear.regs[r] != kStart[r] || set.regs[r] != kStart[r]) changed |= 1u << r;
    std::uint8_t fc = flag_set(clear.flags), fs = flag_set(set.flags);
    std::uint8_t flags_changed = fc | (~fs & 15);
    EXPECT_EQ(changed & ~e.gpr_write, 0) << text[i] << ": registers 0x" << std::hex << changed;
    EXPECT_EQ(changed & ~rw.gpr_write, 0) << text[i] << ": registers 0x" << std::hex << changed;
    EXPECT_EQ(flags_changed & ~e.flags_write, 0) << text[i] << ": flags " << int(flags_changed);
    if (e.flags_read == 0) {
      EXPECT_EQ((fc ^ fs) & e.aux, 0) << text[i] << ": aux " << int(e.aux);
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64

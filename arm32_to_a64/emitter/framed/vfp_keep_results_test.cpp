// The keep scan on blocks assembled by llvm-mc: which producers a later word
// reads, and the words that end the look before a reader.
#include "arm32_to_a64/emitter/framed/vfp_keep_results.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Nonzero start address of each block; the scan reports addresses counted from here.
constexpr std::uint32_t kStart = 0x1000;

// The indices of the kept producers.
std::vector<std::size_t> kept(const std::vector<std::string>& lines, std::array<planner::Pin, 32> pins = {}) {
  const ir::IrBlock b = emit_context::block_of(kStart, arm_mc::assemble(lines), {});
  const AddrSet pcs = scan_vfp_keep_result_pcs(b, pins);
  std::vector<std::size_t> out;
  // Turns addresses back into positions, so 0x1008 becomes index 2. Walking the block in order
  // keeps the result ascending, as the expected lists are.
  for (std::size_t i = 0; i < b.insns.size(); ++i)
    if (pcs.count(b.insns[i].address)) out.push_back(i);
  return out;
}

// In the cases named for a word that ends the look, a real reader still follows that word, so an
// empty result shows that the scan stopped and not that nobody read the register.
TEST(VfpKeepResults, ProducersReadByALaterWord) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    // In the chain, s0 is read by the VADD, s2 by the VMUL and s3 by the last VMOV, which gives 0,
    // 1, 2. With s0 written twice, the first look ends at the second write and only index 1
    // remains.
    std::vector<std::size_t> kept;
  } cases[] = {
      {"a chain of operations", {"vmov s0, r1", "vadd.f32 s2, s0, s1", "vmul.f32 s3, s2, s2", "vmov r2, s3", "bx lr"},
       {0, 1, 2}},
      {"core words pass", {"vmov s4, r0", "add r1, r1, #1", "cmp r1, r2", "mov r3, #5", "vneg.f32 s5, s4", "bx lr"},
       {0}},
      {"a multiply-accumulate reads its destination", {"vldr s6, [pc, #8]", "vmla.f32 s6, s1, s2", "bx lr"}, {0}},
      {"a compare reads both", {"vsqrt.f32 s7, s1", "vcmp.f32 s0, s7", "vmrs APSR_nzcv, fpscr", "bx lr"}, {0}},
      {"a store reads its register", {"vcvt.f32.s32 s8, s8", "vstr s8, [r0, #4]", "bx lr"}, {0}},
      {"a store of another register ends", {"vabs.f32 s8, s9", "vstr s1, [r0]", "vmov r0, s8", "bx lr"}, {}},
      {"the destination rewritten first", {"vmov s0, r1", "vmov s0, r2", "vmov r3, s0", "bx lr"}, {1}},
      {"a conditional word ends", {"vmov s0, r1", "addeq r0, r0, #1", "vmov r3, s0", "bx lr"}, {}},
      {"a load ends", {"vdiv.f32 s2, s3, s4", "ldr r0, [r1]", "vmov r3, s2", "bx lr"}, {}},
      {"a write of the pc ends", {"vmov s0, r1", "add pc, r0, #4", "vmov r3, s0"}, {}},
      {"a double operation ends", {"vmov s0, r1", "vadd.f64 d2, d2, d3", "vmov r3, s0", "bx lr"}, {}},
      {"the last word is no producer", {"vmov r3, s0", "vmov s1, r2"}, {}},
      {"rounding by FPSCR is no producer", {"vcvtr.s32.f32 s2, s3", "vmov r0, s2", "bx lr"}, {}},
      {"a move is no producer but a reader", {"vmov.f32 s1, s2", "vmov r0, s1", "vnmul.f32 s3, s4, s5",
                                              "vmov.f32 s6, s3", "bx lr"},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept(c.lines), c.kept);
  }
}

// Pins s0 alone and leaves s1 as the control in the same block.
TEST(VfpKeepResults, PinnedDestinationsAreNotKept) {
  std::array<planner::Pin, 32> pins{};
  pins[0] = {true, 16};
  // The VADD reads both s0 and s1, so without the pin the result would be 0 and 1. Its own result
  // s2 has no reader before BX ends the look, so index 2 is absent either way.
  EXPECT_EQ(kept({"vmov s0, r1", "vmov s1, r2", "vadd.f32 s2, s0, s1", "bx lr"}, pins), (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

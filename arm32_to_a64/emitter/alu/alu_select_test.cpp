// The main stream of framed bodies as llvm-mc reads it back: conditional words
// that write one register become selects with no skip branch, opposite pairs
// one select, and the words the selects decline (or cannot reach) keep their
// conditional region. Saturating and media words are inline, with their
// saturation in cold code, and multiplies set flags only when some are read.
// What the code computes is checked three ways by the instruction corpus
// (select.s, media.s, mul.s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/alu/translators.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::testing::disassemble;

constexpr std::uint32_t kEntry = 0x1000;

std::vector<std::string> text_of(const ColdBuf& s) {
  std::vector<std::uint32_t> words;
  for (const auto& op : s.ops())
    if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
  return disassemble(words);
}

struct Streams {
  std::vector<std::string> main, cold;
  bool skip_branch = false;  // a B.cond in the main stream (the budget and dispatch use CBZ/CBNZ)
  bool helper_call = false;  // a call of the runtime's execution helper
  bool has(const std::string& part) const {
    return std::any_of(main.begin(), main.end(), [&](const std::string& s) { return s.find(part) != s.npos; });
  }
  bool cold_has(const std::string& prefix) const {
    return std::any_of(cold.begin(), cold.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
};

// One block of `lines` then BX LR, in a framed body.
Streams body_of(const std::vector<std::string>& lines) {
  std::vector<std::string> all = lines;
  all.push_back("bx lr");
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = kEntry;
  f.blocks.push_back(emit_context::block_of(kEntry, arm_mc::assemble(all), {}));
  emit_context::Program program({f}, false);
  emit_context::Emission e(program);
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  body.emit_body();
  Streams out{text_of(body.main()), text_of(body.cold())};
  for (const auto& op : body.main().ops()) {
    out.skip_branch |= op.kind == ColdKind::BCondLabel;
    out.helper_call |= op.kind == ColdKind::BlSym;
  }
  return out;
}

TEST(PredicatedSelect, OneRegisterWritesBecomeSelectsWithoutASkipBranch) {
  struct Case {
    std::vector<std::string> lines;
    const char* select;  // part of a main-stream word that must be there
  } cases[] = {
      {{"cmp r0, r1", "movne r0, #1"}, "csinc"},
      {{"cmp r0, r1", "moveq r0, #0"}, "csel"},
      {{"cmp r0, r1", "addne r1, r1, #1"}, "inc "},  // CSINC, or CINC when r1 is pinned
      {{"cmp r0, r1", "rsbgt r2, r3, #0"}, "csneg"},
      {{"cmp r0, r1", "mvnlt r2, #0"}, "csinv"},
      {{"cmp r0, r1", "addne r1, r1, #0x12400"}, "csel"},
      {{"cmp r0, r1", "subgt r3, pc, #8"}, "csel"},
      {{"cmp r0, r1", "orrhi r4, r5, r6, ror #9"}, "csel"},
      {{"cmp r0, r1", "revle r3, r4"}, "csel"},
      {{"cmp r0, r1", "moveq r2, #1", "movne r2, #0"}, "cset"},
      {{"cmp r0, r1", "movne r2, #0", "moveq r2, #1"}, "cset"},
      {{"cmp r0, r1", "mvnge r5, #0", "movlt r5, #0"}, "csetm"},
      {{"cmp r0, r1", "addvs r9, r10, #1", "subvc r9, r10, r11, lsl #2"}, "csel"},
      {{"cmp r0, r1", "vmovne.f32 s0, s1"}, "fcsel"},
      {{"cmp r0, r1", "vmoveq.f64 d1, d2"}, "csel x10, x9, x10"},
      {{"cmp r0, r1", "vmovgt s3, r2"}, "csel"},
      {{"cmp r0, r1", "vmovlt r2, s3"}, "csel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const Streams s = body_of(c.lines);
    EXPECT_TRUE(s.has(c.select));
    EXPECT_FALSE(s.skip_branch);
  }
}

// The loop of vfp_xfer.s's vfp_selects_on_pins, whose planner pins s2, s3
// and r2: every form of the VFP selects, on pins and on the state blocks.
TEST(PredicatedSelect, VfpMovesSelectOnPinsAndOnTheStateBlocks) {
  using namespace ir_builder;
  const auto f = function(
      kEntry, {{kEntry, {"mov r0, #4"}, {fall(0x1004)}},
               {0x1004,
                {"cmp r0, #2", "vmovgt.f32 s0, s1", "vmovle.f32 s3, s2", "vmovne s2, r1", "vmovcs s5, r1",
                 "vmoveq r2, s3", "vmovhi.f64 d2, d0", "vmovlt.f64 d3, d4", "vadd.f32 s0, s0, s2",
                 "vmul.f32 s2, s2, s0", "vadd.f32 s0, s0, s2", "add r2, r2, r1", "subs r0, r0, #1", "bne @0x1004"},
                {br(0x1004, true), fall(0x103c)}},
               {0x103c, {"cmp r3, r1", "vmovmi r4, s1", "bx lr"}, {ret()}}});
  const std::vector<std::string> text = emit_context::framed_text(f);
  const std::vector<std::string> selects = {
      "fcsel s1, s0, s1, gt",                            // S0 from the file into the file
      "fcsel s17, s16, s17, le",                         // pinned S3 from pinned S2
      "fmov s0, w7", "fcsel s16, s0, s16, ne",           // pinned S2 from pinned r1
      "ldr w10, [x23, #96]", "csel w10, w7, w10, hs", "str w10, [x23, #96]",  // S5 in the file
      "fmov w9, s17", "csel w5, w9, w5, eq",             // pinned r2 from pinned S3
      "csel x10, x9, x10, hi", "csel x10, x9, x10, lt",  // D2 and D3 through the file
      "ldr w11, [x21, #16]", "csel w12, w9, w11, mi", "str w12, [x21, #16]",  // r4 in the file
  };
  for (const std::string& line : selects)
    EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line;
  // From the loop's compare to its arithmetic (the flags are dead there, so
  // nothing parks them in between): no skip branch.
  const std::size_t loop = emit_context::index_of(text, "cmp w6, #2");
  EXPECT_EQ(emit_context::count_containing(text, loop, emit_context::index_of(text, "fadd", loop), "b."), 0u)
      << "a select kept its skip branch";
}

TEST(PredicatedSelect, SameValueOnBothSidesIsOneMove) {
  const Streams s = body_of({"cmp r0, r1", "moveq r2, #5", "movne r2, #5"});
  EXPECT_FALSE(s.skip_branch);
  EXPECT_FALSE(s.has("csel") || s.has("csinc") || s.has("cset"));
}

TEST(PredicatedSelect, FlagWritersCarriesAndRegisterShiftsKeepTheirRegion) {
  for (const char* line : {"addseq r0, r1, #1", "adcne r1, r2, r3", "movcs r2, r3, rrx", "movcc r3, r4, lsr r5",
                           "tstmi r5, #3", "addvs r7, r8, r9, ror #3", "movpl r6, r7, lsr #32"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(body_of({"cmp r0, r1", line}).skip_branch);
  }
}

TEST(PredicatedSelect, DeclinedWordEmitsNothing) {
  const std::vector<std::uint32_t> words = arm_mc::assemble({"addseq r0, r1, #1", "movcc r3, r4, lsr r5", "bx lr"});
  ir::IrFunction f;
  f.name = f.symbol = "fn";
  f.entry = kEntry;
  f.blocks.push_back(emit_context::block_of(kEntry, {words[2]}, {}));
  emit_context::Program program({f}, false);
  emit_context::Emission e(program);
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t before = body.main().ops().size();
    EXPECT_FALSE(try_emit_predicated_dp_csel(body, words[i], kEntry));
    EXPECT_FALSE(try_emit_complementary_pred_dp_pair(body, words[i], kEntry, words[1 - i], kEntry + 4));
    EXPECT_EQ(body.main().ops().size(), before);
  }
}

TEST(MediaInline, SaturationAndQLiveInColdCode) {
  struct Case {
    const char* line;
    const char* main;  // part of a main-stream word of the inline form
    const char* cold;  // a cold-stream word of its saturation or Q path (or nullptr)
  } cases[] = {
      {"qadd r0, r1, r2", "adds", "eor"},
      {"qdsub r0, r1, r2", "subs", "eor"},
      {"smlabb r0, r1, r2, r3", "adds", "orr w14, w14, #0x8000000"},
      {"smuad r0, r1, r2", "smaddl", "orr w14, w14, #0x8000000"},
      {"ssat r0, #8, r1", "eor", nullptr},
      {"usat16 r0, #7, r1", "csel", nullptr},
      {"uqadd8 r0, r1, r2", "uqadd", nullptr},
      {"shasx r0, r1, r2", "shadd", nullptr},
      {"uadd16 r0, r1, r2", "ldr w14, [x21, #72]", nullptr},
      {"usada8 r0, r1, r2, r3", "uaddlv", nullptr},
      {"smmlsr r0, r1, r2, r3", "smsubl", nullptr},
      {"smlalbt r0, r1, r2, r3", "smull", nullptr},
      {"pkhtb r0, r1, r2, asr #5", "bfxil", nullptr},
      {"sxtab16 r0, r1, r2", "sbfx", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Streams s = body_of({c.line});
    EXPECT_TRUE(s.has(c.main));
    if (c.cold) {
      EXPECT_TRUE(s.cold_has(c.cold));
    }
    // Nothing of these goes to the runtime's execution helper.
    EXPECT_FALSE(s.helper_call);
  }
}

TEST(MediaInline, SelectAndTheEightBitGeFormsStayWithTheRuntime) {
  for (const char* line : {"sel r0, r1, r2", "uadd8 r0, r1, r2", "ssub8 r0, r1, r2"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(body_of({line}).helper_call);
  }
}

TEST(MultiplyInline, FlagsNobodyReadsAreNotComputed) {
  EXPECT_TRUE(body_of({"muls r0, r1, r2", "movmi r3, #1"}).has("cmp w12, #0"));
  EXPECT_FALSE(body_of({"muls r0, r1, r2", "cmp r0, #1", "movgt r3, #1"}).has("cmp w12, #0"));
  EXPECT_TRUE(body_of({"umulls r0, r1, r2, r3", "moveq r4, #1"}).has("cmp x12, #0"));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

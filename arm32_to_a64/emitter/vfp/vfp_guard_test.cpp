// Golden streams of the VFP mode machinery against llvm-mc: the cache refresh
// in both homes, the guard in each cache form and strength, the slow call's two
// subroutine entries, and what each slow tail does to the flag state; plus the
// forms that stay with the runtime at each fast level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_transfer.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

// Checks what the VFP emitters append to the main and cold streams; nothing emitted is executed. A
// harness builds a context for one empty function and clears both streams, a test then sets mode,
// flag or cache fields by hand and calls one emitter. The instruction words are compared with
// assembled text, while labels and branches, which the word filter drops, are checked through the
// raw operations. The emitters also change the context they are given, so table rows build a fresh
// harness each, and several tests check those fields afterwards.
struct Harness {
  emit_context::Program program{{emit_context::empty_function()}, false};
  emit_context::Emission em;
  FnEmitter e;
  explicit Harness(std::uint8_t level = 2) : em(program, options(level)), e(em.context(program.functions[0])) {
    // Starts both streams empty, so that a comparison sees the words of the call under test alone.
    e.main_stream().clear();
    e.cold_stream().clear();
  }
  static emit_context::Options options(std::uint8_t level) {
    emit_context::Options o;
    o.vfp_mode = level;
    return o;
  }
};

// Instruction words of a stream, labels and branches to them left out.
std::vector<std::uint32_t> words(const ColdBuf& s) {
  std::vector<std::uint32_t> w;
  for (const ColdOp& op : s.ops())
    if (op.kind == ColdKind::InsnWord) w.push_back(op.a);
  return w;
}
std::vector<ColdKind> kinds(const ColdBuf& s) {
  // Keeps labels and branches in their order, which the tail test needs to check how the cold code
  // begins and ends.
  std::vector<ColdKind> k;
  for (const ColdOp& op : s.ops()) k.push_back(op.kind);
  return k;
}

TEST(VfpModeCache, RefreshInARegisterOrTheFrameSlotAndNothingWhenOff) {
  Harness h;
  emit_refresh_fpscr_cache(h.e, false);
  EXPECT_TRUE(h.e.main_stream().empty());
  h.e.vfp_state.fpscr_cache_on = true;
  h.e.vfp_state.fpscr_cache_pinned = true;
  // Register 19 is the destination of the final SUB only; w10 carries the intermediate values.
  h.e.vfp_state.fpscr_cache_pin = 19;
  emit_refresh_fpscr_cache(h.e, false);
  EXPECT_EQ(words(h.e.main_stream()),
            a64_mc::assemble({"ldr w10, [x23, #0x44]", "ubfx w10, w10, #8, #17", "sub w19, w10, #0x10, lsl #12"}));
  h.e.main_stream().clear();
  h.e.vfp_state.fpscr_cache_pinned = false;
  h.e.vfp_state.fpscr_cache_slot = 40;
  const auto slot = a64_mc::assemble(
      {"ldr w8, [x23, #0x44]", "ubfx w8, w8, #8, #17", "sub w8, w8, #0x10, lsl #12", "str w8, [sp, #40]"});
  emit_refresh_fpscr_cache(h.e, true);
  EXPECT_EQ(words(h.e.cold_stream()), slot);
  // The cold refresh emits the same words but must not mark w8 as loaded, since the main path does
  // not run them.
  EXPECT_FALSE(h.e.vfp_state.fpscr_mode_checked);
  emit_refresh_fpscr_cache(h.e, false);
  EXPECT_EQ(words(h.e.main_stream()), slot);
  EXPECT_TRUE(h.e.vfp_state.fpscr_mode_checked);
  // A 32-bit STR with an unsigned offset scales it by 4, so 40 encodes and 42 cannot; the encoder
  // has to stop rather than round.
  h.e.vfp_state.fpscr_cache_slot = 42;
  EXPECT_DEATH(emit_refresh_fpscr_cache(h.e, false), "offset");
}

TEST(VfpModeGuard, EachCacheFormAndStrength) {
  // The first three fields configure the cache and the strength, checked presets whether w8
  // already holds the value, and tested is the register the CBNZ must read.
  struct Row {
    bool on, pinned, strict, checked;
    std::vector<std::string> text;  // before the CBNZ
    unsigned tested;
  };
  // Without the cache the two strengths differ in their words. With it the strength changes
  // nothing: a pinned value needs no load, and the slot form loads w8 only when it is not marked
  // as checked.
  const Row rows[] = {
      {false, false, false, false, {"ldr w13, [x23, #0x44]", "ubfx w10, w13, #8, #16"}, 10},
      {false, false, true, false, {"ldr w13, [x23, #0x44]", "ubfx w10, w13, #8, #17", "sub w10, w10, #0x10, lsl #12"}, 10},
      {true, true, false, false, {}, 19},
      {true, false, true, false, {"ldr w8, [sp, #16]"}, 8},
      {true, false, false, true, {}, 8},
  };
  for (const Row& r : rows) {
    Harness h;
    auto& v = h.e.vfp_state;
    v.fpscr_cache_on = r.on;
    v.fpscr_cache_pinned = r.pinned;
    v.fpscr_cache_pin = 19;
    v.fpscr_cache_slot = 16;
    v.fpscr_mode_checked = r.checked;
    const LabelId slow = h.em.builder.new_label();
    emit_vfp_fpscr_mode_guard_ex(h.e, slow, r.strict, false);
    EXPECT_EQ(words(h.e.main_stream()), a64_mc::assemble(r.text)) << r.tested;
    const ColdOp last = h.e.main_stream().ops().back();
    EXPECT_EQ(last.kind, ColdKind::CbnzLabel);
    // The branch packs the tested register with the label index, so a guard that computes one
    // register and tests another fails here.
    EXPECT_EQ(last.b, pack(r.tested, slow.index));
    if (r.on && !r.pinned) {
      // Holds for both slot rows: the one that had to load w8 and the one that found it loaded.
      EXPECT_TRUE(v.fpscr_mode_checked);
    }
  }
  // Inside a coalesced run the run's guard covers the member.
  Harness h;
  h.e.vfp_state.in_vfp_run = true;
  emit_vfp_fpscr_mode_guard_ex(h.e, h.em.builder.new_label(), true, false);
  EXPECT_TRUE(h.e.main_stream().empty());
}

TEST(VfpSlowPath, CallPicksTheSubroutineEntryByTheUpperHalf) {
  Harness h;
  emit_vfp_slow_call(h.e, 0xEE300A01, 0x100ABC);
  // The harness function shares the upper half 0x10 with the first pc but not with this one, 0x23,
  // so w1 takes a MOVK as well.
  emit_vfp_slow_call(h.e, 0xEE300A01, 0x230004);
  EXPECT_TRUE(h.e.vfp_helper_used);
  EXPECT_EQ(words(h.e.cold_stream()), a64_mc::assemble({"mov w0, #0xa01", "movk w0, #0xee30, lsl #16", "mov w1, #0xabc",
                                                        "mov w0, #0xa01", "movk w0, #0xee30, lsl #16", "mov w1, #4",
                                                        "movk w1, #0x23, lsl #16"}));
  const auto& ops = h.e.cold_stream().ops();
  // Operation 3 follows two words for w0 and one for w1, so it is the first call's branch.
  EXPECT_EQ(ops[3].kind, ColdKind::BlLabel);
  EXPECT_EQ(ops[3].a, h.e.vfp_helper_far_label.index);
  EXPECT_EQ(ops.back().a, h.e.vfp_helper_label.index);
}

TEST(VfpSlowPath, ACacheInACallerSavedRegisterIsRebuiltAfterTheCall) {
  // x7 is lost in a call and x19 is callee-saved, so only the first value expects the three
  // rebuilding words.
  for (std::uint8_t pin : {7, 19}) {
    Harness h;
    h.e.vfp_state.fpscr_cache_on = h.e.vfp_state.fpscr_cache_pinned = true;
    h.e.vfp_state.fpscr_cache_pin = pin;
    emit_vfp_slow_call(h.e, 0xEE300A01, 0x100ABC);
    std::vector<std::string> want = {"mov w0, #0xa01", "movk w0, #0xee30, lsl #16", "mov w1, #0xabc"};
    if (pin == 7) {
      for (const char* t : {"ldr w10, [x23, #0x44]", "ubfx w10, w10, #8, #17", "sub w7, w10, #0x10, lsl #12"})
        want.push_back(t);
    }
    EXPECT_EQ(words(h.e.cold_stream()), a64_mc::assemble(want)) << int(pin);
  }
}

TEST(VfpSlowPath, TailsParkOrPreserveTheGuestFlags) {
  // Guest flags in host NZCV, not yet parked: the plain tail parks them before
  // the join; the preserving tail keeps them there by saving and restoring x24
  // around the call.
  for (bool preserve : {false, true}) {
    Harness h;
    h.e.flags_in_nzcv = true;
    h.e.park_pending = true;
    // A copy of guest s3 in host s5 that the tail has to drop, because the slow path does not
    // recreate it.
    h.e.vfp_cache[3] = 5;
    // The reload happens only for addresses in this set; without the entry the LDR below would not
    // be emitted.
    h.e.vfp_state.keep_result_pcs.insert(0x100010);
    const LabelId slow = h.em.builder.new_label(), resume = h.em.builder.new_label();
    SlowTail t;
    // Guest s7 was left in host s0. Its place in the guest file is 0x4c + 4 * 7 = 0x68, the offset
    // of the expected LDR.
    t.recent = {true, 7, 0};
    t.preserve = preserve;
    // Gives 1, as the flags are in NZCV and not yet parked. The plain tail ignores the value
    // because preserve is false.
    t.flag_state = preserve_flag_state(h.e);
    emit_vfp_slow_tail_ex(h.e, slow, resume, 0xEEB00AC1, 0x100010, t);
    EXPECT_EQ(h.e.vfp_cache[3], kNoHost);
    EXPECT_EQ(h.e.vfp_cache[7], 0);
    std::vector<std::string> cold = {"mov w0, #0xac1", "movk w0, #0xeeb0, lsl #16", "mov w1, #0x10",
                                     "ldr s0, [x23, #0x68]"};
    if (preserve) {
      // The save goes in front of the call and the restore behind the reload, so the flags survive
      // everything between them.
      cold.insert(cold.begin(), "mrs x24, nzcv");
      cold.push_back("msr nzcv, x24");
      // The inline path pays nothing for preserving: the main stream receives only the resume
      // label.
      EXPECT_TRUE(words(h.e.main_stream()).empty());
      EXPECT_TRUE(h.e.flags_in_nzcv);
      EXPECT_TRUE(h.e.park_pending);
    } else {
      // The parking belongs to the main stream, and no MRS appears in the cold code.
      EXPECT_EQ(words(h.e.main_stream()), a64_mc::assemble({"mrs x24, nzcv"}));
      EXPECT_FALSE(h.e.flags_in_nzcv);
    }
    EXPECT_EQ(words(h.e.cold_stream()), a64_mc::assemble(cold));
    EXPECT_EQ(kinds(h.e.cold_stream()).front(), ColdKind::BindLabel);
    EXPECT_EQ(kinds(h.e.cold_stream()).back(), ColdKind::BLabel);
  }
}

TEST(VfpFastLevel, WhatStaysWithTheRuntime) {
  // Level 0 keeps only absolute value and negation inline; double forms on
  // d16-d31, fixed-point and half-precision conversions, and the conversions
  // that round by FPSCR always go to the runtime.
  struct Row {
    const char* text;
    bool level0, level2;
  };
  const Row rows[] = {
      {"vabs.f32 s0, s1", true, true},          {"vneg.f64 d0, d1", true, true},
      {"vadd.f32 s0, s1, s2", false, true},     {"vmla.f64 d0, d1, d2", false, true},
      {"vcvt.f64.f32 d0, s1", false, true},     {"vcvt.s32.f32 s0, s1", false, true},
      {"vcvtr.s32.f32 s0, s1", false, false},   {"vcvtr.u32.f64 s0, d1", false, false},
      {"vadd.f64 d16, d1, d2", false, false},   {"vneg.f64 d0, d17", false, false},
      {"vcvt.f32.s16 s0, s0, #3", false, false}, {"vcvtb.f32.f16 s0, s1", false, false},
      {"vmov.f32 s0, #1.0", false, false},      {"vcmpe.f32 s0, s1", false, true},
      {"vcmp.f64 d0, d1", false, true},         {"vcmp.f32 s0, #0", false, false},
  };
  for (const Row& r : rows) {
    // The half-precision row does not assemble without the fp16 extension.
    const std::uint32_t w = arm_mc::assemble1(r.text, arm_mc::kArmv7 + ",+fp16");
    for (std::uint8_t level : {0, 2}) {
      Harness h(level);
      const bool want = level == 0 ? r.level0 : r.level2;
      EXPECT_EQ(emit_vfp_data_processing(h.e, w, 0x100000), want) << r.text << " level " << int(level);
      if (!want) {
        // A refusal must leave both streams untouched, as the caller then hands the same word to
        // the runtime entry.
        EXPECT_TRUE(h.e.main_stream().empty() && h.e.cold_stream().empty()) << r.text;
      }
    }
  }
}

TEST(VfpRun, LengthsAndDeclines) {
  struct Row {
    std::vector<std::string> text;
    bool cache_on;
    std::size_t want;
  };
  // The wanted number is the count of words consumed, with 0 for a declined run. The first two
  // rows use the same text and differ only in the cache setting.
  const Row rows[] = {
      {{"vneg.f32 s0, s1", "vmov r0, s0", "vabs.f32 s2, s0"}, false, 3},
      {{"vneg.f32 s0, s1", "vmov r0, s0", "vabs.f32 s2, s0"}, true, 0},  // two counted, cache on outside loops
      {{"vneg.f32 s0, s1", "mov r0, r1", "vabs.f32 s2, s0"}, false, 0},
      {{"vadd.f32 s0, s1, s2", "vmul.f32 s3, s0, s0", "vmov r1, s3"}, false, 2},  // trailing transfer left out
      {{"vmul.f32 s0, s1, s2", "vcvt.s32.f32 s4, s0", "vmov r5, s4"}, false, 3},
      {{"vmov s1, r2", "vadd.f32 s0, s1, s2", "vneg.f32 s3, s0"}, false, 0},  // a transfer opens only a conversion
      {{"vmov s1, r2", "vcvt.f32.u32 s0, s1", "vneg.f32 s3, s0"}, false, 3},
      {{"vadd.f32 s0, s1, s2", "vcmp.f32 s0, s1", "vneg.f32 s3, s0"}, false, 0},
  };
  for (const Row& r : rows) {
    Harness h;
    h.e.vfp_state.fpscr_cache_on = r.cache_on;
    std::vector<ir::IrInsn> items;
    // The address uses the size before the push, giving 0x100000, 0x100004, 0x100008.
    for (std::uint32_t w : arm_mc::assemble(r.text)) items.push_back({0x100000 + 4 * std::uint32_t(items.size()), w});
    EXPECT_EQ(try_emit_coalesced_vfp_run(h.e, items, 0, items.size(), false), r.want) << r.text[0] << " " << r.text[1];
    // Checked after success and refusal alike: a flag left set would make the next form skip its
    // mode guard.
    EXPECT_FALSE(h.e.vfp_state.in_vfp_run);
    if (r.want == 0) {
      EXPECT_TRUE(h.e.main_stream().empty() && h.e.cold_stream().empty());
    }
  }
}

TEST(VfpSlowPath, ColdTransfersGoThroughTheGuestFiles) {
  struct Row {
    const char* text;
    std::vector<std::string> cold;
  };
  // No register is pinned here, so values pass through w9, w10 or x9. Core registers lie at x21 +
  // 4 * r, so r4 is at 16; S registers at x23 + 0x4c + 4 * s, so s3 is at 0x58. D7 falls at 0x84,
  // not a multiple of 8, hence the unscaled LDUR and STUR.
  const Row rows[] = {
      {"vmov s3, r4", {"ldr w9, [x21, #16]", "str w9, [x23, #0x58]"}},
      {"vmov r2, s5", {"ldr w9, [x23, #0x60]", "str w9, [x21, #8]"}},
      {"vmov.f32 s1, s9", {"ldr w9, [x23, #0x70]", "str w9, [x23, #0x50]"}},
      {"vmov.f32 s4, s4", {}},
      {"vmov.f64 d2, d7", {"ldur x9, [x23, #0x84]", "stur x9, [x23, #0x5c]"}},
      {"vmov d4, r5, r6", {"ldr w9, [x21, #20]", "ldr w10, [x21, #24]", "stp w9, w10, [x23, #0x6c]"}},
      {"vmov r0, r1, d3", {"ldp w9, w10, [x23, #0x64]", "str w9, [x21]", "str w10, [x21, #4]"}},
  };
  for (const Row& r : rows) {
    Harness h;
    emit_cold_vmov_transfer(h.e, arm_mc::assemble1(r.text));
    EXPECT_EQ(words(h.e.cold_stream()), a64_mc::assemble(r.cold)) << r.text;
    // The transfer belongs to the slow path alone; a word in the main stream would run on the
    // inline path too.
    EXPECT_TRUE(h.e.main_stream().empty());
  }
}

TEST(VfpTransfer, VmsrAtLevelZeroStillRefreshesTheModeCache) {
  Harness h(0);
  h.e.vfp_state.fpscr_cache_on = true;
  h.e.vfp_state.fpscr_cache_slot = 24;
  h.e.vfp_state.fpscr_mode_checked = false;
  EXPECT_TRUE(emit_vfp(h.e, arm_mc::assemble1("vmsr fpscr, r3"), 0x100000));
  // The masked value is stored to the guest FPSCR first, because the refresh reads it back from
  // there. Refreshing earlier would cache the old mode.
  EXPECT_EQ(words(h.e.main_stream()),
            a64_mc::assemble({"ldr w9, [x21, #12]", "mov w11, #0x9f", "movk w11, #0xf7f7, lsl #16",
                              "and w9, w9, w11", "str w9, [x23, #0x44]", "ldr w8, [x23, #0x44]",
                              "ubfx w8, w8, #8, #17", "sub w8, w8, #0x10, lsl #12", "str w8, [sp, #24]"}));
  EXPECT_TRUE(h.e.vfp_state.fpscr_mode_checked);
}

TEST(VfpTransfer, ProgramCounterFormsAndGoldenStreams) {
  // VMOV pc, Sn and VMSR FPSCR, pc (the assembler refuses the latter) do
  // nothing; VMOV Sn, pc stores the address + 8.
  struct Row {
    std::uint32_t word;
    std::vector<std::string> text;
  };
  // At address 0x100100 a read of pc gives 0x100108, built as 0x108 and 0x10 << 16. The inline D
  // move onto itself still loads and stores, unlike the cold transfer. VMRS merges the masked host
  // FPSR bits into the guest FPSCR and stores the sum back before r8 receives it.
  const Row rows[] = {
      {arm_mc::assemble1("vmov pc, s2"), {}},
      {0xEEE1FA10, {}},
      {arm_mc::assemble1("vmov s6, pc"), {"mov w9, #0x108", "movk w9, #0x10, lsl #16", "str w9, [x23, #0x64]"}},
      {arm_mc::assemble1("vmov.f64 d3, d3"), {"ldur x9, [x23, #0x64]", "stur x9, [x23, #0x64]"}},
      {arm_mc::assemble1("vmrs r8, fpscr"),
       {"mrs x9, fpsr", "mov w11, #0x9f", "and w9, w9, w11", "ldr w10, [x23, #0x44]", "orr w9, w10, w9",
        "str w9, [x23, #0x44]", "str w9, [x21, #32]"}},
  };
  for (const Row& r : rows) {
    Harness h;
    // Even a form that emits nothing returns true: it counts as handled and must not go to the
    // runtime as well.
    EXPECT_TRUE(emit_vfp(h.e, r.word, 0x100100));
    EXPECT_EQ(words(h.e.main_stream()), a64_mc::assemble(r.text)) << std::hex << r.word;
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter::vfp

// Inline VFP forms executed under qemu-aarch64 and compared bit for bit with the
// ARM interpreter's VFP executor, over a corpus of operands (zeros of both
// signs, denormals, the smallest normals, infinities, quiet and signalling NaNs,
// values near the rounding and conversion limits) in several FPSCR modes. A
// case that takes the slow path must leave the guest state untouched and call
// the runtime with the word and its address (the runtime then runs the same
// interpreter); a case that stays inline must produce the interpreter's state,
// its exception flags in the host FPSR.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "arm32_to_a64/emitter/vfp/vfp_arith.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_transfer.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

extern "C" {
#include "interp.h"
}

namespace arm32_to_a64::emitter::vfp {
namespace {

using a64_exec::Case;

constexpr uint64_t kBlock = 0x100;  // the guest VFP block inside the window
constexpr uint64_t kCore = 0x300;   // the guest core registers
constexpr uint32_t kPc = 0x100040;
constexpr uint32_t kFz = 1u << 24, kDn = 1u << 25;
// Cumulative exception bits: inline forms leave them in the host FPSR.
constexpr uint32_t kCumulative = 0x9F;

// FPSCR modes: strict (FZ), FZ with default NaN, plain, each other rounding
// mode under FZ, and a trap enable.
constexpr uint32_t kModes[] = {kFz, kFz | kDn, 0, kDn, kFz | 1u << 22, kFz | 2u << 22, kFz | 3u << 22, kFz | 1u << 8};

constexpr uint32_t kSingles[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3FC00000, 0x40400000, 0x3DCCCCCD, 0x00800000, 0x80800000,
    0x00000001, 0x007FFFFF, 0x80000010, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001,
    0xFFC00123, 0x0D800000, 0x71800000, 0x1F800000, 0x00C00000, 0x7FFFFFFF, 0x4B800001, 0xCF000000, 0x4F800000,
};
constexpr uint64_t kDoubles[] = {
    0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x3FB999999999999A,
    0x3FD5555555555555, 0x0010000000000000, 0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x8000000000000001,
    0x7FEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0x7FF0000000000001,
    0x1A70000000000000, 0x6570000000000000, 0x47D0000000000000, 0x47E0000000000000, 0x3810000000000000,
    0x3800000000000000, 0xC1E0000000000000, 0x41EFFFFFFFE00000, 0x47EFFFFFE0000000, 0x380FFFFFF0000000,
};

enum class Cache { Off, Pinned, Slot };

struct Config {
  std::uint8_t level;
  bool cold_checks;
  Cache cache;
  bool guard_free = false;  // transfers run in every mode
  int fused = 0;            // 1: VCMP fused with VMRS APSR_nzcv, 2: the same with dead old flags
  uint32_t pair_second = 0;  // a VMOV and VCVT pair: the second word
  const std::vector<uint32_t>* run = nullptr;  // a coalesced run (word unused)
};

// MOV X29, X30; MSR FPCR, X20; MSR FPSR, XZR; <form>; MRS X25, FPSR; MOV X30, X29; B end; <cold>;
// hi: MOVK W1, #0x10, LSL #16; helper: <count in x28, last word and address in
// x26 and x27, the set of calling instructions as bits of x22>; RET; end:
// The helper stands for the runtime: it records the calls and changes nothing.
std::vector<uint32_t> program(uint32_t word, const Config& c, bool* inline_ok) {
  const emit_context::Program prog({emit_context::empty_function()}, false);
  emit_context::Options o;
  o.vfp_mode = c.level;
  emit_context::Emission em(prog, o);
  em.config.vfp_special_result_check = c.cold_checks;
  auto e = em.context(prog.functions[0]);
  e.main_stream().clear();
  e.cold_stream().clear();
  e.main_stream().emit_word(0xAA1E03FD);
  e.main_stream().emit_word(0xD51B4414);
  e.main_stream().emit_word(0xD51B443F);
  e.vfp_state.fpscr_cache_on = c.cache != Cache::Off;
  e.vfp_state.fpscr_cache_pinned = c.cache == Cache::Pinned;
  e.vfp_state.fpscr_cache_pin = 19;
  e.vfp_state.fpscr_cache_slot = 8;
  emit_refresh_fpscr_cache(e, false);
  if (c.run) {
    std::vector<ir::IrInsn> items;
    for (size_t i = 0; i < c.run->size(); ++i) items.push_back({kPc + 4 * static_cast<uint32_t>(i), (*c.run)[i]});
    *inline_ok = try_emit_coalesced_vfp_run(e, items, 0, items.size(), false) == items.size();
  } else if (c.pair_second) {
    const ir::IrInsn items[] = {{kPc, word}, {kPc + 4, c.pair_second}};
    *inline_ok = try_emit_fused_vmov_vcvt(e, items, 0, 2) == 2;
  } else if (c.fused) {
    emit_fused_vcmp_vmrs(e, word, kPc, c.fused == 2);
    *inline_ok = true;
  } else {
    *inline_ok = emit_vfp(e, word, kPc);
  }
  const LabelId end = em.builder.new_label();
  e.main_stream().emit_word(0xD53B4439);
  e.main_stream().emit_word(0xAA1D03FE);
  e.main_stream().push({ColdKind::BLabel, end.index});
  e.main_stream().flush_into(em.builder);
  e.cold_stream().flush_into(em.builder);
  em.builder.bind_label(e.vfp_helper_far_label);
  em.builder.emit_instruction_word(0x72A00201);  // MOVK W1, #0x10, LSL #16
  em.builder.bind_label(e.vfp_helper_label);
  static const auto helper = a64_mc::assemble({"add x28, x28, #1", "mov x26, x0", "mov x27, x1", "and w9, w1, #0xff",
                                               "sub w9, w9, #0x40", "lsr w9, w9, #2", "mov x10, #1",
                                               "lsl x10, x10, x9", "orr x22, x22, x10", "ret"});
  for (uint32_t w : helper) em.builder.emit_instruction_word(w);
  em.builder.bind_label(end);
  return a64_exec::text_words(std::move(em.builder));
}

int no_mem(void*, uint32_t, unsigned, uint32_t*) { return -1; }
int no_mem_w(void*, uint32_t, unsigned, uint32_t) { return -1; }

struct Start {
  uint32_t fpscr;
  uint32_t s[32];
  uint32_t r[15];
  uint32_t flags;  // guest NZCV, parked in x24
};

Case make_case(const Start& st, size_t i) {
  Case c = a64_exec::seeded_case(i);
  c.x[23] = a64_exec::kWindow + kBlock;
  c.x[21] = a64_exec::kWindow + kCore;
  c.x[24] = st.flags;
  std::memcpy(c.mem + kCore, st.r, sizeof st.r);
  c.sp = a64_exec::kWindow + 0x800;
  c.x[20] = st.fpscr & (kFz | kDn | 3u << 22);  // the host mirrors rounding, FZ and DN
  c.x[28] = 0;
  c.x[22] = 0;
  std::memcpy(c.mem + kBlock + 0x44, &st.fpscr, 4);
  std::memcpy(c.mem + kBlock + 0x4C, st.s, sizeof st.s);
  return c;
}

struct Tally {
  size_t inline_count = 0, slow_count = 0;
};

// Runs one word over the starts and checks each case against the interpreter.
Tally check_word(uint32_t word, const std::vector<Start>& starts, const Config& c, const std::string& what) {
  bool ok = false;
  const auto code = program(word, c, &ok);
  EXPECT_TRUE(ok) << what;
  std::vector<Case> cases;
  for (size_t i = 0; i < starts.size(); ++i) cases.push_back(make_case(starts[i], i));
  const auto out = a64_exec::run(code, cases);
  Tally t;
  if (out.size() != cases.size()) {
    ADD_FAILURE() << what;
    return t;
  }
  const arm_mem mem{nullptr, no_mem, no_mem_w, nullptr};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(what + " case " + std::to_string(i) + " fpscr " + std::to_string(starts[i].fpscr));
    const uint8_t* vfp_before = cases[i].mem + kBlock;
    const uint8_t* vfp_after = out[i].mem + kBlock;
    // A pair's slow path performs its VMOV in the cold code and calls the
    // runtime for the VCVT (the first word when the VMOV comes second).
    const bool slow = out[i].x[28] == 1;
    const bool vmov_first = (word & 0x0FF00F7F) == 0x0E000A10;
    const bool call_first = !c.pair_second || !vmov_first;
    if (slow) {
      ++t.slow_count;
      EXPECT_EQ(static_cast<uint32_t>(out[i].x[26]), call_first ? word : c.pair_second);
      EXPECT_EQ(static_cast<uint32_t>(out[i].x[27]), call_first ? kPc : kPc + 4);
      if (!c.pair_second) {
        EXPECT_EQ(std::memcmp(vfp_after + 0x44, vfp_before + 0x44, 4 + 128), 0) << "state written before the slow path";
        continue;
      }
    } else {
      ++t.inline_count;
    }
    arm_cpu cpu{};
    cpu.fpscr = starts[i].fpscr;
    cpu.cpsr = starts[i].flags;
    std::memcpy(cpu.s, starts[i].s, sizeof cpu.s);
    std::memcpy(cpu.r, starts[i].r, sizeof starts[i].r);
    if (slow) {
      const uint32_t transfer = vmov_first ? word : c.pair_second;
      EXPECT_EQ(interp_exec_word(&cpu, &mem, transfer, vmov_first ? kPc : kPc + 4, nullptr), INTERP_OK);
    } else {
      EXPECT_EQ(interp_exec_word(&cpu, &mem, word, kPc, nullptr), INTERP_OK);
      if (c.pair_second) {
        EXPECT_EQ(interp_exec_word(&cpu, &mem, c.pair_second, kPc + 4, nullptr), INTERP_OK);
      }
    }
    if (c.fused) {
      EXPECT_EQ(interp_exec_word(&cpu, &mem, 0xEEF1FA10, kPc + 4, nullptr), INTERP_OK);  // VMRS APSR_nzcv
      EXPECT_EQ(out[i].nzcv >> 28, cpu.cpsr >> 28) << "host flags";
      if (c.fused == 2) {
        // Dead old flags: FPSCR's copy is not written, x24 is stale.
        cpu.fpscr = (cpu.fpscr & 0x0FFFFFFF) | (starts[i].fpscr & 0xF0000000);
        cpu.cpsr = static_cast<uint32_t>(out[i].x[24]) & 0xF0000000;
      }
    }
    uint32_t fpscr = 0, s[32];
    std::memcpy(&fpscr, vfp_after + 0x44, 4);
    std::memcpy(s, vfp_after + 0x4C, sizeof s);
    // The cumulative flags stay in the host FPSR until a VMRS merges them.
    EXPECT_EQ(fpscr & ~kCumulative, cpu.fpscr & ~kCumulative);
    EXPECT_EQ(fpscr | (out[i].x[25] & kCumulative), cpu.fpscr) << "host exception flags " << out[i].x[25];
    for (int r = 0; r < 32; ++r) EXPECT_EQ(s[r], cpu.s[r]) << "s" << r;
    uint32_t core[15];
    std::memcpy(core, out[i].mem + kCore, sizeof core);
    for (int r = 0; r < 15; ++r) EXPECT_EQ(core[r], cpu.r[r]) << "r" << r;
    EXPECT_EQ(static_cast<uint32_t>(out[i].x[24]) & 0xF0000000, cpu.cpsr & 0xF0000000);
    // The inline path is only taken in a mode the guard accepts.
    if (!c.guard_free && !slow) {
      EXPECT_EQ(starts[i].fpscr & 0xFFFF00, 0u);
    }
  }
  return t;
}

// Starts: every pair of corpus values in the operand registers (a third value
// in the accumulator), the FPSCR mode cycling through kModes.
std::vector<Start> single_starts(uint32_t sn, uint32_t sm, uint32_t sd) {
  std::vector<Start> v;
  size_t k = 0;
  for (uint32_t a : kSingles)
    for (uint32_t b : kSingles) {
      Start st{};
      for (uint32_t r = 0; r < 32; ++r) st.s[r] = 0x41000000 + r;  // 8.0 + tiny
      st.s[sd] = kSingles[(k * 7 + 3) % std::size(kSingles)];
      st.s[sn] = a;
      st.s[sm] = b;
      st.fpscr = kModes[k % std::size(kModes)] | (k % 5 == 0 ? 0x20000000u : 0u);
      for (uint32_t r = 0; r < 15; ++r) st.r[r] = kSingles[(k + r) % std::size(kSingles)];
      st.flags = (k % 16) << 28;
      v.push_back(st);
      ++k;
    }
  return v;
}

std::vector<Start> double_starts(uint32_t dn, uint32_t dm, uint32_t dd) {
  std::vector<Start> v;
  size_t k = 0;
  for (uint64_t a : kDoubles)
    for (uint64_t b : kDoubles) {
      Start st{};
      for (uint32_t r = 0; r < 32; ++r) st.s[r] = 0x40200000 + r;
      auto put = [&](uint32_t d, uint64_t x) {
        st.s[2 * d] = static_cast<uint32_t>(x);
        st.s[2 * d + 1] = static_cast<uint32_t>(x >> 32);
      };
      put(dd, kDoubles[(k * 7 + 3) % std::size(kDoubles)]);
      put(dn, a);
      put(dm, b);
      st.fpscr = kModes[k % std::size(kModes)];
      st.flags = (k % 16) << 28;
      v.push_back(st);
      ++k;
    }
  return v;
}

struct FormCase {
  const char* text;
  uint32_t n, m, d;  // operand registers the starts fill (S or D numbers)
  bool dbl;
};

// Each form with operands in adjacent, distinct and shared registers.
const FormCase kForms[] = {
    {"vadd.f32 s0, s1, s2", 1, 2, 0, false},    {"vsub.f32 s5, s9, s4", 9, 4, 5, false},
    {"vsub.f32 s3, s6, s6", 6, 6, 3, false},    {"vmul.f32 s7, s8, s12", 8, 12, 7, false},
    {"vnmul.f32 s2, s3, s1", 3, 1, 2, false},   {"vdiv.f32 s10, s11, s13", 11, 13, 10, false},
    {"vsqrt.f32 s4, s5", 5, 5, 4, false},       {"vmla.f32 s0, s2, s3", 2, 3, 0, false},
    {"vmls.f32 s1, s2, s3", 2, 3, 1, false},    {"vnmla.f32 s6, s7, s8", 7, 8, 6, false},
    {"vnmls.f32 s9, s10, s14", 10, 14, 9, false}, {"vabs.f32 s3, s5", 5, 5, 3, false},
    {"vneg.f32 s2, s2", 2, 2, 2, false},        {"vcvt.f32.s32 s1, s4", 4, 4, 1, false},
    {"vcvt.f32.u32 s6, s6", 6, 6, 6, false},    {"vcvt.s32.f32 s0, s7", 7, 7, 0, false},
    {"vcvt.u32.f32 s8, s3", 3, 3, 8, false},    {"vadd.f64 d0, d1, d2", 1, 2, 0, true},
    {"vsub.f64 d3, d4, d4", 4, 4, 3, true},     {"vmul.f64 d5, d6, d7", 6, 7, 5, true},
    {"vnmul.f64 d1, d2, d3", 2, 3, 1, true},    {"vdiv.f64 d8, d9, d10", 9, 10, 8, true},
    {"vsqrt.f64 d11, d12", 12, 12, 11, true},   {"vmla.f64 d0, d1, d2", 1, 2, 0, true},
    {"vmls.f64 d3, d4, d5", 4, 5, 3, true},     {"vnmla.f64 d6, d7, d8", 7, 8, 6, true},
    {"vnmls.f64 d9, d10, d11", 10, 11, 9, true}, {"vabs.f64 d2, d3", 3, 3, 2, true},
    {"vneg.f64 d4, d4", 4, 4, 4, true},         {"vcvt.f64.f32 d1, s5", 5, 5, 1, false},
    {"vcvt.f32.f64 s5, d2", 2, 2, 5, true},     {"vcvt.f64.s32 d3, s1", 1, 1, 3, false},
    {"vcvt.f64.u32 d4, s7", 7, 7, 4, false},    {"vcvt.s32.f64 s2, d5", 5, 5, 2, true},
    {"vcvt.u32.f64 s9, d6", 6, 6, 9, true},     {"vcmp.f32 s1, s2", 1, 2, 0, false},
    {"vcmpe.f32 s7, s4", 7, 4, 0, false},       {"vcmp.f32 s3, s3", 3, 3, 0, false},
    {"vcmp.f64 d1, d2", 1, 2, 0, true},         {"vcmpe.f64 d3, d3", 3, 3, 0, true},
    {"vcmpe.f64 d5, d4", 5, 4, 0, true},
};

void check_forms(const Config& c) {
  std::vector<std::string> text;
  for (const FormCase& f : kForms) text.push_back(f.text);
  const auto words = arm_mc::assemble(text);
  ASSERT_EQ(words.size(), std::size(kForms));
  for (size_t i = 0; i < words.size(); ++i) {
    const FormCase& f = kForms[i];
    // A conversion between sizes names an S register on one side only; the
    // starts fill it from the corpus of its own size.
    const auto starts = f.dbl ? double_starts(f.n, f.m, f.d) : single_starts(f.n, f.m, f.d);
    const Tally t = check_word(words[i], starts, c, f.text);
    // x - x is always a zero result, inline only where single zeros are examined.
    const bool always_zero = std::string(f.text).rfind("vsub", 0) == 0 && f.n == f.m;
    if (!always_zero || (c.level == 2 && !f.dbl)) {
      EXPECT_GT(t.inline_count, 0u) << f.text << ": never inline";
    }
    EXPECT_GT(t.slow_count, 0u) << f.text << ": never slow";
  }
}

// Transfers never leave for the runtime: VMOV in every shape, VMSR and VMRS
// (the flags form parks FPSCR's NZCV as the guest flags).
void check_transfers(std::uint8_t level) {
  const std::vector<std::string> text = {
      "vmov r2, s5",          "vmov s3, r4",        "vmov.f32 s1, s9",
      "vmov.f32 s4, s4",      "vmov.f64 d2, d7",    "vmov.f64 d3, d3",      "vmov r0, r1, d3",
      "vmov d4, r5, r6",      "vmov d5, r7, r7",    "vmsr fpscr, r3",       "vmrs r8, fpscr",
      "vmrs APSR_nzcv, fpscr"};
  const auto words = arm_mc::assemble(text);
  for (size_t i = 0; i < words.size(); ++i) {
    auto starts = single_starts(5, 9, 14);
    // VMSR takes a mode the guard-free forms can run in.
    for (Start& st : starts) st.r[3] &= 0xF3C0009F;
    const Tally t = check_word(words[i], starts, {level, true, Cache::Slot, true}, text[i]);
    EXPECT_EQ(t.slow_count, 0u) << text[i];
  }
}

TEST(VfpTransferExec, EveryTransferMatchesTheInterpreter) {
  check_transfers(0);
  check_transfers(2);
}

TEST(VfpCompareExec, FusedWithVmrsTheFlagsLandInHostNzcv) {
  const auto words = arm_mc::assemble({"vcmp.f32 s1, s2", "vcmpe.f32 s4, s4", "vcmp.f64 d1, d2", "vcmpe.f64 d3, d3"});
  for (int fused : {1, 2})
    for (Cache cache : {Cache::Off, Cache::Pinned})
      for (size_t i = 0; i < words.size(); ++i) {
        const bool dbl = i >= 2;
        const auto starts = dbl ? double_starts(i == 2 ? 1 : 3, i == 2 ? 2 : 3, 0)
                                : single_starts(i == 0 ? 1 : 4, i == 0 ? 2 : 4, 0);
        const Tally t = check_word(words[i], starts, {2, true, cache, false, fused}, "fused " + std::to_string(i));
        EXPECT_GT(t.inline_count, 0u);
        EXPECT_GT(t.slow_count, 0u);
      }
}

TEST(VfpPairExec, VmovAndVcvtFusedMatchTheInterpreterOnBothPaths) {
  struct Pair {
    const char* first;
    const char* second;
    uint32_t n, m;
  };
  const Pair pairs[] = {
      {"vmov s2, r3", "vcvt.f32.s32 s0, s2", 2, 2},    {"vmov s5, r1", "vcvt.f32.u32 s5, s5", 5, 5},
      {"vcvt.s32.f32 s4, s1", "vmov r6, s4", 1, 1},    {"vcvt.u32.f32 s3, s3", "vmov r0, s3", 3, 3},
  };
  for (const Pair& p : pairs) {
    const auto w = arm_mc::assemble({p.first, p.second});
    const Tally t = check_word(w[0], single_starts(p.n, p.m, 14), {2, true, Cache::Off, false, 0, w[1]},
                               std::string(p.first) + "; " + p.second);
    EXPECT_GT(t.inline_count, 0u);
    EXPECT_GT(t.slow_count, 0u);
  }
}

// A run's slow path runs every member through the runtime (here: only the
// transfers happen, in the cold code); a member's own check runs that member
// alone through the runtime and rejoins the run.
void check_run(const std::vector<std::string>& text, Cache cache) {
  const auto words = arm_mc::assemble(text);
  const auto starts = single_starts(1, 2, 3);
  bool ok = false;
  const auto code = program(0, {2, true, cache, false, 0, 0, &words}, &ok);
  ASSERT_TRUE(ok) << text[0];
  std::vector<Case> cases;
  for (size_t i = 0; i < starts.size(); ++i) cases.push_back(make_case(starts[i], i));
  const auto out = a64_exec::run(code, cases);
  ASSERT_EQ(out.size(), cases.size());
  size_t members = 0;
  bool strict = false;
  for (uint32_t w : words) {
    members += vfp_coalesce_kind(w) != 3;
    strict |= vfp_coalesce_kind(w) == 2;
  }
  const arm_mem mem{nullptr, no_mem, no_mem_w, nullptr};
  size_t whole = 0, inline_count = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(text[0] + " case " + std::to_string(i));
    const uint64_t calls = out[i].x[28];
    // A mode the run's guard refuses sends every member; otherwise each call is
    // one member's own check. The mode cache always tests the strict condition.
    const uint32_t mode = starts[i].fpscr;
    const bool accepted = (mode & 0xFFFF00) == 0 && (!(strict || cache != Cache::Off) || (mode & kFz));
    const bool run_slow = !accepted;
    if (run_slow) {
      EXPECT_EQ(calls, members);
      EXPECT_EQ(std::popcount(out[i].x[22]), static_cast<int>(members));
    }
    whole += run_slow;
    inline_count += calls == 0;
    arm_cpu cpu{};
    cpu.fpscr = starts[i].fpscr;
    cpu.cpsr = starts[i].flags;
    std::memcpy(cpu.s, starts[i].s, sizeof cpu.s);
    std::memcpy(cpu.r, starts[i].r, sizeof starts[i].r);
    for (size_t k = 0; k < words.size(); ++k) {
      const uint32_t pc = kPc + 4 * static_cast<uint32_t>(k);
      const bool transfer = vfp_coalesce_kind(words[k]) == 3;
      if (run_slow && !transfer) continue;
      if (!run_slow && (out[i].x[22] >> k & 1)) continue;
      EXPECT_EQ(interp_exec_word(&cpu, &mem, words[k], pc, nullptr), INTERP_OK);
    }
    uint32_t fpscr = 0, s[32], core[15];
    std::memcpy(&fpscr, out[i].mem + kBlock + 0x44, 4);
    std::memcpy(s, out[i].mem + kBlock + 0x4C, sizeof s);
    std::memcpy(core, out[i].mem + kCore, sizeof core);
    EXPECT_EQ(fpscr & ~kCumulative, cpu.fpscr & ~kCumulative);
    if (calls == 0) {
      EXPECT_EQ(fpscr | (out[i].x[25] & kCumulative), cpu.fpscr);
    }
    for (int r = 0; r < 32; ++r) EXPECT_EQ(s[r], cpu.s[r]) << "s" << r;
    for (int r = 0; r < 15; ++r) EXPECT_EQ(core[r], cpu.r[r]) << "r" << r;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_GT(inline_count, 0u);
}

TEST(VfpRunExec, CoalescedRunsMatchTheInterpreterOnEveryPath) {
  check_run({"vneg.f32 s0, s1", "vmov r0, s0", "vabs.f32 s4, s0"}, Cache::Off);
  check_run({"vmul.f32 s0, s1, s2", "vadd.f32 s5, s0, s3", "vcvt.s32.f32 s4, s5", "vmov r5, s4"}, Cache::Off);
  check_run({"vmov s6, r2", "vcvt.f32.s32 s7, s6", "vsub.f32 s8, s7, s1", "vmul.f64 d5, d0, d1"}, Cache::Pinned);
}

TEST(VfpArithExec, EveryFormMatchesTheInterpreterAtLevelOne) { check_forms({1, true, Cache::Off}); }
TEST(VfpArithExec, EveryFormMatchesTheInterpreterAtLevelTwoWithColdChecks) { check_forms({2, true, Cache::Off}); }
TEST(VfpArithExec, EveryFormMatchesTheInterpreterAtLevelTwoWithInlineChecks) { check_forms({2, false, Cache::Pinned}); }
TEST(VfpArithExec, EveryFormMatchesTheInterpreterWithTheCacheInAFrameSlot) { check_forms({2, true, Cache::Slot}); }

}  // namespace
}  // namespace arm32_to_a64::emitter::vfp

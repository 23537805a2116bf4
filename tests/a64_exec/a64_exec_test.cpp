// Emitted sequences executed under qemu-aarch64: flag packing for all 16 NZCV
// values, constants, guest register spills, the frame-word slot, the write-generation
// bump, far branches (taken and not taken for every condition), and the condition
// tests of the emission context in each guest-flag state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emit_ops {
namespace {

using namespace a64_exec;


// Nibble f stands for N, Z, C and V from bit 3 down to bit 0, and x24 carries it in bits 31-28.
// The host NZCV starts as the complement, so a sequence that packed the host flags would store
// wrong bytes.
TEST(GuestFlagsExec, StoreWritesOneByteEachForAllSixteenNzcv) {
  ColdBuf code;
  store_guest_flags(code);
  std::vector<Case> cases;
  for (uint32_t f = 0; f < 16; ++f) {
    Case c = seeded_case(f);
    c.x[24] = uint64_t{f} << 28;
    c.x[21] = kWindow + kState;
    c.nzcv = uint64_t{(15 - f)} << 28;  // the sequence must not touch the host flags
    cases.push_back(c);
  }
  const auto out = run(words_of(code), cases);
  ASSERT_EQ(out.size(), cases.size());
  for (uint32_t f = 0; f < 16; ++f) {
    SCOPED_TRACE(f);
    // For f = 10 (binary 1010) this gives 1, 0, 1, 0: N at offset 60 of the state block, then Z, C
    // and V at 61, 62 and 63.
    const uint8_t want[4] = {uint8_t(f >> 3 & 1), uint8_t(f >> 2 & 1), uint8_t(f >> 1 & 1), uint8_t(f & 1)};
    EXPECT_EQ(std::memcmp(out[f].mem + kState + 60, want, 4), 0);
    // Nothing else in memory changes.
    Case expect_mem = cases[f];
    // Patches the four flag bytes into a copy of the input, so the comparison of the whole window
    // catches a store that is too wide or lands beside them.
    std::memcpy(expect_mem.mem + kState + 60, want, 4);
    EXPECT_EQ(std::memcmp(out[f].mem, expect_mem.mem, kWindowSize), 0);
    EXPECT_EQ(out[f].nzcv, cases[f].nzcv);
    expect_others_kept(cases[f], out[f], {11, 13});
  }
}

TEST(GuestFlagsExec, LoadRebuildsNzcvAndRoundTripsForAllSixteen) {
  ColdBuf load;
  load_guest_flags(load);
  ColdBuf both;
  store_guest_flags(both);
  both.emit_word(0x2A1F03F8);  // MOV W24, WZR: the reload must not depend on the old value
  load_guest_flags(both);
  std::vector<Case> cases;
  for (uint32_t f = 0; f < 16; ++f) {
    Case c = seeded_case(f);
    c.x[21] = kWindow + kState;
    // Junk in the upper half and in bits 27-0, with the flag bits themselves clear. The expected
    // result is exactly f << 28, so a reload that merely inserted four bits into the old value
    // would fail.
    c.x[24] = 0xDEADBEEF0FFFFFFFull;
    const uint8_t bytes[4] = {uint8_t(f >> 3 & 1), uint8_t(f >> 2 & 1), uint8_t(f >> 1 & 1), uint8_t(f & 1)};
    std::memcpy(c.mem + kState + 60, bytes, 4);
    cases.push_back(c);
  }
  const auto out = run(words_of(load), cases);
  ASSERT_EQ(out.size(), cases.size());
  for (uint32_t f = 0; f < 16; ++f) {
    EXPECT_EQ(out[f].x[24], uint64_t{f} << 28) << f;
    EXPECT_EQ(std::memcmp(out[f].mem, cases[f].mem, kWindowSize), 0) << f;
    expect_others_kept(cases[f], out[f], {11, 13, 24});
  }
  for (uint32_t f = 0; f < 16; ++f) cases[f].x[24] = uint64_t{f} << 28;
  const auto trip = run(words_of(both), cases);
  ASSERT_EQ(trip.size(), cases.size());
  for (uint32_t f = 0; f < 16; ++f) EXPECT_EQ(trip[f].x[24], uint64_t{f} << 28) << f;
}

// Builds each value in a register, stores that register to its own word of the window and compares
// the words afterwards, so 900 values need one run and 3600 bytes.
TEST(MovWImm32Exec, EveryRuleLeavesTheValueInTheRegister) {
  std::vector<uint32_t> values = {0,          1,          0xFFFF,     0x10000,    0x12340000, 0xFFFF0000,
                                  0xFFFF1234, 0xFFFFFFFF, 0x1234FFFF, 0x0000FFFF, 0x01010101, 0x80000000,
                                  0x7FFFFFFF, 0xF0F0F0F0, 0x12345678, 0x8000FFFF, 0xFFFF8000, 0x00FF00FF};
  std::mt19937 rng(3);
  // The constant seed gives the same values in each run. When the current count is a multiple of
  // three, bits 15-8 are cleared: 0x12345678 would become 0x12340078.
  while (values.size() < 900) {
    uint32_t v = rng();
    if (values.size() % 3 == 0) v &= 0xFFFF00FF;
    values.push_back(v);
  }
  // Each value goes through a different destination, then to memory.
  const uint32_t dests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 22, 24, 28, 29};
  ColdBuf code;
  for (size_t i = 0; i < values.size(); ++i) {
    // The 24 destinations are used in turn: i = 18 picks w19 and i = 24 starts again at w0.
    // Register 21 has to stay out of the list because it is the base address of the stores.
    const uint32_t rd = dests[i % std::size(dests)];
    const size_t before = code.size();
    emit_mov_w_imm32(code, rd, values[i]);
    // Two entries are enough for any 32-bit constant, because a MOVZ or MOVN sets one 16-bit half
    // and a MOVK the other.
    EXPECT_LE(code.size() - before, 2u);
    emit_str_w_uimm(code, rd, 21, int64_t{4} * i);
  }
  Case c = seeded_case(1);
  c.x[21] = kWindow;
  const auto out = run(words_of(code), {c});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(out[0].u32(4 * i), values[i]) << std::hex << values[i];
}

// Each pair is {guest register, host register}. The reloads go to other host registers than the
// ones spilled, so a correct value there must have come from memory and cannot be left over.
TEST(SpillGuestRegsExec, StoresAndReloadsThroughTheGuestFile) {
  const std::pair<uint8_t, uint8_t> core[] = {{0, 5}, {1, 6}, {3, 7}, {4, 8}, {5, 9}, {14, 10}};
  const std::pair<uint8_t, uint8_t> core_back[] = {{0, 15}, {1, 16}, {3, 17}, {4, 19}, {5, 20}, {14, 22}};
  // Register 31 stands before 7, so the spill has to cope with a list that is not in ascending
  // order.
  const std::pair<uint8_t, uint8_t> sregs[] = {{0, 1}, {1, 2}, {31, 3}, {7, 4}};
  const std::pair<uint8_t, uint8_t> sregs_back[] = {{0, 5}, {1, 6}, {31, 7}, {7, 16}};
  ColdBuf code;
  for (uint32_t v = 1; v <= 4; ++v) emit_fmov_s_from_w(code, v, v);
  spill_guest_regs(code, core, false);
  spill_guest_sregs(code, sregs, false);
  spill_guest_regs(code, core_back, true);
  spill_guest_sregs(code, sregs_back, true);
  // Bring the reloaded S registers back to general registers 0-3 (FMOV Wd, Sn).
  const uint32_t back[] = {5, 6, 7, 16};
  // For i = 3 the word is 0x1E260000 | 16 << 5 | 3 = 0x1E260203, FMOV W3, S16. It has to follow
  // the spills, since it overwrites x0-x3.
  for (uint32_t i = 0; i < 4; ++i) code.emit_word(0x1E260000 | back[i] << 5 | i);
  Case c = seeded_case(2);
  c.x[21] = kWindow + kState;
  // Base for the S registers. The checks expect s0 at 76 bytes past x23, which puts s31 at 76 + 4
  // * 31 = 200.
  c.x[23] = kWindow + 0x400;
  const auto out = run(words_of(code), {c});
  ASSERT_EQ(out.size(), 1u);
  const Case& o = out[0];
  for (const auto& [g, h] : core) EXPECT_EQ(o.u32(kState + 4 * g), static_cast<uint32_t>(c.x[h])) << "r" << +g;
  for (size_t i = 0; i < std::size(core); ++i) {
    EXPECT_EQ(o.x[core_back[i].second], static_cast<uint32_t>(c.x[core[i].second])) << i;
  }
  for (const auto& [s, v] : sregs) EXPECT_EQ(o.u32(0x400 + 76 + 4 * s), static_cast<uint32_t>(c.x[v])) << "s" << +s;
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(o.x[i], static_cast<uint32_t>(c.x[sregs[i].second])) << i;
  // Guest register 2 and S registers 2-6 lie between the stored ones and stay untouched.
  EXPECT_EQ(o.u32(kState + 8), c.u32(kState + 8));
  EXPECT_EQ(o.u32(0x400 + 76 + 8), c.u32(0x400 + 76 + 8));
}

// The arguments ask for a word 32 bytes above sp and for its address in x1. The word is copied
// from the slot at sp + 8 when in_slot is set and from x23 otherwise; sp itself must not move.
TEST(StackSlotAccessExec, BuildsTheOneWordFrameRecord) {
  for (bool in_slot : {false, true}) {
    a64_elf::A64ObjectBuilder b;
    emit_stack_slot_access(b, 32, in_slot, 8, 1);
    Case c = seeded_case(3);
    c.sp = kWindow + 0x800;
    // 0x808 is sp + 8. The pattern is written in both passes, so reading the slot while in_slot is
    // false would store the wrong word.
    c.set_u64(0x808, 0xF00DF00DCAFECAFEull);
    const auto out = run(text_words(std::move(b)), {c});
    ASSERT_EQ(out.size(), 1u);
    const uint64_t word = in_slot ? 0xF00DF00DCAFECAFEull : c.x[23];
    EXPECT_EQ(out[0].u64(0x820), word);
    EXPECT_EQ(out[0].x[1], kWindow + 0x820);
    EXPECT_EQ(out[0].sp, c.sp);
  }
}

// The sequence loads a 64-bit generation, adds delta, writes it back, copies the new value to
// offset 16 of the page record and leaves it in x10. The counter that via_region does not select
// must keep its value.
TEST(BumpWriteGenerationExec, AddsDeltaAndStampsThePageRecord) {
  for (bool via_region : {true, false}) {
    // 4095 is the largest plain 12-bit ADD immediate, while 0x5000 is 5 << 12 and fits the shifted
    // immediate form.
    for (uint32_t delta : {1u, 4095u, 0x5000u}) {
      a64_elf::A64ObjectBuilder b;
      emit_bump_write_generation_and_bind(b, via_region, delta, b.new_label());
      Case c = seeded_case(4);
      c.x[22] = kWindow + 0x200;  // region table; the generation is 32 bytes below it
      c.x[5] = kWindow + 0x300;   // memory-map record; the generation at +56
      c.x[7] = kWindow + 0x600;   // page record
      const size_t gen = via_region ? 0x1E0 : 0x338;
      // Starts at the 32-bit limit: with delta 1 the result has to be 0x100000000, where a 32-bit
      // add would wrap to 0.
      c.set_u64(gen, 0xFFFFFFFFull);
      const auto out = run(text_words(std::move(b)), {c});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].u64(gen), 0xFFFFFFFFull + delta);
      EXPECT_EQ(out[0].u64(0x610), 0xFFFFFFFFull + delta);
      EXPECT_EQ(out[0].x[10], 0xFFFFFFFFull + delta);
      EXPECT_EQ(out[0].u64(via_region ? 0x338 : 0x1E0), c.u64(via_region ? 0x338 : 0x1E0));
    }
  }
}

// Whether A64 condition `cond` holds for flags N, Z, C, V in bits 3-0 of f.
bool holds(uint32_t cond, uint32_t f) {
  const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
  bool r = false;
  // Conditions come in pairs that differ in bit 0. The switch evaluates the even member and the
  // final return inverts it for the odd one: cond 9 (LS) is case 4, c && !z, negated. AL and NV
  // return early because bit 0 must not invert them.
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    case 7: return true;  // AL and NV
  }
  return (cond & 1) ? !r : r;
}

// stream: <branch to T>; MOVZ W0, #1; B end; T: MOVZ W0, #2; end:
std::vector<uint32_t> branch_program(const std::function<void(ColdBuf&, a64_elf::A64ObjectBuilder&, a64_elf::LabelId)>& br) {
  a64_elf::A64ObjectBuilder b;
  const auto target = b.new_label();
  const auto end = b.new_label();
  ColdBuf s;
  br(s, b, target);
  emit_movz_w_imm16(s, 0, 1);
  // Without this jump the fall-through path would run on into the target and also leave 2 in x0,
  // so the two paths could not be told apart.
  s.push({ColdKind::BLabel, end.index});
  s.push({ColdKind::BindLabel, target.index});
  emit_movz_w_imm16(s, 0, 2);
  s.push({ColdKind::BindLabel, end.index});
  s.emit_word(0xD503201F);
  s.flush_into(b);
  return text_words(std::move(b));
}

TEST(FarBranchExec, TakenExactlyWhenTheConditionHolds) {
  std::vector<Case> cases;
  for (uint32_t f = 0; f < 16; ++f) {
    Case c = seeded_case(f);
    c.nzcv = uint64_t{f} << 28;
    cases.push_back(c);
  }
  for (bool near : {true, false}) {
    // AL and NV are run with near set and left out otherwise: flipping bit 0 of 14 gives 15, which
    // holds as well, so this pair has no inverse condition.
    for (uint32_t cond = 0; cond < (near ? 16u : 14u); ++cond) {
      const auto words = branch_program([&](ColdBuf& s, a64_elf::A64ObjectBuilder& b, a64_elf::LabelId t) {
        emit_branch_cond_far(s, b, near, cond, t);
      });
      const auto out = run(words, cases);
      ASSERT_EQ(out.size(), cases.size());
      for (uint32_t f = 0; f < 16; ++f) {
        EXPECT_EQ(out[f].x[0], holds(cond, f) ? 2u : 1u) << "near " << near << " cond " << cond << " nzcv " << f;
      }
    }
  }
}

TEST(FarBranchExec, CompareBranchesTestTheRegisterWidth) {
  // x7 values: zero, zero in the low word only, non-zero in the low word.
  const uint64_t values[] = {0, 1ull << 32, 5, 0xFFFFFFFF00000000ull};
  std::vector<Case> cases;
  for (uint64_t v : values) {
    Case c = seeded_case(9);
    c.x[7] = v;
    cases.push_back(c);
  }
  for (bool near : {true, false}) {
    for (uint32_t sf : {0u, 1u}) {
      for (bool nonzero : {false, true}) {
        const auto words = branch_program([&](ColdBuf& s, a64_elf::A64ObjectBuilder& b, a64_elf::LabelId t) {
          if (nonzero) {
            emit_cbnz_far(s, b, near, sf, 7, t);
          } else {
            emit_cbz_far(s, b, near, sf, 7, t);
          }
        });
        const auto out = run(words, cases);
        ASSERT_EQ(out.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
          // sf 0 tests w7 and sf 1 tests x7. The value 1 << 32 is zero for the first and non-zero
          // for the second, so a branch of the wrong width takes the wrong path.
          const bool zero = sf ? values[i] == 0 : static_cast<uint32_t>(values[i]) == 0;
          // CBZ is taken when zero is true and CBNZ when it is false; zero != nonzero expresses
          // both.
          EXPECT_EQ(out[i].x[0], zero != nonzero ? 2u : 1u) << near << sf << nonzero << i;
        }
      }
    }
  }
}


// CSET Wd, cc (CSINC Wd, WZR, WZR, inverse of cc).
uint32_t cset(uint32_t d, uint32_t inverse) { return 0x1A9F07E0u | inverse << 12 | d; }

// Where the host holds the guest flags when a condition is emitted: nowhere but in x24, in NZCV as
// a whole, or with just N and Z valid in NZCV. The test fills x24 with the full flags in all three
// states.
enum class FlagState { Parked, Host, NzOnly };

// Host NZCV in each state for guest flags f: the flags themselves, or garbage
// where the state says the host holds nothing (N/Z-only: C and V are wrong).
uint64_t host_nzcv(FlagState s, uint32_t f) {
  switch (s) {
    case FlagState::Host: return uint64_t{f} << 28;
    // f = 5 (Z and V) gives 10, the opposite of each bit, so a sequence that consults NZCV in this
    // state gets wrong results.
    case FlagState::Parked: return uint64_t{~f & 15} << 28;
    // f = 5 gives 6: Z is kept, V is lost and C is wrongly set.
    case FlagState::NzOnly: return uint64_t{(f & 0xC) | (~f & 3)} << 28;
  }
  return 0;
}

const ir::IrFunction& empty_function() {
  static const ir::IrFunction f = [] {
    ir::IrFunction fn;
    fn.entry = 0x100000;
    return fn;
  }();
  return f;
}

TEST(EmitterConditionExec, EveryConditionInEveryFlagStateMatchesTheArmRule) {
  const emit_context::Program program({empty_function()}, false);
  // Every condition in one program per state, each result in its own register
  // (w9 is the sequences' temporary); odd members come from the condition cache.
  // The N/Z conditions go first: once a test on x24 has run, NZCV holds its result.
  constexpr uint32_t kResult[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14};
  constexpr uint32_t kOrder[14] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13};
  for (FlagState state : {FlagState::Parked, FlagState::Host, FlagState::NzOnly}) {
    std::vector<Case> cases;
    for (uint32_t f = 0; f < 16; ++f) {
      Case c = seeded_case(f);
      c.x[24] = uint64_t{f} << 28;
      c.nzcv = host_nzcv(state, f);
      cases.push_back(c);
    }
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.flags_in_nzcv = state == FlagState::Host;
    e.nz_in_nzcv = state == FlagState::NzOnly;
    std::vector<uint32_t> words;
    for (uint32_t cond : kOrder) {
      const std::size_t before = e.main_stream().size();
      // cc is the condition to test once the new words have run, and inv is its opposite, which is
      // what CSET encodes: cc 0 (EQ) gives inv 1, and cset(0, 1) is 0x1A9F17E0.
      const auto [cc, inv] = e.emit_cond_to_hw_cc(cond);
      EXPECT_EQ(cc ^ 1, inv);
      // kOrder puts an odd condition right after its even partner. The partner's test is still in
      // NZCV, so the cached result must serve without adding a word.
      if (cond % 2 == 1 && state == FlagState::Parked) {
        EXPECT_EQ(e.main_stream().size(), before) << cond;
      }
      // Takes the a field of each stream entry as an instruction word, which holds as long as
      // these sequences contain no label or label-branch entries.
      for (std::size_t i = before; i < e.main_stream().size(); ++i) words.push_back(e.main_stream().ops()[i].a);
      // CSET reads NZCV without changing it, so the cached condition stays usable for the next
      // member of the pair.
      words.push_back(cset(kResult[cond], inv));
    }
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (uint32_t f = 0; f < 16; ++f)
      for (uint32_t cond = 0; cond < 14; ++cond)
        EXPECT_EQ(out[f].x[kResult[cond]], holds(cond, f) ? 1u : 0u)
            << "state " << int(state) << " cond " << cond << " nzcv " << f;
  }
}

TEST(EmitterConditionExec, BranchOnParkedFlagsTakenExactlyWhenTheConditionHolds) {
  const emit_context::Program program({empty_function()}, false);
  std::vector<Case> cases;
  for (uint32_t f = 0; f < 16; ++f) {
    Case c = seeded_case(f);
    c.x[24] = uint64_t{f} << 28;
    c.nzcv = host_nzcv(FlagState::Parked, f);
    cases.push_back(c);
  }
  for (bool bit_test : {true, false}) {
    for (bool invert : {false, true}) {
      for (uint32_t cond = 0; cond < 14; ++cond) {
        emit_context::Emission em(program);
        std::vector<uint32_t> words;
        {
          // The context lives in an inner scope, so it is gone before the builder is moved out of
          // the emission.
          auto e = em.context(program.functions[0]);
          const auto target = em.builder.new_label();
          const auto end = em.builder.new_label();
          e.emit_branch_w24_cond(cond, target, invert, bit_test);
          ColdBuf& s = e.main_stream();
          emit_movz_w_imm16(s, 0, 1);
          s.push({ColdKind::BLabel, end.index});
          s.push({ColdKind::BindLabel, target.index});
          emit_movz_w_imm16(s, 0, 2);
          s.push({ColdKind::BindLabel, end.index});
          s.emit_word(0xD503201F);
          s.flush_into(em.builder);
        }
        words = text_words(std::move(em.builder));
        const auto out = run(words, cases);
        ASSERT_EQ(out.size(), cases.size());
        // Inverting flips bit 0: cond 0 (EQ) with invert set must branch in exactly the cases
        // where cond 1 (NE) holds.
        const uint32_t taken_on = cond ^ (invert ? 1 : 0);
        for (uint32_t f = 0; f < 16; ++f)
          EXPECT_EQ(out[f].x[0], holds(taken_on, f) ? 2u : 1u)
              << "cond " << cond << " invert " << invert << " bit test " << bit_test << " nzcv " << f;
      }
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64::emit_ops

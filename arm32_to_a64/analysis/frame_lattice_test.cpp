// Instruction traces through the frame and saved-register lattices, and the
// lattice laws of the join. Words come from llvm-mc.
#include "arm32_to_a64/analysis/frame_lattice.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::program_info {
namespace {

using arm_mc::assemble;

// Assembles short ARM listings into instruction words, folds them one by one through
// frame_record_transfer or saved_reg_transfer, and checks the state that results. The run helpers
// take the start state by value, so one test can continue a trace or try several continuations of
// the same state. The join, call and slot-dropping operations are instead checked on states filled
// in by hand or at random. All expected offsets are relative to sp at function entry, so a pushed
// register sits at a negative offset.
FrameRecord run_frame(FrameRecord s, const std::vector<std::string>& lines) {
  for (auto w : assemble(lines)) s = frame_record_transfer(s, w);
  return s;
}

SavedRegState run_saved(SavedRegState s, const std::vector<std::string>& lines) {
  for (auto w : assemble(lines)) s = saved_reg_transfer(s, w);
  return s;
}

TEST(FrameRecord, PushCallPop) {
  FrameRecord s = run_frame({}, {"push {r4, lr}"});
  EXPECT_EQ(s.frame_state, 1);
  // Two words move sp from 0 to -8. The lower-numbered r4 takes -8 and lr takes -4, which becomes
  // lr_slot.
  EXPECT_EQ(s.sp_offset, -8);
  EXPECT_EQ(s.lr_slot, -4);
  EXPECT_EQ(s.lr_live, 1);
  s = run_frame(s, {"bl #64"});
  EXPECT_EQ(s.frame_state, 1);
  // The call overwrites lr, so the stack slot is now the one remaining copy and the state must
  // stay 1.
  EXPECT_EQ(s.lr_live, 0);
  FrameRecord back = run_frame(s, {"pop {r4, lr}"});
  EXPECT_EQ(back.frame_state, 0);
  EXPECT_EQ(back.sp_offset, 0);
  EXPECT_EQ(run_frame(s, {"pop {r4, pc}"}).frame_state, 2);
}

TEST(FrameRecord, Traces) {
  struct Case {
    std::vector<std::string> lines;
    FrameRecord start;
    std::uint8_t state;
    std::int32_t sp;
  };
  // The state that push {lr} leaves: saved, lr still live, sp and the slot both at -4.
  FrameRecord saved{1, 1, -4, -4};
  // From saved, a store at [sp] hits the slot at -4, but lr is still live, so the state falls back
  // to 0. A store at [sp, #4] writes offset 0 and misses the slot. Freeing the slot is likewise
  // harmless until a bl has replaced lr.
  const std::vector<Case> cases = {
      {{"str lr, [sp, #-4]!", "sub sp, sp, #8", "add sp, sp, #8", "ldr lr, [sp], #4"}, {}, 0, 0},
      {{"push {lr}", "bl #64", "add sp, sp, #4"}, {}, 2, 0},
      {{"push {lr}", "add sp, sp, #4"}, {}, 0, 0},
      {{"str r0, [sp]"}, saved, 0, -4},
      {{"str r0, [sp, #4]"}, saved, 1, -4},
      {{"mov sp, r7"}, saved, 2, 0},
      {{"mov lr, r0"}, {}, 2, 0},
      {{"pushne {lr}"}, {}, 2, 0},
      {{"vpush {d8}", "vpop {d8}"}, {}, 0, 0},
      {{"push {r4, lr}", "vpush {d8-d9}", "vpop {d8-d9}", "pop {r4, lr}"}, {}, 0, 0},
      {{"svc #0", "blx #8"}, {}, 2, 0},
      {{"svc #0", "pld [r0]"}, {}, 0, 0},
      {{"str lr, [sp, #4]", "bl #64", "ldr lr, [sp, #4]"}, {}, 1, 0},
      {{"ldr pc, [r0]"}, {}, 2, 0},
      {{"add r0, r1, r2"}, saved, 1, -4},
  };
  for (const auto& c : cases) {
    FrameRecord s = run_frame(c.start, c.lines);
    EXPECT_EQ(s.frame_state, c.state) << c.lines[0] << " ... " << c.lines.back();
    // An unknown state promises no offset, so the sp column of rows with state 2 is filler.
    if (c.state != 2 && s.frame_state == c.state) {
      EXPECT_EQ(s.sp_offset, c.sp) << c.lines[0] << " ... " << c.lines.back();
    }
  }
  // A reload of lr from its own slot makes lr live again.
  FrameRecord s = run_frame({}, {"str lr, [sp, #4]", "bl #64", "ldr lr, [sp, #4]"});
  EXPECT_EQ(s.lr_live, 1);
  EXPECT_EQ(s.lr_slot, 4);
}

// Slot 0 is r4, so r must be 4 to 11. The result refers into the argument; when that is a
// temporary, read the field within the same expression.
const SavedRegSlot& core(const SavedRegState& s, int r) { return s.slots[r - 4]; }

TEST(SavedRegState, PushPopTraces) {
  SavedRegState s = run_saved({}, {"push {r4, lr}"});
  EXPECT_EQ(core(s, 4).kind, 1);
  EXPECT_EQ(core(s, 4).slot_offset, -8);
  s = run_saved(s, {"mov r4, r0"});
  // Only the register value changes. The copy at -8 still holds the entry value, which is what
  // lets the pop bring reg_state back to 0.
  EXPECT_EQ(core(s, 4).reg_state, 2);
  s = run_saved(s, {"pop {r4, lr}"});
  EXPECT_EQ(core(s, 4).kind, 0);
  EXPECT_EQ(core(s, 4).reg_state, 0);
  EXPECT_EQ(s.sp_offset, 0);

  EXPECT_EQ(core(run_saved({}, {"push {r0, r4}"}), 4).slot_offset, -4);
  SavedRegState lost4;
  lost4.slots[0].kind = 2;
  // A lost r4 has no entry value to save, so its push records no copy, while r5 beside it is
  // tracked as usual.
  SavedRegState p = run_saved(lost4, {"push {r4, r5}"});
  EXPECT_EQ(core(p, 4).kind, 2);
  EXPECT_EQ(core(p, 5).kind, 1);
  EXPECT_EQ(core(p, 5).slot_offset, -4);

  // The add frees the slot with the last good copy after r4 was overwritten, so nothing is left to
  // restore from.
  EXPECT_EQ(core(run_saved({}, {"push {r4}", "mov r4, r0", "add sp, sp, #4"}), 4).kind, 2);
  // r4 is stored at -8 and r5 at -4. The load puts r4's value in r5 and moves sp to -4: r5 keeps
  // its copy but holds another value, while r4 loses its copy but is itself intact.
  SavedRegState q = run_saved({}, {"push {r4, r5}", "ldr r5, [sp], #4"});
  EXPECT_EQ(core(q, 5).kind, 1);
  EXPECT_EQ(core(q, 5).reg_state, 2);
  EXPECT_EQ(core(q, 4).kind, 0);
  EXPECT_EQ(core(q, 4).reg_state, 0);
}

TEST(SavedRegState, VfpSvcAndGeneric) {
  SavedRegState v = run_saved({}, {"vpush {d8-d9}"});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v.slots[kCoreSlots + i].kind, 1);
    EXPECT_EQ(v.slots[kCoreSlots + i].slot_offset, -16 + 4 * i);
  }
  auto hi = assemble({"vpush {d16}", "vpop {d16}"}, arm_mc::kArmv7);
  // d16 lies outside s0-s31 and has no slot here; both words make sp unknown, and the vpop also
  // loses every VFP slot.
  EXPECT_EQ(saved_reg_transfer({}, hi[0]).sp_known, 0u);
  SavedRegState vp = saved_reg_transfer({}, hi[1]);
  EXPECT_EQ(vp.sp_known, 0u);
  for (int i = kCoreSlots; i < kSavedSlots; ++i) EXPECT_EQ(vp.slots[i].kind, 2);

  SavedRegState svc = run_saved({}, {"push {r4}", "svc #0"});
  // A stack copy keeps r4 recoverable across the svc, while r5 and s16 have none and are lost.
  EXPECT_EQ(core(svc, 4).kind, 1);
  EXPECT_EQ(core(svc, 4).reg_state, 2);
  EXPECT_EQ(core(svc, 5).kind, 2);
  EXPECT_EQ(svc.slots[kCoreSlots].kind, 2);

  SavedRegState movne = run_saved({}, {"movne r4, r0"});
  EXPECT_EQ(core(movne, 4).kind, 2);
  EXPECT_EQ(core(movne, 4).reg_state, 2);
  SavedRegState pc = run_saved({}, {"mov pc, r0"});
  EXPECT_EQ(pc.sp_known, 0u);
  for (const auto& slot : pc.slots) EXPECT_EQ(slot.kind, 2);

  // A store over a saved copy drops it; a VSTR saves both halves of d8.
  SavedRegState st = run_saved({}, {"push {r4, r5}", "mov r4, r0", "str r1, [sp]"});
  // The store covers r4's copy at -8, and r5's copy at -4 is untouched.
  EXPECT_EQ(core(st, 4).kind, 2);
  EXPECT_EQ(core(st, 5).kind, 1);
  SavedRegState vs = run_saved({}, {"sub sp, sp, #8", "vstr d8, [sp]"});
  EXPECT_EQ(vs.slots[kCoreSlots].slot_offset, -8);
  EXPECT_EQ(vs.slots[kCoreSlots + 1].slot_offset, -4);
}

TEST(SavedRegState, JoinRules) {
  SavedRegState a, b;
  // Initialisers run kind, reg_state, copy_state, slot_offset. The copies at -8 and -12 disagree,
  // so the join falls back to the register and takes the weaker reg_state, 1.
  a.slots[0] = {1, 0, 0, -8};
  b.slots[0] = {1, 1, 0, -12};
  SavedRegState j = saved_reg_join(a, b);
  EXPECT_EQ(j.slots[0].kind, 0);
  EXPECT_EQ(j.slots[0].reg_state, 1);
  // Now b's register no longer holds the entry value and the offsets still differ, so neither
  // source survives.
  b.slots[0] = {1, 2, 0, -12};
  EXPECT_EQ(saved_reg_join(a, b).slots[0].kind, 2);
  // With equal offsets the copy is kept, and reg_state and copy_state each take the larger value.
  b.slots[0] = {1, 1, 1, -8};
  j = saved_reg_join(a, b);
  EXPECT_EQ(j.slots[0].kind, 1);
  EXPECT_EQ(j.slots[0].reg_state, 1);
  EXPECT_EQ(j.slots[0].copy_state, 1);
  b.sp_offset = -4;  // different stacks: copies are not kept
  j = saved_reg_join(a, b);
  EXPECT_EQ(j.sp_known, 0u);
  EXPECT_EQ(j.slots[0].kind, 0);
}

// Join laws on random states with equal stack offsets: commutative,
// idempotent, and the result is a fixed point of a further join with either side.
TEST(SavedRegState, JoinLaws) {
  std::mt19937 rng(7);
  auto random_state = [&] {
    SavedRegState s;
    s.sp_offset = -8;
    for (auto& slot : s.slots) {
      slot.kind = rng() % 3;
      // Kind 0 means the register is the source, so reg_state 2 would contradict it and is not
      // generated.
      slot.reg_state = slot.kind == 0 ? rng() % 2 : rng() % 3;
      slot.copy_state = rng() % 2;
      // Just three offsets, 0, -4 and -8, so that matching and differing copies both turn up
      // often.
      slot.slot_offset = -4 * int(rng() % 3);
    }
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    SavedRegState a = random_state(), b = random_state();
    SavedRegState ab = saved_reg_join(a, b), ba = saved_reg_join(b, a);
    EXPECT_TRUE(saved_reg_equal(ab, ba));
    EXPECT_TRUE(saved_reg_equal(saved_reg_join(a, a), a));
    EXPECT_TRUE(saved_reg_equal(saved_reg_join(ab, a), ab));
    EXPECT_TRUE(saved_reg_equal(saved_reg_join(ab, b), ab));
  }
}

TEST(SavedRegState, CallEffects) {
  SavedRegState s;
  s.slots[0] = {1, 0, 0, -4};
  s.slots[1] = {0, 0, 0, 0};
  s.slots[2] = {1, 2, 0, -8};
  SavedRegState m = mark_callee_preserved(s);
  EXPECT_EQ(m.slots[0].reg_state, 1);
  EXPECT_EQ(m.slots[1].reg_state, 1);
  EXPECT_EQ(m.slots[2].reg_state, 2);
  SavedRegState c = clobber_for_unknown_call(s);
  EXPECT_EQ(c.slots[0].kind, 1);
  EXPECT_EQ(c.slots[0].reg_state, 2);
  EXPECT_EQ(c.slots[1].kind, 2);
  // Without the stack, slot 0 survives through its register, but slot 2 relied on its copy alone.
  SavedRegState f = forget_stack_slots(s);
  EXPECT_EQ(f.sp_known, 0u);
  EXPECT_EQ(f.slots[0].kind, 0);
  EXPECT_EQ(f.slots[2].kind, 2);
  // The range falls inside the word at -8 to -5 and stops short of the one starting at -4.
  EXPECT_EQ(drop_overlapping_slots(s, -6, -5).slots[2].kind, 2);
  EXPECT_EQ(drop_overlapping_slots(s, -6, -5).slots[0].kind, 1);
  // A copy exactly at the new sp is still in use; only what lies below it is dropped.
  EXPECT_EQ(drop_popped_slots(s, -4).slots[2].kind, 2);
  EXPECT_EQ(drop_popped_slots(s, -4).slots[0].kind, 1);
}

}  // namespace
}  // namespace arm32_to_a64::program_info

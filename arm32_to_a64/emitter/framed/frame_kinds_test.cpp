// Frame choice over finished streams, and the frame words as llvm-mc reads
// them back.
#include "arm32_to_a64/emitter/framed/frame_kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::testing::disassemble;

ColdBuf words(std::initializer_list<std::uint32_t> ws) {
  ColdBuf b;
  for (std::uint32_t w : ws) b.emit_word(w);
  return b;
}

// Each word goes through both scans with the same expected answer, since the two differ only on
// BL, which is an op kind of its own and not a plain word.
TEST(FrameScan, SpAndCallsTable) {
  struct Case {
    const char* name;
    std::uint32_t word;
    bool uses_sp;
  } cases[] = {
      {"ldr x0, [sp, #8]", 0xF94007E0, true},
      {"stp x19, x20, [sp, #-16]!", 0xA9BF53F3, true},
      {"mov x29, sp", 0x910003FD, true},
      {"mov sp, x0", 0x9100001F, true},
      {"add x0, sp, w1, uxtw", 0x8B2143E0, true},
      {"and sp, x0, #0xf", 0x92400C1F, true},
      {"blr x16", 0xD63F0200, true},
      {"cmn x0, #1 (Rd 31 sets flags)", 0xB100041F, false},
      {"tst x0, #0xf (ANDS)", 0xF2400C1F, false},
      {"ldr w0, [x21, #4]", 0xB94006A0, false},
      {"add x0, x1, #1", 0x91000420, false},
      {"br x16", 0xD61F0200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ColdBuf b = words({c.word});
    EXPECT_EQ(stream_uses_sp(b.ops()), c.uses_sp);
    EXPECT_EQ(stream_calls_or_uses_sp(b.ops()), c.uses_sp);
  }
  // A BL counts in the main stream only: the cold stream's get their own frame record.
  for (ColdKind k : {ColdKind::BlLabel, ColdKind::BlSym}) {
    ColdBuf b;
    // The scans look only at the kind of a BL, so the zero operands have no effect on the result.
    b.push({k, 0, 0});
    EXPECT_TRUE(stream_calls_or_uses_sp(b.ops()));
    EXPECT_FALSE(stream_uses_sp(b.ops()));
  }
  ColdBuf adrp;
  // The destination is X0 and the base, in the low five bits of b, is 31, so only the base half of
  // the test can find sp here.
  adrp.push({ColdKind::AddLo12Sym, 0, pack(31, 0)});
  EXPECT_TRUE(stream_uses_sp(adrp.ops()));
}

// Covers X24 as a plain destination, as the second register of a load pair and as a loaded
// register, against words that carry 24 in a field they only read: Rn of RBIT, Rt of MSR and Rt of
// a store.
TEST(FrameScan, WritesOfX24) {
  EXPECT_TRUE(stream_may_write_x(words({0xD53B4218}).ops(), 24));   // mrs x24, nzcv
  EXPECT_TRUE(stream_may_write_x(words({0x1B0D7D78}).ops(), 24));   // mul w24, w11, w13
  EXPECT_TRUE(stream_may_write_x(words({0x29406160}).ops(), 24));   // ldp w0, w24, [x11]
  EXPECT_FALSE(stream_may_write_x(words({0x5AC0030B}).ops(), 24));  // rbit w11, w24
  EXPECT_FALSE(stream_may_write_x(words({0xD51B4218}).ops(), 24));  // msr nzcv, x24
  EXPECT_FALSE(stream_may_write_x(words({0xB90002B8}).ops(), 24));  // str w24, [x21]
  EXPECT_TRUE(stream_may_write_x(words({0xB84046B8}).ops(), 24));   // ldr w24, [x21], #4
}

// Puts set-up, restore and RET into one function and reads the words back as text. The set-up
// emits call-frame records, so it has to run between cfi_startproc and cfi_endproc.
std::vector<std::string> setup_text(const FramePlan& plan) {
  a64_elf::A64ObjectBuilder b;
  const auto sym = b.define_func_sym("f", true);
  b.cfi_startproc();
  emit_frame_setup(b, plan);
  // The restore writes to a stream and not to the builder, so it is flushed in behind the set-up,
  // before the RET.
  ColdBuf restore;
  emit_frame_restore(restore, plan);
  restore.flush_into(b);
  b.emit_instruction_word(0xD65F03C0);
  b.cfi_endproc();
  b.set_sym_size(sym);
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok());
  return disassemble(emit_context::text_section_words(*unit));
}

// The rows leave the frame area at its default of 24, so a full frame with no saves still takes 32
// bytes, and X19 in a full frame is at 24.
TEST(FramePlan, KindsAndTheirWords) {
  const ColdBuf leaf = words({0x0B010000});            // add w0, w0, w1
  // Writes X24, so the same list {24} that gives no frame with the leaf body gives a 16-byte frame
  // with this one.
  const ColdBuf parks = words({0xD53B4218});           // mrs x24, nzcv
  ColdBuf calls;
  calls.push({ColdKind::BlSym, 0, 0});
  struct Case {
    const char* name;
    bool lean;
    std::vector<std::uint8_t> gprs, fprs;
    const ColdBuf* main;
    FrameKind kind;
    std::vector<std::string> text;
  } cases[] = {
      {"unwritten x24 only: no frame", true, {24}, {}, &leaf, FrameKind::none, {"ret"}},
      {"parked flags keep x24", true, {24}, {}, &parks, FrameKind::registers_only,
       {"str x24, [sp, #-16]!", "ldr x24, [sp], #16", "ret"}},
      {"three registers", true, {19, 20, 21}, {}, &leaf, FrameKind::registers_only,
       {"stp x19, x20, [sp, #-32]!", "str x21, [sp, #16]", "ldr x21, [sp, #16]", "ldp x19, x20, [sp], #32", "ret"}},
      {"one x and one d register", true, {19}, {8}, &leaf, FrameKind::registers_only,
       {"str x19, [sp, #-16]!", "str d8, [sp, #8]", "ldr d8, [sp, #8]", "ldr x19, [sp], #16", "ret"}},
      {"d registers only", true, {}, {8, 9}, &leaf, FrameKind::registers_only,
       {"stp d8, d9, [sp, #-16]!", "ldp d8, d9, [sp], #16", "ret"}},
      {"a call needs the frame record", true, {19}, {}, &calls, FrameKind::full,
       {"stp x29, x30, [sp, #-32]!", "mov x29, sp", "str x23, [sp, #16]", "str x19, [sp, #24]",
        "ldr x19, [sp, #24]", "ldp x29, x30, [sp], #32", "ret"}},
      {"lean frames not allowed", false, {}, {}, &leaf, FrameKind::full,
       {"stp x29, x30, [sp, #-32]!", "mov x29, sp", "str x23, [sp, #16]", "ldp x29, x30, [sp], #32", "ret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRequest r;
    r.lean_allowed = c.lean;
    r.gprs = c.gprs;
    r.fprs = c.fprs;
    // Set for all rows, but it changes only the one where X24 is listed, the frame is lean and the
    // body does not write it.
    r.drop_unwritten_x24 = true;
    // The cold stream is empty here, so the main stream and the request alone decide the kind.
    const FramePlan plan = plan_frame(r, *c.main, ColdBuf());
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(setup_text(plan), c.text);
  }
  // The cold stream's sp use needs the frame too.
  FrameRequest r;
  r.lean_allowed = true;
  // The request lists no registers and the leaf body needs nothing, so the plan would be none but
  // for the cold LDR X0, [SP, #8].
  EXPECT_EQ(plan_frame(r, leaf, words({0xF94007E0})).kind, FrameKind::full);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

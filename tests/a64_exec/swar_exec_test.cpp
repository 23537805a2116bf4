// The byte-scan fast path executed under qemu-aarch64 over strings placed in
// the memory window: zero bytes at the first and last scanned positions and
// just past them, fewer than eight bytes left in the page or budget, strings
// longer than the page, the 4096-byte cap, pinned and unpinned byte registers,
// LDRB and LDRSB. Each outcome must be the state the byte loop reaches after
// the same iterations, with one budget unit per byte passed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/framed/swar_loops.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;

// Checks two emitted fast paths, a scan for a zero byte and a compare of two strings, against a
// model of the byte loop written in the test. Each test describes the guest loop as IR, fixes by
// hand which host registers hold what, emits the fast path and adds stubs that put a marker in w0
// to tell which way it left. The words then run over a table of cases, and the expected registers,
// budget and marker are worked out from the input memory. The emission settings and the register
// values seeded into a case must agree, or the code reads the wrong registers.
constexpr std::uint32_t kEntry = 0x100000, kExit = kEntry + 12;
constexpr std::uint32_t kGuestPtr = 0x00800000;

ir::IrFunction scan_function() {
  ir::IrFunction fn;
  fn.entry = kEntry;
  fn.symbol = "fn";
  ir::IrBlock loop;
  loop.start = kEntry;
  loop.end = kExit;
  // The BNE offset is -4 words from its own address plus 8, so kEntry + 16 - 16 leads back to
  // kEntry.
  loop.insns = {{kEntry, 0xE4D01001}, {kEntry + 4, 0xE3510000}, {kEntry + 8, 0x1AFFFFFC}};  // LDRB r1, [r0], #1; CMP; BNE
  loop.edges = {{kEntry, kEntry + 8, true, ir::EdgeKind::branch}, {kExit, kEntry + 8, false, ir::EdgeKind::fallthrough}};
  ir::IrBlock exit;
  exit.start = kExit;
  exit.end = kExit + 4;
  exit.insns = {{kExit, 0xE12FFF1E}};
  exit.edges = {{std::nullopt, kExit, false, ir::EdgeKind::return_}};
  fn.blocks = {loop, exit};
  return fn;
}

// The scan works on whole groups of eight, so what matters is the smallest of left, budget and
// 4096, rounded down to a multiple of 8.
struct Scan {
  std::uint32_t offset;           // of the string in the window
  std::uint32_t left;             // bytes left in the page from there
  std::uint32_t budget;           // w4 at the fast path
  std::optional<std::uint32_t> zero;  // index of the first zero byte
};

TEST(SwarScanExec, LeavesTheByteLoopState) {
  // With 29 bytes left, 24 are scanned: a zero at 23 is the last one seen and a zero at 24 is left
  // to the byte loop. The first two rows have fewer than eight bytes or units, so nothing is
  // scanned. The budget 0x80000000 would look negative to a signed comparison but must still allow
  // all 4096 bytes.
  const Scan scans[] = {
      {0x400, 5, 1000, 2},    {0x400, 100, 7, 2},     {0x400, 100, 1000, 0},  {0x400, 100, 1000, 13},
      {0x400, 29, 1000, std::nullopt}, {0x400, 29, 1000, 23}, {0x400, 29, 1000, 24}, {0x400, 100, 20, 50},
      {0x400, 8, 8, 7},       {0x400, 8, 8, std::nullopt}, {0, 4096, 5000, 4000}, {0, 4096, 0x80000000, std::nullopt},
  };
  const ir::IrFunction fn = scan_function();
  const emit_context::Program program({fn}, false);
  for (bool pinned : {false, true}) {
    for (bool signed_load : {false, true}) {
      for (bool keep : {false, true}) {
        for (bool flags_live : {false, true}) {
          SCOPED_TRACE("pinned " + std::to_string(pinned) + " signed " + std::to_string(signed_load) + " keep " +
                       std::to_string(keep) + " flags " + std::to_string(flags_live));
          emit_context::Emission em(program);
          auto e = em.context(program.functions[0]);
          e.main_stream().clear();
          e.cold_stream().clear();
          e.plan.gpr_pins.fill({});
          // Slot 0 keeps r0's host pointer in x15 and its page counter in w16, which is where the
          // cases below put them.
          e.plan.stream_base = {true, 0};
          e.plan.gpr_pins[0] = {true, 19};
          // Without this pin r1 lives in the guest state in memory, as the word at kState + 4.
          if (pinned) e.plan.gpr_pins[1] = {true, 20};
          // 15 marks all four flags as needed at the exit, so the fast path has to leave them in
          // x24; with 0 it must leave x24 alone.
          e.block_flags_entry[kExit] = flags_live ? 15 : 0;
          SwarReadLoop plan;
          plan.kind = 1;
          plan.reg = 1;
          plan.signed_load = signed_load;
          plan.pointer_reused = keep;
          plan.exit = kExit;
          plan.slot = 0;
          emit_swar_scan_loop(e, plan);
          ColdBuf& m = e.main_stream();
          const LabelId end = em.builder.new_label();
          // Marker 3 means the fast path fell through without finding a zero. The branch after it
          // skips the exit stub, which would otherwise overwrite the marker with 1.
          emit_ops::emit_mov_w_imm32(m, 0, 3);  // the block's normal translation
          m.push({ColdKind::BLabel, end.index});
          m.push({ColdKind::BindLabel, e.block_labels.at(kExit).index});
          emit_ops::emit_mov_w_imm32(m, 0, 1);
          m.push({ColdKind::BindLabel, end.index});
          m.flush_into(em.builder);
          e.cold_stream().flush_into(em.builder);
          const auto words = text_words(std::move(em.builder));

          std::vector<Case> cases;
          for (const Scan& s : scans) {
            Case c = seeded_case(s.offset + s.left);
            // The fill runs from 0x80 to 0xFE, so it never holds a zero by accident, and its top
            // bit is set so that LDRB and LDRSB give different values.
            for (std::uint32_t k = s.offset; k < kWindowSize; ++k) c.mem[k] = static_cast<std::uint8_t>(0x80 + k % 0x7F);
            // This is the last byte passed when 24 are scanned without a hit; r1 must then be
            // 0xC5, or 0xFFFFFFC5 for a signed load. The zero is stored afterwards so that it wins
            // at index 23.
            c.mem[s.offset + 23] = 0xC5;
            if (s.zero) c.mem[s.offset + *s.zero] = 0;
            c.x[21] = kWindow + kState;
            c.x[15] = kWindow + s.offset;
            // The counter is the negated number of bytes left and rises towards 0 at the page end:
            // 29 gives 0xFFFFFFE3, and 24 bytes later it stands at -5.
            c.x[16] = static_cast<std::uint32_t>(-static_cast<std::int32_t>(s.left));
            c.x[4] = s.budget;
            c.x[19] = kGuestPtr + s.offset;
            // No fill byte has this value, so a pinned r1 that should stay untouched can be told
            // from a loaded one.
            c.x[20] = 0x77;
            c.x[24] = 0;
            cases.push_back(c);
          }
          const auto out = run(words, cases);
          ASSERT_EQ(out.size(), cases.size());
          for (std::size_t k = 0; k < out.size(); ++k) {
            const Scan& s = scans[k];
            const Case &in = cases[k], &o = out[k];
            SCOPED_TRACE("scan " + std::to_string(k));
            // For 100 bytes left and a budget of 20 the limit is 20 and whole is 16, so a zero at
            // 50 is out of reach and the code falls through after 16 bytes.
            const std::uint32_t limit = std::min({s.left, s.budget, 4096u});
            const std::uint32_t whole = limit < 8 ? 0 : limit & ~7u;
            const std::uint32_t r1 = pinned ? static_cast<std::uint32_t>(o.x[20]) : o.u32(kState + 4);
            const std::uint32_t r1_before = pinned ? 0x77 : in.u32(kState + 4);
            if (whole != 0 && s.zero && *s.zero < whole) {
              const std::uint32_t passed = *s.zero;
              EXPECT_EQ(o.x[0], 1u);
              // The load of the zero also steps the pointer, but only the bytes before it cost
              // budget. A zero at 13 moves r0 by 14 and takes 1000 down to 987.
              EXPECT_EQ(o.x[19], in.x[19] + passed + 1);
              EXPECT_EQ(r1, 0u);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), s.budget - passed);
              // The host pointer and counter need to be current at the exit only if the pointer is
              // used again; otherwise they keep their old values.
              EXPECT_EQ(o.x[15], in.x[15] + (keep ? passed + 1 : 0));
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[16]), static_cast<std::uint32_t>(in.x[16]) + (keep ? passed + 1 : 0));
              // Comparing 0 with 0 sets Z and C, which is 0x60000000.
              EXPECT_EQ(o.x[24], flags_live ? 0x60000000u : 0u);
            } else {
              EXPECT_EQ(o.x[0], 3u);
              EXPECT_EQ(o.x[19], in.x[19] + whole);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), s.budget - whole);
              // Here the byte loop carries on from this point, so pointer and counter must have
              // moved whatever keep says.
              EXPECT_EQ(o.x[15], in.x[15] + whole);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[16]), static_cast<std::uint32_t>(in.x[16]) + whole);
              // r1 must hold the last byte passed, as if the byte loop had loaded it; if nothing
              // was scanned it keeps its former value.
              const std::uint8_t last = whole ? in.mem[s.offset + whole - 1] : 0;
              const std::uint32_t loaded = signed_load ? static_cast<std::uint32_t>(static_cast<std::int8_t>(last)) : last;
              EXPECT_EQ(r1, whole ? loaded : r1_before);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;

// loop: LDRB r2, [r0], #1; LDRB r3, [r1], #1; CMP r2, r3; BEQ t; ne: BX LR;
// t: CMP r2, #0; BNE loop; zero: BX LR.
constexpr std::uint32_t kLoop = 0x200000, kNe = kLoop + 16, kT = kLoop + 20, kZero = kLoop + 28;

// The loop spans two blocks: equal bytes go on to kT, which returns to kLoop unless the byte is
// zero. That gives two exits, kNe for a difference and kZero for a common end.
ir::IrFunction compare_function() {
  const auto block = emit_context::block_of;
  ir::IrFunction fn;
  fn.entry = kLoop;
  fn.symbol = "cmp";
  fn.blocks = {
      block(kLoop, {0xE4D02001, 0xE4D13001, 0xE1520003, 0x0A000001},
            {{kT, kLoop + 12, true, ir::EdgeKind::branch}, {kNe, kLoop + 12, false, ir::EdgeKind::fallthrough}}),
      block(kNe, {0xE12FFF1E}, {{std::nullopt, kNe, false, ir::EdgeKind::return_}}),
      block(kT, {0xE3520000, 0x1AFFFFF8},
            {{kLoop, kT + 4, true, ir::EdgeKind::branch}, {kZero, kT + 4, false, ir::EdgeKind::fallthrough}}),
      block(kZero, {0xE12FFF1E}, {{std::nullopt, kZero, false, ir::EdgeKind::return_}}),
  };
  return fn;
}

// left0 and left1 are the bytes left in each string's page, and the shorter one limits the
// compare. Both strings hold the same bytes except at differ.
struct Pair {
  std::uint32_t left0, left1, budget;
  std::optional<std::uint32_t> zero, differ;  // first zero (in both), first difference
};

// NZCV of CMP a, b in the top nibble.
std::uint64_t cmp_flags(std::uint32_t a, std::uint32_t b) {
  // C means no borrow, and V means the operands had different signs and the result's sign differs
  // from a's. For 0x88 and 0x10 only C is set, giving 0x20000000; with the first sign-extended to
  // 0xFFFFFF88, N joins it, giving 0xA0000000.
  const std::uint32_t r = a - b;
  return std::uint64_t{r >> 31} << 31 | std::uint64_t{r == 0} << 30 | std::uint64_t{a >= b} << 29 |
         std::uint64_t{((a ^ b) & (a ^ r)) >> 31} << 28;
}

TEST(SwarCompareExec, LeavesTheByteLoopState) {
  // Several budgets separate the two costs: 15 allows eight pairs at one unit each but none at
  // two. With a budget of 16 a zero at 8 is found at one unit, yet lies just past the eight pairs
  // allowed at two.
  const Pair pairs[] = {
      {7, 100, 1000, 50, {}},  {100, 100, 15, 50, {}},    {100, 100, 1000, {}, 0},   {100, 100, 1000, 5, {}},
      {100, 100, 16, 8, {}},   {100, 40, 1000, {}, {}},   {100, 100, 50, {}, {}},    {100, 100, 1000, {}, 30},
      {24, 100, 1000, {}, 24}, {100, 9, 1000, {}, 7},     {100, 100, 1000, 0, {}},   {100, 100, 9, {}, {}},
      {100, 100, 7, 3, {}},
  };
  constexpr std::uint32_t kOff0 = 0x400, kOff1 = 0x900;
  const ir::IrFunction fn = compare_function();
  const emit_context::Program program({fn}, false);
  // The six low bits of config are independent switches, so 64 values cover every combination; 37,
  // for example, is pinned, b_first and t_counted.
  for (int config = 0; config < 64; ++config) {
    const bool pinned = config & 1, signed_load = config & 2, b_first = config & 4, swap = config & 8,
               to_zero_exit = config & 16, t_counted = config & 32;
    // Each byte pair costs a unit for the loop block and one for t when t counts the budget.
    const std::uint32_t units = t_counted ? 2 : 1;
    SCOPED_TRACE("config " + std::to_string(config));
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.main_stream().clear();
    e.cold_stream().clear();
    e.flags_tracked = true;
    e.plan.gpr_pins.fill({});
    e.plan.gpr_pins[0] = {true, 19};
    e.plan.gpr_pins[1] = {true, 20};
    if (pinned) {
      e.plan.gpr_pins[2] = {true, 25};
      e.plan.gpr_pins[3] = {true, 26};
    }
    // The first string's pointer (r0) is in slot 0, or in slot 1 when swapped.
    e.plan.stream_base = {true, static_cast<std::uint8_t>(swap ? 1 : 0)};
    e.plan.stream_base2 = {true, static_cast<std::uint8_t>(swap ? 0 : 1)};
    e.block_flags_entry[kNe] = 15;
    // With no flags needed at kZero the fast path may go straight there. Otherwise it must stop at
    // kT, whose CMP r2, #0 sets them.
    e.block_flags_entry[kZero] = to_zero_exit ? 0 : 15;
    if (t_counted) e.budget_check_blocks.insert(kT);
    SwarReadLoop plan;
    plan.kind = 0;
    plan.reg_a = 2;
    plan.reg_b = 3;
    plan.signed_load = signed_load;
    plan.cmp_b_first = b_first;
    plan.next_block = kT;
    plan.exit1 = kNe;
    plan.exit2 = kZero;
    plan.slot = swap ? 1 : 0;
    emit_swar_read_loop(e, plan);
    ColdBuf& m = e.main_stream();
    const LabelId end = em.builder.new_label();
    emit_ops::emit_mov_w_imm32(m, 0, 3);  // the block's normal translation
    m.push({ColdKind::BLabel, end.index});
    // Every block the fast path may branch to gets its own marker and its own branch to the end,
    // so no stub runs into the next.
    const std::pair<std::uint32_t, std::uint32_t> exits[] = {{kNe, 1}, {kT, 2}, {kZero, 4}};
    for (auto [start, value] : exits) {
      m.push({ColdKind::BindLabel, e.block_labels.at(start).index});
      emit_ops::emit_mov_w_imm32(m, 0, value);
      m.push({ColdKind::BLabel, end.index});
    }
    m.push({ColdKind::BindLabel, end.index});
    m.flush_into(em.builder);
    e.cold_stream().flush_into(em.builder);
    const auto words = text_words(std::move(em.builder));

    std::vector<Case> cases;
    for (const Pair& p : pairs) {
      Case c = seeded_case(p.left0 + p.budget);
      for (std::uint32_t k = 0; k < 0x400; ++k) {
        // The fill runs from 0x81 to 0xFD, so it contains neither the zero nor the 0x10 planted
        // below. The two strings are 0x500 apart and 0x400 long, so they do not overlap.
        c.mem[kOff0 + k] = c.mem[kOff1 + k] = static_cast<std::uint8_t>(0x81 + k % 0x7D);
      }
      if (p.zero) c.mem[kOff0 + *p.zero] = c.mem[kOff1 + *p.zero] = 0;
      if (p.differ) c.mem[kOff1 + *p.differ] = 0x10;
      c.x[21] = kWindow + kState;
      const std::uint32_t first = swap ? 5 : 15, second = swap ? 15 : 5;  // host pointers of r0's and r1's streams
      c.x[first] = kWindow + kOff0;
      c.x[second] = kWindow + kOff1;
      // The counters follow the slots: w16 belongs with x15 and w17 with x5, so swapping the
      // strings swaps both.
      c.x[swap ? 17 : 16] = static_cast<std::uint32_t>(-static_cast<std::int32_t>(p.left0));
      c.x[swap ? 16 : 17] = static_cast<std::uint32_t>(-static_cast<std::int32_t>(p.left1));
      c.x[4] = p.budget;
      c.x[19] = 0x00800000 + kOff0;
      c.x[20] = 0x00900000 + kOff1;
      c.x[24] = 0;
      cases.push_back(c);
    }
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      const Pair& p = pairs[k];
      const Case &in = cases[k], &o = out[k];
      SCOPED_TRACE("pair " + std::to_string(k));
      // Gives the register value a load of that byte leaves, taken from the memory as it was
      // before the run.
      auto byte = [&](std::uint32_t off, std::uint32_t i) {
        const std::uint8_t v = in.mem[off + i];
        return signed_load ? static_cast<std::uint32_t>(static_cast<std::int8_t>(v)) : std::uint32_t{v};
      };
      const std::uint32_t r2 = pinned ? std::uint32_t(o.x[25]) : o.u32(kState + 8);
      const std::uint32_t r3 = pinned ? std::uint32_t(o.x[26]) : o.u32(kState + 12);
      // These starting values stand when fewer than eight pairs fit: nothing moves, no budget is
      // spent and the normal translation takes over.
      std::uint32_t moved = 0, budget = p.budget;
      std::uint64_t marker = 3;
      if (p.left0 >= 8 && p.left1 >= 8 && p.budget >= 8 * units) {
        // The budget is turned into pairs before rounding: 50 units at two each allow 25 pairs, so
        // 24 are compared for 48 units.
        const std::uint32_t limit = std::min({p.left0, p.left1, p.budget / units}) & ~7u;
        std::optional<std::uint32_t> at;
        for (std::uint32_t i = 0; i < limit && !at; ++i)
          if (in.mem[kOff0 + i] != in.mem[kOff1 + i] || in.mem[kOff0 + i] == 0) at = i;
        if (at) {
          moved = *at + 1;
          // Only the pairs before the stop are charged here, though both pointers also pass the
          // stopping pair. A zero at 5 with two units moves them by 6 and leaves 990 of 1000.
          budget -= units * *at;
          EXPECT_EQ(r2, byte(kOff0, *at));
          EXPECT_EQ(r3, byte(kOff1, *at));
          if (r2 != r3) {
            marker = 1;
            // The operand order shows in the flags, since a difference seen from the other side
            // changes N and C.
            EXPECT_EQ(o.x[24], b_first ? cmp_flags(r3, r2) : cmp_flags(r2, r3));
          } else if (!to_zero_exit) {
            marker = 2;
          } else if (t_counted && budget == 0) {
            marker = 2;
          } else {
            marker = 4;
            // Leaving through kZero skips kT, so its unit for the last pair is charged here: the
            // 990 above becomes 989.
            budget -= units - 1;
          }
        } else {
          moved = limit;
          budget -= units * limit;
          EXPECT_EQ(r2, byte(kOff0, limit - 1));
          // No difference was found up to here, so the first string's byte is also the value
          // expected from the second.
          EXPECT_EQ(r3, byte(kOff0, limit - 1));
        }
      }
      EXPECT_EQ(o.x[0], marker);
      EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), budget);
      EXPECT_EQ(o.x[19], in.x[19] + moved);
      EXPECT_EQ(o.x[20], in.x[20] + moved);
      // Both host pointers advance by the same amount, so the check holds whichever string is in
      // which slot.
      for (std::uint32_t r : {5u, 15u}) EXPECT_EQ(o.x[r], in.x[r] + moved) << "x" << r;
      for (std::uint32_t r : {16u, 17u}) EXPECT_EQ(std::uint32_t(o.x[r]), std::uint32_t(in.x[r]) + moved) << "w" << r;
      if (moved == 0) {
        EXPECT_EQ(r2, pinned ? std::uint32_t(in.x[25]) : in.u32(kState + 8));
      }
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

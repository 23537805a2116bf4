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

#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/emitter/swar_loops.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;

constexpr std::uint32_t kEntry = 0x100000, kExit = kEntry + 12;
constexpr std::uint32_t kGuestPtr = 0x00800000;

ir::IrFunction scan_function() {
  ir::IrFunction fn;
  fn.entry = kEntry;
  fn.symbol = "fn";
  ir::IrBlock loop;
  loop.start = kEntry;
  loop.end = kExit;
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

struct Scan {
  std::uint32_t offset;           // of the string in the window
  std::uint32_t left;             // bytes left in the page from there
  std::uint32_t budget;           // w4 at the fast path
  std::optional<std::uint32_t> zero;  // index of the first zero byte
};

TEST(SwarScanExec, LeavesTheByteLoopState) {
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
          e.plan.stream_base = {true, 0};
          e.plan.gpr_pins[0] = {true, 19};
          if (pinned) e.plan.gpr_pins[1] = {true, 20};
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
            for (std::uint32_t k = s.offset; k < kWindowSize; ++k) c.mem[k] = static_cast<std::uint8_t>(0x80 + k % 0x7F);
            c.mem[s.offset + 23] = 0xC5;
            if (s.zero) c.mem[s.offset + *s.zero] = 0;
            c.x[21] = kWindow + kState;
            c.x[15] = kWindow + s.offset;
            c.x[16] = static_cast<std::uint32_t>(-static_cast<std::int32_t>(s.left));
            c.x[4] = s.budget;
            c.x[19] = kGuestPtr + s.offset;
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
            const std::uint32_t limit = std::min({s.left, s.budget, 4096u});
            const std::uint32_t whole = limit < 8 ? 0 : limit & ~7u;
            const std::uint32_t r1 = pinned ? static_cast<std::uint32_t>(o.x[20]) : o.u32(kState + 4);
            const std::uint32_t r1_before = pinned ? 0x77 : in.u32(kState + 4);
            if (whole != 0 && s.zero && *s.zero < whole) {
              const std::uint32_t passed = *s.zero;
              EXPECT_EQ(o.x[0], 1u);
              EXPECT_EQ(o.x[19], in.x[19] + passed + 1);
              EXPECT_EQ(r1, 0u);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), s.budget - passed);
              EXPECT_EQ(o.x[15], in.x[15] + (keep ? passed + 1 : 0));
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[16]), static_cast<std::uint32_t>(in.x[16]) + (keep ? passed + 1 : 0));
              EXPECT_EQ(o.x[24], flags_live ? 0x60000000u : 0u);
            } else {
              EXPECT_EQ(o.x[0], 3u);
              EXPECT_EQ(o.x[19], in.x[19] + whole);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[4]), s.budget - whole);
              EXPECT_EQ(o.x[15], in.x[15] + whole);
              EXPECT_EQ(static_cast<std::uint32_t>(o.x[16]), static_cast<std::uint32_t>(in.x[16]) + whole);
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

// In-function dispatch and the fast entry cache probe, executed under
// qemu-aarch64: every candidate of a pc switch and of a resume switch reaches
// its own block in near and far mode, every other address leaves with its exit
// word, and the probe's hit or miss agrees with a model of the cache buckets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/emitter/control_switch.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;

constexpr std::uint32_t kEntry = 0x100000;

// One BX LR block per address, in address order; the first given is the entry.
ir::IrFunction blocks_at(std::vector<std::uint32_t> starts) {
  ir::IrFunction fn;
  fn.entry = starts.at(0);
  fn.symbol = "fn";
  std::sort(starts.begin(), starts.end());
  for (std::uint32_t s : starts) {
    ir::IrBlock b;
    b.start = s;
    b.end = s + 4;
    b.insns.push_back({s, 0xE12FFF1E});
    b.edges.push_back({std::nullopt, s, false, ir::EdgeKind::return_});
    fn.blocks.push_back(b);
  }
  return fn;
}

// After the dispatch: each block puts its number + 1 in x0, an extra exit its
// own value, and every exit label falls through to the end with x0 as the exit
// sequence left it.
std::vector<std::uint32_t> finish(emit_context::Emission& em, FnEmitter& e, const ir::IrFunction& fn,
                                  std::vector<std::pair<LabelId, std::uint32_t>> extra_exits = {}) {
  ColdBuf& m = e.main_stream();
  const LabelId end = em.builder.new_label();
  const LabelId done = em.builder.new_label();
  for (std::size_t i = 0; i < fn.blocks.size(); ++i) {
    m.push({ColdKind::BindLabel, e.block_labels.at(fn.blocks[i].start).index});
    emit_ops::emit_mov_w_imm32(m, 0, static_cast<std::uint32_t>(i + 1));
    m.push({ColdKind::BLabel, end.index});
  }
  for (LabelId l : e.exit_labels) m.push({ColdKind::BindLabel, l.index});
  m.push({ColdKind::BindLabel, e.exit_common_label.index});
  m.push({ColdKind::BLabel, end.index});
  for (auto [l, value] : extra_exits) {
    m.push({ColdKind::BindLabel, l.index});
    emit_ops::emit_mov_w_imm32(m, 0, value);
    m.push({ColdKind::BLabel, end.index});
  }
  m.push({ColdKind::BindLabel, end.index});
  m.push({ColdKind::BLabel, done.index});
  m.flush_into(em.builder);
  e.cold_stream().flush_into(em.builder);
  ColdBuf tail;
  tail.push({ColdKind::BindLabel, done.index});
  tail.emit_word(0xD503201F);  // NOP
  tail.flush_into(em.builder);
  return text_words(std::move(em.builder));
}

// What a block leaves in x0: its position + 1.
std::uint64_t block_value(const ir::IrFunction& fn, std::uint32_t start) {
  for (std::size_t i = 0; i < fn.blocks.size(); ++i)
    if (fn.blocks[i].start == start) return i + 1;
  ADD_FAILURE() << "no block at " << start;
  return 0;
}

std::uint64_t exit_word(std::uint32_t code, std::uint32_t pc) { return std::uint64_t{pc} << 32 | code; }

// Block addresses around the entry, some below it, some far above.
const std::vector<std::uint32_t> kStarts = {kEntry,     kEntry + 8,  kEntry + 0x40, kEntry + 0xFFC, kEntry + 0x1000,
                                            kEntry + 0x1004, 0x0FFFF0, 0x000100,      0xFFFFFFF0,     kEntry + 0x20000};

TEST(PcSwitchExec, EveryCandidateReachesItsBlockAndOthersLeave) {
  const ir::IrFunction fn = blocks_at(kStarts);
  const emit_context::Program program({fn}, false);
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 10u}) {
    std::vector<std::uint32_t> pcs;
    for (std::size_t i = 0; i < n; ++i) pcs.push_back(kStarts[i]);
    std::sort(pcs.begin(), pcs.end());
    for (bool near : {true, false}) {
      for (bool interworking : {false, true}) {
        emit_context::Emission em(program);
        auto e = em.context(program.functions[0]);
        e.near_branches = near;
        e.emit_pc_switch(10, pcs, interworking);
        const auto words = finish(em, e, fn);
        std::vector<std::uint32_t> probes = kStarts;
        for (std::uint32_t a : {kEntry + 4, kEntry - 4, 0u, 0xFFFFFFFFu, kEntry + 0x1008}) probes.push_back(a);
        std::vector<Case> cases;
        for (std::uint32_t a : probes) {
          Case c = seeded_case(a & 0xFF);
          c.x[10] = a;
          cases.push_back(c);
        }
        const auto out = run(words, cases);
        ASSERT_EQ(out.size(), cases.size());
        for (std::size_t k = 0; k < probes.size(); ++k) {
          const auto hit = std::find(kStarts.begin(), kStarts.begin() + n, probes[k]);
          const std::uint64_t want = hit != kStarts.begin() + n ? block_value(fn, probes[k])
                                                                 : exit_word(interworking ? 1 : 5, probes[k]);
          EXPECT_EQ(out[k].x[0], want) << "n " << n << " near " << near << " address " << std::hex << probes[k];
        }
      }
    }
  }
}

struct ResumeCase {
  std::size_t count;  // resume points: kStarts[1 .. count]
  bool materialise, check_entry, x3_reload;
  std::uint8_t wtlb;
};

TEST(ResumeSwitchExec, EveryResumePointReachesItsBlock) {
  const ir::IrFunction fn = blocks_at(kStarts);
  const emit_context::Program program({fn}, false);
  constexpr std::size_t kGen = 0x800;  // x22 points 0x20 above the write generation
  constexpr std::uint64_t kGenValue = 0x6E6E00000000ABCDull;
  const ResumeCase table[] = {
      {0, true, false, false, 0},  {1, true, true, false, 0},  {3, false, false, true, 0},
      {3, true, true, false, 0xA}, {4, true, false, true, 0},  {9, false, true, false, 0xA},
      {9, false, false, true, 0xF}, {6, true, true, true, 0x1},
  };
  for (const ResumeCase& rc : table) {
    for (bool near : {true, false}) {
      SCOPED_TRACE("count " + std::to_string(rc.count) + " materialise " + std::to_string(rc.materialise) +
                   " check " + std::to_string(rc.check_entry) + " x3 " + std::to_string(rc.x3_reload) + " near " +
                   std::to_string(near));
      std::vector<std::uint32_t> resume(kStarts.begin() + 1, kStarts.begin() + 1 + rc.count);
      std::reverse(resume.begin(), resume.end());  // any order
      emit_context::Emission em(program);
      auto e = em.context(program.functions[0]);
      e.near_branches = near;
      ResumeSwitchPlan plan;
      plan.budget_exit_label = em.builder.new_label();
      if (!resume.empty()) plan.budget_checked.insert(resume[0]);
      plan.gen_reuse_in_cond = rc.x3_reload;
      if (rc.x3_reload && !resume.empty()) plan.gen_reload_returns.insert(resume.back());
      plan.entry_gpr_loads = {{4, 19}, {5, 20}, {7, 25}};
      plan.write_tlb_slots = rc.wtlb;
      const LabelId entry = em.builder.new_label();
      e.main_stream().push({ColdKind::BLabel, entry.index});
      e.emit_cold_resume_switch(entry, kEntry, resume, rc.materialise, rc.check_entry,
                                e.block_labels.at(kEntry), plan);
      EXPECT_EQ(plan.budget_exit_used, rc.count > 1);
      const auto words = finish(em, e, fn, {{plan.budget_exit_label, 0x99}});

      std::vector<std::pair<std::uint32_t, std::uint32_t>> probes;  // (address, budget)
      for (std::uint32_t a : kStarts) probes.emplace_back(a, 7);
      probes.emplace_back(kEntry + 4, 7);
      probes.emplace_back(kStarts[1], 0);
      std::vector<Case> cases;
      for (auto [a, budget] : probes) {
        Case c = seeded_case(a & 0x3F);
        c.x[3] = a;
        c.x[4] = budget;
        c.x[9] = rc.materialise ? 0x12345 : kEntry;
        c.x[21] = kWindow;
        c.x[22] = kWindow + kGen + 0x20;
        c.set_u64(kGen, kGenValue);
        cases.push_back(c);
      }
      const auto out = run(words, cases);
      ASSERT_EQ(out.size(), cases.size());
      for (std::size_t k = 0; k < probes.size(); ++k) {
        const auto [a, budget] = probes[k];
        SCOPED_TRACE("address " + std::to_string(a) + " budget " + std::to_string(budget));
        const bool resumable = std::find(resume.begin(), resume.end(), a) != resume.end();
        std::uint64_t want = exit_word(5, a);
        if (budget == 0 && rc.count > 1) {
          want = 0x99;
        } else if (a == kEntry && rc.check_entry) {
          want = block_value(fn, kEntry);
        } else if (resumable) {
          want = block_value(fn, a);
        }
        EXPECT_EQ(out[k].x[0], want);
        if (want == 0x99 || (a == kEntry && rc.check_entry)) continue;
        // The prologue's registers are reloaded on every path past the budget check.
        EXPECT_EQ(out[k].x[19], cases[k].u32(16));
        EXPECT_EQ(out[k].x[20], cases[k].u32(20));
        EXPECT_EQ(out[k].x[25], cases[k].u32(28));
        if (resumable && rc.x3_reload) {
          EXPECT_EQ(out[k].x[3], kGenValue);
        }
      }
    }
  }
}

TEST(JumpTableExec, AddPcTableIndexesItsCasesAndLeavesPastTheEnd) {
  // ADD PC, PC, R2, LSL #2 at the entry, five case slots after it.
  std::vector<std::uint32_t> starts = {kEntry};
  for (std::uint32_t i = 0; i < 5; ++i) starts.push_back(kEntry + 8 + 4 * i);
  starts.push_back(kEntry + 0x100);
  const ir::IrFunction fn = blocks_at(starts);
  const emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  ASSERT_TRUE(e.emit_add_pc_jump_table(0xE08FF102, kEntry));
  const auto words = finish(em, e, fn);
  const std::uint32_t indexes[] = {0, 1, 2, 3, 4, 5, 6, 0x3D, 0xFFFFFFFF, 0x80000000};
  std::vector<Case> cases;
  for (std::uint32_t i : indexes) {
    Case c = seeded_case(i & 0xFF);
    c.x[21] = kWindow;
    std::memcpy(c.mem + 8, &i, 4);
    cases.push_back(c);
  }
  const auto out = run(words, cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::uint32_t target = kEntry + 8 + 4 * indexes[k];
    const std::uint64_t want = indexes[k] < 5 ? block_value(fn, target) : exit_word(1, target);
    EXPECT_EQ(out[k].x[0], want) << "index " << indexes[k];
  }
}

// The probe of the fast entry cache, run up to its miss test: Z set is a miss.
// The cache is the memory window (buckets below 256 fit in it).
TEST(FastIndirectExec, ProbeHitsEitherWayAndMissesEmptyOrOddEntries) {
  ir::IrFunction fn = blocks_at({kEntry});
  for (bool status : {false, true}) {
    emit_context::Program program({fn}, false);
    program.info.all_status_return = status;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    EXPECT_EQ(e.emit_fast_indirect_branch(kEntry + 4), status);
    std::vector<std::uint32_t> words;
    for (const ColdOp& op : e.main_stream().ops()) {
      if (op.kind == ColdKind::BCondLabel) break;
      if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
    }
    words.push_back(0x1A9F17E0);  // CSET W0, EQ
    struct Probe {
      std::uint32_t pc;
      std::uint64_t way0, way1;
      bool hit;
      std::uint32_t offset;
    };
    auto bucket = [](std::uint32_t pc) { return ((pc ^ (pc >> 11)) >> 2) & 0x7FF; };
    const std::uint32_t pc = 0x100104;  // bucket 0xc1
    ASSERT_LT(bucket(pc), 256u);
    auto way = [](std::uint32_t addr, std::uint32_t off) { return std::uint64_t{addr} << 32 | off; };
    const Probe probes[] = {
        {pc, way(pc, 0x400), way(0x9999, 0x800), true, 0x400},
        {pc, way(0x9999, 0x800), way(pc, 0xFFFFF000), true, 0xFFFFF000},
        {pc, way(pc + 4, 0x400), way(pc + 8, 0x800), false, 0},
        {pc, way(pc, 0), way(0x9999, 0x800), false, 0},
        {pc, way(pc, 0x401), way(0, 0), !status, 0x400},
    };
    std::vector<Case> cases;
    for (const Probe& p : probes) {
      Case c = seeded_case(3);
      c.x[3] = p.pc;
      c.x[10] = kWindow;
      c.set_u64(bucket(p.pc) * 16, p.way0);
      c.set_u64(bucket(p.pc) * 16 + 8, p.way1);
      cases.push_back(c);
    }
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      EXPECT_EQ(out[k].x[0], probes[k].hit ? 0u : 1u) << "status " << status << " probe " << k;
    }
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

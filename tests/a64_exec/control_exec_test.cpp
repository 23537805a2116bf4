// Control flow executed under qemu-aarch64: every candidate of a pc switch and
// of a resume switch reaches its own block in near and far mode, every other
// address leaves with its exit word, the probe's hit or miss agrees with a
// model of the cache buckets, conditional branches take the side the guest
// flags choose (with the flags saved where they are live) and the terminators
// that leave do so with the exit word, counters and guest state the runtime reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/control/control_switch.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/terminal_walk.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace a64_exec;

// ARM reads PC as the address of the instruction plus 8, so a relative target worked out from an
// instruction at this address counts from 0x100008.
constexpr std::uint32_t kEntry = 0x100000;

// One BX LR block per address, in address order; the first given is the entry.
ir::IrFunction blocks_at(std::vector<std::uint32_t> starts) {
  // The entry is read before the sort, because sorting moves it: in kStarts the first address
  // given ends up third, after 0x000100 and 0x0FFFF0. starts.at(0) throws on an empty list.
  // Duplicates are kept and would make finish bind one block label twice, so callers pass distinct
  // addresses.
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
  // Block labels, exit labels and the caller's extra labels are bound here because the code under
  // test only branches to them. Each landing place is a stub that reports through x0, so one
  // register tells which way the code went.
  ColdBuf& m = e.main_stream();
  const LabelId end = em.builder.new_label();
  const LabelId done = em.builder.new_label();
  // Blocks are laid out in vector order straight after the code under test, so code that runs off
  // its end lands in fn.blocks[0]. Tests whose terminator may fall through must therefore pass a
  // function with the next block in front, as laid_out gives.
  for (std::size_t i = 0; i < fn.blocks.size(); ++i) {
    m.push({ColdKind::BindLabel, e.block_labels.at(fn.blocks[i].start).index});
    emit_ops::emit_mov_w_imm32(m, 0, static_cast<std::uint32_t>(i + 1));
    m.push({ColdKind::BLabel, end.index});
  }
  // The exit labels and the common exit label share one address and nothing there writes x0, so
  // the exit word a test sees is the one the emitted code built before branching.
  for (LabelId l : e.exit_labels) m.push({ColdKind::BindLabel, l.index});
  m.push({ColdKind::BindLabel, e.exit_common_label.index});
  m.push({ColdKind::BLabel, end.index});
  for (auto [l, value] : extra_exits) {
    m.push({ColdKind::BindLabel, l.index});
    emit_ops::emit_mov_w_imm32(m, 0, value);
    m.push({ColdKind::BLabel, end.index});
  }
  // The cold stream is placed after the main one, so the end of the main stream has to jump over
  // it to done. Without that jump each stub would run on into the cold code and x0 could change
  // after it was set.
  m.push({ColdKind::BindLabel, end.index});
  m.push({ColdKind::BLabel, done.index});
  m.flush_into(em.builder);
  e.cold_stream().flush_into(em.builder);
  ColdBuf tail;
  tail.push({ColdKind::BindLabel, done.index});
  tail.emit_word(0xD503201F);  // NOP
  tail.flush_into(em.builder);
  // The builder is moved from here, so the emission can produce no further code after finish;
  // tests inspect the streams they need before or without this call.
  return text_words(std::move(em.builder));
}

// What a block leaves in x0: its position + 1.
std::uint64_t block_value(const ir::IrFunction& fn, std::uint32_t start) {
  for (std::size_t i = 0; i < fn.blocks.size(); ++i)
    if (fn.blocks[i].start == start) return i + 1;
  // Reached only when the test itself names an address that is not in fn. ADD_FAILURE records the
  // failure and carries on, and 0 cannot be mistaken for a block because the numbers start at 1.
  ADD_FAILURE() << "no block at " << start;
  return 0;
}

// The exit code sits in the low half and the guest address in the high half. The address is
// widened before the shift, since shifting a 32-bit value by 32 is undefined. For example
// exit_word(5, 0x100004) is 0x0010000400000005.
std::uint64_t exit_word(std::uint32_t code, std::uint32_t pc) { return std::uint64_t{pc} << 32 | code; }

// Block addresses around the entry, some below it, some far above.
const std::vector<std::uint32_t> kStarts = {kEntry,     kEntry + 8,  kEntry + 0x40, kEntry + 0xFFC, kEntry + 0x1000,
                                            kEntry + 0x1004, 0x0FFFF0, 0x000100,      0xFFFFFFF0,     kEntry + 0x20000};

TEST(PcSwitchExec, EveryCandidateReachesItsBlockAndOthersLeave) {
  const ir::IrFunction fn = blocks_at(kStarts);
  const emit_context::Program program({fn}, false);
  // Each n makes the first n entries of kStarts candidates, from an empty switch up to all ten.
  // The remaining entries still have blocks and bound labels but are not candidates, so the switch
  // has to send them out.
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
        // Addresses with no block: direct neighbours of real candidates and both ends of the
        // 32-bit range. They catch a comparison that is off by one slot or that treats addresses
        // as signed.
        for (std::uint32_t a : {kEntry + 4, kEntry - 4, 0u, 0xFFFFFFFFu, kEntry + 0x1008}) probes.push_back(a);
        std::vector<Case> cases;
        for (std::uint32_t a : probes) {
          Case c = seeded_case(a & 0xFF);
          // x10 is the register named in the emit_pc_switch call; the two must stay the same.
          c.x[10] = a;
          cases.push_back(c);
        }
        const auto out = run(words, cases);
        // Fatal on purpose: the loop below indexes out by case number, so a short result must stop
        // the test here.
        ASSERT_EQ(out.size(), cases.size());
        for (std::size_t k = 0; k < probes.size(); ++k) {
          // The search covers only the candidate prefix, not all of kStarts. With n = 1 the
          // address 0x100008 has a block, yet the expected result is the exit word. An
          // interworking switch leaves with code 1 and a plain one with code 5, and the address is
          // reported unchanged, bit 0 included, as for 0xFFFFFFFF.
          const auto hit = std::find(kStarts.begin(), kStarts.begin() + n, probes[k]);
          const std::uint64_t want = hit != kStarts.begin() + n ? block_value(fn, probes[k])
                                                                 : exit_word(interworking ? 1 : 5, probes[k]);
          EXPECT_EQ(out[k].x[0], want) << "n " << n << " near " << near << " address " << std::hex << probes[k];
        }
      }
    }
  }
}

// One setup of the resume switch. materialise decides whether x9 starts with a junk value or
// already holds kEntry; check_entry whether kEntry itself is dispatched to its block or leaves as
// an unknown address; x3_reload whether x3 must come back holding the write generation. The
// expected results do not depend on wtlb, which is only handed to the plan.
struct ResumeCase {
  std::size_t count;  // resume points: kStarts[1 .. count]
  bool materialise, check_entry, x3_reload;
  std::uint8_t wtlb;
};

TEST(ResumeSwitchExec, EveryResumePointReachesItsBlock) {
  const ir::IrFunction fn = blocks_at(kStarts);
  const emit_context::Program program({fn}, false);
  constexpr std::size_t kGen = 0x800;  // x22 points 0x20 above the write generation
  // The upper half is nonzero so that a 32-bit load into x3 would not pass for the 64-bit value.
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
      // count may be at most 9, because kStarts has ten entries and the first, the entry, is left
      // out.
      std::vector<std::uint32_t> resume(kStarts.begin() + 1, kStarts.begin() + 1 + rc.count);
      std::reverse(resume.begin(), resume.end());  // any order
      emit_context::Emission em(program);
      auto e = em.context(program.functions[0]);
      e.near_branches = near;
      ResumeSwitchPlan plan;
      plan.budget_exit_label = em.builder.new_label();
      // After the reversal resume[0] is kStarts[count] and resume.back() is kStarts[1]. With one
      // resume point the set covers it and no budget exit is expected. With more, kStarts[1] is
      // not in the set, so the switch needs its own budget check and must report budget_exit_used.
      if (!resume.empty()) plan.budget_checked.insert(resume[0]);
      plan.gen_reuse_in_cond = rc.x3_reload;
      if (rc.x3_reload && !resume.empty()) plan.gen_reload_returns.insert(resume.back());
      // Pairs of guest register and host register. Guest register n lies at 4 * n from x21, so r4,
      // r5 and r7 come from offsets 16, 20 and 28, which are the offsets compared with x19, x20
      // and x25 below.
      plan.entry_gpr_loads = {{4, 19}, {5, 20}, {7, 25}};
      plan.write_tlb_slots = rc.wtlb;
      const LabelId entry = em.builder.new_label();
      // The main stream opens with a jump to the label the switch is given, so the run enters the
      // switch wherever its code is laid out, rather than dropping into the first block stub.
      e.main_stream().push({ColdKind::BLabel, entry.index});
      e.emit_cold_resume_switch(entry, kEntry, resume, rc.materialise, rc.check_entry,
                                e.block_labels.at(kEntry), plan);
      EXPECT_EQ(plan.budget_exit_used, rc.count > 1);
      const auto words = finish(em, e, fn, {{plan.budget_exit_label, 0x99}});

      std::vector<std::pair<std::uint32_t, std::uint32_t>> probes;  // (address, budget)
      for (std::uint32_t a : kStarts) probes.emplace_back(a, 7);
      probes.emplace_back(kEntry + 4, 7);
      // The same resume point again with no budget left. It should leave with 0x99 when there are
      // several resume points, reach its block when it is the only one, and leave with code 5 when
      // there are none.
      probes.emplace_back(kStarts[1], 0);
      std::vector<Case> cases;
      for (auto [a, budget] : probes) {
        Case c = seeded_case(a & 0x3F);
        c.x[3] = a;
        c.x[4] = budget;
        // When the switch has to materialise the entry address, x9 starts with a value unrelated
        // to it, so code that relies on x9 without setting it goes wrong.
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
        // The tests go in order of precedence: an empty budget wins over any address, then the
        // entry if it is checked, then the resume points. Address 0x100008 with budget 0 gives
        // 0x99 for count 3 but block value 4 for count 1. Without check_entry, kEntry is no resume
        // point and leaves with code 5.
        std::uint64_t want = exit_word(5, a);
        if (budget == 0 && rc.count > 1) {
          want = 0x99;
        } else if (a == kEntry && rc.check_entry) {
          want = block_value(fn, kEntry);
        } else if (resumable) {
          want = block_value(fn, a);
        }
        EXPECT_EQ(out[k].x[0], want);
        // These two outcomes make no promise about the reloaded registers, so they are not
        // compared. An address that leaves with code 5 is still compared: the reloads must happen
        // before its exit.
        if (want == 0x99 || (a == kEntry && rc.check_entry)) continue;
        // The prologue's registers are reloaded on every path past the budget check.
        EXPECT_EQ(out[k].x[19], cases[k].u32(16));
        EXPECT_EQ(out[k].x[20], cases[k].u32(20));
        EXPECT_EQ(out[k].x[25], cases[k].u32(28));
        // Only one resume point is listed in gen_reload_returns, but the reloaded x3 is expected
        // at each of them.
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
  // PC reads as the entry plus 8, so index 0 selects the first slot at 0x100008 and index 4 the
  // last at 0x100018. The further block at 0x100100 leaves a gap after the fifth slot, which is
  // where the table must end.
  for (std::uint32_t i = 0; i < 5; ++i) starts.push_back(kEntry + 8 + 4 * i);
  starts.push_back(kEntry + 0x100);
  const ir::IrFunction fn = blocks_at(starts);
  const emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  ASSERT_TRUE(e.emit_add_pc_jump_table(0xE08FF102, kEntry));
  const auto words = finish(em, e, fn);
  // Indexes on both sides of the bound and some that wrap. 0xFFFFFFFF gives target 0x100004.
  // 0x80000000 shifts out to zero and gives 0x100008, the address of case 0, and must still leave:
  // the bound applies to the index as an unsigned number, not to the computed target.
  const std::uint32_t indexes[] = {0, 1, 2, 3, 4, 5, 6, 0x3D, 0xFFFFFFFF, 0x80000000};
  std::vector<Case> cases;
  for (std::uint32_t i : indexes) {
    Case c = seeded_case(i & 0xFF);
    c.x[21] = kWindow;
    // Guest r2 lies at offset 8 of the guest state that x21 points to.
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
    // The return value is pinned to the mode: true when all_status_return is set, false otherwise.
    EXPECT_EQ(e.emit_fast_indirect_branch(kEntry + 4), status);
    std::vector<std::uint32_t> words;
    // Only raw instruction words before the first conditional branch are copied, so the snippet
    // has no label to resolve and needs no finish. The CSET added after it turns the Z flag, which
    // that branch would have tested, into x0.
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
    // The test's own model of the bucket hash; it has to agree with the emitted code. For 0x100104
    // the shift by 11 gives 0x200, the XOR 0x100304, the shift by 2 0x400C1, and the mask 0xC1. At
    // 16 bytes a bucket, the two ways are then at 0xC10 and 0xC18 of the window.
    auto bucket = [](std::uint32_t pc) { return ((pc ^ (pc >> 11)) >> 2) & 0x7FF; };
    const std::uint32_t pc = 0x100104;  // bucket 0xc1
    ASSERT_LT(bucket(pc), 256u);
    // An entry holds the guest address in its high half and an offset in its low half.
    auto way = [](std::uint32_t addr, std::uint32_t off) { return std::uint64_t{addr} << 32 | off; };
    // The rows cover a hit in either way, one of them with the top bit of the offset set, a bucket
    // that holds only other addresses, a matching address with offset 0, which counts as empty,
    // and a matching address with an odd offset. The odd one is a miss in status mode and a hit
    // otherwise.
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

TEST(FastIndirectExec, CallShapedLoadIntoPcProbesTheTargetItLoaded) {
  // LDR PC, [R5, #4] after MOV LR, PC: from the loaded target in w0 to the probe's miss test.
  ir::IrFunction fn = blocks_at({kEntry, kEntry + 4});
  // The block becomes a call through a loaded address: an indirect call edge with no known target,
  // and a resume edge to the block after it. Both replace the return that blocks_at put in.
  fn.blocks[0].insns[0].word = 0xE595F004;
  fn.blocks[0].edges = {{std::nullopt, kEntry, false, ir::EdgeKind::indirect_call},
                        {kEntry + 4, kEntry, false, ir::EdgeKind::resume}};
  const emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  MemoryEmitter m{e};
  terminal_walk::Walk walk(e, m);
  walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
  std::vector<std::uint32_t> words;
  bool loaded = false;
  for (const ColdOp& op : e.main_stream().ops()) {
    // Words before the move into w3 are dropped, since they belong to the guest load, which is not
    // run here. The flag is set before it is tested, so the move itself is the first word kept.
    loaded = loaded || (op.kind == ColdKind::InsnWord && op.a == 0x2A0003E3);  // MOV W3, W0
    if (!loaded) continue;
    if (op.kind == ColdKind::BCondLabel) break;
    if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
  }
  ASSERT_FALSE(words.empty()) << "the loaded target never reaches w3";
  words.push_back(0x1A9F17E0);  // CSET W0, EQ: 1 on a miss
  auto bucket = [](std::uint32_t pc) { return ((pc ^ (pc >> 11)) >> 2) & 0x7FF; };
  auto way = [](std::uint32_t addr, std::uint32_t off) { return std::uint64_t{addr} << 32 | off; };
  const std::uint32_t target = 0x100104;  // bucket 0xc1, below the guest state at +0x800
  const struct {
    std::uint64_t way0, way1;
    bool hit;
  } probes[] = {
      {way(target, 0x400), way(0x9999, 0x800), true},
      {way(0x9999, 0x800), way(target, 0x1000), true},
      {way(target + 4, 0x400), way(target + 8, 0x800), false},
      {way(target, 0), way(0, 0), false},
  };
  std::vector<Case> cases;
  for (const auto& p : probes) {
    Case c = seeded_case(5);
    // x0 stands for the result of the load. x3 starts with a different address, so a probe that
    // used w3 without the move would look up the wrong target.
    c.x[0] = target;
    c.x[3] = target + 4;  // what w3 held before the load
    c.x[10] = kWindow;
    c.x[21] = kWindow + 0x800;
    c.set_u64(bucket(target) * 16, p.way0);
    c.set_u64(bucket(target) * 16 + 8, p.way1);
    cases.push_back(c);
  }
  const auto out = run(words, cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(out[k].x[0], probes[k].hit ? 0u : 1u) << "probe " << k;
}

// ARM condition cond on the guest flags f (N bit 3 .. V bit 0).
bool cond_holds(std::uint32_t cond, std::uint32_t f) {
  // The upper three bits of the condition pick a predicate and bit 0 inverts it, which is what
  // comparing with != does. With Z set (f = 4), cond 0 gives 0 != 1, so EQ holds, and cond 1 gives
  // 1 != 1, so NE does not. Callers pass values below 14; the default case serves GT and LE only.
  const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
  switch (cond >> 1) {
    case 0: return (cond & 1) != z;
    case 1: return (cond & 1) != c;
    case 2: return (cond & 1) != n;
    case 3: return (cond & 1) != v;
    case 4: return (cond & 1) != (c && !z);
    case 5: return (cond & 1) != (n == v);
    default: return (cond & 1) != (!z && n == v);
  }
}

// B<cond> at the entry with its fall-through block next and its target after it.
constexpr std::uint32_t kNext = kEntry + 4, kTarget = kEntry + 0x10;
ir::IrFunction cond_branch_function(std::uint32_t cond, std::uint32_t target) {
  ir::IrFunction fn = blocks_at({kEntry, kNext, kTarget});
  auto& s = fn.blocks[0];
  // The branch offset counts words from the instruction's address plus 8 and is cut to 24 bits.
  // For kTarget it is (0x10 - 8) >> 2 = 2, so cond 0 gives 0x0A000002.
  s.insns[0].word = cond << 28 | 0x0A000000 | (((target - kEntry - 8) >> 2) & 0xFFFFFF);
  s.edges = {{target, kEntry, true, ir::EdgeKind::branch}, {kNext, kEntry, false, ir::EdgeKind::fallthrough}};
  return fn;
}

// The order finish lays the blocks out in after the entry's terminator: the
// next block first, so that falling through reaches it.
ir::IrFunction laid_out(ir::IrFunction fn) {
  // The entry moves to the back, so kNext, kTarget and kEntry get the values 1, 2 and 3. Expected
  // values must come from the rotated function, while the terminator is emitted from the original,
  // which the by-value parameter leaves untouched.
  std::rotate(fn.blocks.begin(), fn.blocks.begin() + 1, fn.blocks.end());
  return fn;
}

// Where the guest flags are when the branch is reached, and which side needs them.
struct FlagState {
  const char* name;
  bool near, owed, nz_only, target_dead, next_dead;
};
// Rows 0 and 2 are also picked by index in the tail call and conditional return tests, so new rows
// belong at the end.
const FlagState kFlagStates[] = {
    {"owed, both live", true, true, false, false, false}, {"owed, target dead", true, true, false, true, false},
    {"owed, next dead", true, true, false, false, true},  {"owed, both dead", true, true, false, true, true},
    {"parked", true, false, false, false, false},         {"N and Z only", true, false, true, false, false},
    {"far mode, owed", false, true, false, false, false}, {"far mode, parked", false, false, false, false, false},
};

void set_flag_state(FnEmitter& e, const FlagState& st, std::uint32_t target) {
  e.near_branches = st.near;
  e.flags_in_nzcv = st.owed;
  // Owed flags set both the place they are in and the pending save; the two go together in each
  // state used here.
  e.park_pending = st.owed;
  e.nz_in_nzcv = st.nz_only;
  e.flags_live_in[target] = !st.target_dead;
  e.flags_live_in[kNext] = !st.next_dead;
}

// Host NZCV and x24 for guest flags f: owed flags are only in NZCV (x24 stale),
// parked ones only in x24 (NZCV the complement), N and Z in both.
Case flag_case(const FlagState& st, std::uint32_t f) {
  Case c = seeded_case(f);
  c.x[21] = kWindow;
  // Guest flags take bits 31 to 28, N first. The complement makes a read from the wrong place
  // visible: for f = 4 the right value is 0x40000000 and the stale one 0xB0000000.
  const std::uint64_t nzcv = std::uint64_t{f} << 28, other = std::uint64_t{~f & 15} << 28;
  c.nzcv = st.owed || st.nz_only ? nzcv : other;
  c.x[24] = st.owed ? other : nzcv;
  // N and Z are correct while C and V are inverted, so a branch that reads C or V from the host
  // flags here goes the wrong way. For f = 4 this gives 0x70000000.
  if (st.nz_only) c.nzcv = (nzcv & 0xC0000000) | (other & 0x30000000);
  return c;
}

TEST(CondBranchExec, EveryConditionTakesTheSideTheFlagsChooseAndSavesThemWhereLive) {
  // Conditions 14 and 15 are left out: 14 is always taken and 15 is not a condition of a B.
  for (std::uint32_t cond = 0; cond < 14; ++cond) {
    const ir::IrFunction fn = cond_branch_function(cond, kTarget);
    const emit_context::Program program({fn}, false);
    for (const FlagState& st : kFlagStates) {
      // EQ, NE, MI and PL are the conditions that depend on a single one of N and Z. The others
      // read C or V, which this state does not provide.
      if (st.nz_only && !(cond == 0 || cond == 1 || cond == 4 || cond == 5)) continue;
      SCOPED_TRACE(std::string(st.name) + ", cond " + std::to_string(cond));
      emit_context::Emission em(program);
      auto e = em.context(program.functions[0]);
      MemoryEmitter m{e};
      set_flag_state(e, st, kTarget);
      terminal_walk::Walk walk(e, m);
      walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
      const auto words = finish(em, e, laid_out(fn));
      std::vector<Case> cases;
      for (std::uint32_t f = 0; f < 16; ++f) cases.push_back(flag_case(st, f));
      const auto out = run(words, cases);
      ASSERT_EQ(out.size(), cases.size());
      for (std::uint32_t f = 0; f < 16; ++f) {
        const bool taken = cond_holds(cond, f);
        EXPECT_EQ(out[f].x[0], block_value(laid_out(fn), taken ? kTarget : kNext)) << "flags " << f;
        // Liveness is judged on the side actually taken. In the owed states x24 starts as the
        // complement, so a match proves that this path saved the flags. In the N and Z state x24
        // is correct from the start and would prove nothing.
        const bool live = taken ? !st.target_dead : !st.next_dead;
        if (live && !st.nz_only) {
          EXPECT_EQ(out[f].x[24], std::uint64_t{f} << 28) << "x24, flags " << f;
        }
      }
    }
  }
}

TEST(CondBranchExec, BranchToAnotherFunctionIsAConditionalTailCall) {
  constexpr std::uint32_t kCallee = 0x200000;
  const ir::IrFunction fn = cond_branch_function(0, kCallee);  // BEQ
  for (bool callee_needs_flags : {false, true}) {
    emit_context::Program program({fn, blocks_at({kCallee})}, false);
    // Only the first pass overrides the callee's entry; the second keeps what Program worked out
    // for it.
    if (!callee_needs_flags) program.flags.needs_flags[kCallee] = 0;
    program.flags.needs_flags[kEntry] = 0xF;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    MemoryEmitter m{e};
    m.host_flags_mode = true;
    e.flags_tracked = e.block_flags_live = true;
    e.return_as_continue = false;
    set_flag_state(e, kFlagStates[0], kCallee);
    terminal_walk::Walk walk(e, m);
    walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
    std::vector<std::pair<LabelId, std::uint32_t>> tails;
    // Tail calls with and without flags have separate label maps. Giving each its own value lets
    // x0 show which kind of callee entry the branch chose.
    for (auto [entry, l] : e.tail_labels) tails.emplace_back(l, 0x7A11);
    for (auto [entry, l] : e.tail_labels_flags) tails.emplace_back(l, 0x7A12);
    const auto words = finish(em, e, laid_out(fn), tails);
    std::vector<Case> cases;
    for (std::uint32_t f = 0; f < 16; ++f) cases.push_back(flag_case(kFlagStates[0], f));
    const auto out = run(words, cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::uint32_t f = 0; f < 16; ++f) {
      const bool taken = f & 4;
      const std::uint64_t tail = callee_needs_flags ? 0x7A12 : 0x7A11;
      EXPECT_EQ(out[f].x[0], taken ? tail : block_value(laid_out(fn), kNext)) << "needs " << callee_needs_flags << " flags " << f;
      // A callee that needs the flags must find them in x24, although at the branch they were only
      // in NZCV. For the other callee x24 is left unchecked.
      if (taken && callee_needs_flags) {
        EXPECT_EQ(out[f].x[24], std::uint64_t{f} << 28);
      }
    }
  }
}

// Context at 0x200 of the window, its counter block at 0x300, the guest state at 0.
constexpr std::size_t kCtx = 0x200, kCounters = 0x300;
constexpr std::uint32_t kBudget = 0x77;

// want_block is a guest address and 0 means none, so a row cannot expect a block at address 0. A
// row with want_block set has its want_x0 ignored.
struct Leave {
  const char* what;
  std::uint32_t word;
  bool fallthrough;
  std::uint64_t want_x0;  // 0 with want_block: reaches that block
  std::uint32_t want_block = 0;
  bool proven_branch = false;  // discovery's branch edge is unconditional
};

TEST(TerminatorExec, WordsThatLeaveTheBlockDoSoWithTheirExitWord) {
  const std::uint32_t r2 = 0x40, r3 = 0x123458;
  // Targets follow the ARM rule of address plus 8. For BLX the offset field 0x10 gives 0x40 bytes,
  // H adds 2, and bit 0 marks Thumb, so the exit address is 0x10004B. ADD PC with r2 = 0x40 gives
  // 0x100048. SVC reports its own address, not the one after it.
  const Leave rows[] = {
      {"SVC", 0xEF123456, false, exit_word(2, kEntry)},
      {"UDF traps at its own address", 0xE7F000F0, false, exit_word(5, kEntry)},
      {"B out of the function", 0xEA000000 | ((0x300000 - kEntry - 8) >> 2), false, exit_word(1, 0x300000)},
      {"B to the next block", 0xEAFFFFFF, false, 0, kNext},
      {"DMB falling through", 0xF57FF05F, true, 0, kNext},
      {"DMB at the end of the code", 0xF57FF05F, false, exit_word(5, kNext)},
      {"BLX to Thumb, H set", 0xFB000010, false, exit_word(1, (kEntry + 8 + 0x40 + 2) | 1)},
      {"computed ADD PC", 0xE08FF002, false, exit_word(1, kEntry + 8 + r2)},
      {"BX R3", 0xE12FFF13, false, exit_word(1, r3)},
      {"MOV PC, R3", 0xE1A0F003, false, exit_word(1, r3)},
      // Z is clear in the case: only a branch taken whatever the flags reaches the target.
      {"BEQ proven always taken", 0x0A000002, false, 0, kTarget, true},
  };
  for (const Leave& row : rows) {
    SCOPED_TRACE(row.what);
    ir::IrFunction fn = blocks_at({kEntry, kNext, kTarget});
    fn.blocks[0].insns[0].word = row.word;
    // blocks_at gives each block a return edge, which would contradict the word just put in, so a
    // row starts without edges and adds only those it asks for.
    fn.blocks[0].edges.clear();
    if (row.fallthrough) fn.blocks[0].edges.push_back({kNext, kEntry, false, ir::EdgeKind::fallthrough});
    if (row.proven_branch) fn.blocks[0].edges.push_back({kTarget, kEntry, false, ir::EdgeKind::branch});
    const emit_context::Program program({fn}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    for (auto& pin : e.plan.gpr_pins) pin.pinned = false;  // LR is read from the guest state
    MemoryEmitter m{e};
    terminal_walk::Walk walk(e, m);
    walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
    const auto words = finish(em, e, laid_out(fn));
    Case c = seeded_case(1);
    c.x[20] = kWindow + kCtx;
    c.x[21] = kWindow;
    c.x[4] = kBudget;
    c.nzcv = c.x[24] = 0;  // guest flags all clear, wherever they are read
    // x20 points to the context, which holds the pointer to the counter block at 0x10. The counter
    // at 0x28 starts at 41 so that a single increment shows as 42.
    c.set_u64(kCtx + 0x10, kWindow + kCounters);
    c.set_u64(kCounters + 0x28, 41);
    std::memcpy(c.mem + 8, &r2, 4);
    std::memcpy(c.mem + 12, &r3, 4);
    const auto out = run(words, {c});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x[0], row.want_block ? block_value(laid_out(fn), row.want_block) : row.want_x0);
    // The SVC number is the low 24 bits of the word, 0x123456, and is expected in w1; the upper
    // half of x1 is not compared. The budget lives in x4 while the code runs and must be written
    // back before leaving.
    if (row.word == 0xEF123456) {
      EXPECT_EQ(static_cast<std::uint32_t>(out[0].x[1]), 0x123456u);
      EXPECT_EQ(out[0].u64(kCounters + 0x28), 42u) << "SVC counter";
      EXPECT_EQ(out[0].u32(kCtx + 0x4C), kBudget) << "budget back in the context";
    }
    // LR is guest register 14, at offset 14 * 4 = 0x38, and must hold the ARM return address with
    // bit 0 clear.
    if (row.word == 0xFB000010) {
      EXPECT_EQ(out[0].u32(0x38), kNext) << "LR";
    }
  }
}

TEST(TerminatorExec, ConditionalReturnWithDeadFlagsBranchesOnHostFlags) {
  ir::IrFunction fn = blocks_at({kEntry, kNext, kTarget});
  fn.blocks[0].insns[0].word = 0x012FFF1E;  // BXEQ LR
  fn.blocks[0].edges = {{std::nullopt, kEntry, false, ir::EdgeKind::return_},
                        {kNext, kEntry, false, ir::EdgeKind::fallthrough}};
  const emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  MemoryEmitter m{e};
  // In this state the next block does not need the flags, and flags_dead_at_return covers the
  // return side. With neither side needing them, the owed save to x24 may be dropped altogether.
  set_flag_state(e, kFlagStates[2], kTarget);
  e.flags_dead_at_return = true;
  e.return_as_continue = false;
  terminal_walk::Walk walk(e, m);
  walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
  // This checks the emitted words, because the runs below cannot tell a needless save from none.
  // It has to come before finish adds the landing stubs.
  for (const ColdOp& op : e.main_stream().ops())
    EXPECT_NE(op.a, emit_ops::mrs_x24_nzcv_word()) << "no flag save on either path";
  const auto words = finish(em, e, laid_out(fn));
  std::vector<Case> cases;
  for (std::uint32_t f = 0; f < 16; ++f) cases.push_back(flag_case(kFlagStates[2], f));
  const auto out = run(words, cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::uint32_t f = 0; f < 16; ++f)
    EXPECT_EQ(out[f].x[0], (f & 4) ? 0u : block_value(laid_out(fn), kNext)) << "flags " << f;  // fast return: x0 = 0
}

TEST(JumpTableExec, LdrPcPoolOfBlockStartsIndexesItsCases) {
  // LDR PC, [PC, R2, LSL #2] at the entry; the pool after it names three blocks,
  // then a word that is no block start ends the table.
  const std::vector<std::uint32_t> targets = {kEntry + 0x40, kEntry + 0x30, kEntry + 0x40};
  ir::IrFunction fn = blocks_at({kEntry, kEntry + 0x30, kEntry + 0x40});
  fn.blocks[0].insns[0].word = 0xE79FF102;
  fn.blocks[0].edges = {{std::nullopt, kEntry, false, ir::EdgeKind::switch_case}};
  // The image starts at kEntry, so offset 8, where PC points, holds pool index 0. Four words are
  // written: the three targets and 0x100044, which lies just past the last block and starts none.
  std::vector<std::uint8_t> image(0x50);
  for (std::size_t i = 0; i <= targets.size(); ++i) {
    const std::uint32_t v = i < targets.size() ? targets[i] : kEntry + 0x44;
    std::memcpy(image.data() + 8 + 4 * i, &v, 4);
  }
  const shard::CodeImageView view({}, image, kEntry);
  const emit_context::Program program({fn}, false);
  emit_context::Emission em(program);
  // The configuration keeps a pointer to a local, so view has to outlive the emission.
  em.config.code_image = &view;
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  MemoryEmitter m{e};
  terminal_walk::Walk walk(e, m);
  ASSERT_TRUE(walk.control().emit_ldr_pc_jump_table(0xE79FF102, kEntry));
  // Past the table the load runs through the memory emitter; its helper calls are not run here.
  std::vector<std::pair<LabelId, std::uint32_t>> helpers;
  // The fallback load refers to helper labels, which must be bound for the branches to resolve. A
  // run that strays into a helper ends with 0xDEAD, which no block value equals.
  for (auto [kind, l] : em.scratch.helpers.by_kind()) helpers.emplace_back(l, 0xDEAD);
  for (auto [key, l] : em.scratch.helpers.by_kind_hi16()) helpers.emplace_back(l, 0xDEAD);
  const auto words = finish(em, e, fn, helpers);
  std::vector<Case> cases;
  // Only indexes inside the pool are run. Indexes 0 and 2 share a target, so the expected block
  // values are 3, 2 and 3.
  for (std::uint32_t i = 0; i < targets.size(); ++i) {
    Case c = seeded_case(i);
    c.x[21] = kWindow;
    std::memcpy(c.mem + 8, &i, 4);
    cases.push_back(c);
  }
  const auto out = run(words, cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(out[k].x[0], block_value(fn, targets[k])) << "index " << k;
}

// A leaf at kLeaf expanded at the BL that ends the entry block; its blocks are
// (start, words) with the fall-through edges code discovery would give them.
constexpr std::uint32_t kLeaf = 0x200000;
std::vector<ir::IrBlock> leaf_blocks(const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& layout) {
  std::vector<ir::IrBlock> out;
  for (const auto& [start, words] : layout) {
    ir::IrBlock b = emit_context::block_of(start, words, {});
    const std::uint32_t last = b.insns.back().word, at = b.insns.back().address;
    // Both masks ignore the condition field, so BXGE LR counts as a return and BNE as a branch; BL
    // does not match. Condition 14 is unconditional. A fall-through edge is added when the last
    // word is conditional or is neither kind: 0xA12FFF1E gets a conditional return edge and an
    // edge to the block's end. A block must have at least one word.
    const bool ret = (last & 0x0FFFFFFF) == 0x012FFF1E;
    const bool branch = (last & 0x0F000000) == 0x0A000000;
    if (ret) b.edges.push_back({std::nullopt, at, (last >> 28) != 14, ir::EdgeKind::return_});
    if (branch) b.edges.push_back({branch_target(at, last), at, (last >> 28) != 14, ir::EdgeKind::branch});
    if ((last >> 28) != 14 || (!ret && !branch)) b.edges.push_back({b.end, at, false, ir::EdgeKind::fallthrough});
    out.push_back(b);
  }
  return out;
}

// Guest r0 and r1 and the host budget register x4 as they are when the call is reached.
struct LeafRun {
  std::uint32_t r0, r1, budget;
};

std::vector<Case> run_inline_leaf(const std::vector<ir::IrBlock>& leaf, const std::vector<LeafRun>& runs,
                                  ir::IrFunction& layout) {
  ir::IrFunction fn = blocks_at({kEntry, kNext});
  fn.blocks[0].insns[0].word = 0xEB000000 | (((kLeaf - kEntry - 8) >> 2) & 0xFFFFFF);  // BL kLeaf
  fn.blocks[0].edges = {{kLeaf, kEntry, false, ir::EdgeKind::direct_call}, {kNext, kEntry, false, ir::EdgeKind::resume}};
  emit_context::Program program({fn}, false);
  // Inlining needs both parts: the leaf's blocks under its address, and in the plan the address of
  // the BL mapped to that leaf. They are set by hand here, and the two keys must match.
  program.info.inline_leaves[kLeaf].blocks = leaf;
  emit_context::Emission em(program);
  auto e = em.context(program.functions[0]);
  e.near_branches = true;
  e.plan.inline_leaf_sites[kEntry] = kLeaf;
  for (auto& pin : e.plan.gpr_pins) pin.pinned = false;  // the results are read from the guest state
  MemoryEmitter m{e};
  terminal_walk::Walk walk(e, m);
  walk.control().emit_terminal(fn.blocks[0], &fn.blocks[1]);
  // The caller gets the layout back because it needs it to turn kNext into the value its block
  // leaves in x0.
  layout = laid_out(fn);
  const auto words = finish(em, e, layout);
  std::vector<Case> cases;
  for (const LeafRun& r : runs) {
    Case c = seeded_case(r.r0 & 0xFF);
    c.x[20] = kWindow + kCtx;
    c.x[21] = kWindow;
    c.x[4] = r.budget;
    c.set_u64(kCtx + 0x10, kWindow + kCounters);
    c.set_u64(kCounters + 0x30, 7);
    std::memcpy(c.mem, &r.r0, 4);
    std::memcpy(c.mem + 4, &r.r1, 4);
    cases.push_back(c);
  }
  return run(words, cases);
}

TEST(InlineLeafExec, ConditionalReturnAndFallThroughBothJoinAtTheReturnAddress) {
  // max(r0, r1): CMP r0, r1; BXGE LR | MOV r0, r1; BX LR
  const auto leaf = leaf_blocks({{kLeaf, {0xE1500001, 0xA12FFF1E}}, {kLeaf + 8, {0xE1A00001, 0xE12FFF1E}}});
  // The third run sets signed against unsigned: 0xFFFFFFFF is -1, so the result is 1. The last has
  // equal operands, where GE holds and the early return is taken.
  const std::vector<LeafRun> runs = {{5, 9, 100}, {9, 5, 100}, {0xFFFFFFFF, 1, 100}, {7, 7, 100}};
  ir::IrFunction layout;
  const auto out = run_inline_leaf(leaf, runs, layout);
  ASSERT_EQ(out.size(), runs.size());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const auto want = std::max(static_cast<std::int32_t>(runs[k].r0), static_cast<std::int32_t>(runs[k].r1));
    EXPECT_EQ(out[k].x[0], block_value(layout, kNext)) << "run " << k;
    EXPECT_EQ(out[k].u32(0), static_cast<std::uint32_t>(want)) << "run " << k;
    EXPECT_EQ(out[k].u32(0x38), kNext) << "LR";
  }
}

TEST(InlineLeafExec, LoopBackToTheEntryChargesTheBudgetAndLeavesWhenItRunsOut) {
  // SUB r0, r0, #1; CMP r0, #0; BNE entry | BX LR: the back edge targets the leaf's first block.
  const auto leaf = leaf_blocks({{kLeaf, {0xE2400001, 0xE3500000, 0x1AFFFFFC}}, {kLeaf + 12, {0xE12FFF1E}}});
  // The first two runs finish within their budget. In the third, two passes take r0 from 5 to 3
  // and the budget from 2 to 0, and the next entry to the loop block leaves.
  const std::vector<LeafRun> runs = {{5, 0, 100}, {1, 0, 100}, {5, 0, 2}};
  ir::IrFunction layout;
  const auto out = run_inline_leaf(leaf, runs, layout);
  ASSERT_EQ(out.size(), runs.size());
  // The third run is left out because it never reaches the return address. The first entry to the
  // loop block is charged too, so r0 = 5 takes the budget from 100 to 95.
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(out[k].x[0], block_value(layout, kNext)) << "run " << k;
    EXPECT_EQ(out[k].u32(0), 0u);
    EXPECT_EQ(out[k].x[4], 100 - runs[k].r0) << "one charge per entry of the loop block";
  }
  // Two passes, then the budget is gone at the loop block.
  EXPECT_EQ(out[2].x[0], exit_word(3, kLeaf));
  // The partial result and the spent budget must be in memory when the code leaves, and the exit
  // is counted once: the counter at 0x30 starts at 7.
  EXPECT_EQ(out[2].u32(0), 3u);
  EXPECT_EQ(out[2].u32(kCtx + 0x4C), 0u);
  EXPECT_EQ(out[2].u64(kCounters + 0x30), 8u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

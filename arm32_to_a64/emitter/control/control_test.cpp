// Golden streams of the control-flow emitters against llvm-mc: the compare
// chain and table forms of the pc switch in near and far mode, the resume
// switch's keys and state reload, the fast-entry probe and its return check,
// the conditional branch on the guest flags, and the terminator queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/control/control_switch.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_expect.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace stream_expect;

using ir::EdgeKind;

// Each start becomes a four-byte block holding just BX LR, with a return edge that has no target.
// The first start is the function's entry, so an empty list throws in at(0).
ir::IrFunction blocks_at(const std::vector<std::uint32_t>& starts) {
  ir::IrFunction fn;
  fn.entry = starts.at(0);
  fn.symbol = "fn";
  for (std::uint32_t s : starts) {
    ir::IrBlock b;
    b.start = s;
    b.end = s + 4;
    b.insns.push_back({s, 0xE12FFF1E});
    b.edges.push_back({std::nullopt, s, false, EdgeKind::return_});
    fn.blocks.push_back(b);
  }
  return fn;
}

// The last two lie 0xFFF and 0x1000 above the entry, on either side of the largest plain 12-bit
// compare immediate. 0x100FFF is not word-aligned; it serves as a key and is not executed.
const std::vector<std::uint32_t> kStarts = {0x100000, 0x100010, 0x100020, 0x100030, 0x100FFF, 0x101000};

// Members are built in declaration order, and each one uses the one before it, so the order must
// stay.
struct Harness {
  emit_context::Program program{{blocks_at(kStarts)}, false};
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
};

// Predicts a label the emitter has not created yet. The call itself uses up one label, so if that
// is number 7, ahead = 1 names number 8, the first one the emitter will take.
LabelId next_label(Harness& h, std::uint32_t ahead = 0) { return LabelId{h.em.builder.new_label().index + ahead}; }

TEST(PcSwitch, ThreeCandidatesAreACompareChain) {
  for (bool near : {true, false}) {
    Harness h;
    auto& e = h.e;
    e.near_branches = near;
    const std::vector<std::uint32_t> pcs = {0x100000, 0x100010, 0x101000};
    const LabelId first = next_label(h, 1);
    e.emit_pc_switch(10, pcs, true);
    std::vector<Expect> want;
    // In far mode each candidate takes one new skip label, in order; near mode takes none.
    std::uint32_t skip = first.index;
    for (std::uint32_t pc : pcs) {
      // The three addresses cover three ways to load a constant: one shifted MOVZ, a logical
      // immediate (0x0010 repeated in both halves), and a MOVZ with MOVK.
      want.push_back(pc == 0x100000 ? "mov w9, #0x100000" : pc == 0x100010 ? "orr w9, wzr, #0x100010" : "mov w9, #0x1000");
      if (pc == 0x101000) want.push_back("movk w9, #0x10, lsl #16");
      want.push_back("cmp w10, w9");
      if (near) {
        want.push_back(bcond(0, e.block_labels.at(pc)));
      } else {
        // B.cond reaches only 1 MiB, so far mode inverts the test and steps over an unconditional
        // B.
        want.push_back(bcond(1, LabelId{skip}));
        want.push_back(b(e.block_labels.at(pc)));
        want.push_back(bind(LabelId{skip++}));
      }
    }
    // The last argument, true, selects exit code 1 for an address that matches no candidate; the
    // table test passes false and gets 5.
    for (const char* t : {"mov x0, #1", "orr x0, x0, x10, lsl #32"}) want.push_back(t);
    if (!(e.fast_abi_body && e.fast_return_ok)) want.push_back("mov x1, xzr");
    want.push_back(b(e.exit_labels[0]));
    expect_stream(e.main_stream(), want);
    EXPECT_TRUE(e.cold_stream().empty());
  }
}

TEST(PcSwitch, FourCandidatesSearchATableInTheColdStream) {
  for (bool near : {true, false}) {
    Harness h;
    auto& e = h.e;
    e.near_branches = near;
    const std::vector<std::uint32_t> pcs(kStarts.begin(), kStarts.begin() + 4);
    // The emitter takes its labels in the order table, loop, hit, miss, and the expected stream
    // depends on that order.
    const LabelId t = next_label(h, 1), loop{t.index + 1}, hit{t.index + 2}, miss{t.index + 3};
    // The search keeps its low bound in w9, its exclusive high bound in w11 and the middle in w13.
    // For 0x100010 the first probe is row 2, which is too high, so w11 becomes 2 and row 1 hits.
    e.emit_pc_switch(3, pcs, false);
    std::vector<Expect> want;
    if (near) {
      want.push_back(ColdOp{ColdKind::AdrLabel, 12, t.index});
    } else {
      want.push_back(ColdOp{ColdKind::AdrpLabel, 12, t.index});
      want.push_back(ColdOp{ColdKind::AddLo12Label, 12, pack(12, t.index)});
    }
    // The loop's branches stay single in far mode.
    for (Expect x : std::vector<Expect>{"mov w9, wzr", "mov w11, #4", bind(loop), "cmp w9, w11", bcond(2, miss),
                                        "add w13, w9, w11", "lsr w13, w13, #1", "ldr x14, [x12, x13, lsl #3]",
                                        "cmp w3, w14", bcond(0, hit), "add w14, w13, #1", "csel w9, w14, w9, hi",
                                        "csel w11, w13, w11, lo", b(loop), bind(hit), "add x12, x12, x14, asr #32",
                                        "br x12", bind(miss), "mov w9, w3", "mov x0, #5", "orr x0, x0, x9, lsl #32", "mov x1, xzr"})
      want.push_back(x);
    want.push_back(b(e.exit_labels[0]));
    expect_stream(e.main_stream(), want);
    // A row is eight bytes, hence the alignment. Its low word is the guest address compared with
    // w3, its high word the block's signed distance from the table, which ASR #32 extracts.
    std::vector<Expect> table = {ColdOp{ColdKind::Align, 0, 8}, bind(t)};
    for (std::uint32_t pc : pcs) {
      table.push_back(ColdOp{ColdKind::DataWord, pc});
      table.push_back(ColdOp{ColdKind::LabelDiff, e.block_labels.at(pc).index, t.index});
    }
    expect_stream(e.cold_stream(), table);
  }
}

TEST(PcSwitchDeath, CandidateWithoutABlockLabel) {
  Harness h;
  // Inside the function's range but not the start of a block, so the label lookup must stop the
  // emission.
  const std::vector<std::uint32_t> pcs = {0x100004};
  EXPECT_DEATH(h.e.emit_pc_switch(10, pcs, false), "no entry found for key");
}

// The subtraction wraps, so an address below the entry becomes a large key: 0x0FFFF0 - 0x100000 is
// 0xFFFFFFF0 and sorts last, although it is the lowest address.
TEST(ResumeSwitch, KeysSortRelativeToTheEntry) {
  const std::vector<std::uint32_t> pcs = {0x0FFFF0, 0x100FFF, 0x101000, 0x100004};
  const auto pairs = resume_switch_pairs(0x100000, pcs);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {4, 0x100004}, {0xFFF, 0x100FFF}, {0x1000, 0x101000}, {0xFFFFFFF0, 0x0FFFF0}};
  EXPECT_EQ(pairs, want);
}

// A resume switch emitted into a fresh context, with its entry and miss labels.
struct ResumeRun {
  Harness h;
  ResumeSwitchPlan plan;
  LabelId entry, miss;
  void emit(bool near, const std::vector<std::uint32_t>& pcs, bool materialise) {
    h.e.near_branches = near;
    plan.budget_exit_label = h.em.builder.new_label();
    entry = h.em.builder.new_label();
    // Has to follow the other two labels directly before the emission, because it predicts the
    // first label the switch creates.
    miss = next_label(h, 1);
    h.e.emit_cold_resume_switch(entry, 0x100000, pcs, materialise, false, h.e.block_labels.at(0x100000), plan);
    // The switch belongs to the cold stream alone; a word in the main stream would run on the
    // normal path.
    EXPECT_TRUE(h.e.main_stream().empty());
  }
};

TEST(ResumeSwitch, ShortFormComparesImmediatesUpTo4095AndPoisonsThroughW13) {
  ResumeRun r;
  // Bits 1 and 3 are set, so s1 and s3 get the all-ones value through w13 and s0 and s2 are left
  // alone.
  r.plan.write_tlb_slots = 0xA;
  r.plan.w17_base_cache = true;
  // r4 and r5 are neighbours in the guest state and load with one LDP at offset 4 * 4 = 16.
  r.plan.entry_gpr_loads = {{4, 19}, {5, 20}};
  r.emit(true, {0x101000, 0x100FFF}, false);  // keys 0x1000 and 0xFFF
  auto& e = r.h.e;
  EXPECT_TRUE(r.plan.budget_exit_used);
  // With materialise false no move sets w9 before the subtraction; the empty-list test passes true
  // and sees that move. The keys come out ascending although the addresses were given in
  // descending order, and 0x1000 no longer fits the immediate, so it goes through w10.
  expect_stream(e.cold_stream(),
                {bind(r.entry), ColdOp{ColdKind::CbzLabel, 0, pack(4, r.plan.budget_exit_label.index)},
                 "ldp w19, w20, [x21, #16]", "mov w17, #0x2000", "mov w13, #-1", "fmov s1, w13", "fmov s3, w13",
                 "sub w9, w3, w9", "cmp w9, #0xfff", bcond(0, e.block_labels.at(0x100FFF)), "mov w10, #0x1000",
                 "cmp w9, w10", bcond(0, e.block_labels.at(0x101000)), bind(r.miss), "mov w9, w3", "mov x0, #5",
                 "orr x0, x0, x9, lsl #32", "mov x1, xzr", b(e.exit_common_label)});
}

TEST(ResumeSwitch, EmptyListLeavesAfterTheReload) {
  ResumeRun r;
  r.emit(false, {}, true);
  EXPECT_FALSE(r.plan.budget_exit_used);
  // With no addresses the key is still computed, but no compare follows and the code runs straight
  // into the miss exit.
  expect_stream(r.h.e.cold_stream(), {bind(r.entry), "mov w9, #0x100000", "sub w9, w3, w9", bind(r.miss),
                                      "mov w9, w3", "mov x0, #5", "orr x0, x0, x9, lsl #32", "mov x1, xzr",
                                      b(r.h.e.exit_common_label)});
}

TEST(FastIndirect, ReturnAddressFormsOfTheStatusCheck) {
  struct Case {
    std::uint32_t ra;
    std::vector<std::string> movs;
  };
  // The expected status is the return address in the high half of x10. 0xFFFF and 0x10000 each
  // occupy a single 16-bit piece and need one move; 0x10004 has bits in two pieces and needs MOVZ
  // and MOVK.
  const Case cases[] = {{0xFFFF, {"movz x10, #0xffff, lsl #32"}},
                        {0x10000, {"movz x10, #0x1, lsl #48"}},
                        {0x10004, {"movz x10, #0x4, lsl #32", "movk x10, #0x1, lsl #48"}}};
  for (const Case& c : cases) {
    emit_context::Program program({blocks_at({0x100000})}, false);
    // With this set the emitter does its own return check and returns true; the plain probe below,
    // without it, returns false.
    program.info.all_status_return = true;
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = true;
    EXPECT_TRUE(e.emit_fast_indirect_branch(c.ra));
    EXPECT_TRUE(e.call_resume_used);
    const auto& cold = e.cold_stream().ops();
    std::vector<std::uint32_t> got;
    // Label operations carry no finished instruction word, so they are left out here and the last
    // two are checked by kind below.
    for (std::size_t i = 0; i < cold.size(); ++i)
      if (cold[i].kind == ColdKind::InsnWord) got.push_back(cold[i].a);
    // Offset 0x38 is 14 * 4, the guest LR. Shifted into the high half it is a status with exit
    // code zero, comparable with x10.
    std::vector<std::string> want = {"ldr w9, [x21, #0x38]", "lsl x0, x9, #32"};
    want.insert(want.end(), c.movs.begin(), c.movs.end());
    want.push_back("cmp x0, x10");
    EXPECT_EQ(got, a64_mc::assemble(want)) << std::hex << c.ra;
    EXPECT_EQ(cold.back().kind, ColdKind::BLabel);
    EXPECT_EQ(cold[cold.size() - 2].kind, ColdKind::BCondLabel);
    EXPECT_EQ(cold[cold.size() - 2].b, e.call_resume_label.index);
  }
}

TEST(CallReturnCheck, FastCalleesRebuildTheLinkWordFirst) {
  for (bool fast : {false, true}) {
    for (bool near : {true, false}) {
      Harness h;
      auto& e = h.e;
      e.near_branches = near;
      // Flags that are still owed make the check save them to x24 first, as its own CMP overwrites
      // NZCV.
      e.flags_in_nzcv = e.park_pending = true;
      const LabelId k = next_label(h, 1);
      e.emit_check_call_return(0x10004, false, LabelId{}, fast);
      EXPECT_TRUE(e.call_resume_used);
      std::vector<Expect> want = {"mrs x24, nzcv"};
      if (fast) {
        // The CBNZ jumps over the two words before k, so the link word is rebuilt from the guest
        // LR just when the tested register is zero.
        for (Expect x : std::vector<Expect>{ColdOp{ColdKind::CbnzLabel, 1, pack(0, k.index)}, "ldr w9, [x21, #0x38]",
                                            "lsl x0, x9, #32", bind(k)})
          want.push_back(x);
      }
      for (const char* t : {"movz x10, #0x4, lsl #32", "movk x10, #0x1, lsl #48", "cmp x0, x10"}) want.push_back(t);
      // The fast form has already taken label k, so the far-mode skip label is one further on.
      const LabelId skip{k.index + (fast ? 1 : 0)};
      if (near) {
        want.push_back(bcond(1, e.call_resume_label));
      } else {
        want.push_back(bcond(0, skip));
        want.push_back(b(e.call_resume_label));
        want.push_back(bind(skip));
      }
      expect_stream(e.main_stream(), want);
      EXPECT_FALSE(e.flags_in_nzcv);
    }
  }
}

TEST(FastIndirect, PlainProbeAndSampling) {
  for (bool sample : {false, true}) {
    emit_context::Program program({blocks_at({0x100000})}, false);
    emit_context::Options o;
    o.sample_profile = sample;
    emit_context::Emission em(program, o);
    auto e = em.context(program.functions[0]);
    e.near_branches = false;
    EXPECT_FALSE(e.emit_fast_indirect_branch(0x100004));
    std::vector<std::uint32_t> got;
    std::size_t syms = 0;
    for (const ColdOp& op : e.main_stream().ops()) {
      if (op.kind == ColdKind::InsnWord) got.push_back(op.a);
      syms += op.kind == ColdKind::AdrpSym;
    }
    // Sampling needs the address of its counters as a second symbol beside the cache table.
    EXPECT_EQ(syms, sample ? 2u : 1u);
    std::vector<std::string> want;
    if (sample) want = {"ldr x10, [x9, #0x38]", "add x10, x10, #1", "str x10, [x9, #0x38]"};
    // The index is 11 bits of pc ^ pc >> 11, starting at bit 2: 0x100004 gives 0x100204, then
    // 0x081, so byte offset 0x810 in rows of 16. A row holds two entries with the guest address in
    // their high half. The CCMP leaves EQ both for a wrong address and for a zero low word, so one
    // test covers both misses.
    for (const char* t : {"eor w9, w3, w3, lsr #11", "ubfx w9, w9, #2, #11", "add x13, x10, x9, lsl #4",
                          "ldp x11, x12, [x13]", "cmp x3, x11, lsr #32", "csel x11, x11, x12, eq",
                          "cmp x3, x11, lsr #32", "ccmp w11, #0, #4, eq", "and w0, w11, #1",
                          "and w11, w11, #0xfffffffe", "add x16, x10, w11, sxtw", "blr x16"})
      want.push_back(t);
    EXPECT_EQ(got, a64_mc::assemble(want));
    // Far mode: the miss test is B.NE over B.
    std::size_t bne = 0;
    // Condition 1 is NE, the hit, which steps over the branch to the miss path.
    for (const ColdOp& op : e.main_stream().ops()) bne += op.kind == ColdKind::BCondLabel && op.a == 1;
    EXPECT_EQ(bne, 1u);
  }
}

TEST(JumpTable, AddPcFormNeedsTwoCasesNearModeAndStopsAt512) {
  struct Case {
    std::uint32_t slots;  // case blocks after the instruction
    bool near;
    std::uint32_t word;
    std::size_t cases;  // 0: declined
  };
  // The declined rows are, in turn, a single case, far mode, PC as the index register, and the S
  // bit. The last row shows that a condition does not matter and that the 513th slot is left out.
  const Case table[] = {{1, true, 0xE08FF102, 0},   {2, true, 0xE08FF102, 2},   {2, false, 0xE08FF102, 0},
                        {2, true, 0xE08FF10F, 0},   {2, true, 0xE09FF102, 0},   {513, true, 0x108FF103, 512}};
  for (const Case& c : table) {
    std::vector<std::uint32_t> starts = {0x100000};
    // Case slots start at the instruction's address plus 8, the value PC reads as.
    for (std::uint32_t i = 0; i < c.slots; ++i) starts.push_back(0x100008 + 4 * i);
    emit_context::Program program({blocks_at(starts)}, false);
    emit_context::Emission em(program);
    auto e = em.context(program.functions[0]);
    e.near_branches = c.near;
    EXPECT_EQ(e.emit_add_pc_jump_table(c.word, 0x100000), c.cases != 0) << c.slots;
    std::size_t entries = 0;
    for (const ColdOp& op : e.cold_stream().ops()) entries += op.kind == ColdKind::LabelDiff;
    EXPECT_EQ(entries, c.cases) << c.slots;
    // A declined form must leave the stream untouched, because the caller then emits the general
    // one.
    if (c.cases == 0) {
      EXPECT_TRUE(e.main_stream().empty());
    }
  }
}

TEST(JumpTable, IndexPinnedInX12IsCopiedFirst) {
  std::vector<std::uint32_t> starts = {0x100000, 0x100008, 0x10000C};
  emit_context::Program program({blocks_at(starts)}, false);
  emit_context::Emission em(program);
  auto f = em.context(program.functions[0]);
  f.near_branches = true;
  // Guest r3, the index register of the word below, is pinned to x12, the register that takes the
  // table address.
  f.plan.gpr_pins[3] = {};
  f.plan.gpr_pins[3].pinned = true;
  f.plan.gpr_pins[3].host = 12;
  ASSERT_TRUE(f.emit_add_pc_jump_table(0xE08FF103, 0x100000));
  const auto& ops = f.main_stream().ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0].a, a64_mc::assemble({"mov w9, w12"})[0]);
  EXPECT_EQ(ops[1].a, a64_mc::assemble({"cmp w9, #2"})[0]);
  const auto tail = a64_mc::assemble({"ldr w13, [x12, w9, uxtw #2]", "add x12, x12, w13, sxtw", "br x12",
                                      "lsl w10, w9, #2"});
  // Operations 2, 3 and 7 are skipped: the branch to the fallback, the ADR of the table and the
  // fallback's label. Operation 8 starts the fallback and still reads the index from the copy in
  // w9.
  EXPECT_EQ(ops[4].a, tail[0]);
  EXPECT_EQ(ops[5].a, tail[1]);
  EXPECT_EQ(ops[6].a, tail[2]);
  EXPECT_EQ(ops[8].a, tail[3]);
}

TEST(CondBranch, TakesTheFlagsFromWhereTheyAre) {
  struct Case {
    bool full, nz;
    std::uint32_t cond;
    bool host;  // one B.cond on the host flags, nothing before it
  };
  // EQ (0) reads Z and PL (5) reads N, so N and Z in the host are enough for them. GE (10) also
  // needs V and can use the host flags just when all four are there.
  const Case cases[] = {{true, false, 10, true}, {false, true, 0, true},  {false, true, 5, true},
                        {false, true, 10, false}, {false, false, 0, false}};
  for (const Case& c : cases) {
    Harness h;
    auto& e = h.e;
    e.flags_in_nzcv = c.full;
    e.nz_in_nzcv = c.nz;
    e.park_pending = c.full || c.nz;
    const LabelId l = h.em.builder.new_label();
    e.emit_cond_branch(c.cond, l, false);
    const auto& ops = e.main_stream().ops();
    if (c.host) {
      ASSERT_EQ(ops.size(), 1u) << c.cond;
      EXPECT_EQ(record(ops[0]), record(bcond(c.cond, l)));
    } else {
      ASSERT_FALSE(ops.empty());
      EXPECT_NE(ops.back().kind, ColdKind::BCondLabel) << "evaluated from x24 with a bit test";
    }
    EXPECT_FALSE(e.flags_in_nzcv);
  }
}

TEST(CondBranchDeath, AllFlagsAndNzOnlyAtOnceIsABrokenState) {
  Harness h;
  h.e.flags_in_nzcv = h.e.nz_in_nzcv = true;
  EXPECT_DEATH(h.e.emit_cond_branch(10, h.e.exit_labels[0], true), "all guest flags and only N and Z");
}

TEST(TerminatorQueries, SuccessorsIgnoringFlagsAndCallMasks) {
  Harness h;
  auto& e = h.e;
  e.flags_live_in[0x100010] = false;
  e.flags_live_in[0x100020] = true;
  const std::vector<ir::IrEdge> dead = {{0x100010, 0, true, EdgeKind::branch},
                                        {0x100010, 0, false, EdgeKind::fallthrough}};
  const std::vector<ir::IrEdge> live = {{0x100020, 0, false, EdgeKind::fallthrough}};
  // An SVC edge counts as a flag reader even though its target is marked as not reading them.
  const std::vector<ir::IrEdge> svc = {{0x100010, 0, false, EdgeKind::svc}};
  e.near_branches = true;
  EXPECT_TRUE(e.successors_ignore_flags(dead));
  EXPECT_FALSE(e.successors_ignore_flags(live));
  EXPECT_FALSE(e.successors_ignore_flags(svc));
  // No edges means nothing is known about who follows, so the flags must be kept.
  EXPECT_FALSE(e.successors_ignore_flags({}));
  e.near_branches = false;
  EXPECT_FALSE(e.successors_ignore_flags(dead));

  using Masks = std::pair<std::uint16_t, std::uint32_t>;
  // Without a record for the return address all registers count as live.
  EXPECT_EQ(e.call_site_live_masks(14, 0x100004), (Masks{0x7FFF, 0xFFFFFFFF}));
  // Bits 32 and 33 come back as bits 16 and 17 of the S mask, and r13 is reported although the low
  // half is zero.
  e.live_after_call[0x100004] = 0x0000000300000000ull;
  EXPECT_EQ(e.call_site_live_masks(14, 0x100004), (Masks{0x2000, 0x30000}));
  // Condition 15 ignores the record that condition 14 has just used.
  EXPECT_EQ(e.call_site_live_masks(15, 0x100004), (Masks{0x7FFF, 0xFFFFFFFF}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

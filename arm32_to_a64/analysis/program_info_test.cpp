// Program information, inline leaves, status returns and preservation on
// small hand-made programs (words from llvm-mc).
#include "arm32_to_a64/analysis/program_info.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "arm32_to_a64/analysis/program_records.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::program_info {
namespace {

using namespace ir_builder;
using ir::AddressSet;
using ir::IrFunction;

const abi::ExternalAccessMap kNoExt;

AddressSet entries_of(const std::vector<IrFunction>& fns) {
  AddressSet s;
  for (const auto& f : fns) s.insert(f.entry);
  return s;
}

AsmProgramInfo info_of(const std::vector<IrFunction>& fns, const AddressSet& extra = {},
                       const abi::ExternalAccessMap& ext = kNoExt) {
  return compute_asm_program_info_ex(fns, extra, ext, entries_of(fns), true);
}

TEST(ProgramInfo, EmptyProgram) {
  AsmProgramInfo a = compute_asm_program_info_ex({}, {}, kNoExt, {}, true);
  AsmProgramInfo none;
  none.indirect_may_touch_vfp = none.indirect_may_write_flags = false;  // no function, nothing outside
  EXPECT_EQ(a, none);
  AsmProgramInfo b = compute_asm_program_info_ex({}, {0x9000}, kNoExt, {}, true);
  EXPECT_TRUE(b.fpscr_escapes && b.fpscr_nzcv_live_in);
  abi::ExternalAccessMap quiet{{0x9000, {1, 1, false, false, false}}};
  AsmProgramInfo c = compute_asm_program_info_ex({}, {0x9000}, quiet, {}, true);
  EXPECT_FALSE(c.fpscr_escapes || c.fpscr_nzcv_live_in);
  abi::ExternalAccessMap vfp{{0x9000, {1, 1, false, false, true}}};
  EXPECT_TRUE(compute_asm_program_info_ex({}, {0x9000}, vfp, {}, true).fpscr_escapes);
}

TEST(ProgramInfo, LeafSummary) {
  std::vector<IrFunction> fns = {function(0x1000, {{0x1000, {"add r0, r0, r1", "bx lr"}, {ret()}}})};
  AsmProgramInfo a = info_of(fns);
  const CalleeSummary& s = a.callee_summaries.at(0x1000);
  EXPECT_EQ(s.gpr_in, 0x4003);
  EXPECT_EQ(s.gpr_out, 0x0001);
  EXPECT_FALSE(s.opaque);
  EXPECT_FALSE(s.may_write_fpscr);
  EXPECT_EQ(s.gpr_preserved, 0x2FF0);
  EXPECT_EQ(s.vfp_preserved, 0xFFFF0000u);
  EXPECT_TRUE(a.status_return_entries.count(0x1000));
  EXPECT_TRUE(a.inline_leaves.count(0x1000));
  EXPECT_TRUE(a.all_status_return);
  EXPECT_FALSE(a.w0_entries.count(0x1000));
}

TEST(ProgramInfo, OpaqueAndFpscrWriters) {
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"svc #0"}, {svc(), resume(0x1004)}}, {0x1004, {"bx lr"}, {ret()}}}),
      function(0x1100, {{0x1100, {"blx r3"}, {unresolved_call(), resume(0x1104)}}, {0x1104, {"bx lr"}, {ret()}}}),
      function(0x1200, {{0x1200, {"mov r0, #0x1000000", "vmsr fpscr, r0", "bx lr"}, {ret()}}}),
      function(0x1300, {{0x1300, {"mov r0, #0x400000", "vmsr fpscr, r0", "bx lr"}, {ret()}}}),
  };
  AsmProgramInfo a = info_of(fns);
  EXPECT_TRUE(a.callee_summaries.at(0x1000).opaque);
  EXPECT_EQ(a.callee_summaries.at(0x1000).gpr_in, 0x7FFF);
  const CalleeSummary& call = a.callee_summaries.at(0x1100);
  EXPECT_TRUE(call.opaque && call.may_write_fpscr);
  EXPECT_EQ(call.gpr_preserved, 0);  // nothing through the lattice, and opaque
  EXPECT_FALSE(a.status_return_entries.count(0x1100));
  EXPECT_FALSE(a.callee_summaries.at(0x1200).may_write_fpscr);
  EXPECT_TRUE(a.callee_summaries.at(0x1300).may_write_fpscr);
  EXPECT_TRUE(a.w0_entries.count(0x1000));
}

TEST(ProgramInfo, FpscrFlagsLiveAcrossCalls) {
  // The compare's own result is read: nothing live at entry.
  std::vector<IrFunction> own = {function(0x1000, {{0x1000, {"vcmp.f32 s0, s1", "vmrs APSR_nzcv, fpscr", "bx lr"},
                                                    {ret()}}})};
  EXPECT_FALSE(info_of(own).fpscr_nzcv_live_in);
  // Reading the FPSCR flags without a compare first reads what the caller left.
  std::vector<IrFunction> inherited = {function(0x1000, {{0x1000, {"vmrs APSR_nzcv, fpscr", "bx lr"}, {ret()}}})};
  EXPECT_TRUE(info_of(inherited).fpscr_nzcv_live_in);
  // Live at a resume point after a call counts as well.
  std::vector<IrFunction> after_call = {
      function(0x1000, {{0x1000, {"push {r4, lr}", "bl @0x2000"}, {call(0x2000), resume(0x1008)}},
                        {0x1008, {"vmrs APSR_nzcv, fpscr", "pop {r4, pc}"}, {ret()}}}),
      function(0x2000, {{0x2000, {"bx lr"}, {ret()}}})};
  EXPECT_TRUE(info_of(after_call).fpscr_nzcv_live_in);
}

TEST(ProgramInfo, ExternalVfpRoutinePropagates) {
  abi::ExternalAccessMap ext{{0x9000, {0x0003, 0x0001, false, false, true}}};
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"push {r4, lr}", "bl @0x9000"}, {call(0x9000), resume(0x1008)}},
                        {0x1008, {"pop {r4, pc}"}, {ret()}}}),
      function(0x2000, {{0x2000, {"push {r4, lr}", "bl @0x1000"}, {call(0x1000), resume(0x2008)}},
                        {0x2008, {"pop {r4, pc}"}, {ret()}}}),
  };
  AsmProgramInfo a = info_of(fns, {0x9000}, ext);
  for (std::uint32_t e : {0x1000u, 0x2000u}) {
    const CalleeSummary& s = a.callee_summaries.at(e);
    EXPECT_TRUE(s.may_write_fpscr) << e;
    EXPECT_EQ(s.vfp_in, 0xFFFFFFFFu) << e;
    EXPECT_EQ(s.vfp_out, 0xFFFFFFFFu) << e;
    EXPECT_EQ(s.gpr_in & 0x4003, 0x4003) << e;
  }
  EXPECT_TRUE(a.fpscr_escapes);
}

// A function may change the flags through its own words, its callees and
// routines whose contract says so; opaque ones always may.
TEST(ProgramInfo, FlagWriters) {
  abi::ExternalAccessMap ext{{0x9000, {0x0001, 0x0001, false, true, false}},
                             {0x9100, {0x0001, 0x0001, true, false, false}}};
  auto hex = [](std::uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%x", v);
    return std::string(t);
  };
  auto caller_of = [&](std::uint32_t entry, std::uint32_t target) {
    return function(entry, {{entry, {"push {r4, lr}", "bl @" + hex(target)}, {call(target), resume(entry + 8)}},
                            {entry + 8, {"pop {r4, pc}"}, {ret()}}});
  };
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"add r0, r0, r1", "bx lr"}, {ret()}}}),
      function(0x2000, {{0x2000, {"adds r0, r0, #1", "bx lr"}, {ret()}}}),
      caller_of(0x3000, 0x2000),
      caller_of(0x4000, 0x1000),
      caller_of(0x5000, 0x9000),
      caller_of(0x6000, 0x9100),
      function(0x7000, {{0x7000, {"svc #0"}, {svc(), resume(0x7004)}}, {0x7004, {"bx lr"}, {ret()}}}),
  };
  AsmProgramInfo a = info_of(fns, {0x9000, 0x9100}, ext);
  const std::pair<std::uint32_t, bool> want[] = {{0x1000, false}, {0x2000, true}, {0x3000, true}, {0x4000, false},
                                                 {0x5000, true},  {0x6000, false}, {0x7000, true}};
  for (auto [entry, writes] : want) EXPECT_EQ(a.callee_summaries.at(entry).may_write_flags, writes) << entry;
}

// An indirect call may touch the VFP state, or change the flags, when an
// indirectly enterable function may, or code outside the compiled ones may.
TEST(ProgramInfo, IndirectCallsVfpStateAndFlags) {
  struct Row {
    const char* what;
    const char* body;
    bool indirect_entry;
    AddressSet extra;
    bool may_touch, may_write;
  };
  const Row rows[] = {
      {"indirect target without VFP or flags", "add r0, r0, r1", true, {}, false, false},
      {"indirect target with VFP", "vadd.f32 s0, s0, s1", true, {}, true, false},
      {"indirect target writing the flags", "adds r0, r0, r1", true, {}, false, true},
      {"VFP and flags only in a directly called function", "vcmp.f32 s0, s1", false, {}, false, false},
      {"outside code without a contract", "add r0, r0, r1", true, {0x9000}, true, true},
  };
  for (const Row& row : rows) {
    std::vector<IrFunction> fns = {function(0x1000, {{0x1000, {row.body, "bx lr"}, {ret()}}}, row.indirect_entry)};
    AsmProgramInfo a = info_of(fns, row.extra);
    EXPECT_EQ(a.indirect_may_touch_vfp, row.may_touch) << row.what;
    EXPECT_EQ(a.indirect_may_write_flags, row.may_write) << row.what;
    EXPECT_TRUE(a.indirect_preserved_valid) << row.what;
  }
  EXPECT_FALSE(compute_asm_program_info_ex({}, {}, kNoExt, {}, true).indirect_preserved_valid) << "no fast entries";
}

TEST(ReturnCheck, FrameForms) {
  struct Case {
    const char* what;
    IrFunction f;
    bool status_return;
  };
  // Functions that are neither plain leaves nor push patterns rely on the
  // frame check alone, so the status mark tells its verdict. Each calls a
  // function outside the fast entries, which keeps it out of both forms.
  std::vector<Case> cases;
  cases.push_back({"push, call, pop pc",
                   function(0x1000, {{0x1000, {"push {r4, lr}", "bl @0x5000"}, {call(0x5000), resume(0x1008)}},
                                     {0x1008, {"pop {r4, pc}"}, {ret()}}}),
                   true});
  cases.push_back({"push, add sp, pop pc",
                   function(0x1000, {{0x1000, {"push {r4, lr}", "mov r4, #0", "add sp, sp, #4", "bl @0x5000"},
                                      {call(0x5000), resume(0x1010)}},
                                     {0x1010, {"pop {pc}"}, {ret()}}}),
                   true});
  cases.push_back({"call then bx lr",
                   function(0x1000, {{0x1000, {"bl @0x5000"}, {call(0x5000), resume(0x1004)}},
                                     {0x1004, {"bx lr"}, {ret()}}}),
                   false});
  cases.push_back({"unresolved call",
                   function(0x1000, {{0x1000, {"push {lr}", "blx r3"}, {unresolved_call(), resume(0x1008)}},
                                     {0x1008, {"pop {pc}"}, {ret()}}}),
                   false});
  for (auto& c : cases) {
    AddressSet extra{0x5000};
    AsmProgramInfo a = compute_asm_program_info_ex({c.f}, extra, kNoExt, {}, true);
    EXPECT_EQ(a.status_return_entries.count(0x1000) == 1, c.status_return) << c.what;
  }
}

TEST(ReturnCheck, PushPatternAndPlainLeaf) {
  auto push_fn = [](std::vector<std::string> body, const char* pop) {
    std::vector<std::string> text{"push {r4, lr}"};
    for (auto& b : body) text.push_back(b);
    text.push_back(pop);
    return function(0x1000, {{0x1000, text, {ret()}}});
  };
  struct Case {
    const char* what;
    IrFunction f;
    bool marked;
  };
  std::vector<Case> cases = {
      {"push pattern", push_fn({"add r4, r0, r1", "mov r0, r4"}, "pop {r4, pc}"), true},
      {"store in body, balanced frame", push_fn({"str r0, [r1]"}, "pop {r4, pc}"), true},
      {"sp moved", push_fn({"sub sp, sp, #8"}, "pop {r4, pc}"), false},
      {"short pop", push_fn({"mov r0, r4"}, "pop {pc}"), false},
  };
  // A store leaves the push pattern but a balanced frame still passes the
  // return-address check; moving sp or popping fewer words fails both.
  for (auto& c : cases) {
    AsmProgramInfo a = compute_asm_program_info_ex({c.f}, {}, kNoExt, {}, false);
    EXPECT_EQ(a.status_return_entries.count(0x1000) == 1, c.marked) << c.what;
  }
  // A loop back to the entry breaks the push pattern, and a frame that does
  // not balance fails the frame check, so nothing marks it.
  auto loop = function(0x1000, {{0x1000, {"push {r4, lr}", "subs r0, r0, #1", "bne @0x1000"},
                                 {br(0x1000, true), fall(0x100C)}},
                                {0x100C, {"pop {r4, pc}"}, {ret()}}});
  EXPECT_FALSE(compute_asm_program_info_ex({loop}, {}, kNoExt, {}, false).status_return_entries.count(0x1000));

  // A plain leaf that tail-branches to a function without a mark loses its
  // own mark unless that function is a fast entry.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"cmp r0, #0", "bne @0x100C"}, {br(0x100C, true), fall(0x1008)}},
                        {0x1008, {"bx lr"}, {ret()}},
                        {0x100C, {"b @0x2000"}, {br(0x2000)}}}),
      function(0x2000, {{0x2000, {"mov lr, r0", "bx lr"}, {ret()}}}),
  };
  AsmProgramInfo none = compute_asm_program_info_ex(fns, {}, kNoExt, {}, false);
  EXPECT_FALSE(none.status_return_entries.count(0x2000));
  EXPECT_FALSE(none.status_return_entries.count(0x1000));
  AsmProgramInfo fast = info_of(fns);
  EXPECT_TRUE(fast.status_return_entries.count(0x1000));
}

TEST(ReturnCheck, StatusForms) {
  auto marks = [](const IrFunction& f) {
    std::vector<IrFunction> fns{f};
    AddressSet extra, fast;
    ProgramContext ctx{fns, extra, kNoExt, fast, false, {{f.entry, 0}}};
    FnRecord r;
    mark_status_forms(ctx, 0, r);
    return std::make_pair(r.push_pattern, r.plain_leaf);
  };
  auto push_fn = [](std::vector<std::string> text) { return function(0x1000, {{0x1000, text, {ret()}}}); };
  EXPECT_EQ(marks(push_fn({"push {r4, lr}", "add r4, r0, r1", "mov r0, r4", "pop {r4, pc}"})),
            std::make_pair(true, false));
  EXPECT_FALSE(marks(push_fn({"push {r4, lr}", "str r0, [r1]", "pop {r4, pc}"})).first);
  EXPECT_FALSE(marks(push_fn({"push {r4, lr}", "sub sp, sp, #8", "pop {r4, pc}"})).first);
  EXPECT_FALSE(marks(push_fn({"push {r4, lr}", "mov r0, r4", "pop {pc}"})).first);
  EXPECT_TRUE(marks(push_fn({"push {r4, lr}", "vmov d0, r0, r1", "pop {r4, pc}"})).first);
  EXPECT_FALSE(marks(function(0x1000, {{0x1000, {"push {r4, lr}", "subs r0, r0, #1", "bne @0x1000"},
                                        {br(0x1000, true), fall(0x100C)}},
                                       {0x100C, {"pop {r4, pc}"}, {ret()}}}))
                   .first);
  EXPECT_EQ(marks(push_fn({"cmp r0, #0", "moveq r0, #1", "bx lr"})), std::make_pair(false, true));
  EXPECT_FALSE(marks(function(0x1000, {{0x1000, {"bl @0x2000"}, {call(0x2000), resume(0x1004)}},
                                       {0x1004, {"bx lr"}, {ret()}}}))
                   .second);
}

TEST(Preservation, SupervisorCallContinues) {
  // r4 is overwritten before an SVC whose block continues to the return: the
  // exit after the SVC is classified, so r4 is not reported as preserved.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"mov r4, #0", "svc #0"}, {svc(), resume(0x1008)}},
                        {0x1008, {"bx lr"}, {ret()}}}),
      function(0x1100, {{0x1100, {"svc #0"}, {svc(), resume(0x1104)}}, {0x1104, {"bx lr"}, {ret()}}}),
  };
  for (bool mode : {true, false}) {
    AsmProgramInfo a = compute_asm_program_info_ex(fns, {}, kNoExt, mode ? entries_of(fns) : AddressSet{}, true);
    EXPECT_EQ(a.callee_summaries.at(0x1000).gpr_preserved & 0x10, 0) << mode;
  }
  // A function that never writes r4 keeps it through its unwritten set in fast-ABI mode.
  EXPECT_EQ(info_of(fns).callee_summaries.at(0x1100).gpr_preserved & 0x10, 0x10);
}

TEST(Preservation, SavedRegisters) {
  std::vector<IrFunction> fns = {
      // PUSH {r4, lr}; MOV r4, #0; POP {r4, pc}: r4 comes back from its slot.
      function(0x1000, {{0x1000, {"push {r4, lr}", "mov r4, #0", "pop {r4, pc}"}, {ret()}}}),
      // The ADD releases r4's slot: it returns correctly but r4 is lost.
      function(0x1100, {{0x1100, {"push {r4, lr}", "mov r4, #0", "add sp, sp, #4", "pop {pc}"}, {ret()}}}),
  };
  AsmProgramInfo a = info_of(fns);
  EXPECT_EQ(a.callee_summaries.at(0x1000).gpr_preserved, 0x2FF0);
  EXPECT_EQ(a.callee_summaries.at(0x1100).gpr_preserved, 0x2FE0);
  EXPECT_EQ(a.callee_summaries.at(0x1100).vfp_preserved, 0xFFFF0000u);
}

TEST(Preservation, IndirectCalls) {
  // Never touches r4 but calls through a register: r4 is only loosely kept,
  // so in fast-ABI mode it counts exactly when indirect callees keep it.
  std::vector<IrFunction> fns = {
      function(0x1000, {{0x1000, {"push {r5, lr}", "blx r3"}, {ind_call(), resume(0x1008)}},
                        {0x1008, {"pop {r5, pc}"}, {ret()}}}),
      function(0x2000, {{0x2000, {"mov r4, #1", "bx lr"}, {ret()}}}, true),
  };
  // The one indirect callee that writes r4 is few enough to be an exception,
  // so indirect calls are assumed to keep r4.
  AsmProgramInfo a = info_of(fns);
  EXPECT_EQ(a.preserve_exceptions, (AddressSet{0x2000}));
  EXPECT_EQ(a.indirect_preserved_gpr & 0x10, 0x10);
  EXPECT_EQ(a.callee_summaries.at(0x1000).gpr_preserved & 0x10, 0x10);
  EXPECT_EQ(a.callee_summaries.at(0x1000).gpr_preserved & 0x20, 0x20);  // r5 saved and reloaded
  EXPECT_EQ(a.callee_summaries.at(0x2000).gpr_preserved & 0x10, 0);
  AsmProgramInfo outside = compute_asm_program_info_ex(fns, {}, kNoExt, {}, false);
  EXPECT_EQ(outside.callee_summaries.at(0x1000).gpr_preserved & 0x10, 0);
}

TEST(Preservation, ExceptionsAmongCandidates) {
  auto make = [](int good, int bad) {
    std::vector<IrFunction> fns;
    std::uint32_t a = 0x10000;
    for (int i = 0; i < good + bad; ++i, a += 0x10) {
      const char* body = i < bad ? "mov r4, r0" : "mov r0, r1";
      fns.push_back(function(a, {{a, {body, "bx lr"}, {ret()}}}, true));
    }
    return fns;
  };
  AsmProgramInfo ten = info_of(make(90, 10));
  EXPECT_EQ(ten.preserve_exceptions.size(), 10u);
  EXPECT_EQ(ten.indirect_preserved_gpr, 0x2FF0);
  AsmProgramInfo eleven = info_of(make(89, 11));
  EXPECT_TRUE(eleven.preserve_exceptions.empty());
  EXPECT_EQ(eleven.indirect_preserved_gpr, 0x2FE0);
}

TEST(InlineLeaf, Classification) {
  struct Case {
    const char* what;
    IrFunction f;
    bool accepted;
  };
  auto one = [](std::vector<std::string> text, const std::string& target = arm_mc::kArmv6k) {
    text.push_back("bx lr");
    return function(0x1000, {{0x1000, text, {ret()}}}, false, target);
  };
  std::vector<std::string> eleven(11, "add r0, r0, #1"), twelve(12, "add r0, r0, #1");
  std::vector<Case> cases = {
      {"eleven plus return", one(eleven), true},
      {"twelve plus return", one(twelve), true},
      {"push list", one({"push {r4, lr}"}), false},
      {"pop pc", one({"pop {pc}"}), false},
      {"writes lr", one({"mov lr, r0"}), false},
      {"cond-15 word", one({"blx #8"}), false},
      {"double arithmetic", one({"vadd.f64 d0, d1, d2"}), false},
      {"single arithmetic", one({"vadd.f32 s0, s1, s2"}), true},
      {"load pair", one({"ldrd r2, r3, [r0]"}), true},
  };
  cases.push_back({"call", function(0x1000, {{0x1000, {"bl @0x2000"}, {call(0x2000), resume(0x1004)}},
                                               {0x1004, {"bx lr"}, {ret()}}}),
                   false});
  cases.push_back({"backward branch",
                   function(0x1000, {{0x1000, {"subs r0, r0, #1"}, {fall(0x1004)}},
                                     {0x1004, {"bne @0x1000"}, {br(0x1000, true), fall(0x1008)}},
                                     {0x1008, {"bx lr"}, {ret()}}}),
                   false});
  cases.push_back({"five blocks",
                   function(0x1000, {{0x1000, {"mov r0, #0"}, {fall(0x1004)}},
                                     {0x1004, {"mov r0, #0"}, {fall(0x1008)}},
                                     {0x1008, {"mov r0, #0"}, {fall(0x100C)}},
                                     {0x100C, {"mov r0, #0"}, {fall(0x1010)}},
                                     {0x1010, {"bx lr"}, {ret()}}}),
                   false});
  for (auto& c : cases) EXPECT_EQ(classify_inline_leaf(c.f, {}).has_value(), c.accepted) << c.what;
  std::vector<std::string> thirteen(13, "add r0, r0, #1");
  EXPECT_FALSE(classify_inline_leaf(one(thirteen), {}));
  EXPECT_FALSE(classify_inline_leaf(one({"mov r0, #1"}), {0x1000}));

  // BXNE LR spends one of the twelve on the conditional return.
  std::vector<std::string> body(10, "add r0, r0, #1");
  body.push_back("cmp r0, #0");
  body.push_back("bxne lr");
  auto cond_ret = [&](std::vector<std::string> b) {
    return function(0x1000, {{0x1000, b, {fall(0x1000 + 4 * std::uint32_t(b.size())), ret()}},
                             {0x1000 + 4 * std::uint32_t(b.size()), {"bx lr"}, {ret()}}});
  };
  auto ok = classify_inline_leaf(cond_ret(body), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->insn_count, 12u);
  body.insert(body.begin(), "add r0, r0, #1");
  EXPECT_FALSE(classify_inline_leaf(cond_ret(body), {}));
}

TEST(InlineLeaf, FlagsAndCounts) {
  auto adds = classify_inline_leaf(function(0x1000, {{0x1000, {"adds r0, r0, #1", "bx lr"}, {ret()}}}), {});
  ASSERT_TRUE(adds);
  EXPECT_TRUE(adds->writes_flags);
  EXPECT_FALSE(adds->reads_incoming_flags);
  auto tst = classify_inline_leaf(
      function(0x1000, {{0x1000, {"tst r0, #1", "movne r0, #0", "bx lr"}, {ret()}}}), {});
  ASSERT_TRUE(tst);
  EXPECT_TRUE(tst->writes_flags);
  EXPECT_TRUE(tst->reads_incoming_flags);

  auto loads = classify_inline_leaf(
      function(0x1000, {{0x1000, {"ldr r1, [r0]", "ldr r2, [r0, #4]", "ldr r3, [r0, #8]", "bx lr"}, {ret()}}}), {});
  ASSERT_TRUE(loads);
  EXPECT_EQ(loads->mem_groups, 1u);
  EXPECT_EQ(loads->gpr_uses[0], 3);
  EXPECT_EQ(loads->gpr_uses[1], 1);
  EXPECT_EQ(loads->gpr_uses[2], 1);
  EXPECT_EQ(loads->gpr_uses[3], 1);
  EXPECT_TRUE(loads->has_loads);
  EXPECT_TRUE(loads->store_bases.empty());
  EXPECT_EQ(loads->insn_count, 3u);

  auto mixed = classify_inline_leaf(
      function(0x1000, {{0x1000, {"ldr r1, [r0]", "ldrne r2, [r0]", "str r1, [r3, #4]", "str r2, [r3, #8]", "bx lr"},
                         {ret()}}}),
      {});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->mem_groups, 3u);
  EXPECT_EQ(mixed->store_bases, (std::vector<std::uint8_t>{3, 3}));

  auto vldr = classify_inline_leaf(function(0x1000, {{0x1000, {"vldr d0, [r0]", "bx lr"}, {ret()}}}), {});
  ASSERT_TRUE(vldr);
  EXPECT_EQ(vldr->vfp_pairs, 3u);
  for (int s : vldr->vfp_uses) EXPECT_EQ(s, 0);
  EXPECT_TRUE(vldr->uses_vfp);
}

}  // namespace
}  // namespace arm32_to_a64::program_info

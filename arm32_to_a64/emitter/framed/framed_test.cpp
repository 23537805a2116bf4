// Framed bodies as llvm-mc reads them back: the branch forms each retry mode
// chooses under its size limits, the frame and the entry dispatch. What the
// bodies compute is checked by running titles (the instruction corpus and the
// program titles against qemu-arm and the interpreter).
#include "arm32_to_a64/emitter/framed/framed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::testing::disassemble;

// entry 0x1000: adds r0, r0, #1; bne 0x1000 / 0x1008: bx lr
ir::IrFunction loop_function() {
  ir::IrFunction f;
  f.name = f.symbol = "loop";
  f.entry = 0x1000;
  f.blocks.push_back({{{0x1000, 0xE2900001}, {0x1004, 0x1AFFFFFD}}, {}, 0x1000, 0x1008});
  f.blocks.push_back({{{0x1008, 0xE12FFF1E}}, {}, 0x1008, 0x100C});
  f.block_starts = {0x1008};
  return f;
}

std::vector<std::string> body_text(const AttemptLimits& limits, const ir::IrFunction& f = loop_function(),
                                   bool own_preserved = false) {
  emit_context::Program program({f}, false);
  if (own_preserved) program.info.preserve_exceptions.insert(f.entry);
  emit_context::Emission e(program);
  emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch, limits);
  e.scratch.helpers.emit_all(e.builder, 0, false);
  auto unit = std::move(e.builder).into_compiled_unit();
  EXPECT_TRUE(unit.ok());
  return disassemble(emit_context::text_section_words(*unit));
}

bool is_conditional_branch(const std::string& s) {
  return s.rfind("b.", 0) == 0 || s.rfind("cbz ", 0) == 0 || s.rfind("cbnz ", 0) == 0;
}

TEST(FramedRetry, FarLimitTurnsEveryConditionalBranchIntoAHopOverAB) {
  struct Case {
    const char* name;
    AttemptLimits limits;
    bool far;
  } cases[] = {
      {"within both limits", {}, false},
      {"main stream over the mode-0 limit", {8, 960000}, false},
      {"estimate over the far limit", {28000, 8}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = body_text(c.limits);
    ASSERT_FALSE(text.empty());
    // No call and no stack slot: no frame record.
    EXPECT_EQ(std::count(text.begin(), text.end(), "mov x29, sp"), 0);
    std::size_t conditional = 0, hops = 0;
    for (const auto& s : text) {
      if (!is_conditional_branch(s)) continue;
      ++conditional;
      hops += s.compare(s.size() - 2, 2, "#8") == 0;
    }
    EXPECT_GT(conditional, 0u);
    if (c.far)
      EXPECT_EQ(hops, conditional);
    else
      EXPECT_LT(hops, conditional);
  }
}

// The fast entry tests bit 0 of w0 only when the body can be entered elsewhere;
// the resume switch keys the block starts on the entry (w3 - entry), re-tests
// the entry itself for a body with its own preserved registers, and leaves a
// miss without a store.
TEST(FramedBody, ResumeSwitchKeysBlockStartsOnTheEntryAndTestsTheBudgetPerBlock) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> block_starts;
    bool own_preserved;
    std::size_t w0_tests, key_compares, entry_tests;
  } cases[] = {
      {"one block start besides the entry", {0x1008}, false, 1, 1, 0},
      {"entered only at the entry", {}, false, 0, 0, 0},
      {"entry with its own preserved registers", {0x1008}, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::IrFunction f = loop_function();
    f.block_starts = c.block_starts;
    const auto text = body_text({}, f, c.own_preserved);
    const auto count = [&](const std::string& s) { return std::count(text.begin(), text.end(), s); };
    std::size_t w0_tests = 0, budget_tests = 0;
    for (const auto& s : text) {
      w0_tests += s.rfind("tbnz w0, #0,", 0) == 0;
      budget_tests += s.rfind("cbz w4,", 0) == 0;
    }
    EXPECT_EQ(w0_tests, c.w0_tests);
    EXPECT_EQ(budget_tests, 1u);  // the entry, which its own loop branches back to
    EXPECT_EQ(count("sub w9, w3, w9"), c.key_compares ? 1 : 0);
    EXPECT_EQ(count("cmp w9, #8"), c.key_compares);  // 0x1008
    EXPECT_EQ(count("cmp w3, w9"), c.entry_tests);
    EXPECT_EQ(count("ldp x29, x30, [sp], #32"), 0);
    EXPECT_EQ(text.back(), "ret");
  }
}

// A word for the runtime's helper passes the frame record: the body keeps its
// frame; one without needs none, and its flags, dead at the entry, are not loaded.
TEST(FramedBody, FrameRecordOnlyWhereAHelperOrCallNeedsIt) {
  ir::IrFunction f = loop_function();
  f.block_starts = {};  // no resume, which would load the flags
  const auto lean = body_text({}, f);
  f.blocks[1].insns.insert(f.blocks[1].insns.begin(), {0x1008, 0xF1010000});  // setend le: the runtime's
  f.blocks[1].insns[1].address = 0x100C;
  f.blocks[1].end = 0x1010;
  const auto helper = body_text({}, f);
  const auto count = [](const std::vector<std::string>& t, const std::string& s) {
    return std::count(t.begin(), t.end(), s);
  };
  EXPECT_EQ(count(lean, "mov x29, sp"), 0);
  EXPECT_EQ(count(lean, "mul w24, w11, w13"), 0);  // the flag load
  EXPECT_EQ(count(helper, "mov x29, sp"), 1);
  EXPECT_EQ(count(helper, "add x2, sp, #16"), 1);
}

// A caller at 0x1000 whose BL the planner expands with the leaf at 0x2000;
// behind the call it reads Z alone.
std::vector<std::string> inlined_text(const std::vector<std::string>& leaf, emit_context::Options o) {
  using namespace ir_builder;
  ir::IrFunction caller =
      function(0x1000, {{0x1000, {"push {r4, lr}", "bl @0x2000"}, {call(0x2000), resume(0x1008)}},
                        {0x1008, {"addeq r0, r0, #1", "cmp r0, #0", "pop {r4, pc}"}, {ret()}}});
  std::vector<std::string> body = leaf;
  body.push_back("bx lr");
  ir::IrFunction callee = function(0x2000, {{0x2000, body, {ret()}}});
  callee.symbol = "leaf";
  emit_context::Program program({caller, callee});
  EXPECT_TRUE(program.info.inline_leaves.count(0x2000)) << "the leaf is offered for inlining";
  o.frameless = shard::FramelessForm::Off;
  emit_context::Emission e(program, o);
  emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch, {});
  e.scratch.helpers.emit_all(e.builder, 0, false);
  auto unit = std::move(e.builder).into_compiled_unit();
  EXPECT_TRUE(unit.ok());
  return disassemble(emit_context::text_section_words(*unit));
}

// An inline leaf's words meet the forms a framed block's words meet, under
// the same options: loads on one base as one pair, compares as a chain of
// CCMP, a predicated run behind one test, opposite conditions as one select.
TEST(FramedBody, InlineLeafWordsTakeTheWalksForms) {
  const auto count = [](const std::vector<std::string>& text, const std::string& prefix) {
    return std::count_if(text.begin(), text.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  };
  struct Row {
    const char* what;
    std::vector<std::string> leaf;
    std::string mark;             // an instruction the form emits
    long with;                    // how many times
    std::optional<long> without;  // and word by word, under the options the form needs
    bool fusers, branch;
  } const rows[] = {
      {"load run", {"ldr r1, [r0]", "ldr r2, [r0, #4]"}, "stp w14, w0, [x21, #4]", 1, 0, true, false},
      {"compare chain", {"cmp r0, #1", "cmpne r1, #3", "moveq r2, #9"}, "ccmp w", 1, 0, false, true},
      {"predicated run", {"cmp r2, r3", "mulhi r5, r0, r1", "mulhi r6, r2, r3"}, "b.ls", 1, 2, false, true},
      // One select for both words; no option turns the pair off.
      {"complementary pair", {"cmp r0, r1", "movgt r2, r0", "movle r2, r1"}, "csel w", 1, std::nullopt, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    emit_context::Options off;
    off.fusers = !row.fusers;
    off.branch_light = !row.branch;
    const auto with = inlined_text(row.leaf, {}), without = inlined_text(row.leaf, off);
    EXPECT_EQ(count(with, row.mark), row.with);
    if (row.without) {
      EXPECT_EQ(count(without, row.mark), *row.without) << "word by word without the option";
    }
  }
}

// 0x1000: push {r4, lr}; mov r4, r0; bl 0x1000 / 0x100C: add r0, r0, r4;
// pop {r4, pc}. The planner pins the page table in x19, which the runtime
// keeps there across calls: the pop after the call probes it from x19.
TEST(FramedBody, PinnedPageTableIsProbedInX19) {
  ir::IrFunction f;
  f.name = f.symbol = "recurse";
  f.entry = 0x1000;
  f.blocks.push_back(emit_context::block_of(0x1000, {0xE92D4010, 0xE1A04000, 0xEBFFFFFC},
                                            {{0x1000, 0x1008, false, ir::EdgeKind::direct_call},
                                             {0x100C, 0x1008, false, ir::EdgeKind::resume}}));
  f.blocks.push_back(emit_context::block_of(0x100C, {0xE0800004, 0xE8BD8010},
                                            {{std::nullopt, 0x1010, false, ir::EdgeKind::return_}}));
  f.calls.emplace_back(0x1008, 0x1000);
  emit_context::Program program({f});
  emit_context::Emission e(program);
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  ASSERT_TRUE(body.context().plan.page_table_pinned);
  ASSERT_EQ(body.context().plan.page_table_reg, 19);
  body.emit_body();
  std::vector<std::uint32_t> words;
  for (const auto& op : body.main().ops())
    if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
  const auto main = disassemble(words);
  const auto count = [&](const std::string& s) { return std::count(main.begin(), main.end(), s); };
  EXPECT_EQ(count("ldr x11, [x19, x10, lsl #3]"), 1);
  EXPECT_EQ(count("ldur x9, [x22, #-8]"), 0);
}

// Without a frame a short exit replaces the branches to it; a register zeroed
// just before one is stored as WZR instead.
TEST(FramedBody, ShortExitsAreCopiedOverTheirBranches) {
  ir::IrFunction f;
  f.name = f.symbol = "zero";
  f.entry = 0x1000;
  // add r0, r1, r1 / add r2, r0, r0 / mov r0, #0 / bx lr
  f.blocks.push_back({{{0x1000, 0xE0810001}, {0x1004, 0xE0802000}, {0x1008, 0xE3A00000}, {0x100C, 0xE12FFF1E}},
                      {},
                      0x1000,
                      0x1010});
  emit_context::Program program({f}, false);
  program.info.status_return_entries.insert(f.entry);  // a plain return, not a continue at lr
  emit_context::Emission e(program);
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  body.emit_body();
  ASSERT_EQ(body.frame().kind, FrameKind::none);
  std::vector<std::uint32_t> words;
  bool branch_to_exit = false;
  for (const auto& op : body.main().ops()) {
    if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
    branch_to_exit |= op.kind == ColdKind::BLabel;
  }
  const auto main = disassemble(words);
  EXPECT_FALSE(branch_to_exit);
  ASSERT_GE(main.size(), 3u);
  // r0's zeroing is gone; its exit store stores WZR.
  EXPECT_EQ(std::vector<std::string>(main.end() - 3, main.end()),
            (std::vector<std::string>{"mov x0, xzr", "str wzr, [x21]", "ret"}));
  EXPECT_EQ(std::count_if(main.begin(), main.end(), [](const std::string& l) { return l.ends_with(", wzr"); }), 0);
}

// A conditional VFP word may run in the runtime, which tests its condition on
// w24: the flags are parked before the skip branch even where no later word
// reads them. Outcomes: the vfp_cond_flags corpus file.
TEST(FramedBody, ConditionalVfpWordsParkFlagsThatDieBehindThem) {
  const struct {
    const char* what;
    std::vector<std::string> text;
    std::uint8_t vfp_mode;
  } cases[] = {
      {"at the return", {"cmp r0, r1", "vsubeq.f64 d0, d0, d1"}, 2},
      {"before a compare", {"cmp r1, r2", "vaddcs.f64 d6, d10, d14", "cmn r0, #0"}, 2},
      {"a negation", {"cmp r2, #0", "vneglt.f64 d7, d7", "cmn r0, #0"}, 2},
      {"a compare whose flags go to the APSR, every word in the runtime",
       {"cmp r3, #5", "vcmpcs.f32 s3, s4", "vmrs APSR_nzcv, fpscr"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = emit_context::framed_text(ir_builder::leaf_block(c.text), {.vfp_mode = c.vfp_mode});
    const std::size_t test = emit_context::index_of(text, "cmp w");
    const std::size_t skip = emit_context::index_of(text, "b.", test);
    ASSERT_LT(skip, text.size());
    EXPECT_EQ(emit_context::count_containing(text, test, skip, "mrs x24, NZCV"), 1u);
  }
}

// A body that returns its status leaves by an indirect jump through the
// dispatch routine's cache probe: stores, the frame gone, W3 = the target.
TEST(FramedBody, IndirectTailGoesToTheDispatchRoutine) {
  ir::IrFunction f;
  f.name = f.symbol = "jump";
  f.entry = 0x1000;
  f.blocks.push_back({{{0x1000, 0xE12FFF12}}, {{std::nullopt, 0x1000, false, ir::EdgeKind::indirect_branch}}, 0x1000,
                      0x1004});  // bx r2
  emit_context::Program program({f}, false);
  program.info.status_return_entries.insert(f.entry);
  emit_context::Emission e(program);
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  body.emit_body();
  std::vector<std::uint32_t> words;
  for (const auto& op : body.cold().ops())
    if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
  const auto cold = disassemble(words);
  const auto at = std::find(cold.begin(), cold.end(), "mov w3, w9");
  ASSERT_NE(at, cold.end());
  EXPECT_EQ(std::count(cold.begin(), cold.end(), "add x0, x0, #1"), 0);  // no continue exit of its own
  EXPECT_EQ(body.frame().kind, FrameKind::none);
  EXPECT_EQ(body.cold().ops().back().kind, ColdKind::RestoreState);
  EXPECT_EQ(body.cold().ops()[body.cold().ops().size() - 2].kind, ColdKind::BSym);
}

// With sample-PC counters the entry keeps the sampled word in its frame slot
// and names the function; the way out puts the old word back before the
// frame goes.
TEST(FramedBody, SampledBodyNamesItselfAndRestoresTheSampledWord) {
  emit_context::Program program({loop_function()});
  emit_context::Emission e(program, {.sample_profile = true, .frameless = shard::FramelessForm::Off});
  FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
  body.emit_body();
  const std::int32_t slot = body.context().sample_slot;
  ASSERT_GE(slot, 24);
  const std::string at_slot = "[sp, #" + std::to_string(slot) + "]";
  // Each stream as lines: instruction words read back, the symbol's address as "adrp"/"add".
  const auto lines = [](const ColdBuf& s) {
    std::vector<std::string> out;
    for (const auto& op : s.ops()) {
      if (op.kind == ColdKind::InsnWord) out.push_back(disassemble({op.a}).at(0));
      if (op.kind == ColdKind::AdrpSym) out.push_back("adrp");
      if (op.kind == ColdKind::AddLo12Sym) out.push_back("add");
    }
    return out;
  };
  const auto main = lines(body.main());
  const std::vector<std::string> save = {"adrp", "add", "ldr w10, [x9]", "str w10, " + at_slot, "mov w10, #4096",
                                         "str w10, [x9]"};
  ASSERT_GE(main.size(), save.size());
  EXPECT_EQ(std::vector<std::string>(main.begin(), main.begin() + 6), save);
  const auto cold = lines(body.cold());
  const auto ret = std::find(cold.begin(), cold.end(), "ret");
  const std::vector<std::string> restore = {"adrp", "add", "ldr w10, " + at_slot, "str w10, [x9]"};
  const auto at = std::search(cold.begin(), ret, restore.begin(), restore.end());
  ASSERT_NE(at, ret);
  // Only the frame's restore lies between the two.
  EXPECT_TRUE(std::all_of(at + 4, ret, [](const std::string& l) { return l.rfind("ld", 0) == 0; }));
}

// A call-free loop with more hot registers than the other free host
// registers, and its caller, whose compare leaves the flags dead after it.
std::vector<ir::IrFunction> hot_loop_and_caller(const std::vector<std::string>& flag_words) {
  std::vector<std::string> loop = {"add r1, r1, r2",       "eor r2, r2, r3, ror #3", "add r3, r3, r4",
                                   "eor r4, r4, r5, ror #5", "add r5, r5, r6",       "eor r6, r6, r7, ror #7",
                                   "add r7, r7, r8",       "eor r8, r8, r9, ror #9", "add r9, r9, r10",
                                   "eor r10, r10, r11, ror #11", "add r11, r11, r12", "eor r12, r12, lr, ror #13",
                                   "add lr, lr, r1"};
  loop.insert(loop.end(), flag_words.begin(), flag_words.end());
  loop.insert(loop.end(), {"subs r0, r0, #1", "bne @0x1004"});
  const std::uint32_t after = 0x1004 + 4 * static_cast<std::uint32_t>(loop.size());
  using namespace ir_builder;
  return {function(0x1000, {{0x1000, {"push {r4-r11, lr}"}, {fall(0x1004)}},
                            {0x1004, loop, {br(0x1004, true), fall(after)}},
                            {after, {"pop {r4-r11, pc}"}, {ret()}}}),
          function(0x2000, {{0x2000, {"push {r4, lr}", "bl @0x1000"}, {call(0x1000), resume(0x2008)}},
                            {0x2008, {"cmp r0, r0", "pop {r4, pc}"}, {ret()}}})};
}

// Words that load a guest register into w24 from the state block: only a pin does.
std::size_t w24_pin_loads(const std::vector<std::string>& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](const std::string& s) {
    return s.find("[x21") != std::string::npos && (s.rfind("ldr w24,", 0) == 0 || s.rfind("ldp w24,", 0) == 0 ||
                                                  (s.rfind("ldp w", 0) == 0 && s.find(", w24,") != std::string::npos));
  }));
}

// The first attempt may pin a guest register in x24; when the body still
// parks the guest flags there, the function is compiled again without that
// pin. Outcomes: the x24_pins corpus file.
TEST(FramedRetry, GuestRegisterInX24OnlyWhereNoFlagGoesThere) {
  struct Case {
    const char* name;
    std::vector<std::string> flag_words;
    bool pinned;
  } cases[] = {
      {"only the loop test sets flags", {}, true},
      {"flags read as a status word", {"cmp r1, r2", "mrs r3, apsr"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emit_context::Program program(hot_loop_and_caller(c.flag_words));
    emit_context::Emission e(program, {.frameless = shard::FramelessForm::Off});
    emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch);
    e.scratch.helpers.emit_all(e.builder, 0, false);
    auto unit = std::move(e.builder).into_compiled_unit();
    ASSERT_TRUE(unit.ok());
    const auto text = disassemble(emit_context::text_section_words(*unit));
    EXPECT_EQ(w24_pin_loads(text) != 0, c.pinned);
    EXPECT_EQ(std::count(text.begin(), text.end(), "mrs x24, NZCV") != 0, !c.pinned);
  }
}

// With the fusers off the walk offers neither a block copy nor an
// initialising store run: each word goes its own way (one generation step
// per store, no Q register copy).
TEST(FramedBody, FusersOffOfferNoCopyNorStoreRun) {
  struct Case {
    const char* name;
    std::vector<std::string> text;
    std::string fused;  // a word only the fused form emits
  };
  const Case cases[] = {
      {"block copy", {"ldmia r1!, {r2-r5}", "stmia r0!, {r2-r5}"}, "ldr q0, ["},
      {"store run", {"str r1, [r0]", "str r2, [r0, #4]", "mov r3, #5", "str r3, [r0, #8]"}, "add x3, x3, #3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = ir_builder::leaf_block(c.text);
    const auto on = emit_context::framed_text(f), off = emit_context::framed_text(f, {.fusers = false});
    EXPECT_EQ(emit_context::count_containing(on, 0, on.size(), c.fused), 1u);
    EXPECT_EQ(emit_context::count_containing(off, 0, off.size(), c.fused), 0u);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter

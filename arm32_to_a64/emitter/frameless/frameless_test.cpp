// Frameless leaves: the decoder and pairing tables (ARM words from llvm-mc),
// the shape and exit rules, the register plan, and golden streams of the
// entry, exits, ops and memory paths (A64 words against llvm-mc).
#include "arm32_to_a64/emitter/frameless/frameless.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"
#include "tests/support/stream_listing.hpp"

namespace arm32_to_a64::emitter {
namespace {

using stream_listing::expect_stream;
using stream_listing::Renderer;
using helpers::HelperKind;
// The low 16 bits are zero, which is why the cold streams below expect mov w3, #0 for the entry
// and a helper keyed by the upper half 0x10.
constexpr std::uint32_t kEntry = 0x100000;

// Builds a one-block function from assembly text, one word every 4 bytes from the entry. The block
// always gets a return edge placed at its last instruction, whatever that instruction is, so the
// lines must not be empty. Tests that need another shape or a hand-encoded word change the result
// afterwards.
ir::IrFunction leaf_function(const std::vector<std::string>& lines, std::uint32_t entry = kEntry,
                             const std::string& target = arm_mc::kArmv6k) {
  const auto words = arm_mc::assemble(lines, target);
  ir::IrFunction fn;
  fn.entry = entry;
  fn.name = fn.symbol = "leaf";
  ir::IrBlock b;
  b.start = entry;
  for (std::size_t i = 0; i < words.size(); ++i) b.insns.push_back({entry + 4 * std::uint32_t(i), words[i]});
  b.end = entry + 4 * std::uint32_t(words.size());
  b.edges.push_back({std::nullopt, b.end - 4, false, ir::EdgeKind::return_});
  fn.blocks.push_back(b);
  return fn;
}

// Passes no code image, so pc-relative loads decline here, and drops the set of folded literal
// addresses. Tests of literal folding call decode_leaf_word directly instead.
std::optional<LeafDecode> decode(const ir::IrFunction& fn, const LeafSwitches& sw = {},
                                 const program_info::AsmProgramInfo& info = {}) {
  std::set<std::uint32_t> folded;
  return decode_leaf_function(fn, sw, nullptr, info, folded);
}

// Each row is decoded on its own, outside any function, so this checks only the per-word rules. A
// row without a kind must decline, which makes the whole function fall out of the frameless form.
TEST(FramelessDecode, OneWordPerRowOrADecline) {
  struct Row {
    const char* text;
    std::optional<LeafKind> kind;
  };
  const Row rows[] = {
      {"mov r0, r1, lsl #2", LeafKind::AluReg},
      {"mov r0, r1, lsl #1", std::nullopt},  // odd shift amounts set bit 7
      {"mov r0, r1, rrx", std::nullopt},
      {"movs r0, #1", std::nullopt},
      {"adc r0, r1, #1", std::nullopt},
      {"cmp r0, #1", std::nullopt},
      {"add r0, r1, #0xff000000", LeafKind::AluImm},
      {"add r0, pc, #8", LeafKind::Const},
      {"orr r0, pc, #8", std::nullopt},
      {"sub r3, r4, r5, ror #8", LeafKind::AluReg},
      {"add r0, r1, r2, lsl r3", std::nullopt},
      {"clz r0, r1", LeafKind::BitRev},
      {"rev r0, r1", LeafKind::BitRev},
      {"revsh r0, r1", LeafKind::BitRev},
      {"mul r0, r1, r2", LeafKind::Mul},
      {"mla r0, r1, r2, r3", LeafKind::Mul},
      {"muls r0, r1, r2", std::nullopt},
      {"pkhtb r0, r1, r2, asr #16", LeafKind::Pack},
      {"uxtah r0, r1, r2, ror #8", LeafKind::Extend},
      {"sxtb r0, r1", LeafKind::Extend},
      {"ldrh r0, [r1, #2]", LeafKind::LoadImm},
      {"ldrsb r0, [r1, #-3]", LeafKind::LoadImm},
      {"ldrh r0, [r1, #2]!", std::nullopt},
      {"strh r0, [r1, #6]", LeafKind::StoreImm},
      {"ldrd r2, r3, [r1, #8]", LeafKind::Load64},
      {"strd r4, r5, [r1, #-8]", LeafKind::Store64},
      {"ldr r0, [r1, r2, lsl #2]", LeafKind::LoadReg},
      {"strb r0, [r1, -r2, asr #3]", LeafKind::StoreReg},
      {"ldr r0, [r1, r2, rrx]", std::nullopt},
      {"ldr r0, [r1], r2", std::nullopt},
      {"0xe5b00004", std::nullopt},  // ldr r0, [r0, #4]!: write-back into the loaded register
      {"ldr r0, [r1], #4", LeafKind::LoadImm},
      {"ldrt r0, [r1], #4", std::nullopt},
      {"str r0, [pc, #4]", std::nullopt},
      {"ldr r0, [pc, #4]", std::nullopt},  // no code image: no literal folding
      {"vldr s3, [r1, #8]", LeafKind::VLoad32},
      {"vldr d2, [r1]", LeafKind::Load64},
      {"vstr s1, [r2, #-4]", LeafKind::VStore32},
      {"vstr d7, [r2]", LeafKind::Store64},
      {"vmov s5, r2", LeafKind::VMovToS},
      {"vmov r2, s5", LeafKind::VMovFromS},
      {"vmov.f32 s1, s2", LeafKind::VMovS},
      {"vmov.f64 d1, d2", LeafKind::VMovD},
      {"vmov.f32 s8, s2", std::nullopt},  // a short vector under FPSCR.LEN: needs the guard
      {"vmov.f64 d4, d2", std::nullopt},
      {"vmov d1, r2, r3", LeafKind::VMovDCore},
      {"vmov r2, r2, d1", std::nullopt},
      {"vadd.f32 s0, s1, s2", std::nullopt},
      {"ldm r0, {r1, r2}", std::nullopt},
      {"bl 0x100", std::nullopt},
      {"moveq r0, r1", std::nullopt},
      {"svc #0", std::nullopt},
  };
  // Rows llvm-mc refuses to assemble are given as their word.
  std::vector<std::string> lines;
  // Only the rows with assembly text go to the assembler, in one call; rows starting with 0x are
  // parsed as hexadecimal further down.
  for (const Row& r : rows)
    if (std::string(r.text).rfind("0x", 0) != 0) lines.push_back(r.text);
  const auto assembled = arm_mc::assemble(lines);
  std::vector<std::uint32_t> words;
  // The index j moves on only for assembled rows, so words[i] keeps matching rows[i] when a raw
  // word sits between them. The checked at() throws if the assembler returned too few words,
  // instead of shifting the table.
  for (std::size_t i = 0, j = 0; i < std::size(rows); ++i) {
    const std::string text = rows[i].text;
    words.push_back(text.rfind("0x", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(text, nullptr, 16))
                                             : assembled.at(j++));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::set<std::uint32_t> folded;
    const auto op = decode_leaf_word(words[i], kEntry, nullptr, folded);
    EXPECT_EQ(op.has_value(), rows[i].kind.has_value()) << rows[i].text;
    // EXPECT_EQ does not stop the test, so both optionals are tested again before they are read.
    if (op && rows[i].kind) {
      EXPECT_EQ(op->kind, *rows[i].kind) << rows[i].text;
    }
  }
}

TEST(FramelessDecode, FieldsOfTheTrickyRows) {
  std::set<std::uint32_t> folded;
  // The ARMv7 target is needed for movt, which the default ARMv6K target does not have.
  const auto w = arm_mc::assemble({"add r0, pc, #8", "ldrsh r1, [r2, #-6]", "ldr r3, [r4], #4", "vldr s3, [r1, #8]",
                                   "pkhbt r0, r1, r2, lsl #16", "vmov r4, r5, d3", "movt r9, #0x1234"},
                                  arm_mc::kArmv7);
  const auto c = decode_leaf_word(w[0], 0x1000, nullptr, folded);
  // An ARM instruction reads pc as its own address plus 8, so add r0, pc, #8 at 0x1000 folds to
  // 0x1000 + 8 + 8 = 0x1010.
  EXPECT_EQ(c->imm, 0x1000u + 16);
  const auto h = decode_leaf_word(w[1], 0, nullptr, folded);
  EXPECT_TRUE(h->is_signed && h->pre && !h->writeback);
  EXPECT_EQ(h->size, 2);
  EXPECT_EQ(h->offset, -6);
  const auto post = decode_leaf_word(w[2], 0, nullptr, folded);
  // Post-indexing is stored as pre off with writeback on, and the offset is the amount added to
  // the base after the access.
  EXPECT_TRUE(!post->pre && post->writeback);
  EXPECT_EQ(post->offset, 4);
  EXPECT_EQ(decode_leaf_word(w[3], 0, nullptr, folded)->sd, 3);
  const auto pk = decode_leaf_word(w[4], 0, nullptr, folded);
  EXPECT_EQ(pk->amount, 16);
  EXPECT_FALSE(pk->top);
  const auto vm = decode_leaf_word(w[5], 0, nullptr, folded);
  EXPECT_TRUE(vm->to_core);
  // The pair's VFP side is named by its first single register: d3 overlaps s6 and s7, so sd is 6.
  EXPECT_EQ(vm->sd, 6);
  EXPECT_EQ(vm->rt2, 5);
  const auto mt = decode_leaf_word(w[6], 0, nullptr, folded);
  EXPECT_EQ(mt->kind, LeafKind::MovWide);
  EXPECT_TRUE(mt->top);
  // The immediate stays unshifted; the top flag alone says that it goes into the upper 16 bits.
  EXPECT_EQ(mt->imm, 0x1234u);
}

TEST(FramelessDecode, LiteralsFoldThroughTheImageAndAreRecorded) {
  // ldr r0, [pc, #4] at 0x100000 reads 0x10000c; vldr d0, [pc, #0] at 0x100004 reads 0x10000c and 0x100010.
  std::vector<std::uint8_t> image(0x20);
  // Each byte holds its own offset, so a folded value shows where it was read. The little-endian
  // word at offset 12 is made of bytes 0C, 0D, 0E and 0F, which gives 0x0F0E0D0C.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  const shard::CodeImageView view({}, image, kEntry);
  const auto w = arm_mc::assemble({"ldr r0, [pc, #4]", "vldr d0, [pc, #4]"});
  std::set<std::uint32_t> folded;
  const auto c = decode_leaf_word(w[0], kEntry, &view, folded);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, LeafKind::Const);
  EXPECT_EQ(c->imm, 0x0F0E0D0Cu);
  // The load sits at kEntry + 4 and reads from kEntry + 4 + 8 + 4, which is offset 16, so its
  // eight bytes run from 0x10 to 0x17.
  const auto d = decode_leaf_word(w[1], kEntry + 4, &view, folded);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, LeafKind::VConst64);
  EXPECT_EQ(d->value64, 0x1716151413121110ull);
  // The double is recorded as two word addresses, 16 and 20, next to the 12 of the first load.
  EXPECT_EQ(folded, (std::set<std::uint32_t>{kEntry + 12, kEntry + 16, kEntry + 20}));
  // A literal outside the image declines, and nothing is recorded for it.
  EXPECT_FALSE(decode_leaf_word(arm_mc::assemble1("ldr r0, [pc, #0x100]"), kEntry, &view, folded));
  // The refused literal would be at kEntry + 8 + 0x100, well past the 0x20 bytes of the image, so
  // the count stays at three.
  EXPECT_EQ(folded.size(), 3u);
}

// When run_items is 0 the offset and span are not checked. Otherwise the run must be the first op
// of the decoded list, since that is where the test looks for it.
struct RunCase {
  std::vector<std::string> lines;  // body, before the bx lr
  std::vector<LeafKind> kinds;     // after pairing
  std::size_t run_items = 0;       // items of the first run, if any
  std::int32_t min_offset = 0;
  std::uint32_t span = 0;
};

TEST(FramelessDecode, PairingMergesRunsOfOneFamilyAndBase) {
  // Two limits show up in the numbers. A span may reach 256 bytes: offset 252 plus 4 still merges,
  // while offset 256 would need 260. A load that overwrites the base can close a run but not
  // continue it: after ldr r4, [r4, #4] the next load uses a new r4 and stays separate. Descending
  // offsets merge too, and the run then reports the lowest offset, 4 for the pair at 8 and 4.
  const RunCase cases[] = {
      {{"ldr r1, [r4]", "ldr r2, [r4, #4]", "ldr r3, [r4, #8]"}, {LeafKind::LoadRun}, 3, 0, 12},
      {{"ldr r4, [r4]", "ldr r5, [r4, #4]"}, {LeafKind::LoadImm, LeafKind::LoadImm}},
      {{"ldr r1, [r4]", "ldr r4, [r4, #4]", "ldr r5, [r4, #8]"}, {LeafKind::LoadRun, LeafKind::LoadImm}, 2, 0, 8},
      {{"str r1, [r2], #4", "str r3, [r2], #4"}, {LeafKind::StoreRun}, 2, 0, 8},
      {{"str r1, [r2, #0]", "str r3, [r2, #256]"}, {LeafKind::StoreImm, LeafKind::StoreImm}},
      {{"str r1, [r2, #0]", "str r3, [r2, #252]"}, {LeafKind::StoreRun}, 2, 0, 256},
      {{"vldr s0, [r1]", "ldr r2, [r1, #4]"}, {LeafKind::VLoad32, LeafKind::LoadImm}},
      {{"vstr s0, [r1, #8]", "vstr s1, [r1, #4]"}, {LeafKind::StoreRun}, 2, 4, 8},
      {{"ldr r1, [r4, #2]", "ldr r2, [r4, #4]"}, {LeafKind::LoadImm, LeafKind::LoadImm}},  // not a multiple of 4 apart
      {{"ldrb r1, [r4]", "ldr r2, [r4, #4]"}, {LeafKind::LoadImm, LeafKind::LoadImm}},
      {{"str r1, [r2], #4", "str r3, [r2, #4]"}, {LeafKind::StoreImm, LeafKind::StoreImm}},  // modes differ
  };
  for (const RunCase& c : cases) {
    auto lines = c.lines;
    // The return becomes the exit of the decoded leaf, so it does not appear among the kinds
    // compared below.
    lines.push_back("bx lr");
    const auto d = decode(leaf_function(lines));
    ASSERT_TRUE(d) << lines[0];
    std::vector<LeafKind> kinds;
    for (const auto& op : d->ops) kinds.push_back(op.kind);
    EXPECT_EQ(kinds, c.kinds) << lines[0];
    if (!c.run_items) continue;
    const LeafOp& run = d->ops[0];
    EXPECT_EQ(run.items.size(), c.run_items) << lines[0];
    EXPECT_EQ(run.offset, c.min_offset) << lines[0];
    EXPECT_EQ(run.span, c.span) << lines[0];
  }
  const auto post = decode(leaf_function({"str r1, [r2], #4", "str r3, [r2], #4", "bx lr"}));
  EXPECT_TRUE(post->ops[0].post_increment);
  // Item offsets count from the base as it was before the run. Both stores encode #4, but the
  // first writes at 0 and the second at 4.
  EXPECT_EQ(post->ops[0].items[1].offset, 4);
}

TEST(FramelessDecode, FunctionShapeAndExit) {
  const auto one = decode(leaf_function({"bx lr"}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->ops.empty());
  EXPECT_EQ(one->exit.kind, LeafExitKind::Return);
  // Seventeen adds and the return make 18 instructions, the longest body accepted here; the add
  // inserted below makes 19 and must decline.
  std::vector<std::string> body(17, "add r0, r0, #1");
  body.push_back("mov pc, lr");
  EXPECT_TRUE(decode(leaf_function(body)));
  body.insert(body.begin(), "add r1, r1, #1");
  EXPECT_FALSE(decode(leaf_function(body))) << "19 instructions";

  // The copy is moved by 0x100 so that the second block has its own start address.
  auto two = leaf_function({"mov r0, #1", "bx lr"});
  two.blocks.push_back(two.blocks[0]);
  two.blocks[1].start += 0x100;
  EXPECT_FALSE(decode(two));
  auto resumed = leaf_function({"mov r0, #1", "bx lr"});
  // The resume point lies on the second instruction, inside the body, so the function could be
  // entered somewhere other than at its start.
  resumed.resume_points = {kEntry + 4};
  EXPECT_FALSE(decode(resumed));
  auto started = resumed;
  started.block_starts = {kEntry};  // block starts win over the resume points
  EXPECT_TRUE(decode(started));
  EXPECT_FALSE(decode(leaf_function({"mov r0, #1", "bxne lr"})));
  LeafSwitches off;
  off.no_frameless = true;
  EXPECT_FALSE(decode(leaf_function({"bx lr"}), off));

  const auto br = decode(leaf_function({"bx r3"}));
  ASSERT_TRUE(br);
  EXPECT_EQ(br->exit.kind, LeafExitKind::BranchReg);
  EXPECT_EQ(br->exit.rm, 3);
  EXPECT_FALSE(decode(leaf_function({"bx pc"})));

  // b from 0x100004 to 0x100040 (llvm-mc leaves the branch to the linker).
  auto tail = leaf_function({"mov r0, #1", "nop"});
  // The branch offset field is 13 words, counted from pc: 0x100004 + 8 + 13 * 4 = 0x100040.
  tail.blocks[0].insns[1].word = 0xEA00000D;
  program_info::AsmProgramInfo info;
  EXPECT_FALSE(decode(tail, {}, info)) << "no fast entry at the target";
  // A tail branch is accepted only once its target is known as a fast entry, so the same function
  // that declined above now decodes.
  info.fast_entries.insert(kEntry + 0x40);
  const auto t = decode(tail, {}, info);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exit.target, kEntry + 0x40);
  // Clears one switch at a time through a member pointer. The call above succeeded with the
  // defaults, so each decline comes from the single switch that was cleared.
  for (auto flip : {&LeafSwitches::fast_abi_entry, &LeafSwitches::fast_abi_body, &LeafSwitches::lean_stats}) {
    LeafSwitches sw;
    sw.*flip = false;
    EXPECT_FALSE(decode(tail, sw, info));
  }
  LeafSwitches hooks;
  hooks.block_entry_hooks = true;
  EXPECT_FALSE(decode(tail, hooks, info));
  // The function's own entry is registered as a fast entry first, so the decline below cannot be
  // blamed on a missing target. The word 0xEAFFFFFE has an offset of minus two words, which
  // cancels the pc bias of 8 and lands on the branch itself.
  info.fast_entries.insert(kEntry);
  auto self = leaf_function({"nop"});
  self.blocks[0].insns[0].word = 0xEAFFFFFE;  // b .
  EXPECT_FALSE(decode(self, {}, info)) << "a branch to its own entry";
}

// Dereferences the result unchecked, so it must be given only lines that are known to decode.
LeafDecode decoded(const std::vector<std::string>& lines) { return *decode(leaf_function(lines)); }

TEST(FramelessPlan, PoolOrderAssignmentAndLiveIns) {
  // Six registers used twice each, r6 four times (a read and a write each op).
  const auto d = decoded({"add r0, r1, r2", "add r3, r4, r5", "add r6, r6, #1", "add r6, r6, #2", "add r1, r0, r3",
                          "add r4, r2, r5", "mov r7, #1", "bx lr"});
  // Default inputs select the fast form. Without memory or VFP ops nothing is withheld, so the
  // pool has all nine registers.
  const auto p = plan_leaf_registers(d, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pool, (std::vector<std::uint8_t>{15, 16, 17, 3, 8, 6, 7, 5, 0}));
  EXPECT_EQ(p->assign[6], 15) << "four uses come first";
  // Registers r0 to r5 tie at two uses each, so they follow r6 in register order and take the pool
  // entries in sequence.
  EXPECT_EQ(p->assign[0], 16);
  EXPECT_EQ(p->assign[1], 17);
  EXPECT_EQ(p->assign[2], 3);
  EXPECT_EQ(p->assign[3], 8);
  EXPECT_EQ(p->assign[4], 6);
  EXPECT_EQ(p->assign[5], 7);
  // Seven registers are ranked against nine pool entries, so r7 is left out by its use count and
  // not because the pool ran dry.
  EXPECT_EQ(p->assign[7], kUnassigned) << "one use";
  // The first op writes r0 and the second writes r3 before either is read, so neither is live-in.
  // r6 is, because its first op reads the old value.
  EXPECT_EQ(p->live_in, (1u << 1 | 1u << 2 | 1u << 4 | 1u << 5 | 1u << 6));
  EXPECT_TRUE(p->fast_return);

  std::vector<std::pair<std::uint32_t, std::uint8_t>> ranked{{3, 4}, {5, 1}, {3, 2}};
  sort_frameless_ops_stable_sort(ranked);
  EXPECT_EQ(ranked, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{5, 1}, {3, 2}, {3, 4}}));
}

TEST(FramelessPlan, FormsAndDeclines) {
  LeafPlanInputs aapcs;
  aapcs.fast_abi_entry = false;
  const auto vfp_store = decoded({"vmov s0, r1", "str r1, [r2]", "bx lr"});
  const auto p = plan_leaf_registers(vfp_store, aapcs);
  ASSERT_TRUE(p);
  // The VFP move withholds 8 and 0, the store withholds 6 and 7, and 5 needs a body without memory
  // ops. Only the four unconditional entries remain.
  EXPECT_EQ(p->pool, (std::vector<std::uint8_t>{15, 16, 17, 3}));
  EXPECT_EQ(p->exit_reg, 14) << "the AAPCS form returns through lr";
  // Five pins exceed the pool of four, which declines; four would still fit.
  aapcs.high_pins = 5;
  EXPECT_FALSE(plan_leaf_registers(vfp_store, aapcs));

  // The widths and bases differ, so pairing merges none of these and all four accesses reach the
  // planner's limit.
  EXPECT_FALSE(plan_leaf_registers(decoded({"ldr r0, [r1]", "ldrb r2, [r1, #5]", "strh r3, [r1, #9]",
                                            "str r3, [r2]", "bx lr"}),
                                   {}))
      << "four memory ops";
  // Three accesses are the boundary. This body has loads only, so the read-cache seeds decide and
  // the write-cache seeds would not matter.
  const auto three = decoded({"ldr r0, [r1]", "ldrb r2, [r1, #5]", "ldrh r3, [r1, #9]", "bx lr"});
  EXPECT_TRUE(plan_leaf_registers(three, {}));
  LeafPlanInputs seeds;
  seeds.has_rcache_seeds = true;
  EXPECT_FALSE(plan_leaf_registers(three, seeds));

  // The body writes r14, so the return has to go through the guest lr and cannot take the fast
  // form. The plan itself still exists.
  const auto lr_written = decoded({"mov lr, r0", "bx lr"});
  EXPECT_FALSE(plan_leaf_registers(lr_written, {})->fast_return);
}

// ---- golden streams ----

struct Golden {
  // The declaration order matters: the emission is built from the program, and the emitter from a
  // context of the emission, so each member needs the ones above it to be constructed first.
  emit_context::Program program;
  emit_context::Emission em;
  FnEmitter e;
  std::optional<FramelessLeaf> leaf;
  Golden(const ir::IrFunction& f, emit_context::Options o = {}, void (*tweak)(FnEmitter&) = nullptr)
      : program({f}, true), em(program, o), e(em.context(program.functions[0])) {
    // The tweak runs on the finished emitter but before any stream is emitted, which is the moment
    // to change a switch. An empty leaf afterwards means that the function was declined.
    if (tweak) tweak(e);
    leaf = emit_frameless_leaf_streams(e);
  }
};

TEST(FramelessGolden, SingleReturnInTheFastForm) {
  Golden g(leaf_function({"bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  // The budget in w4 is tested before it is decremented, so a zero budget leaves for the cold exit
  // without wrapping and before any op has run.
  expect_stream(r, g.e.main_stream(), {"@0:", "cbz w4, @1", "sub w4, w4, #1", "mov x0, xzr", "ret"});
  expect_stream(r, g.e.cold_stream(), {"@1:", "mov w3, #0", "b @2"});
  // The renderer numbers symbols by first appearance, so this ties the @2 of the cold branch to
  // the helper for the upper address half 0x10.
  EXPECT_EQ(r.name_of(g.em.scratch.helpers.by_kind_hi16().at({HelperKind::Blim, 0x10})), 2u);
}

// In this form the caller passes the address to run in w3, and the body starts only if it equals
// the entry. The budget is kept in memory at x1 + 0x4c, so it is loaded, decremented and stored
// back. The return address comes from the guest r14 at x2 + 0x38, which is 14 * 4, and goes back
// in the upper half of x0.
TEST(FramelessGolden, SingleReturnInTheAapcsForm) {
  Golden g(leaf_function({"bx lr"}), {.frameless = shard::FramelessForm::AapcsBody});
  ASSERT_TRUE(g.leaf);
  EXPECT_TRUE(g.leaf->adapter);
  Renderer r;
  expect_stream(r, g.e.main_stream(),
                {"mov w9, #0x100000", "cmp w3, w9", "b.ne @0", "ldr w4, [x1, #0x4c]", "@1:", "cbz w4, @2",
                 "sub w4, w4, #1", "str w4, [x1, #0x4c]", "ldr w9, [x2, #0x38]", "lsl x0, x9, #32", "mov x1, xzr",
                 "ret"});
  // Both cold exits pack a small code into the low half of x0 and an address into the upper half:
  // code 5 with the address that did not match, and code 3 with the function's entry when the
  // budget is gone.
  expect_stream(r, g.e.cold_stream(),
                {"@0:", "mov w9, w3", "mov x0, #5", "orr x0, x0, x9, lsl #32", "mov x1, xzr", "ret", "@2:",
                 "str wzr, [x1, #0x4c]", "ldr x9, [x1, #0x10]", "ldr x10, [x9, #0x30]", "add x10, x10, #1",
                 "str x10, [x9, #0x30]", "mov w10, #0x100000", "mov x0, #3", "orr x0, x0, x10, lsl #32",
                 "mov x1, xzr", "ret"});
}

TEST(FramelessGolden, BudgetExitOfAHighEntryUsesTheStubVariant) {
  Golden g(leaf_function({"bx lr"}, 0x12345678));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  // Address 0x12345678 is split: the low half 0x5678 is loaded into w3 here, and the high half
  // 0x1234 is part of the helper's key.
  expect_stream(r, g.e.cold_stream(), {"@0:", "mov w3, #0x5678", "b @1"});
  EXPECT_TRUE(g.em.scratch.helpers.by_kind_hi16().count({HelperKind::Blim, 0x1234}));
}

// Each of r0, r1 and r2 is used once, which is below the two uses needed for a mapping. Sources
// are therefore loaded from x21 + 4 * register number into scratch registers, and the result is
// stored straight back.
TEST(FramelessGolden, MultiplyWithNothingMappedGoesThroughW9) {
  Golden g(leaf_function({"mul r0, r1, r2", "bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w10, [x21, #4]", "ldr w11, [x21, #8]",
                 "mul w9, w10, w11", "str w9, [x21]", "mov x0, xzr", "ret"});
}

TEST(FramelessGolden, AluSequencesOfTheEdgeCases) {
  struct Row {
    std::string arm;
    std::vector<std::string> a64;
  };
  // Several rows rest on immediates that can be rewritten. Subtracting 0xfffff000 equals adding
  // 0x1000 modulo 2^32, and clearing 0x8000003f equals an AND with 0x7fffffc0. The inverse of 0xa5
  // is no A64 logical immediate, so that row needs a register. A shift by 32 does not exist for a
  // W register: lsr #32 becomes plain zero, and asr #32 becomes asr #31, which gives the same
  // all-sign result.
  const Row rows[] = {
      {"mov r2, #0", {"str wzr, [x21, #8]"}},
      {"add r1, r1, #0", {"ldr w15, [x21, #4]"}},  // its live-in load, nothing for the op
      {"sub r0, r1, #0xfffff000", {"ldr w9, [x21, #4]", "add w9, w9, #1, lsl #12", "str w9, [x21]"}},
      {"orr r0, r1, #0x00ff0000", {"ldr w9, [x21, #4]", "orr w9, w9, #0xff0000", "str w9, [x21]"}},
      {"eor r0, r1, #0x3f000000", {"ldr w9, [x21, #4]", "eor w9, w9, #0x3f000000", "str w9, [x21]"}},
      {"bic r0, r1, #0x8000003f", {"ldr w9, [x21, #4]", "and w9, w9, #0x7fffffc0", "str w9, [x21]"}},
      {"bic r0, r1, #0xa5", {"ldr w10, [x21, #4]", "mov w11, #0xa5", "bic w9, w10, w11", "str w9, [x21]"}},
      {"mov r3, r4, lsr #32", {"str wzr, [x21, #12]"}},
      {"add r0, r1, r2, ror #8", {"ldr w11, [x21, #8]", "ldr w10, [x21, #4]", "ror w11, w11, #8",
                                  "add w9, w10, w11", "str w9, [x21]"}},
      {"rsb r0, r1, r2, asr #32", {"ldr w11, [x21, #8]", "ldr w10, [x21, #4]", "asr w11, w11, #31",
                                   "sub w9, w11, w10", "str w9, [x21]"}},
      {"revsh r0, r1", {"ldr w10, [x21, #4]", "rev16 w10, w10", "sxth w9, w10", "str w9, [x21]"}},
      {"uxtab r0, r1, r2, ror #16", {"ldr w10, [x21, #8]", "ldr w11, [x21, #4]", "ror w10, w10, #16",
                                     "add w9, w11, w10, uxtb", "str w9, [x21]"}},
      {"pkhtb r0, r1, r2, asr #16", {"ldr w10, [x21, #4]", "ldr w11, [x21, #8]", "mov w9, w10",
                                     "bfxil w9, w11, #16, #16", "str w9, [x21]"}},
      {"vmov d1, r2, r3", {"ldr w10, [x21, #8]", "ldr w11, [x21, #12]", "stp w10, w11, [x23, #0x54]"}},
      {"vmov r4, r5, d3", {"ldp w9, w10, [x23, #0x64]", "stp w9, w10, [x21, #16]"}},
  };
  for (const Row& row : rows) {
    Golden g(leaf_function({row.arm, "bx lr"}));
    ASSERT_TRUE(g.leaf) << row.arm;
    // Every row shares the budget prologue and the fast return, so the table lists only what lies
    // between them, including loads and stores of the guest state.
    std::vector<std::string> want = {"@0:", "cbz w4, @1", "sub w4, w4, #1"};
    want.insert(want.end(), row.a64.begin(), row.a64.end());
    want.insert(want.end(), {"mov x0, xzr", "ret"});
    Renderer r;
    SCOPED_TRACE(row.arm);
    expect_stream(r, g.e.main_stream(), want);
  }
}

// A single byte cannot cross a page, so no offset check is needed, only the test for an empty page
// entry. The entry is found by address >> 12, and the host access adds the full guest address to
// it, not just the offset within the page.
TEST(FramelessGolden, ByteLoadProbesThePageEntryOnly) {
  Golden g(leaf_function({"ldrb r0, [r1, #3]", "bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w13, [x21, #4]", "add w13, w13, #3",
                 "lsr w10, w13, #12", "ldr x11, [x19, x10, lsl #3]", "cbz x11, @2", "ldrb w9, [x11, w13, uxtw]",
                 "str w9, [x21]", "@3:", "mov x0, xzr", "ret"});
  // The slow path passes the address in w1 and gets a refusal flag back in w12. The flag is tested
  // twice: once to skip storing the result, and again after the frame is popped to return instead
  // of resuming at @3. On success w9 is reloaded from the guest state, where the result was put.
  expect_stream(r, g.e.cold_stream(),
                {"@1:", "mov w3, #0", "b @4", "@2:", "@remember", "stp x29, x30, [sp, #-16]!", "@cfa 16",
                 "@x29 at -16", "@x30 at -8", "mov x29, sp", "mov w1, w13", "mov w3, #0", "bl @5", "cbnz w12, @6",
                 "str w0, [x21]", "@6:", "ldp x29, x30, [sp], #16", "@cfa 0", "cbnz w12, @7", "ldr w9, [x21]",
                 "b @3", "@7:", "ret", "@restore"});
}

// An access that could cross a page must take the slow path. The limits are 4096 minus the size:
// 4094 for the half-word and 4092 for the word. If the offset is within the limit, ccmp compares
// the page entry with zero; otherwise it sets the Z flag itself, so one b.eq covers both cases.
TEST(FramelessGolden, SignedHalfLoadAndWordStoreWithWriteBack) {
  Golden g(leaf_function({"ldrsh r0, [r1, #-2]", "str r0, [r2], #4", "bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  // r0 (loaded, then stored) and r2 (base read and written back) are used
  // twice: they live in x15 and x16, and only r2 is live at entry.
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w16, [x21, #8]", "ldr w13, [x21, #4]",
                 "sub w13, w13, #2", "lsr w10, w13, #12", "and w12, w13, #0xfff", "ldr x11, [x19, x10, lsl #3]",
                 "cmp w12, #4094", "ccmp x11, #0, #4, ls", "b.eq @2", "ldrsh w15, [x11, w13, uxtw]", "@3:",
                 "lsr w10, w16, #20", "ldr x7, [x22, x10, lsl #3]", "and w11, w16, #0xfff", "cmp w11, #4092",
                 "ccmp x7, #0, #4, ls", "b.eq @4", "ubfx x10, x16, #12, #8", "add x7, x7, x10, lsl #5",
                 "ldr x12, [x7, #8]", "cbz x12, @4", "str w15, [x12, x11]", "ldur x10, [x22, #-32]",
                 "add x10, x10, #1", "stur x10, [x22, #-32]", "str x10, [x7, #16]", "add w16, w16, #4", "@5:",
                 "str w15, [x21]", "str w16, [x21, #8]", "mov x0, xzr", "ret"});
  // The load's slow path: result sign-extended (unless refused: the fault
  // exit in x0 and r0 stay), every assigned register reloaded.
  expect_stream(r, g.e.cold_stream(),
                {"@1:", "mov w3, #0", "b @6", "@2:", "@remember", "stp x29, x30, [sp, #-16]!", "@cfa 16",
                 "@x29 at -16", "@x30 at -8", "mov x29, sp", "mov w1, w13", "mov w3, #0", "bl @7", "cbnz w12, @8",
                 "sxth w0, w0", "str w0, [x21]", "@8:", "ldp x29, x30, [sp], #16", "@cfa 0", "cbnz w12, @9",
                 "ldr w15, [x21]", "ldr w16, [x21, #8]", "b @3", "@9:", "ret", "@restore", "@4:", "str w15, [x21]",
                 "@remember", "stp x29, x30, [sp, #-16]!", "@cfa 16", "@x29 at -16", "@x30 at -8", "mov x29, sp",
                 "mov w1, w16", "mov w2, w15", "mov w3, #4", "bl @10", "ldp x29, x30, [sp], #16", "@cfa 0",
                 "cbnz w12, @11", "ldr w9, [x21, #8]", "add w9, w9, #4", "str w9, [x21, #8]", "ldr w15, [x21]",
                 "ldr w16, [x21, #8]", "b @5", "@11:", "ret", "@restore"});
}

// Three post-incremented stores become one 12-byte run, so one check against 4096 - 12 = 4084
// covers them all. The counter at x22 - 32 grows by 3 in a single update, as if each store had
// been counted, and the base moves by 12 once.
TEST(FramelessGolden, PostIncrementStoreRunUpdatesTheGenerationOnce) {
  Golden g(leaf_function({"str r1, [r0], #4", "str r2, [r0], #4", "str r3, [r0], #4", "bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  // The base is read and written: x15 holds it from entry to exit.
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w15, [x21]", "lsr w10, w15, #20",
                 "ldr x7, [x22, x10, lsl #3]", "and w11, w15, #0xfff", "cmp w11, #4084", "ccmp x7, #0, #4, ls",
                 "b.eq @2", "ubfx x10, x15, #12, #8", "add x7, x7, x10, lsl #5", "ldr x12, [x7, #8]", "cbz x12, @2",
                 "add x12, x12, w11, uxtw", "ldp w9, w10, [x21, #4]", "stp w9, w10, [x12]", "ldr w9, [x21, #12]",
                 "str w9, [x12, #8]", "ldur x10, [x22, #-32]", "add x10, x10, #3", "stur x10, [x22, #-32]",
                 "str x10, [x7, #16]", "add w15, w15, #12", "@3:", "str w15, [x21]", "mov x0, xzr", "ret"});
  // Each item through the stub, the base advanced in the guest state after each.
  std::vector<std::string> cold = {"@1:", "mov w3, #0", "b @4", "@2:", "@remember", "stp x29, x30, [sp, #-16]!",
                                   "@cfa 16", "@x29 at -16", "@x30 at -8", "mov x29, sp"};
  // Item i stores r1 + i, found at 4 + 4 * i in the guest state, and passes its instruction offset
  // 4 * i in w3. Because the base is advanced only after a successful call, a refusal at the
  // second item leaves r0 moved by exactly 4.
  for (int i = 0; i < 3; ++i) {
    cold.insert(cold.end(), {"ldr w1, [x21]", "ldr w2, [x21, #" + std::to_string(4 + 4 * i) + "]",
                             "mov w3, #" + std::to_string(4 * i), "bl @5", "cbnz w12, @6", "ldr w10, [x21]",
                             "add w10, w10, #4", "str w10, [x21]"});
  }
  // The success path and every refusal meet at @6, so the frame is popped once. Only on success is
  // x15 reloaded from the advanced guest r0 before the main stream resumes behind the run.
  cold.insert(cold.end(), {"@6:", "ldp x29, x30, [sp], #16", "@cfa 0", "cbnz w12, @7", "ldr w15, [x21]", "b @3",
                           "@7:", "ret", "@restore"});
  expect_stream(r, g.e.cold_stream(), cold);
}

// The group spans offsets 0 to 12, from the byte at 0 to the end of the word at 8, so the shared
// limit is 4096 - 12 = 4084. One host address in x12 serves both stores, and the counter is raised
// by 2 at the end.
TEST(FramelessGolden, StoresOnOneBaseShareOneWriteTranslation) {
  Golden g(leaf_function({"strb r0, [r1]", "add r3, r3, #1", "str r2, [r1, #8]", "bx lr"}));
  ASSERT_TRUE(g.leaf);
  Renderer r;
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w15, [x21, #4]", "ldr w16, [x21, #12]",
                 "lsr w10, w15, #20", "ldr x7, [x22, x10, lsl #3]", "and w11, w15, #0xfff", "cmp w11, #4084",
                 "ccmp x7, #0, #4, ls", "b.eq @2", "ubfx x10, x15, #12, #8", "add x7, x7, x10, lsl #5",
                 "ldr x12, [x7, #8]", "cbz x12, @2", "add x12, x12, w11, uxtw", "ldr w14, [x21]", "strb w14, [x12]",
                 "add w16, w16, #1", "ldr w14, [x21, #8]", "str w14, [x12, #8]", "ldur x10, [x22, #-32]",
                 "add x10, x10, #2", "stur x10, [x22, #-32]", "str x10, [x7, #16]", "@3:", "str w16, [x21, #12]",
                 "mov x0, xzr", "ret"});
  // The first store's slow path replays the add and goes on at the second's.
  const std::vector<std::string> frame = {"@remember", "stp x29, x30, [sp, #-16]!", "@cfa 16", "@x29 at -16",
                                          "@x30 at -8", "mov x29, sp"};
  std::vector<std::string> cold = {"@1:", "mov w3, #0", "b @4", "@2:"};
  cold.insert(cold.end(), frame.begin(), frame.end());
  // The slow call leaves the guest state as the only valid copy, so x15 and x16 are reloaded. The
  // add that sat between the two stores has not reached memory yet and is repeated on the reloaded
  // value before jumping to @8.
  cold.insert(cold.end(), {"ldr w1, [x21, #4]", "ldr w2, [x21]", "mov w3, #0", "bl @5", "cbnz w12, @6", "@6:",
                           "ldp x29, x30, [sp], #16", "@cfa 0", "cbnz w12, @7", "ldr w15, [x21, #4]",
                           "ldr w16, [x21, #12]", "add w16, w16, #1", "b @8", "@7:", "ret", "@restore", "@8:",
                           "str w16, [x21, #12]"});
  cold.insert(cold.end(), frame.begin(), frame.end());
  // The store of w16 at @8 comes before this call because the reload afterwards reads r3 from the
  // guest state; without it the add would be lost. The path then rejoins the main stream at @3,
  // behind the whole group.
  cold.insert(cold.end(), {"ldr w1, [x21, #4]", "add w1, w1, #8", "ldr w2, [x21, #8]", "mov w3, #8", "bl @9",
                           "cbnz w12, @10", "@10:", "ldp x29, x30, [sp], #16", "@cfa 0", "cbnz w12, @11",
                           "ldr w15, [x21, #4]", "ldr w16, [x21, #12]", "b @3", "@11:", "ret", "@restore"});
  expect_stream(r, g.e.cold_stream(), cold);
}

// Counts page lookups to tell whether two accesses shared one. A shared group makes a single write
// lookup, even when one member is a load, so a separate read lookup shows that the load was left
// out.
TEST(FramelessGolden, SharedTranslationsDeclineByTheirRules) {
  constexpr std::uint32_t kReadEntry = 0xF86A7A6B;   // ldr x11, [x19, x10, lsl #3]
  constexpr std::uint32_t kWriteEntry = 0xF86A7AC7;  // ldr x7, [x22, x10, lsl #3]
  struct Row {
    std::vector<std::string> body;
    bool write_cache;
    std::size_t probes, resolves;
  };
  const Row rows[] = {
      {{"strb r0, [r1]", "str r2, [r1, #8]"}, true, 0, 1},
      {{"strb r0, [r1]", "str r2, [r1, #8]"}, false, 0, 2},
      {{"strb r0, [r1]", "mla r5, r6, r7, r8", "str r2, [r1, #8]"}, true, 0, 2},  // MLA may use x12
      {{"strb r0, [r1]", "add r1, r1, #4", "str r2, [r1, #8]"}, true, 0, 2},     // the base changes
      {{"strb r0, [r1]", "str r2, [r1, #256]"}, true, 0, 2},                     // 260 bytes
      {{"ldrh r0, [r1, #2]", "strb r3, [r1, #1]"}, true, 1, 1},                  // the half-word is misaligned
      {{"ldrh r0, [r1, #2]", "strb r3, [r1, #4]"}, true, 0, 1},
      {{"ldrb r0, [r1]", "ldr r2, [r1, #8]"}, true, 2, 0},                       // no store, no group
  };
  for (const Row& row : rows) {
    auto lines = row.body;
    lines.push_back("bx lr");
    Golden g(leaf_function(lines), {.write_cache = row.write_cache});
    ASSERT_TRUE(g.leaf) << lines[0];
    std::size_t probes = 0, resolves = 0;
    // Both fields are compared because only an instruction-word entry carries an encoding in a.
    // The words match exactly, so a change of registers in the lookup would make these counts drop
    // to zero.
    for (const auto& op : g.e.main_stream().ops()) {
      probes += op.kind == ColdKind::InsnWord && op.a == kReadEntry;
      resolves += op.kind == ColdKind::InsnWord && op.a == kWriteEntry;
    }
    EXPECT_EQ(probes, row.probes) << lines[0] << " / " << lines[1];
    EXPECT_EQ(resolves, row.resolves) << lines[0] << " / " << lines[1];
  }
}

TEST(FramelessGolden, IndirectExitContinuesThroughTheRuntimeOrProbesTheCache) {
  Golden plain(leaf_function({"bx r2"}));
  ASSERT_TRUE(plain.leaf);
  // The first half relies on this switch being on by default. The exit then returns to the caller
  // with code 1 in the low half of x0 and the guest target in the upper half.
  ASSERT_TRUE(plain.e.return_as_continue);
  Renderer rp;
  expect_stream(rp, plain.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w9, [x21, #8]", "mov x0, #1", "orr x0, x0, x9, lsl #32",
                 "ret"});

  // Turning the switch off before emission selects the cache probe in the generated code instead
  // of the return.
  Golden g(leaf_function({"bx r2"}), {}, [](FnEmitter& e) { e.return_as_continue = false; });
  ASSERT_TRUE(g.leaf);
  const auto cache = g.em.scratch.intern_sym(g.em.builder, "gKo2vrAotFastEntryCache").index;
  const auto tail = g.em.scratch.intern_sym(g.em.builder, "ko2vr_afast_tail_indirect").index;
  // The set index is bits 2 to 12 of target ^ (target >> 11), which gives 2048 sets of 16 bytes
  // with two entries each. For target 0x1000 the hash is 0x1002, so the set is 0x400 at byte
  // offset 0x4000. An entry holds the guest address in its upper half and a code offset from the
  // cache symbol in its lower half. A different address, a set bit 0 or a zero offset all lead to
  // the tail at @2.
  Renderer r;
  // One use of r2 (the exit's own): w3 takes it from the guest state.
  expect_stream(r, g.e.main_stream(),
                {"@0:", "cbz w4, @1", "sub w4, w4, #1", "ldr w3, [x21, #8]", "eor w9, w3, w3, lsr #11",
                 "ubfx w9, w9, #2, #11", "@adrp x10, sym" + std::to_string(cache), "add x13, x10, x9, lsl #4",
                 "ldp x11, x12, [x13]", "cmp x3, x11, lsr #32", "csel x11, x11, x12, eq", "eor x9, x3, x11, lsr #32",
                 "adds x9, x9, x11, lsl #63", "ccmp w11, #0, #4, eq", "b.eq @2", "mov w0, wzr",
                 "add x16, x10, w11, sxtw", "br x16", "@2:", "@b sym" + std::to_string(tail)});
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Block flag and copy scans on hand-built blocks: live-out by edge kind, the
// backward step per word, the N/Z-in-host scan, and the range predicates.
#include "arm32_to_a64/emitter/framed/block_flag_scans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
using ir::IrEdge;

// The four addresses differ in what the scans know of them: kStart is a local block without a
// recorded live-in, kLocal a local block with one, kCallee a summarised outside target, kUnknown
// an outside target the summary lacks. Flag masks here read N = 1, Z = 2, C = 4, V = 8.
constexpr std::uint32_t kStart = 0x1000, kLocal = 0x2000, kCallee = 0x9000, kUnknown = 0xA000;

// The first word sits at kStart, so a flag setter put first is reported by the N/Z scan as kStart.
ir::IrBlock block(const std::vector<std::string>& lines, std::vector<IrEdge> edges = {}) {
  return emit_context::block_of(kStart, arm_mc::assemble(lines), std::move(edges));
}

// `in` points at this object's own maps and summary, so a copy would still refer to the source's;
// each user builds a fresh one instead.
struct Inputs {
  std::unordered_set<std::uint32_t> local{kStart, kLocal};
  std::unordered_map<std::uint32_t, std::uint8_t> live_in{{kLocal, 4}};
  liveness::InterproceduralFlags summary;
  BlockFlagInputs in;
  // Each source of live flags gets a different single bit (local live-in 4, callee 2, indirect 8),
  // so a joined mask shows which sources went into it.
  Inputs() {
    summary.needs_flags[kCallee] = 2;
    summary.ind_call_flags = summary.ind_tail_flags = 8;
    in.local_block_starts = &local;
    in.block_flags_live_in = &live_in;
    in.summary = &summary;
  }
};

// The calling edge joins only the callee's need and the fallthrough's live-in, 2 | 4 = 6, even
// with imprecise exits; a tail branch also takes the base, 2 | 15 = 15. An SVC edge gives 15
// whatever the edges before it had joined.
TEST(BlockFlagScans, LiveOutJoinsWhatEachEdgeTargetNeeds) {
  struct Case {
    const char* name;
    std::vector<IrEdge> edges;
    bool precise;
    std::uint8_t out;
  } cases[] = {
      {"no edges", {}, true, 15},
      {"return, imprecise", {{std::nullopt, 0, false, EdgeKind::return_}}, false, 15},
      {"return, precise", {{std::nullopt, 0, false, EdgeKind::return_}}, true, 0},
      {"local live-in", {{kLocal, 0, false, EdgeKind::branch}}, true, 4},
      {"local without live-in", {{kStart, 0, false, EdgeKind::branch}}, true, 15},
      {"tail to a summarised callee", {{kCallee, 0, false, EdgeKind::branch}}, true, 2},
      {"tail, imprecise", {{kCallee, 0, false, EdgeKind::branch}}, false, 15},
      {"call skips the base", {{kCallee, 0, false, EdgeKind::direct_call}, {kLocal, 0, false, EdgeKind::fallthrough}},
       false, 6},
      {"unknown callee", {{kUnknown, 0, false, EdgeKind::direct_call}}, true, 15},
      {"indirect call outside the fast ABI", {{std::nullopt, 0, false, EdgeKind::indirect_call}}, true, 15},
      {"svc", {{kLocal, 0, false, EdgeKind::branch}, {std::nullopt, 0, false, EdgeKind::svc}}, true, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.in.precise_exit_flags = c.precise;
    EXPECT_EQ(compute_block_flags_live_before(block({"mov r0, #1"}, c.edges), in.in).out, c.out);
  }
  // Indirect edges use the summary only under the fast ABI without hooks. The BX must also be the
  // block's last word: 0 | 8 = 8.
  Inputs fast;
  fast.in.fast_abi_without_hooks = true;
  fast.in.precise_exit_flags = true;
  const auto bx = block({"bx r3"}, {{std::nullopt, 0, false, EdgeKind::indirect_branch}});
  EXPECT_EQ(compute_block_flags_live_before(bx, fast.in).out, 8);
  // The indirect call needs a resume edge to a local block before its summary mask counts; that
  // edge then adds kLocal's live-in, 8 | 4 = 12.
  const auto blx = block({"blx r3"}, {{std::nullopt, 0, false, EdgeKind::indirect_call},
                                      {kLocal, 0, false, EdgeKind::resume}});
  EXPECT_EQ(compute_block_flags_live_before(blx, fast.in).out, 12);
}

TEST(BlockFlagScans, ConditionalWordsNeverKillAndSettersKillWhatTheyAlwaysWrite) {
  Inputs in;
  // `in` is captured by reference, so the leaf_call set further down applies to the later call.
  const auto live = [&](const std::vector<std::string>& lines) {
    return compute_block_flags_live_before(block(lines), in.in).before;  // no edges: all live out
  };
  // ADDSEQ may not execute, so the flags live after it stay live before it.
  EXPECT_EQ(live({"addseq r0, r0, #1", "mov r1, r2"}), (std::vector<std::uint8_t>{15, 15}));
  EXPECT_EQ(live({"adds r0, r0, #1", "mov r1, r2"}), (std::vector<std::uint8_t>{0, 15}));
  // ANDS rewrites only N and Z: 15 & ~3 leaves C and V, 12.
  EXPECT_EQ(live({"ands r0, r0, r1", "nop"})[0], 12);
  EXPECT_EQ(live({"cmp r0, r1", "movgt r2, #1"}), (std::vector<std::uint8_t>{0, 15}));
  // The leaf call replaces the step over the last word, so nothing is live before the BL despite
  // the live-out of 15; MOVEQ then adds Z, 2.
  in.in.leaf_call = BlockFlagInputs::LeafCall::overwrites_flags;
  EXPECT_EQ(live({"moveq r0, #1", "bl 0x3000"}), (std::vector<std::uint8_t>{2, 0}));
}

TEST(BlockFlagScans, NzStaysInHostOnlyForLogicalSettersWithCompatibleReaders) {
  // Masks live after the block: nothing, or Z alone, which is enough to keep N and Z in x24.
  const std::unordered_map<std::uint32_t, std::uint8_t> dead{{kStart, 0}}, live{{kStart, 2}};
  struct Case {
    std::vector<std::string> lines;
    const std::unordered_map<std::uint32_t, std::uint8_t>* out;
    // CMP is never listed, as only logical and multiply setters qualify. GT also reads V, and MRS
    // reads the whole set, so both rule the setter out. The ADDS in the MOVS case redefines the
    // flags, which hides the later MOVNE from MOVS.
    std::vector<std::uint32_t> pcs;
  } cases[] = {
      {{"cmp r0, #0", "moveq r1, #1", "bne 0x1000"}, &dead, {}},
      {{"ands r2, r2, #1", "movne r1, #0"}, &dead, {kStart}},
      {{"ands r2, r2, #1", "movne r1, #0"}, &live, {}},
      {{"tst r2, #1", "addne r1, r1, #1", "moveq r3, r1"}, &dead, {kStart}},
      {{"tst r2, #1", "movgt r1, #0"}, &dead, {}},
      {{"tst r2, #1", "mrs r1, apsr"}, &dead, {}},
      {{"movs r1, r2", "adds r3, r3, #1", "movne r1, #0"}, &dead, {kStart}},
      {{"ands r2, r2, #1", "addsne r1, r1, #1"}, &dead, {kStart}},
      // The runtime may run these readers, testing their condition on w24.
      {{"ands r2, r2, #1", "vaddne.f32 s0, s1, s2"}, &dead, {}},
      {{"ands r2, r2, #1", "ldrne r1, [r3]"}, &dead, {}},
      {{"ands r2, r2, #1", "addne pc, r1, #4"}, &dead, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front() + " / " + c.lines.back());
    const auto got = scan_block_nz_ephemeral_hw_pcs(block(c.lines), *c.out, false);
    EXPECT_EQ(got, std::unordered_set<std::uint32_t>(c.pcs.begin(), c.pcs.end()));
  }
  // With a live-out of 0 this setter would qualify; the hooks alone empty the set.
  EXPECT_TRUE(scan_block_nz_ephemeral_hw_pcs(block({"ands r2, r2, #1"}), dead, true).empty());
}

TEST(BlockFlagScans, RangesKeepRegistersAndCompareInputs) {
  const auto b = block({"add r1, r2, r3", "mov r4, r5", "adds r6, r6, #1", "svc #0"});
  // The span views b's words, so b has to outlive it.
  const std::span<const ir::IrInsn> all(b.insns);
  EXPECT_TRUE(insns_keep_reg(all.first(2), 2));
  EXPECT_FALSE(insns_keep_reg(all.first(2), 4));
  // The empty program serves only to supply the EmitConfig that insns_keep_compare_inputs takes.
  emit_context::Program program({}, false);
  emit_context::Emission e(program);
  // Mask 0x0005 is r0 and r2: the two words read r2 but write only r1 and r4.
  EXPECT_EQ(insns_keep_compare_inputs(e.config, all.first(2), 0x0005), std::make_pair(true, false));
  // Adding ADDS r6 leaves the inputs intact but destroys host NZCV, so only the second result
  // changes.
  EXPECT_EQ(insns_keep_compare_inputs(e.config, all.first(3), 0x0005), std::make_pair(true, true));
  // Mask 0x0010 is r4, which the MOV writes.
  EXPECT_EQ(insns_keep_compare_inputs(e.config, all.first(2), 0x0010), std::make_pair(false, false));
  EXPECT_EQ(insns_keep_compare_inputs(e.config, all, 0x0001).first, false);
}

TEST(BlockFlagScans, CopyCandidatesNeedFourWordsForPairsButNotForBlockCopies) {
  // The same adjacent load and store appear in both blocks; three words are too few for the pair
  // scan, four are enough.
  const std::vector<ir::IrBlock> short_pair{block({"ldr r0, [r1, #4]", "str r0, [r2, #4]", "bx lr"})};
  const std::vector<ir::IrBlock> long_pair{block({"ldr r0, [r1, #4]", "str r0, [r2, #4]", "add r3, r3, #1", "bx lr"})};
  // Long enough, but the ADD separates the load from the store, and only neighbouring words are
  // paired.
  const std::vector<ir::IrBlock> none{block({"ldr r0, [r1, #4]", "add r0, r0, #1", "str r0, [r2, #4]", "bx lr"})};
  EXPECT_FALSE(fn_has_copy_candidates(short_pair));
  EXPECT_TRUE(fn_has_copy_candidates(long_pair));
  EXPECT_FALSE(fn_has_copy_candidates(none));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

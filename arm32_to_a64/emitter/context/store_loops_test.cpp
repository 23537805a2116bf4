// Store loops on hand-built functions: which loop headers keep the write
// generation for their body, and the store words that make a loop a candidate.
#include "arm32_to_a64/emitter/context/store_loops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using ir::EdgeKind;
using ir::IrEdge;

// The entry block is one word long, so the header follows at 0x1004. The assembly lines below
// spell that address out in their branches and must change with it.
constexpr std::uint32_t kEntry = 0x1000, kHead = 0x1004, kExit = 0x1100;

ir::IrBlock block(std::uint32_t start, const std::vector<std::string>& lines, std::vector<IrEdge> edges) {
  return emit_context::block_of(start, arm_mc::assemble(lines), std::move(edges));
}

struct Function {
  std::vector<ir::IrBlock> blocks;
  AddrSet32 local, reset, leaf;
  AddrMap<LoopCarryHeader> loops;

  // entry -> loop (header at kHead plus `body` blocks after it) -> exit.
  Function(const std::vector<std::vector<std::string>>& body, EdgeKind into_header = EdgeKind::fallthrough) {
    // The kind of this edge is what decides whether the header lands in no_carry_blocks.
    blocks.push_back(block(kEntry, {"mov r0, #0"}, {{kHead, 0, false, into_header}}));
    LoopCarryHeader loop;
    loop.entry_preds = {kEntry};
    std::uint32_t at = kHead;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool last = i + 1 == body.size();
      // Addresses advance by four bytes a word: a one-word first block at 0x1004 puts the second
      // at 0x1008.
      const std::uint32_t next = at + 4 * static_cast<std::uint32_t>(body[i].size());
      std::vector<IrEdge> edges;
      if (last) {
        // The last block carries both the back edge and the exit, so its lines must end in a
        // conditional branch or clean_entry_edge refuses it.
        edges = {{kHead, 0, true, EdgeKind::branch}, {kExit, 0, false, EdgeKind::fallthrough}};
        loop.latch_preds = {at};
      } else {
        edges = {{next, 0, false, EdgeKind::fallthrough}};
      }
      blocks.push_back(block(at, body[i], edges));
      loop.body.insert(at);
      at = next;
    }
    blocks.push_back(block(kExit, {"bx lr"}, {{std::nullopt, 0, false, EdgeKind::return_}}));
    loops[kHead] = loop;
    for (const auto& b : blocks) local.insert(b.start);
  }
  // The inputs borrow this object's members only during the call and the result owns its data, so
  // running a temporary Function is fine.
  StoreLoops run() const { return analyse_store_loops({blocks, kEntry, &local, &loops, &reset, &leaf}); }
};

// In "two blocks" the store sits outside the header, so the scan has to reach the second member.
// In "svc inside" that store makes the loop a candidate, and the refusal comes from the header
// ending in SVC before it falls into 0x1008.
TEST(StoreLoops, StoringLoopsWithPlainEdgesKeepTheGeneration) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> body;
    bool taken;
  } cases[] = {
      {"store", {{"str r0, [r1], #4", "subs r2, r2, #1", "bne 0x1004"}}, true},
      {"two blocks", {{"add r0, r0, #1"}, {"strh r0, [r1]", "subs r2, r2, #1", "bne 0x1004"}}, true},
      {"no store", {{"ldr r0, [r1], #4", "subs r2, r2, #1", "bne 0x1004"}}, false},
      {"svc inside", {{"svc #1"}, {"str r0, [r1]", "subs r2, r2, #1", "bne 0x1004"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreLoops s = Function(c.body).run();
    EXPECT_EQ(s.headers.count(kHead), c.taken ? 1u : 0u);
    EXPECT_EQ(s.setup_entries, c.taken ? std::vector<std::uint32_t>{kHead} : std::vector<std::uint32_t>{});
  }
}

TEST(StoreLoops, CallsAndNonBranchEntriesRefuseTheLoop) {
  Function call({{"bl 0x3000"}, {"str r0, [r1]", "subs r2, r2, #1", "bne 0x1004"}});
  // Block 0 is the entry, so block 1 is the header, and kHead + 4 is the second member. The call
  // target is no local block and marks nothing; the loop falls in carry_loop_check, as a BL end
  // with two edges is no clean entry.
  call.blocks[1].edges = {{0x3000, 0, false, EdgeKind::direct_call}, {kHead + 4, 0, false, EdgeKind::fallthrough}};
  EXPECT_TRUE(call.run().headers.empty());

  const StoreLoops resumed = Function({{"str r0, [r1], #4", "subs r2, r2, #1", "bne 0x1004"}}, EdgeKind::resume).run();
  EXPECT_TRUE(resumed.headers.empty());
  EXPECT_EQ(resumed.no_carry_blocks.count(kHead), 1u);
  // Predecessors are recorded whatever the edge kind, so the resume edge from the entry is listed
  // before the header's own back edge.
  EXPECT_EQ(resumed.preds.at(kHead), (std::vector<std::uint32_t>{kEntry, kHead}));

  Function reset({{"ldr r0, [r1], #4", "subs r2, r2, #1", "bne 0x1004"}});
  // A loop that only loads becomes a candidate once its header resets the write cache. The
  // leaf-call mark added afterwards leaves it a candidate but makes carry_loop_check refuse it.
  reset.reset.insert(kHead);
  EXPECT_EQ(reset.run().headers.count(kHead), 1u);
  reset.leaf.insert(kHead);
  EXPECT_TRUE(reset.run().headers.empty());
}

TEST(StoreLoops, StoreWordsOfEveryKind) {
  const std::vector<std::string> stores = {"str r0, [r1]", "strb r0, [r1, #1]", "strh r0, [r1]", "strd r2, r3, [r1]",
                                           "swp r0, r2, [r1]", "stmdb sp!, {r4, lr}", "vstr s0, [r1]",
                                           "vstmia r1, {d0, d1}"};
  // Near misses for the decoder: LDRD has bit 20 clear like a store, MUL shares bits 7 and 4 with
  // STRH, and UADD8 sits among the single transfers with bits 25 and 4 set.
  const std::vector<std::string> others = {"ldr r0, [r1]", "ldrd r2, r3, [r1]", "mul r0, r1, r2", "ldm r1, {r2, r3}",
                                           "vldr s0, [r1]", "uadd8 r0, r1, r2", "ldrh r0, [r1]"};
  for (std::uint32_t w : arm_mc::assemble(stores)) EXPECT_TRUE(is_store_word(w)) << std::hex << w;
  for (std::uint32_t w : arm_mc::assemble(others)) EXPECT_FALSE(is_store_word(w)) << std::hex << w;
}

}  // namespace
}  // namespace arm32_to_a64::emitter

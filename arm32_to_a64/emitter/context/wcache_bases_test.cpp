// Write-cache loop bases: which loops of the write plan keep their cache
// from iteration to iteration (unit table on hand-built blocks), and a struct
// fill loop's body as llvm-mc reads it back: no region-table walk and no
// stamp inside the loop, the page stamped once by the set-up before it. What
// the loops compute is checked by the wcache_bases corpus files.
#include "arm32_to_a64/emitter/context/wcache_bases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;
using emit_context::count_containing;
using emit_context::loop_span;

// 0x1000 set-up; loop 0x1004 (stores through r0), 0x1010 (counts, back);
// inner loop 0x1010 on its own in some rows; 0x1018 returns.
struct BaseFn {
  ir::IrFunction f;
  AddrMap<LoopCacheBase> bases;
  AddrMap<LoopCarryHeader> loops;
  AddrMap<std::uint32_t> carried;
  AddressSet32 copies, labels{0x1000, 0x1004, 0x1010, 0x1018};

  WcacheBases run() const {
    return plan_wcache_loop_bases({f.blocks, f.entry, &bases, &loops, &carried, &copies, &labels});
  }
};

BaseFn two_block_loop() {
  BaseFn l;
  l.f = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                          {0x1004, {"str r1, [r0, #4]", "str r2, [r0, #8]", "add r1, r1, #1"}, {fall(0x1010)}},
                          {0x1010, {"subs r3, r3, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x1018)}},
                          {0x1018, {"bx lr"}, {ret()}}});
  l.loops[0x1004] = LoopCarryHeader{{0x1000}, {0x1010}, {0x1004, 0x1010}};
  l.bases[0x1004] = LoopCacheBase{0, 4, true};
  return l;
}

TEST(WcacheBases, LoopsKeptAndRefused) {
  const LoopCacheBase r0_4{0, 4, true};
  {
    SCOPED_TRACE("a seeded base: every member carries it, the set-up stamps");
    const WcacheBases w = two_block_loop().run();
    EXPECT_EQ(w.entry_in, (AddrMap<LoopCacheBase>{{0x1004, r0_4}, {0x1010, r0_4}}));
    EXPECT_EQ(w.uncond_members, (AddressSet32{0x1004, 0x1010}));
    EXPECT_EQ(w.headers, (std::vector<WcacheLoopHeader>{{0x1004, r0_4, true}}));
  }
  {
    SCOPED_TRACE("a loop at the function entry: set up without the stamp");
    BaseFn l = two_block_loop();
    l.f.entry = 0x1004;
    const WcacheBases w = l.run();
    EXPECT_EQ(w.entry_in.size(), 2u);
    EXPECT_TRUE(w.uncond_members.empty());
    EXPECT_EQ(w.headers, (std::vector<WcacheLoopHeader>{{0x1004, r0_4, false}}));
  }
  {
    SCOPED_TRACE("an inner loop inside a loop that took a base inherits it");
    BaseFn l = two_block_loop();
    l.loops[0x1010] = LoopCarryHeader{{0x1004}, {0x1010}, {0x1010}};
    l.bases[0x1010] = LoopCacheBase{2, 0, true};
    const WcacheBases w = l.run();
    EXPECT_EQ(w.entry_in.at(0x1010), r0_4);
    EXPECT_EQ(w.headers.size(), 1u);
  }
  struct Refusal {
    const char* name;
    void (*spoil)(BaseFn&);
  };
  const Refusal refusals[] = {
      {"a base carried in from the predecessors", [](BaseFn& l) { l.bases[0x1004].seeded = false; }},
      {"a member in a store-stream carry loop", [](BaseFn& l) { l.carried[0x1010] = 0x1010; }},
      {"a split or pipelined copy member", [](BaseFn& l) { l.copies = {0x1010}; }},
      {"a header without a set-up entry", [](BaseFn& l) { l.labels.erase(0x1004); }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    BaseFn l = two_block_loop();
    r.spoil(l);
    const WcacheBases w = l.run();
    EXPECT_TRUE(w.entry_in.empty());
    EXPECT_TRUE(w.headers.empty());
  }
}

TEST(WcacheBases, MissingLoopRecordIsABrokenInvariant) {
  BaseFn l = two_block_loop();
  l.loops.clear();
  EXPECT_DEATH(l.run(), "write loop cache base without its loop");
}

// 0x1000: mov r3, #20 / 0x1004: str r3, [r0]; str r1, [r0, #4]; str r2, [r0, #8];
// add r1, r1, #3; subs r3, r3, #1; bne 0x1004 / 0x101c: bx lr
ir::IrFunction struct_fill() {
  return function(0x1000, {{0x1000, {"mov r3, #20"}, {fall(0x1004)}},
                           {0x1004,
                            {"str r3, [r0]", "str r1, [r0, #4]", "str r2, [r0, #8]", "add r1, r1, #3",
                             "subs r3, r3, #1", "bne @0x1004"},
                            {br(0x1004, true), fall(0x101c)}},
                           {0x101c, {"bx lr"}, {ret()}}});
}

TEST(WcacheBases, StructFillStoresWithoutWalkOrStampInsideTheLoop) {
  const auto cached = emit_context::framed_text(struct_fill());
  const auto [budget, back] = loop_span(cached);
  ASSERT_LT(back, cached.size());
  // The set-up before the loop resolves r0's page and stamps it once.
  EXPECT_EQ(count_containing(cached, 0, budget, "and w17, "), 1u);
  EXPECT_EQ(count_containing(cached, 0, budget, "str x3, [x5, #16]"), 1u);
  // The loop: the three stores fused under one window check on w17, no
  // table walk, no stamp.
  EXPECT_EQ(count_containing(cached, budget, back, "cmp w17, #4084"), 1u);
  EXPECT_EQ(count_containing(cached, budget, back, "stp w"), 1u);
  EXPECT_EQ(count_containing(cached, budget, back, "lsl #3]"), 0u);
  EXPECT_EQ(count_containing(cached, budget, back, "x3"), 0u);

  // Without the base caches every store walks the region table.
  const auto plain = emit_context::framed_text(struct_fill(), {.base_caches = false});
  const auto [p_budget, p_back] = loop_span(plain);
  ASSERT_LT(p_back, plain.size());
  EXPECT_EQ(count_containing(plain, p_budget, p_back, "w17"), 0u);
  EXPECT_LT(back - budget + 8, p_back - p_budget) << "loop words cached " << back - budget + 1 << ", plain "
                                                  << p_back - p_budget + 1;
}

}  // namespace
}  // namespace arm32_to_a64::emitter

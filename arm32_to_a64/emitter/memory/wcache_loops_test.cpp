// Carried write-cache loops: which store-stream loops keep their write cache
// and deferred stamp across blocks (unit table on hand-built blocks), the
// checks of the registers a write region relies on, and a fill loop's body
// as llvm-mc reads it back: no region-table walk and no stamp inside the
// loop, the stamp paid once on the way out. What the loops compute is
// checked by the wcache corpus files, with the base caches on and off.
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;
using emit_context::count_containing;
using emit_context::index_of;
using emit_context::loop_span;

// 0x1000 set-up, loop 0x1004.. with `body` then SUBS/BNE, exit blocks after.
struct LoopFn {
  ir::IrFunction f;
  AddrMap<LoopCarryHeader> loops;
  AddressSet32 headers{0x1004}, sites, outside;
  AddrMap<LabelId> setup;

  CarryLoops run() const {
    return plan_carry_loops({f.blocks, f.entry, &loops, &headers, &sites, &outside, &setup});
  }
};

// A two-block loop: 0x1004 stores through r0 and may leave to 0x1100; 0x1010
// counts down and branches back, else falls to 0x1018.
LoopFn two_block_loop(const std::string& early_exit_branch = "beq @0x1100", E early = br(0x1100, true)) {
  LoopFn l;
  l.f = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                          {0x1004, {"str r1, [r0], #4", "cmp r1, #9", early_exit_branch}, {early, fall(0x1010)}},
                          {0x1010, {"subs r2, r2, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x1018)}},
                          {0x1018, {"bx lr"}, {ret()}},
                          {0x1100, {"bx lr"}, {ret()}}});
  l.loops[0x1004] = LoopCarryHeader{{0x1000}, {0x1010}, {0x1004, 0x1010}};
  l.sites = {0x1004};
  return l;
}

TEST(CarryLoops, LoopsKeptAndRefused) {
  {
    SCOPED_TRACE("two exits, one pad each, the stream base recorded");
    const CarryLoops c = two_block_loop().run();
    EXPECT_EQ(c.loop_of, (AddrMap<std::uint32_t>{{0x1004, 0x1004}, {0x1010, 0x1004}}));
    EXPECT_EQ(c.stream_base, (AddrMap<std::uint8_t>{{0x1004, 0}}));
    EXPECT_EQ(c.pads, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{0x1004, 0x1018}, {0x1004, 0x1100}}));
  }
  {
    SCOPED_TRACE("two exits to one block get one pad");
    const CarryLoops c = two_block_loop("beq @0x1018", br(0x1018, true)).run();
    EXPECT_EQ(c.pads, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{0x1004, 0x1018}}));
  }
  struct Refusal {
    const char* name;
    void (*spoil)(LoopFn&);
  };
  const Refusal refusals[] = {
      {"a member entered from outside", [](LoopFn& l) { l.outside = {0x1010}; }},
      {"the entry in the loop", [](LoopFn& l) { l.f.entry = 0x1004; }},
      {"a call edge", [](LoopFn& l) { l.f.blocks[1].edges[0].kind = ir::EdgeKind::direct_call; }},
      {"an exit to no block", [](LoopFn& l) { l.f.blocks[1].edges[0].target = 0x2000; }},
      {"an exit with a set-up entry inside the loop's span",
       [](LoopFn& l) {
         l.f.blocks[1].edges[0].target = 0x1008;
         l.f.blocks.insert(l.f.blocks.begin() + 2, ir::IrBlock{{{0x1008, 0xE12FFF1E}}, {}, 0x1008, 0x100C});
         l.setup[0x1008] = LabelId{1};
       }},
      {"a member that ends in BL", [](LoopFn& l) { l.f.blocks[2].insns.back().word = 0xEBFFFFFE; }},
      {"two stream bases",
       [](LoopFn& l) {
         l.f.blocks[2].insns[0].word = 0xE4823004;  // str r3, [r2], #4
         l.sites.insert(0x1010);
       }},
      {"no stream store", [](LoopFn& l) { l.sites.clear(); }},
      {"a VFP word", [](LoopFn& l) { l.f.blocks[2].insns[0].word = 0xEE300A01; }},  // vadd.f32 s0, s0, s2
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    LoopFn l = two_block_loop();
    r.spoil(l);
    const CarryLoops c = l.run();
    EXPECT_TRUE(c.loop_of.empty());
    EXPECT_TRUE(c.pads.empty());
  }
}

TEST(CarryLoops, SelfLoopWithoutALoopRecordIsItsOwnMember) {
  LoopFn l;
  l.f = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                          {0x1004, {"strb r1, [r0], #1", "subs r2, r2, #1", "bne @0x1004"},
                           {br(0x1004, true), fall(0x1010)}},
                          {0x1010, {"bx lr"}, {ret()}}});
  l.sites = {0x1004};
  const CarryLoops c = l.run();
  EXPECT_EQ(c.loop_of, (AddrMap<std::uint32_t>{{0x1004, 0x1004}}));
  EXPECT_EQ(c.pads, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{0x1004, 0x1010}}));
}

ColdOp word(std::uint32_t w) { return {ColdKind::InsnWord, w, 0}; }

TEST(RegionChecks, OnlyTheRegionsOwnWordsWriteItsRegisters) {
  const std::uint8_t hosts[] = {3, 5, 17, 7};
  struct Case {
    const char* name;
    std::vector<ColdOp> ops;
    std::set<std::size_t> own;
    bool bad;
  };
  const Case cases[] = {
      {"stamp and generation load", {word(0x91000463), word(0xF85E02C3), word(0xF90008A3)}, {}, false},
      {"scratch words", {word(0x2A0103E9), word(0x1100052A)}, {}, false},  // mov w9, w1; add w10, w9, #1
      {"the store's own offset step", {word(0x11001231)}, {0}, false},     // add w17, w17, #4
      {"offset step not its own", {word(0x11001231)}, {}, true},
      {"record overwritten", {word(0xAA0003E5)}, {}, true},                // mov x5, x0
      {"host pointer overwritten", {word(0x8B0B0187)}, {}, true},          // add x7, x12, x11
      {"x3 used as scratch", {word(0x52800063)}, {}, true},                // mov w3, #3
      {"labels and branches", {{ColdKind::BindLabel, 1, 0}, {ColdKind::BLabel, 1, 0}}, {}, false},
      {"a call out of the main stream", {{ColdKind::BlLabel, 1, 0}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(region_register_clobber(c.ops, 0, c.own, hosts).has_value(), c.bad);
  }
  const std::vector<ColdOp> clobber{word(0x52800011)};  // mov w17, #0
  EXPECT_FALSE(region_register_clobber(clobber, 1, {}, hosts));
  EXPECT_DEATH(check_region_registers(clobber, 0, {}, hosts, 0x1004), "write region of block 4100: word 0 writes x17");
}

// 0x1000: mov r3, #0 / 0x1004: str r1, [r0], #4; add r1, r1, #3; subs r2, r2, #1;
// bne 0x1004 / 0x1014: bx lr
ir::IrFunction fill_loop() {
  return function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                           {0x1004, {"str r1, [r0], #4", "add r1, r1, #3", "subs r2, r2, #1", "bne @0x1004"},
                            {br(0x1004, true), fall(0x1014)}},
                           {0x1014, {"bx lr"}, {ret()}}});
}

TEST(CarryLoops, FillLoopStoresWithoutWalkOrStampAndStampsOnTheWayOut) {
  const auto cached = emit_context::framed_text(fill_loop());
  const auto [budget, back] = loop_span(cached);
  ASSERT_LT(back, cached.size());
  // The set-up before the loop resolves the page and loads the generation.
  EXPECT_EQ(count_containing(cached, 0, budget, "ldur x3, [x22, #-32]"), 1u);
  EXPECT_EQ(count_containing(cached, 0, budget, "and w17, "), 1u);
  // The loop: compare, store, two adds; no table walk, no stamp.
  EXPECT_EQ(count_containing(cached, budget, back, "cmp w17, #4092"), 1u);
  EXPECT_EQ(count_containing(cached, budget, back, "add w17, w17, #4"), 1u);
  EXPECT_EQ(count_containing(cached, budget, back, "lsl #3]"), 0u);
  EXPECT_EQ(count_containing(cached, budget, back, "x3"), 0u);
  // The fall-through exit pays the stamp before the return.
  const std::size_t flush = index_of(cached, "tbnz w17, #13", back);
  ASSERT_LT(flush, cached.size());
  EXPECT_EQ(cached[flush + 1], "add x3, x3, #1");
  EXPECT_EQ(cached[flush + 2], "stur x3, [x22, #-32]");
  EXPECT_EQ(cached[flush + 3], "str x3, [x5, #16]");

  // Without the base caches every store walks the region table and stamps.
  const auto plain = emit_context::framed_text(fill_loop(), {.base_caches = false});
  const auto [p_budget, p_back] = loop_span(plain);
  ASSERT_LT(p_back, plain.size());
  EXPECT_EQ(count_containing(plain, p_budget, p_back, "w17"), 0u);
  EXPECT_EQ(count_containing(plain, p_budget, p_back, "stur x3, [x22, #-32]"), 1u);
  EXPECT_LT(back - budget + 8, p_back - p_budget) << "loop words cached " << back - budget + 1 << ", plain "
                                                  << p_back - p_budget + 1;
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Write-TLB choice on assembled loops: which expressions get the two slots of
// a loop, the pair a loop uses, what rules a loop out, nested loops and the
// stores the write base cache already serves.
#include "arm32_to_a64/emitter/context/wtlb_plan.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/emitter/context/plan_fixtures_test.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;
using Pins = std::array<planner::Pin, 15>;

// Pins r0 to r14 to host registers 4 to 18, clear of 1 and 2: the choice gives up on the whole
// function when any pinned register sits in x1 or x2, where slots 0 and 1 keep their host pages.
Pins all_pinned() {
  Pins p{};
  for (std::uint8_t r = 0; r < 15; ++r) p[r] = {true, static_cast<std::uint8_t>(4 + r)};
  return p;
}

// The defaults let a plain loop qualify, so a test changes just the input whose effect it checks.
struct Case {
  Pins pins = all_pinned();
  std::optional<BlockCachePlan> write;  // the planned one when absent
  AddressSet32 read_seeds;
  AddrSet claimed;
  std::unordered_map<std::uint32_t, std::uint32_t> leaves;
  bool enabled = true;
};

// Loop headers and block positions come from a real emission context for f, while pins, seeds,
// claims and leaf calls come from the case. WtlbInputs keeps references, so the context, the case
// and the local write plan must all outlive the call; the returned choice holds its own maps.
WtlbChoice choose(const ir::IrFunction& f, const Case& c = {}) {
  emit_context::Program p({f});
  emit_context::Emission em(p);
  const FnEmitter e = em.context(p.functions[0]);
  const BlockCachePlan write =
      c.write ? *c.write
              : plan_block_caches(f.blocks, e.forward_join_preds, e.loop_carry_headers, true, 2, nullptr);
  return choose_write_tlb_slots({.blocks = f.blocks,
                                 .entry = f.entry,
                                 .loops = e.loop_carry_headers,
                                 .positions = e.emit_positions,
                                 .gpr_pins = c.pins,
                                 .write_plan = write,
                                 .read_seeds = c.read_seeds,
                                 .claimed_blocks = c.claimed,
                                 .leaf_calls = c.leaves,
                                 .enabled = c.enabled,
                                 .vfp_fast_level = 2});
}

TEST(WriteTlbChoice, TheFirstTwoExpressionsGetTheLoopsSlots) {
  // The first two distinct index keys fill the slots. The strb at 0x1010 brings a third and is
  // dropped, 0x1014 repeats the first key and shares slot 0, and an offset key such as [r8, #4]
  // could only rank after the index keys. The mask is 1 << 0 | 1 << 1 = 0x3.
  const auto f = loop_fn({}, {"str r2, [r4, r5, lsl #2]", "str r2, [r6, r5]", "strb r2, [r7, r5, lsr #1]",
                              "str r2, [r4, r5, lsl #2]", "str r2, [r8, #4]"});
  const auto c = choose(f);
  EXPECT_EQ(c.slot_of_pc, (AddrMap<WtlbSlot>{{0x1008, 0}, {0x100c, 1}, {0x1014, 0}}));
  EXPECT_EQ(c.poison_at_entry, (AddrMap<std::uint8_t>{{0x1008, 0x3}}));
  EXPECT_EQ(c.loop_slots_map, (AddrMap<std::uint8_t>{{0x1008, 0x3}}));
  EXPECT_EQ(c.slots_used, 0x3);
}

TEST(WriteTlbChoice, AnUnpinnedStoredRegisterMovesTheLoopToTheUpperPair) {
  const auto f = loop_fn({}, {"str r2, [r6, r5, lsl #2]", "strh r3, [r8, #6]"});
  Case pinned;
  // An empty write plan serves no store and holds no base register, so the strh through r8 is free
  // to get an offset key.
  pinned.write = BlockCachePlan{};
  EXPECT_EQ(choose(f, pinned).slot_of_pc, (AddrMap<WtlbSlot>{{0x1008, 0}, {0x100c, 1}}));
  Case unpinned = pinned;
  // One unpinned stored register moves both keys: the first slot becomes 2, giving the mask 1 << 2
  // | 1 << 3 = 0xC.
  unpinned.pins[3].pinned = false;
  const auto c = choose(f, unpinned);
  EXPECT_EQ(c.slot_of_pc, (AddrMap<WtlbSlot>{{0x1008, 2}, {0x100c, 3}}));
  EXPECT_EQ(c.slots_used, 0xC);
}

TEST(WriteTlbChoice, StoresTheWriteCacheServesGetNoKey) {
  // The planned write cache holds r4 through the loop and serves both offset stores.
  const auto planned = loop_fn({}, {"str r2, [r4, #4]", "str r3, [r4, #8]", "str r3, [r6, r5, lsl #2]"});
  EXPECT_EQ(choose(planned).slot_of_pc, (AddrMap<WtlbSlot>{{0x1010, 0}}));
  // A store through the loop's cache register out of its window still gets no
  // offset key; a register-offset store through it does get an index key.
  Case held;
  // No store address is listed as served here, so it is the loop base r4 alone that denies the
  // first store its offset key.
  held.write = BlockCachePlan{{}, {{0x1008, {4, 0, true}}}, {}};
  const auto far = loop_fn({}, {"str r2, [r4, #0x800]", "str r3, [r4, r5]"});
  EXPECT_EQ(choose(far, held).slot_of_pc, (AddrMap<WtlbSlot>{{0x100c, 0}}));
}

TEST(WriteTlbChoice, RegisterOffsetLoadsShareTheKeyOfTheirStore) {
  // Loads never create a key, they only join one that a store brought. The load at 0x100c
  // overwrites its own index register and the one at 0x1010 uses an expression no store has, so
  // neither gets a slot.
  const auto f = loop_fn({}, {"ldr r2, [r4, r5, lsl #2]", "ldr r5, [r4, r5]", "ldrb r3, [r6, r5]",
                              "add r2, r2, #1", "str r2, [r4, r5, lsl #2]"});
  EXPECT_EQ(choose(f).slot_of_pc, (AddrMap<WtlbSlot>{{0x1008, 0}, {0x1018, 0}}));
  Case seeded;
  // A load that is a read seed stays out of the slots, while the store keeps its key.
  seeded.read_seeds = {0x1008};
  EXPECT_EQ(choose(f, seeded).slot_of_pc, (AddrMap<WtlbSlot>{{0x1018, 0}}));
}

TEST(WriteTlbChoice, LoopsThatMayLeaveTheirCodeGetNoSlots) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"conditional store", {"streq r2, [r4, #4]"}},
      {"conditional non-branch", {"addne r3, r3, #1"}},
      {"block transfer", {"stm r6, {r2, r3}"}},
      {"call", {"bl @0x2000"}},
      {"indirect call", {"blx r6"}},
      {"swap", {"swp r2, r3, [r6]"}},
      {"STRD", {"strd r2, r3, [r6]"}},
      {"copy pair", {"ldr r2, [r0, #4]", "str r2, [r6, #4]"}},
      {"post-indexed copy pair", {"ldr r2, [r0], #4", "str r2, [r6], #4"}},
      {"VFP copy pair", {"vldr d0, [r0, #8]", "vstr d0, [r6, #8]"}},
      {"VFP arithmetic", {"vadd.f32 s4, s5, s6"}},
      // Words the runtime's execution helper runs.
      {"select", {"sel r3, r3, r7"}},
      {"status read", {"mrs r3, apsr"}},
      // Their translations use s0-s3, the keys and the pages of the upper slots.
      {"parallel add", {"uadd8 r3, r3, r7"}},
      {"sum of absolute differences", {"usada8 r3, r3, r7, r1"}},
  };
  // The control: this store alone earns slot 0, so an empty choice in a row below is due to the
  // words added before it.
  const auto plain = loop_fn({}, {"str r2, [r4, r5]"});
  ASSERT_EQ(choose(plain).slots_used, 0x1);
  for (const auto& [what, extra] : rows) {
    auto body = extra;
    body.push_back("str r2, [r4, r5]");
    const auto c = choose(loop_fn({}, body));
    EXPECT_EQ(c.slots_used, 0) << what;
    EXPECT_TRUE(c.slot_of_pc.empty() && c.poison_at_entry.empty()) << what;
  }
  Case leaf, claimed, hooked, x1, x2;
  // Leaf calls are looked up by the address of the calling instruction, here the store itself; the
  // choice never reads the mapped value.
  leaf.leaves = {{0x1008, 0x3000}};
  claimed.claimed = {0x1008};
  hooked.enabled = false;
  // r9 is not used in the loop, yet its host register is enough to refuse.
  x1.pins[9] = {true, 1};
  x2.pins[9] = {true, 2};
  for (const Case* c : {&leaf, &claimed, &hooked, &x1, &x2}) EXPECT_EQ(choose(plain, *c).slots_used, 0);
  // A loop at the function's entry.
  const auto at_entry = function(0x1008, {{0x1008, {"str r2, [r4, r5]", "subs r1, r1, #1", "bne @0x1008"},
                                           {br(0x1008, true), fall(0x1014)}},
                                          {0x1014, {"bx lr"}, {ret()}}});
  EXPECT_EQ(choose(at_entry).slots_used, 0);
}

TEST(WriteTlbChoice, TheInnerOfTwoNestedLoopsIsTaken) {
  // The inner loop has one block and the outer three, so the inner is decided first. The outer
  // loop is then refused because its member 0x100c already has slots, which leaves the store at
  // 0x1004 without one. The set-up block at 0x1000 keeps the outer header from being the function
  // entry, which would refuse it for another reason.
  const auto f = function(0x1000, {{0x1000, {"mov r3, #0"}, {fall(0x1004)}},
                                   {0x1004, {"str r3, [r6, r5]", "mov r7, #4"}, {fall(0x100c)}},
                                   {0x100c, {"str r2, [r4, r7]", "subs r7, r7, #1", "bne @0x100c"},
                                    {br(0x100c, true), fall(0x1018)}},
                                   {0x1018, {"subs r1, r1, #1", "bne @0x1004"}, {br(0x1004, true), fall(0x1020)}},
                                   {0x1020, {"bx lr"}, {ret()}}});
  const auto c = choose(f);
  EXPECT_EQ(c.slot_of_pc, (AddrMap<WtlbSlot>{{0x100c, 0}}));
  EXPECT_EQ(c.poison_at_entry, (AddrMap<std::uint8_t>{{0x100c, 0x1}}));
  EXPECT_EQ(c.loop_slots_map, (AddrMap<std::uint8_t>{{0x100c, 0x1}}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

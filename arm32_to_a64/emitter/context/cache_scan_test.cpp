// Block scans for memory-cache seeds on assembled blocks: which loads seed a
// read cache, the hit window, base adjustments and barriers, address aliases
// through copies and derived registers, and the closed-region check.
#include "arm32_to_a64/emitter/context/cache_scan.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir_builder_test.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace ir_builder;

// Wraps the text in a one-block function at 0x1000, so instruction n, counted from zero, sits at
// 0x1000 + 4 * n; the addresses expected by the tests below rest on this.
std::vector<ir::IrInsn> block(const std::vector<std::string>& text) {
  return function(0x1000, {{0x1000, text, {ret()}}}).blocks[0].insns;
}

// A seed is named by the address of the load that fills the cache. Rows expecting none have no
// later load, overwrite their own base r0, cross a call, or lie 0x400 bytes away, outside the
// window. A base adjustment is survivable: once r0 has grown by 16, the second load is 16 bytes
// from the first and still hits.
TEST(CacheScans, ReadSeedsWhereALaterLoadHits) {
  struct Row {
    std::vector<std::string> text;
    AddressSet32 seeds;
  } rows[] = {
      {{"ldr r1, [r0, #4]", "ldr r2, [r0, #8]"}, {0x1000}},
      {{"ldr r1, [r0, #4]", "bx lr"}, {}},
      {{"ldr r0, [r0, #4]", "ldr r1, [r0]"}, {}},
      {{"ldr r1, [r0]", "add r0, r0, #16", "ldr r2, [r0]"}, {0x1000}},
      {{"ldr r1, [r0]", "bl #0", "ldr r2, [r0, #4]"}, {}},
      {{"ldr r1, [r0]", "ldr r2, [r0, #0x400]"}, {}},
      {{"ldr r1, [r0], #4", "ldr r2, [r0]"}, {0x1000}},
  };
  for (const auto& r : rows) {
    const auto insns = block(r.text);
    // The message reads text[0] and text[1], so a row needs at least two instructions.
    EXPECT_EQ(scan_block_rcache_seeds_with_excl(insns, nullptr), r.seeds) << r.text[0] << " ; " << r.text[1];
  }
}

// At size 4, distance 302 misses because it is above 255 and not a multiple of 4, while 300 hits;
// at size 1 even 301 hits. 508 and 512 bracket the upper end for a narrow access, -256 and -260
// the lower one. kRegisterOffset is a marker rather than a distance, and it counts as a hit.
TEST(CacheScans, HitWindowOfACachedTranslation) {
  // The candidate is anchored at r1 + 0, so the offset passed in is itself the distance under
  // test. The result is read from the counter, which count_cache_hits raises through its
  // reference.
  auto one_access = [](std::int32_t offset, std::uint32_t size, bool wide) {
    CacheEvent e;
    e.kind = CacheEventKind::Access;
    e.base = 1;
    e.offset = offset;
    e.size = size;
    e.wide = wide;
    std::uint32_t hits = 0;
    count_cache_hits(1, 0, hits, std::span<const CacheEvent>(&e, 1));
    return hits;
  };
  EXPECT_EQ(one_access(302, 4, false), 0u);
  EXPECT_EQ(one_access(300, 4, false), 1u);
  EXPECT_EQ(one_access(301, 1, false), 1u);
  EXPECT_EQ(one_access(508, 4, false), 1u);
  EXPECT_EQ(one_access(512, 4, false), 0u);
  EXPECT_EQ(one_access(-256, 4, false), 1u);
  EXPECT_EQ(one_access(-260, 4, false), 0u);
  EXPECT_EQ(one_access(-512, 64, true), 1u);
  EXPECT_EQ(one_access(512, 64, true), 1u);
  EXPECT_EQ(one_access(516, 4, true), 0u);
  EXPECT_EQ(one_access(kRegisterOffset, 4, false), 1u);
}

// The root expected is the newest register holding the base value: after mov r4, r0 an address
// derived from r0 is reported as r4 + 8. A call between the derivation and the load drops the
// alias.
TEST(CacheScans, AddressAliasesThroughCopiesAndDerivedRegisters) {
  const auto a = scan_block_address_aliases(block({"mov r4, r0", "add r2, r0, #8", "ldr r3, [r2]"}));
  ASSERT_TRUE(a.count(0x1008));
  EXPECT_EQ(a.at(0x1008), (AddressAlias{4, 8}));
  const auto b = scan_block_address_aliases(block({"mov r1, r0", "add r2, r1, #8", "ldr r3, [r2]"}));
  ASSERT_TRUE(b.count(0x1008));
  EXPECT_EQ(b.at(0x1008), (AddressAlias{1, 8}));
  const auto c = scan_block_address_aliases(block({"add r2, r0, #8", "bl #0", "ldr r3, [r2]"}));
  EXPECT_FALSE(c.count(0x1008));
  const auto d = scan_block_address_aliases(block({"add r2, r0, #8", "mov r0, #1", "ldr r3, [r2]"}));
  EXPECT_FALSE(d.count(0x1008));  // the root changed
}

TEST(CacheScans, WriteSeedsAndTheirClaimedStores) {
  const auto [seeds, claimed] =
      scan_block_wcache_seeds_and_claimed(block({"str r1, [r0]", "str r2, [r0, #4]", "str r3, [r0, #8]"}));
  // The first store seeds, and the claimed set names that store as well as the two it serves.
  EXPECT_EQ(seeds, (AddressSet32{0x1000}));
  EXPECT_EQ(claimed, (AddressSet32{0x1000, 0x1004, 0x1008}));
  EXPECT_TRUE(scan_block_wcache_seeds(block({"str r1, [r0]", "svc #0", "str r2, [r0, #4]"})).empty());
  // A prologue group is one wide store through SP.
  const auto events = collect_cache_events(block({"push {r4, lr}", "sub sp, sp, #8", "str r0, [sp]"}), true, nullptr);
  // The size check guards the indexing below. The push moves SP by -8 and the sub by another -8,
  // so both fold into one access at -16 with writeback -16, and the following store is at offset 0
  // from the new SP.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, CacheEventKind::Clobber);
  EXPECT_EQ(events[1].kind, CacheEventKind::Access);
  EXPECT_EQ(events[1].offset, -16);
  EXPECT_EQ(events[1].writeback, -16);
  EXPECT_TRUE(events[1].wide);
  EXPECT_EQ(events[2].offset, 0);
  // A literal load gives the offset load's seed point, through PC; it takes
  // no seed from the stores around it.
  const auto lit = collect_cache_events(block({"ldr r1, [pc, #8]"}), true, nullptr);
  ASSERT_EQ(lit.size(), 2u);
  EXPECT_EQ(lit[0].kind, CacheEventKind::Clobber);
  EXPECT_EQ(lit[0].mask, 1u << 1);
  EXPECT_EQ(lit[1].kind, CacheEventKind::SeedPoint);
  EXPECT_EQ(lit[1].base, 15u);
  EXPECT_EQ(lit[1].seed_offset, 8);
  EXPECT_EQ(scan_block_wcache_seeds(block({"str r1, [r0]", "ldr r2, [pc, #4]", "str r3, [r0, #4]"})),
            (AddressSet32{0x1000}));
}

// Blocks 0x1000 and 0x1008 form the loop, and an empty body counts as closed. The region stops
// being closed when the body takes in the calling block 0x1010, when a body block is in the set of
// other entries, or when a body block is an inline leaf site.
TEST(CacheScans, ClosedRegions) {
  const auto f = function(0x1000, {{0x1000, {"ldr r1, [r0]", "b @0x1008"}, {br(0x1008)}},
                                   {0x1008, {"subs r2, r2, #1", "bne @0x1000"}, {br(0x1000, true), fall(0x1010)}},
                                   {0x1010, {"bl @0x2000"}, {call(0x2000), fall(0x1014)}},
                                   {0x1014, {"bx lr"}, {ret()}}});
  AddrMap<std::uint64_t> positions;
  for (std::size_t i = 0; i < f.blocks.size(); ++i) positions[f.blocks[i].start] = i;
  const std::unordered_map<std::uint32_t, std::uint32_t> no_leaves;
  EXPECT_TRUE(FnEmitter::loop_is_closed(f.blocks, positions, {}, {}, no_leaves));
  EXPECT_TRUE(FnEmitter::loop_is_closed(f.blocks, positions, {0x1000, 0x1008}, {}, no_leaves));
  EXPECT_FALSE(FnEmitter::loop_is_closed(f.blocks, positions, {0x1000, 0x1008, 0x1010}, {}, no_leaves));
  EXPECT_FALSE(FnEmitter::loop_is_closed(f.blocks, positions, {0x1000, 0x1008}, {0x1008}, no_leaves));
  EXPECT_FALSE(FnEmitter::loop_is_closed(f.blocks, positions, {0x1000, 0x1008}, {}, {{0x1000, 0x3000}}));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Fuser scans on assembled blocks: liveness before a word, the forward base
// scans, the access classifier and the pin predicates.
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Checks the scans on words assembled from text, with raw encodings where a form is easier to give
// as a number. Block and context share one start address, because live_regs_before looks up the
// live-out by the current block's start. Liveness cases build a context that meets the conditions
// for a real answer, then vary the words or break one condition. The other helpers are called
// directly with spans, words or pin arrays.
constexpr std::uint32_t kBlock = 0x2000;

std::vector<ir::IrInsn> insns(const std::vector<std::string>& lines) {
  return emit_context::block_of(kBlock, arm_mc::assemble(lines), {}).insns;
}

// Field order matters: emission is built from program, and e from both.
struct Context {
  emit_context::Program program{{emit_context::empty_function()}, false};
  emit_context::Emission emission{program};
  FnEmitter e = emission.context(program.functions[0]);
  // Without the fast-ABI flag and this live-out entry, live_regs_before would return kAllLiveRegs
  // before reading a word.
  explicit Context(std::uint64_t live_out) {
    e.fast_abi_body = true;
    e.cur_block_start = kBlock;
    e.block_live_out[kBlock] = live_out;
  }
};

TEST(FuseScans, LiveRegsBeforeWalksBackFromTheLiveOut) {
  struct Case {
    std::vector<std::string> lines;
    std::size_t index;
    std::uint64_t live_out, want;
  };
  // In the masks bit n is rn and bit 16 + n is Sn, so s2 is 0x4 << 16. Second row traced: 0x5
  // loses bit 0 to the write, leaving 0x4, and gains bit 1 from the read, giving 0x6.
  const Case cases[] = {
      {{"mov r0, r1"}, 1, 0x5, 0x5},                          // at the end: the live-out itself
      {{"mov r0, r1"}, 0, 0x5, 0x6},                          // r0 written, r1 read
      {{"moveq r0, r1"}, 0, 0x1, 0x3},                        // conditional: r0 stays live
      {{"blx r3"}, 0, 0x0, 0x8},                              // adds Rm only
      {{"svc #0"}, 0, 0x0, 0x7FFF},                           // r0-r14
      {{"vmov s2, r4"}, 0, 0x4ull << 16, 0x10},               // s2 written, r4 read
      {{"ldr r2, [r5, #4]", "add r2, r2, #1"}, 0, 0x4, 0x20},  // r2 written before its read
  };
  for (const Case& c : cases) {
    Context ctx(c.live_out);
    const auto block = insns(c.lines);
    EXPECT_EQ(live_regs_before(ctx.e, block, c.index), c.want) << c.lines[0];
  }
  Context ctx(0x1);
  // Given as a raw word with condition 15, so neither the BLX Rm nor the SVC case can take it.
  const ir::IrInsn blx_imm[] = {{kBlock, 0xFA000000}};  // effects not modelled: every register live
  EXPECT_EQ(live_regs_before(ctx.e, blx_imm, 0), kAllLiveRegs);
}

TEST(FuseScans, LiveRegsBeforeIsAllLiveWithoutAnAnswer) {
  const auto block = insns({"mov r0, #0"});
  // Three of these each break one condition below. hooks_off stays unchanged as the control: its
  // empty live-out must give 0, which a function that always answered "all live" would fail.
  Context cond(0), hooks_off(0), no_fast(0), no_entry(0);
  cond.e.cond_depth = 1;
  no_fast.e.fast_abi_body = false;
  no_entry.e.block_live_out.clear();
  for (Context* c : {&cond, &no_fast, &no_entry}) EXPECT_EQ(live_regs_before(c->e, block, 0), kAllLiveRegs);
  EXPECT_EQ(live_regs_before(hooks_off.e, block, 0), 0u);
}

TEST(FuseScans, ForwardBaseScans) {
  const auto stores_then_load = insns({"str r1, [r0, #4]", "ldr r2, [r0]"});
  // The store is based on r0 too but is passed over; the load at index 1 gives the hit.
  EXPECT_TRUE(reg_read_before_write(stores_then_load, 0, 2, 0, false, 0));
  EXPECT_FALSE(reg_read_before_write(stores_then_load, 0, 1, 0, false, 0));  // a store only
  const auto cond_first = insns({"moveq r3, r4", "ldr r2, [r0]"});
  // moveq does not touch r0, yet the scan ends at any conditional word.
  EXPECT_FALSE(reg_read_before_write(cond_first, 0, 2, 0, false, 0));
  const auto other_first = insns({"ldr r2, [r6]", "ldr r2, [r0]"});
  // With stop false the last argument is ignored, so the load through r6 does not end the scan.
  EXPECT_TRUE(reg_read_before_write(other_first, 0, 2, 0, false, 6));
  EXPECT_FALSE(reg_read_before_write(other_first, 0, 2, 0, true, 6));  // stops at the other base
  const auto vldr = insns({"vldr s0, [r3, #8]"});
  EXPECT_TRUE(reg_read_before_write(vldr, 0, 1, 3, false, 0));

  const auto stm = insns({"stm r4, {r0, r1}"});
  EXPECT_TRUE(reg_used_as_base(stm, 0, 1, 4));
  const auto bumped = insns({"add r4, r4, #4", "stm r4, {r0, r1}"});
  // The add writes r4, so the stm uses a different base value from the one asked about.
  EXPECT_FALSE(reg_used_as_base(bumped, 0, 2, 4));
  // The start equals the block's length, which is still a valid empty range and must not abort.
  EXPECT_FALSE(reg_used_as_base(bumped, 2, 2, 4));  // empty range
  const auto strh = insns({"strh r1, [r7, #2]"});
  EXPECT_TRUE(reg_used_as_base(strh, 0, 1, 7));
}

TEST(FuseScans, ClassifySingleLoadStore) {
  struct Case {
    std::string line;
    bool vfp_ok;
    std::optional<ClassifiedAccess> want;
  };
  using Kind = InitItem::Kind;
  // flag: signed loads and STRH.
  auto acc = [](Kind k, std::uint8_t reg, bool flag, std::uint32_t size, std::int32_t start, std::uint8_t base,
                bool store) {
    // Fields left unset keep their defaults, and the comparison covers every field, so a
    // classifier that filled in an unrelated one would fail.
    InitItem it;
    it.kind = k;
    it.rd = reg;
    it.rn = base;
    it.flag = flag;
    it.pc = 0x2000;
    it.size = size;
    it.offset = start;
    return ClassifiedAccess{it, start, start + static_cast<std::int32_t>(size), base, store};
  };
  // The rows pair each accepted form with near misses: a load into its own base is declined where
  // the store is taken, and negative offsets check that the range stays signed, as in [-8, 0) for
  // the strd.
  const Case cases[] = {
      {"ldr r1, [r1, #4]", true, std::nullopt},  // loads its own base
      {"str r1, [r1, #4]", true, acc(Kind::Str, 1, false, 4, 4, 1, true)},
      {"ldrb r2, [r3, #-7]", true, acc(Kind::Ldr, 2, false, 1, -7, 3, false)},
      {"ldrsh r2, [r3, #18]", true, acc(Kind::Ldr, 2, true, 2, 18, 3, false)},
      {"ldrsb r2, [r3]", true, acc(Kind::Ldr, 2, true, 1, 0, 3, false)},
      {"strh r2, [r3, #-2]", true, acc(Kind::Str, 2, true, 2, -2, 3, true)},
      {"strh r3, [r3, #2]", true, acc(Kind::Str, 3, true, 2, 2, 3, true)},  // a store may store its base
      {"strb r2, [r3, #5]", true, acc(Kind::Str, 2, false, 1, 5, 3, true)},
      {"ldrd r4, r5, [r0, #8]", true, acc(Kind::Ldrd, 4, false, 8, 8, 0, false)},
      {"ldrd r4, r5, [r5, #8]", true, std::nullopt},
      {"strd r4, r5, [r4, #-8]", true, acc(Kind::Strd, 4, false, 8, -8, 4, true)},
      {"vstr s3, [r2, #12]", true, acc(Kind::VstrS, 3, false, 4, 12, 2, true)},
      {"vldr s17, [r2, #1020]", true, acc(Kind::VldrS, 17, false, 4, 1020, 2, false)},
      {"vldr d7, [r2, #-16]", true, acc(Kind::VldrD, 7, false, 8, -16, 2, false)},
      {"vldr s3, [r2, #12]", false, std::nullopt},  // VFP forms not allowed
      {"ldr r1, [r2, #4]!", true, std::nullopt},    // writeback
      {"ldreq r1, [r2, #4]", true, std::nullopt},
      {"ldr pc, [r2, #4]", true, std::nullopt},
      {"ldr r1, [pc, #4]", true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_single_load_store(c.vfp_ok, arm_mc::assemble1(c.line), 0x2000), c.want) << c.line;
  // LDRD with an odd Rt and a D16+ register have no assembly: built by hand.
  EXPECT_EQ(classify_single_load_store(true, 0xE1C010D8, 0x2000), std::nullopt);  // ldrd r1, [r0, #8]
  // Without bit 22 this word is vldr d0, [r0], an accepted form, so the added bit alone causes the
  // refusal.
  EXPECT_EQ(classify_single_load_store(true, 0xED900B00 | 1u << 22, 0x2000), std::nullopt);  // vldr d16
}

TEST(FuseScans, PinPredicatesAndForgetting) {
  std::array<planner::Pin, 15> core{};
  std::array<planner::Pin, 32> vfp{};
  // r4 is pinned to host register 19 and, below, s6 to v9; all other entries stay unpinned.
  core[4] = {true, 19};
  vfp[6] = {true, 9};
  const std::uint8_t unpinned[] = {0, 1, 5}, with_r4[] = {0, 4};
  EXPECT_TRUE(all_core_regs_unpinned({}, core));
  EXPECT_TRUE(all_core_regs_unpinned(unpinned, core));
  EXPECT_FALSE(all_core_regs_unpinned(with_r4, core));
  // The end is exclusive, so a range stopping at 6 does not see the pin on s6.
  EXPECT_FALSE(any_vfp_reg_pinned(0, 6, vfp));
  EXPECT_TRUE(any_vfp_reg_pinned(4, 8, vfp));
  // Empty even though it starts on the pinned register.
  EXPECT_FALSE(any_vfp_reg_pinned(6, 6, vfp));

  VfpCache cache;
  cache.fill(kNoHost);
  // s7 is given the host that s6 is pinned to, which makes it the copy that a write to s6 must
  // drop.
  cache[6] = 9, cache[7] = 9, cache[8] = 2;
  // s8 has no pin, so only its own entry goes and the copies in v9 survive.
  forget_cached_guest_reg(vfp, cache, 8);
  EXPECT_EQ(cache[8], kNoHost);
  EXPECT_EQ(cache[7], 9);
  forget_cached_guest_reg(vfp, cache, 6);  // pinned to v9: every copy in v9 goes
  EXPECT_EQ(cache[6], kNoHost);
  EXPECT_EQ(cache[7], kNoHost);
  forget_cached_guest_reg(vfp, cache, 40);  // out of range: nothing
}

}  // namespace
}  // namespace arm32_to_a64::emitter

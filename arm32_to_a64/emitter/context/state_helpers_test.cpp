// Golden streams of the emitter helpers, word for word against llvm-mc: register
// cache tracking, operand reads, flag parking and condition tests, call-site
// flushes and reloads with their stubs, and the exit sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Two one-instruction blocks, each just BX LR, laid end to end at 0x100000 and 0x100004. The
// second block gives the jump tests an address that has a label and can also be the next block.
// The static is built once and every harness takes a copy into its own program.
const ir::IrFunction& plain_function() {
  static const ir::IrFunction f = [] {
    ir::IrFunction fn;
    fn.entry = 0x100000;
    fn.symbol = "fn";
    ir::IrBlock b;
    b.start = 0x100000;
    b.end = 0x100004;
    b.insns.push_back({0x100000, 0xE12FFF1E});  // BX LR
    b.edges.push_back({std::nullopt, 0x100000, false, ir::EdgeKind::return_});
    fn.blocks.push_back(b);
    ir::IrBlock next;
    next.start = 0x100004;
    next.end = 0x100008;
    next.insns.push_back({0x100004, 0xE12FFF1E});
    next.edges.push_back({std::nullopt, 0x100004, false, ir::EdgeKind::return_});
    fn.blocks.push_back(next);
    return fn;
  }();
  return f;
}

// Member order matters: em is built from program and e from em, and members are initialised in
// declaration order. A test that needs fresh caches, flags or streams makes another Harness rather
// than resetting this one.
struct Harness {
  emit_context::Program program{{plain_function()}, false};
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
};

// Operand a of each record from index from onward. A record that is not a plain instruction word
// is reported but still pushed, so streams that hold labels or branches are checked record by
// record instead.
std::vector<std::uint32_t> words(const ColdBuf& s, std::size_t from = 0) {
  std::vector<std::uint32_t> w;
  for (std::size_t i = from; i < s.size(); ++i) {
    EXPECT_EQ(s.ops()[i].kind, ColdKind::InsnWord) << "record " << i;
    w.push_back(s.ops()[i].a);
  }
  return w;
}

// Compares the whole rest of the stream, so one extra word fails as surely as a wrong one. That is
// why tests clear the stream between steps.
void expect_words(const ColdBuf& s, const std::vector<std::string>& text, std::size_t from = 0) {
  EXPECT_EQ(words(s, from), a64_mc::assemble(text));
}

TEST(GuestRegisterState, TrackedStoresAndLoadsRecordCopies) {
  Harness h;
  auto& e = h.e;
  auto s = e.sink();
  // Core register r sits at x21 + 4*r and single register s at x23 + 0x4c + 4*s. So #8 is r2, the
  // pair at #56 is r14 and the word after it, and 0xc8 is s31, since (200 - 76) / 4 = 31. The
  // words at 0x3c, 0x40 and past s31 must leave no copy in the entries checked below.
  const auto feed = a64_mc::assemble({"str wzr, [x21, #8]", "str w5, [x21, #0x3c]", "str w6, [x21, #0x40]",
                                      "stp w3, w4, [x21, #56]", "stp s0, s1, [x23, #0xc8]",
                                      "str w9, [x23, #0x50]"});
  // Primed so that the last word of the feed, which stores w9 over the slot of s1, has a stale
  // copy to drop.
  e.vfp_cache[1] = 4;
  for (auto w : feed) s.emit_list_push(w);
  // 31 is the number of WZR, so a stored zero is remembered as a copy too.
  EXPECT_EQ(e.gpr_cache[2], 31);
  EXPECT_EQ(e.gpr_cache[14], 3);
  for (int r : {0, 1, 3, 4, 5, 13}) EXPECT_EQ(e.gpr_cache[r], kNoHost) << r;
  EXPECT_EQ(e.vfp_cache[31], 0);
  EXPECT_EQ(e.vfp_cache[1], kNoHost);
  e.main_stream().clear();
  // A store can name register 31 as its source and needs no code. The _ro read does not hand out
  // 31 but moves the zero into the scratch register it was given.
  EXPECT_EQ(e.reg_or_load_store_src(12, 2, 0, false, false, false), 31);
  EXPECT_TRUE(e.main_stream().empty());
  EXPECT_EQ(e.reg_or_load_ro(12, 2, 0), 12);
  expect_words(e.main_stream(), {"mov w12, wzr"});
  e.main_stream().clear();
  // The ADD changes w9 after it was loaded from r1, so w9 may not stay a copy of r1. The 64-bit
  // store at #8 covers r2 and r3 at once, and the zero recorded for r2 has to go.
  for (auto w : a64_mc::assemble({"ldr w9, [x21, #4]", "add w9, w9, #1", "str x3, [x21, #8]"})) s.emit_list_push(w);
  EXPECT_EQ(e.gpr_cache[1], kNoHost);
  EXPECT_EQ(e.gpr_cache[2], kNoHost);
}

TEST(GuestRegisterState, SimdWordsThatWriteGeneralRegistersDropTheirCopies) {
  Harness h;
  auto& e = h.e;
  auto s = e.sink();
  for (auto w : a64_mc::assemble({"str w3, [x21, #0]", "str w4, [x21, #4]", "str w5, [x21, #8]", "str s1, [x23, #0x4c]"}))
    s.emit_list_push(w);
  ASSERT_EQ(e.gpr_cache[0], 3);
  ASSERT_EQ(e.vfp_cache[0], 1);
  // The first three are SIMD or floating-point encodings whose destination is a general register,
  // so tracking by instruction class alone would leave w3, w4 and w5 as stale copies. The FMOV
  // goes the other way: writing d1 overwrites s1, the copy of s0.
  for (auto w : a64_mc::assemble({"umov w3, v0.s[1]", "fcvtas w4, s2", "fcvtzs w5, s2, #4", "fmov d1, x7"}))
    s.emit_list_push(w);
  EXPECT_EQ(e.gpr_cache[0], kNoHost);
  EXPECT_EQ(e.gpr_cache[1], kNoHost);
  EXPECT_EQ(e.gpr_cache[2], kNoHost);
  EXPECT_EQ(e.vfp_cache[0], kNoHost);
}

TEST(GuestRegisterState, SingleRegisterPairsAndLoadTargets) {
  Harness h;
  auto& e = h.e;
  // s3 and s4 are neighbours at 0x58 and 0x5c, so one LDP fetches both.
  EXPECT_EQ(e.vfp_load_pair(3, 4), (std::pair<std::uint8_t, std::uint8_t>{0, 1}));
  expect_words(e.main_stream(), {"ldp s0, s1, [x23, #0x58]"});
  e.vfp_cache.fill(kNoHost);
  e.main_stream().clear();
  // The result follows argument order, s4 in host 0 and s3 in host 1, but LDP fills its first
  // register from the lower address. Hence the swapped operands.
  EXPECT_EQ(e.vfp_load_pair(4, 3), (std::pair<std::uint8_t, std::uint8_t>{0, 1}));
  expect_words(e.main_stream(), {"ldp s1, s0, [x23, #0x58]"});
  e.vfp_cache.fill(kNoHost);
  e.main_stream().clear();
  // With s9 already in host 0 only s3 is loaded, and it must land in another register than 0 or it
  // would destroy the other half of the pair.
  e.vfp_cache[9] = 0;
  EXPECT_EQ(e.vfp_load_pair(3, 9), (std::pair<std::uint8_t, std::uint8_t>{1, 0}));
  expect_words(e.main_stream(), {"ldr s1, [x23, #0x58]"});

  e.gpr_cache.fill(kNoHost);
  // Host 14 holds r7 here, so a load into r4 is given another register. Once 14 holds r4 itself it
  // can be reused, because the load replaces that value anyway.
  e.gpr_cache[7] = 14;
  EXPECT_EQ(e.load_result_reg(4), 0);
  e.gpr_cache.fill(kNoHost);
  e.gpr_cache[4] = 14;
  EXPECT_EQ(e.load_result_reg(4), 14);

  // The remembered write address is relative to r5. Storing a new r5 makes it point elsewhere, so
  // the record and its stamp must both go.
  e.last_write_addr = LastAddr{5, 16};
  e.last_write_gen_stamped = true;
  e.main_stream().clear();
  e.emit_store_guest_reg(3, 5);
  EXPECT_FALSE(e.last_write_addr);
  EXPECT_FALSE(e.last_write_gen_stamped);
  expect_words(e.main_stream(), {"str w3, [x21, #20]"});
  EXPECT_EQ(e.gpr_cache[5], 3);
  e.main_stream().clear();
  // w3 already holds r5, so reading into 3 emits nothing, while reading into 9 costs a move.
  // Reading r15 at 0x1000 yields the constant 0x1008, because the ARM PC reads as the instruction
  // address plus 8.
  EXPECT_EQ(e.reg_or_load(3, 5, 0), 3);
  EXPECT_EQ(e.reg_or_load(9, 5, 0), 9);
  e.emit_load_guest_reg(10, 15, 0x1000);
  expect_words(e.main_stream(), {"mov w9, w3", "mov w10, #0x1008"});
}

TEST(GuestRegisterState, PinnedRegistersAreReadInPlace) {
  Harness h;
  auto& e = h.e;
  e.plan.gpr_pins[9] = {true, 25};
  e.pinned_host_mask = 1u << 25;
  // r3 is cached in w25, the register pinned to r9. The _ro read may return w25 for it, but
  // reg_or_load copies it to w12. A read of r9 itself returns the pin.
  e.gpr_cache[3] = 25;
  EXPECT_EQ(e.reg_or_load(12, 9, 0), 25);
  EXPECT_EQ(e.reg_or_load_ro(12, 3, 0), 25);
  EXPECT_EQ(e.reg_or_load(12, 3, 0), 12);
  expect_words(e.main_stream(), {"mov w12, w25"});
  e.main_stream().clear();
  // Storing to a pinned register is a move into its host. The slot behind x21 keeps the old value
  // until a flush writes it.
  e.emit_store_guest_reg(0, 9);
  expect_words(e.main_stream(), {"mov w25, w0"});
}

struct CallSite : Harness {
  // Only the pins a test names.
  CallSite() {
    e.plan.gpr_pins = {};
    e.plan.vfp_pins = {};
    e.cs_gpr_pins.clear();
    e.cs_vfp_pins.clear();
    e.written_gpr_pins = 0;
    e.written_vfp_pins = 0;
    e.has_cs_gpr_pins = e.has_cs_vfp_pins = false;
    e.pinned_host_mask = 0;
  }
  // Each pair is guest register, then host. Bit g of written says that the function changes guest
  // register g, so pins of r4 to r6 that are all written use 0x70. Flushes depend on this mask,
  // reloads do not.
  void pins(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> gpr, std::uint16_t written) {
    e.cs_gpr_pins.assign(gpr.begin(), gpr.end());
    for (auto [g, host] : gpr) e.plan.gpr_pins[g] = {true, host};
    e.written_gpr_pins = written;
    e.has_cs_gpr_pins = !e.cs_gpr_pins.empty();
  }
  void vpins(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> vfp, std::uint32_t written) {
    e.cs_vfp_pins.assign(vfp.begin(), vfp.end());
    for (auto [g, host] : vfp) e.plan.vfp_pins[g] = {true, host};
    e.written_vfp_pins = written;
    e.has_cs_vfp_pins = !e.cs_vfp_pins.empty();
  }
};

TEST(CallSiteFlushes, InlineUpToTheLimitElseOneStub) {
  CallSite c;
  auto& e = c.e;
  // Without pins there is nothing to save or restore, so neither call may emit a word.
  e.emit_cs_flush_call_to(false);
  e.emit_cs_reload_call_to(false);
  EXPECT_TRUE(e.main_stream().empty());

  // r4 and r5 are neighbours and share an STP, so three pins take two words and stay inline.
  c.pins({{4, 6}, {5, 7}, {6, 8}}, 0x70);
  e.gpr_cache[1] = 3;
  e.emit_cs_flush_call_to(false);
  expect_words(e.main_stream(), {"stp w6, w7, [x21, #16]", "str w8, [x21, #24]"});
  EXPECT_EQ(e.gpr_cache[1], kNoHost);
  // The main-stream flush forgot the copy in w3. The cold one branches to the stub even for these
  // few pins and leaves the cache alone, since the cache describes the main path.
  e.gpr_cache[1] = 3;
  e.emit_cs_flush_call_to(true);
  ASSERT_EQ(e.cold_stream().size(), 1u);
  EXPECT_EQ(e.cold_stream().ops()[0].kind, ColdKind::BlLabel);
  EXPECT_EQ(e.cold_stream().ops()[0].a, e.csgf_label.index);
  EXPECT_TRUE(e.csgf_used);
  EXPECT_EQ(e.gpr_cache[1], 3);

  // r1, r3, r5 and r7 have gaps between them, so nothing pairs up. Four separate stores are over
  // the inline limit and become one BL to the stub.
  CallSite d;
  d.pins({{1, 5}, {3, 6}, {5, 7}, {7, 8}}, 0xAA);
  d.e.emit_cs_flush_call_to(false);
  ASSERT_EQ(d.e.main_stream().size(), 1u);
  EXPECT_EQ(d.e.main_stream().ops()[0].a, d.e.csgf_label.index);

  // A pin that is never written still matches its slot and needs no flush. It is still reloaded,
  // because the reload covers pins whether or not they were written.
  CallSite unwritten;
  unwritten.pins({{2, 6}}, 0);
  unwritten.e.emit_cs_flush_call_to(false);
  EXPECT_TRUE(unwritten.e.main_stream().empty());
  unwritten.e.emit_cs_reload_call_to(false);
  expect_words(unwritten.e.main_stream(), {"ldr w6, [x21, #8]"});

  // With both kinds of pins the flush enters at the S stores and runs on into the core stores, so
  // the csgf stub is marked used along with csf, and likewise csgr with csr. The stubs for S
  // registers alone stay unused.
  CallSite both;
  both.pins({{1, 5}, {3, 6}}, 0x0A);
  both.vpins({{0, 16}, {4, 17}}, 0x11);
  both.e.emit_cs_flush_call_to(false);
  both.e.emit_cs_reload_call_to(false);
  EXPECT_TRUE(both.e.csf_used && both.e.csgf_used && both.e.csr_used && both.e.csgr_used);
  EXPECT_FALSE(both.e.csvf_used || both.e.csvr_used);

  CallSite frameless;
  // In frameless mode neither stream receives a flush or a reload, though the pins exist and are
  // written.
  frameless.pins({{1, 5}, {3, 6}, {5, 7}}, 0x2A);
  frameless.e.frameless_mode = true;
  frameless.e.emit_cs_flush_call_to(false);
  frameless.e.emit_cs_reload_call_to(true);
  frameless.e.emit_csgpr_flush_call_to(false);
  EXPECT_TRUE(frameless.e.main_stream().empty() && frameless.e.cold_stream().empty());
}

// The stubs the call sites went through follow the function, each a local
// symbol: the S stores of ko2vr_csf_ go on into the core stores of
// ko2vr_csgf_, the S loads of ko2vr_csr_ into the core loads of ko2vr_csgr_.
TEST(CallSiteFlushes, StubsFollowTheFunctionAsLocalSymbols) {
  CallSite both;
  both.pins({{1, 5}, {3, 6}}, 0x0A);
  both.vpins({{0, 16}, {4, 17}}, 0x11);
  both.e.emit_cs_flush_call_to(false);
  both.e.emit_cs_reload_call_to(false);
  both.e.emit_call_site_stubs();
  // This consumes the builder, so nothing more may be emitted through the harness afterwards.
  auto unit = std::move(both.em.builder).into_compiled_unit();
  ASSERT_TRUE(unit.ok());
  std::vector<std::uint32_t> text;
  // Section bytes are put together as little-endian words to compare with the assembler's output.
  for (const auto& sec : unit->sections)
    if (sec.name.rfind(".text", 0) == 0)
      for (std::size_t i = 0; i + 4 <= sec.data.size(); i += 4)
        text.push_back(sec.data[i] | sec.data[i + 1] << 8 | sec.data[i + 2] << 16 | std::uint32_t(sec.data[i + 3]) << 24);
  EXPECT_EQ(text, a64_mc::assemble({"str s16, [x23, #76]", "str s17, [x23, #92]", "str w5, [x21, #4]",
                                    "str w6, [x21, #12]", "ret", "ldr s16, [x23, #76]", "ldr s17, [x23, #92]",
                                    "ldr w5, [x21, #4]", "ldr w6, [x21, #12]", "ret"}));
  std::vector<std::pair<std::string, std::uint64_t>> stubs;
  for (const auto& sym : unit->symbols)
    if (sym.name.rfind("ko2vr_cs", 0) == 0) {
      EXPECT_FALSE(sym.global) << sym.name;
      stubs.emplace_back(sym.name, sym.value);
    }
  // Two S stores take 8 bytes, so csgf starts at 8. Its two stores and the RET end at 20, where
  // csr starts, and two loads later csgr starts at 28. An extra instruction between the halves
  // would shift these values.
  EXPECT_EQ(stubs, (std::vector<std::pair<std::string, std::uint64_t>>{{"ko2vr_csf_00100000", 0},
                                                                      {"ko2vr_csgf_00100000", 8},
                                                                      {"ko2vr_csr_00100000", 20},
                                                                      {"ko2vr_csgr_00100000", 28}}));
}

TEST(CallSiteFlushes, SubsetsSnapshotsAndAddressRecords) {
  CallSite c;
  auto& e = c.e;
  // Only r0 is marked written. The subset 0x3 asks for both registers, yet the flush stores just
  // r0, while the reload fetches both with one LDP.
  c.pins({{0, 6}, {1, 7}}, 0x1);
  e.emit_flush_gpr_subset_to(0x3, false, false);
  expect_words(e.main_stream(), {"str w6, [x21]"});
  e.main_stream().clear();
  e.emit_reload_gpr_subset(0x3, false);
  expect_words(e.main_stream(), {"ldp w6, w7, [x21]"});

  e.pinned_host_mask = 1u << 25;
  e.gpr_cache.fill(kNoHost);
  e.gpr_cache[3] = 14;
  e.gpr_cache[4] = 25;
  e.vfp_cache[2] = 9;
  e.vfp_cache[3] = 1;
  // The snapshot keeps only copies that survive a call: w25 because it is in the pinned mask, and
  // s9 because the calling convention preserves the low halves of v8 to v15. The copies in w14 and
  // s1 are left out.
  const CacheSnapshot snap = e.snapshot_call_safe_caches();
  EXPECT_EQ(snap.gpr[3], kNoHost);
  EXPECT_EQ(snap.gpr[4], 25);
  EXPECT_EQ(snap.vfp[2], 9);
  EXPECT_EQ(snap.vfp[3], kNoHost);
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  // Inside a conditional region the restore does nothing. Outside it fills empty entries only: r4
  // keeps its newer copy in w7, and s2 gets s9 back.
  e.cond_depth = 1;
  e.restore_cache_snapshot(snap);
  EXPECT_EQ(e.gpr_cache[4], kNoHost);
  e.cond_depth = 0;
  e.gpr_cache[4] = 7;
  e.restore_cache_snapshot(snap);
  EXPECT_EQ(e.gpr_cache[4], 7);
  EXPECT_EQ(e.vfp_cache[2], 9);

  e.last_write_addr = LastAddr{2, -4090};
  e.last_write_gen_stamped = true;
  e.last_read_addr = LastAddr{2, 100};
  // When r2 grows by 8, the same address is 8 less from the new base. 100 becomes 92 and stays;
  // -4090 would become -4098, so that record is dropped with its stamp.
  e.shift_caches_on_rn_delta(2, 8);
  EXPECT_FALSE(e.last_write_addr);
  EXPECT_FALSE(e.last_write_gen_stamped);
  ASSERT_TRUE(e.last_read_addr);
  EXPECT_EQ(e.last_read_addr->offset, 92);
}

TEST(GuestFlagState, ParkingAndConditionTests) {
  Harness h;
  auto& e = h.e;
  // GE then LT on parked flags: one EOR and TST, the second answer from the cache.
  EXPECT_EQ(e.emit_cond_to_hw_cc(10), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  // Parked flags keep N, Z, C, V in bits 31 to 28 of x24. Shifting by 3 brings V up to bit 31, so
  // the EOR leaves N != V there and TST sets Z when GE holds. GE is therefore EQ and LT is NE; the
  // pair is the condition and its inverse.
  EXPECT_EQ(e.emit_cond_to_hw_cc(11), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  expect_words(e.main_stream(), {"eor w9, w24, w24, lsl #3", "tst w9, #0x80000000"});
  e.main_stream().clear();
  // Flags in NZCV: the ARM condition is the A64 one.
  e.note_flags_set();
  EXPECT_EQ(e.emit_cond_to_hw_cc(8), (std::pair<std::uint32_t, std::uint32_t>{8, 9}));
  EXPECT_TRUE(e.main_stream().empty());
  e.emit_park_flags();
  expect_words(e.main_stream(), {"mrs x24, nzcv"});
  e.main_stream().clear();
  // N and Z only: EQ and MI from NZCV, HI from x24.
  e.flags_in_nzcv = false;
  e.nz_in_nzcv = true;
  EXPECT_EQ(e.emit_cond_to_hw_cc(0), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_EQ(e.emit_cond_to_hw_cc(4), (std::pair<std::uint32_t, std::uint32_t>{4, 5}));
  EXPECT_TRUE(e.main_stream().empty());
  // HI needs C, which NZCV does not hold in this state. Shifting x24 right by one puts Z under C,
  // so BIC leaves C and not Z in bit 29. The TST then overwrites NZCV, which is why the N and Z
  // there stop counting as valid.
  EXPECT_EQ(e.emit_cond_to_hw_cc(8), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_FALSE(e.nz_in_nzcv);
  expect_words(e.main_stream(), {"bic w9, w24, w24, lsr #1", "tst w9, #0x20000000"});
  e.main_stream().clear();
  // A park with nothing pending keeps the cache.
  e.emit_park_flags();
  EXPECT_TRUE(e.main_stream().empty());
  EXPECT_TRUE(e.cond_cache);
  // Inside a conditional region flags are parked at once and no cache is kept.
  e.cond_depth = 1;
  e.note_flags_set();
  expect_words(e.main_stream(), {"mrs x24, nzcv"});
  e.flags_in_nzcv = false;
  // The test inside the region may be skipped at run time, so its result cannot be reused by code
  // after it.
  e.emit_cond_to_hw_cc(2);
  EXPECT_FALSE(e.cond_cache);
  e.cond_depth = 0;
  e.main_stream().clear();
  e.restore_parked_flags();
  expect_words(e.main_stream(), {"msr nzcv, x24"});
}

TEST(GuestFlagState, FlushReloadAndBranches) {
  Harness h;
  auto& e = h.e;
  ASSERT_FALSE(e.flags_tracked);
  e.emit_flush_flags(false);
  e.emit_reload_flags(false);
  EXPECT_TRUE(e.main_stream().empty());
  EXPECT_FALSE(e.x24_flags_used);
  EXPECT_FALSE(e.callee_needs_flags(0x2000));
  EXPECT_FALSE(e.callee_reads_flags(0x2000));
  e.flags_tracked = true;
  EXPECT_TRUE(e.callee_needs_flags(0x2000));
  // RBIT moves N, Z, C, V to bits 0 to 3. The multiplier 0x204081 adds copies shifted by 7, 14 and
  // 21, so after the mask N is in bit 0, Z in bit 8, C in bit 16 and V in bit 24, one byte per
  // flag. No two copies overlap, so nothing carries, provided the low 28 bits of x24 are zero.
  e.emit_flush_flags(false);
  // The multiplier 0x80402010 brings the four bytes back to bits 31 to 28. With N and C set the
  // word is 0x00010001, the product is 0xA0502010, and the mask leaves 0xA0000000.
  e.emit_reload_flags(false);
  expect_words(e.main_stream(),
               {"rbit w11, w24", "mov w13, #0x4081", "movk w13, #0x20, lsl #16", "mul w11, w11, w13",
                "and w11, w11, #0x01010101", "str w11, [x21, #0x3c]", "ldr w11, [x21, #0x3c]", "mov w13, #0x2010",
                "movk w13, #0x8040, lsl #16", "mul w24, w11, w13", "and w24, w24, #0xf0000000"});
  e.main_stream().clear();
  const LabelId l = e.builder.new_label();
  // With both switches true the branch is taken when GE fails: bit 31 of w9 is N != V, and one
  // TBNZ tests it without touching NZCV. With both false, below, it is taken when EQ holds,
  // through TST and a conditional branch.
  e.emit_branch_w24_cond(10, l, true, true);
  ASSERT_EQ(e.main_stream().size(), 2u);
  EXPECT_EQ(e.main_stream().ops()[0].a, a64_mc::assemble({"eor w9, w24, w24, lsl #3"})[0]);
  EXPECT_EQ(e.main_stream().ops()[1].kind, ColdKind::TbnzLabel);
  EXPECT_EQ(e.main_stream().ops()[1].a, 9u);
  EXPECT_EQ(e.main_stream().ops()[1].b, pack(31, l.index));
  e.main_stream().clear();
  e.emit_branch_w24_cond(0, l, false, false);
  ASSERT_EQ(e.main_stream().size(), 2u);
  EXPECT_EQ(e.main_stream().ops()[0].a, a64_mc::assemble({"tst w24, #0x40000000"})[0]);
  EXPECT_EQ(e.main_stream().ops()[1].kind, ColdKind::BCondLabel);
  EXPECT_EQ(e.main_stream().ops()[1].a, 1u);  // NE: Z set
}

TEST(GuestFlagStateDeath, TestsOnX24RequireParkedFlags) {
  Harness h;
  // Noting the flags leaves the park owed, so x24 is out of date. HI would read it for C, and the
  // branch helper reads it even for EQ, so both must abort rather than test old flags.
  h.e.note_flags_set();
  h.e.flags_in_nzcv = false;
  h.e.nz_in_nzcv = true;
  EXPECT_DEATH(h.e.emit_cond_to_hw_cc(8), "not parked");
  EXPECT_DEATH(h.e.emit_branch_w24_cond(0, h.e.exit_labels[0], false, true), "not parked");
}

TEST(ExitSequences, ReturnFlowAndDirectJumps) {
  Harness h;
  auto& e = h.e;
  e.return_as_continue = false;
  ASSERT_TRUE(e.fast_abi_body && e.fast_return_ok);
  // The exit value in x0 has the target address in its upper half and the code in its lower half.
  // Code 0 needs only the shift before the branch to the exit label.
  e.emit_return_flow_reg(0, 0);
  ASSERT_EQ(e.main_stream().size(), 2u);
  EXPECT_EQ(e.main_stream().ops()[0].a, a64_mc::assemble({"lsl x0, x0, #32"})[0]);
  EXPECT_EQ(e.main_stream().ops()[1].kind, ColdKind::BLabel);
  e.main_stream().clear();
  // The target arrives in w0, which is about to receive the code, so it has to be moved to w9
  // first.
  e.emit_return_flow_reg(2, 0);
  ASSERT_EQ(e.main_stream().size(), 5u);
  const auto w = a64_mc::assemble({"mov w9, w0", "mov x0, #2", "orr x0, x0, x9, lsl #32", "mov x1, xzr"});
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(e.main_stream().ops()[i].a, w[i]) << i;
  e.main_stream().clear();
  e.emit_return_flow_imm(0, 0x00102000, 0);
  const auto imm = a64_mc::assemble({"mov w9, #0x2000", "movk w9, #0x10, lsl #16", "lsl x0, x9, #32"});
  ASSERT_EQ(e.main_stream().size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e.main_stream().ops()[i].a, imm[i]) << i;
  // Leaving through a label that stores no flags: no MRS outside a conditional region.
  e.main_stream().clear();
  e.flags_tracked = true;
  e.block_flags_live = false;
  e.note_flags_set();
  e.emit_return_flow_reg(1, 9);
  EXPECT_TRUE(e.exit_label_used[1]);
  EXPECT_NE(e.main_stream().ops()[0].a, a64_mc::assemble({"mrs x24, nzcv"})[0]);
  e.main_stream().clear();
  e.cond_depth = 1;
  e.flags_in_nzcv = e.park_pending = true;
  e.emit_return_flow_reg(1, 9);
  bool mrs = false;
  // 0xD53B4218 is MRS x24, NZCV. Inside the region the flags must be parked even when the exit
  // label does not store them.
  for (const auto& op : e.main_stream().ops()) mrs |= op.kind == ColdKind::InsnWord && op.a == 0xD53B4218;
  EXPECT_TRUE(mrs);
  e.cond_depth = 0;
  // A jump out of the function leaves with code 1; a jump to the next block emits nothing.
  e.main_stream().clear();
  e.emit_goto_or_branch(0x5000);
  const auto out = a64_mc::assemble({"mov w9, #0x5000", "mov x0, #1", "orr x0, x0, x9, lsl #32"});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e.main_stream().ops()[i].a, out[i]) << i;
  e.main_stream().clear();
  e.next_block_valid = true;
  e.next_block_start = 0x100004;
  e.emit_goto_or_branch(0x100004);
  EXPECT_TRUE(e.main_stream().empty());
  // Without a valid next block the same jump can no longer fall through and needs a branch to the
  // block's label.
  e.next_block_valid = false;
  e.emit_goto_or_branch(0x100004);
  ASSERT_EQ(e.main_stream().size(), 1u);
  EXPECT_EQ(e.main_stream().ops()[0].kind, ColdKind::BLabel);
  EXPECT_EQ(e.main_stream().ops()[0].a, e.block_labels.at(0x100004).index);
}

TEST(ExitSequences, LabelChoices) {
  Harness h;
  auto& e = h.e;
  const LabelId alt = e.builder.new_label();
  // The alternative label serves forward jumps only. From 0x100000 to 0x100004 it is chosen; a
  // block jumping to itself uses the ordinary label.
  e.forward_alt_labels[0x100004] = alt;
  EXPECT_EQ(e.local_block_label(0x100004, 0x100004), e.block_labels.at(0x100004));
  EXPECT_EQ(e.local_block_label(0x100000, 0x100004), alt);
  EXPECT_EQ(e.local_block_label(0x9999, 0x100004), alt);  // an unknown source counts as position 0
  // 0x7000 has both labels but is not a block of this function, so the ordinary one is used.
  e.forward_alt_labels[0x7000] = alt;
  e.block_labels[0x7000] = e.builder.new_label();
  EXPECT_EQ(e.local_block_label(0x100000, 0x7000), e.block_labels.at(0x7000));
  // Labels are numbered in order of creation, so the indexes show that asking for the flagged
  // label creates the plain one first. The plain one is not thereby counted as used, and the
  // indirect pair behaves the same way.
  const std::uint32_t before = e.builder.new_label().index;
  const LabelId flagged = e.tail_label(0x3000, true);
  EXPECT_EQ(e.tail_labels.at(0x3000).index, before + 1);
  EXPECT_EQ(flagged.index, before + 2);
  EXPECT_TRUE(e.tail_targets_plain.empty());
  const LabelId ind = e.tail_ind_label(true);
  EXPECT_EQ(e.tail_ind_label_plain->index, before + 3);
  EXPECT_EQ(ind.index, before + 4);
  EXPECT_FALSE(e.tail_ind_plain_used);
  EXPECT_EQ(e.hw_entry_label(0x4000), e.hw_entry_label(0x4000));
}

TEST(ExitSequences, LiteralLoadTargets) {
  std::vector<std::uint8_t> image(0x100, 0xAB);
  // The image covers 0x1000 to 0x10FF with four bytes at 0x10F0 excluded. The configuration keeps
  // a pointer to this view, so the view is declared before the harness and outlives it.
  const shard::CodeImageView view({{0x10F0, 4}}, image, 0x1000);
  Harness h;
  h.em.config.code_image = &view;
  const auto& cfg = h.em.config;
  EXPECT_TRUE(literal_load_target(cfg, 0xE51F0004, 0x1000));    // LDR R0, [PC, #-4] reads 0x1004
  EXPECT_FALSE(literal_load_target(cfg, 0xE1CFE0D8, 0x1000));   // LDRD R14, [PC, #8]
  EXPECT_FALSE(literal_load_target(cfg, 0xE59FF004, 0x1000));   // LDR PC, [PC, #4]
  EXPECT_FALSE(literal_load_target(cfg, 0xE59F00E8, 0x1000));   // 0x10F0 is excluded
  EXPECT_TRUE(literal_load_target(cfg, 0xE59F00E4, 0x1000));    // 0x10EC, just below it
  // The first load, accepted above, is now refused because of this switch alone. A constant of 3
  // bytes is refused even at an address inside the image.
  h.em.config.literal_folding = false;
  EXPECT_FALSE(literal_load_target(h.em.config, 0xE51F0004, 0x1000));
  EXPECT_FALSE(ir::read_image_constant(view, 0x1000, 3));
}

TEST(ExitSequences, FramePointerAndStickySaturation) {
  Harness h;
  auto& e = h.e;
  // The helper passes the address of a stack word and must fill that word first, from x23 or, once
  // the value lives in a slot, from that slot through x2 itself. Without the fast ABI body, the
  // word at sp + 16 is loaded as the pointer instead.
  e.emit_load_frame_ptr(2, false);
  expect_words(e.main_stream(), {"str x23, [sp, #16]", "add x2, sp, #16"});
  e.main_stream().clear();
  e.frame_word_in_slot = true;
  e.frame_word_slot = 32;
  e.emit_load_frame_ptr(2, true);
  expect_words(e.cold_stream(), {"ldr x2, [sp, #32]", "str x2, [sp, #16]", "add x2, sp, #16"});
  e.cold_stream().clear();
  e.fast_abi_body = false;
  e.emit_load_frame_ptr(3, false);
  expect_words(e.main_stream(), {"ldr x3, [sp, #16]"});
  e.main_stream().clear();
  e.gpr_cache[2] = 5;
  // The main path only branches away when saturation happened and binds the return label. The cold
  // part sets bit 27, the Q position of the ARM status register, and jumps back to that label. The
  // copy of r2 in w5 is dropped although the cold code writes only w14.
  e.emit_set_q_flag_cold(0);
  ASSERT_EQ(e.main_stream().size(), 2u);
  EXPECT_EQ(e.main_stream().ops()[0].kind, ColdKind::BCondLabel);
  EXPECT_EQ(e.main_stream().ops()[0].a, 1u);  // taken on the inverse of the condition that keeps Q
  EXPECT_EQ(e.main_stream().ops()[1].kind, ColdKind::BindLabel);
  EXPECT_EQ(e.gpr_cache[2], kNoHost);
  const auto& c = e.cold_stream().ops();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].kind, ColdKind::BindLabel);
  const auto q = a64_mc::assemble({"ldr w14, [x21, #0x48]", "orr w14, w14, #0x8000000", "str w14, [x21, #0x48]"});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(c[1 + i].a, q[i]) << i;
  EXPECT_EQ(c[4].kind, ColdKind::BLabel);
  EXPECT_EQ(c[4].a, e.main_stream().ops()[1].a);
}

// Which conditional accesses keep owed flags in NZCV through their code: the
// forms whose address or page check needs no compare, and through the base
// caches the ones that do not start below the cached position and end above.
TEST(GuestFlagState, ConditionalAccessesThatKeepNzcv) {
  // LSR #32 is encoded with a shift amount of 0 and RRX as ROR with amount 0, so a check on the
  // amount field alone would take them for unshifted forms.
  const struct {
    const char* line;
    bool keeps;
  } cases[] = {
      {"ldrgt r0, [r1, #8]", true},          {"strbeq r0, [r1, #-3]", true},
      {"ldrne r0, [r1, #4]!", true},         {"ldrne r0, [r1], #4", true},
      {"ldrtne r0, [r1], #4", false},        {"ldrne pc, [r1]", false},
      {"ldrmi r0, [r1, r2, lsl #2]", true},  {"ldrmi r0, [r1, r2, lsr #3]", true},
      {"ldrmi r0, [r1, r2, lsr #32]", false}, {"ldrmi r0, [r1, r2, ror #3]", false},
      {"ldrmi r0, [r1, r2, rrx]", false},    {"ldrhgt r0, [r1, #2]", true},
      {"strhgt r0, [r1, #2]", true},         {"ldrdgt r2, r3, [r1, #8]", true},
      {"ldrhgt r0, [r1, r2]", true},
      {"ldmgt r1, {r2, r3}", false},         {"vldrgt s0, [r1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    // Flags are owed while they are in NZCV and the park into x24 is still pending. All three
    // switches are needed, as the case with nothing owed shows further down.
    h.e.has_guest_memory = h.e.flags_in_nzcv = h.e.park_pending = true;
    EXPECT_EQ(h.e.cond_mem_preserves_nzcv(arm_mc::assemble1(c.line)), c.keeps);
  }
  Harness odd;
  odd.e.has_guest_memory = odd.e.flags_in_nzcv = odd.e.park_pending = true;
  // Setting bit 12 turns the first register from r2 into r3. LDRD needs an even first register, so
  // the word is patched by hand instead of being assembled.
  EXPECT_FALSE(odd.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrdgt r2, r3, [r1, #8]") | 1u << 12)) << "odd pair";
  Harness parked;
  parked.e.has_guest_memory = parked.e.flags_in_nzcv = true;
  EXPECT_FALSE(parked.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrgt r0, [r1]"))) << "nothing owed";
  // A word read cached at r1 + 8: a load from r1 + 6 starts below and ends above it.
  Harness cached;
  cached.e.has_guest_memory = cached.e.flags_in_nzcv = cached.e.park_pending = true;
  cached.e.last_read_addr = LastAddr{1, 8};
  EXPECT_FALSE(cached.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrgt r0, [r1, #6]")));
  // Counted by last byte: a load at 12 starts above 8, and one at 5 covers 5 to 8 and does not
  // pass it. Loads at 6 and 7 end at 9 and 10, straddle the cached position and need a compare.
  EXPECT_TRUE(cached.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrgt r0, [r1, #12]")));
  EXPECT_FALSE(cached.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrgt r0, [r1, #7]")));
  EXPECT_TRUE(cached.e.cond_mem_preserves_nzcv(arm_mc::assemble1("ldrgt r0, [r1, #5]")));
}

}  // namespace
}  // namespace arm32_to_a64::emitter

// Emitter sink and register-cache upkeep, fed with words assembled by llvm-mc.
#include "arm32_to_a64/code/emit_sink.hpp"

#include <gtest/gtest.h>

#include <map>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "tests/support/a64_mc.hpp"

namespace arm32_to_a64 {
namespace {

// Spelled out as a literal, so the expected park word is independent of the emit_ops helper that
// park() calls. Its low five bits are 0x18, the destination register 24.
constexpr uint32_t kMrsX24Nzcv = 0xD53B4218;

// The emission-context fields an emitter sink views.
struct FlagState {
  ColdBuf stream;
  bool flags_in_nzcv = false;
  bool nz_in_nzcv = false;
  bool park_pending = false;
  std::optional<CondCache> cond_cache;
  bool x24_flags_used = false;
  GprCache gpr;
  VfpCache vfp;
  FlagState() {
    gpr.fill(kNoHost);
    vfp.fill(kNoHost);
  }
  // The sink holds references to these fields, so this object must outlive it. Each call makes a
  // fresh view of the same state, which lets a test push through several temporary sinks in a row.
  // suppress_park is the exception: it is stored in the sink itself and does not carry over to the
  // next call.
  EmitSink sink(bool suppress = false) {
    return EmitSink{stream, flags_in_nzcv, nz_in_nzcv, park_pending, cond_cache, x24_flags_used, gpr, vfp, suppress};
  }
  std::vector<uint32_t> words() const {
    std::vector<uint32_t> w;
    for (const ColdOp& op : stream.ops()) {
      // A label or branch record keeps something other than an instruction word in a, so its
      // presence fails the test here instead of being compared as a word.
      EXPECT_EQ(op.kind, ColdKind::InsnWord);
      w.push_back(op.a);
    }
    return w;
  }
};

uint32_t asm1(const std::string& text) {
  const auto w = a64_mc::assemble({text});
  // If assembly yields nothing the result is 0, which matches no entry of the destroyer table, so
  // the tests that expect a park or its effects fail instead of passing by accident.
  return w.empty() ? 0 : w[0];
}

TEST(DestroysNzcv, ExactlyTheFlagSettingClasses) {
  // The writes of fpcr and fpsr belong here because the table's MSR entry compares just the top
  // twelve bits, 0xD51, and so does not tell nzcv from other system registers.
  const std::vector<std::string> destroying = {
      "adds w1, w2, #1", "subs x1, x2, #4095", "cmp w3, #0", "cmn x3, #1, lsl #12",
      "ret", "ret x5", "br x16", "blr x9",
      "adds w1, w2, w3, lsl #3", "subs x1, x2, x3", "cmp w1, w2",
      "adds x1, sp, w2, uxtw", "subs w1, w2, w3, sxtb #2", "cmp sp, x2",
      "ands w1, w2, #0xff", "tst x2, #0x1", "ands w1, w2, w3", "bics x1, x2, x3, ror #7", "tst w1, w2",
      "adcs w1, w2, w3", "sbcs x1, x2, x3", "ngcs w1, w2",
      "ccmp w1, #2, #5, eq", "ccmn x1, x2, #0, ne", "ccmp x1, x2, #15, al",
      "fcmp s0, s1", "fcmpe d2, d3", "fcmp s4, #0.0",
      "msr nzcv, x24", "msr fpcr, x1", "msr fpsr, x2"};
  // Several of these differ from a destroying form by few bits. For example, add w1, w2, #1 is
  // 0x11000441 and adds is 0x31000441; under the mask 0x3F000000 they give 0x11000000 and
  // 0x31000000, and the second alone equals the table value.
  const std::vector<std::string> keeping = {
      "add w1, w2, #1", "sub sp, sp, #16", "add w1, w2, w3", "and w1, w2, #0xff", "orr w1, w2, w3",
      "adc w1, w2, w3", "ldr w1, [x21, #4]", "str x3, [sp, #8]", "ldp x29, x30, [sp], #16",
      "b.eq #8", "b #4", "bl #4", "cbz w1, #8", "tbz w10, #3, #8", "csel w1, w2, w3, eq",
      "mrs x24, nzcv", "mov w24, w0", "fadd s0, s1, s2", "fccmp s0, s1, #0, eq", "nop", "dmb ish",
      "rbit w11, w24", "mul w11, w11, w13", "movk w13, #0x20, lsl #16"};
  const auto d = a64_mc::assemble(destroying);
  const auto k = a64_mc::assemble(keeping);
  // The loops below pair word i with text i, so a count mismatch must stop the test before the
  // indexing.
  ASSERT_EQ(d.size(), destroying.size());
  ASSERT_EQ(k.size(), keeping.size());
  for (size_t i = 0; i < d.size(); ++i) EXPECT_TRUE(destroys_nzcv(d[i])) << destroying[i];
  for (size_t i = 0; i < k.size(); ++i) EXPECT_FALSE(destroys_nzcv(k[i])) << keeping[i];
}

TEST(EmitSink, ParksPendingFlagsOnceBeforeTheFirstDestroyingWord) {
  const uint32_t adds = asm1("adds w1, w2, #1");
  FlagState s;
  s.flags_in_nzcv = s.park_pending = true;
  s.sink().emit_list_push(adds);
  // The first push cleared both NZCV flags, so park() returns at once here and no second MRS
  // appears. A second one would overwrite the saved guest flags in x24 with the result of the
  // first adds.
  s.sink().emit_list_push(adds);
  EXPECT_EQ(s.words(), (std::vector<uint32_t>{kMrsX24Nzcv, adds, adds}));
  EXPECT_TRUE(s.x24_flags_used);
  EXPECT_FALSE(s.park_pending || s.flags_in_nzcv || s.nz_in_nzcv);
}

TEST(EmitSink, SuppressedParkDropsThePendingSave) {
  const uint32_t adds = asm1("adds w1, w2, #1");
  FlagState s;
  s.flags_in_nzcv = s.nz_in_nzcv = s.park_pending = true;
  s.sink(true).emit_list_push(adds);
  EXPECT_EQ(s.words(), (std::vector<uint32_t>{adds}));
  // Nothing was copied, so x24_flags_used must stay false, while the state still stops claiming
  // that the flags are in NZCV.
  EXPECT_FALSE(s.park_pending || s.flags_in_nzcv || s.nz_in_nzcv || s.x24_flags_used);
}

TEST(EmitSink, FlagsOnlyInNzParkAndAlreadyParkedFlagsNeedNoMrs) {
  const uint32_t cmp = asm1("cmp w1, #0");
  FlagState nz;
  // park() goes ahead if either NZCV flag is set, so nz_in_nzcv alone is enough to produce the
  // copy.
  nz.nz_in_nzcv = nz.park_pending = true;
  nz.sink().emit_list_push(cmp);
  EXPECT_EQ(nz.words(), (std::vector<uint32_t>{kMrsX24Nzcv, cmp}));
  FlagState parked;  // in NZCV and already copied to x24
  parked.flags_in_nzcv = true;
  parked.sink().emit_list_push(cmp);
  EXPECT_EQ(parked.words(), (std::vector<uint32_t>{cmp}));
  EXPECT_FALSE(parked.flags_in_nzcv);
  EXPECT_FALSE(parked.x24_flags_used);
}

TEST(EmitSink, CondCacheDiesWithDestroyingWordsAndWritesOfX24) {
  const CondCache cc{0, 0, 1};
  struct Case {
    const char* text;
    bool keeps;
  };
  // The two ldp rows reach the x24 check by different routes. With w24 first, bits 0-4 are 24;
  // with w24 second, bits 0-4 are 1 and the match comes from bits 10-14, where 24 shifted left by
  // 10 is 0x6000. The cmp row never writes x24 and loses the cache because it destroys NZCV.
  const Case cases[] = {
      {"mov w24, w0", false},        {"ldp w1, w24, [x21]", false}, {"ldr x24, [sp]", false},
      {"cmp w1, #3", false},         {"add w1, w2, w3", true},      {"ldp w24, w1, [x21]", false},
      {"str w24, [x21, #60]", false},  // bits 0-4 are 24 whatever the class
      {"ldr w9, [x21, #4]", true},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  const auto words = a64_mc::assemble(texts);
  ASSERT_EQ(words.size(), texts.size());
  for (size_t i = 0; i < words.size(); ++i) {
    FlagState s;
    s.cond_cache = cc;
    s.flags_in_nzcv = true;  // with the park already done, no MRS whatever the word
    s.sink().emit_list_push(words[i]);
    EXPECT_EQ(s.cond_cache.has_value(), cases[i].keeps) << cases[i].text;
    EXPECT_EQ(s.stream.size(), 1u) << cases[i].text;
  }
  // A write of x24 that does not destroy NZCV appends no MRS, even with a park pending.
  FlagState s;
  s.flags_in_nzcv = s.park_pending = true;
  s.cond_cache = cc;
  // words[0] is mov w24, w0. It takes the branch that just resets the condition cache, so the
  // pending park is left for a later destroying word.
  s.sink().emit_list_push(words[0]);
  EXPECT_EQ(s.words(), (std::vector<uint32_t>{words[0]}));
  EXPECT_TRUE(s.park_pending);
  EXPECT_FALSE(s.cond_cache.has_value());
}

TEST(EmitSink, ParkThenOperationsForgetEverythingAndAppendOneRecord) {
  struct Case {
    void (*op)(EmitSink&);
    ColdOp record;
  };
  // In the first four rows the label or symbol index sits in a or b depending on the kind: the
  // conditional branch needs a for its condition and moves the label to b. The cbz row packs two
  // values into b, register 10 in the low half and label 7 in the high half, giving 0x70000000A.
  const Case cases[] = {
      {[](EmitSink& e) { e.emit_sink_park_then_bcond(0x1, a64_elf::LabelId{7}); }, {ColdKind::BCondLabel, 1, 7}},
      {[](EmitSink& e) { e.emit_sink_park_then_bind(a64_elf::LabelId{7}); }, {ColdKind::BindLabel, 7, 0}},
      {[](EmitSink& e) { e.emit_sink_park_then_b(a64_elf::LabelId{7}); }, {ColdKind::BLabel, 7, 0}},
      {[](EmitSink& e) { e.emit_sink_park_then_bl_sym(a64_elf::SymId{3}); }, {ColdKind::BlSym, 3, 0}},
      {[](EmitSink& e) { e.emit_sink_park_then_cbz_w10(a64_elf::LabelId{7}); }, {ColdKind::CbzLabel, 0, 10 | uint64_t{7} << 32}},
  };
  for (bool pending : {false, true}) {
    for (const Case& c : cases) {
      FlagState s;
      s.flags_in_nzcv = s.park_pending = pending;
      s.cond_cache = CondCache{1, 2, 3};
      s.gpr[4] = 9;
      s.vfp[30] = 2;
      EmitSink e = s.sink();
      c.op(e);
      // With a park pending the MRS comes first and the control-flow record second. The order
      // matters: an MRS after a branch would be skipped when it is taken, and one after a bound
      // label would also run for code jumping there.
      ASSERT_EQ(s.stream.size(), pending ? 2u : 1u);
      if (pending) {
        EXPECT_EQ(s.stream.ops()[0].a, kMrsX24Nzcv);
      }
      const ColdOp& r = s.stream.back();
      EXPECT_EQ(r.kind, c.record.kind);
      EXPECT_EQ(r.a, c.record.a);
      EXPECT_EQ(r.b, c.record.b);
      // Neither the condition cache nor the register caches may survive, even when nothing was
      // pending and park() returned early.
      EXPECT_FALSE(s.cond_cache.has_value());
      EXPECT_EQ(s.gpr[4], kNoHost);
      EXPECT_EQ(s.vfp[30], kNoHost);
      EXPECT_FALSE(s.flags_in_nzcv || s.park_pending);
    }
  }
}

TEST(EmitSink, FormsThroughTheSinkParkButNotThroughAStream) {
  FlagState s;
  s.flags_in_nzcv = s.park_pending = true;
  emit_ops::emit_cmp_w_imm(s.sink(), 3, 5);
  EXPECT_EQ(s.words(), (std::vector<uint32_t>{kMrsX24Nzcv, asm1("cmp w3, #5")}));
  // A bare ColdBuf accepts the same form but has no flag state, so the compare is appended alone.
  // Code emitted that way gets no automatic park.
  ColdBuf plain;
  emit_ops::emit_cmp_w_imm(plain, 3, 5);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.ops()[0].a, asm1("cmp w3, #5"));
  // The shift of x9 goes through the sink and so forgets copies in w9.
  FlagState t;
  t.gpr[6] = 9;
  emit_ops::emit_asr_x9_16(t.sink());
  EXPECT_EQ(t.gpr[6], kNoHost);
}

// ---- Register caches ------------------------------------------------------------------

struct CacheCase {
  std::vector<std::string> words;
  // The key is the index of a guest register and the value is the host register that holds a copy
  // of it.
  std::map<int, uint8_t> gpr_before, vfp_before;  // other entries start at 255
  std::map<int, uint8_t> gpr_after, vfp_after;    // other entries must be 255
};

TEST(TrackEmittedWord, RecordsGuestFileTransfersAndForgetsOverwrittenHosts) {
  // The rows imply the slot layout: [x21, #n] is gpr entry n / 4, and [x23, #n] is vfp entry (n -
  // 0x4c) / 4, so 0xc8 gives 31. Offset 0x3c would be entry 15, which is not recorded; hence stp
  // at #56 keeps just entry 14. A load first forgets older copies in its destination: ldr w9,
  // [x21, #4] drops entry 5 and sets entry 1 to 9. Writeback also overwrites the base, so ldr w3,
  // [x9, #4]! drops copies in both w3 and w9.
  const std::vector<CacheCase> cases = {
      {{"str wzr, [x21, #8]"}, {}, {}, {{2, 31}}, {}},
      {{"str w5, [x21, #0x3c]", "str w5, [x21, #0x40]"}, {{0, 5}}, {}, {{0, 5}}, {}},
      {{"str w7, [x21, #56]"}, {}, {}, {{14, 7}}, {}},
      {{"str w29, [x21, #4]", "str w30, [x21, #8]"}, {{1, 3}, {2, 3}}, {}, {}, {}},
      {{"stp w3, w4, [x21, #56]"}, {}, {}, {{14, 3}}, {}},
      {{"stp w3, w4, [x21, #-4]"}, {{0, 8}}, {}, {{0, 8}}, {}},
      {{"ldp w1, w2, [x21, #8]"}, {{9, 1}, {10, 2}}, {}, {{2, 1}, {3, 2}}, {}},
      {{"ldr w9, [x21, #4]"}, {{5, 9}}, {}, {{1, 9}}, {}},
      {{"ldr w9, [x21, #4]", "add w9, w9, #1"}, {}, {}, {}, {}},
      {{"ldr w30, [x21, #4]"}, {{1, 3}}, {}, {{1, 3}}, {}},
      {{"ldr w9, [x21, #60]"}, {{3, 9}}, {}, {}, {}},
      {{"str x3, [x21, #8]"}, {{0, 1}, {7, 2}}, {{0, 4}}, {}, {{0, 4}}},
      {{"stp x1, x2, [x21]"}, {{0, 1}}, {}, {}, {}},
      {{"stp s0, s1, [x23, #0xc8]"}, {}, {}, {}, {{31, 0}}},
      {{"stp s2, s3, [x23, #0x4c]"}, {}, {}, {}, {{0, 2}, {1, 3}}},
      {{"str w9, [x23, #0x50]"}, {{0, 9}}, {{1, 7}}, {{0, 9}}, {}},
      {{"str s6, [x23, #0x54]"}, {}, {}, {}, {{2, 6}}},
      {{"ldr s3, [x23, #0x58]"}, {}, {{9, 3}}, {}, {{3, 3}}},
      {{"ldp s4, s5, [x23, #0x60]"}, {}, {{0, 4}}, {}, {{5, 4}, {6, 5}}},
      {{"str q0, [x23, #0x4c]"}, {{1, 1}}, {{0, 0}, {5, 9}}, {{1, 1}}, {}},
      {{"ret"}, {{0, 1}}, {{0, 2}}, {}, {}},
      {{"blr x16"}, {{0, 1}}, {{0, 2}}, {}, {}},
      {{"nop", "dmb ish", "msr nzcv, x5", "ccmp w1, #2, #5, eq", "fcmp s5, s6"}, {{0, 5}}, {{0, 5}}, {{0, 5}},
       {{0, 5}}},
      {{"fmov w5, s1"}, {{0, 5}}, {{1, 5}}, {}, {{1, 5}}},
      {{"fcvtzs w7, d0", "fcvtzu w8, s0"}, {{0, 7}, {1, 8}}, {{0, 7}}, {}, {{0, 7}}},
      {{"fadd s5, s1, s2"}, {{0, 5}}, {{1, 5}}, {{0, 5}}, {}},
      {{"fmov s5, w1", "scvtf s6, w2"}, {{0, 5}}, {{1, 5}, {2, 6}}, {{0, 5}}, {}},
      {{"ldr s5, [x9]"}, {{0, 5}}, {{1, 5}}, {{0, 5}}, {}},
      {{"ldr w3, [x9, #4]!"}, {{0, 3}, {1, 9}, {2, 4}}, {}, {{2, 4}}, {}},
      {{"str w3, [x9], #4"}, {{0, 3}, {1, 9}}, {}, {{0, 3}}, {}},
      {{"ldp x1, x2, [sp], #16"}, {{0, 1}, {1, 2}, {2, 3}}, {}, {{2, 3}}, {}},
      {{"ldp d8, d9, [sp, #16]"}, {{0, 8}}, {{0, 8}, {1, 9}}, {{0, 8}}, {}},
      {{"stp x29, x30, [sp, #-16]!"}, {{0, 1}}, {}, {{0, 1}}, {}},
      {{"add w9, w9, #1", "cmp w3, #0"}, {{0, 9}, {1, 3}}, {}, {{1, 3}}, {}},
      {{"b #8"}, {{0, 2}}, {}, {}, {}},  // B with imm26 2  // low bits of a branch count as a destination
  };
  std::vector<std::string> texts;
  // The words of the whole table are assembled in one call and laid end to end; next below marks
  // where the current case begins.
  for (const CacheCase& c : cases) texts.insert(texts.end(), c.words.begin(), c.words.end());
  const auto all = a64_mc::assemble(texts);
  ASSERT_EQ(all.size(), texts.size());
  size_t next = 0;
  for (const CacheCase& c : cases) {
    const std::vector<uint32_t> words(all.begin() + next, all.begin() + next + c.words.size());
    next += c.words.size();
    GprCache gpr;
    VfpCache vfp;
    gpr.fill(kNoHost);
    vfp.fill(kNoHost);
    for (auto [i, h] : c.gpr_before) gpr[i] = h;
    for (auto [i, h] : c.vfp_before) vfp[i] = h;
    // The tracker is called directly, without a sink, so flag parking plays no part. The caches
    // carry over from one word to the next within a case, as in the ldr then add row, where the
    // copy just recorded in w9 is lost again.
    for (uint32_t w : words) track_emitted_word(w, gpr, vfp);
    GprCache want_gpr;
    VfpCache want_vfp;
    want_gpr.fill(kNoHost);
    want_vfp.fill(kNoHost);
    for (auto [i, h] : c.gpr_after) want_gpr[i] = h;
    for (auto [i, h] : c.vfp_after) want_vfp[i] = h;
    EXPECT_EQ(gpr, want_gpr) << c.words[0];
    EXPECT_EQ(vfp, want_vfp) << c.words[0];
  }
}

TEST(DropCacheHostReg, ForgetsEveryCopyButNeverTheZeroRegister) {
  GprCache gpr;
  gpr.fill(kNoHost);
  // In the gpr cache 31 stands for the zero register, as recorded by str wzr. Writing to that
  // register number cannot change the zero, so these entries stay valid.
  gpr[1] = gpr[4] = 31;
  gpr[2] = gpr[3] = 7;
  drop_gpr_cache_host_reg(gpr, 31);
  drop_gpr_cache_host_reg(gpr, 7);
  EXPECT_EQ(gpr[1], 31);
  EXPECT_EQ(gpr[4], 31);
  EXPECT_EQ(gpr[2], kNoHost);
  EXPECT_EQ(gpr[3], kNoHost);
  VfpCache vfp;
  // For vfp, 31 is the ordinary register s31, which can be overwritten, so the exemption does not
  // apply and the whole array must be cleared.
  vfp.fill(31);
  drop_vfp_cache_host_reg(vfp, 31);
  for (uint8_t e : vfp) EXPECT_EQ(e, kNoHost);
}

}  // namespace
}  // namespace arm32_to_a64

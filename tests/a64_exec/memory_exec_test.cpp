// Guest memory accesses executed under qemu-aarch64: reads and writes of every
// size at page starts, page ends and across them, on direct pages, on pages
// only the runtime reaches, on a read-only page and on an unmapped one. The
// helper stubs are stand-ins that do what the runtime would (byte by byte
// through a translation table of their own) or report the fault; the exit
// labels return. Checked: the loaded values, guest memory, the fault exit word
// and address with the fault counter and budget copy, the write-generation
// counter with the page stamps, and how often write-TLB keys were refilled.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/a64_exec/memory_rig.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/arm_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace memory_rig;

struct Access {
  std::uint32_t size;
  bool is_signed;
};

TEST(MemoryExec, ReadsOfEverySizeAtPageEndsOnEveryKindOfPage) {
  const std::vector<Access> accesses = {{1, false}, {1, true}, {2, false}, {2, true}, {4, false}, {8, false}};
  const std::vector<std::uint32_t> addrs = {0x10F00, 0x10FF8, 0x10FFC, 0x10FFD, 0x10FFF, 0x11000, 0x12010, 0x13000};
  Rig rig;
  std::vector<Case> cases;
  std::vector<Access> of_case;
  for (const Access& acc : accesses) {
    rig.add([&](FnEmitter& e, MemoryEmitter& m) {
      if (acc.size == 8) {
        m.emit_fast_read64(kPc, 13, {});
        e.sink().emit_list_push(0xAA0003E6);  // MOV X6, X0
      } else {
        m.emit_fast_read(acc.size, kPc, 13, 6, false, 0, {}, acc.is_signed);
      }
    });
    for (bool direct : {true, false})
      for (auto a : addrs) {
        Case c = memory_case(direct);
        c.x[13] = a;
        c.x[27] = rig.entries.back();
        c.x[25] = direct;
        cases.push_back(c);
        of_case.push_back(acc);
      }
  }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Access acc = of_case[i];
      const std::uint32_t a = static_cast<std::uint32_t>(cases[i].x[13]);
      const std::string what = "size " + std::to_string(acc.size) + (acc.is_signed ? " signed" : "") + " at 0x" +
                               std::to_string(a) + (cases[i].x[25] ? " direct" : " through the runtime");
      if (!reachable(a, acc.size, false)) {
        expect_fault(cases[i], out[i], a, what);
        continue;
      }
      std::uint64_t want = guest_bytes(cases[i], a, acc.size);
      if (acc.is_signed) want = static_cast<std::uint32_t>(acc.size == 1 ? static_cast<std::int8_t>(want)
                                                                         : static_cast<std::int16_t>(want));
      EXPECT_EQ(out[i].x[0] & 0xFF, 0x77u) << what;
      EXPECT_EQ(acc.size == 8 ? out[i].x[6] : out[i].x[6] & 0xFFFFFFFF, want) << what;
      EXPECT_EQ(out[i].x[4], kBudget) << what;
      EXPECT_EQ(out[i].x[14], cases[i].x[14]) << what << ": w14 kept";
    }
  }
}

TEST(MemoryExec, WritesStoreStampOrFaultWithNothingWritten) {
  const std::vector<std::uint32_t> addrs = {0x10F00, 0x10FFC, 0x10FFE, 0x10FFF, 0x11000, 0x12010, 0x13008};
  Rig rig;
  std::vector<Case> cases;
  std::vector<std::uint32_t> size_of_case;
  for (std::uint32_t size : {1u, 2u, 4u, 8u}) {
    rig.add([&](FnEmitter& e, MemoryEmitter& m) {
      if (size == 8) {
        e.sink().emit_list_push(0xAA0503E2);  // MOV X2, X5
        m.emit_fast_write64(kPc, 13, {});
      } else {
        m.emit_fast_write(size, kPc, 13, 5, false, 0, {});
      }
    });
    for (bool direct : {true, false})
      for (auto a : addrs) {
        Case c = memory_case(direct);
        c.x[13] = a;
        c.x[5] = 0xA1B2C3D4E5F60718ull;
        c.x[27] = rig.entries.back();
        c.x[25] = direct;
        cases.push_back(c);
        size_of_case.push_back(size);
      }
  }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::uint32_t size = size_of_case[i];
      const bool direct = cases[i].x[25] != 0;
      const std::uint32_t a = static_cast<std::uint32_t>(cases[i].x[13]);
      const std::string what = "size " + std::to_string(size) + " at " + std::to_string(a) +
                               (direct ? " direct" : " through the runtime");
      if (!reachable(a, size, true)) {
        expect_fault(cases[i], out[i], a, what);
        EXPECT_EQ(out[i].u64(kGen), kGen0) << what;
        continue;
      }
      EXPECT_EQ(out[i].x[0] & 0xFF, 0x77u) << what;
      const std::uint64_t mask = size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
      EXPECT_EQ(guest_bytes(out[i], a, size), cases[i].x[5] & mask) << what;
      // A direct store inside one page advances the generation once and stamps its page.
      const bool stamped = direct && (a & 0xFFF) <= 4096 - size;
      EXPECT_EQ(out[i].u64(kGen), stamped ? kGen0 + 1 : kGen0) << what;
      EXPECT_EQ(out[i].u64(record(a >> 12) + 0x10), stamped ? kGen0 + 1 : 0) << what;
      EXPECT_EQ(out[i].x[3], out[i].u64(kGen)) << what << ": x3 holds the generation";
    }
  }
}

TEST(MemoryExec, ARunOfStoresLoadsTheGenerationOnceAndStampsEachPage) {
  Rig rig;
  std::size_t generation_loads = 0;
  rig.add([&](FnEmitter& e, MemoryEmitter& m) {
    // Three stores: page 0x10, page 0x11, page 0x10 again; the address registers differ.
    m.emit_fast_write(4, kPc, 13, 5, false, 0, {});
    m.emit_fast_write(2, kPc + 4, 14, 5, false, 0, {});
    m.emit_fast_write(1, kPc + 8, 15, 6, false, 0, {});
    for (const ColdOp& op : e.main_stream().ops())
      if (op.kind == ColdKind::InsnWord && op.a == 0xF85E02C3) ++generation_loads;  // LDUR X3, [X22, #-0x20]
  });
  EXPECT_EQ(generation_loads, 1u);
  Case c = memory_case(true);
  c.x[13] = 0x10F10;
  c.x[14] = 0x11004;
  c.x[15] = 0x10F20;
  c.x[5] = 0x11223344;
  c.x[6] = 0x99;
  c.x[27] = rig.entries[0];
  const auto out = rig.run({c});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].u64(kGen), kGen0 + 3);
  EXPECT_EQ(out[0].u64(record(0x10) + 0x10), kGen0 + 3);
  EXPECT_EQ(out[0].u64(record(0x11) + 0x10), kGen0 + 2);
  EXPECT_EQ(out[0].u64(record(0x12) + 0x10), 0u);
  EXPECT_EQ(guest_bytes(out[0], 0x10F10, 4), 0x11223344u);
  EXPECT_EQ(guest_bytes(out[0], 0x11004, 2), 0x3344u);
  EXPECT_EQ(guest_bytes(out[0], 0x10F20, 1), 0x99u);
}


TEST(MemoryExec, TranslationSetUpsKeepThePageOrTheMissMarker) {
  // Bodies: the read set-up of r1 + 8 (r1 unpinned), then the write set-up of
  // r1 + 8 with the direct pointer and the generation bump.
  Rig rig;
  rig.add([](FnEmitter& e, MemoryEmitter&) { e.emit_rcache_setup(1, 8); });
  rig.add([](FnEmitter& e, MemoryEmitter&) {
    e.wcache_on = e.wcache_direct_on = true;
    e.emit_wcache_setup(1, 8, true);
  });
  const std::uint32_t addrs[] = {0x10F00, 0x10FF8, 0x11000, 0x12010, 0x13000};
  std::vector<Case> cases;
  for (std::size_t body = 0; body < 2; ++body)
    for (bool direct : {true, false})
      for (std::uint32_t a : addrs) {
        Case c = memory_case(direct);
        const std::uint32_t r1 = a - 8;
        std::memcpy(c.mem + kState + 4, &r1, 4);
        c.x[27] = rig.entries[body];
        c.x[25] = direct;
        cases.push_back(c);
      }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &in = cases[i], &got = out[i];
    const bool write = i >= cases.size() / 2;
    const auto a = static_cast<std::uint32_t>(in.u32(kState + 4) + 8);
    const std::uint32_t page = a >> 12;
    const std::string what = std::string(write ? "write" : "read") + " set-up at " + std::to_string(a) +
                             (in.x[25] ? " direct" : " through the runtime");
    EXPECT_EQ(got.x[0], 0x77u) << what;
    if (!write) {
      const std::uint64_t entry = page >= 0x10 && page <= 0x12 ? in.u64(page_slot(kPt, page)) : 0;
      EXPECT_EQ(static_cast<std::uint32_t>(got.x[16]), entry ? (a & 0xFFF) : 0x2000) << what;
      if (entry) {
        EXPECT_EQ(got.x[15], entry + a) << what;
      }
      continue;
    }
    const bool hit = in.x[25] && (page == 0x10 || page == 0x11);
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[17]), hit ? (a & 0xFFF) : 0x2000) << what;
    EXPECT_EQ(got.u64(kGen), hit ? kGen0 + 1 : kGen0) << what;
    if (!hit) continue;
    EXPECT_EQ(got.x[5], kWindow + record(page)) << what;
    EXPECT_EQ(got.u64(record(page) + 0x10), kGen0 + 1) << what;
    EXPECT_EQ(got.x[15], in.u64(record(page) + 8) + (a & 0xFFF)) << what;
  }
}

TEST(MemoryExec, CachedReadsHitMissCrossPagesRefillAndFault) {
  // Body 0 translates r1 at the start, body 1 starts with no page cached and
  // refills on its first miss; both then read a word at r1 + 8 into w6 and a
  // byte at r1 + 2 into w7 through the read cache.
  Rig rig;
  for (const bool set_up : {true, false})
    rig.add([set_up](FnEmitter& e, MemoryEmitter& m) {
      m.cache_refill = true;
      if (set_up) {
        e.emit_rcache_setup(1, 0);
      } else {
        emit_ops::emit_movz_w_imm16(e.sink(), 16, 0x2000);
      }
      e.last_read_addr = LastAddr{1, 0};
      ASSERT_TRUE(m.try_emit_cached_read(4, kPc, 1, 8, 6, false, 0, false));
      ASSERT_TRUE(m.try_emit_cached_read(1, kPc, 1, 2, 7, false, 0, false));
    });
  const std::uint32_t addrs[] = {0x10F00, 0x10FF4, 0x10FF8, 0x10FFC, 0x11000, 0x12010, 0x10FF6, 0x13000};
  std::vector<Case> cases;
  for (std::size_t body = 0; body < 2; ++body)
    for (bool direct : {true, false})
      for (std::uint32_t a : addrs) {
        Case c = memory_case(direct);
        std::memcpy(c.mem + kState + 4, &a, 4);
        c.x[27] = rig.entries[body];
        c.x[25] = direct;
        cases.push_back(c);
      }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &in = cases[i], &got = out[i];
    const std::uint32_t a = in.u32(kState + 4), page = a >> 12;
    const std::string what = std::string(i < cases.size() / 2 ? "set up" : "refilled") + " at " + std::to_string(a) +
                             (in.x[25] ? " direct" : " through the runtime");
    if (!reachable(a + 8, 4, false)) {
      expect_fault(in, got, a + 8, what);
      continue;
    }
    EXPECT_EQ(got.x[0], 0x77u) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[6]), guest_bytes(in, a + 8, 4)) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[7]), guest_bytes(in, a + 2, 1)) << what;
    const bool mapped = page >= 0x10 && page <= 0x12 && in.u64(page_slot(kPt, page)) != 0;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[16]), mapped ? (a & 0xFFF) : 0x2000) << what;
    if (mapped) {
      EXPECT_EQ(got.x[15], in.u64(page_slot(kPt, page)) + a) << what;
    }
  }
}

TEST(MemoryExec, CachedStoresHitMissCrossPagesAndFaultWithNothingWritten) {
  // The write set-up of r1, then a word store of w6 at r1 + 8 and a byte store
  // of w7 at r1 + 2 through the write cache (page record in x5, no host pointer).
  Rig rig;
  rig.add([](FnEmitter& e, MemoryEmitter& m) {
    m.cache_refill = true;
    e.wcache_on = true;
    e.emit_wcache_setup(1, 0, false);
    e.deferred_gen_reg = 5;
    e.last_write_addr = LastAddr{1, 0};
    ASSERT_TRUE(m.try_emit_cached_write(4, kPc, 1, 8, 6, false, 0));
    ASSERT_TRUE(m.try_emit_cached_write(1, kPc, 1, 2, 7, false, 0));
  });
  const std::uint32_t addrs[] = {0x10F00, 0x10FF4, 0x10FF6, 0x10FFC, 0x11000, 0x12010, 0x13000};
  std::vector<Case> cases;
  for (bool direct : {true, false})
    for (std::uint32_t a : addrs) {
      Case c = memory_case(direct);
      std::memcpy(c.mem + kState + 4, &a, 4);
      c.x[6] = 0xA1B2C3D4;
      c.x[7] = 0x5E;
      c.x[27] = rig.entries[0];
      c.x[25] = direct;
      cases.push_back(c);
    }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &in = cases[i], &got = out[i];
    const std::uint32_t a = in.u32(kState + 4);
    const std::string what = "stores at " + std::to_string(a) + (in.x[25] ? " direct" : " through the runtime");
    if (!reachable(a + 8, 4, true)) {
      expect_fault(in, got, a + 8, what);
      continue;
    }
    Case want = in;
    for (std::uint32_t k = 0; k < 4; ++k) want.mem[*window_of(a + 8 + k)] = static_cast<std::uint8_t>(in.x[6] >> (8 * k));
    want.mem[*window_of(a + 2)] = static_cast<std::uint8_t>(in.x[7]);
    EXPECT_EQ(got.x[0], 0x77u) << what;
    EXPECT_EQ(std::memcmp(got.mem + kFlat, want.mem + kFlat, kGuestBytes), 0) << what;
    // Every page written directly carries a stamp (a cache hit on a page no
    // stamp reached would hide the write from the code-change check); the
    // stand-in runtime does not stamp the pages of a crossing word.
    const bool crossing = (a + 8) >> 12 != (a + 11) >> 12;
    if (!in.x[25]) continue;
    for (std::uint32_t at : crossing ? std::vector<std::uint32_t>{a + 2} : std::vector<std::uint32_t>{a + 2, a + 8}) {
      EXPECT_NE(got.u64(record(at >> 12) + 0x10), 0u) << what << ": page of " << at << " not stamped";
    }
  }
}

TEST(MemoryExec, CachedRegisterOffsetReadsAtEveryIndexAndPage) {
  // The read set-up of r1, a word at r1 + (r2 << 2) into w6, a byte at
  // r1 + r3 into w7 and a word at r1 + (r2 asr 1) into w8.
  Rig rig;
  rig.add([](FnEmitter& e, MemoryEmitter& m) {
    e.emit_rcache_setup(1, 0);
    e.last_read_addr = LastAddr{1, 0};
    ASSERT_TRUE(m.try_emit_cached_reg_read(4, kPc, 1, 2, 0, 2, 6));
    ASSERT_TRUE(m.try_emit_cached_reg_read(1, kPc, 1, 3, 0, 0, 7));
    ASSERT_TRUE(m.try_emit_cached_reg_read(4, kPc, 1, 2, 2, 1, 8));
  });
  const std::array<std::uint32_t, 3> rows[] = {
      {0x10F00, 2, 5},     {0x10F00, 0x3F, 0xFF},           {0x10FF0, 3, 0x10}, {0x10FF8, 1, 0},
      {0x10FFE, 0, 1},     {0x11000, 0xFFFFFFFE, 0xFFFFFFFF}, {0x12010, 1, 2},    {0x13000, 1, 1},
      {0x10F80, 0xFFFFFFF0, 4}};
  std::vector<Case> cases;
  for (bool direct : {true, false})
    for (const auto& [a, r2, r3] : rows) {
      Case c = memory_case(direct);
      const std::uint32_t regs[] = {a, r2, r3};
      std::memcpy(c.mem + kState + 4, regs, sizeof regs);
      c.x[27] = rig.entries[0];
      c.x[25] = direct;
      cases.push_back(c);
    }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &in = cases[i], &got = out[i];
    const std::uint32_t a = in.u32(kState + 4), word_at = a + 4 * in.u32(kState + 8), byte_at = a + in.u32(kState + 12);
    const std::string what = "reads at " + std::to_string(word_at) + " and " + std::to_string(byte_at) +
                             (in.x[25] ? " direct" : " through the runtime");
    if (!reachable(word_at, 4, false)) {
      expect_fault(in, got, word_at, what);
      continue;
    }
    EXPECT_EQ(got.x[0], 0x77u) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[6]), guest_bytes(in, word_at, 4)) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[7]), guest_bytes(in, byte_at, 1)) << what;
    const std::uint32_t asr_at = a + static_cast<std::uint32_t>(static_cast<std::int32_t>(in.u32(kState + 8)) >> 1);
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[8]), guest_bytes(in, asr_at, 4)) << what << ", asr at " << asr_at;
  }
}

TEST(MemoryExec, DeferredFlushStampsLikeAnImmediateStampAndOnlyWhenAPageIsOwed) {
  Rig rig;
  // The deferred flush (a cold-path sequence, moved into the body to run it) and
  // the immediate stamp, both on the page record in x5.
  rig.add([](FnEmitter& e, MemoryEmitter& m) {
    m.emit_cold_sw_deferred_flush(5);
    for (const ColdOp& op : e.cold_stream().ops()) e.main_stream().push(op);
    e.cold_stream().clear();
  });
  rig.add([&](FnEmitter& e, MemoryEmitter& m) {
    m.emit_write_gen_update(5, 1, e.builder.new_label(), true);
  });
  std::vector<Case> cases;
  for (std::size_t body = 0; body < 2; ++body)
    for (std::uint64_t w17 : {0x2000u, 0x123u}) {
      Case c = memory_case(true);
      c.x[5] = kWindow + record(0x11);
      c.x[3] = kGen0;
      c.x[17] = w17;
      c.x[27] = rig.entries[body];
      cases.push_back(c);
    }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].u64(kGen), kGen0);  // w17 = 0x2000: nothing owed
  EXPECT_EQ(out[0].u64(record(0x11) + 0x10), 0u);
  EXPECT_EQ(out[1].u64(kGen), kGen0 + 1);
  EXPECT_EQ(out[1].u64(record(0x11) + 0x10), kGen0 + 1);
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(out[i].u64(kGen), out[3].u64(kGen)) << i;
    EXPECT_EQ(out[i].u64(record(0x11) + 0x10), out[3].u64(record(0x11) + 0x10)) << i;
    EXPECT_EQ(out[i].x[3], out[3].x[3]) << i;
  }
}

TEST(MemoryExec, WriteTlbKeysRefillOncePerPageAndKindAndOtherwiseGoToTheRuntime) {
  // Slot 0 over the address in w6: word loads into w7 and w8, two word stores
  // of w14, then a load into w19. A load refill serves the second load; the
  // first store refills again (stamping), and the rest hit.
  Rig rig;
  rig.add([](FnEmitter&, MemoryEmitter& m) {
    m.wtlb_slot_mask = 0x1;
    m.emit_wtlb_poison(0x1);
    m.emit_wtlb_read(4, kPc, 6, 7, 0);
    m.emit_wtlb_read(4, kPc, 6, 8, 0);
    m.emit_wtlb_write(4, kPc, 6, 14, 0);
    m.emit_wtlb_write(4, kPc, 6, 14, 0);
    m.emit_wtlb_read(4, kPc, 6, 19, 0);
  });
  // Page starts and a crossing word on direct pages, the read-only page, and a
  // page whose region has no entry (x26 set).
  const std::uint32_t addrs[] = {0x10F00, 0x10FFD, 0x11004, 0x12010};
  std::vector<Case> cases;
  for (bool direct : {true, false})
    for (std::uint32_t a : addrs) {
      Case c = memory_case(direct);
      c.x[6] = a;
      c.x[27] = rig.entries[0];
      c.x[25] = direct;
      c.x[26] = 0;
      cases.push_back(c);
    }
  cases.push_back(cases[0]);
  cases.back().set_u64(kRegion, 0);
  cases.back().x[26] = 1;
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &in = cases[i], &got = out[i];
    const auto a = static_cast<std::uint32_t>(in.x[6]);
    const bool crossing = (a & 0xFFF) > 0xFFC;
    const bool direct = in.x[25] && !in.x[26] && (a >> 12 == 0x10 || a >> 12 == 0x11);
    const std::string what = "at " + std::to_string(a) + (in.x[25] ? " direct" : " through the runtime") +
                             (in.x[26] ? " without a region entry" : "");
    const std::uint32_t refills = got.u32(kWtlbRefills);
    if (!reachable(a, 4, true)) {  // no host page: both loads and the store went to the runtime
      expect_fault(in, got, a, what);
      EXPECT_EQ(refills, 3u) << what;
      continue;
    }
    const auto old = static_cast<std::uint32_t>(guest_bytes(in, a, 4)), stored = static_cast<std::uint32_t>(in.x[14]);
    EXPECT_EQ(got.x[0], 0x77u) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[7]), old) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[8]), old) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(got.x[19]), stored) << what;
    EXPECT_EQ(static_cast<std::uint32_t>(guest_bytes(got, a, 4)), stored) << what;
    // A crossing word never refills; a page without direct writes refills at every access.
    EXPECT_EQ(refills, crossing ? 0u : direct ? 2u : 5u) << what;
    const bool stamped = direct && !crossing;
    EXPECT_EQ(got.u64(kGen), stamped ? kGen0 + 1 : kGen0) << what;
    if (stamped) {
      EXPECT_EQ(got.u64(record(a >> 12) + 0x10), kGen0 + 1) << what;
    }
  }
}

// ---- instruction corpus: every addressing mode against a reference model ----

// What the guest sees after one transfer.
struct Outcome {
  bool fault = false;
  std::uint32_t fault_addr = 0;
  std::optional<std::uint32_t> jump;  // loaded PC
  std::array<std::uint32_t, 15> r{};
  std::vector<std::uint8_t> mem;  // guest bytes of the window from kFlat
};

std::uint32_t arm_shift(std::uint32_t v, std::uint32_t type, std::uint32_t amount, bool carry) {
  switch (type) {
    case 0: return v << amount;
    case 1: return amount ? v >> amount : 0;
    case 2: return amount ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amount)
                          : (static_cast<std::int32_t>(v) < 0 ? ~0u : 0);
    default: return amount ? std::rotr(v, static_cast<int>(amount)) : (std::uint32_t{carry} << 31 | v >> 1);
  }
}

// The offset of a single or extra transfer, from the case's registers and carry.
std::uint32_t transfer_offset(std::uint32_t w, const Case& in) {
  const std::uint32_t m = w & 15;
  const std::uint32_t rm = m == 15 ? kPc + 8 : in.u32(kState + 4 * m);
  if (((w >> 25) & 7) != 0) return (w >> 25) & 1 ? arm_shift(rm, (w >> 5) & 3, (w >> 7) & 31, (in.x[24] >> 29) & 1) : w & 0xFFF;
  return (w >> 22) & 1 ? ((w >> 4) & 0xF0) | (w & 15) : rm;
}

// The accessed address (a block transfer's lowest word) minus the base register.
std::uint32_t address_delta(std::uint32_t w, const Case& in) {
  const bool p = (w >> 24) & 1, u = (w >> 23) & 1;
  if (((w >> 25) & 7) == 4) {
    const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(std::popcount(w & 0xFFFF));
    return u ? (p ? 4 : 0) : (p ? 0 - bytes : 4 - bytes);
  }
  if (!p) return 0;
  const std::uint32_t off = transfer_offset(w, in);
  return u ? off : 0 - off;
}

// The architecture's rules for single, extra and block transfers (ARMv6, little endian,
// unaligned single accesses allowed), over the case's registers and guest bytes.
Outcome model(std::uint32_t w, const Case& in) {
  Outcome o;
  for (int i = 0; i < 15; ++i) o.r[i] = in.u32(kState + 4 * i);
  o.mem.assign(in.mem + kFlat, in.mem + kFlat + kGuestBytes);
  auto reg = [&](std::uint32_t n) { return n == 15 ? kPc + 8 : o.r[n]; };
  auto byte_at = [&](std::uint32_t a) -> std::uint8_t& { return o.mem[*window_of(a) - kFlat]; };
  auto read = [&](std::uint32_t a, std::uint32_t n) {
    std::uint64_t v = 0;
    for (std::uint32_t k = 0; k < n; ++k) v |= std::uint64_t{byte_at(a + k)} << (8 * k);
    return v;
  };
  auto write = [&](std::uint32_t a, std::uint32_t n, std::uint64_t v) {
    for (std::uint32_t k = 0; k < n; ++k) byte_at(a + k) = static_cast<std::uint8_t>(v >> (8 * k));
  };
  const bool p = (w >> 24) & 1, u = (w >> 23) & 1, wb = (w >> 21) & 1, l = (w >> 20) & 1;
  const std::uint32_t rn = (w >> 16) & 15, rt = (w >> 12) & 15;
  if (((w >> 25) & 7) == 4) {  // load / store multiple
    std::vector<std::uint32_t> list;
    for (std::uint32_t i = 0; i < 16; ++i)
      if ((w >> i) & 1) list.push_back(i);
    const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(list.size()), base = reg(rn);
    const std::uint32_t start = u ? (p ? base + 4 : base) : (p ? base - bytes : base - bytes + 4);
    if (!reachable(start, bytes, !l)) return o.fault = true, o.fault_addr = start, o;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t a = start + 4 * static_cast<std::uint32_t>(i);
      if (!l) {
        write(a, 4, reg(list[i]));
      } else if (list[i] == 15) {
        o.jump = static_cast<std::uint32_t>(read(a, 4));
      } else {
        o.r[list[i]] = static_cast<std::uint32_t>(read(a, 4));
      }
    }
    if (wb) o.r[rn] = u ? base + bytes : base - bytes;
    return o;
  }
  const bool extra = ((w >> 25) & 7) == 0;
  const std::uint32_t op = (w >> 5) & 3;
  std::uint32_t off = 0, size = 4;
  bool is_signed = false, load = l, pair = false;
  off = transfer_offset(w, in);
  if (!extra) {
    size = (w >> 22) & 1 ? 1 : 4;
  } else {
    pair = !l && op >= 2;
    load = l || op == 2;
    size = pair ? 8 : op == 2 ? 1 : 2;
    is_signed = l && op >= 2;
  }
  const std::uint32_t base = reg(rn), moved = u ? base + off : base - off, addr = p ? moved : base;
  if (!reachable(addr, size, !load)) return o.fault = true, o.fault_addr = addr, o;
  if (load) {
    std::uint64_t v = read(addr, size);
    if (is_signed) v = static_cast<std::uint32_t>(size == 1 ? static_cast<std::int8_t>(v) : static_cast<std::int16_t>(v));
    if (rt == 15) {
      o.jump = static_cast<std::uint32_t>(v);
    } else {
      o.r[rt] = static_cast<std::uint32_t>(v);
      if (pair) o.r[rt + 1] = static_cast<std::uint32_t>(v >> 32);
    }
  } else {
    write(addr, size, pair ? (std::uint64_t{reg(rt + 1)} << 32 | reg(rt)) : reg(rt));
  }
  if (!p || wb) o.r[rn] = moved;
  return o;
}

// Cases that put the accessed address (a block transfer's lowest word) on each
// kind of place: inside a direct page, at its end, across it, on the next page,
// on the read-only page and on the unmapped one; with two index values and both carries.
std::vector<Case> corpus_cases(std::uint32_t w) {
  const bool block = ((w >> 25) & 7) == 4;
  const std::vector<std::uint32_t> targets =
      block ? std::vector<std::uint32_t>{0x10F08, 0x10FF8, 0x10FFC, 0x11000, 0x12010, 0x13000}
            : std::vector<std::uint32_t>{0x10F08, 0x10FFC, 0x10FFD, 0x10FFF, 0x11000, 0x12010, 0x13000};
  std::vector<Case> cases;
  for (std::uint32_t index : {0x10u, 0xFFFFFFF0u})
    for (auto target : targets) {
      Case c = memory_case(true);
      for (std::uint32_t i = 0; i < 15; ++i) {
        const std::uint32_t v = 0x9E3779B9u * (i + 1) + index;
        std::memcpy(c.mem + kState + 4 * i, &v, 4);
      }
      c.x[24] = index & 1 ? 0 : 1u << 29;
      std::memcpy(c.mem + kState + 16, &index, 4);  // r4, the index register
      // The base register value that puts the access at `target`.
      const std::uint32_t rn = (w >> 16) & 15;
      const std::uint32_t base = target - address_delta(w, c);
      std::memcpy(c.mem + kState + 4 * rn, &base, 4);
      cases.push_back(c);
    }
  return cases;
}

// Guest registers held in host registers for the whole body: the base, the
// value, the index and the high half of a pair, in registers no access path uses.
using Pins = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

void check_corpus_with(const std::vector<std::string>& lines, const std::vector<std::uint32_t>& words, bool block,
                       bool extra, const Pins& pins) {
  Rig rig;
  std::vector<Case> cases;
  std::vector<std::size_t> word_of_case;
  for (std::size_t k = 0; k < words.size(); ++k) {
    rig.add([&](FnEmitter& e, MemoryEmitter& m) {
      for (auto [g, h] : pins) {
        e.plan.gpr_pins[g] = {true, h};
        e.pinned_host_mask |= 1u << h;
      }
      if (block) {
        m.emit_block_transfer_with_sp_adj(words[k], kPc, 0, 0);
      } else if (extra) {
        m.emit_extra_memory(words[k], kPc);
      } else {
        m.emit_single_memory(words[k], kPc, 0);
      }
    });
    for (Case c : corpus_cases(words[k])) {
      c.x[27] = rig.entries.back();
      for (auto [g, h] : pins) c.x[h] = c.u32(kState + 4 * g);
      cases.push_back(c);
      word_of_case.push_back(k);
    }
  }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::size_t k = word_of_case[i];
    const Outcome want = model(words[k], cases[i]);
    const std::string what = lines[k] + (pins.empty() ? "" : " pinned") + " case " + std::to_string(i);
    auto guest_reg = [&](const Case& c, int r) {
      for (auto [g, h] : pins)
        if (g == r) return static_cast<std::uint32_t>(c.x[h]);
      return c.u32(kState + 4 * r);
    };
    if (want.fault) {
      expect_fault(cases[i], out[i], want.fault_addr, what);
      for (int r = 0; r < 15; ++r) EXPECT_EQ(guest_reg(out[i], r), guest_reg(cases[i], r)) << what << " r" << r;
      continue;
    }
    if (want.jump) {
      EXPECT_EQ(out[i].x[0] >> 32, *want.jump) << what;
      EXPECT_LE(out[i].x[0] & 0xFF, 1u) << what;
    } else {
      EXPECT_EQ(out[i].x[0] & 0xFF, 0x77u) << what;
    }
    for (int r = 0; r < 15; ++r) EXPECT_EQ(guest_reg(out[i], r), want.r[r]) << what << " r" << r;
    EXPECT_EQ(std::vector<std::uint8_t>(out[i].mem + kFlat, out[i].mem + kFlat + kGuestBytes), want.mem) << what;
  }
}

// Each word with no register pinned, then with the base, value, index and a
// pair's high half pinned.
void check_corpus(const std::vector<std::string>& lines, bool block, bool extra) {
  const auto words = arm_mc::assemble(lines);
  ASSERT_EQ(words.size(), lines.size());
  for (const Pins& pins : {Pins{}, Pins{{3, 19}, {2, 25}, {4, 6}, {7, 7}}})
    check_corpus_with(lines, words, block, extra, pins);
}

TEST(MemoryCorpusExec, SingleTransfersInEveryAddressingMode) {
  check_corpus({"ldr r2, [r3, #4]", "ldr r2, [r3, #-4]", "ldr r2, [r3, #4]!", "ldr r2, [r3, #-8]!",
                "ldr r2, [r3], #4", "ldr r2, [r3], #-4", "ldrb r2, [r3, #5]", "ldrb r2, [r3], #-1",
                "ldrb r2, [r3, #-3]!", "str r2, [r3, #4]", "str r2, [r3, #-4]!", "str r2, [r3], #4",
                "strb r2, [r3, #7]", "strb r2, [r3], #1", "strb r2, [r3, #-2]!", "ldr r2, [r3, r4]",
                "ldr r2, [r3, -r4]", "ldr r2, [r3, r4, lsl #2]", "ldr r2, [r3, r4, lsr #3]",
                "ldr r2, [r3, r4, asr #1]", "ldr r2, [r3, r4, ror #8]", "ldr r2, [r3, r4, rrx]",
                "ldr r2, [r3, r4, lsr #32]", "ldr r2, [r3, r4, asr #32]", "ldr r2, [r3, r4]!", "ldr r2, [r3], r4",
                "ldr r2, [r3], -r4, lsl #1", "ldrb r2, [r3, -r4, lsl #1]!", "str r2, [r3, r4]",
                "str r2, [r3, r4, lsl #2]!", "str r2, [r3], -r4", "strb r2, [r3, r4, asr #2]", "ldr r3, [r3, #4]",
                "str r3, [r3, #4]", "str pc, [r3, #4]", "ldr pc, [r3, #4]", "ldr pc, [sp], #4", "ldr r2, [pc, #-8]"},
               false, false);
}

TEST(MemoryCorpusExec, ExtraTransfersAndRegisterPairs) {
  check_corpus({"ldrh r2, [r3, #6]", "ldrh r2, [r3, #-2]!", "ldrh r2, [r3], #2", "ldrsh r2, [r3, #2]",
                "ldrsb r2, [r3, #-1]", "ldrsb r2, [r3], #1", "ldrsh r2, [r3, #-4]!", "strh r2, [r3, #2]",
                "strh r2, [r3], #-2", "strh r2, [r3, #4]!", "ldrh r2, [r3, r4]", "ldrsb r2, [r3, -r4]!",
                "ldrsh r2, [r3], r4", "strh r2, [r3, -r4]", "ldrd r6, r7, [r3, #8]", "ldrd r6, r7, [r3, #-8]!",
                "ldrd r6, r7, [r3], #8", "ldrd r6, r7, [r3, r4]", "strd r6, r7, [r3, #8]",
                "strd r6, r7, [r3, #-8]!", "strd r6, r7, [r3], -r4"},
               false, true);
}

TEST(MemoryCorpusExec, BlockTransfersInEveryMode) {
  check_corpus({"ldmia r3, {r1, r2}", "ldmia r3!, {r0, r1, r2, r5}", "ldmib r3, {r5, r6, r7}",
                "ldmda r3!, {r1, r5}", "ldmdb r3, {r0, r1, r2, r4, r5, r6, r7, r8, r9, r10, r11}",
                "ldmia r0, {r4-r11}", "ldmia r2!, {r4-r7}", "ldmdb r3!, {r4, r5, pc}", "ldmia sp!, {r4, pc}",
                "ldmia r3, {r2, r3}", "stmia r3, {r1, r2}", "stmdb sp!, {r4-r11, lr}", "stmib r3!, {r0, r2, r5}",
                "stmda r3, {r1, r5, r6}", "stmia r2, {r0-r7}", "stmdb r3, {r4, pc}", "stmia r3!, {r4}"},
               true, false);
}
}  // namespace
}  // namespace arm32_to_a64::emitter

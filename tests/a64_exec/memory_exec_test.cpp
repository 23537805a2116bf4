// Guest memory accesses executed under qemu-aarch64: reads and writes of every
// size at page starts, page ends and across them, on direct pages, on pages
// only the runtime reaches, on a read-only page and on an unmapped one. The
// helper stubs are stand-ins that do what the runtime would (byte by byte
// through a translation table of their own) or report the fault; the exit
// labels return. Checked: the loaded values, guest memory, the fault exit word
// and address with the fault counter and budget copy, and the write-generation
// counter with the page stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_ops::Case;
using emit_ops::kWindow;

// Window layout: guest state, context, counters, memory-object tail (generation,
// page-table pointer), region entry 0, the stand-in runtime's read and write
// tables, the page table, the page records of pages 0x10-0x13, guest bytes.
constexpr std::size_t kState = 0x000, kCtx = 0x100, kCounters = 0x160, kGen = 0x1E0, kPtPtr = 0x1F8;
constexpr std::size_t kRegion = 0x200, kRtRead = 0x280, kPt = 0x2A0, kRtWrite = 0x2C0, kRecords = 0x300;
constexpr std::size_t kFlat = 0x800;  // guest 0x10F00-0x110FF (end of page 0x10, start of 0x11)
constexpr std::size_t kRo = 0xA00;    // guest 0x12000-0x120FF (read-only page)
constexpr std::uint32_t kFlatGuest = 0x10F00, kRoGuest = 0x12000;
constexpr std::uint64_t kGen0 = 100;
constexpr std::uint32_t kPc = 0x8000;
constexpr std::uint64_t kBudget = 0x1234;

std::uint64_t page_slot(std::size_t table, std::uint32_t page) { return table + 8 * (page - 0x10); }
std::size_t record(std::uint32_t page) { return kRecords + 32 * (page - 0x10); }

// direct: pages 0x10 and 0x11 are in the page table and have write records;
// otherwise only the stand-in runtime reaches them.
Case memory_case(bool direct) {
  Case c = emit_ops::seeded_case(7);
  std::memset(c.mem, 0, kFlat);
  c.x[20] = kWindow + kCtx;
  c.x[21] = kWindow + kState;
  c.x[22] = kWindow + kRegion;
  c.x[4] = kBudget;
  c.set_u64(kCtx + 0x10, kWindow + kCounters);
  c.set_u64(kCtx + 0x20, kWindow + kRtRead - 0x80);
  c.set_u64(kCtx + 0x28, kWindow + kRtWrite - 0x80);
  c.set_u64(kGen, kGen0);
  c.set_u64(kPtPtr, kWindow + kPt - 0x80);
  c.set_u64(kRegion, kWindow + kRecords - 0x10 * 32);
  const std::uint64_t flat = kWindow + kFlat - kFlatGuest, ro = kWindow + kRo - kRoGuest;
  for (std::uint32_t p : {0x10u, 0x11u}) {
    c.set_u64(page_slot(kRtRead, p), flat);
    c.set_u64(page_slot(kRtWrite, p), flat);
    if (!direct) continue;
    c.set_u64(page_slot(kPt, p), flat);
    c.set_u64(record(p) + 8, flat + (std::uint64_t{p} << 12));
  }
  c.set_u64(page_slot(kRtRead, 0x12), ro);
  c.set_u64(page_slot(kPt, 0x12), ro);
  return c;
}

// The guest byte at `addr` in a case, or nothing when the window does not hold it.
std::optional<std::size_t> window_of(std::uint32_t addr) {
  if (addr >= kFlatGuest && addr < kFlatGuest + 0x200) return kFlat + (addr - kFlatGuest);
  if (addr >= kRoGuest && addr < kRoGuest + 0x100) return kRo + (addr - kRoGuest);
  return std::nullopt;
}

// Stand-in stubs: reads byte by byte through the runtime read table, writes check
// every byte's page in the runtime write table before storing any. On success
// w12 = 0, x3 = the generation, w16 = w17 = 0x2000; on a fault the counter, the
// budget copy, x0 = pc << 32 | 4 with w1 the address, w12 = 1.
void stand_in_stub(ColdBuf& c, a64_elf::A64ObjectBuilder& b, HelperKind kind) {
  std::uint32_t size = 0;
  bool write = false;
  switch (kind) {
    case HelperKind::Rd8: size = 1; break;
    case HelperKind::Rd16: size = 2; break;
    case HelperKind::Rd32: size = 4; break;
    case HelperKind::Rd64: size = 8; break;
    case HelperKind::Wr8: size = 1, write = true; break;
    case HelperKind::Wr16: size = 2, write = true; break;
    case HelperKind::Wr32: size = 4, write = true; break;
    case HelperKind::Wr64: size = 8, write = true; break;
    default: FAIL() << "no stand-in for stub kind " << static_cast<int>(kind);
  }
  const auto fault = b.new_label();
  auto words = [&](const std::vector<std::string>& lines) {
    for (auto w : a64_mc::assemble(lines)) c.emit_word(w);
  };
  auto byte_page = [&](std::uint32_t k) {
    words({"add w10, w1, #" + std::to_string(k), "lsr w11, w10, #12", "ldr x11, [x13, x11, lsl #3]"});
    c.push({ColdKind::CbzLabel, 1, pack(11, fault.index)});
  };
  words({write ? "ldr x13, [x20, #0x28]" : "ldr x13, [x20, #0x20]", "mov x0, xzr"});
  for (std::uint32_t k = 0; k < size; ++k) {
    byte_page(k);
    if (!write) words({"ldrb w9, [x11, w10, uxtw]", "orr x0, x0, x9, lsl #" + std::to_string(8 * k)});
  }
  if (write) {
    for (std::uint32_t k = 0; k < size; ++k) {
      byte_page(k);
      words({"lsr x9, x2, #" + std::to_string(8 * k), "strb w9, [x11, w10, uxtw]"});
    }
  }
  words({"mov w12, #0", "ldur x3, [x22, #-0x20]", "mov w16, #0x2000", "mov w17, #0x2000", "ret"});
  c.push({ColdKind::BindLabel, fault.index});
  words({"ldr x9, [x20, #0x10]", "ldr x10, [x9, #0x38]", "add x10, x10, #1", "str x10, [x9, #0x38]",
         "str w4, [x20, #0x4c]", "ubfiz x0, x3, #32, #16", "orr x0, x0, #4", "mov w12, #1", "ret"});
}

struct Rig {
  emit_context::Program program{{[] {
                                   ir::IrFunction fn;
                                   fn.entry = fn.blocks.emplace_back().start = kPc;
                                   fn.symbol = "fn";
                                   fn.blocks[0].end = kPc + 4;
                                   fn.blocks[0].insns.push_back({kPc, 0xE12FFF1E});  // BX LR
                                   fn.blocks[0].edges.push_back({std::nullopt, kPc, false, ir::EdgeKind::return_});
                                   return fn;
                                 }()},
                                false};
  emit_context::Emission em{program};
  FnEmitter e = em.context(program.functions[0]);
  MemoryEmitter m{e};

  // The return address kept in x28 across the stub calls, the body, a normal
  // end (x0 = 0x77), the exits (return with their x0, x1), the cold paths and
  // the stand-in stubs.
  std::vector<std::uint32_t> code() {
    constexpr std::uint32_t kMovX28X30 = 0xAA1E03FC, kMovX30X28 = 0xAA1C03FE;
    auto& b = em.builder;
    b.emit_instruction_word(kMovX28X30);
    e.main_stream().flush_into(b);
    b.emit_instruction_word(0xD2800EE0);  // MOVZ X0, #0x77
    b.emit_instruction_word(kMovX30X28);
    b.emit_instruction_word(emit_ops::kRet);
    for (auto l : e.exit_labels) b.bind_label(l);
    b.emit_instruction_word(kMovX30X28);
    b.emit_instruction_word(emit_ops::kRet);
    e.cold_stream().flush_into(b);
    ColdBuf stubs;
    for (auto [kind, label] : em.scratch.helpers.by_kind()) {
      stubs.push({ColdKind::BindLabel, label.index});
      stand_in_stub(stubs, b, kind);
    }
    stubs.flush_into(b);
    return emit_ops::text_words(std::move(b));
  }
};

std::uint64_t guest_bytes(const Case& c, std::uint32_t addr, std::uint32_t size) {
  std::uint64_t v = 0;
  for (std::uint32_t k = 0; k < size; ++k) v |= std::uint64_t{c.mem[*window_of(addr + k)]} << (8 * k);
  return v;
}

bool reachable(std::uint32_t addr, std::uint32_t size, bool write) {
  for (std::uint32_t k = 0; k < size; ++k) {
    auto w = window_of(addr + k);
    if (!w || (write && *w >= kRo)) return false;
  }
  return true;
}

void expect_fault(const Case& before, const Case& after, std::uint32_t addr, const std::string& what) {
  EXPECT_EQ(after.x[0], std::uint64_t{kPc} << 32 | 4) << what;
  EXPECT_EQ(static_cast<std::uint32_t>(after.x[1]), addr) << what;
  EXPECT_EQ(after.u64(kCounters + 0x38), before.u64(kCounters + 0x38) + 1) << what;
  EXPECT_EQ(after.u32(kCtx + 0x4c), kBudget) << what;
  EXPECT_EQ(std::memcmp(after.mem + kFlat, before.mem + kFlat, 0x300), 0) << what << ": guest memory changed";
}

struct Access {
  std::uint32_t size;
  bool is_signed;
};

TEST(MemoryExec, ReadsOfEverySizeAtPageEndsOnEveryKindOfPage) {
  const std::vector<Access> accesses = {{1, false}, {1, true}, {2, false}, {2, true}, {4, false}, {8, false}};
  const std::vector<std::uint32_t> addrs = {0x10F00, 0x10FF8, 0x10FFC, 0x10FFD, 0x10FFF, 0x11000, 0x12010, 0x13000};
  for (const Access& acc : accesses) {
    Rig rig;
    if (acc.size == 8) {
      rig.m.emit_fast_read64(kPc, 13, {});
      rig.e.sink().emit_list_push(0xAA0003E6);  // MOV X6, X0
    } else {
      rig.m.emit_fast_read(acc.size, kPc, 13, 6, false, 0, {}, acc.is_signed);
    }
    std::vector<Case> cases;
    for (bool direct : {true, false})
      for (auto a : addrs) {
        Case c = memory_case(direct);
        c.x[13] = a;
        cases.push_back(c);
      }
    const auto out = emit_ops::run(rig.code(), cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::uint32_t a = static_cast<std::uint32_t>(cases[i].x[13]);
      const std::string what = "size " + std::to_string(acc.size) + (acc.is_signed ? " signed" : "") + " at 0x" +
                               std::to_string(a) + (i < addrs.size() ? " direct" : " through the runtime");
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
  for (std::uint32_t size : {1u, 2u, 4u, 8u}) {
    Rig rig;
    if (size == 8) {
      rig.e.sink().emit_list_push(0xAA0503E2);  // MOV X2, X5
      rig.m.emit_fast_write64(kPc, 13, {});
    } else {
      rig.m.emit_fast_write(size, kPc, 13, 5, false, 0, {});
    }
    std::vector<Case> cases;
    for (bool direct : {true, false})
      for (auto a : addrs) {
        Case c = memory_case(direct);
        c.x[13] = a;
        c.x[5] = 0xA1B2C3D4E5F60718ull;
        cases.push_back(c);
      }
    const auto out = emit_ops::run(rig.code(), cases);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const bool direct = i < addrs.size();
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
  // Three stores: page 0x10, page 0x11, page 0x10 again; the address registers differ.
  rig.m.emit_fast_write(4, kPc, 13, 5, false, 0, {});
  rig.m.emit_fast_write(2, kPc + 4, 14, 5, false, 0, {});
  rig.m.emit_fast_write(1, kPc + 8, 15, 6, false, 0, {});
  std::size_t generation_loads = 0;
  for (const ColdOp& op : rig.e.main_stream().ops())
    if (op.kind == ColdKind::InsnWord && op.a == 0xF85E02C3) ++generation_loads;  // LDUR X3, [X22, #-0x20]
  EXPECT_EQ(generation_loads, 1u);
  Case c = memory_case(true);
  c.x[13] = 0x10F10;
  c.x[14] = 0x11004;
  c.x[15] = 0x10F20;
  c.x[5] = 0x11223344;
  c.x[6] = 0x99;
  const auto out = emit_ops::run(rig.code(), {c});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].u64(kGen), kGen0 + 3);
  EXPECT_EQ(out[0].u64(record(0x10) + 0x10), kGen0 + 3);
  EXPECT_EQ(out[0].u64(record(0x11) + 0x10), kGen0 + 2);
  EXPECT_EQ(out[0].u64(record(0x12) + 0x10), 0u);
  EXPECT_EQ(guest_bytes(out[0], 0x10F10, 4), 0x11223344u);
  EXPECT_EQ(guest_bytes(out[0], 0x11004, 2), 0x3344u);
  EXPECT_EQ(guest_bytes(out[0], 0x10F20, 1), 0x99u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter

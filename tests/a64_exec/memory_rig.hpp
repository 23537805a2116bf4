// Test support: a rig that runs memory-access bodies under qemu-aarch64 over
// one window holding the guest state, the runtime context, the page and region
// tables, and guest bytes on direct pages, on pages only the runtime reaches,
// on a read-only page and on an unmapped one. The helper stubs are stand-ins
// that do what the runtime would (word by word or byte by byte through a
// translation table of their own) or report the fault; the exit labels return.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter::memory_rig {

using a64_exec::Case;
using a64_exec::kWindow;

// Window layout: guest state, context, counters, memory-object tail (generation,
// page-table pointer), region entry 0, the stand-in runtime's read and write
// tables, the page table, the page records of pages 0x10-0x13, guest bytes.
constexpr std::size_t kState = 0x000, kCtx = 0x100, kCounters = 0x160, kGen = 0x1E0, kPtPtr = 0x1F8;
constexpr std::size_t kRegion = 0x200, kRtRead = 0x280, kPt = 0x2A0, kRtWrite = 0x2C0, kRecords = 0x300;
// Guest bytes: the end of page 0x10, the start of page 0x11 (not next to it, so a
// crossing access that stayed on the fast path would read or write wrong bytes),
// the start of the read-only page 0x12.
constexpr std::size_t kFlat = 0x800;  // guest 0x10F00-0x10FFF
constexpr std::size_t kRo = 0xA00;    // guest 0x12000-0x120FF
constexpr std::size_t kNext = 0xB00;  // guest 0x11000-0x110FF
constexpr std::size_t kGuestBytes = 0x400;  // kFlat to the window's guest bytes end
constexpr std::uint32_t kFlatGuest = 0x10F00, kRoGuest = 0x12000, kNextGuest = 0x11000;
constexpr std::uint64_t kGen0 = 100;
constexpr std::uint32_t kPc = 0x8000;
constexpr std::uint64_t kBudget = 0x1234;
// The guest VFP block (x23), and where the stand-in VFP runtime entry records
// its last call (word, address) and counts the calls, beside the core registers.
constexpr std::size_t kVfp = 0x400, kVfpCall = kState + 0xE0;

inline std::uint64_t page_slot(std::size_t table, std::uint32_t page) { return table + 8 * (page - 0x10); }
inline std::size_t record(std::uint32_t page) { return kRecords + 32 * (page - 0x10); }

// direct: pages 0x10 and 0x11 are in the page table and have write records;
// otherwise only the stand-in runtime reaches them.
inline Case memory_case(bool direct) {
  Case c = a64_exec::seeded_case(7);
  std::memset(c.mem, 0, kFlat);
  for (std::size_t i = kFlat; i < a64_exec::kWindowSize; ++i) c.mem[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) * 29);
  c.x[20] = kWindow + kCtx;
  c.x[21] = kWindow + kState;
  c.x[22] = kWindow + kRegion;
  c.x[23] = kWindow + kVfp;
  c.x[4] = kBudget;
  c.set_u64(kCtx + 0x10, kWindow + kCounters);
  c.set_u64(kCtx + 0x20, kWindow + kRtRead - 0x80);
  c.set_u64(kCtx + 0x28, kWindow + kRtWrite - 0x80);
  c.set_u64(kGen, kGen0);
  c.set_u64(kPtPtr, kWindow + kPt - 0x80);
  c.set_u64(kRegion, kWindow + kRecords - 0x10 * 32);
  const std::uint64_t ro = kWindow + kRo - kRoGuest;
  for (std::uint32_t p : {0x10u, 0x11u}) {
    const std::uint64_t bias = p == 0x10 ? kWindow + kFlat - kFlatGuest : kWindow + kNext - kNextGuest;
    c.set_u64(page_slot(kRtRead, p), bias);
    c.set_u64(page_slot(kRtWrite, p), bias);
    if (!direct) continue;
    c.set_u64(page_slot(kPt, p), bias);
    c.set_u64(record(p) + 8, bias + (std::uint64_t{p} << 12));
  }
  c.set_u64(page_slot(kRtRead, 0x12), ro);
  c.set_u64(page_slot(kPt, 0x12), ro);
  return c;
}

// The guest byte at `addr` in a case, or nothing when the window does not hold it.
inline std::optional<std::size_t> window_of(std::uint32_t addr) {
  if (addr >= kFlatGuest && addr < kFlatGuest + 0x100) return kFlat + (addr - kFlatGuest);
  if (addr >= kNextGuest && addr < kNextGuest + 0x100) return kNext + (addr - kNextGuest);
  if (addr >= kRoGuest && addr < kRoGuest + 0x100) return kRo + (addr - kRoGuest);
  return std::nullopt;
}

// The stand-in stubs' code: assembly lines and label operations in order, all
// lines assembled by llvm-mc in one run.
class Listing {
 public:
  void line(std::string text) { items_.push_back({std::move(text), {}}); }
  void lines(const std::vector<std::string>& text) {
    for (const auto& t : text) line(t);
  }
  void op(ColdOp o) { items_.push_back({"", o}); }
  void into(ColdBuf& c) const {
    std::vector<std::string> text;
    for (const auto& [t, o] : items_)
      if (!t.empty()) text.push_back(t);
    const auto words = a64_mc::assemble(text);
    std::size_t next = 0;
    for (const auto& [t, o] : items_) {
      if (t.empty()) {
        c.push(o);
      } else if (next < words.size()) {
        c.emit_word(words[next++]);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, ColdOp>> items_;
};

inline void fault_tail(Listing& c) {
  c.lines({"ldr x9, [x20, #0x10]", "ldr x10, [x9, #0x38]", "add x10, x10, #1",
                                  "str x10, [x9, #0x38]", "str w4, [x20, #0x4c]", "ubfiz x0, x3, #32, #16",
                                  "orr x0, x0, #4", "mov w12, #1", "ret"});
}

// Stand-in ldm/stm: every listed word's page is checked in the runtime table
// first, then the registers move lowest first (PC: loaded into w0, stored as pc + 8).
inline void stand_in_block_stub(Listing& c, a64_elf::A64ObjectBuilder& b, bool store) {
  const auto check = b.new_label(), transfer = b.new_label(), next = b.new_label(), not_pc = b.new_label(),
             done = b.new_label(), fault = b.new_label();
  auto words = [&](const std::vector<std::string>& lines) { c.lines(lines); };
  words({store ? "ldr x13, [x20, #0x28]" : "ldr x13, [x20, #0x20]", "mov w15, w1", "mov w16, w2"});
  c.op({ColdKind::BindLabel, check.index});
  c.op({ColdKind::CbzLabel, 0, pack(16, transfer.index)});
  words({"lsr w11, w15, #12", "ldr x11, [x13, x11, lsl #3]"});
  c.op({ColdKind::CbzLabel, 1, pack(11, fault.index)});
  words({"add w15, w15, #4", "sub w9, w16, #1", "and w16, w16, w9"});
  c.op({ColdKind::BLabel, check.index});
  c.op({ColdKind::BindLabel, transfer.index});
  words({"mov w15, w1", "mov w16, #0"});
  c.op({ColdKind::BindLabel, next.index});
  words({"cmp w16, #16"});
  c.op({ColdKind::BCondLabel, 0, done.index});
  words({"lsr w9, w2, w16", "add w16, w16, #1"});
  c.op({ColdKind::TbzLabel, 9, pack(0, next.index)});
  words({"lsr w11, w15, #12", "ldr x11, [x13, x11, lsl #3]", "add x11, x11, w15, uxtw", "add w15, w15, #4",
         "cmp w16, #16"});
  c.op({ColdKind::BCondLabel, 1, not_pc.index});
  if (store) {
    words({"and w9, w3, #0xffff", "add w9, w9, #8", "str w9, [x11]"});
  } else {
    words({"ldr w0, [x11]"});
  }
  c.op({ColdKind::BLabel, next.index});
  c.op({ColdKind::BindLabel, not_pc.index});
  words({"sub w10, w16, #1"});
  if (store) {
    words({"ldr w9, [x21, x10, lsl #2]", "str w9, [x11]"});
  } else {
    words({"ldr w9, [x11]", "str w9, [x21, x10, lsl #2]"});
  }
  c.op({ColdKind::BLabel, next.index});
  c.op({ColdKind::BindLabel, done.index});
  words({"mov w12, #0", "ldur x3, [x22, #-0x20]", "mov w16, #0x2000", "mov w17, #0x2000", "ret"});
  c.op({ColdKind::BindLabel, fault.index});
  fault_tail(c);
}

// Stand-in vldm/vstm: w2 words from guest w1 to or from the guest file at
// x23 + w10, every page checked in the runtime table first; w12 = 1 refuses
// (the caller then asks the runtime).
inline void stand_in_vfp_block_stub(Listing& c, a64_elf::A64ObjectBuilder& b, bool store) {
  const auto check = b.new_label(), transfer = b.new_label(), next = b.new_label(), refuse = b.new_label();
  c.lines({store ? "ldr x13, [x20, #0x28]" : "ldr x13, [x20, #0x20]", "mov w15, w1", "mov w16, w2"});
  c.op({ColdKind::BindLabel, check.index});
  c.op({ColdKind::CbzLabel, 0, pack(16, transfer.index)});
  c.lines({"lsr w11, w15, #12", "ldr x11, [x13, x11, lsl #3]"});
  c.op({ColdKind::CbzLabel, 1, pack(11, refuse.index)});
  c.lines({"add w15, w15, #4", "sub w16, w16, #1"});
  c.op({ColdKind::BLabel, check.index});
  c.op({ColdKind::BindLabel, transfer.index});
  c.lines({"mov w15, w1", "mov w16, w2", "add x9, x23, w10, uxtw"});
  c.op({ColdKind::BindLabel, next.index});
  c.lines({"lsr w11, w15, #12", "ldr x11, [x13, x11, lsl #3]"});
  c.lines(store ? std::vector<std::string>{"ldr w12, [x9], #4", "str w12, [x11, w15, uxtw]"}
                : std::vector<std::string>{"ldr w12, [x11, w15, uxtw]", "str w12, [x9], #4"});
  c.lines({"add w15, w15, #4", "subs w16, w16, #1"});
  c.op({ColdKind::BCondLabel, 1, next.index});
  c.lines({"mov w12, #0", "ldur x3, [x22, #-0x20]", "mov w16, #0x2000", "mov w17, #0x2000", "ret"});
  c.op({ColdKind::BindLabel, refuse.index});
  c.lines({"mov w12, #1", "mov w16, #0x2000", "ret"});
}

// Stand-in stubs: reads byte by byte through the runtime read table, writes check
// every byte's page in the runtime write table before storing any. On success
// w12 = 0, x3 = the generation, w16 = w17 = 0x2000; on a fault the counter, the
// budget copy, x0 = pc << 32 | 4 with w1 the address, w12 = 1.
// Stand-in read check: a read inside one page the page table maps directly
// returns w12 = 0, the value and the page entry in x11; anything else w12 = 1.
inline void stand_in_read_check_stub(Listing& c, a64_elf::A64ObjectBuilder& b, HelperKind kind) {
  const std::uint32_t size = 1u << (static_cast<std::uint32_t>(kind) - static_cast<std::uint32_t>(HelperKind::RcRd8));
  const char* const loads[] = {"ldrb w0, [x11, w1, uxtw]", "ldrh w0, [x11, w1, uxtw]", "ldr w0, [x11, w1, uxtw]",
                               "ldr x0, [x11, w1, uxtw]"};
  const auto not_direct = b.new_label();
  c.lines({"ldur x13, [x22, #-8]", "lsr w9, w1, #12", "ldr x11, [x13, x9, lsl #3]"});
  c.op({ColdKind::CbzLabel, 1, pack(11, not_direct.index)});
  c.lines({"and w9, w1, #0xfff", "cmp w9, #" + std::to_string(4096 - size)});
  c.op({ColdKind::BCondLabel, 8, not_direct.index});
  c.lines({loads[std::countr_zero(size)], "mov w12, #0", "ret"});
  c.op({ColdKind::BindLabel, not_direct.index});
  c.lines({"mov w12, #1", "ret"});
}

inline void stand_in_write_check_stub(Listing& c, a64_elf::A64ObjectBuilder& b, HelperKind kind);

// Where the stand-in write-TLB refills count their calls, beside the guest registers.
constexpr std::size_t kWtlbRefills = kState + 0xF0;

// Stand-in write-TLB refill: the page record's host page for direct writes of
// the address in w13 (x12, 0 when there is none), its offset and page number;
// the storing form also stamps the page with the next write generation.
inline void stand_in_wtlb_stub(Listing& c, a64_elf::A64ObjectBuilder& b, bool store) {
  const auto none = b.new_label();
  c.lines({"ldr w12, [x21, #" + std::to_string(kWtlbRefills - kState) + "]", "add w12, w12, #1",
           "str w12, [x21, #" + std::to_string(kWtlbRefills - kState) + "]", "lsr w11, w13, #20",
           "ldr x0, [x22, x11, lsl #3]"});
  c.op({ColdKind::CbzLabel, 1, pack(0, none.index)});
  c.lines({"ubfx x11, x13, #12, #8", "add x0, x0, x11, lsl #5", "ldr x12, [x0, #8]"});
  c.op({ColdKind::CbzLabel, 1, pack(12, none.index)});
  c.lines({"and w10, w13, #0xfff", "lsr w11, w13, #12"});
  if (store) c.lines({"ldur x3, [x22, #-0x20]", "add x3, x3, #1", "stur x3, [x22, #-0x20]", "str x3, [x0, #0x10]"});
  c.line("ret");
  c.op({ColdKind::BindLabel, none.index});
  c.lines({"mov x12, xzr", "ret"});
}

// no_page: the write went through the runtime, so x11 = 0 on return (the write-check stubs).
inline void stand_in_stub(Listing& c, a64_elf::A64ObjectBuilder& b, HelperKind kind, bool no_page = false) {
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
    case HelperKind::Ldm:
    case HelperKind::Stm: return stand_in_block_stub(c, b, kind == HelperKind::Stm);
    case HelperKind::Vldm:
    case HelperKind::Vstm: return stand_in_vfp_block_stub(c, b, kind == HelperKind::Vstm);
    case HelperKind::RcRd8:
    case HelperKind::RcRd16:
    case HelperKind::RcRd32:
    case HelperKind::RcRd64: return stand_in_read_check_stub(c, b, kind);
    case HelperKind::TryWr8:
    case HelperKind::TryWr16:
    case HelperKind::TryWr32: return stand_in_write_check_stub(c, b, kind);
    case HelperKind::Wtlb:
    case HelperKind::WtlbSt: return stand_in_wtlb_stub(c, b, kind == HelperKind::WtlbSt);
    default: FAIL() << "no stand-in for stub kind " << static_cast<int>(kind);
  }
  const auto fault = b.new_label();
  auto words = [&](const std::vector<std::string>& lines) { c.lines(lines); };
  auto byte_page = [&](std::uint32_t k) {
    words({"add w10, w1, #" + std::to_string(k), "lsr w11, w10, #12", "ldr x11, [x13, x11, lsl #3]"});
    c.op({ColdKind::CbzLabel, 1, pack(11, fault.index)});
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
  if (no_page) words({"mov x11, xzr"});
  words({"mov w12, #0", "ldur x3, [x22, #-0x20]", "mov w16, #0x2000", "mov w17, #0x2000", "ret"});
  c.op({ColdKind::BindLabel, fault.index});
  fault_tail(c);
}

// Stand-in write check: a store inside one directly writable page is stored
// and stamped (x0 its page record, x11 the host page, w10 the page offset);
// anything else goes the stand-in runtime way with x11 = 0.
inline void stand_in_write_check_stub(Listing& c, a64_elf::A64ObjectBuilder& b, HelperKind kind) {
  const std::uint32_t log2 = static_cast<std::uint32_t>(kind) - static_cast<std::uint32_t>(HelperKind::TryWr8);
  const char* const stores[] = {"strb w2, [x11, w10, uxtw]", "strh w2, [x11, w10, uxtw]", "str w2, [x11, w10, uxtw]"};
  const HelperKind runtime_kinds[] = {HelperKind::Wr8, HelperKind::Wr16, HelperKind::Wr32};
  const auto runtime = b.new_label();
  c.lines({"lsr w9, w1, #20", "ldr x0, [x22, x9, lsl #3]"});
  c.op({ColdKind::CbzLabel, 1, pack(0, runtime.index)});
  c.lines({"ubfx x9, x1, #12, #8", "add x0, x0, x9, lsl #5", "ldr x11, [x0, #8]"});
  c.op({ColdKind::CbzLabel, 1, pack(11, runtime.index)});
  c.lines({"and w10, w1, #0xfff", "cmp w10, #" + std::to_string(4096 - (1u << log2))});
  c.op({ColdKind::BCondLabel, 8, runtime.index});
  c.lines({stores[log2], "ldur x3, [x22, #-0x20]", "add x3, x3, #1", "stur x3, [x22, #-0x20]", "str x3, [x0, #0x10]",
           "mov w12, #0", "ret"});
  c.op({ColdKind::BindLabel, runtime.index});
  stand_in_stub(c, b, runtime_kinds[log2], true);
}


// Several bodies in one buffer, entered through a prelude that jumps to the
// offset in x27; each keeps the return address in x28 across the stub calls and
// has a normal end (x0 = 0x77), its exits (return with their x0, x1) and its
// cold paths. The stand-in stubs follow the last body.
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
  std::vector<std::size_t> entries;

  Rig() {
    for (auto w : a64_mc::assemble({"adr x26, #0", "add x26, x26, x27", "br x26"})) em.builder.emit_instruction_word(w);
  }

  void add(const std::function<void(FnEmitter&, MemoryEmitter&)>& body) {
    constexpr std::uint32_t kMovX28X30 = 0xAA1E03FC, kMovX30X28 = 0xAA1C03FE;
    FnEmitter e = em.context(program.functions[0]);
    MemoryEmitter m{e};
    body(e, m);
    auto& b = em.builder;
    entries.push_back(b.current_offset());
    b.emit_instruction_word(kMovX28X30);
    e.main_stream().flush_into(b);
    b.emit_instruction_word(0xD2800EE0);  // MOVZ X0, #0x77
    b.emit_instruction_word(kMovX30X28);
    b.emit_instruction_word(emit_ops::kRet);
    for (auto l : e.exit_labels) b.bind_label(l);
    b.emit_instruction_word(kMovX30X28);
    b.emit_instruction_word(emit_ops::kRet);
    e.cold_stream().flush_into(b);
    if (e.vfp_helper_used) {
      // The VFP runtime entry stands in as a recorder that changes nothing.
      b.bind_label(e.vfp_helper_far_label);
      b.emit_instruction_word(0x72A00001u | (kPc >> 16) << 5);  // MOVK W1, #hi, LSL #16
      b.bind_label(e.vfp_helper_label);
      static const auto recorder = a64_mc::assemble({"str w0, [x21, #0xe0]", "str w1, [x21, #0xe4]",
                                                     "ldr w9, [x21, #0xe8]", "add w9, w9, #1",
                                                     "str w9, [x21, #0xe8]", "mov x0, xzr", "ret"});
      for (auto w : recorder) b.emit_instruction_word(w);
    }
    e.main_stream().clear();
    e.cold_stream().clear();
  }

  // Runs every case in the body its x27 names.
  std::vector<Case> run(const std::vector<Case>& cases) {
    auto& b = em.builder;
    Listing stubs;
    // Upper-half entries (instruction addresses from 0x10000) complete w3 and fall into their stub.
    for (auto [key, label] : em.scratch.helpers.by_kind_hi16()) {
      stubs.op({ColdKind::BindLabel, label.index});
      stubs.line("movk w3, #" + std::to_string(key.second) + ", lsl #16");
      stubs.op({ColdKind::BLabel, em.scratch.helpers.by_kind().at(key.first).index});
    }
    for (auto [kind, label] : em.scratch.helpers.by_kind()) {
      stubs.op({ColdKind::BindLabel, label.index});
      stand_in_stub(stubs, b, kind);
    }
    ColdBuf code;
    stubs.into(code);
    code.flush_into(b);
    return a64_exec::run(a64_exec::text_words(std::move(b)), cases);
  }
};

inline std::uint64_t guest_bytes(const Case& c, std::uint32_t addr, std::uint32_t size) {
  std::uint64_t v = 0;
  for (std::uint32_t k = 0; k < size; ++k) v |= std::uint64_t{c.mem[*window_of(addr + k)]} << (8 * k);
  return v;
}

inline bool reachable(std::uint32_t addr, std::uint32_t size, bool write) {
  for (std::uint32_t k = 0; k < size; ++k) {
    auto w = window_of(addr + k);
    if (!w || (write && *w >= kRo && *w < kNext)) return false;
  }
  return true;
}

inline void expect_fault(const Case& before, const Case& after, std::uint32_t addr, const std::string& what) {
  EXPECT_EQ(after.x[0], std::uint64_t{kPc} << 32 | 4) << what;
  EXPECT_EQ(static_cast<std::uint32_t>(after.x[1]), addr) << what;
  EXPECT_EQ(after.u64(kCounters + 0x38), before.u64(kCounters + 0x38) + 1) << what;
  EXPECT_EQ(after.u32(kCtx + 0x4c), kBudget) << what;
  EXPECT_EQ(std::memcmp(after.mem + kFlat, before.mem + kFlat, kGuestBytes), 0) << what << ": guest memory changed";
}

}  // namespace arm32_to_a64::emitter::memory_rig

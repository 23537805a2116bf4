// Bodies of the block-transfer, zero-operand-check, VFP, budget and
// write-TLB stubs. The block transfers try up to two consecutive pages without
// a frame and only build one on the runtime path; the zero-operand checks are
// one table of bodies sharing the same two-label end. Besides x19-x23 and w4
// the block transfers keep w14 on every path: block copies hold their base
// there across the ldm and stm calls.
#include <cstdint>

#include "arm32_to_a64/runtime/helpers.hpp"
#include "arm32_to_a64/runtime/helpers_asm.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::helpers {

using a64_elf::LabelId;
namespace abi = runtime_abi;

namespace {

constexpr std::uint32_t kCtx = abi::reg::kContext;     // x20
constexpr std::uint32_t kSt = abi::reg::kState;        // x21
constexpr std::uint32_t kRt = abi::reg::kRegionTable;  // x22
constexpr std::uint32_t kVfp = abi::reg::kVfpBlock;    // x23
constexpr std::uint32_t kCacheReset = abi::reg::kMemCacheReset;

void reload_generation(StubAsm& a) {
  a.ldr_x(9, kCtx, abi::ctx::kMemory);
  a.ldr_x(3, 9, abi::mem::kWriteGeneration);
}

// Fast-path refusals shared by the block transfers: an unaligned address, and
// with `list` an empty list.
void transfer_guards(StubAsm& a, bool list, LabelId fail) {
  a.tst_w_imm(1, 3);
  a.b_cond(kNe, fail);
  if (list) a.cbz(0, 2, fail);
}
// The page of w1 in page_reg and the next page in w11, refusing the last page
// of the address space.
void page_pair(StubAsm& a, std::uint32_t page_reg, LabelId fail) {
  a.lsr_w(page_reg, 1, 12);
  a.add_w_imm(11, page_reg, 1);
  a.tbnz(11, 20, fail);
}

// Page records of w1's page (x12, host in x13 advanced to w1's offset) and of
// the next page w11 (x15, host x16); w11 = words left in the first page.
void write_page_pair(StubAsm& a, LabelId fail, bool vfp_source) {
  a.lsr_w(9, 1, abi::region::kRegionShift);
  a.ldr_x_idx(12, kRt, 9);
  a.cbz(1, 12, fail);
  a.ubfx_x(9, 1, 12, 8);
  a.add_x_lsl(12, 12, 9, 5);
  a.ldr_x(13, 12, abi::region::kRecordHost);
  a.cbz(1, 13, fail);
  a.lsr_w(9, 11, 8);
  a.ldr_x_idx(15, kRt, 9);
  a.cbz(1, 15, fail);
  a.and_w_imm(9, 11, 0xff);
  a.add_x_lsl(15, 15, 9, 5);
  a.ldr_x(16, 15, abi::region::kRecordHost);
  a.cbz(1, 16, fail);
  a.and_w_imm(9, 1, 0xfff);
  a.add_x_uxtw(13, 13, 9);
  a.mov_w_imm(11, 0x1000);
  a.sub_w(11, 11, 9);
  a.lsr_w(11, 11, 2);
  if (vfp_source) a.add_x_uxtw(1, kVfp, 10);
  a.mov_w(0, kZr);
  a.mov_w(10, kZr);
}

// One word from w9 to the first page (while w11 words remain there) or the next.
void store_word_two_pages(StubAsm& a, LabelId next) {
  const LabelId second = a.label();
  a.cbz(0, 11, second);
  a.str_w(9, 13, 0);
  a.add_x_imm(13, 13, 4);
  a.sub_w_imm(11, 11, 1);
  a.add_w_imm(0, 0, 1);
  a.b(next);
  a.bind(second);
  a.str_w(9, 16, 0);
  a.add_x_imm(16, 16, 4);
  a.add_w_imm(10, 10, 1);
}

// The generation stamps of a two-page store: w0 words went to the first page
// (record x12), w10 to the second (record x15); a carry clears the wrap byte.
void stamp_two_pages(StubAsm& a) {
  const LabelId l4 = a.label();
  const LabelId l5 = a.label();
  const LabelId l6 = a.label();
  a.ldur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
  a.adds_x(3, 3, 0);
  a.b_cond(kHs, l5);
  a.str_x(3, 12, abi::region::kRecordGeneration);
  a.cbz(0, 10, l4);
  a.adds_x(3, 3, 10);
  a.b_cond(kHs, l6);
  a.str_x(3, 15, abi::region::kRecordGeneration);
  a.bind(l4);
  a.stur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.ret();
  a.bind(l5);
  a.str_x(3, 12, abi::region::kRecordGeneration);
  a.sturb(kZr, kRt, abi::mem::kWrapByteFromX22);
  a.cbz(0, 10, l4);
  a.add_x(3, 3, 10);
  a.str_x(3, 15, abi::region::kRecordGeneration);
  a.b(l4);
  a.bind(l6);
  a.str_x(3, 15, abi::region::kRecordGeneration);
  a.sturb(kZr, kRt, abi::mem::kWrapByteFromX22);
  a.b(l4);
}

// The runtime path of ldm and stm, from the frame set-up to the return.
void block_runtime_path(StubContext& c, bool store) {
  StubAsm& a = c.a;
  const std::uint32_t frame = c.frame_size();
  const LabelId ok = a.label();
  const LabelId out = a.label();
  c.frame_setup(frame);
  if (store) {
    c.sampling_entry(abi::sampling::kSlotBlockStore, abi::sampling::kSlowBlockStore, 32);
  } else {
    c.sampling_entry(abi::sampling::kSlotBlockLoad, abi::sampling::kSlowBlockLoad, 32);
  }
  a.stp_w(14, 3, kSp, 0x10);
  a.str_w(4, kSp, 0x18);
  a.ldr_x(0, kCtx, abi::ctx::kMemory);
  if (store) {
    a.add_w_imm(3, 3, 8);
    a.mov_x(4, kSt);
    a.bl_sym(c.import(abi::import::kStm));
  } else {
    a.mov_x(3, kSt);
    a.bl_sym(c.import(abi::import::kLdm));
  }
  a.tbnz(0, 32, ok);
  a.mov_w(2, 0);
  a.ldr_w(4, kSp, 0x18);
  a.str_w(4, kCtx, abi::ctx::kBudget);
  a.ldr_w(1, kSp, 0x14);
  c.fault_exit(out);
  a.bind(ok);
  a.ldr_w(14, kSp, 0x10);
  a.ldr_w(4, kSp, 0x18);
  reload_generation(a);
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.mov_w_imm(17, kCacheReset);
  a.bind(out);
  c.sampling_exit(32);
  c.frame_teardown(frame);
  a.ret();
}

void emit_ldm(StubContext& c) {
  StubAsm& a = c.a;
  const LabelId l0 = a.label(), l1 = a.label(), l2 = a.label(), l3 = a.label();
  transfer_guards(a, true, l0);
  page_pair(a, 10, l0);
  a.ldr_x(9, kCtx, abi::ctx::kMemory);
  a.ldr_x(9, 9, abi::mem::kPageTable);
  a.ldr_x_idx(12, 9, 10);
  a.cbz(1, 12, l0);
  a.ldr_x_idx(13, 9, 11);
  a.cbz(1, 13, l0);
  a.lsl_w(11, 11, 12);
  a.mov_w(15, 1);
  a.mov_w(16, 2);
  a.mov_w(0, kZr);
  a.bind(l1);
  a.cmp_w(15, 11);
  a.csel_x(9, 12, 13, kLo);
  a.ldst_uxtw(2, true, 10, 9, 15, false);
  a.rbit_w(9, 16);
  a.clz_w(9, 9);
  a.cmp_w_imm(9, 15);
  a.b_cond(kEq, l2);
  a.ldst_uxtw(2, false, 10, kSt, 9, true);
  a.b(l3);
  a.bind(l2);
  a.mov_w(0, 10);
  a.bind(l3);
  a.add_w_imm(15, 15, 4);
  a.sub_w_imm(9, 16, 1);
  a.and_w(16, 16, 9);
  a.cbnz(0, 16, l1);
  reload_generation(a);
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.ret();
  a.bind(l0);
  block_runtime_path(c, false);
}

void emit_stm(StubContext& c) {
  StubAsm& a = c.a;
  const LabelId l0 = a.label(), l1 = a.label(), l3 = a.label();
  transfer_guards(a, true, l0);
  a.tbnz(2, 15, l0);
  page_pair(a, 10, l0);
  write_page_pair(a, l0, false);
  a.bind(l1);
  a.rbit_w(9, 2);
  a.clz_w(9, 9);
  a.ldst_uxtw(2, true, 9, kSt, 9, true);
  store_word_two_pages(a, l3);
  a.bind(l3);
  a.sub_w_imm(9, 2, 1);
  a.and_w(2, 2, 9);
  a.cbnz(0, 2, l1);
  stamp_two_pages(a);
  a.bind(l0);
  block_runtime_path(c, true);
}

// The refusal of vldm and vstm: outcome 1, the caller falls back.
void vfp_transfer_refusal(StubAsm& a, LabelId l0) {
  a.bind(l0);
  a.mov_w_imm(12, 1);
  a.mov_w_imm(16, kCacheReset);
  a.ret();
}

void emit_vldm(StubContext& c) {
  StubAsm& a = c.a;
  const LabelId l0 = a.label(), l1 = a.label();
  transfer_guards(a, false, l0);
  page_pair(a, 9, l0);
  a.ldr_x(15, kCtx, abi::ctx::kMemory);
  a.ldr_x(16, 15, abi::mem::kPageTable);
  a.ldr_x_idx(12, 16, 9);
  a.cbz(1, 12, l0);
  a.ldr_x_idx(13, 16, 11);
  a.cbz(1, 13, l0);
  a.lsl_w(11, 11, 12);
  a.add_x_uxtw(16, kVfp, 10);
  a.mov_w(10, 1);
  a.bind(l1);
  a.cmp_w(10, 11);
  a.csel_x(9, 12, 13, kLo);
  a.ldst_uxtw(2, true, 0, 9, 10, false);
  a.str_w(0, 16, 0);
  a.add_x_imm(16, 16, 4);
  a.add_w_imm(10, 10, 4);
  a.subs_w_imm(2, 2, 1);
  a.b_cond(kNe, l1);
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.ret();
  vfp_transfer_refusal(a, l0);
}

void emit_vstm(StubContext& c) {
  StubAsm& a = c.a;
  const LabelId l0 = a.label(), l1 = a.label(), l3 = a.label();
  transfer_guards(a, false, l0);
  page_pair(a, 9, l0);
  write_page_pair(a, l0, true);
  a.bind(l1);
  a.ldr_w(9, 1, 0);
  a.add_x_imm(1, 1, 4);
  store_word_two_pages(a, l3);
  a.bind(l3);
  a.subs_w_imm(2, 2, 1);
  a.b_cond(kNe, l1);
  stamp_two_pages(a);
  vfp_transfer_refusal(a, l0);
}

// The zero-operand checks: w10 = 0 (the zero case, L0) or 1 (L1).
void emit_zero_check(StubContext& c, HelperKind k) {
  StubAsm& a = c.a;
  const LabelId l0 = a.label(), l1 = a.label(), l2 = a.label();
  constexpr std::uint32_t kMag = 0x7fffffff, kExp = 0x7f800000, kSign = 0x80000000;
  a.tst_w_imm(9, kMag);
  a.b_cond(kNe, l1);
  // Both magnitudes of the pair (w10, w11) or (w12, w13): 0 only with a
  // finite partner, else a zero when one is zero and the other has an exponent.
  auto product_pair = [&](std::uint32_t x, std::uint32_t y, std::uint32_t t) {
    a.ands_w_imm(x, x, kMag);
    a.and_w_imm(y, y, kMag);
    a.ccmp_imm(0, y, 0, 4, kNe);
    a.b_cond(kNe, l1);
    a.orr_w(t, x, y);
    a.cbz(0, t, l0);
    a.tst_w_imm(t, kExp);
    a.b_cond(kEq, l1);
  };
  switch (k) {
    case HelperKind::ZaSqrt:
      a.tst_w_imm(10, kMag);
      a.b_cond(kNe, l1);
      break;
    case HelperKind::ZaMul:
      product_pair(10, 11, 12);
      break;
    case HelperKind::ZaDiv:
      a.and_w_imm(10, 10, kMag);
      a.and_w_imm(11, 11, kMag);
      a.cbnz(0, 10, l2);
      a.cmp_w_imm_lsl12(11, 0x800);
      a.b_cond(kLo, l1);
      a.b(l0);
      a.bind(l2);
      a.mov_w_imm(12, kExp);
      a.cmp_w(11, 12);
      a.b_cond(kNe, l1);
      a.tst_w_imm(10, kExp);
      a.b_cond(kEq, l1);
      break;
    case HelperKind::ZaAdd:
    case HelperKind::ZaSub:
      a.eor_w(12, 10, 11);
      if (k == HelperKind::ZaAdd) a.eor_w_imm(12, 12, kSign);
      a.cbz(0, 12, l2);
      a.orr_w(12, 10, 11);
      a.tst_w_imm(12, kMag);
      a.b_cond(kNe, l1);
      a.b(l0);
      a.bind(l2);
      a.and_w_imm(12, 10, kMag);
      a.cbz(0, 12, l0);
      a.tst_w_imm(12, kExp);
      a.b_cond(kEq, l1);
      break;
    default:  // ZaVmla, ZaVmls
      a.orr_w(9, 10, 11);
      a.tst_w_imm(9, kMag);
      a.b_cond(kNe, l2);
      product_pair(12, 13, 9);
      a.b(l0);
      a.bind(l2);
      a.eor_w(9, 10, 11);
      if (k == HelperKind::ZaVmla) a.eor_w_imm(9, 9, kSign);
      a.cbnz(0, 9, l1);
      a.tst_w_imm(10, kExp);
      a.b_cond(kEq, l1);
      break;
  }
  a.bind(l0);
  if (c.sampling) c.count_helper(abi::sampling::kSlotZeroCheck);
  a.mov_w(10, kZr);
  a.ret();
  a.bind(l1);
  a.mov_w_imm(10, 1);
  a.ret();
}

void emit_vfp_exec(StubContext& c, std::uint32_t mode) {
  StubAsm& a = c.a;
  constexpr std::uint32_t kFrame = 0x60;
  const LabelId l0 = a.label(), l1 = a.label();
  c.frame_setup(kFrame);
  a.stp_x(5, 6, kSp, 0x20);
  a.stp_x(7, 8, kSp, 0x30);
  a.stp_x(15, 16, kSp, 0x40);
  a.stp_x(17, 0, kSp, 0x50);
  c.sampling_entry(abi::sampling::kSlotVfpExec, abi::sampling::kSlowVfpExec, 24);
  a.str_x(kVfp, kSp, 0x10);
  a.add_x_imm(2, kSp, 0x10);
  a.str_w(4, kCtx, abi::ctx::kBudget);
  a.mov_x(3, kCtx);
  a.mov_x(4, kSt);
  a.mov_w_imm(5, mode);
  a.bl_sym(c.import(abi::import::kExecVfp));
  a.and_x_imm(0, 0, 0xffffffff000000ffull);
  reload_generation(a);
  a.ldp_x(5, 6, kSp, 0x20);
  a.ldp_x(7, 8, kSp, 0x30);
  a.ldp_x(15, 16, kSp, 0x40);
  a.ldp_x(17, 9, kSp, 0x50);
  // Coprocessor 10/11 data processing keeps the memory-cache registers.
  a.word(0x5281C20Au);  // MOVZ W10, #0xe10
  a.word(0x72A1E00Au);  // MOVK W10, #0xf00, LSL #16
  a.and_w(10, 9, 10);
  a.word(0x5281400Bu);  // MOVZ W11, #0xa00
  a.word(0x72A1C00Bu);  // MOVK W11, #0xe00, LSL #16
  a.cmp_w(10, 11);
  a.b_cond(kNe, l0);
  a.lsr_w(10, 9, 28);
  a.cmp_w_imm(10, 15);
  a.b_cond(kNe, l1);
  a.bind(l0);
  a.mov_w_imm(16, kCacheReset);
  a.mov_w_imm(17, kCacheReset);
  a.bind(l1);
  c.sampling_exit(24);
  c.frame_teardown(kFrame);
  a.ret();
}

void emit_blim(StubAsm& a) {
  a.str_w(kZr, kCtx, abi::ctx::kBudget);
  a.ldr_x(9, kCtx, abi::ctx::kCounters);
  a.ldr_x(10, 9, abi::counters::kBudgetExits);
  a.add_x_imm(10, 10, 1);
  a.str_x(10, 9, abi::counters::kBudgetExits);
  a.movz_x(0, static_cast<std::uint32_t>(abi::ExitCode::BudgetExhausted));
  a.orr_x_lsl(0, 0, 3, 32);
  a.mov_x(1, kZr);
  a.ret();
}

void emit_wtlb(StubAsm& a, bool stamp) {
  const LabelId l0 = a.label();
  a.lsr_w(11, 13, abi::region::kRegionShift);
  a.ldr_x_idx(0, kRt, 11);
  a.and_w_imm(10, 13, 0xfff);
  a.cbz(1, 0, l0);
  a.ubfx_x(11, 13, 12, 8);
  a.add_x_lsl(0, 0, 11, 5);
  a.ldr_x(12, 0, abi::region::kRecordHost);
  if (stamp) {
    a.cbz(1, 12, l0);
    a.ldur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
    a.add_x_imm(3, 3, 1);
    a.stur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
    a.str_x(3, 0, abi::region::kRecordGeneration);
  }
  a.lsr_w(11, 13, 12);
  a.ret();
  a.bind(l0);
  a.mov_x(12, kZr);
  a.ret();
}

}  // namespace

void emit_transfer_body(StubContext& c, HelperKind kind) {
  switch (kind) {
    case HelperKind::Ldm: emit_ldm(c); break;
    case HelperKind::Stm: emit_stm(c); break;
    case HelperKind::Vldm: emit_vldm(c); break;
    case HelperKind::Vstm: emit_vstm(c); break;
    case HelperKind::Vfp0: emit_vfp_exec(c, 0); break;
    case HelperKind::Vfp1: emit_vfp_exec(c, 1); break;
    case HelperKind::Vfp2: emit_vfp_exec(c, 2); break;
    case HelperKind::Blim: emit_blim(c.a); break;
    case HelperKind::Wtlb: emit_wtlb(c.a, false); break;
    case HelperKind::WtlbSt: emit_wtlb(c.a, true); break;
    default: emit_zero_check(c, kind); break;
  }
}

}  // namespace arm32_to_a64::helpers

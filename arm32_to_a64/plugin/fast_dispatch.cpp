// The routines are fixed code: their registers never vary, so each routine is
// written as its listing through the stub assembler's forms (the same forms
// the helper stubs use), and only the branches to local labels and the symbol
// references go through the builder's fixups. The hit path of an indirect
// transfer builds no frame; frames exist only around the runtime calls of the
// miss paths, with call-frame information that remembers and restores the
// frameless state around them.
#include "arm32_to_a64/plugin/fast_dispatch.hpp"

#include <cstdint>

#include "arm32_to_a64/runtime/helpers_asm.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::helpers {
namespace {

namespace abi = runtime_abi;
using a64_elf::A64ObjectBuilder;
using a64_elf::LabelId;
using a64_elf::SymId;
using Shift = a64_elf::encode::A64Shift;

// DWARF numbers of the saved registers.
constexpr std::uint32_t kFp = 29, kLr = 30;

// Fixed registers of the routines: x20 context, x21 guest state, x23 VFP
// block, w3 the guest pc, w4 the budget, x11 the entry record.
constexpr std::uint32_t kCtx = 20, kState = 21, kVfp = 23;

struct Syms {
  SymId cache, find_entry, call_external;
  SymId sample_pc, helper_counts;
  bool sampling = false;
};

class Writer : public StubAsm {
 public:
  Writer(A64ObjectBuilder& b, const Syms& s) : StubAsm(b), s_(s) {}

  // Index of the pc's bucket, x10 = cache, x11 = the slot to use.
  void cache_probe() {
    eor_w_shifted(9, 3, 3, Shift::Lsr, 11);
    ubfx_w(9, 9, 2, 11);
    adr_sym(10, s_.cache);
    add_x_lsl(13, 10, 9, 4);
    ldp_x(11, 12, 13, 0);
    cmp_slot_pc();
    csel_x(11, 11, 12, kEq);
  }
  void cmp_slot_pc() { cmp_x_shifted(3, 11, Shift::Lsr, 32); }

  void count_helper(std::uint32_t slot) {
    if (!s_.sampling) return;
    adr_sym(9, s_.helper_counts);
    ldr_x(10, 9, 8 * slot);
    add_x_imm(10, 10, 1);
    str_x(10, 9, 8 * slot);
  }
  // While the runtime runs, the sample pc names the slot; the old value waits at [sp + d].
  void sampling_enter(std::uint32_t slot, std::uint32_t d) {
    if (!s_.sampling) return;
    count_helper(slot);
    adr_sym(9, s_.sample_pc);
    ldr_w(10, 9, 0);
    str_w(10, kSp, d);
    mov_w_imm(11, abi::sampling::kRuntimeCallPcBase + slot);
    str_w(11, 9, 0);
  }
  void sampling_leave(std::uint32_t d) {
    if (!s_.sampling) return;
    adr_sym(9, s_.sample_pc);
    ldr_w(10, kSp, d);
    str_w(10, 9, 0);
  }

  // stp x29, x30, [sp, #-size]! and mov x29, sp with their call-frame rules.
  void push_frame(std::uint32_t size) {
    stp_x_pre(kFp, kLr, -std::int64_t(size));
    builder().cfi_def_cfa_offset(size);
    builder().cfi_offset(kFp, -std::int32_t(size));
    builder().cfi_offset(kLr, 8 - std::int32_t(size));
    mov_fp_sp();
  }
  void pop_frame(std::uint32_t size) {
    ldp_x_post(kFp, kLr, size);
    builder().cfi_def_cfa_offset(0);
  }
  // stp/str of the callee-saved registers at [sp, #off] with their rules (frame of size).
  void save_pair(std::uint32_t r1, std::uint32_t r2, std::uint32_t off, std::uint32_t size) {
    stp_x(r1, r2, kSp, off);
    builder().cfi_offset(r1, std::int32_t(off) - std::int32_t(size));
    builder().cfi_offset(r2, std::int32_t(off) + 8 - std::int32_t(size));
  }

  // Miss path: ask the runtime for the entry record of w3, keeping w3 and w4.
  void find_entry_call(LabelId found) {
    builder().cfi_remember_state();
    push_frame(32);
    stp_w(3, 4, kSp, 16);
    mov_w(0, 3);
    bl_sym(s_.find_entry);
    mov_x(11, 0);
    ldp_w(3, 4, kSp, 16);
    pop_frame(32);
    cbnz(1, 11, found);
    builder().cfi_restore_state();
  }

  // x16 = fast entry of the record in xn, flags = its owner pc against w3.
  void load_record(std::uint32_t n) {
    ldr_w(12, n, 4);
    ldr_x(16, n, 8);
    cmp_w(12, 3);
  }
  // Fast entry of the record in x11: entered with w0 = 0 only when it owns w3.
  void record_entry(LabelId mismatch) {
    load_record(11);
    b_cond(kNe, mismatch);
    mov_w(0, kZr);
    br(16);
  }

  // Hit path: slot pc == w3, offset non-zero and even.
  void cache_hit_or(LabelId miss) {
    cache_probe();
    eor_x_shifted(9, 3, 11, Shift::Lsr, 32);
    adds_x_shifted(9, 9, 11, Shift::Lsl, 63);
    ccmp_imm(0, 11, 0, 4, kEq);
    b_cond(kEq, miss);
    mov_w(0, kZr);
    add_x_sxtw(16, 10, 11);
    br(16);
  }

  void continue_at_w3() {
    mov_w(9, 3);
    movz_x(0, 1);
    orr_x_lsl(0, 0, 9, 32);
    ret();
  }

  // x20/x21 from x1/x2, x23 the VFP block, x19 the page table, x22 the region table.
  void enter_records() {
    mov_x(kCtx, 1);
    mov_x(kState, 2);
  }
  void load_records() {
    ldr_x(kVfp, 0, 0);
    ldr_x(9, kCtx, 0);
    ldr_x(19, 9, 0x50);
    add_x_imm(22, 9, 0x58);
  }
  void store_budget() { str_w(4, kCtx, 0x4c); }
  void load_budget() { ldr_w(4, kCtx, 0x4c); }
  // Enters x16; an exit pair of 0 means "returned" and becomes the guest lr
  // (read through wr) as the next pc. Then the status code in w9 against 1
  // ("continue").
  void enter_fast_entry(std::uint32_t r) {
    const LabelId exit = label();
    blr(16);
    cbnz(1, 0, exit);
    ldr_w(r, kState, 0x38);  // lr
    lsl_x(0, r, 32);
    bind(exit);
    and_w_imm(9, 0, 0xff);
    cmp_w_imm(9, 1);
  }

  const Syms& syms() const { return s_; }

 private:
  const Syms& s_;
};

void emit_indirect(Writer& w) {
  auto& b = w.builder();
  const LabelId l0 = w.label(), l1 = w.label(), l2 = w.label(), l3 = w.label(), l4 = w.label(), l5 = w.label();
  w.count_helper(abi::sampling::kSlotIndirect);
  w.cache_hit_or(l1);
  w.bind(l0);
  w.record_entry(l2);
  w.bind(l1);
  w.cmp_slot_pc();
  w.b_cond(kNe, l3);
  w.cbz(0, 11, l4);
  w.bind(l2);
  w.continue_at_w3();
  w.bind(l3);
  w.find_entry_call(l0);
  // No compiled entry: the runtime runs the target; status 0 becomes "continue".
  w.bind(l4);
  b.cfi_remember_state();
  w.push_frame(32);
  w.sampling_enter(abi::sampling::kSlotIndirectExternal, 24);
  w.str_x(kVfp, kSp, 16);
  w.add_x_imm(2, kSp, 16);
  w.store_budget();
  w.mov_w(1, 3);
  w.mov_x(0, kCtx);
  w.mov_x(3, kState);
  w.bl_sym(w.syms().call_external);
  w.and_x_imm(0, 0, 0xffffffff000000ffull);
  w.cbnz(0, 0, l5);
  w.orr_x_imm(0, 0, 1);
  w.bind(l5);
  w.load_budget();
  w.sampling_leave(24);
  w.pop_frame(32);
  w.ret();
  b.cfi_restore_state();
}

void emit_tail_indirect(Writer& w) {
  const LabelId t0 = w.label(), t1 = w.label(), t3 = w.label();
  w.count_helper(abi::sampling::kSlotTailIndirect);
  w.cache_hit_or(t1);
  w.bind(t0);
  w.record_entry(t3);
  w.bind(t1);
  w.cmp_slot_pc();
  w.b_cond(kEq, t3);
  w.find_entry_call(t0);
  w.bind(t3);
  w.continue_at_w3();
}

void emit_run_loop(Writer& w, SymId find_entry, SymId sample_pc, bool sampling) {
  const LabelId u0 = w.label(), u1 = w.label(), u2 = w.label(), u4 = w.label(), u5 = w.label();
  w.push_frame(96);
  w.save_pair(19, 20, 0x10, 96);
  w.save_pair(21, 22, 0x20, 96);
  w.save_pair(kVfp, 26, 0x30, 96);
  w.enter_records();
  w.mov_w(26, 4);  // stop pc
  w.mov_x(11, 5);  // entry record
  w.load_records();
  w.load_budget();
  w.bind(u0);
  w.load_record(11);
  w.cset_w(0, kNe);
  w.bind(u1);
  w.enter_fast_entry(3);
  // Codes 0 and 1 continue at the pc in bits 32-63 unless budget or stop pc say no.
  w.b_cond(kHi, u5);
  w.cbz(0, 4, u4);
  w.lsr_x(3, 0, 32);
  w.cmp_w(3, 26);
  w.b_cond(kEq, u4);
  w.count_helper(abi::sampling::kSlotRunLoopLookup);
  w.cache_probe();
  w.cmp_slot_pc();
  w.ccmp_imm(0, 11, 0, 4, kEq);
  w.b_cond(kEq, u2);
  w.and_w_imm(0, 11, 1);
  w.and_w_imm(11, 11, 0xfffffffe);
  w.add_x_sxtw(16, 10, 11);
  w.b(u1);
  w.bind(u2);
  w.cmp_slot_pc();
  w.b_cond(kEq, u4);
  w.stp_x(0, 1, kSp, 0x40);
  w.stp_w(3, 4, kSp, 0x50);
  w.mov_w(0, 3);
  w.bl_sym(find_entry);
  w.mov_x(11, 0);
  w.ldp_x(0, 1, kSp, 0x40);
  w.ldp_w(3, 4, kSp, 0x50);
  w.cbnz(1, 11, u0);
  w.bind(u4);
  w.mov_x(1, kZr);
  w.bind(u5);
  if (sampling) {
    w.adr_sym(9, sample_pc);
    w.str_w(kZr, 9, 0);
  }
  w.store_budget();
  w.ldp_x(kVfp, 26, kSp, 0x30);
  w.ldp_x(21, 22, kSp, 0x20);
  w.ldp_x(19, 20, kSp, 0x10);
  w.pop_frame(96);
  w.ret();
}

void emit_call_one(Writer& w) {
  w.push_frame(64);
  w.save_pair(19, 20, 0x10, 64);
  w.save_pair(21, 22, 0x20, 64);
  w.str_x(kVfp, kSp, 0x30);
  w.builder().cfi_offset(kVfp, -16);
  w.enter_records();
  w.load_records();
  w.load_record(4);
  w.cset_w(0, kNe);
  w.load_budget();
  w.enter_fast_entry(9);
  w.csel_x(1, kZr, 1, kLs);
  w.store_budget();
  w.ldr_x(kVfp, kSp, 0x30);
  w.ldp_x(21, 22, kSp, 0x20);
  w.ldp_x(19, 20, kSp, 0x10);
  w.pop_frame(64);
  w.ret();
}

}  // namespace

void emit_fast_dispatch_helpers(A64ObjectBuilder& b, bool sample_profile) {
  Syms s;
  s.cache = b.intern_sym(abi::sym::kFastEntryCache);
  s.find_entry = b.intern_sym(abi::import::kFindEntry);
  s.call_external = b.intern_sym(abi::import::kCallExternal);
  s.sampling = sample_profile;
  if (sample_profile) {
    s.sample_pc = b.intern_sym(abi::sym::kSamplePc);
    s.helper_counts = b.intern_sym(abi::sym::kHelperCounts);
    b.intern_sym(abi::sym::kFnSlow);
  }
  b.switch_section(abi::sym::kDispatchSection, a64_elf::SHF_ALLOC | a64_elf::SHF_EXECINSTR, 4);
  Writer w(b, s);
  const struct {
    const char* name;
    void (*emit)(Writer&, const Syms&);
  } routines[] = {
      {abi::sym::kIndirect, [](Writer& w, const Syms&) { emit_indirect(w); }},
      {abi::sym::kTailIndirect, [](Writer& w, const Syms&) { emit_tail_indirect(w); }},
      {abi::sym::kRunLoop,
       [](Writer& w, const Syms& s) { emit_run_loop(w, s.find_entry, s.sample_pc, s.sampling); }},
      {abi::sym::kCallOne, [](Writer& w, const Syms&) { emit_call_one(w); }},
  };
  for (const auto& r : routines) {
    b.align(4);
    const SymId sym = b.define_func_sym(r.name, /*hidden=*/true);
    b.cfi_startproc();
    r.emit(w, s);
    b.cfi_endproc();
    b.set_sym_size(sym);
  }
}

}  // namespace arm32_to_a64::helpers

// The routines are fixed code: their registers never vary, so every word is
// a finished constant from the tables below, and only the branches to local
// labels and the symbol references go through the builder's fixups. The
// hit path of an indirect transfer builds no frame; frames exist only around
// the runtime calls of the miss paths, with call-frame information that
// remembers and restores the frameless state around them.
#include "arm32_to_a64/fast_dispatch.hpp"

#include <cstdint>
#include <initializer_list>

#include "arm32_to_a64/emit_ops.hpp"
#include "arm32_to_a64/runtime_abi.hpp"

namespace arm32_to_a64::helpers {
namespace {

namespace abi = runtime_abi;
using a64_elf::A64ObjectBuilder;
using a64_elf::FixupKind;
using a64_elf::LabelId;
using a64_elf::SymId;

// Condition codes of B.cond.
constexpr std::uint32_t kEq = 0, kNe = 1, kHi = 8;

// Fixed words of the routines.
constexpr std::uint32_t kEorBucket = 0x4A432C69;       // eor w9, w3, w3, lsr #11
constexpr std::uint32_t kUbfxBucket = 0x53023129;      // ubfx w9, w9, #2, #11
constexpr std::uint32_t kAddBucket = 0x8B09114D;       // add x13, x10, x9, lsl #4
constexpr std::uint32_t kLdpSlots = 0xA94031AB;        // ldp x11, x12, [x13]
constexpr std::uint32_t kCmpSlotPc = 0xEB4B807F;       // cmp x3, x11, lsr #32
constexpr std::uint32_t kCselSlot = 0x9A8C016B;        // csel x11, x11, x12, eq
constexpr std::uint32_t kEorSlotPc = 0xCA4B8069;       // eor x9, x3, x11, lsr #32
constexpr std::uint32_t kAddsOddBit = 0xAB0BFD29;      // adds x9, x9, x11, lsl #63
constexpr std::uint32_t kCcmpOffset = 0x7A400964;      // ccmp w11, #0, #4, eq
constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;       // mov w0, wzr
constexpr std::uint32_t kAddEntry = 0x8B2BC150;        // add x16, x10, w11, sxtw
constexpr std::uint32_t kBrX16 = 0xD61F0200;           // br x16
constexpr std::uint32_t kBlrX16 = 0xD63F0200;          // blr x16
constexpr std::uint32_t kLdrRecPcX11 = 0xB940056C;     // ldr w12, [x11, #4]
constexpr std::uint32_t kLdrRecHostX11 = 0xF9400570;   // ldr x16, [x11, #8]
constexpr std::uint32_t kLdrRecPcX4 = 0xB940048C;      // ldr w12, [x4, #4]
constexpr std::uint32_t kLdrRecHostX4 = 0xF9400490;    // ldr x16, [x4, #8]
constexpr std::uint32_t kCmpRecPc = 0x6B03019F;        // cmp w12, w3
constexpr std::uint32_t kCsetNe = 0x1A9F07E0;          // cset w0, ne
constexpr std::uint32_t kMovW9W3 = 0x2A0303E9;         // mov w9, w3
constexpr std::uint32_t kMovX0One = 0xD2800020;        // mov x0, #1
constexpr std::uint32_t kOrrPcHigh = 0xAA098000;       // orr x0, x0, x9, lsl #32
constexpr std::uint32_t kRet = 0xD65F03C0;             // ret
constexpr std::uint32_t kMovFpSp = 0x910003FD;         // mov x29, sp
constexpr std::uint32_t kStpFpLr32 = 0xA9BE7BFD;       // stp x29, x30, [sp, #-0x20]!
constexpr std::uint32_t kLdpFpLr32 = 0xA8C27BFD;       // ldp x29, x30, [sp], #0x20
constexpr std::uint32_t kStpPcBudget16 = 0x290213E3;   // stp w3, w4, [sp, #0x10]
constexpr std::uint32_t kLdpPcBudget16 = 0x294213E3;   // ldp w3, w4, [sp, #0x10]
constexpr std::uint32_t kMovW0W3 = 0x2A0303E0;         // mov w0, w3
constexpr std::uint32_t kMovX11X0 = 0xAA0003EB;        // mov x11, x0
constexpr std::uint32_t kStrVfpFrame = 0xF9000BF7;     // str x23, [sp, #0x10]
constexpr std::uint32_t kAddFrameArg = 0x910043E2;     // add x2, sp, #0x10
constexpr std::uint32_t kStrBudget = 0xB9004E84;       // str w4, [x20, #0x4c]
constexpr std::uint32_t kLdrBudget = 0xB9404E84;       // ldr w4, [x20, #0x4c]
constexpr std::uint32_t kMovW1W3 = 0x2A0303E1;         // mov w1, w3
constexpr std::uint32_t kMovX0Ctx = 0xAA1403E0;        // mov x0, x20
constexpr std::uint32_t kMovX3State = 0xAA1503E3;      // mov x3, x21
constexpr std::uint32_t kAndPcStatus = 0x92609C00;     // and x0, x0, #0xffffffff000000ff
constexpr std::uint32_t kOrrContinue = 0xB2400000;     // orr x0, x0, #1
constexpr std::uint32_t kStpFpLr96 = 0xA9BA7BFD;       // stp x29, x30, [sp, #-0x60]!
constexpr std::uint32_t kLdpFpLr96 = 0xA8C67BFD;       // ldp x29, x30, [sp], #0x60
constexpr std::uint32_t kStpFpLr64 = 0xA9BC7BFD;       // stp x29, x30, [sp, #-0x40]!
constexpr std::uint32_t kLdpFpLr64 = 0xA8C47BFD;       // ldp x29, x30, [sp], #0x40
constexpr std::uint32_t kStpX19X20 = 0xA90153F3;       // stp x19, x20, [sp, #0x10]
constexpr std::uint32_t kStpX21X22 = 0xA9025BF5;       // stp x21, x22, [sp, #0x20]
constexpr std::uint32_t kStpX23X26 = 0xA9036BF7;       // stp x23, x26, [sp, #0x30]
constexpr std::uint32_t kLdpX19X20 = 0xA94153F3;       // ldp x19, x20, [sp, #0x10]
constexpr std::uint32_t kLdpX21X22 = 0xA9425BF5;       // ldp x21, x22, [sp, #0x20]
constexpr std::uint32_t kLdpX23X26 = 0xA9436BF7;       // ldp x23, x26, [sp, #0x30]
constexpr std::uint32_t kStrX23At48 = 0xF9001BF7;      // str x23, [sp, #0x30]
constexpr std::uint32_t kLdrX23At48 = 0xF9401BF7;      // ldr x23, [sp, #0x30]
constexpr std::uint32_t kMovCtxX1 = 0xAA0103F4;        // mov x20, x1
constexpr std::uint32_t kMovStateX2 = 0xAA0203F5;      // mov x21, x2
constexpr std::uint32_t kMovStopW4 = 0x2A0403FA;       // mov w26, w4
constexpr std::uint32_t kMovRecX5 = 0xAA0503EB;        // mov x11, x5
constexpr std::uint32_t kLdrVfpBlock = 0xF9400017;     // ldr x23, [x0]
constexpr std::uint32_t kLdrMem = 0xF9400289;          // ldr x9, [x20]
constexpr std::uint32_t kLdrPageTable = 0xF9402933;    // ldr x19, [x9, #0x50]
constexpr std::uint32_t kAddRegionTable = 0x91016136;  // add x22, x9, #0x58
constexpr std::uint32_t kLdrLrW3 = 0xB9403AA3;         // ldr w3, [x21, #0x38]
constexpr std::uint32_t kLslLrW3 = 0xD3607C60;         // lsl x0, x3, #32
constexpr std::uint32_t kLdrLrW9 = 0xB9403AA9;         // ldr w9, [x21, #0x38]
constexpr std::uint32_t kLslLrW9 = 0xD3607D20;         // lsl x0, x9, #32
constexpr std::uint32_t kAndCode = 0x12001C09;         // and w9, w0, #0xff
constexpr std::uint32_t kCmpCodeOne = 0x7100053F;      // cmp w9, #1
constexpr std::uint32_t kLsrNextPc = 0xD360FC03;       // lsr x3, x0, #32
constexpr std::uint32_t kCmpStopPc = 0x6B1A007F;       // cmp w3, w26
constexpr std::uint32_t kAndOddBit = 0x12000160;       // and w0, w11, #1
constexpr std::uint32_t kClearOddBit = 0x121F796B;     // and w11, w11, #0xfffffffe
constexpr std::uint32_t kStpPair64 = 0xA90407E0;       // stp x0, x1, [sp, #0x40]
constexpr std::uint32_t kLdpPair64 = 0xA94407E0;       // ldp x0, x1, [sp, #0x40]
constexpr std::uint32_t kStpPcBudget80 = 0x290A13E3;   // stp w3, w4, [sp, #0x50]
constexpr std::uint32_t kLdpPcBudget80 = 0x294A13E3;   // ldp w3, w4, [sp, #0x50]
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;       // mov x1, xzr
constexpr std::uint32_t kCselArgLs = 0x9A8193E1;       // csel x1, xzr, x1, ls
constexpr std::uint32_t kStrWzrX9 = 0xB900013F;        // str wzr, [x9]
constexpr std::uint32_t kAddX10One = 0x9100054A;       // add x10, x10, #1
constexpr std::uint32_t kLdrSamplePc = 0xB940012A;     // ldr w10, [x9]
constexpr std::uint32_t kStrW11X9 = 0xB900012B;        // str w11, [x9]
constexpr std::uint32_t kStrW10X9 = 0xB900012A;        // str w10, [x9]
// Compare-and-branch words whose imm19 the fixup fills.
constexpr std::uint32_t kCbnzX0 = 0xB5000000;
constexpr std::uint32_t kCbnzW0 = 0x35000000;
constexpr std::uint32_t kCbnzX11 = 0xB500000B;
constexpr std::uint32_t kCbzW11 = 0x3400000B;
constexpr std::uint32_t kCbzW4 = 0x34000004;

// ldr/str x10, [x9, #8 * slot]
constexpr std::uint32_t ldr_x10_x9(std::uint32_t slot) { return 0xF940012A | slot << 10; }
constexpr std::uint32_t str_x10_x9(std::uint32_t slot) { return 0xF900012A | slot << 10; }
// ldr/str w10, [sp, #d]
constexpr std::uint32_t ldr_w10_sp(std::uint32_t d) { return 0xB94003EA | (d / 4) << 10; }
constexpr std::uint32_t str_w10_sp(std::uint32_t d) { return 0xB90003EA | (d / 4) << 10; }

// DWARF numbers of the saved registers.
constexpr std::uint32_t kFp = 29, kLr = 30;

struct Syms {
  SymId cache, find_entry, call_external;
  SymId sample_pc, helper_counts;
  bool sampling = false;
};

class Writer {
 public:
  Writer(A64ObjectBuilder& b, const Syms& s) : b_(b), s_(s) {}

  void words(std::initializer_list<std::uint32_t> ws) {
    for (std::uint32_t w : ws) b_.emit_instruction_word(w);
  }
  void b_cond(std::uint32_t cond, LabelId l) { b_.emit_b_cond_label(cond, l); }
  void cb(std::uint32_t word, LabelId l) { b_.emit_label_fixup_word(word, FixupKind::CondBr19, l); }
  void b(LabelId l) { b_.emit_b_label(l); }
  void bind(LabelId l) { b_.bind_label(l); }
  LabelId label() { return b_.new_label(); }
  void address(std::uint32_t rd, SymId sym) {
    b_.emit_adrp_sym(rd, sym);
    b_.emit_add_lo12_sym(rd, rd, sym);
  }
  void bl(SymId sym) { b_.emit_bl_sym(sym); }

  // Index of the pc's bucket, x10 = cache, x11 = the slot to use.
  void cache_probe() {
    words({kEorBucket, kUbfxBucket});
    address(10, s_.cache);
    words({kAddBucket, kLdpSlots, kCmpSlotPc, kCselSlot});
  }

  void count_helper(std::uint32_t slot) {
    if (!s_.sampling) return;
    address(9, s_.helper_counts);
    words({ldr_x10_x9(slot), kAddX10One, str_x10_x9(slot)});
  }
  // While the runtime runs, the sample pc names the slot; the old value waits at [sp + d].
  void sampling_enter(std::uint32_t slot, std::uint32_t d) {
    if (!s_.sampling) return;
    count_helper(slot);
    address(9, s_.sample_pc);
    words({kLdrSamplePc, str_w10_sp(d)});
    emit_ops::emit_mov_w_imm32(b_, 11, abi::sampling::kRuntimeCallPcBase + slot);
    words({kStrW11X9});
  }
  void sampling_leave(std::uint32_t d) {
    if (!s_.sampling) return;
    address(9, s_.sample_pc);
    words({ldr_w10_sp(d), kStrW10X9});
  }

  // stp x29, x30, [sp, #-32]! with its call-frame rules.
  void push_frame32() {
    words({kStpFpLr32});
    b_.cfi_def_cfa_offset(32);
    b_.cfi_offset(kFp, -32);
    b_.cfi_offset(kLr, -24);
    words({kMovFpSp});
  }
  void pop_frame(std::uint32_t word) {
    words({word});
    b_.cfi_def_cfa_offset(0);
  }

  // Miss path: ask the runtime for the entry record of w3, keeping w3 and w4.
  void find_entry_call(LabelId found) {
    b_.cfi_remember_state();
    push_frame32();
    words({kStpPcBudget16, kMovW0W3});
    bl(s_.find_entry);
    words({kMovX11X0, kLdpPcBudget16});
    pop_frame(kLdpFpLr32);
    cb(kCbnzX11, found);
    b_.cfi_restore_state();
  }

  // Fast entry of the record in x11: entered with w0 = 0 only when it owns w3.
  void record_entry(LabelId mismatch) {
    words({kLdrRecPcX11, kLdrRecHostX11, kCmpRecPc});
    b_.emit_b_cond_label(kNe, mismatch);
    words({kMovW0Zero, kBrX16});
  }

  // Hit path: slot pc == w3, offset non-zero and even.
  void cache_hit_or(LabelId miss) {
    cache_probe();
    words({kEorSlotPc, kAddsOddBit, kCcmpOffset});
    b_.emit_b_cond_label(kEq, miss);
    words({kMovW0Zero, kAddEntry, kBrX16});
  }

  void continue_at_w3() { words({kMovW9W3, kMovX0One, kOrrPcHigh, kRet}); }

  A64ObjectBuilder& builder() { return b_; }
  const Syms& syms() const { return s_; }

 private:
  A64ObjectBuilder& b_;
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
  w.words({kCmpSlotPc});
  w.b_cond(kNe, l3);
  w.cb(kCbzW11, l4);
  w.bind(l2);
  w.continue_at_w3();
  w.bind(l3);
  w.find_entry_call(l0);
  // No compiled entry: the runtime runs the target; status 0 becomes "continue".
  w.bind(l4);
  b.cfi_remember_state();
  w.push_frame32();
  w.sampling_enter(abi::sampling::kSlotIndirectExternal, 24);
  w.words({kStrVfpFrame, kAddFrameArg, kStrBudget, kMovW1W3, kMovX0Ctx, kMovX3State});
  w.bl(w.syms().call_external);
  w.words({kAndPcStatus});
  w.cb(kCbnzW0, l5);
  w.words({kOrrContinue});
  w.bind(l5);
  w.words({kLdrBudget});
  w.sampling_leave(24);
  w.pop_frame(kLdpFpLr32);
  w.words({kRet});
  b.cfi_restore_state();
}

void emit_tail_indirect(Writer& w) {
  const LabelId t0 = w.label(), t1 = w.label(), t3 = w.label();
  w.count_helper(abi::sampling::kSlotTailIndirect);
  w.cache_hit_or(t1);
  w.bind(t0);
  w.record_entry(t3);
  w.bind(t1);
  w.words({kCmpSlotPc});
  w.b_cond(kEq, t3);
  w.find_entry_call(t0);
  w.bind(t3);
  w.continue_at_w3();
}

void emit_run_loop(Writer& w, SymId find_entry, SymId sample_pc, bool sampling) {
  auto& b = w.builder();
  const LabelId u0 = w.label(), u1 = w.label(), u2 = w.label(), u4 = w.label(), u5 = w.label(),
                u6 = w.label();
  w.words({kStpFpLr96});
  b.cfi_def_cfa_offset(96);
  b.cfi_offset(kFp, -96);
  b.cfi_offset(kLr, -88);
  w.words({kMovFpSp, kStpX19X20});
  b.cfi_offset(19, -80);
  b.cfi_offset(20, -72);
  w.words({kStpX21X22});
  b.cfi_offset(21, -64);
  b.cfi_offset(22, -56);
  w.words({kStpX23X26});
  b.cfi_offset(23, -48);
  b.cfi_offset(26, -40);
  w.words({kMovCtxX1, kMovStateX2, kMovStopW4, kMovRecX5, kLdrVfpBlock, kLdrMem, kLdrPageTable, kAddRegionTable,
           kLdrBudget});
  w.bind(u0);
  w.words({kLdrRecPcX11, kLdrRecHostX11, kCmpRecPc, kCsetNe});
  w.bind(u1);
  w.words({kBlrX16});
  w.cb(kCbnzX0, u6);
  w.words({kLdrLrW3, kLslLrW3});
  // Codes 0 and 1 continue at the pc in bits 32-63 unless budget or stop pc say no.
  w.bind(u6);
  w.words({kAndCode, kCmpCodeOne});
  w.b_cond(kHi, u5);
  w.cb(kCbzW4, u4);
  w.words({kLsrNextPc, kCmpStopPc});
  w.b_cond(kEq, u4);
  w.count_helper(abi::sampling::kSlotRunLoopLookup);
  w.cache_probe();
  w.words({kCmpSlotPc, kCcmpOffset});
  w.b_cond(kEq, u2);
  w.words({kAndOddBit, kClearOddBit, kAddEntry});
  w.b(u1);
  w.bind(u2);
  w.words({kCmpSlotPc});
  w.b_cond(kEq, u4);
  w.words({kStpPair64, kStpPcBudget80, kMovW0W3});
  w.bl(find_entry);
  w.words({kMovX11X0, kLdpPair64, kLdpPcBudget80});
  w.cb(kCbnzX11, u0);
  w.bind(u4);
  w.words({kMovX1Zero});
  w.bind(u5);
  if (sampling) {
    w.address(9, sample_pc);
    w.words({kStrWzrX9});
  }
  w.words({kStrBudget, kLdpX23X26, kLdpX21X22, kLdpX19X20});
  w.pop_frame(kLdpFpLr96);
  w.words({kRet});
}

void emit_call_one(Writer& w) {
  auto& b = w.builder();
  const LabelId l0 = w.label();
  w.words({kStpFpLr64});
  b.cfi_def_cfa_offset(64);
  b.cfi_offset(kFp, -64);
  b.cfi_offset(kLr, -56);
  w.words({kMovFpSp, kStpX19X20});
  b.cfi_offset(19, -48);
  b.cfi_offset(20, -40);
  w.words({kStpX21X22});
  b.cfi_offset(21, -32);
  b.cfi_offset(22, -24);
  w.words({kStrX23At48});
  b.cfi_offset(23, -16);
  w.words({kMovCtxX1, kMovStateX2, kLdrVfpBlock, kLdrMem, kLdrPageTable, kAddRegionTable, kLdrRecPcX4,
           kLdrRecHostX4, kCmpRecPc, kCsetNe, kLdrBudget, kBlrX16});
  w.cb(kCbnzX0, l0);
  w.words({kLdrLrW9, kLslLrW9});
  w.bind(l0);
  w.words({kAndCode, kCmpCodeOne, kCselArgLs, kStrBudget, kLdrX23At48, kLdpX21X22, kLdpX19X20});
  w.pop_frame(kLdpFpLr64);
  w.words({kRet});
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
